/*
 * Packs and unpacks the request and reply messages of the changer file-system routines into flat
 * Mach message buffers: a mach_msg_header_t, then an NDR record, then body fields at offsets taken
 * from the wire structs. Encoders size the buffer first, zero it, fill the body through Body and
 * stamp the header last. Decoders check the header id and the exact size for the routine before
 * reading any field, and fill their output only when every check passes. Body swaps each 16-, 32-
 * and 64-bit field when the NDR integer representation differs from this host's. That lets
 * EncodeRequest write the foreign order and lets DecodeRequest and DecodeReply undo it, while
 * replies are always written in host order.
 */
#include "platform/ChangerFileSystemProtocol.h"

#include <algorithm>
#include <cstring>

namespace platform::tcfs {
namespace {

// Index of the byte compared with NDR_record.int_rep to decide whether a received body must be
// swapped.
constexpr size_t kIntRepOffset = 28;
// Where the kern_return_t lies in every reply, including refusals that carry nothing else.
constexpr size_t kRetCodeOffset = offsetof(wire::Reply, RetCode);

// Reads and writes body fields in a message's own representation.
class Body {
 public:
  // m_size bounds only GetString; the Put and Get accessors read or write at whatever offset they
  // are given, so callers keep offsets inside the buffer they sized.
  Body(uint8_t* bytes, size_t size, bool swap) : m_bytes(bytes), m_size(size), m_swap(swap) {}

  // Each accessor applies the swap itself, so a value written through a swapping Body reads back
  // unchanged through another: with swap on, Put16 of 0x1234 stores 0x3412 and Get16 returns
  // 0x1234.
  void Put16(size_t at, uint16_t v) { Put(at, m_swap ? __builtin_bswap16(v) : v); }
  void Put32(size_t at, uint32_t v) { Put(at, m_swap ? __builtin_bswap32(v) : v); }
  void Put64(size_t at, uint64_t v) { Put(at, m_swap ? __builtin_bswap64(v) : v); }
  uint16_t Get16(size_t at) const {
    uint16_t v = Get<uint16_t>(at);
    return m_swap ? __builtin_bswap16(v) : v;
  }
  uint32_t Get32(size_t at) const {
    uint32_t v = Get<uint32_t>(at);
    return m_swap ? __builtin_bswap32(v) : v;
  }
  uint64_t Get64(size_t at) const {
    uint64_t v = Get<uint64_t>(at);
    return m_swap ? __builtin_bswap64(v) : v;
  }
  // Copies a string and its NUL into a field of `capacity` bytes; false when it does not fit.
  [[nodiscard]] bool PutString(size_t at, size_t capacity, const std::string& s) {
    // An embedded NUL is refused because decoding would stop at it; a 4-byte field takes "abc" but
    // not "abcd".
    if (s.size() + 1 > capacity || s.find('\0') != std::string::npos) return false;
    std::memcpy(m_bytes + at, s.data(), s.size());
    m_bytes[at + s.size()] = 0;
    return true;
  }
  // The string of a field of `capacity` bytes; false when no NUL lies within it.
  [[nodiscard]] bool GetString(size_t at, size_t capacity, std::string& o_value) const {
    o_value.clear();
    // The whole field must lie inside the message, so a short message fails instead of being read
    // past its end.
    if (at + capacity > m_size) return false;
    const auto* start = reinterpret_cast<const char*>(m_bytes + at);
    const void* nul = std::memchr(start, 0, capacity);
    if (!nul) return false;
    // Stops at the first NUL; any bytes after it in the field are ignored.
    o_value.assign(start, static_cast<const char*>(nul) - start);
    return true;
  }

 private:
  // memcpy lets fields sit at any offset regardless of alignment.
  template <class T>
  void Put(size_t at, T v) {
    std::memcpy(m_bytes + at, &v, sizeof v);
  }
  template <class T>
  T Get(size_t at) const {
    T v;
    std::memcpy(&v, m_bytes + at, sizeof v);
    return v;
  }
  uint8_t* m_bytes;
  size_t m_size;
  bool m_swap;
};

// The byte order a foreign-order encoding advertises: whichever of the two this host is not.
unsigned char OtherRepresentation() {
  return NDR_record.int_rep == NDR_INT_BIG_ENDIAN ? NDR_INT_LITTLE_ENDIAN : NDR_INT_BIG_ENDIAN;
}

// msgh_size is taken from m.size(), so this runs only once the body is final; ports and bits are
// left zero.
void WriteHead(std::vector<uint8_t>& m, mach_msg_id_t id, bool foreign) {
  mach_msg_header_t h{};
  h.msgh_size = static_cast<mach_msg_size_t>(m.size());
  h.msgh_id = id;
  NDR_record_t ndr = NDR_record;
  // Marks the body as swapped so the decoder's int_rep check swaps it back.
  if (foreign) ndr.int_rep = OtherRepresentation();
  std::memcpy(m.data(), &h, sizeof h);
  std::memcpy(m.data() + sizeof h, &ndr, sizeof ndr);
}

// The fixed request size of each routine; 0 for the two whose size follows their count.
size_t FixedRequestSize(mach_msg_id_t id) {
  switch (id) {
    case kRequestDiskFromServer: return sizeof(wire::RequestDisk);
    case kRequestStatusFromServer:
    case kRequestMountPointFromServer:
    case kNotifyMountPointFinished: return sizeof(wire::RequestCookie);
    case kNotifyMountPointUsed: return sizeof(wire::NotifyUsed);
    case kNotifyMountPointRename: return sizeof(wire::NotifyRename);
    case kRequestPathForCNID:
    case kNotifyDelete: return sizeof(wire::RequestCNID);
    case kNotifyMoveRename: return sizeof(wire::NotifyMove);
    case kRequestIsDiskInDrive: return sizeof(wire::RequestInDrive);
    // Unknown ids also return 0, so this value alone does not tell them from the two variable-size
    // routines.
    default: return 0;
  }
}

// Any id may arrive: the sum wraps as the kernel's would instead of overflowing.
mach_msg_id_t ReplyIdFor(mach_msg_id_t requestId) {
  return static_cast<mach_msg_id_t>(static_cast<uint32_t>(requestId) + static_cast<uint32_t>(kReplyIdOffset));
}

// Offsets shared by the routines that carry GUID, storage element and device.
constexpr size_t kGUIDAt = offsetof(wire::RequestDisk, i_changerGUID);
constexpr size_t kElemAt = offsetof(wire::RequestDisk, i_storageElem);
constexpr size_t kDeviceAt = offsetof(wire::RequestDisk, i_device);

}  // namespace

// Builds a request in a fresh zeroed buffer; returns false, with o_message left empty, when a
// string does not fit its field or a count exceeds its limit.
bool EncodeRequest(const Request& r, bool foreignByteOrder, std::vector<uint8_t>& o_message) {
  o_message.clear();
  size_t size = FixedRequestSize(r.id);
  size_t nameCount = 0;
  // The name travels inline: its count includes the NUL, is padded to 4 bytes, and is followed by
  // a 4-byte slot whose first byte holds the flag. "abc" gives count 4 and size
  // sizeof(RequestItem)+4+4; "abcd" gives count 5 and sizeof(RequestItem)+8+4.
  if (r.id == kRequestCNIDForItem) {
    nameCount = r.name.size() + 1;
    // Refused before anything is allocated.
    if (nameCount > kFileNameStringSize || r.name.find('\0') != std::string::npos) return false;
    size = sizeof(wire::RequestItem) + RoundUp4(nameCount) + 4;
  } else if (r.id == kRequestCNIDsForDirEnt) {
    if (r.dirent.size() > kDirentCapacity) return false;
    // Entries are carried as raw bytes padded to a multiple of 4; an empty dirent yields just the
    // fixed part.
    size = sizeof(wire::RequestDirEnt) + RoundUp4(r.dirent.size());
  } else if (size == 0) {
    // Unknown ids get a bare head, so encoding them still succeeds.
    size = sizeof(wire::Head);
  }
  // Zero-filled, so padding and the unused tail of each string field are zero.
  std::vector<uint8_t> m(size, 0);
  Body b(m.data(), m.size(), foreignByteOrder);
  bool ok = true;
  switch (r.id) {
    case kRequestDiskFromServer:
      b.Put64(kGUIDAt, r.changerGUID);
      b.Put16(kElemAt, r.storageElem);
      b.Put16(kDeviceAt, r.device);
      ok = b.PutString(offsetof(wire::RequestDisk, i_deviceFileName), kFileNameStringSize, r.name);
      break;
    case kRequestStatusFromServer:
    case kRequestMountPointFromServer:
    case kNotifyMountPointFinished:
      b.Put32(offsetof(wire::RequestCookie, i_cookie), r.cookie);
      break;
    case kNotifyMountPointUsed:
      b.Put64(kGUIDAt, r.changerGUID);
      b.Put16(kElemAt, r.storageElem);
      b.Put16(kDeviceAt, r.device);
      break;
    case kNotifyMountPointRename:
      // A single byte needs no swapping, so it is stored directly in m.
      m[offsetof(wire::NotifyRename, i_moved)] = r.flag;
      ok = b.PutString(offsetof(wire::NotifyRename, i_oldFileName), kFileNameStringSize, r.name) &&
           b.PutString(offsetof(wire::NotifyRename, i_newFileName), kFileNameStringSize, r.newName);
      break;
    case kRequestPathForCNID:
    case kNotifyDelete:
      b.Put64(kGUIDAt, r.changerGUID);
      b.Put32(offsetof(wire::RequestCNID, i_itemCNID), r.itemCNID);
      break;
    case kRequestCNIDForItem:
      b.Put64(kGUIDAt, r.changerGUID);
      b.Put16(kElemAt, r.storageElem);
      b.Put16(kDeviceAt, r.device);
      b.Put32(offsetof(wire::RequestItem, i_parentCNID), r.parentCNID);
      b.Put32(offsetof(wire::RequestItem, i_filenameCnt), static_cast<uint32_t>(nameCount));
      // Capacity is exactly nameCount, which already leaves room for the NUL checked above.
      ok = b.PutString(sizeof(wire::RequestItem), nameCount, r.name);
      // The flag sits right after the padded name, in the slot the +4 in size reserved.
      m[sizeof(wire::RequestItem) + RoundUp4(nameCount)] = r.flag;
      break;
    case kRequestCNIDsForDirEnt:
      b.Put64(kGUIDAt, r.changerGUID);
      b.Put16(kElemAt, r.storageElem);
      b.Put16(kDeviceAt, r.device);
      b.Put32(offsetof(wire::RequestDirEnt, i_parentCNID), r.parentCNID);
      b.Put32(offsetof(wire::RequestDirEnt, i_direntCnt), static_cast<uint32_t>(r.dirent.size()));
      // The entries are opaque bytes and are never swapped.
      if (!r.dirent.empty()) std::memcpy(m.data() + sizeof(wire::RequestDirEnt), r.dirent.data(), r.dirent.size());
      break;
    case kNotifyMoveRename:
      b.Put64(kGUIDAt, r.changerGUID);
      b.Put32(offsetof(wire::NotifyMove, i_sourceParentCNID), r.parentCNID);
      b.Put32(offsetof(wire::NotifyMove, i_sourceItemCNID), r.itemCNID);
      b.Put32(offsetof(wire::NotifyMove, i_targetParentCNID), r.targetParentCNID);
      ok = b.PutString(offsetof(wire::NotifyMove, i_originalName), kFileNameStringSize, r.name) &&
           b.PutString(offsetof(wire::NotifyMove, i_newName), kFileNameStringSize, r.newName);
      break;
    case kRequestIsDiskInDrive:
      ok = b.PutString(offsetof(wire::RequestInDrive, i_deviceP), kFileNameStringSize, r.name);
      break;
    default:
      break;
  }
  // o_message is still empty from the clear at entry.
  if (!ok) return false;
  WriteHead(m, r.id, foreignByteOrder);
  o_message = std::move(m);
  return true;
}

// Rejects any message that is not a known request id or has the wrong size for its routine,
// putting a reason in o_error; o_request stays default on failure.
bool DecodeRequest(const uint8_t* message, size_t size, Request& o_request, std::string& o_error) {
  o_request = Request{};
  o_error.clear();
  if (!message || size < sizeof(wire::Head)) {
    o_error = "request of " + std::to_string(size) + " bytes is shorter than its header";
    return false;
  }
  mach_msg_header_t h;
  std::memcpy(&h, message, sizeof h);
  // Unknown ids are refused here, before FixedRequestSize would return 0 for them.
  if (!IsRequestId(h.msgh_id)) {
    o_error = "unknown request id " + std::to_string(h.msgh_id);
    return false;
  }
  // The body is only read; Body wants a mutable pointer for its writers.
  Body b(const_cast<uint8_t*>(message), size, message[kIntRepOffset] != NDR_record.int_rep);
  Request r;
  r.id = h.msgh_id;
  auto badSize = [&](size_t expected) {
    o_error = "request " + std::to_string(r.id) + " of " + std::to_string(size) + " bytes, expected " +
              std::to_string(expected);
    return false;
  };
  auto badString = [&](const char* field) {
    o_error = std::string("request ") + std::to_string(r.id) + ": " + field + " is not terminated within its field";
    return false;
  };
  size_t fixed = FixedRequestSize(r.id);
  // Fixed-size routines must match exactly; the two variable ones check their size only after
  // reading their count.
  if (fixed != 0 && size != fixed) return badSize(fixed);
  switch (r.id) {
    case kRequestDiskFromServer:
      r.changerGUID = b.Get64(kGUIDAt);
      r.storageElem = b.Get16(kElemAt);
      r.device = b.Get16(kDeviceAt);
      if (!b.GetString(offsetof(wire::RequestDisk, i_deviceFileName), kFileNameStringSize, r.name))
        return badString("i_deviceFileName");
      break;
    case kRequestStatusFromServer:
    case kRequestMountPointFromServer:
    case kNotifyMountPointFinished:
      r.cookie = b.Get32(offsetof(wire::RequestCookie, i_cookie));
      break;
    case kNotifyMountPointUsed:
      r.changerGUID = b.Get64(kGUIDAt);
      r.storageElem = b.Get16(kElemAt);
      r.device = b.Get16(kDeviceAt);
      break;
    case kNotifyMountPointRename:
      r.flag = message[offsetof(wire::NotifyRename, i_moved)];
      if (!b.GetString(offsetof(wire::NotifyRename, i_oldFileName), kFileNameStringSize, r.name))
        return badString("i_oldFileName");
      if (!b.GetString(offsetof(wire::NotifyRename, i_newFileName), kFileNameStringSize, r.newName))
        return badString("i_newFileName");
      break;
    case kRequestPathForCNID:
    case kNotifyDelete:
      r.changerGUID = b.Get64(kGUIDAt);
      r.itemCNID = b.Get32(offsetof(wire::RequestCNID, i_itemCNID));
      break;
    case kRequestCNIDForItem: {
      // The count must be readable before the full size can be known.
      if (size < sizeof(wire::RequestItem)) return badSize(sizeof(wire::RequestItem) + 4);
      // The count decides where i_isNewEntry lies: it is read (and swapped) first.
      uint32_t count = b.Get32(offsetof(wire::RequestItem, i_filenameCnt));
      // Zero is refused because the name needs at least its NUL.
      if (count == 0 || count > kFileNameStringSize) {
        o_error = "request 1007: name count " + std::to_string(count) + " outside 1.." + std::to_string(kFileNameStringSize);
        return false;
      }
      // Count 5, for example, expects sizeof(RequestItem)+8+4 bytes.
      size_t expected = sizeof(wire::RequestItem) + RoundUp4(count) + 4;
      if (size != expected) return badSize(expected);
      r.changerGUID = b.Get64(kGUIDAt);
      r.storageElem = b.Get16(kElemAt);
      r.device = b.Get16(kDeviceAt);
      r.parentCNID = b.Get32(offsetof(wire::RequestItem, i_parentCNID));
      // The name ends at the first NUL within count bytes and may be shorter than count-1.
      if (!b.GetString(sizeof(wire::RequestItem), count, r.name)) return badString("i_filename");
      r.flag = message[sizeof(wire::RequestItem) + RoundUp4(count)];
      break;
    }
    case kRequestCNIDsForDirEnt: {
      if (size < sizeof(wire::RequestDirEnt)) return badSize(sizeof(wire::RequestDirEnt));
      uint32_t count = b.Get32(offsetof(wire::RequestDirEnt, i_direntCnt));
      // An empty list, count 0, is accepted.
      if (count > kDirentCapacity) {
        o_error = "request 1008: entry count " + std::to_string(count) + " beyond " + std::to_string(kDirentCapacity);
        return false;
      }
      size_t expected = sizeof(wire::RequestDirEnt) + RoundUp4(count);
      if (size != expected) return badSize(expected);
      r.changerGUID = b.Get64(kGUIDAt);
      r.storageElem = b.Get16(kElemAt);
      r.device = b.Get16(kDeviceAt);
      r.parentCNID = b.Get32(offsetof(wire::RequestDirEnt, i_parentCNID));
      // Only count bytes are taken; the padding up to a multiple of 4 is dropped.
      r.dirent.assign(message + sizeof(wire::RequestDirEnt), message + sizeof(wire::RequestDirEnt) + count);
      break;
    }
    case kNotifyMoveRename:
      r.changerGUID = b.Get64(kGUIDAt);
      r.parentCNID = b.Get32(offsetof(wire::NotifyMove, i_sourceParentCNID));
      r.itemCNID = b.Get32(offsetof(wire::NotifyMove, i_sourceItemCNID));
      r.targetParentCNID = b.Get32(offsetof(wire::NotifyMove, i_targetParentCNID));
      if (!b.GetString(offsetof(wire::NotifyMove, i_originalName), kFileNameStringSize, r.name))
        return badString("i_originalName");
      if (!b.GetString(offsetof(wire::NotifyMove, i_newName), kFileNameStringSize, r.newName))
        return badString("i_newName");
      break;
    case kRequestIsDiskInDrive:
      if (!b.GetString(offsetof(wire::RequestInDrive, i_deviceP), kFileNameStringSize, r.name))
        return badString("i_deviceP");
      break;
    default:
      break;
  }
  o_request = std::move(r);
  return true;
}

// Builds the reply to a request header. An unknown request id turns any retCode into MIG_BAD_ID,
// and any non-success code yields a bare return-code reply.
void EncodeReply(const mach_msg_header_t& requestHeader, const Reply& reply, std::vector<uint8_t>& o_message) {
  mach_msg_id_t requestId = requestHeader.msgh_id;
  kern_return_t code = IsRequestId(requestId) ? reply.retCode : MIG_BAD_ID;
  size_t size = sizeof(wire::Reply);
  std::string path;
  size_t direntCount = 0;
  // The size depends on the routine only when the reply carries data.
  if (code == KERN_SUCCESS) {
    switch (requestId) {
      case kRequestDiskFromServer: size = sizeof(wire::ReplyDisk); break;
      case kRequestStatusFromServer: size = sizeof(wire::ReplyStatus); break;
      case kRequestMountPointFromServer:
      case kRequestPathForCNID: {
        size_t capacity = requestId == kRequestMountPointFromServer ? kMountPathCapacity : kPathCapacity;
        // Cuts the path at its first NUL, or at capacity-1 bytes when there is none or it lies
        // later, so path plus NUL always fits; "/a" gives pathCnt 3 and size sizeof(ReplyPath)+4.
        path = reply.path.substr(0, std::min(reply.path.find('\0'), capacity - 1));
        size = sizeof(wire::ReplyPath) + RoundUp4(path.size() + 1);
        break;
      }
      case kRequestCNIDForItem: size = sizeof(wire::ReplyItem); break;
      case kRequestCNIDsForDirEnt:
        // Entries beyond kDirentCapacity are dropped without an error.
        direntCount = std::min(reply.dirent.size(), kDirentCapacity);
        size = sizeof(wire::ReplyDirEnt) + RoundUp4(direntCount);
        break;
      case kRequestIsDiskInDrive: size = sizeof(wire::ReplyInDrive); break;
      default: break;
    }
  }
  std::vector<uint8_t> m(size, 0);
  mach_msg_header_t h{};
  // The reply goes to the request's remote port with the disposition the request header reports
  // for it, and asks for no reply port.
  h.msgh_bits = MACH_MSGH_BITS_REMOTE(requestHeader.msgh_bits);
  h.msgh_size = static_cast<mach_msg_size_t>(size);
  h.msgh_remote_port = requestHeader.msgh_remote_port;
  h.msgh_local_port = MACH_PORT_NULL;
  h.msgh_id = ReplyIdFor(requestId);
  std::memcpy(m.data(), &h, sizeof h);
  // Replies always use this host's order, hence the unmodified NDR_record here and swap false
  // below.
  std::memcpy(m.data() + sizeof h, &NDR_record, sizeof NDR_record);
  Body b(m.data(), m.size(), false);
  b.Put32(kRetCodeOffset, static_cast<uint32_t>(code));
  // Refusals stop here, carrying only the return code.
  if (code != KERN_SUCCESS) {
    o_message = std::move(m);
    return;
  }
  switch (requestId) {
    case kRequestDiskFromServer:
      b.Put32(offsetof(wire::ReplyDisk, o_cookie), reply.cookie);
      b.Put16(offsetof(wire::ReplyDisk, o_status), static_cast<uint16_t>(reply.status));
      break;
    case kRequestStatusFromServer:
      b.Put16(offsetof(wire::ReplyStatus, o_status), static_cast<uint16_t>(reply.status));
      break;
    case kRequestMountPointFromServer:
    case kRequestPathForCNID:
      b.Put32(offsetof(wire::ReplyPath, pathCnt), static_cast<uint32_t>(path.size() + 1));
      // The NUL and the padding come from the zeroed buffer.
      std::memcpy(m.data() + sizeof(wire::ReplyPath), path.data(), path.size());
      break;
    case kRequestCNIDForItem:
      b.Put32(offsetof(wire::ReplyItem, o_itemCNID), reply.itemCNID);
      b.Put32(offsetof(wire::ReplyItem, o_parentCNID), reply.parentCNID);
      break;
    case kRequestCNIDsForDirEnt:
      b.Put32(offsetof(wire::ReplyDirEnt, o_direntCnt), static_cast<uint32_t>(direntCount));
      if (direntCount) std::memcpy(m.data() + sizeof(wire::ReplyDirEnt), reply.dirent.data(), direntCount);
      break;
    case kRequestIsDiskInDrive:
      // Stored as a single byte, 1 or 0.
      m[offsetof(wire::ReplyInDrive, i_isInDrive)] = reply.isInDrive ? 1 : 0;
      break;
    default:
      break;
  }
  o_message = std::move(m);
}

// Checks a reply against the id of the request it answers and the size that routine allows,
// filling o_reply only when every check passes.
bool DecodeReply(const uint8_t* message, size_t size, mach_msg_id_t requestId, Reply& o_reply, std::string& o_error) {
  o_reply = Reply{};
  o_error.clear();
  if (!message || size < sizeof(wire::Reply)) {
    o_error = "reply of " + std::to_string(size) + " bytes is shorter than a return code";
    return false;
  }
  mach_msg_header_t h;
  std::memcpy(&h, message, sizeof h);
  // A reply whose id does not match the request's is refused before any body field is read.
  if (h.msgh_id != ReplyIdFor(requestId)) {
    o_error = "reply id " + std::to_string(h.msgh_id) + " to request " + std::to_string(requestId);
    return false;
  }
  Body b(const_cast<uint8_t*>(message), size, message[kIntRepOffset] != NDR_record.int_rep);
  Reply r;
  r.id = h.msgh_id;
  r.retCode = static_cast<kern_return_t>(b.Get32(kRetCodeOffset));
  // A refusal is valid only as a bare return-code reply and is returned with a true result, so
  // callers must inspect retCode.
  if (r.retCode != KERN_SUCCESS) {
    if (size != sizeof(wire::Reply)) {
      o_error = "refusal " + std::to_string(r.retCode) + " of " + std::to_string(size) + " bytes";
      return false;
    }
    o_reply = std::move(r);
    return true;
  }
  auto badSize = [&](size_t expected) {
    o_error = "reply " + std::to_string(r.id) + " of " + std::to_string(size) + " bytes, expected " +
              std::to_string(expected);
    return false;
  };
  switch (requestId) {
    case kRequestDiskFromServer:
      if (size != sizeof(wire::ReplyDisk)) return badSize(sizeof(wire::ReplyDisk));
      r.cookie = b.Get32(offsetof(wire::ReplyDisk, o_cookie));
      r.status = static_cast<int16_t>(b.Get16(offsetof(wire::ReplyDisk, o_status)));
      break;
    case kRequestStatusFromServer:
      if (size != sizeof(wire::ReplyStatus)) return badSize(sizeof(wire::ReplyStatus));
      r.status = static_cast<int16_t>(b.Get16(offsetof(wire::ReplyStatus, o_status)));
      break;
    case kRequestMountPointFromServer:
    case kRequestPathForCNID: {
      size_t capacity = requestId == kRequestMountPointFromServer ? kMountPathCapacity : kPathCapacity;
      // The count is read before the expected size can be computed, and 0 or anything above
      // capacity is refused.
      if (size < sizeof(wire::ReplyPath)) return badSize(sizeof(wire::ReplyPath) + 4);
      uint32_t count = b.Get32(offsetof(wire::ReplyPath, pathCnt));
      if (count == 0 || count > capacity) {
        o_error = "reply " + std::to_string(r.id) + ": path count " + std::to_string(count) + " outside 1.." +
                  std::to_string(capacity);
        return false;
      }
      size_t expected = sizeof(wire::ReplyPath) + RoundUp4(count);
      if (size != expected) return badSize(expected);
      // Requires the NUL inside the counted bytes; the trailing padding is not examined.
      if (!b.GetString(sizeof(wire::ReplyPath), count, r.path)) {
        o_error = "reply " + std::to_string(r.id) + ": path not terminated within its count";
        return false;
      }
      break;
    }
    case kRequestCNIDForItem:
      if (size != sizeof(wire::ReplyItem)) return badSize(sizeof(wire::ReplyItem));
      r.itemCNID = b.Get32(offsetof(wire::ReplyItem, o_itemCNID));
      r.parentCNID = b.Get32(offsetof(wire::ReplyItem, o_parentCNID));
      break;
    case kRequestCNIDsForDirEnt: {
      if (size < sizeof(wire::ReplyDirEnt)) return badSize(sizeof(wire::ReplyDirEnt));
      uint32_t count = b.Get32(offsetof(wire::ReplyDirEnt, o_direntCnt));
      if (count > kDirentCapacity) {
        o_error = "reply 1108: entry count " + std::to_string(count) + " beyond " + std::to_string(kDirentCapacity);
        return false;
      }
      size_t expected = sizeof(wire::ReplyDirEnt) + RoundUp4(count);
      if (size != expected) return badSize(expected);
      r.dirent.assign(message + sizeof(wire::ReplyDirEnt), message + sizeof(wire::ReplyDirEnt) + count);
      break;
    }
    case kRequestIsDiskInDrive:
      if (size != sizeof(wire::ReplyInDrive)) return badSize(sizeof(wire::ReplyInDrive));
      r.isInDrive = message[offsetof(wire::ReplyInDrive, i_isInDrive)] != 0;
      break;
    default:
      // Routines without reply data, the notifications among them, must arrive as exactly the
      // return-code reply.
      if (size != sizeof(wire::Reply)) return badSize(sizeof(wire::Reply));
      break;
  }
  o_reply = std::move(r);
  return true;
}

}  // namespace platform::tcfs
