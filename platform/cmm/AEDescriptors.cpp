// Apple Event descriptors: bytes, or (lists and records) items each with a keyword, a type and
// storage of their own. Copies are deep, so that every descriptor has exactly one owner.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Carbon.h"
#include "platform/ContextualMenu.h"

// A descriptor's storage tree: plain descriptors use bytes, while lists and records use items.
// Each item owns its own child storage, so deleting a root frees the whole tree.
struct OpaqueAEDataStorageType {
  struct Item {
    AEKeyword key = 0;
    DescType type = typeNull;
    std::unique_ptr<OpaqueAEDataStorageType> data;
  };
  std::vector<UInt8> bytes;
  std::vector<Item> items;

  // Recursive deep copy; an item whose data is null stays null in the copy, so no storage is ever
  // shared between trees.
  std::unique_ptr<OpaqueAEDataStorageType> Clone() const {
    auto copy = std::make_unique<OpaqueAEDataStorageType>();
    copy->bytes = bytes;
    for (const Item& item : items) copy->items.push_back(Item{item.key, item.type, item.data ? item.data->Clone() : nullptr});
    return copy;
  }
};

namespace {

// Records count as lists here, so counting, indexed get and indexed put all work on records as
// well; a list with a null handle is rejected.
bool IsList(const AEDesc* desc) {
  return desc && desc->dataHandle && (desc->descriptorType == typeAEList || desc->descriptorType == typeAERecord);
}

// Takes ownership of data. Callers initialize result first, because any earlier handle in it is
// overwritten, not deleted.
void Adopt(DescType type, std::unique_ptr<OpaqueAEDataStorageType> data, AEDesc* result) {
  result->descriptorType = type;
  result->dataHandle = data.release();
}

// The storage of a descriptor given to a list: a copy, so that the caller keeps its own.
OpaqueAEDataStorageType::Item ItemOf(AEKeyword key, const AEDesc* desc) {
  // A descriptor with no storage becomes an item with null data.
  return OpaqueAEDataStorageType::Item{key, desc->descriptorType, desc->dataHandle ? desc->dataHandle->Clone() : nullptr};
}

// The stored bytes are read as a POSIX path. Empty data and embedded NULs are rejected, because
// c_str would cut the path short at the first NUL, and any FSPathMakeRef failure is reported as a
// coercion failure.
OSErr FileURLToRef(const OpaqueAEDataStorageType* data, FSRef* o_ref) {
  if (!data || data->bytes.empty()) return errAECoercionFail;
  std::string path(data->bytes.begin(), data->bytes.end());
  if (path.find('\0') != std::string::npos) return errAECoercionFail;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), o_ref, nullptr) != noErr) return errAECoercionFail;
  return noErr;
}

}  // namespace

// Does not free an existing handle; use AEDisposeDesc for that.
void AEInitializeDesc(AEDesc* desc) {
  if (!desc) return;
  desc->descriptorType = typeNull;
  desc->dataHandle = nullptr;
}

// result is reset before validation, so on paramErr it is a null descriptor. A zero size still
// allocates storage with empty bytes, and a size of 4 copies exactly 4 bytes.
OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result) {
  if (!result) return paramErr;
  AEInitializeDesc(result);
  if (dataSize < 0 || (dataSize > 0 && !dataPtr)) return paramErr;
  auto data = std::make_unique<OpaqueAEDataStorageType>();
  if (dataSize > 0) {
    const auto* bytes = static_cast<const UInt8*>(dataPtr);
    data->bytes.assign(bytes, bytes + dataSize);
  }
  Adopt(typeCode, std::move(data), result);
  return noErr;
}

// Frees the whole tree; the reset makes a second dispose of the same descriptor a no-op.
OSErr AEDisposeDesc(AEDesc* desc) {
  if (!desc) return noErr;
  delete desc->dataHandle;
  AEInitializeDesc(desc);
  return noErr;
}

OSErr AEDuplicateDesc(const AEDesc* desc, AEDesc* result) {
  if (!desc || !result) return paramErr;
  AEInitializeDesc(result);
  Adopt(desc->descriptorType, desc->dataHandle ? desc->dataHandle->Clone() : nullptr, result);
  return noErr;
}

Size AEGetDescDataSize(const AEDesc* desc) {
  return desc && desc->dataHandle ? static_cast<Size>(desc->dataHandle->bytes.size()) : 0;
}

// Copies at most maximumSize bytes with no error on truncation; for example, 10 stored bytes and a
// maximum of 4 copy the first 4. AEGetDescDataSize gives the full size.
OSErr AEGetDescData(const AEDesc* desc, void* dataPtr, Size maximumSize) {
  if (!desc || (!dataPtr && maximumSize > 0) || maximumSize < 0) return paramErr;
  if (!desc->dataHandle) return noErr;
  size_t n = std::min(static_cast<size_t>(maximumSize), desc->dataHandle->bytes.size());
  if (n) std::memcpy(dataPtr, desc->dataHandle->bytes.data(), n);
  return noErr;
}

// The only coercions are to the same type or to wildcard, which copy, and from a file URL or an
// FSRef to FSRef or FSS. An FSRef source must hold exactly sizeof(FSRef) bytes.
OSErr AECoerceDesc(const AEDesc* desc, DescType toType, AEDesc* result) {
  if (!desc || !result) return paramErr;
  AEInitializeDesc(result);
  if (toType == desc->descriptorType || toType == typeWildCard) return AEDuplicateDesc(desc, result);
  FSRef ref;
  if (desc->descriptorType == typeFileURL) {
    if (OSErr err = FileURLToRef(desc->dataHandle, &ref); err != noErr) return err;
  } else if (desc->descriptorType == typeFSRef && desc->dataHandle && desc->dataHandle->bytes.size() == sizeof ref) {
    std::memcpy(&ref, desc->dataHandle->bytes.data(), sizeof ref);
  } else {
    return errAECoercionFail;
  }
  if (toType == typeFSRef) return AECreateDesc(typeFSRef, &ref, sizeof ref, result);
  if (toType == typeFSS) {
    FSSpec spec;
    if (FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr) != noErr) return errAECoercionFail;
    return AECreateDesc(typeFSS, &spec, sizeof spec, result);
  }
  return errAECoercionFail;
}

// Factored lists are not supported: any factoring pointer or size gives paramErr and leaves a null
// descriptor.
OSErr AECreateList(const void* factoringPtr, Size factoredSize, Boolean isRecord, AEDescList* resultList) {
  if (!resultList) return paramErr;
  AEInitializeDesc(resultList);
  if (factoringPtr || factoredSize) return paramErr;
  Adopt(isRecord ? typeAERecord : typeAEList, std::make_unique<OpaqueAEDataStorageType>(), resultList);
  return noErr;
}

// count is 0 on every error path.
OSErr AECountItems(const AEDescList* list, long* count) {
  if (!count) return paramErr;
  *count = 0;
  if (!IsList(list)) return errAEWrongDataType;
  *count = static_cast<long>(list->dataHandle->items.size());
  return noErr;
}

// index is 1-based: in a list of 3, index 0 or 4 gives errAEBadListItem. The item is returned
// through AECoerceDesc, so it must already be desiredType unless typeWildCard is used.
OSErr AEGetNthDesc(const AEDescList* list, long index, DescType desiredType, AEKeyword* theAEKeyword, AEDesc* result) {
  if (!result) return paramErr;
  AEInitializeDesc(result);
  if (theAEKeyword) *theAEKeyword = 0;
  if (!IsList(list)) return errAEWrongDataType;
  const auto& items = list->dataHandle->items;
  if (index < 1 || static_cast<size_t>(index) > items.size()) return errAEBadListItem;
  const auto& item = items[static_cast<size_t>(index - 1)];
  if (theAEKeyword) *theAEKeyword = item.key;
  AEDesc found{item.type, item.data.get()};  // borrowed: coerced into a copy of its own
  return AECoerceDesc(&found, desiredType, result);
}

// index 0 appends and 1 through n replaces: with 2 items, index 3 fails. Stored items get keyword
// 0, even in a record.
OSErr AEPutDesc(AEDescList* list, long index, const AEDesc* desc) {
  if (!desc) return paramErr;
  if (!IsList(list)) return errAEWrongDataType;
  auto& items = list->dataHandle->items;
  if (index < 0 || static_cast<size_t>(index) > items.size()) return errAEBadListItem;
  if (index == 0)
    items.push_back(ItemOf(0, desc));
  else
    items[static_cast<size_t>(index - 1)] = ItemOf(0, desc);
  return noErr;
}

// Replaces the first item with this keyword or else appends, so keys added only through here stay
// unique.
OSErr AEPutKeyDesc(AERecord* record, AEKeyword keyword, const AEDesc* desc) {
  if (!desc) return paramErr;
  if (!IsList(record) || record->descriptorType != typeAERecord) return errAEWrongDataType;
  for (auto& item : record->dataHandle->items)
    if (item.key == keyword) {
      item = ItemOf(keyword, desc);
      return noErr;
    }
  record->dataHandle->items.push_back(ItemOf(keyword, desc));
  return noErr;
}

OSErr AEPutKeyPtr(AERecord* record, AEKeyword keyword, DescType typeCode, const void* dataPtr, Size dataSize) {
  AEDesc value;
  if (OSErr err = AECreateDesc(typeCode, dataPtr, dataSize, &value); err != noErr) return err;
  OSErr err = AEPutKeyDesc(record, keyword, &value);
  // Safe to dispose here because AEPutKeyDesc stored its own clone.
  AEDisposeDesc(&value);
  return err;
}

// Finds the first item with the keyword and does no coercion; the type must match exactly unless
// typeWildCard is used. actualSize reports the full size even when the copy is truncated.
OSErr AEGetKeyPtr(const AERecord* record, AEKeyword keyword, DescType desiredType, DescType* typeCode, void* dataPtr,
                  Size maximumSize, Size* actualSize) {
  if (typeCode) *typeCode = typeNull;
  if (actualSize) *actualSize = 0;
  if (!IsList(record) || record->descriptorType != typeAERecord) return errAEWrongDataType;
  for (const auto& item : record->dataHandle->items) {
    if (item.key != keyword) continue;
    if (desiredType != typeWildCard && desiredType != item.type) return errAECoercionFail;
    if (typeCode) *typeCode = item.type;
    AEDesc found{item.type, item.data.get()};
    if (actualSize) *actualSize = AEGetDescDataSize(&found);
    return AEGetDescData(&found, dataPtr, maximumSize);
  }
  return errAEDescNotFound;
}
