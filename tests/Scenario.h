// Helpers for scenario tests: a system root served by a real host process (simhostd, or
// changerhostd), and the system's programs run as processes with their output and exit status.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Json.h"
#include "MountNamespace.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"
#include "platform/SysRoot.h"

namespace scenario {

inline const std::string kStage = SHELVONX_STAGE_DIR;
inline const std::string kSource = SHELVONX_SOURCE_DIR;

struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

// Runs `argv` (argv[0] a path) with SHELVONX_SYSROOT = `root`, collecting its standard output;
// as user and group `runAs` when it is not 0, then also in the supplementary `groups`.
inline Output RunProgram(const std::vector<std::string>& argv, const std::string& root, uid_t runAs = 0,
                         const std::vector<gid_t>& groups = {}) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::setenv("SHELVONX_SYSROOT", root.c_str(), 1);
    if (runAs != 0 &&
        (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0))
      _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(pipeFds[1]);
  Output o;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// Polls `done` every 10 ms of real time for up to `realSeconds`.
inline bool WaitFor(const std::function<bool()>& done, double realSeconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The texts of the system log's lines of one program.
inline std::vector<std::string> LogTexts(const std::string& rootPath, const std::string& program) {
  std::ifstream in(rootPath + "/var/log/system.log");
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" " + program + "[");
    size_t text = line.find("]: ", at);
    if (at != std::string::npos && text != std::string::npos) texts.push_back(line.substr(text + 3));
  }
  return texts;
}

// The host's lines of daemons that ended on a fault of their own (a signal of a crash), which the
// host's restart of the daemon would otherwise hide from a test that only checks the outcome.
inline std::vector<std::string> DaemonCrashes(const std::string& rootPath) {
  std::vector<std::string> crashes;
  std::vector<std::string> texts = LogTexts(rootPath, "simhostd");
  for (const std::string& text : LogTexts(rootPath, "changerhostd")) texts.push_back(text);
  for (const std::string& text : texts) {
    size_t at = text.find("] ended with status ");
    if (text.rfind("Discwarden [", 0) != 0 || at == std::string::npos) continue;
    int status = std::atoi(text.c_str() + at + std::strlen("] ended with status "));
    if (status == 128 + SIGSEGV || status == 128 + SIGABRT || status == 128 + SIGBUS || status == 128 + SIGFPE ||
        status == 128 + SIGILL)
      crashes.push_back(text);
  }
  return crashes;
}

// A fresh system root with its own simhostd process.
class Root {
 public:
  Root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "scenario-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    Output init = RunProgram({kStage + "/simhostd", "init", m_path}, m_path);
    EXPECT_EQ(init.status, 0) << init.out;
  }
  ~Root() {
    Stop();
    std::filesystem::remove_all(m_path);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& Path() const { return m_path; }
  pid_t HostPid() const { return m_host; }

  bool Start(double rate) { return StartHost("simhostd", rate, {}); }
  // As Start, with another host program of the stage and its own options after the rate.
  bool StartHost(const std::string& program, double rate, const std::vector<std::string>& options) {
    std::vector<std::string> args = {program, "run", m_path, "--rate", std::to_string(rate)};
    args.insert(args.end(), options.begin(), options.end());
    m_host = ::fork();
    if (m_host == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::setenv("SHELVONX_SYSROOT", m_path.c_str(), 1);  // so that it is a process of its own root
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv((kStage + "/" + program).c_str(), argv.data());
      _exit(127);
    }
    return WaitFor([&] { return Ctl({"status"}).status == 0; });
  }
  // SIGTERM and wait: the host stops what it started and removes its socket.
  int Stop() {
    if (m_host <= 0) return -1;
    ::kill(m_host, SIGTERM);
    int status = 0;
    ::waitpid(m_host, &status, 0);
    m_host = 0;
    for (const std::string& crash : DaemonCrashes(m_path)) ADD_FAILURE() << "the daemon crashed: " << crash;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // SIGTERM, waiting at most `realSeconds`: the exit status, or -1 when the host did not stop
  // (it is killed then, so that the test goes on).
  int StopWithin(double realSeconds) {
    if (m_host <= 0) return -1;
    ::kill(m_host, SIGTERM);
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(m_host, &status, WNOHANG) == m_host; }, realSeconds);
    if (!ended) {
      ::kill(m_host, SIGKILL);
      ::waitpid(m_host, &status, 0);
    }
    m_host = 0;
    for (const std::string& crash : DaemonCrashes(m_path)) ADD_FAILURE() << "the daemon crashed: " << crash;
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Output Ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {kStage + "/simhostctl", "--root", m_path});
    return RunProgram(args, m_path);
  }

 private:
  std::string m_path;
  pid_t m_host = 0;
};

// Makes this process a client of `root`.
inline void UseRoot(const Root& root) {
  ::setenv("SHELVONX_SYSROOT", root.Path().c_str(), 1);
  platform::ResetSysRoot();
  platform::clock::UseRootClock();
  platform::hostlink::Disconnect();
}

// The processes of the current root's process table, only those named i_nameP unless it is
// null (this process must use the root).
inline std::vector<pid_t> ProcessesNamed(const char* i_nameP) {
  int mib[] = {bsd::CTL_KERN, bsd::KERN_PROC, bsd::KERN_PROC_ALL};
  size_t size = 0;
  bsd::sysctl(mib, 3, nullptr, &size, nullptr, 0);
  std::vector<bsd::kinfo_proc> table(size / sizeof(bsd::kinfo_proc) + 4);
  size = table.size() * sizeof(bsd::kinfo_proc);
  bsd::sysctl(mib, 3, table.data(), &size, nullptr, 0);
  table.resize(size / sizeof(bsd::kinfo_proc));
  std::vector<pid_t> pids;
  for (const auto& p : table)
    if (i_nameP == nullptr || std::string(p.kp_proc.p_comm) == i_nameP) pids.push_back(p.kp_proc.p_pid);
  return pids;
}

inline std::vector<pid_t> Daemons() { return ProcessesNamed("Discwarden"); }

// A daemon started by the test as a process of the current root (the host starts one again only
// after an unexpected end); the caller waits for it. Its output (the probe utilities print volume
// names) goes where the host sends the first one's.
inline pid_t StartDaemon(const Root& root) {
  int console = ::open((root.Path() + "/var/log/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = bsd::StartProgram("/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/MacOS/Discwarden",
                                {"Discwarden"}, {}, console);
  if (console >= 0) ::close(console);
  return pid;
}

// The root's daemons once its forks, which show under its name until they exec a utility, have
// settled out: one, unless none runs or a second really does.
inline std::vector<pid_t> SettledDaemons(double realSeconds = 10) {
  std::vector<pid_t> daemons;
  WaitFor([&] {
    daemons = Daemons();
    return daemons.size() == 1;
  }, realSeconds);
  return daemons;
}

// The texts `program` wrote to the root's system log, without time and process.
inline std::vector<std::string> LogTexts(const Root& root, const std::string& program) {
  return LogTexts(root.Path(), program);
}

inline bool Logged(const Root& root, const std::string& program, const std::string& text) {
  std::vector<std::string> texts = LogTexts(root, program);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The kernel's mounts as `simhostctl --json mounts` tells them.
struct Mount {
  std::string point;
  std::string type;
  pid_t owner = 0;  // the process that made the mount
};
inline std::vector<Mount> Mounts(const Root& root) {
  std::vector<Mount> mounts;
  Json table = Json::parse(root.Ctl({"--json", "mounts"}).out, nullptr, false);
  if (!table.is_array()) return mounts;
  for (const Json& mount : table)
    mounts.push_back({Str(mount.value("mountPoint", Json())), Str(mount.value("fsType", Json())),
                      static_cast<pid_t>(mount.value("pid", 0))});
  return mounts;
}
// The mount point of the first changer volume; "" when none is mounted.
inline std::string ChangerVolume(const Root& root) {
  for (const Mount& mount : Mounts(root))
    if (mount.type == "TChangerFS") return mount.point;
  return "";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A changer of two slots in which slot 1 holds one disc, "Notes", with these files; the path of
// its description, written into dir.
inline std::string WriteNotesChanger(const std::string& dir, const std::string& guidText, bool writable,
                                     const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir + "/notes");
  for (const auto& [name, content] : files) std::ofstream(dir + "/notes/" + name) << content;
  const char* writableKey = writable ? "<key>Writable</key><true/>" : "";
  std::string path = dir + "/changer.plist";
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>GUID</key><string>)" << guidText << R"(</string>
<key>Storage Elements</key><integer>2</integer>
<key>Robot Delay</key><real>4</real>
<key>Settle Delay</key><real>1</real>
<key>Drives</key><array><dict><key>DVD Features</key><integer>8</integer></dict></array>
<key>Discs</key><array><dict>
  <key>Storage Element</key><integer>1</integer>
  <key>Media Type</key><string>)" << (writable ? "DVD-RAM" : "DVD-ROM") << "</string>" << writableKey << R"(
  <key>Partitions</key><array><dict>
    <key>File System</key><string>hfs</string>
    <key>Volume Name</key><string>Notes</string>)" << writableKey << R"(
    <key>Content</key><string>notes</string>
  </dict></array>
</dict></array>
</dict></plist>
)";
  return path;
}

// The slots that sit in a drive, each followed by a space, as `simhostctl --json drives` tells
// them ("-" for an empty drive).
inline std::string DrivesHold(const Root& root) {
  std::string held;  // not "slots": Qt takes that word
  Json changers = Json::parse(root.Ctl({"--json", "drives"}).out, nullptr, false);
  if (!changers.is_array()) return held;
  for (const Json& changer : changers)
    for (const Json& drive : changer.value("Drives", Json::array())) {
      long long slot = drive.value("Storage Element", -1LL);
      held += (slot < 0 ? std::string("-") : std::to_string(slot)) + " ";
    }
  return held;
}

// ---------------------------------------------------------------- either host

// A disc of a scenario's changer. Its slot counts from 0, as the hosts' logs do; its one file
// system holds "hello.txt" with "hello from <tag>\n", and carries `label` as its volume name (a
// kind that has no label: ""). `kind` is how the host for real changers makes its image.
struct ScenarioDisc {
  int slot = 0;
  std::string tag;
  std::string label;
  std::string kind = "ext2";  // ext2, erofs or squashfs
};

// A host program behind the same steps: the simulation, or the host for real changers with its
// emulated changer and loop drives.
class ScenarioHost {
 public:
  virtual ~ScenarioHost() = default;
  virtual std::string Program() const = 0;
  // "" when the host can run here, else what it lacks.
  virtual std::string WhyNot() const = 0;
  // What the host's first lines say its disc mounts are.
  virtual std::string DiscMountsAre() const = 0;
  // Gives the root a changer of `slotCount` slots and two drives holding `discs` (their files in
  // `dir`) and starts the host at 50 times real time. o_guid: the changer's GUID as the clients
  // print it. False with o_skip when a tool the discs need is missing, else with o_error.
  virtual bool Start(Root& root, const std::string& dir, int slotCount, const std::vector<ScenarioDisc>& discs,
                     std::string& o_guid, std::string& o_skip, std::string& o_error) = 0;
};

// The disc's folder in `dir`, holding its "hello.txt".
inline std::string WriteDiscContent(const std::string& dir, const ScenarioDisc& disc) {
  std::string content = dir + "/" + disc.tag;
  std::filesystem::create_directories(content);
  std::ofstream(content + "/hello.txt") << "hello from " << disc.tag << "\n";
  return content;
}

class SimScenarioHost final : public ScenarioHost {
 public:
  std::string Program() const override { return "simhostd"; }
  std::string DiscMountsAre() const override { return "bind mounts of their content"; }
  std::string WhyNot() const override {
    std::string why;
    return shelvonx::test::FuseMountsPossible(&why) ? "" : "the changer volume needs FUSE: " + why;
  }
  bool Start(Root& root, const std::string& dir, int slotCount, const std::vector<ScenarioDisc>& discs,
             std::string& o_guid, std::string&, std::string& o_error) override {
    o_guid = "0050C2D0E1F2A0B1";
    std::ostringstream plist;
    plist << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>GUID</key><string>)" << o_guid << R"(</string>
<key>Storage Elements</key><integer>)" << slotCount << R"(</integer>
<key>Robot Delay</key><real>4</real>
<key>Settle Delay</key><real>1</real>
<key>Drives</key><array><dict/><dict/></array>
<key>Discs</key><array>
)";
    for (const ScenarioDisc& disc : discs) {
      std::string content = WriteDiscContent(dir, disc);
      // A disc without a label still needs a volume name here: the tag stands in for it.
      plist << "<dict><key>Storage Element</key><integer>" << disc.slot << R"(</integer>
  <key>Media Type</key><string>DVD-ROM</string>
  <key>Partitions</key><array><dict>
    <key>File System</key><string>hfs</string>
    <key>Volume Name</key><string>)" << (disc.label.empty() ? disc.tag : disc.label) << R"(</string>
    <key>Content</key><string>)" << content << R"(</string>
  </dict></array>
</dict>
)";
    }
    plist << "</array>\n</dict></plist>\n";
    std::string path = dir + "/changer.plist";
    std::ofstream(path) << plist.str();
    Output added = root.Ctl({"add-changer", path, "--at-start"});
    if (added.status != 0) {
      o_error = "add-changer: " + added.out;
      return false;
    }
    if (!root.Start(50)) {
      o_error = "simhostd did not start";
      return false;
    }
    return true;
  }
};

class RealScenarioHost final : public ScenarioHost {
 public:
  std::string Program() const override { return "changerhostd"; }
  std::string DiscMountsAre() const override {
    return "mount(2) of the drives' block devices (read-only unless the disc is writable)";
  }
  std::string WhyNot() const override {
    std::string why;
    if (!shelvonx::test::LoopMountsPossible(&why)) return "the drives are loop devices: " + why;
    if (!shelvonx::test::FuseMountsPossible(&why)) return "the changer volume needs FUSE: " + why;
    return "";
  }
  bool Start(Root& root, const std::string& dir, int slotCount, const std::vector<ScenarioDisc>& discs,
             std::string& o_guid, std::string& o_skip, std::string& o_error) override {
    o_guid = "5000000000E0C001";  // the emulator's identifier
    // A mail slot, so that a disc can be handed out as on the simulation.
    std::string config = "emulate " + std::to_string(slotCount) + " 2 1\n";
    for (const ScenarioDisc& disc : discs) {
      std::string content = WriteDiscContent(dir, disc);
      std::string image = dir + "/" + disc.tag + ".img";
      std::vector<std::string> argv;
      if (disc.kind == "ext2") {
        argv = {"/usr/sbin/mkfs.ext2", "-q", "-L", disc.label, "-d", content, image, "4M"};
      } else if (disc.kind == "erofs") {
        argv = {"/usr/bin/mkfs.erofs", "--quiet", image, content};
      } else {
        argv = {"/usr/bin/mksquashfs", content, image, "-quiet", "-noappend", "-no-progress"};
      }
      if (!std::filesystem::exists(argv[0])) {
        o_skip = argv[0] + " is not installed";
        return false;
      }
      if (RunProgram(argv, root.Path()).status != 0) {
        o_error = argv[0] + " failed for " + disc.tag;
        return false;
      }
      // The configuration file counts slots from 1.
      config += "image " + std::to_string(disc.slot + 1) + " " + disc.tag + " " + image + "\n";
    }
    std::string path = dir + "/changerhost.conf";
    std::ofstream(path) << config;
    ::chmod(path.c_str(), 0644);
    if (!root.StartHost("changerhostd", 50, {"--config", path})) {
      o_error = "changerhostd did not start: " + ReadText(path);
      return false;
    }
    return true;
  }
};

}  // namespace scenario
