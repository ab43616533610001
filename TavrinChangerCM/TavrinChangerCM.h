// The contextual-menu plug-in: its instance, its interface table and the steps of its two menu
// calls. Only AbstractCMPluginFactory is looked up by the host; the rest is here for the tests.
// Failures are logged to the system log at LOG_ALERT with the function's name; the user sees no alert.
#pragma once
#include <cstddef>

#include "platform/CFPlugIn.h"
#include "platform/Carbon.h"
#include "platform/ContextualMenu.h"

#define k_tavrinChangerCMBundleIdentifier "com.tavrin.TavrinChangerCM"

enum : SInt32 {
  kCMUnloadDiscCommand = 100,
  kCMMountDiscOnDesktopCommand = 101,
  kCMLoadOneDiscCommand = 102,
  kCMBulkLoadDiscsCommand = 103,
  kCMDividingLineCommand = 104,
};

// Systems above 10.2 draw a dividing line before the plug-in's items.
constexpr SInt32 k_lastSystemWithoutDividingLine = 0x102F;
// Paths of clicked items, with the NUL.
constexpr size_t k_maxItemPathLength = 2048;
constexpr UInt32 k_changerItemKindDisc = 2;

struct AbstractCMPluginType {
  ContextualMenuInterfaceStruct* m_interfaceTableP;
  CFUUIDRef m_factoryID;  // retained; an instance of that factory is counted while it lives
  UInt32 m_refCount;
  CFBundleRef m_bundleRef;
  UInt32 m_reserved;
};

// The changer file system's answer to the private attribute.
struct ChangerItemInfo {
  UInt32 m_length;
  UInt32 m_kind;
  char m_deviceFileName[256];
};
static_assert(sizeof(ChangerItemInfo) == 264);

// The device file names of the selected discs, each NUL-terminated, closed by an empty string.
struct BulkList {
  UInt8* m_bytesP;  // malloc'd
  size_t m_length;  // including the closing empty string
};

CFUUIDRef TavrinChangerCMFactoryID();
extern "C" void* AbstractCMPluginFactory(CFAllocatorRef i_allocatorRef, CFUUIDRef i_typeID);
AbstractCMPluginType* AllocAbstractCMPluginType(CFUUIDRef i_factoryID);
void DeallocAbstractCMPluginType(AbstractCMPluginType* io_instanceP);
HRESULT AbstractCMPluginQueryInterface(void* i_thisInstanceP, REFIID i_iid, LPVOID* o_interfaceP);
ULONG AbstractCMPluginAddRef(void* i_thisInstanceP);
ULONG AbstractCMPluginRelease(void* i_thisInstanceP);
OSStatus CMPluginExamineContext(void* i_thisInstanceP, const AEDesc* i_contextP, AEDescList* io_commandListP);
OSStatus CMPluginHandleSelection(void* i_thisInstanceP, AEDesc* i_contextP, SInt32 i_commandID);
void CMPluginPostMenuCleanup(void* i_thisInstanceP);

// Item tests and per-item steps: 0 passes.
typedef OSStatus (*ObjectCallback)(const FSSpec* i_itemP, void* io_dataP);
// Runs the callback for every clicked item that resolves, in order, also after one has failed.
// True when at least one item resolved and every resolved item passed.
[[nodiscard]] bool ProcessObjectList(const AEDesc* i_contextP, ObjectCallback i_callback, void* io_dataP);
[[nodiscard]] bool GetChangerItemInfo(const FSSpec* i_itemP, ChangerItemInfo* o_infoP);
OSStatus IsItemAVol(const FSSpec* i_itemP, Boolean* o_isVolumeP);
OSStatus CheckForChangerFSSpec(const FSSpec* i_itemP, void* io_dataP);
OSStatus CheckForChangerDiscFSSpec(const FSSpec* i_itemP, void* io_dataP);
OSStatus BuildBulkList(const FSSpec* i_itemP, void* io_dataP);
OSStatus AddCommandToAEDescList(ConstStr255Param i_textP, SInt32 i_commandID, UInt32 i_attributes,
                                AEDescList* io_commandListP);
[[nodiscard]] bool SendChangerBulkMountPointCommand(SInt32 i_messageID, const BulkList* i_bulkListP);
[[nodiscard]] bool SendChangerCommand(SInt32 i_messageID, const FSSpec* i_itemP);
[[nodiscard]] bool HandleUnloadDiscCommand(AEDesc* i_contextP);
[[nodiscard]] bool HandleMountDiscOnDesktopCommand(AEDesc* i_contextP);
[[nodiscard]] bool HandleLoadOneDiscCommand(AEDesc* i_contextP);
[[nodiscard]] bool HandleBulkLoadDiscsCommand(AEDesc* i_contextP);
