/*
 * Emulates a process's Mach port space on top of Unix datagram sockets. Each receive right is a
 * socket bound to its own file under the ports directory, and every name lives in one process-wide
 * Space guarded by a mutex; send and send-once rights are just the host path of the socket they
 * point at. Sending resolves the header's ports, sends one datagram holding an Envelope, the reply
 * path and the message bytes from a fresh socket, and only then consumes moved rights. Receiving
 * reverses this, turning the reply path into a new local name and rewriting the header's ports and
 * bits. The mach_port_* calls adjust the counts in Space and erase a name once it holds no right.
 */
#include "platform/Mach.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "mach/MachInternal.h"
#include "mach/UnixSocket.h"
#include "platform/Clock.h"
#include "platform/SysRoot.h"
#include "platform/ThreadAnnotations.h"

// Only the integer representation varies, chosen by compile-time byte order; the protocol code
// compares received int_rep bytes against it.
const NDR_record_t NDR_record = {0, 0, 0, 0,
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                                 NDR_INT_BIG_ENDIAN,
#else
                                 NDR_INT_LITTLE_ENDIAN,
#endif
                                 0, 0, 0};

namespace platform::mach {
namespace {

using internal::ReceivePort;

// The only task accepted by the mach_port_* calls; NewNameLocked never hands this value out as a
// name.
constexpr mach_port_t kTaskSelf = 0x1;
// Cap on a name's send references, checked before each increment.
constexpr mach_port_urefs_t kMaxUrefs = 0xffff;

// What travels before the message bytes in each datagram.
struct Envelope {
  // Must equal kEnvelopeMagic or Receive drops the datagram.
  uint32_t magic;
  uint8_t destType;   // how the receiver holds the destination: PORT_SEND or PORT_SEND_ONCE
  uint8_t replyType;  // 0, PORT_SEND or PORT_SEND_ONCE
  // Bytes of reply path following the envelope; 0 when the message names no reply port.
  uint16_t replyPathLength;
};
constexpr uint32_t kEnvelopeMagic = 0x4d43484d;
// Receive buffer size: envelope, the longest reply path Send allows (4096 bytes), and the largest
// message.
constexpr size_t kMaxDatagram = sizeof(Envelope) + 4096 + kMaxMessageSize;

// One name of this process's port space.
struct Entry {
  // Shared with any Receive in progress, so destroying the name does not free the socket beneath
  // it.
  std::shared_ptr<ReceivePort> receive;
  std::string endpoint;  // host path of the port the name denotes
  mach_port_urefs_t sendRefs = 0;
  bool sendOnce = false;  // a send-once right always has a name of its own
  // EraseIfEmptyLocked tests this, so a name that drops its last right leaves the map.
  bool Empty() const { return !receive && sendRefs == 0 && !sendOnce; }
};

struct Space {
  Mutex mutex;
  std::map<mach_port_name_t, Entry> names GUARDED_BY(mutex);
  // Next candidate name; NewNameLocked steps it by 0x100.
  mach_port_name_t next GUARDED_BY(mutex) = 0x103;
  // Counter that keeps each socket file path of this process distinct.
  uint64_t sequence GUARDED_BY(mutex) = 0;
};

void LockSpace();
void UnlockSpace();
void RemoveOwnSocketsAtExit();

// Never destroyed: other threads may still use ports while the process exits.
Space& S() {
  // Built on first use; the fork and exit handlers are registered once, together with the space.
  static Space* space = [] {
    auto* s = new Space;
    ::pthread_atfork(LockSpace, UnlockSpace, UnlockSpace);
    std::atexit(RemoveOwnSocketsAtExit);
    return s;
  }();
  return *space;
}

// Held across fork so that the child never inherits a space caught half-changed.
void LockSpace() NO_THREAD_SAFETY_ANALYSIS { S().mutex.Lock(); }
void UnlockSpace() NO_THREAD_SAFETY_ANALYSIS { S().mutex.Unlock(); }

// Only sockets bound by this pid are unlinked, so a forked child holding the inherited map leaves
// its parent's files alone; the inode recorded at bind is passed along for UnlinkIfSame to
// compare.
void RemoveOwnSocketsAtExit() {
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  for (auto& [name, e] : s.names)
    if (e.receive && e.receive->owner == ::getpid()) sock::UnlinkIfSame(e.receive->hostPath, e.receive->inode);
}

// Candidates run 0x103, 0x203, 0x303 and so on. When the sum wraps below 0x103, as 0xFFFFFF03 +
// 0x100 does, it restarts at 0x103. Invalid names, kTaskSelf and names already in the map are
// skipped.
mach_port_name_t NewNameLocked(Space& s) REQUIRES(s.mutex) {
  for (;;) {
    mach_port_name_t name = s.next;
    s.next += 0x100;
    if (s.next < 0x103) s.next = 0x103;
    if (MACH_PORT_VALID(name) && name != kTaskSelf && !s.names.count(name)) return name;
  }
}

// Caller holds the space's mutex (the entry lives in its map).
void KillReceiveLocked(Entry& e) {
  // Setting dead makes any Receive looping on this port return MACH_RCV_PORT_DIED at its next
  // pass; the socket closes when the last shared_ptr goes.
  if (!e.receive) return;
  e.receive->dead = true;
  // Only the process that allocated the port removes its file.
  if (e.receive->owner == ::getpid()) sock::UnlinkIfSame(e.receive->hostPath, e.receive->inode);
  e.receive.reset();
}

// The name of the send right to `endpoint`, coalesced as Mach does.
mach_port_name_t AddSendRightLocked(Space& s, const std::string& endpoint) REQUIRES(s.mutex) {
  // Coalesces onto a name already holding the receive right or send references for the same path;
  // send-once names are never reused. At the cap it returns MACH_PORT_NULL and changes nothing.
  for (auto& [name, e] : s.names) {
    if (e.sendOnce || e.endpoint != endpoint || !(e.receive || e.sendRefs > 0)) continue;
    if (e.sendRefs >= kMaxUrefs) return MACH_PORT_NULL;
    ++e.sendRefs;
    return name;
  }
  mach_port_name_t name = NewNameLocked(s);
  Entry& e = s.names[name];
  e.endpoint = endpoint;
  e.sendRefs = 1;
  return name;
}

// Does nothing when the name is missing or still holds a right.
void EraseIfEmptyLocked(Space& s, mach_port_name_t name) REQUIRES(s.mutex) {
  auto it = s.names.find(name);
  if (it != s.names.end() && it->second.Empty()) s.names.erase(it);
}

bool IsSelf(ipc_space_t task) { return task == kTaskSelf; }

// Where a header port goes and how the receiver will hold it.
struct Resolved {
  std::string path;
  uint8_t receivedType = 0;
};

// False when the name lacks the right the disposition needs.
[[nodiscard]] bool ResolveLocked(Space& s, mach_port_name_t name, mach_msg_type_name_t disposition,
                                 Resolved& o_resolved, bool& o_badDisposition) REQUIRES(s.mutex) {
  // Outputs are reset first so a false result leaves no stale path.
  o_resolved = Resolved{};
  o_badDisposition = false;
  auto it = s.names.find(name);
  if (it == s.names.end()) return false;
  const Entry& e = it->second;
  switch (disposition) {
    // Copy and move both need a send reference; the move's decrement happens later, in
    // ConsumeMovedLocked.
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MOVE_SEND:
      if (e.sendRefs == 0) return false;
      o_resolved = {e.endpoint, MACH_MSG_TYPE_PORT_SEND};
      return true;
    // Making a right needs the receive right and aims the message at this port's own socket path.
    case MACH_MSG_TYPE_MAKE_SEND:
      if (!e.receive) return false;
      o_resolved = {e.receive->hostPath, MACH_MSG_TYPE_PORT_SEND};
      return true;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
      if (!e.receive) return false;
      o_resolved = {e.receive->hostPath, MACH_MSG_TYPE_PORT_SEND_ONCE};
      return true;
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
      if (!e.sendOnce) return false;
      o_resolved = {e.endpoint, MACH_MSG_TYPE_PORT_SEND_ONCE};
      return true;
    // An unknown disposition is reported as a header error, distinct from a name that lacks the
    // right.
    default:
      o_badDisposition = true;
      return false;
  }
}

// A moved right leaves the sender once the message is on its way.
void ConsumeMovedLocked(Space& s, mach_port_name_t name, mach_msg_type_name_t disposition) REQUIRES(s.mutex) {
  auto it = s.names.find(name);
  if (it == s.names.end()) return;
  // Copy and make dispositions leave the sender's rights as they are.
  if (disposition == MACH_MSG_TYPE_MOVE_SEND && it->second.sendRefs > 0) --it->second.sendRefs;
  if (disposition == MACH_MSG_TYPE_MOVE_SEND_ONCE) it->second.sendOnce = false;
  EraseIfEmptyLocked(s, name);
}

double DeadlineAfterMs(bool timed, mach_msg_timeout_t ms) {
  // -1 means no deadline; a timed zero is reached at once, so a full queue or empty socket then
  // times out on the first try.
  return timed ? clock::Now() + ms / 1000.0 : -1;
}

bool Expired(double simDeadline) { return simDeadline >= 0 && clock::Now() >= simDeadline; }

// Waits at most the real-time slice SliceUntil gives for the deadline; callers ignore the result
// and retry, so an early wake only costs another attempt.
int WaitFd(int fd, short events, double simDeadline) {
  pollfd p{fd, events, 0};
  double real = sock::SliceUntil(simDeadline);
  timespec ts{static_cast<time_t>(real), static_cast<long>((real - std::floor(real)) * 1e9)};
  return ::ppoll(&p, 1, &ts, nullptr);
}

mach_msg_return_t Transmit(const std::string& destPath, const Envelope& env, const std::string& replyPath,
                           const void* bytes, size_t size, double simDeadline) {
  // A new unbound socket per message; the receiver learns the reply port from the envelope, not
  // from the source address.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return MACH_SEND_INVALID_DEST;
  if (sock::ConnectPath(fd, destPath) != 0) {
    ::close(fd);
    return MACH_SEND_INVALID_DEST;
  }
  // Envelope, reply path and message are gathered into one datagram, so each message arrives whole
  // or not at all.
  iovec iov[3] = {{const_cast<Envelope*>(&env), sizeof env},
                  {const_cast<char*>(replyPath.data()), replyPath.size()},
                  {const_cast<void*>(bytes), size}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 3;
  mach_msg_return_t result = MACH_MSG_SUCCESS;
  for (;;) {
    if (::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The receiver's queue is full.
      if (Expired(simDeadline)) {
        result = MACH_SEND_TIMED_OUT;
        break;
      }
      WaitFd(fd, POLLOUT, simDeadline);
      continue;
    }
    // Every other error reports the destination as invalid.
    result = errno == EMSGSIZE ? MACH_SEND_TOO_LARGE : MACH_SEND_INVALID_DEST;
    break;
  }
  ::close(fd);
  return result;
}

// Resolves both header ports under the lock, transmits with the lock released, then relocks to
// consume moved rights; a failed send leaves every right with the sender.
mach_msg_return_t Send(mach_msg_header_t* msg, mach_msg_size_t size, double simDeadline) {
  if (size < sizeof(mach_msg_header_t)) return MACH_SEND_MSG_TOO_SMALL;
  if (size > kMaxMessageSize) return MACH_SEND_TOO_LARGE;
  mach_msg_type_name_t remoteType = MACH_MSGH_BITS_REMOTE(msg->msgh_bits);
  mach_msg_type_name_t localType = MACH_MSGH_BITS_LOCAL(msg->msgh_bits);
  Resolved dest, reply;
  Space& s = S();
  {
    platform::MutexLock lock(s.mutex);
    bool bad = false;
    if (!ResolveLocked(s, msg->msgh_remote_port, remoteType, dest, bad))
      return bad ? MACH_SEND_INVALID_HEADER : MACH_SEND_INVALID_DEST;
    if (msg->msgh_local_port != MACH_PORT_NULL &&
        !ResolveLocked(s, msg->msgh_local_port, localType, reply, bad))
      return bad ? MACH_SEND_INVALID_HEADER : MACH_SEND_INVALID_REPLY;
  }
  // The path must fit the 16-bit length field and the 4096 bytes Receive reserves for it.
  if (reply.path.size() > 4096) return MACH_SEND_INVALID_REPLY;
  Envelope env{kEnvelopeMagic, dest.receivedType, reply.receivedType, static_cast<uint16_t>(reply.path.size())};
  mach_msg_return_t result = Transmit(dest.path, env, reply.path, msg, size, simDeadline);
  if (result != MACH_MSG_SUCCESS) return result;
  platform::MutexLock lock(s.mutex);
  // The names may have changed while unlocked; ConsumeMovedLocked tolerates a missing one.
  ConsumeMovedLocked(s, msg->msgh_remote_port, remoteType);
  if (msg->msgh_local_port != MACH_PORT_NULL) ConsumeMovedLocked(s, msg->msgh_local_port, localType);
  return MACH_MSG_SUCCESS;
}

// Only root (the kernel and its services) and the port's own user may send to it; anyone else
// got here without a send right. Descriptors passed along are closed, never used.
bool FromTrustedSender(msghdr& mh) {
  bool trusted = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    // The last credentials message found decides; SO_PASSCRED on each receive socket makes the
    // kernel attach one to every datagram.
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      trusted = cred.uid == 0 || cred.uid == ::geteuid();
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // Every descriptor passed along is closed so none stay open in this process.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  // A truncated control buffer may have lost the credentials or descriptors, so such datagrams are
  // refused.
  return trusted && !(mh.msg_flags & MSG_CTRUNC);
}

}  // namespace

namespace internal {

ReceivePort::~ReceivePort() {
  if (fd >= 0) ::close(fd);
}

// Returns a shared_ptr so a receive keeps its socket even if the name is destroyed meanwhile;
// nullptr when the name holds no receive right.
std::shared_ptr<ReceivePort> ReceiveRight(mach_port_t name) {
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  return it == s.names.end() ? nullptr : it->second.receive;
}

// Loops over datagrams until one passes every check, the port dies or the deadline passes;
// rejected datagrams are skipped without an error.
mach_msg_return_t Receive(const std::shared_ptr<ReceivePort>& port, mach_port_t name, double simDeadline,
                          std::vector<uint8_t>& o_message) {
  o_message.clear();
  if (!port) return MACH_RCV_INVALID_NAME;
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    if (port->dead) return MACH_RCV_PORT_DIED;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // MSG_TRUNC makes n the full datagram length, so an oversized datagram is caught below instead
    // of being read cut short.
    ssize_t n = ::recvmsg(port->fd, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return MACH_RCV_INVALID_NAME;
      if (Expired(simDeadline)) return MACH_RCV_TIMED_OUT;
      WaitFd(port->fd, POLLIN, simDeadline);
      continue;
    }
    if (!FromTrustedSender(mh)) continue;
    // Anything that is not one of our datagrams is dropped.
    auto size = static_cast<size_t>(n);
    if (size > buf.size() || size < sizeof(Envelope)) continue;
    Envelope env;
    std::memcpy(&env, buf.data(), sizeof env);
    // A reply path length running past the data fails the size check that follows.
    size_t offset = sizeof env + env.replyPathLength;
    if (env.magic != kEnvelopeMagic || size < offset + sizeof(mach_msg_header_t)) continue;
    std::string replyPath(reinterpret_cast<const char*>(buf.data()) + sizeof env, env.replyPathLength);
    o_message.assign(buf.begin() + static_cast<long>(offset), buf.begin() + static_cast<long>(size));

    mach_port_name_t replyName = MACH_PORT_NULL;
    if (!replyPath.empty()) {
      Space& s = S();
      platform::MutexLock lock(s.mutex);
      // A send-once reply right always gets a fresh name; a send right coalesces and may yield
      // MACH_PORT_NULL at the reference cap.
      if (env.replyType == MACH_MSG_TYPE_PORT_SEND_ONCE) {
        replyName = NewNameLocked(s);
        Entry& e = s.names[replyName];
        e.endpoint = replyPath;
        e.sendOnce = true;
      } else {
        replyName = AddSendRightLocked(s, replyPath);
      }
    }
    mach_msg_header_t header;
    std::memcpy(&header, o_message.data(), sizeof header);
    // Keeps the bits above the two port-type fields, sets remote to the reply right's type (0 when
    // no reply name was made) and local to how this port received the message.
    header.msgh_bits = (header.msgh_bits & ~0xffffu) |
                       MACH_MSGH_BITS(replyName ? env.replyType : 0u, static_cast<unsigned>(env.destType));
    // The size becomes the payload actually received.
    header.msgh_size = static_cast<mach_msg_size_t>(o_message.size());
    header.msgh_remote_port = replyName;
    // The receiver sees its own receive name as the local port.
    header.msgh_local_port = name;
    std::memcpy(o_message.data(), &header, sizeof header);
    return MACH_MSG_SUCCESS;
  }
}

}  // namespace internal

// Returns the path translated by HostToMac, or "" for an unknown name or one holding no right.
std::string EndpointForPort(mach_port_t name) {
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  if (it == s.names.end()) return "";
  const Entry& e = it->second;
  if (e.receive) return HostToMac(e.receive->hostPath);
  return e.sendRefs > 0 || e.sendOnce ? HostToMac(e.endpoint) : "";
}

// Only a path with a listening datagram socket gets a right; each call adds one send reference,
// coalesced onto any existing name for that path.
mach_port_t SendRightForEndpoint(const std::string& macPath) {
  std::string hostPath = MacToHost(macPath);
  if (macPath.empty() || !sock::IsListening(hostPath, SOCK_DGRAM)) return MACH_PORT_NULL;
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  return AddSendRightLocked(s, hostPath);
}

bool IsEndpointOf(const std::string& macPath, uid_t uid) {
  // With folder D/1000/, "D/1000/12.3" qualifies while "D/1000/sub/x", "D/1000/." and "D/1000/" do
  // not.
  std::string folder = std::string(sock::kMachPortsDirectory) + "/" + std::to_string(uid) + "/";
  if (macPath.rfind(folder, 0) != 0) return false;
  std::string leaf = macPath.substr(folder.size());
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos;
}

}  // namespace platform::mach

using namespace platform::mach;
using platform::mach::internal::ReceivePort;

mach_port_t mach_task_self() { return kTaskSelf; }

// Only receive rights can be allocated: the socket is bound under the ports directory as
// pid.sequence and gets a fresh name in the space.
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name) {
  if (!name) return KERN_INVALID_ARGUMENT;
  *name = MACH_PORT_NULL;
  if (!IsSelf(task)) return KERN_INVALID_TASK;
  if (right != MACH_PORT_RIGHT_RECEIVE) return KERN_INVALID_VALUE;
  std::string dir = platform::sock::MachPortsDirectory();
  if (dir.empty()) return KERN_RESOURCE_SHORTAGE;

  auto port = std::make_shared<ReceivePort>();
  port->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (port->fd < 0) return KERN_RESOURCE_SHORTAGE;
  int on = 1;
  // Credentials must come with each datagram for FromTrustedSender to accept it; on these early
  // returns the ReceivePort destructor closes the socket.
  if (::setsockopt(port->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return KERN_RESOURCE_SHORTAGE;
  port->owner = ::getpid();
  Space& s = S();
  uint64_t seq;
  {
    platform::MutexLock lock(s.mutex);
    // The sequence is taken under the lock so concurrent allocations never share a path.
    seq = ++s.sequence;
  }
  port->hostPath = dir + "/" + std::to_string(port->owner) + "." + std::to_string(seq);
  // A file left by an earlier process with the same pid.
  ::unlink(port->hostPath.c_str());
  if (platform::sock::BindPath(port->fd, port->hostPath) != 0) return KERN_RESOURCE_SHORTAGE;
  ::chmod(port->hostPath.c_str(), 0600);
  port->inode = platform::sock::InodeOf(port->hostPath);

  platform::MutexLock lock(s.mutex);
  mach_port_name_t fresh = NewNameLocked(s);
  Entry& e = s.names[fresh];
  // The endpoint equals the socket path, so later send rights to that path coalesce onto this
  // name.
  e.endpoint = port->hostPath;
  e.receive = std::move(port);
  *name = fresh;
  return KERN_SUCCESS;
}

kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly) {
  if (!IsSelf(task)) return KERN_INVALID_TASK;
  // One port has one name in a space; a second name for it is refused.
  if (name != poly) return KERN_INVALID_VALUE;
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  if (it == s.names.end()) return KERN_INVALID_NAME;
  Entry& e = it->second;
  // MAKE_SEND and COPY_SEND each add one send reference; MOVE_SEND moves a right onto the name
  // that already holds it, so the count stays unchanged.
  switch (polyPoly) {
    case MACH_MSG_TYPE_MAKE_SEND:
      if (!e.receive) return KERN_INVALID_RIGHT;
      break;
    case MACH_MSG_TYPE_COPY_SEND:
      if (e.sendRefs == 0) return KERN_INVALID_RIGHT;
      break;
    case MACH_MSG_TYPE_MOVE_SEND:
      return e.sendRefs == 0 ? KERN_INVALID_RIGHT : KERN_SUCCESS;
    default:
      return KERN_INVALID_VALUE;
  }
  if (e.sendRefs >= kMaxUrefs) return KERN_UREFS_OVERFLOW;
  ++e.sendRefs;
  return KERN_SUCCESS;
}

kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta) {
  if (!IsSelf(task)) return KERN_INVALID_TASK;
  // Rights above DEAD_NAME are unknown; port sets and dead names reach the default case below and
  // are refused.
  if (right > MACH_PORT_RIGHT_DEAD_NAME) return KERN_INVALID_VALUE;
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  if (it == s.names.end()) return KERN_INVALID_NAME;
  Entry& e = it->second;
  switch (right) {
    case MACH_PORT_RIGHT_SEND: {
      // A name with no send references cannot gain any here; 2 references with delta -3 would give
      // -1 and is refused.
      if (e.sendRefs == 0) return KERN_INVALID_RIGHT;
      long refs = static_cast<long>(e.sendRefs) + delta;
      if (refs < 0) return KERN_INVALID_VALUE;
      if (refs > static_cast<long>(kMaxUrefs)) return KERN_UREFS_OVERFLOW;
      e.sendRefs = static_cast<mach_port_urefs_t>(refs);
      break;
    }
    case MACH_PORT_RIGHT_RECEIVE:
      if (!e.receive) return KERN_INVALID_RIGHT;
      // Only -1 or 0 is accepted for receive and send-once rights.
      if (delta == -1) KillReceiveLocked(e);
      else if (delta != 0) return KERN_INVALID_VALUE;
      break;
    case MACH_PORT_RIGHT_SEND_ONCE:
      if (!e.sendOnce) return KERN_INVALID_RIGHT;
      if (delta == -1) e.sendOnce = false;
      else if (delta != 0) return KERN_INVALID_VALUE;
      break;
    default:
      return KERN_INVALID_RIGHT;
  }
  EraseIfEmptyLocked(s, name);
  return KERN_SUCCESS;
}

kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t* refs) {
  if (!refs) return KERN_INVALID_ARGUMENT;
  *refs = 0;
  if (!IsSelf(task)) return KERN_INVALID_TASK;
  if (right > MACH_PORT_RIGHT_DEAD_NAME) return KERN_INVALID_VALUE;
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  if (it == s.names.end()) return KERN_INVALID_NAME;
  const Entry& e = it->second;
  if (right == MACH_PORT_RIGHT_SEND) *refs = e.sendRefs;
  // Port sets and dead names report 0.
  if (right == MACH_PORT_RIGHT_RECEIVE) *refs = e.receive ? 1 : 0;
  if (right == MACH_PORT_RIGHT_SEND_ONCE) *refs = e.sendOnce ? 1 : 0;
  return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
  if (!IsSelf(task)) return KERN_INVALID_TASK;
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  if (it == s.names.end()) return KERN_INVALID_NAME;
  Entry& e = it->second;
  // A send reference is dropped before a send-once right; a name holding only a receive right is
  // refused.
  if (e.sendRefs > 0) --e.sendRefs;
  else if (e.sendOnce) e.sendOnce = false;
  else return KERN_INVALID_RIGHT;
  EraseIfEmptyLocked(s, name);
  return KERN_SUCCESS;
}

// Kills any receive right and drops the name with all its send references at once.
kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name) {
  if (!IsSelf(task)) return KERN_INVALID_TASK;
  Space& s = S();
  platform::MutexLock lock(s.mutex);
  auto it = s.names.find(name);
  if (it == s.names.end()) return KERN_INVALID_NAME;
  KillReceiveLocked(it->second);
  s.names.erase(it);
  return KERN_SUCCESS;
}

// Returns static strings only.
const char* mach_error_string(mach_error_t error) {
  switch (error) {
    case KERN_SUCCESS: return "success";
    case KERN_INVALID_ADDRESS: return "invalid address";
    case KERN_NO_SPACE: return "no space for a new name";
    case KERN_INVALID_ARGUMENT: return "invalid argument";
    case KERN_FAILURE: return "failure";
    case KERN_RESOURCE_SHORTAGE: return "resource shortage";
    case KERN_INVALID_NAME: return "unknown port name";
    case KERN_INVALID_TASK: return "invalid task";
    case KERN_INVALID_RIGHT: return "name does not hold that right";
    case KERN_INVALID_VALUE: return "invalid value";
    case KERN_UREFS_OVERFLOW: return "user reference count overflow";
    case MACH_SEND_INVALID_DATA: return "send: invalid data";
    case MACH_SEND_INVALID_DEST: return "send: invalid destination port";
    case MACH_SEND_TIMED_OUT: return "send: timed out";
    case MACH_SEND_MSG_TOO_SMALL: return "send: message smaller than a header";
    case MACH_SEND_INVALID_REPLY: return "send: invalid reply port";
    case MACH_SEND_TOO_LARGE: return "send: message too large";
    case MACH_SEND_INVALID_HEADER: return "send: invalid header";
    case MACH_RCV_INVALID_NAME: return "receive: invalid name";
    case MACH_RCV_TIMED_OUT: return "receive: timed out";
    case MACH_RCV_TOO_LARGE: return "receive: message larger than the buffer";
    case MACH_RCV_PORT_DIED: return "receive: port destroyed";
    case MACH_RCV_INVALID_DATA: return "receive: invalid buffer";
    case MIG_TYPE_ERROR: return "MIG: type check failure";
    case MIG_REPLY_MISMATCH: return "MIG: wrong reply message id";
    case MIG_REMOTE_ERROR: return "MIG: server error";
    case MIG_BAD_ID: return "MIG: bad request message id";
    case MIG_BAD_ARGUMENTS: return "MIG: bad arguments";
    case MIG_NO_REPLY: return "MIG: no reply";
    default: return "unknown error code";
  }
}

mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t sendSize,
                           mach_msg_size_t rcvSize, mach_port_name_t rcvName, mach_msg_timeout_t timeout,
                           mach_port_name_t /*notify*/) {
  // With no buffer, the error belongs to the send phase whenever a send was asked for.
  if (!msg) return (option & MACH_SEND_MSG) ? MACH_SEND_INVALID_DATA : MACH_RCV_INVALID_DATA;
  if (option & MACH_SEND_MSG) {
    // Each phase computes its own deadline when it starts, so with both timeouts set the call can
    // wait up to twice the timeout.
    mach_msg_return_t r = Send(msg, sendSize, DeadlineAfterMs(option & MACH_SEND_TIMEOUT, timeout));
    if (r != MACH_MSG_SUCCESS) return r;
  }
  // Send-only calls end here.
  if (!(option & MACH_RCV_MSG)) return MACH_MSG_SUCCESS;
  std::shared_ptr<ReceivePort> port = internal::ReceiveRight(rcvName);
  if (!port) return MACH_RCV_INVALID_NAME;
  std::vector<uint8_t> message;
  mach_msg_return_t r =
      internal::Receive(port, rcvName, DeadlineAfterMs(option & MACH_RCV_TIMEOUT, timeout), message);
  if (r != MACH_MSG_SUCCESS) return r;
  if (message.size() > rcvSize) {
    // Too large for the caller: the message is destroyed, with the reply right it brought.
    mach_msg_header_t header;
    std::memcpy(&header, message.data(), sizeof header);
    if (header.msgh_remote_port != MACH_PORT_NULL) mach_port_deallocate(kTaskSelf, header.msgh_remote_port);
    return MACH_RCV_TOO_LARGE;
  }
  std::memcpy(msg, message.data(), message.size());
  // The trailer is appended only when rcvSize leaves room for it; msgh_size still counts the
  // message alone.
  if (rcvSize >= message.size() + sizeof(mach_msg_trailer_t)) {
    mach_msg_trailer_t trailer{0, sizeof(mach_msg_trailer_t)};
    std::memcpy(reinterpret_cast<uint8_t*>(msg) + message.size(), &trailer, sizeof trailer);
  }
  return MACH_MSG_SUCCESS;
}
