#include "ChangerThread.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "ChangerDriver.h"
#include "ChangerInfoFiles.h"
#include "ChangerMount.h"
#include "ChangerNotifications.h"
#include "ClientEventNotifications.h"
#include "DesktopMounts.h"
#include "LogMessage.h"
#include "MountData.h"
#include "MountThread.h"
#include "Startup.h"
#include "platform/BSD.h"

std::atomic<int> g_changerThreadCount{0};

// Sleeps in short steps so that an unplugged changer leaves within a fraction of a second
// (its GUID stays taken until the record is gone, so a quick replug would be refused).
static void SleepUnlessTerminated(ChangerData* i_changerDataP, unsigned i_seconds) {
  for (unsigned step = 0; step < i_seconds * 4 && !i_changerDataP->m_shouldTerminate; ++step) bsd::usleep(250000);
}

// The pause after an idle pass: a second at most. Work that is ready ends it early: the changer's
// signal (a mount attempt ended, a slot changed, a probe ended, a scan asked for) or the moment a
// settling mount may be taken. The pass that follows is the same as at the end of the second.
static void PauseWhileIdle(ChangerData* i_changerDataP) {
  double deadline = platform::clock::Now() + k_idlePassSeconds;
  double dueAt = i_changerDataP->m_completedMountDueAt;
  if (dueAt != 0 && dueAt < deadline) deadline = dueAt;
  (void)WaitForWork(&i_changerDataP->m_workSignal, deadline,
                    [i_changerDataP] { return i_changerDataP->m_shouldTerminate != 0; });
}

// One step of the state table: the step's own work, then the next state or the pause before
// the state is tried again.
static void RunChangerState(ChangerData* i_changerDataP) {
  switch (i_changerDataP->m_changerState.load()) {
    case changerStateInitializing:
      i_changerDataP->m_changerState = changerStatePrecachingChangerInfo;
      break;
    case changerStatePrecachingChangerInfo:
      if (PrecacheChangerInfo(i_changerDataP)) i_changerDataP->m_changerState = changerStateLookingForServices;
      else SleepUnlessTerminated(i_changerDataP, 5);
      break;
    case changerStateLookingForServices:
      if (LookForChangerServices(i_changerDataP)) i_changerDataP->m_changerState = changerStateInitializingChanger;
      else SleepUnlessTerminated(i_changerDataP, 5);
      break;
    case changerStateInitializingChanger:
      if (InitializeChanger(i_changerDataP)) i_changerDataP->m_changerState = changerStateFindingDataFiles;
      else SleepUnlessTerminated(i_changerDataP, 5);
      break;
    case changerStateFindingDataFiles:
      if (LocateChangerInfoFiles(i_changerDataP)) i_changerDataP->m_changerState = changerStateSettingChangerInfo;
      else SleepUnlessTerminated(i_changerDataP, 10);
      break;
    case changerStateSettingChangerInfo:
      if (SetChangerInfo(i_changerDataP)) i_changerDataP->m_changerState = changerStateBuildingDiscInfoArray;
      else SleepUnlessTerminated(i_changerDataP, 10);
      break;
    case changerStateBuildingDiscInfoArray:
      // Each of these logs its own failure; the idle passes repair what they leave undone.
      // Discs an earlier run left in the drives go back first, to be probed like the rest.
      (void)ReturnStrandedMedia(i_changerDataP);
      (void)BuildMediaInfoArray(i_changerDataP);
      (void)BuildChangedStorageElemList(i_changerDataP);
      (void)RemoveOldMediaInfoFiles(i_changerDataP);
      (void)RemoveOldDeviceFiles(i_changerDataP);
      i_changerDataP->m_changerState = changerStateMountingFileSystem;
      break;
    case changerStateMountingFileSystem:
      if (!g_runningOnTiger && !i_changerDataP->m_dontAutoMountFileSystem &&
          !StartChangerFileSystemMount(i_changerDataP)) {
        LogMessage("%s: unable to mount changer file system.\n", __func__);
        SleepUnlessTerminated(i_changerDataP, 10);
      }
      // Nothing retries the mount: a client can ask for it again.
      i_changerDataP->m_changerState = changerStateIdle;
      break;
    case changerStateIdle:
      // Only a pass that reached the hand-over knows when the next mount is due.
      i_changerDataP->m_completedMountDueAt = 0;
      (void)HandleIdleChanger(i_changerDataP);  // logged; the next idle pass tries again
      PauseWhileIdle(i_changerDataP);
      break;
  }
}

void* RunChangerThread(void* i_argP) {
  ChangerData* changerDataP = static_cast<ChangerData*>(i_argP);
  LogMessage("%s: starting changer thread.\n", __func__);
  changerDataP->m_changerState = changerStateInitializing;
  while (!changerDataP->m_shouldTerminate) RunChangerState(changerDataP);

  UInt64 changerGUID = changerDataP->m_changerGUID;
  // Mount threads of the changer use the record and may still be about to list their outcome.
  WaitForMountThreads(changerDataP);
  if (!RemoveAllMountDataForChanger(changerGUID))
    LogMessage("%s: unable to remove all mount data for changer %016llX.\n", __func__,
               static_cast<unsigned long long>(changerGUID));
  bool isRemoved = RemoveChangerDataFromList(changerDataP);
  if (!isRemoved) LogMessage("%s: unable to remove the changer from the changer list.\n", __func__);
  LogMessage("%s: changer thread ended.\n", __func__);
  // Client commands that found the record before it left the list may still hold it.
  if (isRemoved) WaitForMountThreads(changerDataP);
  // A record still listed may be found by other threads at any time: it is left allocated.
  if (isRemoved) DisposeChangerData(changerDataP);
  --g_changerThreadCount;
  return nullptr;
}

// ================================================================ idle passes

bool HandleIdleChanger(ChangerData* i_changerDataP) {
  // Logged; tried again at the next pass.
  (void)LoadDeferredMaintenanceDisc(i_changerDataP);
  if (!HandleChangedStorageElems(i_changerDataP)) {
    LogMessage("%s: unable to handle changed storage elements.\n", __func__);
    return false;
  }
  if (!HandlePassiveProbingChanger(i_changerDataP)) {
    LogMessage("%s: unable to handle passive probing of changer.\n", __func__);
    return false;
  }
  if (!HandleActiveProbingChanger(i_changerDataP)) {
    LogMessage("%s: unable to handle active probing of the changer.\n", __func__);
    return false;
  }
  if (!HandlePendingMountsForChanger(i_changerDataP)) {
    LogMessage("%s: unable to handle pending mounts.\n", __func__);
    return false;
  }
  return true;
}

[[nodiscard]] static bool IsPendingMediaListEmpty(const char* i_functionP, bool* o_isEmptyP) {
  *o_isEmptyP = false;
  ScopedRWLock lock(g_listRWLock, i_functionP, "%s: unable to unlock list r/w lock (err = %d).\n");
  if (!lock.ReadLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
  *o_isEmptyP = g_pendingMediaListP == nullptr;
  return true;
}

bool HandleChangedStorageElems(ChangerData* i_changerDataP) {
  if (UInt32 unsaved = i_changerDataP->m_unsavedMediaInfoStorageElem;
      unsaved != 0 && StoreHasRoomForNewRecord(i_changerDataP, static_cast<UInt16>(unsaved - 1))) {
    LogMessage("%s: the store has room again; scanning for the discs whose records could not be made.\n", __func__);
    i_changerDataP->m_unsavedMediaInfoStorageElem = 0;
    i_changerDataP->m_shouldCheckForChangedStorageElems = true;
  }
  // A build cut short (at start or since) is redone and its slots scanned, whether or not the
  // changer has reported a change: otherwise the slots past the gap would never be scanned.
  if (!HasWholeMediaInfoArray(i_changerDataP)) {
    if (!BuildMediaInfoArray(i_changerDataP)) {
      LogMessage("%s: unable to rebuild the media info array.\n", __func__);
      return false;
    }
    i_changerDataP->m_shouldCheckForChangedStorageElems = true;
  }
  if (!i_changerDataP->m_shouldCheckForChangedStorageElems) return true;
  if (CFArrayGetCount(i_changerDataP->m_storageElemsToActiveProbeArr) != 0 ||
      CFArrayGetCount(i_changerDataP->m_storageElemsToPassiveProbeArr) != 0)
    return true;
  // Probing waits while any disc of any changer is on its way into a drive.
  bool isPendingListEmpty = false;
  if (!IsPendingMediaListEmpty(__func__, &isPendingListEmpty)) return false;
  if (!isPendingListEmpty) return true;
  i_changerDataP->m_shouldCheckForChangedStorageElems = false;
  // A disc in a drive that no record knows of would be probed in vain: its media are already
  // there and never appear again, so the probe times out and records it as unidentified.
  if (!ReturnMediaWithoutRecord(i_changerDataP))
    LogMessage("%s: unable to return the discs without a record.\n", __func__);
  if (!BuildChangedStorageElemList(i_changerDataP)) {
    LogMessage("%s: unable to build storage elements to probe array.\n", __func__);
    return false;
  }
  if (!RemoveOldMediaInfoFiles(i_changerDataP)) {
    LogMessage("%s: unable to remove old media info files.\n", __func__);
    return false;
  }
  if (!CountEmptyStorageElements(i_changerDataP)) {
    LogMessage("%s: unable to count empty storage elements.\n", __func__);
    return false;
  }
  return true;
}

// The saved item info of the slot, retained, or null.
static CFDictionaryRef CopySavedMediaInfo(ChangerData* i_changerDataP, UInt16 i_storageElem) {
  platform::MutexLock lock(g_mediaInfoArrMutex);
  CFArrayRef mediaInfoArr = i_changerDataP->m_mediaInfoArr;
  if (mediaInfoArr == nullptr || i_storageElem >= CFArrayGetCount(mediaInfoArr)) return nullptr;
  CFTypeRef itemInfoRef = CFArrayGetValueAtIndex(mediaInfoArr, i_storageElem);
  if (itemInfoRef != nullptr) CFRetain(itemInfoRef);
  return static_cast<CFDictionaryRef>(itemInfoRef);
}

[[nodiscard]] static bool ArrayContainsNumber(CFArrayRef i_arrayRef, CFNumberRef i_numberRef) {
  return i_arrayRef != nullptr &&
         CFArrayContainsValue(i_arrayRef, CFRangeMake(0, CFArrayGetCount(i_arrayRef)), i_numberRef);
}

// A copy of the changer's maintenance list, or null for none. The mount-changer command frees the
// list under the list lock, so it is read under that lock too.
[[nodiscard]] static bool CopyMaintenanceList(const char* i_functionP, ChangerData* i_changerDataP,
                                              CFRef<CFArrayRef>* o_maintenanceArrRefP) {
  o_maintenanceArrRefP->reset();
  ScopedRWLock lock(g_listRWLock, i_functionP, "%s: unable to unlock list r/w lock (err = %d).\n");
  if (!lock.ReadLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
  if (i_changerDataP->m_maintenanceMountStorageElemArr != nullptr)
    o_maintenanceArrRefP->reset(CFArrayCreateCopy(kCFAllocatorDefault, i_changerDataP->m_maintenanceMountStorageElemArr));
  return true;
}

bool BuildChangedStorageElemList(ChangerData* i_changerDataP) {
  CFRef<CFArrayRef> maintenanceArrRef;
  if (!CopyMaintenanceList(__func__, i_changerDataP, &maintenanceArrRef)) return false;
  bool shouldForceActiveProbe = i_changerDataP->m_shouldForceActiveProbe.exchange(false);
  CFRef<CFTypeRef> storageElemInfoRef(
      CopyDriverProperty(i_changerDataP->m_changerRoboticsService, CFSTR(k_storageElemInfoProp)));
  if (!storageElemInfoRef || CFGetTypeID(storageElemInfoRef.get()) != CFArrayGetTypeID()) {
    LogMessage("%s: unable to get storage element info property from the changer.\n", __func__);
    return false;
  }
  CFArrayRef storageElemInfoArr = static_cast<CFArrayRef>(storageElemInfoRef.get());
  for (UInt16 storageElem = 0; storageElem < i_changerDataP->m_changerStorageElemCount; ++storageElem) {
    CFTypeRef driverInfoRef =
        storageElem < CFArrayGetCount(storageElemInfoArr) ? CFArrayGetValueAtIndex(storageElemInfoArr, storageElem)
                                                          : nullptr;
    if (driverInfoRef == nullptr) {
      LogMessage("%s: unable to get the changer media info dict at index %d.\n", __func__, storageElem);
      return false;
    }
    CFRef<CFDictionaryRef> savedInfoRef(CopySavedMediaInfo(i_changerDataP, storageElem));
    if (!savedInfoRef) {
      LogMessage("%s: unable to get the saved media info dict at index %d.\n", __func__, storageElem);
      return false;
    }
    if (CFEqual(driverInfoRef, savedInfoRef.get())) continue;
    CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(storageElem));
    if (!storageElemRef) {
      LogMessage("%s: unable to convert storage element %d to a CFNumber.\n", __func__, storageElem);
      return false;
    }
    if (ArrayContainsNumber(i_changerDataP->m_storageElemsToActiveProbeArr, storageElemRef.get()) ||
        ArrayContainsNumber(i_changerDataP->m_storageElemsToPassiveProbeArr, storageElemRef.get()) ||
        ArrayContainsNumber(maintenanceArrRef.get(), storageElemRef.get()))
      continue;
    if (i_changerDataP->m_doPassiveMediaProbes && !shouldForceActiveProbe)
      CFArrayAppendValue(i_changerDataP->m_storageElemsToPassiveProbeArr, storageElemRef.get());
    else
      CFArrayAppendValue(i_changerDataP->m_storageElemsToActiveProbeArr, storageElemRef.get());
  }
  return true;
}

bool CheckForEmptyStorageElem(ChangerData* i_changerDataP, UInt16 i_storageElem, bool* o_isStorageElemEmptyP) {
  *o_isStorageElemEmptyP = false;
  CFRef<CFTypeRef> storageElemInfoRef(
      CopyDriverProperty(i_changerDataP->m_changerRoboticsService, CFSTR(k_storageElemInfoProp)));
  if (!storageElemInfoRef || CFGetTypeID(storageElemInfoRef.get()) != CFArrayGetTypeID()) {
    LogMessage("%s: unable to get storage element info property from the changer.\n", __func__);
    return false;
  }
  CFArrayRef storageElemInfoArr = static_cast<CFArrayRef>(storageElemInfoRef.get());
  CFTypeRef driverInfoRef = i_storageElem < CFArrayGetCount(storageElemInfoArr)
                                ? CFArrayGetValueAtIndex(storageElemInfoArr, i_storageElem)
                                : nullptr;
  if (driverInfoRef == nullptr || CFGetTypeID(driverInfoRef) != CFDictionaryGetTypeID()) {
    LogMessage("%s: unable to get the changer media info dict for storage element %d.\n", __func__, i_storageElem);
    return false;
  }
  CFTypeRef mediaInRef =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(driverInfoRef), CFSTR(k_mediaInStorageElemProp));
  *o_isStorageElemEmptyP = mediaInRef != nullptr && CFGetTypeID(mediaInRef) == CFBooleanGetTypeID() &&
                           !CFBooleanGetValue(static_cast<CFBooleanRef>(mediaInRef));
  return true;
}

// Takes the first storage element out of a probe array. It is taken out before it is read, so
// that an entry that cannot be read does not stop every pass.
[[nodiscard]] static bool TakeFirstStorageElem(const char* i_functionP, CFMutableArrayRef io_probeArr,
                                               LogText<"s"> i_getFailText, UInt16* o_storageElemP) {
  *o_storageElemP = 0;
  CFRef<CFTypeRef> storageElemRef(CFRef<CFTypeRef>::Retain(CFArrayGetValueAtIndex(io_probeArr, 0)));
  if (!storageElemRef) {
    LogMessage(i_getFailText, i_functionP);
    return false;
  }
  CFArrayRemoveValueAtIndex(io_probeArr, 0);
  SInt16 storageElemValue = 0;
  if (CFGetTypeID(storageElemRef.get()) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(storageElemRef.get()), kCFNumberSInt16Type, &storageElemValue)) {
    LogMessage("%s: unable to convert storage element number to an integer.\n", i_functionP);
    return false;
  }
  *o_storageElemP = static_cast<UInt16>(storageElemValue);
  return true;
}

// The checks both kinds of probing make before a disc is recorded: an empty slot is recorded
// here and then, and a disc already mounted or on its way is left alone.
[[nodiscard]] static bool CheckStorageElemNeedsProbe(const char* i_functionP, ChangerData* i_changerDataP,
                                                     UInt16 i_storageElem, bool* o_needsProbeP) {
  *o_needsProbeP = false;
  bool isStorageElemEmpty = false;
  if (!CheckForEmptyStorageElem(i_changerDataP, i_storageElem, &isStorageElemEmpty)) {
    LogMessage("%s: unable to check for an empty storage element.\n", i_functionP);
    isStorageElemEmpty = false;
  }
  if (isStorageElemEmpty) {
    if (!UpdateMountInfoArr(i_changerDataP, i_storageElem)) {
      LogMessage("%s: unable to update the mount info array.\n", i_functionP);
      return false;
    }
    return true;
  }
  bool isMounted = false;
  if (!CheckForMountedMedia(i_changerDataP, i_storageElem, &isMounted))
    LogMessage("%s: unable to probe mounted media.\n", i_functionP);
  if (isMounted) return true;
  bool isPending = false;
  if (!CheckForPendingMedia(i_changerDataP, i_storageElem, &isPending)) {
    LogMessage("%s: unable to probe pending media.\n", i_functionP);
    return false;
  }
  *o_needsProbeP = !isPending;
  return true;
}

bool HandlePassiveProbingChanger(ChangerData* i_changerDataP) {
  CFMutableArrayRef passiveProbeArr = i_changerDataP->m_storageElemsToPassiveProbeArr;
  while (CFArrayGetCount(passiveProbeArr) > 0) {
    UInt16 storageElem = 0;
    if (!TakeFirstStorageElem(__func__, passiveProbeArr,
                              "%s: unable to get item at index 0 of the passive probe array.\n", &storageElem))
      return false;
    bool needsProbe = false;
    if (!CheckStorageElemNeedsProbe(__func__, i_changerDataP, storageElem, &needsProbe)) return false;
    if (!needsProbe) continue;

    // The disc is recorded without being loaded: a completed attempt that mounted nothing.
    MountData* mountDataP = nullptr;
    if (!CreateMountData(i_changerDataP, storageElem, k_probeMountFlag, &mountDataP)) {
      LogMessage("%s: unable to allocate mount data for storage elem %d.\n", __func__, storageElem);
      return false;
    }
    mountDataP->m_attemptComplete = true;
    mountDataP->m_isMounted = false;
    if (!AddMountDataToGlobalWaitForMountList(mountDataP)) {
      LogMessage("%s: unable to add mount data to the mount list.\n", __func__);
      DisposeMountData(mountDataP);
      return false;
    }
  }
  return true;
}

bool HandleActiveProbingChanger(ChangerData* i_changerDataP) {
  if (!ShouldSpawnProbeMount(i_changerDataP)) return true;
  UInt16 storageElem = 0;
  if (!TakeFirstStorageElem(__func__, i_changerDataP->m_storageElemsToActiveProbeArr,
                            "%s: unable to get item at index 0 of the active probe array.\n", &storageElem))
    return false;
  bool needsProbe = false;
  if (!CheckStorageElemNeedsProbe(__func__, i_changerDataP, storageElem, &needsProbe)) return false;
  if (!needsProbe) return true;
  MountData* mountDataP = nullptr;
  if (!MountMedia(i_changerDataP, storageElem, k_probeMountFlag, &mountDataP)) {
    LogMessage("%s: unable to start media mount.\n", __func__);
    return false;
  }
  if (!AddMountDataToGlobalWaitForMountList(mountDataP)) {
    LogMessage("%s: unable to add mount data to the mount list.\n", __func__);
    // Its mount thread sees the record given up and leaves the disc in its slot.
    (void)DisposeMountData(mountDataP);  // never fails for a record
    return false;
  }
  return true;
}

bool ShouldSpawnProbeMount(ChangerData* i_changerDataP) {
  if (CFArrayGetCount(i_changerDataP->m_storageElemsToActiveProbeArr) == 0) return false;
  UInt16 probeMountCount = i_changerDataP->m_pendingProbeMountCount;
  UInt16 requestMountCount = i_changerDataP->m_pendingMountCount;
  return probeMountCount == 0 ||
         static_cast<UInt32>(probeMountCount) + requestMountCount < i_changerDataP->m_changerDataTransferElemCount;
}

// ================================================================ completed mounts

// A completed mount that cannot be moved on would be in no list: its disc never sent back, its
// record never disposed of and its count never given back. It goes to the eject list instead.
static void SendBackUnlistedMount(MountData* i_mountDataP) {
  if (!AddMountDataToEjectList(i_mountDataP))
    LogMessage("%s: unable to add the mount to the eject list.\n", "HandleCompletedMount");
}

bool HandlePendingMountsForChanger(ChangerData* i_changerDataP) {
  for (;;) {
    MountData* mountDataP = nullptr;
    if (!GetACompletedMountForChanger(i_changerDataP, &mountDataP)) {
      LogMessage("%s: unable to get an completed mount for the changer.\n", __func__);
      return false;
    }
    if (mountDataP == nullptr) return true;
    bool isHandled = HandleCompletedMount(i_changerDataP, mountDataP);
    if (!isHandled) LogMessage("%s: unable to handle completed mount.\n", __func__);
    // A stale slot would refuse every later hand-over.
    while (!ClearCompletedMountForChanger(i_changerDataP)) {
      LogMessage("%s: unable to clear the completed mount for the changer %016llX\n", __func__,
                 static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
      bsd::sleep(1);
    }
    if (!isHandled) return false;
  }
}

// The format is done (or failed): the record, if still mounted, is an ordinary mount again.
static void ClearFormatMount(ChangerData* i_changerDataP, MountData* i_mountDataP) {
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
  if (!lock.WriteLock("%s: unable to write lock list r/w lock (err = %d).\n")) return;
  MountList* nodeP = nullptr;
  if (!FindMountNodeInList(g_mountedMediaListP, i_changerDataP->m_changerGUID, i_mountDataP->m_storageElem, &nodeP) ||
      nodeP->m_mountDataP != i_mountDataP)
    return;
  i_mountDataP->m_isFormatMount = false;
  free(i_mountDataP->m_formatDiscNameP);
  i_mountDataP->m_formatDiscNameP = nullptr;
}

// A client polls for the outcome of its format until the status leaves "in progress": a format
// mount that ends without reaching the format fails the request.
namespace {
struct UnformattedMountGuard {
  bool m_isPending;
  UInt16 m_storageElem;
  ~UnformattedMountGuard() {
    if (!m_isPending) return;
    LogMessage("%s: the disc in storage element %d was not formatted.\n", "HandleCompletedMount", m_storageElem);
    g_diskFormatStatus = k_formatStatusFailed;
  }
};
}  // namespace

// A probe whose disc the driver published but Disk Arbitration never announced waited in Disk
// Arbitration's queue (another utility holding it) until it timed out: that says nothing about
// the disc, which is probed again (a few times) before it is recorded as unidentified.
[[nodiscard]] static bool ShouldProbeAgain(ChangerData* i_changerDataP, MountData* i_mountDataP) {
  UInt16 storageElem = i_mountDataP->m_storageElem;
  bool waitedInQueue = i_mountDataP->m_isTimedOut && !i_mountDataP->m_isNormalMount &&
                       !i_mountDataP->m_isFormatMount && !i_mountDataP->m_mountOnDesktop &&
                       i_mountDataP->m_ioKitDetectedMediaCount > 0 && i_mountDataP->m_diskArbDetectedMediaCount == 0;
  if (!waitedInQueue || i_changerDataP->m_queuedProbeRetries[storageElem] >= k_maxQueuedProbeRetries) {
    i_changerDataP->m_queuedProbeRetries.erase(storageElem);
    return false;
  }
  UInt8 retry = ++i_changerDataP->m_queuedProbeRetries[storageElem];
  LogMessage("%s: disc in storage element %d was never announced by Disk Arbitration; probing it again (%d of %d).\n",
             "HandleCompletedMount", storageElem, retry, k_maxQueuedProbeRetries);
  return true;
}

// The disc goes back to its slot and the slot to the probe queue. The record, of a mount that
// never got a device, is disposed of here: on the eject list it could meet the record of the
// next probe of the same slot, which would then find no place there.
[[nodiscard]] static bool RequeueProbe(ChangerData* i_changerDataP, MountData* i_mountDataP) {
  UInt16 storageElem = i_mountDataP->m_storageElem;
  if (!ForceEjectDisc(i_changerDataP, storageElem)) {
    LogMessage("%s: unable to force eject the disc in slot %d.\n", "HandleCompletedMount", storageElem);
    i_changerDataP->m_queuedProbeRetries.erase(storageElem);
    SendBackUnlistedMount(i_mountDataP);
    return false;
  }
  {
    ScopedRWLock lock(g_listRWLock, "HandleCompletedMount", "%s: unable to unlock list r/w lock (err = %d).\n");
    if (!lock.WriteLock("%s: unable to write lock list r/w lock (err = %d).\n")) {
      SendBackUnlistedMount(i_mountDataP);
      return false;
    }
    if (i_changerDataP->m_completedMountDataP == i_mountDataP) i_changerDataP->m_completedMountDataP = nullptr;
    (void)DisposeMountData(i_mountDataP);  // never fails for a record
  }
  CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(storageElem));
  if (!storageElemRef) {
    LogMessage("%s: unable to convert storage element %d to a CFNumber.\n", "HandleCompletedMount", storageElem);
    return false;
  }
  if (!ArrayContainsNumber(i_changerDataP->m_storageElemsToActiveProbeArr, storageElemRef.get()))
    CFArrayAppendValue(i_changerDataP->m_storageElemsToActiveProbeArr, storageElemRef.get());
  return true;
}

bool HandleCompletedMount(ChangerData* i_changerDataP, MountData* i_mountDataP) {
  if (ShouldProbeAgain(i_changerDataP, i_mountDataP)) return RequeueProbe(i_changerDataP, i_mountDataP);
  // Read first: once listed, the record may be sent away and disposed of by other threads.
  UnformattedMountGuard unformatted{i_mountDataP->m_isFormatMount, i_mountDataP->m_storageElem};
  if (i_mountDataP->m_isTimedOut) {
    LogMessage("%s: disc in storage element %d timed out; force ejecting.\n", __func__, i_mountDataP->m_storageElem);
    if (!ForceEjectDisc(i_changerDataP, i_mountDataP->m_storageElem)) {
      LogMessage("%s: unable to force eject the disc in slot %d.\n", __func__, i_mountDataP->m_storageElem);
      SendBackUnlistedMount(i_mountDataP);
      return false;
    }
  }
  bool isFailed = i_mountDataP->m_attemptComplete && !i_mountDataP->m_isMounted;
  bool isNormalMount = i_mountDataP->m_isNormalMount;
  // Read while this thread alone has the record.
  bool isFormatMount = i_mountDataP->m_isFormatMount, appendDiscNum = i_mountDataP->m_appendDiscNum;
  UInt16 formatDevice = i_mountDataP->m_formatDevice;
  bool hasFormatDiscName = i_mountDataP->m_formatDiscNameP != nullptr;
  std::string formatDiscName = hasFormatDiscName ? i_mountDataP->m_formatDiscNameP : "";
  if (isFailed) {
    if (!MarkMountDataAsUnmountable(i_mountDataP)) {
      LogMessage("%s: unable to add unmountable media data to the mount data.\n", __func__);
      SendBackUnlistedMount(i_mountDataP);
      return false;
    }
  } else if (!AssignDeviceNumbers(i_mountDataP)) {
    LogMessage("%s: unable to assign device numbers to the mount's devices.\n", __func__);
    SendBackUnlistedMount(i_mountDataP);
    return false;
  }
  // Recorded while this thread alone has the record: once on the mounted media list, other
  // threads read it under the list lock and may send it away at any time.
  if (!SaveMediaInfoForMount(i_mountDataP)) {
    LogMessage("%s: unable to gather info for mount.\n", __func__);
    // Only a full store is waited out: another failure would fail the same way at every scan.
    if (!StoreHasRoomForNewRecord(i_changerDataP, i_mountDataP->m_storageElem)) {
      LogMessage("%s: the store has no room for the record of the disc in storage element %d; it is made once "
                 "there is room.\n",
                 __func__, i_mountDataP->m_storageElem);
      i_changerDataP->m_unsavedMediaInfoStorageElem = i_mountDataP->m_storageElem + 1u;
    }
  }
  if (!CountEmptyStorageElements(i_changerDataP))
    LogMessage("%s: unable to count empty storage elements.\n", __func__);
  if (!isFailed && !MountAllDevices(i_changerDataP, i_mountDataP, !isNormalMount)) {
    LogMessage("%s: unable to add the mount to the mounted media list.\n", __func__);
    SendBackUnlistedMount(i_mountDataP);
    return false;
  }
  // A failed request mount would be in no list either: it goes back like a probe, and the eject
  // manager disposes of it at once.
  if (!isNormalMount || isFailed) {
    if (!AddMountDataToEjectList(i_mountDataP)) {
      LogMessage("%s: unable to add the mount to the eject list.\n", __func__);
      return false;
    }
  }
  if (isFormatMount && !isFailed) {
    if (!hasFormatDiscName) {
      LogMessage("%s: format name is NULL.\n", __func__);
      return false;
    }
    unformatted.m_isPending = false;  // FormatDevice reports its own outcome
    bool formatted = FormatDevice(i_changerDataP, i_mountDataP, formatDevice, appendDiscNum, formatDiscName.c_str());
    ClearFormatMount(i_changerDataP, i_mountDataP);
    if (!formatted) {
      LogMessage("%s: unable to format media.\n", __func__);
      return false;
    }
  }
  return true;
}
