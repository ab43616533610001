// The names of the host protocol, shared by the platform's client side and the simulated host
// so that neither spells them on its own. A request is a dictionary {"id", "op", arguments};
// its reply {"id", "kr", results}; an event pushed by the host {"event", ...}. Each subsystem
// keeps its names in its own namespace below.
#pragma once
#include "platform/CFTypes.h"

namespace platform::hostproto {

// A name as a CFString, interned like a CFSTR literal (never released).
inline CFStringRef CFKey(const char* name) { return __CFStringMakeConstantString(name); }

// Every message.
namespace key {
inline constexpr const char* kId = "id";
inline constexpr const char* kOp = "op";
inline constexpr const char* kKr = "kr";
inline constexpr const char* kEvent = "event";
inline constexpr const char* kError = "error";
// In a refusal: the caller may not do this (not that it failed).
inline constexpr const char* kNotPermitted = "notPermitted";
}  // namespace key

// The link itself: who the client is.
namespace op {
inline constexpr const char* kHello = "hello";
}  // namespace op
namespace key {
inline constexpr const char* kPid = "pid";
inline constexpr const char* kProgram = "program";
}  // namespace key

// IOKit: the registry.
namespace op {
inline constexpr const char* kMasterPort = "masterPort";
inline constexpr const char* kGetMatching = "getMatching";
inline constexpr const char* kAddNotification = "addNotification";
inline constexpr const char* kAddInterest = "addInterest";
inline constexpr const char* kIteratorNext = "iteratorNext";
inline constexpr const char* kIteratorReset = "iteratorReset";
inline constexpr const char* kIteratorIsValid = "iteratorIsValid";
inline constexpr const char* kRelease = "release";
inline constexpr const char* kGetClass = "getClass";
inline constexpr const char* kCopyProperty = "copyProperty";
inline constexpr const char* kSearchProperty = "searchProperty";
inline constexpr const char* kCopyProperties = "copyProperties";
inline constexpr const char* kParent = "parent";
inline constexpr const char* kCreateIterator = "createIterator";
inline constexpr const char* kMatchPropertyTable = "matchPropertyTable";
inline constexpr const char* kSetProperty = "setProperty";
}  // namespace op
namespace key {
inline constexpr const char* kService = "service";
inline constexpr const char* kHandle = "handle";
inline constexpr const char* kIterator = "iterator";
inline constexpr const char* kNotification = "notification";
inline constexpr const char* kMatching = "matching";
inline constexpr const char* kType = "type";
inline constexpr const char* kKey = "key";
inline constexpr const char* kValue = "value";
inline constexpr const char* kDirection = "direction";  // "self", "parents" or "children"
inline constexpr const char* kParents = "parents";
inline constexpr const char* kRecursive = "recursive";
inline constexpr const char* kTable = "table";
inline constexpr const char* kClasses = "classes";
inline constexpr const char* kProperties = "properties";
inline constexpr const char* kParent = "parent";
inline constexpr const char* kValid = "valid";
inline constexpr const char* kMatches = "matches";
inline constexpr const char* kArgument = "argument";
}  // namespace key
namespace event {
inline constexpr const char* kIOKit = "iokit";
}  // namespace event

// The disc eject a raw device's DKIOCEJECT asks for.
namespace op {
inline constexpr const char* kEjectDisk = "ejectDisk";
}  // namespace op
namespace key {
inline constexpr const char* kBSD = "bsd";
}  // namespace key

// Authorization rights: "kr" 0 unless the host refuses every right (its knob).
namespace op {
inline constexpr const char* kAuthorize = "authorize";
}  // namespace op

// User notifications (alerts).
namespace op {
inline constexpr const char* kUserNotification = "userNotification";
}  // namespace op
namespace key {
inline constexpr const char* kHeader = "header";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kDefaultButton = "defaultButton";
inline constexpr const char* kIconURL = "iconURL";
inline constexpr const char* kLevel = "level";
}  // namespace key

// The kernel: mount(2) and unmount(2), the mount table, the file-system type table, kernel
// extensions, and the rewrite of a medium by the formatters (newfs_*). Mount points are Mac
// paths. Mount, unmount and format answer "kr" 0 with "errno" (0 or the call's error); "kr" is
// not 0 only for a request the host cannot read.
namespace op {
inline constexpr const char* kMount = "mount";
inline constexpr const char* kUnmount = "unmount";
inline constexpr const char* kMounts = "mounts";
inline constexpr const char* kFileSystemTypes = "fileSystemTypes";
inline constexpr const char* kLoadExtension = "loadExtension";
inline constexpr const char* kFormatMedium = "formatMedium";
}  // namespace op
namespace key {
inline constexpr const char* kFSType = "fsType";
inline constexpr const char* kMountPoint = "mountPoint";
inline constexpr const char* kDevice = "device";
inline constexpr const char* kFlags = "flags";
inline constexpr const char* kErrno = "errno";
inline constexpr const char* kMountTable = "mounts";  // array of {fsType, mountPoint, device, flags, pid}
inline constexpr const char* kTypes = "types";        // array of type names, by type number
inline constexpr const char* kPath = "path";
inline constexpr const char* kFileSystem = "fileSystem";
inline constexpr const char* kVolumeName = "volumeName";
inline constexpr const char* kRecord = "record";  // data: a changer file system's command record
}  // namespace key

// getattrlist of the private attribute: "path" (Mac) and "attributes" (the common bitmap); the
// reply has "errno" and, on success, "value" (the answer's bytes).
namespace op {
inline constexpr const char* kGetAttrList = "getattrlist";
}  // namespace op
namespace key {
inline constexpr const char* kAttributes = "attributes";
}  // namespace key

// Disk Arbitration: a client starts with the endpoint of its callback port; callbacks then
// travel as Mach messages (platform/DiskArbitration.h), answers and requests as these operations.
namespace op {
inline constexpr const char* kDAStart = "daStart";
inline constexpr const char* kDAClientFlags = "daClientFlags";
inline constexpr const char* kDAHandlesUnrecognized = "daHandlesUnrecognized";
inline constexpr const char* kDAApprovalAck = "daApprovalAck";
inline constexpr const char* kDAUnrecognizedAck = "daUnrecognizedAck";
inline constexpr const char* kDAUnmountPreAck = "daUnmountPreAck";
inline constexpr const char* kDAEjectPreAck = "daEjectPreAck";
inline constexpr const char* kDAAnnounce = "daAnnounce";
inline constexpr const char* kDAUnmountAndEject = "daUnmountAndEject";
inline constexpr const char* kDARequestMount = "daRequestMount";
}  // namespace op
namespace key {
inline constexpr const char* kDAEndpoint = "endpoint";     // Mac path of the client's callback port
inline constexpr const char* kDACallbacks = "callbacks";   // array of callback types the client handles
inline constexpr const char* kDADisk = "disk";             // BSD name without "/dev/"
inline constexpr const char* kDAStatus = "status";
inline constexpr const char* kDAMask = "mask";
inline constexpr const char* kDAPriority = "priority";
}  // namespace key

// Control requests from simhostctl and tests: "command" names one of the host's control commands.
namespace op {
inline constexpr const char* kControl = "control";
}  // namespace op
namespace key {
inline constexpr const char* kCommand = "command";
}  // namespace key

}  // namespace platform::hostproto
