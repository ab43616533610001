// Fuzzes the daemon's command dispatcher: the first byte picks one of the command ids (or, past
// the table, the next 4 bytes are taken as an id of their own), the rest is the request. One
// listed changer lets the commands that find a changer go on to build their replies and touch
// its store. The bulk and asynchronous commands run their walks in-line instead of on workers,
// so that every input is done when it returns; the changer is made afresh for each input.
//
// Links: discwarden_core (which brings platform).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "ChangerData.h"
#include "ClientEventNotifications.h"
#include "MountData.h"
#include "MountThread.h"
#include "platform/CFRef.h"
#include "platform/Carbon.h"
#include "platform/Clock.h"
#include "platform/SysRoot.h"

namespace {

constexpr UInt64 k_GUID = 0x00A0B0C0D0E0F001ULL;

const int32_t k_ids[] = {
    k_getGUIDListCmd,    k_getChangerDataCmd,     k_unloadDiscCmd,        k_unloadDiscNumCmd,
    k_bulkUnloadDiscCmd, k_mountDiscOnDesktopCmd, k_bulkMountDiscOnDesktopCmd, k_formatDiscCmd,
    k_formatDiscWithNameCmd, k_formatDiscDoneCmd, k_discMaintenanceCmd,   k_discMaintenanceDoneCmd,
    k_identifyDiscCmd,   k_loadOneDiscCmd,        k_loadOneDiscAsyncCmd,  k_bulkLoadDiscsCmd,
    k_bulkLoadDiscsAsyncCmd, k_loadDiscsAsyncDoneCmd, k_mountChangerCmd,  k_renameChangerCmd,
    k_setChangerOptsCmd, k_fsUtilProbeCmd,        k_fsUtilMountCmd,       k_bdUtilProbeCmd,
    k_getVersionCmd,
};

void MakeDirectories(const std::string& i_root, const std::string& i_macPath) {
  std::string path = i_root;
  for (size_t start = 1; start <= i_macPath.size();) {
    size_t end = i_macPath.find('/', start);
    if (end == std::string::npos) end = i_macPath.size();
    path += "/" + i_macPath.substr(start, end - start);
    mkdir(path.c_str(), 0755);
    start = end + 1;
  }
}

const std::string k_changerDir = "/Library/Changers/00A0B0C0D0E0F001";

void SetUpOnce() {
  static bool s_isSetUp = [] {
    char templ[] = "/tmp/client_commands_fuzz.XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    setenv("SHELVONX_SYSROOT", templ, 1);
    platform::ResetSysRoot();
    // The probe command's wait of 30 seconds passes in a moment.
    platform::clock::UseScaled(1e6);
    MakeDirectories(templ, k_changerDir + "/Discs");
    MakeDirectories(templ, k_changerDir + "/Root");
    MakeDirectories(templ, "/var/run");
    MakeDirectories(templ, "/var/log");
    if (!StartMountLists()) abort();
    return true;
  }();
  (void)s_isSetUp;
}

// A listed, idle changer made afresh for each input, so that no input sees another's renames.
ChangerData* ListChanger() {
  auto* changerP = new ChangerData{};
  changerP->m_changerGUID = k_GUID;
  changerP->m_changerState = changerStateIdle;
  changerP->m_changerStorageElemCount = 4;
  changerP->m_changerDataTransferElemCount = 2;
  if (!ReplaceChangerString(changerP, changerP->m_changerNameP, "Fuzz Changer") ||
      !ReplaceChangerString(changerP, changerP->m_deviceIdP, "disk9") ||
      !ReplaceChangerString(changerP, changerP->m_changerMountPathP, "/Volumes/Fuzz Changer"))
    abort();
  for (auto [path, refP] : {std::pair<std::string, FSRef*>{k_changerDir, &changerP->m_changerDir},
                            {k_changerDir + "/Discs", &changerP->m_changerMediaDir},
                            {k_changerDir + "/Root", &changerP->m_changerDevicesDir}})
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), refP, nullptr) != noErr) abort();
  if (!AddChangerDataToList(changerP)) abort();
  return changerP;
}

// As the changer's thread ends: first the mount threads and the mount records that commands
// made for it (a desktop mount waiting for its disc, say), which point at the record.
void UnlistChanger(ChangerData* i_changerP) {
  WaitForMountThreads(i_changerP);
  if (!RemoveAllMountDataForChanger(i_changerP->m_changerGUID)) abort();
  if (!RemoveChangerDataFromList(i_changerP)) abort();
  WaitForMountThreads(i_changerP);
  DisposeChangerData(i_changerP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* i_dataP, size_t i_size) {
  SetUpOnce();
  if (i_size == 0) return 0;
  size_t pick = i_dataP[0];
  ++i_dataP;
  --i_size;
  int32_t messageId = 0;
  if (pick < sizeof k_ids / sizeof k_ids[0]) {
    messageId = k_ids[pick];
  } else if (i_size >= 4) {
    memcpy(&messageId, i_dataP, 4);
    i_dataP += 4;
    i_size -= 4;
  }
  CFRef<CFDataRef> request(CFDataCreate(nullptr, i_dataP, static_cast<CFIndex>(i_size)));
  ChangerData* changerP = ListChanger();
  // Run in-line what the bulk and asynchronous commands hand to their workers.
  if (messageId == k_bulkUnloadDiscCmd || messageId == k_bulkMountDiscOnDesktopCmd) {
    (void)(messageId == k_bulkUnloadDiscCmd ? UnloadBulkList(i_dataP, i_size) : MountBulkListOnDesktop(i_dataP, i_size));
    UnlistChanger(changerP);
    return 0;
  }
  if (messageId == k_loadOneDiscAsyncCmd) messageId = k_loadOneDiscCmd;
  if (messageId == k_bulkLoadDiscsAsyncCmd) messageId = k_bulkLoadDiscsCmd;
  // Half the inputs come from root, half from a user outside group admin.
  platform::MessagePortSender sender;
  sender.uid = (pick & 1) != 0 ? 0 : 501;
  sender.gid = 20;
  CFRef<CFDataRef> reply(DispatchClientCommand(messageId, (i_size & 1) != 0 ? request.get() : nullptr, &sender));
  (void)reply;
  UnlistChanger(changerP);
  return 0;
}
