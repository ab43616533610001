/*
 * Turns raw sense bytes into a Sense and into log text. DecodeSense first resets its outputs. It
 * then picks the fixed or descriptor layout from the response code and reads the sense key, ASC
 * and ASCQ at that layout's offsets. Only after that does it call Classify, which reduces them to
 * a Condition. DescribeSense joins the key's name to DescribeAdditionalSense, which looks the
 * ASC/ASCQ pair up in kAscTexts and always appends both codes in hex.
 */
#include "Sense.h"

#include <algorithm>
#include <cstdio>

namespace scsi {
namespace {

// Masking to the low four bits keeps any byte inside the 16-entry table, so a stray 26h still
// reads as index 6, UNIT ATTENTION.
const char* KeyName(uint8_t key) {
  static const char* const kNames[16] = {"NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
                                         "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
                                         "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
                                         "RESERVED",        "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
  return kNames[key & 0x0F];
}

struct AscText {
  uint8_t asc, ascq;
  const char* text;
};
// The additional sense codes a changer reports in practice; the rest show as numbers only.
constexpr AscText kAscTexts[] = {
    {0x04, 0x00, "logical unit not ready, cause not reportable"},
    {0x04, 0x01, "logical unit is in process of becoming ready"},
    {0x04, 0x02, "logical unit not ready, initializing command required"},
    {0x04, 0x03, "logical unit not ready, manual intervention required"},
    {0x15, 0x01, "mechanical positioning error"},
    {0x20, 0x00, "invalid command operation code"},
    {0x21, 0x01, "invalid element address"},
    {0x24, 0x00, "invalid field in cdb"},
    {0x25, 0x00, "logical unit not supported"},
    {0x26, 0x00, "invalid field in parameter list"},
    {0x28, 0x00, "not ready to ready change, medium may have changed"},
    {0x28, 0x01, "import or export element accessed"},
    {0x29, 0x00, "power on, reset, or bus device reset occurred"},
    {0x2A, 0x01, "mode parameters changed"},
    {0x30, 0x00, "incompatible medium installed"},
    {0x3A, 0x00, "medium not present"},
    {0x3B, 0x0D, "medium destination element full"},
    {0x3B, 0x0E, "medium source element empty"},
    {0x3B, 0x11, "medium magazine not accessible"},
    {0x3B, 0x12, "medium magazine removed"},
    {0x3F, 0x01, "microcode has been changed"},
    {0x44, 0x00, "internal target failure"},
    {0x53, 0x02, "medium removal prevented"},
    {0x5A, 0x01, "operator medium removal request"},
};

// Only NOT READY looks past the key. 04h/01h gives kBecomingReady, and 04h/03h or 3Bh with 11h or
// 12h give kManualIntervention. 3Ah with any ASCQ gives kMediumNotPresent, and any other pair
// stays kNotReady. Keys 8h, 9h, Ah and Ch to Fh have no case and fall to kOther.
Condition Classify(uint8_t key, uint8_t asc, uint8_t ascq) {
  switch (key) {
    case kNoSense:
    case kRecoveredError:
      return Condition::kNone;
    case kNotReady:
      if (asc == 0x04 && ascq == 0x01) return Condition::kBecomingReady;
      if (asc == 0x04 && ascq == 0x03) return Condition::kManualIntervention;
      if (asc == 0x3A) return Condition::kMediumNotPresent;
      if (asc == 0x3B && (ascq == 0x11 || ascq == 0x12)) return Condition::kManualIntervention;
      return Condition::kNotReady;
    case kMediumError:
      return Condition::kMediumError;
    case kHardwareError:
      return Condition::kHardwareError;
    case kIllegalRequest:
      return Condition::kIllegalRequest;
    case kUnitAttention:
      return Condition::kUnitAttention;
    case kDataProtect:
      return Condition::kDataProtect;
    case kAbortedCommand:
      return Condition::kAbortedCommand;
    default:
      return Condition::kOther;
  }
}

}  // namespace

bool DecodeSense(std::span<const uint8_t> bytes, Sense& o_sense, std::string& o_error) {
  // Resetting first means a false return leaves a default Sense with condition kNone, and nothing
  // from an earlier call survives in either output.
  o_sense = Sense{};
  o_error.clear();
  if (bytes.empty()) {
    o_error = "no sense data";
    return false;
  }
  // Bit 7 is dropped so that a response code with it set, such as F0h, still reads as 70h.
  uint8_t code = bytes[0] & 0x7F;
  if (code == 0x70 || code == 0x71) {
    if (bytes.size() < 3) {
      o_error = "fixed sense of " + std::to_string(bytes.size()) + " bytes holds no sense key";
      return false;
    }
    // Fixed format keeps the key in the low nibble of byte 2.
    o_sense.key = bytes[2] & 0x0F;
    // Additional length counts from byte 8; ASC/ASCQ are bytes 12 and 13 when it covers them.
    size_t end = bytes.size() >= 8 ? std::min(bytes.size(), size_t{8} + bytes[7]) : bytes.size();
    // Worked case: 18 bytes with byte 7 = 10 give end = min(18, 18) = 18, so bytes 12 and 13 are
    // read. With byte 7 = 5, end is 13 and ASC/ASCQ stay 0, as they do for any reply shorter than
    // 14 bytes.
    if (end >= 14) {
      o_sense.asc = bytes[12];
      o_sense.ascq = bytes[13];
    }
  } else if (code == 0x72 || code == 0x73) {
    if (bytes.size() < 4) {
      o_error = "descriptor sense of " + std::to_string(bytes.size()) + " bytes holds no sense key";
      return false;
    }
    // Descriptor format holds the key, ASC and ASCQ in bytes 1 to 3; its additional length and its
    // descriptors are not read.
    o_sense.descriptorFormat = true;
    o_sense.key = bytes[1] & 0x0F;
    o_sense.asc = bytes[2];
    o_sense.ascq = bytes[3];
  } else {
    char text[64];
    // The code printed is the masked one, so a reply starting F5h is reported as 75h.
    std::snprintf(text, sizeof text, "sense response code %02Xh is not one this layer reads", code);
    o_error = text;
    return false;
  }
  // Classification runs only once a layout was recognised, and it sees the key already masked to
  // four bits.
  o_sense.condition = Classify(o_sense.key, o_sense.asc, o_sense.ascq);
  return true;
}

// Scans kAscTexts linearly. When nothing matches, the generic text stays: (99h, 01h) gives
// "additional sense (99h/01h)", while (3Ah, 00h) gives "medium not present (3Ah/00h)".
std::string DescribeAdditionalSense(uint8_t asc, uint8_t ascq) {
  const char* text = "additional sense";
  for (const AscText& entry : kAscTexts) {
    if (entry.asc == asc && entry.ascq == ascq) text = entry.text;
  }
  char codes[24];
  // The suffix is ten characters, well inside the 24-byte buffer.
  std::snprintf(codes, sizeof codes, " (%02Xh/%02Xh)", asc, ascq);
  return text + std::string(codes);
}

std::string DescribeSense(const Sense& sense) {
  // Only the key, ASC and ASCQ reach the text; the condition and the format flag are not shown.
  return std::string(KeyName(sense.key)) + ": " + DescribeAdditionalSense(sense.asc, sense.ascq);
}

const char* ConditionName(Condition condition) {
  switch (condition) {
    case Condition::kNone: return "no sense";
    case Condition::kNotReady: return "not ready";
    case Condition::kBecomingReady: return "becoming ready";
    case Condition::kMediumNotPresent: return "medium not present";
    case Condition::kManualIntervention: return "manual intervention required";
    case Condition::kMediumError: return "medium error";
    case Condition::kHardwareError: return "hardware error";
    case Condition::kIllegalRequest: return "illegal request";
    case Condition::kUnitAttention: return "unit attention";
    case Condition::kDataProtect: return "data protect";
    case Condition::kAbortedCommand: return "aborted command";
    case Condition::kOther: return "other";
  }
  // Reached only for a value outside the listed enumerators, since each listed one returns inside
  // the switch.
  return "other";
}

}  // namespace scsi
