// A system bus and a polkitd of a test's own. polkitd runs in a mount namespace of its own, where
// the test's rules file is its whole rules folder and the tree's policy file its actions folder;
// nothing of the machine's polkit setup is read or changed. Both processes die with the test:
// the bus by its parent-death signal, polkitd when it loses the bus. Header only.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace shelvonx::test {

class PolkitWorld {
 public:
  static constexpr const char* k_polkitd = "/usr/lib/polkit-1/polkitd";
  static constexpr const char* k_dbusDaemon = "/usr/bin/dbus-daemon";
  static constexpr const char* k_gdbus = "/usr/bin/gdbus";

  PolkitWorld() = default;
  PolkitWorld(const PolkitWorld&) = delete;
  PolkitWorld& operator=(const PolkitWorld&) = delete;
  ~PolkitWorld() {
    for (pid_t pid : {m_polkitd, m_bus}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // Starts the bus, and polkitd with `rules` as its only rules file unless `withPolkitd` is
  // false. False with the reason (for GTEST_SKIP) when this machine cannot run them.
  bool Start(const std::string& rules, const std::string& policyFile, bool withPolkitd, std::string* o_whyNot) {
    if (::geteuid() != 0) return WhyNot(o_whyNot, "polkitd's folders are replaced in a mount namespace, which needs root");
    for (const char* program : {k_dbusDaemon, k_polkitd, k_gdbus})
      if (::access(program, X_OK) != 0) return WhyNot(o_whyNot, std::string(program) + " is not installed");
    for (const char* folder : {"/etc/polkit-1/rules.d", "/usr/share/polkit-1/rules.d", "/usr/share/polkit-1/actions"})
      if (!std::filesystem::is_directory(folder)) return WhyNot(o_whyNot, std::string(folder) + " is missing");
    char dirTemplate[] = "/tmp/polkit-world.XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return WhyNot(o_whyNot, "mkdtemp failed");
    m_dir = dirTemplate;
    // polkitd reads its folders as user polkitd.
    ::chmod(m_dir.c_str(), 0755);
    for (const char* sub : {"/rules", "/actions", "/empty"}) ::mkdir((m_dir + sub).c_str(), 0755);
    std::ofstream(m_dir + "/rules/10-test.rules") << rules;
    std::error_code error;
    std::filesystem::copy_file(policyFile, m_dir + "/actions/" + std::filesystem::path(policyFile).filename().string(),
                               error);
    if (error) return WhyNot(o_whyNot, policyFile + ": " + error.message());
    std::ofstream(m_dir + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
        << m_dir
        << "/bus</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    m_address = "unix:path=" + m_dir + "/bus";

    m_bus = Spawn(m_dir + "/bus.log", [&] {
      std::string config = "--config-file=" + m_dir + "/bus.conf";
      ::execl(k_dbusDaemon, k_dbusDaemon, config.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(m_dir + "/bus")) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(m_bus, nullptr, WNOHANG) != 0)
        return WhyNot(o_whyNot, "dbus-daemon did not start: " + Read(m_dir + "/bus.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!withPolkitd) return true;

    m_polkitd = Spawn(m_dir + "/polkitd.log", [&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(126);
      if (!Bind(m_dir + "/rules", "/etc/polkit-1/rules.d") || !Bind(m_dir + "/empty", "/usr/share/polkit-1/rules.d") ||
          !Bind(m_dir + "/actions", "/usr/share/polkit-1/actions"))
        _exit(126);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
      ::execl(k_polkitd, k_polkitd, static_cast<char*>(nullptr));
    });
    // gdbus waits for the name without polling.
    pid_t waiter = Spawn(m_dir + "/wait.log", [&] {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
      ::execl(k_gdbus, k_gdbus, "wait", "--system", "--timeout", "20", "org.freedesktop.PolicyKit1",
              static_cast<char*>(nullptr));
    });
    int status = 0;
    ::waitpid(waiter, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return WhyNot(o_whyNot, "polkitd did not come up on the test bus: " + Read(m_dir + "/polkitd.log"));
    return true;
  }

  // For DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& Address() const { return m_address; }
  const std::string& Dir() const { return m_dir; }

 private:
  static bool WhyNot(std::string* o_whyNot, const std::string& why) {
    if (o_whyNot != nullptr) *o_whyNot = why;
    return false;
  }
  static bool Bind(const std::string& from, const char* to) {
    return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  template <class Exec>
  static pid_t Spawn(const std::string& logPath, Exec exec) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    exec();
    _exit(127);
  }

  std::string m_dir;
  std::string m_address;
  pid_t m_bus = 0;
  pid_t m_polkitd = 0;
};

// A rules file that grants the format right to `user` alone and refuses it to everyone else.
inline std::string PolkitRulesGrantingOnly(const std::string& user) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id != \"com.tavrin.shelvonx.formatdisk\") return polkit.Result.NOT_HANDLED;\n"
         "  return subject.user == \"" +
         user + "\" ? polkit.Result.YES : polkit.Result.NO;\n});\n";
}

}  // namespace shelvonx::test
