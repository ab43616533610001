/*
 * Checks volume name limits per file system type and runs MakeFileSystem on image files, skipping
 * when mkfs.ext2 is absent; a made ext2 image is read back with ProbeDisc to confirm that the
 * label arrived unchanged.
 */
#include "Format.h"

#include <gtest/gtest.h>

#include <fstream>

#include "BlockProbe.h"
#include "Images.h"

namespace block {
namespace {

// Each length limit is tested at its boundary: 16/17 for ext2, 11/12 for msdos, 30/31 for udf.
// Empty names, tabs, slashes and unknown types are refused, while a name that looks like an option
// is accepted. error must be empty exactly when the name is valid.
TEST(FormatTest, VolumeNamesAreBoundedByTheirType) {
  const struct {
    const char* type;
    std::string name;
    bool valid;
  } cases[] = {
      {"ext2", std::string(16, 'N'), true}, {"ext2", std::string(17, 'N'), false},
      {"msdos", std::string(11, 'N'), true}, {"msdos", std::string(12, 'N'), false},
      {"udf", std::string(30, 'N'), true},  {"udf", std::string(31, 'N'), false},
      {"hfs", std::string(255, 'N'), true}, {"ext4", "", false},
      {"ext2", "TAB\tNAME", false},          {"ext2", "A/B", false},
      {"ext2", "-L", true},                  {"ufs", "NAME", false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ValidVolumeName(c.type, c.name, error), c.valid) << c.type << " \"" << c.name << "\": " << error;
    EXPECT_EQ(error.empty(), c.valid) << c.type << " \"" << c.name << "\"";
  }
}

// The volume name reaches the program as one argument whatever it holds, and the probe finds it.
TEST(FormatTest, MakesTheFileSystemItNames) {
  if (test::FindTool("mkfs.ext2").empty()) GTEST_SKIP() << "mkfs.ext2 is not installed";
  test::TempDir dir;
  std::string image = dir.path() + "/disc.img";
  std::ofstream(image).write(std::string(4 << 20, '\0').data(), 4 << 20);
  std::string error;
  // A label with a leading dash, $( ) and ; comes back unchanged, so it reached the tool as one
  // argument with no shell in between.
  ASSERT_TRUE(MakeFileSystem(image, "ext2", "-q $(x) ;", error)) << error;
  Disc disc;
  ASSERT_TRUE(ProbeDisc(image, disc, error)) << error;
  ASSERT_EQ(disc.volumes.size(), 1u);
  EXPECT_EQ(disc.volumes[0].type, "ext2");
  EXPECT_EQ(disc.volumes[0].label, "-q $(x) ;");
}

// A program that fails says so with its status and its last line.
TEST(FormatTest, AFailureGivesTheProgramsStatusAndLastLine) {
  if (test::FindTool("mkfs.ext2").empty()) GTEST_SKIP() << "mkfs.ext2 is not installed";
  test::TempDir dir;
  std::string error;
  // A missing image makes the tool exit with status 1; only the message's prefix is fixed, and the
  // tool's last line follows it.
  EXPECT_FALSE(MakeFileSystem(dir.path() + "/missing.img", "ext2", "NAME", error));
  EXPECT_EQ(error.rfind("mkfs.ext2 on " + dir.path() + "/missing.img failed (exit status 1): ", 0), 0u) << error;
  // Relative paths and unknown types are refused with messages of their own, without an exit
  // status.
  EXPECT_FALSE(MakeFileSystem("relative.img", "ext2", "NAME", error));
  EXPECT_EQ(error, "\"relative.img\" is no absolute path");
  EXPECT_FALSE(MakeFileSystem(dir.path() + "/disc.img", "ufs", "NAME", error));
  EXPECT_EQ(error, "no formatter for \"ufs\"");
}

}  // namespace
}  // namespace block
