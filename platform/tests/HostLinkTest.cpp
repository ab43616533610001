// The link to the host: a host that takes requests and never answers makes each call fail after
// the link's time-out on the platform clock, instead of freezing its caller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "TempRoot.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/Log.h"

namespace {

namespace hl = platform::hostlink;
namespace clk = platform::clock;

// Accepts one client and reads its frames, answering none of them.
class SilentHost {
 public:
  explicit SilentHost(const std::string& path) {
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(m_listen, 4), 0);
    m_thread = std::thread([this] {
      m_client = ::accept(m_listen, nullptr, nullptr);
      std::string frame;
      while (m_client >= 0 && hl::ReadFrame(m_client, frame)) ++m_frames;
    });
  }
  ~SilentHost() {
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_client >= 0) ::shutdown(m_client, SHUT_RDWR);
    m_thread.join();
    if (m_client >= 0) ::close(m_client);
    ::close(m_listen);
  }
  int Frames() const { return m_frames; }

 private:
  int m_listen = -1;
  int m_client = -1;
  std::atomic<int> m_frames{0};
  std::thread m_thread;
};

// Polls `done` for up to ten seconds of real time.
template <class Done>
bool Eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class HostLinkTest : public platform_test::TempRootTest {
 protected:
  HostLinkTest() : TempRootTest("hostlink") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempRootTest::SetUp());
    std::filesystem::create_directories(m_root + "/var/run");
    std::filesystem::create_directories(m_root + "/var/log");
    clk::UseManual(1000);
    hl::Disconnect();
  }
  void TearDown() override {
    hl::Disconnect();
    clk::UseRootClock();
    TempRootTest::TearDown();
  }
  // Advances the clock past the link's time-out once a call is waiting on it.
  void LetTimeOutPass() {
    ASSERT_TRUE(clk::AwaitManualPolls(2));
    clk::Advance(hl::kCallTimeOutSeconds + 1);
  }
};

TEST_F(HostLinkTest, AHostThatNeverAnswersFailsTheCallAfterTheTimeOut) {
  SilentHost host(hl::SocketPath());
  platform::log::Capture log;
  auto call = std::async(std::launch::async, [] {
    CFRef<CFMutableDictionaryRef> request = hl::NewRequest(platform::hostproto::op::kMasterPort);
    return static_cast<bool>(hl::Call(request.get()));
  });
  // The hello that opens the link waits first, then the request itself.
  LetTimeOutPass();
  ASSERT_TRUE(Eventually([&] { return host.Frames() >= 2; }));
  LetTimeOutPass();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the call froze";
  EXPECT_FALSE(call.get());
  EXPECT_TRUE(log.Contains("Call: the host did not answer \"hello\" within 600 s"));
  EXPECT_TRUE(log.Contains("Call: the host did not answer \"masterPort\" within 600 s"));
}

}  // namespace
