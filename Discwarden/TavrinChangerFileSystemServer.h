// TavrinChangerFileSystemServer: the daemon's side of the changer file system's request
// protocol (ids 1000-1011, replies id + 100), in the form of a MIG server: a dispatcher, one stub
// and one request check per routine, and the handlers the stubs call (FileSystemNotifications).
// The layouts are platform/ChangerFileSystemProtocol.h's. Requests are hostile input (the kernel
// relays what any local user does in the changer volume): a request whose size does not match
// its layout, whose string is not terminated within its field or whose count exceeds its field
// is never read beyond its bounds; it is refused with MIG_BAD_ARGUMENTS and logged.
#pragma once
#include "platform/CFBase.h"
#include "platform/ChangerFileSystemProtocol.h"
#include "platform/Mach.h"

typedef void (*mig_stub_routine_t)(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP);

struct routine_descriptor {
  mig_stub_routine_t stub_routine;
  mach_msg_size_t max_reply_msg;
};

struct STavrinChangerFileSystemServerSubsystem {
  mach_msg_id_t start;  // first id
  mach_msg_id_t end;    // one past the last id
  mach_msg_size_t maxsize;
  routine_descriptor routine[12];
};
extern const STavrinChangerFileSystemServerSubsystem TavrinChangerFileSystemServer_subsystem;

// Fills the reply header from the request's (bits = its remote disposition, remote = its reply
// port, local null, id + 100, size 36) and runs the routine's stub: true. An id outside
// 1000-1011 gets the NDR record and MIG_BAD_ID: false. The request's msgh_size must be the
// number of bytes received (the caller checks it against what arrived) and the buffer may be
// changed in place (byte order). The reply buffer holds at least kMaxReplySize bytes.
bool TavrinChangerFileSystemServer_server(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP);
// The stub for the request's id; null outside 1000-1011.
mig_stub_routine_t TavrinChangerFileSystemServer_server_routine(mach_msg_header_t* InHeadP);

// ---- The handlers (FileSystemNotifications.cpp). Each answers 0 (KERN_SUCCESS); a failure
// shows only in the values it returns and in the log. Strings are NUL-terminated within their
// field; counts are within their capacity.

kern_return_t tcfs_requestDiskFromServer(mach_port_t i_server, UInt64 i_changerGUID, UInt16 i_storageElem,
                                         UInt16 i_device, const char* i_deviceFileName, UInt32* o_cookie,
                                         SInt16* o_status);
kern_return_t tcfs_requestStatusFromServer(mach_port_t i_server, UInt32 i_cookie, SInt16* o_status);
// io_mountPathCnt: the capacity in, the string length + 1 out.
kern_return_t tcfs_requestMountPointFromServer(mach_port_t i_server, UInt32 i_cookie, char* o_mountPath,
                                               UInt32* io_mountPathCnt);
kern_return_t tcfs_notifyMountPointFinished(mach_port_t i_server, UInt32 i_cookie);
kern_return_t tcfs_notifyMountPointUsed(mach_port_t i_server, UInt64 i_changerGUID, UInt16 i_storageElem,
                                        UInt16 i_device);
kern_return_t tcfs_notifyMountPointRename(mach_port_t i_server, UInt8 i_moved, const char* i_oldFileName,
                                          const char* i_newFileName);
// io_pathCnt: the capacity in, the string length + 1 out.
kern_return_t tcfs_requestPathForCNID(mach_port_t i_server, UInt64 i_changerGUID, UInt32 i_itemCNID, char* i_path,
                                      UInt32* io_pathCnt);
kern_return_t tcfs_requestCNIDForItem(mach_port_t i_server, UInt64 i_changerGUID, UInt16 i_storageElem,
                                      UInt16 i_device, UInt32 i_parentCNID, const char* i_filename,
                                      UInt32 i_filenameCnt, UInt8 i_isNewEntry, UInt32* o_itemCNID,
                                      UInt32* o_parentCNID);
// io_direntCnt: the capacity in, the length of the entries returned out.
kern_return_t tcfs_requestCNIDsForDirEnt(mach_port_t i_server, UInt64 i_changerGUID, UInt16 i_storageElem,
                                         UInt16 i_device, UInt32 i_parentCNID, const UInt8* i_dirent,
                                         UInt32 i_direntCnt, UInt8* o_dirent, UInt32* io_direntCnt);
kern_return_t tcfs_notifyMoveRename(mach_port_t i_server, UInt64 i_changerGUID, UInt32 i_sourceParentCNID,
                                    UInt32 i_sourceItemCNID, const char* i_originalName, UInt32 i_targetParentCNID,
                                    const char* i_newName);
kern_return_t tcfs_notifyDelete(mach_port_t i_server, UInt64 i_changerGUID, UInt32 i_itemCNID);
kern_return_t tcfs_requestIsDiskInDrive(mach_port_t i_server, const char* i_deviceP, UInt8* i_isInDrive);

// The handlers the stubs call: the ones above, unless a test puts its own in.
struct STCFSServerHandlers {
  decltype(&tcfs_requestDiskFromServer) m_requestDiskFromServer;
  decltype(&tcfs_requestStatusFromServer) m_requestStatusFromServer;
  decltype(&tcfs_requestMountPointFromServer) m_requestMountPointFromServer;
  decltype(&tcfs_notifyMountPointFinished) m_notifyMountPointFinished;
  decltype(&tcfs_notifyMountPointUsed) m_notifyMountPointUsed;
  decltype(&tcfs_notifyMountPointRename) m_notifyMountPointRename;
  decltype(&tcfs_requestPathForCNID) m_requestPathForCNID;
  decltype(&tcfs_requestCNIDForItem) m_requestCNIDForItem;
  decltype(&tcfs_requestCNIDsForDirEnt) m_requestCNIDsForDirEnt;
  decltype(&tcfs_notifyMoveRename) m_notifyMoveRename;
  decltype(&tcfs_notifyDelete) m_notifyDelete;
  decltype(&tcfs_requestIsDiskInDrive) m_requestIsDiskInDrive;
};
extern const STCFSServerHandlers k_tcfsServerHandlers;
extern STCFSServerHandlers g_tcfsServerHandlers;
