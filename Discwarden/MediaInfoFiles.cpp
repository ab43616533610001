// The media info files in a changer's "Discs" folder and the media info array built from them.
#include "ChangerInfoFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ChangerDriver.h"
#include "ChangerStore.h"
#include "LogMessage.h"
#include "platform/BSD.h"

// Size of the buffer that receives a file's POSIX path in RemoveFileByRef.
static const size_t k_fileSystemPathSize = 2048;

// ================================================================ media info files

UInt16 DiscTypeCodeForMediaType(const char* i_mediaTypeP) {
  // Maps media-type names to disc type codes. The names are matched exactly, and two of them share
  // a code.
  static const struct {
    const char* m_mediaTypeP;
    UInt16 m_code;
  } k_discTypes[] = {
      {"CD-ROM", 8},   {"CD-R", 9},     {"CD-RW", 10},   {"DVD-ROM", 16},
      {"DVD-R", 17},   {"DVD-RAM", 18}, {"DVD+RW", 18},  {"DVD-RW", 19},
  };
  // A null type, or any name not in the table (for example "cd-rom" in lower case, since strcmp is
  // case-sensitive), gives 0.
  if (i_mediaTypeP == nullptr) return 0;
  for (const auto& discType : k_discTypes)
    if (strcmp(i_mediaTypeP, discType.m_mediaTypeP) == 0) return discType.m_code;
  return 0;
}

// ================================================================ media info files: reading and writing

bool GetMediaFileName(UInt16 i_storageElem, char** o_fileNameP) {
  *o_fileNameP = static_cast<char*>(malloc(12));
  // The caller owns the string and must free it.
  if (*o_fileNameP == nullptr) {
    LogMessage("%s: unable to malloc storage for output string.\n", __func__);
    return false;
  }
  // Twelve bytes fit five digits, ".plist" and the NUL. UInt16 never exceeds 65535, so the name is
  // never cut short; storage element 7 gives "00007.plist".
  snprintf(*o_fileNameP, 12, "%05u.plist", static_cast<unsigned>(i_storageElem));
  return true;
}

// Builds the same "%05u.plist" name in a local buffer and looks it up in the media folder. False
// also covers a record that does not exist (fnfErr), which is not logged, so callers read false as
// "no record file".
bool GetFSRefForMediaFile(const FSRef* i_mediaDirRefP, UInt16 i_storageElem, FSRef* o_fileRefP) {
  char fileName[12];
  snprintf(fileName, sizeof fileName, "%05u.plist", static_cast<unsigned>(i_storageElem));
  CFRef<CFStringRef> nameRef(CreateUTF8String(fileName));
  // A failed string creation is reported as memFullErr, so it is logged like any other error
  // except fnfErr.
  OSErr err = nameRef ? MakeFSRefForName(i_mediaDirRefP, nameRef.get(), o_fileRefP) : static_cast<OSErr>(memFullErr);
  if (err == noErr) return true;
  if (err != fnfErr) LogMessage("%s: unable to make an FSRef (err = %ld).\n", __func__, static_cast<long>(err));
  return false;
}

// True when the slot already has a record file in its changer's media folder.
bool CheckForExistingMediaFiles(MountData* i_mountDataP) {
  FSRef fileRef;
  return GetFSRefForMediaFile(&i_mountDataP->m_changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem,
                              &fileRef);
}

// Three outcomes: no file gives true with a null dictionary; a file that reads gives true with the
// dictionary; a file that exists but cannot be read gives ReadDictionaryFile's false.
bool ReadMediaInfoFile(const FSRef* i_mediaDirRefP, UInt16 i_storageElem, CFMutableDictionaryRef* o_mediaDictRefP) {
  *o_mediaDictRefP = nullptr;
  FSRef fileRef;
  if (!GetFSRefForMediaFile(i_mediaDirRefP, i_storageElem, &fileRef)) return true;
  return ReadDictionaryFile(__func__, &fileRef, k_mediaInfoFileTexts, o_mediaDictRefP);
}

// The heap name from GetMediaFileName is freed whatever the write's result. This path passes false
// as WriteDictionaryFileAside's flag, where ReplaceMediaInfoFile passes true.
bool WriteMediaInfoFile(const FSRef* i_mediaDirRefP, UInt16 i_storageElem, CFPropertyListRef i_propertyListRef) {
  char* fileNameP = nullptr;
  if (!GetMediaFileName(i_storageElem, &fileNameP)) {
    LogMessage("%s: unable to get media file name.\n", __func__);
    return false;
  }
  bool succeeded = WriteDictionaryFileAside(__func__, i_mediaDirRefP, fileNameP, i_propertyListRef, false,
                                            "%s: unable to convert the media info file FSRef to a CFURLRef.\n",
                                            k_mediaInfoFileTexts);
  free(fileNameP);
  return succeeded;
}

// Needs the record to exist already. A missing record is logged with the caller's text, which must
// take exactly one %s, the caller's name.
bool ReplaceMediaInfoFile(const char* i_functionP, const FSRef* i_mediaDirRefP, UInt16 i_storageElem,
                          CFDictionaryRef i_mediaDictRef, LogText<"s"> i_findFailText) {
  FSRef fileRef;
  if (!GetFSRefForMediaFile(i_mediaDirRefP, i_storageElem, &fileRef)) {
    LogMessage(i_findFailText, i_functionP);
    return false;
  }
  char fileName[12];
  snprintf(fileName, sizeof fileName, "%05u.plist", static_cast<unsigned>(i_storageElem));
  if (!WriteDictionaryFileAside(i_functionP, i_mediaDirRefP, fileName, i_mediaDictRef, true,
                                "%s: unable to convert the media info file FSRef to a CFURLRef.\n",
                                k_mediaInfoFileTexts)) {
    LogMessage("%s: unable to write out the new media info file.\n", i_functionP);
    return false;
  }
  return true;
}

// A read, change and write of one string key in the slot's record. A slot without a record gives a
// null dictionary, which fails like an unreadable one, so this never creates a record.
bool SetStrValueInMediaInfoFile(ChangerData* i_changerDataP, UInt16 i_storageElem, const char* i_keyP,
                                const char* i_valueP) {
  CFRef<CFStringRef> keyRef(CreateUTF8String(i_keyP));
  if (!keyRef) {
    LogMessage("%s: unable to create a CFString for the key string.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> valueRef(CreateUTF8String(i_valueP));
  if (!valueRef) {
    LogMessage("%s: unable to create a CFString for the value string.\n", __func__);
    return false;
  }
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!ReadMediaInfoFile(&i_changerDataP->m_changerMediaDir, i_storageElem, mediaDictRef.out()) || !mediaDictRef) {
    LogMessage("%s: unable to read in the media info file.\n", __func__);
    return false;
  }
  // Replaces any value already stored under the key.
  CFDictionarySetValue(mediaDictRef.get(), keyRef.get(), valueRef.get());
  return ReplaceMediaInfoFile(__func__, &i_changerDataP->m_changerMediaDir, i_storageElem, mediaDictRef.get(),
                              "%s: unable to get the FSRef for the media file.\n");
}

// ================================================================ media info files: building a record

bool ComputeDiscType(MountData* i_mountDataP, UInt16* o_discTypeP) {
  *o_discTypeP = 0;
  // A null media type is an error. A type that is set but not in the table succeeds with code 0.
  if (i_mountDataP->m_mediaTypeP == nullptr) {
    LogMessage("%s: media type field is NULL.\n", __func__);
    return false;
  }
  *o_discTypeP = DiscTypeCodeForMediaType(i_mountDataP->m_mediaTypeP);
  return true;
}

bool AddMediaVolTagProperties(MountData* i_mountDataP, CFMutableDictionaryRef io_mediaDictRef) {
  // Both tags must be present before anything is built.
  if (i_mountDataP->m_primaryVolTagP == nullptr || i_mountDataP->m_alternateVolTagP == nullptr) {
    LogMessage("%s: primary or alternate volume tag field is NULL.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> primaryRef(
      CFStringCreateWithCString(kCFAllocatorDefault, i_mountDataP->m_primaryVolTagP, kCFStringEncodingASCII));
  if (!primaryRef) {
    LogMessage("%s: unable to create a CFStringRef for the primary volume tag.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> alternateRef(
      CFStringCreateWithCString(kCFAllocatorDefault, i_mountDataP->m_alternateVolTagP, kCFStringEncodingASCII));
  if (!alternateRef) {
    LogMessage("%s: unable to create a CFStringRef for the alternate volume tag.\n", __func__);
    return false;
  }
  CFRef<CFNumberRef> primarySeqRef(CreateSInt16Number(i_mountDataP->m_primaryVolSeq));
  if (!primarySeqRef) {
    LogMessage("%s: unable to create a CFNumberRef for the primary volume sequence number.\n", __func__);
    return false;
  }
  CFRef<CFNumberRef> alternateSeqRef(CreateSInt16Number(i_mountDataP->m_alternateVolSeq));
  if (!alternateSeqRef) {
    LogMessage("%s: unable to create a CFNumberRef for the alternate volume sequence number.\n", __func__);
    return false;
  }
  // The four keys are set only after all four values exist, so a failure above leaves the
  // dictionary without any tag keys.
  CFDictionarySetValue(io_mediaDictRef, CFSTR("primary volume tag"), primaryRef.get());
  CFDictionarySetValue(io_mediaDictRef, CFSTR("alternate volume tag"), alternateRef.get());
  CFDictionarySetValue(io_mediaDictRef, CFSTR("primary volume sequence number"), primarySeqRef.get());
  CFDictionarySetValue(io_mediaDictRef, CFSTR("alternate volume sequence number"), alternateSeqRef.get());
  return true;
}

// Keys are set as each value is made, so a failure can leave some keys in the dictionary.
// BuildMediaPropertyList then discards that dictionary.
bool AddMediaProperties(MountData* i_mountDataP, CFMutableDictionaryRef io_mediaDictRef) {
  CFRef<CFNumberRef> storageElemRef(CreateSInt16Number(i_mountDataP->m_storageElem));
  if (!storageElemRef) {
    LogMessage("%s: unable to create a CFNumberRef for storage element.\n", __func__);
    return false;
  }
  CFDictionarySetValue(io_mediaDictRef, CFSTR("storage element"), storageElemRef.get());
  CFRef<CFStringRef> mediaTypeRef(CreateUTF8String(i_mountDataP->m_mediaTypeP));
  if (!mediaTypeRef) {
    LogMessage("%s: unable to create a CFStringRef for the disk type.\n", __func__);
    return false;
  }
  CFDictionarySetValue(io_mediaDictRef, CFSTR("media type"), mediaTypeRef.get());
  if (!AddMediaVolTagProperties(i_mountDataP, io_mediaDictRef)) {
    LogMessage("%s: unable to add the media volume tag properties.\n", __func__);
    return false;
  }
  return true;
}

// When o_deviceKeyRefP is given, the caller also receives a new string made from the device's
// mount point name and must release it. It is nulled first, so a failure leaves nothing to
// release.
bool AddDeviceProperties(MountData* /*i_mountDataP*/, DeviceData* i_deviceDataP,
                         CFMutableDictionaryRef io_deviceDictRef, CFStringRef* o_deviceKeyRefP) {
  if (o_deviceKeyRefP != nullptr) *o_deviceKeyRefP = nullptr;
  CFRef<CFStringRef> nameRef(CreateUTF8String(i_deviceDataP->m_deviceNameP));
  if (!nameRef) {
    LogMessage("%s: unable to allocate CFStringRef for 8-bit device name.\n", __func__);
    return false;
  }
  CFRef<CFNumberRef> deviceRef(CreateSInt16Number(i_deviceDataP->m_device));
  if (!deviceRef) {
    LogMessage("%s: unable to allocate NumberRef for device.\n", __func__);
    return false;
  }
  CFDictionarySetValue(io_deviceDictRef, CFSTR("partition name"), nameRef.get());
  CFDictionarySetValue(io_deviceDictRef, CFSTR("partition number"), deviceRef.get());
  if (o_deviceKeyRefP != nullptr) {
    *o_deviceKeyRefP = CreateUTF8String(i_deviceDataP->m_deviceMountPointNameP);
    if (*o_deviceKeyRefP == nullptr) {
      LogMessage("%s: unable to create a CFString for the device file name.\n", __func__);
      return false;
    }
  }
  return true;
}

// The record holds the media keys at the top level, plus a "partitions" dictionary keyed by each
// recorded device's mount point name, each value holding that device's name and number. Any
// failure releases everything built, and *o_mediaDictRefP stays null.
bool BuildMediaPropertyList(MountData* i_mountDataP, CFMutableDictionaryRef* o_mediaDictRefP) {
  *o_mediaDictRefP = nullptr;
  CFRef<CFMutableDictionaryRef> mediaDictRef(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!mediaDictRef) {
    LogMessage("%s: unable to create the property dictionary for the media property list.\n", __func__);
    return false;
  }
  if (!AddMediaProperties(i_mountDataP, mediaDictRef.get())) {
    LogMessage("%s: unable to add media properties to the properties dictionary.\n", __func__);
    return false;
  }
  CFRef<CFMutableDictionaryRef> partitionsRef(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!partitionsRef) {
    LogMessage("%s: unable to create empty dictionary of devices.\n", __func__);
    return false;
  }
  for (DeviceData* deviceDataP = i_mountDataP->m_firstDeviceP; deviceDataP != nullptr;
       deviceDataP = deviceDataP->m_nextP) {
    // Devices that ShouldRecordInfoAboutDevice rejects are left out of "partitions".
    if (!ShouldRecordInfoAboutDevice(i_mountDataP, deviceDataP)) continue;
    CFRef<CFMutableDictionaryRef> deviceDictRef(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!deviceDictRef) {
      LogMessage("%s: unable to create the property dictionary for the device.\n", __func__);
      return false;
    }
    CFRef<CFStringRef> keyRef;
    if (!AddDeviceProperties(i_mountDataP, deviceDataP, deviceDictRef.get(), keyRef.out())) {
      LogMessage("%s: unable to add device properties to the properties dictionary.\n", __func__);
      return false;
    }
    // Two devices with the same mount point name share one key, and the later one replaces the
    // earlier.
    CFDictionarySetValue(partitionsRef.get(), keyRef.get(), deviceDictRef.get());
  }
  CFDictionarySetValue(mediaDictRef.get(), CFSTR("partitions"), partitionsRef.get());
  *o_mediaDictRefP = mediaDictRef.release();
  return true;
}

bool CreateMediaInfoFiles(MountData* i_mountDataP) {
  // A failure to create the device files is only logged; the media record is still built and
  // written.
  if (!CreateMediaDeviceInfoFiles(i_mountDataP)) LogMessage("%s: unable to create media device files.\n", __func__);
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!BuildMediaPropertyList(i_mountDataP, mediaDictRef.out())) {
    LogMessage("%s: unable to build media property list.\n", __func__);
    return false;
  }
  if (!WriteMediaInfoFile(&i_mountDataP->m_changerDataP->m_changerMediaDir, i_mountDataP->m_storageElem,
                          mediaDictRef.get())) {
    LogMessage("%s: unable to create media info files.\n", __func__);
    return false;
  }
  return true;
}

// Answers true whenever the space cannot be measured (no path, or statvfs fails), so only a
// measured shortage refuses the write.
bool StoreHasRoomForNewRecord(ChangerData* i_changerData, UInt16 i_storageElem) {
  char dirPath[k_posixPathSize];
  if (FSRefMakePath(&i_changerData->m_changerMediaDir, reinterpret_cast<UInt8*>(dirPath), sizeof dirPath) != noErr)
    return true;
  struct ::statvfs fileSystem;
  if (bsd::statvfs(dirPath, &fileSystem) != 0) return true;
  // Room for the new record plus the size of any existing regular record file for the slot.
  // Example: a 1500-byte record needs 4096 + 1500 = 5596 bytes; two free 4096-byte blocks give
  // 8192, which is enough.
  unsigned long long needed = 4096;
  FSRef recordRef;
  char recordPath[k_posixPathSize];
  struct stat record;
  if (GetFSRefForMediaFile(&i_changerData->m_changerMediaDir, i_storageElem, &recordRef) &&
      FSRefMakePath(&recordRef, reinterpret_cast<UInt8*>(recordPath), sizeof recordPath) == noErr &&
      bsd::lstat(recordPath, &record) == 0 && S_ISREG(record.st_mode))
    needed += static_cast<unsigned long long>(record.st_size);
  // Both operands are widened before multiplying, so free space past 4 GiB does not wrap.
  return static_cast<unsigned long long>(fileSystem.f_bavail) * fileSystem.f_frsize >= needed;
}

bool SaveMediaInfoForMount(MountData* i_mountDataP) {
  // An existing record is kept as it is: nothing is rewritten and the array is not updated.
  if (CheckForExistingMediaFiles(i_mountDataP)) return true;
  if (!HandleMediaVolTags(i_mountDataP)) {
    LogMessage("%s: unable to handle the media volume tags.\n", __func__);
    return false;
  }
  // The record is written before the array entry is updated, and a failure at any step stops the
  // later ones.
  if (!CreateMediaInfoFiles(i_mountDataP)) {
    LogMessage("%s: unable to create media info file.\n", __func__);
    return false;
  }
  if (!UpdateMountInfoArr(i_mountDataP->m_changerDataP, i_mountDataP->m_storageElem)) {
    LogMessage("%s: unable to update the media information array.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ media info files: item info

bool ConvertMediaFilePropertyListToItemInfoDict(CFDictionaryRef i_mediaDictRef, CFMutableDictionaryRef* o_itemInfoRefP) {
  *o_itemInfoRefP = nullptr;
  // A record marks its slot as holding media and copies the four tag keys. A missing key fails the
  // whole conversion, and the partial dictionary is released.
  CFRef<CFMutableDictionaryRef> itemInfoRef(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!itemInfoRef) {
    LogMessage("%s: unable to create the property dictionary for the item information.\n", __func__);
    return false;
  }
  CFDictionarySetValue(itemInfoRef.get(), CFSTR(k_mediaInStorageElemProp), kCFBooleanTrue);
  // Each row pairs a key in the record file with its item-info key and the message for when it is
  // missing.
  const struct {
    CFStringRef m_fileKeyRef;
    CFStringRef m_itemKeyRef;
    LogText<"s"> m_missingText;
  } k_keys[] = {
      {CFSTR("primary volume tag"), CFSTR(k_primaryVolTagProp),
       "%s: unable to get the primary volume tag from the media info file.\n"},
      {CFSTR("alternate volume tag"), CFSTR(k_alternateVolTagProp),
       "%s: unable to get the alternate volume tag from the media info file.\n"},
      {CFSTR("primary volume sequence number"), CFSTR(k_primaryVolSeqProp),
       "%s: unable to get the primary volume sequence from the media info file.\n"},
      {CFSTR("alternate volume sequence number"), CFSTR(k_alternateVolSeqProp),
       "%s: unable to get the alternate volume sequence from the media info file.\n"},
  };
  for (const auto& key : k_keys) {
    const void* valueRef = CFDictionaryGetValue(i_mediaDictRef, key.m_fileKeyRef);
    if (valueRef == nullptr) {
      LogMessage(key.m_missingText, __func__);
      return false;
    }
    CFDictionarySetValue(itemInfoRef.get(), key.m_itemKeyRef, valueRef);
  }
  *o_itemInfoRefP = itemInfoRef.release();
  return true;
}

// Keeps a damaged record for inspection under another name, so that the slot reads as unknown
// and is identified again.
static void SetDamagedMediaInfoFileAside(const FSRef* i_mediaDirRefP, UInt16 i_storageElem) {
  // Storage element 12's "00012.plist" becomes "00012.plist.damaged"; rename replaces any earlier
  // damaged copy for the same slot. A failed rename is logged and the record stays where it is.
  char dirPath[k_posixPathSize];
  if (FSRefMakePath(i_mediaDirRefP, reinterpret_cast<UInt8*>(dirPath), sizeof dirPath) != noErr) {
    LogMessage("%s: unable to get the path of the media directory.\n", __func__);
    return;
  }
  char path[k_posixPathSize + 32];
  char damagedPath[k_posixPathSize + 32];
  snprintf(path, sizeof path, "%s/%05u.plist", dirPath, static_cast<unsigned>(i_storageElem));
  snprintf(damagedPath, sizeof damagedPath, "%s/%05u.plist.damaged", dirPath, static_cast<unsigned>(i_storageElem));
  if (bsd::rename(path, damagedPath) != 0) {
    LogMessage("%s: unable to set aside the media info file of storage element %d (err = %ld).\n", __func__,
               i_storageElem, static_cast<long>(errno));
    return;
  }
  LogMessage("%s: set aside the damaged media info file of storage element %d as \"%05u.plist.damaged\".\n",
             __func__, i_storageElem, static_cast<unsigned>(i_storageElem));
}

// Always returns true. A null *o_itemInfoRefP means the slot has no usable record: none exists,
// the file cannot be read, or a key is missing; the last two are also set aside.
bool GetMediaInfo(const FSRef* i_mediaDirRefP, UInt16 i_storageElem, CFMutableDictionaryRef* o_itemInfoRefP) {
  *o_itemInfoRefP = nullptr;
  CFRef<CFMutableDictionaryRef> mediaDictRef;
  if (!ReadMediaInfoFile(i_mediaDirRefP, i_storageElem, mediaDictRef.out())) {
    // An unreadable record counts as none: the slot is identified again.
    LogMessage("%s: unable to read media info file.\n", __func__);
    SetDamagedMediaInfoFileAside(i_mediaDirRefP, i_storageElem);
    return true;
  }
  // No file is not damage: the slot simply reads as having no record.
  if (!mediaDictRef) return true;
  if (!ConvertMediaFilePropertyListToItemInfoDict(mediaDictRef.get(), o_itemInfoRefP)) {
    LogMessage("%s: unable to convert the CFPropertyList to a item information dictionary.\n", __func__);
    SetDamagedMediaInfoFileAside(i_mediaDirRefP, i_storageElem);
    return true;
  }
  return true;
}

// Gives an empty slot the same five keys a real record yields, set to false, empty tags and zero
// sequence numbers, so readers find every key in each entry.
bool MakeEmptyMediaInfo(CFMutableDictionaryRef* o_itemInfoRefP) {
  *o_itemInfoRefP = nullptr;
  CFRef<CFMutableDictionaryRef> itemInfoRef(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!itemInfoRef) {
    LogMessage("%s: unable to create the property dictionary for the empty element item information.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> emptyRef(CreateUTF8String(""));
  if (!emptyRef) {
    LogMessage("%s: unable to allocate a CFString for the empty string.\n", __func__);
    return false;
  }
  CFRef<CFNumberRef> zeroRef(CreateSInt16Number(0));
  if (!zeroRef) {
    LogMessage("%s: unable to allocate a CFNumber for the zero value.\n", __func__);
    return false;
  }
  CFDictionarySetValue(itemInfoRef.get(), CFSTR(k_mediaInStorageElemProp), kCFBooleanFalse);
  CFDictionarySetValue(itemInfoRef.get(), CFSTR(k_primaryVolTagProp), emptyRef.get());
  CFDictionarySetValue(itemInfoRef.get(), CFSTR(k_alternateVolTagProp), emptyRef.get());
  CFDictionarySetValue(itemInfoRef.get(), CFSTR(k_primaryVolSeqProp), zeroRef.get());
  CFDictionarySetValue(itemInfoRef.get(), CFSTR(k_alternateVolSeqProp), zeroRef.get());
  *o_itemInfoRefP = itemInfoRef.release();
  return true;
}

// Puts the newly built array in place of the old one. Only whole arrays (or those a failure cut
// short) are published: another thread may rebuild at the same time, and each frees the other's.
static void InstallMediaInfoArray(ChangerData* i_changerDataP, CFMutableArrayRef i_mediaInfoArr) {
  // The swap happens under g_mediaInfoArrMutex, and the old array is released after the lock is
  // dropped, so CFRelease never runs while the mutex is held.
  CFMutableArrayRef oldArr = nullptr;
  {
    platform::MutexLock lock(g_mediaInfoArrMutex);
    oldArr = i_changerDataP->m_mediaInfoArr;
    i_changerDataP->m_mediaInfoArr = i_mediaInfoArr;
  }
  if (oldArr != nullptr) CFRelease(oldArr);
}

// Reads one entry per storage element into a new array and installs it in place of the old one. If
// the array cannot be created, null is installed, so the stale array is dropped.
bool BuildMediaInfoArray(ChangerData* i_changerDataP) {
  UInt16 storageElemCount = i_changerDataP->m_changerStorageElemCount;
  CFMutableArrayRef mediaInfoArr = CFArrayCreateMutable(kCFAllocatorDefault, storageElemCount, &kCFTypeArrayCallBacks);
  if (mediaInfoArr == nullptr) {
    InstallMediaInfoArray(i_changerDataP, nullptr);
    LogMessage("%s: unable to create empty array of media info records.\n", __func__);
    return false;
  }
  // The files are read before the array is published; a failure part-way publishes the entries
  // before it.
  bool succeeded = true;
  for (UInt16 storageElem = 0; storageElem < storageElemCount; ++storageElem) {
    CFRef<CFMutableDictionaryRef> itemInfoRef;
    if (!GetMediaInfo(&i_changerDataP->m_changerMediaDir, storageElem, itemInfoRef.out())) {
      LogMessage("%s: unable to read in the contents of the media info file for storage element number %d.\n",
                 __func__, storageElem);
      succeeded = false;
      break;
    }
    if (!itemInfoRef && !MakeEmptyMediaInfo(itemInfoRef.out())) {
      LogMessage("%s: unable to make an empty media info.\n", __func__);
      succeeded = false;
      break;
    }
    // The index equals the storage element number (element 3's entry is at index 3), which
    // UpdateMountInfoArr relies on when it replaces a slot.
    CFArrayAppendValue(mediaInfoArr, itemInfoRef.get());
  }
  // Installed even when the loop stopped early; HasWholeMediaInfoArray and UpdateMountInfoArr's
  // bounds check then detect the short array.
  InstallMediaInfoArray(i_changerDataP, mediaInfoArr);
  return succeeded;
}

// A changer with 20 slots needs at least 20 entries; a null array, or one cut short by a failed
// build, answers false.
bool HasWholeMediaInfoArray(ChangerData* i_changerDataP) {
  platform::MutexLock lock(g_mediaInfoArrMutex);
  CFArrayRef mediaInfoArr = i_changerDataP->m_mediaInfoArr;
  return mediaInfoArr != nullptr && CFArrayGetCount(mediaInfoArr) >= i_changerDataP->m_changerStorageElemCount;
}

bool UpdateMountInfoArr(ChangerData* i_changerDataP, UInt16 i_storageElem) {
  bool haveProperty = false;
  // The entry is fetched before the mutex is taken, so the lock is not held during that call.
  // haveProperty tells a failed fetch apart from a missing entry.
  CFRef<CFDictionaryRef> entryRef(CopyStorageElemInfoEntry(i_changerDataP, i_storageElem, &haveProperty));
  if (!haveProperty) {
    LogMessage("%s: unable to get the media info array from the robotics service.\n", __func__);
    return false;
  }
  if (!entryRef) {
    LogMessage("%s: unable to get media info array element %d.\n", __func__, i_storageElem);
    return false;
  }
  platform::MutexLock lock(g_mediaInfoArrMutex);
  CFMutableArrayRef mediaInfoArr = i_changerDataP->m_mediaInfoArr;
  // An array left short by a failed build has no place for this slot yet.
  if (mediaInfoArr == nullptr || i_storageElem >= CFArrayGetCount(mediaInfoArr)) {
    LogMessage("%s: media info array holds no entry for storage element %d.\n", __func__, i_storageElem);
    return false;
  }
  // kCFTypeArrayCallBacks retain the new entry and release the one it replaces.
  CFArraySetValueAtIndex(mediaInfoArr, i_storageElem, entryRef.get());
  return true;
}

// ================================================================ media info files: counting and removal

bool CountEmptyStorageElements(ChangerData* i_changerDataP) {
  // Always returns true. Every failure is logged and leaves the previous empty-slot count
  // unchanged.
  CFRef<CFTypeRef> loadedRef(CopyRoboticsProperty(i_changerDataP, CFSTR(k_loadedStorageElemCountProp)));
  if (!loadedRef) {
    LogMessage("%s: unable to get the count of loaded storage elements from the robotics service.\n", __func__);
    return true;
  }
  UInt16 loadedCount = 0;
  UInt16 storageElemCount = i_changerDataP->m_changerStorageElemCount;
  // More discs than slots is no count at all: the difference would wrap.
  if (!GetDriverUInt16(loadedRef.get(), &loadedCount) || loadedCount > storageElemCount) {
    LogMessage("%s: unable to get the count of loaded storage elements.\n", __func__);
    return true;
  }
  // Example: 20 slots with 15 loaded give 5 empty. A reported 25 is refused above, because 20 - 25
  // in UInt16 would wrap to 65531.
  i_changerDataP->m_changerEmptyStorageElemCount = static_cast<UInt16>(storageElemCount - loadedCount);
  return true;
}

// Turns the FSRef into a URL, then into a POSIX path, and removes that path. Each failure is
// logged under the caller's name.
bool RemoveFileByRef(const char* i_functionP, const FSRef* i_fileRefP) {
  CFRef<CFURLRef> urlRef(CFURLCreateFromFSRef(kCFAllocatorDefault, i_fileRefP));
  if (!urlRef) {
    LogMessage("%s: unable to convert the device file FSRef to a CFURLRef.\n", i_functionP);
    return false;
  }
  char path[k_fileSystemPathSize];
  if (!CFURLGetFileSystemRepresentation(urlRef.get(), true, reinterpret_cast<UInt8*>(path), sizeof path)) {
    LogMessage("%s: unable to get the file system representation for the device file CFURL.\n", i_functionP);
    return false;
  }
  if (bsd::remove(path) != 0) {
    LogMessage("%s: unable to remove( \"%s\" ) (err = %ld).\n", i_functionP, path, static_cast<long>(errno));
    return false;
  }
  return true;
}

bool DeleteMediaFiles(ChangerData* i_changerDataP, UInt16 i_storageElem) {
  FSRef fileRef;
  // A slot without a record file skips the removal and goes on to its device files. Only a record
  // that exists and cannot be removed fails here.
  if (GetFSRefForMediaFile(&i_changerDataP->m_changerMediaDir, i_storageElem, &fileRef) &&
      !RemoveFileByRef(__func__, &fileRef))
    return false;
  if (!DeleteDeviceFiles(i_changerDataP, i_storageElem)) {
    LogMessage("%s: unable to delete device files for storage element %d.\n", __func__, i_storageElem);
    return false;
  }
  return true;
}

// Walks the active probe array, then the passive one; a null array counts as empty. Each listed
// storage element's files are deleted. A bad entry returns false, while a failed deletion ends the
// walk with true.
bool RemoveOldMediaInfoFiles(ChangerData* i_changerDataP) {
  const struct {
    CFArrayRef m_probeArr;
    LogText<"s d"> m_missingText;
  } k_probeArrays[] = {
      {i_changerDataP->m_storageElemsToActiveProbeArr,
       "%s: unable to get CFNumber stored at index %d of active probe array.\n"},
      {i_changerDataP->m_storageElemsToPassiveProbeArr, "%s: unable to get CFNumber stored at index %d.\n"},
  };
  for (const auto& probe : k_probeArrays) {
    CFIndex count = probe.m_probeArr != nullptr ? CFArrayGetCount(probe.m_probeArr) : 0;
    for (CFIndex i = 0; i < count; ++i) {
      CFTypeRef storageElemRef = CFArrayGetValueAtIndex(probe.m_probeArr, i);
      if (storageElemRef == nullptr) {
        LogMessage(probe.m_missingText, __func__, static_cast<int>(i));
        return false;
      }
      UInt16 storageElem = 0;
      if (!GetDriverUInt16(storageElemRef, &storageElem)) {
        LogMessage("%s: unable to get the value of the CFNumber stored at index %d.\n", __func__, static_cast<int>(i));
        return false;
      }
      // The slots after a failing one are left for the next scan.
      if (!DeleteMediaFiles(i_changerDataP, storageElem)) return true;
    }
  }
  return true;
}

