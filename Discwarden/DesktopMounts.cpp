/*
 * Moves changer discs onto the desktop, loads discs for maintenance, starts formats and follows
 * partition renames, all against the mount lists guarded by g_listRWLock: the mounted, pending and
 * eject lists and the record whose eject is under way. MountDeviceOnDesktop takes the write lock
 * and runs five case handlers in a fixed order until one handles the disc or asks to abort; after
 * the lock is released it asks for desktop mounts and polls until the partition is mounted.
 * DoMaintenanceMount records the slot in the changer's maintenance array and then either asks the
 * driver to load the disc or defers the load, and LoadDeferredMaintenanceDisc sends that deferred
 * load once the disc is back in its slot. A format either runs at once on a mounted disc, takes
 * over a pending mount, or starts a format mount of its own. HandleChangedDeviceName carries a
 * user's partition rename into the device record, the media info file, the changer's volume tags
 * and the device file name.
 */
#include "DesktopMounts.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChangerData.h"
#include "ChangerDriver.h"
#include "ChangerInfoFiles.h"
#include "ChangerMount.h"
#include "ChangerStore.h"
#include "ClientEventNotifications.h"
#include "EjectManager.h"
#include "LogMessage.h"
#include "MediaMount.h"
#include "MountThread.h"
#include "OwnLoadMarks.h"
#include "platform/BSD.h"
#include "platform/CFRef.h"

// ================================================================ the desktop

// The five cases of a desktop mount, in order; each clears its outputs first and is called with
// the list lock held for writing.
[[nodiscard]] static bool HandleMountDeviceOnDesktopOnDesktop(UInt64 i_changerGUID, UInt16 i_storageElem,
                                                              bool* o_shouldAbortP, bool* o_wasHandledP)
    REQUIRES(g_listRWLock) {
  *o_shouldAbortP = *o_wasHandledP = false;
  // The disc counts as handled only when it is in the mounted list and
  // CheckForDesktopMountedDevices reports it; in every other case control falls through to the
  // next case. This case never aborts and never fails.
  MountList* nodeP = nullptr;
  if (FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP) &&
      CheckForDesktopMountedDevices(nodeP))
    *o_wasHandledP = true;
  return true;
}

// Handles a disc in the mounted list. Its changer volume mount is unfinished first; a refusal
// aborts the request. A disc still listed and not yet on the desktop is moved to the eject list
// with m_remountOnDesktop set, so it leaves its drive before it comes back to the desktop.
[[nodiscard]] static bool HandleMountDeviceOnDesktopAlreadyMounted(UInt64 i_changerGUID, UInt16 i_storageElem,
                                                                   bool* o_shouldAbortP, bool* o_wasHandledP)
    REQUIRES(g_listRWLock) {
  *o_shouldAbortP = *o_wasHandledP = false;
  MountList* nodeP = nullptr;
  if (!FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP)) return true;
  // The changer volume holds the disc in use: it stays where it is.
  if (!UnfinishMediaMount(nodeP->m_mountDataP, nullptr, 0)) {
    *o_shouldAbortP = true;
    return true;
  }
  // The lock was let go around the kernel requests: only a new look-up tells where the disc is.
  // A disc gone on meanwhile is left to the cases after this one.
  if (!FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP)) return true;
  MountData* mountDataP = nodeP->m_mountDataP;
  if (mountDataP->m_mountOnDesktop) {
    *o_wasHandledP = true;
    return true;
  }
  // The record leaves the mounted list before it joins the eject list, so the list walks never
  // find the same record twice.
  if (!RemoveMountDataFromList(&g_mountedMediaListP, mountDataP)) {
    LogMessage("%s: unable to remove the mount data from the list.\n", __func__);
    return false;
  }
  mountDataP->m_remountOnDesktop = true;
  if (!AddMountDataToList(&g_ejectListP, mountDataP)) {
    LogMessage("%s: unable to add the mount data to the eject list.\n", __func__);
    return false;
  }
  *o_wasHandledP = true;
  return true;
}

// Handles a disc already leaving its drive. The record whose eject is under way
// (g_pendingEjectDataP) is checked before the eject list. In either place only m_remountOnDesktop
// is set, and the eject keeps running.
[[nodiscard]] static bool HandleMountDeviceOnDesktopAwaitingEject(UInt64 i_changerGUID, UInt16 i_storageElem,
                                                                  bool* o_shouldAbortP, bool* o_wasHandledP)
    REQUIRES(g_listRWLock) {
  *o_shouldAbortP = *o_wasHandledP = false;
  MountData* mountDataP = nullptr;
  if (g_pendingEjectDataP != nullptr && g_pendingEjectDataP->m_changerDataP->m_changerGUID == i_changerGUID &&
      g_pendingEjectDataP->m_storageElem == i_storageElem) {
    mountDataP = g_pendingEjectDataP;
  } else {
    MountList* nodeP = nullptr;
    if (FindMountNodeInList(g_ejectListP, i_changerGUID, i_storageElem, &nodeP)) mountDataP = nodeP->m_mountDataP;
  }
  if (mountDataP == nullptr) return true;
  mountDataP->m_remountOnDesktop = true;
  *o_wasHandledP = true;
  return true;
}

// Handles a disc whose mount has started but not finished. That pending record is turned into a
// desktop mount and loses its own-load mark, unless it is a plain mount bound for the changer
// volume.
[[nodiscard]] static bool HandleMountDeviceOnDesktopAwaitingMount(UInt64 i_changerGUID, UInt16 i_storageElem,
                                                                  bool* o_shouldAbortP, bool* o_wasHandledP)
    REQUIRES(g_listRWLock) {
  *o_shouldAbortP = *o_wasHandledP = false;
  MountList* nodeP = nullptr;
  if (!FindMountNodeInList(g_pendingMediaListP, i_changerGUID, i_storageElem, &nodeP)) return true;
  // A reader of the changer volume waits for this disc: the disc is in use, as once it is
  // mounted there. Taken to the desktop, the changer volume's entry would hold the desktop
  // volume busy, so that the user could not unmount it and the disc never left its drive.
  MountData* mountDataP = nodeP->m_mountDataP;
  // Only a normal mount that is neither for the desktop nor a format aborts. A probe
  // (m_isNormalMount false) goes on and is converted below, and so does a format mount.
  if (mountDataP->m_isNormalMount && !mountDataP->m_mountOnDesktop && !mountDataP->m_isFormatMount) {
    LogMessage("%s: the disc in storage element %d is on its way to the changer volume, which uses it.\n", __func__,
               i_storageElem);
    *o_shouldAbortP = true;
    return true;
  }
  // Disk Arbitration may now mount the disc's partitions itself (or, when it has been refused
  // already, is asked to once the mount completes). A probe stays mounted once identified.
  ConvertProbeToNormalMount(nodeP->m_mountDataP);
  nodeP->m_mountDataP->m_mountOnDesktop = true;
  UnmarkOwnLoad(i_changerGUID, i_storageElem);  // the user's now
  *o_wasHandledP = true;
  return true;
}

// The last case, reached only when no list holds the disc. A new mount is started with
// k_desktopMountFlag and listed as pending. Unlike the earlier cases, its failures make the whole
// request fail.
[[nodiscard]] static bool HandleMountDeviceOnDesktopNotMounted(UInt64 i_changerGUID, UInt16 i_storageElem,
                                                               bool* o_shouldAbortP, bool* o_wasHandledP)
    REQUIRES(g_listRWLock) {
  *o_shouldAbortP = *o_wasHandledP = false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get changer data for GUID %016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountData* mountDataP = nullptr;
  if (!MountMedia(changerDataP, i_storageElem, k_desktopMountFlag, &mountDataP)) {
    LogMessage("%s: unable to start mount for changer GUID %016llX, storage element %d.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem);
    return false;
  }
  // When the record cannot be listed as pending, it goes to the eject list. It is disposed of only
  // when that also fails.
  if (!AddMountDataToList(&g_pendingMediaListP, mountDataP)) {
    LogMessage("%s: unable to add mount data to the pending media list.\n", __func__);
    // Its mount thread has started: the record goes back like a failed mount.
    if (!AddMountDataToList(&g_ejectListP, mountDataP)) (void)DisposeMountData(mountDataP);
    return false;
  }
  *o_wasHandledP = true;
  return true;
}

// The caller's buffer is emptied first, so every failure path leaves an empty id when the capacity
// allows.
bool MountDeviceOnDesktop(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, char* o_deviceIdP,
                          size_t i_capacity) {
  if (i_capacity > 0) o_deviceIdP[0] = '\0';
  (void)ResetGlobalUnmountTimer();  // always succeeds
  // Device ids are gathered under the lock and handed to RequestDesktopMounts only after the lock
  // is released.
  std::vector<std::string> unmountedDeviceIds;
  {
    ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to release list r/w lock (#1) (err = %d).\n");
    if (!lock.WriteLock("%s: unable to get a write lock on the list r/w lock (err = %d).\n")) return false;
    // The order of k_cases matters: the first handler that sets wasHandled ends the walk. A disc
    // in the pending list passes the first three cases and is taken by AwaitingMount; a disc in no
    // list reaches NotMounted.
    typedef bool (*CaseHandler)(UInt64, UInt16, bool*, bool*);
    static const struct {
      CaseHandler handlerP;
      LogText<"s"> failureText;
    } k_cases[] = {
        {HandleMountDeviceOnDesktopOnDesktop, "%s: unable to check for device mounted on the desktop.\n"},
        {HandleMountDeviceOnDesktopAlreadyMounted, "%s: unable to handle device already mounted.\n"},
        {HandleMountDeviceOnDesktopAwaitingEject, "%s: unable to handle device awaiting eject.\n"},
        {HandleMountDeviceOnDesktopAwaitingMount, "%s: unable to handle device awaiting mount.\n"},
        {HandleMountDeviceOnDesktopNotMounted, "%s: unable to handle unmounted device.\n"},
    };
    for (const auto& c : k_cases) {
      bool shouldAbort = false, wasHandled = false;
      if (!c.handlerP(i_changerGUID, i_storageElem, &shouldAbort, &wasHandled)) {
        LogMessage(c.failureText, __func__);
        return false;
      }
      // An abort returns false without the case's failure text; the handler has already logged its
      // reason where it has one.
      if (shouldAbort) return false;
      if (wasHandled) break;
    }
    // A desktop disc whose volumes are not (or no longer) mounted gets them mounted again.
    MountList* nodeP = nullptr;
    // Only a disc still in the mounted list and marked for the desktop gets its unmounted
    // partitions asked for. After AlreadyMounted moves a disc to the eject list, it is no longer
    // there and the vector stays empty.
    if (FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP) &&
        nodeP->m_mountDataP->m_mountOnDesktop)
      unmountedDeviceIds = UnmountedDeviceIds(nodeP->m_mountDataP);
  }
  RequestDesktopMounts(__func__, unmountedDeviceIds);
  // The wait runs even when no mount request was sent, because a partition mounted by Disk
  // Arbitration is recorded by HandleNewDeviceMountedOnDesktop.
  if (!WaitForMediaToMountOnDesktop(i_changerGUID, i_storageElem, i_device, o_deviceIdP, i_capacity)) {
    LogMessage("%s: waiting for media to mount on desktop failed.\n", __func__);
    return false;
  }
  return true;
}

// Polls under a read lock until the device is in the mounted list with a successful mount and a
// mount point, then copies its id. The lock is released between looks, so the writers that record
// the mount can run.
bool WaitForMediaToMountOnDesktop(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, char* o_deviceIdP,
                                  size_t i_capacity) {
  if (i_capacity > 0) o_deviceIdP[0] = '\0';
  time_t startTime = bsd::time(nullptr);
  for (;;) {
    {
      ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to release list r/w lock (#1) (err = %d).\n");
      if (!lock.ReadLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
      DeviceData* deviceDataP = nullptr;
      // Listed is not enough: only a mounted partition is on the desktop.
      if (FindDeviceInList(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device, &deviceDataP) &&
          deviceDataP->m_mountSucceeded && deviceDataP->m_deviceFullMountPointP != nullptr) {
        // The id is cut to fit the buffer. With i_capacity 8 and an id of 8 characters, the first
        // 7 are copied and o_deviceIdP[7] is the terminator.
        if (i_capacity > 0 && deviceDataP->m_deviceIdP != nullptr) {
          strncpy(o_deviceIdP, deviceDataP->m_deviceIdP, i_capacity - 1);
          o_deviceIdP[i_capacity - 1] = '\0';
        }
        // Changes the text the scoped lock logs if its release fails on this return.
        lock.m_unlockFailText = "%s: unable to release list r/w lock (#2) (err = %d).\n";
        return true;
      }
    }
    // The time is checked only after a look, so a device that is already mounted is reported even
    // after the timeout has passed. The difference between two time() results is in whole seconds.
    if (static_cast<double>(bsd::time(nullptr) - startTime) >= k_mountMediaOnDesktopTimeout) {
      LogMessage("%s: timeout while waiting for device to appear.\n", __func__);
      return false;
    }
    // Sleeps outside the lock, one second between looks.
    bsd::sleep(1);
  }
}

// Records the mount point of a desktop disc's partition. The pending list is searched first and
// then the mounted list. Discs not on the desktop and a null mount point are ignored, and that
// still counts as success.
bool HandleNewDeviceMountedOnDesktop(const char* i_deviceIdP, const char* /*i_deviceNameP*/,
                                     const char* i_mountPointP, UInt64 /*i_changerGUID*/, UInt16 /*i_storageElem*/) {
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to release lock on global list lock (err = %d).\n");
  if (!lock.WriteLock("%s: unable to get a write lock on the global list lock (err = %d).\n")) return false;
  MountData* mountDataP = nullptr;
  DeviceData* deviceDataP = nullptr;
  // A failed search of the pending list is an error. A null mountDataP afterwards only means the
  // device is not there.
  if (!FindDeviceInListByBSDName(g_pendingMediaListP, i_deviceIdP, &mountDataP, &deviceDataP)) {
    LogMessage("%s: unable to search for device in pending media list.\n", __func__);
    return false;
  }
  // A desktop disc already listed whose partition Disk Arbitration mounted on request.
  if (mountDataP == nullptr) (void)FindDeviceInListByBSDName(g_mountedMediaListP, i_deviceIdP, &mountDataP, &deviceDataP);
  if (mountDataP == nullptr || !mountDataP->m_mountOnDesktop || i_mountPointP == nullptr) return true;
  // The copy is made before the old mount point is freed, so a failed allocation leaves the record
  // as it was.
  char* mountPointP = strdup(i_mountPointP);
  if (mountPointP == nullptr) {
    LogMessage("%s: unable to allocate storage for the device full mount point.\n", __func__);
    return false;
  }
  free(deviceDataP->m_deviceFullMountPointP);
  deviceDataP->m_deviceFullMountPointP = mountPointP;
  deviceDataP->m_mountSucceeded = true;
  deviceDataP->m_overlayMountSucceeded = false;
  return true;
}

// Reports true only when IsStorageElemListed finds no record of the slot. The output stays false
// when the lock cannot be taken.
bool CheckForUnmountedStorageElem(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_isUnmountedP) {
  *o_isUnmountedP = false;
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
  if (!lock.ReadLock("%s: unable to get a read lock on the list r/w lock (err = %d).\n")) return false;
  *o_isUnmountedP = !IsStorageElemListed(i_changerGUID, i_storageElem);
  return true;
}

// ================================================================ maintenance

// Whether a record of the daemon holds the disc, listed or in the changer's completed-mount slot.
[[nodiscard]] static bool IsDiscHeld(ChangerData* i_changerDataP, UInt16 i_storageElem) REQUIRES_SHARED(g_listRWLock) {
  // A disc counts as held while it is listed, or while it is the one in m_completedMountDataP even
  // though it is no longer listed.
  const MountData* completedP = i_changerDataP->m_completedMountDataP;
  return IsStorageElemListed(i_changerDataP->m_changerGUID, i_storageElem) ||
         (completedP != nullptr && completedP->m_storageElem == i_storageElem);
}

// Refuses while any changer volume is mounted. It then adds the slot to the changer's maintenance
// array and deletes its media files. The driver is asked to load the disc only when no record
// holds it; otherwise the load is deferred.
bool DoMaintenanceMount(UInt64 i_changerGUID, UInt16 i_storageElem) {
  bool isHeld = false;
  io_service_t blockSwitchService = 0;
  CFRef<CFNumberRef> storageElemRef;
  ChangerHold hold;
  {
    ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
    if (!lock.WriteLock("%s: unable to read-lock list r/w lock (err = %d).\n")) return false;
    // Every changer is checked, not only the one asked for: a single mounted changer volume
    // refuses the request.
    for (ChangerData* changerDataP = g_changerListP; changerDataP != nullptr; changerDataP = changerDataP->m_nextP) {
      if (changerDataP->m_changerMountPathP.load() != nullptr) {
        LogMessage("%s: all of the changers are not unmounted.\n", __func__);
        return false;
      }
    }
    ChangerData* changerDataP = nullptr;
    if (!GetChangerData(i_changerGUID, &changerDataP)) {
      LogMessage("%s: unable to get the changer data for GUID %llX.\n", __func__,
                 static_cast<unsigned long long>(i_changerGUID));
      return false;
    }
    storageElemRef.reset(CreateStorageElemNumber(i_storageElem));
    if (!storageElemRef) {
      LogMessage("%s: unable to create CFNumberRef for the storage element of the disc to mount.\n", __func__);
      return false;
    }
    if (changerDataP->m_maintenanceMountStorageElemArr == nullptr) {
      changerDataP->m_maintenanceMountStorageElemArr = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
      if (changerDataP->m_maintenanceMountStorageElemArr == nullptr) {
        LogMessage("%s: unable to allocate storage for the maintenance mount storage element array.\n", __func__);
        return false;
      }
    }
    CFMutableArrayRef maintenanceArr = changerDataP->m_maintenanceMountStorageElemArr;
    // The array holds each slot at most once, so asking twice for the same disc adds nothing.
    if (!CFArrayContainsValue(maintenanceArr, CFRangeMake(0, CFArrayGetCount(maintenanceArr)), storageElemRef.get()))
      CFArrayAppendValue(maintenanceArr, storageElemRef.get());
    // A disc just sent back (its changer volume was unmounted) would be asked for before its
    // return: the driver ignores a load of a disc already in, and the return then leaves the
    // disc in its slot for good. Its load waits for the return.
    isHeld = IsDiscHeld(changerDataP, i_storageElem);
    // The slot is stored as one more than its number, so that 0 can mean nothing deferred. Slot 0
    // is stored as 1, and slot 5 as 6.
    if (isHeld) changerDataP->m_deferredMaintenanceStorageElem = i_storageElem + 1u;
    // hold takes the changer record under the lock; hold.get() is what DeleteMediaFiles is given
    // once the lock is gone.
    hold.Take(changerDataP);
    // The service is read under the lock so the driver request below can be sent without the lock.
    blockSwitchService = changerDataP->m_changerBlockSwitchService;
  }
  // Without the lock: each device file goes with its CNID subtree, whose deletion takes the lock
  // itself (under it, the subtree was left behind with a lock error).
  if (!DeleteMediaFiles(hold.get(), i_storageElem)) {
    LogMessage("%s: unable to delete the media files for the changer.\n", __func__);
    return false;
  }
  // A held disc keeps its deferral: the load is left to LoadDeferredMaintenanceDisc, and the call
  // still succeeds.
  if (isHeld) {
    LogMessage("%s: the disc in storage element %d is still in a drive; it is loaded for maintenance once it is back "
               "in its slot.\n",
               __func__, i_storageElem);
    return true;
  }
  if (SetDriverRequest(blockSwitchService, CFSTR(k_storageElemMountRequestProp), storageElemRef.get()) != KERN_SUCCESS) {
    LogMessage("%s: unable to mount a disk for maintenance.\n", __func__);
    return false;
  }
  return true;
}

// Sends the load that DoMaintenanceMount deferred, once the slot is still in the maintenance
// array, no record holds the disc and no drive has it. A stored value of 6 loads slot 5; 0 returns
// at once.
bool LoadDeferredMaintenanceDisc(ChangerData* i_changerDataP) {
  UInt32 deferred = i_changerDataP->m_deferredMaintenanceStorageElem;
  if (deferred == 0) return true;
  UInt16 storageElem = static_cast<UInt16>(deferred - 1);
  CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(storageElem));
  if (!storageElemRef) {
    LogMessage("%s: unable to create CFNumberRef for the storage element of the disc to mount.\n", __func__);
    return false;
  }
  bool isStillAsked = false;
  bool isHeld = false;
  {
    ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
    if (!lock.ReadLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
    CFArrayRef maintenanceArr = i_changerDataP->m_maintenanceMountStorageElemArr;
    isStillAsked = maintenanceArr != nullptr &&
                   CFArrayContainsValue(maintenanceArr, CFRangeMake(0, CFArrayGetCount(maintenanceArr)), storageElemRef.get());
    isHeld = IsDiscHeld(i_changerDataP, storageElem);
  }
  // A slot gone from the maintenance array clears the deferral without any load.
  if (!isStillAsked) {
    // The changer volume was mounted again meanwhile: that ended the maintenance.
    i_changerDataP->m_deferredMaintenanceStorageElem = 0;
    return true;
  }
  // While the disc is held or still in a drive, the deferral is kept, so a later call tries again.
  if (isHeld) return true;
  bool isInDrive = true;
  if (!CheckForStorageElemInDataTransferElem(i_changerDataP->m_changerGUID, storageElem, &isInDrive)) {
    LogMessage("%s: unable to check for a storage element in a drive.\n", __func__);
    return false;
  }
  if (isInDrive) return true;
  // The deferral is cleared before the request is sent, so a later call does not send the request
  // again even when this one fails.
  i_changerDataP->m_deferredMaintenanceStorageElem = 0;
  if (SetDriverRequest(i_changerDataP->m_changerBlockSwitchService, CFSTR(k_storageElemMountRequestProp),
                       storageElemRef.get()) != KERN_SUCCESS) {
    LogMessage("%s: unable to mount a disk for maintenance.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ formatting

// The device's entry name, read from the disc's record when the device has none yet. The format
// renames the entry afterwards: without its present name the rename would fail after the erase.
[[nodiscard]] static bool NameDeviceBeforeFormat(const char* i_functionP, MountData* i_mountDataP,
                                                 DeviceData* i_deviceDataP) REQUIRES(g_listRWLock) {
  // An existing name is kept. Otherwise it is read from the disc's record and saved in the device
  // data. The temporary string is freed whether or not the save succeeded.
  if (i_deviceDataP->m_deviceMountPointNameP != nullptr) return true;
  char* nameP = nullptr;
  bool named = GetDeviceMountPointName(i_mountDataP, i_deviceDataP, &nameP) &&
               SaveDeviceMountPointName(i_deviceDataP, nameP);
  free(nameP);
  if (!named)
    LogMessage("%s: unable to get the device mount point name for device %d.\n", i_functionP, i_deviceDataP->m_device);
  return named;
}

// Turns a pending mount into a format mount for one device. A second format of the same disc is
// refused. The name is copied before the record changes, so a failed copy leaves the record as it
// was. The log texts name MountAndFormatMedia, the only caller shown.
[[nodiscard]] static bool TurnPendingMountIntoFormat(MountData* io_mountDataP, UInt16 i_device, bool i_appendDiscNum,
                                                     const char* i_discNameP) REQUIRES(g_listRWLock) {
  if (io_mountDataP->m_isFormatMount) {
    LogMessage("%s: a format of the disc in storage element %d is already pending.\n", "MountAndFormatMedia",
               io_mountDataP->m_storageElem);
    return false;
  }
  char* nameP = nullptr;
  if (i_discNameP != nullptr && (nameP = strdup(i_discNameP)) == nullptr) {
    LogMessage("%s: unable to allocate storage for the format disc name.\n", "MountAndFormatMedia");
    return false;
  }
  ConvertProbeToNormalMount(io_mountDataP);
  io_mountDataP->m_isFormatMount = true;
  io_mountDataP->m_formatDevice = i_device;
  io_mountDataP->m_appendDiscNum = i_appendDiscNum;
  free(io_mountDataP->m_formatDiscNameP);
  io_mountDataP->m_formatDiscNameP = nameP;
  return true;
}

// Chooses among three paths: a disc already mounted is formatted at once, a pending mount is
// turned into the format mount, and any other disc gets a new mount with k_formatMountFlag.
bool MountAndFormatMedia(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, bool i_appendDiscNum,
                         const char* i_discNameP) {
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
  if (!lock.WriteLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: could not get changerData for changer 0x%016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountList* nodeP = nullptr;
  if (FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP)) {
    DeviceData* deviceDataP = nullptr;
    if (!FindDeviceInList(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device, &deviceDataP)) {
      LogMessage("%s: unable to find the device data.\n", __func__);
      return false;
    }
    MountData* mountDataP = nodeP->m_mountDataP;
    if (!NameDeviceBeforeFormat(__func__, mountDataP, deviceDataP)) return false;
    (void)lock.Unlock();  // a failed unlock is logged; the format must not wait on it
    if (!FormatMedia(changerDataP, mountDataP, deviceDataP, eMediaFormat_HFS, i_appendDiscNum, i_discNameP)) {
      LogMessage("%s: formatting failed.\n", __func__);
      return false;
    }
    return true;
  }
  // A disc already on its way to a drive (a probe, a request) has its mount thread: that mount
  // becomes the format mount. A second mount of the same slot would find no place in the list.
  if (FindMountNodeInList(g_pendingMediaListP, i_changerGUID, i_storageElem, &nodeP))
    return TurnPendingMountIntoFormat(nodeP->m_mountDataP, i_device, i_appendDiscNum, i_discNameP);
  MountData* mountDataP = nullptr;
  if (!MountMedia(changerDataP, i_storageElem, k_formatMountFlag, &mountDataP)) {
    LogMessage("%s: unable to get start format mount for changer GUID %llX, storage element %d.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem);
    return false;
  }
  mountDataP->m_formatDevice = i_device;
  mountDataP->m_appendDiscNum = i_appendDiscNum;
  // A format without a name keeps m_formatDiscNameP null. A failed copy of a given name is told
  // apart from that by testing i_discNameP.
  mountDataP->m_formatDiscNameP = i_discNameP != nullptr ? strdup(i_discNameP) : nullptr;
  bool listed = false;
  if (i_discNameP != nullptr && mountDataP->m_formatDiscNameP == nullptr)
    LogMessage("%s: unable to allocate storage for the format disc name.\n", __func__);
  else if (!(listed = AddMountDataToList(&g_pendingMediaListP, mountDataP)))
    LogMessage("%s: unable to add mount data to the wait-for-mount list.\n", __func__);
  // listed stays false both when the name could not be copied and when the pending list refused
  // the record; both go back like a failed mount.
  if (!listed) {
    // Its mount thread has started: the record goes back like a failed mount.
    if (!AddMountDataToList(&g_ejectListP, mountDataP)) (void)DisposeMountData(mountDataP);
    return false;
  }
  return true;
}

// Formats one device of a disc that is already mounted. Every path sets g_diskFormatStatus: failed
// on each error, succeeded only after FormatMedia.
bool FormatDevice(ChangerData* i_changerDataP, MountData* i_mountDataP, UInt16 i_device, bool i_appendDiscNum,
                  const char* i_discNameP) {
  DeviceData* deviceDataP = nullptr;
  {
    ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
    if (!lock.WriteLock("%s: unable to read-lock list r/w lock (err = %d).\n")) {
      g_diskFormatStatus = k_formatStatusFailed;
      return false;
    }
    if (!FindDeviceInList(g_mountedMediaListP, i_changerDataP->m_changerGUID, i_mountDataP->m_storageElem, i_device,
                          &deviceDataP)) {
      LogMessage("%s: unable to find the device data.\n", __func__);
      g_diskFormatStatus = k_formatStatusFailed;
      return false;
    }
    if (!NameDeviceBeforeFormat(__func__, i_mountDataP, deviceDataP)) {
      g_diskFormatStatus = k_formatStatusFailed;
      return false;
    }
  }
  // FormatMedia runs after the lock block has closed; deviceDataP was found while the lock was
  // held.
  if (!FormatMedia(i_changerDataP, i_mountDataP, deviceDataP, eMediaFormat_HFS, i_appendDiscNum, i_discNameP)) {
    LogMessage("%s: formatting failed.\n", __func__);
    g_diskFormatStatus = k_formatStatusFailed;
    return false;
  }
  g_diskFormatStatus = k_formatStatusSucceeded;
  return true;
}

// For a mounted disc, the format is in progress when the device's own flag is set or when the
// mount is a format mount of this device. For a pending disc, only the second test applies; a disc
// in neither list reports false.
bool CheckFormatMediaInProgress(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, bool* o_inProgressP) {
  *o_inProgressP = false;
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock list r/w lock (err = %d).\n");
  if (!lock.ReadLock("%s: unable to read lock list r/w lock (err = %d).\n")) return false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: could not get changerData for changer 0x%016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountList* nodeP = nullptr;
  if (FindMountNodeInList(g_mountedMediaListP, i_changerGUID, i_storageElem, &nodeP)) {
    DeviceData* deviceDataP = nullptr;
    if (!FindDeviceInList(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device, &deviceDataP)) {
      LogMessage("%s: unable to find the device data.\n", __func__);
      return false;
    }
    const MountData* mountDataP = nodeP->m_mountDataP;
    *o_inProgressP = deviceDataP->m_deviceFormatInProgress ||
                     (mountDataP->m_isFormatMount && mountDataP->m_formatDevice == i_device);
    return true;
  }
  if (FindMountNodeInList(g_pendingMediaListP, i_changerGUID, i_storageElem, &nodeP)) {
    const MountData* mountDataP = nodeP->m_mountDataP;
    *o_inProgressP = mountDataP->m_isFormatMount && mountDataP->m_formatDevice == i_device;
  }
  return true;
}

// ================================================================ renamed partitions

// Stores the tag in the disc's media info file under i_keyRef.
[[nodiscard]] static bool SetMediaInfoVolTag(MountData* i_mountDataP, CFStringRef i_keyRef, const char* i_volTagP) {
  // Reads the disc's media info file, sets one string value and writes the file back. It fails
  // when the file gives no dictionary or the tag cannot be made into a string.
  ChangerData* changerDataP = i_mountDataP->m_changerDataP;
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!ReadMediaInfoFile(&changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem, mediaDictRef.out()) ||
      !mediaDictRef)
    return false;
  CFRef<CFStringRef> tagRef(CFStringCreateWithCString(kCFAllocatorDefault, i_volTagP, kCFStringEncodingUTF8));
  if (!tagRef) return false;
  CFDictionarySetValue(mediaDictRef.get(), i_keyRef, tagRef.get());
  return ReplaceMediaInfoFile(__func__, &changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem,
                              mediaDictRef.get(), "%s: unable to find the media info file.\n");
}

// The copy is made first, so when strdup fails the field keeps its old string.
[[nodiscard]] static bool ReplaceString(char** io_fieldP, const char* i_textP) {
  char* copyP = strdup(i_textP);
  if (copyP == nullptr) return false;
  free(*io_fieldP);
  *io_fieldP = copyP;
  return true;
}

// Follows a rename of a partition. The device name and the partition name in the media info file
// are updated. For device 0 the alternate volume tag is updated as well. The device file is
// renamed and the primary tag updated only when the file still had its default name.
bool HandleChangedDeviceName(const char* i_deviceIdP, const char* i_deviceNameP, UInt64 i_changerGUID,
                             UInt16 i_storageElem) {
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to release read-write lock on list mutex (err = %d).\n");
  if (!lock.WriteLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) return false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get changer data for changer GUID %016llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountData* mountDataP = nullptr;
  DeviceData* deviceDataP = nullptr;
  if (!FindDeviceInListByBSDName(g_mountedMediaListP, i_deviceIdP, &mountDataP, &deviceDataP)) {
    LogMessage("%s: unable to get device data for the device with BSD name %s.\n", __func__, i_deviceIdP);
    return false;
  }
  // Nothing is done for a device with no record, an empty or null name, or a name equal to the one
  // recorded, and these cases return true.
  if (deviceDataP == nullptr || i_deviceNameP == nullptr || i_deviceNameP[0] == '\0' ||
      (deviceDataP->m_deviceNameP != nullptr && strcmp(deviceDataP->m_deviceNameP, i_deviceNameP) == 0))
    return true;
  (void)i_storageElem;  // the record found by the BSD name says which disc it is

  if (deviceDataP->m_deviceMountPointNameP == nullptr) {
    LogMessage("%s: device data has a NULL device mount point name field.\n", __func__);
    return false;
  }
  // The old name is copied because m_deviceMountPointNameP is replaced further down, while the old
  // name is still needed for the rename.
  std::string oldFileName = deviceDataP->m_deviceMountPointNameP;
  // The default name is computed beside the device's own file: without it, that file would
  // take the default name's place and every default name would look like one the user chose.
  char* defaultNameP = nullptr;
  if (!GetDeviceFileName(mountDataP, deviceDataP, oldFileName.c_str(), &defaultNameP)) {
    LogMessage("%s: unable to get the original device file name.\n", __func__);
    return false;
  }
  std::string defaultName = defaultNameP;
  free(defaultNameP);
  // When the default name computed for the device equals its present file name, the user never
  // chose one. Only such a file takes a name computed from the new partition name below.
  bool hasCustomName = oldFileName != defaultName;

  (void)NotifyAndDeleteFSDeviceInfoByDeviceFile(changerDataP, oldFileName.c_str(), true);  // logged there

  if (!ReplaceString(&deviceDataP->m_deviceNameP, i_deviceNameP)) {
    LogMessage("%s: unable to allocate storage for the device name string.\n", __func__);
    return false;
  }
  if (!SetDevicePartitionName(mountDataP, deviceDataP, i_deviceNameP)) {
    LogMessage("%s: unable to set the device partition name in the media info file.\n", __func__);
    return false;
  }
  char* volTagP = nullptr;
  if (!ComputeVolTagFromDeviceName(i_deviceNameP, &volTagP)) {
    LogMessage("%s: unable to compute the new alternate volume tag for the device %s.\n", __func__, i_deviceIdP);
    return false;
  }
  std::string volTag = volTagP;
  free(volTagP);

  // Only device 0 sets the alternate volume tag: on the changer, in the media info file and in the
  // mount record, in that order.
  if (deviceDataP->m_device == 0) {
    if (!SetAlternateVolTag(changerDataP, mountDataP->m_storageElem, volTag.c_str())) {
      LogMessage("%s: unable to set the alternate volume tag on the changer.\n", __func__);
      return false;
    }
    if (!SetMediaInfoVolTag(mountDataP, CFSTR("alternate volume tag"), volTag.c_str())) {
      LogMessage("%s: unable to set the alternate volume tag field in the media info file.\n", __func__);
      return false;
    }
    if (!ReplaceString(&mountDataP->m_alternateVolTagP, volTag.c_str())) {
      LogMessage("%s: unable to allocate storage for the new alternate volume tag.\n", __func__);
      return false;
    }
  }

  // A custom file name is left alone, and so is the primary tag. A default name is recomputed and
  // the file renamed, and then the primary tag is set in the same three places.
  if (!hasCustomName) {
    char* newFileNameP = nullptr;
    if (!GetDeviceFileName(mountDataP, deviceDataP, oldFileName.c_str(), &newFileNameP)) {
      LogMessage("%s: unable to compute new device file name.\n", __func__);
      return false;
    }
    std::string newFileName = newFileNameP;
    free(newFileNameP);
    // The file is renamed on disk before the record takes the new name, so the record never names
    // a file that does not exist yet.
    if (!SetDeviceMountPointName(deviceDataP, oldFileName.c_str(), newFileName.c_str(), true)) {
      LogMessage("%s: error renaming device file from %s to %s.\n", __func__, oldFileName.c_str(),
                 newFileName.c_str());
      return false;
    }
    if (!ReplaceString(&deviceDataP->m_deviceMountPointNameP, newFileName.c_str())) {
      LogMessage("%s: unable to allocate storage for the device mount point name.\n", __func__);
      return false;
    }
    if (!SetPrimaryVolTag(changerDataP, mountDataP->m_storageElem, volTag.c_str())) {
      LogMessage("%s: unable to set the primary volume tag on the changer.\n", __func__);
      return false;
    }
    if (!SetMediaInfoVolTag(mountDataP, CFSTR("primary volume tag"), volTag.c_str())) {
      LogMessage("%s: unable to set the primary volume tag in the media info file.\n", __func__);
      return false;
    }
    if (!ReplaceString(&mountDataP->m_primaryVolTagP, volTag.c_str())) {
      LogMessage("%s: unable to allocate storage for the new primary volume tag.\n", __func__);
      return false;
    }
  }
  // The mount info array is updated after every rename, whether or not the file and tags changed.
  if (!UpdateMountInfoArr(changerDataP, mountDataP->m_storageElem)) {
    LogMessage("%s: unable to update the mount info array for storage element %d.\n", __func__,
               mountDataP->m_storageElem);
    return false;
  }
  return true;
}
