/*
 * Plays the disk-arbitration daemon for the simulated host: it records each disk medium the
 * changers and the host report, probes it with the file-system bundles' utilities, mounts
 * recognised ones under /Volumes, and sends callbacks to registered clients over Mach ports,
 * waiting for their consent or refusal. Driver notices and client requests are queued as Work for
 * one lazily started worker thread, so probing, mounting, unmounting and ejecting run one at a
 * time, and a single m_question holds the one callback in flight. A second thread receives replies
 * on the reply port and marks that question replied, while Acknowledge marks it answered. m_mutex
 * guards clients, disks, queue, question and the child pid, and is released around utility runs
 * and message sends.
 */
#include "DiskArbitration.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "FileSystemBundles.h"
#include "Host.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "platform/DiskArbitration.h"

namespace simhost {

namespace wire = platform::diskarb::wire;

namespace {

// Seconds a client has to answer a callback before its silence counts as consent; a host knob can
// override it.
constexpr double kDefaultAnswerTimeout = 120;
// The changer's utility may itself wait 30 s for the daemon before it answers a probe.
constexpr double kDefaultUtilityTimeout = 60;
// Bytes of a utility's output that are kept; the rest is still read, so the pipe never fills and
// stalls the utility.
constexpr size_t kMaxUtilityOutput = 4096;
// Longest volume name in bytes, used both to cut mount-point names and to refuse renames.
constexpr size_t kMaxVolumeName = 255;
// The error a dissenting client's refusal carries.
constexpr int kDissent = EBUSY;

// A reply must echo its question's number: one nobody can foresee, so that only the asked
// client (who read it in the callback) can answer.
uint32_t UnpredictableSequence() {
  uint32_t n = 0;
  // Falls back to std::random_device when getrandom does not fill all four bytes.
  if (::getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
  return static_cast<uint32_t>(std::random_device{}());
}

// Requests may name a disk with or without the prefix: "/dev/disk3" gives "disk3", and "disk3"
// stays as it is.
std::string WithoutDev(const std::string& disk) { return disk.rfind("/dev/", 0) == 0 ? disk.substr(5) : disk; }

// What a volume name becomes in "/Volumes": no '/', never "." or "..", never empty.
std::string MountName(std::string name) {
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  // Trailing line breaks are trimmed before the cut and the character replacement. Example: "a/b"
  // becomes "a-b", and a name of only line breaks becomes empty and then "Untitled".
  if (name.size() > kMaxVolumeName) name.resize(kMaxVolumeName);
  for (char& c : name)
    if (c == '/' || c == '\0' || c == '\n') c = '-';
  if (name.empty() || name == "." || name == "..") name = "Untitled";
  return name;
}

}  // namespace

DiskArbitration::DiskArbitration(Host& host) : m_host(host) {}

DiskArbitration::~DiskArbitration() { Stop(); }

// m_stopping is set first so the worker, the reply loop and any running utility all see it, and
// the kill goes to the utility's whole process group, which RunUtility created. Queued work is
// moved out under the lock, and its done callbacks run only after both threads have been joined,
// each with kSimNotResponding.
void DiskArbitration::Stop() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    if (m_child > 0) ::kill(-m_child, SIGKILL);
    dropped.swap(m_queue);
    m_cv.notify_all();
  }
  if (m_worker.joinable()) m_worker.join();
  // The reply thread blocks in a receive with no timeout; destroying its port ends that receive,
  // and the thread then sees m_stopping and returns. m_replyPort is cleared first, so
  // EnsureReplyPort, which then finds m_stopping set, cannot hand out the dying port.
  mach_port_t port;
  {
    std::lock_guard lock(m_mutex);
    port = m_replyPort;
    m_replyPort = MACH_PORT_NULL;
  }
  if (port != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), port);
  if (m_replies.joinable()) m_replies.join();
  DAResult stopped{kSimNotResponding, 0, "the host is stopping", ""};
  for (Work& w : dropped)
    if (w.done) w.done(stopped);
}

// ---------------------------------------------------------------- clients

int DiskArbitration::StartClient(uint64_t link, pid_t pid, uid_t uid, const std::string& program,
                                 const std::string& endpoint) {
  // Only a port the client's own user made: callbacks never go to any other socket a client names.
  if (!platform::mach::IsEndpointOf(endpoint, uid)) {
    m_host.Log("Disk Arbitration: refused a client start with callback port \"" + endpoint + "\"");
    return kSimBadArgument;
  }
  // A link that starts again keeps its entry, and only pid, program and endpoint are replaced; its
  // callback set, claims and priority stay. The duplicate check skips the link's own entry so it
  // may name its own port again.
  std::lock_guard lock(m_mutex);
  // A port is its owner's: another client naming it would take the owner's callbacks.
  for (const auto& [other, c] : m_clients)
    if (other != link && c.endpoint == endpoint) {
      m_host.Log("Disk Arbitration: refused a client start by " + program + "[" + std::to_string(pid) +
                 "] with callback port \"" + endpoint + "\", which " + c.Name() + " registered");
      return kSimNotPermitted;
    }
  Client& c = m_clients[link];
  c.pid = pid;
  c.program = program;
  c.endpoint = endpoint;
  return kSimSuccess;
}

// The new set replaces the old one and is taken only if every type in it is known; an empty set
// turns all callbacks off.
int DiskArbitration::SetClientCallbacks(uint64_t link, const std::set<int>& types) {
  static const std::set<int> known = {kDiskArbUnrecognizedDiskCallback, kDiskArbMountApprovalCallback,
                                      kDiskArbDiskAppearedCallback,     kDiskArbUnmountPreNotifyCallback,
                                      kDiskArbUnmountPostNotifyCallback, kDiskArbEjectPreNotifyCallback,
                                      kDiskArbEjectPostNotifyCallback};
  std::lock_guard lock(m_mutex);
  auto it = m_clients.find(link);
  if (it == m_clients.end()) {
    m_host.Log("Disk Arbitration: refused callback flags from a link that did not start a client");
    return kSimNotReady;
  }
  for (int t : types)
    if (!known.count(t)) {
      m_host.Log("Disk Arbitration: refused callback flags of " + it->second.Name() + " naming unknown type " +
                 std::to_string(t));
      return kSimBadArgument;
    }
  it->second.callbacks = types;
  return kSimSuccess;
}

// A later call overwrites the earlier claim. A mask that matches neither disk type is accepted but
// never gets an offer, since OfferUnrecognized tests the mask against the disk's type.
int DiskArbitration::SetHandlesUnrecognized(uint64_t link, uint32_t diskTypes, int priority) {
  std::lock_guard lock(m_mutex);
  auto it = m_clients.find(link);
  if (it == m_clients.end()) {
    m_host.Log("Disk Arbitration: refused an unrecognised-disk claim from a link that did not start a client");
    return kSimNotReady;
  }
  it->second.claims = true;
  it->second.claimTypes = diskTypes;
  it->second.priority = priority;
  return kSimSuccess;
}

// Frees any disks the client had claimed and wakes Deliver, whose wait ends as soon as the asked
// client is gone and counts that as consent.
void DiskArbitration::ClientGone(uint64_t link) {
  std::lock_guard lock(m_mutex);
  m_clients.erase(link);
  for (auto& [name, d] : m_disks)
    if (d.claimedBy == link) {
      d.claimedBy = 0;
      d.claimedByName.clear();
    }
  m_cv.notify_all();
}

// An answer counts only when it matches the callback in flight in every respect: the same link,
// answer kind and disk, and not yet answered. A second answer to the same question is refused.
int DiskArbitration::Acknowledge(uint64_t link, Answer kind, const std::string& disk, int status) {
  std::lock_guard lock(m_mutex);
  auto client = m_clients.find(link);
  std::string who = client == m_clients.end() ? "a link that did not start a client" : client->second.Name();
  if (!m_disks.count(disk)) {
    m_host.Log("Disk Arbitration: refused an answer from " + who + " about unknown disk \"" + disk + "\"");
    return kSimNoDevice;
  }
  Question* q = m_question ? &*m_question : nullptr;
  if (!q || q->link != link || q->answer != kind || q->disk != disk || q->answered) {
    m_host.Log("Disk Arbitration: refused an answer from " + who + " about " + disk + ", which it was not asked");
    return kSimBadArgument;
  }
  q->answered = true;
  q->status = status;
  m_cv.notify_all();
  return kSimSuccess;
}

// A snapshot of links taken under the lock; a client that goes away afterwards is found missing by
// Deliver, which then skips it.
std::vector<uint64_t> DiskArbitration::ClientsFor(int type) const {
  std::lock_guard lock(m_mutex);
  std::vector<uint64_t> out;
  for (const auto& [link, c] : m_clients)
    if (c.callbacks.count(type)) out.push_back(link);
  return out;
}

std::string DiskArbitration::ClientName(uint64_t link) const {
  std::lock_guard lock(m_mutex);
  auto it = m_clients.find(link);
  return it == m_clients.end() ? "a client that went away" : it->second.Name();
}

// Returns a copy, so callers may use it after the lock is released, though another thread may have
// changed the record since.
std::optional<DADisk> DiskArbitration::Find(const std::string& bsd) const {
  std::lock_guard lock(m_mutex);
  auto it = m_disks.find(bsd);
  if (it == m_disks.end()) return std::nullopt;
  return it->second;
}

// The folder is removed only when this daemon made it, so a mount point a client announced is
// never deleted. rmdir runs before the lock is taken and only removes an empty folder; the record
// is then cleared.
void DiskArbitration::ForgetMount(const std::string& bsd) {
  std::optional<DADisk> d = Find(bsd);
  if (d && d->madeMountPoint && !d->mountPoint.empty()) ::rmdir((m_host.Root() + d->mountPoint).c_str());
  std::lock_guard lock(m_mutex);
  auto it = m_disks.find(bsd);
  if (it != m_disks.end()) {
    it->second.mountPoint.clear();
    it->second.madeMountPoint = false;
  }
}

std::vector<DADisk> DiskArbitration::Disks() const {
  std::lock_guard lock(m_mutex);
  std::vector<DADisk> out;
  for (const auto& [name, d] : m_disks) out.push_back(d);
  return out;
}

double DiskArbitration::AnswerTimeout() const {
  return m_host.HostKnobNumber(Knob::daAnswerTimeout, kDefaultAnswerTimeout);
}

double DiskArbitration::UtilityTimeout() const {
  return m_host.HostKnobNumber(Knob::daUtilityTimeout, kDefaultUtilityTimeout);
}

// The hook is copied under the lock in RunUtility and called without it, so it may be replaced
// while utilities run.
void DiskArbitration::SetUtilityHookForTests(UtilityHook hook) {
  std::lock_guard lock(m_mutex);
  m_utilityHook = std::move(hook);
}

// ---------------------------------------------------------------- the worker

int DiskArbitration::Post(Work work) {
  // Refused once stopping, so nothing is queued that no thread would run or fail. The worker
  // starts on the first post, not in the constructor.
  std::lock_guard lock(m_mutex);
  if (m_stopping) return kSimNotResponding;
  m_queue.push_back(std::move(work));
  if (!m_worker.joinable()) m_worker = std::thread([this] { WorkerLoop(); });
  m_cv.notify_all();
  return kSimSuccess;
}

// Runs one item at a time with the lock released, so run and done may take the lock themselves.
// m_busy stays set across both, so WaitIdle cannot see an idle worker between the pop and the end
// of an item. When stopping it returns without running what is left; Stop fails those items.
void DiskArbitration::WorkerLoop() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) return;
    Work work = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    lock.unlock();
    DAResult result = work.run();
    if (work.done) work.done(result);
    lock.lock();
    m_busy = false;
    m_cv.notify_all();
  }
}

// Waits in real time, not on the host clock. It returns true when the queue is empty and the
// worker idle, or when stopping, and false on timeout.
bool DiskArbitration::WaitIdle(double realSeconds) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::duration<double>(realSeconds),
                       [&] { return m_stopping || (m_queue.empty() && !m_busy); });
}

// ---------------------------------------------------------------- callbacks

bool DiskArbitration::EnsureReplyPort() {
  // The receive right and its thread are made on the first callback and live until Stop.
  std::lock_guard lock(m_mutex);
  if (m_replyPort != MACH_PORT_NULL) return true;
  if (m_stopping) return false;
  mach_port_t port = MACH_PORT_NULL;
  kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  if (kr != KERN_SUCCESS) {
    m_host.Log(std::string("Disk Arbitration: no reply port: ") + mach_error_string(kr));
    return false;
  }
  m_replyPort = port;
  m_replies = std::thread([this, port] { ReplyLoop(port); });
  return true;
}

void DiskArbitration::ReplyLoop(mach_port_t port) {
  for (;;) {
    struct {
      wire::Reply reply;
      uint8_t room[16];  // the trailer, and a way to see that a message is longer than a reply
    } buffer{};
    // The receive limit is the reply's size plus 8, so a longer message fails with
    // MACH_RCV_TOO_LARGE and is refused. m_stopping is checked after every receive, which is how
    // Stop's port destruction ends the loop.
    mach_msg_return_t r = mach_msg(&buffer.reply.Head, MACH_RCV_MSG, 0, sizeof(wire::Reply) + 8, port,
                                   MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    if (r == MACH_RCV_TOO_LARGE) {
      m_host.Log("Disk Arbitration: refused a reply longer than " + std::to_string(sizeof(wire::Reply)) + " bytes");
      continue;
    }
    if (r != MACH_MSG_SUCCESS) {
      m_host.Log(std::string("Disk Arbitration: reply port failed: ") + mach_error_string(r));
      return;
    }
    const wire::Reply& reply = buffer.reply;
    // The right a reply carries is never used, so it is released before any check can skip it.
    if (reply.Head.msgh_remote_port != MACH_PORT_NULL)
      (void)mach_port_deallocate(mach_task_self(), reply.Head.msgh_remote_port);
    if (reply.Head.msgh_size != sizeof(wire::Reply)) {
      m_host.Log("Disk Arbitration: refused a reply of " + std::to_string(reply.Head.msgh_size) + " bytes");
      continue;
    }
    if (reply.Head.msgh_id != wire::kReplyId) {
      m_host.Log("Disk Arbitration: refused a reply with id " + std::to_string(reply.Head.msgh_id));
      continue;
    }
    std::lock_guard lock(m_mutex);
    // A reply must carry the sequence and type of the callback in flight and may arrive only once.
    // It marks the callback replied, not answered: a callback that wants an answer also needs
    // Acknowledge.
    if (!m_question || m_question->sequence != reply.sequence || m_question->type != reply.type ||
        m_question->replied) {
      m_host.Log("Disk Arbitration: refused a reply to no callback in progress (sequence " +
                 std::to_string(reply.sequence) + ")");
      continue;
    }
    m_question->replied = true;
    m_cv.notify_all();
  }
}

// Sends one callback to one client and waits for it. A missing reply port, a missing client, a
// gone endpoint or a failed send returns an unanswered outcome, which callers treat as consent.
// When answer is set, the wait ends only when the client has both replied on the port and
// acknowledged with that kind; otherwise a reply alone is enough. A timeout returns whatever the
// question held by then.
DiskArbitration::Outcome DiskArbitration::Deliver(uint64_t link, const Callback& cb, std::optional<Answer> answer,
                                                  const std::string& disk) {
  Outcome outcome;
  if (!EnsureReplyPort()) return outcome;
  std::string endpoint, who;
  uint32_t sequence;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_clients.find(link);
    if (it == m_clients.end()) return outcome;
    endpoint = it->second.endpoint;
    who = it->second.Name();
    // The sequence is drawn fresh for each callback, so a reply to an earlier one never matches.
    sequence = UnpredictableSequence();
  }
  std::vector<uint8_t> message(sizeof(wire::Callback));
  wire::Callback head{};
  head.NDR = NDR_record;
  head.type = cb.type;
  head.sequence = sequence;
  std::memcpy(head.numbers, cb.numbers, sizeof head.numbers);
  head.time = cb.time;
  for (int i = 0; i < wire::kStringCount; ++i) {
    if (!cb.strings[i]) continue;
    std::string s = *cb.strings[i];
    // Each string is cut to kMaxString - 1 bytes and sent with its NUL, and lengths[i] counts that
    // NUL. Example: "disk3" is sent as 6 bytes. An unset string keeps length 0 and adds no bytes.
    if (s.size() + 1 > wire::kMaxString) s.resize(wire::kMaxString - 1);
    head.lengths[i] = static_cast<uint32_t>(s.size() + 1);
    message.insert(message.end(), s.c_str(), s.c_str() + s.size() + 1);
  }
  mach_port_t dest = platform::mach::SendRightForEndpoint(endpoint);
  if (dest == MACH_PORT_NULL) {
    m_host.Log("Disk Arbitration: the callback port of " + who + " is gone: taken as consent about " + disk);
    return outcome;
  }
  // The reply port goes as a send-once right, so the client can reply to this callback once.
  head.Head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
  head.Head.msgh_size = static_cast<mach_msg_size_t>(message.size());
  head.Head.msgh_remote_port = dest;
  {
    std::lock_guard lock(m_mutex);
    head.Head.msgh_local_port = m_replyPort;
  }
  head.Head.msgh_id = wire::kCallbackId;
  // The header is copied over the front of the buffer only now, because msgh_size needs the length
  // after the strings were appended.
  std::memcpy(message.data(), &head, sizeof head);
  {
    std::lock_guard lock(m_mutex);
    // The question is in place before the send, so a reply that comes before mach_msg returns is
    // still matched.
    m_question = Question{link, cb.type, answer, disk, sequence, false, false, 0};
  }
  // The send gives up after 10,000 ms, so a client whose queue is full cannot hold the worker
  // indefinitely.
  mach_msg_return_t r = mach_msg(reinterpret_cast<mach_msg_header_t*>(message.data()),
                                 MACH_SEND_MSG | MACH_SEND_TIMEOUT, static_cast<mach_msg_size_t>(message.size()), 0,
                                 MACH_PORT_NULL, 10'000, MACH_PORT_NULL);
  (void)mach_port_deallocate(mach_task_self(), dest);
  std::unique_lock lock(m_mutex);
  if (r != MACH_MSG_SUCCESS) {
    m_question.reset();
    m_host.Log("Disk Arbitration: cannot reach " + who + " (" + mach_error_string(r) + "): taken as consent about " +
               disk);
    return outcome;
  }
  double timeout = AnswerTimeout();
  // The wait also ends when stopping or when the asked client has gone, and ClientGone and
  // Acknowledge both notify m_cv for that.
  bool done = platform::clock::WaitUntil(m_cv, lock, platform::clock::Now() + timeout, [&] {
    return m_stopping || !m_clients.count(link) || (m_question->replied && (!answer || m_question->answered));
  });
  // The question is cleared on every way out of the wait, so the next callback starts afresh.
  Question q = *m_question;
  m_question.reset();
  if (m_stopping) return outcome;
  if (!m_clients.count(link)) {
    m_host.Log("Disk Arbitration: " + who + " went away during a callback about " + disk + ": taken as consent");
    return outcome;
  }
  if (!done) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout);
    m_host.Log("Disk Arbitration: " + who + " did not answer about " + disk + " within " + seconds +
               " s: taken as consent");
  }
  outcome.answered = q.answered;
  outcome.status = q.status;
  return outcome;
}

// Reads the disk again, so the callback carries the current mount point, file-system type and
// volume name.
void DiskArbitration::SendAppeared(const std::string& bsd) {
  std::optional<DADisk> d = Find(bsd);
  if (!d) return;
  Callback cb;
  cb.type = kDiskArbDiskAppearedCallback;
  // Example: a read-only ejectable partition gets the locked, ejectable and removable bits and no
  // whole bit.
  unsigned flags = (d->writable ? 0 : kDiskArbDiskAppearedLockedMask) |
                   (d->ejectable ? kDiskArbDiskAppearedEjectableMask | kDiskArbDiskAppearedRemovableMask : 0) |
                   (d->whole ? kDiskArbDiskAppearedWholeMask : 0);
  cb.numbers[0] = static_cast<int32_t>(flags);
  cb.numbers[1] = static_cast<int32_t>(d->sequence);
  cb.strings[0] = d->bsdName;
  cb.strings[1] = d->mountPoint;
  cb.strings[2] = d->content;
  cb.strings[3] = std::string();
  cb.strings[4] = d->fsType;
  cb.strings[5] = d->volumeName;
  cb.time = d->timeAppeared;
  for (uint64_t link : ClientsFor(kDiskArbDiskAppearedCallback)) (void)Deliver(link, cb, std::nullopt, bsd);
}

// ---------------------------------------------------------------- utilities

DiskArbitration::UtilityRun DiskArbitration::RunUtility(const std::vector<std::string>& argv) {
  // Runs a utility with its output on a pipe and waits up to the utility timeout on
  // platform::clock. It alternates a 10 ms poll of the pipe with a WNOHANG reap. On timeout or
  // stop it kills the process group and reaps. m_child lets Stop kill a utility mid-run and is
  // cleared right after each reap, so a reused pid is never signalled.
  UtilityRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    m_host.Log("Disk Arbitration: cannot run " + argv[0] + ": " + std::strerror(errno));
    return run;
  }
  // In a group of its own, so that a kill reaches whatever the utility started too.
  pid_t pid = bsd::StartProgram(argv[0], argv, {"SHELVONX_SYSROOT=" + m_host.Root()}, fds[1], true);
  // errno is saved before close can change it. The write end is then closed here, so the read end
  // reaches end-of-file once the utility and what it started have closed theirs.
  int startErrno = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    m_host.Log("Disk Arbitration: cannot run " + argv[0] + ": " + std::strerror(startErrno));
    return run;
  }
  run.started = true;
  {
    std::lock_guard lock(m_mutex);
    m_child = pid;
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // With the read end non-blocking, drain returns as soon as nothing is waiting; open turns false
  // only at end-of-file.
  bool open = true;
  auto drain = [&] {
    char chunk[512];
    for (;;) {
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n > 0) {
        // room is 0 once 4096 bytes are held, and later chunks are read and dropped. Example: with
        // 4000 bytes held, a 512-byte chunk adds 96.
        size_t room = kMaxUtilityOutput - std::min(kMaxUtilityOutput, run.output.size());
        run.output.append(chunk, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      // A failed read, such as one with nothing to read yet, leaves open true for the next poll.
      if (n == 0) open = false;
      return;
    }
  };
  double timeout = UtilityTimeout();
  double deadline = platform::clock::Now() + timeout;
  int status = 0;
  for (;;) {
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      (void)::poll(&p, 1, 10);
      drain();
    } else {
      ::usleep(5000);
    }
    // After end-of-file the loop sleeps 5 ms between reaps instead of polling.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      std::lock_guard lock(m_mutex);
      m_child = 0;  // reaped: its number may be someone else's from now on
      break;
    }
    bool stopping;
    {
      std::lock_guard lock(m_mutex);
      stopping = m_stopping;
    }
    if (stopping || platform::clock::Now() >= deadline) {
      ::kill(-pid, SIGKILL);
      // The wait is repeated when a signal interrupts it, so the killed child is always reaped.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(m_mutex);
        m_child = 0;
      }
      run.killed = true;
      if (!stopping) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeout);
        m_host.Log("Disk Arbitration: " + argv[0] + " " + argv[1] + " " + argv[2] + " did not end within " + seconds +
                   " s: killed");
      }
      break;
    }
  }
  // A last drain takes any output written between the final poll and the exit.
  drain();
  ::close(fds[0]);
  // A killed or signal-ended utility leaves exited false, and callers then treat the run as having
  // no status.
  if (!run.killed && WIFEXITED(status)) {
    run.exited = true;
    run.status = bsd::SignedExitStatus(status);
  }
  UtilityHook hook;
  {
    std::lock_guard lock(m_mutex);
    hook = m_utilityHook;
  }
  // The hook sees only utilities that exited, with the status callers see.
  if (hook && run.exited) hook(argv, run.status);
  return run;
}

// Tries the base name, then "base 1" up to "base 999", skipping a name with a mount on top or
// anything at it other than an empty folder. It creates the chosen folder and returns its path
// relative to the host root, or "" when all 1000 names are taken. Example: with "/Volumes/Data"
// mounted, "Data" yields "/Volumes/Data 1".
std::string DiskArbitration::UniqueMountPoint(const std::string& volumeName) {
  std::string base = "/Volumes/" + MountName(volumeName);
  std::string volumes = m_host.Root() + "/Volumes";
  ::mkdir(volumes.c_str(), 0755);
  for (int i = 0; i < 1000; ++i) {
    std::string candidate = i == 0 ? base : base + " " + std::to_string(i);
    const std::string path = m_host.Root() + candidate;
    if (m_host.kernel().TopMountAt(candidate)) continue;
    struct stat st {};
    // An empty folder that a mount now gone left behind (an earlier daemon's changer volume) is
    // taken over, as the volume would otherwise move to a new name at every restart; anything
    // else there (a planted link, a file, a folder with content) is someone else's: the next name.
    if (::lstat(path.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || ::rmdir(path.c_str()) != 0)) continue;
    // A failed mkdir, for example from a folder made in the meantime, moves on to the next name.
    if (::mkdir(path.c_str(), 0755) == 0) return candidate;
  }
  return "";
}

// ---------------------------------------------------------------- the roads of a disk

void DiskArbitration::NewDisk(const MediumInfo& m, bool ejectable) {
  // Gone again before its turn came: nothing to report.
  if (!m_host.registry().IsPublished(m.media)) return;
  // content is read back from the registry's "Content Hint", so it matches what was published; a
  // hint that is not a string or does not fit 256 bytes leaves it empty.
  DADisk d;
  d.bsdName = m.bsdName;
  d.whole = m.whole;
  d.writable = m.writable;
  d.ejectable = ejectable;
  d.mediaType = m.mediaType;
  d.service = m.media;
  if (auto hint = m_host.registry().CopyValue(m.media, "Content Hint"))
    if (CFGetTypeID(hint.get()) == CFStringGetTypeID()) {
      char buf[256];
      if (CFStringGetCString(static_cast<CFStringRef>(hint.get()), buf, sizeof buf, kCFStringEncodingUTF8))
        d.content = buf;
    }
  d.timeAppeared = platform::clock::Now();
  {
    std::lock_guard lock(m_mutex);
    // Appearance numbers start at 1 and grow with every new disk, including one that reuses a
    // name.
    d.sequence = ++m_appeared;
    if (d.whole) {
      d.wholeName = d.bsdName;
    } else {
      // Partitions come after their whole disc: "diskNsM" belongs to "diskN".
      d.wholeName = d.bsdName.substr(0, d.bsdName.rfind('s'));
    }
    // A reused BSD name replaces the earlier record, together with its mount point and claim.
    m_disks[d.bsdName] = d;
  }
  // An unrecognised disk is offered to claimers first. The appeared callback goes out last in both
  // cases, after any mount, so its mount point is current.
  if (!ProbeAndMount(m.bsdName, true)) OfferUnrecognized(m.bsdName);
  SendAppeared(m.bsdName);
}

// Takes the first bundle whose media properties match the disk's registry service and whose probe
// succeeds. It returns true once a file system recognises the disk, whether or not the disk ends
// up mounted, and false when none does. The bundles are read afresh on each call.
bool DiskArbitration::ProbeAndMount(const std::string& bsd, bool onArrival) {
  std::optional<DADisk> d = Find(bsd);
  if (!d) return false;
  std::vector<FileSystemEntry> entries = ReadFileSystemBundles(m_host.Root(), nullptr);
  const std::string permission = d->writable ? "writable" : "readonly";
  for (const FileSystemEntry& e : entries) {
    if (!m_host.registry().MatchPropertyTable(d->service, e.mediaProperties.get())) continue;
    UtilityRun probe = RunUtility({e.utilityPath, "-p", bsd, "removable", permission});
    // Only the two statuses tested here count as recognition; any other status, or a killed
    // utility, tries the next bundle.
    if (!probe.exited || (probe.status != -1 && probe.status != -9)) continue;
    // A C string to whoever reads it: a NUL in the raw output ends the name.
    std::string name = probe.output.substr(0, probe.output.find('\0'));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    {
      std::lock_guard lock(m_mutex);
      auto it = m_disks.find(bsd);
      // A disk gone during the probe returns true, so it is not offered as unrecognised either.
      if (it == m_disks.end()) return true;
      it->second.recognised = true;
      it->second.fsType = e.fsType;
      it->second.volumeName = name;
    }
    bool approved = true;
    {
      Callback cb;
      cb.type = kDiskArbMountApprovalCallback;
      cb.numbers[0] = d->ejectable ? kDiskArbRemovableDiskType : kDiskArbFixedDiskType;
      cb.numbers[1] = d->writable;
      cb.numbers[2] = d->ejectable;
      cb.numbers[3] = d->whole;
      cb.strings[0] = bsd;
      cb.strings[1] = name;
      cb.strings[2] = d->content;
      cb.strings[3] = std::string();
      cb.strings[4] = e.fsType;
      // Every client is asked, even after a refusal: each sees every callback.
      for (uint64_t link : ClientsFor(kDiskArbMountApprovalCallback)) {
        Outcome o = Deliver(link, cb, Answer::approval, bsd);
        // Any answered status other than approval refuses the mount, but the remaining clients are
        // still asked; a silent client approves.
        if (o.answered && o.status != kDiskArbApprove) {
          approved = false;
          m_host.Log("Disk Arbitration: " + ClientName(link) + " refused the mount of " + bsd);
        }
      }
    }
    // Automounting off leaves a new disk as the clients saw it; a request still mounts.
    if (!approved || (onArrival && m_host.HostKnobFires(Knob::daNoAutomount, "automount of " + bsd))) return true;
    std::string mountPoint;
    if (Mount(bsd, e.utilityPath, name, mountPoint)) {
      std::string fsType = e.fsType;
      // The kernel's own mount, when present, gives the file-system type in place of the bundle's.
      if (auto top = m_host.kernel().TopMountAt(mountPoint)) fsType = top->fsType;
      std::lock_guard lock(m_mutex);
      auto it = m_disks.find(bsd);
      if (it != m_disks.end()) {
        it->second.mountPoint = mountPoint;
        it->second.madeMountPoint = true;
        it->second.fsType = fsType;
      }
    }
    return true;
  }
  return false;
}

// Makes a fresh mount point, then runs the utility's mount. One status means the utility mounted
// the disk itself, and the kernel must then show a mount at the point. Another asks for
// /sbin/mount to do it. Anything else fails. On failure the folder just made is removed.
bool DiskArbitration::Mount(const std::string& bsd, const std::string& utility, const std::string& name,
                            std::string& o_mountPoint) {
  o_mountPoint.clear();
  std::optional<DADisk> d = Find(bsd);
  if (!d) return false;
  std::string mountPoint = UniqueMountPoint(name);
  if (mountPoint.empty()) {
    m_host.Log("Disk Arbitration: no free mount point for " + bsd + " in /Volumes");
    return false;
  }
  UtilityRun run = RunUtility(
      {utility, "-m", bsd, mountPoint, "removable", d->writable ? "writable" : "readonly", "nosuid", "nodev"});
  bool mounted = false;
  if (run.exited && run.status == -3) {
    mounted = m_host.kernel().TopMountAt(mountPoint).has_value();
    if (!mounted) m_host.Log("Disk Arbitration: " + utility + " reported " + bsd + " mounted, but nothing is at " + mountPoint);
  } else if (run.exited && run.status == -6) {
    UtilityRun mount = RunUtility({"/sbin/mount", "/dev/" + bsd, mountPoint});
    mounted = mount.exited && mount.status == 0 && m_host.kernel().TopMountAt(mountPoint).has_value();
    if (!mounted)
      m_host.Log("Disk Arbitration: /sbin/mount could not mount " + bsd + " (status " + std::to_string(mount.status) + ")");
  } else if (run.exited) {
    m_host.Log("Disk Arbitration: " + utility + " could not mount " + bsd + " (status " + std::to_string(run.status) +
               ")");
  }
  if (!mounted) {
    ::rmdir((m_host.Root() + mountPoint).c_str());
    return false;
  }
  o_mountPoint = mountPoint;
  return true;
}

// Offers the disk only to clients that claim its disk type and asked for unrecognised-disk
// callbacks.
void DiskArbitration::OfferUnrecognized(const std::string& bsd) {
  std::optional<DADisk> d = Find(bsd);
  if (!d) return;
  int diskType = d->ejectable ? kDiskArbRemovableDiskType : kDiskArbFixedDiskType;
  struct Claimer {
    uint64_t link;
    int priority;
  };
  std::vector<Claimer> claimers;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [link, c] : m_clients)
      if (c.claims && (c.claimTypes & static_cast<uint32_t>(diskType)) &&
          c.callbacks.count(kDiskArbUnrecognizedDiskCallback))
        claimers.push_back({link, c.priority});
  }
  // Highest priority first; the stable sort keeps equal priorities in the order they were
  // collected. Example: priorities 5, 10, 5 are offered 10 first, then both 5s.
  std::stable_sort(claimers.begin(), claimers.end(),
                   [](const Claimer& a, const Claimer& b) { return a.priority > b.priority; });
  Callback cb;
  cb.type = kDiskArbUnrecognizedDiskCallback;
  cb.numbers[0] = diskType;
  cb.numbers[1] = d->writable;
  cb.numbers[2] = d->ejectable;
  cb.numbers[3] = d->whole;
  cb.strings[0] = bsd;
  cb.strings[1] = std::string();
  cb.strings[2] = d->mediaType;
  for (const Claimer& c : claimers) {
    Outcome o = Deliver(c.link, cb, Answer::unrecognized, bsd);
    // The first client to say it will handle the disk takes it; silence or any other answer passes
    // the offer to the next claimer.
    if (o.answered && o.status == kDiskArbWillHandleDisk) {
      std::lock_guard lock(m_mutex);
      auto it = m_disks.find(bsd);
      auto client = m_clients.find(c.link);
      if (it != m_disks.end()) {
        it->second.claimedBy = c.link;
        it->second.claimedByName = client == m_clients.end() ? "" : client->second.Name();
      }
      return;  // taken: the others are not offered it
    }
  }
}

// Pre-notifies every client about every disk before unmounting anything. The first answered
// nonzero status becomes an EBUSY result with that client's pid and name; later refusals are still
// asked but change nothing. Post-notices then go out for every disk, carrying the error that disk
// ended with and the dissenter's pid.
DAResult DiskArbitration::UnmountVolumes(const std::vector<std::string>& disks, unsigned flags, bool force) {
  DAResult result;
  Callback pre;
  pre.type = kDiskArbUnmountPreNotifyCallback;
  pre.numbers[0] = static_cast<int32_t>(flags);
  for (const std::string& disk : disks) {
    pre.strings[0] = disk;
    for (uint64_t link : ClientsFor(kDiskArbUnmountPreNotifyCallback)) {
      Outcome o = Deliver(link, pre, Answer::unmountPre, disk);
      // After a refusal, no disk is unmounted, and each disk's post-notice carries the dissent.
      if (o.answered && o.status != 0 && result.error == 0) {
        std::lock_guard lock(m_mutex);
        auto it = m_clients.find(link);
        result.error = kDissent;
        result.dissenter = it == m_clients.end() ? 0 : it->second.pid;
        result.text = "refused by " + (it == m_clients.end() ? std::string("a client") : it->second.Name());
        m_host.Log("Disk Arbitration: the unmount of " + disk + " was " + result.text);
      }
    }
  }
  Callback post;
  post.type = kDiskArbUnmountPostNotifyCallback;
  for (const std::string& disk : disks) {
    int error = result.error;
    pid_t dissenter = result.dissenter;
    if (result.error == 0) {
      std::optional<DADisk> d = Find(disk);
      std::string mp = d ? d->mountPoint : "";
      // The daemon may have unmounted it already (what is gone stays gone); and only this disk's
      // own mount is undone, whatever mount point a client announced.
      auto top = mp.empty() ? std::nullopt : m_host.kernel().TopMountAt(mp);
      // A disk with no mount of its own at its point keeps error 0 and has its record forgotten.
      // Once one unmount fails, the later disks keep that error, stay mounted, and their
      // post-notices carry it.
      if (top && top->device == "/dev/" + disk) error = m_host.kernel().Unmount(mp, force ? kMntForce : 0);
      if (error == 0) {
        ForgetMount(disk);
      } else {
        m_host.Log("Disk Arbitration: cannot unmount " + mp + ": " + std::strerror(error));
        result.error = error;
        result.text = "unmount of " + mp + " failed: " + std::strerror(error);
      }
    }
    post.strings[0] = disk;
    post.numbers[0] = error;
    post.numbers[1] = dissenter;
    for (uint64_t link : ClientsFor(kDiskArbUnmountPostNotifyCallback)) (void)Deliver(link, post, std::nullopt, disk);
  }
  return result;
}

// Same order as an unmount: pre-notices to all, a refusal blocks the eject, and post-notices carry
// the error and the dissenter's pid, which is 0 when there is none. The driver is asked only when
// no client refused.
DAResult DiskArbitration::EjectWhole(const std::string& whole, unsigned flags) {
  DAResult result;
  Callback pre;
  pre.type = kDiskArbEjectPreNotifyCallback;
  pre.numbers[0] = static_cast<int32_t>(flags);
  pre.strings[0] = whole;
  for (uint64_t link : ClientsFor(kDiskArbEjectPreNotifyCallback)) {
    Outcome o = Deliver(link, pre, Answer::ejectPre, whole);
    if (o.answered && o.status != 0 && result.error == 0) {
      result.error = kDissent;
      std::lock_guard lock(m_mutex);
      auto it = m_clients.find(link);
      result.dissenter = it == m_clients.end() ? 0 : it->second.pid;
      result.text = "refused by " + (it == m_clients.end() ? std::string("a client") : it->second.Name());
    }
  }
  if (result.error == 0) {
    int kr = m_host.EjectDisk(whole);
    if (kr != kSimSuccess) {
      result.error = kr;
      result.text = "the driver refused the eject";
    }
  }
  Callback post;
  post.type = kDiskArbEjectPostNotifyCallback;
  post.strings[0] = whole;
  post.numbers[0] = result.error;
  post.numbers[1] = result.dissenter;
  for (uint64_t link : ClientsFor(kDiskArbEjectPostNotifyCallback)) (void)Deliver(link, post, std::nullopt, whole);
  return result;
}

// ---------------------------------------------------------------- requests

int DiskArbitration::Announce(const std::string& diskArg, unsigned flags, const std::string& mountPoint) {
  // The disk and an absolute mount point are checked before queueing. The queued part records the
  // client's mount point and sends appeared callbacks with the caller's flags, not computed ones.
  // No one waits for its result.
  std::string disk = WithoutDev(diskArg);
  if (!Find(disk)) {
    m_host.Log("Disk Arbitration: refused an announcement for unknown disk \"" + disk + "\"");
    return kSimNoDevice;
  }
  if (mountPoint.empty() || mountPoint[0] != '/') {
    m_host.Log("Disk Arbitration: refused an announcement of " + disk + " at \"" + mountPoint + "\"");
    return kSimBadArgument;
  }
  return Post({[this, disk, flags, mountPoint] {
                 {
                   std::lock_guard lock(m_mutex);
                   auto it = m_disks.find(disk);
                   if (it == m_disks.end()) return DAResult{kSimNoDevice, 0, "no such disk", ""};
                   // madeMountPoint stays set only when the announced point is the one this daemon
                   // made, so ForgetMount never removes a folder a client chose.
                   it->second.madeMountPoint = it->second.madeMountPoint && it->second.mountPoint == mountPoint;
                   it->second.mountPoint = mountPoint;
                   // Only the disk's own mount there says what it carries.
                   auto top = m_host.kernel().TopMountAt(mountPoint);
                   if (top && top->device == "/dev/" + disk) it->second.fsType = top->fsType;
                 }
                 std::optional<DADisk> d = Find(disk);
                 Callback cb;
                 cb.type = kDiskArbDiskAppearedCallback;
                 cb.numbers[0] = static_cast<int32_t>(flags);
                 cb.numbers[1] = static_cast<int32_t>(d->sequence);
                 cb.strings[0] = disk;
                 cb.strings[1] = mountPoint;
                 cb.strings[2] = d->content;
                 cb.strings[3] = std::string();
                 cb.strings[4] = d->fsType;
                 cb.strings[5] = d->volumeName;
                 cb.time = d->timeAppeared;
                 for (uint64_t link : ClientsFor(kDiskArbDiskAppearedCallback))
                   (void)Deliver(link, cb, std::nullopt, disk);
                 return DAResult{0, 0, "", mountPoint};
               },
               nullptr});
}

// Works on the whole disc, whatever part was named. It gathers every medium of that whole disc
// that has a mount point, force-unmounts them, and ejects only an ejectable disc; a fixed disk
// ends with success after the unmount. Example: naming disk4s2 unmounts disk4s1 and disk4s2 if
// they are mounted, then ejects disk4.
int DiskArbitration::UnmountAndEject(const std::string& diskArg, unsigned flags, Done done) {
  std::string disk = WithoutDev(diskArg);
  std::optional<DADisk> d = Find(disk);
  if (!d) {
    m_host.Log("Disk Arbitration: refused an unmount and eject of unknown disk \"" + disk + "\"");
    return kSimNoDevice;
  }
  // Only the whole name is captured; the disk is looked up again when the work runs.
  std::string whole = d->wholeName;
  return Post({[this, whole, flags] {
                 std::vector<std::string> mounted;
                 bool ejectable = false;
                 {
                   std::lock_guard lock(m_mutex);
                   auto w = m_disks.find(whole);
                   if (w == m_disks.end()) return DAResult{kSimNoDevice, 0, "no such disk", ""};
                   ejectable = w->second.ejectable;
                   for (const auto& [name, x] : m_disks)
                     if (x.wholeName == whole && !x.mountPoint.empty()) mounted.push_back(name);
                 }
                 if (!mounted.empty()) {
                   // The disc is leaving whatever holds its volumes open.
                   DAResult r = UnmountVolumes(mounted, flags, true);
                   if (r.error != 0) return r;
                 }
                 if (!ejectable) return DAResult{};
                 return EjectWhole(whole, flags);
               },
               std::move(done)});
}

// Accepts a BSD name, with or without "/dev/", or a mount point. When several records match, the
// last one in table order wins. The unmount is not forced.
int DiskArbitration::Unmount(const std::string& volume, Done done) {
  std::string disk;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [name, d] : m_disks)
      if (name == WithoutDev(volume) || (!d.mountPoint.empty() && d.mountPoint == volume)) disk = name;
  }
  if (disk.empty()) {
    m_host.Log("Disk Arbitration: refused an unmount of unknown volume \"" + volume + "\"");
    return kSimNoDevice;
  }
  return Post({[this, disk] {
                 std::optional<DADisk> d = Find(disk);
                 if (!d) return DAResult{kSimNoDevice, 0, "no such disk", ""};
                 if (d->mountPoint.empty()) return DAResult{EINVAL, 0, disk + " is not mounted", ""};
                 return UnmountVolumes({disk}, 0, false);
               },
               std::move(done)});
}

int DiskArbitration::RequestMount(const std::string& diskArg, Done done) {
  std::string disk = WithoutDev(diskArg);
  if (!Find(disk)) {
    m_host.Log("Disk Arbitration: refused a mount request for unknown disk \"" + disk + "\"");
    return kSimNoDevice;
  }
  // The probe is made as a request, so the no-automount knob does not apply. Appeared callbacks go
  // out whether or not the disk mounted, and EIO is returned when it stays unmounted, including
  // when nothing recognised it.
  return Post({[this, disk] {
                 std::optional<DADisk> d = Find(disk);
                 if (!d) return DAResult{kSimNoDevice, 0, "no such disk", ""};
                 if (!d->mountPoint.empty()) {
                   // A mount undone behind Disk Arbitration's back (a forced unmount(2)) is forgotten.
                   auto top = m_host.kernel().TopMountAt(d->mountPoint);
                   if (top && top->device == "/dev/" + disk)
                     return DAResult{EBUSY, 0, disk + " is mounted at " + d->mountPoint, ""};
                   m_host.Log("Disk Arbitration: " + disk + " is no longer mounted at " + d->mountPoint);
                   ForgetMount(disk);
                 }
                 (void)ProbeAndMount(disk, false);
                 d = Find(disk);
                 if (!d) return DAResult{kSimNoDevice, 0, "no such disk", ""};
                 SendAppeared(disk);
                 if (d->mountPoint.empty()) return DAResult{EIO, 0, disk + " stays unmounted", ""};
                 return DAResult{0, 0, "", d->mountPoint};
               },
               std::move(done)});
}

// Checks the arguments and the disk's state before queueing, so a bad request is refused at once.
// It checks the state again in the worker, since the disk may have been unmounted or removed in
// between. The medium's file system is renamed first, and the record changes only when that
// succeeds.
int DiskArbitration::Rename(const std::string& diskArg, const std::string& name, Done done) {
  std::string disk;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [n, d] : m_disks)
      if (n == WithoutDev(diskArg) || (!d.mountPoint.empty() && d.mountPoint == diskArg)) disk = n;
  }
  if (disk.empty()) {
    m_host.Log("Disk Arbitration: refused a rename of unknown disk \"" + diskArg + "\"");
    return kSimNoDevice;
  }
  std::string why;
  if (name.empty())
    why = "the name is empty";
  else if (name.size() > kMaxVolumeName)
    why = "the name is longer than 255 bytes";
  else if (name.find('\0') != std::string::npos)
    why = "the name holds a NUL byte";
  else
    why = RenameRefusal(disk);
  if (!why.empty()) {
    m_host.Log("Disk Arbitration: refused a rename of " + disk + ": " + why);
    return kSimBadArgument;
  }
  return Post({[this, disk, name] {
                 // What held when it was asked may not hold now.
                 if (std::string why = RenameRefusal(disk); !why.empty()) {
                   m_host.Log("Disk Arbitration: refused a rename of " + disk + ": " + why);
                   return DAResult{EINVAL, 0, why, ""};
                 }
                 // The file system's own label: the next probe reads the new name.
                 std::string error;
                 if (int err = m_host.RenameMedium(disk, name, error)) {
                   m_host.Log("Disk Arbitration: cannot rename " + disk + ": " + error);
                   return DAResult{err, 0, error, ""};
                 }
                 {
                   std::lock_guard lock(m_mutex);
                   auto it = m_disks.find(disk);
                   if (it == m_disks.end()) return DAResult{kSimNoDevice, 0, "no such disk", ""};
                   it->second.volumeName = name;
                 }
                 SendAppeared(disk);
                 return DAResult{};
               },
               std::move(done)});
}

// Only a recognised, mounted disk may be renamed; an empty string means the rename is allowed.
std::string DiskArbitration::RenameRefusal(const std::string& disk) const {
  std::optional<DADisk> d = Find(disk);
  if (!d) return "the disk is gone";
  if (!d->recognised) return "no file system recognises it";
  if (d->mountPoint.empty()) return "it is not mounted";
  return "";
}

// ---------------------------------------------------------------- the driver

void DiskArbitration::DiscOnline(uint64_t, int, const std::vector<MediumInfo>& media) { Arrived(media, true); }

// The changer GUID and storage element are not used; the media alone say which disks to drop.
void DiskArbitration::DiscOffline(uint64_t, int, const std::vector<MediumInfo>& media) { Gone(media); }

// The changer's own medium arrives as not ejectable, while its discs arrive as ejectable.
void DiskArbitration::ChangerMediaOnline(uint64_t, const MediumInfo& medium) { Arrived({medium}, false); }

void DiskArbitration::ChangerMediaOffline(uint64_t, const MediumInfo& medium) { Gone({medium}); }

void DiskArbitration::DiskOnline(const std::vector<MediumInfo>& media, bool ejectable) { Arrived(media, ejectable); }

void DiskArbitration::DiskOffline(const std::vector<MediumInfo>& media) { Gone(media); }

// The arrival is queued, so probing, mounting and callbacks run on the worker rather than on the
// caller's thread; an arrival posted while stopping is dropped.
void DiskArbitration::Arrived(const std::vector<MediumInfo>& media, bool ejectable) {
  (void)Post({[this, media, ejectable] {
                for (const MediumInfo& m : media) NewDisk(m, ejectable);
                return DAResult{};
              },
              nullptr});
}

void DiskArbitration::Gone(const std::vector<MediumInfo>& media) {
  (void)Post({[this, media] {
                // No callbacks. What was mounted from a vanished disk is forced off, as the kernel
                // does with a device that has gone: a dead mount would keep its mount point, and
                // the next disk to get the same BSD name would find itself "mounted elsewhere".
                // A changer's volume goes with its media object too: an unplugged changer that
                // comes back mounts its volume at its own name again, not beside a dead one.
                std::vector<std::string> madeMountPoints;
                {
                  std::lock_guard lock(m_mutex);
                  for (const MediumInfo& m : media) {
                    auto it = m_disks.find(m.bsdName);
                    if (it == m_disks.end()) continue;
                    if (it->second.madeMountPoint) madeMountPoints.push_back(it->second.mountPoint);
                    m_disks.erase(it);
                  }
                }
                // Forced unmounts run after the records are erased and outside the lock, since
                // they go to the kernel.
                for (const MediumInfo& m : media) ForceOffMountsOf("/dev/" + m.bsdName);
                // The folders this daemon made are removed only after the unmounts, because rmdir
                // needs them empty and unused.
                for (const std::string& mp : madeMountPoints) ::rmdir((m_host.Root() + mp).c_str());
                return DAResult{};
              },
              nullptr});
}

// Walks the device's mounts starting from the last one listed. At each mount point it unmounts the
// top layer, up to 8 times, until the device's own mount has come off or nothing is left there. A
// failure stops work at that point and moves on. Example: an overlay on the mount of /dev/disk4
// takes two unmounts, the overlay first.
void DiskArbitration::ForceOffMountsOf(const std::string& device) {
  std::vector<MountEntry> mounts = m_host.kernel().MountsOfDevice(device);
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    // Whatever is stacked on it (an overlay) goes first.
    for (int layers = 0; layers < 8; ++layers) {
      // Nothing mounted at the point any more means an earlier pass already took it off.
      std::optional<MountEntry> top = m_host.kernel().TopMountAt(it->mountPoint);
      if (!top) break;
      int error = m_host.kernel().Unmount(it->mountPoint, kMntForce);
      if (error != 0) {
        m_host.Log("Disk Arbitration: cannot unmount " + it->mountPoint + " of the vanished " + device + ": " +
                   std::strerror(error));
        break;
      }
      // The loop stops once the layer just removed was this device's own; anything below it is
      // left in place.
      if (top->device == device) {
        m_host.Log("Disk Arbitration: unmounted " + it->mountPoint + ": " + device + " has gone");
        break;
      }
    }
  }
}

}  // namespace simhost
