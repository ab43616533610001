// cp [-f] SOURCE TARGET, cp [-f] SOURCE ... DIRECTORY: copies regular files between Mac paths of
// the system root. The target's last component is never followed when it is a link, and
// nothing that is not a regular file is read or written through (no blocking on a FIFO): with
// -f such a target is removed and made anew, without it the copy fails. A new file gets the
// source's permissions (less the umask). Exit status 0, 1 when a copy failed, 64 for a usage
// error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramSupport.h"
#include "platform/SysRoot.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cp [-f] source_file target_file\n"
               "       cp [-f] source_file ... target_directory\n");
  return 64;
}

bool Fail(const std::string& macPath, int err) {
  std::fprintf(stderr, "cp: %s: %s\n", macPath.c_str(), std::strerror(err));
  return false;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens the target for writing: an existing regular file is truncated; anything else (a link,
// a FIFO, a device) is replaced under -f and refused (EEXIST) without it. -f also replaces a
// regular file that cannot be opened.
int OpenTarget(const std::string& host, mode_t mode, bool force, int& o_err) {
  struct stat st;
  if (::lstat(host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      o_err = EISDIR;
      return -1;
    }
    if (S_ISREG(st.st_mode)) {
      int fd = ::open(host.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat now;
        // Still the file looked at: a link or a FIFO swapped in meanwhile is not written through.
        if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino && ::ftruncate(fd, 0) == 0)
          return fd;
        o_err = EEXIST;
        ::close(fd);
      } else {
        o_err = errno == ELOOP ? EEXIST : errno;
      }
    } else {
      o_err = EEXIST;
    }
    if (!force) return -1;
    if (::unlink(host.c_str()) != 0) {
      o_err = errno;
      return -1;
    }
  } else if (errno != ENOENT) {
    o_err = errno;
    return -1;
  }
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) o_err = errno;
  return fd;
}

bool Copy(const std::string& source, const std::string& target, bool force) {
  int in = ::open(platform::MacToHost(source).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Fail(source, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return Fail(source, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    std::fprintf(stderr, "cp: %s: %s\n", source.c_str(),
                 S_ISDIR(st.st_mode) ? "is a directory (not copied)." : "not a regular file");
    return false;
  }
  int err = 0;
  int out = OpenTarget(platform::MacToHost(target), st.st_mode & 0777, force, err);
  if (out < 0) {
    ::close(in);
    return Fail(target, err);
  }
  std::vector<char> buffer(64 << 10);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = Fail(source, errno);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      ok = Fail(target, errno);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && ok) ok = Fail(target, errno);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using simhost::programs::MacPathOf;
  bool force = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (operands.empty() && a == "-f") {
      force = true;
    } else if (operands.empty() && a.size() > 1 && a[0] == '-') {
      return Usage();
    } else {
      operands.push_back(MacPathOf(a));
    }
  }
  if (operands.size() < 2) return Usage();
  std::string target = operands.back();
  operands.pop_back();
  struct stat st;
  bool intoDirectory = ::stat(platform::MacToHost(target).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (operands.size() > 1 && !intoDirectory) {
    Fail(target, ENOTDIR);
    return 1;
  }
  bool ok = true;
  for (const std::string& source : operands) {
    std::string to = target;
    if (intoDirectory) {
      std::string base = source.substr(source.rfind('/') + 1);
      to = (target.size() > 1 && target.back() == '/' ? target : target + "/") + base;
    }
    ok = Copy(source, to, force) && ok;
  }
  return ok ? 0 : 1;
}
