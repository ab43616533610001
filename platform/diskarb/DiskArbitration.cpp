/*
 * Implements a disk arbitration client API on top of the host link. Registration and
 * acknowledgement calls become host requests whose kr status is returned, and every change to the
 * set of callbacks sends the host the complete list of types handled. DiskArbStart allocates a
 * receive port and gives its endpoint to the host; the caller then passes messages received on it
 * to DiskArbHandleMsg, which checks a fixed header followed by packed NUL-terminated strings,
 * calls the matching registered callback, and fills in the reply. Callback pointers and the port
 * live in one process-wide Client guarded by its mutex.
 */
#include "platform/DiskArbitration.h"

#include <syslog.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/CoreFoundation.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/Log.h"

namespace {

namespace hl = platform::hostlink;
namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
namespace wire = platform::diskarb::wire;
using platform::hostproto::CFKey;

// What the service keeps for this process's one client connection.
struct Client {
  // Guards the port and every callback pointer. Callbacks are read under it and then called
  // without it.
  std::mutex mutex;
  mach_port_t port = MACH_PORT_NULL;
  DiskArbCallback_DiskAppeared_t appeared = nullptr;
  DiskArbCallback_MountApproval_t approval = nullptr;
  DiskArbCallback_UnrecognizedDisk_t unrecognized = nullptr;
  DiskArbCallback_UnmountPreNotification_t unmountPre = nullptr;
  DiskArbCallback_UnmountPostNotification_t unmountPost = nullptr;
  DiskArbCallback_EjectPreNotification_t ejectPre = nullptr;
  DiskArbCallback_EjectPostNotification_t ejectPost = nullptr;
};

Client& C() {
  static Client* client = new Client;  // callbacks may still arrive while the process exits
  return *client;
}

void Log(const std::string& text) { platform::log::Write(LOG_ERR, "DiskArbitration: " + text); }

void PutInt(CFMutableDictionaryRef d, const char* name, int64_t v) {
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
  CFDictionarySetValue(d, CFKey(name), n.get());
}

// False for a string that is not UTF-8.
bool PutString(CFMutableDictionaryRef d, const char* name, const char* s) {
  CFRef<CFStringRef> v(CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8));
  if (!v) return false;
  CFDictionarySetValue(d, CFKey(name), v.get());
  return true;
}

// KERN_FAILURE stands in for a missing reply or a reply without a numeric status.
kern_return_t Send(CFDictionaryRef request) {
  CFRef<CFDictionaryRef> reply = hl::Call(request);
  return hl::ReplyStatus(reply.get(), KERN_FAILURE);
}

// The callback types this client handles, as the host needs them.
kern_return_t SendFlags() {
  // The full list of handled types is sent each time, not just the change, so the host's view
  // matches the pointers held here when the message was built.
  auto request = hl::NewRequest(op::kDAClientFlags);
  CFRef<CFMutableArrayRef> types(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  {
    Client& c = C();
    std::lock_guard lock(c.mutex);
    const std::pair<int, bool> handled[] = {
        {kDiskArbDiskAppearedCallback, c.appeared != nullptr},
        {kDiskArbMountApprovalCallback, c.approval != nullptr},
        {kDiskArbUnrecognizedDiskCallback, c.unrecognized != nullptr},
        {kDiskArbUnmountPreNotifyCallback, c.unmountPre != nullptr},
        {kDiskArbUnmountPostNotifyCallback, c.unmountPost != nullptr},
        {kDiskArbEjectPreNotifyCallback, c.ejectPre != nullptr},
        {kDiskArbEjectPostNotifyCallback, c.ejectPost != nullptr},
    };
    for (auto [type, on] : handled) {
      if (!on) continue;
      int64_t t = type;
      CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &t));
      CFArrayAppendValue(types.get(), n.get());
    }
  }
  // The lock is released before the request goes out, so a slow host does not block
  // DiskArbHandleMsg.
  CFDictionarySetValue(request.get(), CFKey(key::kDACallbacks), types.get());
  return Send(request.get());
}

template <class Fn>
kern_return_t AddHandler(Fn Client::*slot, Fn callback, int overwrite) {
  {
    Client& c = C();
    std::lock_guard lock(c.mutex);
    // An existing handler is kept unless overwrite is set; that case reports success without
    // telling the host anything.
    if (c.*slot && !overwrite) return KERN_SUCCESS;
    c.*slot = callback;
  }
  return SendFlags();
}

kern_return_t DiskRequest(const char* name, const char* disk, const char* numberKey, int64_t number) {
  // A null or empty disk identifier is refused before any request is built.
  if (!disk || !*disk) return KERN_INVALID_ARGUMENT;
  auto request = hl::NewRequest(name);
  if (!PutString(request.get(), key::kDADisk, disk)) return KERN_INVALID_ARGUMENT;
  if (numberKey) PutInt(request.get(), numberKey, number);
  return Send(request.get());
}

// The strings of a callback, each checked against what the header says; false for any
// disagreement.
bool ReadStrings(const wire::Callback& head, const uint8_t* bytes, size_t size, const char* o_strings[]) {
  size_t offset = sizeof(wire::Callback);
  for (int i = 0; i < wire::kStringCount; ++i) {
    o_strings[i] = nullptr;
    uint32_t length = head.lengths[i];
    if (length == 0) continue;
    // offset never exceeds size (the caller checked the header fits, and each step adds at most
    // what remains), so size - offset cannot wrap.
    if (length > wire::kMaxString || length > size - offset) return false;
    const char* s = reinterpret_cast<const char*>(bytes + offset);
    // The final byte must be the NUL and none may come earlier, so each string is exactly length -
    // 1 characters.
    if (s[length - 1] != '\0' || std::strlen(s) != length - 1) return false;
    o_strings[i] = s;
    offset += length;
  }
  // Trailing bytes after the last string also count as a disagreement.
  return offset == size;
}

}  // namespace

kern_return_t DiskArbStart(mach_port_t* portPtr) {
  if (!portPtr) return KERN_INVALID_ARGUMENT;
  *portPtr = MACH_PORT_NULL;
  mach_port_t port = MACH_PORT_NULL;
  kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  if (kr != KERN_SUCCESS) return kr;
  auto request = hl::NewRequest(op::kDAStart);
  // The new port is destroyed on every failure path, so a failed start keeps nothing.
  if (!PutString(request.get(), key::kDAEndpoint, platform::mach::EndpointForPort(port).c_str())) {
    (void)mach_port_destroy(mach_task_self(), port);
    return KERN_FAILURE;
  }
  kr = Send(request.get());
  if (kr != KERN_SUCCESS) {
    (void)mach_port_destroy(mach_task_self(), port);
    return kr;
  }
  mach_port_t old;
  {
    Client& c = C();
    std::lock_guard lock(c.mutex);
    old = c.port;
    c.port = port;
  }
  // A port from an earlier start is destroyed only after the new one is in place, and outside the
  // lock.
  if (old != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), old);
  *portPtr = port;
  return KERN_SUCCESS;
}

// The generic form accepts only the three types that have typed overloads; any other type gives
// KERN_INVALID_ARGUMENT.
kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbGenericCallback callback, int overwrite) {
  switch (callbackType) {
    case kDiskArbDiskAppearedCallback:
      return AddHandler(&Client::appeared, reinterpret_cast<DiskArbCallback_DiskAppeared_t>(callback), overwrite);
    case kDiskArbMountApprovalCallback:
      return AddHandler(&Client::approval, reinterpret_cast<DiskArbCallback_MountApproval_t>(callback), overwrite);
    case kDiskArbUnrecognizedDiskCallback:
      return AddHandler(&Client::unrecognized, reinterpret_cast<DiskArbCallback_UnrecognizedDisk_t>(callback),
                        overwrite);
    default:
      return KERN_INVALID_ARGUMENT;
  }
}

kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbCallback_DiskAppeared_t callback, int overwrite) {
  if (callbackType != kDiskArbDiskAppearedCallback) return KERN_INVALID_ARGUMENT;
  return AddHandler(&Client::appeared, callback, overwrite);
}

kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbCallback_MountApproval_t callback, int overwrite) {
  if (callbackType != kDiskArbMountApprovalCallback) return KERN_INVALID_ARGUMENT;
  return AddHandler(&Client::approval, callback, overwrite);
}

kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbCallback_UnrecognizedDisk_t callback, int overwrite) {
  if (callbackType != kDiskArbUnrecognizedDiskCallback) return KERN_INVALID_ARGUMENT;
  return AddHandler(&Client::unrecognized, callback, overwrite);
}

kern_return_t DiskArbClientHandlesUnrecognizedDisks(int diskTypes, int priority) {
  auto request = hl::NewRequest(op::kDAHandlesUnrecognized);
  PutInt(request.get(), key::kDAMask, diskTypes);
  PutInt(request.get(), key::kDAPriority, priority);
  return Send(request.get());
}

// These four only store the pointer and do not tell the host; DiskArbUpdateClientFlags or a later
// AddHandler sends the updated list.
void DiskArbRegisterCallback_UnmountPreNotification(DiskArbCallback_UnmountPreNotification_t callback) {
  std::lock_guard lock(C().mutex);
  C().unmountPre = callback;
}

void DiskArbRegisterCallback_UnmountPostNotification(DiskArbCallback_UnmountPostNotification_t callback) {
  std::lock_guard lock(C().mutex);
  C().unmountPost = callback;
}

void DiskArbRegisterCallback_EjectPreNotification(DiskArbCallback_EjectPreNotification_t callback) {
  std::lock_guard lock(C().mutex);
  C().ejectPre = callback;
}

void DiskArbRegisterCallback_EjectPostNotification(DiskArbCallback_EjectPostNotification_t callback) {
  std::lock_guard lock(C().mutex);
  C().ejectPost = callback;
}

kern_return_t DiskArbUpdateClientFlags(void) { return SendFlags(); }

boolean_t DiskArbHandleMsg(mach_msg_header_t* message, mach_msg_header_t* reply) {
  if (!message || !reply) {
    Log("no message or no reply buffer");
    return false;
  }
  mach_msg_size_t size = message->msgh_size;
  // Size limits are checked before the header is copied, so the memcpy below never reads past the
  // message.
  if (size < sizeof(wire::Callback) || size > wire::kMaxCallbackSize) {
    Log("refused a message of " + std::to_string(size) + " bytes");
    return false;
  }
  if (message->msgh_id != wire::kCallbackId) {
    Log("refused a message with id " + std::to_string(message->msgh_id));
    return false;
  }
  wire::Callback head;
  std::memcpy(&head, message, sizeof head);
  // Only messages in this process's integer representation are accepted, because the numbers and
  // lengths are used unconverted.
  if (head.NDR.int_rep != NDR_record.int_rep) {
    Log("refused a message in a foreign byte order");
    return false;
  }
  const char* s[wire::kStringCount];
  // The first string is the disk identifier and every callback needs it; the others may be absent
  // and become "" below.
  if (!ReadStrings(head, reinterpret_cast<const uint8_t*>(message), size, s) || !s[0]) {
    Log("refused a callback whose strings disagree with its size");
    return false;
  }
  const int32_t* n = head.numbers;
  // Only the pointers are copied, so callbacks run without the lock and may register or replace
  // handlers.
  Client snapshot;
  {
    std::lock_guard lock(C().mutex);
    Client& c = C();
    snapshot.appeared = c.appeared;
    snapshot.approval = c.approval;
    snapshot.unrecognized = c.unrecognized;
    snapshot.unmountPre = c.unmountPre;
    snapshot.unmountPost = c.unmountPost;
    snapshot.ejectPre = c.ejectPre;
    snapshot.ejectPost = c.ejectPost;
  }
  auto text = [](const char* p) { return p ? p : ""; };
  // A type this client has no handler for is still answered: the host asked, the reply ends it.
  switch (head.type) {
    case kDiskArbDiskAppearedCallback:
      if (snapshot.appeared)
        snapshot.appeared(s[0], static_cast<unsigned>(n[0]), text(s[1]), text(s[2]), text(s[3]),
                          static_cast<unsigned>(n[1]), head.time, text(s[4]), text(s[5]));
      break;
    case kDiskArbMountApprovalCallback:
      if (snapshot.approval)
        snapshot.approval(s[0], text(s[1]), text(s[2]), text(s[3]), static_cast<unsigned>(n[0]), n[1], n[2], n[3],
                          text(s[4]));
      break;
    case kDiskArbUnrecognizedDiskCallback:
      if (snapshot.unrecognized) snapshot.unrecognized(s[0], n[0], text(s[1]), text(s[2]), n[1], n[2], n[3]);
      break;
    case kDiskArbUnmountPreNotifyCallback:
      if (snapshot.unmountPre) snapshot.unmountPre(s[0], static_cast<unsigned>(n[0]));
      break;
    case kDiskArbUnmountPostNotifyCallback:
      if (snapshot.unmountPost) snapshot.unmountPost(s[0], n[0], static_cast<pid_t>(n[1]));
      break;
    case kDiskArbEjectPreNotifyCallback:
      if (snapshot.ejectPre) snapshot.ejectPre(s[0], static_cast<unsigned>(n[0]));
      break;
    case kDiskArbEjectPostNotifyCallback:
      if (snapshot.ejectPost) snapshot.ejectPost(s[0], n[0], static_cast<pid_t>(n[1]));
      break;
    // An unknown type is refused with no reply filled in, unlike a known type that has no handler.
    default:
      Log("refused a callback of unknown type " + std::to_string(head.type));
      return false;
  }
  wire::Reply out{};
  // The reply goes to the request's remote port with its disposition, and echoes sequence and type
  // so the host can match it to the callback it sent.
  out.Head.msgh_bits = MACH_MSGH_BITS_REMOTE(message->msgh_bits);
  out.Head.msgh_size = sizeof out;
  out.Head.msgh_remote_port = message->msgh_remote_port;
  out.Head.msgh_local_port = MACH_PORT_NULL;
  out.Head.msgh_id = wire::kReplyId;
  out.NDR = NDR_record;
  out.RetCode = KERN_SUCCESS;
  out.sequence = head.sequence;
  out.type = head.type;
  std::memcpy(reply, &out, sizeof out);
  return true;
}

// These four acknowledgements send the disk identifier plus one status number under the host op
// for that acknowledgement.
kern_return_t DiskArbDiskApprovedAck_auto(const char* diskIdentifier, int status) {
  return DiskRequest(op::kDAApprovalAck, diskIdentifier, key::kDAStatus, status);
}

kern_return_t DiskArbClientWillHandleUnrecognizedDisk(const char* diskIdentifier, int yesNo) {
  return DiskRequest(op::kDAUnrecognizedAck, diskIdentifier, key::kDAStatus, yesNo);
}

kern_return_t DiskArbUnmountPreNotifyAck_async_auto(const char* diskIdentifier, int errorCode) {
  return DiskRequest(op::kDAUnmountPreAck, diskIdentifier, key::kDAStatus, errorCode);
}

kern_return_t DiskArbEjectPreNotifyAck_async_auto(const char* diskIdentifier, int errorCode) {
  return DiskRequest(op::kDAEjectPreAck, diskIdentifier, key::kDAStatus, errorCode);
}

kern_return_t DiskArbDiskAppearedWithMountpointPing_auto(const char* diskIdentifier, unsigned flags,
                                                        const char* mountpoint) {
  // Both strings must be present and non-empty, and both must be valid UTF-8.
  if (!diskIdentifier || !*diskIdentifier || !mountpoint || !*mountpoint) return KERN_INVALID_ARGUMENT;
  auto request = hl::NewRequest(op::kDAAnnounce);
  if (!PutString(request.get(), key::kDADisk, diskIdentifier) ||
      !PutString(request.get(), key::kMountPoint, mountpoint))
    return KERN_INVALID_ARGUMENT;
  PutInt(request.get(), key::kFlags, flags);
  return Send(request.get());
}

kern_return_t DiskArbUnmountAndEjectRequest_async_auto(const char* diskIdentifier, unsigned flags) {
  return DiskRequest(op::kDAUnmountAndEject, diskIdentifier, key::kFlags, flags);
}

// No number key: the request carries only the disk identifier.
kern_return_t DiskArbRequestMount_auto(const char* diskIdentifier) {
  return DiskRequest(op::kDARequestMount, diskIdentifier, nullptr, 0);
}
