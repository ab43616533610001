/*
 * Lets processes exchange request and reply messages over Unix stream sockets named after ports in
 * a shared directory, with one connection per request. A local port binds and listens on its
 * socket file, and its run-loop source watches an epoll fd that holds the listening socket and
 * every connection still sending. ServeOne accepts connections, reads each request bit by bit
 * without blocking, and answers finished ones by calling the port's callout and writing back a
 * reply header and bytes. A remote port records only the path: each CFMessagePortSendRequest
 * connects anew, writes a header and body, and reads the reply under the caller's time-outs when
 * one is wanted. A shared validity flag tells the run loop when a port has been invalidated.
 */
#include "platform/CFMessagePort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "RunLoopInternal.h"
#include "mach/UnixSocket.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "platform/SysRoot.h"

namespace {

constexpr uint32_t kRequestMagic = 0x43464d51;  // "CFMQ"
constexpr uint32_t kReplyMagic = 0x43464d52;    // "CFMR"
// Flag bits: kHasData says a payload follows, so an empty CFData is told apart from none;
// kWantsReply asks the server to write a reply.
constexpr uint32_t kHasData = 1;
constexpr uint32_t kWantsReply = 2;
// A 64 MiB cap on a payload, checked against the request's and the reply's length fields before
// any body is read.
constexpr uint32_t kMaxPayload = 64u << 20;
// A client has this long, in real time, to send its whole request once connected; meanwhile
// others are served. A reply it does not read holds the serving thread for kReplyRealLimit.
constexpr double kRequestRealLimit = 10.0;
constexpr double kReplyRealLimit = 0.5;
// Connections still sending their request; beyond this the oldest is dropped.
constexpr size_t kMaxPendingConnections = 32;
// A request body grows by what has arrived, never by what its header claims.
constexpr size_t kReadChunk = 64u << 10;

// Sent ahead of every request body as raw struct bytes; the server gathers exactly sizeof bytes
// into it before trusting any field.
struct RequestHeader {
  uint32_t magic;
  int32_t msgid;
  uint32_t flags;
  uint32_t length;
};
// Sent ahead of a reply body; length counts the body bytes that follow, and kHasData in flags says
// whether the caller gets a CFData at all.
struct ReplyHeader {
  uint32_t magic;
  uint32_t flags;
  uint32_t length;
};

// A wait limit, on the platform clock (requests) or in real time (the server's guard).
class Deadline {
 public:
  // Platform-clock deadlines are absolute times on platform::clock; a negative time-out counts as
  // zero, so the deadline is already expired.
  static Deadline Sim(double seconds) {
    Deadline d;
    d.m_sim = platform::clock::Now() + std::max(seconds, 0.0);
    return d;
  }
  // Real deadlines use the steady clock, independent of platform::clock.
  static Deadline Real(double seconds) {
    Deadline d;
    d.m_isReal = true;
    d.m_real = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds));
    return d;
  }
  bool Expired() const {
    return m_isReal ? std::chrono::steady_clock::now() >= m_real : platform::clock::Now() >= m_sim;
  }
  // Waits until `fd` has `events` or a slice of the remaining time has passed.
  void Wait(int fd, short events) const {
    // A real deadline polls in fixed 0.05 s steps and relies on the caller's Expired check to
    // stop; a platform-clock deadline lets platform::sock::SliceUntil choose the step.
    double real = m_isReal ? 0.05 : platform::sock::SliceUntil(m_sim);
    pollfd p{fd, events, 0};
    // Splits the seconds into whole seconds and nanoseconds for ppoll, e.g. 0.05 gives {0,
    // 50000000}; the poll result is ignored because callers retry the I/O either way.
    timespec ts{static_cast<time_t>(real), static_cast<long>((real - std::floor(real)) * 1e9)};
    ::ppoll(&p, 1, &ts, nullptr);
  }

 private:
  bool m_isReal = false;
  double m_sim = 0;
  std::chrono::steady_clock::time_point m_real;
};

// Outcome of WriteAll and ReadAll: closed means the peer hung up (EOF, EPIPE or ECONNRESET),
// failed means any other error.
enum class Io { ok, timedOut, closed, failed };

// Writes the pieces as one message where the socket takes them at once.
Io WriteAll(int fd, std::initializer_list<iovec> pieces, const Deadline& deadline) {
  // Empty pieces are dropped, so a write of nothing sends nothing and returns ok at once.
  std::vector<iovec> rest;
  for (const iovec& piece : pieces)
    if (piece.iov_len > 0) rest.push_back(piece);
  size_t first = 0;
  while (first < rest.size()) {
    msghdr message{};
    message.msg_iov = rest.data() + first;
    message.msg_iovlen = rest.size() - first;
    // Non-blocking and without SIGPIPE: a full socket gives EAGAIN, handled by waiting on the
    // deadline, and a vanished peer gives EPIPE instead of a signal.
    ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      auto sent = static_cast<size_t>(n);
      while (first < rest.size() && sent >= rest[first].iov_len) sent -= rest[first++].iov_len;
      if (first < rest.size()) {
        rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + sent;
        rest[first].iov_len -= sent;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (deadline.Expired()) return Io::timedOut;
      deadline.Wait(fd, POLLOUT);
      continue;
    }
    // A send that returns 0 with bytes still pending also ends here, reported as failed.
    return n < 0 && (errno == EPIPE || errno == ECONNRESET) ? Io::closed : Io::failed;
  }
  return Io::ok;
}

// Fills exactly size bytes or reports why not; EOF before the last byte is reported as closed,
// even when some bytes already arrived.
Io ReadAll(int fd, void* data, size_t size, const Deadline& deadline) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Io::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (deadline.Expired()) return Io::timedOut;
      deadline.Wait(fd, POLLIN);
      continue;
    }
    return errno == ECONNRESET ? Io::closed : Io::failed;
  }
  return Io::ok;
}

// The connection of the request whose callout runs on this thread. Its sender is read only
// when a callout asks: most commands never do.
thread_local int t_requestFd = -1;

// Fills o_sender from the connection's peer credentials; it returns false only when SO_PEERCRED
// fails, and the supplementary groups are best effort.
bool ReadSender(int fd, platform::MessagePortSender* o_sender) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  o_sender->pid = cred.pid;
  o_sender->uid = cred.uid;
  o_sender->gid = cred.gid;
  // Starts with room for 64 groups; on ERANGE the kernel reports the bytes it needs, and the
  // vector grows to that and retries.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // Any other error, or an ERANGE that asks for no more room than was offered, ends with an
    // empty list instead of looping.
    if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t)) {
      groups.clear();  // an older kernel: the primary group alone
      break;
    }
    groups.resize(bytes / sizeof(gid_t));
  }
  o_sender->groups = std::move(groups);
  return true;
}

// Owns one file descriptor and closes it on scope exit unless release hands it on, so early
// returns in port creation and request sending close what was opened.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Socket files of this process's live local ports, removed when the process exits normally.
struct OwnSockets {
  std::mutex mutex;
  // Socket path mapped to its inode at bind time, for each local port this process created and has
  // not invalidated.
  std::map<std::string, ino_t> paths;
};
OwnSockets& Own() {
  // Allocated once and never freed, so the atexit handler registered here can still lock and walk
  // it whatever order exit runs its cleanups in.
  static OwnSockets* own = [] {
    auto* o = new OwnSockets;
    std::atexit([] {
      OwnSockets& s = Own();
      std::lock_guard lock(s.mutex);
      for (const auto& [path, inode] : s.paths) platform::sock::UnlinkIfSame(path, inode);
    });
    return o;
  }();
  return *own;
}

// A port name becomes a single file name under the ports directory, so '/', "." and ".." are
// refused, as are empty names and names of 200 bytes or more.
bool ValidPortName(const std::string& name) {
  return !name.empty() && name.size() < 200 && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

// One type serves both kinds: a local port owns the listening socket, the epoll fd and the pending
// connections, while a remote one holds only its name and host path.
struct __CFMessagePort : __CFObject {
  __CFMessagePort() : __CFObject(kTypeIDMessagePort) {}
  // Invalidate runs first, so a port dropped without being invalidated still gives up its socket
  // file and pending connections; the context info is released last.
  ~__CFMessagePort() override {
    Invalidate();
    if (m_listenFd >= 0) ::close(m_listenFd);
    if (m_pollFd >= 0) ::close(m_pollFd);
    if (m_context.release && m_context.info) m_context.release(m_context.info);
  }
  std::string Describe() const override { return "<CFMessagePort " + CFStringUTF8(m_name.get()) + ">"; }

  void Invalidate() {
    std::lock_guard lock(m_mutex);
    // The exchange makes invalidation run once; a remote port only clears the flag, since it owns
    // no socket.
    if (!m_alive->exchange(false) || m_isRemote) return;
    // Only the creating process removes the socket file, so a forked child that drops its copy of
    // the object leaves the parent's port in place.
    if (m_owner == ::getpid()) {
      platform::sock::UnlinkIfSame(m_hostPath, m_inode);
      std::lock_guard ownLock(Own().mutex);
      Own().paths.erase(m_hostPath);
    }
    // Closing refuses the connections still waiting; their senders learn the port is gone.
    ::close(m_listenFd);
    m_listenFd = -1;
    // Connections accepted but not yet answered are closed too, so their senders see the
    // connection end.
    for (Pending& p : m_pending) ::close(p.fd);
    m_pending.clear();
  }

  // Called when a connection waits or a pending one has news: takes what every client has sent
  // so far without waiting for any, then answers each request that is complete.
  void ServeOne() {
    // Finished requests are moved out and answered after the lock is dropped, so a callout may
    // invalidate this port, which takes m_mutex, and Invalidate on another thread is not held up
    // by a callout.
    std::vector<Pending> complete;
    {
      std::lock_guard lock(m_mutex);
      if (!*m_alive || m_listenFd < 0) return;
      // Takes every connection waiting right now before reading, so a new one's first bytes are
      // read in this same pass.
      AcceptLocked();
      auto now = std::chrono::steady_clock::now();
      for (auto it = m_pending.begin(); it != m_pending.end();) {
        Progress progress = ReadSome(*it);
        // A connection still sending stays only within its kRequestRealLimit window; past it, it
        // is closed like a malformed one.
        if (progress == Progress::waiting && now < it->expires) {
          ++it;
          continue;
        }
        if (progress == Progress::complete) {
          complete.push_back(std::move(*it));
        } else {
          // Gone, malformed or too slow. A connection that closes at once is someone checking
          // that the port is there.
          ::close(it->fd);
        }
        it = m_pending.erase(it);
      }
    }
    for (Pending& p : complete) {
      // The guard closes the connection after the reply, or at once when the port was invalidated
      // before the request was answered.
      Fd guard(p.fd);
      Answer(p);
    }
  }

  // A connection still sending its request: header bytes are gathered in place, then the body
  // grows as bytes arrive.
  struct Pending {
    int fd = -1;
    std::chrono::steady_clock::time_point expires;
    RequestHeader header{};
    size_t headerBytes = 0;
    std::vector<UInt8> body;
  };
  // dropped covers EOF, a read error, a bad magic and an oversized length alike.
  enum class Progress { waiting, complete, dropped };

  // Drains the listen queue until accept4 fails, as it does with EAGAIN when the queue is empty;
  // each connection joins the epoll fd before it is kept, so its data wakes the run loop.
  void AcceptLocked() {
    for (;;) {
      int conn = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn < 0) return;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = conn;
      if (::epoll_ctl(m_pollFd, EPOLL_CTL_ADD, conn, &ev) != 0) {
        ::close(conn);
        continue;
      }
      // At the cap the oldest pending connection is closed to make room, so m_pending never holds
      // more than kMaxPendingConnections.
      if (m_pending.size() >= kMaxPendingConnections) {
        ::close(m_pending.front().fd);
        m_pending.erase(m_pending.begin());
      }
      auto expires = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(kRequestRealLimit));
      Pending p;
      p.fd = conn;
      p.expires = expires;
      m_pending.push_back(std::move(p));
    }
  }

  // Reads what has arrived; the header is checked before any of the body is kept.
  static Progress ReadSome(Pending& p) {
    // Loops until the socket would block, the request is complete or the connection must go; at
    // most 65536 bytes are asked for at a time, so a 100000-byte body takes at least two reads, of
    // 65536 and 34464.
    for (;;) {
      UInt8 chunk[kReadChunk];
      size_t want;
      UInt8* into;
      if (p.headerBytes < sizeof p.header) {
        want = sizeof p.header - p.headerBytes;
        into = reinterpret_cast<UInt8*>(&p.header) + p.headerBytes;
      } else {
        // Checked on each pass once the whole header is in, before any body byte is kept.
        if (p.header.magic != kRequestMagic || p.header.length > kMaxPayload) return Progress::dropped;
        // A zero-length body is complete as soon as the header is.
        if (p.body.size() == p.header.length) return Progress::complete;
        want = std::min(sizeof chunk, p.header.length - p.body.size());
        into = chunk;
      }
      ssize_t n = ::recv(p.fd, into, want, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Progress::waiting;
      // n == 0 is EOF: a client that hangs up mid-request is dropped.
      if (n <= 0) return Progress::dropped;
      if (into == chunk)
        p.body.insert(p.body.end(), chunk, chunk + n);
      else
        p.headerBytes += static_cast<size_t>(n);
    }
  }

  // Runs one complete request: wraps the body in CFData only when kHasData is set, calls the
  // callout with t_requestFd set so GetMessagePortRequestSender can see the connection, and writes
  // a reply only when the client asked for one.
  void Answer(const Pending& p) {
    const RequestHeader& req = p.header;
    CFRef<CFDataRef> data;
    if (req.flags & kHasData) data.reset(CFDataCreate(nullptr, p.body.data(), static_cast<CFIndex>(p.body.size())));
    // A port invalidated while the request was queued answers nothing; the caller's guard then
    // closes the connection.
    if (!*m_alive) return;
    t_requestFd = p.fd;
    // The callout's returned data is taken as owned and released by CFRef after the reply is
    // written; with no callout the reply carries no data.
    CFRef<CFDataRef> reply(m_callout ? m_callout(this, req.msgid, data.get(), m_context.info) : nullptr);
    t_requestFd = -1;
    if (!(req.flags & kWantsReply)) return;
    // A reply goes out whenever one was asked for, with kHasData clear when the callout returned
    // nothing, so the client can tell no data from empty data.
    ReplyHeader rep{kReplyMagic, reply ? kHasData : 0u,
                    reply ? static_cast<uint32_t>(CFDataGetLength(reply.get())) : 0u};
    // A client that stops reading loses its reply.
    (void)WriteAll(p.fd,
                   {iovec{&rep, sizeof rep},
                    iovec{reply ? const_cast<UInt8*>(CFDataGetBytePtr(reply.get())) : nullptr, rep.length}},
                   Deadline::Real(kReplyRealLimit));
  }

  CFRef<CFStringRef> m_name;
  bool m_isRemote = false;
  std::string m_hostPath;
  CFMessagePortCallBack m_callout = nullptr;
  CFMessagePortContext m_context{};
  // Shared with the run-loop source's liveness check, so the source stops counting as live as soon
  // as the port is invalidated.
  std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
  std::mutex m_mutex;  // guards m_listenFd and m_pending against Invalidate on another thread
  int m_listenFd = -1;
  // Readable when a connection waits or a pending one has sent something: what the run loop watches.
  int m_pollFd = -1;
  std::vector<Pending> m_pending;
  // Inode of the socket file right after bind, passed with the path to UnlinkIfSame on
  // invalidation and at exit.
  ino_t m_inode = 0;
  pid_t m_owner = 0;
};

CFTypeID CFMessagePortGetTypeID() { return kTypeIDMessagePort; }

// Returns nullptr for a bad name, no ports directory, a name a listening socket already holds, or
// any failed socket step; *shouldFreeInfo stays true on every failure and turns false only on
// success.
CFMessagePortRef CFMessagePortCreateLocal(CFAllocatorRef, CFStringRef name, CFMessagePortCallBack callout,
                                          CFMessagePortContext* context, Boolean* shouldFreeInfo) {
  if (shouldFreeInfo) *shouldFreeInfo = true;
  if (!name || !ValidPortName(CFStringUTF8(name))) return nullptr;
  std::string dir = platform::sock::PortsDirectory();
  if (dir.empty()) return nullptr;
  std::string path = dir + "/" + CFStringUTF8(name);

  // Checking for a live port and taking the name is one step for all processes of the root.
  Fd dirLock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The lock lasts until dirLock closes at return, so it covers the check, the unlink, bind and
  // listen.
  if (dirLock.get() < 0 || ::flock(dirLock.get(), LOCK_EX) != 0) return nullptr;
  // A name held by a listening socket belongs to a live port; a file left by a dead one is
  // unlinked and taken over.
  if (platform::sock::IsListening(path, SOCK_STREAM)) return nullptr;
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || platform::sock::BindPath(fd.get(), path) != 0) return nullptr;
  ::chmod(path.c_str(), 0666);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    ::unlink(path.c_str());
    return nullptr;
  }

  // The epoll fd is what the run loop watches; the listening socket is its first member, and
  // accepted connections join it in AcceptLocked.
  Fd pollFd(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd.get();
  if (pollFd.get() < 0 || ::epoll_ctl(pollFd.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
    ::unlink(path.c_str());
    return nullptr;
  }

  auto* port = new __CFMessagePort();
  port->m_name = CFRef<CFStringRef>(CFStringCreateCopy(nullptr, name));
  port->m_hostPath = path;
  port->m_callout = callout;
  port->m_listenFd = fd.release();
  port->m_pollFd = pollFd.release();
  port->m_inode = platform::sock::InodeOf(path);
  port->m_owner = ::getpid();
  if (context) {
    port->m_context = *context;
    // The context is copied; its info is retained when a retain callback is given, and the
    // destructor releases it.
    if (context->retain && context->info) port->m_context.info = const_cast<void*>(context->retain(context->info));
  }
  {
    std::lock_guard lock(Own().mutex);
    Own().paths[path] = port->m_inode;
  }
  if (shouldFreeInfo) *shouldFreeInfo = false;
  return port;
}

// Only checks that something listens at the path now; no connection is kept, and each request
// opens its own.
CFMessagePortRef CFMessagePortCreateRemote(CFAllocatorRef, CFStringRef name) {
  if (!name || !ValidPortName(CFStringUTF8(name))) return nullptr;
  std::string dir = platform::sock::PortsDirectory();
  if (dir.empty()) return nullptr;
  std::string path = dir + "/" + CFStringUTF8(name);
  if (!platform::sock::IsListening(path, SOCK_STREAM)) return nullptr;
  auto* port = new __CFMessagePort();
  port->m_name = CFRef<CFStringRef>(CFStringCreateCopy(nullptr, name));
  port->m_isRemote = true;
  port->m_hostPath = path;
  return port;
}

Boolean CFMessagePortIsRemote(CFMessagePortRef port) { return port && port->m_isRemote; }
CFStringRef CFMessagePortGetName(CFMessagePortRef port) { return port ? port->m_name.get() : nullptr; }
Boolean CFMessagePortIsValid(CFMessagePortRef port) { return port && *port->m_alive; }

void CFMessagePortInvalidate(CFMessagePortRef port) {
  if (port) port->Invalidate();
}

SInt32 CFMessagePortSendRequest(CFMessagePortRef remote, SInt32 msgid, CFDataRef data, CFTimeInterval sendTimeout,
                                CFTimeInterval rcvTimeout, CFStringRef replyMode, CFDataRef* returnData) {
  if (returnData) *returnData = nullptr;
  if (!remote || !remote->m_isRemote || !*remote->m_alive) return kCFMessagePortIsInvalid;
  // A reply is awaited only when the caller passes both a reply mode and somewhere to put the
  // data; the mode's value is not otherwise used.
  bool wantsReply = replyMode && returnData;
  // The send time-out is on the platform clock and covers both connecting and writing the request.
  Deadline sendBy = Deadline::Sim(sendTimeout);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return kCFMessagePortTransportError;
  for (;;) {
    if (platform::sock::ConnectPath(fd.get(), remote->m_hostPath) == 0) break;
    if (errno == EINTR) continue;
    // Retries every 0.01 s of platform clock until sendBy expires.
    if (errno == EAGAIN) {
      // The server's queue of waiting requests is full.
      if (sendBy.Expired()) return kCFMessagePortSendTimeout;
      platform::clock::SleepFor(0.01);
      continue;
    }
    // No socket file, or nothing listening on it: the remote is marked invalid, so later sends
    // fail at once.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      remote->Invalidate();
      return kCFMessagePortIsInvalid;
    }
    return kCFMessagePortTransportError;
  }

  CFIndex length = data ? CFDataGetLength(data) : 0;
  // Checked after connecting; the early return closes the connection, which the server then drops
  // as EOF.
  if (static_cast<uint64_t>(length) > kMaxPayload) return kCFMessagePortTransportError;
  // Header and body go out in one sendmsg when the socket takes them, under the same deadline.
  RequestHeader req{kRequestMagic, msgid, (data ? kHasData : 0u) | (wantsReply ? kWantsReply : 0u),
                    static_cast<uint32_t>(length)};
  switch (WriteAll(fd.get(),
                   {iovec{&req, sizeof req},
                    iovec{data ? const_cast<UInt8*>(CFDataGetBytePtr(data)) : nullptr, static_cast<size_t>(length)}},
                   sendBy)) {
    case Io::ok: break;
    case Io::timedOut: return kCFMessagePortSendTimeout;
    case Io::closed: remote->Invalidate(); return kCFMessagePortBecameInvalidError;
    case Io::failed: return kCFMessagePortTransportError;
  }
  if (!wantsReply) return kCFMessagePortSuccess;

  // The receive time-out starts only after the request is fully written.
  Deadline replyBy = Deadline::Sim(rcvTimeout);
  ReplyHeader rep{};
  std::vector<UInt8> bytes;
  Io io = ReadAll(fd.get(), &rep, sizeof rep, replyBy);
  // A wrong magic or a length over kMaxPayload fails the call before any body is read.
  if (io == Io::ok && (rep.magic != kReplyMagic || rep.length > kMaxPayload)) return kCFMessagePortTransportError;
  // The reply grows by what arrives, not by what its header claims.
  while (io == Io::ok && bytes.size() < rep.length) {
    size_t had = bytes.size();
    // E.g. a 150000-byte reply grows the buffer to 65536, then 131072, then 150000 bytes, reading
    // each step in full.
    bytes.resize(had + std::min<size_t>(kReadChunk, rep.length - had));
    io = ReadAll(fd.get(), bytes.data() + had, bytes.size() - had, replyBy);
  }
  switch (io) {
    case Io::ok: break;
    case Io::timedOut: return kCFMessagePortReceiveTimeout;
    // The server closed without answering: its port was invalidated or its process ended.
    case Io::closed: remote->Invalidate(); return kCFMessagePortBecameInvalidError;
    case Io::failed: return kCFMessagePortTransportError;
  }
  // A reply without kHasData leaves *returnData null even on success; a created CFData belongs to
  // the caller.
  if (rep.flags & kHasData)
    *returnData = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  return kCFMessagePortSuccess;
}

// Only a live local port has a source; each call makes a new source over the same epoll fd.
CFRunLoopSourceRef CFMessagePortCreateRunLoopSource(CFAllocatorRef, CFMessagePortRef local, CFIndex order) {
  if (!local || local->m_isRemote || !*local->m_alive) return nullptr;
  int fd = local->m_pollFd;
  // The handler holds a retained reference, so the port lives as long as the source does, and
  // ServeOne runs on whatever thread runs that loop.
  CFRef<CFMessagePortRef> held = CFRef<CFMessagePortRef>::Retain(local);
  // Captures the shared flag itself, so the source's IsLive turns false when the port is
  // invalidated.
  auto alive = [flag = local->m_alive] { return flag->load(); };
  return platform::CreateLinkedFdSource(fd, [held] { held.get()->ServeOne(); }, order, std::move(alive));
}

// Answers only inside a callout running on this thread, since t_requestFd is set just for that
// call.
bool platform::GetMessagePortRequestSender(MessagePortSender* o_sender) {
  // The kernel keeps the credentials the sender connected with.
  return t_requestFd >= 0 && ReadSender(t_requestFd, o_sender);
}
