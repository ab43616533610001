// Random operations on a running root: a seed picks a bounded sequence of what users and the
// machine do (reads through the changer volume, a file held open, the shelvonx commands, fault
// knobs, daemon and host restarts), and after each step the invariants are checked. A failure
// names its seed and step; SHELVONX_SEED=N replays that seed, SHELVONX_STEPS=N sets the number
// of steps, SHELVONX_RANDOM_OPS_RATE=N the host's clock rate (scripts/random-ops.sh runs many
// seeds for longer).
//
// Operations that still meet a fault left open are off unless SHELVONX_RANDOM_OPS_PENDING names
// them ("all" or a comma list): see k_pendingOps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MountNamespace.h"
#include "Scenario.h"
#include "platform/CFRef.h"
#include "platform/PlistCodec.h"

namespace {

namespace fs = std::filesystem;
using scenario::Root;

const std::string k_guid = "00C0FFEE0000A11D";
constexpr int k_slots = 6;
// Clock seconds a waiting command may take: a drive can be held for an idle time (300) and more.
const std::string k_waitSeconds = "1800";
const std::string k_unidentified = "<< UNIDENTIFIED DISC >>";
#if defined(__SANITIZE_ADDRESS__)
constexpr long k_rssSlackKB = 512 * 1024;  // the allocator's quarantine holds freed memory
#else
constexpr long k_rssSlackKB = 64 * 1024;
#endif

// Operations that still meet a fault left open, with the fault. A run takes them in with
// SHELVONX_RANDOM_OPS_PENDING=all (or a comma list of these names); every other operation is on.
// None today.
const std::map<std::string, std::string> k_pendingOps = {};

bool PendingOn(const std::string& i_name) {
  if (k_pendingOps.count(i_name) == 0) return true;
  const char* listP = std::getenv("SHELVONX_RANDOM_OPS_PENDING");
  if (listP == nullptr) return false;
  std::string list = std::string(",") + listP + ",";
  return list == ",all," || list.find("," + i_name + ",") != std::string::npos;
}

int EnvInt(const char* i_nameP, int i_default) {
  const char* valueP = std::getenv(i_nameP);
  return valueP != nullptr && *valueP != '\0' ? std::atoi(valueP) : i_default;
}

// The host's clock rate. Under a sanitizer the programs run several times slower, and at 50 the
// clock's time-outs (a probe's, a settle's) run out before they are done: 10 keeps the clock's
// relations to the work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_defaultRate = 10;
#else
constexpr int k_defaultRate = 50;
#endif
double Rate() {
  int rate = EnvInt("SHELVONX_RANDOM_OPS_RATE", k_defaultRate);
  return rate > 0 ? rate : k_defaultRate;
}

std::vector<unsigned> Seeds() {
  if (const char* seedP = std::getenv("SHELVONX_SEED"); seedP != nullptr && *seedP != '\0')
    return {static_cast<unsigned>(std::strtoul(seedP, nullptr, 10))};
  return {1, 2};
}

// The bytes of a disc's file: its name runs through them, so a read of another disc shows.
std::string FileBytes(const std::string& i_disc, size_t i_size) {
  std::string bytes;
  for (size_t line = 0; bytes.size() < i_size; ++line) bytes += i_disc + " line " + std::to_string(line) + "\n";
  bytes.resize(i_size);
  return bytes;
}

struct Disc {
  std::string mediaType;
  std::string name;   // "" for a blank disc
  bool writable = false;
  std::string file;   // the one file's name, "" when the disc has none
  size_t size = 0;
  std::string descriptionPath;  // for `simhostctl insert`
};

std::string DiscPlistBody(const Disc& i_disc, const std::string& i_content) {
  std::string writable = i_disc.writable ? "<key>Writable</key><true/>" : "";
  std::string body = "<key>Media Type</key><string>" + i_disc.mediaType + "</string>" + writable;
  if (i_disc.name.empty()) return body + "<key>Blank</key><true/>";
  return body + "<key>Partitions</key><array><dict><key>File System</key><string>hfs</string>"
                "<key>Volume Name</key><string>" + i_disc.name + "</string>" + writable +
         "<key>Content</key><string>" + i_content + "</string></dict></array>";
}

const char* const k_plistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";

// The slots of the model changer: five discs and one empty slot, two drives.
std::map<int, Disc> StartingDiscs() {
  return {
      {0, {"DVD-ROM", "Photos", false, "photos.bin", 96 * 1024, ""}},
      {1, {"DVD-RAM", "Work", true, "work.txt", 3000, ""}},
      {2, {"DVD-ROM", "Music", false, "tracks.bin", 200 * 1024, ""}},
      {4, {"DVD-R", "", true, "", 0, ""}},
      {5, {"DVD-ROM", "Archive", false, "index.txt", 12 * 1024, ""}},
  };
}

// Writes the changer's description and a description per disc (for putting it back in); fills
// in each disc's description path.
std::string WriteChanger(const std::string& i_dir, std::map<int, Disc>& io_discs) {
  fs::create_directories(i_dir);
  std::string discs;
  for (auto& [slot, disc] : io_discs) {
    std::string content = "content-" + std::to_string(slot);
    fs::create_directories(i_dir + "/" + content);
    if (!disc.file.empty()) std::ofstream(i_dir + "/" + content + "/" + disc.file) << FileBytes(disc.name, disc.size);
    std::string body = DiscPlistBody(disc, content);
    disc.descriptionPath = i_dir + "/disc-" + std::to_string(slot) + ".plist";
    std::ofstream(disc.descriptionPath) << k_plistHead << body << "</dict></plist>\n";
    discs += "<dict><key>Storage Element</key><integer>" + std::to_string(slot) + "</integer>" + body + "</dict>";
  }
  std::string path = i_dir + "/changer.plist";
  std::ofstream(path) << k_plistHead << "<key>GUID</key><string>" << k_guid << "</string>"
                      << "<key>Storage Elements</key><integer>" << k_slots << "</integer>"
                      << "<key>Robot Delay</key><real>4</real><key>Settle Delay</key><real>1</real>"
                      << "<key>Drives</key><array><dict><key>DVD Features</key><integer>8</integer></dict>"
                      << "<dict><key>DVD Features</key><integer>8</integer></dict></array>"
                      << "<key>Discs</key><array>" << discs << "</array></dict></plist>\n";
  return path;
}

// A line per slot of `simhostctl slots`: slot, media ("empty" for none) and drive ("-" for none).
struct SlotRow {
  std::string media, drive;
};
std::map<int, SlotRow> ParseSlots(const std::string& i_table) {
  std::istringstream in(i_table);
  std::map<int, SlotRow> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    int slot = -1;
    SlotRow row;
    if (words >> slot >> row.media) {
      if (!(words >> row.drive) || row.media == "empty") row.drive = "-";
      rows[slot] = row;
    }
  }
  return rows;
}
std::map<int, SlotRow> HostSlots(const Root& i_root) { return ParseSlots(i_root.Ctl({"slots"}).out); }
// Drive number to the slot it holds ("-" for none), from `simhostctl drives`.
std::map<int, std::string> HostDrives(const Root& i_root) {
  std::istringstream in(i_root.Ctl({"drives"}).out);
  std::map<int, std::string> drives;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string drive, features, slot;
    if (words >> drive >> features >> slot && !drive.empty() && drive[0] >= '0' && drive[0] <= '9')
      drives[std::stoi(drive)] = slot;
  }
  return drives;
}

// The partition names a media info file records, "" when the file cannot be read.
std::optional<std::vector<std::string>> RecordedNames(const Root& i_root, int i_slot) {
  char name[16];
  std::snprintf(name, sizeof name, "/%05d.plist", i_slot);
  std::string bytes = scenario::ReadText(i_root.Path() + "/Library/Changers/" + k_guid + "/Discs" + name);
  if (bytes.empty()) return std::nullopt;
  std::string why;
  CFRef<CFPropertyListRef> plist(platform::plist::Decode(bytes.data(), bytes.size(), 0, &why));
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return std::nullopt;
  auto partitions = static_cast<CFDictionaryRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), CFSTR("partitions")));
  std::vector<std::string> names;
  if (partitions == nullptr || CFGetTypeID(partitions) != CFDictionaryGetTypeID()) return names;
  CFIndex count = CFDictionaryGetCount(partitions);
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(partitions, nullptr, values.data());
  for (const void* value : values) {
    if (CFGetTypeID(value) != CFDictionaryGetTypeID()) continue;
    auto nameRef = static_cast<CFStringRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(value), CFSTR("partition name")));
    char text[256] = "";
    bool read = nameRef != nullptr && CFGetTypeID(nameRef) == CFStringGetTypeID() &&
                CFStringGetCString(nameRef, text, sizeof text, kCFStringEncodingUTF8);
    names.push_back(read ? text : "");
  }
  return names;
}

// A number from /proc/PID/status ("VmRSS" in kB), -1 when gone.
long ProcStatus(pid_t i_pid, const std::string& i_key) {
  std::ifstream in("/proc/" + std::to_string(i_pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(i_key + ":", 0) == 0) return std::atol(line.c_str() + i_key.size() + 1);
  return -1;
}
long OpenDescriptors(pid_t i_pid) {
  std::error_code ec;
  long count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(i_pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return ec ? -1 : count;
}

class RandomOps : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    std::string why;
    if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE for the changer volume: " << why;
    m_discs = StartingDiscs();
    m_dir = (fs::temp_directory_path() / ("random-ops-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam())))
                .string();
    std::string description = WriteChanger(m_dir, m_discs);
    for (const auto& [slot, disc] : m_discs) m_spare[slot] = disc;
    ASSERT_EQ(m_root.Ctl({"add-changer", description, "--at-start"}).status, 0);
    scenario::UseRoot(m_root);
    ASSERT_TRUE(m_root.Start(Rate()));
  }
  void TearDown() override {
    CloseHeld();
    m_root.Stop();
    for (pid_t pid : m_started) ::waitpid(pid, nullptr, 0);
    platform::hostlink::Disconnect();
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  scenario::Output Shelvonx(std::vector<std::string> i_args) {
    i_args.insert(i_args.begin(), m_root.Path() + "/usr/bin/shelvonx");
    return scenario::RunProgram(i_args, m_root.Path());
  }
  std::string Volume() const {
    std::string mountPoint = scenario::ChangerVolume(m_root);
    return mountPoint.empty() ? "" : m_root.Path() + mountPoint;
  }
  bool WaitForVolume() { return scenario::WaitFor([&] { return !Volume().empty(); }, 60); }
  pid_t Daemon() const {
    std::vector<pid_t> daemons = scenario::SettledDaemons();
    return daemons.size() == 1 ? daemons[0] : 0;
  }
  bool DaemonAnswers() {
    return scenario::WaitFor([&] { return Shelvonx({"list"}).out.find(k_guid) != std::string::npos; }, 60);
  }
  // Every disc back in its slot with a record of it.
  bool Idle() {
    return scenario::WaitFor(
        [&] {
          for (const auto& [drive, slot] : HostDrives(m_root))
            if (slot != "-") return false;
          for (const auto& [slot, disc] : m_discs)
            if (!RecordedNames(m_root, slot)) return false;
          return true;
        },
        120);
  }
  void CloseHeld() {
    if (m_heldFd >= 0) ::close(m_heldFd);
    m_heldFd = -1;
    m_heldSlot = -1;
  }
  void StartDaemonOurselves() {
    pid_t pid = scenario::StartDaemon(m_root);
    ASSERT_GT(pid, 0);
    m_started.push_back(pid);
  }
  // A slot holding a disc with a file, not the held one; -1 when none.
  int PickDiscWithFile(std::mt19937& io_random, bool i_notHeld) {
    std::vector<int> slots;
    for (const auto& [slot, disc] : m_discs)
      if (!disc.file.empty() && (!i_notHeld || slot != m_heldSlot)) slots.push_back(slot);
    return slots.empty() ? -1 : slots[io_random() % slots.size()];
  }
  int PickDisc(std::mt19937& io_random) {
    std::vector<int> slots;
    for (const auto& [slot, disc] : m_discs)
      if (slot != m_heldSlot) slots.push_back(slot);
    return slots.empty() ? -1 : slots[io_random() % slots.size()];
  }

  void Read(int i_slot);
  void RunStep(const std::string& i_op, std::mt19937& io_random, std::string* o_what);
  void CheckInvariants(bool i_idle);

  Root m_root;
  std::string m_dir;
  std::map<int, Disc> m_discs;   // what each slot holds now
  std::map<int, Disc> m_spare;   // every disc the run knows, by its first slot
  std::vector<pid_t> m_started;
  int m_heldFd = -1, m_heldSlot = -1;
  pid_t m_daemon = 0;            // the daemon the run expects to find
  long m_baseRSS = 0, m_baseFds = 0;
  std::string m_changerName = "Brennix E40";
};

void RandomOps::Read(int i_slot) {
  const Disc& disc = m_discs.at(i_slot);
  ASSERT_TRUE(WaitForVolume()) << m_root.Ctl({"mounts"}).out;
  std::string path = Volume() + "/" + disc.name + "/" + disc.file;
  int fd = -1;
  // The volume lists its entries afresh at most once a second: a disc just identified may
  // take that long to show.
  scenario::WaitFor([&] { return (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) >= 0 || errno != ENOENT; }, 5);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno) << "\n"
                   << m_root.Ctl({"ls"}).out << m_root.Ctl({"log", "-n", "40"}).out;
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(bytes.size(), disc.size) << path;
  EXPECT_TRUE(bytes == FileBytes(disc.name, disc.size)) << "the bytes of " << path << " are not the disc's";
}

void RandomOps::RunStep(const std::string& i_op, std::mt19937& io_random, std::string* o_what) {
  *o_what = i_op;
  if (i_op == "read") {
    int slot = PickDiscWithFile(io_random, false);
    if (slot < 0) return;
    *o_what += " slot " + std::to_string(slot);
    Read(slot);
  } else if (i_op == "hold") {
    CloseHeld();
    int slot = PickDiscWithFile(io_random, false);
    if (slot < 0 || !WaitForVolume()) return;
    const Disc& disc = m_discs.at(slot);
    *o_what += " slot " + std::to_string(slot);
    m_heldFd = ::open((Volume() + "/" + disc.name + "/" + disc.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(m_heldFd, 0) << disc.name << ": " << std::strerror(errno);
    m_heldSlot = slot;
  } else if (i_op == "release") {
    CloseHeld();
  } else if (i_op == "command") {
    static const std::vector<std::vector<std::string>> k_commands = {
        {"list"}, {"--json", "list"}, {"info", "1"}, {"discs", "1"}, {"--json", "discs", k_guid}, {"options", "1"},
        {"version"}};
    const std::vector<std::string>& command = k_commands[io_random() % k_commands.size()];
    for (const std::string& word : command) *o_what += " " + word;
    scenario::Output out = Shelvonx(command);
    EXPECT_EQ(out.status, 0) << out.out;
  } else if (i_op == "passive-probes") {
    std::string value = io_random() % 2 ? "yes" : "no";
    *o_what += " " + value;
    scenario::Output out = Shelvonx({"options", k_guid, "--passive-probes", value});
    EXPECT_EQ(out.status, 0) << out.out;
  } else if (i_op == "identify") {
    int slot = PickDisc(io_random);
    if (slot < 0) return;
    *o_what += " slot " + std::to_string(slot);
    scenario::Output out =
        Shelvonx({"--json", "identify", "--wait", "--timeout", k_waitSeconds, k_guid, std::to_string(slot + 1)});
    // A disc read a moment ago is still mounted in its drive: identify refuses it and says so.
    bool isRefusedAsMounted = out.status == 1 && out.out.find("is mounted") != std::string::npos;
    EXPECT_TRUE(out.status == 0 || isRefusedAsMounted) << out.out;
    if (isRefusedAsMounted) *o_what += " (refused: mounted)";
  } else if (i_op == "unload") {
    int slot = PickDisc(io_random);
    if (slot < 0) return;
    *o_what += " slot " + std::to_string(slot);
    scenario::Output out = Shelvonx({"unload", k_guid, std::to_string(slot + 1)});
    EXPECT_EQ(out.status, 0) << out.out;
    EXPECT_TRUE(scenario::WaitFor([&] { return HostSlots(m_root)[slot].media == "empty"; }, 60))
        << m_root.Ctl({"slots"}).out;
    m_discs.erase(slot);
  } else if (i_op == "insert") {
    // A disc the run took out goes back through the door while `shelvonx load` waits for it.
    std::vector<int> out;
    for (const auto& [slot, disc] : m_spare)
      if (!m_discs.count(slot)) out.push_back(slot);
    if (out.empty()) return;
    int slot = out[io_random() % out.size()];
    *o_what += " slot " + std::to_string(slot);
    auto started = [&] {
      std::vector<std::string> texts = scenario::LogTexts(m_root, "simhostd");
      return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("load of up to 1 discs started") != std::string::npos;
      }));
    };
    size_t before = started();
    scenario::Output load;
    std::thread loader([&] { load = Shelvonx({"load", "--wait", "--timeout", k_waitSeconds, k_guid}); });
    bool began = scenario::WaitFor([&] { return started() > before; }, 60);
    EXPECT_TRUE(began) << "the load never started";
    EXPECT_EQ(m_root.Ctl({"insert", "--slot", std::to_string(slot), m_spare[slot].descriptionPath}).status, 0);
    if (!began) m_root.Ctl({"load-end"});
    loader.join();
    EXPECT_EQ(load.status, 0) << load.out;
    m_discs[slot] = m_spare[slot];
    scenario::Output identify = Shelvonx({"identify", "--wait", "--timeout", k_waitSeconds, k_guid, std::to_string(slot + 1)});
    EXPECT_EQ(identify.status, 0) << identify.out;
  } else if (i_op == "format") {
    if (!m_discs.count(1) || m_heldSlot == 1) return;
    bool slash = PendingOn("slash-name") && io_random() % 3 == 0;
    std::string name = (slash ? "Work/" : "Work ") + std::to_string(io_random() % 100);
    *o_what += " slot 1 as \"" + name + "\"";
    scenario::Output out = Shelvonx({"format", "--name", name, k_guid, "2"});
    EXPECT_EQ(out.status, 0) << out.out;
    if (out.status == 0) {
      m_discs[1].name = name;
      m_discs[1].file.clear();
      m_discs[1].size = 0;
    }
  } else if (i_op == "rename") {
    static const std::vector<std::string> k_names = {"Brennix E40", "Shelf", "Stack Two"};
    std::string name = k_names[io_random() % k_names.size()];
    *o_what += " \"" + name + "\"";
    scenario::Output out = Shelvonx({"rename", k_guid, name});
    EXPECT_EQ(out.status, 0) << out.out;
  } else if (i_op == "knob") {
    // One fault for the length of one read, then back to the description's value.
    struct Knob {
      std::vector<std::string> set, reset;
      const char* pending;
    };
    static const std::vector<Knob> k_knobs = {
        {{"set", "--changer", k_guid, "robot-delay", "10"}, {"set", "--changer", k_guid, "robot-delay", "4"}, nullptr},
        {{"set", "--changer", k_guid, "settle-delay", "5"}, {"set", "--changer", k_guid, "settle-delay", "1"}, nullptr},
        {{"set", "unmount-busy", "true"}, {"set", "unmount-busy", "false"}, nullptr},
        {{"set", "--changer", k_guid, "robot-delay", "30"}, {"set", "--changer", k_guid, "robot-delay", "4"}, "slow-robot"},
    };
    std::vector<const Knob*> usable;
    for (const Knob& knob : k_knobs)
      if (knob.pending == nullptr || PendingOn(knob.pending)) usable.push_back(&knob);
    const Knob& knob = *usable[io_random() % usable.size()];
    *o_what += " " + knob.set[knob.set.size() - 2] + " " + knob.set.back();
    ASSERT_EQ(m_root.Ctl(knob.set).status, 0);
    int slot = PickDiscWithFile(io_random, false);
    if (slot >= 0) Read(slot);
    ASSERT_EQ(m_root.Ctl(knob.reset).status, 0);
  } else if (i_op == "kill-daemon") {
    int signal = io_random() % 2 ? SIGKILL : SIGTERM;
    *o_what += signal == SIGKILL ? " KILL" : " TERM";
    pid_t pid = Daemon();
    ASSERT_GT(pid, 0);
    // A daemon the run started itself is the run's child: the host knows nothing of its death.
    auto started = std::find(m_started.begin(), m_started.end(), pid);
    bool ours = started != m_started.end();
    ::kill(pid, signal);
    if (ours) {
      ::waitpid(pid, nullptr, 0);
      m_started.erase(started);
    }
    ASSERT_TRUE(scenario::WaitFor([&] { return ::kill(pid, 0) != 0 || Daemon() != pid; }, 60));
    // The host starts a daemon of its own that died again; one stopped on purpose, or the run's
    // own, is started here.
    if (signal == SIGTERM || ours) StartDaemonOurselves();
    ASSERT_TRUE(scenario::WaitFor([&] { return Daemon() != 0 && Daemon() != pid; }, 60)) << "no daemon came back";
    m_daemon = Daemon();
    m_baseRSS = 0;
    ASSERT_TRUE(DaemonAnswers());
  } else if (i_op == "restart-host") {
    CloseHeld();
    EXPECT_EQ(m_root.Stop(), 0);
    ASSERT_TRUE(m_root.Start(Rate()));
    platform::hostlink::Disconnect();
    ASSERT_TRUE(scenario::WaitFor([&] { return Daemon() != 0; }, 60));
    m_daemon = Daemon();
    m_baseRSS = 0;
    ASSERT_TRUE(DaemonAnswers());
  } else if (i_op == "unplug") {
    CloseHeld();
    ASSERT_EQ(m_root.Ctl({"unplug"}).status, 0);
    ASSERT_EQ(m_root.Ctl({"replug", "--after", "5"}).status, 0);
    ASSERT_TRUE(WaitForVolume());
  } else if (i_op == "desktop") {
    int slot = PickDiscWithFile(io_random, true);
    if (slot < 0) return;
    *o_what += " slot " + std::to_string(slot);
    scenario::Output out = Shelvonx({"mount-desktop", k_guid, std::to_string(slot + 1)});
    EXPECT_EQ(out.status, 0) << out.out;
    const Disc& disc = m_discs.at(slot);
    EXPECT_EQ(scenario::ReadText(m_root.Path() + "/Volumes/" + disc.name + "/" + disc.file), FileBytes(disc.name, disc.size));
    // The user unmounts it again; the disc goes back once idle. The next steps start from there:
    // until then the changer volume answers that disc's entry with an I/O error (left as it is).
    EXPECT_EQ(m_root.Ctl({"unmount", "/Volumes/" + disc.name}).status, 0);
    EXPECT_TRUE(scenario::WaitFor(
        [&] {
          for (const auto& [drive, held] : HostDrives(m_root))
            if (held == std::to_string(slot)) return false;
          return true;
        },
        120))
        << m_root.Ctl({"drives"}).out;
  } else if (i_op == "maintenance") {
    if (!m_discs.count(1) || m_heldSlot == 1) return;
    CloseHeld();
    std::string volume = scenario::ChangerVolume(m_root);
    if (!volume.empty()) {
      EXPECT_EQ(m_root.Ctl({"unmount", volume}).status, 0);
    }
    scenario::Output out = Shelvonx({"maintenance", "--wait", "--timeout", k_waitSeconds, k_guid, "2"});
    EXPECT_EQ(out.status, 0) << out.out;
    scenario::Output back = Shelvonx({"mount-changer", "--wait", "--timeout", k_waitSeconds, k_guid});
    EXPECT_EQ(back.status, 0) << back.out;
  } else if (i_op == "idle") {
    CloseHeld();
  } else {
    FAIL() << "no operation " << i_op;
  }
}

void RandomOps::CheckInvariants(bool i_idle) {
  // The daemon the run expects is the one that answers: none died on its own.
  pid_t daemon = Daemon();
  ASSERT_EQ(daemon, m_daemon) << "the daemon died or another started; console:\n"
                              << scenario::ReadText(m_root.Path() + "/var/log/console.log");
  ASSERT_TRUE(DaemonAnswers());

  // No disc in two places: the drives and the slots agree, and no two drives hold one slot.
  // Read between two equal slot tables, so that a robot move in between does not show as a fault.
  std::string slotText;
  std::map<int, SlotRow> slots;
  std::map<int, std::string> drives;
  for (int attempt = 0; attempt < 10; ++attempt) {
    slotText = m_root.Ctl({"slots"}).out;
    drives = HostDrives(m_root);
    if (m_root.Ctl({"slots"}).out == slotText) break;
  }
  slots = ParseSlots(slotText);
  std::set<std::string> held;
  for (const auto& [drive, slot] : drives) {
    if (slot == "-") continue;
    EXPECT_TRUE(held.insert(slot).second) << "slot " << slot << " in two drives\n" << m_root.Ctl({"drives"}).out;
    EXPECT_EQ(slots[std::stoi(slot)].drive, std::to_string(drive)) << slotText << m_root.Ctl({"drives"}).out;
  }
  for (int slot = 0; slot < k_slots; ++slot)
    EXPECT_EQ(slots[slot].media != "empty", m_discs.count(slot) == 1) << "slot " << slot << "\n" << slotText;

  scenario::Output verify =
      scenario::RunProgram({m_root.Path() + "/usr/sbin/cnidverify", "/Library/Changers/" + k_guid}, m_root.Path());
  EXPECT_EQ(verify.status, 0) << verify.out;

  // Memory and descriptors stay bounded: measured against the daemon's own first idle figures.
  long rss = ProcStatus(daemon, "VmRSS"), fds = OpenDescriptors(daemon);
  if (m_baseRSS == 0 && i_idle) {
    m_baseRSS = rss;
    m_baseFds = fds;
  } else if (m_baseRSS > 0) {
    EXPECT_LE(rss, m_baseRSS * 2 + k_rssSlackKB) << "kB resident, from " << m_baseRSS;
    EXPECT_LE(fds, m_baseFds + 32) << "descriptors, from " << m_baseFds;
  }

  if (!i_idle) return;
  // Once idle: every drive empty, and every full slot's media info file names its disc.
  EXPECT_TRUE(Idle()) << m_root.Ctl({"drives"}).out;
  for (const auto& [slot, disc] : m_discs) {
    std::optional<std::vector<std::string>> names = RecordedNames(m_root, slot);
    ASSERT_TRUE(names.has_value()) << "no media info file for slot " << slot;
    EXPECT_EQ(*names, std::vector<std::string>{disc.name.empty() ? k_unidentified : disc.name}) << "slot " << slot;
  }
  for (int slot = 0; slot < k_slots; ++slot)
    if (!m_discs.count(slot)) {
      EXPECT_FALSE(RecordedNames(m_root, slot).has_value()) << "a record of empty slot " << slot;
    }
}

TEST_P(RandomOps, EveryStepKeepsTheInvariants) {
  const unsigned seed = GetParam();
  const int steps = EnvInt("SHELVONX_STEPS", 24);
  std::printf("random operations: seed %u, %d steps, clock at %gx (replay: SHELVONX_SEED=%u SHELVONX_RANDOM_OPS_RATE=%g)\n",
              seed, steps, Rate(), seed, Rate());
  std::mt19937 random(seed);

  ASSERT_TRUE(scenario::WaitFor([&] { return Daemon() != 0; }, 60));
  m_daemon = Daemon();
  ASSERT_TRUE(Idle()) << m_root.Ctl({"drives"}).out << m_root.Ctl({"slots"}).out << m_root.Ctl({"log", "-n", "60"}).out;
  ASSERT_TRUE(WaitForVolume());
  CheckInvariants(true);

  // Weighted: the common things users do come up most.
  std::vector<std::pair<std::string, int>> ops = {
      {"read", 6}, {"hold", 2}, {"release", 2}, {"command", 4}, {"passive-probes", 1}, {"identify", 2},
      {"unload", 1}, {"insert", 1}, {"format", 1}, {"rename", 1}, {"knob", 2}, {"kill-daemon", 1}, {"idle", 2},
  };
  if (PendingOn("unplug")) ops.push_back({"unplug", 1});
  if (PendingOn("desktop")) ops.push_back({"desktop", 1});
  if (PendingOn("maintenance")) ops.push_back({"maintenance", 1});
  ops.push_back({"restart-host", 1});
  int total = 0;
  for (const auto& op : ops) total += op.second;

  bool changed = false;  // the changer's discs differ from its description
  for (int step = 1; step <= steps && !HasFailure(); ++step) {
    int pick = static_cast<int>(random() % static_cast<unsigned>(total));
    std::string op;
    for (const auto& [name, weight] : ops) {
      if (pick < weight) {
        op = name;
        break;
      }
      pick -= weight;
    }
    if (op == "kill-daemon" && m_heldSlot >= 0 && !PendingOn("kill-holding")) op = "release";
    if (op == "restart-host" && changed && !PendingOn("host-restart-changed")) op = "idle";
    if (op == "unload" || op == "insert" || op == "format") changed = true;
    std::string what;
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + op);
    RunStep(op, random, &what);
    std::printf("seed %u step %d: %s\n", seed, step, what.c_str());
    std::fflush(stdout);
    if (!HasFailure()) CheckInvariants(op == "idle");
    if (HasFailure()) {
      std::printf("%s", m_root.Ctl({"log", "-n", "60"}).out.c_str());
      std::printf("FAILED at seed %u step %d (%s); replay: SHELVONX_SEED=%u\n", seed, step, what.c_str(), seed);
    }
  }
  if (!HasFailure()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " at the end");
    CloseHeld();
    CheckInvariants(true);
  }
  // The whole log outlives the root for a replay's reader.
  if (const char* copyP = std::getenv("SHELVONX_LOG_COPY"); HasFailure() && copyP != nullptr && *copyP != '\0') {
    std::error_code ec;
    std::filesystem::copy_file(m_root.Path() + "/var/log/system.log", copyP,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomOps, ::testing::ValuesIn(Seeds()),
                         [](const ::testing::TestParamInfo<unsigned>& i_info) { return "seed" + std::to_string(i_info.param); });

}  // namespace
