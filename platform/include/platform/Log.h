// The system log: syslog(3) plus the root's "/var/log/system.log", which tests read.
#pragma once
#include <string>
#include <vector>

namespace platform::log {

// Sends `text` at `priority` to syslog and appends "<time> <program>[<pid>]: <text>" to the
// root's system.log. A trailing newline in `text` ends the line; one is added when missing.
void Write(int priority, const std::string& text);

// Collects, in this process, every text written while it lives (texts as given, unformatted).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  [[nodiscard]] bool Contains(const std::string& text) const;
  void Clear();
};

// While it lives, captures in this process leave out texts that begin with `prefix`: lines a
// test fixture causes in the background, at times no test controls.
class CaptureExclusion {
 public:
  explicit CaptureExclusion(std::string prefix);
  ~CaptureExclusion();
  CaptureExclusion(const CaptureExclusion&) = delete;
  CaptureExclusion& operator=(const CaptureExclusion&) = delete;

 private:
  std::string m_prefix;
};

}  // namespace platform::log
