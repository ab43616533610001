// shelvonx against a system root whose host runs the daemon: listing, the discs the daemon has
// identified, a load that waits for the disc the user puts in, an unload, the JSON output read
// back, and the exit statuses a script relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Json.h"
#include "Scenario.h"

namespace {

using scenario::Root;

const std::string kExamples = scenario::kSource + "/simhost/examples";
const std::string kGUID = "00A0B1C2D3E4F501";

using scenario::Json;
using scenario::Num;
using scenario::ParseJson;
using scenario::Str;

class ShelvonX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_root.Ctl({"add-changer", kExamples + "/small-changer.plist", "--at-start"}).status, 0);
    ASSERT_TRUE(m_root.Start(50));
  }
  scenario::Output Run(std::vector<std::string> i_args) {
    i_args.insert(i_args.begin(), m_root.Path() + "/usr/bin/shelvonx");
    return scenario::RunProgram(i_args, m_root.Path());
  }
  // `shelvonx --json load --wait` in a process of its own, its output on o_pipeFds[0] (the write
  // end is closed here); -1 when it could not be started.
  pid_t StartLoadWait(int o_pipeFds[2]) {
    if (::pipe(o_pipeFds) != 0) return -1;
    pid_t loader = ::fork();
    if (loader == 0) {
      ::dup2(o_pipeFds[1], 1);
      ::close(o_pipeFds[0]);
      ::setenv("SHELVONX_SYSROOT", m_root.Path().c_str(), 1);
      std::string program = m_root.Path() + "/usr/bin/shelvonx";
      ::execl(program.c_str(), "shelvonx", "--json", "load", "--wait", kGUID.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(o_pipeFds[1]);
    return loader;
  }
  // Waits until the daemon has been through the changer's three discs (the blank one included).
  bool WaitForIdentifiedDiscs() {
    return scenario::WaitFor(
        [&] {
          scenario::Output discs = Run({"--json", "discs", kGUID});
          if (discs.status != 0) return false;
          Json rows = Json::parse(discs.out, nullptr, false);
          return rows.is_array() && rows.size() >= 4;
        },
        180);
  }
  Root m_root;
};

TEST_F(ShelvonX, ListsTheChangerAndTheDiscsTheDaemonIdentified) {
  ASSERT_TRUE(scenario::WaitFor([&] { return Run({"list"}).out.find(kGUID) != std::string::npos; }, 120));
  Json list = ParseJson(Run({"--json", "list"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Num(list[0]["position"]), 1);
  EXPECT_EQ(Str(list[0]["guid"]), kGUID);
  EXPECT_EQ(Str(list[0]["type"]), "Brennix E40");
  EXPECT_EQ(Num(list[0]["slots"]), 4);
  EXPECT_EQ(Num(list[0]["drives"]), 2);
  EXPECT_EQ(Str(list[0]["directory"]), "/Library/Changers/" + kGUID);
  EXPECT_EQ(list[0]["automount"], true);

  // The human table shows the same changer under its position.
  scenario::Output human = Run({"list"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out.substr(0, human.out.find('\n')),
            "#    GUID              NAME                  TYPE            SLOTS  EMPTY  DRIVES  MOUNTED AT");
  EXPECT_EQ(human.out.find("\n1    " + kGUID + "  "), human.out.find('\n')) << human.out;

  ASSERT_TRUE(WaitForIdentifiedDiscs());
  Json discs = ParseJson(Run({"--json", "discs", "1"}).out);
  std::vector<std::string> seen;
  for (size_t i = 0; i < discs.size(); ++i)
    seen.push_back(std::to_string(static_cast<int>(Num(discs[i]["slot"]))) + " " + Str(discs[i]["mediaType"]) + " " +
                   Str(discs[i]["volumeName"]));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 DVD-ROM Photos", "2 DVD-RAM Alpha", "2 DVD-RAM Beta",
                                            "4 DVD-R << UNIDENTIFIED DISC >>"}))
      << Run({"discs", kGUID}).out;
  EXPECT_EQ(Str(discs[0]["displayName"]), "Photos");
  EXPECT_EQ(Str(discs[0]["entryName"]), "Photos\x01" + kGUID + "00000000");
}

TEST_F(ShelvonX, LoadWaitsForTheInsertedDiscAndUnloadHandsItOut) {
  ASSERT_TRUE(scenario::WaitFor([&] { return Run({"list"}).out.find(kGUID) != std::string::npos; }, 120));
  // The load runs in a process of its own until the user puts the disc in.
  int pipeFds[2];
  pid_t loader = StartLoadWait(pipeFds);
  ASSERT_GT(loader, 0);
  // The disc goes in once the driver's load has started.
  ASSERT_TRUE(scenario::WaitFor(
      [&] { return m_root.Ctl({"log"}).out.find("load of up to 1 discs started") != std::string::npos; }, 60))
      << m_root.Ctl({"log"}).out;
  ASSERT_EQ(m_root.Ctl({"insert", "--slot", "2", "--type", "DVD-ROM", "--fs", "hfs", "--name", "Added"}).status, 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(loader, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  Json loaded = ParseJson(out);
  EXPECT_EQ(Str(loaded["guid"]), kGUID);
  EXPECT_EQ(loaded["ended"], true);
  EXPECT_EQ(Num(loaded["loaded"]), 1);
  EXPECT_EQ(Num(loaded["emptySlots"]), 0);

  // Slot 3 (storage element 2) goes out again.
  scenario::Output unload = Run({"unload", kGUID, "3"});
  EXPECT_EQ(unload.status, 0) << unload.out;
  EXPECT_EQ(unload.out, "unloaded 3\n");
  EXPECT_TRUE(scenario::WaitFor([&] { return m_root.Ctl({"slots"}).out.find("   2  empty\n") != std::string::npos; }, 60))
      << m_root.Ctl({"slots"}).out;
}

// The changer volume is mounted once the changer is idle; a disc goes on the desktop, the
// writable one is formatted, and a maintenance mount is refused while a changer volume is up.
TEST_F(ShelvonX, DesktopMountFormatAndTheChangerVolume) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  ASSERT_TRUE(scenario::WaitFor(
      [&] { return Str(ParseJson(Run({"--json", "info", kGUID}).out)["mountPath"]) == "/Volumes/Brennix E40"; }, 60))
      << Run({"info", kGUID}).out;
  scenario::Output mounted = Run({"mount-changer", "1"});
  EXPECT_EQ(mounted.status, 0);
  EXPECT_EQ(mounted.out, "the changer volume is mounted at /Volumes/Brennix E40\n");
  EXPECT_EQ(Run({"maintenance", "1", "2"}).status, 1);

  Json desktop = ParseJson(Run({"--json", "mount-desktop", "1", "1"}).out);
  ASSERT_EQ(desktop["mounted"].size(), 1u);
  std::string device = Str(desktop["mounted"][0]["device"]);
  EXPECT_EQ(device.rfind("disk", 0), 0u) << device;
  bool isOnDesktop = false;
  for (const scenario::Mount& mount : scenario::Mounts(m_root))
    isOnDesktop = isOnDesktop || (mount.point == "/Volumes/Photos" && mount.type == "hfs");
  EXPECT_TRUE(isOnDesktop) << m_root.Ctl({"mounts"}).out;
  Json discs = ParseJson(Run({"--json", "discs", "1"}).out);
  ASSERT_GE(discs.size(), 1u);
  EXPECT_EQ(Str(discs[0]["volumeName"]), "Photos");
  EXPECT_EQ(discs[0]["loaded"], true);

  scenario::Output format = Run({"format", "--name", "Fresh", "1", "2"});
  EXPECT_EQ(format.status, 0) << format.out << m_root.Ctl({"log", "-n", "60"}).out;
  EXPECT_EQ(format.out, "formatted the disc in slot 2\n");
  EXPECT_TRUE(scenario::WaitFor([&] { return Run({"discs", "1"}).out.find("Fresh") != std::string::npos; }, 60))
      << Run({"discs", "1"}).out;
  EXPECT_EQ(Run({"format", "--append-slot", "1", "2"}).status, 2) << "--append-slot goes with --name";

  // The user ejects the changer volume: a maintenance mount may go ahead, and the volume comes
  // back under the changer's new name.
  EXPECT_EQ(Run({"rename", "1", "Shelf One"}).status, 0);
  // Slot 1 leaves (the desktop's volume with it); slot 2 stays for the maintenance mount.
  EXPECT_EQ(Run({"unload", "1", "1"}).status, 0) << m_root.Ctl({"log", "-n", "40"}).out;
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::Mounts(m_root).size() == 1; }, 30)) << m_root.Ctl({"mounts"}).out;
  ASSERT_EQ(m_root.Ctl({"unmount", "/Volumes/Brennix E40"}).status, 0) << m_root.Ctl({"mounts"}).out;
  ASSERT_TRUE(scenario::WaitFor(
      [&] { return Str(ParseJson(Run({"--json", "info", "1"}).out)["mountPath"]).empty(); }, 30));
  // Without --wait too, the command says the disc is mounted only once it is.
  scenario::Output maintenance = Run({"maintenance", "1", "2"});
  EXPECT_EQ(maintenance.status, 0) << maintenance.out;
  EXPECT_EQ(maintenance.out, "the disc in slot 2 is mounted for maintenance\n");
  EXPECT_TRUE(scenario::WaitFor([&] { return Num(ParseJson(Run({"--json", "info", "1"}).out)["mountState"]) == 2; }, 30))
      << Run({"info", "1"}).out;
  scenario::Output remounted = Run({"mount-changer", "1"});
  EXPECT_EQ(remounted.status, 0) << remounted.out;
  EXPECT_EQ(remounted.out, "the changer volume is mounted at /Volumes/Shelf One\n");
  EXPECT_EQ(scenario::ChangerVolume(m_root), "/Volumes/Shelf One");
}

// A disc a user has on the desktop stays there, mounted and in its drive, when the daemon stops
// and starts again: the new run makes a record for it. Before, the new run forced it out.
TEST_F(ShelvonX, ADesktopDiscStaysMountedAcrossARestartOfTheDaemon) {
  scenario::UseRoot(m_root);
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  ASSERT_EQ(Run({"mount-desktop", "1", "1"}).status, 0);
  auto isOnDesktop = [&] {
    for (const scenario::Mount& mount : scenario::Mounts(m_root))
      if (mount.point == "/Volumes/Photos") return true;
    return false;
  };
  ASSERT_TRUE(isOnDesktop()) << m_root.Ctl({"mounts"}).out;
  std::vector<pid_t> daemons = scenario::SettledDaemons();
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(::kill(daemons[0], SIGTERM), 0);
  ASSERT_TRUE(scenario::WaitFor([] { return scenario::Daemons().empty(); }, 60));
  pid_t restarted = scenario::StartDaemon(m_root);
  ASSERT_GT(restarted, 0);
  EXPECT_TRUE(scenario::WaitFor(
      [&] {
        return scenario::Logged(m_root, "Discwarden",
                                "ReturnStrandedMedia: the disc of storage element 0 was left mounted in a drive by an "
                                "earlier run; keeping it.");
      },
      60))
      << m_root.Ctl({"log", "-n", "40"}).out;
  // Well past the idle time of a disc the changer volume holds: a desktop disc does not expire.
  platform::clock::SleepFor(300);
  EXPECT_TRUE(isOnDesktop()) << m_root.Ctl({"mounts"}).out << m_root.Ctl({"log", "-n", "40"}).out;
  EXPECT_NE(m_root.Ctl({"drives"}).out.find("disk"), std::string::npos) << m_root.Ctl({"drives"}).out;
  scenario::Output again = Run({"mount-desktop", "1", "1"});
  EXPECT_EQ(again.status, 0) << again.out;
  ::kill(restarted, SIGTERM);
  ::waitpid(restarted, nullptr, 0);
}

// A blank disc has one device, its unidentified 0x8000: a format without --partition formats
// that one, and the disc is recorded under its new name.
TEST_F(ShelvonX, AFormatWithoutAPartitionTakesTheBlankDiscsOnlyDevice) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  scenario::Output format = Run({"format", "--name", "Scratch", "--append-slot", "1", "4"});
  EXPECT_EQ(format.status, 0) << format.out << m_root.Ctl({"log", "-n", "60"}).out;
  EXPECT_EQ(format.out, "formatted the disc in slot 4\n");
  EXPECT_TRUE(scenario::WaitFor([&] { return Run({"discs", "1"}).out.find("Scratch 004") != std::string::npos; }, 60))
      << Run({"discs", "1"}).out;
}

// The maintenance round of the user's guide: the changer volume goes, a disc is mounted for
// maintenance, and mount-changer ends it. The disc is identified again and its entries come
// back; it is neither timed out and forced out of its drive nor recorded as unknown.
TEST_F(ShelvonX, AMaintenanceRoundEndsWithTheDiscIdentifiedAgain) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  auto mountPath = [&] { return Str(ParseJson(Run({"--json", "info", kGUID}).out)["mountPath"]); };
  ASSERT_TRUE(scenario::WaitFor([&] { return mountPath() == "/Volumes/Brennix E40"; }, 60)) << Run({"info", kGUID}).out;
  ASSERT_EQ(m_root.Ctl({"unmount", "/Volumes/Brennix E40"}).status, 0) << m_root.Ctl({"mounts"}).out;
  ASSERT_TRUE(scenario::WaitFor([&] { return mountPath().empty(); }, 30));
  scenario::Output maintenance = Run({"maintenance", "--wait", "1", "2"});
  ASSERT_EQ(maintenance.status, 0) << maintenance.out;
  // Disk Arbitration mounts the disc's volumes; the user works on them, then ends the round.
  auto isMountedForMaintenance = [&] {
    for (const scenario::Mount& mount : scenario::Mounts(m_root))
      if (mount.point == "/Volumes/Alpha") return true;
    return false;
  };
  ASSERT_TRUE(scenario::WaitFor(isMountedForMaintenance, 60)) << m_root.Ctl({"mounts"}).out;
  const std::string mediaInfoFile = m_root.Path() + "/Library/Changers/" + kGUID + "/Discs/00001.plist";
  ASSERT_FALSE(std::filesystem::exists(mediaInfoFile)) << "a maintenance mount forgets what is known of the disc";
  scenario::Output remounted = Run({"mount-changer", "--wait", "1"});
  ASSERT_EQ(remounted.status, 0) << remounted.out;
  const std::string returned =
      "ReturnMediaWithoutRecord: the disc of storage element 1 is mounted and has no record; unmounting and ejecting it.";
  EXPECT_TRUE(scenario::WaitFor([&] { return scenario::Logged(m_root, "Discwarden", returned); }, 120))
      << m_root.Ctl({"log", "-n", "40"}).out;

  auto slotTwo = [&] {
    Json discs = ParseJson(Run({"--json", "discs", "1"}).out);
    std::string names;
    for (size_t i = 0; i < discs.size(); ++i)
      if (Num(discs[i]["slot"]) == 2) names += Str(discs[i]["volumeName"]) + ";";
    return names;
  };
  EXPECT_TRUE(scenario::WaitFor([&] { return std::filesystem::exists(mediaInfoFile) && slotTwo() == "Alpha;Beta;"; }, 120))
      << slotTwo() << "\n" << m_root.Ctl({"log", "-n", "40"}).out;
  EXPECT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(m_root) == "- - "; }, 60))
      << m_root.Ctl({"drives"}).out;
  EXPECT_FALSE(scenario::Logged(m_root, "Discwarden",
                                "HandleCompletedMount: disc in storage element 1 timed out; force ejecting."));
  EXPECT_FALSE(scenario::Logged(m_root, "Discwarden",
                                "RunEjectManagerThread: timeout waiting for the disc in slot 1 to eject; force ejecting."));
}

// A volume renamed on the desktop renames its entry in the changer volume while the entry has
// its default name; an entry the user named keeps that name.
TEST_F(ShelvonX, ADesktopRenameRenamesTheEntryUnlessTheUserNamedIt) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(m_root).empty(); }, 60));
  const std::string volume = m_root.Path() + scenario::ChangerVolume(m_root);
  Json desktop = ParseJson(Run({"--json", "mount-desktop", "1", "1"}).out);
  ASSERT_EQ(desktop["mounted"].size(), 1u);
  const std::string disk = Str(desktop["mounted"][0]["device"]);
  auto slotOne = [&] {
    Json discs = ParseJson(Run({"--json", "discs", "1"}).out);
    return discs.size() == 0 ? std::string() : Str(discs[0]["volumeName"]) + " / " + Str(discs[0]["displayName"]);
  };

  ASSERT_EQ(m_root.Ctl({"rename-volume", disk, "Photos 2004"}).status, 0);
  EXPECT_TRUE(scenario::WaitFor([&] { return slotOne() == "Photos 2004 / Photos 2004"; }, 30)) << slotOne();
  EXPECT_TRUE(std::filesystem::exists(volume + "/Photos 2004"));

  ASSERT_EQ(::rename((volume + "/Photos 2004").c_str(), (volume + "/My Photos").c_str()), 0) << strerror(errno);
  ASSERT_EQ(m_root.Ctl({"rename-volume", disk, "Photos 2005"}).status, 0);
  EXPECT_TRUE(scenario::WaitFor([&] { return slotOne() == "Photos 2005 / My Photos"; }, 30)) << slotOne();
  EXPECT_TRUE(std::filesystem::exists(volume + "/My Photos"));
}

// A disc the changer volume holds open stays where it is and the desktop mount is refused at
// once; once the file is closed the disc leaves the changer volume for the desktop.
TEST_F(ShelvonX, ADiscInUseInTheChangerVolumeGoesOnTheDesktopOnlyOnceLetGo) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(m_root).empty(); }, 60));
  const std::string volume = m_root.Path() + scenario::ChangerVolume(m_root);
  int fd = ::open((volume + "/Photos/README.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 1);

  scenario::Output refused = Run({"mount-desktop", "1", "1"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  std::vector<std::string> lines = scenario::LogTexts(m_root, "Discwarden");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"HandleMountDiscOnDesktopCommand: unable to MountDeviceOnDesktop.",
                                      "ClientEventNotification: unable to handle the mount disc on desktop command."}));
  ::close(fd);

  Json desktop = ParseJson(Run({"--json", "mount-desktop", "1", "1"}).out);
  ASSERT_EQ(desktop["mounted"].size(), 1u) << m_root.Ctl({"log", "-n", "30"}).out;
  bool isOnDesktop = false;
  for (const scenario::Mount& mount : scenario::Mounts(m_root))
    isOnDesktop = isOnDesktop || (mount.point == "/Volumes/Photos" && mount.type == "hfs");
  EXPECT_TRUE(isOnDesktop) << m_root.Ctl({"mounts"}).out;
}

// An unload says what became of the disc: one that the changer volume holds open stays where it
// is and the unload fails, naming why; once let go, it leaves the changer and only then is it
// reported unloaded.
TEST_F(ShelvonX, AnUnloadOfADiscInUseFailsAndSaysSo) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(m_root).empty(); }, 60));
  const std::string volume = m_root.Path() + scenario::ChangerVolume(m_root);
  int fd = ::open((volume + "/Photos/README.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 1);

  scenario::Output refused = Run({"--json", "unload", "1", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\"error\": \"the disc in slot 1 is in use: it stays in the changer\", \"status\": 1}\n");
  std::vector<std::string> lines = scenario::LogTexts(m_root, "Discwarden");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"HandleUnloadDiscNumCommand: unable to UnmountAndUnloadMedia.",
                                      "ClientEventNotification: unable to handle the unload disc (with numbers) command."}));
  EXPECT_NE((" " + scenario::DrivesHold(m_root)).find(" 0 "), std::string::npos) << m_root.Ctl({"drives"}).out;
  ::close(fd);
  // A disc counts as in use until it has been let go for two seconds.
  scenario::UseRoot(m_root);
  platform::clock::SleepFor(3);

  scenario::Output unloaded = Run({"unload", "1", "Photos"});
  EXPECT_EQ(unloaded.status, 0) << unloaded.out << m_root.Ctl({"log", "-n", "30"}).out;
  EXPECT_EQ(unloaded.out, "unloaded Photos\n");
  EXPECT_NE(m_root.Ctl({"slots"}).out.find("   0  empty\n"), std::string::npos) << m_root.Ctl({"slots"}).out;
}

// NAME is what users see: the entry of the changer volume or the volume name `discs` lists. A
// partition's name mounts only that partition; a name that several discs carry is refused with
// each of them.
TEST_F(ShelvonX, NamesAreTheOnesUsersSee) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  // The disc goes on the desktop; the device said is the partition named.
  Json desktop = ParseJson(Run({"--json", "mount-desktop", "1", "Beta"}).out);
  ASSERT_EQ(desktop["mounted"].size(), 1u) << m_root.Ctl({"log", "-n", "30"}).out;
  EXPECT_EQ(Str(desktop["mounted"][0]["disc"]), "Beta");
  std::string betaDevice;
  std::istringstream mounts(m_root.Ctl({"mounts"}).out);
  for (std::string line; std::getline(mounts, line);)
    if (line.rfind("/Volumes/Beta ", 0) == 0) betaDevice = line.substr(line.find("/dev/") + 5, line.find(' ', line.find("/dev/")) - line.find("/dev/") - 5);
  EXPECT_EQ(Str(desktop["mounted"][0]["device"]), betaDevice) << m_root.Ctl({"mounts"}).out;

  // A second disc called Photos, identified in slot 3.
  ASSERT_EQ(m_root.Ctl({"insert", "--slot", "2", "--type", "DVD-ROM", "--fs", "hfs", "--name", "Photos"}).status, 0);
  ASSERT_TRUE(scenario::WaitFor([&] { return ParseJson(Run({"--json", "discs", "1"}).out).size() >= 5; }, 120))
      << Run({"discs", "1"}).out;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;
  } cases[] = {
      {{"--json", "unload", "1", "Photos"}, 5, "{\"error\": \"\\\"Photos\\\" names 2 discs: slot 1 partition 0 \\\"Photos\\\""},
      {{"--json", "mount-desktop", "1", "Photos"}, 5, "{\"error\": \"\\\"Photos\\\" names 2 partitions: slot 1 partition 0"},
      {{"--json", "unload", "1", "Gamma"}, 5, "{\"error\": \"no slot or disc \\\"Gamma\\\"\", \"status\": 5}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scenario::Output o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(o.out.substr(0, c.outStart.size()), c.outStart) << o.out << Run({"discs", "1"}).out;
    EXPECT_NE(o.out.find(c.status == 5 && c.outStart.find("names") != std::string::npos ? "slot 3 partition 0" : ""),
              std::string::npos)
        << o.out;
  }
  // The entry's full name picks one of them.
  Json discs = ParseJson(Run({"--json", "discs", "1"}).out);
  std::string third;
  for (size_t i = 0; i < discs.size(); ++i)
    if (Num(discs[i]["slot"]) == 3) third = Str(discs[i]["entryName"]);
  ASSERT_FALSE(third.empty()) << Run({"discs", "1"}).out;
  scenario::Output unloaded = Run({"--json", "unload", "1", third});
  EXPECT_EQ(unloaded.status, 0) << unloaded.out;
  EXPECT_EQ(Str(ParseJson(unloaded.out)["unloaded"][0]), third);
  EXPECT_NE(m_root.Ctl({"slots"}).out.find("   2  empty\n"), std::string::npos) << m_root.Ctl({"slots"}).out;
  EXPECT_EQ(m_root.Ctl({"slots"}).out.find("   0  empty\n"), std::string::npos) << "the other Photos stays";
}

TEST_F(ShelvonX, ExitStatusesSayWhatHappened) {
  ASSERT_TRUE(scenario::WaitFor([&] { return Run({"list"}).out.find(kGUID) != std::string::npos; }, 120));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;
  } cases[] = {
      {{"version"}, 0, "shelvonx 1.0.6\ndaemon command version 262 (pid "},
      {{"--json", "info", "Nowhere"}, 5, "{\"error\": \"no changer \\\"Nowhere\\\"\", \"status\": 5}"},
      {{"unload", kGUID, "9"}, 5, ""},
      {{"load", "--bogus", kGUID}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"load", "--help"}, 0, "usage: shelvonx [--json] load [--bulk] [--wait]"},
      {{"--json", "options", "1"}, 0,
       "{\"guid\": \"" + kGUID + "\", \"automount\": true, \"identifyDiscs\": true, \"passiveProbes\": false}"},
      // Global options before or after the command, and help and version for the program.
      {{"options", "1", "--json"}, 0, "{\"guid\": \"" + kGUID + "\", \"automount\": true, \"identifyDiscs\": true"},
      {{"options", "1"}, 0, "automount: yes\nidentify new discs automatically: yes\n"},
      {{"list", "--json"}, 0, "[{\"position\": 1, \"guid\": \"" + kGUID + "\""},
      {{"info", kGUID, "--json"}, 0, "{\"position\": 1, \"guid\": \"" + kGUID + "\""},
      {{"-h"}, 0, "usage: shelvonx [--json] COMMAND [ARGS]\n"},
      {{"--help"}, 0, "usage: shelvonx [--json] COMMAND [ARGS]\n"},
      {{"--version"}, 0, "shelvonx 1.0.6\n"},
      {{"unload", "-h"}, 0, "usage: shelvonx [--json] unload CHANGER SLOT|NAME...\n"},
      {{"-h", "identify"}, 0, "usage: shelvonx [--json] identify [--wait]"},
      // An empty slot is said at once, whatever the command, and nothing is sent.
      {{"--json", "unload", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--json", "identify", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--json", "identify", "--wait", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--json", "mount-desktop", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--json", "maintenance", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--json", "format", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--json", "unload", kGUID, "Nowhere"}, 5, "{\"error\": \"no slot or disc \\\"Nowhere\\\"\", \"status\": 5}\n"},
      // Usage errors in the form asked for; after "--" a word is an argument, dash or not.
      {{"--json", "load", kGUID, "--timeout"}, 2, "{\"error\": \"--timeout needs a value\", \"status\": 2}\n"},
      {{"--json", "unload", kGUID, "--", "-x"}, 5, "{\"error\": \"no slot or disc \\\"-x\\\"\", \"status\": 5}\n"},
      {{"--json", "identify", "--timeout=5", kGUID, "3"}, 5, "{\"error\": \"slot 3 is empty\", \"status\": 5}\n"},
      {{"--version", "list"}, 0, "shelvonx 1.0.6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scenario::Output o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(o.out.substr(0, c.outStart.size()), c.outStart);
  }
  // The last slot is a slot; the one past it is not.
  scenario::Output last = Run({"unload", kGUID, "4"});
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(last.out, "unloaded 4\n");
  scenario::Output past = Run({"--json", "unload", kGUID, "5"});
  EXPECT_EQ(past.status, 5);
  EXPECT_EQ(past.out, "{\"error\": \"no slot or disc \\\"5\\\"\", \"status\": 5}\n");
  // An option set is the option read back, either way.
  for (bool automount : {false, true}) {
    SCOPED_TRACE(automount);
    scenario::Output set = Run({"options", "1", "--automount", automount ? "yes" : "no"});
    EXPECT_EQ(set.status, 0) << set.out;
    EXPECT_EQ(ParseJson(Run({"--json", "options", "1"}).out)["automount"], automount);
  }
  // Renamed by root: the name shows at once as the pending one.
  EXPECT_EQ(Run({"rename", "1", "Archive Shelf"}).status, 0);
  EXPECT_EQ(Str(ParseJson(Run({"--json", "info", "Archive Shelf"}).out)["guid"]), kGUID);

  EXPECT_EQ(m_root.Stop(), 0);
  scenario::Output gone = Run({"--json", "list"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_EQ(gone.out, "{\"error\": \"the daemon is not running in the system root " + m_root.Path() + "\", \"status\": 3}\n");
  // Without a root named, the one looked in is said, and why it was that one.
  scenario::Output unnamed = scenario::RunProgram(
      {"/usr/bin/env", "-u", "SHELVONX_SYSROOT", m_root.Path() + "/usr/bin/shelvonx", "--json", "list"}, m_root.Path());
  EXPECT_EQ(unnamed.status, 3);
  EXPECT_EQ(unnamed.out,
            "{\"error\": \"the daemon is not running in the system root / (SHELVONX_SYSROOT is not set)\", \"status\": 3}\n");
}

// --timeout counts seconds of the system's clock; help and the give-up message say so, with
// their real length while the clock runs fast (50 times here).
TEST_F(ShelvonX, TimeoutsCountTheSystemsClockAndSayTheirRealLength) {
  ASSERT_TRUE(scenario::WaitFor([&] { return Run({"list"}).out.find(kGUID) != std::string::npos; }, 120));
  for (const char* command : {"load", "format", "maintenance", "mount-changer", "identify"}) {
    scenario::Output help = Run({command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("seconds of the system's clock"), std::string::npos) << command << ":\n" << help.out;
    EXPECT_NE(help.out.find("\nThe system's clock now runs 50 times as fast as real time: 60 seconds of it take 1.2 s.\n"),
              std::string::npos)
        << help.out;
  }
  // A load waits for its outcome with or without --wait.
  scenario::Output gaveUp = Run({"--json", "load", "--timeout", "10", kGUID});
  EXPECT_EQ(gaveUp.status, 6);
  EXPECT_EQ(gaveUp.out,
            "{\"error\": \"the load has not ended; gave up waiting after 10 s of the system's clock (0.2 s in real "
            "time)\", \"status\": 6}\n");
}

// Ctrl-C (or SIGTERM) while load --wait waits ends the load the changer was running: the
// changer takes no disc afterwards and a new load may start.
TEST_F(ShelvonX, AnInterruptedLoadEndsTheLoadRequest) {
  ASSERT_TRUE(scenario::WaitFor([&] { return Run({"list"}).out.find(kGUID) != std::string::npos; }, 120));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    size_t startsBefore = 0;
    for (size_t at = 0; (at = m_root.Ctl({"log"}).out.find("load of up to 1 discs started", at)) != std::string::npos; ++at)
      ++startsBefore;
    int pipeFds[2];
    pid_t loader = StartLoadWait(pipeFds);
    ASSERT_GT(loader, 0);
    ASSERT_TRUE(scenario::WaitFor(
        [&] {
          size_t starts = 0;
          std::string log = m_root.Ctl({"log"}).out;
          for (size_t at = 0; (at = log.find("load of up to 1 discs started", at)) != std::string::npos; ++at) ++starts;
          return starts > startsBefore;
        },
        60));
    ::kill(loader, signal);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(loader, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130) << out;
    EXPECT_EQ(out, "{\"error\": \"interrupted; the load was ended\", \"status\": 130}\n");
    scenario::Output noLoad = m_root.Ctl({"load-end"});
    EXPECT_EQ(noLoad.status, 1) << "the load is still running: " << noLoad.out;
  }
}

// A desktop mount asked for while the disc is on its way into a drive for a reader of the changer
// volume, once Disk Arbitration has been refused for it: the command says "mounted" only with the
// volume really mounted, the reader gets an answer, and once the user unmounts the volume the disc
// goes back to its slot. Before, the command said "mounted" with nothing mounted and the disc held
// its drive for good.
TEST_F(ShelvonX, ADesktopMountOfADiscOnItsWayToAReaderIsMountedAndGivesItsDriveBack) {
  ASSERT_TRUE(WaitForIdentifiedDiscs());
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(m_root).empty(); }, 60));
  ASSERT_TRUE(scenario::WaitFor([&] { return m_root.Ctl({"drives"}).out.find("disk") == std::string::npos; }, 120))
      << m_root.Ctl({"drives"}).out;
  const std::string file = m_root.Path() + scenario::ChangerVolume(m_root) + "/Photos/README.txt";
  const std::string refused = "refused the mount of disk";
  auto refusals = [&] {
    size_t count = 0;
    for (const std::string& text : scenario::LogTexts(m_root, "simhostd"))
      count += text.find(refused) != std::string::npos;
    return count;
  };
  size_t refusalsBefore = refusals();
  std::atomic<int> readResult{-2};
  std::thread reader([&] {
    int fd = ::open(file.c_str(), O_RDONLY);
    char byte = 0;
    readResult = fd < 0 ? -1 : static_cast<int>(::read(fd, &byte, 1));
    if (fd >= 0) ::close(fd);
  });
  bool isRefused = scenario::WaitFor([&] { return refusals() > refusalsBefore; }, 60);
  scenario::Output desktop = Run({"--json", "mount-desktop", "1", "1"});
  reader.join();
  ASSERT_TRUE(isRefused) << m_root.Ctl({"log", "-n", "30"}).out;
  // The reader is served whichever way the command went.
  EXPECT_EQ(readResult.load(), 1);
  EXPECT_TRUE(desktop.status == 0 || desktop.status == 1) << desktop.out;
  if (desktop.status == 0) {
    EXPECT_EQ(ParseJson(desktop.out)["mounted"].size(), 1u) << desktop.out;
    bool isOnDesktop = false;
    for (const scenario::Mount& mount : scenario::Mounts(m_root))
      isOnDesktop = isOnDesktop || (mount.point == "/Volumes/Photos" && mount.type == "hfs");
    ASSERT_TRUE(isOnDesktop) << desktop.out << m_root.Ctl({"mounts"}).out << m_root.Ctl({"log", "-n", "40"}).out;
    EXPECT_FALSE(scenario::ReadText(m_root.Path() + "/Volumes/Photos/README.txt").empty());
    // The changer volume lets go of the reader's file a moment after its close (a FUSE release is
    // asynchronous): until then the volume is busy, as for any user.
    ASSERT_TRUE(scenario::WaitFor([&] { return m_root.Ctl({"unmount", "/Volumes/Photos"}).status == 0; }, 10))
        << m_root.Ctl({"mounts"}).out << m_root.Ctl({"log", "-n", "40"}).out;
  }
  // Either way the drive is given back once nothing uses the disc.
  EXPECT_TRUE(scenario::WaitFor([&] { return m_root.Ctl({"drives"}).out.find("disk") == std::string::npos; }, 120))
      << desktop.out << m_root.Ctl({"drives"}).out << m_root.Ctl({"log", "-n", "40"}).out;
}

// A user who may not enter the system root (this one is private, as mkdtemp makes it) is told
// so, not that the daemon is down; root is told it is down.
TEST(ShelvonXOutsider, AUserWhoMayNotEnterTheRootIsNotPermittedRatherThanToldTheDaemonIsDown) {
  Root root;
  const uid_t nobody = 65534;
  scenario::Output outsider = scenario::RunProgram({scenario::kStage + "/shelvonx", "--json", "list"}, root.Path(), nobody);
  if (outsider.status == 126 || outsider.status == 127)
    GTEST_SKIP() << "cannot run shelvonx as user " << nobody << " from " << scenario::kStage;
  EXPECT_EQ(outsider.status, 4) << outsider.out;
  EXPECT_EQ(outsider.out, "{\"error\": \"not permitted to reach the daemon (" + root.Path() +
                              "/var/run: permission denied)\", \"status\": 4}\n");
  scenario::Output owner = scenario::RunProgram({scenario::kStage + "/shelvonx", "--json", "list"}, root.Path());
  EXPECT_EQ(owner.status, 3) << owner.out;
  EXPECT_EQ(owner.out, "{\"error\": \"the daemon is not running in the system root " + root.Path() + "\", \"status\": 3}\n");
}

}  // namespace
