// getattrlist: the one attribute the system asks for, answered by the host's changer file system.
#include <sys/vfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/BSD.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/SysRoot.h"

namespace bsd {

namespace hl = platform::hostlink;
namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
using platform::hostproto::CFKey;

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// The answer a real changer volume gives as an extended attribute of `hostPath`: false when the
// path is not on a FUSE mount or carries no such attribute, so that the host is asked instead.
// Anyone may set user attributes on their own files, so only a FUSE mount's are believed, and an
// answer is taken only when its length word is the size read and its name ends inside it.
bool ReadChangerItemXattr(const std::string& hostPath, std::vector<uint8_t>& o_answer) {
  o_answer.clear();
  struct ::statfs fs {};  // Linux's, not the Mac mount table's
  if (::statfs(hostPath.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != kFuseSuperMagic) return false;
  uint8_t buffer[8 + 256];
  ssize_t n = ::lgetxattr(hostPath.c_str(), kChangerItemXattrName, buffer, sizeof buffer);
  if (n < 8) return false;
  uint32_t length = 0;
  std::memcpy(&length, buffer, sizeof length);
  if (length != static_cast<uint32_t>(n)) return false;
  if (n > 8 && buffer[n - 1] != 0) return false;
  o_answer.assign(buffer, buffer + n);
  return true;
}

}  // namespace

int getattrlist(const char* path, struct attrlist* attrList, void* attrBuf, size_t attrBufSize, unsigned long options) {
  if (!path || !attrList || (!attrBuf && attrBufSize)) {
    errno = EFAULT;
    return -1;
  }
  if (attrList->bitmapcount != ATTR_BIT_MAP_COUNT || attrList->commonattr != ATTR_CMN_CHANGERITEM ||
      attrList->volattr || attrList->dirattr || attrList->fileattr || attrList->forkattr || options) {
    errno = EINVAL;
    return -1;
  }
  // The host knows changer volumes by their Mac mount points.
  std::string macPath = platform::HostToMac(path);
  if (macPath.empty() || macPath[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> fromVolume;
  if (ReadChangerItemXattr(platform::MacToHost(platform::LexicallyNormalPath(macPath)), fromVolume)) {
    size_t copied = fromVolume.size() < attrBufSize ? fromVolume.size() : attrBufSize;
    if (copied) std::memcpy(attrBuf, fromVolume.data(), copied);
    if (copied >= 4) {
      uint32_t written = static_cast<uint32_t>(copied);
      std::memcpy(attrBuf, &written, sizeof written);
    }
    return 0;
  }
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kGetAttrList);
  CFRef<CFStringRef> text(CFStringCreateWithCString(nullptr, platform::LexicallyNormalPath(macPath).c_str(),
                                                    kCFStringEncodingUTF8));
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  CFDictionarySetValue(request.get(), CFKey(key::kPath), text.get());
  int64_t attributes = attrList->commonattr;
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &attributes));
  CFDictionarySetValue(request.get(), CFKey(key::kAttributes), number.get());
  CFRef<CFDictionaryRef> reply = hl::Call(request.get());
  if (!reply || hl::ReplyStatus(reply.get(), -1) != 0) {
    errno = EIO;
    return -1;
  }
  int64_t err = EIO;
  CFTypeRef e = CFDictionaryGetValue(reply.get(), CFKey(key::kErrno));
  if (!e || CFGetTypeID(e) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(e), kCFNumberSInt64Type, &err))
    err = EIO;
  if (err) {
    errno = static_cast<int>(err);
    return -1;
  }
  CFTypeRef value = CFDictionaryGetValue(reply.get(), CFKey(key::kValue));
  if (!value || CFGetTypeID(value) != CFDataGetTypeID()) {
    errno = EIO;
    return -1;
  }
  auto data = static_cast<CFDataRef>(value);
  size_t length = static_cast<size_t>(CFDataGetLength(data));
  // Never less than its own length word and kind; a host that says otherwise is not believed.
  if (length < 8) {
    errno = EIO;
    return -1;
  }
  size_t copied = length < attrBufSize ? length : attrBufSize;
  std::memcpy(attrBuf, CFDataGetBytePtr(data), copied);
  if (copied >= 4) {
    uint32_t written = static_cast<uint32_t>(copied);
    std::memcpy(attrBuf, &written, sizeof written);
  }
  return 0;
}

}  // namespace bsd
