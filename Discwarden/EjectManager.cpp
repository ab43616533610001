#include "EjectManager.h"

#include <fcntl.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ChangerNotifications.h"
#include "DetachedThread.h"
#include "LogMessage.h"
#include "MediaMount.h"
#include "MountThread.h"
#include "platform/BSD.h"
#include "platform/DiskArbitration.h"

static constexpr LockFailText k_unlockListText = "%s: unable to unlock list r/w lock (err = %d).\n";
static constexpr LockFailText k_writeLockListText = "%s: unable to get write lock on list r/w lock (err = %d).\n";
static constexpr LockFailText k_writeLockGlobalListText =
    "%s: unable to get write lock for global list lock (err = %d).\n";
static constexpr LockFailText k_unlockGlobalListText = "%s: unable to unlock global list lock (err = %d).\n";
static constexpr LockFailText k_releaseListText = "%s: unable to release read-write lock on list mutex (err = %d).\n";

static time_t Now() { return bsd::time(nullptr); }

static double SecondsSince(time_t i_time) { return static_cast<double>(Now() - i_time); }

// ================================================================ the eject manager

static pthread_t g_ejectManagerThread;
static pthread_t g_ejectMediaThread;  // the latest one
static std::atomic<bool> g_isEjectManagerRunning{false};
static std::atomic<bool> g_shouldStopEjectManager{false};
std::atomic<UInt32> g_ejectMediaThreadCount{0};
// Counts the records taken into the pending eject slot. An eject thread is given the count of its
// record and touches the slot only while it still holds that take: the record may be disposed of
// under it (forced eject, vanished changer) and its address given to another.
static UInt64 g_pendingEjectSerial GUARDED_BY(g_listRWLock) = 0;
// The take whose eject request is under way outside the lock (0: none). Whoever sets it is the one
// that ejects that take; nobody else asks for its eject meanwhile.
static UInt64 g_ejectRequestSerial GUARDED_BY(g_listRWLock) = 0;

bool IterateForAnEjectableMount(MountData** o_mountDataP) {
  *o_mountDataP = nullptr;
  for (MountList* nodeP = g_ejectListP; nodeP != nullptr; nodeP = nodeP->m_nextP) {
    MountData* mountDataP = nodeP->m_mountDataP;
    if (mountDataP->m_diskArbIsUnmounting) continue;
    if (mountDataP->m_diskArbEjectRequestTime != 0 &&
        SecondsSince(mountDataP->m_diskArbEjectRequestTime) < k_delayForEjectableMount)
      continue;
    *o_mountDataP = mountDataP;
    return true;
  }
  return true;
}

bool GetNextEject(MountData** o_mountDataP) {
  *o_mountDataP = nullptr;
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockListText);
  if (!lock.WriteLock(k_writeLockListText)) return false;
  if (g_ejectListP == nullptr || g_pendingEjectDataP != nullptr) return true;
  MountData* mountDataP = nullptr;
  if (!IterateForAnEjectableMount(&mountDataP) || mountDataP == nullptr) return true;
  if (!RemoveMountDataFromList(&g_ejectListP, mountDataP)) {
    LogMessage("%s: unable to remove mount data from eject list.\n", __func__);
    return false;
  }
  // Straight into the slot, under the same lock: a record in no list and no slot would escape
  // RemoveAllMountDataForChanger.
  g_pendingEjectDataP = mountDataP;
  ++g_pendingEjectSerial;
  mountDataP->m_ejectStartTime = Now();
  // Nothing of a failed mount is in a drive, and Disk Arbitration ejects a desktop disc it has
  // unmounted itself; a desktop disc still mounted (an unload) is ejected like any other.
  if (IsMountFailed(mountDataP) || (mountDataP->m_mountOnDesktop && mountDataP->m_unmountedByDiskArb))
    mountDataP->m_ejectComplete = true;
  *o_mountDataP = mountDataP;
  return true;
}

bool ClearPendingEjectData() {
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockListText);
  // The slot is left full rather than emptied without the lock; the next pass tries again.
  if (!lock.WriteLock(k_writeLockListText)) return false;
  MountData* mountDataP = g_pendingEjectDataP;
  if (mountDataP == nullptr) return true;  // its changer took it meanwhile
  g_pendingEjectDataP = nullptr;
  bool shouldRemount = mountDataP->m_remountOnDesktop;
  ChangerData* changerDataP = mountDataP->m_changerDataP;
  UInt16 storageElem = mountDataP->m_storageElem;
  if (!DisposeMountData(mountDataP)) {
    LogMessage("%s: unable to dispose of pending eject data.\n", __func__);
    return false;
  }
  if (!shouldRemount) return true;
  MountData* remountDataP = nullptr;
  if (!MountMedia(changerDataP, storageElem, k_desktopMountFlag, &remountDataP)) {
    LogMessage("%s: unable to start remount for changer GUID %016llX, storage element %d.\n", __func__,
               static_cast<unsigned long long>(changerDataP->m_changerGUID), storageElem);
    return false;
  }
  if (!AddMountDataToList(&g_pendingMediaListP, remountDataP)) {
    LogMessage("%s: unable to add mount data to the pending media list.\n", __func__);
    (void)DisposeMountData(remountDataP);  // never fails for a record
    return false;
  }
  return true;
}

// The pending slot's disc and, for the caller's later checks, its take.
[[nodiscard]] static bool GetPendingEject(UInt64* o_serialP, UInt64* o_changerGUIDP, UInt16* o_storageElemP) {
  ScopedRWLock lock(g_listRWLock, "WaitForMediaNotInDataTransferElem", k_unlockListText);
  if (!lock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) return false;
  if (g_pendingEjectDataP == nullptr) return false;
  *o_serialP = g_pendingEjectSerial;
  *o_changerGUIDP = g_pendingEjectDataP->m_changerDataP->m_changerGUID;
  *o_storageElemP = g_pendingEjectDataP->m_storageElem;
  return true;
}

bool WaitForMediaNotInDataTransferElem() {
  time_t startTime = Now();
  UInt64 firstSerial = 0;
  for (bool isFirst = true;; isFirst = false) {
    UInt64 serial = 0;
    UInt64 changerGUID = 0;
    UInt16 storageElem = 0;
    if (!GetPendingEject(&serial, &changerGUID, &storageElem)) return false;
    if (isFirst) firstSerial = serial;
    if (serial != firstSerial) return false;
    bool isInDrive = false;
    if (!CheckForStorageElemInDataTransferElem(changerGUID, storageElem, &isInDrive)) {
      LogMessage("%s: unable to check for a storage element in a drive.\n", __func__);
      return false;
    }
    if (!isInDrive) return true;
    if (SecondsSince(startTime) >= k_mediaNotInDataTransferElemTimeout) {
      LogMessage("%s: timeout waiting for storage element %d to be removed from drive, ignoring.\n", __func__,
                 storageElem);
      return false;
    }
    bsd::sleep(1);
  }
}

// The eject ioctl may block for as long as the drive takes: never called under the list lock.
[[nodiscard]] static bool EjectThroughRawDevice(const char* i_functionP, const char* i_wholeDeviceIdP) {
  if (i_wholeDeviceIdP == nullptr) {
    LogMessage("%s: whole device id is NULL.\n", i_functionP);
    return false;
  }
  char rawDevicePath[bsd::kMacPathMax];
  snprintf(rawDevicePath, sizeof(rawDevicePath), "/dev/r%s", i_wholeDeviceIdP);
  // Never a planted link or FIFO in place of the device.
  int fd = IsPlainBSDName(i_wholeDeviceIdP) ? bsd::open(rawDevicePath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW) : -1;
  if (fd < 0) {
    LogMessage("%s: unable to open whole disk raw device at %s.\n", i_functionP, rawDevicePath);
    return false;
  }
  int result = bsd::ioctl(fd, bsd::DKIOCEJECT);
  (void)bsd::close(fd);  // read-only: nothing to lose
  if (result == -1) {
    LogMessage("%s: disk eject IOCTL returned -1.\n", i_functionP);
    return false;
  }
  return true;
}

bool ManuallyEjectMedia(MountData* i_mountDataP) {
  return EjectThroughRawDevice(__func__, i_mountDataP->m_wholeDeviceIdP);
}

// What an eject thread needs of its record, copied when it starts: it never reads the record
// itself outside the lock.
struct EjectJob {
  UInt64 m_serial;
  bool m_shouldDoNothing;
  bool m_unmountedByDiskArb;
  bool m_isMountedByDiskArb;
  std::string m_wholeDeviceId;
  std::vector<std::string> m_mountPoints;
  std::vector<bool> m_overlayMounted;
};

// Under the lock: whether the slot still holds the thread's take and its eject is still to be
// done. Only then may the thread eject, so that a disc is never ejected twice.
[[nodiscard]] static bool IsEjectStillMine(const EjectJob& i_job) REQUIRES_SHARED(g_listRWLock) {
  return g_pendingEjectDataP != nullptr && g_pendingEjectSerial == i_job.m_serial &&
         !g_pendingEjectDataP->m_ejectComplete;
}

// One device at a time, each after a look at the slot: a record forced out and disposed of
// meanwhile leaves its mount points to whatever mounts there next.
static void ForceUnmountDevices(EjectJob& io_job) {
  for (size_t index = 0; index < io_job.m_mountPoints.size(); ++index) {
    {
      ScopedRWLock lock(g_listRWLock, "RunEjectMediaThread", k_unlockListText);
      if (!lock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) return;
      if (!IsEjectStillMine(io_job)) return;
    }
    // Logged there; the eject goes on.
    (void)UnmountMountPoint("MediaUnmount", io_job.m_mountPoints[index].c_str(), io_job.m_overlayMounted[index],
                            bsd::MNT_FORCE, nullptr);
  }
}

// Claims the take's eject under the lock; false when it is no longer the thread's to make.
[[nodiscard]] static bool ClaimEjectRequest(UInt64 i_serial) {
  ScopedRWLock lock(g_listRWLock, "RunEjectMediaThread", k_unlockListText);
  if (!lock.WriteLock(k_writeLockListText)) return false;
  if (g_pendingEjectDataP == nullptr || g_pendingEjectSerial != i_serial || g_pendingEjectDataP->m_ejectComplete ||
      g_ejectRequestSerial != 0)
    return false;
  g_ejectRequestSerial = i_serial;
  return true;
}

// Ends a claimed request; the record is looked at again, as it may have gone meanwhile.
static void EndEjectRequest(UInt64 i_serial, bool i_isComplete) {
  for (;;) {
    ScopedRWLock lock(g_listRWLock, "RunEjectMediaThread", k_unlockListText);
    if (!lock.WriteLock(k_writeLockListText)) {
      // Left claimed, the take would never be forced out.
      bsd::sleep(1);
      continue;
    }
    if (g_ejectRequestSerial == i_serial) g_ejectRequestSerial = 0;
    if (i_isComplete && g_pendingEjectDataP != nullptr && g_pendingEjectSerial == i_serial) {
      g_pendingEjectDataP->m_ejectComplete = true;
      SignalWork(&g_ejectManagerSignal);
    }
    return;
  }
}

void* RunEjectMediaThread(void* i_argP) {
  EjectJob* jobP = static_cast<EjectJob*>(i_argP);
  if (!jobP->m_shouldDoNothing) {
    // Disk Arbitration unmounts a desktop disc's volumes itself, without forcing them.
    if (!jobP->m_isMountedByDiskArb) ForceUnmountDevices(*jobP);
    // The requests are made outside the lock (a raw eject blocks until the drive has let go);
    // the claim keeps the manager from forcing the same eject meanwhile.
    if (ClaimEjectRequest(jobP->m_serial)) {
      bool isComplete = false;
      if (jobP->m_unmountedByDiskArb) {
        const char* wholeDeviceIdP = jobP->m_wholeDeviceId.empty() ? nullptr : jobP->m_wholeDeviceId.c_str();
        if (!EjectThroughRawDevice("ManuallyEjectMedia", wholeDeviceIdP))
          LogMessage("%s: unable to manually eject media.\n", __func__);
        isComplete = true;
      } else if (!jobP->m_wholeDeviceId.empty()) {
        if (DiskArbUnmountAndEjectRequest_async_auto(jobP->m_wholeDeviceId.c_str(), 8) != KERN_SUCCESS) {
          LogMessage("%s: unable to start unmount/eject for device %s.\n", __func__, jobP->m_wholeDeviceId.c_str());
          isComplete = true;
        }
      }
      EndEjectRequest(jobP->m_serial, isComplete);
    }
  }
  delete jobP;
  --g_ejectMediaThreadCount;
  return nullptr;
}

bool StartEjectMediaThread() {
  EjectJob* jobP = new (std::nothrow) EjectJob{};
  if (jobP == nullptr) {
    LogMessage("%s: unable to start the eject media thread (err = %d).\n", __func__, ENOMEM);
    return false;
  }
  {
    ScopedRWLock lock(g_listRWLock, __func__, k_unlockListText);
    if (!lock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) {
      delete jobP;
      return false;
    }
    MountData* mountDataP = g_pendingEjectDataP;
    // A record flagged complete when it was taken needs no thread.
    if (mountDataP == nullptr || mountDataP->m_ejectComplete) {
      delete jobP;
      return true;
    }
    jobP->m_serial = g_pendingEjectSerial;
    // A disc Disk Arbitration mounted again is forced out by the manager's time-out instead.
    jobP->m_shouldDoNothing = IsMountFailed(mountDataP) ||
                              (mountDataP->m_mountOnDesktop && mountDataP->m_unmountedByDiskArb);
    jobP->m_unmountedByDiskArb = mountDataP->m_unmountedByDiskArb;
    // Disk Arbitration's own mounts (a desktop disc, a disc it mounted again) are its to take
    // down: asked, not forced, like the eject that follows.
    jobP->m_isMountedByDiskArb = mountDataP->m_mountOnDesktop || mountDataP->m_remountedByDiskArb;
    if (mountDataP->m_wholeDeviceIdP != nullptr) jobP->m_wholeDeviceId = mountDataP->m_wholeDeviceIdP;
    for (DeviceData* deviceDataP = mountDataP->m_firstDeviceP; deviceDataP != nullptr;
         deviceDataP = deviceDataP->m_nextP) {
      if (deviceDataP->m_deviceFullMountPointP == nullptr || !deviceDataP->m_mountSucceeded) continue;
      jobP->m_mountPoints.push_back(deviceDataP->m_deviceFullMountPointP);
      jobP->m_overlayMounted.push_back(deviceDataP->m_overlayMountSucceeded);
    }
  }
  ++g_ejectMediaThreadCount;
  // Nobody joins an eject thread: its outcome is the record's m_ejectComplete.
  pthread_t thread;
  if (!StartDetachedThread(__func__, "%s: unable to start the eject media thread (err = %d).\n",
                           RunEjectMediaThread, jobP, &thread)) {
    --g_ejectMediaThreadCount;
    delete jobP;
    return false;
  }
  g_ejectMediaThread = thread;
  return true;
}

// Step 1 of a pass: the pending record's forced eject and its end. True when it did either.
[[nodiscard]] static bool HandlePendingEject() {
  const char* k_functionP = "RunEjectManagerThread";
  bool didWork = false;
  bool isComplete = false;
  UInt64 serial = 0;
  ChangerData* forcedChangerDataP = nullptr;
  UInt16 storageElem = 0;
  {
    ScopedRWLock lock(g_listRWLock, k_functionP, k_unlockListText);
    if (!lock.WriteLock(k_writeLockListText)) return false;
    MountData* mountDataP = g_pendingEjectDataP;
    if (mountDataP == nullptr) return false;
    serial = g_pendingEjectSerial;
    storageElem = mountDataP->m_storageElem;
    // Not for an eject already done: the disc may have left and another taken the drive. Nor
    // while the eject thread's own request is under way: the disc is never ejected twice.
    if (!mountDataP->m_ejectComplete && g_ejectRequestSerial == 0 &&
        SecondsSince(mountDataP->m_ejectStartTime) >= k_diskEjectTimeout) {
      LogMessage("%s: timeout waiting for the disc in slot %d to eject; force ejecting.\n", k_functionP, storageElem);
      // Held like a mount thread holds it, so that the changer record outlives the request.
      forcedChangerDataP = mountDataP->m_changerDataP;
      ++forcedChangerDataP->m_mountThreadCount;
      g_ejectRequestSerial = serial;
    }
    isComplete = mountDataP->m_ejectComplete;
  }
  if (forcedChangerDataP != nullptr) {
    // A driver request: made outside the lock, which every other thread needs meanwhile.
    if (!ForceEjectDisc(forcedChangerDataP, storageElem))
      LogMessage("%s: unable to force eject the disc in slot %d.\n", k_functionP, storageElem);
    --forcedChangerDataP->m_mountThreadCount;
    EndEjectRequest(serial, true);
    didWork = true;
    isComplete = true;
  }
  if (!isComplete) return didWork;
  if (!WaitForMediaNotInDataTransferElem())
    LogMessage("%s: unable to wait for media to not be in a data transfer element.\n", k_functionP);
  {
    ScopedRWLock lock(g_listRWLock, k_functionP, k_unlockListText);
    if (!lock.WriteLock(k_writeLockListText)) return true;
    // Emptied by the changer's going away while the manager waited.
    if (g_pendingEjectDataP == nullptr || g_pendingEjectSerial != serial) return true;
    MountData* mountDataP = g_pendingEjectDataP;
    // The driver only takes the request; under the lock the changer record cannot go.
    if (mountDataP->m_unloadMedia && !UnloadMedia(mountDataP->m_changerDataP, mountDataP->m_storageElem))
      LogMessage("%s: unable to unload media %d of changer 0x%016llX.\n", k_functionP, mountDataP->m_storageElem,
                 static_cast<unsigned long long>(mountDataP->m_changerDataP->m_changerGUID));
  }
  if (!ClearPendingEjectData()) LogMessage("%s: unable to clear the pending eject data.\n", k_functionP);
  return true;
}

bool RunEjectManagerPass() {
  const char* k_functionP = "RunEjectManagerThread";
  bool didWork = HandlePendingEject();
  bool isSlotEmpty = false;
  {
    ScopedRWLock lock(g_listRWLock, k_functionP, k_unlockListText);
    if (lock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n"))
      isSlotEmpty = g_pendingEjectDataP == nullptr;
  }
  if (isSlotEmpty) {
    MountData* mountDataP = nullptr;
    if (!GetNextEject(&mountDataP)) {
      LogMessage("%s: unable to get the next eject.\n", k_functionP);
      bsd::sleep(5);
    } else if (mountDataP != nullptr) {
      didWork = true;
      // A record left in the slot without its thread is forced out by the time-out.
      if (!StartEjectMediaThread()) {
        LogMessage("%s: unable to start the eject media thread.\n", k_functionP);
        bsd::sleep(5);
      }
    }
  }
  if (!HandleExpiredMounts()) {
    LogMessage("%s: unable to handle expired mounts.\n", k_functionP);
    bsd::sleep(5);
  }
  return didWork;
}

void* RunEjectManagerThread(void*) {
  // The pause after an idle pass is a second at most: a record put on the eject list or an eject
  // completed ends it at once.
  while (!g_shouldStopEjectManager)
    if (!RunEjectManagerPass())
      (void)WaitForWork(&g_ejectManagerSignal, platform::clock::Now() + 1,
                        [] { return g_shouldStopEjectManager.load(); });
  return nullptr;
}

bool StartEjectManagerThread() {
  g_shouldStopEjectManager = false;
  int err = pthread_create(&g_ejectManagerThread, nullptr, RunEjectManagerThread, nullptr);
  if (err != 0) {
    LogMessage("%s: unable to start eject manager thread (err = %d).\n", __func__, err);
    return false;
  }
  g_isEjectManagerRunning = true;
  return true;
}

void StopEjectManagerThread() {
  if (g_isEjectManagerRunning.exchange(false)) {
    g_shouldStopEjectManager = true;
    pthread_join(g_ejectManagerThread, nullptr);
  }
  while (g_ejectMediaThreadCount != 0) bsd::usleep(10000);
}

// ================================================================ unmount timers and expiry

bool ResetGlobalUnmountTimer() {
  g_lastAccessTime = bsd::time(nullptr);
  return true;
}

bool ResetUnmountTimer(UInt64 i_changerGUID, UInt16 i_storageElem) {
  MountList* nodeP = nullptr;
  if (!FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP)) return false;
  nodeP->m_mountDataP->m_lastAccessTime = Now();
  return true;
}

bool DeviceUsedNotification(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 /*i_device*/) {
  ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
  if (!lock.WriteLock(k_writeLockListText)) return false;
  bool succeeded = true;
  if (!ResetUnmountTimer(i_changerGUID, i_storageElem)) {
    LogMessage("%s: unable to reset the unmount timer for the mount.\n", __func__);
    succeeded = false;
  }
  if (!ResetGlobalUnmountTimer()) {
    LogMessage("%s: unable to reset the global unmount timer.\n", __func__);
    succeeded = false;
  }
  return succeeded;
}

bool IterateForAnExpiredMount(MountData** o_mountDataP) {
  *o_mountDataP = nullptr;
  for (MountList* nodeP = g_mountedMediaListP; nodeP != nullptr; nodeP = nodeP->m_nextP) {
    MountData* mountDataP = nodeP->m_mountDataP;
    // A desktop disc stays while one of its volumes is mounted.
    if (mountDataP->m_firstDeviceP == nullptr || mountDataP->m_lastAccessTime == 0 ||
        (mountDataP->m_mountOnDesktop && HasMountedDevice(mountDataP)))
      continue;
    if (SecondsSince(mountDataP->m_lastAccessTime) < k_delayForExpiredMount) continue;
    *o_mountDataP = mountDataP;
    return true;
  }
  return true;
}

bool CheckExpiredUnmountsAllowed() { return SecondsSince(g_lastAccessTime) >= k_globalDelayForExpiredMount; }

bool HandleExpiredMounts() {
  ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
  if (!lock.WriteLock(k_writeLockListText)) return false;
  for (;;) {
    MountData* mountDataP = nullptr;
    if (!IterateForAnExpiredMount(&mountDataP) || mountDataP == nullptr) return true;
    UInt64 changerGUID = mountDataP->m_changerDataP->m_changerGUID;
    UInt16 storageElem = mountDataP->m_storageElem;
    if (!CheckExpiredUnmountsAllowed()) {
      if (!ResetUnmountTimer(changerGUID, storageElem)) {
        LogMessage("%s: unable to reset unmount timer because expired unmounts aren't allowed.\n", __func__);
        return false;
      }
      continue;
    }
    if (!UnfinishMediaMount(mountDataP, nullptr, 0)) {
      if (!ResetUnmountTimer(changerGUID, storageElem)) {
        LogMessage("%s: unable to reset unmount timer.\n", __func__);
        return false;
      }
      continue;
    }
    // The lock was let go around the kernel requests: only a new look-up tells where the disc is.
    MountList* nodeP = nullptr;
    if (!FindMountNodeInList(g_mountedMediaListP, changerGUID, storageElem, &nodeP)) continue;
    if (!MoveToEjectList(__func__, nodeP->m_mountDataP)) return false;
  }
}

// ================================================================ handing discs to the eject machinery

bool MoveToEjectList(const char* i_functionP, MountData* i_mountDataP) {
  if (!RemoveMountDataFromList(&g_mountedMediaListP, i_mountDataP)) {
    LogMessage("%s: unable to remove the mount data from the list.\n", i_functionP);
    return false;
  }
  if (!AddMountDataToList(&g_ejectListP, i_mountDataP)) {
    LogMessage("%s: unable to add mount data to the eject list.\n", i_functionP);
    (void)AddMountDataToList(&g_mountedMediaListP, i_mountDataP);  // back where it was: logged there
    return false;
  }
  return true;
}

bool EjectAllMountsForChanger(UInt64 i_changerGUID) {
  ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
  if (!lock.WriteLock(k_writeLockListText)) return false;
  for (;;) {
    MountData* mountDataP = nullptr;
    if (!IterateForAMountForChanger(i_changerGUID, g_mountedMediaListP, &mountDataP)) {
      LogMessage("%s: unable to iterate for a mount for changer GUID %llX.\n", __func__,
                 static_cast<unsigned long long>(i_changerGUID));
      return false;
    }
    if (mountDataP == nullptr) return true;
    if (!MoveToEjectList(__func__, mountDataP)) return false;
  }
}

bool UnmountAndUnloadMedia(UInt64 i_changerGUID, UInt16 i_storageElem) {
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockListText);
  if (!lock.WriteLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: could not get changerData for changer 0x%016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountList* nodeP = nullptr;
  if (!FindChangerAndStorageElemInList(g_mountedMediaListP, changerDataP, i_storageElem, &nodeP)) {
    // Made under the lock (the driver only takes the request), so that the changer record
    // cannot go away under it.
    if (!UnloadMedia(changerDataP, i_storageElem)) {
      LogMessage("%s: unable to UnloadMedia.\n", __func__);
      return false;
    }
    return true;
  }
  if (!UnfinishMediaMount(nodeP->m_mountDataP, nullptr, 0)) {
    LogMessage("%s: unable to unfinish media mount.\n", __func__);
    return false;
  }
  // The lock was let go around the kernel requests.
  MountData* mountDataP =
      FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP) ? nodeP->m_mountDataP : nullptr;
  if (mountDataP == nullptr || !RemoveMountDataFromList(&g_mountedMediaListP, mountDataP)) {
    LogMessage("%s: unable to remove mount data from the mounted media list.\n", __func__);
    return false;
  }
  mountDataP->m_unloadMedia = true;
  if (!AddMountDataToList(&g_ejectListP, mountDataP)) {
    LogMessage("%s: unable to add mount data to the eject list.\n", __func__);
    mountDataP->m_unloadMedia = false;
    (void)AddMountDataToList(&g_mountedMediaListP, mountDataP);  // back where it was: logged there
    return false;
  }
  return true;
}

bool IsChangerUnmountAllowed(UInt64 i_changerGUID, bool* o_shouldRefuseP) {
  *o_shouldRefuseP = false;
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
  if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  for (MountList* nodeP = g_mountedMediaListP; nodeP != nullptr; nodeP = nodeP->m_nextP) {
    MountData* mountDataP = nodeP->m_mountDataP;
    if (mountDataP->m_changerDataP->m_changerGUID != i_changerGUID) continue;
    for (DeviceData* deviceDataP = mountDataP->m_firstDeviceP; deviceDataP != nullptr;
         deviceDataP = deviceDataP->m_nextP) {
      if (deviceDataP->m_isIdentifiedDevice && deviceDataP->m_mountSucceeded && !deviceDataP->m_overlayMountSucceeded) {
        *o_shouldRefuseP = true;
        return true;
      }
    }
  }
  return true;
}

bool UnfinishMountForDevice(const char* i_deviceIdP, bool* o_shouldRefuseP) {
  *o_shouldRefuseP = false;
  if (i_deviceIdP == nullptr) return false;
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
  if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  MountData* mountDataP = nullptr;
  DeviceData* deviceDataP = nullptr;
  if (!FindDeviceInListByBSDName(g_mountedMediaListP, i_deviceIdP, &mountDataP, &deviceDataP) ||
      mountDataP == nullptr)
    return true;
  // A desktop disc's volumes are the user's to unmount one by one; the disc goes once none is
  // mounted (expiry) or Disk Arbitration ejects it.
  if (mountDataP->m_mountOnDesktop) return true;
  (void)ResetGlobalUnmountTimer();  // always true
  UInt64 changerGUID = mountDataP->m_changerDataP->m_changerGUID;
  UInt16 storageElem = mountDataP->m_storageElem;
  if (!UnfinishMediaMount(mountDataP, nullptr, 0)) {
    *o_shouldRefuseP = true;
    return true;
  }
  // The lock was let go around the kernel requests.
  MountList* nodeP = nullptr;
  if (!FindMountNodeInList(g_mountedMediaListP, changerGUID, storageElem, &nodeP)) return true;
  mountDataP = nodeP->m_mountDataP;
  mountDataP->m_diskArbIsUnmounting = true;
  CheckMountDataFlags(mountDataP);
  if (!MoveToEjectList(__func__, mountDataP)) {
    mountDataP->m_diskArbIsUnmounting = false;
    return false;
  }
  return true;
}

bool EjectUnmountedDisk(const char* i_deviceIdP) {
  if (i_deviceIdP == nullptr) return false;
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
  if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  MountData* mountDataP = nullptr;
  DeviceData* deviceDataP = nullptr;
  (void)FindDeviceInListByBSDName(g_mountedMediaListP, i_deviceIdP, &mountDataP, &deviceDataP);
  if (mountDataP != nullptr && deviceDataP != nullptr && mountDataP->m_mountOnDesktop) {
    // One volume of a desktop disc is gone; the idle clock runs from here.
    free(deviceDataP->m_deviceFullMountPointP);
    deviceDataP->m_deviceFullMountPointP = nullptr;
    deviceDataP->m_mountSucceeded = false;
    mountDataP->m_lastAccessTime = Now();
    return true;
  }
  if (!FindDeviceInListByBSDName(g_ejectListP, i_deviceIdP, &mountDataP, &deviceDataP) || mountDataP == nullptr ||
      deviceDataP == nullptr || !mountDataP->m_diskArbIsUnmounting)
    return true;
  mountDataP->m_unmountedByDiskArb = true;
  mountDataP->m_diskArbEjectRequestTime = Now();
  mountDataP->m_diskArbIsUnmounting = false;
  CheckMountDataFlags(mountDataP);
  free(deviceDataP->m_deviceFullMountPointP);
  deviceDataP->m_deviceFullMountPointP = nullptr;
  return true;
}

bool HandleNewDeviceOnEjectList(const char* i_deviceIdP, const char* i_deviceNameP, const char* i_fullMountPointP,
                                UInt64 i_changerGUID, UInt16 i_storageElem) {
  (void)i_deviceNameP;  // the record keeps the name it was given
  if (i_deviceIdP == nullptr || i_fullMountPointP == nullptr) return false;
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
  if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: could not get changerData for changer 0x%016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountList* nodeP = nullptr;
  if (!FindChangerAndStorageElemInList(g_ejectListP, changerDataP, i_storageElem, &nodeP)) return true;
  MountData* mountDataP = nodeP->m_mountDataP;
  MountData* foundMountDataP = nullptr;
  DeviceData* deviceDataP = nullptr;
  if (!FindDeviceInListByBSDName(g_ejectListP, i_deviceIdP, &foundMountDataP, &deviceDataP) ||
      deviceDataP == nullptr) {
    LogMessage("%s: unable to find the mount and device data for device ID %s.\n", __func__, i_deviceIdP);
    return false;
  }
  if (foundMountDataP != mountDataP) {
    LogMessage("%s: found mount data isn't equal to found mount list data.\n", __func__);
    return false;
  }
  if (!mountDataP->m_unmountedByDiskArb) return true;
  // Taken first, so that a failure leaves the record waiting for its eject as it was.
  char* fullMountPointP = strdup(i_fullMountPointP);
  if (fullMountPointP == nullptr) {
    LogMessage("%s: unable to allocate storage for the device full mount point.\n", __func__);
    return false;
  }
  if (!RemoveMountDataFromList(&g_ejectListP, mountDataP)) {
    LogMessage("%s: unable to remove mount data from the to-be-ejected list.\n", __func__);
    free(fullMountPointP);
    return false;
  }
  free(deviceDataP->m_deviceFullMountPointP);
  deviceDataP->m_deviceFullMountPointP = fullMountPointP;
  deviceDataP->m_mountSucceeded = true;
  deviceDataP->m_overlayMountSucceeded = false;
  deviceDataP->m_isIdentifiedDevice = true;
  mountDataP->m_isMounted = true;
  mountDataP->m_diskArbIsUnmounting = false;
  mountDataP->m_unmountedByDiskArb = false;
  mountDataP->m_diskArbEjectRequestTime = 0;
  mountDataP->m_remountedByDiskArb = true;
  if (!AddMountDataToList(&g_mountedMediaListP, mountDataP)) {
    LogMessage("%s: unable to add mount data to the mounted media list.\n", __func__);
    // Never in no list at all: it goes on to its eject.
    (void)AddMountDataToList(&g_ejectListP, mountDataP);  // logged there
    return false;
  }
  return true;
}

bool SetPendingEjectCompleteForDisk(const char* i_diskIdentifierP) {
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
  if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  // A desktop disc Disk Arbitration ejected on a user's request has left: its record goes.
  for (MountList* nodeP = g_mountedMediaListP; i_diskIdentifierP != nullptr && nodeP != nullptr; nodeP = nodeP->m_nextP) {
    MountData* desktopP = nodeP->m_mountDataP;
    if (!desktopP->m_mountOnDesktop || desktopP->m_wholeDeviceIdP == nullptr ||
        strcmp(desktopP->m_wholeDeviceIdP, i_diskIdentifierP) != 0)
      continue;
    desktopP->m_unmountedByDiskArb = true;
    CheckMountDataFlags(desktopP);
    if (!MoveToEjectList(__func__, desktopP)) desktopP->m_unmountedByDiskArb = false;
    break;
  }
  MountData* mountDataP = g_pendingEjectDataP;
  if (mountDataP == nullptr) return true;
  if (mountDataP->m_wholeDeviceIdP == nullptr ||
      (i_diskIdentifierP != nullptr && strcmp(mountDataP->m_wholeDeviceIdP, i_diskIdentifierP) == 0)) {
    mountDataP->m_ejectComplete = true;
    SignalWork(&g_ejectManagerSignal);
  }
  return true;
}
