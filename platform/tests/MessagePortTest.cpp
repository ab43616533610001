/*
 * Tests the platform's CFMessagePort layer, whose named ports appear as socket files under
 * /var/run/ports in the test root. Most tests fork a server with StartServer, which runs the Serve
 * callout on its main run loop and signals readiness over a pipe; the parent then sends requests
 * through a remote port and checks status codes and reply data. Other tests read /proc to count
 * waiting connections or the server's resident memory, use raw sockets to act as silent or greedy
 * clients, or switch the platform clock, which TearDown restores after killing any server still
 * running.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CFMessagePort.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "TempRoot.h"
#include "platform/SysRoot.h"

namespace {

namespace clk = platform::clock;

// Packs four characters big-endian into a message id: Code("gver") is 'g' << 24 | 'v' << 16 | 'e'
// << 8 | 'r', and the literal's terminator in the fifth element is ignored.
constexpr SInt32 Code(const char (&c)[5]) {
  return static_cast<SInt32>(static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 |
                             static_cast<uint32_t>(c[2]) << 8 | static_cast<uint32_t>(c[3]));
}

// Str and Data return owning references built from UTF-8 text or raw bytes; Text copies a CFData's
// bytes, zero bytes included.
CFRef<CFStringRef> Str(const std::string& s) {
  return CFRef(CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8));
}

CFRef<CFDataRef> Data(const std::string& s) {
  return CFRef(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size())));
}

std::string Text(CFDataRef d) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), static_cast<size_t>(CFDataGetLength(d)));
}

// The server's answers, by message id.
CFDataRef Serve(CFMessagePortRef, SInt32 msgid, CFDataRef data, void*) {
  // Each reply comes from a Create call or release(), so the port layer gets an owned reference;
  // nullptr means no reply data.
  switch (msgid) {
    case Code("gver"): {
      UInt32 version = 262;
      return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&version), sizeof version);
    }
    case Code("none"):
      return nullptr;
    case Code("echo"): {
      // Null request data gets "no data", while empty data goes through and reverses to empty.
      if (!data) return Data("no data").release();
      std::string s = Text(data);
      return Data(std::string(s.rbegin(), s.rend())).release();
    }
    case Code("slow"):
      // 10 s on the platform clock, so a scaled clock shortens it in real time.
      clk::SleepFor(10);
      return Data("late").release();
    case Code("thrd"):
      // gettid equals getpid only on the process's main thread.
      return Data(static_cast<pid_t>(::gettid()) == ::getpid() ? "main thread" : "other thread").release();
    case Code("whom"): {
      platform::MessagePortSender sender;
      // Reports the pid and uid the port layer recorded for the sender of the request being
      // served.
      if (!platform::GetMessagePortRequestSender(&sender)) return Data("nobody").release();
      return Data("pid " + std::to_string(sender.pid) + " uid " + std::to_string(sender.uid)).release();
    }
    case Code("quit"):
      // Stopping the run loop lets StartServer's child invalidate its port and exit 0 once this
      // reply is sent.
      CFRunLoopStop(CFRunLoopGetCurrent());
      return Data("bye").release();
    default:
      return nullptr;
  }
}

class MessagePortTest : public platform_test::TempRootTest {
 protected:
  MessagePortTest() : TempRootTest("msgporttest") {}
  void TearDown() override {
    // Kills the server only if it is still running; WaitForServer clears m_server once it has
    // exited.
    if (m_server > 0) {
      ::kill(m_server, SIGKILL);
      ::waitpid(m_server, nullptr, 0);
    }
    clk::UseRootClock();
    TempRootTest::TearDown();
  }

  // A second process serving `name` on its main run loop until asked to quit.
  void StartServer(const std::string& name) {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    m_server = ::fork();
    ASSERT_GE(m_server, 0);
    if (m_server == 0) {
      ::close(ready[0]);
      // A failed create ends the child with status 2; the pipe then closes without the ready byte
      // and the parent's checks fail.
      CFRef<CFMessagePortRef> port(CFMessagePortCreateLocal(nullptr, Str(name).get(), Serve, nullptr, nullptr));
      if (!port) ::_exit(2);
      CFRef<CFRunLoopSourceRef> source(CFMessagePortCreateRunLoopSource(nullptr, port.get(), 0));
      CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
      // The byte goes out only after the source is on the run loop, so the parent's first request
      // finds the port served.
      ssize_t ignored = ::write(ready[1], "r", 1);
      (void)ignored;
      CFRunLoopRun();
      CFMessagePortInvalidate(port.get());
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    // Waits up to 10000 ms for the ready byte.
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
  }

  // Returns the exit status, or -1 for a server ended by a signal, and clears m_server so TearDown
  // kills nothing.
  int WaitForServer() {
    int status = -1;
    ::waitpid(m_server, &status, 0);
    m_server = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t m_server = 0;
};

// Tests with several threads; they also run under ThreadSanitizer.
using MessagePortConcurrency = MessagePortTest;

// Connections waiting on the listening socket at `path`, not yet accepted: the kernel lists
// each with the listener's path.
int WaitingConnections(const std::string& path) {
  // Each line is split into eight fields; lines without a path fail the extraction and are
  // skipped, and entries with the flags value 00010000 are left out of the count.
  std::ifstream in("/proc/net/unix");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && name == path &&
        flags != "00010000")
      ++count;
  }
  return count;
}

// The hand-shake with a client thread: true once one more connection than `before` waits.
bool WaitForConnection(const std::string& path, int before) {
  // Polls every 1 ms for up to 60000 tries.
  for (int i = 0; i < 60000; ++i) {
    if (WaitingConnections(path) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A raw connection to a port that sends `bytes` and then keeps still.
int Connect(const std::string& path, const std::string& bytes) {
  // Returns -1, closing the socket, after a failed connect or a short write; an empty `bytes` only
  // connects.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// atol skips the spaces after "VmRSS:" and stops at " kB"; -1 means no such line, as when the
// process is gone.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A nullopt request is sent as null data; status and reply are what CFMessagePortSendRequest must
// yield.
struct Exchange {
  const char* what;
  SInt32 msgid;
  std::optional<std::string> request;
  SInt32 status;
  std::optional<std::string> reply;  // nullopt: no reply data
};

TEST_F(MessagePortTest, RequestsAndRepliesBetweenTwoProcesses) {
  StartServer("Discwarden-4242");
  CFRef<CFMessagePortRef> remote(CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-4242")));
  ASSERT_TRUE(remote);
  EXPECT_TRUE(CFMessagePortIsValid(remote.get()));
  EXPECT_TRUE(CFMessagePortIsRemote(remote.get()));
  EXPECT_TRUE(CFEqual(CFSTR("Discwarden-4242"), CFMessagePortGetName(remote.get())));
  // The name's socket file exists under the test root while the server runs.
  EXPECT_TRUE(std::filesystem::exists(m_root + "/var/run/ports/Discwarden-4242"));

  const UInt32 version = 262;
  // More than a socket's buffer takes at once, so both sides write it in several pieces.
  std::string big(3u << 20, '\0');
  // 3u << 20 is 3145728 bytes; the pattern i * 7 + i / 4096 varies by byte and by 4 KiB block, so
  // a piece delivered out of place no longer matches the reversed reply.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  const Exchange exchanges[] = {
      {"version", Code("gver"), std::nullopt, kCFMessagePortSuccess,
       std::string(reinterpret_cast<const char*>(&version), 4)},
      {"no reply", Code("none"), std::string("x"), kCFMessagePortSuccess, std::nullopt},
      {"unknown id", 12345, std::nullopt, kCFMessagePortSuccess, std::nullopt},
      {"data both ways", Code("echo"), std::string("abc\0def", 7), kCFMessagePortSuccess, std::string("fed\0cba", 7)},
      {"null request data", Code("echo"), std::nullopt, kCFMessagePortSuccess, std::string("no data")},
      {"empty request data", Code("echo"), std::string(), kCFMessagePortSuccess, std::string()},
      {"served on the loop's thread", Code("thrd"), std::nullopt, kCFMessagePortSuccess, std::string("main thread")},
      {"more than a socket holds, both ways", Code("echo"), big, kCFMessagePortSuccess,
       std::string(big.rbegin(), big.rend())},
      {"the sender as it connected", Code("whom"), std::nullopt, kCFMessagePortSuccess,
       "pid " + std::to_string(::getpid()) + " uid " + std::to_string(::getuid())},
  };
  for (const Exchange& x : exchanges) {
    // Absent request data is sent as a null CFDataRef.
    CFRef<CFDataRef> request = x.request ? Data(*x.request) : CFRef<CFDataRef>();
    CFDataRef reply = reinterpret_cast<CFDataRef>(0x1);  // must be cleared
    EXPECT_EQ(x.status, CFMessagePortSendRequest(remote.get(), x.msgid, request.get(), 600, 600,
                                                 kCFRunLoopDefaultMode, &reply))
        << x.what;
    // held owns the reply, so each exchange's data is released at the end of its iteration.
    CFRef<CFDataRef> held(reply);
    // A case with no reply data requires reply to come back null.
    ASSERT_EQ(x.reply.has_value(), reply != nullptr) << x.what;
    if (x.reply) {
      EXPECT_EQ(*x.reply, Text(reply)) << x.what;
    }
  }

  // The server ends; its name is gone and the next request finds the port invalid.
  CFDataRef reply = nullptr;
  EXPECT_EQ(kCFMessagePortSuccess,
            CFMessagePortSendRequest(remote.get(), Code("quit"), nullptr, 600, 600, kCFRunLoopDefaultMode, &reply));
  CFRef<CFDataRef> bye(reply);
  EXPECT_EQ("bye", Text(reply));
  // Exit 0 shows the server left its run loop and invalidated its port.
  EXPECT_EQ(0, WaitForServer());
  EXPECT_FALSE(std::filesystem::exists(m_root + "/var/run/ports/Discwarden-4242"));
  EXPECT_EQ(kCFMessagePortIsInvalid,
            CFMessagePortSendRequest(remote.get(), Code("gver"), nullptr, 600, 600, kCFRunLoopDefaultMode, &reply));
  EXPECT_EQ(nullptr, reply);
  EXPECT_FALSE(CFMessagePortIsValid(remote.get()));
}

TEST_F(MessagePortTest, ReplyTimeOutOnThePlatformClock) {
  // The scale is set before the fork, so the server sleeps on the same clock.
  clk::UseScaled(50);  // the forked server shares it
  StartServer("SlowServer");
  CFRef<CFMessagePortRef> remote(CFMessagePortCreateRemote(nullptr, CFSTR("SlowServer")));
  ASSERT_TRUE(remote);
  CFDataRef reply = nullptr;
  auto start = std::chrono::steady_clock::now();
  // The server takes 10 s; the client waits 2 s (40 ms at 50x).
  EXPECT_EQ(kCFMessagePortReceiveTimeout,
            CFMessagePortSendRequest(remote.get(), Code("slow"), nullptr, 5, 2, kCFRunLoopDefaultMode, &reply));
  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(nullptr, reply);
  EXPECT_GE(real, 0.035);
  // The 150 ms ceiling stays well below the server's 10 s, which is 200 ms at 50x.
  EXPECT_LT(real, 0.15);
  // A time-out leaves the port usable: the next request waits its turn behind the slow one.
  EXPECT_TRUE(CFMessagePortIsValid(remote.get()));
  // 60 s, 1.2 s real, covers what is left of the slow request plus this one.
  EXPECT_EQ(kCFMessagePortSuccess,
            CFMessagePortSendRequest(remote.get(), Code("echo"), Data("ok").get(), 5, 60, kCFRunLoopDefaultMode,
                                     &reply));
  CFRef<CFDataRef> held(reply);
  EXPECT_EQ("ko", Text(reply));
}

// 4 threads of 20 requests make 80 echoes, each counted only if its reply is the reversed text.
TEST_F(MessagePortConcurrency, ClientThreadsSendInParallel) {
  StartServer("Busy");
  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each request has its own remote port, as the client library makes them.
        CFRef<CFMessagePortRef> remote(CFMessagePortCreateRemote(nullptr, CFSTR("Busy")));
        std::string text = std::to_string(t) + "-" + std::to_string(i);
        CFDataRef reply = nullptr;
        // -100 marks a remote port that could not be made, so that request counts as failed.
        SInt32 status = remote ? CFMessagePortSendRequest(remote.get(), Code("echo"), Data(text).get(), 600, 600,
                                                          kCFRunLoopDefaultMode, &reply)
                               : -100;
        CFRef<CFDataRef> held(reply);
        if (status == kCFMessagePortSuccess && reply && Text(reply) == std::string(text.rbegin(), text.rend()))
          ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(kThreads * kEach, good.load());
}

TEST_F(MessagePortTest, NamesAndValidity) {
  // No port of that name.
  EXPECT_EQ(nullptr, CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-1")));
  // Empty, slash-bearing and ".." names are refused, and shouldFree comes back true for each.
  for (const char* bad : {"", "a/b", ".."}) {
    Boolean shouldFree = false;
    EXPECT_EQ(nullptr, CFMessagePortCreateLocal(nullptr, Str(bad).get(), Serve, nullptr, &shouldFree)) << bad;
    EXPECT_TRUE(shouldFree) << bad;
  }

  // A socket file left by a process that died is no port, and a new local port replaces it.
  std::string stale = platform::MacToHost("/var/run/ports/Discwarden-2");
  std::filesystem::create_directories(std::filesystem::path(stale).parent_path());
  {
    // Binding creates the socket file; closing the socket leaves the file with no listener behind
    // it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ::close(fd);
  }
  EXPECT_EQ(nullptr, CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-2")));
  Boolean shouldFree = true;
  CFRef<CFMessagePortRef> local(CFMessagePortCreateLocal(nullptr, CFSTR("Discwarden-2"), Serve, nullptr, &shouldFree));
  ASSERT_TRUE(local);
  // shouldFree false: a new port was made, not an existing one returned.
  EXPECT_FALSE(shouldFree);
  EXPECT_FALSE(CFMessagePortIsRemote(local.get()));

  // A live name is taken.
  EXPECT_EQ(nullptr, CFMessagePortCreateLocal(nullptr, CFSTR("Discwarden-2"), Serve, nullptr, &shouldFree));
  // A failed create sets shouldFree back to true.
  EXPECT_TRUE(shouldFree);
  CFRef<CFMessagePortRef> remote(CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-2")));
  EXPECT_TRUE(remote);
  // Requests go to remote ports only.
  CFDataRef reply = nullptr;
  EXPECT_EQ(kCFMessagePortIsInvalid,
            CFMessagePortSendRequest(local.get(), Code("gver"), nullptr, 1, 1, kCFRunLoopDefaultMode, &reply));
  // No run-loop source can be made for a remote port.
  EXPECT_EQ(nullptr, CFMessagePortCreateRunLoopSource(nullptr, remote.get(), 0));

  // Another system root does not see this root's ports.
  char other[] = "/tmp/msgporttest.XXXXXX";
  // mkdtemp fills in the XXXXXX in place.
  ASSERT_NE(nullptr, ::mkdtemp(other));
  ::setenv("SHELVONX_SYSROOT", other, 1);
  // After ResetSysRoot ports resolve under the other root, as the failed lookup and the successful
  // create there show.
  platform::ResetSysRoot();
  EXPECT_EQ(nullptr, CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-2")));
  CFRef<CFMessagePortRef> second(CFMessagePortCreateLocal(nullptr, CFSTR("Discwarden-2"), Serve, nullptr, nullptr));
  EXPECT_TRUE(second);
  // The second port is released before its root is removed.
  second.reset();
  std::filesystem::remove_all(other);
  ::setenv("SHELVONX_SYSROOT", m_root.c_str(), 1);
  platform::ResetSysRoot();

  // Invalidating gives the name up.
  CFMessagePortInvalidate(local.get());
  EXPECT_FALSE(CFMessagePortIsValid(local.get()));
  // The stale path was the local port's name, so invalidating removes the file.
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(nullptr, CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-2")));
}

// Clients that connect and say nothing, or announce a huge request and send none of it, neither
// hold up a real request nor make the server set memory aside for what they claim.
TEST_F(MessagePortTest, SilentAndGreedyClientsDelayNobody) {
  StartServer("Discwarden-7");
  std::string path = m_root + "/var/run/ports/Discwarden-7";
  // Resident memory before any idle client connects is the baseline for the growth check.
  long before = ResidentKiB(m_server);
  std::string greedy(16, '\0');
  // The header's last word, 64u << 20, is the 64 MiB size the greedy clients claim and never send.
  const uint32_t header[4] = {0x43464d51, 1, 3, 64u << 20};  // a request of 64 MiB
  std::memcpy(greedy.data(), header, sizeof header);
  std::vector<int> idle;
  // 3 silent, 4 greedy and 1 with only 7 header bytes: 8 idle connections open before the real
  // request.
  for (int i = 0; i < 3; ++i) idle.push_back(Connect(path, ""));
  for (int i = 0; i < 4; ++i) idle.push_back(Connect(path, greedy));
  idle.push_back(Connect(path, greedy.substr(0, 7)));
  for (int fd : idle) ASSERT_GE(fd, 0);

  CFRef<CFMessagePortRef> remote(CFMessagePortCreateRemote(nullptr, CFSTR("Discwarden-7")));
  ASSERT_TRUE(remote);
  CFDataRef reply = nullptr;
  // The clock is real: a server that waits its turn on each silent client first misses this.
  EXPECT_EQ(kCFMessagePortSuccess, CFMessagePortSendRequest(remote.get(), Code("echo"), Data("abc").get(), 5, 5,
                                                            kCFRunLoopDefaultMode, &reply));
  CFRef<CFDataRef> held(reply);
  ASSERT_TRUE(reply);
  EXPECT_EQ("cba", Text(reply));
  long after = ResidentKiB(m_server);
  std::printf("server resident: %ld KiB before, %ld KiB after\n", before, after);
  // 16 * 1024 KiB is 16 MiB, a quarter of what a single greedy claim would take.
  EXPECT_LT(after - before, 16 * 1024) << "KiB set aside for requests that never came";
  // The idle sockets stay open until after the request and the memory check.
  for (int fd : idle) ::close(fd);
}

TEST_F(MessagePortConcurrency, InvalidatingTheServerFailsAWaitingRequest) {
  // The scaled clock keeps the 600 s limits from expiring only while the waiting request is the
  // point of the test, at 12 s real.
  clk::UseScaled(50);
  CFRef<CFMessagePortRef> local(CFMessagePortCreateLocal(nullptr, CFSTR("Quitter"), Serve, nullptr, nullptr));
  ASSERT_TRUE(local);
  CFRef<CFMessagePortRef> remote(CFMessagePortCreateRemote(nullptr, CFSTR("Quitter")));
  ASSERT_TRUE(remote);
  std::string path = m_root + "/var/run/ports/Quitter";
  // Counting before the client starts lets WaitForConnection see its one new connection.
  int before = WaitingConnections(path);
  // status starts at 1, which the test treats as the request still waiting.
  std::atomic<SInt32> status{1};
  std::thread client([&] {
    CFDataRef reply = nullptr;
    status = CFMessagePortSendRequest(remote.get(), Code("gver"), nullptr, 600, 600, kCFRunLoopDefaultMode, &reply);
    if (reply) CFRelease(reply);
  });
  // Nobody serves the port; once the request waits on its socket, the port goes away.
  ASSERT_TRUE(WaitForConnection(path, before));
  // Nobody serves the local port, so the request has not returned yet.
  EXPECT_EQ(1, status.load());
  // Invalidating the local port while the request waits fails it with
  // kCFMessagePortBecameInvalidError and leaves the remote invalid too.
  CFMessagePortInvalidate(local.get());
  client.join();
  EXPECT_EQ(kCFMessagePortBecameInvalidError, status.load());
  EXPECT_FALSE(CFMessagePortIsValid(remote.get()));
}

}  // namespace
