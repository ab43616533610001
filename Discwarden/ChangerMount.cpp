#include "ChangerMount.h"

#include <cerrno>
#include <cstring>

#include "CNIDTables.h"
#include "LogMessage.h"
#include "platform/BSD.h"

static const char* const k_changerFileSystemTypeP = "TChangerFS";

int SendChangerFileSystemCommand(const char* i_changerMountPathP, TavrinChangerFileSystem_args* i_argsP, int i_flags) {
  if (bsd::mount(k_changerFileSystemTypeP, i_changerMountPathP, bsd::MNT_UPDATE | i_flags, i_argsP) != 0)
    return errno != 0 ? errno : EIO;
  return 0;
}

// The volume's mount path, or null (logged) when no volume is mounted for the changer.
static const char* MountedVolumePath(const char* i_functionP, ChangerData* i_changerDataP) {
  const char* mountPathP = i_changerDataP->m_changerMountPathP.load();
  if (mountPathP == nullptr)
    LogMessage("%s: no file system mounted for changer 0x%016llx.\n", i_functionP,
               static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
  return mountPathP;
}

bool UpdateChangerFileSystemData(ChangerData* i_changerDataP, mach_port_t i_machPort, UInt64 i_freeSpace,
                                 UInt64 i_totalSpace, const char* i_changerName) {
  const char* mountPathP = MountedVolumePath(__func__, i_changerDataP);
  if (mountPathP == nullptr) return false;
  TavrinChangerFileSystem_args args;
  memset(&args, 0, sizeof args);
  args.command = eTCFSMountCommand_DataUpdate;
  args.dataUpdate.changerGUID = i_changerDataP->m_changerGUID;
  args.dataUpdate.serverPort = i_machPort;
  args.dataUpdate.freeSpace = i_freeSpace;
  args.dataUpdate.totalSpace = i_totalSpace;
  args.dataUpdate.changerName = const_cast<char*>(i_changerName);
  int err = SendChangerFileSystemCommand(mountPathP, &args, 0);
  if (err != 0) {
    LogMessage("%s: error calling mount (error = %d)\n", __func__, err);
    return false;
  }
  return true;
}

bool UpdateChangerFileSystemDeviceFileName(ChangerData* i_changerDataP, const char* i_oldDeviceNameP,
                                           const char* i_newDeviceNameP) {
  const char* mountPathP = MountedVolumePath(__func__, i_changerDataP);
  if (mountPathP == nullptr) return false;
  TavrinChangerFileSystem_args args;
  memset(&args, 0, sizeof args);
  args.command = eTCFSMountCommand_MountPointNameUpdate;
  args.mountPointNameUpdate.changerGUID = i_changerDataP->m_changerGUID;
  args.mountPointNameUpdate.oldDeviceNameP = const_cast<char*>(i_oldDeviceNameP);
  args.mountPointNameUpdate.newDeviceNameP = const_cast<char*>(i_newDeviceNameP);
  int err = SendChangerFileSystemCommand(mountPathP, &args, 0);
  // The kernel never had the entry: there is nothing to rename.
  if (err != 0 && err != ENOENT) {
    LogMessage("%s: error calling mount (error = %d)\n", __func__, err);
    return false;
  }
  return true;
}

bool NotifyAndDeleteFSDeviceInfoByDeviceFile(ChangerData* i_changerDataP, const char* i_deviceFileNameP,
                                             bool i_haveListRWLock) {
  bool succeeded = true;
  const char* mountPathP = i_changerDataP->m_changerMountPathP.load();
  if (mountPathP != nullptr) {
    TavrinChangerFileSystem_args args;
    memset(&args, 0, sizeof args);
    args.command = eTCFSMountCommand_DisposeGUIDFile;
    args.disposeMountPoint.disposeGUIDFile = const_cast<char*>(i_deviceFileNameP);
    int err = SendChangerFileSystemCommand(mountPathP, &args, 0);
    if (err != 0) {
      LogMessage("%s: mount returned %d!\n", __func__, err);
      succeeded = false;
    }
  }
  if (!DeleteCNIDTreeByDeviceFile(i_changerDataP->m_changerGUID, i_deviceFileNameP, i_haveListRWLock))
    succeeded = false;
  return succeeded;
}

int UnmountChangerFileSystemSecondaryMount(ChangerData* i_changerDataP, const char* i_deviceFileNameP, int i_flags) {
  const char* mountPathP = MountedVolumePath(__func__, i_changerDataP);
  if (mountPathP == nullptr) return EINVAL;
  TavrinChangerFileSystem_args args;
  memset(&args, 0, sizeof args);
  args.command = eTCFSMountCommand_SecondaryUnmount;
  args.secondaryUnmount.unmountGUIDFile = const_cast<char*>(i_deviceFileNameP);
  return SendChangerFileSystemCommand(mountPathP, &args, i_flags);
}
