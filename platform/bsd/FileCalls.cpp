/*
 * Wrappers named after BSD file calls that map Mac paths to host paths with MacToHost and forward
 * to the host's libc. Alongside them is a table of descriptors opened on raw disc devices, so that
 * ioctl with DKIOCEJECT can ask the host, over the host link, to eject that disk. open records a
 * descriptor when its Mac path names /dev/rdiskN or /dev/rdiskNsM, close forgets it, and ioctl
 * accepts it only while its device and inode still match what open saw. realpath maps the host's
 * resolved path back to a Mac path.
 */
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/BSD.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/IOKit.h"
#include "platform/SysRoot.h"

namespace bsd {
namespace {

// A null path is treated as the empty path.
std::string Host(const char* path) { return platform::MacToHost(path ? path : ""); }

// What the kernel knows of a descriptor opened on a raw disc device. The node's identity guards
// against a descriptor closed behind our back (::close) and reused for another file.
struct RawDevice {
  std::string bsdName;
  dev_t dev = 0;
  ino_t ino = 0;
};
// Guards g_rawDevices, keyed by descriptor.
std::mutex g_rawMutex;
std::map<int, RawDevice> g_rawDevices;

// "diskN" of "/dev/rdiskN" or "diskNsM" of "/dev/rdiskNsM"; "" for any other path.
std::string RawDeviceName(const char* path) {
  static const std::string prefix = "/dev/rdisk";
  std::string p = path ? path : "";
  if (p.compare(0, prefix.size(), prefix) != 0) return "";
  std::string rest = p.substr(prefix.size());
  size_t i = 0;
  // Advances i over a run of digits; true only if it took at least one.
  auto digits = [&] {
    size_t from = i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    return i > from;
  };
  if (!digits()) return "";
  if (i < rest.size() && (rest[i] != 's' || (++i, !digits()) || i != rest.size())) return "";
  return "disk" + rest;
}

int EjectError(int status) {
  switch (status) {
    case kIOReturnBadArgument: return EINVAL;
    case kIOReturnNoDevice: return ENXIO;
    default: return EIO;
  }
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  int fd = ::open(Host(path).c_str(), flags, mode);
  if (fd < 0) return fd;
  // The name comes from the Mac path, before any mapping to the host.
  std::string bsdName = RawDeviceName(path);
  struct stat st {};
  std::lock_guard lock(g_rawMutex);
  // Erasing in the other case drops a stale entry for a descriptor number that was closed outside
  // close() and has now been reused.
  if (!bsdName.empty() && ::fstat(fd, &st) == 0)
    g_rawDevices[fd] = RawDevice{bsdName, st.st_dev, st.st_ino};
  else
    g_rawDevices.erase(fd);
  return fd;
}

int close(int fd) {
  {
    std::lock_guard lock(g_rawMutex);
    // The entry goes before ::close, so another thread that gets the same number from open cannot
    // have its new entry erased by this call.
    g_rawDevices.erase(fd);
  }
  return ::close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  if (request != DKIOCEJECT) {
    errno = ENOTTY;
    return -1;
  }
  RawDevice device;
  {
    std::lock_guard lock(g_rawMutex);
    auto it = g_rawDevices.find(fd);
    struct stat st {};
    // A descriptor not recorded, or now naming another node, fails as if it were not a device.
    if (it == g_rawDevices.end() || ::fstat(fd, &st) != 0 || st.st_dev != it->second.dev ||
        st.st_ino != it->second.ino) {
      errno = ENOTTY;
      return -1;
    }
    // Copied under the lock so the host call runs without holding it.
    device = it->second;
  }
  namespace key = platform::hostproto::key;
  using platform::hostproto::CFKey;
  CFRef<CFMutableDictionaryRef> eject(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFRef<CFStringRef> name(CFStringCreateWithCString(nullptr, device.bsdName.c_str(), kCFStringEncodingUTF8));
  CFDictionarySetValue(eject.get(), CFKey(key::kOp), CFKey(platform::hostproto::op::kEjectDisk));
  CFDictionarySetValue(eject.get(), CFKey(key::kBSD), name.get());
  CFRef<CFDictionaryRef> reply = platform::hostlink::Call(eject.get());
  // With no reply the status defaults to kIOReturnNotResponding, which EjectError turns into EIO.
  int status = platform::hostlink::ReplyStatus(reply.get(), kIOReturnNotResponding);
  if (status == kIOReturnSuccess) return 0;
  errno = EjectError(status);
  return -1;
}

FILE* fopen(const char* path, const char* mode) { return std::fopen(Host(path).c_str(), mode); }

DIR* opendir(const char* path) { return ::opendir(Host(path).c_str()); }

int scandir(const char* path, struct dirent*** o_list, int (*filter)(const struct dirent*),
            int (*compare)(const struct dirent**, const struct dirent**)) {
  return ::scandir(Host(path).c_str(), o_list, filter, compare);
}

int stat(const char* path, struct stat* o_st) { return ::stat(Host(path).c_str(), o_st); }

int lstat(const char* path, struct stat* o_st) { return ::lstat(Host(path).c_str(), o_st); }

int statvfs(const char* path, struct ::statvfs* o_st) { return ::statvfs(Host(path).c_str(), o_st); }

int mkdir(const char* path, mode_t mode) { return ::mkdir(Host(path).c_str(), mode); }

int rmdir(const char* path) { return ::rmdir(Host(path).c_str()); }

int unlink(const char* path) { return ::unlink(Host(path).c_str()); }

int remove(const char* path) { return std::remove(Host(path).c_str()); }

int rename(const char* from, const char* to) { return std::rename(Host(from).c_str(), Host(to).c_str()); }

int chmod(const char* path, mode_t mode) { return ::chmod(Host(path).c_str(), mode); }

int chown(const char* path, uid_t owner, gid_t group) { return ::chown(Host(path).c_str(), owner, group); }

int access(const char* path, int mode) { return ::access(Host(path).c_str(), mode); }

mode_t umask(mode_t mask) { return ::umask(mask); }

char* realpath(const char* path, char* resolved) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  // With a null buffer the host allocates; it is freed once converted.
  char* host = ::realpath(Host(path).c_str(), nullptr);
  if (!host) return nullptr;
  std::string mac = platform::HostToMac(host);
  std::free(host);
  // kMacPathMax counts the terminating NUL.
  if (mac.size() + 1 > kMacPathMax) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // With no buffer from the caller one is allocated with malloc and returned for the caller to
  // free.
  if (!resolved) {
    resolved = static_cast<char*>(std::malloc(mac.size() + 1));
    if (!resolved) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  std::memcpy(resolved, mac.c_str(), mac.size() + 1);
  return resolved;
}

}  // namespace bsd
