// The Disk Arbitration client of Mac OS X 10.2-10.4: one connection per process, started with
// DiskArbStart. Callbacks arrive as Mach messages on the port DiskArbStart hands back; whoever
// receives one passes it to DiskArbHandleMsg, which calls the registered callback on that thread
// and fills the reply, then sends the reply. The host waits for that reply (and, for approvals,
// unrecognised disks and pre-notifications, for the acknowledgement) before it sends the client
// anything else, so a client sees its callbacks one at a time and in order.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "platform/Mach.h"

typedef int boolean_t;

// Callback types. 25, 24 and 11 are registered with DiskArbAddCallbackHandler; the unmount and
// eject notifications with their DiskArbRegisterCallback_* call.
enum {
  kDiskArbUnrecognizedDiskCallback = 11,
  kDiskArbMountApprovalCallback = 24,
  kDiskArbDiskAppearedCallback = 25,
  kDiskArbUnmountPreNotifyCallback = 101,
  kDiskArbUnmountPostNotifyCallback = 102,
  kDiskArbEjectPreNotifyCallback = 103,
  kDiskArbEjectPostNotifyCallback = 104,
};

// Flags of a disk that appeared (callback 25, and the announcement of a mount).
enum {
  kDiskArbDiskAppearedLockedMask = 0x1,     // read-only medium
  kDiskArbDiskAppearedEjectableMask = 0x2,
  kDiskArbDiskAppearedWholeMask = 0x4,
  kDiskArbDiskAppearedRemovableMask = 0x8,
};

// Disk types (callbacks 24 and 11; the mask of DiskArbClientHandlesUnrecognizedDisks).
enum {
  kDiskArbFixedDiskType = 0x1,
  kDiskArbRemovableDiskType = 0x2,
};

// Answers.
enum {
  kDiskArbApprove = 0,
  kDiskArbRefuse = 1,
  kDiskArbWillHandleDisk = 1,
  kDiskArbWillNotHandleDisk = 0,
};

// Size of the reply DiskArbHandleMsg fills.
enum { kDiskArbReplySize = 44 };

typedef void (*DiskArbCallback_DiskAppeared_t)(const char* diskIdentifier, unsigned flags, const char* mountpoint,
                                               const char* ioContent, const char* deviceTreePath,
                                               unsigned sequenceNumber, double timeAppeared, const char* fsType,
                                               const char* fsName);
typedef void (*DiskArbCallback_MountApproval_t)(const char* diskIdentifier, const char* possibleMountpoint,
                                                const char* ioContent, const char* deviceTreePath, unsigned diskType,
                                                int isWritable, int isRemovable, int isWhole, const char* fsType);
typedef void (*DiskArbCallback_UnrecognizedDisk_t)(const char* diskIdentifier, int diskType, const char* fsType,
                                                   const char* deviceType, int isWritable, int isRemovable,
                                                   int isWhole);
typedef void (*DiskArbCallback_UnmountPreNotification_t)(const char* diskIdentifier, unsigned flags);
typedef void (*DiskArbCallback_UnmountPostNotification_t)(const char* diskIdentifier, int errorCode, pid_t dissenter);
typedef void (*DiskArbCallback_EjectPreNotification_t)(const char* diskIdentifier, unsigned flags);
typedef void (*DiskArbCallback_EjectPostNotification_t)(const char* diskIdentifier, int errorCode, pid_t dissenter);
// Any of the above; its type number says which.
typedef void (*DiskArbGenericCallback)(void);

// Connects this process as a client and creates its callback port (a receive right of this
// process, stored in *portPtr). 0 or an error; a second call replaces the first port.
kern_return_t DiskArbStart(mach_port_t* portPtr);

// Registers `callback` for 25, 24 or 11 and tells the host which callbacks this client handles.
// With `overwrite` 0 an existing handler of that type is kept (and 0 returned). Another type
// number gives KERN_INVALID_ARGUMENT.
kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbGenericCallback callback, int overwrite);
kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbCallback_DiskAppeared_t callback, int overwrite);
kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbCallback_MountApproval_t callback, int overwrite);
kern_return_t DiskArbAddCallbackHandler(int callbackType, DiskArbCallback_UnrecognizedDisk_t callback, int overwrite);

// Puts this client on the list of those offered unrecognised disks of the types in `diskTypes`;
// the highest `priority` is asked first. 0 or an error.
kern_return_t DiskArbClientHandlesUnrecognizedDisks(int diskTypes, int priority);

// Recorded here only; DiskArbUpdateClientFlags (or the next DiskArbAddCallbackHandler) tells
// the host.
void DiskArbRegisterCallback_UnmountPreNotification(DiskArbCallback_UnmountPreNotification_t callback);
void DiskArbRegisterCallback_UnmountPostNotification(DiskArbCallback_UnmountPostNotification_t callback);
void DiskArbRegisterCallback_EjectPreNotification(DiskArbCallback_EjectPreNotification_t callback);
void DiskArbRegisterCallback_EjectPostNotification(DiskArbCallback_EjectPostNotification_t callback);
kern_return_t DiskArbUpdateClientFlags(void);

// Checks one received message, calls its callback and fills `reply` (kDiskArbReplySize bytes,
// addressed to the message's reply port). False, with the reply untouched, for a message that
// is not a well-formed callback of this client; the reason is logged.
boolean_t DiskArbHandleMsg(mach_msg_header_t* message, mach_msg_header_t* reply);

// Answers, each for the disk named in the callback being answered. 0 or an error (an answer the
// host did not ask for is refused).
kern_return_t DiskArbDiskApprovedAck_auto(const char* diskIdentifier, int status);
kern_return_t DiskArbClientWillHandleUnrecognizedDisk(const char* diskIdentifier, int yesNo);
kern_return_t DiskArbUnmountPreNotifyAck_async_auto(const char* diskIdentifier, int errorCode);
kern_return_t DiskArbEjectPreNotifyAck_async_auto(const char* diskIdentifier, int errorCode);

// Requests. 0 when the host took the request (the work follows on its own), else an error.
kern_return_t DiskArbDiskAppearedWithMountpointPing_auto(const char* diskIdentifier, unsigned flags,
                                                        const char* mountpoint);
kern_return_t DiskArbUnmountAndEjectRequest_async_auto(const char* diskIdentifier, unsigned flags);
kern_return_t DiskArbRequestMount_auto(const char* diskIdentifier);

// The callback message, shared with the host. Every size is checked before use on both sides.
namespace platform::diskarb::wire {

inline constexpr mach_msg_id_t kCallbackId = 0x4441;
inline constexpr mach_msg_id_t kReplyId = kCallbackId + 100;
inline constexpr int kStringCount = 6;
inline constexpr uint32_t kMaxString = 1025;  // a Mac path and its NUL

// Followed by the strings, each with its NUL, in order; a length of 0 is a null string.
struct Callback {
  mach_msg_header_t Head;
  NDR_record_t NDR;
  int32_t type;       // a kDiskArb*Callback
  uint32_t sequence;  // echoed by the reply
  int32_t numbers[6];
  uint32_t lengths[kStringCount];
  double time;
};
static_assert(sizeof(Callback) == 96);
inline constexpr uint32_t kMaxCallbackSize = sizeof(Callback) + kStringCount * kMaxString;

struct Reply {
  mach_msg_header_t Head;
  NDR_record_t NDR;
  kern_return_t RetCode;
  uint32_t sequence;
  int32_t type;
};
static_assert(sizeof(Reply) == kDiskArbReplySize);

// Which numbers and strings each type carries:
//   25: numbers {flags, sequenceNumber}; strings {disk, mountpoint, ioContent, deviceTreePath,
//       fsType, fsName}; time = timeAppeared
//   24: numbers {diskType, isWritable, isRemovable, isWhole}; strings {disk, possibleMountpoint,
//       ioContent, deviceTreePath, fsType}
//   11: numbers {diskType, isWritable, isRemovable, isWhole}; strings {disk, fsType, deviceType}
//   101, 103: numbers {flags}; strings {disk}
//   102, 104: numbers {errorCode, dissenter}; strings {disk}

}  // namespace platform::diskarb::wire
