// ChangerMount: the changer volume's commands. Once a changer's volume is mounted (its
// `m_changerMountPathP` is set), the daemon tells the kernel file system about its entries by
// further mount(2) calls with the update flag on the volume, each carrying one command record.
// The kernel file system serialises them; nothing here takes a lock of the daemon.
#pragma once
#include "ChangerData.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/Mach.h"

// Sends one record (zero-filled by the caller, then written) on the changer's mounted volume
// with MNT_UPDATE plus i_flags. 0 or the error number of mount(2).
[[nodiscard]] int SendChangerFileSystemCommand(const char* i_changerMountPathP, TavrinChangerFileSystem_args* i_argsP,
                                               int i_flags);

[[nodiscard]] bool UpdateChangerFileSystemData(ChangerData* i_changerDataP, mach_port_t i_machPort, UInt64 i_freeSpace,
                                               UInt64 i_totalSpace, const char* i_changerName);
// An entry the kernel does not know (ENOENT) counts as renamed.
[[nodiscard]] bool UpdateChangerFileSystemDeviceFileName(ChangerData* i_changerDataP, const char* i_oldDeviceNameP,
                                                         const char* i_newDeviceNameP);
// Disposes of the entry on a mounted volume, then deletes the entry's CNID tree whether the
// volume is mounted or not; false when either fails.
[[nodiscard]] bool NotifyAndDeleteFSDeviceInfoByDeviceFile(ChangerData* i_changerDataP, const char* i_deviceFileNameP,
                                                           bool i_haveListRWLock);
// Detaches the entry from its partition's mount. 0 or the error number (EBUSY while the entry is
// in use; EINVAL, logged, when the changer has no volume mounted).
[[nodiscard]] int UnmountChangerFileSystemSecondaryMount(ChangerData* i_changerDataP, const char* i_deviceFileNameP,
                                                         int i_flags);

// ---- the volume's own mount

// Asks the driver to publish the changer's media object and waits up to k_lookForBSDClientTimeout
// for it; Disk Arbitration then runs the changer file system's utility, which asks for the mount.
// An object an earlier run of the daemon had published is mounted on request instead, once that
// run's volume is gone. False (logged) while any changer has maintenance mounts, and when the
// object never appears.
[[nodiscard]] bool StartChangerFileSystemMount(ChangerData* i_changerDataP);
// Asks Disk Arbitration to mount the changer's existing media object i_deviceIdP; a failure is
// logged in i_functionP's name.
[[nodiscard]] bool RequestChangerMount(const char* i_functionP, const char* i_deviceIdP);
// The initial mount of the changer's volume at i_mountPointP, handing the kernel a send right to
// i_machPort. 0, or the error; on failure the changer's mount path is left as it was.
[[nodiscard]] int MountChangerFileSystem(ChangerData* i_changerData, const char* i_mountPointP, mach_port_t i_machPort);
// Asks Disk Arbitration to unmount and eject the changer's disk and forgets the mount path.
// 0 (also when no volume is mounted) or the error, Disk Arbitration's refusal included (the mount
// path is then kept). i_flags is not used.
[[nodiscard]] int UnmountChangerFileSystem(ChangerData* i_changerDataP, int i_flags);
// Puts the bundle's Finder layout into Root as ".DS_Store" (root:admin 0664) unless something of
// that name is there already, which is left untouched.
[[nodiscard]] bool CopyDefaultDSStoreFile(ChangerData* i_changerDataP);

constexpr UInt64 k_changerFileSystemFreeSpace = 4541927915ULL;  // one disc: 4.23 GiB
constexpr double k_lookForBSDClientTimeout = 15.0;
