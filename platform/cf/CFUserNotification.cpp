/*
 * Asks the host process, over the host link, to show a user notification, and returns a
 * type-tagged object only when the host reports success. The public dictionary keys are mapped to
 * wire keys. Only values of the expected CF type are forwarded. The low two bits of the flags are
 * sent as the level.
 */
#include "platform/CFUserNotification.h"

#include "CFInternal.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
using platform::hostproto::CFKey;

namespace {

// Type ID reported by CFUserNotificationGetTypeID and stamped on every object that
// CFUserNotificationCreate returns.
enum : CFTypeID { kTypeIDUserNotification = kTypeIDFirstService + 60 };

}  // namespace

// Carries only its type ID; nothing from the request or the host's reply is kept in it.
struct __CFUserNotification : __CFObject {
  __CFUserNotification() : __CFObject(kTypeIDUserNotification) {}
};

const CFStringRef kCFUserNotificationIconURLKey = CFSTR("IconURL");
const CFStringRef kCFUserNotificationAlertHeaderKey = CFSTR("AlertHeader");
const CFStringRef kCFUserNotificationAlertMessageKey = CFSTR("AlertMessage");
const CFStringRef kCFUserNotificationDefaultButtonTitleKey = CFSTR("DefaultButtonTitle");
const CFStringRef kCFUserNotificationAlternateButtonTitleKey = CFSTR("AlternateButtonTitle");
const CFStringRef kCFUserNotificationOtherButtonTitleKey = CFSTR("OtherButtonTitle");

CFTypeID CFUserNotificationGetTypeID() { return kTypeIDUserNotification; }

CFUserNotificationRef CFUserNotificationCreate(CFAllocatorRef, CFTimeInterval, CFOptionFlags flags, SInt32* error,
                                               CFDictionaryRef dictionary) {
  // Cleared first so a caller that passed an error pointer sees 0 on success.
  if (error) *error = 0;
  CFRef<CFMutableDictionaryRef> request = platform::hostlink::NewRequest(op::kUserNotification);
  struct Field {
    CFStringRef key;
    CFStringRef wire;
  } fields[] = {{kCFUserNotificationAlertHeaderKey, CFKey(key::kHeader)},
                {kCFUserNotificationAlertMessageKey, CFKey(key::kMessage)},
                {kCFUserNotificationDefaultButtonTitleKey, CFKey(key::kDefaultButton)}};
  // A key that is absent, or whose value is not a CFString, is silently left out of the request
  // rather than rejected.
  for (const Field& f : fields) {
    CFTypeRef v = dictionary ? CFDictionaryGetValue(dictionary, f.key) : nullptr;
    if (v && CFGetTypeID(v) == CFStringGetTypeID()) CFDictionarySetValue(request.get(), f.wire, v);
  }
  // A CFURL icon is sent as its POSIX file-system path; a CFString icon is sent unchanged; any
  // other type is dropped.
  CFTypeRef icon = dictionary ? CFDictionaryGetValue(dictionary, kCFUserNotificationIconURLKey) : nullptr;
  if (icon && CFGetTypeID(icon) == CFURLGetTypeID()) {
    CFRef<CFStringRef> path(CFURLCopyFileSystemPath(static_cast<CFURLRef>(icon), kCFURLPOSIXPathStyle));
    if (path) CFDictionarySetValue(request.get(), CFKey(key::kIconURL), path.get());
  } else if (icon && CFGetTypeID(icon) == CFStringGetTypeID()) {
    CFDictionarySetValue(request.get(), CFKey(key::kIconURL), icon);
  }
  // Only the low two bits of the flags are kept, so flags 6 gives level 2 and flags 7 gives level
  // 3.
  int64_t level = static_cast<int64_t>(flags & 3);
  CFRef<CFNumberRef> levelNumber(CFNumberCreate(nullptr, kCFNumberSInt64Type, &level));
  CFDictionarySetValue(request.get(), CFKey(key::kLevel), levelNumber.get());
  CFRef<CFDictionaryRef> reply = platform::hostlink::Call(request.get());
  int kr = platform::hostlink::ReplyStatus(reply.get(), -1);
  // Any nonzero status is copied to *error, and no object is created.
  if (kr != 0) {
    if (error) *error = kr;
    return nullptr;
  }
  return new __CFUserNotification();
}
