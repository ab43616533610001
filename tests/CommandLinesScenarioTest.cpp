// Every program answers -h/--help with its usage and --version with its version, on standard
// output with status 0, and does nothing else: no host is asked, no file of the root changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Scenario.h"

namespace {

namespace fs = std::filesystem;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string bytes;
    if (entry.is_regular_file()) bytes = scenario::ReadText(entry.path().string());
    files[entry.path().string()] = bytes;
  }
  return files;
}

class CommandLines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cmdline-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // A store that fixchangernames would convert: a device file of the earlier naming and the
    // CNID database it would delete.
    std::string changer = m_root + "/Library/Changers/00A0B0C0D0E0F001";
    fs::create_directories(changer + "/Root");
    fs::create_directories(changer + "/Discs");
    std::ofstream(changer + "/Root/00A0B0C0D0E0F001000C0002#Photos") << "device";
    std::ofstream(changer + "/CNIDs") << "cnids";
    std::ofstream(changer + "/file names") << "names";
    fs::create_directories(m_root + "/var/run");
  }
  void TearDown() override { fs::remove_all(m_root); }
  // The program run with no display and no host of the root.
  scenario::Output Run(const std::string& program, const std::string& arg) {
    return scenario::RunProgram({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                 scenario::kStage + "/" + program, arg},
                                m_root);
  }
  std::string m_root;
};

TEST_F(CommandLines, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
  struct Program {
    const char* name;
    std::string usageStart;
  } programs[] = {
      {"simhostd", "usage: simhostd init ROOT"},
      {"simhostctl", "usage: simhostctl [--root ROOT] [--json] COMMAND"},
      {"cnidverify", "\nUsage:\n\ncnidverify [-v] <Path to databases>\n\n"},
      {"fixchangernames", "Converts the device files of every changer directory"},
      {"changerscan", "Exits 1 when a changer is connected"},
      {"TavrinChangerFileSystemUtil", "usage: " + scenario::kStage + "/TavrinChangerFileSystemUtil action_arg"},
      {"TavrinChangerBlankDiskUtil", "usage: " + scenario::kStage + "/TavrinChangerBlankDiskUtil action_arg"},
      {"mount_TavrinChangerFileSystem", "usage: " + scenario::kStage + "/mount_TavrinChangerFileSystem [-o options]"},
      {"shelvonx-prefs", "Usage: " + scenario::kStage + "/shelvonx-prefs [options]"},
  };
  const std::map<std::string, std::string> before = Snapshot(m_root);
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    if (!fs::exists(scenario::kStage + "/" + p.name)) {
      ADD_FAILURE() << p.name << " is not built";
      continue;
    }
    for (const char* help : {"-h", "--help"}) {
      scenario::Output o = Run(p.name, help);
      EXPECT_EQ(o.status, 0) << help << ": " << o.out;
      EXPECT_EQ(o.out.substr(0, p.usageStart.size()), p.usageStart) << help;
    }
    scenario::Output version = Run(p.name, "--version");
    EXPECT_EQ(version.status, 0) << version.out;
    EXPECT_EQ(version.out, std::string(p.name) + " 1.0.6\n");
  }
  EXPECT_EQ(Snapshot(m_root), before) << "a program did more than answer";
}

// Options before or after the command: the host's console takes both.
TEST_F(CommandLines, SimhostctlTakesItsOptionsAfterTheCommandToo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", m_root, "--json", "status"},
                                               std::vector<std::string>{"status", "--root", m_root, "--json"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {scenario::kStage + "/simhostctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(scenario::RunProgram(argv, "").status, 69) << "no host serves the root: the command was understood";
  }
  scenario::Output unknown = Run("simhostctl", "--frobnicate");
  EXPECT_EQ(unknown.status, 64);
}

}  // namespace
