// The kernel's mount table, type table, extensions and formats: in the model, and through the
// platform's mount(2), unmount(2) and sysctl as a process of the root calls them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "HostFixture.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/BSD.h"

namespace simhost::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;
constexpr const char* kChangerKext = "/System/Library/Extensions/TavrinChangerFileSystem.kext";
constexpr const char* kOverlayKext = "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext";

// Creates both extension folders under the given root; LoadExtension finds an extension only if
// its folder is in the root, as the last check of ExtensionsAddTheChangerTypesOnce shows after the
// overlay's folder is removed.
void MakeKextFolders(const std::string& root) {
  for (const char* kext : {kChangerKext, kOverlayKext}) fs::create_directories(root + kext);
}

// The fixture builds every path the mount cases rely on: plain mount points, a link to a mount
// point, a link on the way to a directory, a regular file, a FIFO and a link under /dev, and five
// media with different file systems and writability.
class KernelTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    for (const char* dir : {"A", "B", "C", "Taken"}) fs::create_directories(m_root + "/Volumes/" + dir);
    // Link points at a real directory, so a refusal of Link can only come from the link itself.
    fs::create_symlink(m_root + "/Volumes/A", m_root + "/Volumes/Link");
    fs::create_directories(m_root + "/Volumes/Elsewhere");
    // LinkedDir/Inside resolves to an existing directory, but the path passes through a link on
    // the way.
    fs::create_symlink(m_root + "/Volumes/Elsewhere", m_root + "/Volumes/LinkedDir");
    fs::create_directories(m_root + "/Volumes/Elsewhere/Inside");
    std::ofstream(m_root + "/Volumes/File") << "not a directory";
    // The FIFO exists under /dev without being a device node written by the host, so the mount
    // cases can check that the type of the node is looked at.
    ASSERT_EQ(::mkfifo((m_root + "/dev/disk8").c_str(), 0644), 0);
    // disk5 is a link to disk6, a real node, so following the link would find a valid medium.
    fs::create_symlink(m_root + "/dev/disk6", m_root + "/dev/disk5");
    MakeKextFolders(m_root);
    // disk2 is mounted at Taken by the first test; disk3 cannot be written; disk4 has no file
    // system; disk6 serves most cases; disk7 is kept for the mount on "/".
    Node("disk2", "hfs", true);
    Node("disk3", "cd9660", false);
    Node("disk4", "", true);
    Node("disk6", "hfs", true);
    Node("disk7", "hfs", true);
  }
  // Writes the /dev nodes of one whole medium, with the BSD name used again as the volume name. An
  // ASSERT failure inside this void helper returns only from Node, and SetUp goes on.
  void Node(const char* bsd, const char* fileSystem, bool writable) {
    MediumInfo m;
    m.bsdName = bsd;
    m.whole = true;
    m.fileSystem = fileSystem;
    m.volumeName = bsd;
    m.writable = writable;
    ASSERT_TRUE(m_host->WriteDevNodes(m, kGUID, 0));
  }
  Kernel& K() { return m_host->kernel(); }
  // The braces follow MountEntry's field order: point, device, type, flags, and a last field left
  // at 0.
  static MountEntry Entry(const char* type, const char* point, const char* device, int flags = 0) {
    return MountEntry{point, device, type, flags, 0};
  }
};

TEST_F(KernelTest, MountChecksItsPointTypeAndDevice) {
  // disk2 at Taken must already be mounted before the cases run, because "a taken mount point" and
  // "a device mounted elsewhere" depend on it, and the update at the end changes this mount.
  ASSERT_EQ(K().Mount(Entry("hfs", "/Volumes/Taken", "/dev/disk2")), 0);
  struct Case {
    const char* what;
    MountEntry entry;
    int error;
    const char* recordedAt;  // where a mount that succeeds is recorded
    // The cd9660 case asks for no flags, yet kMntRdOnly is expected, because disk3 was written as
    // not writable.
    int recordedFlags;
  } cases[] = {
      {"a disc's own file system", Entry("hfs", "/Volumes/A", "/dev/disk6", kMntNoSuid), 0, "/Volumes/A", kMntNoSuid},
      {"a medium that cannot be written mounts read-only", Entry("cd9660", "/Volumes/A/../B/", "/dev/disk3"), 0,
       "/Volumes/B", kMntRdOnly},
      {"no such mount point", Entry("hfs", "/Volumes/None", "/dev/disk6"), ENOENT, nullptr, 0},
      {"a link as the mount point", Entry("hfs", "/Volumes/Link", "/dev/disk6"), ENOENT, nullptr, 0},
      {"a link on the way to it", Entry("hfs", "/Volumes/LinkedDir/Inside", "/dev/disk6"), ENOENT, nullptr, 0},
      {"a file as the mount point", Entry("hfs", "/Volumes/File", "/dev/disk6"), ENOENT, nullptr, 0},
      {"a relative mount point", Entry("hfs", "Volumes/A", "/dev/disk6"), ENOENT, nullptr, 0},
      {"no way above the root", Entry("hfs", "/../../../Volumes/../..", "/dev/disk6"), EBUSY, nullptr, 0},
      {"an unknown type", Entry("zfs", "/Volumes/A", "/dev/disk6"), ENODEV, nullptr, 0},
      {"a changer type before its extension", Entry("TChangerFS", "/Volumes/A", "/dev/disk9"), ENODEV, nullptr, 0},
      {"a taken mount point", Entry("hfs", "/Volumes/Taken", "/dev/disk6"), EBUSY, nullptr, 0},
      {"a device mounted elsewhere", Entry("hfs", "/Volumes/C", "/dev/disk2"), EBUSY, nullptr, 0},
      {"a medium of another file system", Entry("hfs", "/Volumes/C", "/dev/disk3"), EINVAL, nullptr, 0},
      {"a medium without a file system", Entry("hfs", "/Volumes/C", "/dev/disk4"), EINVAL, nullptr, 0},
      {"no such device", Entry("hfs", "/Volumes/C", "/dev/disk9"), ENOENT, nullptr, 0},
      {"a device that is no /dev path", Entry("hfs", "/Volumes/C", "disk6"), ENOENT, nullptr, 0},
      {"a device path that leaves /dev", Entry("hfs", "/Volumes/C", "/dev/../dev/disk6"), ENOENT, nullptr, 0},
      {"a FIFO planted as a device", Entry("hfs", "/Volumes/C", "/dev/disk8"), ENOENT, nullptr, 0},
      {"a link planted as a device", Entry("hfs", "/Volumes/C", "/dev/disk5"), ENOENT, nullptr, 0},
      {"an update of nothing", Entry("hfs", "/Volumes/C", "/dev/disk6", kMntUpdate), EINVAL, nullptr, 0},
      {"an update of another type", Entry("cd9660", "/Volumes/Taken", "", kMntUpdate), EINVAL, nullptr, 0},
  };
  // The root's own directory "/" would be a mount point of the root: a mount there finds it taken.
  ASSERT_EQ(K().Mount(Entry("hfs", "/", "/dev/disk7")), 0);
  // Cases run in order. Each mount that succeeds is unmounted at once, which frees both its point
  // and disk6 again; otherwise every later case on disk6 would fail with EBUSY for the device and
  // not for the reason it tests.
  for (const Case& c : cases) {
    EXPECT_EQ(K().Mount(c.entry), c.error) << c.what;
    if (!c.recordedAt) continue;
    // A point written as "/Volumes/A/../B/" is looked up as "/Volumes/B", so the recorded path is
    // the normalised one.
    std::optional<MountEntry> top = K().TopMountAt(c.recordedAt);
    ASSERT_TRUE(top) << c.what;
    EXPECT_EQ(top->flags, c.recordedFlags) << c.what;
    EXPECT_EQ(K().Unmount(c.recordedAt, 0), 0) << c.what;
  }
  // Removing the mount on "/" leaves only the disk2 mount at Taken, which the size check below
  // depends on.
  EXPECT_EQ(K().Unmount("/", 0), 0);

  // An update changes the flags of the mount there, and only of that one.
  EXPECT_EQ(K().Mount(Entry("hfs", "/Volumes/Taken", "", kMntUpdate | kMntNoDev)), 0);
  // The update named no device, yet the mount keeps /dev/disk2. Its flags, 0 before, are now
  // exactly kMntNoDev.
  ASSERT_EQ(K().Mounts().size(), 1u);
  EXPECT_EQ(K().Mounts()[0].flags, kMntNoDev);
  EXPECT_EQ(K().Mounts()[0].device, "/dev/disk2");
}

TEST_F(KernelTest, UnmountTakesTheTopmostMountAndHonoursTheKnobs) {
  std::string error;
  // TCOverlayFS is not a built-in type, so the overlay extension must be loaded before an overlay
  // can be mounted.
  ASSERT_TRUE(K().LoadExtension(kOverlayKext, error)) << error;
  ASSERT_EQ(K().Mount(Entry("hfs", "/Volumes/A", "/dev/disk2")), 0);
  // The overlay uses the mount point itself as its device and stacks on top of the hfs mount,
  // which gives two mounts at one point.
  ASSERT_EQ(K().Mount(Entry("TCOverlayFS", "/Volumes/A", "/Volumes/A")), 0) << "an overlay covers a mount";
  EXPECT_EQ(K().Unmount("/Volumes/B", 0), EINVAL) << "nothing mounted there";

  // With unmount-busy set, a plain unmount fails and both mounts stay in the table.
  ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanTrue, error)) << error;
  EXPECT_EQ(K().Unmount("/Volumes/A", 0), EBUSY);
  EXPECT_EQ(K().Mounts().size(), 2u);
  // kMntForce gets past the busy knob. The trailing slash is normalised, and only the topmost
  // mount, the overlay, is removed.
  EXPECT_EQ(K().Unmount("/Volumes/A/", kMntForce), 0);
  ASSERT_TRUE(K().TopMountAt("/Volumes/A"));
  EXPECT_EQ(K().TopMountAt("/Volumes/A")->fsType, "hfs") << "the overlay went first";
  ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanFalse, error)) << error;
  EXPECT_EQ(K().Unmount("/Volumes/A", 0), 0);
  EXPECT_TRUE(K().Mounts().empty());

  // mount-eio makes an otherwise valid mount fail with EIO. Clearing the knob lets the same mount
  // succeed.
  ASSERT_TRUE(m_host->SetHostKnob("mount-eio", kCFBooleanTrue, error)) << error;
  EXPECT_EQ(K().Mount(Entry("hfs", "/Volumes/A", "/dev/disk2")), EIO);
  ASSERT_TRUE(m_host->SetHostKnob("mount-eio", kCFBooleanFalse, error)) << error;
  ASSERT_EQ(K().Mount(Entry("hfs", "/Volumes/A", "/dev/disk2")), 0);
  // overlay-refused fails only the overlay with EPERM; the hfs mount underneath stays, so the
  // table still holds one entry.
  ASSERT_TRUE(m_host->SetHostKnob("overlay-refused", kCFBooleanTrue, error)) << error;
  EXPECT_EQ(K().Mount(Entry("TCOverlayFS", "/Volumes/A", "/Volumes/A")), EPERM);
  EXPECT_EQ(K().Mounts().size(), 1u);
}

TEST_F(KernelTest, ExtensionsAddTheChangerTypesOnce) {
  // The built-in types are listed in this order, and the comparison depends on that order.
  std::vector<std::string> builtIn = {"ufs", "nfs", "hfs", "cd9660", "udf", "msdos"};
  EXPECT_EQ(K().FileSystemTypes(), builtIn);
  std::string error;
  // A path with no folder under the root fails with a message that names the path.
  EXPECT_FALSE(K().LoadExtension("/System/Library/Extensions/Other.kext", error));
  EXPECT_EQ(error, "no kernel extension at /System/Library/Extensions/Other.kext");
  // When the kextload-fails knob is set, the folder exists but the load is refused, and the type
  // list must stay unchanged.
  ASSERT_TRUE(m_host->SetHostKnob("kextload-fails", kCFBooleanTrue, error)) << error;
  EXPECT_FALSE(K().LoadExtension(kChangerKext, error));
  EXPECT_EQ(error, std::string("the kernel refused ") + kChangerKext);
  ASSERT_TRUE(m_host->SetHostKnob("kextload-fails", kCFBooleanFalse, error)) << error;
  EXPECT_EQ(K().FileSystemTypes(), builtIn);

  EXPECT_TRUE(K().LoadExtension(kChangerKext, error)) << error;
  // This path normalises to the same extension that is already loaded, so it succeeds without
  // adding TChangerFS a second time.
  EXPECT_TRUE(K().LoadExtension(std::string("/System/Library/Extensions/../Extensions/") +
                                    "TavrinChangerFileSystem.kext", error)) << error;
  builtIn.push_back("TChangerFS");
  EXPECT_EQ(K().FileSystemTypes(), builtIn);

  // An extension whose folder is not in the root does not load.
  fs::remove_all(m_root + kOverlayKext);
  EXPECT_FALSE(K().LoadExtension(kOverlayKext, error));
  EXPECT_EQ(K().FileSystemTypes(), builtIn);
}

// A disc in a drive, formatted: the /dev node, the IOMedia and the slot all show the new file
// system; the example's content directory is left as it was.
class FormatTest : public HostFixture {
 protected:
  // The example changer uses kGUID. /Volumes/Alpha is the mount point that
  // RefusesWhatCannotBeFormatted mounts disk2s1 on.
  void SetUp() override {
    HostFixture::SetUp();
    m_changer = &AddExample("small-changer.plist");
    fs::create_directories(m_root + "/Volumes/Alpha");
  }
  // Asks the block switch to mount the given storage element, then advances by 10 so the load can
  // finish before the test looks at nodes or media.
  void Load(int slot) {
    ServiceId blockSwitch = Find(cls::kBlockSwitch, kGUID).at(0);
    ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(static_cast<int16_t>(slot)).get()),
              kSimSuccess);
    Advance(10);
  }
  // Returns 0 unless exactly one medium has this BSD name, so a missing or duplicated medium never
  // stands in for the one asked about.
  ServiceId Medium(const char* bsd) {
    auto m = cf::Dict();
    cf::Set(m.get(), "BSD Name", bsd);
    std::vector<ServiceId> found = m_host->registry().Match(m.get());
    return found.size() == 1 ? found[0] : 0;
  }
  // Slot numbers index the description's "Slots" array directly, so slot 3 reads element 3.
  CFDictionaryRef SlotOf(CFDictionaryRef description, int slot) {
    CFArrayRef slots = cf::GetArray(description, "Slots");
    return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(slots, slot));
  }
  Changer* m_changer = nullptr;
};

TEST_F(FormatTest, RewritesTheMediumAndLaterLoadsKeepIt) {
  // Slot 1 puts disk2 in a drive, with partitions disk2s1 and disk2s2.
  Load(1);
  std::string error;
  EXPECT_EQ(m_host->kernel().FormatMedium("disk2s1", "msdos", "BACKUP 002", error), 0) << error;
  CFRef<CFDictionaryRef> node = m_host->ReadDevNode("disk2s1");
  ASSERT_TRUE(node);
  EXPECT_EQ(cf::GetString(node.get(), "File System"), "msdos");
  EXPECT_EQ(cf::GetString(node.get(), "Volume Name"), "BACKUP 002");
  // After the format, the node's content points at the slot's copy for partition 1, and that copy
  // holds no files. The example's own content folder keeps its files.
  EXPECT_EQ(cf::GetString(node.get(), "Content"), ContentCopy(kGUID, 1, 1));
  EXPECT_TRUE(IsEmptyFolder(ContentCopy(kGUID, 1, 1))) << "no files";
  EXPECT_EQ(cf::GetString(node.get(), "Content Hint"), "DOS_FAT_32");
  // The IOMedia's Content Hint follows the new file system, just as the dev node's does.
  EXPECT_TRUE(CFEqual(Prop(Medium("disk2s1"), "Content Hint").get(), cf::Str("DOS_FAT_32").get()));
  EXPECT_TRUE(fs::exists(Example("content/alpha"))) << "the example's files are never touched";

  // Ejected and loaded again: the slot's disc is the formatted one.
  EXPECT_EQ(m_host->EjectDisk("disk2"), kSimSuccess);
  Advance(10);
  Load(1);
  node = m_host->ReadDevNode("disk2s1");
  ASSERT_TRUE(node);
  EXPECT_EQ(cf::GetString(node.get(), "File System"), "msdos");
  EXPECT_EQ(cf::GetString(node.get(), "Volume Name"), "BACKUP 002");
  EXPECT_EQ(cf::GetString(node.get(), "Content"), ContentCopy(kGUID, 1, 1));
  EXPECT_TRUE(IsEmptyFolder(ContentCopy(kGUID, 1, 1)));
  // Only disk2s1 was formatted: disk2s2 keeps its volume name and its content copy's files.
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s2").get(), "Volume Name"), "Beta") << "only that partition";
  EXPECT_TRUE(fs::exists(ContentCopy(kGUID, 1, 2) + "/beta.txt")) << "only that partition";
}

TEST_F(FormatTest, ABlankDiscFormattedAsAWholeCarriesItsFileSystem) {
  // Slot 3 holds a blank disc, and disk2 is formatted as a whole disc.
  Load(3);
  std::string error;
  EXPECT_EQ(m_host->kernel().FormatMedium("disk2", "hfs", "Backup 004", error), 0) << error;
  CFRef<CFDictionaryRef> description = m_changer->Describe();
  CFDictionaryRef slot = SlotOf(description.get(), 3);
  // Afterwards the changer's description shows the slot as not blank, with a single partition at
  // slice 0 that carries the new file system and volume name.
  EXPECT_EQ(cf::GetBool(slot, "Blank"), false);
  CFArrayRef parts = cf::GetArray(slot, "Partitions");
  ASSERT_TRUE(parts && CFArrayGetCount(parts) == 1);
  auto part = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parts, 0));
  EXPECT_EQ(cf::GetInt(part, "Slice"), 0) << "the whole disc carries it";
  EXPECT_EQ(cf::GetString(part, "File System"), "hfs");
  EXPECT_EQ(cf::GetString(part, "Volume Name"), "Backup 004");
  EXPECT_TRUE(CFEqual(Prop(Medium("disk2"), "Content Hint").get(), cf::Str("Apple_HFS").get()));
  EXPECT_TRUE(CFEqual(Prop(Medium("disk2"), kChangerDiscProperty).get(), kCFBooleanTrue));
}

TEST_F(FormatTest, RefusesWhatCannotBeFormatted) {
  Load(1);
  std::string error;
  // disk2s1 is mounted so that the EBUSY case finds it in use.
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/Alpha", "/dev/disk2s1", "hfs", 0, 0}), 0);
  struct Case {
    const char* bsd;
    const char* knob;
    int error;
    const char* text;
  } cases[] = {
      {"disk9", nullptr, ENOENT, "no disc medium /dev/disk9"},
      {"disk2s1", nullptr, EBUSY, "/dev/disk2s1 is mounted"},
      {"disk2", nullptr, EINVAL, "/dev/disk2 holds partitions"},
      {"disk2s2", "newfs-fails", EIO, "cannot write to /dev/disk2s2"},
  };
  // The newfs-fails knob is set just before its own case and is not cleared inside the loop; this
  // is harmless because that case comes last.
  for (const Case& c : cases) {
    if (c.knob) {
      ASSERT_TRUE(m_host->SetHostKnob(c.knob, kCFBooleanTrue, error)) << error;
    }
    EXPECT_EQ(m_host->kernel().FormatMedium(c.bsd, "hfs", "X", error), c.error) << c.bsd;
    EXPECT_EQ(error, c.text) << c.bsd;
  }
  // The failed format leaves disk2s2's volume name as it was.
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s2").get(), "Volume Name"), "Beta") << "left as it was";
  ASSERT_TRUE(m_host->SetHostKnob("newfs-fails", kCFBooleanFalse, error)) << error;

  // A disc that cannot be written.
  EXPECT_EQ(m_host->kernel().Unmount("/Volumes/Alpha", 0), 0);
  EXPECT_EQ(m_host->EjectDisk("disk2"), kSimSuccess);
  Advance(10);
  Load(0);
  EXPECT_EQ(m_host->kernel().FormatMedium("disk2", "hfs", "X", error), EROFS);
  EXPECT_EQ(error, "/dev/disk2 cannot be written");
}

// Through the platform: the calls a process of the root makes.
class KernelCallsTest : public ClientFixture {
 protected:
  // One writable hfs medium, disk2, with both extension folders in place so that the sysctl test
  // can load them.
  void SetUp() override {
    ClientFixture::SetUp();
    fs::create_directories(m_root + "/Volumes/A");
    MakeKextFolders(m_root);
    MediumInfo m;
    m.bsdName = "disk2";
    m.whole = true;
    m.fileSystem = "hfs";
    m.writable = true;
    ASSERT_TRUE(m_host->WriteDevNodes(m, kGUID, 0));
  }
  // The kernel's types as a file-system tool reads them: the count, then each type's entry.
  std::vector<std::string> TypesBySysctl() {
    // The count query passes only three names. The fourth element is filled with 0 and is not
    // read.
    int mib[4] = {bsd::CTL_VFS, bsd::VFS_GENERIC, bsd::VFS_MAXTYPENUM, 0};
    int count = 0;
    size_t size = sizeof count;
    EXPECT_EQ(bsd::sysctl(mib, 3, &count, &size, nullptr, 0), 0) << std::strerror(errno);
    std::vector<std::string> out;
    for (int n = 0; n < count; ++n) {
      int conf[4] = {bsd::CTL_VFS, bsd::VFS_GENERIC, bsd::VFS_CONF, n};
      bsd::vfsconf vfc{};
      size = sizeof vfc;
      // A failed entry adds "error N" instead of aborting, so the vector comparison shows which
      // type number went wrong.
      if (bsd::sysctl(conf, 4, &vfc, &size, nullptr, 0) != 0) {
        out.push_back("error " + std::to_string(errno));
        continue;
      }
      // Each entry's type number must equal the index it was queried at.
      EXPECT_EQ(vfc.vfc_typenum, n);
      out.push_back(vfc.vfc_name);
    }
    return out;
  }
};

TEST_F(KernelCallsTest, MountAndUnmountReachTheKernel) {
  std::string device = "/dev/disk2";
  // args holds a pointer into device, so device must live until mount returns.
  bsd::fs_mount_args args{device.c_str()};
  ASSERT_EQ(bsd::mount("hfs", "/Volumes/A", bsd::MNT_NODEV, &args), 0) << std::strerror(errno);
  std::optional<MountEntry> top = m_host->kernel().TopMountAt("/Volumes/A");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->device, "/dev/disk2");
  EXPECT_EQ(top->flags, bsd::MNT_NODEV);
  // The mount is recorded as owned by the process that called mount.
  EXPECT_EQ(top->ownerPid, ::getpid());

  // A changer record the kernel cannot read: a command no one defined.
  TavrinChangerFileSystem_args badRecord{};
  // The value 99 is cast in so the record carries a command outside the named ones.
  badRecord.command = static_cast<ETCFSMountCommand>(99);
  struct Refusal {
    const char* type;
    const char* dir;
    int flags;
    void* data;
    int error;
  } refusals[] = {
      {"hfs", "/Volumes/A", 0, &args, EBUSY},
      {"hfs", "/Volumes/None", 0, &args, ENOENT},
      {"zfs", "/Volumes/A", 0, &args, ENODEV},
      {"TChangerFS", "/Volumes/A", 0, &badRecord, EINVAL},
      {"hfs", "/Volumes/A", 0, nullptr, EFAULT},
      {nullptr, "/Volumes/A", 0, &args, EFAULT},
  };
  for (const Refusal& r : refusals) {
    // errno is cleared first so that a value left over from an earlier call cannot make the check
    // pass.
    errno = 0;
    EXPECT_EQ(bsd::mount(r.type, r.dir, r.flags, r.data), -1) << (r.type ? r.type : "null");
    EXPECT_EQ(errno, r.error) << (r.type ? r.type : "null");
  }
  std::string error;
  // With the busy knob set, a plain unmount fails with EBUSY and a forced one succeeds. A second
  // forced unmount finds nothing there and gives EINVAL.
  ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanTrue, error));
  EXPECT_EQ(bsd::unmount("/Volumes/A", 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(bsd::unmount("/Volumes/A", bsd::MNT_FORCE), 0) << std::strerror(errno);
  EXPECT_EQ(bsd::unmount("/Volumes/A", bsd::MNT_FORCE), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(KernelCallsTest, GetfsstatReadsTheMountTable) {
  // A null buffer asks only for the count: 0 before the mount, 1 after it.
  EXPECT_EQ(bsd::getfsstat(nullptr, 0, bsd::MNT_NOWAIT), 0);
  std::string device = "/dev/disk2";
  bsd::fs_mount_args args{device.c_str()};
  ASSERT_EQ(bsd::mount("hfs", "/Volumes/A", bsd::MNT_NODEV, &args), 0) << std::strerror(errno);
  EXPECT_EQ(bsd::getfsstat(nullptr, 0, bsd::MNT_NOWAIT), 1);
  std::vector<struct bsd::statfs> table(2);
  // The size is given in bytes: two entries fit, one is filled, and the return value is that
  // count.
  ASSERT_EQ(bsd::getfsstat(table.data(), static_cast<int>(table.size() * sizeof table[0]), bsd::MNT_WAIT), 1);
  EXPECT_STREQ(table[0].f_fstypename, "hfs");
  EXPECT_STREQ(table[0].f_mntonname, "/Volumes/A");
  EXPECT_STREQ(table[0].f_mntfromname, "/dev/disk2");
  EXPECT_EQ(table[0].f_flags, static_cast<uint32_t>(bsd::MNT_NODEV));
  // A buffer with room for none fills none; a negative size is refused.
  EXPECT_EQ(bsd::getfsstat(table.data(), static_cast<int>(sizeof table[0]) - 1, bsd::MNT_NOWAIT), 0);
  errno = 0;
  // A negative size is refused with EINVAL, not treated as a large unsigned value.
  EXPECT_EQ(bsd::getfsstat(table.data(), -1, bsd::MNT_NOWAIT), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(bsd::unmount("/Volumes/A", 0), 0) << std::strerror(errno);
}

TEST_F(KernelCallsTest, TheTypeTableBySysctlGrowsWithKextload) {
  std::vector<std::string> types = {"ufs", "nfs", "hfs", "cd9660", "udf", "msdos"};
  EXPECT_EQ(TypesBySysctl(), types);
  std::string error;
  // Types are added in load order, so the overlay's name comes before the changer's.
  ASSERT_TRUE(m_host->kernel().LoadExtension(kOverlayKext, error)) << error;
  ASSERT_TRUE(m_host->kernel().LoadExtension(kChangerKext, error)) << error;
  types.push_back("TCOverlayFS");
  types.push_back("TChangerFS");
  EXPECT_EQ(TypesBySysctl(), types);

  // Beyond the table, a short buffer, a size query, a write and a name that is no query.
  int beyond[4] = {bsd::CTL_VFS, bsd::VFS_GENERIC, bsd::VFS_CONF, 8};
  bsd::vfsconf vfc{};
  size_t size = sizeof vfc;
  EXPECT_EQ(bsd::sysctl(beyond, 4, &vfc, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  int first[4] = {bsd::CTL_VFS, bsd::VFS_GENERIC, bsd::VFS_CONF, 0};
  // A buffer one byte short of a vfsconf fails with ENOMEM.
  size = sizeof vfc - 1;
  EXPECT_EQ(bsd::sysctl(first, 4, &vfc, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  // A null old pointer is a size query: it succeeds and reports sizeof vfc.
  size = 0;
  EXPECT_EQ(bsd::sysctl(first, 4, nullptr, &size, nullptr, 0), 0);
  EXPECT_EQ(size, sizeof vfc);
  int count = 1;
  // Passing a new value asks for a write, which the table refuses with EPERM.
  EXPECT_EQ(bsd::sysctl(first, 3, nullptr, &size, &count, sizeof count), -1);
  EXPECT_EQ(errno, EPERM);
  // A second level other than VFS_GENERIC under CTL_VFS is not answered.
  int other[3] = {bsd::CTL_VFS, 7, 0};
  EXPECT_EQ(bsd::sysctl(other, 3, &count, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOTSUP);

  // The process table is still there.
  int procs[3] = {bsd::CTL_KERN, bsd::KERN_PROC, bsd::KERN_PROC_ALL};
  // A size query on KERN_PROC still returns a nonzero size after the VFS handling was added.
  size = 0;
  EXPECT_EQ(bsd::sysctl(procs, 3, nullptr, &size, nullptr, 0), 0);
  EXPECT_GT(size, 0u);
}

// DKIOCEJECT on a raw disc device, as the daemon's eject of a disc left in a drive makes it.
class EjectIoctlTest : public ClientFixture {
 protected:
  // Slot 1 is loaded first. The wait ends when rdisk2s2, the second partition's raw node, exists.
  void SetUp() override {
    ClientFixture::SetUp();
    m_changer = &AddExample("small-changer.plist");
    // Slot 1 first: disk2 with its partitions disk2s1 and disk2s2.
    ServiceId blockSwitch = Find(cls::kBlockSwitch, kGUID).at(0);
    ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
    ASSERT_TRUE(RunUntil([&] { return fs::exists(m_root + "/dev/rdisk2s2"); }));
  }
  Changer* m_changer = nullptr;
};

TEST_F(EjectIoctlTest, TheRawDeviceOfAWholeDiscEjectsItAndNothingElseDoes) {
  // The file is written under the root, and bsd::open opens it as "/tmp-file", a path inside the
  // root.
  std::ofstream(m_root + "/tmp-file") << "not a device";
  struct Case {
    const char* what;
    const char* path;
    unsigned long request;
    int error;
  } cases[] = {
      {"another request", "/dev/rdisk2", 0x40046418, ENOTTY},
      {"the block device", "/dev/disk2", bsd::DKIOCEJECT, ENOTTY},
      {"an ordinary file", "/tmp-file", bsd::DKIOCEJECT, ENOTTY},
      {"a partition's raw device", "/dev/rdisk2s1", bsd::DKIOCEJECT, EINVAL},
  };
  for (const Case& c : cases) {
    // Every case opens the node on its own so that a failed ioctl cannot affect the next case.
    int fd = bsd::open(c.path, O_RDONLY);
    ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(bsd::ioctl(fd, c.request), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    EXPECT_EQ(bsd::close(fd), 0) << c.what;
  }
  // None of the refused requests moved the disc out of its drive.
  EXPECT_GE(m_changer->StorageElementForDisk("disk2", nullptr), 0) << "still in its drive";

  // A descriptor closed and reused for another file no longer names the device.
  int reused = bsd::open("/dev/rdisk2", O_RDONLY);
  // The descriptor from bsd::open is released with the plain ::close, so the next ::open gets the
  // same number back.
  ASSERT_GE(reused, 0);
  ::close(reused);
  int other = ::open((m_root + "/tmp-file").c_str(), O_RDONLY);
  ASSERT_EQ(other, reused) << "the lowest free descriptor comes back";
  // The ioctl has to go by what the number refers to now, an ordinary file, and not by the earlier
  // bsd::open of the raw device.
  EXPECT_EQ(bsd::ioctl(other, bsd::DKIOCEJECT), -1);
  EXPECT_EQ(errno, ENOTTY);
  ::close(other);

  int fd = bsd::open("/dev/rdisk2", O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // DKIOCEJECT on the whole disc's raw device takes the disc offline and removes rdisk2 from /dev.
  EXPECT_EQ(bsd::ioctl(fd, bsd::DKIOCEJECT), 0) << std::strerror(errno);
  EXPECT_LT(m_changer->StorageElementForDisk("disk2", nullptr), 0) << "the disc went offline";
  EXPECT_FALSE(fs::exists(m_root + "/dev/rdisk2"));
  // Its disc is gone: nothing to eject any more.
  EXPECT_EQ(bsd::ioctl(fd, bsd::DKIOCEJECT), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(bsd::close(fd), 0);
}

}  // namespace
}  // namespace simhost::test
