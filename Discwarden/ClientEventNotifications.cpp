/*
 * Answers client messages on a local CFMessagePort whose name is formed from the daemon's pid.
 * StartClientEventNotifications creates the port, adds it to the current run loop and writes the
 * PID file, and each message then runs ClientEventNotification, DispatchClientCommand, a
 * permission check for admin-only rows, and the row's handler. Handlers decode fixed structs and
 * strings from CFData with bounds-checked helpers, find changer records under the list read lock
 * through ChangerHold, and call into the mount, load and format code. Bulk and async jobs copy the
 * request to detached threads, and clients poll the status globals below through the "done"
 * commands.
 */
#include "ClientEventNotifications.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ChangerData.h"
#include "ChangerInfoFiles.h"
#include "ChangerMount.h"
#include "DesktopMounts.h"
#include "DetachedThread.h"
#include "EjectManager.h"
#include "FileSystemNotifications.h"
#include "LogMessage.h"
#include "MountData.h"
#include "MountNotifications.h"
#include "MountThread.h"
#include "Startup.h"
#include "platform/BSD.h"
#include "platform/CFRef.h"
#include "platform/CFRunLoop.h"
#include "platform/DiskArbitration.h"
#include "platform/Security.h"

// Format state polled by the format-done command. It starts at failed, so a poll before any format
// request reads failed. StartFormat sets it to running, and every failing format request sets it
// back to failed.
std::atomic<UInt16> g_diskFormatStatus{k_formatStatusFailed};
// Raised by the maintenance command only after the GUID and storage element below are stored. The
// maintenance-done command reads it first and replies 0 while it is set, 1 otherwise.
std::atomic<bool> g_discMaintenanceMountInProgress{false};
// The changer and storage element of the last maintenance request. The done command refuses any
// query that names a different pair.
std::atomic<UInt64> g_discMaintenanceMountChangerGUID{0};
std::atomic<UInt16> g_discMaintenanceMountStorageElem{0};
// Counts loads under way. Synchronous loads are counted while they run, and asynchronous ones from
// before their worker starts until it ends. The load-done command replies 1 only when this is
// zero.
std::atomic<UInt32> g_loadDiscsInProgress{0};
// Set only at the end of a StartClientEventNotifications in which every step succeeded.
std::atomic<bool> g_clientPortIsOpen{false};

// The local port made at start. The run loop source made from it is released by its CFRef once
// added, but the port itself is kept here.
static CFMessagePortRef g_clientEventNotificationPort = nullptr;
// Read by the signal clean-up on the main thread, which also wrote it.
static bool g_pidFileWritten = false;

// Failure texts for ScopedRWLock, each filled with the caller's name and the error number.
static constexpr LockFailText k_readLockText = "%s: unable to read lock list r/w lock (err = %d).\n";
static constexpr LockFailText k_unlockText = "%s: unable to unlock list r/w lock (err = %d).\n";

// The largest bulk list or designation a worker copies; longer requests are refused.
static constexpr size_t k_maxWorkerRequestLen = 1u << 20;

// ================================================================ changer holds

enum class EChangerKey { guid, mountPath, deviceId };

// Finds a listed changer by one key and holds it. A miss is no message here.
[[nodiscard]] static bool HoldChanger(const char* i_functionP, EChangerKey i_key, UInt64 i_changerGUID,
                                      const char* i_textP, ChangerHold* o_holdP) {
  // Any earlier hold is dropped first, so on every false return the hold is empty.
  o_holdP->Release();
  // The path and device-id keys compare text, so without text they cannot match and the list is
  // not even locked.
  if (i_key != EChangerKey::guid && i_textP == nullptr) return false;
  // The list stays read-locked for the whole walk and for the Take, so the matched record is held
  // before the lock goes at the end of scope.
  ScopedRWLock lock(g_listRWLock, i_functionP, k_unlockText);
  if (!lock.ReadLock(k_readLockText)) return false;
  for (ChangerData* changerDataP = g_changerListP; changerDataP != nullptr; changerDataP = changerDataP->m_nextP) {
    bool isMatch = false;
    // Only the field of the chosen key is compared. A record whose path or device id is still null
    // never matches a text key.
    switch (i_key) {
      case EChangerKey::guid: isMatch = changerDataP->m_changerGUID == i_changerGUID; break;
      case EChangerKey::mountPath: {
        const char* pathP = changerDataP->m_changerMountPathP.load();
        isMatch = pathP != nullptr && strcmp(pathP, i_textP) == 0;
        break;
      }
      case EChangerKey::deviceId: {
        const char* deviceIdP = changerDataP->m_deviceIdP.load();
        isMatch = deviceIdP != nullptr && strcmp(deviceIdP, i_textP) == 0;
        break;
      }
    }
    // The first matching record in list order wins, and any later record with the same key is
    // never seen.
    if (isMatch) {
      o_holdP->Take(changerDataP);
      return true;
    }
  }
  return false;
}

// ================================================================ data helpers

bool GetDataFromCFData(CFDataRef i_dataRef, size_t i_dataOffset, size_t i_dataLen, void* o_dataP) {
  // A null CFData counts as zero bytes. Any nonzero request against it fails, while a zero-length
  // request at offset 0 succeeds without copying.
  size_t dataLen = i_dataRef != nullptr ? static_cast<size_t>(CFDataGetLength(i_dataRef)) : 0;
  // The offset is tested first so that dataLen - offset cannot wrap. With 16 bytes, offset 8 and
  // length 8 pass. Offset 12 and length 8 fail because 8 > 4, and offset 20 fails at once.
  if (i_dataOffset > dataLen || i_dataLen > dataLen - i_dataOffset) {
    LogMessage("%s: CFData length is insufficient.\n", __func__);
    return false;
  }
  // The copy is skipped for length 0, so the destination is not touched in that case.
  if (i_dataLen != 0) memcpy(o_dataP, CFDataGetBytePtr(i_dataRef) + i_dataOffset, i_dataLen);
  return true;
}

// The output is zeroed before the read, so a short message leaves 0 and not stale bytes. The 8
// bytes are taken as they lie, in host byte order.
bool GetUInt64FromCFData(CFDataRef i_dataRef, size_t i_dataOffset, UInt64* o_uint64P) {
  *o_uint64P = 0;
  return GetDataFromCFData(i_dataRef, i_dataOffset, sizeof(UInt64), o_uint64P);
}

bool GetStringFromCFData(CFDataRef i_dataRef, size_t i_strOffset, size_t i_itemStrMaxLen, char* o_strP) {
  // Empty output first, so with a nonzero limit every return, including the failures, leaves a
  // terminated string. o_strP must hold i_itemStrMaxLen bytes.
  if (i_itemStrMaxLen != 0) o_strP[0] = 0;
  const UInt8* bytesP = i_dataRef != nullptr ? CFDataGetBytePtr(i_dataRef) : nullptr;
  size_t dataLen = i_dataRef != nullptr ? static_cast<size_t>(CFDataGetLength(i_dataRef)) : 0;
  // Null or empty data is a failure here, unlike GetDataFromCFData, where a zero-length request
  // can pass.
  if (bytesP == nullptr || dataLen == 0) {
    LogMessage("%s: unable to get CFData byte pointer.\n", __func__);
    return false;
  }
  // An offset at or past the end is not an error but gives the empty string. For example, a name
  // offset of 40 in 32 bytes of data yields "".
  if (i_itemStrMaxLen == 0 || i_strOffset >= dataLen) return true;
  // At most limit - 1 bytes are taken, leaving room for the NUL. With 10 bytes of data, offset 4
  // and limit 5, available is min(6, 4) = 4.
  size_t available = std::min(dataLen - i_strOffset, i_itemStrMaxLen - 1);
  const UInt8* startP = bytesP + i_strOffset;
  const void* nulP = memchr(startP, 0, available);
  // Without a NUL in range, the text is cut at available. In the example above, bytes 4 to 7 are
  // copied and o_strP[4] gets the NUL.
  size_t length = nulP != nullptr ? static_cast<size_t>(static_cast<const UInt8*>(nulP) - startP) : available;
  memcpy(o_strP, startP, length);
  o_strP[length] = 0;
  return true;
}

// The reply holds the integer's four bytes in host order. The caller owns the returned CFData.
bool GetCFDataFromUInt32(UInt32 i_int, CFDataRef* o_dataRefP) {
  *o_dataRefP = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&i_int), sizeof i_int);
  if (*o_dataRefP == nullptr) {
    LogMessage("%s: unable to allocate CFDataRef for the integer.\n", __func__);
    return false;
  }
  return true;
}

// The string's bytes and its NUL go into the data, so the client can read it as a C string.
bool GetCFDataFromString(const char* i_strP, CFDataRef* o_dataRefP) {
  *o_dataRefP = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(i_strP),
                             static_cast<CFIndex>(strlen(i_strP) + 1));
  if (*o_dataRefP == nullptr) {
    LogMessage("%s: unable to allocate CFDataRef for the string.\n", __func__);
    return false;
  }
  return true;
}

// A UInt32 reply logged under the handler's name.
[[nodiscard]] static bool ReplyWithUInt32(const char* i_functionP, UInt32 i_value, CFDataRef* o_replyRefP) {
  // The handler's name goes in the log so that a failed reply shows which command it belonged to.
  if (GetCFDataFromUInt32(i_value, o_replyRefP)) return true;
  LogMessage("%s: unable to get CFData from the return value.\n", i_functionP);
  return false;
}

// ================================================================ port and pid file

bool GetMessagePortName(CFStringRef* o_portNameRefP) {
  char nameBuffer[100];
  // The name is the format filled with this process's pid and cut by snprintf to 99 characters. A
  // client that reads the pid from the PID file can form the same name.
  snprintf(nameBuffer, sizeof nameBuffer, k_discwardenPortNameFormat, static_cast<int>(getpid()));
  *o_portNameRefP = CFStringCreateWithCString(kCFAllocatorDefault, nameBuffer, kCFStringEncodingUTF8);
  if (*o_portNameRefP == nullptr) {
    LogMessage("%s: unable to create a CFString with the message port name.\n", __func__);
    return false;
  }
  return true;
}

bool SaveDiscwardenPIDFile() {
  // Never through a link planted in its place.
  int fd = bsd::open(k_discwardenPIDFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // fdopen gives the descriptor a stream. When fdopen fails, no stream owns the descriptor, so it
  // is closed here.
  FILE* fileP = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (fileP == nullptr) {
    if (fd >= 0) close(fd);
    LogMessage("%s: unable to fopen the Discwarden PID file.\n", __func__);
    return false;
  }
  // Only the pid's digits are written, with no newline. O_TRUNC at open has already dropped any
  // earlier content.
  fprintf(fileP, "%d", static_cast<int>(getpid()));
  // Set before fclose, so clean-up removes the file even if the final flush fails.
  g_pidFileWritten = true;
  // The result is the fclose outcome, which is where a failed buffered write shows.
  return fclose(fileP) == 0;
}

bool StartClientEventNotifications() {
  // The steps run in this order: port, run loop source, PID file, flag. The file is written only
  // once the port takes messages, so a client that finds the file can reach the port. Any failure
  // returns false with g_clientPortIsOpen still unset.
  CFStringRef portNameRef = nullptr;
  if (!GetMessagePortName(&portNameRef)) {
    LogMessage("%s: unable to get name for new CFMessagePort.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> portName(portNameRef);
  // ClientEventNotification becomes the callout for every message on the port. No info pointer or
  // context is given.
  g_clientEventNotificationPort =
      CFMessagePortCreateLocal(kCFAllocatorDefault, portName.get(), ClientEventNotification, nullptr, nullptr);
  if (g_clientEventNotificationPort == nullptr) {
    LogMessage("%s: unable to create local CFMessagePort object.\n", __func__);
    return false;
  }
  // The source joins the run loop of the calling thread, so that thread runs every handler as the
  // run loop delivers each message.
  CFRunLoopRef runLoopRef = CFRunLoopGetCurrent();
  if (runLoopRef == nullptr) {
    LogMessage("%s: unable to get current run loop.\n", __func__);
    return false;
  }
  CFRef<CFRunLoopSourceRef> sourceRef(
      CFMessagePortCreateRunLoopSource(kCFAllocatorDefault, g_clientEventNotificationPort, 0));
  if (!sourceRef) {
    LogMessage("%s: unable to create a run loop source for the port.\n", __func__);
    return false;
  }
  // The run loop retains the source, so the CFRef release at return leaves the source active.
  CFRunLoopAddSource(runLoopRef, sourceRef.get(), kCFRunLoopDefaultMode);
  if (!SaveDiscwardenPIDFile()) {
    LogMessage("%s: unable to save Discwarden PID file.\n", __func__);
    return false;
  }
  g_clientPortIsOpen = true;
  return true;
}

void CleanupClientEventNotifications() {
  // A daemon that never wrote the file leaves alone one that another daemon may have written.
  if (!g_pidFileWritten) return;
  // A failed unlink is only logged. Clean-up has nothing else to undo.
  if (bsd::unlink(k_discwardenPIDFilePath) != 0)
    LogMessage("%s: unable to remove Discwarden PID file.\n", __func__);
}

// ================================================================ who may send what

bool SenderIsAdministrator(const platform::MessagePortSender& i_sender) {
  // Membership is judged from the uid, gid and group list reported with the message.
  return platform::security::IsAdministrator({i_sender.uid, i_sender.gid, i_sender.groups});
}

bool SenderMaySendAdministratorCommand(const platform::MessagePortSender* i_senderP, std::string* o_whyNotP) {
  *o_whyNotP = "only root and group admin may send it";
  if (i_senderP == nullptr) return false;
  // Administrators pass without polkit being asked.
  if (SenderIsAdministrator(*i_senderP)) return true;
  // The daemon cannot prompt: a client that may (the pane) asks first, and polkit keeps the answer.
  std::string reason;
  // polkit is asked about the format-disk right for the sender's pid and uid. Its own explanation
  // comes back in reason.
  platform::security::PolkitAnswer answer =
      platform::security::AskPolkit(k_formatDiskRightName, i_senderP->pid, i_senderP->uid, false, &reason);
  if (answer == platform::security::PolkitAnswer::granted) return true;
  // When polkit cannot be reached, its reason is appended to the default text. When polkit answers
  // no, the text is replaced by the right's name and polkit's reason.
  if (answer == platform::security::PolkitAnswer::unavailable)
    *o_whyNotP += " without polkit (" + reason + ")";
  else
    *o_whyNotP = std::string(k_formatDiskRightName) + " was not granted (" + reason + ")";
  return false;
}

// ================================================================ gtgl, gtcd

bool HandleGetGUIDListCommand(CFDataRef /*i_dataRef*/, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  // GetChangerGUIDList fills at most k_maxChangerGUIDCount entries and reports how many it filled.
  UInt64 guidList[k_maxChangerGUIDCount];
  // The reply is the raw array, count × 8 bytes in host order. With no changers it is an empty
  // CFData, not a missing reply.
  UInt32 guidCount = 0;
  if (!GetChangerGUIDList(k_maxChangerGUIDCount, guidList, &guidCount)) {
    LogMessage("%s: unable to get the changer GUID list.\n", __func__);
    return false;
  }
  *o_replyRefP = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(guidList),
                              static_cast<CFIndex>(guidCount * sizeof(UInt64)));
  if (*o_replyRefP == nullptr) {
    LogMessage("%s: unable to allocate CFDataRef for the changer GUID list.\n", __func__);
    return false;
  }
  return true;
}

// The record's string or "", cut to i_limit bytes with the NUL.
static std::string CutString(const char* i_textP, size_t i_limit) {
  // A null record field becomes "".
  std::string text = i_textP != nullptr ? i_textP : "";
  // The limit counts the NUL, so a limit of 4 keeps at most 3 characters and "abcdef" becomes
  // "abc".
  if (text.size() > i_limit - 1) text.resize(i_limit - 1);
  return text;
}

[[nodiscard]] static bool ComputeChangerMountState(ChangerData* i_changerDataP, UInt32* o_mountStateP) {
  *o_mountStateP = 0;
  bool hasMaintenanceMounts = false;
  if (!MaintenanceMountsArePresent(&hasMaintenanceMounts)) {
    LogMessage("%s: unable to determine if maintenance mounts are present.\n", __func__);
    return false;
  }
  // MaintenanceMountsArePresent takes no changer, so its answer applies to whichever changer is
  // asked. Any maintenance mount gives 2. Otherwise a mounted changer volume gives 1, and anything
  // else gives 0.
  if (hasMaintenanceMounts)
    *o_mountStateP = 2;
  else if (i_changerDataP->m_changerMountPathP.load() != nullptr)
    *o_mountStateP = 1;
  return true;
}

bool ConvertChangerDataToCFData(ChangerData* i_changerDataP, CFDataRef* o_dataRefP) {
  *o_dataRefP = nullptr;
  // A new name, when one is set, is reported in place of the current one.
  const char* nameP = i_changerDataP->m_newChangerNameP.load();
  if (nameP == nullptr) nameP = i_changerDataP->m_changerNameP.load();
  // Seven strings in the order of offsetFields below. Slots 4 to 6 start empty and are filled with
  // the three directory paths.
  std::string strings[7] = {CutString(i_changerDataP->m_deviceIdP.load(), k_deviceIdStrLen),
                            CutString(i_changerDataP->m_changerTypeP.load(), k_changerTypeStrLen),
                            CutString(nameP, k_changerNameStrLen),
                            CutString(i_changerDataP->m_changerMountPathP.load(), k_changerMountPathStrLen)};
  // Each directory carries its own failure text. The first path that cannot be made ends the
  // conversion with no reply.
  struct DirPath {
    const FSRef* m_refP;
    LogText<"s ld"> m_failText;
  } dirPaths[3] = {
      {&i_changerDataP->m_changerDir, "%s: unable to convert the changer dir FSRef to a path string (err = %ld).\n"},
      {&i_changerDataP->m_changerMediaDir,
       "%s: unable to convert the changer media dir FSRef to a path string (err = %ld).\n"},
      {&i_changerDataP->m_changerDevicesDir,
       "%s: unable to convert the changer devices dir FSRef to a path string (err = %ld).\n"},
  };
  for (size_t i = 0; i < 3; ++i) {
    UInt8 path[k_changerDirPathStrLen];
    // FSRefMakePath writes a NUL-terminated UTF-8 path of at most k_changerDirPathStrLen bytes,
    // NUL included.
    OSStatus err = FSRefMakePath(dirPaths[i].m_refP, path, sizeof path);
    if (err != noErr) {
      LogMessage(dirPaths[i].m_failText, __func__, static_cast<long>(err));
      return false;
    }
    strings[4 + i] = reinterpret_cast<const char*>(path);
  }
  // The buffer holds the head plus each string with its NUL. A 3-byte device id and six empty
  // strings add 4 + 6 = 10 bytes.
  size_t size = sizeof(ChangerClientChangerData);
  for (const std::string& text : strings) size += text.size() + 1;
  // The buffer is zero-filled, so the head's padding and any field left unset go out as zeros.
  std::vector<UInt8> buffer(size, 0);
  ChangerClientChangerData head{};
  head.m_changerGUID = i_changerDataP->m_changerGUID;
  // A failed mount-state check ends the conversion before any count is filled.
  if (!ComputeChangerMountState(i_changerDataP, &head.m_mountState)) {
    LogMessage("%s: unable to compute changer mount state.\n", __func__);
    return false;
  }
  // This runs before m_changerEmptyStorageElemCount is read into the head below.
  if (!CountEmptyStorageElements(i_changerDataP)) {
    LogMessage("%s: unable to get the count of empty storage elements.\n", __func__);
    return false;
  }
  head.m_numDataTransferElems = i_changerDataP->m_changerDataTransferElemCount;
  head.m_numStorageElems = i_changerDataP->m_changerStorageElemCount;
  head.m_numEmptyStorageElems = i_changerDataP->m_changerEmptyStorageElemCount;
  // Offsets count from the start of the reply, and the strings follow the head back to back in
  // this order.
  UInt32* offsetFields[7] = {&head.m_deviceIdOffset,       &head.m_changerTypeOffset,
                             &head.m_changerNameOffset,    &head.m_changerMountPathOffset,
                             &head.m_changerDirPathOffset, &head.m_changerMediaDirPathOffset,
                             &head.m_changerDevicesDirPathOffset};
  // If the head is H bytes and the device id is "sd3", deviceIdOffset is H and changerTypeOffset
  // is H + 4.
  size_t offset = sizeof head;
  for (size_t i = 0; i < 7; ++i) {
    *offsetFields[i] = static_cast<UInt32>(offset);
    memcpy(buffer.data() + offset, strings[i].c_str(), strings[i].size() + 1);
    offset += strings[i].size() + 1;
  }
  // The option flags go out as exactly 0 or 1.
  head.m_dontAutoMountFileSystem = i_changerDataP->m_dontAutoMountFileSystem != 0 ? 1 : 0;
  head.m_doPassiveMediaProbes = i_changerDataP->m_doPassiveMediaProbes != 0 ? 1 : 0;
  // The head is copied in last because the loop above is what fills its offset fields.
  memcpy(buffer.data(), &head, sizeof head);
  *o_dataRefP = CFDataCreate(kCFAllocatorDefault, buffer.data(), static_cast<CFIndex>(buffer.size()));
  if (*o_dataRefP == nullptr) {
    LogMessage("%s: unable to allocate changer data CFDataRef.\n", __func__);
    return false;
  }
  return true;
}

bool HandleGetChangerDataCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  UInt64 changerGUID = 0;
  // The request is the GUID in its first 8 bytes. Extra bytes are ignored, and fewer bytes fail
  // the command.
  if (!GetUInt64FromCFData(i_dataRef, 0, &changerGUID)) {
    LogMessage("%s: unable to get changer GUID from message data.\n", __func__);
    return false;
  }
  ChangerHold hold;
  if (!HoldChanger(__func__, EChangerKey::guid, changerGUID, nullptr, &hold)) {
    LogMessage("%s: unable to get changer data for GUID %016llX.\n", __func__,
               static_cast<unsigned long long>(changerGUID));
    return false;
  }
  // The conversion reads the record held just above, which stays held until the handler returns.
  if (!ConvertChangerDataToCFData(hold.get(), o_replyRefP)) {
    LogMessage("%s: unable to make the changer's data into a CFData.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ unloads

bool HandleUnloadDiscCommand(CFDataRef i_dataRef) {
  char deviceFileName[256];
  // The request is a device file name. A name longer than 255 bytes is cut.
  if (!GetStringFromCFData(i_dataRef, 0, sizeof deviceFileName, deviceFileName)) {
    LogMessage("%s: unable to GetStringFromCFData.\n", __func__);
    return false;
  }
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0;
  UInt16 device = 0;
  // The name is parsed into changer GUID, storage element and device. An unload uses the first
  // two.
  if (!GetDeviceInfoFromName(deviceFileName, &changerGUID, &storageElem, &device)) {
    LogMessage("%s: unable to get device info from device file name.\n", __func__);
    return false;
  }
  if (!UnmountAndUnloadMedia(changerGUID, storageElem)) {
    LogMessage("%s: unable to UnmountAndUnloadMedia.\n", __func__);
    return false;
  }
  return true;
}

bool HandleUnloadDiscNumCommand(CFDataRef i_dataRef) {
  // The fixed-struct form of the unload. Its storage element is narrowed to the UInt16 that
  // UnmountAndUnloadMedia takes.
  ChangerClientUnloadDiscData unloadData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof unloadData, &unloadData)) {
    LogMessage("%s: unable to get the unload disc data from the CFData.\n", __func__);
    return false;
  }
  if (!UnmountAndUnloadMedia(unloadData.m_changerGUID, static_cast<UInt16>(unloadData.m_storageElem))) {
    LogMessage("%s: unable to UnmountAndUnloadMedia.\n", __func__);
    return false;
  }
  return true;
}

// The next name of a bulk list at *io_offsetP: false at the closing empty string or the end of
// the data. A name without its NUL runs to the end of the data.
static bool NextBulkListName(const UInt8* i_bulkDataP, size_t i_bulkDataLen, size_t* io_offsetP, std::string* o_nameP) {
  // Stops at the end of the data or at a zero byte where a name would start, which is the list's
  // closing empty string.
  if (*io_offsetP >= i_bulkDataLen || i_bulkDataP[*io_offsetP] == 0) return false;
  const UInt8* startP = i_bulkDataP + *io_offsetP;
  size_t remaining = i_bulkDataLen - *io_offsetP;
  const void* nulP = memchr(startP, 0, remaining);
  size_t length = nulP != nullptr ? static_cast<size_t>(static_cast<const UInt8*>(nulP) - startP) : remaining;
  o_nameP->assign(reinterpret_cast<const char*>(startP), length);
  *io_offsetP += length + 1;
  return true;
}

// What a bulk list does to each disc it names; logs its own failure under i_functionP.
typedef bool (*BulkListAction)(const char* i_functionP, UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device);

// Walks the list in order: the first failure ends the walk and leaves the discs after it alone.
[[nodiscard]] static bool WalkBulkList(const char* i_functionP, const UInt8* i_bulkDataP, size_t i_bulkDataLen,
                                       BulkListAction i_actionP) {
  if (i_bulkDataP == nullptr) {
    LogMessage("%s: bulk data is NULL.\n", i_functionP);
    return false;
  }
  size_t offset = 0;
  std::string deviceFileName;
  // Each name is parsed and acted on before the next is read, so discs before a failing entry have
  // already been handled.
  while (NextBulkListName(i_bulkDataP, i_bulkDataLen, &offset, &deviceFileName)) {
    UInt64 changerGUID = 0;
    UInt16 storageElem = 0;
    UInt16 device = 0;
    // A name that cannot be parsed ends the walk just as a failed action does.
    if (!GetDeviceInfoFromName(deviceFileName.c_str(), &changerGUID, &storageElem, &device)) {
      LogMessage("%s: unable to get device info from device file name.\n", i_functionP);
      return false;
    }
    if (!i_actionP(i_functionP, changerGUID, storageElem, device)) return false;
  }
  return true;
}

static bool UnloadListedDisc(const char* i_functionP, UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 /*i_device*/) {
  if (UnmountAndUnloadMedia(i_changerGUID, i_storageElem)) return true;
  LogMessage("%s: unable to UnmountAndUnloadMedia.\n", i_functionP);
  return false;
}

// The walk itself runs synchronously. The bulk unload command runs it on a worker.
bool UnloadBulkList(const UInt8* i_bulkDataP, size_t i_bulkDataLen) {
  return WalkBulkList(__func__, i_bulkDataP, i_bulkDataLen, UnloadListedDisc);
}

// A detached worker that owns its copy of the request.
template <bool (*k_walkP)(const UInt8*, size_t)>
static void* RunBulkListThread(void* i_argP) {
  // The worker owns the vector it was given and deletes it once the walk ends.
  std::vector<UInt8>* bulkDataP = static_cast<std::vector<UInt8>*>(i_argP);
  (void)k_walkP(bulkDataP->data(), bulkDataP->size());  // logged
  delete bulkDataP;
  return nullptr;
}

// A copy of the whole request for a worker; null (logged under the handler) when it cannot be had.
static std::vector<UInt8>* CopyRequestForWorker(const char* i_functionP, CFDataRef i_dataRef,
                                                LogText<"s"> i_allocFailText) {
  // The length is checked before anything is allocated. A request above k_maxWorkerRequestLen
  // (1,048,576 bytes) is refused with the caller's allocation text.
  size_t dataLen = static_cast<size_t>(CFDataGetLength(i_dataRef));
  if (dataLen > k_maxWorkerRequestLen) {
    LogMessage(i_allocFailText, i_functionP);
    return nullptr;
  }
  // The whole message is copied because the worker runs after the handler has returned and cannot
  // use the message's CFData.
  auto* copyP = new std::vector<UInt8>(dataLen);
  if (!GetDataFromCFData(i_dataRef, 0, dataLen, copyP->data())) {
    LogMessage("%s: unable to get the data from the CFData.\n", i_functionP);
    delete copyP;
    return nullptr;
  }
  return copyP;
}

// Hands a copy of the bulk list to a detached worker; succeeds once the worker runs.
[[nodiscard]] static bool StartBulkListWorker(const char* i_functionP, CFDataRef i_dataRef, void* (*i_bodyP)(void*),
                                              LogText<"s d"> i_startFailText) {
  std::vector<UInt8>* bulkDataP =
      CopyRequestForWorker(i_functionP, i_dataRef, "%s: unable to allocate storage for the bulk data.\n");
  if (bulkDataP == nullptr) return false;
  // On a failed start no worker will free the copy, so it is deleted here. Success means only that
  // the worker started, not that any disc was handled.
  if (!StartDetachedThread(i_functionP, i_startFailText, i_bodyP, bulkDataP)) {
    delete bulkDataP;
    return false;
  }
  return true;
}

bool HandleBulkUnloadDiscCommand(CFDataRef i_dataRef) {
  // The client gets its answer once the worker starts. The unloads then follow in list order on
  // that thread.
  return StartBulkListWorker(__func__, i_dataRef, RunBulkListThread<UnloadBulkList>,
                             "%s: unable to start bulk unload disc thread (err = %d).\n");
}

// ================================================================ desktop mounts

static constexpr size_t k_desktopDeviceIdLen = 256;

bool HandleMountDiscOnDesktopCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0;
  UInt16 device = 0;
  // A request of exactly the struct's size is read as the numeric form, and any other length as a
  // device file name. In the numeric form the device number stays 0.
  if (CFDataGetLength(i_dataRef) == static_cast<CFIndex>(sizeof(ChangerClientMountDiscOnDesktopData))) {
    ChangerClientMountDiscOnDesktopData mountData{};
    if (!GetDataFromCFData(i_dataRef, 0, sizeof mountData, &mountData)) {
      LogMessage("%s: unable to get the mount disc on desktop data from the CFData.\n", __func__);
      return false;
    }
    changerGUID = mountData.m_changerGUID;
    storageElem = static_cast<UInt16>(mountData.m_storageElem);
  } else {
    char deviceFileName[256];
    if (!GetStringFromCFData(i_dataRef, 0, sizeof deviceFileName, deviceFileName)) {
      LogMessage("%s: unable to GetStringFromCFData.\n", __func__);
      return false;
    }
    // A name that cannot be parsed fails here without its own log line. The dispatcher still logs
    // the command's failure.
    if (!GetDeviceInfoFromName(deviceFileName, &changerGUID, &storageElem, &device)) return false;
  }
  // MountDeviceOnDesktop writes the mounted device's id into this buffer, which goes back to the
  // client as a NUL-terminated string.
  char deviceId[k_desktopDeviceIdLen];
  if (!MountDeviceOnDesktop(changerGUID, storageElem, device, deviceId, sizeof deviceId)) {
    LogMessage("%s: unable to MountDeviceOnDesktop.\n", __func__);
    return false;
  }
  if (!GetCFDataFromString(deviceId, o_replyRefP)) {
    LogMessage("%s: unable to get CFData from the deviceId string.\n", __func__);
    return false;
  }
  return true;
}

static bool MountListedDiscOnDesktop(const char* i_functionP, UInt64 i_changerGUID, UInt16 i_storageElem,
                                     UInt16 i_device) {
  // Each listed disc gets its own id buffer. The ids are not returned because the bulk command was
  // answered when its worker started.
  char deviceId[k_desktopDeviceIdLen];
  if (MountDeviceOnDesktop(i_changerGUID, i_storageElem, i_device, deviceId, sizeof deviceId)) return true;
  LogMessage("%s: unable to MountDeviceOnDesktop.\n", i_functionP);
  return false;
}

bool MountBulkListOnDesktop(const UInt8* i_bulkDataP, size_t i_bulkDataLen) {
  // Stops at the first disc that cannot be mounted, leaving the later ones unmounted.
  return WalkBulkList(__func__, i_bulkDataP, i_bulkDataLen, MountListedDiscOnDesktop);
}

bool HandleBulkMountDiscOnDesktopCommand(CFDataRef i_dataRef) {
  // Only the start of the worker is reported to the client. The mounts run later on that thread.
  return StartBulkListWorker(__func__, i_dataRef, RunBulkListThread<MountBulkListOnDesktop>,
                             "%s: unable to start bulk mount disk on desktop thread (err = %d).\n");
}

// ================================================================ format and maintenance state

// Any failure of a format request leaves the status at "failed", so a polling client learns of it.
[[nodiscard]] static bool StartFormat(const char* i_functionP, UInt64 i_changerGUID, UInt32 i_storageElem,
                                      UInt32 i_device, bool i_appendDiscNum, const char* i_discNameP) {
  // A request that arrives while the status reads running is refused, and the status is left at
  // failed.
  if (g_diskFormatStatus == k_formatStatusRunning) {
    LogMessage("%s: disk format is already in progress.\n", i_functionP);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  // Running is set before the mount and format start, so a done poll during the work reads
  // running. On success this function leaves it as it is.
  g_diskFormatStatus = k_formatStatusRunning;
  if (!MountAndFormatMedia(i_changerGUID, static_cast<UInt16>(i_storageElem), static_cast<UInt16>(i_device),
                           i_appendDiscNum, i_discNameP)) {
    LogMessage("%s: unable to mount and format media.\n", i_functionP);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  return true;
}

bool HandleFormatDiscCommand(CFDataRef i_dataRef) {
  ChangerClientFormatDiscData formatData{};
  // Data too short for the struct fails the request and marks the status failed.
  if (!GetDataFromCFData(i_dataRef, 0, sizeof formatData, &formatData)) {
    LogMessage("%s: unable to get the format disc data from the CFData.\n", __func__);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  // The fixed form always formats with disc-number appending on and the base name "DVD-RAM".
  return StartFormat(__func__, formatData.m_changerGUID, formatData.m_storageElem, formatData.m_device, true,
                     "DVD-RAM");
}

bool HandleFormatDiscWithNameCommand(CFDataRef i_dataRef) {
  ChangerClientFormatDiscWithNameData formatData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof formatData, &formatData)) {
    LogMessage("%s: unable to get format disc data from message data.\n", __func__);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  char discName[256];
  // The name lies in the same message at m_discNameOffset. Up to 255 bytes are taken, and an
  // offset past the end gives "".
  if (!GetStringFromCFData(i_dataRef, formatData.m_discNameOffset, sizeof discName, discName)) {
    LogMessage("%s: unable to get the disc name from message data.\n", __func__);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  // This also refuses an offset past the data, which yields the empty string.
  if (discName[0] == 0) {
    LogMessage("%s: empty name specified.\n", __func__);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  return StartFormat(__func__, formatData.m_changerGUID, formatData.m_storageElem, formatData.m_device,
                     formatData.m_appendDiscNum != 0, discName);
}

bool HandleFormatDiscDoneCommand(CFDataRef /*i_dataRef*/, CFDataRef* o_replyRefP) {
  // Replies with the current status word as a UInt32.
  return ReplyWithUInt32(__func__, g_diskFormatStatus, o_replyRefP);
}

bool HandleDiscMaintenanceCommand(CFDataRef i_dataRef) {
  ChangerClientDiscMaintenanceData maintenanceData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof maintenanceData, &maintenanceData)) {
    LogMessage("%s: unable to get the disc maintenance data from the from CFData.\n", __func__);
    g_discMaintenanceMountInProgress = false;
    return false;
  }
  if (g_discMaintenanceMountInProgress) {
    LogMessage("%s: disc maintenance mount is already in progress.\n", __func__);
    g_discMaintenanceMountInProgress = false;
    return false;
  }
  // The GUID and storage element are stored before the flag is raised, in the order the done
  // command relies on when it reads them.
  UInt16 storageElem = static_cast<UInt16>(maintenanceData.m_storageElem);
  g_discMaintenanceMountChangerGUID = maintenanceData.m_changerGUID;
  g_discMaintenanceMountStorageElem = storageElem;
  g_discMaintenanceMountInProgress = true;
  // When DoMaintenanceMount fails, the flag is lowered, so a done poll then reports that nothing
  // is in progress.
  if (!DoMaintenanceMount(maintenanceData.m_changerGUID, storageElem)) {
    LogMessage("%s: unable to do maintenance mount.\n", __func__);
    g_discMaintenanceMountInProgress = false;
    return false;
  }
  return true;
}

bool HandleDiscMaintenanceDoneCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  ChangerClientDiscMaintenanceData maintenanceData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof maintenanceData, &maintenanceData)) {
    LogMessage("%s: unable to get the disc maintenance data from the CFData.\n", __func__);
    return false;
  }
  // The flag first: the GUID and storage element were written before it was set.
  bool isInProgress = g_discMaintenanceMountInProgress;
  UInt64 storedGUID = g_discMaintenanceMountChangerGUID;
  UInt16 storedStorageElem = g_discMaintenanceMountStorageElem;
  UInt16 storageElem = static_cast<UInt16>(maintenanceData.m_storageElem);
  // A query for any other changer or storage element gets no reply, and the handler fails.
  if (storedGUID != maintenanceData.m_changerGUID || storedStorageElem != storageElem) {
    LogMessage("%s: disk maintenance changer GUID (%llX != %llX) or storage element (%d != %d) do not match.\n",
               __func__, static_cast<unsigned long long>(storedGUID),
               static_cast<unsigned long long>(maintenanceData.m_changerGUID), static_cast<int>(storedStorageElem),
               static_cast<int>(storageElem));
    return false;
  }
  // The reply is 0 while the mount is in progress and 1 once it is not.
  return ReplyWithUInt32(__func__, isInProgress ? 0 : 1, o_replyRefP);
}

// ================================================================ identify

// Whether the disc is on none of the mount lists nor in the pending eject slot.
bool HandleIdentifyDiscCommand(CFDataRef i_dataRef) {
  // The record count is the data length divided by the record size. Trailing bytes that make no
  // whole record are ignored, and empty data does nothing and succeeds.
  size_t recordCount = static_cast<size_t>(CFDataGetLength(i_dataRef)) / sizeof(ChangerClientIdentifyDiscData);
  // This hold keeps the changer of the first record. Each record's own hold only checks that the
  // record names that same changer.
  ChangerHold hold;
  for (size_t index = 0; index < recordCount; ++index) {
    ChangerClientIdentifyDiscData identifyData{};
    if (!GetDataFromCFData(i_dataRef, index * sizeof identifyData, sizeof identifyData, &identifyData)) {
      LogMessage("%s: unable to fetch identify disc data at index %ld.\n", __func__, static_cast<long>(index));
      return false;
    }
    ChangerHold recordHold;
    // An unknown GUID in any record fails the command, even after earlier records have been
    // handled.
    if (!HoldChanger(__func__, EChangerKey::guid, identifyData.m_changerGUID, nullptr, &recordHold)) {
      LogMessage("%s: unable to get changer data for changer %llX.\n", __func__,
                 static_cast<unsigned long long>(identifyData.m_changerGUID));
      return false;
    }
    if (hold.get() == nullptr) {
      hold.Take(recordHold.get());
    } else if (hold.get() != recordHold.get()) {
      LogMessage("%s: I'm sorry, but we can only do disc identifies for one changer at a time!\n", __func__);
      // A record for another changer ends the loop, but the work done so far is still finished
      // below for the first changer.
      break;
    }
    UInt16 storageElem = static_cast<UInt16>(identifyData.m_storageElem);
    bool isUnmounted = false;
    if (!CheckForUnmountedStorageElem(identifyData.m_changerGUID, storageElem, &isUnmounted)) {
      LogMessage("%s: unable to determine if changer %lX, storage element %ld is mounted.\n", __func__,
                 static_cast<unsigned long>(identifyData.m_changerGUID), static_cast<long>(storageElem));
      return false;
    }
    // Discs that are still mounted are left as they are.
    if (!isUnmounted) continue;
    // Only unmounted discs lose their media files. All of this happens before the media info array
    // is rebuilt below.
    if (!DeleteMediaFiles(hold.get(), storageElem)) {
      LogMessage("%s: unable to delete the media files for changer %llX, storage element %ld.\n", __func__,
                 static_cast<unsigned long long>(identifyData.m_changerGUID), static_cast<long>(storageElem));
      return false;
    }
  }
  // No record was read, so there is nothing to rebuild or signal.
  if (hold.get() == nullptr) return true;
  if (!BuildMediaInfoArray(hold.get())) {
    LogMessage("%s: unable to build the new media info array.\n", __func__);
    return false;
  }
  // Both flags are set before the signal, so the changer thread, woken at once instead of at its
  // next idle pass, sees a forced active probe and a check for changed storage elements together.
  hold.get()->m_shouldForceActiveProbe = true;
  hold.get()->m_shouldCheckForChangedStorageElems = true;
  SignalWork(&hold.get()->m_workSignal);
  return true;
}

// ================================================================ loads

// The changer a designation names: a changer volume's mount path, a device id, or a GUID in the
// first 8 bytes.
[[nodiscard]] static bool HoldChangerForDesignation(const char* i_functionP, CFDataRef i_dataRef, ChangerHold* o_holdP) {
  char designation[2048];
  // Up to 2047 bytes are read as text, even when the request is really a GUID.
  if (!GetStringFromCFData(i_dataRef, 0, sizeof designation, designation)) {
    LogMessage("%s: unable to GetStringFromCFData.\n", i_functionP);
    return false;
  }
  UInt64 changerGUID = 0;
  // Lookups run in this order: changer volume mount path, then device id, then the first 8 bytes
  // as a GUID in host order. The first hit wins, and the GUID try needs at least 8 bytes of data.
  bool isFound = HoldChanger(i_functionP, EChangerKey::mountPath, 0, designation, o_holdP) ||
                 HoldChanger(i_functionP, EChangerKey::deviceId, 0, designation, o_holdP);
  if (!isFound && CFDataGetLength(i_dataRef) >= static_cast<CFIndex>(sizeof changerGUID)) {
    memcpy(&changerGUID, CFDataGetBytePtr(i_dataRef), sizeof changerGUID);
    isFound = HoldChanger(i_functionP, EChangerKey::guid, changerGUID, nullptr, o_holdP);
  }
  if (!isFound) {
    LogMessage("%s: unable to get the changer data for the indicated path/device ID/GUID.\n", i_functionP);
    return false;
  }
  if (o_holdP->get() == nullptr) {
    LogMessage("%s: changer data is NULL (and it really shouldn't be!).\n", i_functionP);
    return false;
  }
  return true;
}

// The load itself; the caller counts it in g_loadDiscsInProgress.
[[nodiscard]] static bool LoadDiscsForDesignation(const char* i_functionP, CFDataRef i_dataRef, UInt16 i_mediaCount) {
  ChangerHold hold;
  if (!HoldChangerForDesignation(i_functionP, i_dataRef, &hold)) return false;
  // The changer stays held for the whole load, which may run until the driver finishes or is told
  // to stop.
  if (!LoadMediaIntoChanger(hold.get(), i_mediaCount)) {
    LogMessage("%s: unable to load media into changer.\n", i_functionP);
    return false;
  }
  return true;
}

// Counts passed to LoadMediaIntoChanger: one for the single-disc commands and 5000 for the bulk
// ones.
static constexpr UInt16 k_loadOneDiscCount = 1;
static constexpr UInt16 k_bulkLoadDiscCount = 5000;

[[nodiscard]] static bool LoadDiscsNow(const char* i_functionP, CFDataRef i_dataRef, UInt16 i_mediaCount) {
  // The counter covers synchronous loads too, so a done poll that arrives during one reads busy.
  ++g_loadDiscsInProgress;
  bool isLoaded = LoadDiscsForDesignation(i_functionP, i_dataRef, i_mediaCount);
  --g_loadDiscsInProgress;
  return isLoaded;
}

bool HandleLoadOneDiscCommand(CFDataRef i_dataRef) { return LoadDiscsNow(__func__, i_dataRef, k_loadOneDiscCount); }

bool HandleBulkLoadDiscsCommand(CFDataRef i_dataRef) { return LoadDiscsNow(__func__, i_dataRef, k_bulkLoadDiscCount); }

template <UInt16 k_mediaCount>
static void* RunLoadDiscsThread(void* i_argP) {
  std::vector<UInt8>* requestP = static_cast<std::vector<UInt8>*>(i_argP);
  {
    // The worker rebuilds a CFData from its copy because LoadDiscsForDesignation reads a CFData.
    // The inner scope releases it before the copy is freed.
    CFRef<CFDataRef> requestRef(
        CFDataCreate(kCFAllocatorDefault, requestP->data(), static_cast<CFIndex>(requestP->size())));
    // The log name is chosen from the template count, because __func__ here would name the worker.
    const char* functionP = k_mediaCount == k_loadOneDiscCount ? "HandleLoadOneDiscAsyncCommand"
                                                               : "HandleBulkLoadDiscsAsyncCommand";
    // If the CFData cannot be made, no load runs, but the counter is still decremented below.
    if (requestRef) (void)LoadDiscsForDesignation(functionP, requestRef.get(), k_mediaCount);  // logged
  }
  delete requestP;
  // This pairs with the increment in StartLoadDiscsWorker.
  --g_loadDiscsInProgress;
  return nullptr;
}

[[nodiscard]] static bool StartLoadDiscsWorker(const char* i_functionP, CFDataRef i_dataRef, void* (*i_bodyP)(void*),
                                               LogText<"s d"> i_startFailText) {
  std::vector<UInt8>* requestP =
      CopyRequestForWorker(i_functionP, i_dataRef, "%s: unable to allocate a copy of the message data.\n");
  if (requestP == nullptr) return false;
  // The increment comes before the thread starts, so a done poll right after the command already
  // reads busy, even if the worker has not yet run. It is undone when the start fails.
  ++g_loadDiscsInProgress;
  if (!StartDetachedThread(i_functionP, i_startFailText, i_bodyP, requestP)) {
    --g_loadDiscsInProgress;
    delete requestP;
    return false;
  }
  return true;
}

bool HandleLoadOneDiscAsyncCommand(CFDataRef i_dataRef) {
  return StartLoadDiscsWorker(__func__, i_dataRef, RunLoadDiscsThread<k_loadOneDiscCount>,
                              "%s: unable to start load one disc thread (err = %d).\n");
}

bool HandleBulkLoadDiscsAsyncCommand(CFDataRef i_dataRef) {
  return StartLoadDiscsWorker(__func__, i_dataRef, RunLoadDiscsThread<k_bulkLoadDiscCount>,
                              "%s: unable to start bulk load disc thread (err = %d).\n");
}

bool HandleLoadDiscsAsyncDoneCommand(CFDataRef /*i_dataRef*/, CFDataRef* o_replyRefP) {
  // The reply is 1 when no load is counted and 0 otherwise.
  return ReplyWithUInt32(__func__, g_loadDiscsInProgress == 0 ? 1 : 0, o_replyRefP);
}

// A load request of no discs ends the one the driver is running; the load's worker then returns.
bool HandleEndLoadDiscsCommand(CFDataRef i_dataRef) {
  ChangerHold hold;
  // The changer is found the same way a load finds it: by mount path, device id or GUID.
  if (!HoldChangerForDesignation(__func__, i_dataRef, &hold)) return false;
  if (!LoadMediaIntoChanger(hold.get(), 0)) {
    LogMessage("%s: unable to end the load of the changer.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ changer settings

bool HandleRenameChangerCommand(CFDataRef i_dataRef) {
  ChangerClientRenameChangerData renameData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof renameData, &renameData)) {
    LogMessage("%s: unable to get rename changer data from message data.\n", __func__);
    return false;
  }
  // One byte more than the name length, so a full-length name fits with its NUL.
  char newName[k_changerNameStrLen + 1];
  if (!GetStringFromCFData(i_dataRef, renameData.m_newChangerNameOffset, sizeof newName, newName)) {
    LogMessage("%s: unable to get the new changer name from message data.\n", __func__);
    return false;
  }
  // An empty name, which is also what an offset past the data yields, is refused without a log
  // line.
  if (newName[0] == 0) return false;
  if (!RenameChanger(renameData.m_changerGUID, newName)) {
    LogMessage("%s: unable to rename changer.\n", __func__);
    return false;
  }
  return true;
}

bool HandleSetChangerOptsCommand(CFDataRef i_dataRef) {
  ChangerClientSetChangerOptsData optsData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof optsData, &optsData)) {
    LogMessage("%s: unable to get the set changer options data from message data.\n", __func__);
    return false;
  }
  // Each option is sent as a number, and any nonzero value means true.
  if (!SetChangerOptions(optsData.m_changerGUID, optsData.m_dontAutoMountFileSystem != 0,
                         optsData.m_doPassiveMediaProbes != 0)) {
    LogMessage("%s: unable to set the changer options.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ the changer volume

// Drops the changer's maintenance list so that its discs are probed again.
[[nodiscard]] static bool EndMaintenanceMounts(const char* i_functionP, ChangerData* i_changerDataP) {
  {
    // Written under the list's write lock. The deferred storage element is cleared even when there
    // is no maintenance array.
    ScopedRWLock lock(g_listRWLock, i_functionP, k_unlockText);
    if (!lock.WriteLock("%s: unable to write lock list r/w lock (err = %d).\n")) return false;
    i_changerDataP->m_deferredMaintenanceStorageElem = 0;
    // Without an array the lock is released on return, and nothing is rebuilt or signalled.
    if (i_changerDataP->m_maintenanceMountStorageElemArr == nullptr) return true;
    // The record's array is released and its pointer cleared under the same lock.
    CFRelease(i_changerDataP->m_maintenanceMountStorageElemArr);
    i_changerDataP->m_maintenanceMountStorageElemArr = nullptr;
  }
  // The rebuild runs after the locked block has ended.
  if (!BuildMediaInfoArray(i_changerDataP)) {
    LogMessage("%s: unable to build the new media info array.\n", i_functionP);
    return false;
  }
  // The changer thread is then woken to check for changed storage elements at once.
  i_changerDataP->m_shouldCheckForChangedStorageElems = true;
  SignalWork(&i_changerDataP->m_workSignal);
  return true;
}

bool HandleMountChangerCommand(CFDataRef i_dataRef) {
  // With g_runningOnTiger set, the command does nothing and reports success.
  if (g_runningOnTiger) return true;
  UInt64 changerGUID = 0;
  if (!GetUInt64FromCFData(i_dataRef, 0, &changerGUID)) {
    LogMessage("%s: unable to get the changer GUID from message data.\n", __func__);
    return false;
  }
  ChangerHold hold;
  if (!HoldChanger(__func__, EChangerKey::guid, changerGUID, nullptr, &hold)) {
    LogMessage("%s: unable to get changer data for GUID %016llX.\n", __func__,
               static_cast<unsigned long long>(changerGUID));
    return false;
  }
  ChangerData* changerDataP = hold.get();
  // An already mounted changer volume makes the command fail.
  if (changerDataP->m_changerMountPathP.load() != nullptr) return false;
  // Maintenance mounts end before the persistent info is reloaded and the volume is mounted.
  if (!EndMaintenanceMounts(__func__, changerDataP)) return false;
  if (!LoadPersistantChangerInfo(changerDataP)) {
    LogMessage("%s: unable to load persistant changer infomration.\n", __func__);
    return false;
  }
  const char* deviceIdP = changerDataP->m_deviceIdP.load();
  // With a device id, the mount is requested for it and that result is returned. Only without one
  // is the file system mount started here.
  if (deviceIdP != nullptr) return RequestChangerMount(__func__, deviceIdP);
  if (!StartChangerFileSystemMount(changerDataP)) {
    LogMessage("%s: unable to mount changer file system.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ file-system utilities

static constexpr time_t k_fsUtilProbeTimeout = 30;

bool HandleFSUtilProbeCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  char deviceId[1024];
  if (!GetStringFromCFData(i_dataRef, 0, sizeof deviceId, deviceId)) {
    LogMessage("%s: unable to get a string from the device id CFData.\n", __func__);
    return false;
  }
  // Polls once a second for up to k_fsUtilProbeTimeout (30) seconds until a changer with this
  // device id has a name. The hold is taken again on each pass.
  time_t startTime = bsd::time(nullptr);
  for (;;) {
    ChangerHold hold;
    if (HoldChanger(__func__, EChangerKey::deviceId, 0, deviceId, &hold)) {
      const char* nameP = hold.get()->m_changerNameP.load();
      if (nameP != nullptr) {
        if (!GetCFDataFromString(nameP, o_replyRefP)) {
          LogMessage("%s: unable to allocate CFData for the changer name.\n", __func__);
          return false;
        }
        return true;
      }
    }
    // On timeout the handler succeeds without a reply, so the client gets nothing back and the
    // dispatcher logs no failure.
    if (bsd::time(nullptr) - startTime >= k_fsUtilProbeTimeout) {
      LogMessage("%s: timeout while waiting for device %s.\n", __func__, deviceId);
      return true;
    }
    bsd::sleep(1);
  }
}

bool HandleFSUtilMountCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  ChangerClientFSUtilMountData mountData{};
  if (!GetDataFromCFData(i_dataRef, 0, sizeof mountData, &mountData)) {
    LogMessage("%s: unable to get fs util changer mount data from message data.\n", __func__);
    return false;
  }
  char deviceId[1024];
  // Both strings lie in the same message at their offsets. Each is cut to 1023 bytes, and an empty
  // one is refused.
  if (!GetStringFromCFData(i_dataRef, mountData.m_deviceIdStrOffset, sizeof deviceId, deviceId)) {
    LogMessage("%s: unable to get the device id string from message data.\n", __func__);
    return false;
  }
  if (deviceId[0] == 0) {
    LogMessage("%s: deviceId string is empty!\n", __func__);
    return false;
  }
  char mountPoint[1024];
  if (!GetStringFromCFData(i_dataRef, mountData.m_mountPointStrOffset, sizeof mountPoint, mountPoint)) {
    LogMessage("%s: unable to get the mount point string from message data.\n", __func__);
    return false;
  }
  if (mountPoint[0] == 0) {
    LogMessage("%s: mount point string is empty!\n", __func__);
    return false;
  }
  ChangerHold hold;
  if (!HoldChanger(__func__, EChangerKey::deviceId, 0, deviceId, &hold)) {
    LogMessage("%s: unable to find changer data for BSD name %s.\n", __func__, deviceId);
    return false;
  }
  // The tcfs port is read at the moment of the call.
  int err = MountChangerFileSystem(hold.get(), mountPoint, g_tcfsPort.load());
  if (err != 0) LogMessage("%s: error %d while mounting file system.\n", __func__, err);
  // The reply is 1 or 0 for the mount's result, so a failed mount still counts as a handled
  // command. Its error number goes only to the log.
  if (!GetCFDataFromUInt32(err == 0 ? 1 : 0, o_replyRefP)) {
    LogMessage("%s: unable to allocate CFDataRef for the mount success result.\n", __func__);
    return false;
  }
  return true;
}

bool HandleBDUtilProbeCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  char deviceId[1024];
  if (!GetStringFromCFData(i_dataRef, 0, sizeof deviceId, deviceId)) {
    LogMessage("%s: unable to get a string from the device id CFData.\n", __func__);
    return false;
  }
  bool shouldHandleDisk = false;
  if (!HandleProbeOnUnrecognizedDisk(deviceId, &shouldHandleDisk)) {
    LogMessage("%s: unable to handle probe on unrecognized disk.\n", __func__);
    return false;
  }
  // A disk that is not for this daemon gets no reply, yet the command succeeds. Otherwise the
  // reply is a fixed placeholder name.
  if (!shouldHandleDisk) return true;
  if (!GetCFDataFromString("<< UNIDENTIFIED DISC >>", o_replyRefP)) {
    LogMessage("%s: unable to allocate CFData for the changer name.\n", __func__);
    return false;
  }
  return true;
}

bool HandleGetVersionCmd(CFDataRef /*i_dataRef*/, CFDataRef* o_replyRefP) {
  // The reply is the command version as a UInt32 in host order.
  if (!GetCFDataFromUInt32(k_discwardenCommandVersion, o_replyRefP)) {
    LogMessage("%s: unable to allocate CFDataRef for the version number.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ dispatcher

typedef bool (*CommandHandler)(CFDataRef i_dataRef, CFDataRef* o_replyRefP);

// Adapts a handler that makes no reply to the table's signature and clears the reply, so the
// dispatcher sends nothing.
template <bool (*k_handlerP)(CFDataRef)>
static bool WithoutReply(CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  *o_replyRefP = nullptr;
  return k_handlerP(i_dataRef);
}

// Who may send a command: anyone, or only root and group admin.
enum CommandSenders : bool { k_anySender = false, k_adminOnly = true };

// One row of the table: the message id, who may send it, its handler, and the text logged when the
// handler fails.
struct CommandEntry {
  SInt32 m_messageId;
  CommandSenders m_senders;
  CommandHandler m_handlerP;
  LogText<"s"> m_failText;
};

// Unknown commands get no reply and no log line.
static constexpr CommandEntry k_commandTable[] = {
    {k_getGUIDListCmd, k_anySender, HandleGetGUIDListCommand, "%s: unable to handle the get GUID list command.\n"},
    {k_getChangerDataCmd, k_anySender, HandleGetChangerDataCommand, "%s: unable to handle get changer data command.\n"},
    {k_unloadDiscCmd, k_anySender, WithoutReply<HandleUnloadDiscCommand>,
     "%s: unable to handle the unload disc command.\n"},
    {k_unloadDiscNumCmd, k_anySender, WithoutReply<HandleUnloadDiscNumCommand>,
     "%s: unable to handle the unload disc (with numbers) command.\n"},
    {k_bulkUnloadDiscCmd, k_anySender, WithoutReply<HandleBulkUnloadDiscCommand>,
     "%s: unable to handle the bulk unload disc command.\n"},
    {k_mountDiscOnDesktopCmd, k_anySender, HandleMountDiscOnDesktopCommand,
     "%s: unable to handle the mount disc on desktop command.\n"},
    {k_bulkMountDiscOnDesktopCmd, k_anySender, WithoutReply<HandleBulkMountDiscOnDesktopCommand>,
     "%s: unable to handle the bulk mount disc on dsktop command.\n"},
    {k_formatDiscCmd, k_adminOnly, WithoutReply<HandleFormatDiscCommand>,
     "%s: unable to handle the format disc command.\n"},
    {k_formatDiscWithNameCmd, k_adminOnly, WithoutReply<HandleFormatDiscWithNameCommand>,
     "%s: unable to handle the format disc with name command.\n"},
    {k_formatDiscDoneCmd, k_anySender, HandleFormatDiscDoneCommand,
     "%s: unable to handle the format disc done command.\n"},
    {k_discMaintenanceCmd, k_adminOnly, WithoutReply<HandleDiscMaintenanceCommand>,
     "%s: unable to handle disc maintenance command.\n"},
    {k_discMaintenanceDoneCmd, k_anySender, HandleDiscMaintenanceDoneCommand,
     "%s: unable to handle the disc maintenance done command.\n"},
    {k_identifyDiscCmd, k_anySender, WithoutReply<HandleIdentifyDiscCommand>,
     "%s: unable to handle the identify disc command.\n"},
    {k_loadOneDiscCmd, k_anySender, WithoutReply<HandleLoadOneDiscCommand>,
     "%s: unable to handle load one disc command.\n"},
    {k_loadOneDiscAsyncCmd, k_anySender, WithoutReply<HandleLoadOneDiscAsyncCommand>,
     "%s: unable to handle load one disc async command.\n"},
    {k_bulkLoadDiscsCmd, k_anySender, WithoutReply<HandleBulkLoadDiscsCommand>,
     "%s: unable to handle bulk load discs command.\n"},
    {k_bulkLoadDiscsAsyncCmd, k_anySender, WithoutReply<HandleBulkLoadDiscsAsyncCommand>,
     "%s: unable to handle bulk load discs async command.\n"},
    {k_loadDiscsAsyncDoneCmd, k_anySender, HandleLoadDiscsAsyncDoneCommand,
     "%s: unable to handle the load discs async done command.\n"},
    {k_endLoadDiscsCmd, k_anySender, WithoutReply<HandleEndLoadDiscsCommand>,
     "%s: unable to handle the end load discs command.\n"},
    {k_mountChangerCmd, k_anySender, WithoutReply<HandleMountChangerCommand>,
     "%s: unable to handle mount changer command.\n"},
    {k_renameChangerCmd, k_adminOnly, WithoutReply<HandleRenameChangerCommand>,
     "%s: unable to handle rename changer command.\n"},
    {k_setChangerOptsCmd, k_adminOnly, WithoutReply<HandleSetChangerOptsCommand>,
     "%s: unable to handle set changer options command.\n"},
    {k_fsUtilProbeCmd, k_anySender, HandleFSUtilProbeCmd, "%s: unable to handle file system probe command.\n"},
    // Mounts the changer volume on a path of the sender's choosing: only the mount tool sends it.
    {k_fsUtilMountCmd, k_adminOnly, HandleFSUtilMountCmd, "%s: unable to handle file system mount command.\n"},
    {k_bdUtilProbeCmd, k_anySender, HandleBDUtilProbeCmd, "%s: unable to handle the blank disk probe command.\n"},
    {k_getVersionCmd, k_anySender, HandleGetVersionCmd, "%s: unable to handle get version command.\n"},
};

static const CommandEntry* FindCommand(SInt32 i_messageId) {
  // A linear search in which the first row with the id wins.
  for (const CommandEntry& entry : k_commandTable)
    if (entry.m_messageId == i_messageId) return &entry;
  return nullptr;
}

// Unknown ids are not admin-only, so they pass the permission check and are then dropped by the
// lookup.
bool CommandNeedsAdministrator(SInt32 i_messageId) {
  const CommandEntry* entryP = FindCommand(i_messageId);
  return entryP != nullptr && entryP->m_senders == k_adminOnly;
}

CFDataRef DispatchClientCommand(SInt32 i_messageId, CFDataRef i_dataRef, const platform::MessagePortSender* i_senderP) {
  std::string whyNot;
  // Permission is checked before any handler runs or any data is read. A refused command gets
  // k_commandNotPermittedReply as its reply.
  if (CommandNeedsAdministrator(i_messageId) && !SenderMaySendAdministratorCommand(i_senderP, &whyNot)) {
    // The id is logged as four characters, high byte first. For example, 0x41424344 gives "ABCD".
    UInt32 code = static_cast<UInt32>(i_messageId);
    char codeText[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                        static_cast<char>(code), 0};
    // Logged under the callout's name, with uid 0 and pid 0 when no sender is known.
    LogMessage("%s: the %s command of user %u (pid %d) is not permitted: %s.\n", "ClientEventNotification", codeText,
               i_senderP != nullptr ? static_cast<unsigned>(i_senderP->uid) : 0u,
               i_senderP != nullptr ? static_cast<int>(i_senderP->pid) : 0, whyNot.c_str());
    CFDataRef replyRef = nullptr;
    (void)GetCFDataFromUInt32(k_commandNotPermittedReply, &replyRef);  // logged; the refusal stands without it
    return replyRef;
  }
  const CommandEntry* entryP = FindCommand(i_messageId);
  if (entryP == nullptr) return nullptr;
  // A message sent without data is handled as empty data.
  CFRef<CFDataRef> emptyRef;
  if (i_dataRef == nullptr) {
    emptyRef.reset(CFDataCreate(kCFAllocatorDefault, nullptr, 0));
    i_dataRef = emptyRef.get();
  }
  CFDataRef replyRef = nullptr;
  // On failure, any reply the handler made is released, and the client gets none.
  if (!entryP->m_handlerP(i_dataRef, &replyRef)) {
    LogMessage(entryP->m_failText, "ClientEventNotification");
    if (replyRef != nullptr) CFRelease(replyRef);
    return nullptr;
  }
  // On success the reply, which may be null, is handed to CFMessagePort to send.
  return replyRef;
}

CFDataRef ClientEventNotification(CFMessagePortRef /*i_portRef*/, SInt32 i_messageId, CFDataRef i_dataRef,
                                  void* /*i_infoP*/) {
  platform::MessagePortSender sender;
  // Only the administrators' commands look at who sent them.
  bool hasSender = CommandNeedsAdministrator(i_messageId) && platform::GetMessagePortRequestSender(&sender);
  return DispatchClientCommand(i_messageId, i_dataRef, hasSender ? &sender : nullptr);
}
