// The changer pop-up's order and the disc rows, read from the changer's media info files, which
// the daemon writes and the pane only reads; and the table's data source.
#include "DiskList.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ShelvonXPref.h"
#include "platform/SysRoot.h"

using appkit::NSLog;

// Builds a log label by string-literal concatenation, so the argument must be a literal:
// DATA_SOURCE_METHOD("foo") becomes "-[TavrinSHX_DiskListDataSource foo]".
#define DATA_SOURCE_METHOD(name) "-[TavrinSHX_DiskListDataSource " name "]"

namespace {

// The separator between a device file name's display part and its identifier.
constexpr char k_deviceNameSeparator = 1;

// False for a null value, a value that is not a CFNumber, or when CFNumberGetValue reports that
// the number cannot be represented exactly in i_type. Callers therefore treat an out-of-range
// number as missing rather than as a truncated one.
bool GetNumber(CFTypeRef i_valueRef, CFNumberType i_type, void* o_valueP) {
  return i_valueRef != nullptr && CFGetTypeID(i_valueRef) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(i_valueRef), i_type, o_valueP);
}

// The key is built from the C string for each lookup. The result follows the Get rule and is not
// retained, so it lives only as long as i_dictRef. This version does not test i_dictRef for null,
// so callers pass a real dictionary.
CFTypeRef DictValue(CFDictionaryRef i_dictRef, const char* i_keyP) {
  CFRef<CFStringRef> keyRef(CFStringCreateWithCString(kCFAllocatorDefault, i_keyP, kCFStringEncodingUTF8));
  return keyRef ? CFDictionaryGetValue(i_dictRef, keyRef.get()) : nullptr;
}

}  // namespace

// Each call is one step of a selection by GUID. It scans the whole array and keeps the smallest
// GUID strictly above *io_previousGUIDP. With GUIDs 7, 3 and 9 and a start of 0, successive calls
// yield 3, then 7, then 9, then a null dictionary with true. A GUID equal to the previous one is
// skipped, so two dictionaries sharing a GUID give one result.
bool GetNextChangerNumber(CFArrayRef i_changerArrRef, UInt64* io_previousGUIDP, CFDictionaryRef* o_changerDictRefP) {
  *o_changerDictRefP = nullptr;
  // A null array acts as an empty one: nothing is found, and the call succeeds with a null
  // dictionary.
  CFIndex count = i_changerArrRef ? CFArrayGetCount(i_changerArrRef) : 0;
  bool found = false;
  UInt64 best = 0;
  CFDictionaryRef bestDictRef = nullptr;
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef itemRef = CFArrayGetValueAtIndex(i_changerArrRef, i);
    // One malformed entry fails the whole call, even when a valid candidate was already seen.
    if (itemRef == nullptr || CFGetTypeID(itemRef) != CFDictionaryGetTypeID()) {
      NSLog("%s: unable to get the changer dictionary for changer %ld.\n", __func__, static_cast<long>(i));
      return false;
    }
    CFDictionaryRef dictRef = static_cast<CFDictionaryRef>(itemRef);
    CFTypeRef guidRef = DictValue(dictRef, "Changer GUID");
    if (guidRef == nullptr) {
      NSLog("%s: unable to get the changer's GUID.\n", __func__);
      return false;
    }
    SInt64 signedGUID = 0;
    if (!GetNumber(guidRef, kCFNumberSInt64Type, &signedGUID)) {
      NSLog("%s: unable to get the GUID as a UInt64.\n", __func__);
      return false;
    }
    // The bits are reinterpreted, not converted: a stored -1 becomes 0xFFFFFFFFFFFFFFFF and sorts
    // after every non-negative GUID.
    UInt64 guid = static_cast<UInt64>(signedGUID);
    // Ties never replace the current best, so among equal GUIDs the first in array order wins.
    if (guid > *io_previousGUIDP && (!found || guid < best)) {
      found = true;
      best = guid;
      bestDictRef = dictRef;
    }
  }
  // *io_previousGUIDP moves only when something was found. The caller detects the end by the null
  // dictionary, not by the GUID.
  if (found) {
    *io_previousGUIDP = best;
    *o_changerDictRefP = bestDictRef;
  }
  return true;
}

// The 12-byte buffer holds the longest possible name, "65535.plist" (11 characters plus the
// terminator). The caller releases it with free().
bool GetMediaFileName(UInt16 i_storageElem, char** o_nameP) {
  *o_nameP = nullptr;
  constexpr size_t k_nameSize = 12;
  char* nameP = static_cast<char*>(malloc(k_nameSize));
  if (nameP == nullptr) {
    NSLog("%s: unable to malloc storage for output string.\n", __func__);
    return false;
  }
  // %05u zero-pads to five digits, so slot 7 gives "00007.plist". Because a UInt16 never exceeds
  // five digits, the name is never cut short.
  snprintf(nameP, k_nameSize, "%05u.plist", static_cast<unsigned>(i_storageElem));
  *o_nameP = nameP;
  return true;
}

// The name is converted to UTF-16 because FSMakeFSRefUnicode takes UniChar input. An FSRef can
// only name an existing object, so a missing file comes back as fnfErr.
bool MakeMediaFileFSRef(const FSRef* i_mediaDirRefP, UInt16 i_storageElem, FSRef* o_fileRefP) {
  char* nameP = nullptr;
  if (!GetMediaFileName(i_storageElem, &nameP)) {
    NSLog("%s: unable to get media file name.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> nameRef(CFStringCreateWithCString(kCFAllocatorDefault, nameP, kCFStringEncodingUTF8));
  // The C string is freed as soon as the CFString holds its own copy, so no early return below can
  // leak it.
  free(nameP);
  if (!nameRef) {
    NSLog("%s: unable to create a CFString from the media file name.\n", __func__);
    return false;
  }
  CFIndex length = CFStringGetLength(nameRef.get());
  std::vector<UniChar> chars(static_cast<size_t>(length));
  CFStringGetCharacters(nameRef.get(), CFRangeMake(0, length), chars.data());
  OSErr err = FSMakeFSRefUnicode(i_mediaDirRefP, static_cast<UniCharCount>(length), chars.data(),
                                 kTextEncodingUnicodeDefault, o_fileRefP);
  // A missing file is the normal case of an empty slot, so it fails without a log line.
  if (err == fnfErr) return false;
  if (err != noErr) {
    NSLog("%s: unable to make an FSRef (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  return true;
}

// The mount-point name must fit a 600-byte buffer as UTF-8, or the call fails. The result follows
// the Create rule, so the caller owns *o_displayNameRefP.
bool ComputeNameInFileSystemStr(CFStringRef i_mountPointNameRef, CFStringRef* o_displayNameRefP) {
  *o_displayNameRefP = nullptr;
  char buffer[600];
  if (i_mountPointNameRef == nullptr ||
      !CFStringGetCString(i_mountPointNameRef, buffer, sizeof buffer, kCFStringEncodingUTF8)) {
    NSLog("%s: unable to get mount point string in UTF-8 encoding.\n", __func__);
    return false;
  }
  // strrchr takes the last separator, so a display part that itself contains byte 1 keeps
  // everything before the final one. For "Photos", byte 1, "A7", the result is "Photos".
  char* separatorP = strrchr(buffer, k_deviceNameSeparator);
  if (separatorP == nullptr) {
    NSLog("%s: unable to find device name separator char in mount point string.\n", __func__);
    return false;
  }
  *separatorP = '\0';
  *o_displayNameRefP = CFStringCreateWithCString(kCFAllocatorDefault, buffer, kCFStringEncodingUTF8);
  if (*o_displayNameRefP == nullptr) {
    NSLog("%s: unable to create a C string from the file system name.\n", __func__);
    return false;
  }
  return true;
}

// Appends one row per entry of the "partitions" dictionary. All rows from one file share the same
// slot number and media type. An empty partitions dictionary appends nothing and succeeds. A
// failure partway through leaves the rows already appended in the array.
bool AppendMediaProperties(CFMutableArrayRef io_diskListArrRef, CFDictionaryRef i_mediaInfoDictRef) {
  if (i_mediaInfoDictRef == nullptr || CFGetTypeID(i_mediaInfoDictRef) != CFDictionaryGetTypeID()) {
    NSLog("%s: unable to get the storage element property.\n", __func__);
    return false;
  }
  CFTypeRef storageElemRef = DictValue(i_mediaInfoDictRef, "storage element");
  if (storageElemRef == nullptr) {
    NSLog("%s: unable to get the storage element property.\n", __func__);
    return false;
  }
  UInt16 storageElem = 0;
  if (!GetNumber(storageElemRef, kCFNumberSInt16Type, &storageElem)) {
    NSLog("%s: unable to get storage element as an integer.\n", __func__);
    return false;
  }
  // Slot 65535 would wrap to 0 as users count; the daemon never has that many slots.
  SInt32 shownStorageElem = static_cast<SInt32>(storageElem) + 1;
  // The 1-based slot number is created once and shared by every row of this slot. Each row retains
  // it through the dictionary callbacks.
  CFRef<CFNumberRef> shownRef(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &shownStorageElem));
  if (!shownRef) {
    NSLog("%s: unable to allocate non-zero-indexed storage element CFNumber.\n", __func__);
    return false;
  }
  CFTypeRef mediaTypeRef = DictValue(i_mediaInfoDictRef, "media type");
  if (mediaTypeRef == nullptr || CFGetTypeID(mediaTypeRef) != CFStringGetTypeID()) {
    NSLog("%s: unable to get the media type property.\n", __func__);
    return false;
  }
  CFTypeRef partitionsRef = DictValue(i_mediaInfoDictRef, "partitions");
  if (partitionsRef == nullptr || CFGetTypeID(partitionsRef) != CFDictionaryGetTypeID()) {
    NSLog("%s: unable to get the devices dictionary.\n", __func__);
    return false;
  }
  CFDictionaryRef partitionsDictRef = static_cast<CFDictionaryRef>(partitionsRef);
  CFIndex count = CFDictionaryGetCount(partitionsDictRef);
  // CFDictionaryGetKeysAndValues fills the two arrays in matching order. That order is
  // unspecified, so the rows of one slot come in no defined order.
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(partitionsDictRef, keys.data(), values.data());
  for (CFIndex i = 0; i < count; ++i) {
    CFRef<CFMutableDictionaryRef> rowRef(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                   &kCFTypeDictionaryValueCallBacks));
    if (!rowRef) {
      NSLog("%s: unable to create an empty media property dictionary.\n", __func__);
      return false;
    }
    // The key is a mount-point file name and the value a per-partition dictionary. Both are
    // checked for type before use.
    CFTypeRef keyRef = static_cast<CFTypeRef>(keys[static_cast<size_t>(i)]);
    CFTypeRef deviceRef = static_cast<CFTypeRef>(values[static_cast<size_t>(i)]);
    CFTypeRef deviceNameRef = nullptr;
    // A value that is not a dictionary leaves deviceNameRef null, and the test below then rejects
    // it.
    if (deviceRef != nullptr && CFGetTypeID(deviceRef) == CFDictionaryGetTypeID())
      deviceNameRef = DictValue(static_cast<CFDictionaryRef>(deviceRef), "partition name");
    if (deviceNameRef == nullptr || CFGetTypeID(deviceNameRef) != CFStringGetTypeID()) {
      NSLog("%s: unable to get the device name string.\n", __func__);
      return false;
    }
    CFRef<CFStringRef> volumeTagRef;
    // The key must be a string that contains the separator. Otherwise the whole slot fails.
    if (CFGetTypeID(keyRef) != CFStringGetTypeID() ||
        !ComputeNameInFileSystemStr(static_cast<CFStringRef>(keyRef), volumeTagRef.out())) {
      NSLog("%s: unable to compute the name in file system.\n", __func__);
      return false;
    }
    // The cast is valid here because a non-null deviceNameRef could only come from a dictionary
    // deviceRef.
    CFTypeRef deviceNumberRef = DictValue(static_cast<CFDictionaryRef>(deviceRef), "partition number");
    if (deviceNumberRef == nullptr || CFGetTypeID(deviceNumberRef) != CFNumberGetTypeID()) {
      NSLog("%s: unable to get the device number.\n", __func__);
      return false;
    }
    // The row keys double as the table's column identifiers, so objectValueForTableColumn can look
    // a cell up by its column id.
    CFDictionarySetValue(rowRef.get(), CFSTR(k_rowDeviceNameKey), deviceNameRef);
    CFDictionarySetValue(rowRef.get(), CFSTR(k_rowVolumeTagKey), volumeTagRef.get());
    CFDictionarySetValue(rowRef.get(), CFSTR(k_rowStorageElemKey), shownRef.get());
    CFDictionarySetValue(rowRef.get(), CFSTR(k_rowMediaTypeKey), mediaTypeRef);
    CFDictionarySetValue(rowRef.get(), CFSTR(k_rowDeviceNumberKey), deviceNumberRef);
    // The array retains the row. The CFRef drops the local reference at the end of each iteration.
    CFArrayAppendValue(io_diskListArrRef, rowRef.get());
  }
  return true;
}

// Any false from MakeMediaFileFSRef, including its logged errors and not only a missing file,
// counts as an empty slot and succeeds with no rows.
bool ReadMediaInfoFile(CFMutableArrayRef io_diskListArrRef, const FSRef* i_mediaDirRefP, UInt16 i_storageElem) {
  FSRef fileRef;
  if (!MakeMediaFileFSRef(i_mediaDirRefP, i_storageElem, &fileRef)) return true;
  CFRef<CFURLRef> urlRef(CFURLCreateFromFSRef(kCFAllocatorDefault, &fileRef));
  if (!urlRef) {
    NSLog("%s: unable to convert the media info file FSRef to a CFURLRef.\n", __func__);
    return false;
  }
  // The stream is only created here. It is opened after the type check below, so nothing is read
  // from a file that fails that check.
  CFRef<CFReadStreamRef> streamRef(CFReadStreamCreateWithFile(kCFAllocatorDefault, urlRef.get()));
  if (!streamRef) {
    NSLog("%s: unable to create a read stream for the media info file.\n", __func__);
    return false;
  }
  // The Discs folder is writable by group "admin": whatever else is planted there (a FIFO that
  // would hold the pane, a link to another file) is not read.
  UInt8 path[2048];
  struct stat st {};
  // lstat, unlike stat, reports a symbolic link as itself, so S_ISREG rejects links as well as
  // FIFOs. The || chain stops at the first failing step, so the stream is opened only after the
  // path and type checks pass.
  if (FSRefMakePath(&fileRef, path, sizeof path) != noErr ||
      ::lstat(platform::MacToHost(reinterpret_cast<const char*>(path)).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !CFReadStreamOpen(streamRef.get())) {
    NSLog("%s: unable to open the read stream for the media info file.\n", __func__);
    return false;
  }
  // The format is an output of the parse; the initial value is overwritten.
  CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0;
  CFRef<CFStringRef> errorRef;
  // A length of 0 reads to the end of the stream. errorRef receives an owned message on failure,
  // and the CFRef releases it.
  CFRef<CFPropertyListRef> plistRef(CFPropertyListCreateFromStream(kCFAllocatorDefault, streamRef.get(), 0,
                                                                   kCFPropertyListImmutable, &format, errorRef.out()));
  // The stream is closed whether or not parsing succeeded.
  CFReadStreamClose(streamRef.get());
  if (!plistRef) {
    NSLog("%s: unable to create the CFPropertyList from the read stream.\n", __func__);
    return false;
  }
  // The top level of the file must be a dictionary.
  if (CFGetTypeID(plistRef.get()) != CFDictionaryGetTypeID() ||
      !AppendMediaProperties(io_diskListArrRef, static_cast<CFDictionaryRef>(plistRef.get()))) {
    NSLog("%s: unable to append media properties for storage element %d.\n", __func__, static_cast<int>(i_storageElem));
    return false;
  }
  return true;
}

// The array is built locally and handed over only on success, through release(). On every failure
// path the CFRef frees it and *o_diskListArrRefP stays null. Rows come in ascending slot order.
bool GetChangerDiskListArr(CFDictionaryRef i_changerDictRef, CFMutableArrayRef* o_diskListArrRefP) {
  *o_diskListArrRefP = nullptr;
  CFRef<CFMutableArrayRef> arrRef(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!arrRef) {
    NSLog("%s: unable to allocate the array for the changer disk list.\n", __func__);
    return false;
  }
  CFTypeRef dirRef = DictValue(i_changerDictRef, "Changer Media Directory Path");
  if (dirRef == nullptr || CFGetTypeID(dirRef) != CFStringGetTypeID()) {
    NSLog("%s: unable to get the changer media directory property.\n", __func__);
    return false;
  }
  char dirPath[2048];
  if (!CFStringGetCString(static_cast<CFStringRef>(dirRef), dirPath, sizeof dirPath, kCFStringEncodingUTF8)) {
    NSLog("%s: unable to get the changer media directory as a C string.\n", __func__);
    return false;
  }
  FSRef dirFSRef;
  // FSPathMakeRef needs the directory to exist, so a missing media directory fails the whole list.
  OSStatus err = FSPathMakeRef(reinterpret_cast<const UInt8*>(dirPath), &dirFSRef, nullptr);
  if (err != noErr) {
    NSLog("%s: unable to make a FSRef from the changer media directory path (err = %ld).\n", __func__,
          static_cast<long>(err));
    return false;
  }
  CFTypeRef countRef = DictValue(i_changerDictRef, "Number Of Storage Elements");
  if (countRef == nullptr) {
    NSLog("%s: unable to get the count of storage elements property.\n", __func__);
    return false;
  }
  UInt16 count = 0;
  SInt32 wideCount = 0;
  // A negative count is as unusable as one that does not fit.
  if (!GetNumber(countRef, kCFNumberSInt32Type, &wideCount) || wideCount < 0 || wideCount > 0xFFFF) {
    NSLog("%s: unable to get the storage element count as a UInt16.\n", __func__);
    return false;
  }
  count = static_cast<UInt16>(wideCount);
  // Slots are numbered from 0, so a count of 3 reads 00000.plist to 00002.plist. A count of 0
  // yields an empty array and true. The cast is in range because storageElem < count <= 0xFFFF.
  for (UInt32 storageElem = 0; storageElem < count; ++storageElem) {
    // One unreadable or malformed file aborts the whole list, not just its slot.
    if (!ReadMediaInfoFile(arrRef.get(), &dirFSRef, static_cast<UInt16>(storageElem))) {
      NSLog("%s: unable to read in media info file for storage element %d.\n", __func__, static_cast<int>(storageElem));
      return false;
    }
  }
  *o_diskListArrRefP = arrRef.release();
  return true;
}

// ---------------------------------------------------------------- data source

int TavrinSHX_DiskListDataSource::numberOfRowsInTableView(appkit::NSTableView*) {
  // The controller's current array is fetched on every call, so after each reload the table shows
  // the new rows. Without a pane or an array, the table has 0 rows.
  CFArrayRef rowsRef = m_prefPaneP ? m_prefPaneP->GetSelectedChangerDiskListArr() : nullptr;
  return rowsRef ? static_cast<int>(CFArrayGetCount(rowsRef)) : 0;
}

// The column identifier is used directly as the row key, and a missing key gives a null cell. The
// bounds check keeps CFArrayGetValueAtIndex within the array.
CFTypeRef TavrinSHX_DiskListDataSource::objectValueForTableColumn(appkit::NSTableView*, const std::string& i_columnId,
                                                                  int i_row) {
  CFArrayRef rowsRef = m_prefPaneP ? m_prefPaneP->GetSelectedChangerDiskListArr() : nullptr;
  if (rowsRef == nullptr || i_row < 0 || i_row >= CFArrayGetCount(rowsRef)) {
    NSLog("%s: unable to get media dictionary.\n", DATA_SOURCE_METHOD("tableView:objectValueForTableColumn:row:"));
    return nullptr;
  }
  CFDictionaryRef rowRef = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(rowsRef, i_row));
  return DictValue(rowRef, i_columnId.c_str());
}

// With no selection, all five disc buttons are disabled. With a selection, Unload and Mount are
// enabled. Identify needs every selected row to be "UNKNOWN", and Format and Maintenance need
// every one to be "DVD-RAM", so a mixed selection disables those three.
void TavrinSHX_DiskListDataSource::tableViewSelectionDidChange(appkit::NSTableView*) {
  bool any = m_diskListP != nullptr && !m_diskListP->selectedRowIndexes().empty();
  if (!any) {
    for (QWidget* buttonP : {m_unloadDiscButtonP, m_mountDiscOnDesktopButtonP, m_identifyDiscButtonP,
                             m_formatDiscButtonP, m_discMaintenanceButtonP})
      if (buttonP) buttonP->setEnabled(false);
    return;
  }
  if (m_unloadDiscButtonP) m_unloadDiscButtonP->setEnabled(true);
  if (m_mountDiscOnDesktopButtonP) m_mountDiscOnDesktopButtonP->setEnabled(true);
  if (m_identifyDiscButtonP) m_identifyDiscButtonP->setEnabled(checkForSelectedUnidentifiedMedia());
  bool writable = checkForSelectedWritableMedia();
  if (m_formatDiscButtonP) m_formatDiscButtonP->setEnabled(writable);
  if (m_discMaintenanceButtonP) m_discMaintenanceButtonP->setEnabled(writable);
}

// The loop does not run for an empty selection, which then yields true. A selected row past the
// end of the current array, which the refresh can shorten, counts as a mismatch.
bool TavrinSHX_DiskListDataSource::EverySelectedRowHasMediaType(const char* i_methodP, CFStringRef i_mediaTypeRef) {
  CFArrayRef rowsRef = m_prefPaneP ? m_prefPaneP->GetSelectedChangerDiskListArr() : nullptr;
  if (m_diskListP == nullptr || rowsRef == nullptr) {
    NSLog("%s: selected row enumerator is NULL.\n", i_methodP);
    return false;
  }
  for (int row : m_diskListP->selectedRowIndexes()) {
    if (row >= CFArrayGetCount(rowsRef)) return false;
    CFDictionaryRef rowRef = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(rowsRef, row));
    CFTypeRef typeRef = CFDictionaryGetValue(rowRef, CFSTR(k_rowMediaTypeKey));
    // CFEqual compares string contents, so a row matches by value, not by pointer.
    if (typeRef == nullptr || !CFEqual(typeRef, i_mediaTypeRef)) return false;
  }
  return true;
}

bool TavrinSHX_DiskListDataSource::checkForSelectedUnidentifiedMedia() {
  return EverySelectedRowHasMediaType(DATA_SOURCE_METHOD("checkForSelectedUnidentifiedMedia"), CFSTR(k_unknownMediaType));
}

bool TavrinSHX_DiskListDataSource::checkForSelectedWritableMedia() {
  return EverySelectedRowHasMediaType(DATA_SOURCE_METHOD("checkForSelectedWritableMedia"), CFSTR(k_writableMediaType));
}
