// The system check with its user alerts, run in this process with the daemon's bundle installed
// in a temporary root and a host recording the alerts.
#include <gtest/gtest.h>

#include <filesystem>

#include "HostFixture.h"
#include "LogMessage.h"
#include "Startup.h"
#include "StoreFixture.h"
#include "platform/CFBundle.h"
#include "platform/Log.h"

namespace discwarden::test {
namespace {

// The alert's icon URL is expected to equal this path, which lies inside the installed daemon
// bundle; the icon test removes this file under the root to make the alert fail.
constexpr const char* k_iconPath = "/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/Resources/d40.icns";
// Alert messages are compared verbatim, trailing newline included.
constexpr const char* k_minimumText = "Shelvon X requires Mac OS X 10.2.5 or later.\n";
constexpr const char* k_maximumText = "This version of Shelvon X is not compatible with Mac OS X 10.5 or later.\n";

class StartupTest : public simhost::test::ClientFixture {
 protected:
  // Points the main bundle at the installed daemon executable, so bundle lookups resolve inside
  // the copy under m_root.
  void SetUp() override {
    ClientFixture::SetUp();
    InstallDaemonBundle(m_root);
    platform::SetMainBundleExecutable(k_daemonPath);
  }
  void TearDown() override {
    // Cleared before the base teardown removes the root, so no later test sees a bundle path into
    // a deleted folder.
    platform::SetMainBundleExecutable("");
    ClientFixture::TearDown();
  }
  void SetProductVersion(const std::string& i_version) {
    // A plist holding only ProductVersion; the "ten" case shows that an unparsable value fails the
    // same way as a missing file.
    WriteFile(m_root + "/System/Library/CoreServices/SystemVersion.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>ProductVersion</key>\n\t<string>" + i_version + "</string>\n</dict>\n</plist>\n");
  }
  std::vector<std::string> AlertMessages() const {
    std::vector<std::string> messages;
    for (const simhost::Alert& alert : m_host->Alerts()) messages.push_back(alert.message);
    return messages;
  }
};

// By the table, versions from 0x1025 up to but not including 0x1050 are compatible, and tiger is
// set from 0x1040 up; 0x1024 and 0x1000 get the minimum alert, while 0x1050 and 0x1100 get the
// maximum one.
TEST_F(StartupTest, SystemVersionDecidesCompatibilityAndTiger) {
  struct Case {
    SInt32 version;
    bool compatible;
    bool tiger;
    const char* alert;
  } cases[] = {
      {0x1024, false, false, k_minimumText}, {0x1025, true, false, nullptr}, {0x103F, true, false, nullptr},
      {0x1040, true, true, nullptr},         {0x104F, true, true, nullptr},  {0x1050, false, false, k_maximumText},
      {0x1000, false, false, k_minimumText}, {0x1100, false, false, k_maximumText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version);
    // The host keeps every alert across the loop, so each case counts only what it added.
    size_t alertsBefore = m_host->Alerts().size();
    platform::log::Capture capture;
    // Preset to the opposite of the expected value, so a pass proves the check wrote the flag
    // rather than leaving it.
    g_runningOnTiger = !c.tiger;
    EXPECT_EQ(AssertSystemCompatibility(c.version), c.compatible);
    if (c.compatible) {
      EXPECT_EQ(g_runningOnTiger, c.tiger);
    }
    // Neither a compatible version nor a shown alert logs anything.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
    std::vector<simhost::Alert> alerts = m_host->Alerts();
    ASSERT_EQ(alerts.size(), alertsBefore + (c.alert ? 1 : 0));
    if (c.alert) {
      const simhost::Alert& alert = alerts.back();
      EXPECT_EQ(alert.header, "Brennix Shelvon X");
      EXPECT_EQ(alert.message, c.alert);
      EXPECT_EQ(alert.defaultButton, "OK");
      EXPECT_EQ(alert.iconURL, k_iconPath);
      EXPECT_EQ(alert.level, 2);
    }
  }
  // The flag is process-wide and would otherwise leak into later tests.
  g_runningOnTiger = false;
}

TEST_F(StartupTest, VersionIsReadFromTheSystem) {
  struct Case {
    const char* productVersion;  // null: no SystemVersion.plist
    bool compatible;
    bool tiger;
    std::vector<std::string> lines;
    std::vector<std::string> alerts;
  } cases[] = {
      {"10.3.9", true, false, {}, {}},
      {"10.4.11", true, true, {}, {}},
      {"10.2.4", false, false, {}, {k_minimumText}},
      {"10.5", false, false, {}, {k_maximumText}},
      {nullptr, false, false, {"AssertSystemCompatibility: unable to get system version with Gestalt (-5550).\n"}, {}},
      {"ten", false, false, {"AssertSystemCompatibility: unable to get system version with Gestalt (-5550).\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.productVersion ? c.productVersion : "none");
    // Removed first so that the missing-plist case is not served by the previous case's file.
    std::filesystem::remove(m_root + "/System/Library/CoreServices/SystemVersion.plist");
    if (c.productVersion) SetProductVersion(c.productVersion);
    size_t alertsBefore = m_host->Alerts().size();
    platform::log::Capture capture;
    g_runningOnTiger = false;
    EXPECT_EQ(AssertSystemCompatibility(), c.compatible);
    EXPECT_EQ(g_runningOnTiger, c.tiger);
    EXPECT_EQ(capture.Lines(), c.lines);
    std::vector<std::string> messages = AlertMessages();
    // Only the alerts added by this case are compared, starting at alertsBefore.
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<long>(alertsBefore), messages.end()), c.alerts);
  }
  g_runningOnTiger = false;
}

// When the alert cannot be shown, the check still returns false, logs the cause and the failed
// notification, and the host records no alert.
TEST_F(StartupTest, AnAlertThatCannotBeShownIsOnlyLogged) {
  struct Case {
    const char* name;
    bool removeIcon;
    bool hostRefuses;
    SInt32 version;
    std::vector<std::string> lines;
  } cases[] = {
      {"no icon, too old", true, false, 0x1024,
       {"NotifyUserOfFailure: unable to create a CFURL for the icon file.\n",
        "AssertSystemCompatibility: unable to notify user that the minimum system requirement test failed.\n"}},
      {"no icon, too new", true, false, 0x1050,
       {"NotifyUserOfFailure: unable to create a CFURL for the icon file.\n",
        "AssertSystemCompatibility: unable to notify user that the maximum system requirement test failed.\n"}},
      {"alert refused", false, true, 0x1050,
       {"knob \"alerts-fail\" fired on the host: user notification \"Brennix Shelvon X\"",
        "NotifyUserOfFailure: unable to display the notification alert\n",
        "AssertSystemCompatibility: unable to notify user that the maximum system requirement test failed.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root and host per case, since a removed icon or a set knob would otherwise carry
    // into the next case.
    TearDown();
    SetUp();
    if (c.removeIcon) std::filesystem::remove(m_root + k_iconPath);
    std::string error;
    if (c.hostRefuses) {
      // The refusing host logs its own knob line, which is why that line comes first in the
      // expected output.
      ASSERT_TRUE(m_host->SetHostKnob("alerts-fail", kCFBooleanTrue, error)) << error;
    }
    platform::log::Capture capture;
    EXPECT_FALSE(AssertSystemCompatibility(c.version));
    EXPECT_EQ(capture.Lines(), c.lines);
    EXPECT_EQ(m_host->Alerts().size(), 0u);
  }
}

TEST_F(StartupTest, BundleCarriesItsResources) {
  std::string resources = m_root + std::string(k_daemonBundlePath) + "/Contents/Resources/";
  std::string icon = ReadFile(resources + "d40.icns");
  ASSERT_GE(icon.size(), 8u);
  EXPECT_EQ(icon.substr(0, 4), "icns");
  // Bytes 4 to 7 hold a big-endian length that must equal the file size; for example, 00 00 10 00
  // means a 4096-byte file.
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(icon[4]) << 24 | static_cast<unsigned char>(icon[5]) << 16 |
                                static_cast<unsigned char>(icon[6]) << 8 | static_cast<unsigned char>(icon[7])),
            icon.size());
  std::string fork = ReadFile(resources + "CD.rsrc");
  ASSERT_GT(fork.size(), 256u);
  // The resource fork must hold the icon's bytes whole.
  EXPECT_NE(fork.find(icon), std::string::npos);
  std::string store = ReadFile(resources + "Default.DS_Store");
  ASSERT_GE(store.size(), 8u);
  // Built with an explicit length of 8, because the literal contains NUL bytes that would
  // otherwise cut the string short.
  EXPECT_EQ(store.substr(0, 8), std::string("\0\0\0\1Bud1", 8));
  EXPECT_NE(store.find("DSDB"), std::string::npos);
}

}  // namespace
}  // namespace discwarden::test
