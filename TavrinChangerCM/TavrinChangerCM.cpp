// The contextual-menu plug-in: changer commands for changer volumes and their disc items. It
// owns nothing between calls but each instance's reference count; the item tests ask only the
// file system, and the commands go to the daemon without waiting for any load or unload.
#include <stdlib.h>
#include <string.h>

#include "DiscwardenClient.h"
#include "TavrinChangerCM.h"
#include "platform/BSD.h"
#include "platform/CFRef.h"
#include "platform/Carbon.h"
#include "platform/Syslog.h"

// ================================================================ logging

__attribute__((format(printf, 1, 2))) static void LogMessage(const char* i_formatP, ...) {
  va_list args;
  va_start(args, i_formatP);
  // Every message of the plug-in goes to the system log at alert priority.
  bsd::vsyslog(LOG_ALERT, i_formatP, args);
  va_end(args);
}

// ================================================================ instances

static ContextualMenuInterfaceStruct g_contextualMenuInterface = {
    nullptr,
    AbstractCMPluginQueryInterface,
    AbstractCMPluginAddRef,
    AbstractCMPluginRelease,
    CMPluginExamineContext,
    CMPluginHandleSelection,
    CMPluginPostMenuCleanup,
};

// The same constant UUID is passed to each new instance, which retains it and registers itself
// under it.
CFUUIDRef TavrinChangerCMFactoryID() {
  // 65E8A8A5-8191-4EB7-92B8-AFCEE5D82FD3, as the bundle's Info.plist registers it.
  return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorNull, 0x65, 0xE8, 0xA8, 0xA5, 0x81, 0x91, 0x4E, 0xB7, 0x92, 0xB8,
                                        0xAF, 0xCE, 0xE5, 0xD8, 0x2F, 0xD3);
}

AbstractCMPluginType* AllocAbstractCMPluginType(CFUUIDRef i_factoryID) {
  // calloc zeroes the instance, so any field not set below starts null or zero.
  auto* instanceP = static_cast<AbstractCMPluginType*>(calloc(1, sizeof(AbstractCMPluginType)));
  if (instanceP == nullptr) return nullptr;
  instanceP->m_interfaceTableP = &g_contextualMenuInterface;
  instanceP->m_factoryID = static_cast<CFUUIDRef>(CFRetain(i_factoryID));
  // The instance is registered under the factory, and the retain of its ID is held;
  // DeallocAbstractCMPluginType undoes both, in that pairing.
  CFPlugInAddInstanceForFactory(i_factoryID);
  // The count starts at 1 for the caller, which must Release once when done.
  instanceP->m_refCount = 1;
  instanceP->m_bundleRef = CFBundleGetBundleWithIdentifier(CFSTR(k_tavrinChangerCMBundleIdentifier));
  // The menu's commands go out from the host's process: say why when the daemon cannot be found.
  SetDiscwardenClientLookupMessages(true);
  return instanceP;
}

void DeallocAbstractCMPluginType(AbstractCMPluginType* io_instanceP) {
  // The factory ID is read before free because the instance memory is gone afterwards.
  CFUUIDRef factoryID = io_instanceP->m_factoryID;
  free(io_instanceP);
  if (factoryID != nullptr) {
    CFPlugInRemoveInstanceForFactory(factoryID);
    CFRelease(factoryID);
  }
}

extern "C" void* AbstractCMPluginFactory(CFAllocatorRef, CFUUIDRef i_typeID) {
  // Any type other than the contextual-menu type gets null, and the allocator argument is ignored.
  if (i_typeID == nullptr || !CFEqual(i_typeID, kContextualMenuTypeID)) return nullptr;
  return AllocAbstractCMPluginType(TavrinChangerCMFactoryID());
}

HRESULT AbstractCMPluginQueryInterface(void* i_thisInstanceP, REFIID i_iid, LPVOID* o_interfaceP) {
  // The raw REFIID bytes are turned into a CFUUID so that they can be compared with CFEqual; if
  // that allocation fails, the answer is E_NOINTERFACE with a null out pointer.
  CFRef<CFUUIDRef> interfaceID(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, i_iid));
  if (!interfaceID) {
    *o_interfaceP = nullptr;
    return E_NOINTERFACE;
  }
  if (CFEqual(interfaceID.get(), kContextualMenuInterfaceID) || CFEqual(interfaceID.get(), IUnknownUUID)) {
    // Following the COM rule, a successful query adds a reference that the caller must release.
    AbstractCMPluginAddRef(i_thisInstanceP);
    *o_interfaceP = i_thisInstanceP;
    return S_OK;
  }
  *o_interfaceP = nullptr;
  return E_NOINTERFACE;
}

ULONG AbstractCMPluginAddRef(void* i_thisInstanceP) {
  auto* instanceP = static_cast<AbstractCMPluginType*>(i_thisInstanceP);
  // The count is a plain increment with no locking, so calls on one instance are expected to come
  // from one thread at a time.
  return ++instanceP->m_refCount;
}

ULONG AbstractCMPluginRelease(void* i_thisInstanceP) {
  auto* instanceP = static_cast<AbstractCMPluginType*>(i_thisInstanceP);
  ULONG count = --instanceP->m_refCount;
  // At zero the instance is freed, so neither the caller nor anything else may touch it after this
  // call.
  if (count == 0) DeallocAbstractCMPluginType(instanceP);
  return count;
}

// ================================================================ item tests

// The item's path; a failed step is logged under the caller's name, in the caller's words.
static bool GetItemPath(const char* i_functionP, const FSSpec* i_itemP, const char* i_noURLTextP,
                        const char* i_noPathTextP, UInt8 (&o_path)[k_maxItemPathLength]) {
  FSRef itemRef;
  // The path is built in three steps, FSSpec to FSRef to CFURL to absolute file-system bytes; a
  // path longer than k_maxItemPathLength makes the last step fail.
  OSErr err = FSpMakeFSRef(i_itemP, &itemRef);
  if (err != noErr) {
    LogMessage("%s: unable to make an FSRef from the FSSpec (err = %ld).\n", i_functionP, static_cast<long>(err));
    return false;
  }
  CFRef<CFURLRef> url(CFURLCreateFromFSRef(kCFAllocatorDefault, &itemRef));
  if (!url) {
    LogMessage("%s: %s\n", i_functionP, i_noURLTextP);
    return false;
  }
  if (!CFURLGetFileSystemRepresentation(url.get(), true, o_path, sizeof o_path)) {
    LogMessage("%s: %s\n", i_functionP, i_noPathTextP);
    return false;
  }
  return true;
}

bool GetChangerItemInfo(const FSSpec* i_itemP, ChangerItemInfo* o_infoP) {
  // Zeroing first means a failed call leaves the output all zero.
  memset(o_infoP, 0, sizeof *o_infoP);
  UInt8 path[k_maxItemPathLength];
  if (!GetItemPath(__func__, i_itemP, "unable to create a CFURL from the item FSRef.",
                   "unable to get file system representation of CFURL.", path))
    return false;
  bsd::attrlist request{};
  request.bitmapcount = bsd::ATTR_BIT_MAP_COUNT;
  // Only the changer-item common attribute is asked for; the result starts with its own length in
  // m_length.
  request.commonattr = bsd::ATTR_CMN_CHANGERITEM;
  if (bsd::getattrlist(reinterpret_cast<const char*>(path), &request, o_infoP, sizeof *o_infoP, 0) != 0) return false;
  // The answer comes from outside this process: an answer shorter than its head is none, and the
  // name is read only up to the end of the buffer.
  if (o_infoP->m_length < offsetof(ChangerItemInfo, m_deviceFileName)) {
    memset(o_infoP, 0, sizeof *o_infoP);
    return false;
  }
  // The last byte of the name buffer is forced to NUL, so later strlen calls stay inside it even
  // if the answer filled it.
  o_infoP->m_deviceFileName[sizeof o_infoP->m_deviceFileName - 1] = '\0';
  return true;
}

OSStatus IsItemAVol(const FSSpec* i_itemP, Boolean* o_isVolumeP) {
  *o_isVolumeP = false;
  FSRef itemRef;
  OSErr err = FSpMakeFSRef(i_itemP, &itemRef);
  if (err != noErr) {
    LogMessage("%s: unable to make an FSRef from the FSSpec (err = %ld).\n", __func__, static_cast<long>(err));
    return err;
  }
  FSSpec volumeSpec;
  // The volume's root directory is named by the item's vRefNum, fsRtDirID and no name; the item is
  // a volume only when its FSRef matches that root.
  err = FSMakeFSSpec(i_itemP->vRefNum, fsRtDirID, nullptr, &volumeSpec);
  if (err != noErr) {
    LogMessage("%s: unable to make an FSSpec for the volume (err = %ld).\n", __func__, static_cast<long>(err));
    return err;
  }
  FSRef volumeRef;
  err = FSpMakeFSRef(&volumeSpec, &volumeRef);
  if (err != noErr) {
    LogMessage("%s: unable to make an FSRef from the volume's FSSpec (err = %ld).\n", __func__, static_cast<long>(err));
    return err;
  }
  *o_isVolumeP = FSCompareFSRefs(&itemRef, &volumeRef) == noErr;
  return noErr;
}

OSStatus CheckForChangerFSSpec(const FSSpec* i_itemP, void*) {
  // A changer volume is an item that has changer info and is its volume's root; m_kind is not
  // checked here. Any other case returns -1, or the error from IsItemAVol.
  ChangerItemInfo info;
  if (!GetChangerItemInfo(i_itemP, &info)) return -1;
  Boolean isVolume = false;
  OSStatus err = IsItemAVol(i_itemP, &isVolume);
  if (err != noErr) {
    LogMessage("%s: unable to check IsItemAVol (err = %ld).\n", __func__, static_cast<long>(err));
    return err;
  }
  return isVolume ? noErr : -1;
}

OSStatus CheckForChangerDiscFSSpec(const FSSpec* i_itemP, void*) {
  ChangerItemInfo info;
  if (!GetChangerItemInfo(i_itemP, &info)) return -1;
  // Only items whose changer info says disc pass; items without changer info fail the call above.
  return info.m_kind == k_changerItemKindDisc ? noErr : -1;
}

bool ProcessObjectList(const AEDesc* i_contextP, ObjectCallback i_callback, void* io_dataP) {
  long count = 0;
  if (AECountItems(i_contextP, &count) != noErr) return false;
  long resolved = 0;
  bool allPassed = true;
  // Apple event list indices start at 1 and include count.
  for (long index = 1; index <= count; ++index) {
    AEDesc item;
    // Items that cannot be coerced to an FSSpec are skipped and not counted in resolved.
    if (AEGetNthDesc(i_contextP, index, typeFSS, nullptr, &item) != noErr) continue;
    FSSpec spec;
    OSErr err = AEGetDescData(&item, &spec, sizeof spec);
    AEDisposeDesc(&item);
    if (err != noErr) continue;
    ++resolved;
    // Every item is tried, also after one has failed, so that each failure is logged.
    if (i_callback(&spec, io_dataP) != noErr) allPassed = false;
  }
  // True only if at least one item resolved and every resolved item passed. For three items where
  // one is not a file and two pass, the result is true; for an empty list it is false.
  return resolved > 0 && allPassed;
}

// ================================================================ the menu

OSStatus AddCommandToAEDescList(ConstStr255Param i_textP, SInt32 i_commandID, UInt32 i_attributes,
                                AEDescList* io_commandListP) {
  AERecord record;
  OSStatus err = AECreateList(nullptr, 0, true, &record);
  if (err != noErr) return err;
  // AEPutKeyPtr gets the text after the length byte and uses the length byte as its size.
  err = AEPutKeyPtr(&record, keyAEName, typeChar, i_textP + 1, i_textP[0]);
  if (err == noErr) err = AEPutKeyPtr(&record, keyContextualMenuCommandID, typeSInt32, &i_commandID, sizeof i_commandID);
  // The attributes key is written only when attributes are nonzero, so plain commands carry just a
  // name and an ID.
  if (err == noErr && i_attributes != 0)
    err = AEPutKeyPtr(&record, keyContextualMenuAttributes, typeSInt32, &i_attributes, sizeof i_attributes);
  // Index 0 appends the record at the end of the list; the record is then disposed on every path,
  // because the list holds its own copy.
  if (err == noErr) err = AEPutDesc(io_commandListP, 0, &record);
  AEDisposeDesc(&record);
  return err;
}

// Pascal strings: the length byte, then the text.
static const unsigned char k_dividingLineText[] = "\001-";
static const unsigned char k_unloadDiscText[] = "\013Unload Disc";
// Here \020 is 16, which is the length of "Mount on Desktop".
static const unsigned char k_mountDiscOnDesktopText[] = "\020Mount on Desktop";
// Here \015 is 13, and in the next line \017 is 15.
static const unsigned char k_loadOneDiscText[] = "\015Load One Disc";
static const unsigned char k_bulkLoadDiscsText[] = "\017Bulk Load Discs";

// Adds one item of the menu; a failure is logged in the caller's name.
static OSStatus AddNamedCommand(const char* i_functionP, ConstStr255Param i_textP, SInt32 i_commandID,
                                const char* i_commandNameP, AEDescList* io_commandListP) {
  OSStatus err = AddCommandToAEDescList(i_textP, i_commandID, 0, io_commandListP);
  if (err != noErr)
    LogMessage("%s: unable to AddCommandToAEDescList for %s (err = %ld).\n", i_functionP, i_commandNameP,
               static_cast<long>(err));
  return err;
}

static OSStatus AddChangerMenuCommands(AEDescList* io_commandListP) {
  // Load One Disc comes first; if it fails, Bulk Load Discs is not added.
  OSStatus err =
      AddNamedCommand(__func__, k_loadOneDiscText, kCMLoadOneDiscCommand, "kCMLoadOneDiscCommand", io_commandListP);
  if (err != noErr) return err;
  return AddNamedCommand(__func__, k_bulkLoadDiscsText, kCMBulkLoadDiscsCommand, "kCMBulkLoadDiscsCommand",
                         io_commandListP);
}

static OSStatus AddChangerDiscMenuCommands(AEDescList* io_commandListP) {
  // Unload Disc comes first; if it fails, Mount on Desktop is not added.
  OSStatus err =
      AddNamedCommand(__func__, k_unloadDiscText, kCMUnloadDiscCommand, "kCMUnloadDiscCommand", io_commandListP);
  if (err != noErr) return err;
  return AddNamedCommand(__func__, k_mountDiscOnDesktopText, kCMMountDiscOnDesktopCommand,
                         "kCMMountDiscOnDesktopCommand", io_commandListP);
}

// The disabled line above the plug-in's items, on systems that draw one.
static OSStatus AddDividingLine(const char* i_functionP, AEDescList* io_commandListP) {
  OSStatus err = AddCommandToAEDescList(k_dividingLineText, kCMDividingLineCommand, kMenuItemAttrDisabled, io_commandListP);
  if (err != noErr)
    LogMessage("%s: unable to add dividing line to contextual menu (err = %ld).\n", i_functionP, static_cast<long>(err));
  return err;
}

OSStatus CMPluginExamineContext(void*, const AEDesc* i_contextP, AEDescList* io_commandListP) {
  // A null or typeNull context is refused before anything is added to the menu.
  if (i_contextP == nullptr || i_contextP->descriptorType == typeNull) return errAENotAEDesc;
  SInt32 systemVersion = 0;
  OSStatus err = Gestalt(gestaltSystemVersion, &systemVersion);
  if (err != noErr) {
    LogMessage("%s: unable to get the system version (err = %ld).\n", __func__, static_cast<long>(err));
    return err;
  }
  // Only systems newer than k_lastSystemWithoutDividingLine get the line.
  bool drawsDividingLine = systemVersion > k_lastSystemWithoutDividingLine;
  bool addedChangerItems = false;
  // The changer commands appear only when every item in the selection is a changer volume.
  if (ProcessObjectList(i_contextP, CheckForChangerFSSpec, nullptr)) {
    if (drawsDividingLine) {
      err = AddDividingLine(__func__, io_commandListP);
      if (err != noErr) return err;
    }
    err = AddChangerMenuCommands(io_commandListP);
    if (err != noErr) {
      LogMessage("%s: unable to add changer menu commands.\n", __func__);
      return err;
    }
    addedChangerItems = true;
  }
  // The disc commands appear only when every item is a changer disc; if the changer commands were
  // added too, the dividing line is not drawn a second time.
  if (ProcessObjectList(i_contextP, CheckForChangerDiscFSSpec, nullptr)) {
    if (drawsDividingLine && !addedChangerItems) {
      err = AddDividingLine(__func__, io_commandListP);
      if (err != noErr) return err;
    }
    err = AddChangerDiscMenuCommands(io_commandListP);
    if (err != noErr) {
      LogMessage("%s: unable to add changer disc menu commands.\n", __func__);
      return err;
    }
  }
  return noErr;
}

// ================================================================ the commands

// Sends the bytes as the command's data, its reply (if any) let go; failures are logged in
// i_functionP's name, i_whatP saying what the bytes are.
static bool SendBytesToDiscwarden(const char* i_functionP, SInt32 i_messageID, const UInt8* i_bytesP, size_t i_length,
                                  const char* i_whatP) {
  CFRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, i_bytesP, static_cast<CFIndex>(i_length)));
  if (!data) {
    LogMessage("%s: unable to create CFData containing %s.\n", i_functionP, i_whatP);
    return false;
  }
  CFDataRef replyRef = nullptr;
  if (!SendCommandToDiscwarden(i_messageID, data.get(), &replyRef)) {
    LogMessage("%s: unable to send the command to Discwarden.\n", i_functionP);
    return false;
  }
  // The reply is not used, but it is owned here and released when present.
  if (replyRef != nullptr) CFRelease(replyRef);
  return true;
}

bool SendChangerBulkMountPointCommand(SInt32 i_messageID, const BulkList* i_bulkListP) {
  if (i_bulkListP == nullptr || i_bulkListP->m_bytesP == nullptr) {
    LogMessage("%s: bulk list is NULL.\n", __func__);
    return false;
  }
  // Up to and including the closing empty string.
  size_t length = 0;
  while (i_bulkListP->m_bytesP[length] != '\0') length += strlen(reinterpret_cast<const char*>(i_bulkListP->m_bytesP) + length) + 1;
  ++length;
  return SendBytesToDiscwarden(__func__, i_messageID, i_bulkListP->m_bytesP, length, "the bulk list");
}

bool SendChangerCommand(SInt32 i_messageID, const FSSpec* i_itemP) {
  UInt8 path[k_maxItemPathLength];
  if (!GetItemPath(__func__, i_itemP, "unable to convert the changer FSRef to a CFURLRef.",
                   "unable to get the file system representation for the changer CFURL.", path))
    return false;
  // The path is sent with its NUL, one message for each changer item.
  return SendBytesToDiscwarden(__func__, i_messageID, path, strlen(reinterpret_cast<char*>(path)) + 1,
                               "the path to the changer");
}

OSStatus BuildBulkList(const FSSpec* i_itemP, void* io_dataP) {
  auto* listP = static_cast<BulkList*>(io_dataP);
  if (listP == nullptr || listP->m_bytesP == nullptr) {
    LogMessage("%s: bulk data is NULL.\n", __func__);
    return -1;
  }
  ChangerItemInfo info;
  // An empty name would close the list early and drop the names after it.
  if (!GetChangerItemInfo(i_itemP, &info) || info.m_deviceFileName[0] == '\0') {
    LogMessage("%s: unable to GetChangerItemInfo.\n", __func__);
    return -1;
  }
  size_t nameSize = strlen(info.m_deviceFileName) + 1;
  // If realloc fails, listP keeps the old buffer, so the caller can still free it.
  auto* grownP = static_cast<UInt8*>(realloc(listP->m_bytesP, listP->m_length + nameSize));
  if (grownP == nullptr) {
    LogMessage("%s: unable to realloc data buffer.\n", __func__);
    return -1;
  }
  // The new name takes the place of the closing empty string, which follows it again.
  memcpy(grownP + listP->m_length - 1, info.m_deviceFileName, nameSize);
  grownP[listP->m_length - 1 + nameSize] = '\0';
  listP->m_bytesP = grownP;
  listP->m_length += nameSize;
  return noErr;
}

static bool HandleBulkDiscCommand(const char* i_functionP, SInt32 i_messageID, AEDesc* i_contextP) {
  // The list starts as one zero byte with length 1, which is the empty closed list that
  // BuildBulkList appends to.
  BulkList list{static_cast<UInt8*>(calloc(1, 1)), 1};
  if (list.m_bytesP == nullptr) {
    LogMessage("%s: unable to allocate empty bulk list.\n", i_functionP);
    return false;
  }
  bool sent = false;
  // The list is sent only if every selected item added its name; in every case the buffer is freed
  // below.
  if (!ProcessObjectList(i_contextP, BuildBulkList, &list))
    LogMessage("%s: unable to process object list with BuildBulkList.\n", i_functionP);
  else if (!SendChangerBulkMountPointCommand(i_messageID, &list))
    LogMessage("%s: unable to SendBulkCommand.\n", i_functionP);
  else
    sent = true;
  free(list.m_bytesP);
  return sent;
}

// All selected discs go to the daemon in a single unload message.
bool HandleUnloadDiscCommand(AEDesc* i_contextP) { return HandleBulkDiscCommand(__func__, k_bulkUnloadDiscCmd, i_contextP); }

bool HandleMountDiscOnDesktopCommand(AEDesc* i_contextP) {
  // All selected discs go to the daemon in a single mount-on-desktop message.
  return HandleBulkDiscCommand(__func__, k_bulkMountDiscOnDesktopCmd, i_contextP);
}

static OSStatus SendLoadOneDiscCommandFSSpec(const FSSpec* i_itemP, void*) {
  if (!SendChangerCommand(k_loadOneDiscAsyncCmd, i_itemP)) {
    LogMessage("%s: unable to SendChangerDiscCommand.\n", __func__);
    return -1;
  }
  return noErr;
}

static OSStatus SendBulkLoadDiscsCommandFSSpec(const FSSpec* i_itemP, void*) {
  if (!SendChangerCommand(k_bulkLoadDiscsAsyncCmd, i_itemP)) {
    LogMessage("%s: unable to SendChangerDiscCommand.\n", __func__);
    return -1;
  }
  return noErr;
}

bool HandleLoadOneDiscCommand(AEDesc* i_contextP) {
  // Each selected changer gets its own load message; one failure makes the whole call false, but
  // the remaining changers are still sent.
  if (!ProcessObjectList(i_contextP, SendLoadOneDiscCommandFSSpec, nullptr)) {
    LogMessage("%s: unable process object list with SendLoadOneDiscCommandFSSpec.\n", __func__);
    return false;
  }
  return true;
}

bool HandleBulkLoadDiscsCommand(AEDesc* i_contextP) {
  if (!ProcessObjectList(i_contextP, SendBulkLoadDiscsCommandFSSpec, nullptr)) {
    LogMessage("%s: unable process object list with SendBulkLoadDiscsCommandFSSpec.\n", __func__);
    return false;
  }
  return true;
}

// The host always gets noErr; failures show up only in the log, and unknown IDs, including the
// dividing line's, are ignored.
OSStatus CMPluginHandleSelection(void*, AEDesc* i_contextP, SInt32 i_commandID) {
  switch (i_commandID) {
    case kCMUnloadDiscCommand:
      if (!HandleUnloadDiscCommand(i_contextP)) LogMessage("%s: unable to handle \"unload disc\" command.\n", __func__);
      break;
    case kCMMountDiscOnDesktopCommand:
      if (!HandleMountDiscOnDesktopCommand(i_contextP))
        LogMessage("%s: unable to handle \"mount disc on desktop\" command.\n", __func__);
      break;
    case kCMLoadOneDiscCommand:
      if (!HandleLoadOneDiscCommand(i_contextP)) LogMessage("%s: unable to handle \"load one disc\" command.\n", __func__);
      break;
    case kCMBulkLoadDiscsCommand:
      if (!HandleBulkLoadDiscsCommand(i_contextP))
        LogMessage("%s: unable to handle \"bulk load discs\" command.\n", __func__);
      break;
    default: break;
  }
  return noErr;
}

// Nothing is kept between examining the context and handling the selection, so there is nothing to
// release here.
void CMPluginPostMenuCleanup(void*) {}
