// The kernel's disc mounts made real: each disc's content copied into the root, bind-mounted at
// the mount point, undone at unmount, at shutdown and by the next run after a killed one.
// The test binary runs in a mount namespace of its own; without one the mounting tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "HostFixture.h"
#include "MountNamespace.h"
#include "RealMounts.h"
#include "platform/Log.h"

namespace simhost::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 0, or the errno of creating and writing `path`.
int Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return err;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The small example changer, its discs loaded by hand (no file-system bundles in this root, so
// Disk Arbitration mounts nothing itself).
class RealMountsTest : public HostFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!shelvonx::test::RealMountsPossible(&why)) GTEST_SKIP() << why;
    HostFixture::SetUp();
    ASSERT_TRUE(m_host->kernel().RealMounts());
    AddExample("small-changer.plist");
    fs::create_directories(m_root + "/Volumes");
  }
  // Slot 0 loaded first is disk2 (hfs "Photos", a DVD-ROM); slot 1 then is disk3 with disk3s1
  // (hfs "Alpha") and disk3s2 (msdos "Beta"), both writable. Slot 1 alone is disk2.
  void Load(int slot) {
    ServiceId blockSwitch = Find(cls::kBlockSwitch, kGUID).at(0);
    ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest,
                                                    cf::Int16(static_cast<int16_t>(slot)).get()),
              kSimSuccess);
    Advance(10);
  }
  int Mount(const std::string& point, const std::string& device, const std::string& type, int flags = 0) {
    fs::create_directories(m_root + point);
    return m_host->kernel().Mount(MountEntry{point, device, type, flags, 0});
  }
  // The mount points this process's table shows inside the root, as Mac paths.
  std::vector<std::string> RealMountPoints() const {
    std::string real = fs::canonical(m_root).string();
    std::vector<std::string> out;
    for (const std::string& p : MountPointsInside(m_root)) out.push_back(p.substr(real.size()));
    return out;
  }
  bool IsMounted(const std::string& point) const {
    auto points = RealMountPoints();
    return std::find(points.begin(), points.end(), point) != points.end();
  }
  unsigned long FlagsAt(const std::string& point) const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs((m_root + point).c_str(), &st), 0) << point;
    return st.f_flag;
  }
};

TEST_F(RealMountsTest, ABindMountShowsTheDiscsFilesReadOnlyUnlessWritable) {
  Load(0);
  Load(1);
  struct Case {
    const char* what;
    const char* point;
    const char* device;
    const char* type;
    int flags;
    const char* file;  // of the example's content
    const char* example;
    bool writable;
  } cases[] = {
      {"a disc that cannot be written", "/Volumes/Photos", "/dev/disk2", "hfs", 0, "README.txt",
       "content/photos/README.txt", false},
      {"a writable partition mounted read-only", "/Volumes/Alpha", "/dev/disk3s1", "hfs", kMntRdOnly, "alpha.txt",
       "content/alpha/alpha.txt", false},
      {"a writable partition", "/Volumes/Beta", "/dev/disk3s2", "msdos", kMntNoSuid | kMntNoDev, "beta.txt",
       "content/beta/beta.txt", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Mount(c.point, c.device, c.type, c.flags), 0) << c.what;
    std::optional<MountEntry> top = m_host->kernel().TopMountAt(c.point);
    ASSERT_TRUE(top) << c.what;
    EXPECT_TRUE(top->real) << c.what;
    EXPECT_TRUE(IsMounted(c.point)) << c.what;
    EXPECT_EQ(Read(m_root + c.point + "/" + c.file), Read(Example(c.example))) << c.what;
    EXPECT_EQ(Write(m_root + c.point + "/new.txt", "new"), c.writable ? 0 : EROFS) << c.what;
    unsigned long flags = FlagsAt(c.point);
    EXPECT_EQ((flags & ST_RDONLY) != 0, !c.writable) << c.what;
    EXPECT_EQ((flags & ST_NOSUID) != 0, (c.flags & kMntNoSuid) != 0) << c.what;
    EXPECT_EQ((flags & ST_NODEV) != 0, (c.flags & kMntNoDev) != 0) << c.what;
  }

  // An update makes the read-only mount of the writable partition writable.
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/Alpha", "", "hfs", kMntUpdate, 0}), 0);
  EXPECT_EQ(Write(m_root + "/Volumes/Alpha/new.txt", "new"), 0);
  // The medium decides: a disc that cannot be written stays read-only whatever the update asks.
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/Photos", "", "hfs", kMntUpdate, 0}), 0);
  EXPECT_EQ(Write(m_root + "/Volumes/Photos/new.txt", "new"), EROFS);

  // The overlay over a real mount is recorded only; unmounting takes it first, then the disc's.
  std::string error;
  fs::create_directories(m_root + "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext");
  ASSERT_TRUE(m_host->kernel().LoadExtension("/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext", error));
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/Beta", "/Volumes/Beta", kOverlayFSType, 0, 0}), 0);
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Beta")->real);
  EXPECT_EQ(m_host->kernel().Unmount("/Volumes/Beta", 0), 0);
  EXPECT_TRUE(IsMounted("/Volumes/Beta"));

  for (const Case& c : cases) {
    EXPECT_EQ(m_host->kernel().Unmount(c.point, 0), 0) << c.what;
    EXPECT_FALSE(IsMounted(c.point)) << c.what;
    EXPECT_TRUE(Names(m_root + c.point).empty()) << c.what << ": the bare mount point again";
  }
  EXPECT_TRUE(RealMountPoints().empty());
}

TEST_F(RealMountsTest, AWriteToAWritableDiscStaysWithTheDiscNotWithTheExample) {
  Load(1);
  ASSERT_EQ(Mount("/Volumes/Beta", "/dev/disk2s2", "msdos"), 0);
  ASSERT_EQ(Write(m_root + "/Volumes/Beta/kept.txt", "kept"), 0);
  ASSERT_EQ(m_host->kernel().Unmount("/Volumes/Beta", 0), 0);
  EXPECT_FALSE(fs::exists(m_root + "/Volumes/Beta/kept.txt"));
  ASSERT_EQ(Mount("/Volumes/Beta", "/dev/disk2s2", "msdos"), 0);
  EXPECT_EQ(Read(m_root + "/Volumes/Beta/kept.txt"), "kept") << "after unmount and remount";

  // A new host on the same root (the host process restarted): the disc keeps its files.
  m_host.reset();
  EXPECT_TRUE(RealMountPoints().empty()) << "the host undid its mounts";
  m_host = std::make_unique<Host>(m_root, true);
  AddExample("small-changer.plist");
  Load(1);
  ASSERT_EQ(Mount("/Volumes/Beta", "/dev/disk2s2", "msdos"), 0);
  EXPECT_EQ(Read(m_root + "/Volumes/Beta/kept.txt"), "kept") << "after a host restart";
  EXPECT_EQ(Names(m_root + "/Volumes/Beta"), (std::set<std::string>{"beta.txt", "kept.txt"}));
  EXPECT_EQ(Names(Example("content/beta")), std::set<std::string>{"beta.txt"}) << "the example is never written";
}

TEST_F(RealMountsTest, AFormatEmptiesTheDisc) {
  Load(1);
  ASSERT_EQ(Mount("/Volumes/Alpha", "/dev/disk2s1", "hfs"), 0);
  ASSERT_EQ(Write(m_root + "/Volumes/Alpha/old.txt", "old"), 0);
  ASSERT_EQ(m_host->kernel().Unmount("/Volumes/Alpha", 0), 0);
  std::string error;
  ASSERT_EQ(m_host->kernel().FormatMedium("disk2s1", "hfs", "Fresh", error), 0) << error;
  ASSERT_EQ(Mount("/Volumes/Alpha", "/dev/disk2s1", "hfs"), 0);
  EXPECT_TRUE(Names(m_root + "/Volumes/Alpha").empty());
  EXPECT_EQ(Write(m_root + "/Volumes/Alpha/fresh.txt", "fresh"), 0);
  EXPECT_EQ(Names(Example("content/alpha")), std::set<std::string>{"alpha.txt"});
}

TEST_F(RealMountsTest, ABusyMountIsRefusedOrDetachedAndShutdownLeavesNoMountInTheRoot) {
  Load(0);
  Load(1);
  platform::log::Capture log;
  ASSERT_EQ(Mount("/Volumes/Photos", "/dev/disk2", "hfs"), 0);
  int busy = ::open((m_root + "/Volumes/Photos/README.txt").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  EXPECT_EQ(m_host->kernel().Unmount("/Volumes/Photos", 0), EBUSY) << "Linux says it is in use";
  EXPECT_TRUE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  EXPECT_TRUE(IsMounted("/Volumes/Photos"));
  EXPECT_EQ(m_host->kernel().Unmount("/Volumes/Photos", kMntForce), 0);
  EXPECT_TRUE(log.Contains("kernel: /Volumes/Photos was busy: detached"));
  EXPECT_FALSE(IsMounted("/Volumes/Photos"));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  char byte = 0;
  EXPECT_EQ(::read(busy, &byte, 1), 1) << "its user keeps what it opened";
  ::close(busy);

  ASSERT_EQ(Mount("/Volumes/Photos", "/dev/disk2", "hfs"), 0);
  ASSERT_EQ(Mount("/Volumes/Alpha", "/dev/disk3s1", "hfs"), 0);
  busy = ::open((m_root + "/Volumes/Alpha/alpha.txt").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  m_host->Shutdown();
  EXPECT_TRUE(RealMountPoints().empty());
  EXPECT_TRUE(m_host->kernel().Mounts().empty());
  EXPECT_TRUE(log.Contains("kernel: detached the busy mount at /Volumes/Alpha"));
  EXPECT_TRUE(log.Contains("kernel: unmounted /Volumes/Photos"));
  ::close(busy);
}

TEST_F(RealMountsTest, ARunAfterAKilledOneClearsTheMountsLeftInItsRoot) {
  // What a killed run leaves: mounts in the root, one inside another, two stacked; and a mount
  // outside the root, which is none of this host's business.
  std::string source = m_root + "/var/db/simhost/discs/left";
  fs::create_directories(source + "/Inner");
  for (const char* dir : {"/Volumes/Stale", "/Volumes/Twice"}) fs::create_directories(m_root + dir);
  std::string outside = MakeTempRoot();
  auto bind = [](const std::string& from, const std::string& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  ASSERT_TRUE(bind(source, m_root + "/Volumes/Stale"));
  ASSERT_TRUE(bind(source, m_root + "/Volumes/Stale/Inner"));
  ASSERT_TRUE(bind(source, m_root + "/Volumes/Twice"));
  ASSERT_TRUE(bind(source, m_root + "/Volumes/Twice"));
  ASSERT_TRUE(bind(source, outside + "/dev"));
  ASSERT_EQ(RealMountPoints().size(), 3u);
  // A folder with something in it, and a link to an empty folder: neither is a leftover mount point.
  fs::create_directories(m_root + "/Volumes/Kept");
  std::ofstream(m_root + "/Volumes/Kept/note") << "mine";
  fs::create_directories(m_root + "/Empty");
  fs::create_directory_symlink(m_root + "/Empty", m_root + "/Volumes/Link");

  platform::log::Capture log;
  m_host->ClearCrashedRun();
  EXPECT_TRUE(RealMountPoints().empty());
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"cleared the mount at /Volumes/Stale/Inner left by an earlier run",
                                      "cleared the mount at /Volumes/Twice left by an earlier run",
                                      "cleared the mount at /Volumes/Stale left by an earlier run"}));
  // The emptied mount points go too, so that the next volumes get their own names again.
  std::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"removed the mount point /Volumes/Stale left by an earlier run",
                                      "removed the mount point /Volumes/Twice left by an earlier run"}));
  EXPECT_TRUE(fs::exists(m_root + "/Volumes/Kept/note"));
  EXPECT_TRUE(fs::is_symlink(m_root + "/Volumes/Link"));
  EXPECT_TRUE(fs::exists(m_root + "/Empty"));
  EXPECT_EQ(MountPointsInside(outside).size(), 1u) << "outside the root: left alone";
  EXPECT_EQ(::umount2((outside + "/dev").c_str(), 0), 0);
  fs::remove_all(outside);
}

TEST_F(RealMountsTest, APlantedLinkIsNeverMountedOn) {
  Load(0);
  fs::create_directories(m_root + "/Volumes/Target");
  fs::create_directories(m_root + "/Elsewhere/Inside");
  fs::create_symlink(m_root + "/Volumes/Target", m_root + "/Volumes/Link");
  fs::create_symlink(m_root + "/Elsewhere", m_root + "/Volumes/Via");
  for (const char* point : {"/Volumes/Link", "/Volumes/Via/Inside"}) {
    EXPECT_EQ(m_host->kernel().Mount(MountEntry{point, "/dev/disk2", "hfs", 0, 0}), ENOENT) << point;
    EXPECT_FALSE(m_host->kernel().TopMountAt(point)) << point;
  }
  EXPECT_TRUE(RealMountPoints().empty());

  // A link put in place after the kernel's checks: the walk right before mounting refuses it.
  std::string content = ContentCopy(kGUID, 0, 0).substr(m_root.size() + 1);
  for (const char* target : {"Volumes/Link", "Volumes/Via/Inside"}) {
    int err = BindMountBeneath(m_root, content, target, 0);
    EXPECT_TRUE(err == ENOTDIR || err == ELOOP) << target << ": " << std::strerror(err);
  }
  EXPECT_EQ(BindMountBeneath(m_root, content, "Volumes/../Volumes/Target", 0), EINVAL);
  EXPECT_TRUE(RealMountPoints().empty());
  EXPECT_TRUE(Names(m_root + "/Volumes/Target").empty());
}

// The host's content copies, which need no mounting.
class DiscContentTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    m_source = m_root + "/example";
    fs::create_directories(m_source + "/Folder/Deeper");
    std::ofstream(m_source + "/file.txt") << "file";
    std::ofstream(m_source + "/Folder/Deeper/deep.txt") << "deep";
    std::ofstream(m_root + "/secret") << "secret";
    fs::create_symlink(m_root + "/secret", m_source + "/link-to-file");
    fs::create_symlink(m_root, m_source + "/Folder/link-to-folder");
    ASSERT_EQ(::mkfifo((m_source + "/fifo").c_str(), 0644), 0);
  }
  std::string m_source;
};

TEST_F(DiscContentTest, CopiesRegularFilesAndFoldersOnlyAndKeepsAnExistingCopy) {
  std::string copy = ContentCopy(kGUID, 2, 1);
  std::vector<std::string> skipped;
  std::string error;
  ASSERT_TRUE(MakeDiscContent(m_root, copy, m_source, false, CopyLimits{}, skipped, error)) << error;
  EXPECT_EQ(Names(copy), (std::set<std::string>{"Folder", "file.txt"}));
  EXPECT_EQ(Names(copy + "/Folder"), std::set<std::string>{"Deeper"});
  EXPECT_EQ(Read(copy + "/Folder/Deeper/deep.txt"), "deep");
  EXPECT_EQ(skipped, (std::vector<std::string>{"Folder/link-to-folder", "fifo", "link-to-file"}));
  EXPECT_EQ(Names(fs::path(copy).parent_path()), std::set<std::string>{"1"}) << "no partial copy left";

  // The copy is the disc's data: kept, unless a new disc replaces it.
  std::ofstream(copy + "/written.txt") << "written";
  ASSERT_TRUE(MakeDiscContent(m_root, copy, m_source, false, CopyLimits{}, skipped, error)) << error;
  EXPECT_TRUE(fs::exists(copy + "/written.txt"));
  ASSERT_TRUE(MakeDiscContent(m_root, copy, m_source, true, CopyLimits{}, skipped, error)) << error;
  EXPECT_FALSE(fs::exists(copy + "/written.txt"));
  EXPECT_TRUE(fs::exists(copy + "/file.txt"));

  // No content: an empty folder.
  std::string none = ContentCopy(kGUID, 2, 0);
  ASSERT_TRUE(MakeDiscContent(m_root, none, "", false, CopyLimits{}, skipped, error)) << error;
  EXPECT_TRUE(IsEmptyFolder(none));
}

TEST_F(DiscContentTest, RefusesContentBeyondItsBoundsAndPlacesOutsideTheContentFolder) {
  struct Case {
    const char* what;
    CopyLimits limits;
    const char* error;
  } cases[] = {
      {"too many bytes", {7, 100, 8}, "more than 7 bytes"},
      {"too many items", {1000, 3, 8}, "more than 3 files and folders"},
      {"too deep", {1000, 100, 1}, "folders nested more than 1 deep"},
  };
  std::string copy = ContentCopy(kGUID, 0, 1);
  for (const Case& c : cases) {
    std::vector<std::string> skipped;
    std::string error;
    EXPECT_FALSE(MakeDiscContent(m_root, copy, m_source, false, c.limits, skipped, error)) << c.what;
    EXPECT_EQ(error, "cannot copy the content " + m_source + ": " + c.error) << c.what;
    EXPECT_TRUE(Names(fs::path(copy).parent_path()).empty()) << c.what << ": nothing left";
  }
  std::vector<std::string> skipped;
  std::string error;
  EXPECT_FALSE(MakeDiscContent(m_root, m_root + "/Volumes/X", m_source, false, CopyLimits{}, skipped, error));
  EXPECT_EQ(error, m_root + "/Volumes/X is not a disc's content folder");
  // A link planted on the way to the content folder is not followed.
  fs::create_directories(m_root + "/var/db/simhost/discs");
  fs::create_directories(m_root + "/elsewhere");
  fs::create_symlink(m_root + "/elsewhere", m_root + "/var/db/simhost/discs/" + FormatGUID(kGUID + 1));
  EXPECT_FALSE(MakeDiscContent(m_root, ContentCopy(kGUID + 1, 0, 1), m_source, false, CopyLimits{}, skipped, error));
  EXPECT_TRUE(Names(m_root + "/elsewhere").empty());
}

TEST_F(DiscContentTest, ADiscPutInAtRunTimeGetsAFreshCopy) {
  Changer& changer = AddExample("small-changer.plist");
  // What an earlier disc of slot 2 left in the root is not the new disc's data.
  std::string copy = ContentCopy(kGUID, 2, 1);
  fs::create_directories(copy);
  std::ofstream(copy + "/earlier.txt") << "earlier";
  DiscSpec disc;
  disc.mediaType = "DVD-RAM";
  disc.partitions.push_back(PartitionSpec{1, "hfs", "Inserted", true, m_source});
  int slot = -1;
  std::string error;
  ASSERT_TRUE(changer.Insert(2, disc, slot, error)) << error;
  EXPECT_EQ(Names(copy), (std::set<std::string>{"Folder", "file.txt"}));

  // Content that cannot be copied: the disc does not go in.
  ASSERT_TRUE(changer.Remove(2, error)) << error;
  disc.partitions[0].content = m_root + "/no-such-folder";
  EXPECT_FALSE(changer.Insert(2, disc, slot, error));
  EXPECT_EQ(error, "changer " + FormatGUID(kGUID) + " storage element 2: cannot copy the content " + m_root +
                       "/no-such-folder: cannot open it: No such file or directory");
  std::string other;
  EXPECT_FALSE(changer.Remove(2, other)) << "the slot stayed empty";
}

// A host that does not mount: everything is recorded as before, and the reason is logged.
class RecordedMountsTest : public HostFixture {
 protected:
  bool RealMounts() const override { return false; }
};

TEST_F(RecordedMountsTest, EveryMountIsRecordedWhenMountingIsOff) {
  platform::log::Capture log;
  m_host = std::make_unique<Host>(m_root, false);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"kernel: disc mounts are recorded only (turned off)"});
  EXPECT_FALSE(m_host->kernel().RealMounts());
  AddExample("small-changer.plist");
  ServiceId blockSwitch = Find(cls::kBlockSwitch, kGUID).at(0);
  ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(0).get()), kSimSuccess);
  Advance(10);
  fs::create_directories(m_root + "/Volumes/Photos");
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/Photos", "/dev/disk2", "hfs", 0, 0}), 0);
  std::optional<MountEntry> top = m_host->kernel().TopMountAt("/Volumes/Photos");
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->real);
  EXPECT_EQ(top->flags, kMntRdOnly);
  EXPECT_TRUE(Names(m_root + "/Volumes/Photos").empty()) << "nothing mounted";
  EXPECT_TRUE(MountPointsInside(m_root).empty());
  EXPECT_TRUE(fs::exists(ContentCopy(kGUID, 0, 0) + "/README.txt")) << "the disc's content is in the root all the same";
  EXPECT_EQ(m_host->kernel().Unmount("/Volumes/Photos", 0), 0);
}

}  // namespace
}  // namespace simhost::test
