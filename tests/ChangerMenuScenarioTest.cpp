// The changer commands of a file manager's contextual menu on a running root: simhostd serving a
// changer, the daemon started by it and mounting the changer's volume once it is idle, the volume
// shown through FUSE, and changermenu run as a service menu runs it, with the paths of this machine
// and no system root in its environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fcntl.h>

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

}  // namespace
