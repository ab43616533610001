/*
 * Tests for the simulated-root tooling. InitRoot is run against temporary root, stage and source
 * directories, and the test checks the installed programs, the directory layout, the version and
 * group files, and a second run over an existing root. A second test runs the staged simhostd
 * binary through the shell with bad --rate values. For each value it expects exit status 64, an
 * exact one-line message, and no clock file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostFixture.h"
#include "Install.h"

namespace simhost::test {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as a string, so a missing file reads as empty and the EXPECT_EQ checks
// fail on it.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(InitRoot, LaysOutTheRootAndInstallsWhatIsBuilt) {
  std::string root = MakeTempRoot();
  std::string stage = MakeTempRoot();
  std::string source = MakeTempRoot();
  // Each staged file holds its own name, so a later Read shows which file landed where;
  // "unrelated" has no destination and must not appear in installed.
  for (const char* name : {"changerscan", "unrelated", "cp"}) std::ofstream(fs::path(stage) / name) << name;
  // A bundle whose utility is not built yet still gets its Info.plist.
  fs::create_directories(fs::path(source) / "TavrinChangerFileSystemUtil");
  std::ofstream(fs::path(source) / "TavrinChangerFileSystemUtil/Info.plist") << "fs info";
  // An older root linked /bin/cp to the machine's own: the link goes, nothing is written through it.
  fs::create_directories(fs::path(root) / "bin");
  std::ofstream(fs::path(source) / "victim") << "untouched";
  // The staged cp must replace this link itself, and the victim check below proves nothing was
  // written through it.
  fs::create_symlink(fs::path(source) / "victim", fs::path(root) / "bin/cp");
  fs::path stagedBundle = fs::path(stage) / "Discwarden.bundle/Contents";
  fs::create_directories(stagedBundle / "MacOS");
  fs::create_directories(stagedBundle / "Resources");
  std::ofstream(stagedBundle / "MacOS/Discwarden") << "Discwarden";
  std::ofstream(stagedBundle / "Info.plist") << "info";
  std::ofstream(stagedBundle / "Resources/d40.icns") << "icon";

  std::vector<std::string> installed;
  std::string error;
  // The error string is printed only when InitRoot returns false.
  ASSERT_TRUE(InitRoot(root, stage, source, "10.4.2", installed, error)) << error;
  // Each entry pairs a stage-relative path with its destination under root; the vector must match
  // exactly, in this order, and the bundle appears once, as its executable.
  EXPECT_EQ(installed, (std::vector<std::string>{
                           "Discwarden.bundle/Contents/MacOS/Discwarden -> "
                           "/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/MacOS/Discwarden",
                           "changerscan -> /usr/sbin/changerscan", "cp -> /bin/cp"}));
  fs::path bundle = fs::path(root) / "Library/StartupItems/Discwarden/Discwarden.bundle/Contents";
  EXPECT_EQ(Read(bundle / "MacOS/Discwarden"), "Discwarden");
  EXPECT_EQ(Read(bundle / "Info.plist"), "info");
  EXPECT_EQ(Read(bundle / "Resources/d40.icns"), "icon");
  for (const char* dir : {"Volumes", "dev", "var/run/ports", "System/Library/Filesystems", "System/Library/Extensions",
                          "sbin", "Library/StartupItems"})
    EXPECT_TRUE(fs::is_directory(fs::path(root) / dir)) << dir;
  // The daemon makes the store itself, with the group and mode its folders need.
  EXPECT_FALSE(fs::exists(fs::path(root) / "Library/Changers"));
  EXPECT_NE(Read(fs::path(root) / "System/Library/CoreServices/SystemVersion.plist").find("<string>10.4.2</string>"),
            std::string::npos);
  EXPECT_NE(Read(fs::path(root) / "etc/group").find("\nadmin:*:80:root"), std::string::npos);
  // The link is gone and a regular file holding the staged cp is in its place.
  EXPECT_FALSE(fs::is_symlink(fs::path(root) / "bin/cp"));
  EXPECT_EQ(Read(fs::path(root) / "bin/cp"), "cp");
  EXPECT_EQ(Read(fs::path(source) / "victim"), "untouched");
  fs::path changerFS = fs::path(root) / "System/Library/Filesystems/TavrinChangerFileSystem.fs/Contents";
  EXPECT_EQ(Read(changerFS / "Info.plist"), "fs info");
  // The util was never staged, so only the source's Info.plist reaches the filesystem bundle.
  EXPECT_FALSE(fs::exists(changerFS / "Resources/TavrinChangerFileSystemUtil"));
  for (const char* kext : {"TavrinChangerFileSystem.kext", "TavrinChangerOverlayFileSystem.kext"})
    EXPECT_TRUE(fs::is_directory(fs::path(root) / "System/Library/Extensions" / kext)) << kext;

  // Again over an existing root: programs refreshed, the store left alone.
  fs::create_directories(fs::path(root) / "Library/Changers");
  std::ofstream(fs::path(root) / "Library/Changers/keep") << "kept";
  // Changing only the staged executable shows the rerun copies over files that already exist.
  std::ofstream(stagedBundle / "MacOS/Discwarden") << "newer";
  ASSERT_TRUE(InitRoot(root, stage, source, "10.4.2", installed, error)) << error;
  EXPECT_EQ(Read(bundle / "MacOS/Discwarden"), "newer");
  EXPECT_EQ(Read(fs::path(root) / "Library/Changers/keep"), "kept");
  for (const auto& dir : {root, stage, source}) fs::remove_all(dir);
}

// simhostd refuses a rate its clock file could not carry, before it writes anything.
TEST(SimhostdRun, RefusesARateOutOfRange) {
  std::string root = MakeTempRoot();
  fs::create_directories(root + "/var/run");
  // Covers overflow, below the minimum, zero, negative, NaN and infinity.
  for (const char* rate : {"1e300", "0.0000001", "0", "-1", "nan", "inf"}) {
    std::string out = root + "/stderr";
    // Paths are single-quoted for the shell, and stdout and stderr both go to one file so the
    // message is compared whole.
    std::string command = std::string("'") + SHELVONX_STAGE_DIR + "/simhostd' run '" + root + "' --rate " + rate +
                          " >'" + out + "' 2>&1";
    // std::system returns a wait status, hence WIFEXITED and WEXITSTATUS rather than comparing the
    // raw value.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << rate;
    EXPECT_EQ(WEXITSTATUS(status), 64) << rate;
    EXPECT_EQ(Read(out), "simhostd: --rate takes a number from 0.001 to 1000000\n") << rate;
    // Confirms the rate is rejected before the clock file is written.
    EXPECT_FALSE(fs::exists(root + "/var/run/clock")) << rate;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace simhost::test
