// The host's programs and the file-system utilities, run as processes of a root installed by
// `simhostd init`, against a host in a thread: exit statuses, what they print, what they do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostFixture.h"
#include "Install.h"

// Declared here so that posix_spawn in Start hands each program the test process's own
// environment.
extern char** environ;

namespace simhost::test {
namespace {

namespace fs = std::filesystem;

// Find(cls::kBlockSwitch, kGUID).at(0) throws when no block switch carries this GUID, so the
// example changer added by AddChanger must be the one that carries it. ContentCopy uses the same
// GUID to name the discs' content folders.
constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;
// These are Mac paths like every argv[0] here: Start prefixes m_root to reach the installed
// utility.
constexpr const char* kHFSUtil = "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util";
constexpr const char* kCD9660Util = "/System/Library/Filesystems/cd9660.fs/Contents/Resources/cd9660.util";
constexpr const char* kMSDOSUtil = "/System/Library/Filesystems/msdos.fs/Contents/Resources/msdos.util";
// In the convention test this utility answers 254 for the hfs partition disk2s1, the same status
// hfs.util gives a partition of another type.
constexpr const char* kDecoyUtil = "/System/Library/Filesystems/a.fsx.fs/Contents/Resources/fsx.util";
// kextload loads this one. The overlay below is run with the "kextload-fails" knob, so the kernel
// refuses it.
constexpr const char* kChangerKext = "/System/Library/Extensions/TavrinChangerFileSystem.kext";
constexpr const char* kOverlayKext = "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext";

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// status stays -1 when posix_spawn fails (out and err then stay empty too) and when the child ends
// by a signal.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit
  std::string out;
  std::string err;
};

// One run of a program and what it should give. `knob` is a host knob set for this run only.
struct ProgramRun {
  // Start spawns m_root + argv[0]; for example {"/sbin/mount"} runs m_root + "/sbin/mount".
  std::vector<std::string> argv;  // argv[0] is the program's Mac path
  int status;
  const char* out;  // exactly, or null to skip
  const char* err;
  // The knob is set to true just before the run and back to false right after it.
  const char* knob = nullptr;
};

class ProgramsTest : public ClientFixture {
 protected:
  // The root is installed before anything else, because every program run below is a file inside
  // it. The mount-point folders are created up front, so only /Volumes/None is missing and gives
  // ENOENT.
  void SetUp() override {
    ClientFixture::SetUp();
    std::vector<std::string> installed;
    std::string error;
    ASSERT_TRUE(InitRoot(m_root, SHELVONX_STAGE_DIR, SHELVONX_SOURCE_DIR, "10.3.9", installed, error)) << error;
    // The programs are run by hand here: Disk Arbitration must not mount the discs first.
    ASSERT_TRUE(m_host->SetHostKnob("da-no-automount", kCFBooleanTrue, error)) << error;
    for (const char* dir : {"Alpha", "Beta", "Photos", "Other"}) fs::create_directories(m_root + "/Volumes/" + dir);
  }

  // Slot 1: disk2 holds disk2s1 (hfs "Alpha") and disk2s2 (msdos "Beta"), both writable.
  // Slot 0 then: disk3 (hfs "Photos", a DVD-ROM).
  void LoadDiscs() {
    // One mount request per slot goes to the changer's block switch.
    ServiceId blockSwitch = Find(cls::kBlockSwitch, kGUID).at(0);
    // Slot 1 goes first, so its disc gets disk2 and slot 0's disc gets disk3. Each iteration waits
    // until that disc's last node appears in the root's /dev before it sends the next request.
    for (int16_t slot : {1, 0}) {
      ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(slot).get()),
                kSimSuccess);
      std::string last = slot == 1 ? "disk2s2" : "disk3";
      ASSERT_TRUE(RunUntil([&] { return fs::exists(m_root + "/dev/" + last); })) << last;
    }
  }
  void AddChanger() {
    ChangerSpec spec = LoadExample("small-changer.plist");
    std::string error;
    ASSERT_TRUE(m_host->AddChanger(std::move(spec), error)) << error;
  }

  // Every run truncates and reuses the same two files under the root's /tmp, so runs must follow
  // one another. waitpid is retried when a signal interrupts it.
  Outcome Start(const std::vector<std::string>& argv) {
    Outcome o;
    std::string out = m_root + "/tmp/out", err = m_root + "/tmp/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string path = m_root + argv[0];
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return o;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    return o;
  }

  // The command line is joined with spaces for the failure messages. If setting the knob fails,
  // the ASSERT returns before the program runs.
  void Check(const ProgramRun& r) {
    std::string what;
    for (const auto& a : r.argv) what += a + " ";
    std::string error;
    if (r.knob) {
      ASSERT_TRUE(m_host->SetHostKnob(r.knob, kCFBooleanTrue, error)) << error;
    }
    Outcome o = Start(r.argv);
    if (r.knob) {
      ASSERT_TRUE(m_host->SetHostKnob(r.knob, kCFBooleanFalse, error)) << error;
    }
    EXPECT_EQ(o.status, r.status) << what << "\n" << o.err;
    if (r.out) {
      EXPECT_EQ(o.out, r.out) << what;
    }
    if (r.err) {
      EXPECT_EQ(o.err, r.err) << what;
    }
  }

  // std::nullopt when nothing is mounted at the point.
  std::optional<MountEntry> At(const char* point) { return m_host->kernel().TopMountAt(point); }
  // "(none)" when the node has no string under the key, so a missing key fails the comparison
  // visibly.
  std::string NodeValue(const char* bsd, const char* key) {
    return cf::GetString(m_host->ReadDevNode(bsd).get(), key).value_or("(none)");
  }
};

// The rows run in order and depend on one another. For example, the first row mounts disk2s1 at
// Alpha, which is why mounting it again at /Volumes/Other gives "Device or resource busy".
TEST_F(ProgramsTest, MountAndUmount) {
  AddChanger();
  LoadDiscs();
  // A mount tool of this root: mount -t TYPE runs it and answers with its status.
  std::ofstream(m_root + "/sbin/mount_fake") << "#!/bin/sh\necho \"$@\"\nexit 7\n";
  // The tool must be executable for mount -t fake to run it. Its echo shows what mount passes on:
  // "-o nodev" and "-r" come through merged as "-o nodev,ro".
  fs::permissions(m_root + "/sbin/mount_fake", fs::perms::owner_all);
  // "-o rw" on the DVD-ROM still gives a read-only mount, as the listing row shows.
  const ProgramRun mounts[] = {
      {{"/sbin/mount", "/dev/disk2s1", "/Volumes/Alpha"}, 0, "", ""},
      {{"/sbin/mount", "-t", "msdos", "-o", "nosuid,nodev", "/dev/rdisk2s2", "/Volumes/Beta"}, 0, "", ""},
      {{"/sbin/mount", "-o", "rw", "/dev/disk3", "/Volumes/Photos"}, 0, "", ""},
      {{"/sbin/mount"},
       0,
       "/dev/disk2s1 on /Volumes/Alpha (hfs)\n"
       "/dev/disk2s2 on /Volumes/Beta (msdos, nosuid, nodev)\n"
       "/dev/disk3 on /Volumes/Photos (hfs, read-only)\n",
       ""},
      {{"/sbin/mount", "/dev/disk2s1", "/Volumes/Other"}, 1, "",
       "mount: /dev/disk2s1 on /Volumes/Other: Device or resource busy\n"},
      {{"/sbin/mount", "/dev/disk2s1", "/Volumes/Other"}, 1, "",
       "mount: /dev/disk2s1 on /Volumes/Other: Input/output error\n", "mount-eio"},
      {{"/sbin/mount", "-t", "cd9660", "/dev/disk2", "/Volumes/Other"}, 1, "",
       "mount: /dev/disk2 on /Volumes/Other: Invalid argument\n"},
      {{"/sbin/mount", "/dev/disk2", "/Volumes/Other"}, 1, "", "mount: /dev/disk2: unknown special file or file system.\n"},
      {{"/sbin/mount", "/dev/disk9", "/Volumes/Other"}, 1, "", "mount: /dev/disk9: No such file or directory\n"},
      {{"/sbin/mount", "/dev/disk2s1", "/Volumes/None"}, 1, "",
       "mount: /dev/disk2s1 on /Volumes/None: No such file or directory\n"},
      {{"/sbin/mount", "-o", "bogus", "/dev/disk2s1", "/Volumes/Other"}, 1, "", "mount: -o bogus: option not supported\n"},
      {{"/sbin/mount", "/dev/disk2s1"}, 1, "", nullptr},
      {{"/sbin/mount", "-x", "/dev/disk2s1", "/Volumes/Other"}, 1, "", nullptr},
      {{"/sbin/mount", "-t", "fake", "-o", "nodev", "-r", "/dev/disk2", "/Volumes/Other"}, 7,
       "-o nodev,ro /dev/disk2 /Volumes/Other\n", ""},
      {{"/sbin/mount", "-t", "fake", "/dev/disk2", "/Volumes/Other"}, 7, "/dev/disk2 /Volumes/Other\n", ""},
  };
  for (const ProgramRun& r : mounts) Check(r);
  // The raw name /dev/rdisk2s2 given to mount is recorded as the block device /dev/disk2s2, and
  // the -o options become flags.
  ASSERT_TRUE(At("/Volumes/Beta"));
  EXPECT_EQ(At("/Volumes/Beta")->flags, kMntNoSuid | kMntNoDev);
  EXPECT_EQ(At("/Volumes/Beta")->device, "/dev/disk2s2");
  EXPECT_EQ(At("/Volumes/Photos")->flags, kMntRdOnly) << "a DVD-ROM mounts read-only";
  // None of the runs aimed at /Volumes/Other left a mount there, including the fake tool that
  // exited 7.
  EXPECT_FALSE(At("/Volumes/Other"));

  // With the "unmount-busy" knob a plain unmount is refused and -f goes through. /dev/rdisk3
  // unmounts by its device, not by its mount point.
  const ProgramRun umounts[] = {
      {{"/sbin/umount", "/Volumes/Alpha"}, 0, "", ""},
      {{"/sbin/umount", "/Volumes/Alpha"}, 1, "", "umount: /Volumes/Alpha: not currently mounted\n"},
      {{"/sbin/umount", "/Volumes/Beta"}, 1, "", "umount: unmount(/Volumes/Beta): Device or resource busy\n",
       "unmount-busy"},
      {{"/sbin/umount", "-f", "/Volumes/Beta"}, 0, "", "", "unmount-busy"},
      {{"/sbin/umount", "/dev/rdisk3"}, 0, "", ""},
      {{"/sbin/umount", "/dev/rdisk3"}, 1, "", "umount: /dev/rdisk3: not currently mounted\n"},
      {{"/sbin/umount"}, 1, "", "usage: umount [-f] special | node ...\n"},
  };
  for (const ProgramRun& r : umounts) Check(r);
  // Each mount made above has been removed, so the kernel's table is empty.
  EXPECT_TRUE(m_host->kernel().Mounts().empty());
}

// newfs_hfs writes disk2s1 and newfs_msdos writes disk2s2. The failing rows leave the names those
// two runs gave.
TEST_F(ProgramsTest, FormattersRewriteTheMedium) {
  AddChanger();
  LoadDiscs();
  // The failing rows cover: the "newfs-fails" knob, the DVD-ROM disk3 that cannot be written, a
  // missing device, a volume name too long for msdos, an unknown FAT type and bad usage.
  const ProgramRun runs[] = {
      {{"/sbin/newfs_hfs", "-J", "-v", "Backup 002", "/dev/disk2s1"}, 0,
       "Initialized /dev/rdisk2s1 as an HFS Plus volume named \"Backup 002\"\n", ""},
      {{"/sbin/newfs_msdos", "-f32", "-v", "BACKUP", "/dev/disk2s2"}, 0,
       "Initialized /dev/rdisk2s2 as a FAT32 volume named \"BACKUP\"\n", ""},
      {{"/sbin/newfs_hfs", "-v", "X", "/dev/disk2s1"}, 1, "", "newfs_hfs: cannot write to /dev/disk2s1\n", "newfs-fails"},
      {{"/sbin/newfs_hfs", "-v", "X", "/dev/disk3"}, 1, "", "newfs_hfs: /dev/disk3 cannot be written\n"},
      {{"/sbin/newfs_hfs", "/dev/disk9"}, 1, "", "newfs_hfs: /dev/disk9: No such file or directory\n"},
      {{"/sbin/newfs_msdos", "-v", "MUCH TOO LONG", "/dev/disk2s2"}, 1, "", "newfs_msdos: MUCH TOO LONG: bad volume name\n"},
      {{"/sbin/newfs_msdos", "-F", "8", "/dev/disk2s2"}, 1, "", "newfs_msdos: 8: bad FAT type\n"},
      {{"/sbin/newfs_hfs", "-x", "/dev/disk2s1"}, 1, "", "usage: newfs_hfs [-J] [-v volume-name] special-device\n"},
      {{"/sbin/newfs"}, 1, "", "usage: newfs special-device\n"},
  };
  for (const ProgramRun& r : runs) Check(r);
  EXPECT_EQ(NodeValue("disk2s1", "File System"), "hfs");
  EXPECT_EQ(NodeValue("disk2s1", "Volume Name"), "Backup 002");
  // The partition's content is its copy folder for changer kGUID, slot 1, partition 1, and the
  // format has emptied it.
  EXPECT_EQ(NodeValue("disk2s1", "Content"), ContentCopy(kGUID, 1, 1));
  EXPECT_TRUE(IsEmptyFolder(ContentCopy(kGUID, 1, 1))) << "no files";
  EXPECT_EQ(NodeValue("disk2s2", "File System"), "msdos");
  EXPECT_EQ(NodeValue("disk2s2", "Volume Name"), "BACKUP");
  // disk3 kept its name, since its format was refused.
  EXPECT_EQ(NodeValue("disk3", "Volume Name"), "Photos");

  // Plain newfs on the raw node turns the msdos partition into UFS with the default name
  // "untitled".
  Check({{"/sbin/newfs", "/dev/rdisk2s2"}, 0, "Initialized /dev/rdisk2s2 as a UFS volume named \"untitled\"\n", ""});
  EXPECT_EQ(NodeValue("disk2s2", "File System"), "ufs");
  EXPECT_EQ(NodeValue("disk2s2", "Content Hint"), "Apple_UFS");
  // A mounted partition is not formatted under its mount.
  Check({{"/sbin/mount", "/dev/disk2s1", "/Volumes/Alpha"}, 0, "", ""});
  // The refusal leaves the volume name set by the first newfs_hfs.
  Check({{"/sbin/newfs_hfs", "-v", "Y", "/dev/disk2s1"}, 1, "", "newfs_hfs: /dev/disk2s1 is mounted\n"});
  EXPECT_EQ(NodeValue("disk2s1", "Volume Name"), "Backup 002");
}

// No discs are needed here: kextload only changes the kernel's file-system types. 64 and 71 are
// the sysexits.h usage and OS-error statuses.
TEST_F(ProgramsTest, KextloadFillsTheTypeTable) {
  const ProgramRun runs[] = {
      {{"/sbin/kextload", kChangerKext}, 0, "kextload: /System/Library/Extensions/TavrinChangerFileSystem.kext loaded successfully\n",
       ""},
      {{"/sbin/kextload", kOverlayKext},
       71,
       "",
       "kextload: cannot load /System/Library/Extensions/TavrinChangerOverlayFileSystem.kext: the kernel refused "
       "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext\n",
       "kextload-fails"},
      {{"/sbin/kextload", "/System/Library/Extensions/None.kext"}, 71, "",
       "kextload: cannot load /System/Library/Extensions/None.kext: no kernel extension at "
       "/System/Library/Extensions/None.kext\n"},
      {{"/sbin/kextload"}, 64, "", "usage: kextload [-v] extension ...\n"},
  };
  for (const ProgramRun& r : runs) Check(r);
  std::vector<std::string> types = m_host->kernel().FileSystemTypes();
  // The count is exactly one, and the refused overlay adds no type.
  EXPECT_EQ(std::count(types.begin(), types.end(), "TChangerFS"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "TCOverlayFS"), 0);
}

// Without -f, cp refuses an existing link or fifo at the destination. With -f it puts a regular
// file in its place and writes nothing through the link, so victim keeps its text.
TEST_F(ProgramsTest, CpCopiesWithoutFollowingWhatIsPlanted) {
  std::string lib = m_root + "/Library";
  fs::create_directories(lib + "/Dir");
  std::ofstream(lib + "/source") << "layout";
  std::ofstream(lib + "/victim") << "untouched";
  fs::create_symlink(lib + "/victim", lib + "/link");
  // A fifo as destination and a fifo as source: the source one must be refused as "not a regular
  // file" rather than read.
  ASSERT_EQ(::mkfifo((lib + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((lib + "/sourcefifo").c_str(), 0644), 0);
  const ProgramRun runs[] = {
      {{"/bin/cp", "-f", "/Library/source", "/Library/copy"}, 0, "", ""},
      {{"/bin/cp", "/Library/source", "/Library/Dir"}, 0, "", ""},
      {{"/bin/cp", "/Library/source", "/Library/link"}, 1, "", "cp: /Library/link: File exists\n"},
      {{"/bin/cp", "-f", "/Library/source", "/Library/link"}, 0, "", ""},
      {{"/bin/cp", "/Library/source", "/Library/fifo"}, 1, "", "cp: /Library/fifo: File exists\n"},
      {{"/bin/cp", "-f", "/Library/source", "/Library/fifo"}, 0, "", ""},
      {{"/bin/cp", "-f", "/Library/sourcefifo", "/Library/copy2"}, 1, "", "cp: /Library/sourcefifo: not a regular file\n"},
      {{"/bin/cp", "-f", "/Library/none", "/Library/copy2"}, 1, "", "cp: /Library/none: No such file or directory\n"},
      {{"/bin/cp", "-f", "/Library/source", "/Library/none/copy"}, 1, "", "cp: /Library/none/copy: No such file or directory\n"},
      {{"/bin/cp", "/Library/source"}, 64, "", nullptr},
      {{"/bin/cp", "-x", "/Library/source", "/Library/copy"}, 64, "", nullptr},
  };
  for (const ProgramRun& r : runs) Check(r);
  // symlink_status shows what sits at the path itself, so a link left in place would fail this
  // check even though reading through it would show "layout".
  for (const char* copy : {"/copy", "/Dir/source", "/link", "/fifo"}) {
    EXPECT_EQ(ReadAll(lib + copy), "layout") << copy;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lib + copy))) << copy;
  }
  EXPECT_EQ(ReadAll(lib + "/victim"), "untouched");
  EXPECT_FALSE(fs::exists(lib + "/copy2"));
}

// In these rows the utilities answer as follows. -p gives 255 and prints the volume name when the
// file system is theirs, and 254 when it is not. -a and -m give 253 on success and 252 when they
// fail. Bad arguments and stat failures give 250.
TEST_F(ProgramsTest, FileSystemUtilitiesFollowTheConvention) {
  AddChanger();
  LoadDiscs();
  MediumInfo cd;
  cd.bsdName = "disk7";
  cd.whole = true;
  cd.fileSystem = "cd9660";
  cd.volumeName = "Disc";
  // Adds the node disk7, a whole cd9660 medium for slot 2, without any disc being loaded.
  ASSERT_TRUE(m_host->WriteDevNodes(cd, kGUID, 2));
  const ProgramRun runs[] = {
      {{kHFSUtil, "-p", "disk2s1", "removable", "writable"}, 255, "Alpha", ""},
      {{kHFSUtil, "-p", "disk2s2", "removable", "writable"}, 254, "", ""},
      {{kMSDOSUtil, "-p", "disk2s2", "fixed", "readonly"}, 255, "Beta", ""},
      {{kDecoyUtil, "-p", "disk2s1", "removable", "writable"}, 254, "", ""},
      {{kHFSUtil, "-p", "disk9", "removable", "writable"}, 250, "",
       "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util: stat /dev/rdisk9 failed, No such file or "
       "directory\n"},
      {{kHFSUtil, "-p", "disk2s1", "removable"}, 250, "", nullptr},
      {{kHFSUtil, "-p", "disk2s1", "maybe", "writable"}, 250,
       "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util: ERROR: unrecognized flag (removable/fixed), "
       "argv[2]='maybe'\n",
       nullptr},
      {{kHFSUtil, "-m", "disk2s1", "/Volumes/Alpha", "removable", "writable", "nosuid", "maybe"}, 250,
       "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util: ERROR: unrecognized flag (dev/nodev), "
       "argv[6]='maybe'\n",
       nullptr},
      {{kHFSUtil, "-a", "disk2s1", "/Volumes/Alpha", "removable", "writable", "nosuid", "nodev"}, 253, "", ""},
      {{kHFSUtil, "-m", "disk2s1", "/Volumes/Alpha", "removable", "readonly", "nosuid", "nodev"}, 253, "", ""},
      {{kHFSUtil, "-m", "disk2s1", "/Volumes/Other", "removable", "writable", "nosuid", "nodev"}, 252, "",
       "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util: mount /dev/disk2s1 on /Volumes/Other: Device or "
       "resource busy\n"},
      {{kHFSUtil, "-m", "disk2s2", "/Volumes/Other", "removable", "writable", "nosuid", "nodev"}, 252, "", ""},
      {{kCD9660Util, "-p", "disk7", "removable", "readonly"}, 255, "Disc", ""},
      {{kCD9660Util, "-m", "disk7", "/Volumes/Other", "removable", "readonly", "nosuid", "nodev"}, 250, "", ""},
      {{kHFSUtil, "-x", "disk2s1"}, 250, "", nullptr},
  };
  for (const ProgramRun& r : runs) Check(r);
  ASSERT_TRUE(At("/Volumes/Alpha"));
  EXPECT_EQ(At("/Volumes/Alpha")->fsType, "hfs");
  // After -a made a writable mount at Alpha, the -m with readonly leaves it read-only. The -u
  // below then empties the table in one run, so that -m did not stack a second mount.
  EXPECT_EQ(At("/Volumes/Alpha")->flags, kMntRdOnly | kMntNoSuid | kMntNoDev);
  EXPECT_FALSE(At("/Volumes/Other")) << "cd9660 leaves the mount to /sbin/mount";
  Check({{kHFSUtil, "-u", "disk2s1", "/Volumes/Alpha"}, 253, "", ""});
  // The second -u finds nothing mounted and answers 252.
  Check({{kHFSUtil, "-u", "disk2s1", "/Volumes/Alpha"}, 252, "", nullptr});
  EXPECT_TRUE(m_host->kernel().Mounts().empty());
}

}  // namespace
}  // namespace simhost::test
