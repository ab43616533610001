// The contextual-menu host: Apple Event descriptors (the smallest set a menu plug-in uses), the
// plug-in type and interface, and a host that loads a plug-in bundle, hands it the clicked items
// and collects or runs its commands.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/CFBase.h"
#include "platform/CFPlugIn.h"
#include "platform/CFRef.h"
#include "platform/Carbon.h"
#include "platform/CFTypes.h"

// ---- descriptors
typedef FourCharCode DescType;
typedef FourCharCode AEKeyword;
typedef long Size;
typedef struct OpaqueAEDataStorageType* AEDataStorage;
struct AEDesc {
  DescType descriptorType;
  AEDataStorage dataHandle;
};
typedef AEDesc AEDescList;
typedef AEDesc AERecord;

enum : DescType {
  typeNull = 0x6E756C6C,      // 'null'
  typeAEList = 0x6C697374,    // 'list'
  typeAERecord = 0x7265636F,  // 'reco'
  typeChar = 0x54455854,      // 'TEXT'
  typeSInt32 = 0x6C6F6E67,    // 'long'
  typeFSS = 0x66737320,       // 'fss '
  typeFSRef = 0x66737266,     // 'fsrf'
  typeFileURL = 0x6675726C,   // 'furl': a file's path, UTF-8, as the host names clicked items
  typeWildCard = 0x2A2A2A2A,  // '****'
};
enum : AEKeyword {
  keyAEName = 0x6E616D65,                    // 'name'
  keyContextualMenuCommandID = 0x636D6364,   // 'cmcd'
  keyContextualMenuAttributes = 0x636D6174,  // 'cmat'
};
enum : OSErr {
  errAECoercionFail = -1700,
  errAEDescNotFound = -1701,
  errAEWrongDataType = -1703,
  errAENotAEDesc = -1704,
  errAEBadListItem = -1705,
};
enum : UInt32 { kMenuItemAttrDisabled = 1 };

// Every descriptor made here is the caller's, freed with AEDisposeDesc (which leaves it null).
void AEInitializeDesc(AEDesc* desc);
[[nodiscard]] OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result);
OSErr AEDisposeDesc(AEDesc* desc);
[[nodiscard]] OSErr AEDuplicateDesc(const AEDesc* desc, AEDesc* result);
Size AEGetDescDataSize(const AEDesc* desc);
// Copies at most maximumSize bytes.
[[nodiscard]] OSErr AEGetDescData(const AEDesc* desc, void* dataPtr, Size maximumSize);
// A file URL coerces to an FSRef or an FSSpec of the existing item (errAECoercionFail when the
// item cannot be found); any descriptor coerces to its own type.
[[nodiscard]] OSErr AECoerceDesc(const AEDesc* desc, DescType toType, AEDesc* result);

// Lists and records. No factoring: factoringPtr must be null.
[[nodiscard]] OSErr AECreateList(const void* factoringPtr, Size factoredSize, Boolean isRecord, AEDescList* resultList);
[[nodiscard]] OSErr AECountItems(const AEDescList* list, long* count);
// index from 1; the item coerced to desiredType (typeWildCard: as it is). errAEBadListItem past
// the end. theAEKeyword may be null.
[[nodiscard]] OSErr AEGetNthDesc(const AEDescList* list, long index, DescType desiredType, AEKeyword* theAEKeyword,
                                 AEDesc* result);
// index 0 appends.
[[nodiscard]] OSErr AEPutDesc(AEDescList* list, long index, const AEDesc* desc);
[[nodiscard]] OSErr AEPutKeyPtr(AERecord* record, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                                Size dataSize);
[[nodiscard]] OSErr AEPutKeyDesc(AERecord* record, AEKeyword keyword, const AEDesc* desc);
// errAEDescNotFound when the record has no such key; the data is copied as it is, cut to maximumSize.
[[nodiscard]] OSErr AEGetKeyPtr(const AERecord* record, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                                void* dataPtr, Size maximumSize, Size* actualSize);

// ---- the contextual-menu plug-in type and interface
// 2F6522E9-3E66-11D5-80A7-003065B300BC
#define kContextualMenuTypeID                                                                                     \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorNull, 0x2F, 0x65, 0x22, 0xE9, 0x3E, 0x66, 0x11, 0xD5, 0x80, 0xA7, \
                                 0x00, 0x30, 0x65, 0xB3, 0x00, 0xBC)
// 32997B62-3E66-11D5-BEAB-003065B300BC
#define kContextualMenuInterfaceID                                                                                \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorNull, 0x32, 0x99, 0x7B, 0x62, 0x3E, 0x66, 0x11, 0xD5, 0xBE, 0xAB, \
                                 0x00, 0x30, 0x65, 0xB3, 0x00, 0xBC)

struct ContextualMenuInterfaceStruct {
  IUNKNOWN_C_GUTS;
  OSStatus (*ExamineContext)(void* thisInstance, const AEDesc* inContext, AEDescList* outCommandPairs);
  OSStatus (*HandleSelection)(void* thisInstance, AEDesc* inContext, SInt32 inCommandID);
  void (*PostMenuCleanup)(void* thisInstance);
};

// ---- the host
namespace platform::cmm {

struct MenuItem {
  std::string text;
  SInt32 commandID = 0;
  UInt32 attributes = 0;  // kMenuItemAttrDisabled for a dividing line
};

// The context of a click: one file-URL item per path (Mac paths). Items that do not exist stay
// in the list; the plug-in finds them unresolvable.
[[nodiscard]] OSErr BuildContext(const std::vector<std::string>& macPaths, AEDescList* o_context);
// The records of a command list as menu items; records without text or id are left out.
std::vector<MenuItem> ReadCommandList(const AEDescList* commands);

// One plug-in, loaded through its bundle's factory registration for the contextual-menu type and
// asked for the contextual-menu interface. Released (and cleaned up after) when destroyed.
class PlugIn {
 public:
  // Null with o_error saying why.
  static std::unique_ptr<PlugIn> Load(const std::string& macBundlePath, std::string& o_error);
  ~PlugIn();
  PlugIn(const PlugIn&) = delete;
  PlugIn& operator=(const PlugIn&) = delete;

  // As a menu is shown and used: ExamineContext on the items of these paths (its status, and the
  // items it added), HandleSelection of the chosen command, and PostMenuCleanup when it closes.
  OSStatus Examine(const std::vector<std::string>& macPaths, std::vector<MenuItem>& o_items);
  OSStatus Select(const std::vector<std::string>& macPaths, SInt32 commandID);
  void Cleanup();
  ContextualMenuInterfaceStruct** Interface() const { return m_interface; }

 private:
  PlugIn() = default;
  CFRef<CFPlugInRef> m_plugIn;
  ContextualMenuInterfaceStruct** m_interface = nullptr;
};

}  // namespace platform::cmm
