/*
 * Mounts, commands and unmounts a changer's volume in the kernel file system. Every command after
 * the initial mount goes through SendChangerFileSystemCommand: a zero-filled
 * TavrinChangerFileSystem_args record with one command set is passed to mount(2) with MNT_UPDATE
 * on the path held in m_changerMountPathP. That path is set only once MountChangerFileSystem's
 * mount has succeeded, and is cleared only after Disk Arbitration accepts
 * UnmountChangerFileSystem's request, so commands sent outside that window fail and are logged.
 * StartChangerFileSystemMount comes first: it waits for its turn, then makes the media object
 * appear so that a mount follows through Disk Arbitration. Device file names are turned into the
 * volume's spelling before they are sent.
 */
#include "ChangerMount.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "CNIDTables.h"
#include "ChangerInfoFiles.h"
#include "ChangerDriver.h"
#include "ChangerNotifications.h"
#include "ClientEventNotifications.h"
#include "FileSystemUtil.h"
#include "Locks.h"
#include "LogMessage.h"
#include "MediaMount.h"
#include "platform/BSD.h"
#include "platform/CFBundle.h"
#include "platform/Carbon.h"
#include "platform/DiskArbitration.h"

// Passed to every mount(2) call here and compared with the mount table's f_fstypename, which is
// how an earlier run's volume is recognised.
static const char* const k_changerFileSystemTypeP = "TChangerFS";

int SendChangerFileSystemCommand(const char* i_changerMountPathP, TavrinChangerFileSystem_args* i_argsP, int i_flags) {
  if (bsd::mount(k_changerFileSystemTypeP, i_changerMountPathP, bsd::MNT_UPDATE | i_flags, i_argsP) != 0)
    return errno != 0 ? errno : EIO;
  return 0;
}

// The volume's mount path, or null (logged) when no volume is mounted for the changer.
static const char* MountedVolumePath(const char* i_functionP, ChangerData* i_changerDataP) {
  // The pointer is read once, and that one value serves the whole command.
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
  // Zero-filling leaves every field that the chosen command does not use at zero.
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
  // The converted names live in locals, so the data() pointers stay valid through the mount call;
  // "/" in the store's spelling becomes ":", so "Disc/1" is sent as "Disc:1".
  std::string oldName = KernelDeviceFileName(i_oldDeviceNameP), newName = KernelDeviceFileName(i_newDeviceNameP);
  args.mountPointNameUpdate.oldDeviceNameP = oldName.data();
  args.mountPointNameUpdate.newDeviceNameP = newName.data();
  int err = SendChangerFileSystemCommand(mountPathP, &args, 0);
  if (err != 0) {
    LogMessage("%s: error calling mount (error = %d)\n", __func__, err);
    return false;
  }
  return true;
}

bool NotifyAndDeleteFSDeviceInfoByDeviceFile(ChangerData* i_changerDataP, const char* i_deviceFileNameP,
                                             bool i_haveListRWLock) {
  bool succeeded = true;
  // Read directly rather than through MountedVolumePath: a changer without a volume is not an
  // error here, and nothing is logged for it.
  const char* mountPathP = i_changerDataP->m_changerMountPathP.load();
  if (mountPathP != nullptr) {
    TavrinChangerFileSystem_args args;
    memset(&args, 0, sizeof args);
    args.command = eTCFSMountCommand_DisposeGUIDFile;
    std::string name = KernelDeviceFileName(i_deviceFileNameP);
    args.disposeMountPoint.disposeGUIDFile = name.data();
    int err = SendChangerFileSystemCommand(mountPathP, &args, 0);
    if (err != 0) {
      LogMessage("%s: mount returned %d!\n", __func__, err);
      succeeded = false;
    }
  }
  // Runs even when the dispose command failed or no volume is mounted, so the CNID tree goes in
  // every case; either failure makes the result false.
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
  std::string name = KernelDeviceFileName(i_deviceFileNameP);
  args.secondaryUnmount.unmountGUIDFile = name.data();
  // i_flags are added to MNT_UPDATE, and mount(2)'s error number is returned as it is, EBUSY
  // included.
  return SendChangerFileSystemCommand(mountPathP, &args, i_flags);
}

// ================================================================ the volume's own mount

// A changer volume that an earlier run of the daemon mounted is served by nobody now: it goes,
// forced, since every request to it would fail.
[[nodiscard]] static bool UnmountEarlierRunVolumes(const char* i_deviceIdP) {
  std::vector<struct bsd::statfs> mounts;
  // Matching needs both the file system type and the source: device id "disk5" matches only an
  // f_mntfromname of "/dev/disk5".
  if (!ReadMountTable(__func__, &mounts)) return false;
  std::string device = std::string("/dev/") + i_deviceIdP;
  for (const struct bsd::statfs& mount : mounts) {
    if (strcmp(mount.f_fstypename, k_changerFileSystemTypeP) != 0 || device != mount.f_mntfromname) continue;
    LogMessage("%s: unmounting %s, the changer volume of an earlier run.\n", __func__, mount.f_mntonname);
    // The first volume that refuses to unmount ends the loop with false, and any later match is
    // left mounted.
    if (bsd::unmount(mount.f_mntonname, bsd::MNT_FORCE) != 0) {
      LogMessage("%s: unable to unmount %s (err = %d).\n", __func__, mount.f_mntonname, errno);
      return false;
    }
  }
  return true;
}

bool RequestChangerMount(const char* i_functionP, const char* i_deviceIdP) {
  // Any nonzero result counts as failure and is logged under the caller's name, not this
  // function's.
  kern_return_t err = DiskArbRequestMount_auto(i_deviceIdP);
  if (err != 0) {
    LogMessage("%s: error %lX during DiskArbRequestMount_auto.\n", i_functionP, static_cast<unsigned long>(err));
    return false;
  }
  return true;
}

bool StartChangerFileSystemMount(ChangerData* i_changerDataP) {
  bool maintenanceMountsArePresent = false;
  // Failing to find out whether maintenance mounts exist refuses the mount just as their presence
  // does.
  if (!MaintenanceMountsArePresent(&maintenanceMountsArePresent)) {
    LogMessage("%s: unable to determine if maintenance mounts are present.\n", __func__);
    return false;
  }
  if (maintenanceMountsArePresent) {
    LogMessage("%s: can't remount changer while maintenance mounts are present!\n", __func__);
    return false;
  }
  // A changer that leaves while it waits for its turn gives the turn up. Changers start before
  // the command port opens, and the volume's probe asks the daemon through it: a probe sent
  // earlier fails, and the volume is never mounted.
  while ((!g_clientPortIsOpen || bsd::time(nullptr) <= g_allowChangerFSMountAt.load()) &&
         !i_changerDataP->m_shouldTerminate)
    bsd::sleep(1);
  // The wait loop above also ends when termination is requested, so the flag is checked again
  // here. The loop waits until the clock has passed g_allowChangerFSMountAt: time() equal to that
  // value still waits.
  if (i_changerDataP->m_shouldTerminate) return false;
  if (!DelayBetweenFSMounts()) {
    LogMessage("%s: unable to delay between file system mounts.\n", __func__);
    return false;
  }
  // The media object an earlier run of the daemon had made does not appear again: its disk is
  // mounted on request instead, once that run's volume is gone.
  if (LookForChangerBSDService(i_changerDataP)) {
    const char* deviceIdP = i_changerDataP->m_deviceIdP.load();
    // The && means a mount is requested only after every earlier-run volume on that device has
    // been unmounted.
    return UnmountEarlierRunVolumes(deviceIdP) && RequestChangerMount(__func__, deviceIdP);
  }
  // Otherwise the driver is asked to publish the media object by setting this request property to
  // true.
  kern_return_t err = SetDriverRequest(i_changerDataP->m_changerRoboticsService,
                                       CFSTR(k_instantiateMediaObjectRequestProp), kCFBooleanTrue);
  if (err != KERN_SUCCESS) {
    LogMessage("%s: attempt to instantiate media object failed (err = %X).\n", __func__, static_cast<unsigned>(err));
    return false;
  }
  // Polls once a second against the 15-second k_lookForBSDClientTimeout, counted in the whole
  // seconds of time(). A termination request ends the wait with false and no log. True means only
  // that the object appeared; the mount itself comes later through Disk Arbitration.
  time_t startTime = bsd::time(nullptr);
  while (!LookForChangerBSDService(i_changerDataP)) {
    if (i_changerDataP->m_shouldTerminate) return false;
    if (static_cast<double>(bsd::time(nullptr) - startTime) >= k_lookForBSDClientTimeout) {
      LogMessage("%s: timeout while looking for changer BSD service.\n", __func__);
      return false;
    }
    bsd::sleep(1);
  }
  return true;
}

// The absolute path of a resource of the daemon's bundle, or empty.
static std::string BundleResourcePath(CFBundleRef i_bundleRef, CFStringRef i_nameRef, CFStringRef i_typeRef,
                                      const char* i_functionP, LogText<"s"> i_noURLText, LogText<"s"> i_noPathText) {
  // CFRef releases the URL on every return.
  CFRef<CFURLRef> urlRef(CFBundleCopyResourceURL(i_bundleRef, i_nameRef, i_typeRef, nullptr));
  if (!urlRef) {
    LogMessage(i_noURLText, i_functionP);
    return {};
  }
  UInt8 path[bsd::kMacPathMax];
  // A path longer than the kMacPathMax buffer makes this conversion fail, and the result is then
  // empty.
  if (!CFURLGetFileSystemRepresentation(urlRef.get(), true, path, sizeof path)) {
    LogMessage(i_noPathText, i_functionP);
    return {};
  }
  // The text is copied into the returned string before the stack buffer goes out of scope.
  return reinterpret_cast<const char*>(path);
}

int MountChangerFileSystem(ChangerData* i_changerData, const char* i_mountPointP, mach_port_t i_machPort) {
  CFBundleRef bundleRef = CFBundleGetMainBundle();
  if (bundleRef == nullptr) {
    LogMessage("%s: could not find main bundle.\n", __func__);
    return ENOENT;
  }
  UInt8 sourcePath[bsd::kMacPathMax];
  // The volume's source is the changer's Root directory in the store.
  OSStatus status = FSRefMakePath(&i_changerData->m_changerDevicesDir, sourcePath, sizeof sourcePath);
  if (status != noErr) {
    LogMessage("%s: error calling FSRefMakePath (error = %d).\n", __func__, static_cast<int>(status));
    return status;
  }
  char source[bsd::kMacPathMax], mountPoint[bsd::kMacPathMax];
  // Both paths are made canonical. The canonical mount point is the one recorded as the mount path
  // below, so later MNT_UPDATE commands name the volume exactly as it was mounted.
  if (bsd::realpath(reinterpret_cast<const char*>(sourcePath), source) == nullptr ||
      bsd::realpath(i_mountPointP, mountPoint) == nullptr) {
    int err = errno != 0 ? errno : EINVAL;
    LogMessage("%s: error calling realpath (error = %d).\n", __func__, err);
    return err;
  }
  const char* deviceIdP = i_changerData->m_deviceIdP.load();
  const char* changerNameP = i_changerData->m_changerNameP.load();
  if (deviceIdP == nullptr || changerNameP == nullptr) {
    // Only a changer whose media object was found has a device to name.
    LogMessage("%s: changer %016llX has no device or no name.\n", __func__,
               static_cast<unsigned long long>(i_changerData->m_changerGUID));
    return EINVAL;
  }
  // The same "/dev/<id>" form that UnmountEarlierRunVolumes compares with f_mntfromname.
  std::string dev = std::string("/dev/") + deviceIdP;
  // A missing icon does not stop the mount: the kernel is then given a null icon.
  std::string icon = BundleResourcePath(bundleRef, CFSTR("CD"), CFSTR("rsrc"), __func__,
                                        "%s: error getting URL to icon.\n", "%s: error converting URL to path.\n");

  TavrinChangerFileSystem_args args;
  memset(&args, 0, sizeof args);
  args.command = eTCFSMountCommand_InitialMount;
  args.initialMount.changerGUID = i_changerData->m_changerGUID;
  args.initialMount.serverPort = i_machPort;
  args.initialMount.freeSpace = k_changerFileSystemFreeSpace;
  // One disc's worth of space per storage element: 10 slots give 10 × 4541927915 = 45419279150
  // bytes.
  args.initialMount.totalSpace = k_changerFileSystemFreeSpace * i_changerData->m_changerStorageElemCount;
  args.initialMount.changerName = const_cast<char*>(changerNameP);
  args.initialMount.source = source;
  args.initialMount.dev = dev.data();
  args.initialMount.icon = icon.empty() ? nullptr : icon.data();

  // The kernel file system goes on sending to the port for as long as the volume is mounted.
  kern_return_t kr = mach_port_mod_refs(mach_task_self(), i_machPort, MACH_PORT_RIGHT_SEND, 1);
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: mach_port_mod_refs() returned error %d", __func__, static_cast<int>(kr));
    return kr;
  }
  // Flags 0: this is the initial mount, not an update.
  if (bsd::mount(k_changerFileSystemTypeP, mountPoint, 0, &args) != 0) {
    int err = errno != 0 ? errno : EIO;
    LogMessage("%s: error calling mount (error = %d).\n", __func__, err);
    return err;
  }
  // The path is recorded only after the mount succeeds. If it cannot be stored, the volume is
  // force-unmounted and the mount point removed, so the changer's mount path stays as it was.
  if (!ReplaceChangerString(i_changerData, i_changerData->m_changerMountPathP, mountPoint)) {
    LogMessage("%s: error allocating memory for changer mount path.\n", __func__);
    (void)bsd::unmount(mountPoint, bsd::MNT_FORCE);
    (void)bsd::rmdir(mountPoint);
    return ENOMEM;
  }
  // A failed copy is only logged; the mount still returns 0.
  if (!CopyDefaultDSStoreFile(i_changerData))
    LogMessage("%s: error copying default .DS_Store file to changer root.\n", __func__);
  return 0;
}

bool CopyDefaultDSStoreFile(ChangerData* i_changerDataP) {
  CFBundleRef bundleRef = CFBundleGetMainBundle();
  if (bundleRef == nullptr) {
    LogMessage("%s: error getting main bundle.\n", __func__);
    return false;
  }
  UInt8 rootPath[bsd::kMacPathMax];
  if (FSRefMakePath(&i_changerDataP->m_changerDevicesDir, rootPath, sizeof rootPath) != noErr) {
    LogMessage("%s: error making path from ref for destination.\n", __func__);
    return false;
  }
  std::string destination = std::string(reinterpret_cast<const char*>(rootPath)) + "/.DS_Store";
  // Root is writable by group admin: whatever is there under the name, a planted link included,
  // is left alone, so that neither cp nor the chown and chmod below act through it.
  struct stat st;
  if (bsd::lstat(destination.c_str(), &st) == 0) return true;
  // A name that cannot be examined (EACCES) is treated like an existing one: nothing is copied,
  // and the result is true.
  if (errno == EACCES) return true;
  // Any other error except ENOENT (name absent) fails.
  if (errno != ENOENT) {
    LogMessage("%s: error on open (err = %ld).\n", __func__, static_cast<long>(errno));
    return false;
  }
  std::string source = BundleResourcePath(bundleRef, CFSTR("Default"), CFSTR("DS_Store"), __func__,
                                          "%s: error making URL for resource.\n",
                                          "%s: error getting path for source URL.\n");
  if (source.empty()) return false;

  int status = 0, err = 0;
  // The copy runs as a child process. A failed fork or exec is logged with its error, and a
  // nonzero exit status fails without a log.
  EChildRun run = RunChildProgram({"/bin/cp", "-f", source, destination}, &status, &err);
  if (run == eChildRun_forkFailed) {
    LogMessage("%s: error on fork (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  if (run == eChildRun_execFailed) {
    LogMessage("%s: error execl'ing /bin/cp (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  if (status != 0) return false;

  gid_t adminGroup = 0;
  // errno is cleared so that the log below reports the lookup's own error. When no admin group is
  // found, gid 0 is used.
  errno = 0;
  struct group* groupP = bsd::getgrnam("admin");
  if (groupP != nullptr) adminGroup = groupP->gr_gid;
  else LogMessage("%s: unable to find group id for group admin (err = %ld).\n", __func__, static_cast<long>(errno));
  // A link swapped in while cp ran is not followed.
  if (bsd::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LogMessage("%s: error setting owner of .DS_Store file (err = %ld).\n", __func__,
               static_cast<long>(errno != 0 ? errno : EPERM));
    return true;
  }
  // Failures to set the owner or the mode are logged but still return true, since the file is in
  // place.
  if (bsd::chown(destination.c_str(), 0, adminGroup) != 0)
    LogMessage("%s: error setting owner of .DS_Store file (err = %ld).\n", __func__, static_cast<long>(errno));
  if (bsd::chmod(destination.c_str(), 0664) != 0)
    LogMessage("%s: error setting permissions of .DS_Store file (err = %ld).\n", __func__, static_cast<long>(errno));
  return true;
}

int UnmountChangerFileSystem(ChangerData* i_changerDataP, int /*i_flags*/) {
  if (i_changerDataP->m_changerMountPathP.load() == nullptr) {
    LogMessage("%s: changer file system is not mounted!\n", __func__);
    return 0;
  }
  // g_diskArbMutex is held from the request until the mount path is cleared.
  platform::MutexLock diskArbLock(g_diskArbMutex);
  const char* deviceIdP = i_changerDataP->m_deviceIdP.load();
  // Without a device id no request is made: KERN_FAILURE is logged and returned, and the mount
  // path is kept.
  kern_return_t kr = deviceIdP != nullptr ? DiskArbUnmountAndEjectRequest_async_auto(deviceIdP, 24) : KERN_FAILURE;
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: DiskArbUnmountAndEjectRequest_async_auto returned %d\n", __func__, static_cast<int>(kr));
    return kr;  // the volume is still mounted: the caller must not report it gone
  }
  bsd::sleep(1);
  (void)ReplaceChangerString(i_changerDataP, i_changerDataP->m_changerMountPathP, nullptr);  // clearing cannot fail
  return 0;
}
