/*
 * Serves the twelve Mach routines of the changer file system interface.
 * TavrinChangerFileSystemServer_server fills the reply header, looks up the stub by message id and
 * runs it. Each stub views the buffers as wire layouts and runs its request check: no ports or
 * memory, an exact size, byte swapping when the sender's integer representation differs, and
 * strings terminated inside their fields. It then calls its handler in g_tcfsServerHandlers with
 * the receiving port. Only on success does a stub fill the reply's fields and size; otherwise the
 * reply carries just the return code.
 */
#include "TavrinChangerFileSystemServer.h"

#include <cstring>

#include "LogMessage.h"

namespace wire = platform::tcfs::wire;
using platform::tcfs::kDirentCapacity;
using platform::tcfs::kFileNameStringSize;
using platform::tcfs::kMountPathCapacity;
using platform::tcfs::kPathCapacity;
using platform::tcfs::RoundUp4;

// Positional initialisation: the order must follow the field order of STCFSServerHandlers, or a
// request would reach another routine's handler.
const STCFSServerHandlers k_tcfsServerHandlers = {
    tcfs_requestDiskFromServer,  tcfs_requestStatusFromServer, tcfs_requestMountPointFromServer,
    tcfs_notifyMountPointFinished, tcfs_notifyMountPointUsed,  tcfs_notifyMountPointRename,
    tcfs_requestPathForCNID,     tcfs_requestCNIDForItem,      tcfs_requestCNIDsForDirEnt,
    tcfs_notifyMoveRename,       tcfs_notifyDelete,            tcfs_requestIsDiskInDrive,
};
// The stubs call through this copy, not through the constant, so replacing one of its members
// redirects that routine alone.
STCFSServerHandlers g_tcfsServerHandlers = k_tcfsServerHandlers;

// ================================================================ byte order and bounds

static bool IsForeign(const wire::Head& i_head) { return i_head.NDR.int_rep != NDR_record.int_rep; }
// Unconditional swaps; the checks call them only when IsForeign finds that the request's NDR
// integer representation differs from the daemon's.
static void Swap(UInt16& io_value) { io_value = __builtin_bswap16(io_value); }
static void Swap(UInt32& io_value) { io_value = __builtin_bswap32(io_value); }
// The GUID sits on a 4-byte boundary inside the packed layouts: copied, not referenced.
static void SwapGUID(UInt64* io_valueP) {
  // Going through a local copy avoids an unaligned 8-byte load or store at the GUID's
  // 4-byte-aligned address.
  UInt64 value;
  memcpy(&value, io_valueP, sizeof value);
  value = __builtin_bswap64(value);
  memcpy(io_valueP, &value, sizeof value);
}
// Reads the GUID by copy for the same alignment reason; stubs pass handlers this value, never the
// field's address.
static UInt64 GUIDOf(const UInt64* i_valueP) {
  UInt64 value;
  memcpy(&value, i_valueP, sizeof value);
  return value;
}

// The NUL must lie inside the field, so a handler that runs strlen on it stops within the request.
static bool IsTerminated(const char* i_fieldP, size_t i_capacity) { return memchr(i_fieldP, 0, i_capacity) != nullptr; }

// The stub puts this code in the reply's RetCode, and the handler is never called.
[[nodiscard]] static kern_return_t RefuseSize(const char* i_checkP, mach_msg_size_t i_size, size_t i_expected) {
  LogMessage("%s: refused a request of %u bytes; its layout has %u.\n", i_checkP, i_size,
             static_cast<unsigned>(i_expected));
  return MIG_BAD_ARGUMENTS;
}
[[nodiscard]] static kern_return_t RefuseString(const char* i_checkP, const char* i_fieldP) {
  LogMessage("%s: refused a request whose %s is not terminated within its field.\n", i_checkP, i_fieldP);
  return MIG_BAD_ARGUMENTS;
}
[[nodiscard]] static kern_return_t RefuseCount(const char* i_checkP, const char* i_fieldP, UInt32 i_count,
                                               size_t i_capacity) {
  LogMessage("%s: refused a request whose %s of %u exceeds its field of %u bytes.\n", i_checkP, i_fieldP, i_count,
             static_cast<unsigned>(i_capacity));
  return MIG_BAD_ARGUMENTS;
}
// Ports and out-of-line memory are not part of any routine.
[[nodiscard]] static kern_return_t CheckHead(const char* i_checkP, const wire::Head& i_head, size_t i_expected) {
  // Ports and out-of-line memory are refused before the size is checked.
  if ((i_head.Head.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0) {
    LogMessage("%s: refused a request that carries ports or memory.\n", i_checkP);
    return MIG_BAD_ARGUMENTS;
  }
  // An exact match, so every field the stub reads through its layout lies inside the received
  // message.
  if (i_head.Head.msgh_size != i_expected) return RefuseSize(i_checkP, i_head.Head.msgh_size, i_expected);
  return KERN_SUCCESS;
}

// Stubs write the daemon's NDR record and the handler's code; on success the routine's size.
static void SetReplyCode(mach_msg_header_t* OutHeadP, kern_return_t i_code) {
  auto* OutP = reinterpret_cast<wire::Reply*>(OutHeadP);
  OutP->h.NDR = NDR_record;
  OutP->RetCode = i_code;
}
// The bytes between a variable part's end and its size rounded up to 4 go out as zeros, never
// as what an earlier reply left in the buffer.
static mach_msg_size_t PaddedSize(mach_msg_header_t* OutHeadP, size_t i_fixed, size_t i_count) {
  // For a count of 5, RoundUp4 gives 8: the 3 bytes after the data are zeroed and the size is the
  // fixed part plus 8.
  size_t size = i_fixed + RoundUp4(i_count);
  memset(reinterpret_cast<UInt8*>(OutHeadP) + i_fixed + i_count, 0, RoundUp4(i_count) - i_count);
  return static_cast<mach_msg_size_t>(size);
}

// ================================================================ request checks

static kern_return_t __MIG_check__Request__tcfs_requestDiskFromServer_t(wire::RequestDisk* In0P) {
  // The condition is true for any code other than KERN_SUCCESS, which is zero, so the first
  // refusal is returned at once.
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P)) return kr;
  // Strings are byte arrays and are not swapped; only the multi-byte numbers are.
  if (IsForeign(In0P->h)) {
    SwapGUID(&In0P->i_changerGUID);
    Swap(In0P->i_storageElem.value);
    Swap(In0P->i_device.value);
  }
  if (!IsTerminated(In0P->i_deviceFileName, kFileNameStringSize)) return RefuseString(__func__, "i_deviceFileName");
  return KERN_SUCCESS;
}

// 1001, 1002 and 1003 share their layout; each has its own check, as each routine does.
static kern_return_t CheckCookieRequest(const char* i_checkP, wire::RequestCookie* In0P) {
  if (kern_return_t kr = CheckHead(i_checkP, In0P->h, sizeof *In0P)) return kr;
  // The cookie is the only multi-byte field of this layout.
  if (IsForeign(In0P->h)) Swap(In0P->i_cookie);
  return KERN_SUCCESS;
}
static kern_return_t __MIG_check__Request__tcfs_requestStatusFromServer_t(wire::RequestCookie* In0P) {
  return CheckCookieRequest(__func__, In0P);
}
static kern_return_t __MIG_check__Request__tcfs_requestMountPointFromServer_t(wire::RequestCookie* In0P) {
  return CheckCookieRequest(__func__, In0P);
}
static kern_return_t __MIG_check__Request__tcfs_notifyMountPointFinished_t(wire::RequestCookie* In0P) {
  return CheckCookieRequest(__func__, In0P);
}

// Like the disc request, but without a file name to check.
static kern_return_t __MIG_check__Request__tcfs_notifyMountPointUsed_t(wire::NotifyUsed* In0P) {
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P)) return kr;
  if (IsForeign(In0P->h)) {
    SwapGUID(&In0P->i_changerGUID);
    Swap(In0P->i_storageElem.value);
    Swap(In0P->i_device.value);
  }
  return KERN_SUCCESS;
}

// No multi-byte field: nothing to swap.
static kern_return_t __MIG_check__Request__tcfs_notifyMountPointRename_t(wire::NotifyRename* In0P) {
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P)) return kr;
  if (!IsTerminated(In0P->i_oldFileName, kFileNameStringSize)) return RefuseString(__func__, "i_oldFileName");
  if (!IsTerminated(In0P->i_newFileName, kFileNameStringSize)) return RefuseString(__func__, "i_newFileName");
  return KERN_SUCCESS;
}

// Shared by the path and delete routines, whose requests carry only a GUID and an item CNID.
static kern_return_t CheckCNIDRequest(const char* i_checkP, wire::RequestCNID* In0P) {
  if (kern_return_t kr = CheckHead(i_checkP, In0P->h, sizeof *In0P)) return kr;
  if (IsForeign(In0P->h)) {
    SwapGUID(&In0P->i_changerGUID);
    Swap(In0P->i_itemCNID);
  }
  return KERN_SUCCESS;
}
static kern_return_t __MIG_check__Request__tcfs_requestPathForCNID_t(wire::RequestCNID* In0P) {
  return CheckCNIDRequest(__func__, In0P);
}
static kern_return_t __MIG_check__Request__tcfs_notifyDelete_t(wire::RequestCNID* In0P) {
  return CheckCNIDRequest(__func__, In0P);
}

// The name's count decides where i_isNewEntry lies, so it is swapped and checked first.
static kern_return_t __MIG_check__Request__tcfs_requestCNIDForItem_t(wire::RequestItem* In0P) {
  // The fixed part plus the 4-byte word holding i_isNewEntry after the name; a smaller message
  // cannot even hold the count safely.
  const size_t k_minimumSize = sizeof *In0P + 4;
  // The complex bit is set here, so CheckHead refuses the message whatever the expected size,
  // reusing its log line.
  if ((In0P->h.Head.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0) return CheckHead(__func__, In0P->h, 0);
  if (In0P->h.Head.msgh_size < k_minimumSize) return RefuseSize(__func__, In0P->h.Head.msgh_size, k_minimumSize);
  bool isForeign = IsForeign(In0P->h);
  // The count is swapped before it is read, because it decides the rest of the layout.
  if (isForeign) Swap(In0P->i_filenameCnt);
  UInt32 count = In0P->i_filenameCnt;
  // The count is bounded first, so the size computed from it cannot exceed the layout's largest
  // message.
  if (count > kFileNameStringSize) return RefuseCount(__func__, "i_filenameCnt", count, kFileNameStringSize);
  // With a count of 6 the name occupies 8 bytes, so the message must be the fixed part plus 12.
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P + RoundUp4(count) + 4)) return kr;
  // A count of zero cannot hold a NUL; otherwise the NUL must fall within the count's bytes, not
  // merely within the padding.
  if (count == 0 || !IsTerminated(reinterpret_cast<const char*>(In0P + 1), count))
    return RefuseString(__func__, "i_filename");
  // The remaining fields are swapped only after the size has been accepted.
  if (isForeign) {
    SwapGUID(&In0P->i_changerGUID);
    Swap(In0P->i_storageElem.value);
    Swap(In0P->i_device.value);
    Swap(In0P->i_parentCNID);
    Swap(In0P->i_filenameOffset);
  }
  return KERN_SUCCESS;
}

static kern_return_t __MIG_check__Request__tcfs_requestCNIDsForDirEnt_t(wire::RequestDirEnt* In0P) {
  if ((In0P->h.Head.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0) return CheckHead(__func__, In0P->h, 0);
  // Zero entries are allowed, so the smallest message is exactly the fixed part.
  if (In0P->h.Head.msgh_size < sizeof *In0P) return RefuseSize(__func__, In0P->h.Head.msgh_size, sizeof *In0P);
  bool isForeign = IsForeign(In0P->h);
  if (isForeign) Swap(In0P->i_direntCnt);
  UInt32 count = In0P->i_direntCnt;
  // The entries are passed on as raw bytes and are never swapped; only their count is bounded and
  // checked against the size.
  if (count > kDirentCapacity) return RefuseCount(__func__, "i_direntCnt", count, kDirentCapacity);
  // A count of 5 requires the fixed part plus 8 bytes.
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P + RoundUp4(count))) return kr;
  if (isForeign) {
    SwapGUID(&In0P->i_changerGUID);
    Swap(In0P->i_storageElem.value);
    Swap(In0P->i_device.value);
    Swap(In0P->i_parentCNID);
  }
  return KERN_SUCCESS;
}

// The three CNIDs and the GUID are swapped; both names must be terminated within their fields.
static kern_return_t __MIG_check__Request__tcfs_notifyMoveRename_t(wire::NotifyMove* In0P) {
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P)) return kr;
  if (IsForeign(In0P->h)) {
    SwapGUID(&In0P->i_changerGUID);
    Swap(In0P->i_sourceParentCNID);
    Swap(In0P->i_sourceItemCNID);
    Swap(In0P->i_targetParentCNID);
  }
  if (!IsTerminated(In0P->i_originalName, kFileNameStringSize)) return RefuseString(__func__, "i_originalName");
  if (!IsTerminated(In0P->i_newName, kFileNameStringSize)) return RefuseString(__func__, "i_newName");
  return KERN_SUCCESS;
}

// A single string and no multi-byte field, so there is nothing to swap.
static kern_return_t __MIG_check__Request__tcfs_requestIsDiskInDrive_t(wire::RequestInDrive* In0P) {
  if (kern_return_t kr = CheckHead(__func__, In0P->h, sizeof *In0P)) return kr;
  if (!IsTerminated(In0P->i_deviceP, kFileNameStringSize)) return RefuseString(__func__, "i_deviceP");
  return KERN_SUCCESS;
}

// ================================================================ stubs

static void _Xtcfs_requestDiskFromServer(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestDisk*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyDisk*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestDiskFromServer_t(In0P);
  // On a refused request only NDR and RetCode are written, and msgh_size keeps the dispatcher's
  // size for a code-only reply.
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  // Whatever the handler leaves in these variables is sent only when it returns KERN_SUCCESS.
  UInt32 cookie = platform::tcfs::kNoCookie;
  SInt16 status = 0;
  kern_return_t kr = g_tcfsServerHandlers.m_requestDiskFromServer(
      InHeadP->msgh_local_port, GUIDOf(&In0P->i_changerGUID), In0P->i_storageElem.value, In0P->i_device.value,
      In0P->i_deviceFileName, &cookie, &status);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  OutP->o_cookie = cookie;
  // The signed status travels as its bit pattern: -1 goes out as 0xFFFF.
  OutP->o_status = static_cast<UInt16>(status);
  // Zeroing the pad keeps bytes from an earlier reply in this buffer out of the message.
  memset(OutP->pad, 0, sizeof OutP->pad);
  // The size grows to the full reply only on success.
  OutHeadP->msgh_size = sizeof *OutP;
}

static void _Xtcfs_requestStatusFromServer(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestCookie*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyStatus*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestStatusFromServer_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  SInt16 status = 0;
  kern_return_t kr = g_tcfsServerHandlers.m_requestStatusFromServer(InHeadP->msgh_local_port, In0P->i_cookie, &status);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  OutP->o_status = static_cast<UInt16>(status);
  memset(OutP->pad, 0, sizeof OutP->pad);
  OutHeadP->msgh_size = sizeof *OutP;
}

// The handler's count is not trusted beyond the field: the path ends at its first NUL, which the
// field always holds.
static mach_msg_size_t FinishPathReply(mach_msg_header_t* OutHeadP, size_t i_capacity) {
  auto* OutP = reinterpret_cast<wire::ReplyPath*>(OutHeadP);
  char* pathP = reinterpret_cast<char*>(OutP + 1);
  // Forcing a NUL at the last byte keeps strlen inside the field, whatever the handler wrote.
  pathP[i_capacity - 1] = 0;
  // The count includes the NUL: "/Volumes/A" gives 11, which PaddedSize rounds up to 12.
  size_t count = strlen(pathP) + 1;
  OutP->pathOffset = 0;
  OutP->pathCnt = static_cast<UInt32>(count);
  return PaddedSize(OutHeadP, sizeof *OutP, count);
}

static void _Xtcfs_requestMountPointFromServer(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestCookie*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyPath*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestMountPointFromServer_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  char* pathP = reinterpret_cast<char*>(OutP + 1);
  // A handler that writes nothing still yields an empty path, sent with a count of 1.
  pathP[0] = 0;
  // The capacity goes in as the count; what the handler returns there is not used.
  UInt32 count = kMountPathCapacity;
  kern_return_t kr =
      g_tcfsServerHandlers.m_requestMountPointFromServer(InHeadP->msgh_local_port, In0P->i_cookie, pathP, &count);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  OutHeadP->msgh_size = FinishPathReply(OutHeadP, kMountPathCapacity);
}

static void _Xtcfs_notifyMountPointFinished(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestCookie*>(InHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_notifyMountPointFinished_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  // Notification routines reply with the handler's code alone.
  SetReplyCode(OutHeadP, g_tcfsServerHandlers.m_notifyMountPointFinished(InHeadP->msgh_local_port, In0P->i_cookie));
}

static void _Xtcfs_notifyMountPointUsed(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::NotifyUsed*>(InHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_notifyMountPointUsed_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  SetReplyCode(OutHeadP, g_tcfsServerHandlers.m_notifyMountPointUsed(InHeadP->msgh_local_port,
                                                                     GUIDOf(&In0P->i_changerGUID),
                                                                     In0P->i_storageElem.value, In0P->i_device.value));
}

static void _Xtcfs_notifyMountPointRename(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::NotifyRename*>(InHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_notifyMountPointRename_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  // The rename handler receives no GUID, only the moved flag and the two names.
  SetReplyCode(OutHeadP, g_tcfsServerHandlers.m_notifyMountPointRename(
                             InHeadP->msgh_local_port, In0P->i_moved.value, In0P->i_oldFileName, In0P->i_newFileName));
}

static void _Xtcfs_requestPathForCNID(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestCNID*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyPath*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestPathForCNID_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  char* pathP = reinterpret_cast<char*>(OutP + 1);
  pathP[0] = 0;
  UInt32 count = kPathCapacity;
  kern_return_t kr = g_tcfsServerHandlers.m_requestPathForCNID(
      InHeadP->msgh_local_port, GUIDOf(&In0P->i_changerGUID), In0P->i_itemCNID, pathP, &count);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  OutHeadP->msgh_size = FinishPathReply(OutHeadP, kPathCapacity);
}

static void _Xtcfs_requestCNIDForItem(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestItem*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyItem*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestCNIDForItem_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  const char* nameP = reinterpret_cast<const char*>(In0P + 1);
  // The flag is the byte at the start of the word after the padded name: a count of 6 puts it at
  // offset 8 from the name. The size check placed this word inside the message.
  UInt8 isNewEntry = reinterpret_cast<const UInt8*>(nameP)[RoundUp4(In0P->i_filenameCnt)];
  UInt32 itemCNID = 0, parentCNID = 0;
  kern_return_t kr = g_tcfsServerHandlers.m_requestCNIDForItem(
      InHeadP->msgh_local_port, GUIDOf(&In0P->i_changerGUID), In0P->i_storageElem.value, In0P->i_device.value,
      In0P->i_parentCNID, nameP, In0P->i_filenameCnt, isNewEntry, &itemCNID, &parentCNID);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  OutP->o_itemCNID = itemCNID;
  OutP->o_parentCNID = parentCNID;
  OutHeadP->msgh_size = sizeof *OutP;
}

static void _Xtcfs_requestCNIDsForDirEnt(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestDirEnt*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyDirEnt*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestCNIDsForDirEnt_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  // The handler writes its entries directly after the reply's fixed part.
  UInt8* entriesP = reinterpret_cast<UInt8*>(OutP + 1);
  UInt32 count = kDirentCapacity;
  kern_return_t kr = g_tcfsServerHandlers.m_requestCNIDsForDirEnt(
      InHeadP->msgh_local_port, GUIDOf(&In0P->i_changerGUID), In0P->i_storageElem.value, In0P->i_device.value,
      In0P->i_parentCNID, reinterpret_cast<const UInt8*>(In0P + 1), In0P->i_direntCnt, entriesP, &count);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  // Clamping keeps the reported count, the size and the zeroed padding within the reply size
  // declared for this routine.
  if (count > kDirentCapacity) count = kDirentCapacity;
  OutP->o_direntCnt = count;
  OutHeadP->msgh_size = PaddedSize(OutHeadP, sizeof *OutP, count);
}

static void _Xtcfs_notifyMoveRename(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::NotifyMove*>(InHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_notifyMoveRename_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  SetReplyCode(OutHeadP, g_tcfsServerHandlers.m_notifyMoveRename(
                             InHeadP->msgh_local_port, GUIDOf(&In0P->i_changerGUID), In0P->i_sourceParentCNID,
                             In0P->i_sourceItemCNID, In0P->i_originalName, In0P->i_targetParentCNID, In0P->i_newName));
}

static void _Xtcfs_notifyDelete(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestCNID*>(InHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_notifyDelete_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  SetReplyCode(OutHeadP, g_tcfsServerHandlers.m_notifyDelete(InHeadP->msgh_local_port, GUIDOf(&In0P->i_changerGUID),
                                                             In0P->i_itemCNID));
}

static void _Xtcfs_requestIsDiskInDrive(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  auto* In0P = reinterpret_cast<wire::RequestInDrive*>(InHeadP);
  auto* OutP = reinterpret_cast<wire::ReplyInDrive*>(OutHeadP);
  kern_return_t check = __MIG_check__Request__tcfs_requestIsDiskInDrive_t(In0P);
  if (check != KERN_SUCCESS) return SetReplyCode(OutHeadP, check);
  UInt8 isInDrive = 0;
  kern_return_t kr = g_tcfsServerHandlers.m_requestIsDiskInDrive(InHeadP->msgh_local_port, In0P->i_deviceP, &isInDrive);
  SetReplyCode(OutHeadP, kr);
  if (kr != KERN_SUCCESS) return;
  // Any nonzero answer from the handler goes out as 1.
  OutP->i_isInDrive.value = isInDrive != 0 ? 1 : 0;
  memset(OutP->i_isInDrive.pad, 0, sizeof OutP->i_isInDrive.pad);
  OutHeadP->msgh_size = sizeof *OutP;
}

// ================================================================ dispatch

const STavrinChangerFileSystemServerSubsystem TavrinChangerFileSystemServer_subsystem = {
    platform::tcfs::kFirstRequestId,
    platform::tcfs::kLastRequestId + 1,
    platform::tcfs::kMaxReplySize,
    {
        {_Xtcfs_requestDiskFromServer, sizeof(wire::ReplyDisk)},
        {_Xtcfs_requestStatusFromServer, sizeof(wire::ReplyStatus)},
        {_Xtcfs_requestMountPointFromServer, sizeof(wire::ReplyPath) + kMountPathCapacity},
        {_Xtcfs_notifyMountPointFinished, sizeof(wire::Reply)},
        {_Xtcfs_notifyMountPointUsed, sizeof(wire::Reply)},
        {_Xtcfs_notifyMountPointRename, sizeof(wire::Reply)},
        {_Xtcfs_requestPathForCNID, sizeof(wire::ReplyPath) + kPathCapacity},
        {_Xtcfs_requestCNIDForItem, sizeof(wire::ReplyItem)},
        {_Xtcfs_requestCNIDsForDirEnt, sizeof(wire::ReplyDirEnt) + kDirentCapacity},
        {_Xtcfs_notifyMoveRename, sizeof(wire::Reply)},
        {_Xtcfs_notifyDelete, sizeof(wire::Reply)},
        {_Xtcfs_requestIsDiskInDrive, sizeof(wire::ReplyInDrive)},
    },
};

// Ids run from kFirstRequestId up to, but not including, kLastRequestId + 1. The index is the
// offset from the first id, so the table rows must stay in id order: the first id + 2 reaches the
// mount point stub.
mig_stub_routine_t TavrinChangerFileSystemServer_server_routine(mach_msg_header_t* InHeadP) {
  mach_msg_id_t id = InHeadP->msgh_id;
  const STavrinChangerFileSystemServerSubsystem& subsystem = TavrinChangerFileSystemServer_subsystem;
  // The range test comes before the subtraction, so an id outside the table never becomes an
  // index.
  if (id < subsystem.start || id >= subsystem.end) return nullptr;
  return subsystem.routine[id - subsystem.start].stub_routine;
}

bool TavrinChangerFileSystemServer_server(mach_msg_header_t* InHeadP, mach_msg_header_t* OutHeadP) {
  // The reply goes back to the request's reply port, using the disposition the sender gave it, and
  // carries no local port.
  OutHeadP->msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(InHeadP->msgh_bits), 0);
  OutHeadP->msgh_remote_port = InHeadP->msgh_remote_port;
  // This is the size of a code-only reply; it stands unless a stub succeeds and sets its own size.
  OutHeadP->msgh_size = sizeof(mig_reply_error_t);
  OutHeadP->msgh_local_port = MACH_PORT_NULL;
  // Any id may arrive: the sum wraps instead of overflowing.
  OutHeadP->msgh_id = static_cast<mach_msg_id_t>(static_cast<UInt32>(InHeadP->msgh_id) +
                                                 static_cast<UInt32>(platform::tcfs::kReplyIdOffset));
  // Left at zero, like the reply's local port above.
  OutHeadP->msgh_reserved = 0;
  mig_stub_routine_t routine = TavrinChangerFileSystemServer_server_routine(InHeadP);
  if (routine == nullptr) {
    // An unknown id gets MIG_BAD_ID, and false tells the caller that no routine handled the
    // message.
    SetReplyCode(OutHeadP, MIG_BAD_ID);
    return false;
  }
  // The stub writes the reply's NDR record and code, and on success its fields and size.
  routine(InHeadP, OutHeadP);
  return true;
}
