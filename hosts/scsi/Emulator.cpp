/*
 * An in-memory medium changer that answers SCSI commands the way a changer would. It holds one
 * transport plus the slots, import/export elements and drives that the options ask for, each an
 * Element with its full, tag, source and unreadable state. Tests change that state through methods
 * that each take m_mutex. Execute holds m_commandMutex and then m_mutex, handles REQUEST SENSE
 * itself and passes every other command to Dispatch. Dispatch reports a pending unit attention or
 * becoming-ready state before it switches on the opcode. The sense of a CHECK CONDITION is kept
 * only for the next command, which either reports it through REQUEST SENSE or discards it.
 */
#include "Emulator.h"

#include <algorithm>

#include "Sense.h"
#include "platform/Clock.h"

namespace scsi {
namespace {

// Writes the low 16 bits of v high byte first, so 0x1234 becomes 0x12, 0x34; b must already hold
// two bytes at `at`.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// Three big-endian bytes, used for the byte counts of the element status header and its pages.
void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  Put16(b, at + 1, v);
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// `text` in a blank-padded field of `width` bytes at `at`.
void PutText(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& text) {
  // Text longer than width is cut, shorter text is padded with blanks; no NUL is written.
  for (size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// The order in which Find tries ranges: when ranges overlap, an address resolves to the earlier
// type.
constexpr ElementType kTypes[] = {ElementType::kTransport, ElementType::kStorage, ElementType::kImportExport,
                                  ElementType::kDataTransfer};

}  // namespace

Emulator::Emulator(EmulatorOptions options) : m_options(std::move(options)) {
  platform::MutexLock lock(m_mutex);
  m_transports.resize(1);
  // Negative counts give no elements; cast to size_t, a negative value would be huge.
  m_slots.resize(static_cast<size_t>(std::max(m_options.slots, 0)));
  m_importExports.resize(static_cast<size_t>(std::max(m_options.importExports, 0)));
  m_drives.resize(static_cast<size_t>(std::max(m_options.drives, 0)));
}

// The type's first address plus index, wrapping modulo 65536; kAll adds index to 0.
uint16_t Emulator::Address(ElementType type, int index) const {
  uint16_t first = 0;
  switch (type) {
    case ElementType::kTransport: first = m_options.firstTransport; break;
    case ElementType::kStorage: first = m_options.firstStorage; break;
    case ElementType::kImportExport: first = m_options.firstImportExport; break;
    case ElementType::kDataTransfer: first = m_options.firstDataTransfer; break;
    case ElementType::kAll: break;
  }
  return static_cast<uint16_t>(first + index);
}

// For each type, index = address minus its first address; with firstStorage 0x1000 and 10 slots,
// address 0x1003 gives storage index 3. Lower addresses make index negative and fail the test.
std::optional<Emulator::Ref> Emulator::Find(uint16_t address) const {
  for (ElementType type : kTypes) {
    int count = type == ElementType::kTransport      ? 1
                : type == ElementType::kStorage      ? m_options.slots
                : type == ElementType::kImportExport ? m_options.importExports
                                                     : m_options.drives;
    int index = address - Address(type, 0);
    if (index >= 0 && index < count) return Ref{type, index};
  }
  return std::nullopt;
}

// kAll and any unknown type fall through to the slots.
std::vector<Emulator::Element>& Emulator::Elements(ElementType type) {
  switch (type) {
    case ElementType::kTransport: return m_transports;
    case ElementType::kImportExport: return m_importExports;
    case ElementType::kDataTransfer: return m_drives;
    default: return m_slots;
  }
}

// Reuses the non-const overload, which only returns a reference and changes nothing.
const std::vector<Emulator::Element>& Emulator::Elements(ElementType type) const {
  return const_cast<Emulator*>(this)->Elements(type);
}

// Without a configured serial, a drive gets "DRV" plus its 1-based number, so drive 0 becomes
// "DRV1".
std::string Emulator::DriveIdentifier(int drive) const {
  std::string serial = static_cast<size_t>(drive) < m_options.driveSerials.size()
                           ? m_options.driveSerials[static_cast<size_t>(drive)]
                           : "DRV" + std::to_string(drive + 1);
  // T10 vendor identification: vendor (8), product (16), then the drive's serial number.
  std::string id = "EMULATED" + std::string("OPTICAL DRIVE   ") + serial;
  return id;
}

// Replaces the tag, drops any alternate tag and source, and keeps the slot's unreadable mark; at()
// throws for a slot out of range.
void Emulator::PutDisc(int slot, const std::string& tag) {
  platform::MutexLock lock(m_mutex);
  Element& e = m_slots.at(static_cast<size_t>(slot));
  e.full = true;
  e.tag = tag;
  e.alternateTag.clear();
  e.source.reset();
}

void Emulator::RemoveDisc(int slot) {
  platform::MutexLock lock(m_mutex);
  Element& e = m_slots.at(static_cast<size_t>(slot));
  // The unreadable mark outlives the medium, so a slot set unreadable stays unreadable when
  // emptied.
  bool unreadable = e.unreadable;
  e = Element{};
  e.unreadable = unreadable;
}

void Emulator::PutInImportExport(int index, const std::string& tag) {
  platform::MutexLock lock(m_mutex);
  Element& e = m_importExports.at(static_cast<size_t>(index));
  // Unlike a slot, the whole element is reset, including any unreadable mark.
  e = Element{};
  e.full = true;
  e.tag = tag;
}

void Emulator::TakeFromImportExport(int index) {
  platform::MutexLock lock(m_mutex);
  m_importExports.at(static_cast<size_t>(index)) = Element{};
}

void Emulator::RemoveFromDrive(int drive) {
  platform::MutexLock lock(m_mutex);
  m_drives.at(static_cast<size_t>(drive)) = Element{};
}

bool Emulator::Full(ElementType type, int index) const {
  platform::MutexLock lock(m_mutex);
  return Elements(type).at(static_cast<size_t>(index)).full;
}

std::string Emulator::Tag(ElementType type, int index) const {
  platform::MutexLock lock(m_mutex);
  return Elements(type).at(static_cast<size_t>(index)).tag;
}

std::optional<uint16_t> Emulator::Source(ElementType type, int index) const {
  platform::MutexLock lock(m_mutex);
  return Elements(type).at(static_cast<size_t>(index)).source;
}

bool Emulator::Prevented() const {
  platform::MutexLock lock(m_mutex);
  return m_prevented;
}

std::vector<uint8_t> Emulator::Opcodes() const {
  platform::MutexLock lock(m_mutex);
  return m_opcodes;
}

// Faults queue up; each later MOVE MEDIUM takes the oldest one.
void Emulator::FailNextMove(MoveFault fault) {
  platform::MutexLock lock(m_mutex);
  m_moveFaults.push_back(fault);
}

void Emulator::OpenDoor() {
  platform::MutexLock lock(m_mutex);
  m_doorOpen = true;
}

void Emulator::CloseDoor(int becomingReadyCommands) {
  platform::MutexLock lock(m_mutex);
  m_doorOpen = false;
  // Only one unit attention is kept: a later CloseDoor or PowerOnReset replaces a pending one.
  // After it is reported, becomingReadyCommands commands answer NOT READY.
  m_unitAttention = std::pair<uint8_t, uint8_t>{0x28, 0x00};
  m_becomingReady = becomingReadyCommands;
}

void Emulator::PowerOnReset() {
  platform::MutexLock lock(m_mutex);
  m_unitAttention = std::pair<uint8_t, uint8_t>{0x29, 0x00};
}

void Emulator::SetUnreadable(int slot, bool unreadable) {
  platform::MutexLock lock(m_mutex);
  m_slots.at(static_cast<size_t>(slot)).unreadable = unreadable;
}

void Emulator::SetOnMove(std::function<void(const MoveEvent&)> hook) {
  platform::MutexLock lock(m_mutex);
  m_onMove = std::move(hook);
}

// Descriptor format is 8 bytes with key, ASC and ASCQ in bytes 1 to 3; fixed format is 18 bytes
// with them in bytes 2, 12 and 13.
std::vector<uint8_t> Emulator::SenseBytes(uint8_t key, uint8_t asc, uint8_t ascq, bool descriptor) const {
  if (descriptor) {
    std::vector<uint8_t> s(8, 0);
    s[0] = 0x72;
    s[1] = key;
    s[2] = asc;
    s[3] = ascq;
    return s;
  }
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;  // additional sense length: bytes 8 to 17
  s[12] = asc;
  s[13] = ascq;
  return s;
}

Outcome Emulator::Check(uint8_t key, uint8_t asc, uint8_t ascq) const {
  Outcome out;
  out.delivered = true;
  out.status = kStatusCheckCondition;
  out.sense = SenseBytes(key, asc, ascq, m_options.descriptorSense);
  return out;
}

// Only a from-device command gets data, and that data is cut to transferLength: a 36-byte INQUIRY
// reply to a 5-byte request returns 5 bytes.
Outcome Emulator::Data(const Command& command, std::vector<uint8_t> bytes) const {
  Outcome out;
  out.delivered = true;
  out.status = kStatusGood;
  if (command.direction == Direction::kFromDevice) {
    if (bytes.size() > command.transferLength) bytes.resize(command.transferLength);
    out.data = std::move(bytes);
  }
  return out;
}

Outcome Emulator::Execute(const Command& c) {
  // Lock order is m_commandMutex then m_mutex. The command mutex stays held while Unlocked
  // releases m_mutex, so no second command starts during a sleep or hook.
  platform::MutexLock serial(m_commandMutex);
  platform::MutexLock lock(m_mutex);
  // Taking the saved sense out now means it lives for exactly one following command.
  std::optional<std::vector<uint8_t>> lastSense = std::move(m_lastSense);
  m_lastSense.reset();
  // A CDB shorter than 6 bytes is rejected before its opcode is recorded.
  if (c.cdb.size() < 6) return Check(kIllegalRequest, 0x20, 0x00);
  uint8_t op = c.cdb[0];
  m_opcodes.push_back(op);
  // INQUIRY answers through a unit attention; REQUEST SENSE reports and clears it.
  if (op == kOpRequestSense) {
    // The CDB's DESC bit picks the format, independently of options.descriptorSense. The saved
    // sense is re-encoded in that format.
    bool descriptor = (c.cdb[1] & 0x01) != 0;
    std::vector<uint8_t> sense = SenseBytes(kNoSense, 0, 0, descriptor);
    // Precedence: the previous command's sense, then a pending unit attention (cleared here), then
    // an open door, else no sense. Sense that fails to decode leaves the no-sense reply.
    if (lastSense) {
      Sense decoded;
      std::string error;
      if (DecodeSense(*lastSense, decoded, error)) {
        sense = SenseBytes(decoded.key, decoded.asc, decoded.ascq, descriptor);
      }
    } else if (m_unitAttention) {
      sense = SenseBytes(kUnitAttention, m_unitAttention->first, m_unitAttention->second, descriptor);
      m_unitAttention.reset();
    } else if (m_doorOpen) {
      sense = SenseBytes(kNotReady, 0x04, 0x03, descriptor);
    }
    return Data(c, std::move(sense));
  }
  Outcome out = Dispatch(c);
  // Kept for the next command's REQUEST SENSE.
  if (out.status == kStatusCheckCondition) m_lastSense = out.sense;
  return out;
}

// The caller must hold m_mutex; elements may change while it is released, so callers look again
// afterwards.
void Emulator::Unlocked(const std::function<void()>& action) {
  m_mutex.Unlock();
  action();
  m_mutex.Lock();
}

Outcome Emulator::Dispatch(const Command& c) {
  uint8_t op = c.cdb[0];
  // INQUIRY is answered before the unit attention check and leaves it pending.
  if (op == kOpInquiry) return Inquiry(c);
  if (m_unitAttention) {
    auto [asc, ascq] = *m_unitAttention;
    m_unitAttention.reset();
    return Check(kUnitAttention, asc, ascq);
  }
  // After CloseDoor(2), the first command gets the unit attention, the next two NOT READY, and the
  // fourth runs.
  if (m_becomingReady > 0) {
    --m_becomingReady;
    return Check(kNotReady, 0x04, 0x01);
  }
  switch (op) {
    case kOpTestUnitReady:
      if (m_doorOpen) return Check(kNotReady, 0x04, 0x03);
      return Data(c, {});
    case kOpModeSense6:
      // Turning MODE SENSE(6) off leaves hosts only the 10-byte form.
      if (!m_options.modeSense6) return Check(kIllegalRequest, 0x20, 0x00);
      return ModeSense(c);
    case kOpModeSense10:
      return ModeSense(c);
    case kOpReadElementStatus:
      return ReadElementStatus(c);
    case kOpMoveMedium:
      return Move(c);
    case kOpInitializeElementStatus: {
      if (m_doorOpen) return Check(kNotReady, 0x04, 0x03);
      // Sleeps without m_mutex so tests can read state meanwhile.
      Unlocked([&] { platform::clock::SleepFor(m_options.initializeSeconds); });
      return Data(c, {});
    }
    case kOpPreventAllow:
      m_prevented = (c.cdb[4] & 0x01) != 0;
      return Data(c, {});
    case kOpSendVolumeTag:
      return SendVolumeTag(c);
    default:
      return Check(kIllegalRequest, 0x20, 0x00);
  }
}

Outcome Emulator::Inquiry(const Command& c) {
  bool evpd = (c.cdb[1] & 0x01) != 0;
  uint8_t page = c.cdb[2];
  if (!evpd) {
    if (page != 0) return Check(kIllegalRequest, 0x24, 0x00);
    std::vector<uint8_t> d(36, 0);
    d[0] = 0x08;  // peripheral qualifier 0, medium changer
    d[2] = 0x05;                        // SPC-3
    d[3] = 0x02;                        // response data format
    // Additional length: the 31 bytes after byte 4 of the 36-byte reply.
    d[4] = 31;
    PutText(d, 8, 8, m_options.vendor);
    PutText(d, 16, 16, m_options.product);
    PutText(d, 32, 4, m_options.revision);
    return Data(c, std::move(d));
  }
  // A 4-byte VPD header whose page length is filled in once the page's bytes are appended.
  std::vector<uint8_t> d(4, 0);
  d[0] = 0x08;
  d[1] = page;
  if (page == 0x00) {
    d.insert(d.end(), {0x00, kPageUnitSerialNumber, kPageDeviceIdentification});
  } else if (page == kPageUnitSerialNumber) {
    d.insert(d.end(), m_options.serial.begin(), m_options.serial.end());
  } else if (page == kPageDeviceIdentification) {
    if (m_options.naa) {
      d.insert(d.end(), {0x01, 0x03, 0x00, 0x08});  // binary, logical unit, NAA
      // The NAA value goes out most significant byte first, eight bytes.
      for (int shift = 56; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(*m_options.naa >> shift));
    }
    std::vector<uint8_t> t10(24, 0);
    PutText(t10, 0, 8, m_options.vendor);
    PutText(t10, 8, 16, m_options.product);
    t10.insert(t10.end(), m_options.serial.begin(), m_options.serial.end());
    d.insert(d.end(), {0x02, 0x01, 0x00, static_cast<uint8_t>(t10.size())});  // ASCII, logical unit, T10
    d.insert(d.end(), t10.begin(), t10.end());
  } else {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  // Page length counts the bytes after the header; page 00h with its three codes gives 3.
  Put16(d, 2, static_cast<uint32_t>(d.size() - 4));
  return Data(c, std::move(d));
}

Outcome Emulator::ModeSense(const Command& c) {
  uint8_t page = c.cdb[2] & 0x3F;
  // The page control field is the top two bits of byte 2; value 1 asks for changeable values,
  // which are returned as all-zero fields.
  bool changeable = (c.cdb[2] >> 6) == 1;
  if (page != kPageElementAddressAssignment && page != 0x3F) return Check(kIllegalRequest, 0x24, 0x00);
  std::vector<uint8_t> p(20, 0);
  p[0] = kPageElementAddressAssignment;
  // 0x12 is the 18 bytes after the 2-byte page header, 20 in all.
  p[1] = 0x12;
  if (!changeable) {
    Put16(p, 2, Address(ElementType::kTransport, 0));
    Put16(p, 4, 1);
    Put16(p, 6, Address(ElementType::kStorage, 0));
    Put16(p, 8, static_cast<uint32_t>(m_options.slots));
    Put16(p, 10, Address(ElementType::kImportExport, 0));
    Put16(p, 12, static_cast<uint32_t>(m_options.importExports));
    Put16(p, 14, Address(ElementType::kDataTransfer, 0));
    Put16(p, 16, static_cast<uint32_t>(m_options.drives));
  }
  std::vector<uint8_t> d;
  // No block descriptors follow. For MODE SENSE(6), the 4-byte header's length excludes its own
  // byte: 24 - 1 = 23. For (10), the 8-byte header's length excludes its 2 bytes: 28 - 2 = 26.
  if (c.cdb[0] == kOpModeSense6) {
    d.assign(4, 0);
    d.insert(d.end(), p.begin(), p.end());
    d[0] = static_cast<uint8_t>(d.size() - 1);
  } else {
    d.assign(8, 0);
    d.insert(d.end(), p.begin(), p.end());
    Put16(d, 0, static_cast<uint32_t>(d.size() - 2));
  }
  return Data(c, std::move(d));
}

Outcome Emulator::ReadElementStatus(const Command& c) {
  if (c.cdb.size() < 12) return Check(kIllegalRequest, 0x24, 0x00);
  bool volumeTags = (c.cdb[1] & 0x10) != 0;
  uint8_t code = c.cdb[1] & 0x0F;
  uint16_t start = Get16(c.cdb, 2);
  uint16_t count = Get16(c.cdb, 4);
  bool deviceIds = (c.cdb[6] & 0x01) != 0;
  // Code 0 asks for all types, 1 to 4 for one; asking for tags or identifiers the options do not
  // offer is rejected.
  if (code > 4 || (volumeTags && !m_options.volumeTags) || (deviceIds && !m_options.deviceIds)) {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  // Elements at or above start, sorted by address and cut to count. Each run of one type becomes a
  // page, so interleaved address ranges give one type several pages.
  std::vector<std::pair<uint16_t, Ref>> wanted;
  for (ElementType type : kTypes) {
    if (code != 0 && static_cast<uint8_t>(type) != code) continue;
    for (size_t i = 0; i < Elements(type).size(); ++i) {
      uint16_t address = Address(type, static_cast<int>(i));
      if (address >= start) wanted.push_back({address, Ref{type, static_cast<int>(i)}});
    }
  }
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (wanted.size() > count) wanted.resize(count);
  // Rejected when nothing lies at or past start, or when count is 0.
  if (wanted.empty()) return Check(kIllegalRequest, 0x21, 0x01);

  size_t idField = 0;
  if (deviceIds) {
    for (int i = 0; i < m_options.drives; ++i) idField = std::max(idField, DriveIdentifier(i).size());
    // The longest drive identifier, rounded up to a multiple of 4 so every drive descriptor has
    // one length: 28 stays 28, 30 becomes 32.
    idField = (idField + 3) / 4 * 4;
  }
  auto descriptorLength = [&](ElementType type) {
    size_t tags = volumeTags ? 36 * (m_options.alternateTags ? 2 : 1) : 0;
    size_t id = type == ElementType::kDataTransfer ? idField : 0;
    // 12 fixed bytes, 36 per volume tag, a 4-byte identifier header, identifier bytes for drives
    // only, then padding. A storage element with a primary tag and no padding takes 12 + 36 + 4 =
    // 52.
    return 12 + tags + 4 + id + m_options.descriptorPadding;
  };
  std::vector<uint8_t> d(8, 0);
  // The header gives the first address reported and the element count; its byte count is filled in
  // at the end.
  Put16(d, 0, wanted.front().first);
  Put16(d, 2, static_cast<uint32_t>(wanted.size()));
  for (size_t i = 0; i < wanted.size();) {
    ElementType type = wanted[i].second.type;
    size_t length = descriptorLength(type);
    size_t page = d.size();
    d.resize(page + 8, 0);
    d[page] = static_cast<uint8_t>(type);
    d[page + 1] = static_cast<uint8_t>((volumeTags ? 0x80 : 0) | (volumeTags && m_options.alternateTags ? 0x40 : 0));
    Put16(d, page + 2, static_cast<uint32_t>(length));
    // Takes consecutive elements of this type into the current page; the outer loop's index
    // advances only here.
    for (; i < wanted.size() && wanted[i].second.type == type; ++i) {
      const auto& [address, ref] = wanted[i];
      const Element& e = Elements(type)[static_cast<size_t>(ref.index)];
      size_t at = d.size();
      d.resize(at + length, 0);
      Put16(d, at, address);
      if (e.unreadable) {
        d[at + 2] = 0x04;  // EXCEPT, no ACCESS: its state is unknown
        d[at + 4] = 0x83;  // vendor specific: element status unknown
      } else {
        // 0x08 sets ACCESS and 0x01 sets FULL; only readable elements report a source.
        d[at + 2] = static_cast<uint8_t>((e.full ? 0x01 : 0) | 0x08);
        if (e.source) {
          // SValid in byte 9, with the source address in bytes 10 and 11.
          d[at + 9] = 0x80;
          Put16(d, at + 10, *e.source);
        }
      }
      size_t p = at + 12;
      if (volumeTags) {
        // Empty or unreadable elements get a blank identifier; the bytes after it stay zero.
        bool known = e.full && !e.unreadable;
        PutText(d, p, kVolumeIdentifierLength, known ? e.tag : "");
        p += 36;
        if (m_options.alternateTags) {
          PutText(d, p, kVolumeIdentifierLength, known ? e.alternateTag : "");
          p += 36;
        }
      }
      if (deviceIds && type == ElementType::kDataTransfer) {
        std::string id = DriveIdentifier(ref.index);
        // Header bytes 0, 1 and 3 of the designator, then its text; the field past the text up to
        // idField stays zero.
        d[p] = 0x02;      // ASCII
        d[p + 1] = 0x01;  // T10 vendor identification
        d[p + 3] = static_cast<uint8_t>(id.size());
        std::copy(id.begin(), id.end(), d.begin() + static_cast<std::ptrdiff_t>(p + 4));
      }
    }
    // A page's byte count excludes its 8-byte header: the descriptor length times its elements.
    Put24(d, page + 5, static_cast<uint32_t>(d.size() - page - 8));
  }
  // The report's byte count excludes the 8-byte header; Data then cuts the reply to the allocation
  // length.
  Put24(d, 5, static_cast<uint32_t>(d.size() - 8));
  return Data(c, std::move(d));
}

Outcome Emulator::Move(const Command& c) {
  uint16_t transport = Get16(c.cdb, 2);
  auto source = Find(Get16(c.cdb, 4));
  auto destination = Find(Get16(c.cdb, 6));
  // Transport address 0 names the default transport.
  bool transportOk = transport == 0 || (Find(transport) && Find(transport)->type == ElementType::kTransport);
  if (!transportOk || !source || !destination) return Check(kIllegalRequest, 0x21, 0x01);
  if (m_doorOpen) return Check(kNotReady, 0x04, 0x03);
  Element& from = Elements(source->type)[static_cast<size_t>(source->index)];
  Element& to = Elements(destination->type)[static_cast<size_t>(destination->index)];
  // An unreadable element at either end fails before full and empty are checked.
  if (from.unreadable || to.unreadable) return Check(kHardwareError, 0x15, 0x01);
  if (!from.full) return Check(kIllegalRequest, 0x3B, 0x0E);
  if (to.full) return Check(kIllegalRequest, 0x3B, 0x0D);
  uint16_t sourceAddress = Address(source->type, source->index);
  // Copies the medium into the target and records a storage source's address, so slot 0x1002 moved
  // to a drive gives that drive source 0x1002. It then empties `from` but keeps its unreadable
  // mark.
  auto moved = [&](Element& into) {
    into = from;
    into.unreadable = false;
    if (source->type == ElementType::kStorage) into.source = sourceAddress;
    bool unreadable = from.unreadable;
    from = Element{};
    from.unreadable = unreadable;
  };
  // A queued fault returns its sense without sleeping; the destination never gets the medium,
  // though it may be left in transport 0 when that is empty.
  if (!m_moveFaults.empty()) {
    MoveFault fault = m_moveFaults.front();
    m_moveFaults.pop_front();
    if (fault.leftInTransport && !m_transports[0].full) moved(m_transports[0]);
    return Check(fault.key, fault.asc, fault.ascq);
  }
  Unlocked([&] { platform::clock::SleepFor(m_options.moveSeconds); });
  // A test may have changed the elements while the robot moved: look again.
  if (!from.full || to.full) return Check(kHardwareError, 0x15, 0x01);
  // Built before moved() clears from.tag.
  MoveEvent event{source->type, destination->type, source->index, destination->index, from.tag};
  moved(to);
  if (m_onMove) {
    // A copy, so a SetOnMove during the hook leaves the running function intact.
    auto hook = m_onMove;
    Unlocked([&] { hook(event); });
  }
  return Data(c, {});
}

Outcome Emulator::SendVolumeTag(const Command& c) {
  if (!m_options.sendVolumeTag) return Check(kIllegalRequest, 0x20, 0x00);
  if (c.cdb.size() < 12) return Check(kIllegalRequest, 0x24, 0x00);
  auto ref = Find(Get16(c.cdb, 2));
  if (!ref) return Check(kIllegalRequest, 0x21, 0x01);
  uint8_t action = c.cdb[5] & 0x1F;
  if (action != kReplacePrimaryTag && action != kUndefinePrimaryTag) return Check(kIllegalRequest, 0x24, 0x00);
  // Both the parameter list length in CDB bytes 8 and 9 and the data sent must reach 40 bytes.
  if (Get16(c.cdb, 8) < 40 || c.dataOut.size() < 40) return Check(kIllegalRequest, 0x1A, 0x00);
  Element& e = Elements(ref->type)[static_cast<size_t>(ref->index)];
  if (!e.full) return Check(kIllegalRequest, 0x3B, 0x0E);
  if (action == kUndefinePrimaryTag) {
    e.tag.clear();
  } else {
    std::string tag(c.dataOut.begin(), c.dataOut.begin() + kVolumeIdentifierLength);
    // An all-blank tag gives npos + 1, which is 0, so the whole string is erased.
    tag.erase(tag.find_last_not_of(' ') + 1);
    e.tag = tag;
  }
  return Data(c, {});
}

}  // namespace scsi
