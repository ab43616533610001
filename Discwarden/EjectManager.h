// EjectManager: taking discs out of their drives and back to their slots, and deciding when.
// It owns the eject manager thread, the short-lived eject threads and the count of takes into
// the pending eject slot (which eject thread may still touch the slot, and whose eject request
// is under way), and the unmount timers that send idle discs to the eject list. The eject list,
// the pending eject slot, the records and g_lastAccessTime are MountData's, guarded by
// g_listRWLock; Disk Arbitration's reports of unmounts, mounts and ejects reach the records
// through the hand-over functions at the end.
#pragma once
#include <atomic>

#include "ChangerData.h"
#include "Locks.h"
#include "MountData.h"

// Seconds.
constexpr double k_diskEjectTimeout = 120.0;
constexpr UInt32 k_mediaNotInDataTransferElemTimeout = 120;
constexpr double k_delayForEjectableMount = 5.0;
constexpr double k_delayForExpiredMount = 300.0;
constexpr double k_globalDelayForExpiredMount = 120.0;

// The last start-up step before the main run loop. The manager runs until the process ends
// (or StopEjectManagerThread, for tests).
[[nodiscard]] bool StartEjectManagerThread();
void* RunEjectManagerThread(void* i_argP);
// One pass of the manager; true when it forced, finished or took an eject (no sleep follows).
bool RunEjectManagerPass();
// Ends the manager and waits for the eject threads still running.
void StopEjectManagerThread();
// Eject threads started and not yet ended.
extern std::atomic<UInt32> g_ejectMediaThreadCount;
// The short-lived eject thread for the record in the pending eject slot; none for a record
// already flagged complete (or an empty slot).
[[nodiscard]] bool StartEjectMediaThread();
void* RunEjectMediaThread(void* i_argP);
// With the pending eject slot empty, moves the first ejectable record from the eject list into
// it, stamps its m_ejectStartTime and flags a failed or desktop mount complete at once. The
// record (null when none) stays the slot's.
[[nodiscard]] bool GetNextEject(MountData** o_mountDataP);
// Disposes of the pending record (starting its desktop remount when asked) and empties the slot.
[[nodiscard]] bool ClearPendingEjectData();
// The first record on the eject list that may be ejected now; null when none. Always true.
[[nodiscard]] bool IterateForAnEjectableMount(MountData** o_mountDataP) REQUIRES_SHARED(g_listRWLock);
// Polls once a second until the pending record's disc is in no drive; false on time-out or when
// the slot is (or becomes) empty.
[[nodiscard]] bool WaitForMediaNotInDataTransferElem();
// Ejects the whole disc through its raw device.
[[nodiscard]] bool ManuallyEjectMedia(MountData* i_mountDataP);

// Sets g_lastAccessTime, the time of the last disc activity of any kind, to now. Always true.
[[nodiscard]] bool ResetGlobalUnmountTimer();
// Sets the mounted disc's m_lastAccessTime to now; false when it is not on the mounted media list.
[[nodiscard]] bool ResetUnmountTimer(UInt64 i_changerGUID, UInt16 i_storageElem) REQUIRES(g_listRWLock);
// A mount point of the disc was used: both unmount timers start again.
[[nodiscard]] bool DeviceUsedNotification(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device);
// The first mounted record unused for k_delayForExpiredMount; null when none. Always true.
[[nodiscard]] bool IterateForAnExpiredMount(MountData** o_mountDataP) REQUIRES_SHARED(g_listRWLock);
// False while some disc was used within k_globalDelayForExpiredMount.
[[nodiscard]] bool CheckExpiredUnmountsAllowed();
// Sends expired discs to the eject list, or gives them a new timer when they cannot go.
[[nodiscard]] bool HandleExpiredMounts();

// ---- Handing discs to the eject machinery

// Moves a record from the mounted media list to the eject list; on failure (logged under
// i_functionP) it stays where it was.
[[nodiscard]] bool MoveToEjectList(const char* i_functionP, MountData* i_mountDataP) REQUIRES(g_listRWLock);
// After the changer volume itself was unmounted: every mounted disc of the changer goes.
[[nodiscard]] bool EjectAllMountsForChanger(UInt64 i_changerGUID);
// The unload command: a mounted disc is ejected and then unloaded, any other one unloaded now.
[[nodiscard]] bool UnmountAndUnloadMedia(UInt64 i_changerGUID, UInt16 i_storageElem);
// *o_shouldRefuseP: a disc of the changer is mounted directly on the desktop.
[[nodiscard]] bool IsChangerUnmountAllowed(UInt64 i_changerGUID, bool* o_shouldRefuseP);
// Disk Arbitration is about to unmount the partition. *o_shouldRefuseP is set when the kernel
// file system will not let the disc go; a partition of no mounted disc is never refused.
[[nodiscard]] bool UnfinishMountForDevice(const char* i_deviceIdP, bool* o_shouldRefuseP);
// Disk Arbitration has unmounted the partition: its disc becomes ejectable k_delayForEjectableMount later.
[[nodiscard]] bool EjectUnmountedDisk(const char* i_deviceIdP);
// Disk Arbitration has mounted the partition: a disc it unmounted and that still waits for its
// eject goes back to the mounted media list.
[[nodiscard]] bool HandleNewDeviceOnEjectList(const char* i_deviceIdP, const char* i_deviceNameP,
                                              const char* i_fullMountPointP, UInt64 i_changerGUID,
                                              UInt16 i_storageElem);
// Disk Arbitration reports the eject of a whole disc: the pending record is complete when its
// whole disc is unknown or is that one. Takes the list lock.
[[nodiscard]] bool SetPendingEjectCompleteForDisk(const char* i_diskIdentifierP);
