/*
 * Mounts and unmounts a disc's file system with mount(2) after checking every input. kKinds lists
 * the types this host mounts and whether each format can only be read. MountFileSystem requires an
 * absolute device path naming a block device and an empty directory held open as the mount point.
 * It picks read-only from the request, the format and the device's BLKROGET flag, then mounts
 * through the directory's descriptor path. It retries read-only when writing is refused, and
 * retries ext2 or ext3 as ext4 on ENODEV. UnmountFileSystem checks the path and hands it to
 * simhost::UnmountBeneath.
 */
#include "BlockMount.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "RealMounts.h"

namespace block {

namespace {

using simhost::UniqueFd;

// One mountable type; when readOnlyFormat is set the mount is read-only whatever the caller asks.
struct Kind {
  const char* type;
  bool readOnlyFormat;  // the format itself cannot be written
};
constexpr Kind kKinds[] = {
    {"iso9660", true}, {"udf", false},   {"hfsplus", false}, {"hfs", false},  {"ext2", false},
    {"ext3", false},   {"ext4", false},  {"squashfs", true}, {"erofs", true}, {"vfat", false},
    {"exfat", false},  {"btrfs", false}, {"xfs", false},
};

// Exact, case-sensitive match: "vfat" is found, while "VFAT" or "fat" gives null, so MountableType
// answers false and MountFileSystem refuses.
const Kind* FindKind(const std::string& type) {
  for (const Kind& kind : kKinds)
    if (type == kind.type) return &kind;
  return nullptr;
}

// Naming the object behind an open descriptor lets opendir and mount act on what was already
// checked instead of resolving a path again.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string Reason(int err) { return std::strerror(err); }

// The mount point as an O_PATH descriptor, once it is known to be an empty directory.
UniqueFd OpenEmptyDirectory(const std::string& mountPoint, std::string& o_error) {
  // Needs at least one character after the slash, so "/" itself and the empty string are refused
  // before substr(1) is taken.
  if (mountPoint.size() < 2 || mountPoint[0] != '/') {
    o_error = mountPoint + ": not an absolute path below /";
    return {};
  }
  UniqueFd dir = simhost::OpenBeneath("/", mountPoint.substr(1), true);
  if (!dir) {
    // errno may be zero here, so ENOENT is put in its place to keep the error text meaningful.
    o_error = mountPoint + ": " + Reason(errno ? errno : ENOENT);
    return {};
  }
  DIR* listing = ::opendir(FdPath(dir.get()).c_str());
  if (!listing) {
    o_error = mountPoint + ": " + Reason(errno);
    return {};
  }
  // A directory holding only "." and ".." counts as empty; the scan stops at the first other
  // entry.
  bool empty = true;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  if (!empty) {
    o_error = mountPoint + ": not empty";
    return {};
  }
  // The descriptor stays open in the caller for the whole mount, so the directory checked here is
  // the one mounted on.
  return dir;
}

}  // namespace

bool MountableType(const std::string& type) { return FindKind(type) != nullptr; }

bool MountFileSystem(const std::string& device, const std::string& type, const std::string& mountPoint, bool writable,
                     bool& o_readOnly, std::string& o_error) {
  o_error.clear();
  // Starts true so that every failure path reports read-only; the real value is set only on
  // success.
  o_readOnly = true;
  const Kind* kind = FindKind(type);
  if (!kind) {
    o_error = device + ": file system \"" + type + "\" is not one this host mounts";
    return false;
  }
  if (device.size() < 2 || device[0] != '/') {
    o_error = device + ": not an absolute path";
    return false;
  }
  UniqueFd node = simhost::OpenBeneath("/", device.substr(1), false);
  struct stat st {};
  // fstat runs on the opened node and not on the name; a failed open, a failed fstat and a
  // non-block file all give the same error.
  if (!node || ::fstat(node.get(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    o_error = device + ": not a block device";
    return false;
  }
  // With writable set, "iso9660" stays read-only without asking the device, while "ext4" goes on
  // to ask it.
  bool readOnly = !writable || kind->readOnlyFormat;
  if (!readOnly) {
    UniqueFd open(::open(FdPath(node.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int deviceReadOnly = 1;
    // When the device cannot be opened or asked, it is treated as read-only.
    if (!open || ::ioctl(open.get(), BLKROGET, &deviceReadOnly) != 0) deviceReadOnly = 1;
    readOnly = deviceReadOnly != 0;
  }
  UniqueFd target = OpenEmptyDirectory(mountPoint, o_error);
  if (!target) return false;
  // The node was checked above and /dev is root's own; the name stays the source so that the mount
  // table shows the device, not a descriptor.
  auto attempt = [&](const char* fsType, bool ro) {
    // nosuid and nodev are set on every attempt, including the retries.
    unsigned long flags = MS_NOSUID | MS_NODEV | (ro ? MS_RDONLY : 0);
    return ::mount(device.c_str(), FdPath(target.get()).c_str(), fsType, flags, nullptr) == 0 ? 0 : errno;
  };
  int err = attempt(type.c_str(), readOnly);
  // A medium that turns out to be write-protected only when written to.
  if ((err == EROFS || err == EACCES) && !readOnly) {
    readOnly = true;
    err = attempt(type.c_str(), true);
  }
  // A kernel without the older ext drivers reads them with ext4.
  if (err == ENODEV && (type == "ext2" || type == "ext3")) err = attempt("ext4", readOnly);
  // The error names the requested type even when it came from the ext4 retry.
  if (err != 0) {
    o_error = "mount of " + device + " (" + type + ") at " + mountPoint + ": " + Reason(err);
    return false;
  }
  // For a writable ext4 mount on a protected medium, the first attempt gives EROFS, the retry
  // succeeds read-only, and o_readOnly reports true.
  o_readOnly = readOnly;
  return true;
}

bool UnmountFileSystem(const std::string& mountPoint, bool force, bool& o_detached, std::string& o_error) {
  o_error.clear();
  o_detached = false;
  if (mountPoint.size() < 2 || mountPoint[0] != '/') {
    o_error = mountPoint + ": not an absolute path below /";
    return false;
  }
  int err = simhost::UnmountBeneath("/", mountPoint.substr(1), force, &o_detached);
  if (err != 0) {
    // EINVAL is reported as nothing mounted at the path; every other errno is given as its
    // strerror text.
    o_error = "unmount of " + mountPoint + ": " + (err == EINVAL ? std::string("nothing is mounted there") : Reason(err));
    return false;
  }
  return true;
}

}  // namespace block
