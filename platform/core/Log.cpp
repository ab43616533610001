/*
 * Writes each log line to syslog and appends a timestamped copy to system.log under the system
 * root. Capture objects collect the raw text of lines logged while at least one of them is alive,
 * sharing one process-wide buffer, and CaptureExclusion objects keep lines with given prefixes out
 * of that buffer. All capture state is guarded by one mutex.
 */
#include "platform/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <ctime>
#include "platform/Clock.h"
#include "platform/SysRoot.h"
#include "platform/ThreadAnnotations.h"

namespace platform::log {
namespace {

Mutex g_captureMutex;
std::vector<std::string> g_captured GUARDED_BY(g_captureMutex);
int g_captureDepth GUARDED_BY(g_captureMutex) = 0;
std::vector<std::string> g_excludedPrefixes GUARDED_BY(g_captureMutex);

// Plain prefix comparison against the raw text, before the timestamp prefix is added.
bool IsExcluded(const std::string& text) REQUIRES(g_captureMutex) {
  return std::any_of(g_excludedPrefixes.begin(), g_excludedPrefixes.end(),
                     [&](const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; });
}

// Stamped with clock::Now, so lines follow the simulated clock rather than the wall clock when one
// is in force.
std::string LinePrefix() {
  time_t now = static_cast<time_t>(clock::Now());
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
  return std::string(stamp) + " " + program_invocation_short_name + "[" +
         std::to_string(::getpid()) + "]: ";
}

void AppendToSystemLog(const std::string& line) {
  std::string path = MacToHost("/var/log/system.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // no log directory: syslog still has the line
  // One write per line keeps lines whole when several processes append at once.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

void Write(int priority, const std::string& text) {
  // errno is saved and restored, so a caller may log between a failing call and reading its errno.
  int savedErrno = errno;
  ::syslog(priority, "%s", text.c_str());
  std::string line = LinePrefix() + text;
  // Exactly one trailing newline; text that already ends in one is not doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  AppendToSystemLog(line);
  {
    MutexLock lock(g_captureMutex);
    if (g_captureDepth > 0 && !IsExcluded(text)) g_captured.push_back(text);
  }
  errno = savedErrno;
}

Capture::Capture() {
  MutexLock lock(g_captureMutex);
  // Only the outermost Capture clears the buffer; nested captures share it and see each other's
  // lines.
  if (g_captureDepth++ == 0) g_captured.clear();
}

Capture::~Capture() {
  MutexLock lock(g_captureMutex);
  --g_captureDepth;
}

std::vector<std::string> Capture::Lines() const {
  MutexLock lock(g_captureMutex);
  return g_captured;
}

// Matches whole lines exactly, not substrings.
bool Capture::Contains(const std::string& text) const {
  MutexLock lock(g_captureMutex);
  return std::find(g_captured.begin(), g_captured.end(), text) != g_captured.end();
}

void Capture::Clear() {
  MutexLock lock(g_captureMutex);
  g_captured.clear();
}

CaptureExclusion::CaptureExclusion(std::string prefix) : m_prefix(std::move(prefix)) {
  MutexLock lock(g_captureMutex);
  g_excludedPrefixes.push_back(m_prefix);
}

CaptureExclusion::~CaptureExclusion() {
  MutexLock lock(g_captureMutex);
  // Removes one occurrence only, so two exclusions with the same prefix remain in force until both
  // are destroyed.
  auto it = std::find(g_excludedPrefixes.begin(), g_excludedPrefixes.end(), m_prefix);
  if (it != g_excludedPrefixes.end()) g_excludedPrefixes.erase(it);
}

}  // namespace platform::log
