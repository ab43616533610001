// The command port's costs seen from a client: run by hand (build target client_commands_bench),
// not by ctest. It lays out a system root in a temporary folder with the small example changer,
// serves it with simhostd (which starts the daemon), waits until the daemon lists the changer, and
// then measures:
//   - GetInfoForChangerGUID: the library's whole round trip (find the daemon, a new remote port,
//     gtcd, the reply made into a dictionary), one client and 8 clients at once;
//   - the gtcd request alone on one remote port (one client and 8), and the process look-up alone;
//   - beside them, the floor: a bare Unix-socket round trip of gtcd's byte counts (its request and
//     reply with the port's framing) to a process that only answers, on an open connection and
//     with a connection per request as the port makes, one client and 8;
//   - the daemon's CPU time over 10 s idle, and over 10 s with a client that polls gtgl every 2 s
//     as the pane does.
//   client_commands_bench STAGE_DIR SOURCE_DIR [benchmark options]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DiscwardenClient.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "platform/SysRoot.h"

namespace {

std::string g_stage;
std::string g_source;
std::string g_root;
pid_t g_host = 0;
UInt64 g_guid = 0;
pid_t g_echo = 0;
std::string g_echoPath;
// gtcd's bytes on the wire: the port's request head (16) and the GUID; the reply head (12) and
// the changer record.
constexpr size_t k_requestBytes = 16 + sizeof(UInt64);
size_t g_replyBytes = 0;

void Require(bool i_ok, const char* i_whatP) {
  if (i_ok) return;
  fprintf(stderr, "client_commands_bench: unable to %s.\n", i_whatP);
  if (g_host > 0) kill(g_host, SIGTERM);
  if (g_echo > 0) kill(g_echo, SIGTERM);
  exit(1);
}

bool ReadFully(int i_fd, void* o_bytesP, size_t i_size) {
  auto* p = static_cast<char*>(o_bytesP);
  while (i_size > 0) {
    ssize_t n = ::read(i_fd, p, i_size);
    if (n <= 0) return false;
    p += n;
    i_size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int i_fd, const void* i_bytesP, size_t i_size) {
  const auto* p = static_cast<const char*>(i_bytesP);
  while (i_size > 0) {
    ssize_t n = ::send(i_fd, p, i_size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    i_size -= static_cast<size_t>(n);
  }
  return true;
}

// A child told to end when the bench ends, however it ends (an abort leaves no one to stop it).
void EndWithTheBench() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) _exit(1);
}

sockaddr_un EchoAddress() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_echoPath.c_str());
  return addr;
}

// The reference server, a process of its own with one thread serving every connection as the
// daemon's main thread does: each request of k_requestBytes (its first 4 bytes the reply's size)
// is answered with that many bytes. Forked before anything starts a thread.
void StartEchoServer() {
  char templ[] = "/tmp/client_commands_echo.XXXXXX";
  Require(mkdtemp(templ) != nullptr, "make the echo server's folder");
  g_echoPath = std::string(templ) + "/echo";
  int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = EchoAddress();
  Require(listenFd >= 0 && ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listenFd, SOMAXCONN) == 0,
          "start the echo server");
  g_echo = fork();
  if (g_echo == 0) {
    EndWithTheBench();
    int poll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    ::epoll_ctl(poll, EPOLL_CTL_ADD, listenFd, &ev);
    std::vector<char> reply;
    for (;;) {
      epoll_event ready[16];
      int n = ::epoll_wait(poll, ready, 16, -1);
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == listenFd) {
          int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          ev.data.fd = conn;
          if (conn >= 0) ::epoll_ctl(poll, EPOLL_CTL_ADD, conn, &ev);
          continue;
        }
        // A request comes in one send, so it is read whole without waiting.
        char request[k_requestBytes];
        UInt32 size = 0;
        bool ok = ReadFully(fd, request, sizeof request);
        if (ok) {
          memcpy(&size, request, sizeof size);
          reply.resize(size);
        }
        if (!ok || !WriteFully(fd, reply.data(), reply.size())) ::close(fd);
      }
    }
  }
  ::close(listenFd);
}

void StopEchoServer() {
  if (g_echo > 0) {
    kill(g_echo, SIGTERM);
    waitpid(g_echo, nullptr, 0);
  }
  std::filesystem::remove_all(std::filesystem::path(g_echoPath).parent_path());
}

int Run(const std::vector<std::string>& i_argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : i_argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void StartSystem() {
  char templ[] = "/tmp/client_commands_bench.XXXXXX";
  Require(mkdtemp(templ) != nullptr, "make a temporary root");
  g_root = templ;
  setenv("SHELVONX_SYSROOT", g_root.c_str(), 1);
  platform::ResetSysRoot();
  Require(Run({g_stage + "/simhostd", "init", g_root}) == 0, "lay out the root");
  Require(Run({g_stage + "/simhostctl", "--root", g_root, "add-changer", g_source + "/simhost/examples/small-changer.plist",
               "--at-start"}) == 0,
          "add the changer");
  g_host = fork();
  if (g_host == 0) {
    EndWithTheBench();
    // The file-system utilities it runs print volume names.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl((g_stage + "/simhostd").c_str(), "simhostd", "run", g_root.c_str(), "--rate", "20", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  UInt32 count = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    UInt64 guids[k_maxChangerGUIDCount];
    if (GetChangerGUIDList(k_maxChangerGUIDCount, guids, &count) && count == 1) {
      g_guid = guids[0];
      CFDataRef replyRef = nullptr;
      Require(SendDataArgCommandToDiscwarden(k_getChangerDataCmd, &g_guid, sizeof g_guid, &replyRef) &&
                  replyRef != nullptr,
              "get the changer's data");
      g_replyBytes = 12 + static_cast<size_t>(CFDataGetLength(replyRef));
      CFRelease(replyRef);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Require(false, "see the daemon list its changer");
}

void StopSystem() {
  if (g_host > 0) {
    kill(g_host, SIGTERM);
    waitpid(g_host, nullptr, 0);
  }
  std::filesystem::remove_all(g_root);
}

void BM_GetInfoForChangerGUID(benchmark::State& state) {
  for (auto _ : state) {
    CFMutableDictionaryRef dictRef = nullptr;
    if (!GetInfoForChangerGUID(g_guid, &dictRef)) {
      state.SkipWithError("no changer data");
      break;
    }
    CFRelease(dictRef);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInfoForChangerGUID)->UseRealTime()->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetInfoForChangerGUID)->UseRealTime()->MinTime(3)->Threads(8);

void BM_GtcdOnOnePort(benchmark::State& state) {
  CFMessagePortRef portRef = nullptr;
  Require(GetDiscwardenMessagePortRef(&portRef), "reach the daemon's port");
  CFRef<CFMessagePortRef> port(portRef);
  CFRef<CFDataRef> request(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&g_guid), sizeof g_guid));
  for (auto _ : state) {
    CFDataRef replyRef = nullptr;
    if (CFMessagePortSendRequest(port.get(), k_getChangerDataCmd, request.get(), 60, 60, kCFRunLoopDefaultMode,
                                 &replyRef) != 0 ||
        replyRef == nullptr) {
      state.SkipWithError("no reply");
      break;
    }
    CFRelease(replyRef);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GtcdOnOnePort)->UseRealTime()->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GtcdOnOnePort)->UseRealTime()->MinTime(3)->Threads(8);

int ConnectToEcho() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = EchoAddress();
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool EchoRoundTrip(int i_fd, std::vector<char>& io_reply) {
  char request[k_requestBytes] = {};
  auto size = static_cast<UInt32>(io_reply.size());
  memcpy(request, &size, sizeof size);
  return WriteFully(i_fd, request, sizeof request) && ReadFully(i_fd, io_reply.data(), io_reply.size());
}

// The floor under BM_GtcdOnOnePort: the same bytes each way on a connection kept open.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  int fd = ConnectToEcho();
  Require(fd >= 0, "reach the echo server");
  std::vector<char> reply(g_replyBytes);
  for (auto _ : state) {
    if (!EchoRoundTrip(fd, reply)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  // A label, not counters: the CSV output wants the same counters in every row.
  state.SetLabel(std::to_string(k_requestBytes) + " bytes out and " + std::to_string(g_replyBytes) + " back");
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->MinTime(3)->Threads(8);

// The same with a connection per request, as the command port makes one.
void BM_BareSocketConnectPerRequest(benchmark::State& state) {
  std::vector<char> reply(g_replyBytes);
  for (auto _ : state) {
    int fd = ConnectToEcho();
    bool ok = fd >= 0 && EchoRoundTrip(fd, reply);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketConnectPerRequest)->UseRealTime()->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSocketConnectPerRequest)->UseRealTime()->MinTime(3)->Threads(8);

// The part of every library call that finds the daemon in the process table.
void BM_GetDiscwardenPID(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    if (!GetDiscwardenPID(&pid)) {
      state.SkipWithError("no daemon");
      break;
    }
    benchmark::DoNotOptimize(pid);
  }
}
BENCHMARK(BM_GetDiscwardenPID)->UseRealTime()->MinTime(2);

// User plus system CPU seconds of the process so far.
double CpuSeconds(pid_t i_pid) {
  std::ifstream in("/proc/" + std::to_string(i_pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the state.
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_DaemonCpuIdleAndPolledLikeThePane(benchmark::State& state) {
  pid_t daemon = 0;
  Require(GetDiscwardenPID(&daemon), "find the daemon");
  for (auto _ : state) {
    double start = CpuSeconds(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double idle = CpuSeconds(daemon) - start;
    start = CpuSeconds(daemon);
    for (int i = 0; i < 5; ++i) {
      UInt64 guids[k_maxChangerGUIDCount];
      UInt32 count = 0;
      Require(GetChangerGUIDList(k_maxChangerGUIDCount, guids, &count), "poll the changer list");
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    double polled = CpuSeconds(daemon) - start;
    state.counters["idle_cpu_ms_per_10s"] = idle * 1000;
    state.counters["polled_cpu_ms_per_10s"] = polled * 1000;
  }
}
BENCHMARK(BM_DaemonCpuIdleAndPolledLikeThePane)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: client_commands_bench STAGE_DIR SOURCE_DIR [benchmark options]\n");
    return 2;
  }
  g_stage = argv[1];
  g_source = argv[2];
  argv[2] = argv[0];
  argc -= 2;
  argv += 2;
  benchmark::Initialize(&argc, argv);
  StartEchoServer();
  StartSystem();
  benchmark::RunSpecifiedBenchmarks();
  StopSystem();
  StopEchoServer();
  return 0;
}
