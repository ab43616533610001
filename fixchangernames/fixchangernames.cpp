// fixchangernames: converts the device mount-point file names of every changer directory from
// the earlier form (24 identifier digits, '#', display name) to the current one (display name,
// the separator U+0001, identifier), in "Root" and in the "partitions" keys of the media info
// files, and deletes the CNID database files of each changer it converted, so that the daemon
// starts a new database. It logs to the system log and always exits with status 0. Arguments
// are ignored, except -h/--help and --version, which do nothing else.
#include <stdlib.h>
#include <string.h>

#include "ChangerInfoFiles.h"
#include "LogMessage.h"
#include "platform/CFPropertyList.h"
#include "platform/CFRef.h"
#include "platform/NoArgumentsCommandLine.h"
#include "platform/Carbon.h"
#include "platform/CoreFoundation.h"

// Converts HFS Unicode names to Mac OS Roman Pascal strings for FixName; main creates it before
// any changer is walked and disposes of it last, so every conversion here runs between those two
// points.
static UnicodeToTextInfo g_unicodeToTextInfo = nullptr;
// Converts Mac OS Roman Pascal strings back to Unicode for FixName and for the folder and file
// lookups; it is created in main after the reverse converter, and a failure there disposes of that
// one and ends the run.
static TextToUnicodeInfo g_textToUnicodeInfo = nullptr;
// Set when a name of the changer directory being handled was converted.
static bool g_namesFixed = false;

// Width of the identifier at the front of an earlier-form name; the '#' must sit exactly this many
// bytes into the name.
enum { k_identifierLength = 24 };

// Returns false, leaving the output zeroed, for any name not in the earlier form; on success it
// sets g_namesFixed, which FixNamesInChangerDir reads to decide whether the changer needs its
// media files rewritten and its database removed.
[[nodiscard]] static bool FixName(const HFSUniStr255* i_nameP, HFSUniStr255* o_newNameP) {
  memset(o_newNameP, 0, sizeof *o_newNameP);
  Str255 text;
  OSStatus err = ConvertFromUnicodeToPString(g_unicodeToTextInfo, i_nameP->length * sizeof(UniChar), i_nameP->unicode,
                                             text);
  if (err != noErr) {
    LogMessage("%s: unable to convert name Unicode string to a pascal string.\n", __func__);
    return false;
  }
  // text[0] is the Pascal length byte, so the characters run from text[1] to text[length].
  size_t length = text[0];
  // memchr finds the first '#'; any later '#' belongs to the display name and is kept.
  const char* hashP = static_cast<const char*>(memchr(text + 1, '#', length));
  // A name without '#', or with it anywhere other than straight after the identifier, is not in
  // the earlier form.
  if (hashP == nullptr || hashP != reinterpret_cast<const char*>(text + 1 + k_identifierLength)) return false;
  // text[i] == 0 is rejected separately because strchr matches the string's own terminator, so a
  // NUL byte would otherwise pass as a digit; lowercase hex letters are rejected.
  for (size_t i = 1; i <= k_identifierLength; ++i)
    if (strchr("0123456789ABCDEF", text[i]) == nullptr || text[i] == 0) return false;
  Str255 newText;
  // Example: "0123456789ABCDEF01234567#Disc" has length 29, so displayLength is 29 - 24 - 1 = 4
  // and the new text is "Disc", 0x01, then the 24 identifier characters, again 29 bytes.
  size_t displayLength = length - k_identifierLength - 1;
  // The new name has the same number of bytes as the old one: the '#' is replaced by the 0x01
  // separator.
  newText[0] = UInt8(length);
  memcpy(newText + 1, text + 1 + k_identifierLength + 1, displayLength);
  newText[1 + displayLength] = 0x01;
  memcpy(newText + 2 + displayLength, text + 1, k_identifierLength);
  ByteCount unicodeLength = 0;
  err = ConvertFromPStringToUnicode(g_textToUnicodeInfo, newText, sizeof o_newNameP->unicode, &unicodeLength,
                                    o_newNameP->unicode);
  if (err != noErr) {
    LogMessage("%s: unable to convert the new name to a Unicode string (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  // The converter reports bytes, while HFSUniStr255 counts UTF-16 units.
  o_newNameP->length = UInt16(unicodeLength / sizeof(UniChar));
  g_namesFixed = true;
  return true;
}

// `i_nameP` is a Pascal string (Mac OS Roman). A missing entry fails without a message.
[[nodiscard]] static bool GetFSRefForChangerDirectory(const FSRef* i_parentRefP, ConstStr255Param i_nameP, FSRef* o_refP) {
  // The output is zeroed first, so it holds no stale reference when any step fails.
  memset(o_refP, 0, sizeof *o_refP);
  UniChar unicodeName[255];
  ByteCount unicodeLength = 0;
  OSStatus err = ConvertFromPStringToUnicode(g_textToUnicodeInfo, i_nameP, sizeof unicodeName, &unicodeLength,
                                             unicodeName);
  if (err != noErr) {
    LogMessage("%s: unable to convert string \"%.*s\" from pascal string to unicode string (err = %ld).\n", __func__,
               int(i_nameP[0]), reinterpret_cast<const char*>(i_nameP + 1), static_cast<long>(err));
    return false;
  }
  // unicodeLength is in bytes and FSMakeFSRefUnicode takes a count of UniChars, hence the
  // division.
  err = FSMakeFSRefUnicode(i_parentRefP, unicodeLength / sizeof(UniChar), unicodeName, kTextEncodingUnicodeDefault,
                           o_refP);
  // A missing folder is an expected case, such as a changer without a "Discs" folder, so the
  // caller decides whether to log it.
  if (err == fnfErr) return false;
  if (err != noErr) {
    LogMessage("%s: unable to make an FSRef for folder \"%.*s\" (err = %ld).\n", __func__, int(i_nameP[0]),
               reinterpret_cast<const char*>(i_nameP + 1), static_cast<long>(err));
    return false;
  }
  return true;
}

[[nodiscard]] static bool GetChangersDirRef(FSRef* o_changersRefP) {
  memset(o_changersRefP, 0, sizeof *o_changersRefP);
  FSRef libraryRef;
  // kCreateFolder makes the local Library folder if it is absent; "Changers" itself is never
  // created, and when it is missing main just finishes.
  OSErr err = FSFindFolder(kLocalDomain, kDomainLibraryFolderType, kCreateFolder, &libraryRef);
  if (err != noErr) {
    LogMessage("%s: unable to locate library folder (err = %d).\n", __func__, err);
    return false;
  }
  return GetFSRefForChangerDirectory(&libraryRef, reinterpret_cast<ConstStr255Param>("\x08" "Changers"),
                                     o_changersRefP);
}

// Every entry of a folder, one per call, with its node flags; the caller frees both arrays.
[[nodiscard]] static bool BuildIterationList(const FSRef* i_directoryRefP, FSCatalogInfoBitmap i_whichInfo,
                               FSCatalogInfo** o_catalogInfosPP, FSRef** o_refsPP, ItemCount* o_countP) {
  *o_catalogInfosPP = nullptr;
  *o_refsPP = nullptr;
  *o_countP = 0;
  // The iterator is flat, so only the folder's direct entries are listed; FixNamesInDevicesDir
  // recurses itself.
  FSIterator iterator = nullptr;
  OSErr err = FSOpenIterator(i_directoryRefP, kFSIterateFlat, &iterator);
  if (err != noErr) {
    LogMessage("%s: unable to open iterator to directory (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  // Room for one entry is allocated up front, and after each entry the arrays grow to count + 1,
  // so there is always a free slot for the next bulk call to write into.
  FSCatalogInfo* catalogInfosP = static_cast<FSCatalogInfo*>(malloc(sizeof(FSCatalogInfo)));
  if (catalogInfosP == nullptr) {
    LogMessage("%s: unable to allocate storage for the catalog info.\n", __func__);
    FSCloseIterator(iterator);
    return false;
  }
  FSRef* refsP = static_cast<FSRef*>(malloc(sizeof(FSRef)));
  if (refsP == nullptr) {
    LogMessage("%s: unable to allocate storage for the FSRefs.\n", __func__);
    free(catalogInfosP);
    FSCloseIterator(iterator);
    return false;
  }
  ItemCount count = 0;
  bool isDone = false;
  bool succeeded = true;
  while (!isDone) {
    FSCatalogBulkParam param;
    memset(&param, 0, sizeof param);
    param.iterator = iterator;
    // One item per call keeps the growth simple: each successful call adds at most one entry at
    // index count.
    param.maximumItems = 1;
    param.whichInfo = i_whichInfo;
    param.catalogInfo = catalogInfosP + count;
    param.refs = refsP + count;
    err = PBGetCatalogInfoBulkSync(&param);
    // The normal end of the listing; an empty folder ends here with count 0, yet both one-slot
    // arrays are still returned and must be freed.
    if (err == errFSNoMoreItems) break;
    if (err != noErr) {
      LogMessage("%s: unable to execute PBGetCatalogInfoBulkSync (err = %ld).\n", __func__, static_cast<long>(err));
      succeeded = false;
      break;
    }
    count += param.actualItems;
    FSCatalogInfo* moreInfosP = static_cast<FSCatalogInfo*>(realloc(catalogInfosP, (count + 1) * sizeof(FSCatalogInfo)));
    if (moreInfosP == nullptr) {
      LogMessage("%s: unable to reallocate storage for the catalog info.\n", __func__);
      succeeded = false;
      break;
    }
    catalogInfosP = moreInfosP;
    FSRef* moreRefsP = static_cast<FSRef*>(realloc(refsP, (count + 1) * sizeof(FSRef)));
    if (moreRefsP == nullptr) {
      LogMessage("%s: unable to allocate storage for the FSRefs.\n", __func__);
      succeeded = false;
      break;
    }
    refsP = moreRefsP;
  }
  // The iterator is closed on every path after the loop; on failure, both arrays are freed here
  // and the outputs stay null and zero.
  FSCloseIterator(iterator);
  if (!succeeded) {
    free(catalogInfosP);
    free(refsP);
    return false;
  }
  *o_catalogInfosPP = catalogInfosP;
  *o_refsPP = refsP;
  *o_countP = count;
  return true;
}

[[nodiscard]] static bool IsDirectory(const FSCatalogInfo& i_catalogInfo) {
  return (i_catalogInfo.nodeFlags & kFSNodeIsDirectoryMask) != 0;
}

// Returns false only when the name cannot be read; a name not in the earlier form, or a failed
// rename, is logged or skipped and still counts as success.
[[nodiscard]] static bool FixFileName(const FSRef* i_fileRefP) {
  HFSUniStr255 name;
  if (FSGetCatalogInfo(i_fileRefP, kFSCatInfoNone, nullptr, &name, nullptr, nullptr) != noErr) {
    LogMessage("%s: unable to get catalog info for a file.\n", __func__);
    return false;
  }
  HFSUniStr255 newName;
  if (FixName(&name, &newName) &&
      FSRenameUnicode(i_fileRefP, newName.length, newName.unicode, kTextEncodingUnicodeDefault, nullptr) != noErr)
    LogMessage("%s: unable to rename file.\n", __func__);
  return true;
}

// Walks the folder tree below "Root", renaming files and recursing into subfolders; the first
// failure stops this level, and the false return travels up through each enclosing call.
[[nodiscard]] static bool FixNamesInDevicesDir(const FSRef* i_directoryRefP) {
  FSCatalogInfo* catalogInfosP = nullptr;
  FSRef* refsP = nullptr;
  ItemCount count = 0;
  if (!BuildIterationList(i_directoryRefP, kFSCatInfoNodeFlags, &catalogInfosP, &refsP, &count)) return false;
  bool succeeded = true;
  for (ItemCount i = 0; i < count && succeeded; ++i) {
    if (IsDirectory(catalogInfosP[i])) {
      succeeded = FixNamesInDevicesDir(&refsP[i]);
      if (!succeeded) LogMessage("%s: unable to convert names in a subdirectory.\n", __func__);
    } else {
      succeeded = FixFileName(&refsP[i]);
      if (!succeeded) LogMessage("%s: unable to fix the name for a file.\n", __func__);
    }
  }
  free(catalogInfosP);
  free(refsP);
  return succeeded;
}

[[nodiscard]] static bool ReadMediaFile(const FSRef* i_fileRefP, CFMutableDictionaryRef* o_mediaDictP) {
  *o_mediaDictP = nullptr;
  // Only a regular file is read: a FIFO or a link at the name is never opened.
  bool opened = false;
  CFRef<CFPropertyListRef> plist(CreatePropertyListFromStoreFile(i_fileRefP, &opened));
  if (!opened) {
    LogMessage("%s: unable to open the read stream for the media info file.\n", __func__);
    return false;
  }
  // Only a dictionary is a media info file; anything else is left as it is.
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) {
    LogMessage("%s: unable to create the CFPropertyList from the read stream.\n", __func__);
    return false;
  }
  *o_mediaDictP = static_cast<CFMutableDictionaryRef>(const_cast<void*>(plist.release()));
  return true;
}

// The dictionary is written as an XML property list over the file at i_fileRefP's URL.
[[nodiscard]] static bool WriteMediaFile(const FSRef* i_fileRefP, CFDictionaryRef i_mediaDict) {
  CFRef<CFURLRef> url(CFURLCreateFromFSRef(kCFAllocatorDefault, i_fileRefP));
  if (!url) {
    LogMessage("%s: unable to convert the media info file FSRef to a CFURLRef.\n", __func__);
    return false;
  }
  CFRef<CFWriteStreamRef> stream(CFWriteStreamCreateWithFile(kCFAllocatorDefault, url.get()));
  if (!stream) {
    LogMessage("%s: unable to create a write stream for the media info file.\n", __func__);
    return false;
  }
  if (!CFWriteStreamOpen(stream.get())) {
    LogMessage("%s: unable to open the write stream for the media info file.\n", __func__);
    return false;
  }
  CFStringRef errorString = nullptr;
  // The call returns the number of bytes written, so 0 means failure; errorString, when set,
  // belongs to the caller, which is why it is wrapped in a CFRef only after the stream is closed.
  CFIndex written = CFPropertyListWriteToStream(i_mediaDict, stream.get(), kCFPropertyListXMLFormat_v1_0, &errorString);
  CFWriteStreamClose(stream.get());
  CFRef<CFStringRef> error(errorString);
  if (written == 0) {
    char errorText[256] = "NULL";
    if (error) (void)CFStringGetCString(error.get(), errorText, sizeof errorText, kCFStringEncodingUTF8);  // empty text on failure
    LogMessage("%s: unable to write property list (%s).\n", __func__, errorText);
    return false;
  }
  return true;
}

// Replaces i_key in the partitions dictionary with its converted form and keeps the same value;
// the caller ensures the key is a string of at most 255 units, so it fits name.unicode.
[[nodiscard]] static bool FixMediaDictDeviceEntry(CFMutableDictionaryRef io_partitions, CFStringRef i_key) {
  CFTypeRef entry = CFDictionaryGetValue(io_partitions, i_key);
  if (entry == nullptr) {
    LogMessage("%s: unable to get the device dict.\n", __func__);
    return false;
  }
  HFSUniStr255 name;
  name.length = UInt16(CFStringGetLength(i_key));
  CFStringGetCharacters(i_key, CFRangeMake(0, name.length), name.unicode);
  HFSUniStr255 newName;
  if (!FixName(&name, &newName)) {
    LogMessage("%s: unable to fix the unicode device dict key.\n", __func__);
    return false;
  }
  CFRef<CFStringRef> newKey(CFStringCreateWithCharacters(kCFAllocatorDefault, newName.unicode, newName.length));
  if (!newKey) {
    LogMessage("%s: unable to create a the new device Id string.\n", __func__);
    return false;
  }
  // The value is retained before the key is removed, because removing it drops the dictionary's
  // own reference, which may be the only one.
  CFRef<CFTypeRef> keptEntry(CFRetain(entry));
  CFDictionaryRemoveValue(io_partitions, i_key);
  CFDictionarySetValue(io_partitions, newKey.get(), keptEntry.get());
  return true;
}

static void FixMediaDict(CFMutableDictionaryRef io_mediaDict) {
  CFTypeRef partitions = CFDictionaryGetValue(io_mediaDict, CFSTR("partitions"));
  if (partitions == nullptr || CFGetTypeID(partitions) != CFDictionaryGetTypeID()) return;
  CFMutableDictionaryRef partitionsDict = static_cast<CFMutableDictionaryRef>(const_cast<void*>(partitions));
  CFIndex count = CFDictionaryGetCount(partitionsDict);
  // One extra slot keeps the allocation non-empty when the dictionary has no keys.
  const void** keysP = static_cast<const void**>(calloc(size_t(count) + 1, sizeof(void*)));
  if (keysP == nullptr) {
    LogMessage("%s: unable to allocate storage for CFDictionary keys list.\n", __func__);
    return;
  }
  CFDictionaryGetKeysAndValues(partitionsDict, keysP, nullptr);
  // The keys are retained: converting one replaces it in the dictionary.
  for (CFIndex i = 0; i < count; ++i) CFRetain(keysP[i]);
  for (CFIndex i = 0; i < count; ++i) {
    CFStringRef key = static_cast<CFStringRef>(keysP[i]);
    // A key that is no name of at most 255 units is no device file name; cutting it would lose it.
    bool isName = CFGetTypeID(key) == CFStringGetTypeID() && CFStringGetLength(key) <= 255;
    if (!isName || !FixMediaDictDeviceEntry(partitionsDict, key))
      LogMessage("%s: unable to fix the media dictionary device entry.\n", __func__);
    // Balances the CFRetain above, so each key is released exactly once whether or not it was
    // converted.
    CFRelease(key);
  }
  free(keysP);
}

// Always returns true: a file that cannot be read or is not a dictionary is left untouched, and a
// failed write is only logged.
[[nodiscard]] static bool FixMediaFile(const FSRef* i_fileRefP) {
  CFMutableDictionaryRef mediaDict = nullptr;
  if (!ReadMediaFile(i_fileRefP, &mediaDict)) return true;
  // Takes ownership of the dictionary that ReadMediaFile created, so it is released on return.
  CFRef<CFMutableDictionaryRef> keptDict(mediaDict);
  FixMediaDict(mediaDict);
  if (!WriteMediaFile(i_fileRefP, mediaDict)) LogMessage("%s: unable to write out the media file.\n", __func__);
  return true;
}

// Only the direct files of the media folder are rewritten; subfolders are skipped, not recursed
// into.
[[nodiscard]] static bool FixNamesInMediaDir(const FSRef* i_mediaDirRefP) {
  FSCatalogInfo* catalogInfosP = nullptr;
  FSRef* refsP = nullptr;
  ItemCount count = 0;
  if (!BuildIterationList(i_mediaDirRefP, kFSCatInfoNodeFlags, &catalogInfosP, &refsP, &count)) return false;
  for (ItemCount i = 0; i < count; ++i) {
    if (!IsDirectory(catalogInfosP[i]) && !FixMediaFile(&refsP[i]))
      LogMessage("%s: unable to fix the contents of a media file.\n", __func__);
  }
  free(catalogInfosP);
  free(refsP);
  return true;
}

// Deletes the file with this name in the changer folder; a missing file is logged and reported as
// a failure like any other error.
[[nodiscard]] static bool DeleteCNIDDatabaseFile(const FSRef* i_changerDirRefP, ConstStr255Param i_nameP) {
  UniChar unicodeName[255];
  ByteCount unicodeLength = 0;
  OSStatus err = ConvertFromPStringToUnicode(g_textToUnicodeInfo, i_nameP, sizeof unicodeName, &unicodeLength,
                                             unicodeName);
  if (err != noErr) {
    LogMessage("%s: unable to convert string \"%.*s\" from pascal string to unicode string (err = %ld).\n", __func__,
               int(i_nameP[0]), reinterpret_cast<const char*>(i_nameP + 1), static_cast<long>(err));
    return false;
  }
  FSRef fileRef;
  err = FSMakeFSRefUnicode(i_changerDirRefP, unicodeLength / sizeof(UniChar), unicodeName, kTextEncodingUnicodeDefault,
                           &fileRef);
  if (err != noErr) {
    LogMessage("%s: unable to make an FSRef (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  err = FSDeleteObject(&fileRef);
  if (err != noErr) {
    LogMessage("%s: unable to delete the file (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  return true;
}

// The two deletions are tried independently, so one failing never prevents the other; the result
// is always true.
[[nodiscard]] static bool DeleteCNIDDatabaseFiles(const FSRef* i_changerDirRefP) {
  if (!DeleteCNIDDatabaseFile(i_changerDirRefP, reinterpret_cast<ConstStr255Param>("\x05" "CNIDs")))
    LogMessage("%s: unable to delete %s file.\n", __func__, "CNIDs");
  if (!DeleteCNIDDatabaseFile(i_changerDirRefP, reinterpret_cast<ConstStr255Param>("\x0A" "file names")))
    LogMessage("%s: unable to delete the %s file.\n", __func__, "file names");
  return true;
}

// Handles one changer folder: "Root" is converted first, and only if some name there changed are
// the media files in "Discs" rewritten and the database files deleted.
[[nodiscard]] static bool FixNamesInChangerDir(const FSRef* i_changerDirRefP) {
  // Reset for each changer, so that one changer's conversions never cause another changer's
  // database to be deleted.
  g_namesFixed = false;
  FSRef devicesDirRef;
  if (!GetFSRefForChangerDirectory(i_changerDirRefP, reinterpret_cast<ConstStr255Param>("\x04" "Root"),
                                   &devicesDirRef)) {
    LogMessage("%s: unable to find the root directory.\n", __func__);
    return false;
  }
  if (!FixNamesInDevicesDir(&devicesDirRef)) {
    LogMessage("%s: unable to fix the device mount point names in the device directory.\n", __func__);
    return false;
  }
  // No name changed, so the media files and database already match "Root" and are left alone.
  if (!g_namesFixed) return true;
  // The database no longer matches the names in "Root" whatever happens to the media files.
  FSRef mediaDirRef;
  if (!GetFSRefForChangerDirectory(i_changerDirRefP, reinterpret_cast<ConstStr255Param>("\x05" "Discs"),
                                   &mediaDirRef))
    LogMessage("%s: unable to find the media directory.\n", __func__);
  else if (!FixNamesInMediaDir(&mediaDirRef))
    LogMessage("%s: unable to fix the device mount point names in the media directory.\n", __func__);
  // This runs even when "Discs" is missing or could not be converted, because "Root" has already
  // changed.
  if (!DeleteCNIDDatabaseFiles(i_changerDirRefP))
    LogMessage("%s: unable to delete the CNID database files.\n", __func__);
  return true;
}

[[nodiscard]] static bool FixNamesInChangersDir(const FSRef* i_changersDirRefP) {
  FSCatalogInfo* catalogInfosP = nullptr;
  FSRef* refsP = nullptr;
  ItemCount count = 0;
  if (!BuildIterationList(i_changersDirRefP, kFSCatInfoNodeFlags, &catalogInfosP, &refsP, &count)) return false;
  // Each failure is logged; one damaged changer folder must not keep the others unfixed.
  for (ItemCount i = 0; i < count; ++i) (void)FixNamesInChangerDir(&refsP[i]);
  free(catalogInfosP);
  free(refsP);
  return true;
}

// The command line is answered first, then both converters are created, the Changers folder is
// converted, and the converters are disposed of in reverse order.
int main(int argc, char** argv) {
  int status = 0;
  // True when the arguments asked for help or the version; status then holds the exit code and
  // nothing is converted.
  if (platform::AnswerNoArgumentsCommandLine(
          argc, argv, "fixchangernames",
          "Converts the device files of every changer directory from the earlier naming (identifier, '#', name) to "
          "the current one, and removes the CNID database of each changer it converted so that the daemon starts a "
          "new one. Logs to the system log; always exits 0.",
          &status))
    return status;
  OSStatus err = CreateUnicodeToTextInfoByEncoding(
      CreateTextEncoding(kTextEncodingMacRoman, kTextEncodingDefaultVariant, kTextEncodingDefaultFormat),
      &g_unicodeToTextInfo);
  if (err != noErr) {
    LogMessage("%s: unable to create unicode to text info (err = %ld).\n", __func__, static_cast<long>(err));
    return 0;
  }
  err = CreateTextToUnicodeInfoByEncoding(
      CreateTextEncoding(kTextEncodingMacRoman, kTextEncodingDefaultVariant, kTextEncodingDefaultFormat),
      &g_textToUnicodeInfo);
  if (err != noErr) {
    LogMessage("%s: unable to create text to unicode info (err = %ld).\n", __func__, static_cast<long>(err));
    DisposeUnicodeToTextInfo(&g_unicodeToTextInfo);
    return 0;
  }
  FSRef changersDirRef;
  // A missing Changers folder is not logged here; GetChangersDirRef has already logged any other
  // lookup failure.
  if (GetChangersDirRef(&changersDirRef) && !FixNamesInChangersDir(&changersDirRef))
    LogMessage("%s: unable to convert the contents of the changers directory.\n", __func__);
  DisposeTextToUnicodeInfo(&g_textToUnicodeInfo);
  DisposeUnicodeToTextInfo(&g_unicodeToTextInfo);
  // Zero on every path; failures appear only in the system log.
  return 0;
}
