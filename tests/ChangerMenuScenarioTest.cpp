// The changer commands of a file manager's contextual menu on a running root: simhostd serving a
// changer, the daemon started by it and mounting the changer's volume once it is idle, the volume
// shown through FUSE, and changermenu run as a service menu runs it, with the paths of this machine
// and no system root in its environment; the Nautilus extension loaded by nautilus-python and asked
// for its items on that volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MountNamespace.h"
#include "Scenario.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"

namespace {

namespace fs = std::filesystem;
using scenario::Root;

const std::string k_guidText = "00C0FFEE0000C3A1";

// changermenu as a file manager starts it: the paths of this machine, no system root named.
scenario::Output ChangerMenu(const Root& i_root, std::vector<std::string> i_args) {
  i_args.insert(i_args.begin(), {"/usr/bin/env", "-u", "SHELVONX_SYSROOT", i_root.Path() + "/usr/bin/changermenu"});
  return scenario::RunProgram(i_args, i_root.Path());
}

TEST(ChangerMenuScenario, ADiscEntryOffersUnloadDiscAndRunningItUnloadsTheDisc) {
  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE: " << why;
  Root root;
  std::string description =
      scenario::WriteNotesChanger((fs::temp_directory_path() / ("menu-changer-" + std::to_string(::getpid()))).string(), k_guidText, false, {{"hello.txt", "hello\n"}});
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  ASSERT_TRUE(root.Start(20));
  scenario::UseRoot(root);

  // The daemon identifies the disc at its start and sends it back.
  const std::string rootDir = root.Path() + "/Library/Changers/" + k_guidText + "/Root";
  const std::string deviceFile = "Notes\x01" + k_guidText + "00010000";
  ASSERT_TRUE(scenario::WaitFor([&] { return fs::exists(rootDir + "/" + deviceFile); }, 120))
      << scenario::ReadText(root.Path() + "/var/log/system.log");
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 120)) << root.Ctl({"drives"}).out;
  // The daemon mounts the changer's volume once the changer is idle.
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(root).empty(); }, 60))
      << root.Ctl({"mounts"}).out << scenario::ReadText(root.Path() + "/var/log/system.log");
  const std::string volume = root.Path() + scenario::ChangerVolume(root), entry = volume + "/Notes";

  // What the menu offers: the load items on the volume, the disc items on its entry; asking
  // moves no disc.
  scenario::Output onVolume = ChangerMenu(root, {volume});
  EXPECT_EQ(onVolume.status, 0);
  EXPECT_EQ(onVolume.out, "-\n1\tLoad One Disc\n2\tBulk Load Discs\n");
  scenario::Output onDisc = ChangerMenu(root, {"--json", entry});
  EXPECT_EQ(onDisc.status, 0);
  EXPECT_EQ(onDisc.out,
            "{\"items\":[{\"id\":104,\"title\":\"-\",\"enabled\":false},"
            "{\"index\":1,\"id\":100,\"title\":\"Unload Disc\",\"enabled\":true},"
            "{\"index\":2,\"id\":101,\"title\":\"Mount on Desktop\",\"enabled\":true}]}\n");
  EXPECT_EQ(scenario::DrivesHold(root), "- ");
  EXPECT_EQ(ChangerMenu(root, {"--run", "Load One Disc", entry}).status, 1) << "not offered for a disc";
  EXPECT_EQ(ChangerMenu(root, {"--run", "3", entry}).status, 1) << "only two items can be run";
  for (const char* help : {"-h", "--help"}) {
    scenario::Output usage = ChangerMenu(root, {help});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out.rfind("usage: changermenu [--json]", 0), 0u) << usage.out;
  }
  EXPECT_EQ(ChangerMenu(root, {"--version"}).out, "changermenu 1.0.6\n");

  // A disc that a program holds open cannot go: the unload fails, and says so.
  {
    int fd = ::open((entry + "/hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    scenario::Output held = ChangerMenu(root, {"--json", "--run", "Unload Disc", entry});
    EXPECT_EQ(held.status, 1) << held.out;
    EXPECT_EQ(held.out, "{\"ran\":{\"id\":100,\"title\":\"Unload Disc\"},\"logged\":false,\"done\":false}\n");
    EXPECT_EQ(scenario::DrivesHold(root), "1 ");
    ::close(fd);
    platform::clock::SleepFor(3);  // in use until let go for two seconds
  }

  // Reading a file loads the disc; "Unload Disc" sends it back to its slot, long before the five
  // idle minutes (15 s here) after which it would go back by itself.
  EXPECT_EQ(scenario::ReadText(entry + "/hello.txt"), "hello\n");
  EXPECT_EQ(scenario::DrivesHold(root), "1 ");
  scenario::Output unload = ChangerMenu(root, {"--run", "1", entry});
  EXPECT_EQ(unload.status, 0) << unload.out;
  EXPECT_EQ(scenario::DrivesHold(root), "- ") << "the disc has left before changermenu ends";
  EXPECT_NE(root.Ctl({"slots"}).out.find("   1  empty\n"), std::string::npos) << root.Ctl({"slots"}).out;
  EXPECT_TRUE(scenario::Logged(root, "Discwarden", "UnloadBulkList: unable to UnmountAndUnloadMedia."))
      << "the daemon did not fail to unload the disc in use";

  EXPECT_EQ(root.Stop(), 0);
  platform::hostlink::Disconnect();
  fs::remove_all(fs::path(description).parent_path());
}

// nautilus-python's module for Nautilus's extension API 4, wherever this machine keeps it.
std::string NautilusPythonModule() {
  for (const char* pattern : {"/usr/lib/%s/nautilus/extensions-4/libnautilus-python.so", "/usr/lib%s/nautilus/extensions-4/libnautilus-python.so"}) {
    for (const char* part : {"x86_64-linux-gnu", "aarch64-linux-gnu", "64", ""}) {
      char path[256];
      std::snprintf(path, sizeof path, pattern, part);
      if (fs::exists(path)) return path;
    }
  }
  return "";
}

TEST(ChangerMenuScenario, TheNautilusExtensionOffersThePlugInsItemsOnDiscEntriesAndTheVolumeOnly) {
  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE: " << why;
  std::string module = NautilusPythonModule();
  if (module.empty()) GTEST_SKIP() << "nautilus-python is not installed (package python3-nautilus)";
  Root root;
  std::string description = scenario::WriteNotesChanger(
      (fs::temp_directory_path() / ("nautilus-changer-" + std::to_string(::getpid()))).string(), k_guidText, false,
      {{"hello.txt", "hello\n"}});
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  ASSERT_TRUE(root.Start(20));
  scenario::UseRoot(root);
  const std::string deviceFile = "Notes\x01" + k_guidText + "00010000";
  ASSERT_TRUE(scenario::WaitFor(
      [&] { return fs::exists(root.Path() + "/Library/Changers/" + k_guidText + "/Root/" + deviceFile); }, 120))
      << scenario::ReadText(root.Path() + "/var/log/system.log");
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 120)) << root.Ctl({"drives"}).out;
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(root).empty(); }, 60))
      << root.Ctl({"mounts"}).out;
  const std::string volume = root.Path() + scenario::ChangerVolume(root), entry = volume + "/Notes";
  const std::string ordinary = root.Path() + "/tmp/ordinary.txt";
  fs::create_directories(root.Path() + "/tmp");
  std::ofstream(ordinary) << "not a disc\n";

  // The extension as a user installs it, calling the root's changermenu.
  const std::string data = root.Path() + "/tmp/nautilus-data";
  scenario::Output install = scenario::RunProgram(
      {"/usr/bin/env", "XDG_DATA_HOME=" + data, SHELVONX_SOURCE_DIR "/scripts/install-file-manager-menus.sh",
       "--changermenu", root.Path() + "/usr/bin/changermenu"},
      root.Path());
  ASSERT_EQ(install.status, 0) << install.out;
  scenario::Output asked = scenario::RunProgram(
      {"/usr/bin/env", "-u", "SHELVONX_SYSROOT", "XDG_DATA_HOME=" + data, NAUTILUS_MENU_HOST, module,
       SHELVONX_SOURCE_DIR "/tests/nautilus/ask_menu_items.py", entry, volume, ordinary},
      root.Path());
  if (asked.status == 77) GTEST_SKIP() << asked.out;
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_EQ(asked.out, "providers: 1\n" + entry + ": Unload Disc | Mount on Desktop\n" + volume +
                           ": Load One Disc | Bulk Load Discs\n" + ordinary + ": \n");
  EXPECT_EQ(scenario::DrivesHold(root), "- ") << "asking moved a disc";

  EXPECT_EQ(root.Stop(), 0);
  platform::hostlink::Disconnect();
  fs::remove_all(fs::path(description).parent_path());
}

}  // namespace
