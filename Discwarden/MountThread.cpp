/*
 * Loads a changer's discs into drives and follows each load until its volumes are mounted.
 * MountMedia starts one detached thread per load. That thread frees a drive, ejecting the disc
 * with the oldest last access when every drive is full, asks the driver to load the storage
 * element and writes the outcome. AddDeviceForChangerStorageElem adds the disc's devices to its
 * pending record as Disk Arbitration reports them, and the changer thread moves a record that
 * passes the completion rules into its completed-mount slot; MountAllDevices then mounts it and
 * lists it as mounted. At start and after maintenance, a disc found in a drive with no record is
 * adopted if it is mounted and returned to its slot if not. The lists, the pending eject and the
 * completed-mount slot are used under g_listRWLock, and m_mountThreadCount tells a changer's
 * thread when its mount threads have stopped touching the changer record.
 */
#include "MountThread.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChangerDriver.h"
#include "ChangerInfoFiles.h"
#include "ChangerMount.h"
#include "ChangerNotifications.h"
#include "ClientEventNotifications.h"
#include "DesktopMounts.h"
#include "DetachedThread.h"
#include "EjectManager.h"
#include "LogMessage.h"
#include "MediaMount.h"
#include "OwnLoadMarks.h"
#include "MountNotifications.h"
#include "platform/BSD.h"
#include "platform/CFRef.h"
#include "platform/DiskArbitration.h"
#include "platform/IOObjectRef.h"

// Log formats for ScopedRWLock failures, filled in with the function's name and then the lock
// call's error number; several operations below share each one.
static constexpr LockFailText k_unlockListText = "%s: unable to unlock list r/w lock (err = %d).\n";
static constexpr LockFailText k_writeLockListText = "%s: unable to get write lock on list r/w lock (err = %d).\n";
static constexpr LockFailText k_writeLockGlobalListText =
    "%s: unable to get write lock for global list lock (err = %d).\n";
static constexpr LockFailText k_unlockGlobalListText = "%s: unable to unlock global list lock (err = %d).\n";
static constexpr LockFailText k_unlockWaitForMountListText =
    "%s: unable to unlock wait-for-mount list r/w lock (err = %d).\n";

// Wall-clock whole seconds; the finish and access times this code stores in records come from it.
static time_t Now() { return bsd::time(nullptr); }

// Whole seconds elapsed, as a double so it compares directly with the timeout constants: Now() =
// 1030 and i_time = 1000 give 30.0, and a time still in the future gives a negative value.
static double SecondsSince(time_t i_time) { return static_cast<double>(Now() - i_time); }

// Sleeps in quarter seconds; false as soon as the changer is gone, so that its mount threads
// leave and its thread may free the record.
[[nodiscard]] static bool SleepUnlessChangerLeaves(ChangerData* i_changerDataP, unsigned i_seconds) {
  // Four 250 ms steps per second: i_seconds = 1 checks the flag four times, so a changer that is
  // leaving is noticed within a quarter second.
  for (unsigned step = 0; step < i_seconds * 4; ++step) {
    if (i_changerDataP->m_shouldTerminate) return false;
    bsd::usleep(250000);
  }
  // Checked once more after the last sleep, so a flag set during the final quarter second still
  // gives false.
  return !i_changerDataP->m_shouldTerminate;
}

// ================================================================ the mount thread

bool MountMedia(ChangerData* i_changerDataP, UInt16 i_storageElem, UInt16 i_mountFlags, MountData** o_mountDataP) {
  *o_mountDataP = nullptr;
  MountData* mountDataP = nullptr;
  // The record is built here but put on a list by the caller; until then only this function and
  // the new thread refer to it.
  if (!CreateMountData(i_changerDataP, i_storageElem, i_mountFlags, &mountDataP)) {
    LogMessage("%s: unable to create mount data.\n", __func__);
    return false;
  }
  // A load the daemon makes for itself is marked, and the result is ignored. After a restart,
  // HandleDiscsWithoutRecord uses the mark to tell the daemon's own probe loads from a user's
  // mounts. Desktop mounts are never marked.
  if ((i_mountFlags & k_desktopMountFlag) == 0) (void)MarkOwnLoad(i_changerDataP->m_changerGUID, i_storageElem);
  // The thread's hold is taken before the thread exists, so it is in place from the thread's first
  // step; RunMountMedia releases it when it is done.
  HoldMountDataForMountThread(mountDataP);
  // Counted before the start as well, so that WaitForMountThreads sees the thread even before it
  // runs; the thread's own decrement is its last step.
  ++i_changerDataP->m_mountThreadCount;
  // Nobody joins a mount thread: its outcome is in the record.
  pthread_t thread;
  if (!StartDetachedThread(__func__, "%s: unable to start mount thread (err = %d).\n", RunMountMedia, mountDataP,
                           &thread)) {
    // The start failed: the count and the hold are undone in reverse order and the record is
    // freed, so the caller gets nothing to list.
    --i_changerDataP->m_mountThreadCount;
    ReleaseMountDataFromMountThread(mountDataP);
    (void)DisposeMountData(mountDataP);  // never fails for a record
    return false;
  }
  // Not read by the thread; the caller owns the record until it lists it.
  mountDataP->m_mountThread = thread;
  *o_mountDataP = mountDataP;
  // True only means the thread is running; the load's outcome appears later in m_attemptComplete
  // and m_isMounted.
  return true;
}

// The driver's mount request names only a storage element number, so a disc of another changer
// with the same number that is still being ejected holds this one back as well.
[[nodiscard]] static bool WaitUntilMediaIsEjected(ChangerData* i_changerDataP, UInt16 i_storageElem) {
  // Polls once a second until no eject of this storage element number is pending; false when the
  // read lock fails or the changer is leaving.
  for (;;) {
    bool isBeingEjected = false;
    {
      // The lock covers only the check and is released before the sleep, so it is never held while
      // waiting.
      ScopedRWLock lock(g_listRWLock, __func__, k_unlockListText);
      if (!lock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) return false;
      // g_pendingEjectDataP names the one disc being ejected right now; records only queued on the
      // eject list are not waited for here.
      isBeingEjected = g_pendingEjectDataP != nullptr && g_pendingEjectDataP->m_storageElem == i_storageElem;
    }
    if (!isBeingEjected) return true;
    if (!SleepUnlessChangerLeaves(i_changerDataP, 1)) return false;
  }
}

// The attempt's fields are written under the write lock. A record left without its outcome would
// stay pending for good, so a lock that cannot be taken is tried again.
template <class Write>
static void WriteAttemptLocked(Write i_write) {
  // Retries once a second for as long as the write lock fails, building a fresh ScopedRWLock on
  // each pass.
  for (;;) {
    // Failures are logged under RunMountMedia's name, because it is the only caller.
    ScopedRWLock lock(g_listRWLock, "RunMountMedia", k_unlockListText);
    if (lock.WriteLock(k_writeLockListText)) {
      i_write();
      return;
    }
    bsd::sleep(1);
  }
}

// Asks the driver to load i_storageElem by setting the mount-request property on the block switch
// service. Success only means the property was set; the loaded disc's devices reach the record
// later through AddDeviceForChangerStorageElem.
[[nodiscard]] static bool RequestStorageElemMount(const char* i_functionP, ChangerData* i_changerDataP,
                                                  UInt16 i_storageElem) {
  CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(i_storageElem));
  if (!storageElemRef) {
    LogMessage("%s: unable to create CFNumberRef for the storage element of the disc to mount.\n", i_functionP);
    return false;
  }
  if (SetDriverRequest(i_changerDataP->m_changerBlockSwitchService, CFSTR(k_storageElemMountRequestProp),
                       storageElemRef.get()) != KERN_SUCCESS) {
    LogMessage("%s: unable to mount storage element %d.\n", i_functionP, i_storageElem);
    return false;
  }
  return true;
}

// Body of a mount thread. It waits out an eject with the same storage element number, resets the
// outcome, frees a drive, requests the load, then writes the outcome and hands the record back.
// Every path reaches the final write, so the thread never leaves a record with m_attemptComplete
// false.
void* RunMountMedia(void* i_argP) {
  MountData* mountDataP = static_cast<MountData*>(i_argP);
  // Both are set before the thread starts and never change.
  ChangerData* changerDataP = mountDataP->m_changerDataP;
  UInt16 storageElem = mountDataP->m_storageElem;
  // Stays false on every failure, so the final write records a failed attempt, which IsMountFailed
  // then reports.
  bool isMounted = false;
  if (!WaitUntilMediaIsEjected(changerDataP, storageElem)) {
    LogMessage("%s: unable to wait until the media has been ejected.\n", __func__);
  } else {
    // Clearing m_attemptComplete first keeps FindCompletedMount away from the record while this
    // thread may still write to it.
    WriteAttemptLocked([&] {
      mountDataP->m_attemptComplete = false;
      mountDataP->m_isMounted = false;
    });
    // A drive that could not be freed is logged, but the load is still requested.
    if (!AttemptToFreeDrive(changerDataP))
      LogMessage("%s: unable to free a drive in changer GUID %016llX.\n", __func__,
                 static_cast<unsigned long long>(changerDataP->m_changerGUID));
    // A record given up meanwhile (its caller could not list it) must not load its disc, nor a
    // changer that has gone.
    isMounted = !IsMountDataDisposed(mountDataP) && !changerDataP->m_shouldTerminate &&
                RequestStorageElemMount(__func__, changerDataP, storageElem);
  }
  // m_mountRequestFinishTime is set only for a load that was requested; it starts the
  // k_mountWaitTimeOut clock that IsMountTimedOut checks.
  WriteAttemptLocked([&] {
    if (isMounted) {
      mountDataP->m_mountRequestFinishTime = Now();
      mountDataP->m_isMounted = true;
    }
    mountDataP->m_attemptComplete = true;
  });
  // The record's hold is dropped first; after that the thread touches the changer only twice more,
  // for the signal and for the count.
  ReleaseMountDataFromMountThread(mountDataP);
  // The outcome is there for the changer thread's hand-over.
  SignalWork(&changerDataP->m_workSignal);
  // The last touch of the changer: its thread may free it from here on.
  --changerDataP->m_mountThreadCount;
  return nullptr;
}

// Polls every 50 ms and returns only once each mount thread has made its final decrement;
// SleepUnlessChangerLeaves shortens those threads' waits once m_shouldTerminate is set.
void WaitForMountThreads(ChangerData* i_changerDataP) {
  while (i_changerDataP->m_mountThreadCount != 0) bsd::usleep(50000);
}

// ================================================================ drive occupancy

// The storage element in each drive (0xFFFF for an empty one), from the driver's configuration.
// Failures are logged under the name of the operation that asks.
[[nodiscard]] static bool ReadDataTransferElemConfiguration(const char* i_functionP, ChangerData* i_changerDataP,
                                                            std::vector<UInt16>* o_storageElems) {
  // Cleared first so that entries from an earlier call never remain. A failure part way through
  // leaves the drives read so far, so the caller must go by the false return.
  o_storageElems->clear();
  CFRef<CFTypeRef> configurationRef(
      CopyDriverProperty(i_changerDataP->m_changerRoboticsService, CFSTR(k_dataTransferElemConfigurationProp)));
  // A missing property, or one that is not an array, fails the whole reading.
  if (!configurationRef || CFGetTypeID(configurationRef.get()) != CFArrayGetTypeID()) {
    LogMessage("%s: unable to read changer GUID %llX's current configuration property.\n", i_functionP,
               static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
    return false;
  }
  CFArrayRef configurationArr = static_cast<CFArrayRef>(configurationRef.get());
  CFIndex driveCount = CFArrayGetCount(configurationArr);
  // One entry per drive, in the driver's order: [12, 0xFFFF] means drive 0 holds storage element
  // 12 and drive 1 is empty.
  for (CFIndex drive = 0; drive < driveCount; ++drive) {
    CFTypeRef storageElemRef = CFArrayGetValueAtIndex(configurationArr, drive);
    if (storageElemRef == nullptr) {
      LogMessage("%s: unable to get the changer configuration for element %d.\n", i_functionP, static_cast<int>(drive));
      return false;
    }
    UInt16 storageElem = 0;
    // Any entry that GetDriverUInt16 cannot convert fails the whole reading.
    if (!GetDriverUInt16(storageElemRef, &storageElem)) {
      LogMessage("%s: unable to convert the changer configuration to an integer.\n", i_functionP);
      return false;
    }
    o_storageElems->push_back(storageElem);
  }
  return true;
}

// Whether some drive holds i_wanted (a storage element, or 0xFFFF for an empty drive).
[[nodiscard]] static bool CheckDataTransferElemConfiguration(const char* i_functionP, ChangerData* i_changerDataP,
                                                             UInt16 i_wanted, bool* o_isFoundP) {
  *o_isFoundP = false;
  std::vector<UInt16> storageElems;
  // *o_isFoundP stays false when the reading fails.
  if (!ReadDataTransferElemConfiguration(i_functionP, i_changerDataP, &storageElems)) return false;
  *o_isFoundP = std::find(storageElems.begin(), storageElems.end(), i_wanted) != storageElems.end();
  return true;
}

// Finds the changer record by GUID first; an unknown GUID gives false, with the answer left false.
bool CheckForStorageElemInDataTransferElem(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_isInDataTransferElemP) {
  *o_isInDataTransferElemP = false;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerDataForGUID(i_changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get changer data for the changer with GUID %llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  return CheckDataTransferElemConfiguration(__func__, changerDataP, i_storageElem, o_isInDataTransferElemP);
}

bool CheckForEmptyDrive(ChangerData* i_changerDataP, bool* o_hasEmptyDriveP) {
  // An empty drive reads as 0xFFFF, so asking whether any drive holds that value tells whether one
  // is empty.
  return CheckDataTransferElemConfiguration(__func__, i_changerDataP, 0xFFFF, o_hasEmptyDriveP);
}

// Reads the drive configuration once a second until no drive holds i_storageElem. Returns false on
// a failed reading, on timeout, or when the changer is leaving.
bool WaitUntilMediaIsNotInDrive(ChangerData* i_changerDataP, UInt16 i_storageElem, UInt32 i_timeoutSeconds) {
  time_t startTime = Now();
  for (;;) {
    bool isInDrive = false;
    // The caller's changer record: no registry look-up, so a caller may hold the list lock.
    if (!CheckDataTransferElemConfiguration("CheckForStorageElemInDataTransferElem", i_changerDataP, i_storageElem,
                                            &isInDrive)) {
      LogMessage("%s: unable to check if storage element %d is in a drive.\n", __func__, i_storageElem);
      return false;
    }
    if (!isInDrive) return true;
    // Checked after each reading, so the disc gets one last look at the deadline: with
    // i_timeoutSeconds 30 and a start at 1000, a reading at 1030 that still finds it in a drive
    // fails.
    if (SecondsSince(startTime) >= i_timeoutSeconds) {
      LogMessage("%s: timeout while waiting for changer to move storage element %d out of a drive.\n", __func__,
                 i_storageElem);
      return false;
    }
    if (!SleepUnlessChangerLeaves(i_changerDataP, 1)) return false;
  }
}

bool IsPlainBSDName(const char* i_nameP) {
  // At most 64 bytes are scanned. A length of 64 means there is no terminator in that span, and
  // such a name is rejected like an empty one.
  size_t length = strnlen(i_nameP, 64);
  if (length == 0 || length == 64) return false;
  // Letters and digits only: "disk3s2" passes, while "disk3s2/x" or "../disk3" fail before any
  // registry look-up.
  for (size_t i = 0; i < length; ++i)
    if (!isalnum(static_cast<unsigned char>(i_nameP[i]))) return false;
  return true;
}

// ================================================================ discs in a drive that no record knows of

[[nodiscard]] static bool ArrayContainsNumber(CFArrayRef i_arrayRef, CFNumberRef i_numberRef) {
  // Searches the whole range of the array.
  return CFArrayContainsValue(i_arrayRef, CFRangeMake(0, CFArrayGetCount(i_arrayRef)), i_numberRef);
}

// A partition of a changer disc that the mount table shows mounted.
struct MountedPartition {
  // The BSD name without "/dev/", e.g. "disk4s2".
  std::string m_deviceId;
  std::string m_mountPoint;
  // True unless the mount table shows the volume as read-only.
  bool m_writable;
  // Set when an overlay file system is mounted on the same mount point; the callers below take
  // this as the sign that the daemon made the mount for the changer volume.
  bool m_hasOverlay;
};

// The partitions of the disc in i_storageElem that anyone has mounted, in byte order of their
// BSD names (the order device numbers follow).
[[nodiscard]] static std::vector<MountedPartition> FindMountedPartitions(ChangerData* i_changerDataP,
                                                                         const std::vector<struct bsd::statfs>& i_mounts,
                                                                         UInt16 i_storageElem) {
  std::vector<MountedPartition> partitions;
  // Each mount-table entry is resolved through the registry, so the cost grows with the number of
  // mounts.
  for (const struct bsd::statfs& mount : i_mounts) {
    // Only mounts whose source is a /dev/ device can be a changer disc's partitions.
    if (strncmp(mount.f_mntfromname, "/dev/", 5) != 0) continue;
    const char* deviceIdP = mount.f_mntfromname + 5;
    if (!IsPlainBSDName(deviceIdP)) continue;
    IOObjectRef serviceRef;
    // A failed look-up skips this entry only.
    if (!GetMediaServiceForDiskIdentifier(deviceIdP, serviceRef.out())) continue;  // logged there
    UInt16 storageElem = 0;
    UInt64 changerGUID = 0;
    // Media below no disc service fail GetMediaStorageElem and are skipped. Both the storage
    // element and the changer GUID must match, and the storage element is checked first.
    if (!GetMediaStorageElem(serviceRef.get(), &storageElem) || storageElem != i_storageElem) continue;
    if (!GetChangerGUIDForMediaStorageElem(serviceRef.get(), &changerGUID) ||
        changerGUID != i_changerDataP->m_changerGUID)
      continue;
    // Not an overlay until the scan below finds one.
    MountedPartition partition{deviceIdP, mount.f_mntonname, (mount.f_flags & bsd::MNT_RDONLY) == 0, false};
    // Scans the whole table again for each partition; any overlay-type entry on the same mount
    // point marks the partition.
    for (const struct bsd::statfs& overlay : i_mounts)
      if (IsOverlayFileSystemType(overlay.f_fstypename) && partition.m_mountPoint == overlay.f_mntonname)
        partition.m_hasOverlay = true;
    partitions.push_back(std::move(partition));
  }
  // Plain byte-by-byte string comparison, so "disk4s10" sorts before "disk4s2". AdoptMountedMedia
  // adds devices in this order and later pairs them with this vector by position.
  std::sort(partitions.begin(), partitions.end(),
            [](const MountedPartition& a, const MountedPartition& b) { return a.m_deviceId < b.m_deviceId; });
  return partitions;
}

// The name the disc's media info file gives device i_device, else the mount point's last part.
[[nodiscard]] static std::string RecordedPartitionName(ChangerData* i_changerDataP, UInt16 i_storageElem,
                                                       UInt16 i_device, const std::string& i_mountPoint) {
  // Stays null unless the media info file is read; while it is null the search goes straight to
  // the fallback.
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  CFTypeRef partitionsRef = nullptr;
  // A missing or unreadable media info file is not an error here; the name then comes from the
  // mount point.
  if (ReadMediaInfoFile(&i_changerDataP->m_changerMediaDir, i_storageElem, mediaDictRef.out()) && mediaDictRef)
    partitionsRef = CFDictionaryGetValue(mediaDictRef.get(), CFSTR("partitions"));
  if (partitionsRef != nullptr && CFGetTypeID(partitionsRef) == CFDictionaryGetTypeID()) {
    CFDictionaryRef partitionsDictRef = static_cast<CFDictionaryRef>(partitionsRef);
    // The vectors are sized from the count first, then CFDictionaryGetKeysAndValues fills keys and
    // values in matching order.
    std::vector<const void*> keys(static_cast<size_t>(CFDictionaryGetCount(partitionsDictRef)));
    std::vector<const void*> values(keys.size());
    CFDictionaryGetKeysAndValues(partitionsDictRef, keys.data(), values.data());
    for (size_t index = 0; index < keys.size(); ++index) {
      // Entries of the wrong types are passed over rather than treated as failures.
      if (CFGetTypeID(keys[index]) != CFStringGetTypeID() || CFGetTypeID(values[index]) != CFDictionaryGetTypeID())
        continue;
      char* keyP = AllocCStringFromCFString(static_cast<CFStringRef>(keys[index]), kCFStringEncodingUTF8);
      UInt64 changerGUID = 0;
      UInt16 storageElem = 0, device = 0;
      // The key is decoded as a device file name, and only its device number is compared with
      // i_device; a key that fails to decode never matches.
      bool isThisDevice = keyP != nullptr && ValidateDeviceFileName(keyP) &&
                          GetDeviceInfoFromName(keyP, &changerGUID, &storageElem, &device) && device == i_device;
      free(keyP);
      if (!isThisDevice) continue;
      CFTypeRef nameRef = CFDictionaryGetValue(static_cast<CFDictionaryRef>(values[index]), CFSTR("partition name"));
      char* nameP = nameRef != nullptr && CFGetTypeID(nameRef) == CFStringGetTypeID()
                        ? AllocCStringFromCFString(static_cast<CFStringRef>(nameRef), kCFStringEncodingUTF8)
                        : nullptr;
      // The first matching key settles the result: if it has no usable name string, the search
      // stops and the last part of the mount point is used.
      if (nameP == nullptr) break;
      std::string name = nameP;
      free(nameP);
      return name;
    }
  }
  // The fallback: "/Volumes/Backup" gives "Backup", and a mount point without a slash is returned
  // whole.
  size_t slash = i_mountPoint.find_last_of('/');
  return slash == std::string::npos ? i_mountPoint : i_mountPoint.substr(slash + 1);
}

// A record for a disc someone has mounted: the daemon keeps track of it instead of pulling it
// out from under its user. A disc the earlier run mounted for the changer volume (its overlay is
// still there) goes back once idle like any other; anything else is kept as a desktop mount.
[[nodiscard]] static bool AdoptMountedMedia(const char* i_functionP, ChangerData* i_changerDataP, UInt16 i_storageElem,
                                            const std::vector<MountedPartition>& i_partitions) {
  // Any partition with an overlay makes the disc the daemon's own mount; that decides the flags
  // below: 0 for an own mount, k_desktopMountFlag otherwise.
  bool isOwnMount = std::any_of(i_partitions.begin(), i_partitions.end(),
                                [](const MountedPartition& p) { return p.m_hasOverlay; });
  MountData* mountDataP = nullptr;
  if (!CreateMountData(i_changerDataP, i_storageElem, isOwnMount ? 0 : k_desktopMountFlag, &mountDataP)) return false;
  // The record starts as a finished, successful attempt, as if a mount thread had run, because the
  // disc is already loaded and mounted.
  mountDataP->m_attemptComplete = mountDataP->m_isMounted = true;
  mountDataP->m_mountRequestFinishTime = Now();
  IOObjectRef serviceRef;
  // The whole disc is found from the first partition. If GetWholeDiskInfo fails, the record is
  // kept with no whole name or media type; a failed service look-up skips even the log line.
  if (GetMediaServiceForDiskIdentifier(i_partitions.front().m_deviceId.c_str(), serviceRef.out()) &&
      !GetWholeDiskInfo(serviceRef.get(), &mountDataP->m_wholeDeviceIdP, &mountDataP->m_mediaTypeP))
    LogMessage("%s: unable to get the whole disc of storage element %d.\n", i_functionP, i_storageElem);
  for (const MountedPartition& partition : i_partitions) {
    // A partition is the whole disc when its BSD name equals the whole disc's, e.g. "disk4"
    // against "disk4"; with no whole name, no partition is.
    bool isWholeDisk = mountDataP->m_wholeDeviceIdP != nullptr && partition.m_deviceId == mountDataP->m_wholeDeviceIdP;
    // Each partition is added with an empty name, replaced below, and as an identified device; one
    // failed add gives up the whole adoption.
    if (!AddDeviceToMountData(partition.m_deviceId.c_str(), "", partition.m_writable, isWholeDisk, true,
                              mountDataP)) {
      (void)DisposeMountData(mountDataP);  // never fails for a record
      return false;
    }
    DeviceData* deviceDataP = mountDataP->m_lastDeviceP;
    // The mount point is copied; if the copy fails, the device is recorded as not mounted.
    deviceDataP->m_deviceFullMountPointP = strdup(partition.m_mountPoint.c_str());
    deviceDataP->m_mountSucceeded = deviceDataP->m_deviceFullMountPointP != nullptr;
    deviceDataP->m_overlayMountSucceeded = partition.m_hasOverlay;
  }
  // Every partition counts as seen by Disk Arbitration, so m_diskArbDetectedMediaCount matches the
  // devices actually recorded.
  mountDataP->m_hasAnIdentifiedDevice = true;
  mountDataP->m_diskArbDetectedMediaCount = mountDataP->m_deviceCount;
  // Device numbers must exist before the names are looked up, because RecordedPartitionName
  // matches by device number; a failure disposes of the record.
  if (!AssignDeviceNumbers(mountDataP)) {
    (void)DisposeMountData(mountDataP);
    return false;
  }
  // index pairs the n-th device of the record with the n-th partition, the order in which the loop
  // above added them.
  size_t index = 0;
  for (DeviceData* deviceDataP = mountDataP->m_firstDeviceP; deviceDataP != nullptr;
       deviceDataP = deviceDataP->m_nextP, ++index) {
    char* nameP = strdup(
        RecordedPartitionName(i_changerDataP, i_storageElem, deviceDataP->m_device, i_partitions[index].m_mountPoint)
            .c_str());
    // If the copy fails, the device keeps the empty name it was added with.
    if (nameP == nullptr) continue;
    free(deviceDataP->m_deviceNameP);
    deviceDataP->m_deviceNameP = nameP;
  }
  // The write lock is taken only now: the registry look-ups, file reads and copies above run
  // without it, on a record that no list holds yet.
  ScopedRWLock lock(g_listRWLock, i_functionP, k_unlockListText);
  if (!lock.WriteLock(k_writeLockListText)) {
    (void)DisposeMountData(mountDataP);
    return false;
  }
  // Mount point names are looked up under the lock; a device whose look-up fails keeps none.
  for (DeviceData* deviceDataP = mountDataP->m_firstDeviceP; deviceDataP != nullptr;
       deviceDataP = deviceDataP->m_nextP) {
    char* nameP = nullptr;
    // A disc with no record yet gets its entries once recorded.
    if (GetDeviceMountPointName(mountDataP, deviceDataP, &nameP)) deviceDataP->m_deviceMountPointNameP = nameP;
  }
  // Only an own mount gets an access time here, which starts the idle clock after which it goes
  // back; a desktop record keeps whatever CreateMountData gave it.
  if (isOwnMount) mountDataP->m_lastAccessTime = Now();
  // Listing hands the record to the mounted list; if listing fails, the record is disposed of
  // here, and the scope releases the lock on either path.
  if (!AddMountDataToList(&g_mountedMediaListP, mountDataP)) {
    LogMessage("%s: unable to add mount data to the mounted media list.\n", i_functionP);
    (void)DisposeMountData(mountDataP);
    return false;
  }
  return true;
}

// What becomes of a mounted disc that no record knows of.
enum class EMountedDiscWithoutRecord {
  keep,               // an earlier run left it: its volumes are someone's
  unmountAndReturn,   // a maintenance mount has ended: it is to be identified again
};

// Also true when the check cannot be made (no number, or no read lock), so the caller leaves a
// disc it cannot classify alone rather than eject it.
[[nodiscard]] static bool IsInMaintenance(const char* i_functionP, ChangerData* i_changerDataP,
                                          UInt16 i_storageElem) {
  CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(i_storageElem));
  ScopedRWLock lock(g_listRWLock, i_functionP, k_unlockListText);
  if (!storageElemRef || !lock.ReadLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) return true;
  CFArrayRef maintenanceArr = i_changerDataP->m_maintenanceMountStorageElemArr;
  // A changer with no maintenance array has no disc in maintenance.
  return maintenanceArr != nullptr && ArrayContainsNumber(maintenanceArr, storageElemRef.get());
}

// Disk Arbitration unmounts the disc's volumes, unforced (a volume in use stays), and ejects it.
[[nodiscard]] static bool UnmountAndReturnDisc(const char* i_functionP, ChangerData* i_changerDataP,
                                               UInt16 i_storageElem, const std::vector<MountedPartition>& i_partitions) {
  IOObjectRef serviceRef;
  char* wholeDeviceIdP = nullptr;
  char* mediaTypeP = nullptr;
  // Returns false without any request when the whole disc cannot be found from the first
  // partition; the caller then reads the mount table again.
  if (!GetMediaServiceForDiskIdentifier(i_partitions.front().m_deviceId.c_str(), serviceRef.out()) ||
      !GetWholeDiskInfo(serviceRef.get(), &wholeDeviceIdP, &mediaTypeP) || wholeDeviceIdP == nullptr) {
    free(wholeDeviceIdP);
    free(mediaTypeP);
    return false;
  }
  // Copied so that both malloc'd strings can be freed at once; only the whole disc's name is
  // needed.
  std::string wholeDeviceId = wholeDeviceIdP;
  free(wholeDeviceIdP);
  free(mediaTypeP);
  // Naming the whole disc covers every volume on it with one request. The call only starts the
  // work, and the drive emptying below is what shows success.
  if (DiskArbUnmountAndEjectRequest_async_auto(wholeDeviceId.c_str(), 8) != KERN_SUCCESS) {
    LogMessage("%s: unable to start unmount/eject for device %s.\n", i_functionP, wholeDeviceId.c_str());
    return false;
  }
  return WaitUntilMediaIsNotInDrive(i_changerDataP, i_storageElem, k_waitForFreedDriveTimeout);
}

// One pass over the drives: each loaded disc without a record is adopted if it is still mounted
// and otherwise forced back to its slot. A failed drive, record or mount-table reading ends the
// pass at once; failed adoptions and ejects only mark the pass as unsuccessful, and it goes on.
[[nodiscard]] static bool HandleDiscsWithoutRecord(const char* i_functionP, ChangerData* i_changerDataP,
                                                   EMountedDiscWithoutRecord i_mountedDisc) {
  std::vector<UInt16> storageElems;
  if (!ReadDataTransferElemConfiguration(i_functionP, i_changerDataP, &storageElems)) return false;
  bool isSuccess = true;
  std::vector<struct bsd::statfs> mounts;
  // The mount table is read at most once, at the first drive that holds a disc with no record; a
  // failed unmount below reads it again.
  bool hasReadMounts = false;
  for (UInt16 storageElem : storageElems) {
    // Empty drives read 0xFFFF.
    if (storageElem == 0xFFFF) continue;
    bool isUnknown = false;
    // A failed look-up ends the pass; only a storage element reported as having no record is
    // handled further.
    if (!CheckForUnmountedStorageElem(i_changerDataP->m_changerGUID, storageElem, &isUnknown)) return false;
    // A disc under a maintenance mount has no record by design.
    if (!isUnknown || IsInMaintenance(i_functionP, i_changerDataP, storageElem)) continue;
    // A disc that is mounted is never forced out: that would take its volumes from their user.
    if (!hasReadMounts && !ReadMountTable(i_functionP, &mounts)) return false;
    hasReadMounts = true;
    std::vector<MountedPartition> partitions = FindMountedPartitions(i_changerDataP, mounts, storageElem);
    // At start a bare mount is a user's unless the killed run loaded the disc for itself: then it
    // is that run's probe mount, or Disk Arbitration's of a disc that arrived after the kill.
    if (i_mountedDisc == EMountedDiscWithoutRecord::keep) {
      // In keep mode, a disc marked as the daemon's own load with no overlay mount is treated as
      // unmounted, so it goes back even though something has it mounted; with an overlay it is
      // adopted as an own mount.
      if (IsMarkedOwnLoad(i_changerDataP->m_changerGUID, storageElem) &&
          std::none_of(partitions.begin(), partitions.end(), [](const MountedPartition& p) { return p.m_hasOverlay; }))
        partitions.clear();
      // In keep mode the mark is cleared for every disc examined, whatever happens to it next.
      UnmarkOwnLoad(i_changerDataP->m_changerGUID, storageElem);
    }
    // Return mode tries an unforced unmount and eject before it keeps any mounted disc.
    if (!partitions.empty() && i_mountedDisc == EMountedDiscWithoutRecord::unmountAndReturn) {
      LogMessage("%s: the disc of storage element %d is mounted and has no record; unmounting and ejecting it.\n",
                 i_functionP, storageElem);
      // The drive has emptied, so there is nothing to record.
      if (UnmountAndReturnDisc(i_functionP, i_changerDataP, storageElem, partitions)) continue;
      // Still there, perhaps still mounted: a fresh look decides.
      if (!ReadMountTable(i_functionP, &mounts)) return false;
      partitions = FindMountedPartitions(i_changerDataP, mounts, storageElem);
      // Whatever is still mounted after the failed attempt is adopted below; a disc that is no
      // longer mounted falls through to the forced eject.
      if (!partitions.empty())
        LogMessage("%s: the disc of storage element %d stays mounted; keeping it.\n", i_functionP, storageElem);
    } else if (!partitions.empty()) {
      LogMessage("%s: the disc of storage element %d was left mounted in a drive by an earlier run; keeping it.\n",
                 i_functionP, storageElem);
    }
    // Adoption serves both modes: discs kept at start, and discs that would not unmount.
    if (!partitions.empty()) {
      if (!AdoptMountedMedia(i_functionP, i_changerDataP, storageElem, partitions)) {
        LogMessage("%s: unable to keep track of the disc of storage element %d.\n", i_functionP, storageElem);
        isSuccess = false;
      }
      continue;
    }
    // Reached only with no partition mounted: the disc gets a forced eject, and its drive is
    // watched until it is empty.
    LogMessage("%s: the disc of storage element %d was left in a drive by an earlier run; returning it.\n",
               i_functionP, storageElem);
    // Forced: nothing has it mounted, and the driver takes down what is left.
    if (!ForceEjectDisc(i_changerDataP, storageElem) ||
        !WaitUntilMediaIsNotInDrive(i_changerDataP, storageElem, k_waitForFreedDriveTimeout)) {
      LogMessage("%s: unable to return the disc of storage element %d to its slot.\n", i_functionP, storageElem);
      isSuccess = false;
    }
  }
  return isSuccess;
}

// Run at start: discs an earlier run left mounted are kept, except that run's own probe loads, and
// all others are returned.
bool ReturnStrandedMedia(ChangerData* i_changerDataP) {
  return HandleDiscsWithoutRecord(__func__, i_changerDataP, EMountedDiscWithoutRecord::keep);
}

// Run once a maintenance mount has ended: mounted discs without a record are unmounted and
// returned if they let go, and kept otherwise.
bool ReturnMediaWithoutRecord(ChangerData* i_changerDataP) {
  return HandleDiscsWithoutRecord(__func__, i_changerDataP, EMountedDiscWithoutRecord::unmountAndReturn);
}

// Lists the storage elements of this changer's mounted records whose discs are in a drive, oldest
// m_lastAccessTime first. It makes repeated passes over g_mountedMediaListP, each picking the
// oldest record not yet listed, and takes no lock itself; ChooseDiscToEject calls it while holding
// the write lock. Each candidate costs one driver configuration reading.
bool GetLRUSortedChangerConfig(ChangerData* i_changerDataP, CFMutableArrayRef* o_storageElemArrP) {
  *o_storageElemArrP = nullptr;
  CFRef<CFMutableArrayRef> storageElemArr(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!storageElemArr) {
    LogMessage("%s: unable to allocate empty mutable array for the changer configuration.\n", __func__);
    return false;
  }
  // The previous pick's time is a floor, so no later pass goes back to an older record.
  bool hasPreviousPick = false;
  time_t previousAccessTime = 0;
  for (;;) {
    MountData* pickP = nullptr;
    for (MountList* nodeP = g_mountedMediaListP; nodeP != nullptr; nodeP = nodeP->m_nextP) {
      MountData* mountDataP = nodeP->m_mountDataP;
      if (mountDataP->m_changerDataP->m_changerGUID != i_changerDataP->m_changerGUID) continue;
      // Records with the same time as the previous pick stay eligible; the array check below
      // excludes those already listed. With A (time 5), B (time 3) and C (time 3, not in a drive),
      // in that list order, pass one picks B, pass two picks A, and pass three picks nothing,
      // giving [B, A].
      if (hasPreviousPick && mountDataP->m_lastAccessTime < previousAccessTime) continue;
      // A record no older than the current pick is passed over, so among equal times the first in
      // list order wins.
      if (pickP != nullptr && mountDataP->m_lastAccessTime >= pickP->m_lastAccessTime) continue;
      CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(mountDataP->m_storageElem));
      if (!storageElemRef) {
        LogMessage("%s: unable to allocate CFNumber for storage element %d.\n", __func__, mountDataP->m_storageElem);
        return false;
      }
      // Already listed by an earlier pass.
      if (ArrayContainsNumber(storageElemArr.get(), storageElemRef.get())) continue;
      bool isInDrive = false;
      if (!CheckDataTransferElemConfiguration("CheckForStorageElemInDataTransferElem", i_changerDataP,
                                              mountDataP->m_storageElem, &isInDrive)) {
        LogMessage("%s: unable to check if storage element %d is in a data transfer element.\n", __func__,
                   mountDataP->m_storageElem);
        return false;
      }
      // Only a disc that is in a drive can free one.
      if (isInDrive) pickP = mountDataP;
    }
    // A pass without a pick ends the walk; every other pass adds one new element, so the walk
    // always ends.
    if (pickP == nullptr) break;
    CFRef<CFNumberRef> pickRef(CreateStorageElemNumber(pickP->m_storageElem));
    if (!pickRef) {
      LogMessage("%s: unable to allocate CFNumber for candidate storage element %d.\n", __func__, pickP->m_storageElem);
      return false;
    }
    CFArrayAppendValue(storageElemArr.get(), pickRef.get());
    hasPreviousPick = true;
    previousAccessTime = pickP->m_lastAccessTime;
  }
  *o_storageElemArrP = storageElemArr.release();
  // The caller owns the array handed out above.
  return true;
}

// Whether a disc in one of the drives (i_storageElems, the changer's configuration) is on the
// eject list or being ejected; o_storageElemP names it.
[[nodiscard]] static bool TakeDiscLeavingADrive(ChangerData* i_changerDataP, const std::vector<UInt16>& i_storageElems,
                                                bool* o_isLeavingP, UInt16* o_storageElemP) REQUIRES(g_listRWLock) {
  // Returns true, with both outputs set, only for the first drive whose disc is either queued on
  // g_ejectListP for this changer or is the disc g_pendingEjectDataP names; otherwise the outputs
  // are left as they were.
  for (UInt16 storageElem : i_storageElems) {
    if (storageElem == 0xFFFF) continue;
    MountList* nodeP = nullptr;
    if (FindMountNodeInList(g_ejectListP, i_changerDataP->m_changerGUID, storageElem, &nodeP) ||
        (g_pendingEjectDataP != nullptr && g_pendingEjectDataP->m_changerDataP == i_changerDataP &&
         g_pendingEjectDataP->m_storageElem == storageElem)) {
      *o_isLeavingP = true;
      *o_storageElemP = storageElem;
      return true;
    }
  }
  return false;
}

// Under the lock: picks the disc to take out and moves its record to the eject list.
[[nodiscard]] static bool ChooseDiscToEject(ChangerData* i_changerDataP, bool* o_isChosenP, UInt16* o_storageElemP)
    REQUIRES(g_listRWLock) {
  *o_isChosenP = false;
  *o_storageElemP = 0;
  // The messages below are logged under the caller's name, AttemptToFreeDrive.
  const char* k_functionP = "AttemptToFreeDrive";
  // One reading of the drives serves both questions.
  std::vector<UInt16> storageElems;
  // A failed reading is logged under CheckForEmptyDrive's name and then again here.
  if (!ReadDataTransferElemConfiguration("CheckForEmptyDrive", i_changerDataP, &storageElems)) {
    LogMessage("%s: unable to check for an empty drive\n", k_functionP);
    return false;
  }
  // An empty drive (0xFFFF) means nothing needs to go: true with *o_isChosenP false, so
  // AttemptToFreeDrive does not wait. Next, a disc already leaving is reported as chosen, so the
  // caller waits for that drive instead of sending out another.
  if (std::find(storageElems.begin(), storageElems.end(), 0xFFFF) != storageElems.end()) return true;
  // A disc already on its way out (a probe's, an expired one) frees a drive soon: the load waits
  // for it rather than send another out. Asked to load into full drives, a changer drops the
  // request, and the mount would time out.
  if (TakeDiscLeavingADrive(i_changerDataP, storageElems, o_isChosenP, o_storageElemP)) return true;
  CFRef<CFMutableArrayRef> storageElemArr;
  if (!GetLRUSortedChangerConfig(i_changerDataP, storageElemArr.out())) {
    LogMessage("%s: unable to get the lru-sorted changer config.\n", k_functionP);
    return false;
  }
  UInt64 changerGUID = i_changerDataP->m_changerGUID;
  // Oldest access first: the first record that qualifies is the one sent out.
  for (CFIndex index = 0; index < CFArrayGetCount(storageElemArr.get()); ++index) {
    CFTypeRef storageElemRef = CFArrayGetValueAtIndex(storageElemArr.get(), index);
    if (storageElemRef == nullptr) {
      LogMessage("%s: unable to get storage element at index %d.\n", k_functionP, static_cast<int>(index));
      return false;
    }
    UInt16 storageElem = 0;
    if (!GetDriverUInt16(storageElemRef, &storageElem)) {
      LogMessage("%s: unable to convert storage element number to an integer.\n", k_functionP);
      return false;
    }
    MountList* nodeP = nullptr;
    // Only a disc with a mounted record is a candidate.
    if (!FindMountNodeInList(g_mountedMediaListP, changerGUID, storageElem, &nodeP)) continue;
    // A disc with desktop-mounted devices is never taken out here; the next older one is tried
    // instead.
    if (CheckForDesktopMountedDevices(nodeP)) continue;
    // A disc whose mounts cannot be undone is passed over as well.
    if (!UnfinishMediaMount(nodeP->m_mountDataP, nullptr, 0)) continue;
    // The lock was let go around the kernel requests: only a new look-up tells where the disc is.
    if (!FindMountNodeInList(g_mountedMediaListP, changerGUID, storageElem, &nodeP)) continue;
    // A failure to move the record fails the whole call.
    if (!MoveToEjectList(k_functionP, nodeP->m_mountDataP)) return false;
    *o_isChosenP = true;
    *o_storageElemP = storageElem;
    return true;
  }
  // No candidate: true with nothing chosen, and every drive stays full.
  return true;
}

// Chooses a disc under the write lock, then waits outside the lock, up to
// k_waitForFreedDriveTimeout seconds, for the chosen disc to leave its drive.
bool AttemptToFreeDrive(ChangerData* i_changerDataP) {
  bool isChosen = false;
  UInt16 storageElem = 0;
  {
    ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to release read/write lock on list mutex (err = %d).\n");
    if (!lock.WriteLock("%s: unable to get read lock on list r/w lock (err = %d).\n")) return false;
    if (!ChooseDiscToEject(i_changerDataP, &isChosen, &storageElem)) return false;
  }
  // Nothing chosen means a drive was already empty or no disc could be sent out; both count as
  // success.
  if (!isChosen) return true;
  if (!WaitUntilMediaIsNotInDrive(i_changerDataP, storageElem, k_waitForFreedDriveTimeout)) {
    LogMessage("%s: waiting for media unmount failed!\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ device arrival

bool AddDeviceForChangerStorageElem(const char* i_wholeDeviceIdP, const char* i_mediaTypeP, const char* i_deviceIdP,
                                    const char* i_deviceNameP, bool i_writable, bool i_isWholeDisk,
                                    bool i_isIdentifiedDevice, UInt64 i_changerGUID, UInt16 i_storageElem,
                                    bool* o_shouldApproveMountP) {
  *o_shouldApproveMountP = true;
  // The whole arrival is handled under one write lock, so the maintenance flag, the pending lists
  // and the record's counts change together.
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to unlock global wait-for-mount r/w lock (err = %d).\n");
  if (!lock.WriteLock("%s: unable to write lock global wait-for-mount r/w lock (err = %d).\n")) return false;
  ChangerData* changerDataP = nullptr;
  // An unknown changer fails the call, leaving *o_shouldApproveMountP true.
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get changer data for changer GUID %llX.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  CFArrayRef maintenanceArr = changerDataP->m_maintenanceMountStorageElemArr;
  if (maintenanceArr != nullptr) {
    CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(i_storageElem));
    if (!storageElemRef) {
      LogMessage("%s: unable to create CFNumberRef for the storage element of the disc to mount.\n", __func__);
      return false;
    }
    // A maintenance disc is approved without touching any record. Only the arrival matching the
    // awaited changer and storage element ends the maintenance wait; other arrivals leave the flag
    // set.
    if (ArrayContainsNumber(maintenanceArr, storageElemRef.get())) {
      // Disk Arbitration mounts a maintenance disc itself; the command waits for this arrival.
      if (g_discMaintenanceMountInProgress && g_discMaintenanceMountChangerGUID == i_changerGUID &&
          g_discMaintenanceMountStorageElem == i_storageElem)
        g_discMaintenanceMountInProgress = false;
      return true;
    }
  }
  // A BSD name already held by a pending record is a repeated report: nothing is added and the
  // mount is not approved.
  MountData* reportedMountDataP = nullptr;
  DeviceData* reportedDeviceDataP = nullptr;
  (void)FindDeviceInListByBSDName(g_pendingMediaListP, i_deviceIdP, &reportedMountDataP, &reportedDeviceDataP);
  if (reportedDeviceDataP != nullptr) {
    *o_shouldApproveMountP = false;
    return true;
  }
  MountList* nodeP = nullptr;
  // No pending record for this disc means it is not a load the daemon awaits, so the mount is
  // approved and nothing is recorded.
  if (!FindMountNodeInList(g_pendingMediaListP, i_changerGUID, i_storageElem, &nodeP)) return true;
  MountData* mountDataP = nodeP->m_mountDataP;
  // The first whole name and media type reported are kept; later arrivals never replace them.
  if (mountDataP->m_wholeDeviceIdP == nullptr && i_wholeDeviceIdP != nullptr) {
    mountDataP->m_wholeDeviceIdP = strdup(i_wholeDeviceIdP);
    // A failed copy returns false before the device is added.
    if (mountDataP->m_wholeDeviceIdP == nullptr) {
      LogMessage("%s: unable to allocate memory for whole device id string.\n", __func__);
      return false;
    }
  }
  if (mountDataP->m_mediaTypeP == nullptr && i_mediaTypeP != nullptr) {
    mountDataP->m_mediaTypeP = strdup(i_mediaTypeP);
    if (mountDataP->m_mediaTypeP == nullptr) {
      LogMessage("%s: unable to allocate memory for media type string.\n", __func__);
      return false;
    }
  }
  // One identified device makes the whole record identified, which makes CheckMountSuccessful use
  // k_delayForCompletedMount instead of k_delayForCompletedUnidentifiedMount.
  if (i_isIdentifiedDevice) mountDataP->m_hasAnIdentifiedDevice = true;
  if (!AddDeviceToMountData(i_deviceIdP, i_deviceNameP, i_writable, i_isWholeDisk, i_isIdentifiedDevice,
                            mountDataP)) {
    LogMessage("%s: unable to add device to mount data structure.\n", __func__);
    return false;
  }
  // Counted only after a successful add, and CheckMountSuccessful waits until this count equals
  // m_ioKitDetectedMediaCount. The mount is approved when mounting is allowed or the disc goes to
  // the desktop: m_disallowMount true with m_mountOnDesktop false refuses it, and MountAllDevices
  // mounts it later through MediaMount.
  ++mountDataP->m_diskArbDetectedMediaCount;
  *o_shouldApproveMountP = !mountDataP->m_disallowMount || mountDataP->m_mountOnDesktop;
  return true;
}

// ================================================================ completion rules

bool IsMountFailed(const MountData* i_mountDataP) { return i_mountDataP->m_attemptComplete && !i_mountDataP->m_isMounted; }

// Fires only after a load was requested (the finish time is set) and no device has arrived within
// k_mountWaitTimeOut seconds of that; a record with any device is judged by CheckMountSuccessful
// instead.
bool IsMountTimedOut(MountData* i_mountDataP) {
  return i_mountDataP->m_mountRequestFinishTime != 0 && i_mountDataP->m_firstDeviceP == nullptr &&
         SecondsSince(i_mountDataP->m_mountRequestFinishTime) >= k_mountWaitTimeOut;
}

// *o_releaseTimeP: the disc's "Last Release Time", 0 when it has none or it cannot be read.
[[nodiscard]] static bool IsMediaInUse(MountData* i_mountDataP, UInt32* o_releaseTimeP) REQUIRES_SHARED(g_listRWLock) {
  // A failed reading is logged under the public wrapper's name and counts as not in use, with
  // *o_releaseTimeP left at 0.
  if (!GetLastMediaReleaseTime(i_mountDataP, o_releaseTimeP)) {
    LogMessage("%s: can't get the last media release time.\n", "IsPendingMediaInUse");
    return false;
  }
  // No release yet (0) means in use; a disc released at T stays in use until T +
  // k_delayForCompletedMount.
  return *o_releaseTimeP == 0 || SecondsSince(static_cast<time_t>(*o_releaseTimeP)) < k_delayForCompletedMount;
}

bool IsPendingMediaInUse(MountData* i_mountDataP) {
  UInt32 releaseTime = 0;
  // The release time is dropped; only CheckMountSuccessful needs it.
  return IsMediaInUse(i_mountDataP, &releaseTime);
}

// i_shouldLog false keeps the 300-second rule quiet: a first look that is repeated, logging,
// before the record is taken. A record that does not pass yet sets *o_dueAtP (when given) to the
// clock time at which it may: whole seconds, as the rules count, so always after now; 0 while
// Disk Arbitration has not seen every device yet.
[[nodiscard]] static bool CheckMountSuccessful(MountData* i_mountDataP, bool i_shouldLog, double* o_dueAtP = nullptr)
    REQUIRES_SHARED(g_listRWLock) {
  // A record with no device never passes here; IsMountTimedOut covers that case.
  if (i_mountDataP->m_firstDeviceP == nullptr) return false;
  double sinceLastMount = SecondsSince(i_mountDataP->m_lastMountTime);
  // An identified disc settles k_delayForCompletedMount seconds after its last mount; a disc with
  // only unidentified devices settles after k_delayForCompletedUnidentifiedMount.
  double settleTime =
      i_mountDataP->m_hasAnIdentifiedDevice ? k_delayForCompletedMount : k_delayForCompletedUnidentifiedMount;
  bool isSettled = sinceLastMount >= settleTime;
  // True when Disk Arbitration has reported every device IOKit found.
  bool hasEveryDevice = i_mountDataP->m_diskArbDetectedMediaCount == i_mountDataP->m_ioKitDetectedMediaCount;
  // The driver is asked only once the devices have settled.
  UInt32 releaseTime = 0;
  // The && order keeps the driver query for a settled, complete record; otherwise releaseTime
  // stays 0.
  if (isSettled && hasEveryDevice && !IsMediaInUse(i_mountDataP, &releaseTime)) return true;
  // Before k_maxDelayForCompletedMount has passed, the record waits; after it, the record passes
  // whatever the other rules say.
  if (sinceLastMount < k_maxDelayForCompletedMount) {
    // Due times: a missing device gives 0, since its arrival is what is awaited; an unsettled
    // record gives its last mount plus the settle time; a settled record still in use gives its
    // release time plus k_delayForCompletedMount, with now standing in for a disc not yet
    // released. E.g. a release at 1000 gives 1000 + k_delayForCompletedMount.
    if (o_dueAtP != nullptr) {
      // A disc not released yet may be released within this second at the earliest.
      time_t releasedAt = releaseTime != 0 ? static_cast<time_t>(releaseTime) : Now();
      *o_dueAtP = !hasEveryDevice ? 0
                  : !isSettled    ? static_cast<double>(i_mountDataP->m_lastMountTime) + settleTime
                                  : static_cast<double>(releasedAt) + k_delayForCompletedMount;
    }
    return false;
  }
  if (i_shouldLog)
    LogMessage("%s: timeout waiting for media in storage element %d to mount.\n", "IsMountSuccessful",
               i_mountDataP->m_storageElem);
  // A wait that has timed out counts as success, so the record is handed over with the devices it
  // has.
  return true;
}

// The logging form, for callers that act on the result.
bool IsMountSuccessful(MountData* i_mountDataP) { return CheckMountSuccessful(i_mountDataP, true); }

// Finds the changer's disc service for the record's storage element by matching on both GUID and
// storage element. Only a single match succeeds, and that service is handed to the caller
// retained.
bool GetMediaService(MountData* i_mountDataP, io_service_t* o_mediaServiceP) {
  *o_mediaServiceP = 0;
  UInt64 changerGUID = i_mountDataP->m_changerDataP->m_changerGUID;
  UInt16 storageElem = i_mountDataP->m_storageElem;
  CFRef<CFMutableDictionaryRef> matchingRef(IOServiceMatching(k_changerDiscServicesClass));
  if (!matchingRef) {
    LogMessage("%s: unable to generate matching dictionary for TavrinChangerVirtualDVDServices.\n", __func__);
    return false;
  }
  CFRef<CFMutableDictionaryRef> propertiesRef(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!propertiesRef) {
    LogMessage("%s: unable to allocate our property dictionary.\n", __func__);
    return false;
  }
  // CFNumber has no unsigned 64-bit type; the signed cast keeps the same 64 bits.
  SInt64 guid = static_cast<SInt64>(changerGUID);
  CFRef<CFNumberRef> GUIDRef(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &guid));
  if (!GUIDRef) {
    LogMessage("%s: unable to build the GUID property.\n", __func__);
    return false;
  }
  CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(storageElem));
  if (!storageElemRef) {
    LogMessage("%s: unable to build the storage element property.\n", __func__);
    return false;
  }
  CFDictionarySetValue(propertiesRef.get(), CFSTR(k_GUIDProp), GUIDRef.get());
  CFDictionarySetValue(propertiesRef.get(), CFSTR(k_storageElemAddressProp), storageElemRef.get());
  // IOPropertyMatch requires both properties to be equal on a service for it to match.
  CFDictionarySetValue(matchingRef.get(), CFSTR("IOPropertyMatch"), propertiesRef.get());
  mach_port_t masterPort = MACH_PORT_NULL;
  if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS || masterPort == MACH_PORT_NULL) {
    LogMessage("%s: unable to get IOKit master port.\n", __func__);
    return false;
  }
  io_iterator_t iterator = 0;
  // IOServiceGetMatchingServices consumes one reference to the matching dictionary, hence
  // release() rather than get().
  kern_return_t kr = IOServiceGetMatchingServices(masterPort, matchingRef.release(), &iterator);
  IOObjectRef iteratorRef(iterator);
  if (kr != KERN_SUCCESS || iterator == 0) {
    LogMessage("%s: unable to get matching services for GUID %llX, storage elem %d.\n", __func__,
               static_cast<unsigned long long>(changerGUID), storageElem);
    return false;
  }
  IOObjectRef serviceRef(IOIteratorNext(iterator));
  if (!serviceRef) {
    LogMessage("%s: no service found for GUID %llX, storage elem %d.\n", __func__,
               static_cast<unsigned long long>(changerGUID), storageElem);
    return false;
  }
  // A second match means the GUID and storage element do not pick out a single disc, so the call
  // fails rather than choose one.
  IOObjectRef duplicateRef(IOIteratorNext(iterator));
  if (duplicateRef) {
    LogMessage("%s: duplicate services found for GUID %llX, storage elem %d.\n", __func__,
               static_cast<unsigned long long>(changerGUID), storageElem);
    return false;
  }
  *o_mediaServiceP = serviceRef.release();
  return true;
}

// Reads the driver's last-release property from the disc service; *o_releaseTimeP stays 0 on every
// failure.
bool GetLastMediaReleaseTime(MountData* i_mountDataP, UInt32* o_releaseTimeP) {
  *o_releaseTimeP = 0;
  unsigned long long changerGUID = i_mountDataP->m_changerDataP->m_changerGUID;
  IOObjectRef serviceRef;
  if (!GetMediaService(i_mountDataP, serviceRef.out())) {
    LogMessage("%s: unable to get media service for changer %llX, storage elem %d.\n", __func__, changerGUID,
               i_mountDataP->m_storageElem);
    return false;
  }
  // A missing property is a failure, not a zero time.
  CFRef<CFTypeRef> releaseTimeRef(CopyDriverProperty(serviceRef.get(), CFSTR(k_lastReleaseTimeProp)));
  if (!releaseTimeRef) {
    LogMessage("%s: unable to get last release time for media in changer %llX, storage elem %d.\n", __func__,
               changerGUID, i_mountDataP->m_storageElem);
    return false;
  }
  if (!GetDriverUInt32(releaseTimeRef.get(), o_releaseTimeP)) {
    LogMessage("%s: unable to get the last release time as a UInt32.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ hand-over to the changer thread

// *o_dueAtP (when given): the earliest clock time at which a record looked at and left may
// pass the rules (0: none is known).
[[nodiscard]] static bool FindCompletedMount(ChangerData* i_changerDataP, bool i_shouldLog, MountData** o_mountDataP,
                                             double* o_dueAtP = nullptr) REQUIRES_SHARED(g_listRWLock) {
  *o_mountDataP = nullptr;
  // 0 means no due time is known; it is lowered below as records are examined.
  if (o_dueAtP != nullptr) *o_dueAtP = 0;
  // Records are examined in list order, and the first of this changer's records that failed, timed
  // out or passes the success rules is returned at once.
  for (MountList* nodeP = g_pendingMediaListP; nodeP != nullptr; nodeP = nodeP->m_nextP) {
    MountData* mountDataP = nodeP->m_mountDataP;
    if (mountDataP->m_changerDataP != i_changerDataP) continue;
    // Until its thread has recorded the outcome it may still write to the record.
    if (!mountDataP->m_attemptComplete) continue;
    double dueAt = 0;
    // Each rule short-circuits the next, so a failed attempt is taken without any driver query.
    if (IsMountFailed(mountDataP) || IsMountTimedOut(mountDataP) ||
        CheckMountSuccessful(mountDataP, i_shouldLog, &dueAt)) {
      *o_mountDataP = mountDataP;
      return true;
    }
    // A record still without devices is due when its wait times out: its finish time plus
    // k_mountWaitTimeOut.
    if (mountDataP->m_firstDeviceP == nullptr && mountDataP->m_mountRequestFinishTime != 0)
      dueAt = static_cast<double>(mountDataP->m_mountRequestFinishTime) + k_mountWaitTimeOut;
    // The earliest nonzero due time is kept: records due at 1050 and 1030 leave 1030.
    if (o_dueAtP != nullptr && dueAt != 0 && (*o_dueAtP == 0 || dueAt < *o_dueAtP)) *o_dueAtP = dueAt;
  }
  // None found gives true with a null record.
  return true;
}

// The logging look-up; the caller holds the list lock, as GetACompletedMountForChanger does.
bool IterateForACompletedMountForChanger(ChangerData* i_changerDataP, MountData** o_mountDataP) {
  return FindCompletedMount(i_changerDataP, true, o_mountDataP);
}

// Works in two steps: a quiet look under the read lock, then, only if a record passes, a second,
// logging look under the write lock. That second look takes the record off the pending list and
// puts it in the changer's completed-mount slot.
bool GetACompletedMountForChanger(ChangerData* i_changerDataP, MountData** o_mountDataP) {
  *o_mountDataP = nullptr;
  {
    ScopedRWLock lock(g_listRWLock, __func__, k_unlockWaitForMountListText);
    if (!lock.ReadLock("%s: unable to lock global wait-for-mount list r/w lock for reading (err = %d).\n"))
      return false;
    // A changer holds only one completed record; ClearCompletedMountForChanger must empty the slot
    // first.
    if (i_changerDataP->m_completedMountDataP != nullptr) {
      LogMessage("%s: there is already pending completed mount data for changer %016llX\n", __func__,
                 static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
      return false;
    }
    MountData* mountDataP = nullptr;
    double dueAt = 0;
    // A failed look counts as nothing found.
    bool isFound = FindCompletedMount(i_changerDataP, false, &mountDataP, &dueAt) && mountDataP != nullptr;
    // The due time is stored even when a record was found; 0 means none is known.
    i_changerDataP->m_completedMountDueAt = dueAt;
    if (!isFound) return true;
  }
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockWaitForMountListText);
  if (!lock.WriteLock("%s: unable to lock global wait-for-mount list r/w lock for writing (err = %d).\n"))
    return false;
  // The lists may have changed while no lock was held.
  MountData* mountDataP = nullptr;
  // Nothing passes any more: true with a null record, and the slot stays empty.
  if (!IterateForACompletedMountForChanger(i_changerDataP, &mountDataP) || mountDataP == nullptr) return true;
  if (!RemoveMountDataFromList(&g_pendingMediaListP, mountDataP)) {
    LogMessage("%s: unable to remove the mount data from the list.\n", __func__);
    return false;
  }
  // A timed-out record is marked as a failed, timed-out attempt before it is handed over.
  if (IsMountTimedOut(mountDataP)) {
    mountDataP->m_attemptComplete = true;
    mountDataP->m_isMounted = false;
    mountDataP->m_isTimedOut = true;
  }
  // The slot and the output name the same record, which is now on no list.
  i_changerDataP->m_completedMountDataP = mountDataP;
  *o_mountDataP = mountDataP;
  return true;
}

// Empties the slot under the write lock so that GetACompletedMountForChanger can hand over the
// next record; the record itself is not freed here.
bool ClearCompletedMountForChanger(ChangerData* i_changerDataP) {
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockWaitForMountListText);
  if (!lock.WriteLock("%s: unable to lock global wait-for-mount list r/w lock for writing (err = %d).\n"))
    return false;
  i_changerDataP->m_completedMountDataP = nullptr;
  return true;
}

// Counts this changer's pending records, including those whose thread has not yet written an
// outcome.
bool CountPendingMountsForChanger(ChangerData* i_changerDataP, UInt32* o_countP) {
  *o_countP = 0;
  ScopedRWLock lock(g_listRWLock, __func__, "%s: unable to release read-write lock on wait-for-mount list (err = %d).\n");
  if (!lock.ReadLock("%s: unable to lock global wait for mount list r/w lock (err = %d).\n")) return false;
  for (MountList* nodeP = g_pendingMediaListP; nodeP != nullptr; nodeP = nodeP->m_nextP)
    if (nodeP->m_mountDataP->m_changerDataP == i_changerDataP) ++*o_countP;
  return true;
}

// Collects identified devices with a BSD name whose mount failed or left no mount point: a record
// with disk4s1 mounted and disk4s2 failed gives ["disk4s2"].
std::vector<std::string> UnmountedDeviceIds(const MountData* i_mountDataP) {
  std::vector<std::string> deviceIds;
  for (const DeviceData* deviceDataP = i_mountDataP->m_firstDeviceP; deviceDataP != nullptr;
       deviceDataP = deviceDataP->m_nextP)
    if (deviceDataP->m_isIdentifiedDevice && deviceDataP->m_deviceIdP != nullptr &&
        deviceDataP->m_deviceIdP[0] != '\0' &&
        (!deviceDataP->m_mountSucceeded || deviceDataP->m_deviceFullMountPointP == nullptr))
      deviceIds.push_back(deviceDataP->m_deviceIdP);
  return deviceIds;
}

void RequestDesktopMounts(const char* i_functionP, const std::vector<std::string>& i_deviceIds) {
  // RequestChangerMount logs each failure, and a failure does not stop the remaining requests.
  for (const std::string& deviceId : i_deviceIds) (void)RequestChangerMount(i_functionP, deviceId.c_str());  // logged
}

// Mounts a completed record's devices and moves the record to the mounted list. A probe record is
// mounted but neither named nor listed.
bool MountAllDevices(ChangerData* i_changerDataP, MountData* i_mountDataP, bool i_isProbeMount) {
  std::vector<std::string> desktopDeviceIds;
  ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
  if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  if (!i_isProbeMount) {
    for (DeviceData* deviceDataP = i_mountDataP->m_firstDeviceP; deviceDataP != nullptr;
         deviceDataP = deviceDataP->m_nextP) {
      if (!deviceDataP->m_isIdentifiedDevice) continue;
      // The old name is freed first, so a failed look-up leaves the device with no name rather
      // than a stale one.
      free(deviceDataP->m_deviceMountPointNameP);
      deviceDataP->m_deviceMountPointNameP = nullptr;
      // A disc not yet recorded has no name to find; recording it names its devices.
      char* nameP = nullptr;
      if (!GetDeviceMountPointName(i_mountDataP, deviceDataP, &nameP)) {
        LogMessage("%s: unable to get the device mount point name for device %d.\n", __func__, deviceDataP->m_device);
        continue;
      }
      deviceDataP->m_deviceMountPointNameP = nameP;
    }
  }
  // Desktop discs and records with no device skip MediaMount.
  if (!i_mountDataP->m_mountOnDesktop && i_mountDataP->m_firstDeviceP != nullptr) {
    // Mounting runs utilities and waits for the kernel: never under the lock. The record sits
    // in the changer's completed-mount slot meanwhile, where only this thread uses it.
    (void)lock.Unlock();  // logged there
    // A failed mount is only logged; the record is still listed below.
    if (!MediaMount(i_changerDataP, i_mountDataP->m_firstDeviceP, !i_isProbeMount))
      LogMessage("%s: MediaMount indicated that a mount failed.\n", __func__);
    // If the lock cannot be taken again, false is returned with the record left in the slot and on
    // no list.
    if (!lock.WriteLock(k_writeLockGlobalListText)) return false;
  }
  // For a desktop disc, the devices to request are collected under the lock, and the access time
  // starts its idle clock.
  if (i_mountDataP->m_mountOnDesktop) {
    // Disk Arbitration was refused these before the disc became a desktop disc. A desktop disc
    // none of whose volumes is mounted goes back once idle, like any other.
    desktopDeviceIds = UnmountedDeviceIds(i_mountDataP);
    i_mountDataP->m_lastAccessTime = Now();
  }
  // Probe records never reach the mounted list.
  if (!i_isProbeMount && !AddMountDataToList(&g_mountedMediaListP, i_mountDataP)) {
    LogMessage("%s: unable to add mount data to the mounted media list.\n", __func__);
    return false;
  }
  // Desktop mount requests go out after the record is listed and with the lock released, like the
  // mounts above.
  if (!i_isProbeMount && !desktopDeviceIds.empty()) {
    (void)lock.Unlock();  // logged there
    RequestDesktopMounts(__func__, desktopDeviceIds);
  }
  return true;
}

// Waits until no pending record holds the BSD name, checking once a second under a read lock that
// is released between checks; false on a lock failure or after k_waitForPendingMediaTimeout
// seconds.
bool WaitForPendingMedia(const char* i_deviceIdP) {
  time_t startTime = Now();
  for (;;) {
    bool isPending = false;
    {
      ScopedRWLock lock(g_listRWLock, __func__, k_unlockGlobalListText);
      if (!lock.ReadLock("%s: unable to get read lock for global list lock (err = %d).\n")) return false;
      MountData* mountDataP = nullptr;
      DeviceData* deviceDataP = nullptr;
      (void)FindDeviceInListByBSDName(g_pendingMediaListP, i_deviceIdP, &mountDataP, &deviceDataP);
      isPending = deviceDataP != nullptr;
    }
    if (!isPending) return true;
    if (SecondsSince(startTime) >= k_waitForPendingMediaTimeout) {
      LogMessage("%s: timeout while waiting for device on pending media list.\n", __func__);
      return false;
    }
    bsd::sleep(1);
  }
}

// ================================================================ changer requests

bool LoadMediaIntoChanger(ChangerData* i_changerDataP, UInt16 i_mediaCount) {
  // The count is sent to the driver as a 16-bit signed CFNumber.
  SInt16 mediaCount = static_cast<SInt16>(i_mediaCount);
  CFRef<CFNumberRef> mediaCountRef(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt16Type, &mediaCount));
  if (!mediaCountRef) {
    LogMessage("%s: unable to create a CFNumberRef for the media load count.\n", __func__);
    return false;
  }
  (void)SetDriverRequest(i_changerDataP->m_changerRoboticsService, CFSTR(k_mediaLoadRequestProp), mediaCountRef.get());
  // The driver request's result is discarded, so true means only that the number was built.
  return true;
}

// Asks the robotics service to unload i_storageElem; as with loading, true means only that the
// number was built.
bool UnloadMedia(ChangerData* i_changerDataP, UInt16 i_storageElem) {
  CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(i_storageElem));
  if (!storageElemRef) {
    LogMessage("%s: unable to create a CFNumberRef for the storage element of the media to unload.\n", __func__);
    return false;
  }
  (void)SetDriverRequest(i_changerDataP->m_changerRoboticsService, CFSTR(k_storageElemUnloadRequestProp),
                         storageElemRef.get());
  return true;
}
