// DesktopMounts: a disc of a changer put on the desktop, mounted for maintenance, or formatted;
// and a disc's records kept up to date when Disk Arbitration reports a partition mounted or
// renamed. Everything here changes lists and records under g_listRWLock held for writing;
// formats, driver requests and the desktop wait run with it released.
#pragma once
#include "MountData.h"

constexpr double k_mountMediaOnDesktopTimeout = 180.0;

// Puts the disc on the desktop (turning an existing mount into a desktop one) and waits up to
// k_mountMediaOnDesktopTimeout for the device; its BSD name goes to o_deviceIdP, cut to
// i_capacity (which counts the NUL). A disc the changer volume holds in use is left as it is.
[[nodiscard]] bool MountDeviceOnDesktop(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, char* o_deviceIdP,
                                        size_t i_capacity);
[[nodiscard]] bool WaitForMediaToMountOnDesktop(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                                char* o_deviceIdP, size_t i_capacity);
// Disk Arbitration mounted a partition: a desktop mount waiting for it records its mount point.
[[nodiscard]] bool HandleNewDeviceMountedOnDesktop(const char* i_deviceIdP, const char* i_deviceNameP,
                                                   const char* i_mountPointP, UInt64 i_changerGUID,
                                                   UInt16 i_storageElem);
// Disk Arbitration reports the partition's volume name: a new one renames the device everywhere
// (its device file too, unless the user gave that a name of their own) and updates the tags.
[[nodiscard]] bool HandleChangedDeviceName(const char* i_deviceIdP, const char* i_deviceNameP, UInt64 i_changerGUID,
                                           UInt16 i_storageElem);
// Whether the disc is on no list and in no slot.
[[nodiscard]] bool CheckForUnmountedStorageElem(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_isUnmountedP);
// Asks the driver for the disc so that Disk Arbitration mounts it; refused while any changer
// volume is mounted. The disc's media files are deleted: it is probed again afterwards.
// A disc still held in a drive by a record of the daemon is loaded once it is back in its slot
// (LoadDeferredMaintenanceDisc).
[[nodiscard]] bool DoMaintenanceMount(UInt64 i_changerGUID, UInt16 i_storageElem);
// The changer thread's step: asks for a deferred maintenance load once no record holds the disc
// and it has left its drive; drops it when the maintenance ended meanwhile.
[[nodiscard]] bool LoadDeferredMaintenanceDisc(ChangerData* i_changerDataP);
// Formats the device as HFS now when the disc is mounted, else queues a format mount and
// succeeds (FormatDevice then formats when the disc is in; g_diskFormatStatus tells the result).
[[nodiscard]] bool MountAndFormatMedia(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                       bool i_appendDiscNum, const char* i_discNameP);
// The changer thread's side of a format mount that completed. Sets g_diskFormatStatus.
[[nodiscard]] bool FormatDevice(ChangerData* i_changerDataP, MountData* i_mountDataP, UInt16 i_device,
                                bool i_appendDiscNum, const char* i_discNameP);
[[nodiscard]] bool CheckFormatMediaInProgress(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                              bool* o_inProgressP);
