/*
 * Exercises loop attachment, probing, mounting and unmounting of real disc images against the
 * kernel, and skips a test wherever loop mounts, a tool or a file system driver are missing. Each
 * parameterized case makes an image and attaches it read-only. It then checks that ProbeDisc finds
 * the expected table, type, label and UUID through the loop device, mounts the right node and
 * reads the file MakeImage placed there. The WritableExt2 fixture gives the other mount tests a
 * writable loop device and an empty mount point inside a temporary folder. The LoopDevice tests
 * check that non-files are refused, that a device detaches when its object is destroyed, and that
 * a killed holder in its own mount namespace leaves nothing attached.
 */
#include "BlockMount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "BlockProbe.h"
#include "Images.h"
#include "LoopDevice.h"
#include "MountNamespace.h"
#include "platform/Clock.h"

namespace block {
namespace {

using test::ImageKind;

// Reads the whole file into a string; a path that cannot be opened yields an empty string rather
// than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True only when statvfs succeeds and reports ST_RDONLY for the file system at path; a failed
// statvfs counts as not read-only.
bool MountedReadOnly(const std::string& path) {
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

class ImageMount : public testing::TestWithParam<ImageKind> {};

// Attached to a loop device, probed through it, mounted as the probe says, read, unmounted.
TEST_P(ImageMount, ProbesMountsReadsAndUnmounts) {
  std::string whyNot;
  // LoopMountsPossible fills whyNot, and the test is skipped rather than failed.
  if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  const ImageKind& kind = GetParam();
  test::TempDir dir;
  std::string image = dir.path() + "/" + kind.name + ".img";
  if (!test::MakeImage(kind, dir.path(), image, whyNot)) GTEST_SKIP() << whyNot;
  std::string error;
  // Passing false attaches the image read-only, which the read-only expectation after the writable
  // mount request depends on.
  std::unique_ptr<LoopDevice> loop = LoopDevice::Attach(image, false, error);
  ASSERT_TRUE(loop) << error;

  Disc disc;
  ASSERT_TRUE(ProbeDisc(loop->path(), disc, error)) << error;
  ASSERT_EQ(disc.volumes.size(), 1u);
  const Volume& volume = disc.volumes[0];
  EXPECT_EQ(disc.partitionTable, kind.partitionTable);
  EXPECT_EQ(volume.type, kind.type);
  EXPECT_EQ(volume.label, kind.label);
  EXPECT_EQ(volume.uuid, kind.uuid);
  // A partitioned image's volume lives on a node named after the loop device plus "p" and the
  // number, as in /dev/loop3p1 for partition 1; an unpartitioned one is mounted through the loop
  // device itself.
  std::string node = volume.partition > 0 ? loop->path() + "p" + std::to_string(volume.partition) : loop->path();
  if (volume.partition > 0 && volume.device.empty())
    GTEST_SKIP() << "the kernel made no node for " << node << " (it does not read " << disc.partitionTable
                 << " partition tables)";
  EXPECT_EQ(volume.device, volume.partition > 0 ? node : "");

  std::string mountPoint = dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  bool readOnly = false;
  bool mounted = MountFileSystem(node, volume.type, mountPoint, true, readOnly, error);
  // This is the exact message MountFileSystem gives when mount fails with ENODEV, which the kernel
  // returns for a file system type it has no driver for; only that failure skips, and any other
  // fails the test.
  const std::string noDriver = "mount of " + node + " (" + volume.type + ") at " + mountPoint + ": No such device";
  if (!mounted && error == noDriver) GTEST_SKIP() << "the kernel does not mount " << volume.type;
  ASSERT_TRUE(mounted) << error;
  // Asked writable, but the loop device is read-only.
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(MountedReadOnly(mountPoint));
  // holdsFile is false where MakeImage's tool wrote no content, so there is nothing to read.
  if (kind.holdsFile) {
    EXPECT_EQ(ReadFile(mountPoint + "/hello.txt"), std::string("hello from ") + kind.name + "\n");
  }

  // detached starts true, so the EXPECT_FALSE below proves that the unforced call itself cleared
  // it.
  bool detached = true;
  ASSERT_TRUE(UnmountFileSystem(mountPoint, false, detached, error)) << error;
  EXPECT_FALSE(detached);
  // After the unmount the mount point is the empty folder again, so the file no longer opens.
  EXPECT_FALSE(std::ifstream(mountPoint + "/hello.txt").good());
}

// gtest test names may hold only letters, digits and underscores, so a kind name such as
// "dos-ext2" becomes "dos_ext2".
INSTANTIATE_TEST_SUITE_P(Kinds, ImageMount, testing::ValuesIn(test::ImageKinds()),
                         [](const testing::TestParamInfo<ImageKind>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// An ext2 image on a writable loop device; `ext` is mounted as asked.
class WritableExt2 : public testing::Test {
 protected:
  // A skip or failed assertion here stops the test before its body runs. ImageKinds()[0] is the
  // ext2 kind, and the true passed to Attach asks for a writable loop device.
  void SetUp() override {
    std::string whyNot;
    if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
    m_image = m_dir.path() + "/ext2.img";
    if (!test::MakeImage(test::ImageKinds()[0], m_dir.path(), m_image, whyNot)) GTEST_SKIP() << whyNot;
    std::string error;
    m_loop = LoopDevice::Attach(m_image, true, error);
    ASSERT_TRUE(m_loop) << error;
    m_mountPoint = m_dir.path() + "/mnt";
    ASSERT_EQ(::mkdir(m_mountPoint.c_str(), 0755), 0);
  }
  // Members are destroyed in reverse order of declaration, so m_loop is released before the folder
  // holding its image is removed.
  test::TempDir m_dir;
  std::string m_image;
  std::unique_ptr<LoopDevice> m_loop;
  std::string m_mountPoint;
};

TEST_F(WritableExt2, ReadOnlyUnlessAskedAndWritableWhenAsked) {
  std::string error;
  bool readOnly = false;
  bool detached = false;
  // false asks for a read-only mount even though the device could be written.
  ASSERT_TRUE(MountFileSystem(m_loop->path(), "ext2", m_mountPoint, false, readOnly, error)) << error;
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(MountedReadOnly(m_mountPoint));
  ASSERT_TRUE(UnmountFileSystem(m_mountPoint, false, detached, error)) << error;

  ASSERT_TRUE(MountFileSystem(m_loop->path(), "ext2", m_mountPoint, true, readOnly, error)) << error;
  EXPECT_FALSE(readOnly);
  EXPECT_FALSE(MountedReadOnly(m_mountPoint));
  // The temporary stream is flushed and closed at the end of this statement, before the unmount,
  // so the write reaches the file system.
  std::ofstream(m_mountPoint + "/written.txt") << "kept\n";
  ASSERT_TRUE(UnmountFileSystem(m_mountPoint, false, detached, error)) << error;
  // Remounting read-only and reading the file back shows that the write survived the unmount.
  ASSERT_TRUE(MountFileSystem(m_loop->path(), "ext2", m_mountPoint, false, readOnly, error)) << error;
  EXPECT_EQ(ReadFile(m_mountPoint + "/written.txt"), "kept\n");
  ASSERT_TRUE(UnmountFileSystem(m_mountPoint, false, detached, error)) << error;
}

TEST_F(WritableExt2, BusyFileSystemIsDetachedOnlyWhenForced) {
  std::string error;
  bool readOnly = false;
  bool detached = false;
  ASSERT_TRUE(MountFileSystem(m_loop->path(), "ext2", m_mountPoint, false, readOnly, error)) << error;
  // The open file keeps the mount busy until it is closed after the forced unmount.
  int open = ::open((m_mountPoint + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  // Without force the kernel refuses with EBUSY, and the error carries its message.
  EXPECT_FALSE(UnmountFileSystem(m_mountPoint, false, detached, error));
  EXPECT_EQ(error, "unmount of " + m_mountPoint + ": Device or resource busy");
  // With force the busy file system is detached, and detached reports that.
  EXPECT_TRUE(UnmountFileSystem(m_mountPoint, true, detached, error)) << error;
  EXPECT_TRUE(detached);
  ::close(open);
}

// Every refusal names what was wrong and mounts nothing.
TEST_F(WritableExt2, RefusesUnsafeMountPointsAndDevices) {
  // Builds one of each bad target: a non-empty folder, a link to the mount point, a link on the
  // way to a folder, a plain file, and a link to the loop device.
  const std::string d = m_dir.path();
  ASSERT_EQ(::mkdir((d + "/full").c_str(), 0755), 0);
  std::ofstream(d + "/full/file") << "x";
  ASSERT_EQ(::symlink(m_mountPoint.c_str(), (d + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/real/inner").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/via").c_str()), 0);
  ASSERT_EQ(::symlink(m_loop->path().c_str(), (d + "/devlink").c_str()), 0);
  struct Case {
    std::string device;
    std::string type;
    std::string mountPoint;
    std::string error;
  };
  const std::string dev = m_loop->path();
  // Each case differs from a good mount in one way. ntfs-3g is refused with the host's own
  // message, while squashfs reaches the mount call, and the kernel's EINVAL text shows in the
  // error.
  const Case cases[] = {
      {dev, "ext2", d + "/full", d + "/full: not empty"},
      // The walk opens each folder with O_NOFOLLOW | O_DIRECTORY: a link is not a folder to it.
      {dev, "ext2", d + "/link", d + "/link: Not a directory"},
      {dev, "ext2", d + "/via/inner", d + "/via/inner: Not a directory"},
      {dev, "ext2", d + "/missing", d + "/missing: No such file or directory"},
      {dev, "ext2", d + "/full/file", d + "/full/file: Not a directory"},
      {dev, "ext2", "mnt", "mnt: not an absolute path below /"},
      {dev, "ntfs-3g", m_mountPoint, dev + ": file system \"ntfs-3g\" is not one this host mounts"},
      {m_image, "ext2", m_mountPoint, m_image + ": not a block device"},
      {d + "/devlink", "ext2", m_mountPoint, d + "/devlink: not a block device"},
      {dev, "squashfs", m_mountPoint, "mount of " + dev + " (squashfs) at " + m_mountPoint + ": Invalid argument"},
  };
  for (const Case& c : cases) {
    bool readOnly = false;
    std::string error;
    EXPECT_FALSE(MountFileSystem(c.device, c.type, c.mountPoint, false, readOnly, error)) << c.mountPoint;
    EXPECT_EQ(error, c.error);
  }
  // No case left anything mounted, so unmounting the mount point fails with the host's own message
  // rather than a kernel error.
  bool detached = false;
  std::string error;
  EXPECT_FALSE(UnmountFileSystem(m_mountPoint, false, detached, error));
  EXPECT_EQ(error, "unmount of " + m_mountPoint + ": nothing is mounted there");
}

TEST(LoopDevice, RefusesWhatIsNotAnImageFile) {
  std::string whyNot;
  if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  test::TempDir dir;
  std::string image = dir.path() + "/disc.img";
  test::MakeZeroFile(image, 1 << 20);
  ASSERT_EQ(::symlink(image.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  // A link to a valid image, a FIFO and a folder are all refused with the same message: only a
  // regular file named directly is taken.
  for (const std::string& path : {dir.path() + "/link", dir.path() + "/fifo", dir.path()}) {
    std::string error;
    EXPECT_FALSE(LoopDevice::Attach(path, false, error));
    EXPECT_EQ(error, path + ": not an image file");
  }
}

TEST(LoopDevice, DetachesWhenDestroyed) {
  std::string whyNot;
  if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  test::TempDir dir;
  std::string image = dir.path() + "/disc.img";
  test::MakeZeroFile(image, 1 << 20);
  std::string error;
  std::string node;
  {
    std::unique_ptr<LoopDevice> loop = LoopDevice::Attach(image, false, error);
    ASSERT_TRUE(loop) << error;
    node = loop->path();
    // node is "/dev/" followed by the device name, so dropping its first five characters gives the
    // name used under /sys/block.
    std::string name = node.substr(5);
    // sysfs gives the size in 512-byte sectors: 1 MiB / 512 = 2048.
    EXPECT_EQ(ReadFile("/sys/block/" + name + "/size"), "2048\n");
  }
  // A cleared loop device has no size and no backing file.
  std::string name = node.substr(5);
  // The unique_ptr left its scope above, so its destructor has run before this read.
  EXPECT_EQ(ReadFile("/sys/block/" + name + "/size"), "0\n");
}

// A process killed while its image is attached and mounted leaves neither behind: its mounts go
// with its private namespace, and the loop device then clears itself.
TEST(LoopDevice, KilledHolderLeavesNothingAttached) {
  std::string whyNot;
  if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  test::TempDir dir;
  std::string image = dir.path() + "/ext2.img";
  if (!test::MakeImage(test::ImageKinds()[0], dir.path(), image, whyNot)) GTEST_SKIP() << whyNot;
  std::string mountPoint = dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  // The child reports through this pipe either its loop device path or "failed: " followed by the
  // error.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A namespace of the child's own, as the test main gives every test process.
    std::string error;
    bool readOnly = false;
    std::unique_ptr<LoopDevice> loop;
    // Marking / recursively private keeps the child's mount from propagating into the parent's
    // namespace. If either call fails, the child attaches nothing and reports the failure.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      loop = LoopDevice::Attach(image, false, error);
    std::string said = loop && MountFileSystem(loop->path(), "ext2", mountPoint, false, readOnly, error)
                           ? loop->path()
                           : "failed: " + error;
    // After this write the child waits in pause until the parent's SIGKILL, so the destructor of
    // loop never runs and the cleanup is left to the kernel.
    if (::write(report[1], said.data(), said.size()) < 0) _exit(1);
    ::pause();
    // Reached only if pause returns on some other signal; _exit skips the forked copy's
    // destructors and atexit handlers.
    _exit(0);
  }
  ::close(report[1]);
  // The parent's write end is already closed, so the read sees end of file instead of hanging if
  // the child dies before writing. At most 255 bytes are read, and a failed read gives an empty
  // node.
  char buffer[256] = {};
  ssize_t got = ::read(report[0], buffer, sizeof buffer - 1);
  ::close(report[0]);
  std::string node(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked after the child is reaped, so a failed report still leaves no child behind.
  ASSERT_EQ(node.rfind("/dev/loop", 0), 0u) << node;
  // Nothing of the child's mount shows here.
  EXPECT_FALSE(std::ifstream(mountPoint + "/hello.txt").good());
  // The kernel lets go of the device once the namespace is gone, shortly after the kill.
  std::string size = "/sys/block/" + node.substr(5) + "/size";
  // Polls the sysfs size every 0.05 s on the platform clock for up to 10 s, because the release
  // happens some time after the kill.
  double deadline = platform::clock::Now() + 10;
  while (ReadFile(size) != "0\n" && platform::clock::Now() < deadline) platform::clock::SleepFor(0.05);
  EXPECT_EQ(ReadFile(size), "0\n") << node << " is still attached";
}

}  // namespace
}  // namespace block
