// The configuration file: what it may say, and each way it can be wrong, with the line it was on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Config.h"
#include "Images.h"

namespace changerhost {
namespace {

// Comment lines and blank lines are skipped, and spaces or tabs, leading and trailing ones
// included, only separate words. The "c" argument is the name that prefixes error messages.
TEST(Config, ReadsAChangerWithItsDrives) {
  HostConfig config;
  std::string error;
  ASSERT_TRUE(ParseConfig("# the jukebox\n\nchanger /dev/sg3\ndrive 1 /dev/sr0\n  drive\t2 /dev/sr1  \n", "c", config,
                          error))
      << error;
  EXPECT_EQ(config.changer, "/dev/sg3");
  EXPECT_EQ(config.drives, (std::map<int, std::string>{{1, "/dev/sr0"}, {2, "/dev/sr1"}}));
  // Without an emulate line, `emulate` stays empty.
  EXPECT_FALSE(config.emulate);
}

// "writable" is an optional fourth word and defaults to false. Discs are kept in file order, so
// discs[1] is the slot 20 line.
TEST(Config, ReadsAnEmulatedChangerWithItsImages) {
  HostConfig config;
  std::string error;
  ASSERT_TRUE(ParseConfig("emulate 20 2\nimage 1 VOL001 /srv/one.img\nimage 20 VOL020 /srv/two.img writable\n", "c",
                          config, error))
      << error;
  ASSERT_TRUE(config.emulate);
  EXPECT_EQ(config.emulate->slots, 20);
  EXPECT_EQ(config.emulate->drives, 2);
  // When the third number of an emulate line is absent, the import/export count is 0.
  EXPECT_EQ(config.emulate->importExports, 0);
  ASSERT_EQ(config.emulate->discs.size(), 2u);
  EXPECT_EQ(config.emulate->discs[1].slot, 20);
  EXPECT_EQ(config.emulate->discs[1].tag, "VOL020");
  EXPECT_EQ(config.emulate->discs[1].image, "/srv/two.img");
  EXPECT_TRUE(config.emulate->discs[1].writable);
  EXPECT_FALSE(config.emulate->discs[0].writable);
}

TEST(Config, AnEmulatedChangerMayHaveMailSlots) {
  HostConfig config;
  std::string error;
  // The optional third number of an emulate line sets the import/export count.
  ASSERT_TRUE(ParseConfig("emulate 4 1 2\n", "c", config, error)) << error;
  ASSERT_TRUE(config.emulate);
  EXPECT_EQ(config.emulate->importExports, 2);
}

TEST(Config, EachMistakeIsRefusedWithItsLine) {
  // Each error is "<name>:<line>: <message>", with lines counted from 1, so a repeated changer
  // line is reported at c:2. The emulated-changer conflict has no line number and is reported for
  // the file as a whole. Devices must be plain names under /dev, so relative parts, a trailing
  // slash and shell characters are refused. Drive numbers run from 1 to 64, and an overflowing
  // number is refused the same way. Tags run from 1 to 32 printable characters, and slots and tags
  // may not repeat.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"changer\n", "c:1: changer takes one device"},
      {"changer /dev/sg1\nchanger /dev/sg2\n", "c:2: a second changer line"},
      {"changer /tmp/sg1\n", "c:1: \"/tmp/sg1\" is not a device under /dev"},
      {"changer /dev/../etc/shadow\n", "c:1: \"/dev/../etc/shadow\" is not a device under /dev"},
      {"changer /dev/sg1/\n", "c:1: \"/dev/sg1/\" is not a device under /dev"},
      {"changer /dev/sg$(reboot)\n", "c:1: \"/dev/sg$(reboot)\" is not a device under /dev"},
      {"drive 0 /dev/sr0\n", "c:1: \"0\" is not a drive number from 1 to 64"},
      {"drive 65 /dev/sr0\n", "c:1: \"65\" is not a drive number from 1 to 64"},
      {"drive -1 /dev/sr0\n", "c:1: \"-1\" is not a drive number from 1 to 64"},
      {"drive 99999999999999 /dev/sr0\n", "c:1: \"99999999999999\" is not a drive number from 1 to 64"},
      {"drive 1 /dev/sr0\ndrive 1 /dev/sr1\n", "c:2: drive 1 is named twice"},
      {"emulate 0 2\n", "c:1: \"0\" is not a slot count from 1 to 1000"},
      {"emulate 20 65\n", "c:1: \"65\" is not a drive count from 1 to 64"},
      {"emulate 20 2\nemulate 20 2\n", "c:2: a second emulate line"},
      {"emulate 20 2 17\n", "c:1: \"17\" is not an import/export element count from 0 to 16"},
      {"emulate 20 2 -1\n", "c:1: \"-1\" is not an import/export element count from 0 to 16"},
      {"emulate 20\n", "c:1: emulate takes the number of slots, of drives and maybe of import/export elements"},
      {"emulate 20 2 1 1\n", "c:1: emulate takes the number of slots, of drives and maybe of import/export elements"},
      {"image 1 A /x.img\n", "c:1: image comes after an emulate line"},
      {"emulate 4 1\nimage 5 A /x.img\n", "c:2: \"5\" is not a slot from 1 to 4"},
      {"emulate 4 1\nimage 1 " + std::string(33, 'T') + " /x.img\n",
       "c:2: \"" + std::string(33, 'T') + "\" is not a volume tag (1 to 32 printable characters)"},
      {"emulate 4 1\nimage 1 A x.img\n", "c:2: \"x.img\" is not an absolute path without \".\" or \"..\""},
      {"emulate 4 1\nimage 1 A /srv/../etc/x.img\n", "c:2: \"/srv/../etc/x.img\" is not an absolute path without \".\" or \"..\""},
      {"emulate 4 1\nimage 1 A /x.img\nimage 1 B /y.img\n", "c:3: slot 1 holds a disc already"},
      {"emulate 4 1\nimage 1 A /x.img\nimage 2 A /y.img\n", "c:3: volume tag A is taken"},
      {"emulate 4 1\nimage 1 A /x.img rw\n", "c:2: image takes a slot, a volume tag, an image file and maybe \"writable\""},
      {"emulate 4 1\nchanger /dev/sg1\n", "c: an emulated changer takes no changer or drive lines: its drives are loop devices"},
      {"slots 4\n", "c:1: unknown key \"slots\""},
      {"changer /dev/sg1\x1b[2J\n", "c:1: the line holds a byte that is not printable ASCII"},
      {std::string(1025, '#') + "\n", "c:1: the line is longer than 1024 bytes"},
  };
  // A fresh HostConfig for each case keeps one case's parsed lines from affecting the next.
  for (const Case& c : cases) {
    HostConfig config;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, "c", config, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// The host runs as root: a file another user could have written, or a link or FIFO planted in
// its place, is not read.
TEST(Config, RefusesAFileOthersCouldHavePlanted) {
  block::test::TempDir dir;
  const std::string good = dir.path() + "/good.conf";
  std::ofstream(good) << "changer /dev/sg0\n";
  ::chmod(good.c_str(), 0644);
  HostConfig config;
  std::string error;
  ASSERT_TRUE(LoadConfig(good, config, error)) << error;
  EXPECT_EQ(config.changer, "/dev/sg0");

  const std::string loose = dir.path() + "/loose.conf";
  std::ofstream(loose) << "changer /dev/sg0\n";
  ::chmod(loose.c_str(), 0664);
  const std::string link = dir.path() + "/link.conf";
  // The link's target is the accepted file, yet the link is refused with the system's message for
  // too many levels of symbolic links.
  std::filesystem::create_symlink(good, link);
  const std::string fifo = dir.path() + "/fifo.conf";
  // Mode 0600 leaves the FIFO's file type as the only reason to refuse it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.path() + "/big.conf";
  // 64 KiB plus one byte at mode 0600, so only the size refuses it.
  std::ofstream(big) << std::string(64 * 1024 + 1, '\n');
  ::chmod(big.c_str(), 0600);
  struct Case {
    std::string path, error;
  } cases[] = {
      {loose, loose + ": writable by others than its owner"},
      {link, link + ": Too many levels of symbolic links"},
      {fifo, fifo + ": not a regular file"},
      {big, big + ": longer than 64 KiB"},
      {dir.path() + "/none.conf", dir.path() + "/none.conf: No such file or directory"},
  };
  // A missing file is an error here, reported with the system's message. main avoids that case for
  // the default path by not calling LoadConfig when nothing exists there.
  for (const Case& c : cases) {
    EXPECT_FALSE(LoadConfig(c.path, config, error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace changerhost
