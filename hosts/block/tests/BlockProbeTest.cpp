/*
 * Checks ProbeDisc on plain image files, which needs neither root nor a loop device, and checks
 * the limits it keeps. These are refusing paths that are not a disc, refusing partitions beyond
 * the disc's end, producing printable cut values and surviving randomly damaged images. Each
 * parameterized case compares the found table, type, label, UUID and extent with the ImageKind it
 * was made from. The BoundedWork fixture switches the platform clock to manual time so that
 * RunBounded's time-out can be driven step by step, and restores the real clock afterwards.
 */
#include "BlockProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include "Images.h"
#include "platform/Clock.h"

namespace block {
namespace {

using test::ImageKind;

class ImageProbe : public testing::TestWithParam<ImageKind> {};

// The same images as files: the probe reads them without a loop device or root.
TEST_P(ImageProbe, FindsTypeLabelAndUuid) {
  const ImageKind& kind = GetParam();
  test::TempDir dir;
  std::string image = dir.path() + "/" + kind.name + ".img";
  std::string whyNot;
  if (!test::MakeImage(kind, dir.path(), image, whyNot)) GTEST_SKIP() << whyNot;
  Disc disc;
  std::string error;
  ASSERT_TRUE(ProbeDisc(image, disc, error)) << error;
  // For a file, the disc's device is the image path as given.
  EXPECT_EQ(disc.device, image);
  EXPECT_EQ(disc.partitionTable, kind.partitionTable);
  ASSERT_EQ(disc.volumes.size(), 1u);
  const Volume& volume = disc.volumes[0];
  EXPECT_EQ(volume.partition, kind.partition);
  EXPECT_EQ(volume.device, "");  // a file has no partition nodes
  EXPECT_EQ(volume.type, kind.type);
  EXPECT_EQ(volume.label, kind.label);
  EXPECT_EQ(volume.uuid, kind.uuid);
  // MakeImage puts a partitioned kind's file system at sector 2048 for 8192 sectors, so offset =
  // 2048 × 512 = 1 MiB and size = 8192 × 512 = 4 MiB; a whole-disc volume spans the disc.
  if (kind.partition > 0) {
    EXPECT_EQ(volume.offset, 1u << 20);
    EXPECT_EQ(volume.size, 4u << 20);
  } else {
    EXPECT_EQ(volume.offset, 0u);
    EXPECT_EQ(volume.size, disc.size);
  }
}

// gtest names allow no '-', so it becomes '_'.
INSTANTIATE_TEST_SUITE_P(Kinds, ImageProbe, testing::ValuesIn(test::ImageKinds()),
                         [](const testing::TestParamInfo<ImageKind>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST(BlockProbe, BlankDiscHasOneVolumeWithoutType) {
  test::TempDir dir;
  std::string image = dir.path() + "/blank.img";
  test::MakeZeroFile(image, 1 << 20);
  Disc disc;
  std::string error;
  ASSERT_TRUE(ProbeDisc(image, disc, error)) << error;
  // A zero-filled disc still yields one volume covering it, with no type found.
  EXPECT_EQ(disc.size, 1u << 20);
  ASSERT_EQ(disc.volumes.size(), 1u);
  EXPECT_EQ(disc.volumes[0].type, "");
}

TEST(BlockProbe, PartitionPastTheEndIsRefused) {
  test::TempDir dir;
  std::string image = dir.path() + "/short.img";
  test::MakeZeroFile(image, 2 << 20);
  // Starts inside the disc, runs 8 MiB past its 2 MiB.
  test::WriteMbrPartition(image, 1, 0x83, 2048, 16384);
  Disc disc;
  std::string error;
  EXPECT_FALSE(ProbeDisc(image, disc, error));
  // The refusal names the disc and the partition number, and leaves volumes empty.
  EXPECT_EQ(error, image + ": partition 1 lies past the end of the disc");
  EXPECT_TRUE(disc.volumes.empty());
}

// What the path names must be the disc itself: nothing reached through a link, nothing that could
// block or is not a disc.
TEST(BlockProbe, RefusesWhatIsNotADisc) {
  test::TempDir dir;
  std::string image = dir.path() + "/disc.img";
  test::MakeZeroFile(image, 1 << 20);
  ASSERT_EQ(::symlink(image.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/folder").c_str(), 0700), 0);
  struct Case {
    std::string device;
    std::string error;
  };
  // The symlink gives the system's ELOOP text rather than being followed to the image; the FIFO
  // and the folder fail the kind check instead.
  const Case cases[] = {
      {"disc.img", "disc.img: not an absolute path"},
      {dir.path() + "/link", dir.path() + "/link: Too many levels of symbolic links"},
      {dir.path() + "/fifo", dir.path() + "/fifo: neither a block device nor an image file"},
      {dir.path() + "/folder", dir.path() + "/folder: neither a block device nor an image file"},
      {dir.path() + "/missing", dir.path() + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    Disc disc;
    std::string error;
    EXPECT_FALSE(ProbeDisc(c.device, disc, error)) << c.device;
    EXPECT_EQ(error, c.error);
  }
}

TEST(BlockProbe, PrintableValueCutsAndMasks) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"PLAIN", "PLAIN"},
      {"two\nlines\x1b[2J", "two?lines?[2J"},
      {std::string("stop\0here", 9), "stop"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 is kept
      {std::string(400, 'x'), std::string(kMaxValueLength, 'x')},
  };
  // Control bytes become '?', a NUL ends the value, bytes of 0x80 and above pass unchanged, and
  // the result is cut to kMaxValueLength; "\x1b[2J" thus becomes '?' followed by "[2J".
  for (const Case& c : cases) EXPECT_EQ(PrintableValue(c.raw.data(), c.raw.size()), c.expected);
}

// A disc full of damage: the probe either answers within its limits or says what is wrong, never
// more. Random; SHELVONX_SEED=N replays a run, whose seed is printed first.
TEST(BlockProbe, DamagedDiscsAreAnsweredWithinLimits) {
  test::TempDir dir;
  std::string pristine = dir.path() + "/pristine.img";
  std::string whyNot;
  // ImageKinds()[3] is the dos-ext2 kind, so the damage hits both a partition table and a file
  // system.
  if (!test::MakeImage(test::ImageKinds()[3], dir.path(), pristine, whyNot)) GTEST_SKIP() << whyNot;
  std::string original;
  {
    std::ifstream in(pristine, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A fresh seed is drawn each run unless SHELVONX_SEED holds a decimal number; printing it lets a
  // failing run be repeated with the same damage.
  unsigned seed = std::random_device{}();
  if (const char* replay = std::getenv("SHELVONX_SEED"); replay && *replay) seed = static_cast<unsigned>(std::strtoul(replay, nullptr, 10));
  std::printf("damaged discs: seed %u (replay: SHELVONX_SEED=%u)\n", seed, seed);
  std::mt19937 random(seed);
  std::string image = dir.path() + "/damaged.img";
  for (int round = 0; round < 40; ++round) {
    std::string bytes = original;
    // The partition table and the file system's first blocks are where the probe looks.
    std::uniform_int_distribution<size_t> where(0, (1 << 20) + 8192);
    std::uniform_int_distribution<int> value(0, 255);
    for (int i = 0; i < 64; ++i) bytes[where(random)] = static_cast<char>(value(random));
    // Odd rounds also randomize all four 16-byte entries at bytes 446 to 509, leaving the
    // signature at 510 intact.
    if (round % 2) {
      for (int i = 446; i < 510; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value(random));
    }
    std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
    Disc disc;
    std::string error;
    // A refusal must start its message with the image path and leave no volumes behind.
    if (!ProbeDisc(image, disc, error)) {
      EXPECT_EQ(error.rfind(image, 0), 0u) << "round " << round << ": " << error;
      EXPECT_TRUE(disc.volumes.empty());
      continue;
    }
    // An answer must report the true size, at most kMaxPartitions volumes, every volume inside the
    // disc, and texts no longer than kMaxValueLength with no control byte or DEL.
    EXPECT_EQ(disc.size, bytes.size());
    EXPECT_LE(disc.volumes.size(), static_cast<size_t>(kMaxPartitions));
    for (const Volume& volume : disc.volumes) {
      EXPECT_LE(volume.offset + volume.size, disc.size) << "round " << round;
      for (const std::string* text : {&volume.type, &volume.label, &volume.uuid}) {
        EXPECT_LE(text->size(), kMaxValueLength);
        for (char c : *text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "round " << round;
      }
    }
  }
}

class BoundedWork : public testing::Test {
 protected:
  // Starts the manual clock at 1000; time then moves only by Advance.
  void SetUp() override { platform::clock::UseManual(1000); }
  void TearDown() override { platform::clock::UseRootClock(); }
};

// A drive that never answers costs the caller the time-out, on the platform clock, and no more.
TEST_F(BoundedWork, GivesUpAtItsTimeOut) {
  // The work blocks on this future until the test sets the promise at its end, which lets the
  // worker thread finish after RunBounded has given up on it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto waiting = std::async(std::launch::async, [released] {
    return RunBounded([released] { released.wait(); }, 60);
  });
  // Waiting for the first poll makes sure RunBounded has started timing before the clock moves;
  // after Advance(59), the second poll shows that it saw 1059 and is still within its 60 s.
  ASSERT_TRUE(platform::clock::AwaitManualPolls(1));
  platform::clock::Advance(59);
  ASSERT_TRUE(platform::clock::AwaitManualPolls(2));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Two more seconds take the clock to 1061, past 1000 + 60, so RunBounded returns false while the
  // work is still blocked.
  platform::clock::Advance(2);
  EXPECT_FALSE(waiting.get());
  release->set_value();
}

TEST_F(BoundedWork, ThatFinishesReturnsAtOnce) {
  int answer = 0;
  // Work that ends at once returns true without the manual clock ever moving, and its side effect
  // is visible on return.
  EXPECT_TRUE(RunBounded([&answer] { answer = 42; }, 60));
  EXPECT_EQ(answer, 42);
}

}  // namespace
}  // namespace block
