/*
 * Builds the command descriptor blocks a medium changer is driven with, each returned as a Command
 * that carries its block, data direction, expected transfer length and time-out. Each builder
 * zero-fills a 6, 10 or 12 byte block, sets the operation code and fields, and hands it to Make.
 * Put16 writes every 16-bit field big-endian. SendVolumeTag is the only builder that also fills
 * outgoing data.
 */
#include "Commands.h"

namespace scsi {
namespace {

// Writes v big-endian, so 0x1234 gives b[at]=0x12 and b[at+1]=0x34; the caller must already have
// sized b past at+1.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

Command Make(const char* name, std::vector<uint8_t> cdb, Direction direction, uint32_t length, double timeout) {
  Command c;
  c.name = name;
  c.cdb = std::move(cdb);
  c.direction = direction;
  c.transferLength = length;
  c.timeoutSeconds = timeout;
  return c;
}

}  // namespace

// kAll and any value outside the enum fall back to "element"; the decoders put these names into
// their error text.
const char* ElementTypeName(ElementType type) {
  switch (type) {
    case ElementType::kAll: return "element";
    case ElementType::kTransport: return "medium transport element";
    case ElementType::kStorage: return "storage element";
    case ElementType::kImportExport: return "import/export element";
    case ElementType::kDataTransfer: return "data transfer element";
  }
  return "element";
}

Command TestUnitReady() {
  // The opcode byte stays 0, which is kOpTestUnitReady, so an all-zero block is the whole command.
  return Make("TEST UNIT READY", std::vector<uint8_t>(6, 0), Direction::kNone, 0, kShortTimeout);
}

Command RequestSense(uint8_t allocation, bool descriptorFormat) {
  std::vector<uint8_t> cdb(6, 0);
  cdb[0] = kOpRequestSense;
  // Bit 0 of byte 1 asks for descriptor-format sense data instead of fixed format.
  cdb[1] = descriptorFormat ? 0x01 : 0x00;
  // The same allocation becomes the expected transfer length, so the transport reads no more than
  // the device was allowed to send.
  cdb[4] = allocation;
  return Make("REQUEST SENSE", std::move(cdb), Direction::kFromDevice, allocation, kShortTimeout);
}

Command Inquiry(bool evpd, uint8_t page, uint16_t allocation) {
  std::vector<uint8_t> cdb(6, 0);
  cdb[0] = kOpInquiry;
  // EVPD bit; with it set, byte 2 picks the vital product data page, and without it the page must
  // be 0.
  cdb[1] = evpd ? 0x01 : 0x00;
  cdb[2] = page;
  Put16(cdb, 3, allocation);
  return Make("INQUIRY", std::move(cdb), Direction::kFromDevice, allocation, kShortTimeout);
}

Command ModeSense6(uint8_t page, uint8_t allocation) {
  std::vector<uint8_t> cdb(6, 0);
  cdb[0] = kOpModeSense6;
  cdb[1] = 0x08;  // DBD: a changer has no block descriptors worth reading
  // Only the low six bits are the page code; the top two bits, page control, stay 0 and so ask for
  // current values.
  cdb[2] = page & 0x3F;
  cdb[4] = allocation;
  return Make("MODE SENSE(6)", std::move(cdb), Direction::kFromDevice, allocation, kShortTimeout);
}

Command ModeSense10(uint8_t page, uint16_t allocation) {
  std::vector<uint8_t> cdb(10, 0);
  cdb[0] = kOpModeSense10;
  cdb[1] = 0x08;
  cdb[2] = page & 0x3F;
  // The 10-byte form carries a 16-bit allocation in bytes 7 and 8, against one byte in the 6-byte
  // form.
  Put16(cdb, 7, allocation);
  return Make("MODE SENSE(10)", std::move(cdb), Direction::kFromDevice, allocation, kShortTimeout);
}

Command ReadElementStatus(ElementType type, bool volumeTags, uint16_t start, uint16_t count, bool deviceIds,
                          uint32_t allocation) {
  // Byte 7 to 9 hold only 24 bits, so 0x01000000 becomes 0xFFFFFF; the clamped value is also the
  // transfer length, keeping buffer and block in step.
  if (allocation > 0xFFFFFF) allocation = 0xFFFFFF;
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = kOpReadElementStatus;
  // VolTag is 0x10 and the element type goes in the low nibble; kAll (0) asks for every type.
  cdb[1] = static_cast<uint8_t>((volumeTags ? 0x10 : 0x00) | (static_cast<uint8_t>(type) & 0x0F));
  Put16(cdb, 2, start);
  Put16(cdb, 4, count);
  // Bit 0 of byte 6 asks for device identifiers, which DecodeElementStatus reads after any volume
  // tags.
  cdb[6] = deviceIds ? 0x01 : 0x00;
  cdb[7] = static_cast<uint8_t>(allocation >> 16);
  cdb[8] = static_cast<uint8_t>(allocation >> 8);
  cdb[9] = static_cast<uint8_t>(allocation);
  return Make("READ ELEMENT STATUS", std::move(cdb), Direction::kFromDevice, allocation, kStatusTimeout);
}

Command MoveMedium(uint16_t transport, uint16_t source, uint16_t destination) {
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = kOpMoveMedium;
  Put16(cdb, 2, transport);
  Put16(cdb, 4, source);
  Put16(cdb, 6, destination);
  return Make("MOVE MEDIUM", std::move(cdb), Direction::kNone, 0, kMoveTimeout);
}

Command InitializeElementStatus() {
  std::vector<uint8_t> cdb(6, 0);
  cdb[0] = kOpInitializeElementStatus;
  return Make("INITIALIZE ELEMENT STATUS", std::move(cdb), Direction::kNone, 0, kInitializeTimeout);
}

Command PreventAllowMediumRemoval(bool prevent) {
  std::vector<uint8_t> cdb(6, 0);
  cdb[0] = kOpPreventAllow;
  cdb[4] = prevent ? 0x01 : 0x00;
  return Make("PREVENT ALLOW MEDIUM REMOVAL", std::move(cdb), Direction::kNone, 0, kShortTimeout);
}

Command StartStopUnit(bool start, bool eject) {
  std::vector<uint8_t> cdb(6, 0);
  cdb[0] = kOpStartStopUnit;
  // LoEj is 0x02 and Start is 0x01; for example start=false, eject=true gives 0x02, the eject
  // case.
  cdb[4] = static_cast<uint8_t>((eject ? 0x02 : 0x00) | (start ? 0x01 : 0x00));
  // A tray takes its time; a drive still spinning down longer.
  return Make("START STOP UNIT", std::move(cdb), Direction::kNone, 0, kMoveTimeout);
}

Command SendVolumeTag(ElementType type, uint16_t element, uint8_t action, const std::string& tag) {
  // The parameter list is the 32-byte volume identifier followed by bytes left zero.
  constexpr uint16_t kParameterLength = 40;
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = kOpSendVolumeTag;
  cdb[1] = static_cast<uint8_t>(type) & 0x0F;
  Put16(cdb, 2, element);
  // The action code fits in five bits, so higher bits of action are dropped.
  cdb[5] = action & 0x1F;
  Put16(cdb, 8, kParameterLength);
  Command c = Make("SEND VOLUME TAG", std::move(cdb), Direction::kToDevice, kParameterLength, kShortTimeout);
  // Zero fill leaves every byte after the identifier at 0.
  c.dataOut.assign(kParameterLength, 0);
  for (size_t i = 0; i < kVolumeIdentifierLength; ++i) {
    // "AB" gives 'A', 'B' and then 30 spaces; a tag longer than 32 bytes is cut at 32.
    c.dataOut[i] = i < tag.size() ? static_cast<uint8_t>(tag[i]) : ' ';
  }
  return c;
}

}  // namespace scsi
