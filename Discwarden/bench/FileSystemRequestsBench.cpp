// The daemon's part of a disc request: run by hand (build target requests_bench), not by ctest.
// A client sends the kernel's requests to the running request thread over the platform's Mach
// ports and waits for each reply, as the changer file system does. The disc is already in a
// drive and mounted: what is measured is the daemon alone, with no robot and no host.
//   RequestOfAMountedDisc: 1000 answered 4 (the kernel's mount is in place), one round trip.
//   RequestToReadyOfALoadedDisc: 1000 answered 1, then 1001 answered 3 (the disc is mounted by
//   the daemon, the kernel's mount not yet made): the road from request to "ready".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ChangerData.h"
#include "FileSystemNotifications.h"
#include "MountCookies.h"
#include "MountData.h"
#include "platform/ChangerFileSystemProtocol.h"
#include "platform/SysRoot.h"

namespace {

namespace tcfs = platform::tcfs;

constexpr UInt64 k_GUID = 0x00A0B0C0D0E0F514ULL;
const char* const k_entryP = "Disc\x01" "00A0B0C0D0E0F51400000000";

void Require(bool i_ok, const char* i_whatP) {
  if (i_ok) return;
  fprintf(stderr, "requests_bench: unable to %s.\n", i_whatP);
  exit(1);
}

struct Daemon {
  Daemon() {
    char templ[] = "/tmp/requestsbench.XXXXXX";
    root = mkdtemp(templ);
    setenv("SHELVONX_SYSROOT", root.c_str(), 1);
    platform::ResetSysRoot();
    std::filesystem::create_directories(root + "/var/run/ports");
    std::filesystem::create_directories(root + "/var/log");
    Require(StartMountCookies() && StartMountLists(), "start the cookies and the lists");
    auto* changerP = new ChangerData{};
    changerP->m_changerGUID = k_GUID;
    changerP->m_changerStorageElemCount = 40;
    Require(AddChangerDataToList(changerP), "register the changer");
    Require(CreateMountData(changerP, 0, 0, &mountDataP), "make the disc's record");
    Require(AddDeviceToMountData("disk2", "Disc", false, true, true, mountDataP), "add its device");
    deviceP = mountDataP->m_firstDeviceP;
    deviceP->m_device = 0;
    deviceP->m_mountSucceeded = true;
    deviceP->m_deviceFullMountPointP = strdup("/Volumes/Disc");
    {
      platform::WriteLock lock(g_listRWLock);
      Require(AddMountDataToList(&g_mountedMediaListP, mountDataP), "list the record");
    }
    Require(StartFileSystemNotification(), "start the request thread");
    server = platform::mach::SendRightForEndpoint(platform::mach::EndpointForPort(g_tcfsPort));
    Require(server != MACH_PORT_NULL, "reach the request port");
    Require(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort) == KERN_SUCCESS,
            "make a reply port");
  }
  ~Daemon() {
    StopFileSystemNotification();
    std::filesystem::remove_all(root);
  }
  void SetFinished(EDeviceFinishedState i_state) {
    platform::WriteLock lock(g_listRWLock);
    deviceP->m_finishedState = i_state;
  }
  // One round trip; the reply's decoded form.
  tcfs::Reply Exchange(const tcfs::Request& i_request) {
    std::vector<uint8_t> message;
    Require(tcfs::EncodeRequest(i_request, false, message), "lay out a request");
    auto* headerP = reinterpret_cast<mach_msg_header_t*>(message.data());
    headerP->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    headerP->msgh_remote_port = server;
    headerP->msgh_local_port = replyPort;
    Require(mach_msg(headerP, MACH_SEND_MSG, static_cast<mach_msg_size_t>(message.size()), 0, MACH_PORT_NULL,
                     MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL) == MACH_MSG_SUCCESS,
            "send a request");
    auto* replyP = reinterpret_cast<mach_msg_header_t*>(buffer.data());
    Require(mach_msg(replyP, MACH_RCV_MSG, 0, static_cast<mach_msg_size_t>(buffer.size()), replyPort,
                     MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL) == MACH_MSG_SUCCESS,
            "receive a reply");
    tcfs::Reply reply;
    std::string error;
    Require(tcfs::DecodeReply(buffer.data(), replyP->msgh_size, i_request.id, reply, error), "read a reply");
    return reply;
  }

  std::string root;
  MountData* mountDataP = nullptr;
  DeviceData* deviceP = nullptr;
  mach_port_t server = MACH_PORT_NULL;
  mach_port_t replyPort = MACH_PORT_NULL;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(tcfs::kMaxReplySize + 64);
};

Daemon& TheDaemon() {
  static Daemon* s_daemonP = new Daemon;
  return *s_daemonP;
}

tcfs::Request DiscRequest() {
  tcfs::Request request;
  request.id = tcfs::kRequestDiskFromServer;
  request.changerGUID = k_GUID;
  request.name = k_entryP;
  return request;
}

void RequestOfAMountedDisc(benchmark::State& state) {
  Daemon& daemon = TheDaemon();
  daemon.SetFinished(deviceFinishedStateIsFinished);
  tcfs::Request request = DiscRequest();
  for (auto _ : state) {
    tcfs::Reply reply = daemon.Exchange(request);
    if (reply.status != tcfs::kStatusDiskMounted) state.SkipWithError("the disc is not answered as mounted");
  }
}
BENCHMARK(RequestOfAMountedDisc)->UseRealTime();

void RequestToReadyOfALoadedDisc(benchmark::State& state) {
  Daemon& daemon = TheDaemon();
  tcfs::Request request = DiscRequest();
  tcfs::Request poll;
  poll.id = tcfs::kRequestStatusFromServer;
  for (auto _ : state) {
    state.PauseTiming();
    daemon.SetFinished(deviceFinishedStateNotFinished);
    state.ResumeTiming();
    tcfs::Reply reply = daemon.Exchange(request);
    poll.cookie = reply.cookie;
    tcfs::Reply status = daemon.Exchange(poll);
    if (reply.status != tcfs::kStatusMountDiskStarting || status.status != tcfs::kStatusDiskReady)
      state.SkipWithError("the disc is not answered starting, then ready");
    // Each request holds its cookie, never finished: the table starts again before it is full.
    if (g_mountCookieLiveCount + 1 >= k_mountCookieMaxLive) {
      state.PauseTiming();
      Require(StartMountCookies(), "start the cookies again");
      state.ResumeTiming();
    }
  }
}
BENCHMARK(RequestToReadyOfALoadedDisc)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
