// MediaMount: mounting a disc's partitions under /Volumes through their file-system utilities,
// with the overlay file system over them; unmounting them; detaching them from the changer
// volume; formatting one of them. No state of its own: the device records say what is mounted.
// Mounts, unmounts and formats block on child processes and the kernel, so they run without the
// list lock.
#pragma once
#include <vector>

#include "ChangerData.h"
#include "MountData.h"
#include "platform/BSD.h"
// TavrinChangerOverlayFileSystem_args, the data argument of the overlay's mount(2): the
// directory where the partition's own file system is mounted, which the overlay covers.
#include "platform/ChangerFileSystemRecords.h"

enum EMediaFormat : SInt32 {
  eMediaFormat_HFS = 0,
  eMediaFormat_UFS = 1,
  eMediaFormat_MSDOS = 2,
};

// A new directory under /Volumes named after the disc (every "/" a "-"; " 2", " 3"... when the
// name is taken), its resolved path in o_fullMountPoint (at least 1024 bytes). 0 or an error
// number.
[[nodiscard]] int CreateMediaMountPoint(const char* i_diskName, char* o_fullMountPoint);
// Mounts every identified device from the given one to the end of its list; true when all of
// them are mounted. A device whose overlay is refused is still mounted, shown to Disk
// Arbitration instead.
[[nodiscard]] bool MediaMount(ChangerData* i_changerDataP, DeviceData* i_deviceDataP, bool i_mountOverlayFS);
// Unmounts one mount point: the overlay over it first when i_hasOverlay, then the partition's
// own file system; the directory goes once empty. Failures are logged under i_functionP.
// *o_overlayGoneP (may be null) tells whether the overlay came off, which it may even when the
// file system beneath stays.
[[nodiscard]] bool UnmountMountPoint(const char* i_functionP, const char* i_mountPointP, bool i_hasOverlay, int i_flags,
                                     bool* o_overlayGoneP);
// Unmounts every mounted device from the given one on (flags of unmount(2)); false when any
// unmount failed.
[[nodiscard]] bool MediaUnmount(DeviceData* i_deviceDataP, int i_flags);
// Detaches one device (null: every device) of the disc from the changer volume.
// The caller holds g_listRWLock for writing, and holds it again on return.
[[nodiscard]] bool UnfinishMediaMount(MountData* i_mountDataP, DeviceData* i_deviceDataP, int i_flags) REQUIRES(g_listRWLock);
// Removes the overlay from a mounted device and shows the bare partition to Disk Arbitration.
[[nodiscard]] bool UnmountDeviceOverlayFileSystem(DeviceData* i_deviceP);
// The system's mounts in the order they were made; false (logged under i_functionP) when the
// table cannot be read.
[[nodiscard]] bool ReadMountTable(const char* i_functionP, std::vector<struct bsd::statfs>* o_mountsP);
// Whether i_typeP is the overlay file system's type.
[[nodiscard]] bool IsOverlayFileSystemType(const char* i_typeP);
// Formats the device with a new name (the disc name, with " %03d" of the slot counted from 1
// when i_appendDiscNum), renames it everywhere and mounts the disc again. Entered without the
// list lock. A failure sends the disc to the eject list. Sets g_diskFormatStatus.
[[nodiscard]] bool FormatMedia(ChangerData* i_changerData, MountData* i_mountData, DeviceData* i_deviceData,
                               EMediaFormat i_format, bool i_appendDiscNum, const char* i_discNameP);
