// The daemon and the clients, unchanged, against the host for real changers: an emulated changer
// of 20 slots whose two drives are loop devices, with disc images made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Json.h"
#include "MountNamespace.h"
#include "Scenario.h"

namespace {

using scenario::Json;
using scenario::Root;

// The emulated changer's GUID: the daemon's discs are queried by it, and every log text this test
// matches is built from it.
const std::string kGUID = "5000000000E0C001";  // the emulator's identifier

// One image for the emulated changer: `tag` names both its content folder and its image file, and
// `tool` picks how the image is made.
struct Disc {
  int slot;  // from 1, as the configuration file counts
  const char* tag;
  const char* tool;
  const char* label;  // "" for a file system that has none
};

// Makes the disc's image in `dir` from a folder holding "hello.txt"; false when its tool fails.
bool MakeImage(const Disc& disc, const std::string& dir, std::string& o_image) {
  // Folder and image are both named by the tag, so two discs with one tag would write over each
  // other.
  std::string content = dir + "/" + disc.tag;
  std::filesystem::create_directories(content);
  std::ofstream(content + "/hello.txt") << "hello from " << disc.tag << "\n";
  o_image = dir + "/" + disc.tag + ".img";
  std::string tool = disc.tool;
  std::vector<std::string> argv;
  // Any tool other than mkfs.ext2 or mkfs.erofs falls to mksquashfs, and only the ext2 image is
  // given a label.
  if (tool == "mkfs.ext2") {
    argv = {"/usr/sbin/mkfs.ext2", "-q", "-L", disc.label, "-d", content, o_image, "4M"};
  } else if (tool == "mkfs.erofs") {
    argv = {"/usr/bin/mkfs.erofs", "--quiet", o_image, content};
  } else {
    argv = {"/usr/bin/mksquashfs", content, o_image, "-quiet", "-noappend", "-no-progress"};
  }
  // A missing tool returns false before anything runs, so the caller skips the test instead of
  // failing it.
  if (!std::filesystem::exists(argv[0])) return false;
  return scenario::RunProgram(argv, dir).status == 0;
}

TEST(RealHostScenario, TheDaemonIdentifiesLoadsAndReturnsTheEmulatedChangersDiscs) {
  std::string whyNot;
  // The drives are loop devices and the changer volume is a FUSE mount, so lacking either skips
  // the test.
  if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  if (!shelvonx::test::FuseMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  Root root;
  std::string dir = root.Path() + "-discs";
  std::filesystem::create_directories(dir);
  // Slots here count from 1, and the host's log counts from 0: slot 5 (the erofs disc) shows as
  // storage element 4, and slot 2 as element 1.
  const Disc discs[] = {
      {1, "ONE", "mkfs.ext2", "DISC_ONE"},
      {2, "TWO", "mkfs.ext2", "DISC_TWO"},
      {5, "EROFS", "mkfs.erofs", ""},
      {7, "SQUASH", "mksquashfs", ""},
  };
  std::string config = "emulate 20 2\n";
  for (const Disc& disc : discs) {
    std::string image;
    // One missing or failing tool skips the whole test, even after other images were made.
    if (!MakeImage(disc, dir, image)) GTEST_SKIP() << disc.tool << " is not installed or failed";
    config += "image " + std::to_string(disc.slot) + " " + disc.tag + " " + image + "\n";
  }
  std::string configPath = dir + "/changerhost.conf";
  std::ofstream(configPath) << config;
  ::chmod(configPath.c_str(), 0644);
  // StartHost runs the host at 50 times real time and returns once `simhostctl status` succeeds.
  // The waits below are in real seconds.
  ASSERT_TRUE(root.StartHost("changerhostd", 50, {"--config", configPath}));
  // Runs the staged client with the root as its system root.
  auto shelvonx = [&](std::vector<std::string> args) {
    args.insert(args.begin(), root.Path() + "/usr/bin/shelvonx");
    return scenario::RunProgram(args, root.Path());
  };

  // Every disc goes through a drive once; the labelled ones are known by their labels.
  std::set<std::string> names;
  // Polls until at least four rows exist and both labelled names appear. The unlabelled erofs and
  // squashfs discs count only as rows.
  ASSERT_TRUE(scenario::WaitFor(
      [&] {
        Json rows = Json::parse(shelvonx({"--json", "discs", kGUID}).out, nullptr, false);
        if (!rows.is_array() || rows.size() < 4) return false;
        names.clear();
        for (const Json& row : rows) names.insert(scenario::Str(row["volumeName"]));
        return names.count("DISC_ONE") && names.count("DISC_TWO");
      },
      240))
      << shelvonx({"discs", kGUID}).out << root.Ctl({"log"}).out;
  // Either drive may have taken the erofs disc, so both log lines are accepted.
  EXPECT_TRUE(scenario::Logged(root, "changerhostd", "changer " + kGUID + ": storage element 4 loaded into drive 0") ||
              scenario::Logged(root, "changerhostd", "changer " + kGUID + ": storage element 4 loaded into drive 1"))
      << "the erofs disc went through a drive";
  // The expected text matches what RealScenarioHost::DiscMountsAre returns.
  EXPECT_TRUE(scenario::Logged(root, "changerhostd",
                               "kernel: disc mounts are mount(2) of the drives' block devices (read-only unless the "
                               "disc is writable)"))
      << testing::PrintToString(scenario::LogTexts(root, "changerhostd"));

  // The changer volume lists them, and a file read through it loads its disc.
  std::string volume;
  // The assignment inside the lambda keeps the mount point found by the last poll.
  ASSERT_TRUE(scenario::WaitFor([&] { return !(volume = scenario::ChangerVolume(root)).empty(); }, 120));
  std::set<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path() + volume))
    listed.insert(entry.path().filename().string());
  EXPECT_TRUE(listed.count("DISC_ONE") && listed.count("DISC_TWO")) << testing::PrintToString(listed);
  // Waits until no drive line mentions "disk", so the read below has to load its disc anew.
  ASSERT_TRUE(scenario::WaitFor([&] { return root.Ctl({"drives"}).out.find("disk") == std::string::npos; }, 120))
      << "every disc back in its slot first";
  auto count = [&](const std::string& prefix) {
    std::vector<std::string> texts = scenario::LogTexts(root, "changerhostd");
    // rfind(prefix, 0) matches only texts that start with the prefix.
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
  };
  // DISC_TWO is slot 2 in the configuration and therefore element 1 here. The drive number is left
  // open.
  const std::string loaded = "changer " + kGUID + ": storage element 1 loaded into drive ";
  const std::string returned = "changer " + kGUID + ": storage element 1 returned from drive ";
  // These counts are taken before the read, so loads from the identification pass are left out of
  // the comparison.
  auto loadsBefore = count(loaded), returnsBefore = count(returned);
  EXPECT_EQ(scenario::ReadText(root.Path() + volume + "/DISC_TWO/hello.txt"), "hello from TWO\n");
  EXPECT_EQ(count(loaded), loadsBefore + 1) << "the read moved its disc into a drive";
  // Back to its slot once the disc has been idle.
  EXPECT_TRUE(scenario::WaitFor([&] { return count(returned) == returnsBefore + 1; }, 240))
      << root.Ctl({"log", "-n", "40"}).out;

  scenario::Output list = shelvonx({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(kGUID), std::string::npos) << list.out;
  // Stop also adds a failure for each daemon crash found in the log.
  EXPECT_EQ(root.Stop(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
