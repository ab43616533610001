// The daemon's command port with the daemon run as a process against a host served from this
// process: the pid file, the commands' edge cases as clients see them, two clients at once, a
// client that leaves in the middle of its request, and a user who may not change a changer, with
// and without polkit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "DiscwardenProtocol.h"
#include "HostFixture.h"
#include "PolkitWorld.h"
#include "StoreFixture.h"
#include "platform/BSD.h"
#include "platform/CFMessagePort.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"

namespace discwarden::test {
namespace {

constexpr UInt64 k_guid = 0x00A0B1C2D3E4F501ULL;

// The one changer's GUID, the GUID of the changer that small-changer.plist sets up; Hex(k_guid)
// gives its bytes in memory order, and the changer's folder name and log texts spell it as a
// number.
template <typename T>
std::string Hex(const T& i_value) {
  // Writes every byte of the object as two lowercase hex digits, in memory order. This is the raw
  // form that the sender program takes as request data. For example, a UInt32 262 on a
  // little-endian host gives "06010000", the version reply that the tests expect.
  std::string text;
  const auto* p = reinterpret_cast<const unsigned char*>(&i_value);
  for (size_t i = 0; i < sizeof i_value; ++i) {
    char byte[3];
    snprintf(byte, sizeof byte, "%02x", p[i]);
    text += byte;
  }
  return text;
}

std::string HexText(const std::string& i_text) {
  // Uses the same encoding as Hex for the bytes of a string, and keeps any NULs the caller built
  // into it. For example, std::string("disk42\0", 7) gives 14 hex digits that end in "00".
  std::string text;
  for (unsigned char c : i_text) {
    char byte[3];
    snprintf(byte, sizeof byte, "%02x", c);
    text += byte;
  }
  return text;
}

// Runs a program of the build (a host path) and returns its standard output.
std::string RunHostProgram(const std::vector<std::string>& i_argv) {
  int pipeFds[2];
  // If the pipe fails, the failure text is returned as the output, and no reply can ever equal it.
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // In the child, standard output becomes the write end of the pipe. Both original descriptors are
  // then closed, so only fd 1 keeps the pipe open.
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> args;
    // execv takes non-const char pointers. The strings in i_argv outlive the call because exec
    // either replaces the process or fails and the child exits.
    for (const auto& a : i_argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // If execv fails, the child leaves through _exit, which skips the test process's atexit
    // handlers. The parent then reads empty output.
    _exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file or an error, so the whole output of the program is collected, however
  // many reads it takes.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Each test runs the daemon as a separate process under the fixture's root m_root. Commands reach
// it through the sender program, so each one comes from a process of its own with its own
// credentials.
class CommandPortProcess : public simhost::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    InstallDaemonBundle(m_root);
    // Group admin has gid 80 and lists root. Later tests pass "--user 65534 80" to send as a
    // member of admin by primary group.
    WriteFile(m_root + "/etc/group", "wheel:*:0:root\nadmin:*:80:root\n");
    std::filesystem::create_directories(m_root + "/System/Library/Filesystems");
    WriteFile(m_root + "/System/Library/CoreServices/SystemVersion.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>ProductVersion</key>\n\t<string>10.3.9</string>\n</dict>\n</plist>\n");
    // Users other than root reach the ports folder.
    for (const std::string& dir : {m_root, m_root + "/var", m_root + "/var/run"}) ::chmod(dir.c_str(), 0755);
    // The daemon is started in the tests after this, so the published clock rate must be in place
    // before any test runs.
    ASSERT_TRUE(platform::clock::PublishRate(50));
    // The daemon has no polkit to ask unless a test gives it one.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_root + "/no-bus").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A test that has already reaped the daemon sets m_daemon to 0, so TearDown never kills or
    // waits on a pid that is gone.
    if (m_daemon > 0) {
      ::kill(m_daemon, SIGKILL);
      (void)bsd::WaitForProgram(m_daemon);
    }
    ClientFixture::TearDown();
  }

  // Starts the daemon and waits until its changer is idle (listed by gtgl) when it has one.
  void StartDaemon(bool i_withChanger) {
    // The example changer is added before the daemon starts, so the daemon finds it while starting
    // up.
    if (i_withChanger) AddExample("small-changer.plist");
    m_daemon = bsd::StartProgram(k_daemonPath, {"Discwarden"});
    ASSERT_GT(m_daemon, 0);
    // The port name carries the daemon's pid. The first test finds a file of the same name under
    // /var/run/ports.
    m_portName = "Discwarden-" + std::to_string(m_daemon);
    // The gtgl reply lists idle GUIDs as hex in 4-byte groups, so one GUID shows as two groups of
    // 8 digits. With no changer, the list is empty and the reply is just "reply".
    std::string idle = i_withChanger ? "reply " + Hex(k_guid).substr(0, 8) + " " + Hex(k_guid).substr(8) + "\n" : "reply\n";
    // Polls for up to 60 real seconds. On failure, the message shows one more gtgl reply.
    ASSERT_TRUE(WaitReal([&] { return Send("gtgl") == idle; }, 60)) << Send("gtgl");
  }

  // One command from a process of its own: "reply <hex>", "none" or "error N".
  std::string Send(const std::string& i_code, const std::string& i_hexData = "",
                   const std::vector<std::string>& i_options = {}) {
    // The argument order is program, options, port name, command code, then hex data only when
    // there is some. Options such as --user and --leave come before the port.
    std::vector<std::string> argv = {DISCWARDEN_SEND_PATH};
    argv.insert(argv.end(), i_options.begin(), i_options.end());
    argv.push_back(m_portName);
    argv.push_back(i_code);
    if (!i_hexData.empty()) argv.push_back(i_hexData);
    return RunHostProgram(argv);
  }

  // The daemon's log texts of the command port, without the time and process prefix.
  std::vector<std::string> CommandLog() const {
    // Only log texts that start with one of these prefixes are kept, so other daemon messages
    // don't disturb the comparisons.
    static const char* const k_prefixes[] = {"ClientEventNotification:", "Handle", "GetDataFromCFData:",
                                             "GetStringFromCFData:", "GetDeviceInfoFromName:"};
    std::ifstream in(m_root + "/var/log/system.log");
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
      // A line counts only if it has " Discwarden[" and a later "]: ". The text after "]: " is the
      // body, and lines of other programs are skipped.
      size_t program = line.find(" Discwarden[");
      size_t text = line.find("]: ", program);
      if (program == std::string::npos || text == std::string::npos) continue;
      std::string body = line.substr(text + 3);
      for (const char* prefix : k_prefixes)
        if (body.rfind(prefix, 0) == 0) texts.push_back(body);
    }
    return texts;
  }
  std::vector<std::string> NewCommandLog(size_t i_seen) const {
    std::vector<std::string> all = CommandLog();
    // Returns the entries after the first i_seen. For example, with 7 entries and i_seen 5, the
    // last 2 are returned. std::min keeps the start in range, so an i_seen larger than the log
    // yields an empty list.
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(i_seen, all.size())), all.end());
  }

  static bool WaitReal(const std::function<bool()>& i_done, double i_realSeconds) {
    // The deadline is in real seconds on the steady clock. The predicate is tested before the
    // deadline on each 20 ms round, so it runs at least once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(i_realSeconds);
    while (!i_done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // 0 means there is no daemon for TearDown to kill.
  pid_t m_daemon = 0;
  std::string m_portName;
};

TEST_F(CommandPortProcess, PidFileNamesTheDaemonUntilATerminationSignal) {
  StartDaemon(false);
  EXPECT_EQ(ReadFile(m_root + "/var/run/Discwarden.pid"), std::to_string(m_daemon));
  EXPECT_TRUE(std::filesystem::exists(m_root + "/var/run/ports/" + m_portName));
  ASSERT_EQ(::kill(m_daemon, SIGTERM), 0);
  bsd::ProgramResult result = bsd::WaitForProgram(m_daemon);
  // The daemon has been reaped above, so TearDown must not signal the pid again.
  m_daemon = 0;
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  // The pid file exists only while the daemon runs. After a SIGTERM and an exit status of 0, it
  // must be gone.
  EXPECT_FALSE(std::filesystem::exists(m_root + "/var/run/Discwarden.pid"));
}

TEST_F(CommandPortProcess, CommandsAnswerTheirEdgeCasesAsClientsSeeThem) {
  StartDaemon(true);
  // Storage element 2 while no maintenance mount is waited for. The handler logs the awaited GUID
  // 0 and element 0 against the GUID and element in this request.
  ChangerClientDiscMaintenanceData otherDisc{k_guid, 2, 0};
  struct Case {
    const char* what;
    const char* code;
    std::string hexData;
    std::string answer;  // "reply ..." (hex in groups of 4 bytes), "none"
    std::vector<std::string> log;
  } cases[] = {
      {"version", "gver", "", "reply 06010000\n", {}},
      {"format status before any format", "fmdn", "", "reply 02000000\n", {}},
      {"no load runs", "ldad", "", "reply 01000000\n", {}},
      {"an id outside the table", "abcd", "00", "none\n", {}},
      {"maintenance of a disc nobody waits for", "mddn", Hex(otherDisc), "none\n",
       {"HandleDiscMaintenanceDoneCommand: disk maintenance changer GUID (0 != A0B1C2D3E4F501) or storage element (0 != 2) do not match.",
        "ClientEventNotification: unable to handle the disc maintenance done command."}},
      {"a load whose designation matches nothing", "ld1d", HexText(std::string("/Volumes/None\0", 14)), "none\n",
       {"HandleLoadOneDiscCommand: unable to get the changer data for the indicated path/device ID/GUID.",
        "ClientEventNotification: unable to handle load one disc command."}},
      {"a probe for a device no changer reports", "fspr", HexText(std::string("disk42\0", 7)), "none\n",
       {"HandleFSUtilProbeCmd: timeout while waiting for device disk42."}},
      {"a blank-disc probe for a disc the registry does not have", "bdpr", HexText(std::string("disk43s1\0", 9)),
       "none\n",
       {"HandleProbeOnUnrecognizedDisk: unable to get a service for the disk identifier.",
        "HandleBDUtilProbeCmd: unable to handle probe on unrecognized disk.",
        "ClientEventNotification: unable to handle the blank disk probe command."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log lines are counted before each command, so each case compares only the lines its own
    // command added.
    size_t seen = CommandLog().size();
    EXPECT_EQ(Send(c.code, c.hexData), c.answer);
    EXPECT_EQ(NewCommandLog(seen), c.log);
  }

  // The changer data: 64 bytes, then seven strings; the device id is the changer's own media
  // object, and no volume is mounted (nothing serves the volume's mount here).
  std::string reply = Send("gtcd", Hex(k_guid));
  ASSERT_EQ(reply.rfind("reply ", 0), 0u) << reply;
  std::string hex;
  // Drops "reply ", the spaces between the 4-byte groups and the newline, which leaves plain hex
  // digits.
  for (char ch : reply.substr(6)) if (ch != ' ' && ch != '\n') hex += ch;
  std::string bytes;
  // Turns each pair of hex digits back into one byte. For example, "40" becomes the byte 64.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_GE(bytes.size(), sizeof(ChangerClientChangerData));
  ChangerClientChangerData head{};
  memcpy(&head, bytes.data(), sizeof head);
  EXPECT_EQ(head.m_changerGUID, k_guid);
  EXPECT_EQ(head.m_numStorageElems, 4u);
  EXPECT_EQ(head.m_numDataTransferElems, 2u);
  EXPECT_EQ(head.m_deviceIdOffset, 64u);
  // The device id starts at offset 64, right after the header, and is read up to its NUL.
  std::string deviceId(bytes.data() + 64);
  EXPECT_EQ(deviceId.rfind("disk", 0), 0u) << deviceId;
  std::string type(bytes.data() + head.m_changerTypeOffset);
  std::string name(bytes.data() + head.m_changerNameOffset);
  std::string dir(bytes.data() + head.m_changerDirPathOffset);
  EXPECT_EQ(type, "Brennix E40");
  EXPECT_EQ(dir, "/Library/Changers/00A0B1C2D3E4F501");
  // With nothing mounted, the mount path is an empty string, so its offset points at a bare NUL.
  EXPECT_EQ(bytes[head.m_changerMountPathOffset], '\0');
  // The size is the 64-byte header plus every string and 7 NULs. The changer folder appears three
  // times, alone and with /Discs and /Root added, which is where 3 * dir plus the length of
  // "/Discs/Root" comes from. The empty mount path adds only its NUL.
  EXPECT_EQ(bytes.size(), 64 + deviceId.size() + type.size() + name.size() + 3 * dir.size() + strlen("/Discs/Root") + 7);

  // An asynchronous load reads as running until the user has put its disc in.
  EXPECT_EQ(Send("l1da", Hex(k_guid)), "none\n");
  EXPECT_EQ(Send("ldad"), "reply 00000000\n");
  int slot = -1;
  std::string error;
  simhost::DiscSpec disc;
  disc.mediaType = "DVD-ROM";
  // The disc goes in once the driver's load has started.
  ASSERT_TRUE(WaitReal(
      [&] {
        CFRef<CFDictionaryRef> state = m_host->FindChanger(k_guid)->Describe();
        return CFDictionaryGetValue(state.get(), CFSTR("Load In Progress")) == kCFBooleanTrue;
      },
      20));
  // The disc goes into storage element 2. Insert reports the slot it used and an error text on
  // failure.
  ASSERT_TRUE(m_host->FindChanger(k_guid)->Insert(2, disc, slot, error)) << error;
  // Once the disc is in, the load ends, and ldad reads 1 again within 20 real seconds.
  EXPECT_TRUE(WaitReal([&] { return Send("ldad") == "reply 01000000\n"; }, 20));
}

TEST_F(CommandPortProcess, TwoClientsAtOnceEachGetTheirOwnReplies) {
  StartDaemon(true);
  // This reply, taken before the concurrent traffic, is compared with one taken after it.
  std::string expected = Send("gtcd", Hex(k_guid));
  ASSERT_EQ(expected.rfind("reply ", 0), 0u);
  // Two clients in this process, each on its own remote port, sending in parallel.
  CFRef<CFStringRef> name(CFStringCreateWithCString(nullptr, m_portName.c_str(), kCFStringEncodingUTF8));
  std::atomic<int> wrong{0};
  // Each of the 100 rounds opens a fresh remote port and sends with 60-second send and receive
  // timeouts. A failed open, a failed send or a reply other than i_reply adds to wrong.
  auto client = [&](SInt32 i_id, std::string i_request, std::string i_reply) {
    for (int i = 0; i < 100; ++i) {
      CFRef<CFMessagePortRef> port(CFMessagePortCreateRemote(nullptr, name.get()));
      CFRef<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(i_request.data()),
                                         static_cast<CFIndex>(i_request.size())));
      // The reply is created by the send and is adopted by the CFRef below, which releases it.
      CFDataRef replyRef = nullptr;
      if (!port || CFMessagePortSendRequest(port.get(), i_id, data.get(), 60, 60, kCFRunLoopDefaultMode, &replyRef) != 0) {
        ++wrong;
        continue;
      }
      CFRef<CFDataRef> reply(replyRef);
      std::string text = reply ? std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(reply.get())),
                                             static_cast<size_t>(CFDataGetLength(reply.get())))
                               : "<none>";
      if (text != i_reply) ++wrong;
    }
  };
  // With one idle changer, the GUID list reply is exactly the 8 raw bytes of its GUID.
  std::string guid(reinterpret_cast<const char*>(&k_guid), sizeof k_guid);
  // The raw form of the version reply: 262 as a UInt32, which the sender program prints as
  // "06010000" on a little-endian host.
  UInt32 version = 262;
  std::thread first(client, k_getVersionCmd, "", std::string(reinterpret_cast<const char*>(&version), 4));
  std::thread second(client, k_getGUIDListCmd, "", guid);
  first.join();
  second.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Send("gtcd", Hex(k_guid)), expected);
}

TEST_F(CommandPortProcess, AClientThatLeavesMidRequestHoldsTheDaemonOnlyForItsCommand) {
  StartDaemon(false);
  size_t seen = CommandLog().size();
  double start = platform::clock::Now();
  // The probe waits 30 seconds for a device that never comes; its client is gone long before.
  EXPECT_EQ(Send("fspr", HexText(std::string("disk77\0", 7)), {"--leave"}), "sent 0\n");
  // The version reply comes only after the probe's wait is over, so waited measures the abandoned
  // probe's hold on the daemon: at least 28 seconds, less than 40.
  EXPECT_EQ(Send("gver"), "reply 06010000\n");
  double waited = platform::clock::Now() - start;
  EXPECT_GE(waited, 28.0);
  EXPECT_LT(waited, 40.0);
  EXPECT_EQ(NewCommandLog(seen), std::vector<std::string>{"HandleFSUtilProbeCmd: timeout while waiting for device disk77."});
  // Served as before afterwards.
  start = platform::clock::Now();
  // Within 5 seconds, the daemon answers a further command with no hold left over from the probe.
  EXPECT_EQ(Send("fmdn"), "reply 02000000\n");
  EXPECT_LT(platform::clock::Now() - start, 5.0);
}

TEST_F(CommandPortProcess, AUserOutsideGroupAdminCannotFormatOrRenameAndChangesNothing) {
  StartDaemon(true);
  std::string before = Send("gtcd", Hex(k_guid));
  ChangerClientFormatDiscData format{k_guid, 1, 0};
  ChangerClientRenameChangerData rename{k_guid, 16, 0};
  // The rename request is the struct's bytes followed by the NUL-terminated new name.
  std::string renameHex = Hex(rename) + HexText(std::string("Mine\0", 5));
  size_t seen = CommandLog().size();
  // The sender program takes these options as uid and then gid. 65534 is not in the group file, so
  // this user is neither root nor in group admin.
  const std::vector<std::string> nobody = {"--user", "65534", "65534"};
  // Both refused commands get the same not-permitted reply, and each one logs one line that names
  // the command, the uid and the sending pid.
  EXPECT_EQ(Send("fmtd", Hex(format), nobody), "reply 4d525045\n");
  EXPECT_EQ(Send("rnmc", renameHex, nobody), "reply 4d525045\n");
  std::vector<std::string> log = NewCommandLog(seen);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("ClientEventNotification: the fmtd command of user 65534 (pid ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(") is not permitted: only root and group admin may send it without polkit (no system bus)."),
            std::string::npos)
      << log[0];
  EXPECT_EQ(log[1].rfind("ClientEventNotification: the rnmc command of user 65534 (pid ", 0), 0u) << log[1];
  // The refused format did not start a format. The status still reads 2, as it does before any
  // format.
  EXPECT_EQ(Send("fmdn"), "reply 02000000\n");
  EXPECT_EQ(Send("gtcd", Hex(k_guid)), before);

  // A member of group admin may.
  EXPECT_EQ(Send("rnmc", renameHex, {"--user", "65534", "80"}), "none\n");
  EXPECT_NE(Send("gtcd", Hex(k_guid)), before) << "the pending name is shown";
  // The rename reaches the stored Info.plist as well as the reply.
  EXPECT_NE(ReadFile(m_root + "/Library/Changers/00A0B1C2D3E4F501/Info.plist").find("Mine"), std::string::npos);
}

TEST_F(CommandPortProcess, PolkitDecidesForAUserOutsideGroupAdmin) {
  shelvonx::test::PolkitWorld world;
  std::string whyNot;
  // Starts a polkit world whose rules grant only the account named daemon. If polkit cannot be
  // started here, the test is skipped with the reason.
  if (!world.Start(shelvonx::test::PolkitRulesGrantingOnly("daemon"),
                   SHELVONX_SOURCE_DIR "/polkit/com.tavrin.shelvonx.policy", true, &whyNot))
    GTEST_SKIP() << whyNot;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", world.Address().c_str(), 1);
  StartDaemon(true);
  std::string before = Send("gtcd", Hex(k_guid));
  ChangerClientRenameChangerData rename{k_guid, 16, 0};
  std::string renameHex = Hex(rename) + HexText(std::string("Mine\0", 5));
  size_t seen = CommandLog().size();
  EXPECT_EQ(Send("rnmc", renameHex, {"--user", "65534", "65534"}), "reply 4d525045\n");
  std::vector<std::string> log = NewCommandLog(seen);
  ASSERT_EQ(log.size(), 1u);
  // The pid is the sending process's, which only the log knows.
  size_t pidEnd = log[0].find(") is not permitted");
  ASSERT_NE(pidEnd, std::string::npos) << log[0];
  EXPECT_EQ(log[0].substr(0, log[0].find("(pid ")), "ClientEventNotification: the rnmc command of user 65534 ");
  EXPECT_EQ(log[0].substr(pidEnd),
            ") is not permitted: com.tavrin.shelvonx.formatdisk was not granted (polkit refused it).");
  EXPECT_EQ(Send("gtcd", Hex(k_guid)), before);

  // The user the rules grant may, though not in group admin.
  EXPECT_EQ(Send("rnmc", renameHex, {"--user", "1", "1"}), "none\n");
  EXPECT_NE(Send("gtcd", Hex(k_guid)), before) << "the pending name is shown";
}

}  // namespace
}  // namespace discwarden::test
