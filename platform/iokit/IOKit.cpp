// The client side of IOKit: per-process handles for the host's services, iterators and
// notifications, and notification ports that hand the host's events to a run loop.
#include "platform/IOKit.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/RunLoopSources.h"
#include "platform/ThreadAnnotations.h"

namespace hl = platform::hostlink;
namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
namespace event = platform::hostproto::event;

// Holds the calls that OnEvent queues for a port until the port's run loop runs them. The queue
// lives in a shared State so that the source's callback can keep it alive while it drains and can
// find it gone once the port is deleted.
struct IONotificationPort {
  struct State {
    platform::Mutex mutex;
    std::deque<std::function<void()>> queue GUARDED_BY(mutex);  // calls waiting for the port's run loop
  };
  // The source's callback holds only a weak pointer to this state. After IONotificationPortDestroy
  // deletes the port, a callback that fires late finds nothing to lock and returns.
  std::shared_ptr<State> state = std::make_shared<State>();
  // Created in IONotificationPortCreate, signalled by Deliver, and invalidated and released in
  // IONotificationPortDestroy. IONotificationPortGetRunLoopSource hands it out without adding a
  // reference.
  CFRunLoopSourceRef source = nullptr;
};

namespace {

using platform::hostproto::CFKey;

// IOMasterPort hands out this value on success. The other calls in this file ignore their
// master-port argument.
constexpr mach_port_t kMasterPort = 0x1B03;

// Service handles are counted and shared only in this process. The other kinds are objects on the
// host, which the last IOObjectRelease asks the host to drop.
enum class Kind { service, iterator, notificationIterator, interest };

// For a service, `remote` is the host's service id. For iterators and notifications it equals the
// handle itself (see NewHostObject). `refs` starts at 1 for the caller. `port`, the callbacks and
// `refCon` are set only on notifications.
struct Object {
  Kind kind = Kind::service;
  uint64_t remote = 0;
  int refs = 1;
  IONotificationPortRef port = nullptr;
  IOServiceMatchingCallback matchCallback = nullptr;
  IOServiceInterestCallback interestCallback = nullptr;
  void* refCon = nullptr;
  io_service_t service = 0;  // interest notifications hold their service
};

// Iterators and notifications are known to the host by their handle, which the client picks
// before asking for them: an event can then never arrive for a handle the client does not know.
struct Client {
  platform::Mutex mutex;
  // Every handle handed out and not yet fully released, guarded by `mutex`. OnEvent also reads it
  // from the link's event handler.
  std::map<io_object_t, Object> objects GUARDED_BY(mutex);
  // Keeps one handle per host service, so the same service found twice gives the same handle with
  // a higher count.
  std::map<uint64_t, io_object_t> services GUARDED_BY(mutex);  // host service id -> handle
  // Handles step by 4 from this start: 0x1003, 0x1007, 0x100B, and so on. A handle is not given
  // out again.
  io_object_t next GUARDED_BY(mutex) = 0x1003;
};

Client& C() {
  // Never deleted, so OnEvent can still reach the table during process exit.
  static Client* client = new Client;  // used by the link's reader until the process ends
  return *client;
}

// ---- requests

void PutInt(CFMutableDictionaryRef d, CFStringRef key, int64_t v) {
  // The value is stored as a 64-bit signed number. The local reference is dropped when `n` leaves
  // scope.
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
  CFDictionarySetValue(d, key, n.get());
}

// A null `s` is sent as an empty string. If the string cannot be made, the key is left out.
void PutString(CFMutableDictionaryRef d, CFStringRef key, const char* s) {
  CFRef<CFStringRef> v(CFStringCreateWithCString(nullptr, s ? s : "", kCFStringEncodingUTF8));
  if (v) CFDictionarySetValue(d, key, v.get());
}

// Gives 0 for a missing dictionary, a missing key, a non-number, or a number that does not convert
// exactly to SInt64. Callers treat 0 as "no service" or "no handle".
int64_t GetInt(CFDictionaryRef d, CFStringRef key) {
  CFTypeRef v = d ? CFDictionaryGetValue(d, key) : nullptr;
  int64_t out = 0;
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &out))
    return 0;
  return out;
}

// kIOReturnNotResponding is the fallback handed to ReplyStatus. IOObjectRelease treats that code
// as a host that is gone.
kern_return_t Status(CFDictionaryRef reply) { return hl::ReplyStatus(reply, kIOReturnNotResponding); }

// ---- handles

io_object_t NewHandleLocked(Client& c, Object object) REQUIRES(c.mutex) {
  // The caller must hold `c.mutex`. Only service handles are made here; their `remote` stays the
  // host id that the caller set.
  io_object_t h = c.next;
  c.next += 4;
  c.objects.emplace(h, std::move(object));
  return h;
}

// A handle for a host-side iterator or notification, before the host is asked for it.
io_object_t NewHostObject(Object object) {
  // The object is registered, with `remote` set to its own handle, before the host is asked to
  // create it. Each caller forgets the handle if the host refuses.
  Client& c = C();
  platform::MutexLock lock(c.mutex);
  io_object_t h = c.next;
  c.next += 4;
  object.remote = h;
  c.objects.emplace(h, std::move(object));
  return h;
}

// Removes the entry without touching `services`. It is used only for iterators and notifications,
// never for service handles.
void ForgetHandle(io_object_t h) {
  Client& c = C();
  platform::MutexLock lock(c.mutex);
  c.objects.erase(h);
}

// A handle with one more reference for host service `remote` (0 gives 0).
io_object_t ServiceHandle(uint64_t remote) {
  // A host id of 0 is GetInt's "none", so a reply without a service yields no handle.
  if (!remote) return 0;
  Client& c = C();
  platform::MutexLock lock(c.mutex);
  auto it = c.services.find(remote);
  // Example: two iterators that both return service 42 yield the same handle with refs 2. Each
  // result must be released once.
  if (it != c.services.end()) {
    ++c.objects.at(it->second).refs;
    return it->second;
  }
  // A first sighting gets a fresh handle with refs 1, recorded in `services` so later sightings
  // reuse it.
  Object o;
  o.kind = Kind::service;
  o.remote = remote;
  io_object_t h = NewHandleLocked(c, o);
  c.services[remote] = h;
  return h;
}

// Copies the object out under the lock. Callers can then call the host or a callback without
// holding the mutex, though the copy may already be stale.
bool Lookup(io_object_t handle, Object& o_object) {
  Client& c = C();
  platform::MutexLock lock(c.mutex);
  auto it = c.objects.find(handle);
  if (it == c.objects.end()) return false;
  o_object = it->second;
  return true;
}

// The host id of a service handle; 0 when `handle` is not one.
uint64_t RemoteService(io_object_t handle) {
  // Iterators and notifications give 0 here, because their kind is not service.
  Object o;
  return Lookup(handle, o) && o.kind == Kind::service ? o.remote : 0;
}

// Only the two iterator kinds qualify. An interest notification gives 0.
uint64_t RemoteIterator(io_object_t handle) {
  Object o;
  if (!Lookup(handle, o) || (o.kind != Kind::iterator && o.kind != Kind::notificationIterator)) return 0;
  return o.remote;
}

// ---- events from the host, delivered through the notification port of their notification

void Deliver(IONotificationPortRef port, std::function<void()> call) {
  {
    // The call is queued under the port's own mutex. OnEvent already holds the client mutex here,
    // so the lock order is client first, then port. The draining callback never takes them the
    // other way round, because it runs each call after letting go of the port's mutex.
    platform::MutexLock lock(port->state->mutex);
    port->state->queue.push_back(std::move(call));
  }
  platform::SignalSource(port->source);
}

// Events name the client's handle under the notification key. Events for handles already released,
// or for notifications whose port was destroyed, are dropped.
void OnEvent(CFDictionaryRef event) {
  auto handle = static_cast<io_object_t>(GetInt(event, CFKey(key::kNotification)));
  Client& c = C();
  platform::MutexLock lock(c.mutex);
  auto it = c.objects.find(handle);
  if (it == c.objects.end()) return;
  const Object& o = it->second;
  // OnEvent reads `port` and calls Deliver while holding the client mutex.
  // IONotificationPortDestroy clears ports under that same mutex before deleting, so Deliver never
  // reaches a deleted port.
  if (!o.port) return;
  if (o.kind == Kind::notificationIterator) {
    // The callback looks the handle up again when it finally runs. A notification released in the
    // meantime, or one with no callback, is skipped. A matching callback gets the notification's
    // own handle as its iterator.
    Deliver(o.port, [handle] {
      Object now;
      if (!Lookup(handle, now) || now.kind != Kind::notificationIterator || !now.matchCallback) return;
      now.matchCallback(now.refCon, handle);
    });
  } else if (o.kind == Kind::interest) {
    // The type and argument are read from the event now. The argument travels as an integer and is
    // turned back into a pointer for the callback.
    natural_t type = static_cast<natural_t>(GetInt(event, CFKey(key::kType)));
    auto argument = static_cast<uintptr_t>(GetInt(event, CFKey(key::kArgument)));
    Deliver(o.port, [handle, type, argument] {
      Object now;
      if (!Lookup(handle, now) || now.kind != Kind::interest || !now.interestCallback) return;
      now.interestCallback(now.refCon, now.service, type, reinterpret_cast<void*>(argument));
    });
  }
}

void ListenForEvents() {
  static std::once_flag once;
  // Registers OnEvent with the link once per process, on the first IONotificationPortCreate.
  std::call_once(once, [] { hl::SetEventHandler(event::kIOKit, OnEvent); });
}

// Returns an empty reply when `entry` is not a service handle. When the caller passes a prepared
// request, that request is retained and reused: its op is overwritten with `op` and the service id
// is added to it.
CFRef<CFDictionaryRef> ServiceCall(const char* op, io_object_t entry, CFMutableDictionaryRef extra = nullptr) {
  uint64_t remote = RemoteService(entry);
  if (!remote) return {};
  CFRef<CFMutableDictionaryRef> request = extra ? CFRef<CFMutableDictionaryRef>::Retain(extra) : hl::NewRequest(op);
  if (extra) {
    CFRef<CFStringRef> o(CFStringCreateWithCString(nullptr, op, kCFStringEncodingUTF8));
    CFDictionarySetValue(request.get(), CFKey(key::kOp), o.get());
  }
  PutInt(request.get(), CFKey(key::kService), static_cast<int64_t>(remote));
  return hl::Call(request.get());
}

// The caller owns the returned reference. The result is null for a missing reply, a failed status
// or a missing key.
CFTypeRef CopyValue(CFDictionaryRef reply, CFStringRef key) {
  if (!reply || Status(reply) != kIOReturnSuccess) return nullptr;
  CFTypeRef v = CFDictionaryGetValue(reply, key);
  return v ? CFRetain(v) : nullptr;
}

}  // namespace

// The output is cleared first, so any failure leaves MACH_PORT_NULL.
kern_return_t IOMasterPort(mach_port_t, mach_port_t* o_masterPort) {
  if (o_masterPort) *o_masterPort = MACH_PORT_NULL;
  kern_return_t kr = Status(hl::Call(hl::NewRequest(op::kMasterPort).get()).get());
  if (kr == kIOReturnSuccess && o_masterPort) *o_masterPort = kMasterPort;
  return kr;
}

// ---------------------------------------------------------------- objects

kern_return_t IOObjectRetain(io_object_t object) {
  // This works on every kind of handle. An unknown handle gives kIOReturnBadArgument.
  Client& c = C();
  platform::MutexLock lock(c.mutex);
  auto it = c.objects.find(object);
  if (it == c.objects.end()) return kIOReturnBadArgument;
  ++it->second.refs;
  return kIOReturnSuccess;
}

// Each call drops one count. At zero, a service handle is forgotten only here, with no message to
// the host. An iterator or notification is released on the host after the lock is let go, so other
// threads and OnEvent are not held up while waiting for the reply.
kern_return_t IOObjectRelease(io_object_t object) {
  Object o;
  {
    Client& c = C();
    platform::MutexLock lock(c.mutex);
    auto it = c.objects.find(object);
    if (it == c.objects.end()) return kIOReturnBadArgument;
    if (it->second.refs > 1) {
      --it->second.refs;
      return kIOReturnSuccess;
    }
    o = it->second;
    if (o.kind == Kind::service) {
      c.services.erase(o.remote);
      c.objects.erase(it);
      return kIOReturnSuccess;
    }
  }
  // The last reference to an iterator or a notification: the host lets go of it too.
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kRelease);
  // Interest notifications are named to the host as notifications; both iterator kinds are named
  // as iterators. In both cases `remote` equals the handle.
  PutInt(request.get(), o.kind == Kind::interest ? CFKey(key::kNotification) : CFKey(key::kIterator),
         static_cast<int64_t>(o.remote));
  kern_return_t kr = Status(hl::Call(request.get()).get());
  // A host that is gone holds nothing any more; a refusal keeps the notification alive.
  if (kr != kIOReturnSuccess && kr != kIOReturnNotResponding) return kr;
  // The handle is forgotten first, and then the service reference taken in
  // IOServiceAddInterestNotification is dropped. That release follows the service's own count.
  ForgetHandle(object);
  if (o.service) IOObjectRelease(o.service);
  return kIOReturnSuccess;
}

// A service's class is the first entry of the host's class list. It fails with kIOReturnError if
// it is missing or does not fit io_name_t. Other kinds get fixed names. The copy is always
// null-terminated.
kern_return_t IOObjectGetClass(io_object_t object, io_name_t o_className) {
  if (o_className) o_className[0] = '\0';
  Object o;
  if (!o_className || !Lookup(object, o)) return kIOReturnBadArgument;
  std::string name;
  if (o.kind == Kind::service) {
    CFRef<CFDictionaryRef> reply = ServiceCall(op::kGetClass, object);
    kern_return_t kr = Status(reply.get());
    if (kr != kIOReturnSuccess) return kr;
    auto classes = static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), CFKey(key::kClasses)));
    if (!classes || CFArrayGetCount(classes) == 0) return kIOReturnError;
    auto first = static_cast<CFStringRef>(CFArrayGetValueAtIndex(classes, 0));
    char buf[sizeof(io_name_t)];
    if (!CFStringGetCString(first, buf, sizeof buf, kCFStringEncodingUTF8)) return kIOReturnError;
    name = buf;
  } else {
    name = o.kind == Kind::interest ? "IOUserNotification" : "IOUserIterator";
  }
  std::strncpy(o_className, name.c_str(), sizeof(io_name_t) - 1);
  o_className[sizeof(io_name_t) - 1] = '\0';
  return kIOReturnSuccess;
}

// True only when the host lists `className` among the service's classes. Non-service handles get
// no reply from ServiceCall.
Boolean IOObjectConformsTo(io_object_t object, const io_name_t className) {
  if (!className) return false;
  CFRef<CFDictionaryRef> reply = ServiceCall(op::kGetClass, object);
  if (Status(reply.get()) != kIOReturnSuccess) return false;
  auto classes = static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), CFKey(key::kClasses)));
  CFRef<CFStringRef> wanted(CFStringCreateWithCString(nullptr, className, kCFStringEncodingUTF8));
  return classes && wanted && CFArrayContainsValue(classes, CFRangeMake(0, CFArrayGetCount(classes)), wanted.get());
}

// Compares kind and host id. Because `services` keeps one handle per id, two different live
// service handles never compare equal.
Boolean IOObjectIsEqualTo(io_object_t object, io_object_t anObject) {
  Object a, b;
  return Lookup(object, a) && Lookup(anObject, b) && a.kind == b.kind && a.remote == b.remote;
}

// ---------------------------------------------------------------- iterators

io_object_t IOIteratorNext(io_iterator_t iterator) {
  // Each service returned carries one more reference, which the caller must release. The result is
  // 0 at the end, on failure, or for a non-iterator handle.
  uint64_t remote = RemoteIterator(iterator);
  if (!remote) return 0;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kIteratorNext);
  PutInt(request.get(), CFKey(key::kIterator), static_cast<int64_t>(remote));
  CFRef<CFDictionaryRef> reply = hl::Call(request.get());
  if (Status(reply.get()) != kIOReturnSuccess) return 0;
  return ServiceHandle(static_cast<uint64_t>(GetInt(reply.get(), CFKey(key::kService))));
}

// The host's reply is ignored.
void IOIteratorReset(io_iterator_t iterator) {
  uint64_t remote = RemoteIterator(iterator);
  if (!remote) return;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kIteratorReset);
  PutInt(request.get(), CFKey(key::kIterator), static_cast<int64_t>(remote));
  hl::Call(request.get());
}

// True only on success with a kValid value that is exactly kCFBooleanTrue.
Boolean IOIteratorIsValid(io_iterator_t iterator) {
  uint64_t remote = RemoteIterator(iterator);
  if (!remote) return false;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kIteratorIsValid);
  PutInt(request.get(), CFKey(key::kIterator), static_cast<int64_t>(remote));
  CFRef<CFDictionaryRef> reply = hl::Call(request.get());
  return Status(reply.get()) == kIOReturnSuccess && CFDictionaryGetValue(reply.get(), CFKey(key::kValid)) == kCFBooleanTrue;
}

// ---------------------------------------------------------------- matching

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  // The caller owns the new dictionary, unless it passes it to a call here that consumes it. The
  // result is null for a null name or a name that cannot be converted.
  if (!name) return nullptr;
  CFRef<CFStringRef> cls(CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
  if (!cls) return nullptr;
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(d, CFSTR(kIOProviderClassKey), cls.get());
  return d;
}

// The master port and options arguments are not used.
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t, UInt32, const char* bsdName) {
  if (!bsdName) return nullptr;
  CFRef<CFStringRef> name(CFStringCreateWithCString(nullptr, bsdName, kCFStringEncodingUTF8));
  if (!name) return nullptr;
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(d, CFSTR(kIOBSDNameKey), name.get());
  return d;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* o_existing) {
  // Adopts the caller's reference to `matching`, so it is consumed on every path, including the
  // bad-argument ones.
  CFRef<CFDictionaryRef> consumed(matching);
  if (o_existing) *o_existing = 0;
  if (!matching || !o_existing) return kIOReturnBadArgument;
  Object o;
  o.kind = Kind::iterator;
  io_object_t h = NewHostObject(o);
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kGetMatching);
  CFDictionarySetValue(request.get(), CFKey(key::kMatching), matching);
  PutInt(request.get(), CFKey(key::kHandle), h);
  kern_return_t kr = Status(hl::Call(request.get()).get());
  if (kr != kIOReturnSuccess) {
    ForgetHandle(h);
    return kr;
  }
  *o_existing = h;
  return kIOReturnSuccess;
}

// Both the matching dictionary and the temporary iterator are used up. Only the first service's
// handle, owned by the caller, survives, or 0 if there is none.
io_service_t IOServiceGetMatchingService(mach_port_t master, CFDictionaryRef matching) {
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(master, matching, &iterator) != kIOReturnSuccess) return 0;
  io_service_t first = IOIteratorNext(iterator);
  IOObjectRelease(iterator);
  return first;
}

// Unlike the Get calls, this one does not consume `matching`. Non-service handles are refused
// before any request is built.
kern_return_t IOServiceMatchPropertyTable(io_service_t service, CFDictionaryRef matching, Boolean* o_matches) {
  if (o_matches) *o_matches = false;
  if (!matching || !o_matches) return kIOReturnBadArgument;
  if (!RemoteService(service)) return kIOReturnBadArgument;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kMatchPropertyTable);
  CFDictionarySetValue(request.get(), CFKey(key::kTable), matching);
  CFRef<CFDictionaryRef> reply = ServiceCall(op::kMatchPropertyTable, service, request.get());
  kern_return_t kr = Status(reply.get());
  if (kr == kIOReturnSuccess) *o_matches = CFDictionaryGetValue(reply.get(), CFKey(key::kMatches)) == kCFBooleanTrue;
  return kr;
}

// ---------------------------------------------------------------- notifications

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  // Events are routed to OnEvent before any notification can name this port. The source's callback
  // runs queued calls one at a time, each outside the port's mutex, until the queue is empty, so a
  // callback may itself cause more deliveries.
  ListenForEvents();
  auto* port = new IONotificationPort;
  std::weak_ptr<IONotificationPort::State> weak = port->state;
  port->source = platform::CreateCallbackSource([weak] {
    auto state = weak.lock();
    if (!state) return;
    // One callback at a time, in the order the host sent them.
    for (;;) {
      std::function<void()> call;
      {
        platform::MutexLock lock(state->mutex);
        if (state->queue.empty()) return;
        call = std::move(state->queue.front());
        state->queue.pop_front();
      }
      call();
    }
  });
  return port;
}

// Ports are cleared from every object under the client mutex before the port is deleted. The
// notifications themselves stay registered and still need IOObjectRelease. Calls still queued are
// dropped along with the state.
void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (!notify) return;
  {
    Client& c = C();
    platform::MutexLock lock(c.mutex);
    for (auto& [h, o] : c.objects)
      if (o.port == notify) o.port = nullptr;
  }
  if (notify->source) {
    CFRunLoopSourceInvalidate(notify->source);
    CFRelease(notify->source);
  }
  delete notify;
}

// Returns the port's source without a new reference; it stays valid only while the port lives.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify ? notify->source : nullptr;
}

// Consumes `matching`. The returned handle is both the notification and the iterator passed to
// `callback`. A null callback is accepted, and its events are then skipped at delivery.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const io_name_t notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* o_notification) {
  CFRef<CFDictionaryRef> consumed(matching);
  if (o_notification) *o_notification = 0;
  if (!notifyPort || !notificationType || !matching || !o_notification) return kIOReturnBadArgument;
  Object o;
  o.kind = Kind::notificationIterator;
  o.port = notifyPort;
  o.matchCallback = callback;
  o.refCon = refCon;
  io_object_t h = NewHostObject(o);
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kAddNotification);
  PutString(request.get(), CFKey(key::kType), notificationType);
  CFDictionarySetValue(request.get(), CFKey(key::kMatching), matching);
  PutInt(request.get(), CFKey(key::kHandle), h);
  kern_return_t kr = Status(hl::Call(request.get()).get());
  if (kr != kIOReturnSuccess) {
    ForgetHandle(h);
    return kr;
  }
  *o_notification = h;
  return kIOReturnSuccess;
}

// The notification reuses the caller's service handle and keeps one more count on it. That count
// is given back on failure, or when the notification is released.
kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const io_name_t interestType, IOServiceInterestCallback callback,
                                               void* refCon, io_object_t* o_notification) {
  if (o_notification) *o_notification = 0;
  uint64_t remote = RemoteService(service);
  // The arguments are checked before the retain below, so a refusal leaves the service's count
  // unchanged.
  if (!notifyPort || !interestType || !o_notification || !remote) return kIOReturnBadArgument;
  // The notification holds a reference to its service, handed to every callback.
  if (IOObjectRetain(service) != kIOReturnSuccess) return kIOReturnBadArgument;
  Object o;
  o.kind = Kind::interest;
  o.port = notifyPort;
  o.interestCallback = callback;
  o.refCon = refCon;
  o.service = service;
  io_object_t h = NewHostObject(o);
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kAddInterest);
  PutString(request.get(), CFKey(key::kType), interestType);
  PutInt(request.get(), CFKey(key::kService), static_cast<int64_t>(remote));
  PutInt(request.get(), CFKey(key::kHandle), h);
  kern_return_t kr = Status(hl::Call(request.get()).get());
  if (kr != kIOReturnSuccess) {
    ForgetHandle(h);
    IOObjectRelease(service);
    return kr;
  }
  *o_notification = h;
  return kIOReturnSuccess;
}

// ---------------------------------------------------------------- registry entries

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  // The caller owns the result. Any failure, a non-service entry included, yields null.
  if (!key) return nullptr;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kCopyProperty);
  CFDictionarySetValue(request.get(), CFKey(key::kKey), key);
  CFRef<CFDictionaryRef> reply = ServiceCall(op::kCopyProperty, entry, request.get());
  return CopyValue(reply.get(), CFKey(key::kValue));
}

// On success the caller owns a mutable copy of the host's properties. A reply without them gives
// kIOReturnError.
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* o_properties,
                                                CFAllocatorRef, IOOptionBits) {
  if (o_properties) *o_properties = nullptr;
  if (!o_properties) return kIOReturnBadArgument;
  if (!RemoteService(entry)) return kIOReturnBadArgument;
  CFRef<CFDictionaryRef> reply = ServiceCall(op::kCopyProperties, entry);
  kern_return_t kr = Status(reply.get());
  if (kr != kIOReturnSuccess) return kr;
  auto props = static_cast<CFDictionaryRef>(CFDictionaryGetValue(reply.get(), CFKey(key::kProperties)));
  if (!props) return kIOReturnError;
  *o_properties = CFDictionaryCreateMutableCopy(nullptr, 0, props);
  return kIOReturnSuccess;
}

// The plane argument is ignored. Recursive with parents searches "parents"; recursive alone
// searches "children"; anything else searches only "self". Example: kIORegistryIterateParents
// without the recursive bit still gives "self".
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const io_name_t, CFStringRef key, CFAllocatorRef,
                                          IOOptionBits options) {
  if (!key) return nullptr;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kSearchProperty);
  CFDictionarySetValue(request.get(), CFKey(key::kKey), key);
  const char* direction = "self";
  if (options & kIORegistryIterateRecursively)
    direction = (options & kIORegistryIterateParents) ? "parents" : "children";
  PutString(request.get(), CFKey(key::kDirection), direction);
  CFRef<CFDictionaryRef> reply = ServiceCall(op::kSearchProperty, entry, request.get());
  return CopyValue(reply.get(), CFKey(key::kValue));
}

// Both a name and a value are required. The reply's status is returned as it is.
kern_return_t IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef propertyName, CFTypeRef property) {
  if (!propertyName || !property) return kIOReturnBadArgument;
  if (!RemoteService(entry)) return kIOReturnBadArgument;
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kSetProperty);
  CFDictionarySetValue(request.get(), CFKey(key::kKey), propertyName);
  CFDictionarySetValue(request.get(), CFKey(key::kValue), property);
  return Status(ServiceCall(op::kSetProperty, entry, request.get()).get());
}

// The parent comes back as a service handle with one more reference, which the caller releases. A
// reply without a parent id gives kIOReturnNoDevice.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t, io_registry_entry_t* o_parent) {
  if (o_parent) *o_parent = 0;
  if (!o_parent || !RemoteService(entry)) return kIOReturnBadArgument;
  CFRef<CFDictionaryRef> reply = ServiceCall(op::kParent, entry);
  kern_return_t kr = Status(reply.get());
  if (kr != kIOReturnSuccess) return kr;
  *o_parent = ServiceHandle(static_cast<uint64_t>(GetInt(reply.get(), CFKey(key::kParent))));
  return *o_parent ? kIOReturnSuccess : kIOReturnNoDevice;
}

// The plane argument is ignored. Both option bits travel to the host as separate booleans. As with
// the other host objects, the handle is registered before the request and forgotten if the request
// fails.
kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const io_name_t, IOOptionBits options,
                                            io_iterator_t* o_iterator) {
  if (o_iterator) *o_iterator = 0;
  if (!o_iterator || !RemoteService(entry)) return kIOReturnBadArgument;
  Object o;
  o.kind = Kind::iterator;
  io_object_t h = NewHostObject(o);
  CFRef<CFMutableDictionaryRef> request = hl::NewRequest(op::kCreateIterator);
  CFDictionarySetValue(request.get(), CFKey(key::kParents), (options & kIORegistryIterateParents) ? kCFBooleanTrue : kCFBooleanFalse);
  CFDictionarySetValue(request.get(), CFKey(key::kRecursive),
                       (options & kIORegistryIterateRecursively) ? kCFBooleanTrue : kCFBooleanFalse);
  PutInt(request.get(), CFKey(key::kHandle), h);
  kern_return_t kr = Status(ServiceCall(op::kCreateIterator, entry, request.get()).get());
  if (kr != kIOReturnSuccess) {
    ForgetHandle(h);
    return kr;
  }
  *o_iterator = h;
  return kIOReturnSuccess;
}
