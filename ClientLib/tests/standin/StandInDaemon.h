// The scripted stand-in daemon (FakeDiscwarden) as a child of a test, and the requests it took.
// Its script and request log are described in FakeDiscwarden.cpp.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

class StandInDaemon {
 public:
  explicit StandInDaemon(std::string i_requestLogPath) : m_requestLogPath(std::move(i_requestLogPath)) {}
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;
  ~StandInDaemon() { Stop(); }

  // Starts it with its script and waits until it serves (a test failure otherwise).
  void Start(const std::vector<std::string>& i_script = {}) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      std::vector<std::string> argv = {FAKE_DISCWARDEN_PATH, m_requestLogPath};
      argv.insert(argv.end(), i_script.begin(), i_script.end());
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::close(pipeFds[1]);
    char ready[16] = {};
    ssize_t n = ::read(pipeFds[0], ready, sizeof ready - 1);
    ::close(pipeFds[0]);
    ASSERT_GT(n, 0);
    ASSERT_STREQ(ready, "ready\n");
  }
  // Ends it with `i_signal` and waits for it; nothing when it is not running.
  void Stop(int i_signal = SIGTERM) {
    if (m_pid <= 0) return;
    ::kill(m_pid, i_signal);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }
  pid_t Pid() const { return m_pid; }

  // The requests it took, "CODE HEX", only those of `i_code` when given.
  std::vector<std::string> Requests(const std::string& i_code = "") const {
    std::ifstream in(m_requestLogPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (i_code.empty() || line.rfind(i_code + " ", 0) == 0) lines.push_back(line);
    return lines;
  }

 private:
  std::string m_requestLogPath;
  pid_t m_pid = 0;
};
