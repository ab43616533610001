/*
 * Runs per-thread event loops: each loop keeps, per named mode, retained lists of sources and
 * timers. A run in one mode repeatedly takes a retained snapshot of that mode's items, plus the
 * common items when the mode is common; it fires due timers, performs signalled sources, then
 * sleeps in ppoll on its eventfd and every fd source. Other threads add or remove items, signal
 * sources, stop the loop or move timers, then write the eventfd so a sleeping loop takes a fresh
 * snapshot. Each source and timer keeps a LoopList of the loops holding it, so invalidating or
 * signalling it wakes exactly those loops; callouts run with no loop lock held.
 */
#include "platform/CFRunLoop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RunLoopInternal.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoopSources.h"
#include "platform/ThreadAnnotations.h"

// Seconds from the Unix epoch to the reference date of CFAbsoluteTime; subtracting it turns the
// platform clock's reading into absolute time.
const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
  return platform::clock::Now() - kCFAbsoluteTimeIntervalSince1970;
}

namespace {

constexpr double kMaxRealWait = platform::clock::kMaxRealSlice;  // so rate changes are followed

// The mode names as the std::string keys that the loop's maps use.
const std::string kDefaultModeName = "kCFRunLoopDefaultMode";
const std::string kCommonModesName = "kCFRunLoopCommonModes";

}  // namespace

// ---------------------------------------------------------------- objects

struct __CFRunLoop;

// Loops that hold an item, so that signals and date changes wake them. A loop leaves the list
// when it drops the item or dies.
class LoopList {
 public:
  // No duplicate check: a loop holding the item in two modes is added twice, and each Remove drops
  // one entry.
  void Add(__CFRunLoop* rl) {
    platform::MutexLock lock(m_mutex);
    m_loops.push_back(rl);
  }
  void Remove(__CFRunLoop* rl) {
    platform::MutexLock lock(m_mutex);
    auto it = std::find(m_loops.begin(), m_loops.end(), rl);
    if (it != m_loops.end()) m_loops.erase(it);
  }
  void WakeAll();

 private:
  platform::Mutex m_mutex;
  std::vector<__CFRunLoop*> m_loops GUARDED_BY(m_mutex);  // one entry per (loop, mode) membership
};

// A source is either an fd source (m_fd and m_onReadable) or a signalled one (m_perform and
// m_signalled); m_order sorts sources within a pass, lower first.
struct __CFRunLoopSource : __CFObject {
  __CFRunLoopSource() : __CFObject(kTypeIDRunLoopSource) {}
  std::string Describe() const override { return "<CFRunLoopSource>"; }

  CFIndex m_order = 0;
  // Live while not invalidated and, for a linked source, while its owner's check still passes.
  bool IsLive() const { return m_valid && (!m_alive || m_alive()); }

  std::atomic<bool> m_valid{true};
  std::function<bool()> m_alive;  // the owning port's validity, if any
  int m_fd = -1;  // fd sources only
  std::function<void()> m_onReadable;
  std::function<void()> m_perform;  // signalled sources only
  // Set by SignalSource and consumed by an exchange in the loop, so several signals before one
  // pass cause one perform.
  std::atomic<bool> m_signalled{false};
  LoopList m_loops;
};

struct __CFRunLoopTimer : __CFObject {
  __CFRunLoopTimer() : __CFObject(kTypeIDRunLoopTimer) {}
  ~__CFRunLoopTimer() override {
    if (m_context.release && m_context.info) m_context.release(m_context.info);
  }
  std::string Describe() const override { return "<CFRunLoopTimer>"; }

  // Read under the timer's mutex because a loop on another thread may be moving the date forward.
  CFAbsoluteTime NextFire() {
    platform::MutexLock lock(m_mutex);
    return m_nextFire;
  }

  platform::Mutex m_mutex;
  // In CFAbsoluteTime; for a repeating timer FireDueTimers moves it past now.
  CFAbsoluteTime m_nextFire GUARDED_BY(m_mutex) = 0;
  // 0 for a one-shot timer; CFRunLoopTimerCreate stores any non-positive interval as 0.
  CFTimeInterval m_interval = 0;
  CFIndex m_order = 0;
  CFRunLoopTimerCallBack m_callout = nullptr;
  CFRunLoopTimerContext m_context{};
  bool IsLive() const { return m_valid; }
  std::atomic<bool> m_valid{true};
  LoopList m_loops;
};

struct __CFRunLoop : __CFObject {
  __CFRunLoop() : __CFObject(kTypeIDRunLoop), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its wake fd the loop still runs, but only notices a signal or a new timer at its
    // next slice (kMaxRealWait): slower, never stuck.
    if (m_wakeFd < 0)
      platform::log::Write(LOG_ERR, std::string(__func__) + ": eventfd failed: " + std::strerror(errno));
    platform::MutexLock lock(m_mutex);
    // The default mode starts as a common mode, so items added under kCFRunLoopCommonModes also
    // run in it.
    m_commonModes.insert(kDefaultModeName);
  }
  // The last reference is gone: no other thread can reach the loop, so no lock is needed.
  ~__CFRunLoop() override NO_THREAD_SAFETY_ANALYSIS {
    // AddItem retained each membership once, so each is released once here, after the item forgets
    // this loop.
    for (auto& [name, items] : m_modes) {
      for (CFRunLoopSourceRef s : items.sources) {
        s->m_loops.Remove(this);
        CFRelease(s);
      }
      for (CFRunLoopTimerRef t : items.timers) {
        t->m_loops.Remove(this);
        CFRelease(t);
      }
    }
    if (m_wakeFd >= 0) ::close(m_wakeFd);
  }
  std::string Describe() const override { return "<CFRunLoop>"; }

  // Adds one to the eventfd counter; a failed write is ignored, and the loop then notices at its
  // next slice.
  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
  }
  // One read resets the counter to zero, however many wakes were posted.
  void DrainWake() {
    uint64_t value;
    ssize_t ignored = ::read(m_wakeFd, &value, sizeof value);
    (void)ignored;
  }

  struct ModeItems {
    std::vector<CFRunLoopSourceRef> sources;  // each retained once
    std::vector<CFRunLoopTimerRef> timers;    // each retained once
  };

  // Guards the loop's modes and what they hold; taken before a LoopList's or a timer's mutex.
  platform::Mutex m_mutex;
  std::map<std::string, ModeItems> m_modes GUARDED_BY(m_mutex);  // kCommonModesName holds the common items
  std::set<std::string> m_commonModes GUARDED_BY(m_mutex);
  // One entry per nested RunLoopInMode on this loop, pushed on entry and popped on exit.
  std::vector<std::string> m_runningModes GUARDED_BY(m_mutex);  // innermost last
  const int m_wakeFd;
  // Set by CFRunLoopStop and consumed by the next stop check in a run, so one stop ends one run.
  std::atomic<bool> m_stopRequested{false};
  // True only while the loop sits in ppoll; read by CFRunLoopIsWaiting.
  std::atomic<bool> m_waiting{false};
};

// Wakes every loop on the list under the list's lock; Wake itself takes no lock.
void LoopList::WakeAll() {
  platform::MutexLock lock(m_mutex);
  for (__CFRunLoop* rl : m_loops) rl->Wake();
}

namespace {

const std::string& ModeName(CFStringRef mode) { return CFStringUTF8(mode); }

// ---------------------------------------------------------------- per-thread loops

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Immortal: any thread may hold it until the process ends.
std::atomic<__CFRunLoop*> g_mainLoop{nullptr};

// Each thread's own loop, released when the thread exits.
struct ThreadLoop {
  __CFRunLoop* loop = nullptr;
  ~ThreadLoop() {
    if (loop) CFRelease(loop);  // the main loop ignores this
  }
};
thread_local ThreadLoop t_loop;

// Creates the main loop on first use; when two threads race, compare_exchange keeps one, and the
// loser deletes its copy and returns the winner.
__CFRunLoop* MainLoopObject() {
  __CFRunLoop* loop = g_mainLoop.load();
  if (loop) return loop;
  auto* fresh = new __CFRunLoop();
  fresh->MarkImmortal();
  if (g_mainLoop.compare_exchange_strong(loop, fresh)) return fresh;
  delete fresh;
  return loop;
}

// A forked child starts with no loops of its own; what it copied belongs to the parent.
void ForgetLoopsInChild() {
  // Only the forking thread's thread-local is reset, as it is the one thread in the child; the
  // parent's loop objects are left as they are.
  g_mainLoop = nullptr;
  t_loop.loop = nullptr;
}
// Registers the fork handler during static initialization.
[[maybe_unused]] const bool g_atforkInstalled = [] {
  ::pthread_atfork(nullptr, nullptr, ForgetLoopsInChild);
  return true;
}();

// ---------------------------------------------------------------- mode items

template <class T>
bool ContainsItem(const std::vector<T>& v, T item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}

// Items of `mode` (common items included when the mode is common), retained for the caller.
struct Snapshot {
  std::vector<CFRef<CFRunLoopSourceRef>> sources;
  std::vector<CFRef<CFRunLoopTimerRef>> timers;
};

// Drops invalidated items; returns what to release once the lock is gone.
void PurgeLocked(__CFRunLoop* rl, std::vector<CFTypeRef>& o_release) REQUIRES(rl->m_mutex) {
  // Purges every mode, not just the one being run; each dropped item leaves its LoopList and is
  // queued for one release.
  for (auto& [name, items] : rl->m_modes) {
    std::erase_if(items.sources, [&](CFRunLoopSourceRef s) {
      if (s->IsLive()) return false;
      s->m_loops.Remove(rl);
      o_release.push_back(s);
      return true;
    });
    std::erase_if(items.timers, [&](CFRunLoopTimerRef t) {
      if (t->IsLive()) return false;
      t->m_loops.Remove(rl);
      o_release.push_back(t);
      return true;
    });
  }
}

Snapshot TakeSnapshot(__CFRunLoop* rl, const std::string& mode) {
  std::vector<CFTypeRef> release;
  Snapshot snap;
  {
    platform::MutexLock lock(rl->m_mutex);
    PurgeLocked(rl, release);
    auto collect = [&](const std::string& name) {
      rl->m_mutex.AssertHeld();
      auto it = rl->m_modes.find(name);
      if (it == rl->m_modes.end()) return;
      for (CFRunLoopSourceRef s : it->second.sources) snap.sources.push_back(CFRef<CFRunLoopSourceRef>::Retain(s));
      for (CFRunLoopTimerRef t : it->second.timers) snap.timers.push_back(CFRef<CFRunLoopTimerRef>::Retain(t));
    };
    collect(mode);
    if (rl->m_commonModes.count(mode)) collect(kCommonModesName);
  }
  // Releases wait until the lock is dropped, since a last release runs the item's destructor and
  // any release callback.
  for (CFTypeRef cf : release) CFRelease(cf);
  // Stable, so sources of equal order keep their place: the mode's own first, then the common
  // ones, each in the order added.
  std::stable_sort(snap.sources.begin(), snap.sources.end(),
                   [](const auto& a, const auto& b) { return a.get()->m_order < b.get()->m_order; });
  return snap;
}

template <class T>
void AddItem(CFRunLoopRef rl, T item, CFStringRef mode, std::vector<T> __CFRunLoop::ModeItems::*member) {
  // Invalid items are not added, and an item already in the mode is neither added twice nor
  // retained again.
  if (!rl || !item || !mode || !item->IsLive()) return;
  {
    platform::MutexLock lock(rl->m_mutex);
    // operator[] creates the mode on first use.
    auto& list = rl->m_modes[ModeName(mode)].*member;
    if (ContainsItem(list, item)) return;
    CFRetain(item);
    list.push_back(item);
    item->m_loops.Add(rl);
  }
  // Wakes the loop so a run in progress takes a new snapshot that includes the item.
  rl->Wake();
}

template <class T>
void RemoveItem(CFRunLoopRef rl, T item, CFStringRef mode, std::vector<T> __CFRunLoop::ModeItems::*member) {
  if (!rl || !item || !mode) return;
  {
    platform::MutexLock lock(rl->m_mutex);
    auto it = rl->m_modes.find(ModeName(mode));
    if (it == rl->m_modes.end()) return;
    auto& list = it->second.*member;
    auto pos = std::find(list.begin(), list.end(), item);
    if (pos == list.end()) return;
    list.erase(pos);
    item->m_loops.Remove(rl);
  }
  // Released after the lock is dropped; the wake makes a running loop leave the item out of its
  // next snapshot.
  CFRelease(item);
  rl->Wake();
}

template <class T>
bool ContainsItemInMode(CFRunLoopRef rl, T item, CFStringRef mode, std::vector<T> __CFRunLoop::ModeItems::*member) {
  if (!rl || !item || !mode || !item->IsLive()) return false;
  platform::MutexLock lock(rl->m_mutex);
  const std::string& name = ModeName(mode);
  auto has = [&](const std::string& m) {
    rl->m_mutex.AssertHeld();
    auto it = rl->m_modes.find(m);
    return it != rl->m_modes.end() && ContainsItem(it->second.*member, item);
  };
  if (has(name)) return true;
  // A mode also contains the common items when it is a common mode; asking about kCommonModesName
  // itself looks only at its own list.
  return name != kCommonModesName && rl->m_commonModes.count(name) && has(kCommonModesName);
}

// ---------------------------------------------------------------- running

// Fires every timer that is due, earliest date first; returns the earliest date still pending.
// Fires the timers due by now, or by `limit` when that is earlier.
double FireDueTimers(const Snapshot& snap, CFAbsoluteTime limit = std::numeric_limits<double>::infinity()) {
  for (;;) {
    CFRunLoopTimerRef due = nullptr;
    CFAbsoluteTime dueDate = 0;
    CFAbsoluteTime now = std::min(CFAbsoluteTimeGetCurrent(), limit);
    for (const auto& t : snap.timers) {
      if (!t.get()->IsLive()) continue;
      CFAbsoluteTime next = t.get()->NextFire();
      if (next > now) continue;
      // Picks the earliest due date, and among equal dates the lowest order; the search is redone
      // after each fire because a callout may move or invalidate timers.
      if (!due || next < dueDate || (next == dueDate && t.get()->m_order < due->m_order)) {
        due = t.get();
        dueDate = next;
      }
    }
    if (!due) break;
    bool repeats = due->m_interval > 0;
    {
      platform::MutexLock lock(due->m_mutex);
      if (repeats) {
        // Skips the periods missed while late: nextFire 10, interval 3 and now 17 give missed 2
        // and a next fire at 19, so the timer fires once, not three times.
        double missed = std::floor((now - due->m_nextFire) / due->m_interval);
        due->m_nextFire += (missed + 1) * due->m_interval;
      }
    }
    // A one-shot timer is invalidated before its callout, so it cannot fire again and the next
    // purge drops it.
    if (!repeats) due->m_valid = false;
    if (due->m_callout) due->m_callout(due, due->m_context.info);
  }
  double earliest = std::numeric_limits<double>::infinity();
  for (const auto& t : snap.timers)
    if (t.get()->IsLive()) earliest = std::min(earliest, t.get()->NextFire());
  // Infinity when no live timer remains, so the wait is then bounded only by the deadline and
  // kMaxRealWait.
  return earliest;
}

bool HasLiveItems(const Snapshot& snap) {
  for (const auto& s : snap.sources)
    if (s.get()->IsLive()) return true;
  for (const auto& t : snap.timers)
    if (t.get()->IsLive()) return true;
  return false;
}

SInt32 RunLoopInMode(__CFRunLoop* rl, const std::string& mode, double seconds, bool returnAfterSourceHandled) {
  // Deadline on the platform clock; a negative time-out acts as zero, which still makes one full
  // pass.
  double deadline = platform::clock::Now() + std::max(seconds, 0.0);
  {
    platform::MutexLock lock(rl->m_mutex);
    rl->m_runningModes.push_back(mode);
  }
  SInt32 result = kCFRunLoopRunTimedOut;
  for (;;) {
    Snapshot snap = TakeSnapshot(rl, mode);
    // A mode with nothing live finishes at once, before any stop request is consumed.
    if (!HasLiveItems(snap)) {
      result = kCFRunLoopRunFinished;
      break;
    }
    if (rl->m_stopRequested.exchange(false)) {
      result = kCFRunLoopRunStopped;
      break;
    }
    // Converted back to platform clock time, to compare with the deadline.
    double nextTimer = FireDueTimers(snap) + kCFAbsoluteTimeIntervalSince1970;

    bool handled = false;
    for (const auto& s : snap.sources) {
      __CFRunLoopSource* src = s.get();
      // The flag is cleared just before perform, so a signal arriving during perform runs it again
      // on a later pass.
      if (!src->m_perform || !src->IsLive() || !src->m_signalled.exchange(false)) continue;
      src->m_perform();
      handled = true;
      if (returnAfterSourceHandled) break;
    }
    if (handled && returnAfterSourceHandled) {
      result = kCFRunLoopRunHandledSource;
      break;
    }
    // Checked again so that a stop requested by a timer or a perform ends the run before it
    // sleeps.
    if (rl->m_stopRequested.exchange(false)) {
      result = kCFRunLoopRunStopped;
      break;
    }

    // Slot 0 is always the wake eventfd; fd source i sits at slot i + 1.
    std::vector<pollfd> fds{{rl->m_wakeFd, POLLIN, 0}};
    std::vector<__CFRunLoopSource*> fdSources;
    bool signalPending = false;
    for (const auto& s : snap.sources) {
      __CFRunLoopSource* src = s.get();
      if (!src->IsLive()) continue;
      // A source signalled after the perform pass turns the wait into a zero-time poll.
      if (src->m_perform && src->m_signalled) signalPending = true;
      if (src->m_fd >= 0) {
        fds.push_back({src->m_fd, POLLIN, 0});
        fdSources.push_back(src);
      }
    }
    double wakeAt = std::min(deadline, nextTimer);
    double now = platform::clock::Now();
    // RealDuration turns the platform clock's wait into a real duration, which is then capped at
    // kMaxRealWait so the loop checks again regularly.
    double real = wakeAt <= now || signalPending ? 0 : platform::clock::RealDuration(wakeAt - now);
    real = std::clamp(real, 0.0, kMaxRealWait);
    timespec ts{static_cast<time_t>(real), static_cast<long>((real - std::floor(real)) * 1e9)};
    rl->m_waiting = true;
    int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    rl->m_waiting = false;
    if (ready > 0 && (fds[0].revents & POLLIN)) rl->DrainWake();
    for (size_t i = 0; ready > 0 && i < fdSources.size(); ++i) {
      short ev = fds[i + 1].revents;
      // Hang-up and error count as readable so the handler sees the EOF; POLLNVAL means the fd is
      // closed, so it is skipped.
      if (!(ev & (POLLIN | POLLHUP | POLLERR)) || (ev & POLLNVAL)) continue;
      __CFRunLoopSource* src = fdSources[i];
      if (!src->IsLive()) continue;
      src->m_onReadable();
      handled = true;
      if (returnAfterSourceHandled) break;
    }
    if (handled && returnAfterSourceHandled) {
      result = kCFRunLoopRunHandledSource;
      break;
    }
    // Checked after one full pass, so that a zero time-out still looks at every source once.
    if (platform::clock::Now() >= deadline) {
      // A thread that woke late still owes the timers that fell due within its run.
      FireDueTimers(TakeSnapshot(rl, mode), deadline - kCFAbsoluteTimeIntervalSince1970);
      result = kCFRunLoopRunTimedOut;
      break;
    }
  }
  {
    platform::MutexLock lock(rl->m_mutex);
    rl->m_runningModes.pop_back();
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------- CFRunLoop

CFTypeID CFRunLoopGetTypeID() { return kTypeIDRunLoop; }

CFRunLoopRef CFRunLoopGetCurrent() {
  // The thread whose id equals the process id is the main thread and shares the main loop; any
  // other thread gets its own loop, created on the first call.
  if (!t_loop.loop) t_loop.loop = CurrentTid() == ::getpid() ? MainLoopObject() : new __CFRunLoop();
  return t_loop.loop;
}

CFRunLoopRef CFRunLoopGetMain() { return MainLoopObject(); }

// Reports the innermost running mode, or null when the loop is not running; the caller owns the
// new string.
CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl) {
  if (!rl) return nullptr;
  platform::MutexLock lock(rl->m_mutex);
  if (rl->m_runningModes.empty()) return nullptr;
  return CFStringFromUTF8(rl->m_runningModes.back());
}

void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFStringRef mode) {
  if (!rl || !mode) return;
  {
    platform::MutexLock lock(rl->m_mutex);
    // Common items start running in the new mode from the next snapshot; the wake makes that
    // happen now.
    rl->m_commonModes.insert(ModeName(mode));
  }
  rl->Wake();
}

void CFRunLoopRun() {
  SInt32 result;
  do {
    // Runs in long default-mode slices until stopped or until the mode has nothing live; a handled
    // source or a time-out just starts the next run.
    result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
  } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
  // kCommonModesName names a set, not a mode, so running in it finishes at once.
  if (!mode || ModeName(mode) == kCommonModesName) return kCFRunLoopRunFinished;
  return RunLoopInMode(CFRunLoopGetCurrent(), ModeName(mode), seconds, returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef rl) {
  if (!rl) return;
  // The flag outlives the wake: a loop that is not running keeps it, and its next run stops at the
  // first stop check.
  rl->m_stopRequested = true;
  rl->Wake();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
  if (rl) rl->Wake();
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) { return rl && rl->m_waiting; }

// ---------------------------------------------------------------- sources

CFTypeID CFRunLoopSourceGetTypeID() { return kTypeIDRunLoopSource; }

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  AddItem(rl, source, mode, &__CFRunLoop::ModeItems::sources);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  RemoveItem(rl, source, mode, &__CFRunLoop::ModeItems::sources);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  return ContainsItemInMode(rl, source, mode, &__CFRunLoop::ModeItems::sources);
}

CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source) { return source ? source->m_order : 0; }

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  // The exchange makes this run once; the source stays in its loops' lists until their next purge.
  if (!source || !source->m_valid.exchange(false)) return;
  // Loops drop the source on their next pass; waking them makes that pass happen now.
  source->m_loops.WakeAll();
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) { return source && source->IsLive(); }

namespace platform {

CFRunLoopSourceRef CreateFdSource(int fd, std::function<void()> onReadable, CFIndex order) {
  // The source does not own the fd and never closes it.
  if (fd < 0 || !onReadable) return nullptr;
  auto* s = new __CFRunLoopSource();
  s->m_fd = fd;
  s->m_onReadable = std::move(onReadable);
  s->m_order = order;
  return s;
}

// The alive check runs on every IsLive call, so the source turns invalid the moment its owner
// does, without anyone invalidating the source.
CFRunLoopSourceRef CreateLinkedFdSource(int fd, std::function<void()> onReadable, CFIndex order,
                                        std::function<bool()> alive) {
  CFRunLoopSourceRef s = CreateFdSource(fd, std::move(onReadable), order);
  if (s) s->m_alive = std::move(alive);
  return s;
}

CFRunLoopSourceRef CreateCallbackSource(std::function<void()> perform, CFIndex order) {
  if (!perform) return nullptr;
  auto* s = new __CFRunLoopSource();
  s->m_perform = std::move(perform);
  s->m_order = order;
  return s;
}

// Ignored for fd sources and dead ones; otherwise the flag is set before the wake so the woken
// loop sees it.
void SignalSource(CFRunLoopSourceRef source) {
  if (!source || !source->m_perform || !source->IsLive()) return;
  source->m_signalled = true;
  source->m_loops.WakeAll();
}

}  // namespace platform

// ---------------------------------------------------------------- timers

CFTypeID CFRunLoopTimerGetTypeID() { return kTypeIDRunLoopTimer; }

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  // NaN dates and intervals are refused; an infinite fire date makes a timer that never comes due.
  if (!callout || std::isnan(fireDate) || std::isnan(interval)) return nullptr;
  auto* t = new __CFRunLoopTimer();
  {
    platform::MutexLock lock(t->m_mutex);
    t->m_nextFire = fireDate;
  }
  t->m_interval = interval > 0 ? interval : 0;
  t->m_order = order;
  t->m_callout = callout;
  if (context) {
    t->m_context = *context;
    if (context->retain && context->info) t->m_context.info = const_cast<void*>(context->retain(context->info));
  }
  return t;
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
  AddItem(rl, timer, mode, &__CFRunLoop::ModeItems::timers);
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
  RemoveItem(rl, timer, mode, &__CFRunLoop::ModeItems::timers);
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
  return ContainsItemInMode(rl, timer, mode, &__CFRunLoop::ModeItems::timers);
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  if (!timer || !timer->m_valid.exchange(false)) return;
  timer->m_loops.WakeAll();
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) { return timer && timer->IsLive(); }

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) { return timer ? timer->NextFire() : 0; }

// The new date takes effect on the next pass of each loop holding the timer; the wake makes that
// pass happen now.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  if (!timer || std::isnan(fireDate)) return;
  {
    platform::MutexLock lock(timer->m_mutex);
    timer->m_nextFire = fireDate;
  }
  timer->m_loops.WakeAll();
}

CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) { return timer ? timer->m_interval : 0; }
Boolean CFRunLoopTimerDoesRepeat(CFRunLoopTimerRef timer) { return timer && timer->m_interval > 0; }
CFIndex CFRunLoopTimerGetOrder(CFRunLoopTimerRef timer) { return timer ? timer->m_order : 0; }
