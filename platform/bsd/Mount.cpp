// mount(2), unmount(2) and the kernel's file-system type table, answered by the host's kernel.
// Paths travel in Mac form; a relative one is taken from the working directory.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BSDInternal.h"
#include "platform/BSD.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/SysRoot.h"

namespace bsd {
namespace {

namespace hl = platform::hostlink;
namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
using platform::hostproto::CFKey;

// Type names are compared exactly against the caller's `type`. The changer type sends an encoded
// record, the overlay type has a relative device path made absolute, and any other type sends its
// first path as given.
constexpr const char* kChangerFSType = "TChangerFS";
constexpr const char* kOverlayFSType = "TCOverlayFS";

// False for text that is not UTF-8.
bool PutString(CFMutableDictionaryRef d, const char* key, const std::string& s) {
  // CFStringCreateWithCString returns null when the bytes are not valid UTF-8. The caller then
  // reports EINVAL instead of sending a request that lacks the key.
  CFRef<CFStringRef> v(CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8));
  if (!v) return false;
  CFDictionarySetValue(d, CFKey(key), v.get());
  return true;
}

// Flags are stored as a 64-bit CFNumber, so a negative int keeps its sign in the request.
void PutInt(CFMutableDictionaryRef d, const char* key, int64_t v) {
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
  CFDictionarySetValue(d, CFKey(key), n.get());
}

// The Mac form of `path` as the kernel would look it up from this process.
std::string MacPathFrom(const char* path) {
  std::string p = path;
  // An absolute path is returned untouched and taken to be in Mac form already. Only a relative
  // one is joined to the host working directory and converted.
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  // If getcwd fails, for example because the directory path exceeds 4096 bytes, the relative path
  // is sent as it stands rather than failing the call.
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return platform::HostToMac(std::string(cwd) + "/" + p);
}

// The call's result: 0, or -1 with errno from the host's "errno" (EIO when it cannot be asked).
int Answer(CFDictionaryRef request) {
  CFRef<CFDictionaryRef> reply = hl::Call(request);
  // When the status is not 0, the operation's own errno is never read: a null reply becomes EIO,
  // and any other reply becomes EINVAL.
  if (hl::ReplyStatus(reply.get(), -1) != 0) {
    errno = reply ? EINVAL : EIO;
    return -1;
  }
  CFTypeRef v = CFDictionaryGetValue(reply.get(), CFKey(key::kErrno));
  // err starts at EIO, so a reply with no numeric kErrno, or one that does not fit 32 bits, still
  // fails. Only an explicit 0 gives success.
  int32_t err = EIO;
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &err))
    err = EIO;
  // errno is left untouched on success, as with the system calls themselves.
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// The kernel's type names by number; false when the host cannot be asked.
bool FileSystemTypes(std::vector<std::string>& o_types) {
  // The list is cleared first, so a false return leaves it empty rather than holding stale names.
  o_types.clear();
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kFileSystemTypes);
  CFRef<CFDictionaryRef> reply = hl::Call(request.get());
  if (hl::ReplyStatus(reply.get(), -1) != 0) return false;
  CFTypeRef types = CFDictionaryGetValue(reply.get(), CFKey(key::kTypes));
  if (!types || CFGetTypeID(types) != CFArrayGetTypeID()) return false;
  auto array = static_cast<CFArrayRef>(types);
  // Position i in the array is type number i. Each element therefore adds exactly one entry, even
  // when unreadable, so later numbers stay aligned.
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    CFTypeRef name = CFArrayGetValueAtIndex(array, i);
    // CFStringGetCString fails rather than truncating when the UTF-8 form plus its terminator does
    // not fit MFSNAMELEN bytes.
    char buf[MFSNAMELEN];
    if (!name || CFGetTypeID(name) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(name), buf, sizeof buf, kCFStringEncodingUTF8))
      buf[0] = '\0';  // a name that does not fit is no type this kernel can report
    o_types.emplace_back(buf);
  }
  return true;
}

// Copies `answer` out as sysctl does.
int CopyOut(const void* answer, size_t size, void* oldp, size_t* oldlenp) {
  // A null oldp is a size query: only *oldlenp is set, to `size`, as sysctl does.
  if (!oldp) {
    *oldlenp = size;
    return 0;
  }
  // A buffer that is too short gets nothing copied and reports ENOMEM, and *oldlenp keeps the
  // caller's value.
  if (*oldlenp < size) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, answer, size);
  *oldlenp = size;
  return 0;
}

}  // namespace

int mount(const char* type, const char* dir, int flags, void* data) {
  // Every branch reads a record from `data`, so null data fails with EFAULT like a null type or
  // dir, before the host is contacted.
  if (!type || !dir || !data) {
    errno = EFAULT;
    return -1;
  }
  std::string fsType = type;
  if (fsType == kChangerFSType) {
    // The record goes in its byte form, its strings and its port's endpoint with it.
    std::string record;
    // A record that EncodeMountRecord cannot encode is reported as EINVAL before any request is
    // built.
    if (!platform::tcfs::EncodeMountRecord(*static_cast<const TavrinChangerFileSystem_args*>(data), record)) {
      errno = EINVAL;
      return -1;
    }
    CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kMount);
    if (!PutString(request.get(), key::kFSType, fsType) || !PutString(request.get(), key::kMountPoint, MacPathFrom(dir))) {
      errno = EINVAL;
      return -1;
    }
    // CFDataCreate copies the record's bytes, so the request does not depend on `record` after
    // this point.
    CFRef<CFDataRef> bytes(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(record.data()),
                                        static_cast<CFIndex>(record.size())));
    CFDictionarySetValue(request.get(), CFKey(key::kRecord), bytes.get());
    PutInt(request.get(), key::kFlags, flags);
    return Answer(request.get());
  }
  // Both the disc types' records and the overlay's begin with a path.
  const char* first = static_cast<const fs_mount_args*>(data)->fspec;
  // Only the first field is read through fs_mount_args. A null path there fails with EFAULT, as a
  // null argument does.
  if (!first) {
    errno = EFAULT;
    return -1;
  }
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kMount);
  // For the overlay, a relative first path is resolved against the working directory just as `dir`
  // is. For other types the string is sent unchanged, even if relative.
  std::string device = fsType == kOverlayFSType ? MacPathFrom(first) : std::string(first);
  // Any string that is not UTF-8 fails the whole request with EINVAL, and nothing is sent.
  if (!PutString(request.get(), key::kFSType, fsType) || !PutString(request.get(), key::kMountPoint, MacPathFrom(dir)) ||
      !PutString(request.get(), key::kDevice, device)) {
    errno = EINVAL;
    return -1;
  }
  PutInt(request.get(), key::kFlags, flags);
  return Answer(request.get());
}

int unmount(const char* dir, int flags) {
  if (!dir) {
    errno = EFAULT;
    return -1;
  }
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kUnmount);
  // The mount point is resolved the same way as in mount, so a relative `dir` resolves to the same
  // Mac path when the working directory has not changed.
  if (!PutString(request.get(), key::kMountPoint, MacPathFrom(dir))) {
    errno = EINVAL;
    return -1;
  }
  PutInt(request.get(), key::kFlags, flags);
  return Answer(request.get());
}

int getfsstat(struct statfs* buf, int bufsize, int /*flags*/) {
  // A negative size is rejected only when a buffer is given; with a null buf the call just counts
  // the mounts. The flags argument is ignored.
  if (buf != nullptr && bufsize < 0) {
    errno = EINVAL;
    return -1;
  }
  CFRef<CFDictionaryRef> reply = hl::Call(hl::NewRequest(op::kMounts).get());
  // The table is looked up before the status check and is guarded against a null reply. Any
  // failure of either kind reports EIO.
  CFTypeRef table = reply ? CFDictionaryGetValue(reply.get(), CFKey(key::kMountTable)) : nullptr;
  if (hl::ReplyStatus(reply.get(), -1) != 0 || table == nullptr || CFGetTypeID(table) != CFArrayGetTypeID()) {
    errno = EIO;
    return -1;
  }
  auto mounts = static_cast<CFArrayRef>(table);
  CFIndex count = CFArrayGetCount(mounts);
  if (buf == nullptr) return static_cast<int>(count);
  // The remainder is ignored: a bufsize of two and a half times sizeof(struct statfs) gives room
  // 2.
  size_t room = static_cast<size_t>(bufsize) / sizeof(struct statfs);
  int filled = 0;
  for (CFIndex i = 0; i < count && static_cast<size_t>(filled) < room; ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(mounts, i);
    // Entries that are not dictionaries are skipped without using a slot, so `filled` can be below
    // count even when there is room.
    if (CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
    auto d = static_cast<CFDictionaryRef>(entry);
    struct statfs& out = buf[filled++];
    // Each slot is zeroed first, so fields the host omits read as empty strings and zero flags.
    out = {};
    // Converts the whole string into a worst-case UTF-8 buffer, then snprintf truncates it to the
    // field and keeps the terminator. A missing or non-string value leaves the field empty.
    auto copy = [d](const char* key, char* field, size_t size) {
      CFTypeRef v = CFDictionaryGetValue(d, CFKey(key));
      if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return;
      auto s = static_cast<CFStringRef>(v);
      std::vector<char> text(static_cast<size_t>(
          CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1));
      if (CFStringGetCString(s, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8))
        std::snprintf(field, size, "%s", text.data());
    };
    copy(key::kFSType, out.f_fstypename, sizeof out.f_fstypename);
    copy(key::kMountPoint, out.f_mntonname, sizeof out.f_mntonname);
    copy(key::kDevice, out.f_mntfromname, sizeof out.f_mntfromname);
    // Flags come back as a 64-bit number and are narrowed to 32-bit f_flags, which drops the high
    // bits.
    CFTypeRef flags = CFDictionaryGetValue(d, CFKey(key::kFlags));
    int64_t value = 0;
    if (flags != nullptr && CFGetTypeID(flags) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(flags), kCFNumberSInt64Type, &value))
      out.f_flags = static_cast<uint32_t>(value);
  }
  // Returns the number of entries written, which is below the table size when the buffer is short.
  // No ENOMEM is raised in that case.
  return filled;
}

int VfsSysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
  // Only vfs.generic.maxtypenum and vfs.generic.conf.<n> are answered. name[0] is not examined
  // here.
  if (namelen < 3 || name[1] != VFS_GENERIC || (name[2] != VFS_MAXTYPENUM && name[2] != VFS_CONF)) {
    errno = ENOTSUP;
    return -1;
  }
  // The table is read-only: any attempt to set a value fails with EPERM before the host is asked.
  if (newp || newlen) {
    errno = EPERM;
    return -1;
  }
  // maxtypenum takes exactly three name levels, and conf takes exactly four, the fourth being the
  // type number.
  if ((name[2] == VFS_MAXTYPENUM && namelen != 3) || (name[2] == VFS_CONF && namelen != 4)) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> types;
  if (!FileSystemTypes(types)) {
    errno = EIO;
    return -1;
  }
  if (name[2] == VFS_MAXTYPENUM) {
    // The count includes slots whose name came back empty, because type numbers are positions in
    // the list.
    int count = static_cast<int>(types.size());
    return CopyOut(&count, sizeof count, oldp, oldlenp);
  }
  int number = name[3];
  // For example, with types {"hfs", "", "msdos"}, number 1 gives ENOENT, as do 3 and -1. Number 2
  // gives vfc_name "msdos" and vfc_typenum 2.
  if (number < 0 || static_cast<size_t>(number) >= types.size() || types[static_cast<size_t>(number)].empty()) {
    errno = ENOENT;
    return -1;
  }
  vfsconf conf{};
  // No terminator is copied: conf is zero-initialised, and the name is shorter than MFSNAMELEN
  // because FileSystemTypes bounded it with its terminator.
  std::memcpy(conf.vfc_name, types[static_cast<size_t>(number)].c_str(), types[static_cast<size_t>(number)].size());
  conf.vfc_typenum = number;
  return CopyOut(&conf, sizeof conf, oldp, oldlenp);
}

}  // namespace bsd
