/*
 * Connects this process to a host service over a Unix stream socket under the system root,
 * exchanging binary property-list dictionaries inside 4-byte big-endian length frames. Each Link
 * owns one socket and a reader thread. Calls carry a numeric id and block until the reader hands
 * back the reply with that id, the link dies, or a timeout passes. Messages without an id are
 * events, sent to handlers registered by name. A global current link is created lazily, greets the
 * host, and is replaced when the socket path changes. Replaced links are closed but never freed,
 * and event handlers are kept in a spare unconnected Link so that each new link starts with them.
 */
#include "platform/HostLink.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/HostProtocol.h"
#include "platform/Log.h"
#include "platform/PlistCodec.h"
#include "platform/SysRoot.h"

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;
using platform::hostproto::CFKey;

namespace platform::hostlink {

// Every request is a mutable dictionary whose op key names the operation; callers add the
// remaining keys.
CFRef<CFMutableDictionaryRef> NewRequest(const char* op) {
  CFRef<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(d.get(), CFKey(key::kOp), CFKey(op));
  return d;
}

// Frames are a 4-byte big-endian length and then the payload. Example: a 300-byte payload is
// preceded by 00 00 01 2C. Payloads over kMaxFrame are refused before anything is sent.
bool WriteFrame(int fd, const std::string& payload) {
  if (payload.size() > kMaxFrame) return false;
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += payload;
  size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t w = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

namespace {

bool ReadAll(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed the connection, so a frame cut short counts as
    // failure.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool ReadFrame(int fd, std::string& o_payload) {
  o_payload.clear();
  unsigned char head[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(head), 4)) return false;
  // Rebuilds the big-endian length. The kMaxFrame check comes before the resize so a corrupt
  // header cannot force a huge allocation.
  uint32_t n = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  if (n > kMaxFrame) return false;
  o_payload.resize(n);
  // An empty frame is valid and yields an empty payload.
  return n == 0 || ReadAll(fd, o_payload.data(), n);
}

bool SendMessage(int fd, CFDictionaryRef message) {
  std::string bytes = plist::EncodeBinary(message);
  // An empty encoding is taken as an encoding failure, and nothing is written.
  return !bytes.empty() && WriteFrame(fd, bytes);
}

CFRef<CFDictionaryRef> ReceiveMessage(int fd, std::string* o_error) {
  std::string payload;
  if (!ReadFrame(fd, payload)) {
    if (o_error) *o_error = "connection closed or frame too large";
    return {};
  }
  std::string error;
  CFRef<CFPropertyListRef> p(plist::Decode(payload.data(), payload.size(), kCFPropertyListImmutable, &error));
  // Only a dictionary counts as a message; any other property-list type is refused with its own
  // error text.
  if (!p || CFGetTypeID(p.get()) != CFDictionaryGetTypeID()) {
    if (o_error) *o_error = p ? "message is not a dictionary" : "undecodable message: " + error;
    return {};
  }
  // Ownership moves from the generic reference to the typed one without an extra retain or
  // release.
  return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(p.release()));
}

std::string SocketPath() { return MacToHost("/var/run/simhost.sock"); }

// Reads the 32-bit kr field of a reply. Fallback is returned when the reply is null, lacks kr, or
// kr is not a number that fits. Example: no reply with fallback -1 gives -1.
int ReplyStatus(CFDictionaryRef reply, int fallback) {
  if (!reply) return fallback;
  CFTypeRef v = CFDictionaryGetValue(reply, CFKey(key::kKr));
  int32_t kr = fallback;
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &kr))
    return fallback;
  return kr;
}

namespace {

// 0 stands for "no id". Call numbers its requests from 1, so 0 can mark an event.
int64_t IdOf(CFDictionaryRef message) {
  CFTypeRef v = CFDictionaryGetValue(message, CFKey(key::kId));
  int64_t id = 0;
  if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &id))
    return 0;
  return id;
}

// Told when the host closes a connection this process did not close itself. Its own lock: a
// reader thread that calls it may be joined by a thread that holds g_mutex.
std::mutex g_goneMutex;
std::function<void()> g_goneHandler;

void TellHostGone() {
  // The handler is copied under the lock and run outside it, so it may call SetHostGoneHandler
  // without deadlocking.
  std::function<void()> handler;
  {
    std::lock_guard lock(g_goneMutex);
    handler = g_goneHandler;
  }
  if (handler) handler();
}

// One connection. Replaced (never freed while its reader may run) when the root changes or a
// test disconnects.
class Link {
 public:
  // The held Link from HandlerHolder never connects, so Close does nothing for it.
  ~Link() { Close(); }

  bool Connect(const std::string& path) {
    m_path = path;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence >= rather than >.
    if (path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    m_fd = fd;
    // The reader starts only after m_fd is set, so it never reads an unset descriptor.
    m_reader = std::thread([this] { ReadLoop(); });
    return true;
  }

  const std::string& Path() const { return m_path; }
  bool Alive() {
    std::lock_guard lock(m_mutex);
    return m_fd >= 0 && !m_dead;
  }

  // Thread-safe: several threads may wait at once, each on its own pending entry.
  CFRef<CFDictionaryRef> Call(CFDictionaryRef request) {
    int64_t id;
    {
      std::lock_guard lock(m_mutex);
      if (m_dead) return {};
      id = m_nextId++;
      // The pending entry exists before the request is sent, so a reply that arrives before the
      // wait begins is stored rather than dropped.
      m_pending[id] = Pending{};
    }
    CFRef<CFMutableDictionaryRef> message(CFDictionaryCreateMutableCopy(nullptr, 0, request));
    CFRef<CFNumberRef> idNumber(CFNumberCreate(nullptr, kCFNumberSInt64Type, &id));
    CFDictionarySetValue(message.get(), CFKey(key::kId), idNumber.get());
    bool sent;
    {
      // Separate from m_mutex, so a slow write does not stop the reader from delivering replies,
      // while frames from concurrent callers are never interleaved.
      std::lock_guard lock(m_writeMutex);
      sent = SendMessage(m_fd, message.get());
    }
    std::unique_lock lock(m_mutex);
    if (!sent) {
      m_pending.erase(id);
      return {};
    }
    // A host that takes the request and never answers must not freeze the caller; a late
    // answer finds no one waiting and is dropped.
    bool answered = clock::WaitUntil(m_cv, lock, clock::Now() + kCallTimeOutSeconds,
                                     [&] { return m_pending[id].done || m_dead; });
    // Empty when the link died or the wait timed out; the entry is erased either way so late
    // replies are discarded by ReadLoop.
    CFRef<CFDictionaryRef> reply = std::move(m_pending[id].reply);
    m_pending.erase(id);
    lock.unlock();
    if (!answered) {
      CFTypeRef op = CFDictionaryGetValue(request, CFKey(key::kOp));
      // CFStringGetCStringPtr may give null for a string without a direct UTF-8 buffer, hence the
      // "?" in the log line.
      const char* name = op && CFGetTypeID(op) == CFStringGetTypeID()
                             ? CFStringGetCStringPtr(static_cast<CFStringRef>(op), kCFStringEncodingUTF8)
                             : nullptr;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", kCallTimeOutSeconds);
      platform::log::Write(LOG_ERR, std::string(__func__) + ": the host did not answer \"" + (name ? name : "?") +
                                        "\" within " + seconds + " s");
    }
    return reply;
  }

  void SetHandler(const std::string& name, std::function<void(CFDictionaryRef)> handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[name] = std::move(handler);
  }
  void CopyHandlers(const Link& other) {
    // scoped_lock takes both mutexes without a fixed order, so two links copying from each other
    // cannot deadlock.
    std::scoped_lock lock(m_mutex, other.m_mutex);
    m_handlers = other.m_handlers;
  }

  // Safe to call twice: the second call finds m_fd -1 and the reader already joined.
  void Close() {
    // Set before shutdown, so the reader's exit is not reported as the host going away.
    m_closing = true;
    // shutdown wakes the reader out of its blocking recv. The descriptor is closed only after the
    // join, so the reader never touches a descriptor number that may be reused.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  struct Pending {
    bool done = false;
    CFRef<CFDictionaryRef> reply;
  };

  // Runs on the reader thread until a frame fails to arrive or decode. Replies are matched to
  // pending calls by id; others are treated as named events.
  void ReadLoop() {
    for (;;) {
      CFRef<CFDictionaryRef> message = ReceiveMessage(m_fd, nullptr);
      if (!message) break;
      if (int64_t id = IdOf(message.get())) {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(id);
        // An id with no pending entry belongs to a call that already timed out or failed, and its
        // reply is dropped.
        if (it != m_pending.end()) {
          it->second.done = true;
          it->second.reply = std::move(message);
          m_cv.notify_all();
        }
        continue;
      }
      CFTypeRef name = CFDictionaryGetValue(message.get(), CFKey(key::kEvent));
      // Messages with neither an id nor a string event name are ignored.
      if (!name || CFGetTypeID(name) != CFStringGetTypeID()) continue;
      const char* text = CFStringGetCStringPtr(static_cast<CFStringRef>(name), kCFStringEncodingUTF8);
      std::function<void(CFDictionaryRef)> handler;
      {
        std::lock_guard lock(m_mutex);
        auto it = text ? m_handlers.find(text) : m_handlers.end();
        if (it != m_handlers.end()) handler = it->second;
      }
      // Handlers run on the reader thread with no lock held, so they may register handlers; while
      // one runs, no further replies are delivered.
      if (handler) handler(message.get());
    }
    {
      std::lock_guard lock(m_mutex);
      // m_dead makes every waiting Call return and every later Call fail immediately.
      m_dead = true;
      m_cv.notify_all();
    }
    if (!m_closing) TellHostGone();
  }

  std::string m_path;
  int m_fd = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::mutex m_writeMutex;
  std::condition_variable m_cv;
  std::map<int64_t, Pending> m_pending;
  std::map<std::string, std::function<void(CFDictionaryRef)>> m_handlers;
  int64_t m_nextId = 1;
  bool m_dead = false;
  std::atomic<bool> m_closing{false};
};

std::mutex g_mutex;
// g_link, g_handlers and g_retired are guarded by g_mutex.
Link* g_link = nullptr;       // the current connection; stays null until one succeeds
Link* g_handlers = nullptr;   // holds the handlers while no connection exists
// Links that were replaced; kept because a caller may still be returning from one.
std::vector<Link*>* g_retired = nullptr;

// Retired links are kept for the life of the process, so a thread still inside Call on one never
// touches freed memory.
void Retire(Link* link) {
  if (!g_retired) g_retired = new std::vector<Link*>;
  g_retired->push_back(link);
}

// Fork handlers: holding g_mutex across fork means the child never inherits it locked by a thread
// that does not exist there.
void LockBeforeFork() { g_mutex.lock(); }
void UnlockInParent() { g_mutex.unlock(); }
void ForgetInChild() {
  // The child has no reader thread: it starts without a connection (the parent's is abandoned).
  g_link = nullptr;
  g_mutex.unlock();
}

Link& HandlerHolder() {
  if (!g_handlers) g_handlers = new Link;
  return *g_handlers;
}

// Caller holds g_mutex.
Link* CurrentLinkLocked() {
  // The fork handlers are registered once, on the first lookup of the link.
  static bool registered = [] {
    ::pthread_atfork(LockBeforeFork, UnlockInParent, ForgetInChild);
    return true;
  }();
  (void)registered;
  std::string path = SocketPath();
  // The path is recomputed each time, so a new system root (see ResetSysRoot) results in a new
  // connection.
  if (g_link && g_link->Path() == path) return g_link;
  if (g_link) {
    // Another root (a test started another host): a new link for it. The old one is closed
    // and kept, since a caller may still be inside it.
    g_link->Close();
    Retire(g_link);
    g_link = nullptr;
  }
  auto* link = new Link;
  // Handlers are copied before Connect starts the reader, so an event arriving right after
  // connection finds them.
  link->CopyHandlers(HandlerHolder());
  if (!link->Connect(path)) {
    delete link;
    // No connection is remembered on failure, so each later Call or Available tries again.
    return nullptr;
  }
  g_link = link;
  // The host keeps a list of its clients.
  CFRef<CFMutableDictionaryRef> hello = NewRequest(op::kHello);
  int pid = ::getpid();
  CFRef<CFNumberRef> pidNumber(CFNumberCreate(nullptr, kCFNumberIntType, &pid));
  CFRef<CFStringRef> program(CFStringCreateWithCString(nullptr, program_invocation_short_name, kCFStringEncodingUTF8));
  CFDictionarySetValue(hello.get(), CFKey(key::kPid), pidNumber.get());
  if (program) CFDictionarySetValue(hello.get(), CFKey(key::kProgram), program.get());
  // Without it the host cannot tell this process among its clients: worth a line, not a failure.
  CFRef<CFDictionaryRef> welcome = link->Call(hello.get());
  if (ReplyStatus(welcome.get(), -1) != 0)
    platform::log::Write(LOG_ERR, std::string(__func__) + ": the host did not accept the hello");
  return g_link;
}

}  // namespace

CFRef<CFDictionaryRef> Call(CFDictionaryRef request) {
  Link* link;
  {
    std::lock_guard lock(g_mutex);
    link = CurrentLinkLocked();
  }
  // The call runs without g_mutex, so a slow call does not hold up other threads getting the link.
  return link ? link->Call(request) : CFRef<CFDictionaryRef>();
}

bool Available() {
  std::lock_guard lock(g_mutex);
  Link* link = CurrentLinkLocked();
  return link && link->Alive();
}

// Stored in both places: the holder passes it to links created later, the current link uses it at
// once.
void SetEventHandler(const std::string& name, std::function<void(CFDictionaryRef)> handler) {
  std::lock_guard lock(g_mutex);
  HandlerHolder().SetHandler(name, handler);
  if (g_link) g_link->SetHandler(name, handler);
}

void SetHostGoneHandler(std::function<void()> handler) {
  std::lock_guard lock(g_goneMutex);
  g_goneHandler = std::move(handler);
}

// The next Call or Available after this connects afresh.
void Disconnect() {
  std::lock_guard lock(g_mutex);
  if (g_link) {
    g_link->Close();
    Retire(g_link);
  }
  g_link = nullptr;
}

}  // namespace platform::hostlink
