/*
 * Turns the data returned by the changer commands into structures: standard INQUIRY data and VPD
 * pages into strings and designators, MODE SENSE data into an ElementAssignment, and READ ELEMENT
 * STATUS data into an ElementStatusReport. Each decoder clears its outputs, checks length fields
 * against the bytes received before reading past them, and on failure returns false with a message
 * in o_error. ChangerGuid joins decoded designators, inquiry text and serial into one 64-bit id.
 * An assignment decoded from mode data can be passed to DecodeElementStatus so that addresses
 * outside it are rejected.
 */
#include "Decoders.h"

#include <algorithm>
#include <cstdio>

namespace scsi {
namespace {

// Reads a big-endian 16-bit value; the caller must have checked that at+1 is inside b.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Be24(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 16 | static_cast<uint32_t>(b[at + 1]) << 8 | b[at + 2];
}

// Formats value as upper-case hex padded to digits, with an h suffix, so (0x1D, 2) gives "1Dh".
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*Xh", digits, value);
  return text;
}

// Folds each byte in by xor and then multiply; a second call can continue from an earlier hash
// through the hash argument.
uint64_t Fnv1a64(std::span<const uint8_t> bytes, uint64_t hash = 0xcbf29ce484222325ull) {
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool AllZero(const std::vector<uint8_t>& v) {
  for (uint8_t b : v) {
    if (b != 0) return false;
  }
  return true;
}

// An 8-byte value is packed big-endian as is, so 50 01 02 03 04 05 06 07 gives 0x5001020304050607;
// any other size is hashed down to 64 bits.
uint64_t Identifier64(const std::vector<uint8_t>& value) {
  if (value.size() == 8) {
    uint64_t out = 0;
    for (uint8_t b : value) out = out << 8 | b;
    return out;
  }
  return Fnv1a64(value);
}

// Walks the mode pages from pagesAt to end and returns on the first element address assignment
// page. It returns false if no such page is there or if a page length, the page size or the
// address ranges fail the checks.
bool FindAssignmentPage(std::span<const uint8_t> bytes, size_t pagesAt, size_t end, ElementAssignment& o_assignment,
                        std::string& o_error) {
  size_t at = pagesAt;
  while (at < end) {
    if (at + 2 > end) break;
    // Bit 6 of a page's first byte selects the subpage format: a 4-byte header with a 16-bit
    // length, instead of 2 bytes with an 8-bit length.
    bool subpageFormat = (bytes[at] & 0x40) != 0;
    uint8_t code = bytes[at] & 0x3F;
    size_t header = subpageFormat ? 4 : 2;
    if (at + header > end) break;
    size_t length = subpageFormat ? Be16(bytes, at + 2) : bytes[at + 1];
    if (at + header + length > end) {
      o_error = "mode page " + Hex(code, 2) + " of " + std::to_string(length) + " bytes runs past the mode data";
      return false;
    }
    if (code == kPageElementAddressAssignment && !subpageFormat) {
      // The page's fields run to offset 17 and the body starts at offset 2, so a length below 18
      // would leave the last counts unread.
      if (length < 18) {
        o_error = "element address assignment page of " + std::to_string(length) + " bytes is shorter than 18";
        return false;
      }
      std::span<const uint8_t> p = bytes.subspan(at);
      ElementAssignment a;
      a.firstTransport = Be16(p, 2);
      a.transportCount = Be16(p, 4);
      a.firstStorage = Be16(p, 6);
      a.storageCount = Be16(p, 8);
      a.firstImportExport = Be16(p, 10);
      a.importExportCount = Be16(p, 12);
      a.firstDataTransfer = Be16(p, 14);
      a.dataTransferCount = Be16(p, 16);
      struct Range {
        const char* name;
        uint32_t first, count;
      } ranges[] = {{"medium transport", a.firstTransport, a.transportCount},
                    {"storage", a.firstStorage, a.storageCount},
                    {"import/export", a.firstImportExport, a.importExportCount},
                    {"data transfer", a.firstDataTransfer, a.dataTransferCount}};
      for (const Range& r : ranges) {
        // Sums are done in 32 bits so the last address cannot wrap; first FFF0h with count 20h
        // ends at 1000Fh and is rejected.
        if (r.count > 0 && r.first + r.count - 1 > 0xFFFF) {
          o_error = std::string("the ") + r.name + " elements run past address FFFFh";
          return false;
        }
      }
      for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
          const Range &x = ranges[i], &y = ranges[j];
          // Half-open ranges overlap when each starts before the other ends; 100 with count 10
          // against 105 with count 2 overlap, and an empty range never overlaps anything.
          if (x.count > 0 && y.count > 0 && x.first < y.first + y.count && y.first < x.first + x.count) {
            o_error = std::string("the ") + x.name + " and " + y.name + " element addresses overlap";
            return false;
          }
        }
      }
      // A changer with no slots is rejected even when its other ranges are valid.
      if (a.storageCount == 0) {
        o_error = "the changer has no storage elements";
        return false;
      }
      o_assignment = a;
      return true;
    }
    at += header + length;
  }
  o_error = "the mode data holds no element address assignment page";
  return false;
}

}  // namespace

// Bytes outside 20h to 7Eh show as '?'. Trailing blanks and trailing NULs are dropped, so "AB
// \0\0" gives "AB". A real '?' byte or another non-printable at the end is kept.
std::string PrintableText(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
  // Trailing NULs show as '?' above; blanks and NULs at the end are padding.
  size_t keep = out.size();
  while (keep > 0 && (out[keep - 1] == ' ' || (out[keep - 1] == '?' && bytes[keep - 1] == 0))) --keep;
  out.resize(keep);
  return out;
}

bool DecodeInquiry(std::span<const uint8_t> bytes, InquiryData& o_inquiry, std::string& o_error) {
  o_inquiry = InquiryData{};
  o_error.clear();
  if (bytes.size() < 5) {
    o_error = "INQUIRY data of " + std::to_string(bytes.size()) + " bytes holds no additional length";
    return false;
  }
  // Byte 4 counts the bytes after itself, so the data ends at 5 plus that value, or earlier if
  // fewer bytes arrived; for example 31 gives 36.
  size_t end = std::min(bytes.size(), size_t{5} + bytes[4]);
  // The revision field ends at byte 35, so anything short of 36 bytes cannot hold the three text
  // fields.
  if (end < 36) {
    o_error = "standard INQUIRY data of " + std::to_string(end) + " bytes is shorter than 36";
    return false;
  }
  o_inquiry.qualifier = bytes[0] >> 5;
  o_inquiry.deviceType = bytes[0] & 0x1F;
  o_inquiry.removable = (bytes[1] & 0x80) != 0;
  o_inquiry.vendor = PrintableText(bytes.subspan(8, 8));
  o_inquiry.product = PrintableText(bytes.subspan(16, 16));
  o_inquiry.revision = PrintableText(bytes.subspan(32, 4));
  return true;
}

// Checks the 4-byte VPD header: byte 1 must name the page asked for and the 16-bit length in bytes
// 2 and 3 must fit. It returns the body that follows the header.
static bool VpdPage(std::span<const uint8_t> bytes, uint8_t page, std::span<const uint8_t>& o_body,
                    std::string& o_error) {
  if (bytes.size() < 4) {
    o_error = "VPD page " + Hex(page, 2) + " of " + std::to_string(bytes.size()) + " bytes has no header";
    return false;
  }
  if (bytes[1] != page) {
    o_error = "asked for VPD page " + Hex(page, 2) + ", got " + Hex(bytes[1], 2);
    return false;
  }
  size_t length = Be16(bytes, 2);
  if (4 + length > bytes.size()) {
    o_error = "VPD page " + Hex(page, 2) + " length " + std::to_string(length) + " runs past the " +
              std::to_string(bytes.size()) + " bytes received";
    return false;
  }
  o_body = bytes.subspan(4, length);
  return true;
}

bool DecodeUnitSerialNumber(std::span<const uint8_t> bytes, std::string& o_serial, std::string& o_error) {
  o_serial.clear();
  o_error.clear();
  std::span<const uint8_t> body;
  if (!VpdPage(bytes, kPageUnitSerialNumber, body, o_error)) return false;
  std::string text = PrintableText(body);
  // PrintableText already dropped trailing padding; leading blanks are dropped here, and an
  // all-blank serial becomes empty.
  size_t start = text.find_first_not_of(' ');
  o_serial = start == std::string::npos ? "" : text.substr(start);
  return true;
}

bool DecodeDeviceIdentification(std::span<const uint8_t> bytes, std::vector<Designator>& o_designators,
                                std::string& o_error) {
  o_designators.clear();
  o_error.clear();
  std::span<const uint8_t> body;
  if (!VpdPage(bytes, kPageDeviceIdentification, body, o_error)) return false;
  size_t at = 0;
  // Descriptors are collected in a local vector and moved out only once the whole page has parsed,
  // so a failure leaves o_designators empty.
  std::vector<Designator> out;
  while (at < body.size()) {
    if (at + 4 > body.size()) {
      o_error = "designation descriptor header at byte " + std::to_string(at + 4) + " runs past the page";
      return false;
    }
    // Each descriptor has a 4-byte header whose byte 3 gives the identifier length; code set,
    // association and type come from the first two bytes.
    size_t length = body[at + 3];
    if (at + 4 + length > body.size()) {
      o_error = "designator length " + std::to_string(length) + " at byte " + std::to_string(at + 4) +
                " runs past the page";
      return false;
    }
    Designator d;
    d.codeSet = body[at] & 0x0F;
    d.association = (body[at + 1] >> 4) & 0x03;
    d.type = body[at + 1] & 0x0F;
    d.value.assign(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   body.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    out.push_back(std::move(d));
    at += 4 + length;
  }
  o_designators = std::move(out);
  return true;
}

std::string DesignatorText(const Designator& designator) {
  // Code sets 2 and 3 are shown as text; any other set is shown as upper-case hex pairs, so bytes
  // 50 0A give "500A".
  if (designator.codeSet == 2 || designator.codeSet == 3) return PrintableText(designator.value);
  std::string out;
  char pair[3];
  for (uint8_t b : designator.value) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    out += pair;
  }
  return out;
}

// Prefers an NAA designator, then EUI-64, taking only association 0 with at least 8 bytes that are
// not all zero. Without one, it hashes vendor, product and serial, and with no serial it returns
// false with o_guid left 0.
bool ChangerGuid(const std::vector<Designator>& designators, const InquiryData& inquiry, const std::string& serial,
                 uint64_t& o_guid) {
  o_guid = 0;
  for (uint8_t wanted : {kDesignatorNaa, kDesignatorEui64}) {
    for (const Designator& d : designators) {
      if (d.association == 0 && d.type == wanted && d.value.size() >= 8 && !AllZero(d.value)) {
        o_guid = Identifier64(d.value);
        // 0 is reserved for "no id", so a value that works out to 0 becomes 1.
        if (o_guid == 0) o_guid = 1;
        return true;
      }
    }
  }
  if (serial.empty()) return false;
  // NUL separators keep the parts apart, so vendor "AB" with product "C" hashes differently from
  // "A" with "BC".
  std::string key = inquiry.vendor + '\0' + inquiry.product + '\0' + serial;
  o_guid = Fnv1a64(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (o_guid == 0) o_guid = 1;
  return true;
}

// kAll holds an address that any of the four types holds; First and Count return 0 for kAll, so it
// cannot use them directly.
bool ElementAssignment::Holds(ElementType type, uint16_t address) const {
  if (type == ElementType::kAll) {
    for (ElementType t : {ElementType::kTransport, ElementType::kStorage, ElementType::kImportExport,
                          ElementType::kDataTransfer}) {
      if (Holds(t, address)) return true;
    }
    return false;
  }
  uint32_t first = First(type);
  // first + Count is done in 32 bits, so first FFFFh with count 1 still holds FFFFh.
  return address >= first && address < first + Count(type);
}

uint16_t ElementAssignment::First(ElementType type) const {
  switch (type) {
    case ElementType::kTransport: return firstTransport;
    case ElementType::kStorage: return firstStorage;
    case ElementType::kImportExport: return firstImportExport;
    case ElementType::kDataTransfer: return firstDataTransfer;
    case ElementType::kAll: break;
  }
  return 0;
}

uint16_t ElementAssignment::Count(ElementType type) const {
  switch (type) {
    case ElementType::kTransport: return transportCount;
    case ElementType::kStorage: return storageCount;
    case ElementType::kImportExport: return importExportCount;
    case ElementType::kDataTransfer: return dataTransferCount;
    case ElementType::kAll: break;
  }
  return 0;
}

bool DecodeModeSense6(std::span<const uint8_t> bytes, ElementAssignment& o_assignment, std::string& o_error) {
  o_assignment = ElementAssignment{};
  o_error.clear();
  if (bytes.size() < 4) {
    o_error = "mode data of " + std::to_string(bytes.size()) + " bytes has no 4-byte header";
    return false;
  }
  // Byte 0 counts the bytes after itself, so the mode data ends at 1 plus byte 0. Pages start
  // after the 4-byte header and the block descriptors, whose length is in byte 3.
  size_t end = size_t{1} + bytes[0];
  if (end > bytes.size()) {
    o_error = "mode data length " + std::to_string(bytes[0]) + " runs past the " + std::to_string(bytes.size()) +
              " bytes received";
    return false;
  }
  size_t pages = 4 + size_t{bytes[3]};
  if (pages > end) {
    o_error = "block descriptor length " + std::to_string(bytes[3]) + " runs past the mode data";
    return false;
  }
  return FindAssignmentPage(bytes, pages, end, o_assignment, o_error);
}

bool DecodeModeSense10(std::span<const uint8_t> bytes, ElementAssignment& o_assignment, std::string& o_error) {
  o_assignment = ElementAssignment{};
  o_error.clear();
  if (bytes.size() < 8) {
    o_error = "mode data of " + std::to_string(bytes.size()) + " bytes has no 8-byte header";
    return false;
  }
  // The 10-byte form has a 16-bit length counting the bytes after bytes 0 and 1, an 8-byte header,
  // and a 16-bit block descriptor length in bytes 6 and 7.
  size_t end = size_t{2} + Be16(bytes, 0);
  if (end > bytes.size()) {
    o_error = "mode data length " + std::to_string(Be16(bytes, 0)) + " runs past the " +
              std::to_string(bytes.size()) + " bytes received";
    return false;
  }
  size_t pages = 8 + size_t{Be16(bytes, 6)};
  if (pages > end) {
    o_error = "block descriptor length " + std::to_string(Be16(bytes, 6)) + " runs past the mode data";
    return false;
  }
  return FindAssignmentPage(bytes, pages, end, o_assignment, o_error);
}

bool DecodeElementStatus(std::span<const uint8_t> bytes, uint32_t allocation, const ElementAssignment* assignment,
                         ElementStatusReport& o_report, std::string& o_error) {
  o_report = ElementStatusReport{};
  o_error.clear();
  if (bytes.size() < 8) {
    o_error = "element status data of " + std::to_string(bytes.size()) + " bytes has no 8-byte header";
    return false;
  }
  ElementStatusReport report;
  report.firstAddress = Be16(bytes, 0);
  report.available = Be16(bytes, 2);
  // Bytes 5 to 7 give the report's length after its 8-byte header.
  uint32_t byteCount = Be24(bytes, 5);
  size_t end = size_t{8} + byteCount;
  if (end > bytes.size()) {
    // Only the allocation length may cut a report; a changer that stops short of it while
    // claiming more is not to be believed.
    if (bytes.size() < allocation) {
      o_error = "byte count of report available " + std::to_string(byteCount) + " runs past the " +
                std::to_string(bytes.size()) + " bytes received";
      return false;
    }
    // The report was cut at the allocation length, for example 4000 bytes claimed with allocation
    // and data both 1024. What arrived is parsed, and only whole descriptors are kept.
    report.complete = false;
    end = bytes.size();
  }
  size_t at = 8;
  while (at < end) {
    if (at + 8 > end) {
      // In a cut report a partial page header is where the data stopped, not an error.
      if (!report.complete) break;
      o_error = "element status page header at byte " + std::to_string(at) + " runs past the report";
      return false;
    }
    uint8_t code = bytes[at] & 0x0F;
    if (code < 1 || code > 4) {
      o_error = "element status page at byte " + std::to_string(at) + " has element type code " +
                std::to_string(code);
      return false;
    }
    auto type = static_cast<ElementType>(code);
    bool primary = (bytes[at + 1] & 0x80) != 0;
    bool alternate = (bytes[at + 1] & 0x40) != 0;
    size_t descriptorLength = Be16(bytes, at + 2);
    size_t pageBytes = Be24(bytes, at + 5);
    // Each descriptor needs 12 fixed bytes plus 36 for each volume tag the page declares, so both
    // tags need 84. This minimum also keeps the modulo below from dividing by zero.
    size_t least = 12 + (primary ? 36 : 0) + (alternate ? 36 : 0);
    if (descriptorLength < least) {
      o_error = std::string(ElementTypeName(type)) + " descriptor length " + std::to_string(descriptorLength) +
                " is shorter than the " + std::to_string(least) + " bytes its page's volume tags need";
      return false;
    }
    size_t pageEnd = at + 8 + pageBytes;
    bool cut = false;
    if (pageEnd > end) {
      if (report.complete) {
        o_error = std::string(ElementTypeName(type)) + " page byte count " + std::to_string(pageBytes) +
                  " runs past the report";
        return false;
      }
      pageEnd = end;
      cut = true;
    } else if (pageBytes % descriptorLength != 0) {
      o_error = std::string(ElementTypeName(type)) + " page byte count " + std::to_string(pageBytes) +
                " is not a whole number of " + std::to_string(descriptorLength) + "-byte descriptors";
      return false;
    }
    for (size_t d = at + 8; d + descriptorLength <= pageEnd; d += descriptorLength) {
      std::span<const uint8_t> e = bytes.subspan(d, descriptorLength);
      ElementStatus s;
      s.type = type;
      s.address = Be16(e, 0);
      if (assignment != nullptr && !assignment->Holds(type, s.address)) {
        o_error = std::string(ElementTypeName(type)) + " address " + std::to_string(s.address) +
                  " is outside the element address assignment";
        return false;
      }
      s.full = (e[2] & 0x01) != 0;
      s.exception = (e[2] & 0x04) != 0;
      s.access = (e[2] & 0x08) != 0;
      s.asc = e[4];
      s.ascq = e[5];
      s.invert = (e[9] & 0x40) != 0;
      // Bit 7 of byte 9 marks the source address in bytes 10 and 11 as valid; without it source is
      // left unset.
      if ((e[9] & 0x80) != 0) s.source = Be16(e, 10);
      size_t p = 12;
      for (auto [present, tag] : {std::pair{primary, &s.primary}, std::pair{alternate, &s.alternate}}) {
        if (!present) continue;
        *tag = VolumeTag{PrintableText(e.subspan(p, kVolumeIdentifierLength)), Be16(e, p + 34)};
        p += 36;
      }
      // The device identifier follows the volume tags only when the descriptor has room for its
      // 4-byte header; a length of 0 leaves device unset.
      if (p + 4 <= descriptorLength) {
        size_t idLength = e[p + 3];
        if (p + 4 + idLength > descriptorLength) {
          o_error = std::string(ElementTypeName(type)) + " " + std::to_string(s.address) + ": identifier length " +
                    std::to_string(idLength) + " runs past its " + std::to_string(descriptorLength) +
                    "-byte descriptor";
          return false;
        }
        if (idLength > 0) {
          Designator id;
          id.codeSet = e[p] & 0x0F;
          id.association = (e[p + 1] >> 4) & 0x03;
          id.type = e[p + 1] & 0x0F;
          id.value.assign(e.begin() + static_cast<std::ptrdiff_t>(p + 4),
                          e.begin() + static_cast<std::ptrdiff_t>(p + 4 + idLength));
          s.device = std::move(id);
        }
      }
      report.elements.push_back(std::move(s));
    }
    // A cut page ends the report, since nothing after it arrived.
    if (cut) break;
    at = pageEnd;
  }
  o_report = std::move(report);
  return true;
}

}  // namespace scsi
