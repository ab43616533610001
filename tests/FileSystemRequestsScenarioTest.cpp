// The changer volume as a user meets it, on a running root: simhostd serving a changer, the
// daemon started by it and mounting the changer's volume once it is idle, the volume shown
// through FUSE.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MountNamespace.h"
#include "Scenario.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"
#include "platform/SysRoot.h"

namespace {

namespace fs = std::filesystem;
using scenario::Root;

const std::string k_guidText = "00C0FFEE0000E214";

// A file of slot 1's disc as the root keeps its data.
std::string DiscFile(const Root& i_root, const std::string& i_name) {
  return i_root.Path() + "/var/db/simhost/discs/" + k_guidText + "/1/whole/" + i_name;
}

// The CNID database's items by name, read from the changer's "CNIDs" and "file names" files:
// record n (20 bytes, big-endian) belongs to CNID n; a record whose parent is 0 is free.
std::map<std::string, uint32_t> CatalogItems(const Root& i_root) {
  std::string dir = i_root.Path() + "/Library/Changers/" + k_guidText;
  std::string records = scenario::ReadText(dir + "/CNIDs"), names = scenario::ReadText(dir + "/file names");
  auto be32 = [](const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return value;
  };
  std::map<std::string, uint32_t> items;
  for (size_t cnid = 16; 16 + 20 * (cnid + 1) <= records.size(); ++cnid) {
    size_t at = 16 + 20 * cnid;
    uint32_t nameOffset = be32(records, at + 4), parent = be32(records, at + 8);
    if (parent == 0 || nameOffset == 0 || 8 + nameOffset >= names.size()) continue;
    items[std::string(names.c_str() + 8 + nameOffset)] = static_cast<uint32_t>(cnid);
  }
  return items;
}

TEST(FileSystemRequestsScenario, AUserListsReadsMovesRenamesAndDeletesInTheChangerVolume) {
  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE: " << why;
  Root root;
  std::string description =
      scenario::WriteNotesChanger((fs::temp_directory_path() / ("requests-changer-" + std::to_string(::getpid()))).string(), k_guidText, true, {{"hello.txt", "hello from slot 2\n"}, {"draft.txt", "draft\n"}});
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  ASSERT_TRUE(root.Start(50));
  scenario::UseRoot(root);

  // The daemon identifies the disc at its start and sends it back.
  const std::string rootDir = root.Path() + "/Library/Changers/" + k_guidText + "/Root";
  const std::string entry = "Notes\x01" + k_guidText + "00010000";
  ASSERT_TRUE(scenario::WaitFor([&] { return fs::exists(rootDir + "/" + entry); }, 120)) << scenario::ReadText(root.Path() + "/var/log/system.log");
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 120)) << root.Ctl({"drives"}).out;
  // The daemon mounts the changer volume itself once the changer is idle.
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(root).empty(); }, 60))
      << root.Ctl({"mounts"}).out << scenario::ReadText(root.Path() + "/var/log/system.log");
  const std::string mountPoint = scenario::ChangerVolume(root);
  EXPECT_EQ(mountPoint.rfind("/Volumes/", 0), 0u) << mountPoint;
  const std::string volume = root.Path() + mountPoint;

  // ls -l: the entries and their attributes, and no disc moves.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(volume)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Notes"});
  EXPECT_EQ(scenario::DrivesHold(root), "- ") << "a listing moves no disc";

  // cat: the disc is loaded and the file is the disc's; left alone, it goes back to its slot
  // (five idle minutes of the clock).
  EXPECT_EQ(scenario::ReadText(volume + "/Notes/hello.txt"), "hello from slot 2\n");
  EXPECT_EQ(scenario::DrivesHold(root), "1 ");
  EXPECT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 60))
      << root.Ctl({"drives"}).out << scenario::ReadText(root.Path() + "/var/log/system.log");
  struct stat before {};
  ASSERT_EQ(::stat((volume + "/Notes").c_str(), &before), 0);

  // mv inside the disc reaches the CNID database; a rename of the entry renames its device file,
  // and the disc's items stay where they were.
  ASSERT_EQ(::rename((volume + "/Notes/draft.txt").c_str(), (volume + "/Notes/final.txt").c_str()), 0) << strerror(errno);
  std::map<std::string, uint32_t> items = CatalogItems(root);
  ASSERT_EQ(items.count("final.txt"), 1u) << "the move reached the CNID database";
  EXPECT_EQ(items.count("draft.txt"), 0u);
  ASSERT_EQ(::rename((volume + "/Notes").c_str(), (volume + "/Journal").c_str()), 0) << strerror(errno);
  const std::string renamed = "Journal\x01" + k_guidText + "00010000";
  EXPECT_TRUE(fs::exists(rootDir + "/" + renamed));
  EXPECT_FALSE(fs::exists(rootDir + "/" + entry));
  struct stat after {};
  ASSERT_EQ(::stat((volume + "/Journal").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the entry keeps its CNID";
  EXPECT_EQ(scenario::ReadText(volume + "/Journal/final.txt"), "draft\n");
  ASSERT_EQ(::rename((volume + "/Journal/final.txt").c_str(), (volume + "/Journal/kept.txt").c_str()), 0);
  EXPECT_EQ(CatalogItems(root).count("kept.txt"), 1u);

  // rm inside the writable disc: the item leaves the CNID database.
  ASSERT_EQ(::unlink((volume + "/Journal/kept.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(CatalogItems(root).count("kept.txt"), 0u);
  EXPECT_FALSE(fs::exists(DiscFile(root, "kept.txt")));

  EXPECT_EQ(root.Stop(), 0);
  platform::hostlink::Disconnect();
  fs::remove_all(fs::path(description).parent_path());
}

// A changer unplugged and plugged in again has one volume, at its name, that opens its discs;
// the host then stops on SIGTERM however the old volume's teardown went, time after time.
TEST(FileSystemRequestsScenario, AReplugLeavesOneChangerVolumeAtItsNameAndTheHostStillStops) {
  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE: " << why;
  Root root;
  std::string description = scenario::WriteNotesChanger(
      (fs::temp_directory_path() / ("replug-changer-" + std::to_string(::getpid()))).string(), k_guidText, false,
      {{"hello.txt", "hello from slot 2\n"}});
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  const std::string rootDir = root.Path() + "/Library/Changers/" + k_guidText + "/Root";
  const std::string entry = "Notes\x01" + k_guidText + "00010000";
  auto changerVolumes = [&] {
    std::vector<std::string> points;
    for (const scenario::Mount& m : scenario::Mounts(root))
      if (m.type == "TChangerFS") points.push_back(m.point);
    return points;
  };
  std::string mountPoint;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(root.Start(50));
    scenario::UseRoot(root);
    auto log = [&] { return scenario::ReadText(root.Path() + "/var/log/system.log"); };
    ASSERT_TRUE(scenario::WaitFor([&] { return fs::exists(rootDir + "/" + entry); }, 120)) << log();
    ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 120)) << log();
    ASSERT_TRUE(scenario::WaitFor([&] { return changerVolumes().size() == 1; }, 120)) << root.Ctl({"mounts"}).out;
    if (mountPoint.empty()) mountPoint = changerVolumes()[0];
    EXPECT_EQ(changerVolumes()[0], mountPoint);
    // A disc held open through the volume while the changer goes.
    ASSERT_EQ(scenario::ReadText(root.Path() + mountPoint + "/Notes/hello.txt"), "hello from slot 2\n") << log();

    ASSERT_EQ(root.Ctl({"unplug"}).status, 0);
    ASSERT_TRUE(scenario::WaitFor([&] { return changerVolumes().empty(); }, 60))
        << "the unplugged changer's volume stays: " << root.Ctl({"mounts"}).out;
    ASSERT_EQ(root.Ctl({"replug"}).status, 0);
    ASSERT_TRUE(scenario::WaitFor([&] { return changerVolumes().size() == 1; }, 120)) << root.Ctl({"mounts"}).out;
    EXPECT_EQ(changerVolumes(), std::vector<std::string>{mountPoint});
    EXPECT_EQ(scenario::ReadText(root.Path() + mountPoint + "/Notes/hello.txt"), "hello from slot 2\n")
        << "the disc opens through the new volume\n" << log();

    platform::hostlink::Disconnect();
    EXPECT_EQ(root.StopWithin(60), 0) << "simhostd did not stop on SIGTERM";
    EXPECT_FALSE(scenario::Logged(root, "simhostd", "stopping took longer than 30 s: ending at once"));
  }
  fs::remove_all(fs::path(description).parent_path());
}

// A changer of three slots and one drive: slot 1 holds "A/B", slot 2 "Work", each with one file.
std::string WriteSlashChanger(const std::string& i_dir, const std::string& i_guidText) {
  fs::create_directories(i_dir + "/ab");
  fs::create_directories(i_dir + "/work");
  std::ofstream(i_dir + "/ab/a.txt") << "from A/B\n";
  std::ofstream(i_dir + "/work/w.txt") << "from Work\n";
  std::string path = i_dir + "/changer.plist";
  auto disc = [](int i_slot, const std::string& i_name, const std::string& i_content) {
    return "<dict><key>Storage Element</key><integer>" + std::to_string(i_slot) +
           "</integer><key>Media Type</key><string>DVD-ROM</string><key>Partitions</key><array><dict>"
           "<key>File System</key><string>hfs</string><key>Volume Name</key><string>" + i_name +
           "</string><key>Content</key><string>" + i_content + "</string></dict></array></dict>";
  };
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>GUID</key><string>)" << i_guidText << R"(</string>
<key>Storage Elements</key><integer>3</integer>
<key>Robot Delay</key><real>4</real>
<key>Settle Delay</key><real>1</real>
<key>Drives</key><array><dict><key>DVD Features</key><integer>8</integer></dict></array>
<key>Discs</key><array>)" << disc(1, "A/B", "ab") << disc(2, "Work", "work") << R"(</array>
</dict></plist>
)";
  return path;
}

// A partition whose name holds "/" (":" in file names) is one entry under one spelling: it is
// detached when its disc leaves the drive, and a later read loads the disc again, as for any other.
TEST(FileSystemRequestsScenario, ANameWithASlashIsDetachedAndLoadedAgainLikeAnyOther) {
  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE: " << why;
  const std::string guidText = "00C0FFEE0000E215";
  Root root;
  std::string description =
      WriteSlashChanger((fs::temp_directory_path() / ("slash-changer-" + std::to_string(::getpid()))).string(), guidText);
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  ASSERT_TRUE(root.Start(50));
  scenario::UseRoot(root);

  const std::string rootDir = root.Path() + "/Library/Changers/" + guidText + "/Root";
  const std::string slashEntry = "A:B\x01" + guidText + "00010000";
  const std::string workEntry = "Work\x01" + guidText + "00020000";
  ASSERT_TRUE(scenario::WaitFor([&] { return fs::exists(rootDir + "/" + slashEntry) && fs::exists(rootDir + "/" + workEntry); }, 120))
      << scenario::ReadText(root.Path() + "/var/log/system.log");
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 120)) << root.Ctl({"drives"}).out;
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(root).empty(); }, 60))
      << root.Ctl({"mounts"}).out << scenario::ReadText(root.Path() + "/var/log/system.log");
  const std::string volume = root.Path() + scenario::ChangerVolume(root);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(scenario::ReadText(volume + "/A:B/a.txt"), "from A/B\n")
        << root.Ctl({"mounts"}).out << scenario::ReadText(root.Path() + "/var/log/system.log");
    EXPECT_EQ(scenario::ReadText(volume + "/Work/w.txt"), "from Work\n");
    // "A/B" left the one drive for "Work"; left alone, "Work" goes back too. Both entries are
    // detached on the way.
    ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 90))
        << root.Ctl({"drives"}).out << scenario::ReadText(root.Path() + "/var/log/system.log");
  }
  std::vector<std::string> failures;
  for (const std::string& text : scenario::LogTexts(root, "Discwarden"))
    if (text.find("unable to reset the unmount timer") != std::string::npos ||
        text.find("error unmounting secondary mount point") != std::string::npos ||
        text.find("mount returned") != std::string::npos)
      failures.push_back(text);
  EXPECT_EQ(failures, std::vector<std::string>{});

  EXPECT_EQ(root.Stop(), 0);
  platform::hostlink::Disconnect();
  fs::remove_all(fs::path(description).parent_path());
}

}  // namespace
