// sysctl. The process table of one system root, read from /proc. A process belongs to the root its
// environment names in SHELVONX_SYSROOT (none: the real root), as the host starts every process
// of a simulated system with it; so parallel systems never find each other's daemon. Another
// user's environment cannot be read: such a process belongs to the root whose "/var/run" holds
// its pid file. Only the caller's own processes and those of the root's owner (who owns its
// "/var/run") count, so that nobody can plant a daemon for someone else's clients. The kernel's
// file-system types (CTL_VFS) are in Mount.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "BSDInternal.h"
#include "platform/BSD.h"
#include "platform/SysRoot.h"

namespace bsd {
namespace {

std::string NormalisedRoot(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

enum class RootOf { named, unreadable, gone };

// The root named by the process's environment; `unreadable` for another user's process.
RootOf ProcessRoot(pid_t pid, std::string& o_root) {
  o_root.clear();
  std::string env;
  if (int err = ReadProcFile("/proc/" + std::to_string(pid) + "/environ", env))
    return err == EACCES || err == EPERM ? RootOf::unreadable : RootOf::gone;
  std::istringstream in(env);
  static const std::string key = "SHELVONX_SYSROOT=";
  std::string var;
  while (std::getline(in, var, '\0')) {
    if (var.compare(0, key.size(), key) == 0) {
      o_root = NormalisedRoot(var.substr(key.size()));
      return RootOf::named;
    }
  }
  return RootOf::named;
}

// Whether the root's "/var/run/<command>.pid" names the process: a plain file of the root's
// owner that only that owner can have written.
bool NamedByPidFile(pid_t pid, const std::string& command, uid_t owner) {
  if (command.empty() || command.find('/') != std::string::npos) return false;
  std::string path = platform::MacToHost("/var/run/" + command + ".pid");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char text[32] = {};
  bool named = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      st.st_size < static_cast<off_t>(sizeof text)) {
    ssize_t n = ::read(fd, text, sizeof text - 1);
    char* end = nullptr;
    long value = n > 0 ? std::strtol(text, &end, 10) : 0;
    named = n > 0 && end != text && (*end == '\0' || *end == '\n') && value == pid;
  }
  ::close(fd);
  return named;
}

// Who owns the root's "/var/run": the user its host and daemon run as.
bool RootOwner(uid_t& o_owner) {
  struct stat st {};
  if (::stat(platform::MacToHost("/var/run").c_str(), &st) != 0) return false;
  o_owner = st.st_uid;
  return true;
}

// The Mac command name: the executable's file name cut at MAXCOMLEN. Linux keeps only 15
// characters in "comm", so the full name comes from the executable when it agrees with comm.
std::string CommandName(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string comm;
  if (ReadProcFile(base + "/comm", comm) != 0) return {};
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  char exe[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    std::string path(exe, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    std::string file = path.substr(path.rfind('/') + 1);
    if (!comm.empty() && file.compare(0, comm.size(), comm) == 0) comm = file;
  }
  if (comm.size() > MAXCOMLEN) comm.resize(MAXCOMLEN);
  return comm;
}

std::vector<kinfo_proc> ProcessesOfThisRoot() {
  std::vector<kinfo_proc> table;
  const std::string myRoot = NormalisedRoot(platform::SysRootHostPrefix());
  const pid_t self = ::getpid();
  const uid_t me = ::geteuid();
  uid_t owner = me;
  bool hasOwner = RootOwner(owner);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return table;
  while (struct dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    // This process may have changed its own environment since it started; its root is the
    // one it uses now.
    std::string comm;
    if (pid != self) {
      struct stat st {};
      if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0) continue;
      if (st.st_uid != me && !(hasOwner && st.st_uid == owner)) continue;
      std::string root;
      RootOf of = ProcessRoot(static_cast<pid_t>(pid), root);
      if (of == RootOf::gone) continue;
      comm = CommandName(static_cast<pid_t>(pid));
      if (of == RootOf::named ? root != myRoot
                              : !(hasOwner && st.st_uid == owner && NamedByPidFile(static_cast<pid_t>(pid), comm, owner)))
        continue;
    } else {
      comm = CommandName(static_cast<pid_t>(pid));
    }
    if (comm.empty()) continue;  // gone meanwhile
    kinfo_proc entry{};
    entry.kp_proc.p_pid = static_cast<pid_t>(pid);
    std::memcpy(entry.kp_proc.p_comm, comm.c_str(), comm.size());
    table.push_back(entry);
  }
  std::sort(table.begin(), table.end(),
            [](const kinfo_proc& a, const kinfo_proc& b) { return a.kp_proc.p_pid < b.kp_proc.p_pid; });
  return table;
}

}  // namespace

int ReadProcFile(const std::string& path, std::string& o_text) {
  o_text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) o_text.append(buf, static_cast<size_t>(n));
  int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err != 0) o_text.clear();
  return err;
}

int sysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
  if (!name || !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (namelen >= 1 && name[0] == CTL_VFS) return VfsSysctl(name, namelen, oldp, oldlenp, newp, newlen);
  if (namelen < 3 || namelen > 4 || name[0] != CTL_KERN || name[1] != KERN_PROC || name[2] != KERN_PROC_ALL) {
    errno = ENOENT;
    return -1;
  }
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  std::vector<kinfo_proc> table = ProcessesOfThisRoot();
  size_t needed = table.size() * sizeof(kinfo_proc);
  if (!oldp) {
    *oldlenp = needed;
    return 0;
  }
  size_t fits = std::min(table.size(), *oldlenp / sizeof(kinfo_proc));
  std::memcpy(oldp, table.data(), fits * sizeof(kinfo_proc));
  *oldlenp = fits * sizeof(kinfo_proc);
  if (fits < table.size()) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

}  // namespace bsd
