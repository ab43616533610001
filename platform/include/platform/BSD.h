// The BSD calls the system code makes, with Mac paths. Every absolute path is resolved under the
// system root (platform/SysRoot.h); paths that come back (realpath) are in Mac form again.
// Results and errno are those of the underlying call.
#pragma once
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Syslog.h"

namespace bsd {

// ---- disk control requests
// Ejects the disc: the request of the raw device of a whole disc.
constexpr unsigned long DKIOCEJECT = 0x20006415;
// 0, or -1 with errno: ENOTTY for any other request and for a descriptor that bsd::open did not
// open on a raw disc device; for DKIOCEJECT, EINVAL (a partition cannot be ejected on its own),
// ENXIO (the disc is gone), EIO (the host refused or cannot be asked).
int ioctl(int fd, unsigned long request, ...);

// The longest path the Mac form of realpath hands back, NUL included.
constexpr size_t kMacPathMax = 1024;

// ---- files
// A descriptor opened on a disc's raw device ("/dev/rdiskN", "/dev/rdiskNsM") remembers that
// device for ioctl.
int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
FILE* fopen(const char* path, const char* mode);
DIR* opendir(const char* path);
int scandir(const char* path, struct dirent*** o_list, int (*filter)(const struct dirent*),
            int (*compare)(const struct dirent**, const struct dirent**));
int stat(const char* path, struct stat* o_st);
int lstat(const char* path, struct stat* o_st);
// The file system that holds `path`: its free blocks among others.
int statvfs(const char* path, struct ::statvfs* o_st);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
int unlink(const char* path);
int remove(const char* path);
int rename(const char* from, const char* to);
int chmod(const char* path, mode_t mode);
// As the real call: only root may give a file away (EPERM otherwise).
int chown(const char* path, uid_t owner, gid_t group);
int access(const char* path, int mode);
// The canonical Mac path. `resolved` (kMacPathMax bytes) may be null: the result is then
// malloc'd. ENAMETOOLONG when the Mac path does not fit kMacPathMax.
char* realpath(const char* path, char* resolved);
mode_t umask(mode_t mask);

// Looks the group up in "<root>/etc/group" (the system's groups when the root is "/").
// The result lives until the thread's next call.
struct group* getgrnam(const char* name);

// ---- time, on the system's clock (platform/Clock.h)
time_t time(time_t* o_time);
unsigned sleep(unsigned seconds);
int usleep(useconds_t microseconds);
int nanosleep(const struct timespec* request, struct timespec* o_remaining);

// ---- mount(2) and unmount(2), answered by the host's kernel (Mac flag values)
enum {
  MNT_RDONLY = 0x1,
  MNT_NOSUID = 0x8,
  MNT_NODEV = 0x10,
  MNT_UPDATE = 0x10000,
  MNT_FORCE = 0x80000,
};
// The data of a mount of a disc file system ("hfs", "cd9660", "udf", "msdos", "ufs"): like the
// Mac's own argument records, it begins with the device path ("/dev/disk3s1").
struct fs_mount_args {
  const char* fspec;
};
// 0, or -1 with errno: ENOENT (mount point or device missing, or reached through a link),
// ENODEV (type unknown to the kernel), EBUSY, EINVAL (the medium holds another file system,
// an update of nothing), EIO, EPERM. `dir` is a Mac path. For "TCOverlayFS" `data` is the
// overlay's record, whose first field points to the covered mount point's path. The record of
// "TChangerFS" is not understood yet: ENOTSUP. EFAULT for a null `type`, `dir` or `data`.
int mount(const char* type, const char* dir, int flags, void* data);
// 0, or -1 with errno (EINVAL: nothing is mounted at `dir`; EBUSY).
int unmount(const char* dir, int flags);

// ---- the mount table
constexpr size_t kFSTypeNameMax = 16;
struct statfs {
  uint32_t f_flags;                     // the MNT_ flags in effect
  char f_fstypename[kFSTypeNameMax];    // NUL-terminated
  char f_mntonname[kMacPathMax];        // the Mac mount point
  char f_mntfromname[kMacPathMax];      // "/dev/disk3s1", or what the type's record names
};
enum { MNT_WAIT = 1, MNT_NOWAIT = 2 };
// The mounts of the system in the order they were made: with `buf` null their number, else up
// to bufsize / sizeof(statfs) of them and how many were filled; -1 with errno (EIO when the host
// cannot be asked). A name too long for its field is cut (still NUL-terminated).
int getfsstat(struct statfs* buf, int bufsize, int flags);

// ---- the kernel's process table
enum { CTL_KERN = 1, KERN_PROC = 14, KERN_PROC_ALL = 0 };
constexpr size_t MAXCOMLEN = 16;
struct extern_proc {
  pid_t p_pid;
  char p_comm[MAXCOMLEN + 1];  // the program's file name, cut at MAXCOMLEN
};
struct kinfo_proc {
  struct extern_proc kp_proc;
};
// {CTL_KERN, KERN_PROC, KERN_PROC_ALL[, 0]}: the processes of this system root in pid order,
// as kinfo_proc entries. With `oldp` null, *oldlenp becomes the size the table needs now.
// A buffer too small for the table (it grew since the size query) gets what fits and ENOMEM.
// Processes belong to the root named by their SHELVONX_SYSROOT; two roots never see each other.
// Another user's process, whose environment cannot be read, belongs to the root whose
// "/var/run/<command>.pid" names it. Only the caller's processes and those of the user who owns
// the root's "/var/run" are listed: a stranger's process never poses as the root's daemon.
//
// The file-system types the kernel knows: {CTL_VFS, VFS_GENERIC, VFS_MAXTYPENUM} gives an int, the
// number of type numbers (types are numbered from 0 up to it, exclusive); {CTL_VFS, VFS_GENERIC,
// VFS_CONF, N} gives type N's vfsconf, or ENOENT when there is no type N. EIO when the host
// cannot be asked. A buffer smaller than the answer: ENOMEM; with `oldp` null, the size.
int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);
enum { CTL_VFS = 3, VFS_GENERIC = 0, VFS_MAXTYPENUM = 1, VFS_CONF = 2 };
constexpr size_t MFSNAMELEN = 16;
struct vfsconf {
  char vfc_name[MFSNAMELEN];  // NUL-terminated
  int vfc_typenum;
};

// ---- attributes
typedef uint32_t attrgroup_t;
constexpr unsigned short ATTR_BIT_MAP_COUNT = 5;
struct attrlist {
  unsigned short bitmapcount;  // ATTR_BIT_MAP_COUNT
  uint16_t reserved;
  attrgroup_t commonattr;
  attrgroup_t volattr;
  attrgroup_t dirattr;
  attrgroup_t fileattr;
  attrgroup_t forkattr;
};
// The changer file system's private common attribute: UInt32 length, UInt32 item kind (1 the
// volume, 2 a disc item, 3 an item inside a disc), the device file name NUL-terminated.
constexpr attrgroup_t ATTR_CMN_CHANGERITEM = 0x40000000;
// Answers only ATTR_CMN_CHANGERITEM, alone (EINVAL for any other attribute): a changer volume's
// items have it, other file systems refuse it (EINVAL). The answer is cut to `attrBufSize`; its
// length word says how much was written. On a changer volume shown as a real (FUSE) mount the
// answer is the item's extended attribute kChangerItemXattrName; elsewhere the host answers.
constexpr const char* kChangerItemXattrName = "user.com.tavrin.changer.private";
int getattrlist(const char* path, struct attrlist* attrList, void* attrBuf, size_t attrBufSize, unsigned long options);

// ---- programs
// exec of the program at a Mac path; argv as given (argv[0] included). Returns only on failure.
int execv(const char* path, char* const argv[]);
// As execv with the arguments listed, ending with a null pointer.
int execl(const char* path, const char* arg0, ...);

// An exit status the way the system reads it: the low 8 bits as a signed number (255 -> -1).
int SignedExitStatus(int waitStatus);

struct ProgramResult {
  int startError = 0;  // errno when the program could not be started; nothing ran then
  bool exited = false;  // false when a signal ended it
  int status = 0;       // SignedExitStatus, when exited
  int signal = 0;       // the ending signal, when not exited
};
// Starts the program at a Mac path with `argv` (argv[0] included) and the caller's environment
// plus `setEnv` ("NAME=value" entries that replace or add); `stdoutFd`, when not -1, becomes the
// program's standard output; with `ownGroup` it leads a process group of its own (its pid), so
// that a signal to the group reaches whatever it starts. Returns the pid, or -1 with errno.
pid_t StartProgram(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& setEnv = {}, int stdoutFd = -1, bool ownGroup = false);
// Waits for a child started by StartProgram (or fork).
ProgramResult WaitForProgram(pid_t pid);
// StartProgram, then WaitForProgram.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& setEnv = {});

}  // namespace bsd
