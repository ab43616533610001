// The device mount-point files in a changer's "Root" folder and their names.
#include "ChangerInfoFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ChangerStore.h"
#include "LogMessage.h"
#include "platform/BSD.h"

// 225 bytes of base, then " 9999", the separator and 24 hex digits, makes 255. A UTF-8 byte count
// is never below the UTF-16 unit count of the same text, so bounding the bytes bounds the units.
static const size_t k_maxDeviceBaseNameLen = 225;
static const UInt16 k_maxDeviceFileSuffix = 9999;  // keeps every name within 255 UTF-16 units

// ================================================================ device mount-point file names

size_t DeviceBaseNameLength(const char* i_deviceNameP) {
  // The result is a byte count, at most k_maxDeviceBaseNameLen. A name that fits is returned
  // whole.
  size_t len = strlen(i_deviceNameP);
  if (len <= k_maxDeviceBaseNameLen) return len;
  // Example: a 3-byte character at bytes 224–226 puts a continuation byte at 225. len steps back
  // to 224, where the lead byte is, so 224 bytes are kept and the character is dropped whole.
  len = k_maxDeviceBaseNameLen;
  // A cut inside a character would leave a name the file system refuses: cut before it.
  while (len > 0 && (static_cast<unsigned char>(i_deviceNameP[len]) & 0xC0) == 0x80) --len;
  return len;
}

bool FormatDeviceFileName(const char* i_baseNameP, size_t i_baseNameLen, UInt16 i_suffix, UInt64 i_changerGUID,
                          UInt16 i_storageElem, UInt16 i_device, char** o_deviceFileNameP) {
  *o_deviceFileNameP = nullptr;
  // Base, " 65535", separator, 24 digits, NUL.
  size_t size = i_baseNameLen + 6 + 1 + 24 + 1;
  // The caller owns the result and frees it with free(). On allocation failure the output stays
  // null.
  char* nameP = static_cast<char*>(malloc(size));
  if (nameP == nullptr) return false;
  // %.*s prints only i_baseNameLen bytes, so the base may be longer or unterminated at that
  // length.
  int baseLen = static_cast<int>(i_baseNameLen);
  // Suffix 1 gives no number, so base "Disc" yields "Disc", the separator, then 16+4+4 hex digits.
  // Suffix 2 yields "Disc 2" and the same tail. %04X of a UInt16 is always exactly four digits.
  if (i_suffix == 1)
    snprintf(nameP, size, "%.*s%c%016llX%04X%04X", baseLen, i_baseNameP, k_deviceFileSeparator,
             static_cast<unsigned long long>(i_changerGUID), i_storageElem, i_device);
  else
    snprintf(nameP, size, "%.*s %u%c%016llX%04X%04X", baseLen, i_baseNameP, i_suffix, k_deviceFileSeparator,
             static_cast<unsigned long long>(i_changerGUID), i_storageElem, i_device);
  // Every ':' becomes '/', the same spelling FindUnusedDeviceMountPointSuffix used when it checked
  // the candidate for collisions.
  for (char* p = nameP; *p != '\0'; ++p)
    if (*p == ':') *p = '/';
  *o_deviceFileNameP = nameP;
  return true;
}

// Returns a copy with each i_from turned into i_to. A null name gives an empty string.
static std::string RespellDeviceFileName(const char* i_deviceFileNameP, char i_from, char i_to) {
  std::string name = i_deviceFileNameP != nullptr ? i_deviceFileNameP : "";
  for (char& c : name)
    if (c == i_from) c = i_to;
  return name;
}

// The same name with '/' spelled as ':'.
std::string KernelDeviceFileName(const char* i_deviceFileNameP) { return RespellDeviceFileName(i_deviceFileNameP, '/', ':'); }

// The reverse mapping, ':' back to '/'. A name that held both characters before conversion does
// not come back unchanged.
std::string StoreDeviceFileName(const char* i_deviceFileNameP) { return RespellDeviceFileName(i_deviceFileNameP, ':', '/'); }

// The display part of an entry is everything before its last separator. strrchr lets a base that
// itself contains the separator still split at the numeric tail. An entry with no separator never
// collides.
bool DisplayNamesCollide(const char* i_entryNameP, const char* i_candidateP) {
  const char* separatorP = strrchr(i_entryNameP, k_deviceFileSeparator);
  if (separatorP == nullptr) return false;
  size_t displayLen = static_cast<size_t>(separatorP - i_entryNameP);
  // Lengths must match first. Example: entry "Disc 2"+tail against candidate "disc 2" collides,
  // while candidate "Disc" (4 bytes against 6) does not.
  if (strlen(i_candidateP) != displayLen) return false;
  // ASCII letters only, whatever the process locale.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < displayLen; ++i)
    if (fold(i_entryNameP[i]) != fold(i_candidateP[i])) return false;
  return true;
}

// ================================================================ device mount-point files

bool ShouldRecordInfoAboutDevice(MountData* i_mountDataP, DeviceData* i_deviceDataP) {
  return i_deviceDataP->m_isIdentifiedDevice ||
         (!i_mountDataP->m_hasAnIdentifiedDevice && i_deviceDataP == i_mountDataP->m_firstDeviceP);
}

// The first-device fallback above gets a name stored in its record but no file in the folder.
bool ShouldCreateDeviceMountPointFile(DeviceData* i_deviceDataP) { return i_deviceDataP->m_isIdentifiedDevice; }

// Returns false only when the HFS name cannot be turned into UTF-8, with *o_collidesP left false.
// Otherwise the answer is in *o_collidesP.
bool CheckForNameCollision(const HFSUniStr255* i_entryNameP, const char* i_candidateP, bool* o_collidesP) {
  *o_collidesP = false;
  CFRef<CFStringRef> entryNameRef(CreateStringFromHFSName(i_entryNameP));
  if (!entryNameRef) {
    LogMessage("%s: unable to create a CFString from the device file name.\n", __func__);
    return false;
  }
  char* entryNameP = AllocCStringFromCFString(entryNameRef.get(), kCFStringEncodingUTF8);
  if (entryNameP == nullptr) {
    LogMessage("%s: unable to get UTF-8 encoded string from device file name string.\n", __func__);
    return false;
  }
  *o_collidesP = DisplayNamesCollide(entryNameP, i_candidateP);
  free(entryNameP);
  return true;
}

bool CheckForNameCollisionInDevicesDir(MountData* i_mountDataP, const char* i_candidateP, bool* o_collidesP) {
  *o_collidesP = false;
  // Inside the lambda, __func__ would name the lambda's call operator, so the outer function's
  // name is captured here for the log.
  const char* const functionP = __func__;
  static const DirectoryWalk k_walk = {
      __func__, "%s: unable to open iterator to changer devices directory (err = %ld).\n", false, true};
  WalkStep result = WalkDirectory(k_walk, &i_mountDataP->m_changerDataP->m_changerDevicesDir,
                                  [&](const FSRef&, const HFSUniStr255& i_name) {
                                    bool collides = false;
                                    if (!CheckForNameCollision(&i_name, i_candidateP, &collides)) {
                                      LogMessage("%s: unable to check for a name collision.\n", functionP);
                                      return WalkStep::k_fail;
                                    }
                                    return collides ? WalkStep::k_stop : WalkStep::k_next;
                                  });
  *o_collidesP = result == WalkStep::k_stop;
  return result != WalkStep::k_fail;
}

// Tries the bare base, then "base 2", "base 3" and so on up to "base 9999", and returns the first
// that no entry in the devices folder matches.
bool FindUnusedDeviceMountPointSuffix(MountData* i_mountDataP, const char* i_baseNameP, const char* i_oldDisplayNameP,
                                      UInt16* o_suffixP) {
  *o_suffixP = 0;
  // Room for the base, a space, at most four digits and the NUL.
  size_t candidateSize = strlen(i_baseNameP) + 7;
  char* candidateP = static_cast<char*>(malloc(candidateSize));
  if (candidateP == nullptr) {
    LogMessage("%s: unable to allocate storage for the candidate name.\n", __func__);
    return false;
  }
  for (UInt16 suffix = 1; suffix <= k_maxDeviceFileSuffix; ++suffix) {
    if (suffix == 1) snprintf(candidateP, candidateSize, "%s", i_baseNameP);
    else snprintf(candidateP, candidateSize, "%s %u", i_baseNameP, static_cast<unsigned>(suffix));
    // Compared as it will be written, so that "A:B" meets the "A/B" files it produces.
    for (char* p = candidateP; *p != '\0'; ++p)
      if (*p == ':') *p = '/';
    bool collides = false;
    // The device's own current name is not checked against the folder, where its file would match
    // it. Example: old "Disc 2"; "Disc" collides with another device; "Disc 2" is taken unchecked,
    // so suffix 2 is returned and the name stays.
    if (i_oldDisplayNameP == nullptr || strcmp(candidateP, i_oldDisplayNameP) != 0) {
      if (!CheckForNameCollisionInDevicesDir(i_mountDataP, candidateP, &collides)) {
        LogMessage("%s: unable to check for name collisions for \"%s\".\n", __func__, candidateP);
        free(candidateP);
        return false;
      }
    }
    if (!collides) {
      *o_suffixP = suffix;
      free(candidateP);
      return true;
    }
  }
  // All 9999 candidates are in use.
  LogMessage("%s: no unused suffix is left for \"%s\".\n", __func__, i_baseNameP);
  free(candidateP);
  return false;
}

bool GetDeviceFileName(MountData* i_mountDataP, DeviceData* i_deviceDataP, const char* i_oldDeviceFileNameP,
                       char** o_deviceFileNameP) {
  // Names the device by its own number and name; see GetDeviceFileNameFor.
  return GetDeviceFileNameFor(i_mountDataP, i_deviceDataP->m_device, i_deviceDataP->m_deviceNameP,
                              i_oldDeviceFileNameP, o_deviceFileNameP);
}

bool GetDeviceFileNameFor(MountData* i_mountDataP, UInt16 i_device, const char* i_deviceNameP,
                          const char* i_oldDeviceFileNameP, char** o_deviceFileNameP) {
  // Both entry points log under this one name.
  static const char* const k_functionP = "GetDeviceFileName";
  *o_deviceFileNameP = nullptr;
  char* oldDisplayNameP = nullptr;
  if (i_oldDeviceFileNameP != nullptr) {
    oldDisplayNameP = strdup(i_oldDeviceFileNameP);
    if (oldDisplayNameP == nullptr) {
      LogMessage("%s: unable to allocate storage for the truncated old device file name.\n", k_functionP);
      return false;
    }
    // The old display part ends at the first separator, and the digits after it are cut off.
    char* separatorP = strchr(oldDisplayNameP, k_deviceFileSeparator);
    if (separatorP == nullptr) {
      LogMessage("%s: unable to locate the device name separator character.\n", k_functionP);
      free(oldDisplayNameP);
      return false;
    }
    *separatorP = '\0';
  }
  // Device 0 takes the SH9 primary volume tag when there is one. Otherwise the device name is
  // used, or an empty base when there is none, which leaves a name of just the separator and the
  // hex digits.
  const char* fullBaseNameP = (i_device == 0 && i_mountDataP->m_SH9PrimaryVolTagP != nullptr)
                                  ? i_mountDataP->m_SH9PrimaryVolTagP
                                  : (i_deviceNameP != nullptr ? i_deviceNameP : "");
  size_t baseNameLen = DeviceBaseNameLength(fullBaseNameP);
  // Copies only the truncated length, so the suffix search and the formatted name both work from
  // the same base.
  char* baseNameP = strndup(fullBaseNameP, baseNameLen);
  if (baseNameP == nullptr) {
    LogMessage("%s: unable to allocate a string to hold the device file name.\n", k_functionP);
    free(oldDisplayNameP);
    return false;
  }
  UInt16 suffix = 0;
  // The old display name is needed only by the search, so it is freed whether or not a suffix was
  // found.
  bool found = FindUnusedDeviceMountPointSuffix(i_mountDataP, baseNameP, oldDisplayNameP, &suffix);
  free(oldDisplayNameP);
  if (!found) {
    LogMessage("%s: unable to find unused device mount point suffix.\n", k_functionP);
    free(baseNameP);
    return false;
  }
  // On success *o_deviceFileNameP is a malloc'd string the caller must free.
  bool formatted = FormatDeviceFileName(baseNameP, baseNameLen, suffix, i_mountDataP->m_changerDataP->m_changerGUID,
                                        i_mountDataP->m_storageElem, i_device, o_deviceFileNameP);
  free(baseNameP);
  if (!formatted) {
    LogMessage("%s: unable to allocate a string to hold the device file name.\n", k_functionP);
    return false;
  }
  return true;
}

// So that members of the folder's group may manage it, as on the Mac; a failure is only logged.
static void GiveDeviceFileItsFolderGroup(const FSRef* i_devicesDirRefP, const FSRef* i_fileRefP) {
  // Resolves both FSRefs to POSIX paths and opens the folder and the file to pass their
  // descriptors to GiveFileItsFolderGroup.
  char dirPath[k_posixPathSize];
  char filePath[k_posixPathSize];
  if (FSRefMakePath(i_devicesDirRefP, reinterpret_cast<UInt8*>(dirPath), sizeof dirPath) != noErr ||
      FSRefMakePath(i_fileRefP, reinterpret_cast<UInt8*>(filePath), sizeof filePath) != noErr) {
    LogMessage("%s: unable to get the path of the device file.\n", __func__);
    return;
  }
  // O_DIRECTORY makes the open fail unless the path is a folder.
  int dirFd = bsd::open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fileFd = OpenRegularFile(filePath);
  if (dirFd < 0 || fileFd < 0)
    LogMessage("%s: unable to open the device file (err = %ld).\n", __func__, static_cast<long>(errno));
  else
    (void)GiveFileItsFolderGroup(__func__, fileFd, dirFd);  // logged; nothing else to undo
  // Each descriptor is closed on its own, since either open may have succeeded without the other.
  if (dirFd >= 0) close(dirFd);
  if (fileFd >= 0) close(fileFd);
}

bool CreateDeviceMountPointFile(const FSRef* i_devicesDirRefP, CFStringRef i_nameRef) {
  HFSUniStr255 name;
  FSRef fileRef;
  // A name that does not fit an HFS name is reported as errFSNameTooLong through the same failure
  // path as a failed create.
  OSErr err = MakeHFSName(i_nameRef, &name)
                  ? FSCreateFileUnicode(i_devicesDirRefP, name.length, name.unicode, kFSCatInfoNone, nullptr,
                                        &fileRef, nullptr)
                  : static_cast<OSErr>(errFSNameTooLong);
  if (err != noErr) {
    LogMessage("%s: unable to create device mount point file (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  FSCatalogInfo catalogInfo;
  // The permissions are read back so that only the execute bits are added to the mode the file was
  // created with.
  err = FSGetCatalogInfo(&fileRef, kFSCatInfoPermissions, &catalogInfo, nullptr, nullptr, nullptr);
  if (err != noErr) {
    LogMessage("%s: unable to get permissions of device file (err = %d).\n", __func__, err);
    return false;
  }
  // Adds execute permission for owner, group and others. If this or a later step fails, the
  // created file stays in the folder.
  catalogInfo.permissions.mode |= 0111;
  err = FSSetCatalogInfo(&fileRef, kFSCatInfoPermissions, &catalogInfo);
  if (err != noErr) {
    LogMessage("%s: unable to set permissions of device file (err = %d).\n", __func__, err);
    return false;
  }
  GiveDeviceFileItsFolderGroup(i_devicesDirRefP, &fileRef);
  return true;
}

// For each device chosen by ShouldRecordInfoAboutDevice, computes a fresh name with no old name,
// so every existing entry counts as a collision. The first failure ends the loop, and devices
// already handled keep their names and files.
bool CreateMediaDeviceInfoFiles(MountData* i_mountDataP) {
  for (DeviceData* deviceDataP = i_mountDataP->m_firstDeviceP; deviceDataP != nullptr;
       deviceDataP = deviceDataP->m_nextP) {
    if (!ShouldRecordInfoAboutDevice(i_mountDataP, deviceDataP)) continue;
    char* fileNameP = nullptr;
    if (!GetDeviceFileName(i_mountDataP, deviceDataP, nullptr, &fileNameP)) {
      LogMessage("%s: unable to get device file name.\n", __func__);
      return false;
    }
    // The record owns its name string, so any earlier one is freed before it is replaced.
    free(deviceDataP->m_deviceMountPointNameP);
    deviceDataP->m_deviceMountPointNameP = fileNameP;
    if (!ShouldCreateDeviceMountPointFile(deviceDataP)) continue;
    CFRef<CFStringRef> nameRef(CreateUTF8String(fileNameP));
    if (!nameRef) {
      LogMessage("%s: unable to create a CFString from the device mount point name \"%s\".\n", __func__, fileNameP);
      return false;
    }
    if (!CreateDeviceMountPointFile(&i_mountDataP->m_changerDataP->m_changerDevicesDir, nameRef.get())) {
      LogMessage("%s: unable to create device mount point file \"%s\"\n", __func__, fileNameP);
      return false;
    }
  }
  return true;
}

bool IterateDirectoryForFile(const FSRef* i_dirRefP, CFStringRef i_nameRef, FSRef* o_fileRefP) {
  // A sub-folder that cannot be read is passed over: the file may still be found elsewhere.
  static const DirectoryWalk k_walk = {"IterateDirectoryForFile",
                                       "%s: unable to open iterator to directory (err = %ld).\n", true, false};
  // The match ignores case. *o_fileRefP is written only on a match, and true means a matching
  // entry was found.
  return WalkDirectory(k_walk, i_dirRefP, [&](const FSRef& i_ref, const HFSUniStr255& i_name) {
           CFRef<CFStringRef> entryNameRef(CreateStringFromHFSName(&i_name));
           if (!entryNameRef) {
             // A literal name is used because __func__ here would name the lambda.
             LogMessage("%s: unable to create a CFString from the Unicode file name.\n", "IterateDirectoryForFile");
             return WalkStep::k_fail;
           }
           if (CFStringCompare(entryNameRef.get(), i_nameRef, kCFCompareCaseInsensitive) != kCFCompareEqualTo)
             return WalkStep::k_next;
           *o_fileRefP = i_ref;
           return WalkStep::k_stop;
         }) == WalkStep::k_stop;
}

bool GetFSRefForDeviceFile(const FSRef* i_devicesDirRefP, const char* i_deviceFileNameP, FSRef* o_fileRefP) {
  CFRef<CFStringRef> nameRef(CreateUTF8String(i_deviceFileNameP));
  if (!nameRef) {
    LogMessage("%s: unable to create CFString for the device file name string \"%s\".\n", __func__,
               i_deviceFileNameP != nullptr ? i_deviceFileNameP : "");
    return false;
  }
  // The lookup runs on the CFString form of the UTF-8 name, so differences in case between the
  // stored and given names still match.
  return IterateDirectoryForFile(i_devicesDirRefP, nameRef.get(), o_fileRefP);
}

bool RenameDeviceMountPointFile(ChangerData* i_changerDataP, DeviceData* i_deviceDataP, const char* i_oldNameP,
                                const char* i_newNameP) {
  // The new name is checked before the folder is searched, so a name that cannot be made into an
  // HFS name fails before anything changes.
  CFRef<CFStringRef> newNameRef(CreateUTF8String(i_newNameP));
  HFSUniStr255 newName;
  if (!newNameRef || !MakeHFSName(newNameRef.get(), &newName)) {
    LogMessage("%s: unable to create CFString for the new device file name \"%s\".\n", __func__,
               i_newNameP != nullptr ? i_newNameP : "");
    return false;
  }
  FSRef fileRef;
  // With no file under the old name, the new one is created instead.
  if (!GetFSRefForDeviceFile(&i_changerDataP->m_changerDevicesDir, i_oldNameP, &fileRef)) {
    // The changer volume always gets a file under the new name.
    if (!CreateDeviceMountPointFile(&i_changerDataP->m_changerDevicesDir, newNameRef.get())) {
      LogMessage("%s: unable to create device mount point file \"%s\".\n", __func__, i_newNameP);
      return false;
    }
    return true;
  }
  OSErr err = FSRenameUnicode(&fileRef, newName.length, newName.unicode, kTextEncodingUnicodeDefault, nullptr);
  if (err != noErr) {
    LogMessage("%s: unable to rename the device mount point file to %s (err = %ld).\n", __func__, i_newNameP,
               static_cast<long>(err));
    return false;
  }
  // The changer file system's own record is updated only for a device whose state is finished and
  // only when the hook is set. A null device skips it.
  if (i_deviceDataP != nullptr && i_deviceDataP->m_finishedState == deviceFinishedStateIsFinished &&
      g_updateChangerFileSystemDeviceFileNameP != nullptr &&
      !g_updateChangerFileSystemDeviceFileNameP(i_changerDataP, i_oldNameP, i_newNameP)) {
    LogMessage("%s: unable to update the changer file system device file name.\n", __func__);
    return false;
  }
  return true;
}

// The "partitions" dictionary of a media info file, or null.
static CFMutableDictionaryRef GetPartitionsDict(CFMutableDictionaryRef i_mediaDictRef) {
  // The value is not retained. It lives only as long as i_mediaDictRef keeps it.
  CFTypeRef partitionsRef = CFDictionaryGetValue(i_mediaDictRef, CFSTR("partitions"));
  return IsDictionary(partitionsRef) ? static_cast<CFMutableDictionaryRef>(const_cast<void*>(partitionsRef))
                                     : nullptr;
}

bool SetDeviceMountPointName(DeviceData* i_deviceDataP, const char* i_oldNameP, const char* i_newNameP,
                             bool i_shouldRenameFile) {
  // The old name must carry the changer GUID, storage element and device number, because the
  // changer and the media info file are both found from it.
  CFRef<CFStringRef> oldNameRef(CreateUTF8String(i_oldNameP));
  if (!oldNameRef) {
    LogMessage("%s: unable to create CFStringRef for old device name.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> newNameRef(CreateUTF8String(i_newNameP));
  if (!newNameRef) {
    LogMessage("%s: unable to create CFStringRef for new device name.\n", __func__);
    return false;
  }
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0, device = 0;
  if (!GetDeviceInfoFromName(i_oldNameP, &changerGUID, &storageElem, &device)) {
    LogMessage("%s: unable to get device info from the file name.\n", __func__);
    return false;
  }
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get data about changer %llX.\n", __func__, static_cast<unsigned long long>(changerGUID));
    return false;
  }
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!ReadMediaInfoFile(&changerDataP->m_changerMediaDir, storageElem, mediaDictRef.out()) || !mediaDictRef) {
    LogMessage("%s: unable to read in media info file.\n", __func__);
    return false;
  }
  CFMutableDictionaryRef partitionsRef = GetPartitionsDict(mediaDictRef.get());
  if (partitionsRef == nullptr) {
    LogMessage("%s: unable to get devices dictionary from the media info dictionary.\n", __func__);
    return false;
  }
  // Retained before removal: removing the key releases the dictionary's reference, which may be
  // the last one keeping the entry alive.
  CFRef<CFTypeRef> deviceDictRef(CFRef<CFTypeRef>::Retain(CFDictionaryGetValue(partitionsRef, oldNameRef.get())));
  if (!deviceDictRef) {
    LogMessage("%s: unable to get device info dictionary from the device list dictionary.\n", __func__);
    return false;
  }
  // The entry moves from the old key to the new key in memory and is written to disk only by
  // ReplaceMediaInfoFile below.
  CFDictionaryRemoveValue(partitionsRef, oldNameRef.get());
  CFDictionarySetValue(partitionsRef, newNameRef.get(), deviceDictRef.get());
  if (!ReplaceMediaInfoFile(__func__, &changerDataP->m_changerMediaDir, storageElem, mediaDictRef.get(),
                            "%s: unable to get the FSRef for the media info file.\n"))
    return false;
  // The file is renamed only after the media info is written. A rename failure leaves the media
  // info already under the new name.
  if (i_shouldRenameFile && !RenameDeviceMountPointFile(changerDataP, i_deviceDataP, i_oldNameP, i_newNameP)) {
    LogMessage("%s: unable to rename the device mount point file.\n", __func__);
    return false;
  }
  return true;
}

bool SetDevicePartitionName(MountData* i_mountDataP, DeviceData* i_deviceDataP, const char* /*i_partitionNameP*/) {
  // The entry is keyed by the device's current mount-point name, so that name must already be set
  // in the record.
  CFRef<CFStringRef> keyRef(CreateUTF8String(i_deviceDataP->m_deviceMountPointNameP));
  if (!keyRef) {
    LogMessage("%s: unable to create a CFStringRef for the device mount point name.\n", __func__);
    return false;
  }
  ChangerData* changerDataP = i_mountDataP->m_changerDataP;
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!ReadMediaInfoFile(&changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem, mediaDictRef.out()) ||
      !mediaDictRef) {
    LogMessage("%s: unable to read in the media info file.\n", __func__);
    return false;
  }
  CFMutableDictionaryRef partitionsRef = GetPartitionsDict(mediaDictRef.get());
  if (partitionsRef == nullptr) {
    LogMessage("%s: unable to get the devices dictionary from the media info dictionary.\n", __func__);
    return false;
  }
  // Only the in-memory dictionary loses the entry here. The file on disk is rewritten at the end,
  // so a failure before then leaves it as it was.
  CFDictionaryRemoveValue(partitionsRef, keyRef.get());
  CFRef<CFMutableDictionaryRef> deviceDictRef(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!deviceDictRef) {
    LogMessage("%s: unable to create a new empty device info dictionary.\n", __func__);
    return false;
  }
  // The entry is rebuilt from scratch out of the device's current properties; nothing of the old
  // entry is kept.
  if (!AddDeviceProperties(i_mountDataP, i_deviceDataP, deviceDictRef.get(), nullptr)) {
    LogMessage("%s: unable to add the device properties to the device info dictionary.\n", __func__);
    return false;
  }
  CFDictionarySetValue(partitionsRef, keyRef.get(), deviceDictRef.get());
  return ReplaceMediaInfoFile(__func__, &changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem,
                              mediaDictRef.get(), "%s: unable to get the FSRef for the media info file.\n");
}

bool GetDeviceMountPointName(MountData* i_mountDataP, DeviceData* i_deviceDataP, char** o_deviceMountPointNameP) {
  *o_deviceMountPointNameP = nullptr;
  // A name already in the record is returned as a copy the caller frees, with no file read.
  if (i_deviceDataP->m_deviceMountPointNameP != nullptr) {
    *o_deviceMountPointNameP = strdup(i_deviceDataP->m_deviceMountPointNameP);
    if (*o_deviceMountPointNameP == nullptr) {
      LogMessage("%s: unable to allocate storage to hold the device mount point name.\n", __func__);
      return false;
    }
    return true;
  }
  ChangerData* changerDataP = i_mountDataP->m_changerDataP;
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!ReadMediaInfoFile(&changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem, mediaDictRef.out())) {
    LogMessage("%s: unable to read the media info file for the storage element %d.\n", __func__,
               i_mountDataP->m_storageElem);
    return false;
  }
  if (!mediaDictRef) {
    LogMessage("%s: unable to get the media file property list.\n", __func__);
    return false;
  }
  CFMutableDictionaryRef partitionsRef = GetPartitionsDict(mediaDictRef.get());
  if (partitionsRef == nullptr) {
    LogMessage("%s: unable to get the array of devices from the media info file.\n", __func__);
    return false;
  }
  CFIndex keyCount = CFDictionaryGetCount(partitionsRef);
  // With an empty dictionary the loop below does nothing and the call returns false.
  std::vector<const void*> keys(static_cast<size_t>(keyCount));
  CFDictionaryGetKeysAndValues(partitionsRef, keys.data(), nullptr);
  char* foundP = nullptr;
  for (const void* keyRef : keys) {
    char* keyP = IsString(keyRef) ? AllocCStringFromCFString(static_cast<CFStringRef>(keyRef), kCFStringEncodingUTF8)
                                  : nullptr;
    if (keyP == nullptr) {
      LogMessage("%s: unable to get the device's name as a UTF-8 encoded string.\n", __func__);
      free(foundP);
      return false;
    }
    UInt64 changerGUID = 0;
    UInt16 storageElem = 0, device = 0;
    if (!GetDeviceInfoFromName(keyP, &changerGUID, &storageElem, &device)) {
      LogMessage("%s: unable to get device information from the device name.\n", __func__);
      free(keyP);
      free(foundP);
      return false;
    }
    // Every key must belong to this changer and storage element. One foreign key fails the whole
    // look-up.
    if (changerGUID != changerDataP->m_changerGUID || storageElem != i_mountDataP->m_storageElem) {
      LogMessage("%s: changer GUID or storage element number do not match!\n", __func__);
      free(keyP);
      free(foundP);
      return false;
    }
    // When several keys name this device, the last one seen wins and the earlier copies are freed.
    if (device == i_deviceDataP->m_device) {
      free(foundP);
      foundP = keyP;
    } else {
      free(keyP);
    }
  }
  *o_deviceMountPointNameP = foundP;
  // False means no key names this device. Otherwise the caller owns the string.
  return foundP != nullptr;
}

bool DeleteDeviceFileIfNecessary(ChangerData* i_changerDataP, UInt16 i_storageElem, const FSRef* i_fileRefP,
                                 const HFSUniStr255* i_fileNameP) {
  CFRef<CFStringRef> nameRef(CreateStringFromHFSName(i_fileNameP));
  if (!nameRef) {
    LogMessage("%s: unable to make a CFString from the HFSUniStr255.\n", __func__);
    return false;
  }
  char* nameP = AllocCStringFromCFString(nameRef.get(), kCFStringEncodingUTF8);
  if (nameP == nullptr) {
    LogMessage("%s: unable to get a UTF-8 encoding string from the device file name string.\n", __func__);
    return false;
  }
  bool succeeded = true;
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0, device = 0;
  // Only names that ValidateDeviceFileName accepts are read. A device file of another storage
  // element is also left, and both cases return true.
  if (!ValidateDeviceFileName(nameP)) {
    // Not a device file (".Trashes", a user's file): never touched.
  } else if (!GetDeviceInfoFromName(nameP, &changerGUID, &storageElem, &device)) {
    LogMessage("%s: unable to get device info from device file name.\n", __func__);
    succeeded = false;
  } else if (storageElem == i_storageElem) {
    CFRef<CFURLRef> urlRef(CFURLCreateFromFSRef(kCFAllocatorDefault, i_fileRefP));
    if (!urlRef) {
      // A host name that is not UTF-8 has no path here: passed over, so that the clean-up goes on.
      LogMessage("%s: skipping a device file of storage element %d whose name is not valid UTF-8.\n", __func__,
                 storageElem);
      free(nameP);
      return true;
    }
    // The file-system side is told about the file before it is removed.
    if (g_notifyAndDeleteFSDeviceInfoByDeviceFileP != nullptr)
      g_notifyAndDeleteFSDeviceInfoByDeviceFileP(i_changerDataP, nameP, false);
    succeeded = RemoveFileByRef(__func__, i_fileRefP);
  }
  free(nameP);
  return succeeded;
}

bool DeleteDeviceFilesInDir(ChangerData* i_changerDataP, UInt16 i_storageElem, const FSRef* i_dirRefP) {
  static const DirectoryWalk k_walk = {"DeleteDeviceFilesInDir",
                                       "%s: unable to open iterator to directory (err = %ld).\n", true, true};
  // Any entry that cannot be handled ends the walk and makes the whole call fail.
  return WalkDirectory(k_walk, i_dirRefP, [&](const FSRef& i_ref, const HFSUniStr255& i_name) {
           if (DeleteDeviceFileIfNecessary(i_changerDataP, i_storageElem, &i_ref, &i_name)) return WalkStep::k_next;
           LogMessage("%s: unable to delete a device file if necessary.\n", "DeleteDeviceFilesInDir");
           return WalkStep::k_fail;
         }) != WalkStep::k_fail;
}

bool DeleteDeviceFiles(ChangerData* i_changerDataP, UInt16 i_storageElem) {
  // Works only in the changer's devices folder.
  if (!DeleteDeviceFilesInDir(i_changerDataP, i_storageElem, &i_changerDataP->m_changerDevicesDir)) {
    LogMessage("%s: unable to delete the device files for storage element %d.\n", __func__, i_storageElem);
    return false;
  }
  return true;
}

bool RemoveOldDeviceFiles(ChangerData* i_changerDataP) {
  // For each storage element with no media info file, its device files are removed. Example: with
  // 4 elements and files only for 0 and 2, the device files of 1 and 3 are deleted.
  for (UInt16 storageElem = 0; storageElem < i_changerDataP->m_changerStorageElemCount; ++storageElem) {
    FSRef fileRef;
    if (GetFSRefForMediaFile(&i_changerDataP->m_changerMediaDir, storageElem, &fileRef)) continue;
    if (!DeleteDeviceFiles(i_changerDataP, storageElem)) {
      LogMessage("%s: unable to delete device files for storage element %d.\n", __func__, storageElem);
      return false;
    }
  }
  return true;
}
