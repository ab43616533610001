// What one client can hold of the host through its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostFixture.h"
#include "platform/HostLink.h"
#include "platform/Log.h"

namespace simhost::test {
namespace {

namespace hl = platform::hostlink;

// A frame left unfinished is dropped after this much real time.
constexpr double kFrameLimit = 0.3;

// Runs a Server on the HostFixture's host and drives it as ordinary clients would, over UNIX
// stream sockets at m_root/var/run/simhost.sock. SetUp builds and starts the server with the frame
// limit from FrameLimit(), so a subclass that overrides it changes the server every test gets.
// Each socket from Connect is kept in m_fds, and TearDown closes all of them, shuts the host down
// and destroys the server before the base TearDown runs. The static helpers send raw bytes or
// framed hello requests and watch for the host closing a connection, so each test can check what
// one client is able to hold of the host.
class ServerTest : public HostFixture {
 protected:
  double ClockRate() const override { return 50; }
  // Read only once, in SetUp, when the server is built, so an override takes effect for every test
  // of the subclass.
  virtual double FrameLimit() const { return kFrameLimit; }
  void SetUp() override {
    HostFixture::SetUp();
    // Built after the base SetUp because it is given *m_host.
    m_server = std::make_unique<Server>(*m_host, FrameLimit());
    std::string error;
    ASSERT_TRUE(m_server->Start(error)) << error;
  }
  void TearDown() override {
    // Every fd that Connect handed out is closed here, so a test that closes one itself must also
    // remove it from m_fds, or it would be closed twice.
    for (int fd : m_fds) ::close(fd);
    m_host->Shutdown();
    // The server was built on *m_host, so it is destroyed before the base TearDown.
    m_server.reset();
    HostFixture::TearDown();
  }
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = m_root + "/var/run/simhost.sock";
    // snprintf cuts a path that is too long for sun_path, and the connect below then fails.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // EXPECT rather than ASSERT: the fd is still recorded and returned, so a failed connect shows
    // up again in the sends that follow.
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    m_fds.push_back(fd);
    return fd;
  }
  static bool SendRaw(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a send on a connection the host has closed into an error instead of a
    // SIGPIPE, and a partial send counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the host closes `fd` within a generous real bound; a hang shows as false.
  static bool ClosedByHost(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after 20 s; a readable socket whose recv gives 0 (end of stream) or an error counts
    // as closed, and an arriving byte does not.
    if (::poll(&p, 1, 20000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  static bool Hello(int fd, int id) {
    auto request = cf::Dict();
    cf::Set(request.get(), "op", "hello");
    cf::Set(request.get(), "id", static_cast<int64_t>(id));
    return hl::SendMessage(fd, request.get());
  }
  // The four bytes are big-endian, so Header(1000) gives 00 00 03 E8.
  static std::string Header(uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
  }
  // Finds the line that begins with `field` in /proc/self/status, and atol skips the blanks after
  // the label; -1 if no line matches.
  static long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
  }

  std::unique_ptr<Server> m_server;
  std::vector<int> m_fds;
};

TEST_F(ServerTest, AnnouncedFramesGetNoMemoryAheadOfTheirBytesAndMustBeFinished) {
  // VmHWM is the process's peak resident size, so the difference shows whether the greedy headers
  // made the host allocate their announced size.
  long before = StatusKiB("VmHWM:");
  std::vector<int> greedy;
  for (int i = 0; i < 8; ++i) {
    greedy.push_back(Connect());
    // Each client announces a frame of kMaxFrame bytes but sends only 100 of them.
    ASSERT_TRUE(SendRaw(greedy.back(), Header(hl::kMaxFrame) + std::string(100, 'x')));
  }
  for (int fd : greedy) EXPECT_TRUE(ClosedByHost(fd)) << "a half-sent frame is dropped";
  long after = StatusKiB("VmHWM:");
  std::printf("peak resident: %ld KiB before, %ld KiB after\n", before, after);
  // 32 * 1024 KiB is 32 MiB, far below the eight announced maximum frames added together.
  EXPECT_LT(after - before, 32 * 1024);
  // A frame over the limit is refused at its header.
  int big = Connect();
  ASSERT_TRUE(SendRaw(big, Header(hl::kMaxFrame + 1)));
  EXPECT_TRUE(ClosedByHost(big));
  // A client that is merely idle between frames keeps its connection.
  int idle = Connect();
  ASSERT_TRUE(Hello(idle, 1));
  std::string reply;
  ASSERT_TRUE(hl::ReadFrame(idle, reply));
  pollfd p{idle, POLLIN, 0};
  // kFrameLimit * 3000 ms is 900 ms, three frame limits; poll returning 0 means the host neither
  // sent anything nor closed the idle link.
  EXPECT_EQ(0, ::poll(&p, 1, static_cast<int>(kFrameLimit * 3000)));
  ASSERT_TRUE(Hello(idle, 2));
  EXPECT_TRUE(hl::ReadFrame(idle, reply));
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefused) {
  // Every slot gets a completed hello, so the cap is reached by clients the host has really
  // accepted.
  for (size_t i = 0; i < kMaxSessions; ++i) {
    int fd = Connect();
    ASSERT_TRUE(Hello(fd, 1));
    std::string reply;
    ASSERT_TRUE(hl::ReadFrame(fd, reply)) << i;
  }
  EXPECT_TRUE(ClosedByHost(Connect()));
  // One leaving makes room for the next.
  ::close(m_fds.front());
  // Removed so that TearDown does not close it again.
  m_fds.erase(m_fds.begin());
  int next = -1;
  std::string reply;
  // The host notices the departure on its own threads; a loaded machine may take a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
    next = Connect();
    // The send can fail if the host closes the connection at once, and then reply stays empty.
    if (Hello(next, 1)) (void)hl::ReadFrame(next, reply);
    if (reply.empty()) {
      ::close(next);
      // Connect recorded the refused fd, so it is dropped again after the close above.
      m_fds.pop_back();
      ::usleep(10000);
    }
  }
  EXPECT_FALSE(reply.empty());
}

TEST_F(ServerTest, AClientThatNeverReadsIsDropped) {
  int fd = Connect();
  int sent = 0;
  while (sent < 200000 && Hello(fd, sent)) ++sent;
  std::printf("requests sent before the host dropped the client: %d\n", sent);
  EXPECT_LT(sent, 200000);
  // The drop must come only after more than kMaxQueuedMessages requests, so a client is not
  // dropped before its queue is full.
  EXPECT_GT(sent, static_cast<int>(kMaxQueuedMessages));
}

// A frame of four megabytes that takes the decoder all its time, then the host stops: the
// decode is one pass and the stop does not wait on it for long.
class BigFrameTest : public ServerTest {
 protected:
  // 60 s, so the four-megabyte frame is not dropped while it is still being written.
  double FrameLimit() const override { return 60; }  // the frame's own sending is not at issue
};

TEST_F(BigFrameTest, StopsPromptlyWhileASessionDecodesIt) {
  constexpr uint32_t kCount = 1000000;
  // A binary property list: one array of kCount entries, each a four-byte reference to the same
  // second object, which makes the array about four megabytes.
  std::string array = "bplist00";
  array += "\xAF\x12";
  for (int i = 3; i >= 0; --i) array += static_cast<char>((kCount >> (8 * i)) & 0xFF);
  for (uint32_t i = 0; i < kCount; ++i) array += std::string("\x00\x00\x00\x01", 4);
  uint64_t second = array.size();
  array += "\x10\x07";
  uint64_t table = array.size();
  // Offset table: the array starts at byte 8, and `second` is where the one other object starts.
  for (uint64_t off : {uint64_t{8}, second})
    for (int i = 3; i >= 0; --i) array += static_cast<char>((off >> (8 * i)) & 0xFF);
  // 32-byte trailer: four-byte offsets and references, two objects, and the big-endian start of
  // the offset table at bytes 24 to 31.
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = 4;
  trailer[15] = 2;
  for (int i = 0; i < 8; ++i) trailer[24 + i] = static_cast<char>((table >> (8 * (7 - i))) & 0xFF);
  array += trailer;
  int fd = Connect();
  ASSERT_TRUE(hl::WriteFrame(fd, array));
  int half = Connect();
  // A second client sends a header and no body, so the stop must also close a session that is
  // still waiting for bytes.
  ASSERT_TRUE(SendRaw(half, Header(1000)));
  auto start = std::chrono::steady_clock::now();
  m_host->Shutdown();
  m_server->Stop();
  // The time covers both the host shutdown and the server stop.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stopped in %.3f s\n", seconds);
  EXPECT_LT(seconds, 30.0);  // generous; a per-element decode takes hours
  EXPECT_TRUE(ClosedByHost(fd));
  EXPECT_TRUE(ClosedByHost(half));
}

// Unknown names get an answer that says so (an unknown request is logged, as the client's word
// cannot forge a line), and the client stays served.
TEST_F(ServerTest, UnknownOperationsAndControlCommandsAreAnsweredAndTheClientKeepsItsLink) {
  int fd = Connect();
  // Capture is set up before any request, so the refusals logged below are caught.
  platform::log::Capture log;
  std::string pid = std::to_string(::getpid());
  // `logged` is the exact log line to expect; an empty one means the log is not checked for that
  // case.
  struct Case {
    const char* op;
    const char* command;
    const char* error;
    std::string logged;
  } cases[] = {
      {"noSuchOp", nullptr, "unknown request \"noSuchOp\"", "refused unknown request \"noSuchOp\" from pid " + pid},
      {"bad\nop", nullptr, "unknown request \"bad\nop\"", "refused unknown request \"bad\\x0Aop\" from pid " + pid},
      {"control", "no-such-command", "unknown control command \"no-such-command\"", ""},
      {"control", nullptr, "unknown control command \"\"", ""},
  };
  int id = 10;
  for (const Case& c : cases) {
    auto request = cf::Dict();
    cf::Set(request.get(), "op", c.op);
    cf::Set(request.get(), "id", static_cast<int64_t>(++id));
    if (c.command) cf::Set(request.get(), "command", c.command);
    ASSERT_TRUE(hl::SendMessage(fd, request.get()));
    CFRef<CFDictionaryRef> reply = hl::ReceiveMessage(fd, nullptr);
    ASSERT_TRUE(reply) << c.op;
    // The reply carries the request's id, so answers can be matched to requests.
    EXPECT_EQ(cf::GetInt(reply.get(), "id"), id);
    EXPECT_EQ(cf::GetInt(reply.get(), "kr"), kSimUnsupported) << c.op;
    EXPECT_EQ(cf::GetString(reply.get(), "error"), c.error);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    }
  }
  std::string longOp(100, 'o');
  auto request = cf::Dict();
  cf::Set(request.get(), "op", longOp);
  cf::Set(request.get(), "id", static_cast<int64_t>(++id));
  ASSERT_TRUE(hl::SendMessage(fd, request.get()));
  ASSERT_TRUE(hl::ReceiveMessage(fd, nullptr));
  // Only the first 64 characters of a long name are logged, followed by "...".
  EXPECT_TRUE(log.Contains("refused unknown request \"" + longOp.substr(0, 64) + "...\" from pid " + pid));
  // After every refusal the same link still gets a successful hello.
  ASSERT_TRUE(Hello(fd, 99));
  CFRef<CFDictionaryRef> reply = hl::ReceiveMessage(fd, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(cf::GetInt(reply.get(), "kr"), kSimSuccess);
}

// Every user reaches the host; what changes the simulated machine is refused to anyone but root
// and the host's own user, and the refusal says so.
TEST_F(ServerTest, AnotherUserMayLookButNotChangeTheMachine) {
  constexpr uid_t kStranger = 65534;
  // Only root can switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as user " << kStranger;
  // Search permission for group and others lets the other user reach the socket under m_root.
  std::filesystem::permissions(m_root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                           std::filesystem::perms::group_exec);
  struct Case {
    const char* op;
    const char* command;
    bool refused;
  } cases[] = {
      {"hello", nullptr, false},
      {"control", "status", false},
      {"control", "changers", false},
      {"getMatching", nullptr, false},
      {"setProperty", nullptr, true},
      {"mount", nullptr, true},
      {"unmount", nullptr, true},
      {"formatMedium", nullptr, true},
      {"daStart", nullptr, true},
      {"daUnmountAndEject", nullptr, true},
      {"control", "insert", true},
      {"control", "set", true},
      {"control", "volume-rm", true},
  };
  platform::log::Capture log;
  int fds[2];
  // The child writes its reply lines into the pipe, and the parent compares them after the child
  // exits.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // setgroups and setgid have to come before setuid, because after it the process has no right
    // to change them; each failed step exits with its own code, which the parent prints.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) _exit(126);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (m_root + "/var/run/simhost.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(125);
    int64_t id = 0;
    std::string lines;
    for (const Case& c : cases) {
      auto request = cf::Dict();
      cf::Set(request.get(), "op", c.op);
      cf::Set(request.get(), "id", ++id);
      if (c.command) cf::Set(request.get(), "command", c.command);
      if (!hl::SendMessage(fd, request.get())) _exit(124);
      CFRef<CFDictionaryRef> reply = hl::ReceiveMessage(fd, nullptr);
      if (!reply) _exit(123);
      // One line per case: the kr value, "notPermitted" or "-", then the error text.
      lines += std::to_string(cf::GetInt(reply.get(), "kr").value_or(-1)) + " " +
               (cf::GetBool(reply.get(), "notPermitted").value_or(false) ? "notPermitted" : "-") + " " +
               cf::GetString(reply.get(), "error").value_or("") + "\n";
    }
    if (::write(fds[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) _exit(122);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of stream, which comes once the child has exited and closed its end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger's client ended with " << status;
  std::istringstream replies(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + (c.command ? c.command : ""));
    std::string line;
    ASSERT_TRUE(std::getline(replies, line));
    if (c.refused) {
      EXPECT_EQ(line, std::to_string(kSimNotPermitted) +
                          " notPermitted only root and the user running the host may change the simulated machine");
    } else {
      EXPECT_EQ(line.find("notPermitted"), std::string::npos) << line;
    }
  }
  // The refusal is logged with the pid of the child that made the request.
  EXPECT_TRUE(log.Contains("refused \"setProperty\" from pid " + std::to_string(child) + ": not root nor the host's user"));
}

TEST_F(ServerTest, SubsystemsHearOfEachClientThatLeaves) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint64_t> gone;
  // Called on the host's threads, so the list is guarded and the waiting thread is woken on each
  // call.
  m_server->OnClientGone([&](uint64_t linkId) {
    std::lock_guard lock(mutex);
    gone.push_back(linkId);
    cv.notify_all();
  });
  int first = Connect();
  int second = Connect();
  for (int fd : {first, second}) {
    ASSERT_TRUE(Hello(fd, 1));
    std::string reply;
    ASSERT_TRUE(hl::ReadFrame(fd, reply));
  }
  ::close(first);
  ::close(second);
  // Both sockets were closed just above, so TearDown must not close them again.
  m_fds.clear();
  std::unique_lock lock(mutex);
  // Waits up to 20 s for both departures; a timeout fails the test instead of hanging.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return gone.size() == 2; }));
  EXPECT_NE(gone[0], 0u);
  EXPECT_NE(gone[0], gone[1]) << "each link has its own id";
}

// Names are registered once; a second registration is a programming error.
TEST(OpTableTest, ANameRegisteredTwiceAborts) {
  OpTable table;
  // Find returns non-null for a registered name and null for any other.
  table.Add("x", OpMode::quick, [](Call&) { return ReplyStatus(0); });
  EXPECT_NE(table.Find("x"), nullptr);
  EXPECT_EQ(table.Find("y"), nullptr);
  // EXPECT_DEATH runs the second Add in a child process and needs its output to contain
  // "registered twice".
  EXPECT_DEATH(table.Add("x", OpMode::quick, [](Call&) { return ReplyStatus(0); }), "registered twice");
}

}  // namespace
}  // namespace simhost::test
