// Plug-ins: a bundle whose Info.plist registers factories ("CFPlugInFactories": factory UUID ->
// function name) for plug-in types ("CFPlugInTypes": type UUID -> factory UUIDs). Its executable
// is a shared object, loaded when the first instance is made and kept loaded for the process.
#pragma once
#include <string>

#include "platform/CFBase.h"
#include "platform/CFBundle.h"
#include "platform/CFTypes.h"

typedef CFBundleRef CFPlugInRef;
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

extern const CFStringRef kCFPlugInFactoriesKey;  // "CFPlugInFactories"
extern const CFStringRef kCFPlugInTypesKey;      // "CFPlugInTypes"

// The bundle at that URL with its factories registered (retained: the caller releases it). Null
// when the directory does not exist. A registration whose UUID does not parse is left out.
CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef plugInURL);
CFBundleRef CFPlugInGetBundle(CFPlugInRef plugIn);
// The factory UUIDs this plug-in registers for the type (the caller releases the array); an
// empty array when there are none.
CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn);
// Loads the factory's executable and calls its function with the type. Null when the factory is
// unknown, is not registered for the type, cannot be loaded, or makes no instance.
void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID);
// A plug-in counts its live instances per factory with these.
void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID);
void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID);

namespace platform {
// Live instances of that factory, and why the last CFPlugInInstanceCreate of this thread made
// nothing ("" after one that did).
long PlugInInstanceCount(CFUUIDRef factoryID);
std::string PlugInLastError();
}  // namespace platform

// ---- the COM-style interface every plug-in instance starts with
typedef CFUUIDBytes REFIID;
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
enum : HRESULT {
  S_OK = 0,
  E_NOINTERFACE = static_cast<HRESULT>(0x80000004),
};

#define IUNKNOWN_C_GUTS                                                       \
  void* _reserved;                                                            \
  HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv);      \
  ULONG (*AddRef)(void* thisPointer);                                         \
  ULONG (*Release)(void* thisPointer)

struct IUnknownVTbl {
  IUNKNOWN_C_GUTS;
};

// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                                              \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorNull, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
