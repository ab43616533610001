// MountThread: bringing a disc from its slot into a drive and up to where its partitions are
// known. One short-lived, detached mount thread per disc frees a drive when all are busy and asks
// the driver for the slot; Disk Arbitration's device reports are attached to the waiting record;
// the completion rules decide when the changer thread takes it over. Records, lists and
// g_listRWLock are MountData's; this module keeps no state of its own. Discs go back to their
// slots through EjectManager.
#pragma once
#include <string>
#include <vector>

#include "ChangerData.h"
#include "Locks.h"
#include "MountData.h"
#include "platform/CoreFoundation.h"
#include "platform/IOKit.h"

// Seconds.
constexpr double k_mountWaitTimeOut = 120.0;
constexpr double k_delayForCompletedMount = 2.0;
constexpr double k_delayForCompletedUnidentifiedMount = 14.0;
constexpr double k_maxDelayForCompletedMount = 300.0;
constexpr double k_waitForPendingMediaTimeout = 30.0;
// Longest wait for the disc taken out of a drive to free it.
constexpr UInt32 k_waitForFreedDriveTimeout = 60;

// ---- Starting a mount

// Creates the record and starts its mount thread; the caller then puts the record on the
// pending media list (or disposes of it). A record whose thread cannot start is disposed of
// here. The changer must stay registered until its mount threads have ended (WaitForMountThreads).
[[nodiscard]] bool MountMedia(ChangerData* i_changerDataP, UInt16 i_storageElem, UInt16 i_mountFlags,
                              MountData** o_mountDataP);
// The mount thread's body; the argument is the record.
void* RunMountMedia(void* i_argP);
// Returns once no mount thread of the changer runs. For the changer thread after its changer has
// gone: the threads notice that in their waits and leave.
void WaitForMountThreads(ChangerData* i_changerDataP);

// ---- Drive occupancy ("Current Data Transfer Element Configuration")

// Looks the changer up under the read lock: not for callers that hold g_listRWLock.
[[nodiscard]] bool CheckForStorageElemInDataTransferElem(UInt64 i_changerGUID, UInt16 i_storageElem,
                                                         bool* o_isInDataTransferElemP);
[[nodiscard]] bool CheckForEmptyDrive(ChangerData* i_changerDataP, bool* o_hasEmptyDriveP);
// Every disc in the changer's drives that no mount record knows of (an earlier run left it
// there): one the earlier run mounted for the changer volume (under the overlay) gets a record
// and stays until idle; any other goes back to its slot, waited for, so that it is probed like
// the rest. Logs each disc. Takes the list lock: the caller holds none.
[[nodiscard]] bool ReturnStrandedMedia(ChangerData* i_changerDataP);
// A BSD name from Disk Arbitration ("disk3"); anything else could name a path outside /dev.
[[nodiscard]] bool IsPlainBSDName(const char* i_nameP);
// The BSD names of the disc's identified partitions that are not mounted.
[[nodiscard]] std::vector<std::string> UnmountedDeviceIds(const MountData* i_mountDataP) REQUIRES_SHARED(g_listRWLock);
// Has Disk Arbitration mount each partition on the desktop (a desktop disc whose own mount it
// was refused, or that a user unmounted); refusals are logged. Called without the list lock.
void RequestDesktopMounts(const char* i_functionP, const std::vector<std::string>& i_deviceIds);
// The same once the changer runs (an ended maintenance mount leaves its disc in its drive, as a
// record disposed of while its disc would not leave does): a mounted disc is unmounted and
// ejected through Disk Arbitration, so that it is identified again, and kept only when its
// volumes will not go. Discs under a maintenance mount are left alone.
[[nodiscard]] bool ReturnMediaWithoutRecord(ChangerData* i_changerDataP);
// Polls once a second; false on time-out, or at once when the changer goes.
[[nodiscard]] bool WaitUntilMediaIsNotInDrive(ChangerData* i_changerDataP, UInt16 i_storageElem,
                                              UInt32 i_timeoutSeconds);
// The changer's mounted discs that sit in a drive, least recently used first (never used first),
// as 16-bit numbers in a new array the caller releases. Reads the drive configuration once per
// candidate and round: O(n^2) driver reads for n such discs.
[[nodiscard]] bool GetLRUSortedChangerConfig(ChangerData* i_changerDataP, CFMutableArrayRef* o_storageElemArrP)
    REQUIRES_SHARED(g_listRWLock);
// With every drive busy, sends the least recently used disc that is neither on the desktop nor
// in use by the kernel file system to the eject list and waits for its drive. Succeeds without
// freeing anything when no disc can be chosen.
[[nodiscard]] bool AttemptToFreeDrive(ChangerData* i_changerDataP);

// ---- Device arrival and completion

// A partition that Disk Arbitration reports for a changer's disc. *o_shouldApproveMountP tells
// whether Disk Arbitration may mount it itself; it is true unless set otherwise here.
[[nodiscard]] bool AddDeviceForChangerStorageElem(const char* i_wholeDeviceIdP, const char* i_mediaTypeP,
                                                  const char* i_deviceIdP, const char* i_deviceNameP, bool i_writable,
                                                  bool i_isWholeDisk, bool i_isIdentifiedDevice, UInt64 i_changerGUID,
                                                  UInt16 i_storageElem, bool* o_shouldApproveMountP);

// The completion rules, read with the lock held (the driver is asked for "Last Release Time").
[[nodiscard]] bool IsMountFailed(const MountData* i_mountDataP) REQUIRES_SHARED(g_listRWLock);
[[nodiscard]] bool IsMountTimedOut(MountData* i_mountDataP) REQUIRES_SHARED(g_listRWLock);
// Logs the time-out text when only the 300-second rule makes it so.
[[nodiscard]] bool IsMountSuccessful(MountData* i_mountDataP) REQUIRES_SHARED(g_listRWLock);
[[nodiscard]] bool IsPendingMediaInUse(MountData* i_mountDataP) REQUIRES_SHARED(g_listRWLock);
// The disc's "TavrinChangerVirtualDVDServices" object, retained for the caller.
[[nodiscard]] bool GetMediaService(MountData* i_mountDataP, io_service_t* o_mediaServiceP);
[[nodiscard]] bool GetLastMediaReleaseTime(MountData* i_mountDataP, UInt32* o_releaseTimeP);

// The first record of the changer on the pending media list that is failed, timed out or
// successful; null when none. A record whose mount thread is still at work is never one.
[[nodiscard]] bool IterateForACompletedMountForChanger(ChangerData* i_changerDataP, MountData** o_mountDataP)
    REQUIRES_SHARED(g_listRWLock);
// Moves a completed record of the changer from the pending media list into its completed-mount
// slot and returns it (null when none). Fails while the slot is occupied.
[[nodiscard]] bool GetACompletedMountForChanger(ChangerData* i_changerDataP, MountData** o_mountDataP);
// Empties the slot; the record it held is not disposed of.
[[nodiscard]] bool ClearCompletedMountForChanger(ChangerData* i_changerDataP);
[[nodiscard]] bool CountPendingMountsForChanger(ChangerData* i_changerDataP, UInt32* o_countP);
// For the completed mount in the changer's slot: names the identified devices (not for probes),
// mounts them unless the disc is on the desktop, and puts a normal mount on the mounted media list.
[[nodiscard]] bool MountAllDevices(ChangerData* i_changerDataP, MountData* i_mountDataP, bool i_isProbeMount);
// Polls once a second until no pending record has a device with the BSD name; false after
// k_waitForPendingMediaTimeout.
[[nodiscard]] bool WaitForPendingMedia(const char* i_deviceIdP);

// ---- Changer requests (the driver's answer is not examined)

[[nodiscard]] bool LoadMediaIntoChanger(ChangerData* i_changerDataP, UInt16 i_mediaCount);
[[nodiscard]] bool UnloadMedia(ChangerData* i_changerDataP, UInt16 i_storageElem);
