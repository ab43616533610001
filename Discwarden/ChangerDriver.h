// ChangerDriver: the daemon's side of the changer driver family. The driver publishes each
// changer as registry services that carry the changer's "GUID"; the daemon reads their
// properties and asks for actions by setting request properties (the names are in
// platform/ChangerDriverNames.h).
#pragma once
#include "platform/ChangerDriverNames.h"
#include "platform/CoreFoundation.h"
#include "platform/IOKit.h"

enum : UInt32 {
  k_writerDVDFeature = 0x8,  // "DVD Features": the drive writes DVDs
  k_dontMountMedia = 0xFFFF,  // "Storage Element Mount Request": no storage element online
};

// Interest messages of the robotics service.
enum : natural_t {
  k_changerTerminatedMessage = 0xE0000010,
  k_storageElemsChangedMessage = 0xE0034001,
};

// ---- Typed reads. Numbers convert only without loss; the driver stores unsigned 16- and
// 32-bit values in signed numbers of that width, so both readings are accepted.

// The service's own property as a new reference, or null.
CFTypeRef CopyDriverProperty(io_registry_entry_t i_service, CFStringRef i_propNameRef);
bool GetDriverUInt16(CFTypeRef i_valueRef, UInt16* o_valueP);
bool GetDriverUInt32(CFTypeRef i_valueRef, UInt32* o_valueP);
// A 64-bit signed number, taken as UInt64 (changer GUIDs).
bool GetDriverUInt64(CFTypeRef i_valueRef, UInt64* o_valueP);

// ---- Set requests

// A storage element as the driver takes it in requests: a 16-bit number (null on failure).
CFNumberRef CreateStorageElemNumber(UInt16 i_storageElem);
// The driver's answer to setting the request property to the value.
[[nodiscard]] kern_return_t SetDriverRequest(io_service_t i_service, CFStringRef i_requestRef, CFTypeRef i_valueRef);
