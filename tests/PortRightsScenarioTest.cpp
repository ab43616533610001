// Who may talk to the daemon on a running root: every local user reaches its command port, but
// only the host's kernel and Disk Arbitration, which were handed send rights, reach its
// file-system request port and its Disk Arbitration callback port.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "Scenario.h"
#include "platform/CFMessagePort.h"
#include "platform/CFRef.h"
#include "platform/CFRunLoop.h"
#include "platform/ChangerFileSystemProtocol.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/Mach.h"

namespace {

namespace fs = std::filesystem;
using scenario::Root;

const std::string k_guidText = "00C0FFEE0000B714";
constexpr uid_t k_nobody = 65534;

// Runs `body` in a child as uid and gid `k_nobody`; its lines, or why it could not run.
std::string AsNobody(const std::function<std::string()>& i_body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string text = ::setgroups(0, nullptr) != 0 || ::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0
                           ? std::string("cannot become uid 65534")
                           : i_body();
    (void)::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// The Mac paths of the Mach ports the process `i_pid` made, wherever they are kept.
std::vector<std::string> PortsOf(const Root& i_root, pid_t i_pid) {
  std::vector<std::string> endpoints;
  const struct {
    std::string macDir, prefix;
  } places[] = {{"/var/run/mach/0", std::to_string(i_pid) + "."}, {"/var/run/ports", "mach." + std::to_string(i_pid) + "."}};
  for (const auto& p : places) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(i_root.Path() + p.macDir, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(p.prefix, 0) == 0) endpoints.push_back(p.macDir + "/" + name);
    }
  }
  return endpoints;
}

// What a sender without a right gets at `i_endpoint`: a send right it uses to ask for slot 1's
// disc, or nothing.
std::string TryToSend(const std::string& i_endpoint) {
  mach_port_t right = platform::mach::SendRightForEndpoint(i_endpoint);
  if (right == MACH_PORT_NULL) return "no right";
  platform::tcfs::Request request;
  request.id = platform::tcfs::kRequestDiskFromServer;
  request.changerGUID = std::stoull(k_guidText, nullptr, 16);
  request.storageElem = 1;
  request.name = "Notes\x01" + k_guidText + "00010000";
  std::vector<uint8_t> message;
  if (!platform::tcfs::EncodeRequest(request, false, message)) return "no message";
  auto* head = reinterpret_cast<mach_msg_header_t*>(message.data());
  head->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  head->msgh_remote_port = right;
  head->msgh_local_port = MACH_PORT_NULL;
  mach_msg_return_t r = mach_msg(head, MACH_SEND_MSG | MACH_SEND_TIMEOUT, static_cast<mach_msg_size_t>(message.size()),
                                 0, MACH_PORT_NULL, 1000, MACH_PORT_NULL);
  return r == MACH_MSG_SUCCESS ? "sent" : "send failed";
}

// What the host says when this process starts a Disk Arbitration client whose callback port is
// `i_endpoint`: it would then send callbacks there on this process's behalf.
int StartClientWithPort(const std::string& i_endpoint) {
  namespace hl = platform::hostlink;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = hl::SocketPath();
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -2;
  }
  int kr = -3;
  CFRef<CFMutableDictionaryRef> hello = hl::NewRequest(platform::hostproto::op::kHello);
  CFRef<CFMutableDictionaryRef> start = hl::NewRequest(platform::hostproto::op::kDAStart);
  CFRef<CFStringRef> endpoint(CFStringCreateWithCString(nullptr, i_endpoint.c_str(), kCFStringEncodingUTF8));
  CFDictionarySetValue(start.get(), platform::hostproto::CFKey(platform::hostproto::key::kDAEndpoint), endpoint.get());
  if (hl::SendMessage(fd, hello.get()) && hl::ReceiveMessage(fd, nullptr) && hl::SendMessage(fd, start.get())) {
    CFRef<CFDictionaryRef> reply = hl::ReceiveMessage(fd, nullptr);
    kr = hl::ReplyStatus(reply.get(), -4);
  }
  ::close(fd);
  return kr;
}

TEST(PortRightsScenario, AnotherUserReachesTheCommandPortButNotTheRequestOrCallbackPort) {
  Root root;
  // A system's root, which every user may enter.
  ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
  std::string description = scenario::WriteNotesChanger(
      (fs::temp_directory_path() / ("ports-changer-" + std::to_string(::getpid()))).string(), k_guidText, true,
      {{"hello.txt", "hello\n"}});
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  ASSERT_TRUE(root.Start(50));
  scenario::UseRoot(root);

  // The daemon identifies the disc at its start and sends it back.
  const std::string changerDir = root.Path() + "/Library/Changers/" + k_guidText;
  const std::string entry = "Notes\x01" + k_guidText + "00010000";
  ASSERT_TRUE(scenario::WaitFor([&] { return fs::exists(changerDir + "/Root/" + entry); }, 120))
      << scenario::ReadText(root.Path() + "/var/log/system.log");
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- "; }, 120)) << root.Ctl({"drives"}).out;
  std::vector<pid_t> daemons = scenario::SettledDaemons();
  ASSERT_EQ(daemons.size(), 1u);
  // Its file-system request port and its Disk Arbitration callback port.
  std::vector<std::string> ports = PortsOf(root, daemons[0]);
  ASSERT_GE(ports.size(), 2u) << testing::PrintToString(ports);

  const std::string mediaInfo = scenario::ReadText(changerDir + "/Discs/00001.plist");
  const auto cnidSize = fs::file_size(changerDir + "/CNIDs");
  const size_t logLines = scenario::LogTexts(root, "Discwarden").size();

  std::string expected;
  for (const std::string& port : ports) expected += port + ": no right; host refused\n";
  EXPECT_EQ(AsNobody([&] {
              std::string seen;
              for (const std::string& port : ports)
                seen += port + ": " + TryToSend(port) + "; " +
                        (StartClientWithPort(port) != 0 ? "host refused" : "host took it") + "\n";
              return seen;
            }),
            expected);

  // The command port answers the same user: the changer's GUID.
  EXPECT_EQ(AsNobody([&] {
              CFRef<CFStringRef> name(CFStringCreateWithCString(
                  nullptr, ("Discwarden-" + std::to_string(daemons[0])).c_str(), kCFStringEncodingUTF8));
              CFRef<CFMessagePortRef> port(CFMessagePortCreateRemote(nullptr, name.get()));
              if (!port) return std::string("no command port");
              CFDataRef reply = nullptr;
              SInt32 status = CFMessagePortSendRequest(port.get(), 1735681900 /* gtgl */, nullptr, 600, 600, kCFRunLoopDefaultMode, &reply);
              CFRef<CFDataRef> held(reply);
              if (status != kCFMessagePortSuccess || !reply || CFDataGetLength(reply) != 8)
                return "status " + std::to_string(status);
              uint64_t guid = 0;
              std::memcpy(&guid, CFDataGetBytePtr(reply), sizeof guid);
              char text[32];
              std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(guid));
              return std::string(text);
            }),
            k_guidText);

  // A minute of the clock later nothing has moved: no disc, no volume tag, no CNID, no log line.
  platform::clock::SleepFor(60);
  EXPECT_EQ(scenario::DrivesHold(root), "- ");
  EXPECT_EQ(scenario::ReadText(changerDir + "/Discs/00001.plist"), mediaInfo);
  EXPECT_EQ(fs::file_size(changerDir + "/CNIDs"), cnidSize);
  std::vector<std::string> lines = scenario::LogTexts(root, "Discwarden");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(std::min(logLines, lines.size())), lines.end()),
            std::vector<std::string>{});

  EXPECT_EQ(root.Stop(), 0);
  platform::hostlink::Disconnect();
  fs::remove_all(fs::path(description).parent_path());
}

}  // namespace
