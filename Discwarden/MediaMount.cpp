#include "MediaMount.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChangerInfoFiles.h"
#include "ChangerMount.h"
#include "ClientEventNotifications.h"
#include "EjectManager.h"
#include "FileSystemUtil.h"
#include "LogMessage.h"
#include "MountThread.h"
#include "Startup.h"
#include "platform/BSD.h"
#include "platform/Carbon.h"
#include "platform/DiskArbitration.h"

static const char* const k_volumesDirP = "/Volumes";
static const char* const k_overlayFileSystemTypeP = "TCOverlayFS";
static const size_t k_mountPointSize = 1024;

// Disk Arbitration's flags for a partition shown at its mount point: removable and ejectable,
// and whole for a whole-disc device.
static const unsigned k_announceWholeDiskFlags = 14;
static const unsigned k_announcePartitionFlags = 10;

static constexpr LockFailText k_unlockListText = "%s: unable to unlock list r/w lock (err = %d).\n";
static constexpr LockFailText k_writeLockListText = "%s: unable to get write lock on list r/w lock (err = %d).\n";

// ================================================================ mount points

int CreateMediaMountPoint(const char* i_diskName, char* o_fullMountPoint) {
  o_fullMountPoint[0] = '\0';
  std::string name = i_diskName != nullptr ? i_diskName : "";
  for (char& c : name)
    if (c == '/') c = '-';
  char candidate[k_mountPointSize];
  for (int counter = 1;; ++counter) {
    int length;
    if (counter == 1) {
      // A nameless disc would name /Volumes itself: it starts at its first numbered candidate.
      if (name.empty()) continue;
      length = snprintf(candidate, sizeof candidate, "%s/%s", k_volumesDirP, name.c_str());
    } else {
      length = snprintf(candidate, sizeof candidate, "%s/%s %d", k_volumesDirP, name.c_str(), counter);
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof candidate) {
      LogMessage("%s: error %d reported while stat'ing %s.\n", __func__, ENAMETOOLONG, candidate);
      return ENAMETOOLONG;
    }
    // /Volumes is open to every user: whatever is planted there (a link, a file) is never
    // followed and never removed; it only makes the name taken.
    struct stat st;
    if (bsd::lstat(candidate, &st) != 0) {
      int err = errno;
      if (err == ENOENT) break;
      if (err == EIO) continue;
      LogMessage("%s: error %d reported while stat'ing %s.\n", __func__, err, candidate);
      return err;
    }
    // A leftover empty directory is taken over.
    if (S_ISDIR(st.st_mode) && bsd::rmdir(candidate) == 0) break;
  }
  if (bsd::mkdir(candidate, 0777) != 0) {
    int err = errno;
    LogMessage("%s: error %d reported while mkdir'ing %s.\n", __func__, err, candidate);
    return err;
  }
  if (bsd::realpath(candidate, o_fullMountPoint) == nullptr) {
    int err = errno;
    o_fullMountPoint[0] = '\0';
    LogMessage("%s: error %d reported while realpath'ing %s.\n", __func__, err, candidate);
    return err;
  }
  return 0;
}

// ================================================================ mounting

// Shows the partition at its mount point to Disk Arbitration.
static void AnnounceMountedDevice(const DeviceData* i_deviceP, const char* i_mountPointP) {
  // The host takes the announcement or not; either way the partition is mounted.
  (void)DiskArbDiskAppearedWithMountpointPing_auto(
      i_deviceP->m_deviceIdP, i_deviceP->m_isWholeDisk ? k_announceWholeDiskFlags : k_announcePartitionFlags,
      i_mountPointP);
}

// The mounted partition's root gets the owner and group of the device's file in the changer's
// Root directory, so that the entry and what it leads to belong to the same user. Failures are
// logged only.
static void GiveMountRootTheDeviceFileOwner(ChangerData* i_changerDataP, const DeviceData* i_deviceP,
                                            const char* i_mountPointP) {
  static const char* const k_functionP = "MediaMount";
  FSRef fileRef;
  if (!GetFSRefForDeviceFile(&i_changerDataP->m_changerDevicesDir, i_deviceP->m_deviceMountPointNameP, &fileRef)) {
    LogMessage("%s: error finding FSRef for device file (%s).\n", k_functionP, i_deviceP->m_deviceMountPointNameP);
    return;
  }
  UInt8 filePath[bsd::kMacPathMax];
  if (FSRefMakePath(&fileRef, filePath, sizeof filePath) != noErr) {
    LogMessage("%s: error converting FSRef to path\n", k_functionP);
    return;
  }
  // The Root directory is group-writable: a link planted in place of the file is not followed.
  struct stat st;
  if (bsd::lstat(reinterpret_cast<const char*>(filePath), &st) != 0) {
    LogMessage("%s: error stat'ing device file (err = %ld).\n", k_functionP, static_cast<long>(errno));
    return;
  }
  if (bsd::chown(i_mountPointP, st.st_uid, st.st_gid) != 0) {
    int err = errno;
    // A read-only medium or a file system without owners keeps its own.
    if (err != EACCES && err != EROFS && err != EOPNOTSUPP)
      LogMessage("%s: error chown'ing root of disk (err = %ld).\n", k_functionP, static_cast<long>(err));
  }
}

bool MediaMount(ChangerData* i_changerDataP, DeviceData* i_deviceDataP, bool i_mountOverlayFS) {
  bool allMounted = true;
  for (DeviceData* deviceP = i_deviceDataP; deviceP != nullptr; deviceP = deviceP->m_nextP) {
    if (!deviceP->m_isIdentifiedDevice) continue;
    char mountPoint[k_mountPointSize];
    if (CreateMediaMountPoint(deviceP->m_deviceNameP, mountPoint) != 0) {
      LogMessage("%s: unable to CreateMediaMountPoint for device %s.\n", __func__, deviceP->m_deviceIdP);
      deviceP->m_mountSucceeded = false;
      allMounted = false;
      continue;
    }
    if (!MountPartitionWithUtil(deviceP->m_deviceIdP, mountPoint, false, deviceP->m_writable)) {
      LogMessage("%s: unable to MountPartitionWithUtil for device %s.\n", __func__, deviceP->m_deviceIdP);
      deviceP->m_mountSucceeded = false;
      allMounted = false;
      continue;
    }
    if (deviceP->m_deviceMountPointNameP != nullptr)
      GiveMountRootTheDeviceFileOwner(i_changerDataP, deviceP, mountPoint);

    deviceP->m_overlayMountSucceeded = false;
    if (!g_runningOnTiger && i_mountOverlayFS) {
      TavrinChangerOverlayFileSystem_args overlayArgs;
      overlayArgs.mount_point = mountPoint;
      if (bsd::mount(k_overlayFileSystemTypeP, mountPoint, 0, &overlayArgs) != 0) {
        LogMessage("%s: error calling mount for overlay file system (error = %d).\n", __func__, errno);
        AnnounceMountedDevice(deviceP, mountPoint);
      } else {
        deviceP->m_overlayMountSucceeded = true;
      }
    }
    char* mountPointCopyP = strdup(mountPoint);
    if (mountPointCopyP != nullptr) {
      free(deviceP->m_deviceFullMountPointP);
      deviceP->m_deviceFullMountPointP = mountPointCopyP;
    }
    deviceP->m_mountSucceeded = true;
  }
  return allMounted;
}

bool UnmountMountPoint(const char* i_functionP, const char* i_mountPointP, bool i_hasOverlay, int i_flags,
                       bool* o_overlayGoneP) {
  if (o_overlayGoneP != nullptr) *o_overlayGoneP = false;
  if (i_hasOverlay) {
    if (bsd::unmount(i_mountPointP, i_flags) != 0) {
      LogMessage("%s: error %d while unmounting overlay file system.\n", i_functionP, errno);
      return false;
    }
    if (o_overlayGoneP != nullptr) *o_overlayGoneP = true;
  }
  if (bsd::unmount(i_mountPointP, i_flags) != 0) {
    LogMessage("%s: error %d while unmounting real file system.\n", i_functionP, errno);
    return false;
  }
  // Only an empty directory goes; one still in use stays where it is.
  (void)bsd::rmdir(i_mountPointP);
  return true;
}

bool MediaUnmount(DeviceData* i_deviceDataP, int i_flags) {
  bool succeeded = true;
  for (DeviceData* deviceP = i_deviceDataP; deviceP != nullptr; deviceP = deviceP->m_nextP) {
    if (deviceP->m_deviceFullMountPointP == nullptr || !deviceP->m_mountSucceeded) continue;
    bool overlayGone = false;
    bool unmounted = UnmountMountPoint(__func__, deviceP->m_deviceFullMountPointP, deviceP->m_overlayMountSucceeded,
                                       i_flags, &overlayGone);
    if (overlayGone) deviceP->m_overlayMountSucceeded = false;
    if (unmounted) {
      free(deviceP->m_deviceFullMountPointP);
      deviceP->m_deviceFullMountPointP = nullptr;
    } else {
      // A mount that would not go is still there: the device keeps it, so that a later unmount
      // (the eject's forced one) finds it.
      succeeded = false;
    }
  }
  return succeeded;
}

// The analysis cannot follow the lock let go and taken back (with retries) around each request.
bool UnfinishMediaMount(MountData* i_mountDataP, DeviceData* i_deviceDataP, int i_flags) NO_THREAD_SAFETY_ANALYSIS {
  if (i_mountDataP == nullptr) return false;
  int flags = i_flags | bsd::MNT_UPDATE;
  bool succeeded = true;
  DeviceData* deviceP = i_deviceDataP != nullptr ? i_deviceDataP : i_mountDataP->m_firstDeviceP;
  for (; deviceP != nullptr; deviceP = i_deviceDataP != nullptr ? nullptr : deviceP->m_nextP) {
    if (deviceP->m_deviceMountPointNameP == nullptr || deviceP->m_finishedState == deviceFinishedStateNotFinished)
      continue;
    // The kernel may call back into the daemon, which needs the lock, before it answers.
    std::string entryName = deviceP->m_deviceMountPointNameP;
    int err = g_listRWLock.Unlock();
    if (err != 0) {
      LogMessage(k_unlockListText, __func__, err);
      succeeded = false;
      break;
    }
    int sendErr = UnmountChangerFileSystemSecondaryMount(i_mountDataP->m_changerDataP, entryName.c_str(), flags);
    // The caller counts on holding the lock again, whatever happened meanwhile.
    while ((err = g_listRWLock.WriteLock()) != 0) LogMessage(k_writeLockListText, __func__, err);
    if (sendErr == 0) {
      deviceP->m_finishedState = deviceFinishedStateNotFinished;
    } else {
      succeeded = false;
      if (sendErr != EBUSY)
        LogMessage("%s: error unmounting secondary mount point (error = %d).\n", __func__, sendErr);
    }
  }
  return succeeded;
}

bool ReadMountTable(const char* i_functionP, std::vector<struct bsd::statfs>* o_mountsP) {
  o_mountsP->clear();
  int count = bsd::getfsstat(nullptr, 0, bsd::MNT_NOWAIT);
  if (count >= 0) {
    o_mountsP->resize(static_cast<size_t>(count) + 4);  // room for mounts made meanwhile
    count = bsd::getfsstat(o_mountsP->data(), static_cast<int>(o_mountsP->size() * sizeof(struct bsd::statfs)),
                           bsd::MNT_NOWAIT);
  }
  if (count < 0) {
    LogMessage("%s: unable to read the mount table (err = %d).\n", i_functionP, errno);
    o_mountsP->clear();
    return false;
  }
  o_mountsP->resize(static_cast<size_t>(count));
  return true;
}

bool IsOverlayFileSystemType(const char* i_typeP) { return strcmp(i_typeP, k_overlayFileSystemTypeP) == 0; }

bool UnmountDeviceOverlayFileSystem(DeviceData* i_deviceP) {
  if (i_deviceP->m_deviceFullMountPointP == nullptr || !i_deviceP->m_mountSucceeded) {
    LogMessage("%s: the device is not mounted.\n", __func__);
    return false;
  }
  if (!i_deviceP->m_overlayMountSucceeded) return true;
  if (bsd::unmount(i_deviceP->m_deviceFullMountPointP, 0) != 0) {
    LogMessage("%s: unable to unmount root file system.\n", __func__);
    return false;
  }
  i_deviceP->m_overlayMountSucceeded = false;
  AnnounceMountedDevice(i_deviceP, i_deviceP->m_deviceFullMountPointP);
  return true;
}

// ================================================================ formatting

// The formatter's command line for the device, or an empty one for an unknown format.
static std::vector<std::string> FormatterCommand(EMediaFormat i_format, const char* i_nameP, const char* i_deviceIdP) {
  std::string device = std::string("/dev/") + i_deviceIdP;
  switch (i_format) {
    case eMediaFormat_HFS: return {"/sbin/newfs_hfs", "-J", "-v", i_nameP, device};
    case eMediaFormat_UFS: return {"/sbin/newfs", device};
    case eMediaFormat_MSDOS: return {"/sbin/newfs_msdos", "-f32", "-v", i_nameP, device};
  }
  return {};
}

// The device number a formatted device gets: an unidentified one becomes the disc's first.
static UInt16 FormattedDeviceNumber(const DeviceData* i_deviceData) {
  return i_deviceData->m_isIdentifiedDevice ? i_deviceData->m_device : 0;
}

// Step 8: the device takes its new name in the record, the media info file, its device file and
// the volume tags. The entry's new name was found before the erase. The caller holds the list
// lock for writing.
[[nodiscard]] static bool RenameFormattedDevice(MountData* i_mountData, DeviceData* i_deviceData, const char* i_newNameP,
                                                const std::string& i_newFileName) REQUIRES(g_listRWLock) {
  static const char* const k_functionP = "FormatMedia";
  char* newNameCopyP = strdup(i_newNameP);
  if (newNameCopyP == nullptr) {
    LogMessage("%s: unable to allocate storage for the new device name.\n", k_functionP);
    return false;
  }
  free(i_deviceData->m_deviceNameP);
  i_deviceData->m_deviceNameP = newNameCopyP;
  i_deviceData->m_device = FormattedDeviceNumber(i_deviceData);
  i_deviceData->m_isIdentifiedDevice = true;
  std::string oldFileName = i_deviceData->m_deviceMountPointNameP != nullptr ? i_deviceData->m_deviceMountPointNameP : "";
  const std::string& newFileName = i_newFileName;
  if (!SetDevicePartitionName(i_mountData, i_deviceData, i_newNameP)) {
    LogMessage("%s: error setting device partition name to %s.\n", k_functionP, i_newNameP);
    return false;
  }
  if (!SetDeviceMountPointName(i_deviceData, oldFileName.c_str(), newFileName.c_str(), true)) {
    LogMessage("%s: error renaming device file from %s to %s.\n", k_functionP, oldFileName.c_str(),
               newFileName.c_str());
    return false;
  }
  if (!SaveDeviceMountPointName(i_deviceData, newFileName.c_str())) return false;
  if (!UpdateChangerVolTags(i_mountData)) {
    LogMessage("%s: unable to update the changer volume tags.\n", k_functionP);
    return false;
  }
  return true;
}

// An erase cannot be undone: a store without room for the disc's new record refuses the format
// before it, rather than leave a record that names a volume no longer there. The new record is
// written beside the old one before it replaces it, so the room asked for is the old one's size
// and a block. Where the room cannot be told, the format goes ahead.
// Steps 2 to 9. The list lock is taken only around the record's changes; io_listLock may be
// left held on failure, for the eject-list move that follows.
[[nodiscard]] static bool FormatAndRemount(ChangerData* i_changerData, MountData* i_mountData, DeviceData* i_deviceData,
                                           EMediaFormat i_format, bool i_appendDiscNum, const char* i_discNameP,
                                           ScopedRWLock& io_listLock) NO_THREAD_SAFETY_ANALYSIS {
  static const char* const k_functionP = "FormatMedia";
  if (!StoreHasRoomForNewRecord(i_changerData, i_mountData->m_storageElem)) {
    LogMessage("%s: the store has no room for the disc's new record; the disc is left as it is.\n", k_functionP);
    return false;
  }
  if (i_deviceData->m_finishedState != deviceFinishedStateNotFinished) {
    if (!io_listLock.m_isHeld && !io_listLock.WriteLock(k_writeLockListText)) return false;
    if (!UnfinishMediaMount(i_mountData, i_deviceData, 0)) {
      LogMessage("%s: error unfinishing mount.\n", k_functionP);
      return false;
    }
    (void)io_listLock.Unlock();  // a failed unlock is logged; the formatter must not wait on it
  }
  if (!MediaUnmount(i_mountData->m_firstDeviceP, bsd::MNT_FORCE)) {
    LogMessage("%s: error unmounting partition.\n", k_functionP);
    return false;
  }

  std::string newName;
  if (i_discNameP != nullptr) {
    if (i_appendDiscNum) {
      char name[k_mountPointSize];
      snprintf(name, sizeof name, "%s %03d", i_discNameP, i_mountData->m_storageElem + 1);
      newName = name;
    } else {
      newName = i_discNameP;
    }
  }
  if (i_discNameP == nullptr) {
    LogMessage("%s: unable to allocate storage for the new device name.\n", k_functionP);
    return false;
  }

  std::vector<std::string> command = FormatterCommand(i_format, newName.c_str(), i_deviceData->m_deviceIdP);
  if (command.empty()) {
    LogMessage("%s: Invalid format type (%d).\n", k_functionP, static_cast<int>(i_format));
    return false;
  }

  if (i_deviceData->m_isIdentifiedDevice && i_deviceData->m_deviceMountPointNameP != nullptr) {
    // Logged where it fails; the entry is rebuilt under the new name whatever became of the old.
    (void)NotifyAndDeleteFSDeviceInfoByDeviceFile(i_changerData, i_deviceData->m_deviceMountPointNameP, false);
  }
  if (!io_listLock.WriteLock(k_writeLockListText)) return false;
  // Named before the erase: a format whose naming fails leaves the disc as it was.
  char* newFileNameP = nullptr;
  if (!GetDeviceFileNameFor(i_mountData, FormattedDeviceNumber(i_deviceData), newName.c_str(),
                            i_deviceData->m_deviceMountPointNameP, &newFileNameP)) {
    LogMessage("%s: unable to get the new device file name.\n", k_functionP);
    return false;
  }
  std::string newFileName = newFileNameP;
  free(newFileNameP);
  i_mountData->m_hasAnIdentifiedDevice = true;
  (void)io_listLock.Unlock();  // a failed unlock is logged; the formatter must not wait on it

  int status = 0, err = 0;
  EChildRun run = RunChildProgram(command, &status, &err);
  if (run == eChildRun_forkFailed) {
    LogMessage("%s: error on fork() (%d)\n", k_functionP, err);
    return false;
  }
  if (run == eChildRun_execFailed) {
    LogMessage("%s: error on execv() (%d)\n", k_functionP, err);
    status = -1;
  }
  if (status != 0) {
    LogMessage("%s: error running newfs (%d)\n", k_functionP, status);
    return false;
  }

  if (!io_listLock.WriteLock(k_writeLockListText)) return false;
  if (!RenameFormattedDevice(i_mountData, i_deviceData, newName.c_str(), newFileName)) return false;
  i_deviceData->m_writable = true;
  (void)io_listLock.Unlock();  // a failed unlock is logged; the mount must not wait on it

  if (!ResetGlobalUnmountTimer()) LogMessage("%s: unable to reset the global unmount timer\n", k_functionP);
  if (!MediaMount(i_changerData, i_mountData->m_firstDeviceP, true)) {
    LogMessage("%s: error mounting partition.\n", k_functionP);
    return false;
  }
  return true;
}

bool FormatMedia(ChangerData* i_changerData, MountData* i_mountData, DeviceData* i_deviceData, EMediaFormat i_format,
                 bool i_appendDiscNum, const char* i_discNameP) NO_THREAD_SAFETY_ANALYSIS {
  ScopedRWLock listLock(g_listRWLock, __func__, k_unlockListText);
  bool succeeded = false;
  // The disc is on the mounted list: its record changes under the lock.
  if (listLock.WriteLock(k_writeLockListText)) {
    i_deviceData->m_deviceFormatInProgress = true;
    i_mountData->m_lastAccessTime = 0;
    if (i_deviceData->m_finishedState == deviceFinishedStateNotFinished) (void)listLock.Unlock();
    if (!ResetGlobalUnmountTimer()) LogMessage("%s: unable to reset the global unmount timer\n", __func__);
    succeeded = FormatAndRemount(i_changerData, i_mountData, i_deviceData, i_format, i_appendDiscNum, i_discNameP,
                                 listLock);
  }

  if (listLock.m_isHeld || listLock.WriteLock(k_writeLockListText)) {
    if (!succeeded && !MoveMountDataFromMountedToEjectList(i_changerData->m_changerGUID, i_mountData->m_storageElem))
      LogMessage("%s: unable to add the mount data to the eject list.\n", __func__);
    i_mountData->m_lastAccessTime = bsd::time(nullptr);
    i_deviceData->m_deviceFormatInProgress = false;
    (void)listLock.Unlock();  // a failed unlock is logged there
  }
  g_diskFormatStatus = succeeded ? k_formatStatusSucceeded : k_formatStatusFailed;
  return succeeded;
}
