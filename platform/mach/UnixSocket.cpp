/*
 * Helpers for the Unix-domain sockets that carry ports. They map Mac paths to host paths, create
 * the shared and per-user port directories with checked owners and modes, bind or connect to
 * socket paths of any length, probe for a listener, remove a socket file only while it is still
 * the same inode, and size real-time waits toward a simulated-clock deadline. BindPath and
 * ConnectPath share WithAddress, which builds the address and runs the given system call on it;
 * the other functions stand alone.
 */
#include "mach/UnixSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/Clock.h"
#include "platform/SysRoot.h"

namespace platform::sock {
namespace {

// Creates path and its missing parents, parents first. Returns true when path already is a
// directory (or is empty) and false when it exists as anything else. For "/a/b" it recurses on
// "/a", whose slash sits at index 0, so recursion stops there. EEXIST from mkdir is accepted, so a
// directory made by another process meanwhile counts as success.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return true;
}

int WithAddress(const std::string& hostPath, const std::function<int(const sockaddr*, socklen_t)>& op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path fits only when there is also room for the terminating NUL, which the memcpy copies.
  if (hostPath.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, hostPath.c_str(), hostPath.size() + 1);
    return op(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  // The path is too long, so the parent directory is opened and the path is rewritten through its
  // /proc/self/fd entry. For example, a long "/x/.../p" with dirFd 7 becomes "/proc/self/fd/7/p".
  // Only the directory part is shortened, so a file name that is too long on its own still fails
  // below.
  size_t slash = hostPath.find_last_of('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int dirFd = ::open(hostPath.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  std::string viaProc = "/proc/self/fd/" + std::to_string(dirFd) + hostPath.substr(slash);
  int rc = -1;
  if (viaProc.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, viaProc.c_str(), viaProc.size() + 1);
    rc = op(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    errno = ENAMETOOLONG;
  }
  // close may change errno; the operation's errno is restored for the caller.
  int saved = errno;
  ::close(dirFd);
  errno = saved;
  return rc;
}

}  // namespace

std::string PortsDirectory() {
  // The mode is set on every call, not only at creation, so a directory made earlier with a
  // narrower mode becomes sticky and world-writable here.
  std::string dir = MacToHost("/var/run/ports");
  if (!MakeDirs(dir)) return "";
  // Every user's processes name their ports here.
  ::chmod(dir.c_str(), 01777);
  return dir;
}

std::string MachPortsDirectory() {
  std::string parent = MacToHost(kMachPortsDirectory);
  if (!MakeDirs(parent)) return "";
  uid_t self = ::geteuid();
  struct stat st {};
  // Made by root, or by this user in a root of their own; never one another user planted.
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != self)) return "";
  // Each user may make a folder of their own here, and nobody may list it.
  if (st.st_uid == self && (st.st_mode & 07777) != 01733 && ::chmod(parent.c_str(), 01733) != 0) return "";
  // The per-user folder is named by the decimal effective uid, e.g. "<parent>/501".
  std::string own = parent + "/" + std::to_string(self);
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // lstat rejects a symlink in place of the folder. An existing folder is accepted only when this
  // user owns it and it grants nothing to group or others; mkdir's 0700 applies to a new folder
  // only.
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self || (st.st_mode & 077) != 0)
    return "";
  return own;
}

int BindPath(int fd, const std::string& hostPath) {
  return WithAddress(hostPath, [fd](const sockaddr* a, socklen_t n) { return ::bind(fd, a, n); });
}

int ConnectPath(int fd, const std::string& hostPath) {
  return WithAddress(hostPath, [fd](const sockaddr* a, socklen_t n) { return ::connect(fd, a, n); });
}

bool IsListening(const std::string& hostPath, int type) {
  // The socket is non-blocking, so the probe never waits on the listener, and close-on-exec, so it
  // cannot leak into a child.
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ConnectPath(fd, hostPath);
  // A full backlog still means someone listens.
  bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return listening;
}

ino_t InodeOf(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

void UnlinkIfSame(const std::string& hostPath, ino_t inode) {
  // An inode of 0 is InodeOf's "no file" value, so it never matches and nothing is removed.
  if (inode != 0 && InodeOf(hostPath) == inode) ::unlink(hostPath.c_str());
}

// A negative deadline gives the largest slice, and a deadline already reached gives 0. Otherwise
// the remaining simulated time is converted to real seconds and kept within [0.0005,
// kMaxRealSlice], so a long wait is split into slices and a tiny remainder still waits half a
// millisecond.
double SliceUntil(double simDeadline) {
  constexpr double kMaxSlice = clock::kMaxRealSlice;
  if (simDeadline < 0) return kMaxSlice;
  double remaining = simDeadline - clock::Now();
  if (remaining <= 0) return 0;
  return std::clamp(clock::RealDuration(remaining), 0.0005, kMaxSlice);
}

}  // namespace platform::sock
