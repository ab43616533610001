// The daemon on its own with the demo changer, as processes at an accelerated clock: every slot
// identified and every disc back in its slot, a restart that probes only what changed, and a
// daemon killed again and again while it works.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "Scenario.h"
#include "platform/CFRef.h"
#include "platform/PlistCodec.h"

namespace {

using scenario::Root;

const std::string kDemo = scenario::kSource + "/simhost/examples/demo-changer.plist";
const std::string kGUID = "0050C2D0E1F20A01";
constexpr double kRate = 50;
// The demo's discs that cannot be identified: four blank, one unreadable.
const std::set<int> kBlankOrUnreadable = {5, 9, 12, 24, 29};

std::string ChangerDir(const Root& root) { return root.Path() + "/Library/Changers/" + kGUID; }

// The slots that hold a disc, from the host's own view.
std::set<int> OccupiedSlots(const Root& root) {
  std::istringstream in(root.Ctl({"slots"}).out);
  std::set<int> slots;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int slot = -1;
    std::string media;
    if (fields >> slot >> media && media != "empty") slots.insert(slot);
  }
  return slots;
}

// The slots with a media info file.
std::set<int> RecordedSlots(const Root& root) {
  std::set<int> slots;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ChangerDir(root) + "/Discs", ec)) {
    std::string name = e.path().filename().string();
    if (name.size() == 11 && name.substr(5) == ".plist") slots.insert(std::stoi(name.substr(0, 5)));
  }
  return slots;
}

// The slots recorded as holding a disc that could not be identified.
std::set<int> UnidentifiedSlots(const Root& root) {
  std::set<int> slots;
  for (int slot : RecordedSlots(root)) {
    char name[16];
    std::snprintf(name, sizeof name, "/%05d.plist", slot);
    std::ifstream in(ChangerDir(root) + "/Discs" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("<string>&lt;&lt; UNIDENTIFIED DISC &gt;&gt;") != std::string::npos) slots.insert(slot);
  }
  return slots;
}

bool DrivesEmpty(const Root& root) {
  std::istringstream in(root.Ctl({"drives"}).out);
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int drive = -1;
    std::string features, slot;
    if (!(fields >> drive >> features >> slot)) continue;
    ++rows;
    if (slot != "-") return false;
  }
  return rows > 0;
}

// Once idle, the changer volume is the only mount: no disc is left mounted.
// The changer volume, mounted by the one running daemon (not a killed one's that nobody serves).
bool OnlyTheChangerVolumeIsMounted(const Root& root) {
  std::vector<scenario::Mount> mounts = scenario::Mounts(root);
  std::vector<pid_t> daemons = scenario::Daemons();
  return mounts.size() == 1 && mounts[0].point == "/Volumes/Brennix E40" && mounts[0].type == "TChangerFS" &&
         daemons.size() == 1 && mounts[0].owner == daemons[0];
}

// Every disc identified and back in its slot.
bool Settled(const Root& root) {
  std::set<int> occupied = OccupiedSlots(root);
  return !occupied.empty() && RecordedSlots(root) == occupied && DrivesEmpty(root);
}

bool ParsesAsPlist(const std::filesystem::path& path, std::string* o_why) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CFRef<CFPropertyListRef> plist(platform::plist::Decode(bytes.data(), bytes.size(), 0, o_why));
  return static_cast<bool>(plist);
}

// The storage elements the robot put into a drive, from the host's log texts from `from` on.
std::vector<int> Loads(const Root& root, size_t from = 0) {
  std::vector<std::string> texts = scenario::LogTexts(root, "simhostd");
  const std::string prefix = "changer " + kGUID + ": storage element ";
  std::vector<int> loads;
  for (size_t i = from; i < texts.size(); ++i)
    if (texts[i].rfind(prefix, 0) == 0 && texts[i].find(" loaded into drive ") != std::string::npos)
      loads.push_back(std::stoi(texts[i].substr(prefix.size())));
  return loads;
}

// The daemon's lines that report a failure.
std::vector<std::string> FailureLines(const Root& root) {
  std::vector<std::string> failures;
  for (const std::string& text : scenario::LogTexts(root, "Discwarden"))
    if (text.find("unable") != std::string::npos || text.find("error") != std::string::npos ||
        text.find("fail") != std::string::npos)
      failures.push_back(text);
  return failures;
}

void StopDaemons() {
  for (pid_t pid : scenario::Daemons()) ::kill(pid, SIGTERM);
  ASSERT_TRUE(scenario::WaitFor([] { return scenario::Daemons().empty(); }));
}

class DiscCyclingScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_root.Ctl({"add-changer", kDemo, "--at-start"}).status, 0);
    scenario::UseRoot(m_root);
    ASSERT_TRUE(m_root.Start(kRate));
  }
  void TearDown() override {
    m_root.Stop();
    // The daemons this test started end with their host.
    for (pid_t pid : m_started) ::waitpid(pid, nullptr, 0);
    platform::hostlink::Disconnect();
  }
  void Restart() {
    pid_t pid = scenario::StartDaemon(m_root);
    ASSERT_GT(pid, 0);
    m_started.push_back(pid);
  }
  void KillWhileIdentifying(int rounds, int killsPerRound);
  void KillAndAwaitTheHostsRestart();
  void ExpectStoreSound() {
    std::string why;
    EXPECT_TRUE(ParsesAsPlist(ChangerDir(m_root) + "/Info.plist", &why)) << why;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ChangerDir(m_root) + "/Discs", ec))
      EXPECT_TRUE(ParsesAsPlist(e.path(), &why)) << e.path() << ": " << why;
    scenario::Output verify =
        scenario::RunProgram({m_root.Path() + "/usr/sbin/cnidverify", "/Library/Changers/" + kGUID}, m_root.Path());
    EXPECT_EQ(verify.status, 0) << verify.out;
  }

  Root m_root;
  std::vector<pid_t> m_started;
};

TEST_F(DiscCyclingScenario, EveryDiscIsIdentifiedAndReturnedAndARestartProbesOnlyWhatChanged) {
  ASSERT_TRUE(scenario::WaitFor([&] { return Settled(m_root); }, 300))
      << "recorded " << RecordedSlots(m_root).size() << " of " << OccupiedSlots(m_root).size() << "\n"
      << m_root.Ctl({"drives"}).out;
  ExpectStoreSound();
  EXPECT_EQ(UnidentifiedSlots(m_root), kBlankOrUnreadable);
  // Each disc went into a drive once.
  std::vector<int> loads = Loads(m_root);
  std::set<int> loaded(loads.begin(), loads.end());
  EXPECT_EQ(loads.size(), loaded.size());
  EXPECT_EQ(loaded, OccupiedSlots(m_root));
  // Device files for what could be mounted, volume tags written to the changer.
  std::error_code ec;
  EXPECT_GT(std::distance(std::filesystem::directory_iterator(ChangerDir(m_root) + "/Root", ec),
                          std::filesystem::directory_iterator()),
            20);
  EXPECT_NE(m_root.Ctl({"slots"}).out.find("tag \"Photos 2003"), std::string::npos) << m_root.Ctl({"slots"}).out;
  // Nothing failed but the bundle whose utility this system never installs: its entry is
  // dropped and the daemon goes on.
  EXPECT_EQ(FailureLines(m_root),
            std::vector<std::string>{"CreateFSMatchingArray: unable to CreateUtilPath for util "
                                     "/System/Library/Filesystems/ufs.fs/utilPath 0 (err = 2)."});

  // Stopped (a clean end: the host leaves it ended); one disc taken out and one put in; started again.
  StopDaemons();
  ASSERT_EQ(m_root.Ctl({"remove", "--slot", "0"}).status, 0);
  ASSERT_EQ(m_root.Ctl({"insert", "--slot", "39", "--type", "DVD-ROM", "--fs", "hfs", "--name", "New Arrival"}).status, 0);
  size_t mark = scenario::LogTexts(m_root, "simhostd").size();
  Restart();
  ASSERT_TRUE(scenario::WaitFor([&] { return Settled(m_root); }, 120)) << m_root.Ctl({"drives"}).out;
  EXPECT_EQ(Loads(m_root, mark), std::vector<int>{39});
  EXPECT_FALSE(std::filesystem::exists(ChangerDir(m_root) + "/Discs/00000.plist"));
  EXPECT_EQ(UnidentifiedSlots(m_root), kBlankOrUnreadable);
  EXPECT_TRUE(scenario::WaitFor([&] { return OnlyTheChangerVolumeIsMounted(m_root); }, 60))
      << m_root.Ctl({"mounts"}).out;
  ExpectStoreSound();
}

// Killed outright at random moments while it identifies the changer: the host starts it again
// each time (never a second one), the store stays readable, no disc is stranded in a drive, and
// the work gets done. A round is one identification pass with one kill at a random moment of it;
// each round must end with every slot recorded and every drive empty within its deadline.
// SHELVONX_SEED replays a run; the seed is printed first.
void DiscCyclingScenario::KillWhileIdentifying(int rounds, int killsPerRound) {
  unsigned seed = std::random_device()();
  if (const char* given = ::getenv("SHELVONX_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  std::cout << "seed " << seed << " (SHELVONX_SEED=" << seed << " replays it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(50, 700);  // ms of real time: 2.5 to 35 s of the clock
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      // A new pass: a few slots forgotten, and the daemon started again to find them.
      std::set<int> slots = RecordedSlots(m_root);
      std::vector<int> recorded(slots.begin(), slots.end());
      std::shuffle(recorded.begin(), recorded.end(), random);
      for (size_t i = 0; i < recorded.size() && i < 6; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/%05d.plist", recorded[i]);
        std::filesystem::remove(ChangerDir(m_root) + "/Discs" + name);
      }
      ASSERT_NO_FATAL_FAILURE(KillAndAwaitTheHostsRestart());
    }
    for (int kill = 0; kill < killsPerRound; ++kill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      ASSERT_NO_FATAL_FAILURE(KillAndAwaitTheHostsRestart());
    }
    // The first pass identifies every disc; later ones a few.
    double deadline = round == 0 ? 300 : 90;
    ASSERT_TRUE(scenario::WaitFor([&] { return Settled(m_root); }, deadline))
        << "seed " << seed << ", round " << round << ": recorded " << RecordedSlots(m_root).size() << " of "
        << OccupiedSlots(m_root).size() << "\n"
        << m_root.Ctl({"drives"}).out << m_root.Ctl({"log", "-n", "80"}).out;
  }
  ExpectStoreSound();
  // Identified as well as without the kills; every disc in its own slot, no disc left mounted.
  EXPECT_EQ(UnidentifiedSlots(m_root), kBlankOrUnreadable);
  EXPECT_EQ(OccupiedSlots(m_root).size(), 33u);
  // No disc is left mounted, and the last daemon has its changer volume.
  EXPECT_TRUE(scenario::WaitFor([&] { return OnlyTheChangerVolumeIsMounted(m_root); }, 60))
      << m_root.Ctl({"mounts"}).out << m_root.Ctl({"log", "-n", "80"}).out;
}

// kill -9, and the host brings the daemon back after its back-off, saying so.
void DiscCyclingScenario::KillAndAwaitTheHostsRestart() {
  std::vector<pid_t> daemons = scenario::SettledDaemons(60);
  ASSERT_EQ(daemons.size(), 1u) << daemons.size() << " daemons";
  pid_t killed = daemons[0];
  size_t mark = scenario::LogTexts(m_root, "simhostd").size();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(scenario::WaitFor([&] {
    std::vector<pid_t> now = scenario::Daemons();
    return now.size() == 1 && now[0] != killed;
  })) << "the host did not start the daemon again";
  std::vector<std::string> texts = scenario::LogTexts(m_root, "simhostd");
  texts.erase(texts.begin(), texts.begin() + static_cast<long>(std::min(mark, texts.size())));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Discwarden [" + std::to_string(killed) + "] ended with status 137"),
            texts.end());
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.rfind("starting Discwarden again in ", 0) == 0; }),
            texts.end());
  EXPECT_TRUE(scenario::WaitFor([] { return scenario::Daemons().size() == 1; })) << "never two daemons of one root";
}

TEST_F(DiscCyclingScenario, KilledTwentyTimesWhileIdentifyingTheDaemonStillFinishesSoundly) { KillWhileIdentifying(1, 20); }

// Rounds of one kill each; SHELVONX_KILL_ROUNDS sets how many (scripts/kill-rounds.sh runs 50).
TEST_F(DiscCyclingScenario, EveryRoundOfAKillWhileIdentifyingEndsWithEverySlotRecordedAndEveryDriveEmpty) {
  int rounds = 3;
  if (const char* given = ::getenv("SHELVONX_KILL_ROUNDS")) rounds = std::max(1, std::atoi(given));
  KillWhileIdentifying(rounds, 1);
}

// The long run: SHELVONX_LONG_SCENARIOS=1.
TEST_F(DiscCyclingScenario, KilledAHundredTimesWhileIdentifyingTheDaemonStillFinishesSoundly) {
  if (!::getenv("SHELVONX_LONG_SCENARIOS")) GTEST_SKIP() << "a long run: set SHELVONX_LONG_SCENARIOS=1";
  KillWhileIdentifying(1, 100);
}

}  // namespace
