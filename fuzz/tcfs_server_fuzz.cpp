// The daemon's request-protocol server fed arbitrary bytes, as a local user could make the kernel
// send them: the dispatcher, every request check and the daemon's own handlers, against a
// registered changer with a CNID table and one mounted disc. Whatever arrives is answered with
// a reply the kernel can read, and nothing is read outside the request.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CNIDTables.h"
#include "ChangerData.h"
#include "FileSystemNotifications.h"
#include "MountCookies.h"
#include "MountData.h"
#include "TavrinChangerFileSystemServer.h"
#include "platform/Carbon.h"
#include "platform/SysRoot.h"

namespace {

constexpr UInt64 k_GUID = 0x00C0FFEE00000001ull;
const char* const k_changerDir = "/Library/Changers/00C0FFEE00000001";

std::string MakeDirectories(const std::string& i_root, const std::string& i_mac) {
  std::string path = i_root;
  for (size_t start = 1; start < i_mac.size();) {
    size_t end = i_mac.find('/', start);
    if (end == std::string::npos) end = i_mac.size();
    path += "/" + i_mac.substr(start, end - start);
    mkdir(path.c_str(), 0755);
    start = end + 1;
  }
  return path;
}

// A changer of one slot with its CNID table, and that slot's disc on the mounted list: device 0
// mounted and finished, device 1 mounted and not yet finished. There is no host, and no request
// can start a load: the only slot's disc is mounted already and every other slot is refused.
struct SFuzzRoot {
  std::string m_root;
  std::string m_log;
};

SFuzzRoot& FuzzRoot() {
  static SFuzzRoot* s_rootP = [] {
    auto* rootP = new SFuzzRoot;
    char templ[] = "/tmp/tcfs_server_fuzz.XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    rootP->m_root = templ;
    setenv("SHELVONX_SYSROOT", templ, 1);
    platform::ResetSysRoot();
    MakeDirectories(templ, std::string(k_changerDir) + "/Root");
    rootP->m_log = MakeDirectories(templ, "/var/log") + "/system.log";
    if (!StartMountCookies() || !StartMountLists() || !InitializeCNIDTables()) abort();
    auto* changerP = new ChangerData{};
    changerP->m_changerGUID = k_GUID;
    changerP->m_changerStorageElemCount = 1;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(k_changerDir), &changerP->m_changerDir, nullptr) != noErr) abort();
    if (!AddChangerDataToList(changerP) || !InitializeCNIDTable(changerP)) abort();
    MountData* mountDataP = nullptr;
    if (!CreateMountData(changerP, 0, 0, &mountDataP)) abort();
    for (UInt16 device : {0, 1}) {
      if (!AddDeviceToMountData("disk2s1", "Disc", true, false, true, mountDataP)) abort();
      DeviceData* deviceP = mountDataP->m_lastDeviceP;
      deviceP->m_device = device;
      deviceP->m_mountSucceeded = true;
      deviceP->m_deviceFullMountPointP = strdup("/Volumes/Disc");
      deviceP->m_finishedState = device == 0 ? deviceFinishedStateIsFinished : deviceFinishedStateNotFinished;
    }
    platform::WriteLock lock(g_listRWLock);
    if (!AddMountDataToList(&g_mountedMediaListP, mountDataP)) abort();
    return rootP;
  }();
  return *s_rootP;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SFuzzRoot& root = FuzzRoot();
  static unsigned s_runs = 0;
  // Cookies of requests left unfinished, and the log, only grow: both start again now and then.
  if (++s_runs % 4096 == 0) {
    if (!StartMountCookies()) abort();
    int truncated = truncate(root.m_log.c_str(), 0);
    (void)truncated;  // no log yet
  }
  if (size < sizeof(mach_msg_header_t) || size > platform::mach::kMaxMessageSize) return 0;
  // As the platform delivers a message: its own buffer, the header's size the size received.
  std::vector<uint8_t> request(data, data + size);
  auto* headerP = reinterpret_cast<mach_msg_header_t*>(request.data());
  headerP->msgh_size = static_cast<mach_msg_size_t>(size);
  std::vector<uint8_t> reply(platform::tcfs::kMaxReplySize);
  auto* replyP = reinterpret_cast<mach_msg_header_t*>(reply.data());
  bool known = TavrinChangerFileSystemServer_server(headerP, replyP);
  // The reply always fits its buffer and is one the kernel's reader takes.
  if (replyP->msgh_size < sizeof(mig_reply_error_t) || replyP->msgh_size > reply.size()) __builtin_trap();
  if (known != platform::tcfs::IsRequestId(headerP->msgh_id)) __builtin_trap();
  platform::tcfs::Reply decoded;
  std::string error;
  if (!platform::tcfs::DecodeReply(reply.data(), replyP->msgh_size, headerP->msgh_id, decoded, error) && known)
    __builtin_trap();
  return 0;
}
