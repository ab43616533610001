// Changers and drives found in a sysfs tree laid out as the kernel lays it out, with values a
// device or a planted tree could get wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Discovery.h"
#include "Images.h"

namespace changerhost {
namespace {

// Builds a fake sysfs tree in a temporary directory, shaped as the code under test expects to read
// it.
class DiscoveryTest : public testing::Test {
 protected:
  // One device's folder: class/<cls>/<name>/device/ with the attributes given.
  void Device(const std::string& cls, const std::string& name, const std::string& type, const std::string& vendor = "",
              const std::string& page80 = "") {
    std::string dir = m_sys.path() + "/class/" + cls + "/" + name + "/device";
    std::filesystem::create_directories(dir);
    // An empty `type` writes no type file, which gives the "no device/type" case. A vendor also
    // brings a model of "MODEL <name>".
    if (!type.empty()) std::ofstream(dir + "/type") << type;
    if (!vendor.empty()) std::ofstream(dir + "/vendor") << vendor;
    if (!vendor.empty()) std::ofstream(dir + "/model") << "MODEL " << name << "\n";
    if (!page80.empty()) std::ofstream(dir + "/vpd_pg80", std::ios::binary) << page80;
  }
  // The fourth header byte is `claimed`, the length the page asserts. It may differ from the real
  // serial length, so bounds checks can be tested; a claim of 200 becomes the byte value 200.
  static std::string Page80(const std::string& serial, size_t claimed) {
    return std::string{'\x05', '\x80', '\x00', static_cast<char>(claimed)} + serial;
  }
  block::test::TempDir m_sys;
};

// Only type 8 counts. Results are in numeric order (sg2 before sg10, not text order) and vendor
// padding is trimmed. The well-formed type 0 device is dropped without a skipped line; malformed
// types and names are reported.
TEST_F(DiscoveryTest, FindsChangersOfType8InNumberOrderAndSaysWhatItSkipped) {
  Device("scsi_generic", "sg10", "8\n", "EMULATED");
  Device("scsi_generic", "sg2", "8\n", "VENDOR  ");
  Device("scsi_generic", "sg0", "0\n", "DISK");
  Device("scsi_generic", "sg3", "eight\n");
  Device("scsi_generic", "sg4", "");
  Device("scsi_generic", "sg5", "99\n");
  Device("scsi_generic", "sg6x", "8\n");
  std::vector<std::string> skipped;
  std::vector<FoundDevice> found = FindChangers(m_sys.path(), skipped);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device, "/dev/sg2");
  EXPECT_EQ(found[0].vendor, "VENDOR");
  EXPECT_EQ(found[0].model, "MODEL sg2");
  EXPECT_EQ(found[1].device, "/dev/sg10");
  EXPECT_EQ(found[1].type, kTypeMediumChanger);
  // Sorted because only the set of skipped lines is asserted, not their order.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"sg3: device/type \"eight\" is not a device type", "sg4: no device/type",
                                               "sg5: device/type \"99\" is not a device type",
                                               "sg6x: not a device name"}));
}

TEST_F(DiscoveryTest, NoSysfsFindsNothing) {
  std::vector<std::string> skipped;
  // A missing sysfs root finds nothing and reports nothing.
  EXPECT_TRUE(FindChangers(m_sys.path() + "/none", skipped).empty());
  EXPECT_TRUE(skipped.empty());
}

// The serial comes from the unit serial number page, bounded by its own length field and by what
// was read; a page that claims more than it holds gives no serial rather than a read past it.
TEST_F(DiscoveryTest, DrivesGetTheSerialOfTheirPage80OnlyWhenItsLengthFits) {
  // sr0's claim equals its length and its padding is trimmed. sr1 claims 200 but holds 4, so it
  // gets no serial. sr2's control byte becomes '?'. The type 0 disk is dropped without a skipped
  // line.
  Device("block", "sr0", "5\n", "EMULATED", Page80("DRV1    ", 8));
  Device("block", "sr1", "5\n", "EMULATED", Page80("DRV2", 200));
  Device("block", "sr2", "5\n", "EMULATED", Page80("DR\x01V3", 5));
  Device("block", "sda", "0\n", "DISK");
  std::vector<std::string> skipped;
  std::vector<FoundDevice> found = FindDrives(m_sys.path(), skipped);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].serial, "DRV1");
  EXPECT_EQ(found[1].serial, "");
  EXPECT_EQ(found[2].serial, "DR?V3");
  EXPECT_TRUE(skipped.empty());
}

// The identifier is the vendor padded to 8 characters, the model padded to 16, then the serial,
// which must match exactly apart from trailing spaces. An extra leading or trailing character, a
// different vendor, or a truncated identifier fails.
TEST(DeviceIdNames, MatchesVendorAndSerialFieldsExactly) {
  FoundDevice drive{"/dev/sr0", kTypeCdDvd, "EMULATED", "OPTICAL DRIVE", "DRV1"};
  struct Case {
    std::string deviceId;
    bool names;
  } cases[] = {
      {"EMULATEDOPTICAL DRIVE   DRV1", true},
      {"EMULATEDOPTICAL DRIVE   DRV1  ", true},
      {"EMULATEDOPTICAL DRIVE   XDRV1", false},
      {"EMULATEDOPTICAL DRIVE   DRV11", false},
      {"OTHER   OPTICAL DRIVE   DRV1", false},
      {"EMULATED", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceIdNames(c.deviceId, drive), c.names) << c.deviceId;
  // An empty serial never matches, even when the vendor and model fields do.
  drive.serial.clear();
  EXPECT_FALSE(DeviceIdNames("EMULATEDOPTICAL DRIVE   ", drive));
}

// The changer's identifiers first, then the configuration file; a device is never two drives'.
TEST(MapDrives, IdentifierThenConfigurationAndNeverOneDeviceForTwoDrives) {
  std::vector<FoundDevice> found = {{"/dev/sr0", kTypeCdDvd, "EMULATED", "", "DRV2"},
                                    {"/dev/sr1", kTypeCdDvd, "EMULATED", "", "DRV1"}};
  std::vector<std::string> ids = {"EMULATEDOPTICAL DRIVE   DRV1", "", "", "EMULATEDOPTICAL DRIVE   DRV9", ""};
  std::map<int, std::string> configured = {{1, "/dev/sr9"}, {2, "/dev/sr0"}, {3, "/dev/sr0"}, {7, "/dev/sr5"}};
  std::vector<std::string> log;
  std::vector<std::string> devices = MapDrives(ids, found, configured, [&](const std::string& l) { log.push_back(l); });
  // Indexed by drive number minus one, with "" for each unused drive. The log lists identifier
  // matches, then configuration lines, then unused drives.
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/sr1", "/dev/sr0", "", "", ""}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "drive 1 (DVCID \"EMULATEDOPTICAL DRIVE   DRV1\") is /dev/sr1",
                     "drive 1: its identifier names /dev/sr1, not /dev/sr9 as the configuration file says",
                     "drive 2 is /dev/sr0 (configuration file)",
                     "drive 3: /dev/sr0 of the configuration file is another drive's: it is not used",
                     "the configuration file names drive 7, which the changer does not have",
                     "drive 3: no block device found: it is not used",
                     "drive 4: no block device found: it is not used",
                     "drive 5: no block device found: it is not used",
                 }));
}

}  // namespace
}  // namespace changerhost
