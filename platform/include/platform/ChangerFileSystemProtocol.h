// The request protocol between the changer file system (the kernel) and the daemon: MIG-style
// Mach messages, ids 1000-1011, reply id = request id + 100. The layouts below are the wire
// form; both sides (the simulated kernel and the daemon's server) build and check messages with
// the functions here, so the layouts exist once.
//
// Byte order: the integer representation byte of the NDR record (offset 28) says how a
// message's multi-byte body fields are written. A reader whose own representation differs swaps
// them (the GUID as one 64-bit value; storage element, device, cookie, CNIDs, counts); strings,
// bytes and directory entries stay as they are. The header is always the receiver's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mach.h"

namespace platform::tcfs {

inline constexpr mach_msg_id_t kFirstRequestId = 1000;
inline constexpr mach_msg_id_t kLastRequestId = 1011;
inline constexpr mach_msg_id_t kReplyIdOffset = 100;

enum : mach_msg_id_t {
  kRequestDiskFromServer = 1000,
  kRequestStatusFromServer = 1001,
  kRequestMountPointFromServer = 1002,
  kNotifyMountPointFinished = 1003,
  kNotifyMountPointUsed = 1004,
  kNotifyMountPointRename = 1005,
  kRequestPathForCNID = 1006,
  kRequestCNIDForItem = 1007,
  kRequestCNIDsForDirEnt = 1008,
  kNotifyMoveRename = 1009,
  kNotifyDelete = 1010,
  kRequestIsDiskInDrive = 1011,
};

[[nodiscard]] constexpr bool IsRequestId(mach_msg_id_t id) { return id >= kFirstRequestId && id <= kLastRequestId; }

inline constexpr size_t kFileNameStringSize = 256;
inline constexpr size_t kMountPathCapacity = 1024;
inline constexpr size_t kPathCapacity = 4096;
inline constexpr size_t kDirentCapacity = 10240;
inline constexpr size_t kMaxReplySize = 10280;
inline constexpr size_t kMaxRequestSize = 10296;
inline constexpr uint32_t kNoCookie = 0xFFFFFFFF;

// EDiskRequestStatus as sent.
enum : int16_t {
  kStatusDiskUnavailable = 0,
  kStatusMountDiskStarting = 1,
  kStatusMountDiskInProgress = 2,
  kStatusDiskReady = 3,
  kStatusDiskMounted = 4,
};

constexpr size_t RoundUp4(size_t n) { return (n + 3) & ~size_t{3}; }

#pragma pack(push, 4)
namespace wire {

struct Head {
  mach_msg_header_t Head;
  NDR_record_t NDR;
};
struct U16Pad {
  uint16_t value;
  uint8_t pad[2];
};
struct U8Pad {
  uint8_t value;
  uint8_t pad[3];
};

struct RequestDisk {  // 1000
  Head h;
  uint64_t i_changerGUID;
  U16Pad i_storageElem;
  U16Pad i_device;
  char i_deviceFileName[kFileNameStringSize];
};
struct RequestCookie {  // 1001, 1002, 1003
  Head h;
  uint32_t i_cookie;
};
struct NotifyUsed {  // 1004
  Head h;
  uint64_t i_changerGUID;
  U16Pad i_storageElem;
  U16Pad i_device;
};
struct NotifyRename {  // 1005
  Head h;
  U8Pad i_moved;
  char i_oldFileName[kFileNameStringSize];
  char i_newFileName[kFileNameStringSize];
};
struct RequestCNID {  // 1006, 1010
  Head h;
  uint64_t i_changerGUID;
  uint32_t i_itemCNID;
};
struct RequestItem {  // 1007, up to its name; i_isNewEntry follows the padded name
  Head h;
  uint64_t i_changerGUID;
  U16Pad i_storageElem;
  U16Pad i_device;
  uint32_t i_parentCNID;
  uint32_t i_filenameOffset;
  uint32_t i_filenameCnt;
};
struct RequestDirEnt {  // 1008, up to its entries
  Head h;
  uint64_t i_changerGUID;
  U16Pad i_storageElem;
  U16Pad i_device;
  uint32_t i_parentCNID;
  uint32_t i_direntCnt;
};
struct NotifyMove {  // 1009
  Head h;
  uint64_t i_changerGUID;
  uint32_t i_sourceParentCNID;
  uint32_t i_sourceItemCNID;
  char i_originalName[kFileNameStringSize];
  uint32_t i_targetParentCNID;
  char i_newName[kFileNameStringSize];
};
struct RequestInDrive {  // 1011
  Head h;
  char i_deviceP[kFileNameStringSize];
};

struct Reply {  // 1003, 1004, 1005, 1009, 1010, and every refused request
  Head h;
  kern_return_t RetCode;
};
struct ReplyDisk {  // 1000
  Reply r;
  uint32_t o_cookie;
  uint16_t o_status;
  uint8_t pad[2];
};
struct ReplyStatus {  // 1001
  Reply r;
  uint16_t o_status;
  uint8_t pad[2];
};
struct ReplyPath {  // 1002, 1006, up to the path
  Reply r;
  uint32_t pathOffset;
  uint32_t pathCnt;
};
struct ReplyItem {  // 1007
  Reply r;
  uint32_t o_itemCNID;
  uint32_t o_parentCNID;
};
struct ReplyDirEnt {  // 1008, up to its entries
  Reply r;
  uint32_t o_direntCnt;
};
struct ReplyInDrive {  // 1011
  Reply r;
  U8Pad i_isInDrive;
};

}  // namespace wire
#pragma pack(pop)

static_assert(sizeof(wire::RequestDisk) == 304 && offsetof(wire::RequestDisk, i_changerGUID) == 32 &&
              offsetof(wire::RequestDisk, i_storageElem) == 40 && offsetof(wire::RequestDisk, i_device) == 44 &&
              offsetof(wire::RequestDisk, i_deviceFileName) == 48);
static_assert(sizeof(wire::RequestCookie) == 36 && offsetof(wire::RequestCookie, i_cookie) == 32);
static_assert(sizeof(wire::NotifyUsed) == 48 && offsetof(wire::NotifyUsed, i_device) == 44);
static_assert(sizeof(wire::NotifyRename) == 548 && offsetof(wire::NotifyRename, i_oldFileName) == 36 &&
              offsetof(wire::NotifyRename, i_newFileName) == 292);
static_assert(sizeof(wire::RequestCNID) == 44 && offsetof(wire::RequestCNID, i_itemCNID) == 40);
static_assert(sizeof(wire::RequestItem) == 60 && offsetof(wire::RequestItem, i_parentCNID) == 48 &&
              offsetof(wire::RequestItem, i_filenameOffset) == 52 && offsetof(wire::RequestItem, i_filenameCnt) == 56);
static_assert(sizeof(wire::RequestDirEnt) == 56 && offsetof(wire::RequestDirEnt, i_direntCnt) == 52);
static_assert(sizeof(wire::NotifyMove) == 564 && offsetof(wire::NotifyMove, i_sourceItemCNID) == 44 &&
              offsetof(wire::NotifyMove, i_originalName) == 48 && offsetof(wire::NotifyMove, i_targetParentCNID) == 304 &&
              offsetof(wire::NotifyMove, i_newName) == 308);
static_assert(sizeof(wire::RequestInDrive) == 288 && offsetof(wire::RequestInDrive, i_deviceP) == 32);
static_assert(sizeof(wire::Reply) == 36 && offsetof(wire::Reply, RetCode) == 32);
static_assert(sizeof(wire::ReplyDisk) == 44 && offsetof(wire::ReplyDisk, o_cookie) == 36 &&
              offsetof(wire::ReplyDisk, o_status) == 40);
static_assert(sizeof(wire::ReplyStatus) == 40 && offsetof(wire::ReplyStatus, o_status) == 36);
static_assert(sizeof(wire::ReplyPath) == 44 && offsetof(wire::ReplyPath, pathCnt) == 40);
static_assert(sizeof(wire::ReplyItem) == 44 && offsetof(wire::ReplyItem, o_parentCNID) == 40);
static_assert(sizeof(wire::ReplyDirEnt) == 40 && offsetof(wire::ReplyDirEnt, o_direntCnt) == 36);
static_assert(sizeof(wire::ReplyInDrive) == 40 && offsetof(wire::ReplyInDrive, i_isInDrive) == 36);
static_assert(sizeof(wire::ReplyDirEnt) + kDirentCapacity == kMaxReplySize);
static_assert(sizeof(wire::RequestDirEnt) + kDirentCapacity == kMaxRequestSize);

// One request, whatever its routine; each routine reads the fields its layout has.
struct Request {
  mach_msg_id_t id = 0;
  uint64_t changerGUID = 0;    // 1000, 1004, 1006-1010
  uint16_t storageElem = 0;    // 1000, 1004, 1007, 1008
  uint16_t device = 0;         // 1000, 1004, 1007, 1008
  uint32_t cookie = 0;         // 1001-1003
  uint32_t itemCNID = 0;       // 1006, 1010; 1009's source item
  uint32_t parentCNID = 0;     // 1007, 1008; 1009's source parent
  uint32_t targetParentCNID = 0;  // 1009
  uint8_t flag = 0;            // 1005 i_moved, 1007 i_isNewEntry
  std::string name;     // 1000 device file, 1005 old, 1007 item, 1009 original, 1011 device
  std::string newName;  // 1005, 1009
  std::vector<uint8_t> dirent;  // 1008
};

// One reply. A reply whose retCode is not 0 carries nothing else (36 bytes).
struct Reply {
  mach_msg_id_t id = 0;
  kern_return_t retCode = 0;
  uint32_t cookie = kNoCookie;  // 1000
  int16_t status = 0;           // 1000, 1001
  std::string path;             // 1002, 1006
  uint32_t itemCNID = 0;        // 1007
  uint32_t parentCNID = 0;
  std::vector<uint8_t> dirent;  // 1008
  bool isInDrive = false;       // 1011
};

// The request message for `request.id` (any id: one outside 1000-1011 gets the bare 32-byte
// header and NDR record, for testing the refusal). `foreignByteOrder` writes the body in the
// other integer representation. The header's ports and bits are left 0 for the sender to fill.
// False for a string that does not fit its field with its NUL, or a count beyond its capacity.
[[nodiscard]] bool EncodeRequest(const Request& request, bool foreignByteOrder, std::vector<uint8_t>& o_message);

// Reads a received request: the id must lie in 1000-1011, the size must be the layout's (for
// 1007 and 1008 the one their count gives, counts within capacity), every string terminated
// within its field. Swaps as the byte-order rule says. False (o_error says why) otherwise.
[[nodiscard]] bool DecodeRequest(const uint8_t* message, size_t size, Request& o_request, std::string& o_error);

// The reply to `requestHeader` as the daemon's dispatcher builds it: bits = the request's
// remote disposition, remote = its reply port, local null, id + 100, this host's NDR record.
// An id outside 1000-1011 gets MIG_BAD_ID and 36 bytes, as does a reply whose retCode is not 0;
// otherwise the routine's size (variable replies: fixed part + count rounded up to 4).
// Paths are cut to their capacity (NUL included), entries to theirs.
void EncodeReply(const mach_msg_header_t& requestHeader, const Reply& reply, std::vector<uint8_t>& o_message);

// Reads the reply to a request of id `requestId`: the id must be requestId + 100; a 36-byte
// reply with a non-zero code is accepted as a refusal; otherwise the size must be the routine's
// and counts within capacity and inside the message, paths NUL-terminated within their count.
// False (o_error says why) otherwise.
[[nodiscard]] bool DecodeReply(const uint8_t* message, size_t size, mach_msg_id_t requestId, Reply& o_reply,
                               std::string& o_error);

}  // namespace platform::tcfs
