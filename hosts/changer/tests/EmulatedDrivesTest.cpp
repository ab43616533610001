// The emulated changer's drives as loop devices, driven through the changer layer as the host
// drives a real changer: a loaded disc is a block device with its image's file system, a returned
// one is gone, and a failed move leaves no drive holding a disc the changer has elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "BlockProbe.h"
#include "EmulatedDrives.h"
#include "Images.h"
#include "MediumChanger.h"
#include "MountNamespace.h"
#include "Sense.h"
#include "platform/Clock.h"

namespace changerhost {
namespace {

using scsi::ElementType;

// Whether the kernel still has a file behind loop device `device` ("/dev/loopN"). A prober that
// opened the device meanwhile delays the detach until it lets go: waited for, boundedly.
bool StillAttached(const std::string& device) {
  std::string backing = "/sys/block/" + std::filesystem::path(device).filename().string() + "/loop/backing_file";
  double deadline = platform::clock::Now() + 5000;
  while (std::filesystem::exists(backing) && platform::clock::Now() < deadline) platform::clock::SleepFor(10);
  return std::filesystem::exists(backing);
}

class EmulatedDrivesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Fast, yet the probe's minute stays some seconds of real time on a loaded machine.
    platform::clock::UseScaled(20);
    std::string whyNot;
    if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
    for (const char* kind : {"ext2", "ext4"}) {
      auto& kinds = block::test::ImageKinds();
      auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return std::string(k.name) == kind; });
      ASSERT_NE(it, kinds.end());
      std::string image = m_dir.path() + "/" + kind + ".img";
      if (!block::test::MakeImage(*it, m_dir.path(), image, whyNot)) GTEST_SKIP() << whyNot;
      m_images.push_back(image);
    }
    m_emulator.PutDisc(0, "EXT2DISC");
    m_emulator.PutDisc(1, "EXT4DISC");
    m_emulator.PutDisc(2, "NOIMAGE");
    m_drives = std::make_unique<EmulatedDrives>(m_emulator, 2, [this](const std::string& line) { m_log.push_back(line); });
    std::string error;
    ASSERT_TRUE(m_drives->AddImage("EXT2DISC", m_images[0], false, error)) << error;
    ASSERT_TRUE(m_drives->AddImage("EXT4DISC", m_images[1], false, error)) << error;
    ASSERT_TRUE(m_changer.Open(error)) << error;
  }
  void TearDown() override {
    m_drives.reset();
    platform::clock::UseRootClock();
  }
  std::string Label(int drive) {
    block::Disc disc;
    std::string error;
    EXPECT_TRUE(block::ProbeDisc(m_drives->Device(drive), disc, error)) << error;
    return disc.volumes.empty() ? "" : disc.volumes.front().label;
  }

  block::test::TempDir m_dir;
  std::vector<std::string> m_images;
  static scsi::EmulatorOptions Options() {
    scsi::EmulatorOptions options;
    options.slots = 4;
    options.drives = 2;
    return options;
  }
  scsi::Emulator m_emulator{Options()};
  std::vector<std::string> m_log;
  scsi::MediumChanger m_changer{m_emulator, [](const std::string&) {}, scsi::RetryPolicy{4, 2}};
  std::unique_ptr<EmulatedDrives> m_drives;
};

TEST_F(EmulatedDrivesTest, LoadedDiscIsItsImageOnABlockDeviceUntilReturned) {
  std::string error;
  EXPECT_EQ(m_drives->Device(0), "");
  ASSERT_TRUE(m_changer.LoadSlot(0, 1, error)) << error;
  ASSERT_TRUE(m_changer.LoadSlot(1, 0, error)) << error;
  std::string device = m_drives->Device(1);
  ASSERT_NE(device, "");
  EXPECT_EQ(m_log.front(), "drive 2: disc \"EXT2DISC\" is " + device);
  EXPECT_EQ(Label(1), "DISC_EXT2");
  EXPECT_EQ(Label(0), "Disc ext4");

  int slot = -1;
  ASSERT_TRUE(m_changer.ReturnDrive(1, slot, error)) << error;
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(m_drives->Device(1), "");
  EXPECT_FALSE(StillAttached(device)) << device << " still has the image behind it";
  EXPECT_NE(m_drives->Device(0), "");
}

TEST_F(EmulatedDrivesTest, DiscWithoutImageLeavesTheDriveEmptyAndSaysSo) {
  std::string error;
  ASSERT_TRUE(m_changer.LoadSlot(2, 0, error)) << error;
  EXPECT_EQ(m_drives->Device(0), "");
  EXPECT_EQ(m_log, std::vector<std::string>{"drive 1: disc \"NOIMAGE\" has no image: the drive stays empty"});
}

// A move the changer refuses attaches nothing, and the changer layer's model (read again after the
// failure) has the disc only in its slot.
TEST_F(EmulatedDrivesTest, FailedMoveAttachesNothing) {
  m_emulator.FailNextMove({scsi::kHardwareError, 0x15, 0x01});
  std::string error;
  EXPECT_FALSE(m_changer.LoadSlot(0, 0, error));
  EXPECT_EQ(m_drives->Device(0), "");
  EXPECT_TRUE(m_log.empty());
  EXPECT_TRUE(m_changer.Model().slots[0].full);
  EXPECT_FALSE(m_changer.Model().drives[0].full);
}

TEST(EmulatedDrivesImages, RefusesWhatIsNoImageFile) {
  scsi::Emulator emulator;
  EmulatedDrives drives(emulator, 2, {});
  block::test::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/folder");
  std::ofstream(dir.path() + "/disc.img") << "x";
  std::filesystem::create_symlink(dir.path() + "/disc.img", dir.path() + "/link.img");
  struct Case {
    std::string tag, image, error;
  } cases[] = {
      {"", "/x.img", "an image needs the volume tag of its disc"},
      {"A", "disc.img", "image \"disc.img\" of disc \"A\": not an absolute path"},
      {"A", dir.path() + "/folder",
       "image \"" + dir.path() + "/folder\" of disc \"A\": not a regular file reached without a link"},
      {"A", dir.path() + "/link.img",
       "image \"" + dir.path() + "/link.img\" of disc \"A\": not a regular file reached without a link"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(drives.AddImage(c.tag, c.image, false, error)) << c.image;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_TRUE(drives.AddImage("A", dir.path() + "/disc.img", false, error)) << error;
}

}  // namespace
}  // namespace changerhost
