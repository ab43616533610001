#include "HostMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "ChangerVolumeMounts.h"
#include "Install.h"
#include "Server.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SysRoot.h"

namespace fs = std::filesystem;

namespace simhost {

namespace {

pid_t Start(const std::string& root, const std::string& macPath) {
  std::string path = root + macPath;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own group (the terminal's Ctrl-C is for the host), and signals as a new process has them.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // What a startup item prints goes to the machine's console, not to whoever runs the host
    // (the probe utilities it runs print volume names).
    int console = ::open((root + "/var/log/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (console >= 0) {
      ::dup2(console, 1);
      ::close(console);
    }
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// How long the host waits before it starts a daemon that ended unexpectedly: 1 s, doubled for
// each end that follows a short run, at most 60 s; a daemon that ran a minute starts afresh.
class RestartPolicy {
 public:
  static constexpr double kFirst = 1;
  static constexpr double kLongest = 60;
  static constexpr double kSteadyRun = 60;

  // Exit status 0 and the signals that ask a process to end are clean ends.
  static bool IsFailure(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status) != 0;
    int sig = WTERMSIG(status);
    return sig != SIGTERM && sig != SIGINT && sig != SIGHUP && sig != SIGPIPE;
  }
  void Started(double now) { m_startedAt = now; }
  // The delay before the next start; Due() says when.
  double Failed(double now) {
    m_delay = now - m_startedAt >= kSteadyRun || m_delay <= 0 ? kFirst : std::min(m_delay * 2, kLongest);
    m_due = now + m_delay;
    return m_delay;
  }
  double Due() const { return m_due; }
  void Clear() { m_due = -1; }

 private:
  double m_startedAt = 0;
  double m_delay = 0;
  double m_due = -1;
};

// Real seconds a stop may take before the host ends at once.
constexpr double kStopRealLimit = 30;

void StopAll(std::vector<std::pair<pid_t, std::string>>& children) {
  for (auto& [pid, name] : children) ::kill(pid, SIGTERM);
  // Give them a moment of real time to clean up, then make sure.
  for (int i = 0; i < 100 && !children.empty(); ++i) {
    std::erase_if(children, [](const auto& c) { return ::waitpid(c.first, nullptr, WNOHANG) == c.first; });
    if (!children.empty()) ::usleep(20000);
  }
  for (auto& [pid, name] : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  children.clear();
}

}  // namespace

Sources FindSources() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path own = ec ? fs::path(".") : self.parent_path();
#if defined(SHELVONX_INSTALLED_STAGE) && defined(SHELVONX_INSTALLED_DATA)
  fs::path stage = (own / SHELVONX_INSTALLED_STAGE).lexically_normal();
  if (fs::is_directory(stage / "Discwarden.bundle", ec))
    return {stage.string(), (own / SHELVONX_INSTALLED_DATA).lexically_normal().string()};
#endif
  return {own.string(), SHELVONX_SOURCE_DIR};
}

int RunHost(const std::string& program, const std::string& root, double rate,
            const std::function<bool(Host&)>& attach, const std::string& realMountsAre) {
  if (!fs::is_directory(root + "/var/run")) {
    std::cerr << program << ": " << root << " is not a system root (run `simhostd init " << root << "` first)\n";
    return 1;
  }
  ::setenv("SHELVONX_SYSROOT", root.c_str(), 1);
  platform::ResetSysRoot();
  platform::clock::UseRootClock();
  if (!platform::clock::PublishRate(rate)) {
    std::cerr << program << ": cannot publish the clock in " << root << "/var/run/clock\n";
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  simhost::Host host(root, true, realMountsAre);
  simhost::Server server(host);
  // Changer volumes become real directories a person can browse (recorded only where FUSE is
  // not available).
  auto volumes = std::make_unique<simhost::ChangerVolumeMounts>(host, true);
  std::string error;
  if (!server.Start(error)) {
    std::cerr << program << ": " << error << "\n";
    return 1;
  }
  // Serving now, this is the root's only host: what a killed one left goes before anything is
  // published or started.
  host.ClearCrashedRun();
  // The changers: attached once the root is this host's and before the daemon starts.
  if (!attach(host)) {
    volumes.reset();
    host.Shutdown();
    server.Stop();
    return 1;
  }
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%g", rate);
  host.Log("serving " + root + " at " + rateText + " times real time");
  std::cout << program << ": serving " << root << " (rate " << rate << ")" << std::endl;

  std::vector<std::pair<pid_t, std::string>> children;
  const std::string daemonName = simhost::DaemonProgramName();
  // The host plays init for the daemon: an unexpected end (a crash, a kill) starts it again
  // after a back-off, as Restart=on-failure would; a clean one (status 0, SIGTERM) does not.
  RestartPolicy restart;
  auto startDaemon = [&] {
    std::vector<pid_t> running = simhost::DaemonsOfThisRoot();
    if (!running.empty()) {
      host.Log(daemonName + " [" + std::to_string(running.front()) + "] of this root is running: not starting another");
      return;
    }
    pid_t pid = Start(root, simhost::kDaemonPath);
    if (pid > 0) {
      children.emplace_back(pid, daemonName);
      restart.Started(platform::clock::Now());
    }
  };
  bool haveDaemon = fs::exists(root + simhost::kDaemonPath);
  if (haveDaemon) startDaemon();

  for (;;) {
    int sig = 0;
    double due = restart.Due();
    if (due < 0) {
      sigwait(&signals, &sig);
    } else {
      // In short slices, so that a change of the clock's rate is followed.
      double real = std::clamp(platform::clock::RealDuration(due - platform::clock::Now()), 0.0,
                               platform::clock::kMaxRealSlice);
      timespec slice{static_cast<time_t>(real), static_cast<long>((real - static_cast<time_t>(real)) * 1e9)};
      sig = sigtimedwait(&signals, nullptr, &slice);
      if (sig < 0) {
        if (platform::clock::Now() >= due) {
          restart.Clear();
          startDaemon();
        }
        continue;
      }
    }
    if (sig == SIGCHLD) {
      for (auto it = children.begin(); it != children.end();) {
        int status = 0;
        if (::waitpid(it->first, &status, WNOHANG) == it->first) {
          host.Log(it->second + " [" + std::to_string(it->first) + "] ended with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
          if (it->second == daemonName && RestartPolicy::IsFailure(status)) {
            double delay = restart.Failed(platform::clock::Now());
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", delay);
            host.Log("starting " + daemonName + " again in " + seconds + " s");
          }
          it = children.erase(it);
        } else {
          ++it;
        }
      }
      continue;
    }
    break;
  }
  // Whatever the teardown meets, SIGTERM ends this process: past the bound it ends at once (a
  // killed run's mounts are cleared by the next start).
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::duration<double>(kStopRealLimit));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", kStopRealLimit);
    platform::log::Write(LOG_NOTICE, std::string("stopping took longer than ") + seconds + " s: ending at once");
    _exit(1);
  }).detach();
  StopAll(children);
  // The volumes' threads may wait for the daemon that has just gone: they give up first.
  host.changerFileSystem().EndExchanges();
  volumes.reset();
  host.Shutdown();
  server.Stop();
  std::cout << program << ": stopped" << std::endl;
  return 0;
}

}  // namespace simhost
