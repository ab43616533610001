// The clients as the users the documentation names, against a system that root runs: a plain
// user lists and reads, and is not permitted to format, mount for maintenance, rename or change
// options; a member of group admin may; the host's console shows the machine to everyone and
// lets only root change it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MountNamespace.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using scenario::Root;

const std::string kExamples = scenario::kSource + "/simhost/examples";
const std::string kGUID = "00A0B1C2D3E4F501";
constexpr uid_t kUser = 65534;
constexpr gid_t kAdmin = 80;  // group admin of the root's /etc/group

class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the clients as user " << kUser;
    // A root every user may enter, as a system's is.
    fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(m_root.Ctl({"add-changer", kExamples + "/small-changer.plist", "--at-start"}).status, 0);
    ASSERT_TRUE(m_root.Start(50));
    scenario::Output probe = As({}, {m_root.Path() + "/usr/bin/shelvonx", "version"});
    if (probe.status == 126 || probe.status == 127) GTEST_SKIP() << "cannot run the root's programs as user " << kUser;
    // Root sees the three discs identified (the blank one included) before the users look.
    ASSERT_TRUE(scenario::WaitFor(
        [&] {
          scenario::Output discs = scenario::RunProgram({m_root.Path() + "/usr/bin/shelvonx", "discs", kGUID}, m_root.Path());
          return discs.status == 0 && discs.out.find("Photos") != std::string::npos;
        },
        180))
        << m_root.Ctl({"log", "-n", "40"}).out;
  }
  // `argv` as user kUser, in the supplementary `groups`.
  scenario::Output As(const std::vector<gid_t>& groups, const std::vector<std::string>& argv) {
    return scenario::RunProgram(argv, m_root.Path(), kUser, groups);
  }
  scenario::Output ShelvonX(const std::vector<gid_t>& groups, std::vector<std::string> args) {
    args.insert(args.begin(), m_root.Path() + "/usr/bin/shelvonx");
    return As(groups, args);
  }
  Root m_root;
};

TEST_F(Unprivileged, APlainUserReadsAndOnlyGroupAdminChangesAChanger) {
  struct Case {
    std::vector<std::string> args;
    int plain;  // status as a plain user
    int admin;  // as a member of group admin
  } cases[] = {
      {{"list"}, 0, 0},
      {{"info", kGUID}, 0, 0},
      {{"discs", kGUID}, 0, 0},
      {{"options", kGUID}, 0, 0},
      {{"version"}, 0, 0},
      {{"rename", kGUID, "Shelf Two"}, 4, 0},
      {{"options", kGUID, "--automount", "yes"}, 4, 0},
      {{"format", "--name", "Fresh", kGUID, "2"}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scenario::Output plain = ShelvonX({}, c.args);
    EXPECT_EQ(plain.status, c.plain) << plain.out;
    if (c.plain == 0) {
      EXPECT_FALSE(plain.out.empty());
    }
    scenario::Output admin = ShelvonX({kAdmin}, c.args);
    EXPECT_EQ(admin.status, c.admin) << admin.out << m_root.Ctl({"log", "-n", "20"}).out;
  }
  scenario::Output listed = ShelvonX({}, {"list"});
  EXPECT_NE(listed.out.find(kGUID), std::string::npos) << listed.out;
  scenario::Output refused = ShelvonX({}, {"--json", "rename", kGUID, "Mine"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_NE(refused.out.find("\"status\": 4"), std::string::npos) << refused.out;
  // The admin's rename and format took effect.
  EXPECT_NE(ShelvonX({}, {"info", kGUID}).out.find("Shelf Two"), std::string::npos);
  EXPECT_TRUE(scenario::WaitFor([&] { return ShelvonX({}, {"discs", kGUID}).out.find("Fresh") != std::string::npos; }, 60));

  // A maintenance mount, once root has unmounted the changer volume.
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(m_root).empty(); }, 60));
  ASSERT_EQ(m_root.Ctl({"unmount", scenario::ChangerVolume(m_root)}).status, 0);
  // The formatted disc goes back to its slot first: a maintenance mount of a disc that is still
  // leaving its drive is another matter than who may ask for one.
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(m_root) == "- - "; }, 600)) << m_root.Ctl({"drives"}).out;
  scenario::Output plain = ShelvonX({}, {"maintenance", kGUID, "2"});
  EXPECT_EQ(plain.status, 4) << plain.out;
  scenario::Output admin = ShelvonX({kAdmin}, {"maintenance", "--wait", kGUID, "2"});
  EXPECT_EQ(admin.status, 0) << admin.out << m_root.Ctl({"log", "-n", "120"}).out;
}

TEST_F(Unprivileged, TheHostsConsoleShowsTheMachineToEveryoneAndLetsOnlyRootChangeIt) {
  const std::string ctl = scenario::kStage + "/simhostctl";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"status"}, 0},
      {{"slots"}, 0},
      {{"drives"}, 0},
      {{"mounts"}, 0},
      {{"clock"}, 0},
      {{"insert", "--slot", "7", "--type", "DVD-ROM", "--fs", "hfs", "--name", "Planted"}, 77},
      {{"remove", "--slot", "0"}, 77},
      {{"set", "authorization-refused", "yes"}, 77},
      {{"clock", "--rate", "1000"}, 77},
      {{"unplug"}, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {ctl, "--root", m_root.Path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(As({}, argv).status, c.status);
    EXPECT_EQ(As({kAdmin}, argv).status, c.status) << "group admin administers the changers, not the machine";
  }
  // Nothing of it happened.
  EXPECT_EQ(m_root.Ctl({"slots"}).out.find("Planted"), std::string::npos);
  EXPECT_NE(m_root.Ctl({"changers"}).out.find(kGUID), std::string::npos);
  EXPECT_EQ(m_root.Ctl({"set", "authorization-refused", "no"}).status, 0) << "root may";
}

TEST_F(Unprivileged, ThePaneAndTheMenuWorkForAPlainUser) {
  const std::string pane = scenario::kStage + "/shelvonx-prefs";
  if (!fs::exists(pane)) GTEST_SKIP() << "the pane is not built";
  // The pane's window, drawn offscreen: it ends with 0 once it has listed the changer's discs.
  std::string shots = (fs::temp_directory_path() / ("pane-user-" + std::to_string(::getpid()))).string();
  fs::create_directories(shots);
  fs::permissions(shots, fs::perms::all | fs::perms::sticky_bit);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  scenario::Output shown = As({}, {pane, "--screenshot", shots + "/pane.png", "--wait", "60"});
  ::unsetenv("QT_QPA_PLATFORM");
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_TRUE(fs::exists(shots + "/pane.png"));
  fs::remove_all(shots);

  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "the menu needs the changer volume through FUSE: " << why;
  ASSERT_TRUE(scenario::WaitFor([&] { return !scenario::ChangerVolume(m_root).empty(); }, 60)) << m_root.Ctl({"mounts"}).out;
  const std::string volume = m_root.Path() + scenario::ChangerVolume(m_root);
  scenario::Output menu =
      As({}, {"/usr/bin/env", "-u", "SHELVONX_SYSROOT", m_root.Path() + "/usr/bin/changermenu", volume});
  EXPECT_EQ(menu.status, 0) << menu.out;
  EXPECT_EQ(menu.out, "-\n1\tLoad One Disc\n2\tBulk Load Discs\n");
}

}  // namespace
