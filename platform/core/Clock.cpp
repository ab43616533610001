/*
 * Supplies the current time in seconds in one of three modes: real time rescaled by an origin and
 * rate read from a clock file under the system root, a manual clock that is moved only by Advance,
 * or a private scaled clock set up in this process. All state lives in one mutex-guarded
 * singleton. Now turns real time into simulated seconds, RealDuration turns a simulated span into
 * real seconds, and SleepUntil alternates the two, so a rate change takes effect within one slice
 * of a sleep. In root mode the file is checked at most every 20 ms and reread only when its inode
 * or modification time changes.
 */
#include "platform/Clock.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/SysRoot.h"
#include "platform/ThreadAnnotations.h"

namespace platform::clock {
namespace {

enum class Mode { root, manual, scaled };

// Mode picks which of the other fields Now and RealDuration consult. fileMtime and fileIno
// identify the last file that parsed; a change in either triggers a reread.
struct State {
  Mutex mutex;
  Mode mode GUARDED_BY(mutex) = Mode::root;
  Published current GUARDED_BY(mutex);  // origin and rate in force
  double manualNow GUARDED_BY(mutex) = 0;
  long long lastCheckNs GUARDED_BY(mutex) = -1;  // real time of the last look at the clock file
  struct timespec fileMtime GUARDED_BY(mutex) {};
  // Each publication is a new file: two within one timestamp tick differ here.
  ino_t fileIno GUARDED_BY(mutex) = 0;
  unsigned long long manualPolls GUARDED_BY(mutex) = 0;  // RealDuration calls on the manual clock
  std::condition_variable polled;                         // signalled on each of them
};

State& S() {
  static State s;
  return s;
}

long long RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ClockFileHostPath() { return MacToHost("/var/run/clock"); }

// In root mode, brings current up to date with the clock file. A missing file means plain real
// time, and an unreadable or out-of-range file keeps the previous value.
void RefreshFromFileLocked(State& s) REQUIRES(s.mutex) {
  long long now = RealNowNs();
  // Rate-limits stat calls to one per 20 ms (20'000'000 ns). A lastCheckNs of -1 forces a look,
  // and PublishRate and UseRootClock rely on that.
  if (s.lastCheckNs >= 0 && now - s.lastCheckNs < 20'000'000) return;
  s.lastCheckNs = now;
  struct stat st {};
  std::string path = ClockFileHostPath();
  if (::stat(path.c_str(), &st) != 0) {
    // realOriginNs 0 is the marker Now tests for "no published clock": real seconds at rate 1.
    s.current = Published{0, 0, 1};
    return;
  }
  if (st.st_ino == s.fileIno && st.st_mtim.tv_sec == s.fileMtime.tv_sec &&
      st.st_mtim.tv_nsec == s.fileMtime.tv_nsec)
    return;
  Published p;
  // The identity is recorded only after a successful parse, so a file caught mid-write, or an
  // invalid one, is tried again on the next check.
  if (ReadClockFile(path, p)) {
    s.current = p;
    s.fileMtime = st.st_mtim;
    s.fileIno = st.st_ino;
  }
}

// Simulated time is the published origin plus the real time elapsed since the real origin, times
// rate. Example: simOrigin 100, rate 2, 3 s of real time since realOriginNs gives 100 + 3 * 2 =
// 106.
double ScaledNow(const Published& p) {
  double realSec = static_cast<double>(RealNowNs() - p.realOriginNs) / 1e9;
  return p.simOrigin + realSec * p.rate;
}

}  // namespace

namespace {

// Rejects rates outside [kMinRate, kMaxRate] and simulated origins larger in magnitude than
// kMaxSimSeconds, both when reading and when writing.
bool Publishable(const Published& p) {
  return p.rate >= kMinRate && p.rate <= kMaxRate && std::fabs(p.simOrigin) <= kMaxSimSeconds;
}

}  // namespace

bool ReadClockFile(const std::string& hostPath, Published& o_clock) {
  // Cleared first, so the caller sees a default Published on every failure path.
  o_clock = Published{};
  std::ifstream in(hostPath);
  if (!in) return false;
  Published p;
  // Expects three whitespace-separated numbers: real origin in ns, simulated origin and rate. A
  // short, malformed or out-of-range file fails as a whole.
  if (!(in >> p.realOriginNs >> p.simOrigin >> p.rate) || !Publishable(p)) return false;
  o_clock = p;
  return true;
}

bool WriteClockFile(const std::string& hostPath, const Published& clock) {
  if (!Publishable(clock)) return false;
  // Written beside and renamed so that a reader never sees half a file.
  std::string tmp = hostPath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    char line[128];
    // Six decimals keep the simulated origin to a microsecond. The 128-byte buffer holds the three
    // formatted numbers and the newline.
    std::snprintf(line, sizeof line, "%lld %.6f %.6f\n", clock.realOriginNs, clock.simOrigin,
                  clock.rate);
    out << line;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), hostPath.c_str()) == 0;
}

bool PublishRate(double rate) {
  // The new origin is the current simulated time at the current real time, so the clock changes
  // slope without jumping. Now takes the mutex itself, so it is called before the lock below.
  Published p{RealNowNs(), Now(), rate};
  if (!WriteClockFile(ClockFileHostPath(), p)) return false;
  State& s = S();
  MutexLock lock(s.mutex);
  // Forces this process's next Now or RealDuration to stat the file at once instead of waiting out
  // the 20 ms window.
  s.lastCheckNs = -1;
  return true;
}

double Now() {
  State& s = S();
  MutexLock lock(s.mutex);
  switch (s.mode) {
    case Mode::manual:
      return s.manualNow;
    case Mode::scaled:
      return ScaledNow(s.current);
    case Mode::root:
      RefreshFromFileLocked(s);
      // With no published clock the result is Unix real time in seconds; otherwise it is the
      // scaled value.
      return s.current.realOriginNs == 0 ? static_cast<double>(RealNowNs()) / 1e9
                                         : ScaledNow(s.current);
  }
  return 0;
}

double RealDuration(double simSeconds) {
  State& s = S();
  MutexLock lock(s.mutex);
  if (s.mode == Mode::manual) {
    ++s.manualPolls;
    s.polled.notify_all();
    return 0.002;  // poll while someone advances the clock
  }
  if (s.mode == Mode::root) RefreshFromFileLocked(s);
  // Example: 10 simulated seconds at rate 2 need 5 real seconds. In root mode with no clock file
  // the rate is 1, so the span is unchanged.
  return simSeconds / s.current.rate;
}

// Sleeps in bounded real slices and re-reads Now after each one, so Advance, a new published rate
// or a mode switch is noticed before the deadline is reached.
void SleepUntil(double simDeadline) {
  for (;;) {
    double remaining = simDeadline - Now();
    if (remaining <= 0) return;
    double real = RealDuration(remaining);
    // Caps each slice so a rate increase published during a long sleep shortens it; the floor of
    // 0.5 ms keeps a tiny remainder from becoming a busy loop.
    if (real > kMaxRealSlice) real = kMaxRealSlice;
    if (real < 0.0005) real = 0.0005;
    std::this_thread::sleep_for(std::chrono::duration<double>(real));
  }
}

// The deadline is fixed once, so time spent before the first sleep counts against the span.
void SleepFor(double simSeconds) { SleepUntil(Now() + simSeconds); }

void UseManual(double simStart) {
  State& s = S();
  MutexLock lock(s.mutex);
  s.mode = Mode::manual;
  s.manualNow = simStart;
}

void Advance(double simSeconds) {
  State& s = S();
  MutexLock lock(s.mutex);
  s.manualNow += simSeconds;
}

void UseScaled(double rate) {
  State& s = S();
  MutexLock lock(s.mutex);
  s.mode = Mode::scaled;
  // The simulated origin is the real time in seconds, so the scaled clock starts equal to real
  // time and then runs at rate.
  s.current = Published{RealNowNs(), static_cast<double>(RealNowNs()) / 1e9, rate};
}

void UseRootClock() {
  State& s = S();
  MutexLock lock(s.mutex);
  s.mode = Mode::root;
  // Clearing the last-check time and the file identity makes the next read stat and parse the file
  // even if it has not changed since an earlier root-mode period.
  s.lastCheckNs = -1;
  s.fileMtime = {};
  s.fileIno = 0;
  s.current = Published{0, 0, 1};
}

// Lets a test wait until sleepers on the manual clock have polled count more times, that is, until
// they have looked at the clock since the last Advance.
bool AwaitManualPolls(int count, double realTimeoutSeconds) {
  State& s = S();
  MutexLock lock(s.mutex);
  // The target counts only polls made after this call. A negative count becomes 0, so the
  // predicate is already true and the call returns true at once.
  const unsigned long long target = s.manualPolls + static_cast<unsigned long long>(std::max(count, 0));
  // Returns false if the real-time timeout passes before enough polls; the predicate is rechecked
  // on every notify_all from RealDuration.
  return s.polled.wait_for(lock.Native(), std::chrono::duration<double>(realTimeoutSeconds), [&] {
    s.mutex.AssertHeld();
    return s.manualPolls >= target;
  });
}

}  // namespace platform::clock
