/*
 * Builds a table of media-type entries from the ".fs" bundles under /System/Library/Filesystems,
 * then mounts disc partitions with the probe utilities that table names. CreateFSMatchingArray
 * scans the folder in name order and calls AddBundleEntries for each bundle. That helper copies
 * each entry of the bundle's FSMediaTypes dictionary, adds the utility path that CreateUtilPath
 * resolves under "utilPath", and appends the copy to the shared matchingArray, which compareDicts
 * then orders by FSProbeOrder. MountPartitionWithUtil walks the table in that order, probing and
 * mounting through child processes started by RunChildProgram.
 */
#include "FileSystemUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LogMessage.h"
#include "platform/BSD.h"
#include "platform/CFBundle.h"
#include "platform/IOKit.h"
#include "platform/IOObjectRef.h"

static const char* const k_fileSystemsDirP = "/System/Library/Filesystems";
static const char* const k_fsSuffixP = ".fs";

// The file's one table. StartFileSystemUtil creates it and ShutdownFileSystemUtil releases it; it
// is null before the start and after the shutdown, and MountPartitionWithUtil then fails at once.
static CFMutableArrayRef matchingArray = nullptr;

static const CFStringRef k_FSMediaTypesKey = CFSTR("FSMediaTypes");
static const CFStringRef k_FSMediaPropertiesKey = CFSTR("FSMediaProperties");
static const CFStringRef k_FSProbeOrderKey = CFSTR("FSProbeOrder");
static const CFStringRef k_FSProbeExecutableKey = CFSTR("FSProbeExecutable");
static const CFStringRef k_utilPathKey = CFSTR("utilPath");

// Utility answers, read as signed 8-bit exit statuses.
enum : int {
  // The utilities' answers, compared with the signed status from RunChildProgram. A signal death
  // gives 128 plus the signal as a signed char, from -127 to -97 for signals 1 to 31, so it never
  // equals any of these values or 0.
  k_utilProbeRecognized = -1,
  k_utilProbeRecognizedAlt = -9,
  k_utilMountSucceeded = -3,
  k_utilMountUseSbinMount = -6,
  k_childCouldNotExec = -4,
};

// ================================================================ child programs

EChildRun RunChildProgram(const std::vector<std::string>& i_argv, int* o_statusP, int* o_errP) {
  *o_statusP = 0;
  *o_errP = 0;
  // argv[0] is both the program's path and its first argument. A negative pid means spawning
  // failed, and errno holds the reason.
  pid_t pid = bsd::StartProgram(i_argv.at(0), i_argv);
  if (pid < 0) {
    *o_errP = errno;
    // Spawning reports both halves of fork and exec: only a lack of resources is the fork's.
    return (*o_errP == EAGAIN || *o_errP == ENOMEM) ? eChildRun_forkFailed : eChildRun_execFailed;
  }
  // Blocks until the child ends. A start error reported only here is treated as a failure to make
  // the process.
  bsd::ProgramResult result = bsd::WaitForProgram(pid);
  if (result.startError != 0) {
    *o_errP = result.startError;
    return eChildRun_forkFailed;
  }
  *o_statusP = result.exited ? result.status : static_cast<signed char>(128 + result.signal);
  return eChildRun_ran;
}

// ================================================================ the table

int IsDotFSDirectory(const struct dirent* i_direntP) {
  // A scandir filter, where non-zero keeps the entry. Only the first ".fs" in the name is tested:
  // "hfs.fs" is kept, while "a.fs.fs" (its first ".fs" is followed by more text) and "a.fsx" are
  // dropped.
  const char* nameP = i_direntP->d_name;
  const char* foundP = strstr(nameP, k_fsSuffixP);
  return foundP != nullptr && foundP[strlen(k_fsSuffixP)] == '\0';
}

// The sort comparator for the table. An entry that is not a dictionary, or that lacks an integer
// FSProbeOrder, compares equal to anything. Example: orders 1000 and 2000 give kCFCompareLessThan,
// so the entry with 1000 is probed first.
CFComparisonResult compareDicts(const void* i_aP, const void* i_bP, void* /*i_contextP*/) {
  SInt64 orders[2] = {0, 0};
  const void* dicts[2] = {i_aP, i_bP};
  for (int i = 0; i < 2; ++i) {
    CFTypeRef dictRef = static_cast<CFTypeRef>(dicts[i]);
    if (dictRef == nullptr || CFGetTypeID(dictRef) != CFDictionaryGetTypeID()) return kCFCompareEqualTo;
    CFTypeRef orderRef = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictRef), k_FSProbeOrderKey);
    // A fraction or a number out of range is no integer order.
    if (orderRef == nullptr || CFGetTypeID(orderRef) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(orderRef), kCFNumberSInt64Type, &orders[i]))
      return kCFCompareEqualTo;
  }
  if (orders[0] < orders[1]) return kCFCompareLessThan;
  if (orders[0] > orders[1]) return kCFCompareGreaterThan;
  return kCFCompareEqualTo;
}

// Builds "bundle/resources/executable" through CoreFoundation: path string, then URL, then
// CFBundle, then resources URL, then its path as a C string. The entry's FSProbeExecutable is the
// last component, and the joined path is then resolved. Each CFRef releases its object on every
// return.
int CreateUtilPath(const char* i_bundlePathP, CFDictionaryRef i_dictRef, char* o_utilPathP) {
  o_utilPathP[0] = '\0';
  CFRef<CFStringRef> bundlePathRef(CFStringCreateWithCString(kCFAllocatorDefault, i_bundlePathP, kCFStringEncodingUTF8));
  if (!bundlePathRef) {
    LogMessage("%s: CFStringCreateWithCString failed!\n", __func__);
    return -1;
  }
  CFRef<CFURLRef> bundleURLRef(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, bundlePathRef.get(), kCFURLPOSIXPathStyle, true));
  if (!bundleURLRef) {
    LogMessage("%s: CFURLCreateWithFileSystemPath failed!\n", __func__);
    return -1;
  }
  CFRef<CFBundleRef> bundleRef(CFBundleCreate(kCFAllocatorDefault, bundleURLRef.get()));
  if (!bundleRef) {
    LogMessage("%s: CFBundleCreate failed!\n", __func__);
    return -1;
  }
  CFRef<CFURLRef> resourcesURLRef(CFBundleCopyResourcesDirectoryURL(bundleRef.get()));
  if (!resourcesURLRef) {
    LogMessage("%s: CFBundleCopyResourcesDirectoryURL failed!\n", __func__);
    return -1;
  }
  CFRef<CFStringRef> resourcesPathRef(CFURLCopyPath(resourcesURLRef.get()));
  if (!resourcesPathRef) {
    LogMessage("%s: CFURLCopyPath failed!\n", __func__);
    return -1;
  }
  // The resources path and the executable name each get their own kMacPathMax buffer. A name too
  // long for it fails CFStringGetCString and returns -1.
  char resourcesPath[bsd::kMacPathMax];
  if (!CFStringGetCString(resourcesPathRef.get(), resourcesPath, sizeof resourcesPath, kCFStringEncodingUTF8)) {
    LogMessage("%s: CFStringGetCString failed!\n", __func__);
    return -1;
  }
  CFTypeRef executableRef = CFDictionaryGetValue(i_dictRef, k_FSProbeExecutableKey);
  if (executableRef == nullptr || CFGetTypeID(executableRef) != CFStringGetTypeID()) {
    LogMessage("%s: CFDictionaryGetValue failed!\n", __func__);
    return -1;
  }
  char executable[bsd::kMacPathMax];
  if (!CFStringGetCString(static_cast<CFStringRef>(executableRef), executable, sizeof executable,
                          kCFStringEncodingUTF8)) {
    LogMessage("%s: CFStringGetCString failed!\n", __func__);
    return -1;
  }
  // Room for three components of up to kMacPathMax each; snprintf cuts anything longer rather than
  // overrunning.
  char utilPath[3 * bsd::kMacPathMax];
  snprintf(utilPath, sizeof utilPath, "%s/%s/%s", i_bundlePathP, resourcesPath, executable);
  // realpath writes the canonical path into o_utilPathP, folding the doubled slashes the join can
  // produce. A path that does not resolve returns its errno and leaves o_utilPathP empty, so
  // callers never see a partial path.
  if (bsd::realpath(utilPath, o_utilPathP) == nullptr) {
    int err = errno;
    o_utilPathP[0] = '\0';
    return err;
  }
  return 0;
}

// Appends the bundle's media-type entries, each with its resolved utility path. False ends the
// scan: the path cannot be turned into a string.
[[nodiscard]] static bool AddBundleEntries(const char* i_bundlePathP) {
  // The logs carry the scan's name, because this helper runs only on its behalf.
  static const char* const k_functionP = "CreateFSMatchingArray";
  CFRef<CFStringRef> bundlePathRef(CFStringCreateWithCString(kCFAllocatorDefault, i_bundlePathP, kCFStringEncodingUTF8));
  if (!bundlePathRef) {
    LogMessage("%s: unable to create a CFString from string %s.\n", k_functionP, i_bundlePathP);
    // This is the only false return, and it stops the scan for every later bundle. Every other
    // failure below returns true and skips just this bundle or entry.
    return false;
  }
  CFRef<CFURLRef> bundleURLRef(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, bundlePathRef.get(), kCFURLPOSIXPathStyle, true));
  if (!bundleURLRef) {
    LogMessage("%s: unable to CFURLCreateWithFileSystemPath for util %s.\n", k_functionP, i_bundlePathP);
    return true;
  }
  CFRef<CFDictionaryRef> infoDictRef(CFBundleCopyInfoDictionaryInDirectory(bundleURLRef.get()));
  if (!infoDictRef) {
    LogMessage("%s: unable to CFBundleCopyInfoDictionaryInDirectory for util %s.\n", k_functionP, i_bundlePathP);
    return true;
  }
  CFTypeRef mediaTypesRef = CFDictionaryGetValue(infoDictRef.get(), k_FSMediaTypesKey);
  if (mediaTypesRef == nullptr || CFGetTypeID(mediaTypesRef) != CFDictionaryGetTypeID()) {
    LogMessage("%s: unable to get kFSMediaTypeKey value for util %s.\n", k_functionP, i_bundlePathP);
    return true;
  }
  CFDictionaryRef mediaTypesDictRef = static_cast<CFDictionaryRef>(mediaTypesRef);
  CFIndex count = CFDictionaryGetCount(mediaTypesDictRef);
  // One slot more than the count, so that a bundle with no media types still asks calloc for a
  // non-zero size and a null result means real exhaustion.
  const void** valuesP = static_cast<const void**>(calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
  if (valuesP == nullptr) {
    LogMessage("%s: unable to allocate dicts for util %s.\n", k_functionP, i_bundlePathP);
    return true;
  }
  const void** keysP = static_cast<const void**>(calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
  if (keysP == nullptr) {
    LogMessage("%s: unable to allocate keys for util %s\n", k_functionP, i_bundlePathP);
    free(valuesP);
    return true;
  }
  // Fills the two buffers in matching order, so valuesP[i] is the value of keysP[i].
  CFDictionaryGetKeysAndValues(mediaTypesDictRef, keysP, valuesP);
  for (CFIndex i = 0; i < count; ++i) {
    int index = static_cast<int>(i);
    CFTypeRef valueRef = static_cast<CFTypeRef>(valuesP[i]);
    // A value that is not a dictionary gives a null copy, which is logged and skipped. The copy is
    // mutable so that "utilPath" can be added without touching the bundle's Info dictionary.
    CFRef<CFMutableDictionaryRef> newDictRef(
        valueRef != nullptr && CFGetTypeID(valueRef) == CFDictionaryGetTypeID()
            ? CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(valueRef))
            : nullptr);
    if (!newDictRef) {
      LogMessage("%s: unable to allocate newDict for util %s/utilPath %d.\n", k_functionP, i_bundlePathP, index);
      continue;
    }
    char utilPath[bsd::kMacPathMax];
    // Each entry names its own FSProbeExecutable, so one bundle's entries may resolve to different
    // utilities.
    int err = CreateUtilPath(i_bundlePathP, newDictRef.get(), utilPath);
    if (err != 0) {
      LogMessage("%s: unable to CreateUtilPath for util %s/utilPath %d (err = %d).\n", k_functionP, i_bundlePathP,
                 index, err);
      continue;
    }
    CFRef<CFStringRef> utilPathRef(CFStringCreateWithCString(kCFAllocatorDefault, utilPath, kCFStringEncodingUTF8));
    if (!utilPathRef) {
      LogMessage("%s: unable to create a CFString for util %s/utilPath %s.\n", k_functionP, i_bundlePathP, utilPath);
      continue;
    }
    CFDictionarySetValue(newDictRef.get(), k_utilPathKey, utilPathRef.get());
    // The array retains the entry through kCFTypeArrayCallBacks, and newDictRef then drops its own
    // reference at the end of the iteration.
    CFArrayAppendValue(matchingArray, newDictRef.get());
  }
  free(keysP);
  free(valuesP);
  return true;
}

int CreateFSMatchingArray() {
  // The array is created here when it is missing, so the scan also works without
  // StartFileSystemUtil. Entries are appended to whatever the array already holds.
  if (matchingArray == nullptr) matchingArray = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (matchingArray == nullptr) return ENOMEM;
  struct dirent** entriesP = nullptr;
  // Only names passing IsDotFSDirectory are returned, sorted by alphasort, so bundles are visited
  // in name order. A negative count returns errno, and the table stays as it was.
  int entryCount = bsd::scandir(k_fileSystemsDirP, &entriesP, IsDotFSDirectory, alphasort);
  if (entryCount < 0) return errno;
  bool scanGoesOn = true;
  for (int i = 0; i < entryCount; ++i) {
    // Once AddBundleEntries returns false, the remaining entries are still freed but no longer
    // scanned.
    if (scanGoesOn) {
      char bundlePath[bsd::kMacPathMax + sizeof entriesP[i]->d_name];
      snprintf(bundlePath, sizeof bundlePath, "%s/%s", k_fileSystemsDirP, entriesP[i]->d_name);
      scanGoesOn = AddBundleEntries(bundlePath);
    }
    free(entriesP[i]);
  }
  free(entriesP);
  // The sort runs once, over all the bundles' entries together, so FSProbeOrder decides the probe
  // order across bundles.
  CFArraySortValues(matchingArray, CFRangeMake(0, CFArrayGetCount(matchingArray)), compareDicts, nullptr);
  return 0;
}

int StartFileSystemUtil() {
  // Releasing first makes a second start rebuild from nothing instead of appending to the old
  // table.
  ShutdownFileSystemUtil();
  matchingArray = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (matchingArray == nullptr) return ENOMEM;
  return CreateFSMatchingArray();
}

void ShutdownFileSystemUtil() {
  if (matchingArray != nullptr) CFRelease(matchingArray);
  matchingArray = nullptr;
}

// The caller receives its own retained reference and must CFRelease it.
CFArrayRef CopyFSMatchingArray() {
  if (matchingArray == nullptr) return nullptr;
  CFRetain(matchingArray);
  return matchingArray;
}

// ================================================================ mounting a partition

// Whether the medium with the BSD name matches the entry's "FSMediaProperties".
static bool MediumMatchesEntry(mach_port_t i_masterPort, const char* i_devP, CFDictionaryRef i_entryRef) {
  // An entry without a FSMediaProperties dictionary never matches.
  CFTypeRef propertiesRef = CFDictionaryGetValue(i_entryRef, k_FSMediaPropertiesKey);
  if (propertiesRef == nullptr || CFGetTypeID(propertiesRef) != CFDictionaryGetTypeID()) return false;
  // IOBSDNameMatching builds a matching dictionary for the BSD name, and
  // IOServiceGetMatchingService consumes it. IOObjectRef releases the service it returns.
  IOObjectRef mediumRef(IOServiceGetMatchingService(i_masterPort, IOBSDNameMatching(i_masterPort, 0, i_devP)));
  if (!mediumRef) return false;
  Boolean matches = false;
  // Asks IOKit whether the medium's properties satisfy the entry's table. A failed call counts as
  // no match.
  if (IOServiceMatchPropertyTable(mediumRef.get(), static_cast<CFDictionaryRef>(propertiesRef), &matches) !=
      KERN_SUCCESS)
    return false;
  return matches;
}

bool MountPartitionWithUtil(const char* i_devP, const char* i_mountPointP, bool i_fixed, bool i_writeable) {
  mach_port_t masterPort = MACH_PORT_NULL;
  // The master port is needed for every IOKit lookup in MediumMatchesEntry.
  if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS) return false;
  if (matchingArray == nullptr) return false;
  // Both words are passed to each utility call below, along with the device's BSD name.
  const std::string fixed = i_fixed ? "fixed" : "removable";
  const std::string permission = i_writeable ? "writable" : "readonly";
  CFIndex count = CFArrayGetCount(matchingArray);
  for (CFIndex i = 0; i < count; ++i) {
    CFDictionaryRef entryRef = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(matchingArray, i));
    if (!MediumMatchesEntry(masterPort, i_devP, entryRef)) continue;
    CFTypeRef utilPathRef = CFDictionaryGetValue(entryRef, k_utilPathKey);
    if (utilPathRef == nullptr || CFGetTypeID(utilPathRef) != CFStringGetTypeID()) {
      LogMessage("%s: CFDictionaryGetValue failed!\n", __func__);
      continue;
    }
    char utilPath[bsd::kMacPathMax];
    if (!CFStringGetCString(static_cast<CFStringRef>(utilPathRef), utilPath, sizeof utilPath, kCFStringEncodingUTF8)) {
      LogMessage("%s: CFStringGetCString failed!\n", __func__);
      continue;
    }

    int status = 0, err = 0;
    // The probe step. Only -1 or -9 lets this entry go on to mount; any other answer, a failure to
    // spawn, or a failure to exec moves on to the next entry.
    EChildRun run = RunChildProgram({utilPath, "-p", i_devP, fixed, permission}, &status, &err);
    if (run == eChildRun_execFailed) {
      LogMessage("%s: error execl'ing %s\n", __func__, utilPath);
      // -4 matches no recognised answer, so the check below skips the entry.
      status = k_childCouldNotExec;
    }
    if (run == eChildRun_forkFailed || (status != k_utilProbeRecognized && status != k_utilProbeRecognizedAlt))
      continue;

    // Only a utility whose path contains "hfs.util" is also run with "-a" before the mount, with
    // the same mount point and options.
    if (strstr(utilPath, "hfs.util") != nullptr) {
      // The adoption's answer is not examined: the mount follows whatever it says.
      run = RunChildProgram({utilPath, "-a", i_devP, i_mountPointP, fixed, permission, "nosuid", "nodev"}, &status,
                            &err);
      if (run == eChildRun_forkFailed) LogMessage("%s: fork failed (err = %ld)\n", __func__, static_cast<long>(err));
      if (run == eChildRun_execFailed)
        LogMessage("%s: error execl'ing %s (err = %ld).\n", __func__, utilPath, static_cast<long>(err));
    }

    // The mount step. -3 means the utility mounted the partition. -6 means /sbin/mount should do
    // it instead. Any other status tries the next matching entry.
    run = RunChildProgram({utilPath, "-m", i_devP, i_mountPointP, fixed, permission, "nosuid", "nodev"}, &status,
                          &err);
    if (run == eChildRun_forkFailed) {
      LogMessage("%s: fork failed (err = %ld)\n", __func__, static_cast<long>(err));
      continue;
    }
    if (run == eChildRun_execFailed) {
      LogMessage("%s: error execl'ing %s (err = %ld).\n", __func__, utilPath, static_cast<long>(err));
      status = k_childCouldNotExec;
    }
    if (status == k_utilMountSucceeded) return true;
    if (status != k_utilMountUseSbinMount) continue;

    char devicePath[bsd::kMacPathMax];
    // /sbin/mount takes a device path, so a BSD name such as "disk2s1" becomes "/dev/disk2s1".
    snprintf(devicePath, sizeof devicePath, "/dev/%s", i_devP);
    run = RunChildProgram({"/sbin/mount", devicePath, i_mountPointP}, &status, &err);
    if (run == eChildRun_forkFailed) {
      LogMessage("%s: fork() failed (err = %ld)\n", __func__, static_cast<long>(err));
      continue;
    }
    if (run == eChildRun_execFailed) {
      LogMessage("%s: execl() failed (err = %ld)\n", __func__, static_cast<long>(err));
      status = k_childCouldNotExec;
    }
    // Once mounted, the partition is done: a later entry would only mount it a second time.
    if (status == 0) return true;
  }
  // No entry mounted the partition; this includes an empty table and a device that no entry
  // matches.
  return false;
}
