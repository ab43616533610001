/*
 * Tests the decoders in Decoders.h against replies built by the test fixtures or laid out byte by
 * byte. It covers element status reports with varied descriptor layouts, cut short by the
 * allocation length or spoiled one field at a time. It also covers MODE SENSE(6) and (10) element
 * address assignment, standard INQUIRY and VPD pages 80h and 83h, and ChangerGuid's choice of
 * identifier. Error cases compare the full message text, so any change to a decoder's wording must
 * be matched here.
 */
#include <gtest/gtest.h>

#include "Decoders.h"
#include "Fixtures.h"

namespace scsi {
namespace {

using test::AssignmentPage;
using test::Descriptor;
using test::Page;
using test::StatusReport;

// 1 transport at 0, 6 slots from 1024, 1 import/export at 16, 2 drives from 480.
ElementAssignment SmallAssignment() {
  // Storage runs from 1024 to 1029, so in the bad-page cases both 1030 and the drive address 480
  // fall outside it.
  ElementAssignment a;
  a.firstTransport = 0;
  a.transportCount = 1;
  a.firstStorage = 1024;
  a.storageCount = 6;
  a.firstImportExport = 16;
  a.importExportCount = 1;
  a.firstDataTransfer = 480;
  a.dataTransferCount = 2;
  return a;
}

// The same storage page and drive page are encoded under each descriptor length and tag-flag pair.
// The decoded elements must not depend on the layout, and tags or an identifier may appear only
// when the case encodes them.
TEST(ElementStatusDecode, DescriptorLayoutsThePageHeaderGives) {
  struct Case {
    const char* name;
    bool pvol, avol;
    size_t descriptorLength;
    std::string id;
  } cases[] = {
      {"bare 12 bytes", false, false, 12, ""},
      {"identifier header only", false, false, 16, ""},
      {"primary tag", true, false, 52, ""},
      {"both tags", true, true, 88, ""},
      {"both tags, vendor bytes", true, true, 100, ""},
      {"identifier, no tags", false, false, 16 + 36, "EMULATEDOPTICAL DRIVE   SN-7"},
      {"primary tag and identifier", true, false, 52 + 32, "EMULATEDOPTICAL DRIVE   SN-7"},
  };
  ElementAssignment a = SmallAssignment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot 1024 is full with no source and carries both tag texts, slot 1025 is empty, and drive
    // 480 is full with source 1026.
    Page slots{2, c.pvol, c.avol, c.descriptorLength,
               {{1024, true, -1, "VOL001", "ALT001"}, {1025}}};
    Page drives{4, c.pvol, c.avol, c.descriptorLength, {{480, true, 1026, "VOL003", "", c.id}}};
    std::vector<uint8_t> bytes = StatusReport({slots, drives});
    ElementStatusReport report;
    std::string error;
    // The allocation equals the reply size, so the report must decode as complete.
    ASSERT_TRUE(DecodeElementStatus(bytes, static_cast<uint32_t>(bytes.size()), &a, report, error)) << error;
    EXPECT_TRUE(report.complete);
    // available counts descriptors across both pages: two slots and one drive.
    EXPECT_EQ(report.available, 3);
    ASSERT_EQ(report.elements.size(), 3u);
    const ElementStatus& s0 = report.elements[0];
    EXPECT_EQ(s0.type, ElementType::kStorage);
    EXPECT_EQ(s0.address, 1024);
    EXPECT_TRUE(s0.full);
    EXPECT_TRUE(s0.access);
    EXPECT_FALSE(s0.source.has_value());
    // Tag texts are decoded only when the page flag is set, even where the descriptor has room for
    // them.
    EXPECT_EQ(s0.primary.has_value(), c.pvol);
    if (c.pvol) {
      EXPECT_EQ(s0.primary->identifier, "VOL001");
    }
    EXPECT_EQ(s0.alternate.has_value(), c.avol);
    if (c.avol) {
      EXPECT_EQ(s0.alternate->identifier, "ALT001");
    }
    EXPECT_FALSE(report.elements[1].full);
    const ElementStatus& d0 = report.elements[2];
    EXPECT_EQ(d0.type, ElementType::kDataTransfer);
    EXPECT_EQ(d0.source, std::optional<uint16_t>(1026));
    // An identifier is expected only in cases that encode one, and it must come back as a T10
    // designator with the same text.
    EXPECT_EQ(d0.device.has_value(), !c.id.empty());
    if (d0.device) {
      EXPECT_EQ(d0.device->type, kDesignatorT10);
      EXPECT_EQ(DesignatorText(*d0.device), c.id);
    }
  }
}

// The report header still claims all six elements, so available stays 6 while complete turns
// false.
TEST(ElementStatusDecode, ReportCutByTheAllocationLengthKeepsWholeDescriptors) {
  Page slots{2, true, false, 52, {}};
  for (uint16_t i = 0; i < 6; ++i) slots.descriptors.push_back({static_cast<uint16_t>(1024 + i), i % 2 == 0});
  std::vector<uint8_t> whole = StatusReport({slots});
  ElementAssignment a = SmallAssignment();
  // Room for the headers and two and a half descriptors.
  uint32_t allocation = 8 + 8 + 52 * 2 + 26;
  std::vector<uint8_t> cut(whole.begin(), whole.begin() + allocation);
  ElementStatusReport report;
  std::string error;
  ASSERT_TRUE(DecodeElementStatus(cut, allocation, &a, report, error)) << error;
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.available, 6);
  ASSERT_EQ(report.elements.size(), 2u);
  EXPECT_EQ(report.elements[1].address, 1025);
  // Cut inside the second page's header: only the first page's descriptors.
  Page drives{4, true, false, 52, {{480}, {481}}};
  whole = StatusReport({slots, drives});
  // 8 + 8 + 312 + 4 = 332 bytes ends four bytes into the drive page's 8-byte header, so all six
  // slots decode and no drive does.
  allocation = static_cast<uint32_t>(8 + 8 + 52 * 6 + 4);
  cut.assign(whole.begin(), whole.begin() + allocation);
  ASSERT_TRUE(DecodeElementStatus(cut, allocation, &a, report, error)) << error;
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.elements.size(), 6u);
}

// Each case spoils one field of a two-descriptor storage page: the report byte count at byte 5,
// the type code at byte 8, the descriptor length at byte 10, the page byte count at byte 13, or a
// descriptor from byte 16. With descriptor length 0, the volume-tag message is the one given, so
// that check runs before the whole-number check.
TEST(ElementStatusDecode, BadPagesGiveAClearError) {
  ElementAssignment a = SmallAssignment();
  Page good{2, true, false, 52, {{1024, true}, {1025}}};
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    std::string error;
  } cases[] = {
      {"byte count past the buffer", [](auto& b) { test::Put24(b, 5, 4000); },
       "byte count of report available 4000 runs past the 120 bytes received"},
      {"descriptor length 0", [](auto& b) { test::Put16(b, 10, 0); },
       "storage element descriptor length 0 is shorter than the 48 bytes its page's volume tags need"},
      {"descriptor too small for its volume tag", [](auto& b) { test::Put16(b, 10, 40); },
       "storage element descriptor length 40 is shorter than the 48 bytes its page's volume tags need"},
      {"page byte count past the report", [](auto& b) { test::Put24(b, 13, 200); },
       "storage element page byte count 200 runs past the report"},
      {"a part of a descriptor", [](auto& b) { test::Put16(b, 10, 50); },
       "storage element page byte count 104 is not a whole number of 50-byte descriptors"},
      {"element type code 0", [](auto& b) { b[8] = 0; }, "element status page at byte 8 has element type code 0"},
      {"element type code 5", [](auto& b) { b[8] = 5; }, "element status page at byte 8 has element type code 5"},
      {"address outside the assignment", [](auto& b) { test::Put16(b, 16 + 52, 1030); },
       "storage element address 1030 is outside the element address assignment"},
      {"drive address on a storage page", [](auto& b) { test::Put16(b, 16, 480); },
       "storage element address 480 is outside the element address assignment"},
      {"identifier length past the descriptor", [](auto& b) { b[16 + 48 + 3] = 1; },
       "storage element 1024: identifier length 1 runs past its 52-byte descriptor"},
      {"header cut", [](auto& b) { b.resize(5); }, "element status data of 5 bytes has no 8-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = StatusReport({good});
    // 8 + 8 + 2 × 52 = 120 bytes; pinning the size keeps the spoilers' offsets meaningful.
    ASSERT_EQ(bytes.size(), 120u);
    c.spoil(bytes);
    ElementStatusReport report;
    // Pre-filled so that the test shows a failed decode empties elements.
    report.elements.resize(3);
    std::string error;
    // The allocation is larger than the reply, so nothing may be taken for a cut report.
    EXPECT_FALSE(DecodeElementStatus(bytes, 0x10000, &a, report, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(report.elements.empty());
  }
}

TEST(ModeSenseDecode, ElementAddressAssignment) {
  // Transport at 0 for 1, storage at 1024 for 20, import/export at 16 for 1, drives at 480 for 2.
  std::vector<uint8_t> page = AssignmentPage(0, 1, 1024, 20, 16, 1, 480, 2);
  // MODE SENSE(6) with an 8-byte block descriptor and another page before ours.
  std::vector<uint8_t> six = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 0x02, 0, 0};
  six.insert(six.end(), page.begin(), page.end());
  // The mode data length excludes its own byte, hence size minus 1.
  six[0] = static_cast<uint8_t>(six.size() - 1);
  ElementAssignment a;
  std::string error;
  ASSERT_TRUE(DecodeModeSense6(six, a, error)) << error;
  EXPECT_EQ(a.firstStorage, 1024);
  EXPECT_EQ(a.storageCount, 20);
  EXPECT_EQ(a.firstDataTransfer, 480);
  EXPECT_EQ(a.dataTransferCount, 2);
  EXPECT_EQ(a.firstImportExport, 16);
  // Storage covers 1024 to 1043, so 1044 is out, while kAll accepts an address of any type, here
  // drive 481.
  EXPECT_TRUE(a.Holds(ElementType::kStorage, 1043));
  EXPECT_FALSE(a.Holds(ElementType::kStorage, 1044));
  EXPECT_TRUE(a.Holds(ElementType::kAll, 481));

  std::vector<uint8_t> ten(8, 0);
  ten.insert(ten.end(), page.begin(), page.end());
  // MODE SENSE(10) has an 8-byte header whose two-byte length excludes itself; there are no block
  // descriptors here.
  test::Put16(ten, 0, static_cast<uint32_t>(ten.size() - 2));
  ASSERT_TRUE(DecodeModeSense10(ten, a, error)) << error;
  EXPECT_EQ(a.storageCount, 20);
}

TEST(ModeSenseDecode, BadModeDataGivesAClearError) {
  // Wraps one page in a 4-byte MODE SENSE(6) header with no block descriptors; the good page makes
  // a 24-byte reply.
  auto six = [](std::vector<uint8_t> page) {
    std::vector<uint8_t> b = {0, 0, 0, 0};
    b.insert(b.end(), page.begin(), page.end());
    b[0] = static_cast<uint8_t>(b.size() - 1);
    return b;
  };
  std::vector<uint8_t> good = AssignmentPage(0, 1, 1024, 20, 16, 1, 480, 2);
  std::vector<uint8_t> shortPage = good;
  // Page length 10, with the bytes cut to match, falls below the 18 an assignment page needs.
  shortPage[1] = 10;
  shortPage.resize(12);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"mode data length past the buffer", [&] { auto b = six(good); b[0] = 200; return b; }(),
       "mode data length 200 runs past the 24 bytes received"},
      {"block descriptors past the data", [&] { auto b = six(good); b[3] = 40; return b; }(),
       "block descriptor length 40 runs past the mode data"},
      {"page shorter than 18", six(shortPage), "element address assignment page of 10 bytes is shorter than 18"},
      {"page length past the data", [&] { auto b = six(good); b[5] = 0x40; return b; }(),
       "mode page 1Dh of 64 bytes runs past the mode data"},
      {"no page 1Dh", six({0x1E, 0x02, 0, 0}), "the mode data holds no element address assignment page"},
      {"ranges overlap", six(AssignmentPage(0, 1, 1024, 20, 1030, 1, 480, 2)),
       "the storage and import/export element addresses overlap"},
      {"range past FFFFh", six(AssignmentPage(0, 1, 0xFFF0, 20, 16, 1, 480, 2)),
       "the storage elements run past address FFFFh"},
      {"no storage", six(AssignmentPage(0, 1, 1024, 0, 16, 1, 480, 2)), "the changer has no storage elements"},
      {"header cut", {3, 0}, "mode data of 2 bytes has no 4-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementAssignment a;
    std::string error;
    EXPECT_FALSE(DecodeModeSense6(c.bytes, a, error));
    EXPECT_EQ(error, c.error);
  }
  ElementAssignment a;
  std::string error;
  // Length bytes 00h F0h claim 240 bytes against the 8 received.
  std::vector<uint8_t> ten = {0, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeModeSense10(ten, a, error));
  EXPECT_EQ(error, "mode data length 240 runs past the 8 bytes received");
}

// Builds a 36-byte standard INQUIRY reply: device type in byte 0, additional length 31 in byte 4
// (5 + 31 = 36), and vendor and product from bytes 8 and 16, blank-padded.
std::vector<uint8_t> StandardInquiry(const std::string& vendor, const std::string& product, uint8_t type = 8) {
  std::vector<uint8_t> b(36, ' ');
  b[0] = type;
  b[1] = 0;
  b[2] = 5;
  b[3] = 2;
  b[4] = 31;
  for (int i = 5; i < 8; ++i) b[static_cast<size_t>(i)] = 0;
  for (size_t i = 0; i < vendor.size(); ++i) b[8 + i] = static_cast<uint8_t>(vendor[i]);
  for (size_t i = 0; i < product.size(); ++i) b[16 + i] = static_cast<uint8_t>(product[i]);
  return b;
}

// Byte 1Bh in the product comes back as '?'. The 2-byte reply fails earlier because byte 4, the
// additional length, is missing.
TEST(InquiryDecode, StandardDataAndHostileText) {
  InquiryData inquiry;
  std::string error;
  ASSERT_TRUE(DecodeInquiry(StandardInquiry("ACME", "JUKE\x1b[2J"), inquiry, error)) << error;
  EXPECT_EQ(inquiry.deviceType, 8);
  EXPECT_EQ(inquiry.vendor, "ACME");
  EXPECT_EQ(inquiry.product, "JUKE?[2J");  // an escape sequence cannot reach a log line
  auto cut = StandardInquiry("ACME", "JUKE");
  cut[4] = 20;  // additional length says 25 bytes
  EXPECT_FALSE(DecodeInquiry(cut, inquiry, error));
  EXPECT_EQ(error, "standard INQUIRY data of 25 bytes is shorter than 36");
  EXPECT_FALSE(DecodeInquiry(std::vector<uint8_t>{8, 0}, inquiry, error));
  EXPECT_EQ(error, "INQUIRY data of 2 bytes holds no additional length");
}

TEST(InquiryDecode, VitalProductDataPages) {
  // Four header bytes with length 10 in byte 3; trimming the leading and trailing blanks and the
  // trailing zero bytes leaves SN42.
  std::vector<uint8_t> serial = {8, 0x80, 0, 10, ' ', ' ', 'S', 'N', '4', '2', ' ', ' ', 0, 0};
  std::string text, error;
  ASSERT_TRUE(DecodeUnitSerialNumber(serial, text, error)) << error;
  EXPECT_EQ(text, "SN42");
  serial[3] = 30;
  EXPECT_FALSE(DecodeUnitSerialNumber(serial, text, error));
  EXPECT_EQ(error, "VPD page 80h length 30 runs past the 14 bytes received");
  // The length is still 30 here, yet the page-code error is the one reported, so the page code is
  // checked first.
  serial[1] = 0x83;
  EXPECT_FALSE(DecodeUnitSerialNumber(serial, text, error));
  EXPECT_EQ(error, "asked for VPD page 80h, got 83h");

  // Three designators, each with a four-byte header and its length in byte 3. Header byte 13h
  // yields association 1, as the first expectation shows, and 03h yields association 0.
  std::vector<uint8_t> ids = {8, 0x83, 0, 0,
                              0x01, 0x13, 0, 8, 0x50, 1, 2, 3, 4, 5, 6, 7,  // NAA, target port
                              0x01, 0x03, 0, 8, 0x50, 9, 9, 9, 9, 9, 9, 9,  // NAA, logical unit
                              0x02, 0x01, 0, 4, 'A', 'C', 'M', 'E'};
  // The page length excludes the four-byte page header.
  test::Put16(ids, 2, static_cast<uint32_t>(ids.size() - 4));
  std::vector<Designator> designators;
  ASSERT_TRUE(DecodeDeviceIdentification(ids, designators, error)) << error;
  ASSERT_EQ(designators.size(), 3u);
  EXPECT_EQ(designators[0].association, 1);
  EXPECT_EQ(designators[1].type, kDesignatorNaa);
  EXPECT_EQ(DesignatorText(designators[1]), "5009090909090909");
  EXPECT_EQ(DesignatorText(designators[2]), "ACME");
  std::vector<uint8_t> bad = ids;
  // Byte 19 is the length byte of the designator that starts at byte 16.
  bad[4 + 12 + 3] = 200;
  EXPECT_FALSE(DecodeDeviceIdentification(bad, designators, error));
  EXPECT_EQ(error, "designator length 200 at byte 16 runs past the page");
  // The page ends two bytes into the third designator's header.
  bad.assign(ids.begin(), ids.begin() + 30);
  // Page length 26 ends the page at byte 30, two bytes into the four-byte header at byte 28.
  test::Put16(bad, 2, 26);
  EXPECT_FALSE(DecodeDeviceIdentification(bad, designators, error));
  EXPECT_EQ(error, "designation descriptor header at byte 28 runs past the page");
}

// The logical unit's 8-byte NAA wins over an EUI-64 and over the port's NAA, read as a big-endian
// number. Without it the EUI-64 is used, and a 16-byte NAA gives a repeatable nonzero value.
// zeroNaa is passed over and the serial decides. A port-only list with no serial fails and leaves
// the guid at 0.
TEST(ChangerGuidTest, FromTheLogicalUnitsIdentifierElseTheSerial) {
  InquiryData inquiry;
  inquiry.vendor = "ACME";
  inquiry.product = "JUKE";
  Designator portNaa{1, 1, kDesignatorNaa, {0x50, 1, 2, 3, 4, 5, 6, 7}};
  Designator luNaa{1, 0, kDesignatorNaa, {0x50, 0, 0, 0, 0, 0, 0, 0x2A}};
  Designator luNaa16{1, 0, kDesignatorNaa, std::vector<uint8_t>(16, 0x61)};
  Designator eui{1, 0, kDesignatorEui64, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  Designator zeroNaa{1, 0, kDesignatorNaa, std::vector<uint8_t>(8, 0)};
  uint64_t guid = 0;
  ASSERT_TRUE(ChangerGuid({portNaa, eui, luNaa}, inquiry, "SN1", guid));
  EXPECT_EQ(guid, 0x500000000000002Aull);
  ASSERT_TRUE(ChangerGuid({portNaa, eui}, inquiry, "SN1", guid));
  EXPECT_EQ(guid, 0x0011223344556677ull);
  uint64_t wide = 0, again = 0;
  ASSERT_TRUE(ChangerGuid({luNaa16}, inquiry, "", wide));
  ASSERT_TRUE(ChangerGuid({luNaa16}, inquiry, "", again));
  EXPECT_EQ(wide, again);
  EXPECT_NE(wide, 0u);
  uint64_t bySerial = 0, otherSerial = 0;
  ASSERT_TRUE(ChangerGuid({portNaa, zeroNaa}, inquiry, "SN1", bySerial));
  ASSERT_TRUE(ChangerGuid({}, inquiry, "SN1", again));
  ASSERT_TRUE(ChangerGuid({}, inquiry, "SN2", otherSerial));
  EXPECT_EQ(bySerial, again);
  EXPECT_NE(bySerial, otherSerial);
  EXPECT_FALSE(ChangerGuid({portNaa}, inquiry, "", guid));
  EXPECT_EQ(guid, 0u);
}

}  // namespace
}  // namespace scsi
