// Decoders of the replies a medium changer sends. Every length a reply carries is checked against
// the bytes received before anything past it is read: a reply that does not fit gives false and
// a readable o_error, never a read past the buffer. Text fields are cut at their end and any
// byte that is not printable ASCII shows as '?', since they end up in log lines.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Commands.h"

namespace scsi {

inline constexpr uint8_t kPeripheralMediumChanger = 0x08;

struct InquiryData {
  uint8_t qualifier = 0;
  uint8_t deviceType = 0;
  bool removable = false;
  std::string vendor, product, revision;  // trailing blanks removed
};
[[nodiscard]] bool DecodeInquiry(std::span<const uint8_t> bytes, InquiryData& o_inquiry, std::string& o_error);

// VPD page 80h; the serial number without surrounding blanks.
[[nodiscard]] bool DecodeUnitSerialNumber(std::span<const uint8_t> bytes, std::string& o_serial,
                                          std::string& o_error);

// One designation descriptor of VPD page 83h, or a DVCID device identifier.
struct Designator {
  uint8_t codeSet = 0;      // 1 binary, 2 ASCII, 3 UTF-8
  uint8_t association = 0;  // 0 logical unit, 1 target port, 2 target device
  uint8_t type = 0;         // 1 T10 vendor ID, 2 EUI-64, 3 NAA, 8 SCSI name ...
  std::vector<uint8_t> value;
};
inline constexpr uint8_t kDesignatorT10 = 1, kDesignatorEui64 = 2, kDesignatorNaa = 3;
[[nodiscard]] bool DecodeDeviceIdentification(std::span<const uint8_t> bytes, std::vector<Designator>& o_designators,
                                              std::string& o_error);
// A designator as text: ASCII and UTF-8 values as printable text, binary ones in hexadecimal.
std::string DesignatorText(const Designator& designator);

// The changer's GUID, the same at every start: the logical unit's NAA identifier (its 64 bits, or
// a 64-bit hash of a 128-bit one), else its EUI-64, else a hash of vendor, product and serial
// number. Never 0. False (o_guid 0) when there is neither an identifier nor a serial number.
[[nodiscard]] bool ChangerGuid(const std::vector<Designator>& designators, const InquiryData& inquiry,
                               const std::string& serial, uint64_t& o_guid);

// Mode page 1Dh.
struct ElementAssignment {
  uint16_t firstTransport = 0, transportCount = 0;
  uint16_t firstStorage = 0, storageCount = 0;
  uint16_t firstImportExport = 0, importExportCount = 0;
  uint16_t firstDataTransfer = 0, dataTransferCount = 0;

  // Whether `address` is one of the elements of `type` (kAll: of any type).
  bool Holds(ElementType type, uint16_t address) const;
  uint16_t First(ElementType type) const;
  uint16_t Count(ElementType type) const;
};
// Mode parameter data of MODE SENSE(6) or (10): the header, any block descriptors, then pages; the
// element address assignment page must be among them, and no element range may run past 0xFFFF.
[[nodiscard]] bool DecodeModeSense6(std::span<const uint8_t> bytes, ElementAssignment& o_assignment,
                                    std::string& o_error);
[[nodiscard]] bool DecodeModeSense10(std::span<const uint8_t> bytes, ElementAssignment& o_assignment,
                                     std::string& o_error);

struct VolumeTag {
  std::string identifier;  // blank when the changer has none for the medium
  uint16_t sequence = 0;
};

struct ElementStatus {
  ElementType type = ElementType::kStorage;
  uint16_t address = 0;
  bool full = false;
  bool exception = false;
  bool access = false;
  uint8_t asc = 0, ascq = 0;   // why, when exception
  std::optional<uint16_t> source;  // SValid
  bool invert = false;
  std::optional<VolumeTag> primary, alternate;  // as the page says they are present
  std::optional<Designator> device;             // a non-empty DVCID identifier
};

struct ElementStatusReport {
  uint16_t firstAddress = 0;
  uint16_t available = 0;      // elements the changer would report without the allocation length
  std::vector<ElementStatus> elements;
  // False when the allocation length cut the report: elements holds the whole descriptors that
  // arrived, and a follow-up read starts after the last of them.
  bool complete = true;
};
// A READ ELEMENT STATUS reply of `bytes` (what arrived) to a request of `allocation` bytes. With an
// assignment, every reported element must be one of its type's addresses.
[[nodiscard]] bool DecodeElementStatus(std::span<const uint8_t> bytes, uint32_t allocation,
                                       const ElementAssignment* assignment, ElementStatusReport& o_report,
                                       std::string& o_error);

// Printable ASCII of `bytes` with trailing blanks and NULs removed; '?' for anything else.
std::string PrintableText(std::span<const uint8_t> bytes);

}  // namespace scsi
