// The client library against a scripted stand-in daemon (FakeDiscwarden) in a temporary root:
// the changer list and its malformed replies, the request records the wrappers build, the waits
// for formats and loads with their give-up counts, and a refusal told apart from a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DiscwardenClient.h"
#include "StandInDaemon.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "platform/SysRoot.h"

namespace {

constexpr UInt64 k_guid = 0x00A0B1C2D3E4F501ULL;
const std::string k_guidHex = "01f5e4d3c2b1a000";  // as the bytes go, host order

// The library's calls may run on several threads, so captured lines are appended under this lock.
std::mutex g_logMutex;
std::vector<std::string> g_log;

// Installed with SetDiscwardenClientLog; each message is formatted into 1024 bytes (vsnprintf cuts
// longer ones) and kept in arrival order.
__attribute__((format(printf, 1, 0))) void CaptureLog(const char* i_formatP, va_list i_args) {
  char text[1024];
  vsnprintf(text, sizeof text, i_formatP, i_args);
  std::lock_guard lock(g_logMutex);
  g_log.push_back(text);
}

// Hands back the lines logged so far and empties the list, so each check sees only what the calls
// since the last take logged.
std::vector<std::string> TakeLog() {
  std::lock_guard lock(g_logMutex);
  return std::exchange(g_log, {});
}

// A mutable dictionary of SInt64 numbers keyed by CFStrings, owned by the returned CFRef; the
// dictionary retains each key and number, so their own CFRefs may release them at the end of each
// pass.
CFRef<CFMutableDictionaryRef> Dict(std::initializer_list<std::pair<const char*, SInt64>> i_numbers) {
  CFRef<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : i_numbers) {
    CFRef<CFStringRef> keyRef(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
    CFDictionarySetValue(dict.get(), keyRef.get(), number.get());
  }
  return dict;
}

class ClientLib : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "clientlib-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern then holds the folder's real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    std::filesystem::create_directories(m_root + "/var/run");
    std::filesystem::create_directories(m_root + "/var/log");
    ::setenv("SHELVONX_SYSROOT", m_root.c_str(), 1);
    // The platform reads the root once; without the reset the new SHELVONX_SYSROOT would not be
    // seen.
    platform::ResetSysRoot();
    // The waits' pauses of 1 and 3 seconds pass in milliseconds.
    platform::clock::UseScaled(1000);
    m_fake.emplace(m_root + "/requests");
    SetDiscwardenClientLog(CaptureLog);
    // Drops whatever was logged before this test began.
    TakeLog();
  }
  void TearDown() override {
    m_fake.reset();
    SetDiscwardenClientLog(nullptr);
    platform::clock::UseRootClock();
    ::unsetenv("SHELVONX_SYSROOT");
    platform::ResetSysRoot();
    std::filesystem::remove_all(m_root);
  }
  void StartFake(const std::vector<std::string>& i_script) { m_fake->Start(i_script); }
  std::vector<std::string> Requests() const { return m_fake->Requests(); }
  std::string m_root;
  std::optional<StandInDaemon> m_fake;
};

// The daemon is looked up once and its port kept; a daemon started again (another pid) is
// found again, and a daemon that is gone is reported as not running.
TEST_F(ClientLib, ADaemonStartedAgainIsFoundAgainAndOneThatIsGoneIsNot) {
  // -1 for no reply, -2 for a reply not 4 bytes long, else the version; the script's 06010000 is
  // 0x106 = 262 in host order, and 07010000 is 263.
  auto version = [] {
    CFDataRef replyRef = nullptr;
    if (!SendCommandToDiscwarden(k_getVersionCmd, nullptr, &replyRef) || replyRef == nullptr) return -1L;
    CFRef<CFDataRef> reply(replyRef);
    UInt32 value = 0;
    if (CFDataGetLength(reply.get()) != sizeof value) return -2L;
    memcpy(&value, CFDataGetBytePtr(reply.get()), sizeof value);
    return static_cast<long>(value);
  };
  StartFake({"gver=06010000", "gver=06010000"});
  EXPECT_EQ(version(), 262);
  EXPECT_EQ(version(), 262);
  // Killed outright; the next call answered with 263 shows the new process was found rather than
  // the old port reused.
  m_fake->Stop(SIGKILL);
  StartFake({"gver=07010000"});
  EXPECT_EQ(version(), 263);
  m_fake->Stop(SIGKILL);
  EXPECT_EQ(version(), -1);
  pid_t pid = 0;
  EXPECT_FALSE(GetDiscwardenPID(&pid));
}

// The port kept from one command to the next belongs to its system root: a command under
// another root goes to that root's daemon, even while the first daemon still serves.
TEST_F(ClientLib, TheKeptPortStaysWithItsRoot) {
  StartFake({"gver=06010000", "gver=06010000"});
  auto versionSent = [] {
    CFDataRef replyRef = nullptr;
    bool sent = SendCommandToDiscwarden(k_getVersionCmd, nullptr, &replyRef) && replyRef != nullptr;
    if (replyRef != nullptr) CFRelease(replyRef);
    return sent;
  };
  ASSERT_TRUE(versionSent());
  std::string other = m_root + "/other";
  std::filesystem::create_directories(other + "/var/run");
  ::setenv("SHELVONX_SYSROOT", other.c_str(), 1);
  platform::ResetSysRoot();
  {
    StandInDaemon second(other + "/requests");
    second.Start({"gver=07010000"});
    EXPECT_TRUE(versionSent());
    // A recorded request is its command, a space and the hex of its data; gver sends no data.
    EXPECT_EQ(second.Requests(), std::vector<std::string>{"gver "});
  }
  ::setenv("SHELVONX_SYSROOT", m_root.c_str(), 1);
  platform::ResetSysRoot();
  EXPECT_TRUE(versionSent());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"gver ", "gver "}));
}

TEST_F(ClientLib, ChangerListAllOrNothingAndItsMalformedReplies) {
  // Replies in turn: 12 bytes (not a whole number of 8-byte GUIDs), an empty list, one GUID, then
  // a gtcd with no usable data.
  StartFake({"gtgl=0102030405060708090a0b0c", "gtgl=", "gtgl=" + k_guidHex, "gtcd=-"});
  UInt64 guids[4];
  // Starts at 99 to show a failed list sets the count to 0.
  UInt32 count = 99;
  EXPECT_FALSE(GetChangerGUIDList(4, guids, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{
                           "GetChangerGUIDList: GUID list retrieved from Discwarden is not a multiple of sizeof(GUID).\n"});

  CFArrayRef listRef = nullptr;
  ASSERT_TRUE(GetChangerList(&listRef)) << "no idle changer is an empty list";
  CFRef<CFArrayRef> list(listRef);
  EXPECT_EQ(CFArrayGetCount(list.get()), 0);

  // One changer whose data fails fails the whole list and leaves the out reference null.
  EXPECT_FALSE(GetChangerList(&listRef));
  EXPECT_EQ(listRef, nullptr);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "GetInfoForChangerGUID: unable to get CFData byte pointer for changer data.\n",
                           "GetChangerList: unable to get changer information for changer GUID 00A0B1C2D3E4F501.\n"}));
}

TEST_F(ClientLib, ChangerDataBecomesItsDictionaryAndAnOffsetOutsideTheReplyFailsIt) {
  // Builds a gtcd reply: the 64-byte head, then the seven strings with their NULs; each offset is
  // 64 plus the tail so far, so "disk4" sits at 64 and "Brennix E40S" at 70.
  ChangerClientChangerData head{};
  head.m_changerGUID = k_guid;
  head.m_mountState = 1;
  head.m_numDataTransferElems = 2;
  head.m_numStorageElems = 40;
  head.m_numEmptyStorageElems = 7;
  const char* strings[7] = {"disk4", "Brennix E40S", "Shelf", "/Volumes/Shelf", "/L", "/L/Discs", "/L/Root"};
  UInt32* offsets[7] = {&head.m_deviceIdOffset,       &head.m_changerTypeOffset,        &head.m_changerNameOffset,
                        &head.m_changerMountPathOffset, &head.m_changerDirPathOffset, &head.m_changerMediaDirPathOffset,
                        &head.m_changerDevicesDirPathOffset};
  std::string tail;
  for (size_t i = 0; i < 7; ++i) {
    *offsets[i] = static_cast<UInt32>(sizeof head + tail.size());
    tail += std::string(strings[i]) + '\0';
  }
  head.m_doPassiveMediaProbes = 1;
  std::string reply = std::string(reinterpret_cast<const char*>(&head), sizeof head) + tail;
  CFMutableDictionaryRef dictRef = nullptr;
  ASSERT_TRUE(GetChangerDataAsDict(reinterpret_cast<const UInt8*>(reply.data()), reply.size(), &dictRef));
  CFRef<CFMutableDictionaryRef> dict(dictRef);
  // GUID, mount state, three element counts, seven strings and two flags.
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 14);
  SInt64 guid = 0;
  ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dict.get(), CFSTR("Changer GUID"))),
                               kCFNumberSInt64Type, &guid));
  EXPECT_EQ(static_cast<UInt64>(guid), k_guid);
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(CFDictionaryGetValue(dict.get(), CFSTR("Mount State")))),
            kCFNumberSInt32Type);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(dict.get(), CFSTR("Changer Mount Path")), CFSTR("/Volumes/Shelf")));
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("Dont Auto Mount File System")), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("Do Passive Media Probes")), kCFBooleanTrue);

  // Each case puts one bad offset into a copy of the good head through a pointer to its member.
  struct Case {
    const char* what;
    UInt32 ChangerClientChangerData::*field;
    UInt32 offset;
    std::string line;
  } cases[] = {
      {"past the end", &ChangerClientChangerData::m_changerNameOffset, 5000,
       "GetChangerDataAsDict: unable to save the changer name string into the changer dictionary.\n"},
      {"inside the head", &ChangerClientChangerData::m_deviceIdOffset, 8,
       "GetChangerDataAsDict: unable to save the device id string into the changer dictionary.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangerClientChangerData bad = head;
    bad.*c.field = c.offset;
    std::string badReply = std::string(reinterpret_cast<const char*>(&bad), sizeof bad) + tail;
    EXPECT_FALSE(GetChangerDataAsDict(reinterpret_cast<const UInt8*>(badReply.data()), badReply.size(), &dictRef));
    EXPECT_EQ(dictRef, nullptr);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{c.line});
  }
  // A last string without its NUL runs past the reply: refused too.
  std::string cut = reply.substr(0, reply.size() - 1);
  EXPECT_FALSE(GetChangerDataAsDict(reinterpret_cast<const UInt8*>(cut.data()), cut.size(), &dictRef));
}

TEST_F(ClientLib, DiscWrappersCountSlotsFromOneAndTheDaemonFromZero) {
  // Only stco is scripted, with k_commandNotPermittedReply's four bytes in host order; the other
  // commands have no scripted reply and still succeed.
  StartFake({"stco=4d525045"});
  CFRef<CFMutableDictionaryRef> changer = Dict({{"Changer GUID", static_cast<SInt64>(k_guid)}});
  EXPECT_TRUE(IssueUnloadDisc(changer.get(), Dict({{"Storage Element", 1}}).get()));
  CFRef<CFMutableArrayRef> discs(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(discs.get(), Dict({{"Storage Element", 1}}).get());
  CFArrayAppendValue(discs.get(), Dict({{"Storage Element", 3}}).get());
  EXPECT_TRUE(IssueIdentifyDisc(changer.get(), discs.get()));
  EXPECT_TRUE(IssueRenameChanger(changer.get(), CFSTR("Shelf")));
  EXPECT_FALSE(DiscwardenRefusedLastCommand());
  // The daemon's refusal is told apart from a failure.
  EXPECT_FALSE(IssueSetChangerOpts(changer.get(), true, false));
  EXPECT_TRUE(DiscwardenRefusedLastCommand());
  // Slots 1 and 3 go out as 0 and 2; rnmc's name offset 0x10 is the 16-byte record, followed by
  // "Shelf" and its NUL.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "udnm " + k_guidHex + "00000000" + "00000000",
                            "idnt " + k_guidHex + "00000000" + "00000000" + k_guidHex + "02000000" + "00000000",
                            "rnmc " + k_guidHex + "10000000" + "00000000" + "5368656c6600",
                            "stco " + k_guidHex + "01000000" + "00000000",
                        }));
  // A slot that does not count from 1 is refused before anything is sent.
  TakeLog();
  // Slot 0 cannot become a slot counted from 0, so nothing is sent: the count stays 4.
  EXPECT_FALSE(IssueUnloadDisc(changer.get(), Dict({{"Storage Element", 0}}).get()));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"IssueUnloadDisc: unable to get the storage element as a UInt16.\n"});
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(ClientLib, FormatWaitEndsOnAStatusAndGivesUpAfterSixteenFailuresInARow) {
  // The first two entries answer the two fmtn commands; the rest answer the polls.
  std::vector<std::string> script = {"fmtn=-", "fmtn=-"};
  // First format: 15 failed queries, a "running", 15 more, then "failed".
  for (int i = 0; i < 15; ++i) script.push_back("fmdn=-");
  script.push_back("fmdn=00000000");
  for (int i = 0; i < 15; ++i) script.push_back("fmdn=-");
  script.push_back("fmdn=02000000");
  // Second format: 16 failed queries in a row.
  for (int i = 0; i < 16; ++i) script.push_back("fmdn=-");
  StartFake(script);
  CFRef<CFMutableDictionaryRef> changer = Dict({{"Changer GUID", static_cast<SInt64>(k_guid)}});
  CFRef<CFMutableDictionaryRef> disc = Dict({{"Storage Element", 5}, {"Device Number", 1}});
  bool formatSucceeded = true;
  EXPECT_TRUE(IssueFormatDisc(changer.get(), disc.get(), CFSTR("DVD-RAM"), true, &formatSucceeded));
  EXPECT_FALSE(formatSucceeded) << "status 2 is a format that failed";
  std::vector<std::string> requests = Requests();
  // 1 fmtn plus 15 + 1 + 15 + 1 fmdn polls: the "running" reply breaks the run of failures, so
  // neither run of 15 reaches 16.
  ASSERT_EQ(requests.size(), 33u);
  // GUID, slot 5 sent as 4, device 1, append flag 1, name offset 0x18 (the 24-byte record), then
  // "DVD-RAM" and its NUL.
  std::string request = k_guidHex + "04000000" + "01000000" + "01000000" + "18000000" + "4456442d52414d00";
  EXPECT_EQ(requests[0], "fmtn " + request);
  EXPECT_EQ(requests[32], "fmdn " + request) << "the poll sends the format's request again";
  TakeLog();

  formatSucceeded = true;
  EXPECT_FALSE(IssueFormatDisc(changer.get(), disc.get(), CFSTR("DVD-RAM"), true, &formatSucceeded));
  EXPECT_FALSE(formatSucceeded);
  std::vector<std::string> log = TakeLog();
  // 16 failed polls, the give-up line and IssueFormatDisc's own line.
  ASSERT_EQ(log.size(), 18u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "WaitForFormattingCompletion: unable to ask discwarden if it is done formatting.\n"), 16);
  EXPECT_EQ(log[16], "WaitForFormattingCompletion: too many contiguous failures trying to contact Discwarden.\n");
  EXPECT_EQ(log[17], "IssueFormatDisc: unable to wait for formatting completion.\n");
}

TEST_F(ClientLib, LoadQueryGivesUpAfterElevenFailuresAboutTenSecondsLater) {
  // Slow enough that the look-ups between the pauses add little to the ten seconds.
  platform::clock::UseScaled(20);
  UInt32 isDone = 7;
  double start = platform::clock::Now();
  EXPECT_FALSE(CheckForDiscLoadComplete(&isDone));
  double waited = platform::clock::Now() - start;
  EXPECT_GE(waited, 10.0);
  EXPECT_LT(waited, 14.0);
  // One line for each of the 11 failed attempts.
  EXPECT_EQ(TakeLog(), std::vector<std::string>(11, "CheckForDiscLoadComplete: unable to ask discwarden if it is done loading discs.\n"));
  EXPECT_FALSE(WaitForDiscLoadCompletion());

  platform::clock::UseScaled(1000);
  // Running, one failed query, then done: three queries, and the lone failure is logged without
  // ending the wait.
  StartFake({"ldad=00000000", "ldad=-", "ldad=01000000"});
  TakeLog();
  EXPECT_TRUE(WaitForDiscLoadCompletion());
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"CheckForDiscLoadComplete: unable to ask discwarden if it is done loading discs.\n"});
}

}  // namespace
