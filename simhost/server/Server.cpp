/*
 * Serves the host's Unix-domain socket. Start binds it, and an accept thread gives each connection
 * a Session. A session's reader thread decodes length-prefixed plist dictionaries and dispatches
 * them by "op" through the OpTable; its writer thread drains a bounded queue of replies and
 * events. mayBlock handlers run on worker threads through RunDetached and reply into the same
 * queue, tagged with the request's id. A session also subscribes to the registry and keeps the
 * client's iterators and interests under handles the client chooses. The accept loop reaps
 * finished sessions and workers, and Stop wakes it, shuts every session and joins all threads.
 */
#include "Server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string_view>

#include "CFUtil.h"
#include "Operations.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/PlistCodec.h"

namespace simhost {

namespace hl = platform::hostlink;
namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
namespace event = platform::hostproto::event;

namespace {

// A client's word as a log shows it: no line of its own, no control bytes, not too long.
std::string Printable(const std::string& text) {
  // At most 64 input bytes are kept, and control bytes become \xNN. For example, "a\nb" logs as
  // "a\x0Ab", and a 70-byte name logs as its first 64 bytes plus "...".
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMax) out += "...";
  return out;
}

// The requests that act on the simulated hardware, as only the system's own programs (the
// daemon, the file-system utilities, the host's programs) make them.
bool ChangesMachine(const std::string& name) {
  // Built once on first use; the reader consults it before dispatch, so these ops are refused
  // unless MayChangeMachine accepts the session's uid.
  static const std::set<std::string> changing = {
      op::kSetProperty,  op::kEjectDisk,           op::kMount,           op::kUnmount,
      op::kLoadExtension, op::kFormatMedium,       op::kDAStart,         op::kDAClientFlags,
      op::kDAHandlesUnrecognized, op::kDAApprovalAck, op::kDAUnrecognizedAck, op::kDAUnmountPreAck,
      op::kDAEjectPreAck, op::kDAAnnounce,         op::kDAUnmountAndEject, op::kDARequestMount};
  return changing.count(name) != 0;
}

}  // namespace

class Session : public Subscriber, public ClientLink, public std::enable_shared_from_this<Session> {
 public:
  // SO_PEERCRED gives the pid and uid of the connecting process. They are taken only when the call
  // succeeds with a full record and a positive pid. Otherwise m_peerPid stays 0, so Hello's
  // claimed pid is used.
  Session(Server& server, int fd, uint64_t linkId) : m_server(server), m_fd(fd), m_linkId(linkId) {
    // Who is at the other end, as the kernel says: the hello's own word is only a fallback.
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred && cred.pid > 0) {
      m_peerPid = cred.pid;
      m_info.uid = cred.uid;
    }
    m_info.pid = m_peerPid;
  }
  // shutdown first wakes both threads out of poll, recv and send, so the joins can return. The
  // descriptor is closed last, after no thread can still use it.
  ~Session() override {
    Close();
    Join();
    ::close(m_fd);
  }

  // The server holds the session until both threads have ended.
  void Start() {
    m_writer = std::thread([this] { WriteLoop(); });
    m_reader = std::thread([this] { ReadLoop(); });
  }
  // shutdown rather than close: the blocked threads wake up, yet the descriptor number stays valid
  // until the destructor.
  void Close() { ::shutdown(m_fd, SHUT_RDWR); }
  void Join() {
    // A thread never joins itself, so this is harmless when called from one of the session's own
    // threads.
    for (std::thread* t : {&m_reader, &m_writer})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  bool Finished() {
    std::lock_guard lock(m_mutex);
    return m_finished;
  }
  uint64_t LinkId() const override { return m_linkId; }
  ClientInfo Info() override {
    std::lock_guard lock(m_mutex);
    return m_info;
  }
  void Push(CFDictionaryRef event) override { Enqueue(event); }

  // Called by the registry for a notification this session added; a cookie already released is
  // ignored. Matches always pile up in items, but an event goes out only while armed. Example:
  // three services published while armed give one event. The client then calls next until it gets
  // 0, which re-arms the iterator.
  void ServiceMatched(uint64_t cookie, ServiceId service) override {
    std::lock_guard lock(m_mutex);
    auto it = m_iterators.find(cookie);
    if (it == m_iterators.end()) return;
    it->second.items.push_back(service);
    if (!it->second.armed) return;
    // Armed once drained; one event until the client drains it again.
    it->second.armed = false;
    auto event = cf::Dict();
    cf::Set(event.get(), key::kEvent, event::kIOKit);
    cf::Set(event.get(), key::kNotification, static_cast<int64_t>(cookie));
    EnqueueLocked(event.get());
  }

  // Interest messages are not coalesced: each one becomes its own event, unless the interest has
  // already been released.
  void InterestMessage(uint64_t cookie, ServiceId service, uint32_t type, uint64_t argument) override {
    std::lock_guard lock(m_mutex);
    if (!m_interests.count(cookie)) return;
    auto event = cf::Dict();
    cf::Set(event.get(), key::kEvent, event::kIOKit);
    cf::Set(event.get(), key::kNotification, static_cast<int64_t>(cookie));
    cf::Set(event.get(), key::kService, static_cast<int64_t>(service));
    cf::Set(event.get(), key::kType, static_cast<int64_t>(type));
    cf::Set(event.get(), key::kArgument, static_cast<int64_t>(argument));
    EnqueueLocked(event.get());
  }

 private:
  // items and pos form a plain cursor. A notification iterator keeps collecting matches and
  // records registryId, so Release can remove the registry's side.
  struct Iterator {
    std::vector<ServiceId> items;
    size_t pos = 0;
    bool notification = false;
    uint64_t registryId = 0;
    bool armed = false;
  };

  Host& host() { return m_server.host(); }
  Registry& reg() { return m_server.host().registry(); }

  // Once closed, messages are dropped silently. When kMaxQueuedMessages are already waiting, the
  // session is closed instead of growing without limit, and the caller (a reader, worker or
  // registry callback) never blocks. The queue holds an immutable copy of each dictionary.
  void EnqueueLocked(CFDictionaryRef message) {
    if (m_closed) return;
    if (m_queue.size() >= kMaxQueuedMessages) {
      host().Log("dropping a client that does not read its replies (" + std::to_string(m_queue.size()) +
                 " messages queued)");
      m_closed = true;
      m_queue.clear();
      ::shutdown(m_fd, SHUT_RDWR);
      // Wakes the writer, which finds the session closed with an empty queue and returns.
      m_cv.notify_all();
      return;
    }
    m_queue.push_back(CFRef<CFDictionaryRef>(CFDictionaryCreateCopy(nullptr, message)));
    m_cv.notify_all();
  }
  void Enqueue(CFDictionaryRef message) {
    std::lock_guard lock(m_mutex);
    EnqueueLocked(message);
  }

  void WriteLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      // The writer returns only once the session is closed and the queue is empty, so replies
      // queued just before closing are still attempted.
      m_cv.wait(lock, [&] { return m_closed || !m_queue.empty(); });
      if (m_queue.empty()) return;
      CFRef<CFDictionaryRef> message = std::move(m_queue.front());
      m_queue.pop_front();
      // The lock is released during the send, so a slow client never holds up Enqueue callers.
      lock.unlock();
      bool ok = hl::SendMessage(m_fd, message.get());
      lock.lock();
      // After a failed send the queue is emptied. The reader then sees the shutdown, ends, and
      // sets m_closed, which lets this loop return.
      if (!ok) {
        // The client is gone or not reading: drop it.
        ::shutdown(m_fd, SHUT_RDWR);
        m_queue.clear();
      }
    }
  }

  enum class Frame { ok, closed, timedOut, tooLarge };

  // Reads what arrives and no more: a frame's body grows with its bytes, never by its claimed
  // length, and a frame begun must be finished within the server's limit. An idle client may
  // wait as long as it likes between frames.
  Frame ReadFrame(std::string& o_payload) {
    // A frame is a 4-byte big-endian length followed by that many payload bytes. For example,
    // header 00 00 01 00 gives length 256, then reads continue until payload holds 256 bytes. A
    // length of 0 yields an empty payload at once.
    o_payload.clear();
    unsigned char head[4];
    size_t have = 0;
    std::chrono::steady_clock::time_point deadline{};
    uint32_t length = 0;
    for (;;) {
      // While the header is incomplete, only the missing header bytes are requested, so payload
      // bytes never spill into head.
      size_t want = have < 4 ? 4 - have : length - o_payload.size();
      if (have == 4 && want == 0) return Frame::ok;
      // -1 lets poll wait indefinitely between frames. Once a frame has begun, the wait is the
      // time left, capped at 1000 ms.
      int timeout = -1;
      if (have > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Frame::timedOut;
        timeout = static_cast<int>(std::min<long long>(left.count(), 1000));
      }
      pollfd p{m_fd, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno != EINTR) return Frame::closed;
      // A timeout or EINTR just loops back, where the deadline is checked again.
      if (ready <= 0) continue;
      // Payload arrives in chunks of at most 64 KiB on the stack, each appended as received.
      // Memory grows with the bytes actually read, never by the claimed length.
      char chunk[64 << 10];
      char* into = have < 4 ? reinterpret_cast<char*>(head) + have : chunk;
      // MSG_DONTWAIT keeps recv from blocking even if poll's readiness no longer holds.
      ssize_t n = ::recv(m_fd, into, std::min(want, sizeof chunk), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Frame::closed;
      // The deadline starts at the first byte of each frame and spans frameRealLimit() seconds (a
      // double converted to the clock's duration).
      if (have == 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(m_server.frameRealLimit()));
      if (have < 4) {
        have += static_cast<size_t>(n);
        if (have == 4) {
          length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
          // The size is refused from the header alone, before any payload is read.
          if (length > hl::kMaxFrame) return Frame::tooLarge;
        }
      } else {
        o_payload.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  // Every failure returns null, which ends the reader: the client is dropped, not answered. The
  // payload must decode as a plist whose top level is a dictionary.
  CFRef<CFDictionaryRef> ReadRequest() {
    std::string payload;
    switch (ReadFrame(payload)) {
      case Frame::ok: break;
      case Frame::closed: return {};
      case Frame::timedOut: host().Log("dropping a client that left a frame unfinished"); return {};
      case Frame::tooLarge: host().Log("dropping a client that sent a frame over 16 MiB"); return {};
    }
    std::string error;
    CFRef<CFPropertyListRef> p(platform::plist::Decode(payload.data(), payload.size(), kCFPropertyListImmutable, &error));
    if (!p || CFGetTypeID(p.get()) != CFDictionaryGetTypeID()) {
      host().Log("dropping a client that sent " + (p ? std::string("a message that is not a dictionary") : error));
      return {};
    }
    // release hands the decoder's reference to the returned CFRef without another retain.
    return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(p.release()));
  }

  // A message without a numeric id and a string op drops the client. An unknown op, or a
  // machine-changing op from the wrong uid, is answered with an error carrying the same id, and
  // reading continues. Quick handlers run here, so their replies keep the client's request order.
  // mayBlock replies may arrive out of order, matched by id.
  void ReadLoop() {
    for (;;) {
      CFRef<CFDictionaryRef> request = ReadRequest();
      if (!request) break;
      auto id = cf::GetInt(request.get(), key::kId);
      auto op = cf::GetString(request.get(), key::kOp);
      if (!id || !op) {
        host().Log("dropping a client that sent a message without \"id\" and \"op\"");
        break;
      }
      const OpTable::Entry* entry = m_server.ops().Find(*op);
      if (!entry) {
        host().Log("refused unknown request \"" + Printable(*op) + "\" from " + Who());
        auto reply = ReplyError("unknown request \"" + *op + "\"", kSimUnsupported);
        cf::Set(reply.get(), key::kId, *id);
        Enqueue(reply.get());
        continue;
      }
      // The uid comes from the kernel's peer credentials: Hello sets only the pid and program,
      // never the uid.
      if (ChangesMachine(*op) && !MayChangeMachine(Info().uid)) {
        host().Log("refused \"" + Printable(*op) + "\" from " + Who() + ": not root nor the host's user");
        auto reply = NotPermitted();
        cf::Set(reply.get(), key::kId, *id);
        Enqueue(reply.get());
        continue;
      }
      if (entry->ModeFor(m_server, request.get()) == OpMode::mayBlock) {
        // The worker holds shared_from_this and its own copy of the request CFRef, so both outlive
        // this loop iteration and the reader's exit.
        auto self = shared_from_this();
        m_server.RunDetached([self, request, id = *id, handler = entry->handler] {
          Call call{self->m_server, self->host(), *self, request.get()};
          OpReply reply = handler(call);
          cf::Set(reply.get(), key::kId, id);
          self->Enqueue(reply.get());
        });
        continue;
      }
      Call call{m_server, host(), *this, request.get()};
      OpReply reply = entry->handler(call);
      cf::Set(reply.get(), key::kId, *id);
      Enqueue(reply.get());
    }
    ::shutdown(m_fd, SHUT_RDWR);
    // Unsubscribing first stops ServiceMatched and InterestMessage from arriving during teardown.
    reg().RemoveSubscriber(this);
    std::vector<ServiceId> loads;
    {
      std::lock_guard lock(m_mutex);
      // Load ids are copied under the lock, and AbortLoad is called without it. The SetProperty
      // worker that returns from an aborted load takes m_mutex to remove its entry.
      loads.assign(m_loads.begin(), m_loads.end());
    }
    for (ServiceId robotics : loads)
      if (ChangerHardware* c = host().ChangerForRobotics(robotics)) c->AbortLoad();
    {
      std::lock_guard lock(m_mutex);
      m_iterators.clear();
      m_interests.clear();
      // With the maps cleared and m_closed set, late events are dropped and the writer returns.
      m_closed = true;
    }
    // Runs the handlers added with OnClientGone, such as Disk Arbitration's, with this link id.
    m_server.ClientGone(m_linkId);
    std::lock_guard lock(m_mutex);
    // Set last, so the accept loop reaps a session only after its reader has finished teardown.
    m_finished = true;
    m_cv.notify_all();
  }

  // The client as the log names it.
  std::string Who() {
    ClientInfo info = Info();
    std::string pid = std::to_string(info.pid);
    // For example "prog[123]" with a program name from Hello, or "pid 123" without one.
    return info.program.empty() ? "pid " + pid : Printable(info.program) + "[" + pid + "]";
  }

  static OpReply Reply(int kr) { return ReplyStatus(kr); }

  // A live (not necessarily published) service named by the request's "service".
  bool ServiceArg(CFDictionaryRef request, ServiceId& o_service) {
    auto s = cf::GetInt(request, key::kService);
    // A missing, zero or negative service gives 0 and false. A positive id must still exist in the
    // registry.
    o_service = s && *s > 0 ? static_cast<ServiceId>(*s) : 0;
    return o_service && reg().Exists(o_service);
  }

  // Iterators and notifications are named by the client ("handle"), so that its events can
  // never overtake the reply that creates them. 0 when the name is missing or taken.
  uint64_t ClaimHandleLocked(CFDictionaryRef request) {
    // Iterators and interests share one handle space. If handle 5 names an iterator, an
    // AddInterest with handle 5 gets 0 and is refused with kSimBadArgument.
    auto h = cf::GetInt(request, key::kHandle);
    if (!h || *h <= 0) return 0;
    auto id = static_cast<uint64_t>(*h);
    return m_iterators.count(id) || m_interests.count(id) ? 0 : id;
  }

  // The iterator is a snapshot: services matched or created later are not added.
  OpReply NewIterator(CFDictionaryRef request, std::vector<ServiceId> items) {
    std::lock_guard lock(m_mutex);
    uint64_t id = ClaimHandleLocked(request);
    if (!id) return Reply(kSimBadArgument);
    Iterator it;
    it.items = std::move(items);
    m_iterators.emplace(id, std::move(it));
    return Reply(kSimSuccess);
  }

 public:
  OpReply Hello(CFDictionaryRef request) {
    std::lock_guard lock(m_mutex);
    // The kernel's pid wins whenever SO_PEERCRED gave one; the program name is always the client's
    // own word, and a later Hello replaces it.
    m_info.pid = m_peerPid ? m_peerPid : static_cast<int>(cf::GetInt(request, key::kPid).value_or(0));
    m_info.program = cf::GetString(request, key::kProgram).value_or("");
    return Reply(kSimSuccess);
  }

  OpReply GetMatching(CFDictionaryRef request) {
    CFDictionaryRef matching = cf::GetDict(request, key::kMatching);
    if (!matching) return Reply(kSimBadArgument);
    return NewIterator(request, reg().Match(matching));
  }

  OpReply GetClass(CFDictionaryRef request) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    auto chain = cf::Array();
    for (const auto& c : reg().ClassChain(service)) cf::Append(chain.get(), cf::Str(c).get());
    auto reply = Reply(kSimSuccess);
    cf::Set(reply.get(), key::kClasses, chain.get());
    return reply;
  }

  OpReply CopyProperty(CFDictionaryRef request, bool search) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    auto name = cf::GetString(request, key::kKey);
    if (!name) return Reply(kSimBadArgument);
    CFRef<CFTypeRef> value;
    std::string direction = cf::GetString(request, key::kDirection).value_or("self");
    // Without search, or with direction "self", only the service itself is read. "parents" asks
    // the registry's Search. Any other direction checks the service first, then its descendants in
    // order; the first value found wins. A missing value still succeeds, just without "value".
    if (!search || direction == "self") {
      value = reg().CopyValue(service, *name);
    } else if (direction == "parents") {
      value = reg().Search(service, *name, true);
    } else {
      value = reg().CopyValue(service, *name);
      for (ServiceId d : reg().Descendants(service)) {
        if (value) break;
        value = reg().CopyValue(d, *name);
      }
    }
    auto reply = Reply(kSimSuccess);
    if (value) cf::Set(reply.get(), key::kValue, value.get());
    return reply;
  }

  OpReply CopyProperties(CFDictionaryRef request) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    auto reply = Reply(kSimSuccess);
    cf::Set(reply.get(), key::kProperties, reg().CopyProperties(service).get());
    return reply;
  }

  OpReply Parent(CFDictionaryRef request) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    ServiceId parent = reg().Parent(service);
    // A service without a parent replies kSimNoDevice, yet still carries "parent" as 0.
    auto reply = Reply(parent ? kSimSuccess : kSimNoDevice);
    cf::Set(reply.get(), key::kParent, static_cast<int64_t>(parent));
    return reply;
  }

  OpReply CreateIterator(CFDictionaryRef request) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    // A host knob can make creation fail with kSimNoMemory, checked after the service is
    // validated.
    if (host().HostKnobFires(Knob::registryIteratorFails, "IORegistryEntryCreateIterator")) return Reply(kSimNoMemory);
    bool parents = cf::GetBool(request, key::kParents).value_or(false);
    bool recursive = cf::GetBool(request, key::kRecursive).value_or(false);
    std::vector<ServiceId> items;
    // parents+recursive gives all ancestors; parents alone gives at most the one parent. Otherwise
    // the result is the children, or with recursive every descendant.
    if (parents && recursive) {
      items = reg().Ancestors(service);
    } else if (parents) {
      if (ServiceId p = reg().Parent(service)) items.push_back(p);
    } else {
      items = recursive ? reg().Descendants(service) : reg().Children(service);
    }
    return NewIterator(request, std::move(items));
  }

  OpReply MatchPropertyTable(CFDictionaryRef request) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    CFDictionaryRef table = cf::GetDict(request, key::kTable);
    if (!table) return Reply(kSimBadArgument);
    auto reply = Reply(kSimSuccess);
    cf::SetBool(reply.get(), key::kMatches, reg().MatchPropertyTable(service, table));
    return reply;
  }

  OpReply SetProperty(CFDictionaryRef request) {
    ServiceId service = 0;
    auto name = cf::GetString(request, key::kKey);
    CFTypeRef value = cf::Get(request, key::kValue);
    if (!ServiceArg(request, service) || !name || !value) return Reply(kSimBadArgument);
    // A media load request is recorded in m_loads for as long as RequestSetProperty runs, which
    // may block (this op is mayBlock). That way the reader's teardown can abort it.
    bool load = *name == prop::kMediaLoadRequest;
    if (load) {
      std::lock_guard lock(m_mutex);
      m_loads.insert(service);
    }
    int kr = reg().RequestSetProperty(service, *name, value);
    if (load) {
      std::lock_guard lock(m_mutex);
      m_loads.erase(service);
    }
    return Reply(kr);
  }

  OpReply AddNotification(CFDictionaryRef request) {
    CFDictionaryRef matching = cf::GetDict(request, key::kMatching);
    auto type = cf::GetString(request, key::kType);
    if (!matching || !type) return Reply(kSimBadArgument);
    // All four publish and match types map to publish notifications, and IOServiceTerminate to
    // terminate; any other type is kSimUnsupported.
    NotificationKind kind;
    if (*type == "IOServicePublish" || *type == "IOServiceFirstPublish" || *type == "IOServiceMatched" ||
        *type == "IOServiceFirstMatch")
      kind = NotificationKind::publish;
    else if (*type == "IOServiceTerminate")
      kind = NotificationKind::terminate;
    else
      return Reply(kSimUnsupported);
    uint64_t id;
    {
      // The iterator is registered under its handle before the registry learns of it.
      // ServiceMatched calls that arrive during AddNotification then find it and queue their
      // services.
      std::lock_guard lock(m_mutex);
      id = ClaimHandleLocked(request);
      if (!id) return Reply(kSimBadArgument);
      Iterator it;
      it.notification = true;
      m_iterators.emplace(id, std::move(it));
    }
    std::vector<ServiceId> existing;
    uint64_t registryId = reg().AddNotification(kind, matching, this, id, existing);
    {
      std::lock_guard lock(m_mutex);
      Iterator& it = m_iterators.at(id);
      it.registryId = registryId;
      // Services published meanwhile are already queued; the ones present come first.
      it.items.insert(it.items.begin(), existing.begin(), existing.end());
    }
    return Reply(kSimSuccess);
  }

  OpReply AddInterest(CFDictionaryRef request) {
    ServiceId service = 0;
    if (!ServiceArg(request, service)) return Reply(kSimBadArgument);
    if (cf::GetString(request, key::kType).value_or("") != "IOGeneralInterest") return Reply(kSimUnsupported);
    uint64_t id;
    {
      std::lock_guard lock(m_mutex);
      id = ClaimHandleLocked(request);
      if (!id) return Reply(kSimBadArgument);
      // The 0 placeholder reserves the handle and lets interest messages arriving during the
      // registry call through. If the registry refuses with 0, the handle is freed again.
      m_interests[id] = 0;
    }
    uint64_t registryId = reg().AddInterest(service, this, id);
    std::lock_guard lock(m_mutex);
    if (!registryId) {
      m_interests.erase(id);
      return Reply(kSimBadArgument);
    }
    m_interests[id] = registryId;
    return Reply(kSimSuccess);
  }

  OpReply IteratorOp(std::string_view which, CFDictionaryRef request) {
    uint64_t id = static_cast<uint64_t>(cf::GetInt(request, key::kIterator).value_or(0));
    // The validity knob is consulted only for IsValid, outside the session lock.
    bool invalid = which == op::kIteratorIsValid && host().HostKnobFires(Knob::iteratorsInvalid, "IOIteratorIsValid");
    std::lock_guard lock(m_mutex);
    auto it = m_iterators.find(id);
    if (it == m_iterators.end()) return Reply(kSimBadArgument);
    Iterator& iter = it->second;
    auto reply = Reply(kSimSuccess);
    if (which == op::kIteratorIsValid) {
      cf::SetBool(reply.get(), key::kValid, !invalid);
    } else if (which == op::kIteratorReset) {
      // Reset rewinds only plain iterators; a notification iterator keeps its position.
      if (!iter.notification) iter.pos = 0;
    } else {
      // next returns 0 once the items are used up. For a notification iterator, running dry also
      // empties the list and arms the next event. Example: items [7, 9] give 7, then 9, then 0 and
      // armed.
      ServiceId next = 0;
      if (iter.pos < iter.items.size()) {
        next = iter.items[iter.pos++];
      } else if (iter.notification) {
        iter.items.clear();
        iter.pos = 0;
        iter.armed = true;
      }
      cf::Set(reply.get(), key::kService, static_cast<int64_t>(next));
    }
    return reply;
  }

  OpReply Release(CFDictionaryRef request) {
    // An "iterator" key takes precedence over "notification". The registry's side is removed after
    // the session lock is released.
    if (auto iterator = cf::GetInt(request, key::kIterator)) {
      uint64_t registryId = 0;
      {
        std::lock_guard lock(m_mutex);
        auto it = m_iterators.find(static_cast<uint64_t>(*iterator));
        if (it == m_iterators.end()) return Reply(kSimBadArgument);
        registryId = it->second.notification ? it->second.registryId : 0;
        m_iterators.erase(it);
      }
      if (registryId) reg().RemoveNotification(registryId);
      return Reply(kSimSuccess);
    }
    if (auto notification = cf::GetInt(request, key::kNotification)) {
      uint64_t registryId;
      {
        std::lock_guard lock(m_mutex);
        auto it = m_interests.find(static_cast<uint64_t>(*notification));
        if (it == m_interests.end()) return Reply(kSimBadArgument);
        registryId = it->second;
      }
      int kr = reg().RemoveInterest(registryId);
      // The session keeps the interest if the registry could not remove it, and the registry's
      // code is returned.
      if (kr == kSimSuccess) {
        std::lock_guard lock(m_mutex);
        m_interests.erase(static_cast<uint64_t>(*notification));
      }
      return Reply(kr);
    }
    return Reply(kSimBadArgument);
  }

  OpReply UserNotification(CFDictionaryRef request) {
    Alert alert;
    alert.time = platform::clock::Now();
    alert.pid = Info().pid;
    alert.header = cf::GetString(request, key::kHeader).value_or("");
    alert.message = cf::GetString(request, key::kMessage).value_or("");
    alert.defaultButton = cf::GetString(request, key::kDefaultButton).value_or("");
    alert.iconURL = cf::GetString(request, key::kIconURL).value_or("");
    alert.level = static_cast<int>(cf::GetInt(request, key::kLevel).value_or(0));
    // A missing text field becomes "", and a missing level becomes 0. A refused alert replies
    // kSimError.
    return Reply(host().RecordAlert(std::move(alert)) ? kSimSuccess : kSimError);
  }

  Server& m_server;
  const int m_fd;
  const uint64_t m_linkId;
  std::thread m_reader;
  std::thread m_writer;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<CFRef<CFDictionaryRef>> m_queue;
  bool m_closed = false;
  bool m_finished = false;
  ClientInfo m_info;
  // The pid SO_PEERCRED reported, or 0 when it gave none; Hello prefers it to the client's claim.
  int m_peerPid = 0;
  std::map<uint64_t, Iterator> m_iterators;
  std::map<uint64_t, uint64_t> m_interests;  // client id -> registry id (0 while being added)
  std::multiset<ServiceId> m_loads;          // robotics services with a load request in progress
};

namespace {

// The cast holds because the reader and the worker threads always build a Call with the Session
// itself as client.
Session& SessionOf(Call& call) { return static_cast<Session&>(call.client); }

void RegisterLinkOps(OpTable& ops) {
  using enum OpMode;
  ops.Add(op::kHello, quick, [](Call& c) { return SessionOf(c).Hello(c.request); });
  ops.Add(op::kUserNotification, quick, [](Call& c) { return SessionOf(c).UserNotification(c.request); });
  ops.Add(op::kAuthorize, quick, [](Call& c) {
    // Authorization always succeeds unless the authorizationRefused knob fires.
    return ReplyStatus(c.host.HostKnobFires(Knob::authorizationRefused, "authorization") ? kSimNotPermitted : kSimSuccess);
  });
}

void RegisterIOKitOps(OpTable& ops) {
  using enum OpMode;
  ops.Add(op::kMasterPort, quick, [](Call& c) {
    // The masterPortFails knob makes the port request answer kSimNotResponding.
    return ReplyStatus(c.host.HostKnobFires(Knob::masterPortFails, "IOMasterPort") ? kSimNotResponding : kSimSuccess);
  });
  ops.Add(op::kGetMatching, quick, [](Call& c) { return SessionOf(c).GetMatching(c.request); });
  ops.Add(op::kAddNotification, quick, [](Call& c) { return SessionOf(c).AddNotification(c.request); });
  ops.Add(op::kAddInterest, quick, [](Call& c) { return SessionOf(c).AddInterest(c.request); });
  // One handler serves three names. Each captures its own name, which IteratorOp compares with the
  // op constants.
  for (const char* name : {op::kIteratorNext, op::kIteratorReset, op::kIteratorIsValid})
    ops.Add(name, quick, [name](Call& c) { return SessionOf(c).IteratorOp(name, c.request); });
  ops.Add(op::kRelease, quick, [](Call& c) { return SessionOf(c).Release(c.request); });
  ops.Add(op::kGetClass, quick, [](Call& c) { return SessionOf(c).GetClass(c.request); });
  ops.Add(op::kCopyProperty, quick, [](Call& c) { return SessionOf(c).CopyProperty(c.request, false); });
  ops.Add(op::kSearchProperty, quick, [](Call& c) { return SessionOf(c).CopyProperty(c.request, true); });
  ops.Add(op::kCopyProperties, quick, [](Call& c) { return SessionOf(c).CopyProperties(c.request); });
  ops.Add(op::kParent, quick, [](Call& c) { return SessionOf(c).Parent(c.request); });
  ops.Add(op::kCreateIterator, quick, [](Call& c) { return SessionOf(c).CreateIterator(c.request); });
  ops.Add(op::kMatchPropertyTable, quick, [](Call& c) { return SessionOf(c).MatchPropertyTable(c.request); });
  // A load blocks for as long as it takes.
  ops.Add(op::kSetProperty, mayBlock, [](Call& c) { return SessionOf(c).SetProperty(c.request); });
  ops.Add(op::kEjectDisk, quick, [](Call& c) {
    auto bsd = cf::GetString(c.request, key::kBSD);
    // A missing BSD name is refused; otherwise the host's EjectDisk result is the reply.
    return ReplyStatus(bsd ? c.host.EjectDisk(*bsd) : kSimBadArgument);
  });
}

}  // namespace

// Registration happens here, before Start, so all tables are complete before any session reads
// them; a name registered twice aborts.
Server::Server(Host& host, double frameRealLimit) : m_host(host), m_frameRealLimit(frameRealLimit) {
  RegisterLinkOps(m_ops);
  RegisterIOKitOps(m_ops);
  RegisterControlOps(m_ops, m_controls);
  RegisterKernelOps(m_ops, m_controls);
  RegisterChangerFileSystemOps(m_ops, m_controls);
  RegisterDiskArbOps(*this, m_ops, m_controls);
}

void Server::OnClientGone(std::function<void(uint64_t linkId)> handler) {
  std::lock_guard lock(m_mutex);
  m_goneHandlers.push_back(std::move(handler));
}

// The handlers are copied and called without m_mutex held, so a handler may take other locks or
// even register another handler.
void Server::ClientGone(uint64_t linkId) {
  std::vector<std::function<void(uint64_t)>> handlers;
  {
    std::lock_guard lock(m_mutex);
    handlers = m_goneHandlers;
  }
  for (auto& h : handlers) h(linkId);
}

Server::~Server() { Stop(); }

bool Server::Start(std::string& o_error) {
  // The directories may already exist, so mkdir's result is ignored; a real failure shows up at
  // bind.
  m_path = m_host.Root() + "/var/run/simhost.sock";
  ::mkdir((m_host.Root() + "/var").c_str(), 0755);
  ::mkdir((m_host.Root() + "/var/run").c_str(), 0755);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the path must be strictly shorter than the
  // array.
  if (m_path.size() >= sizeof addr.sun_path) {
    o_error = "socket path too long: " + m_path;
    return false;
  }
  std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    o_error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // A live host answers on the socket; only a stale one may be replaced.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(fd);
    o_error = "a host is already serving " + m_host.Root();
    return false;
  }
  ::unlink(m_path.c_str());
  // Every user's programs reach the machine through the socket; what changes the simulated
  // hardware asks for the host's owner (the control op checks the peer).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(m_path.c_str(), 0666) != 0 ||
      ::listen(fd, 64) != 0) {
    o_error = "cannot listen on " + m_path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
    o_error = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  m_listenFd = fd;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::AcceptLoop() {
  for (;;) {
    // The 200 ms poll timeout lets the loop reap finished sessions and notice m_stopping even
    // while no client connects. The wake-pipe byte is never read; the stopping check ends the loop
    // instead.
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 200);
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
      ReapLocked();
    }
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
      ::close(client);
      return;
    }
    ReapLocked();
    if (m_sessions.size() >= kMaxSessions) {
      // Logged once per run of refusals; m_refusing resets at the next accepted client.
      if (!m_refusing) m_host.Log("refusing clients: " + std::to_string(kMaxSessions) + " are connected");
      m_refusing = true;
      ::close(client);
      continue;
    }
    m_refusing = false;
    // Link ids start at 1 and only grow, which keeps the "never 0" rule of LinkId.
    auto session = std::make_shared<Session>(*this, client, ++m_lastLinkId);
    m_sessions.push_back(session);
    session->Start();
  }
}

void Server::ReapLocked() {
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    // Finished is set at the end of the reader's teardown. Join then waits for the writer, and
    // erasing drops the server's reference; a worker may still hold its own.
    if ((*it)->Finished()) {
      (*it)->Join();
      it = m_sessions.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    // done is stored only after the work returns, so this join does not wait on running work.
    if (it->done->load()) {
      it->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::RunDetached(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(m_mutex);
  // Once stopping, the work is discarded and never runs, so no reply is queued for it.
  if (m_stopping) return;
  m_workers.push_back(Worker{std::thread([work = std::move(work), done] {
                               work();
                               done->store(true);
                             }),
                             done});
}

std::vector<ClientInfo> Server::Clients() {
  std::lock_guard lock(m_mutex);
  std::vector<ClientInfo> out;
  for (const auto& s : m_sessions)
    if (!s->Finished()) out.push_back(s->Info());
  return out;
}

void Server::Stop() {
  {
    std::lock_guard lock(m_mutex);
    // A second call, or a call on a server that never started listening, returns at once.
    if (m_listenFd < 0 || m_stopping) return;
    m_stopping = true;
  }
  // The byte wakes the accept loop's poll at once instead of after up to 200 ms.
  char byte = 0;
  ssize_t ignored = ::write(m_wakePipe[1], &byte, 1);
  (void)ignored;
  // The accept thread is joined before the lists are taken, and RunDetached refuses work once
  // m_stopping is set, so no new session or worker can appear afterwards.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  std::list<std::shared_ptr<Session>> sessions;
  std::list<Worker> workers;
  {
    std::lock_guard lock(m_mutex);
    sessions.swap(m_sessions);
    workers.swap(m_workers);
  }
  // Closed sessions abort the loads they asked for, which lets their workers return.
  for (auto& s : sessions) s->Close();
  for (auto& s : sessions) s->Join();
  for (auto& w : workers) w.thread.join();
  sessions.clear();
  ::close(m_listenFd);
  ::close(m_wakePipe[0]);
  ::close(m_wakePipe[1]);
  ::unlink(m_path.c_str());
  m_listenFd = -1;
}

}  // namespace simhost
