/*
 * Encodes and decodes the changer file system's mount arguments as one flat byte record: a zeroed
 * header of big-endian 32- and 64-bit fields, kMountRecordStringsStart bytes long, followed by a
 * string area where each string field of the header holds the byte offset of a NUL-terminated
 * string. Encoders start from the zeroed header, so unset fields and absent strings stay 0, then
 * append strings in the order they are put. Decoders check the whole record's size first, then
 * bounds-check each string offset against the string area and its terminator before taking it. The
 * overlay record uses the same scheme with a 4-byte header holding one offset.
 */
#include <cstring>

#include "platform/ChangerFileSystemRecords.h"

namespace platform::tcfs {
namespace {

// Field offsets of the 32-bit record.
constexpr size_t kCommand = 0;
constexpr size_t kGUID = 4;
constexpr size_t kServerPort = 12;
constexpr size_t kFreeSpace = 16;
constexpr size_t kTotalSpace = 24;
constexpr size_t kChangerName = 32;
constexpr size_t kSource = 36;
constexpr size_t kDev = 40;
constexpr size_t kIcon = 44;
// The string-only commands reuse the header's early offsets, so these overlap kGUID, kServerPort
// and kFreeSpace; the command at offset 0 decides which set a record uses.
constexpr size_t kFirstString = 4;  // SecondaryMount, SecondaryUnmount, DisposeGUIDFile
constexpr size_t kSecondString = 8;  // SecondaryMount's target
constexpr size_t kOldName = 12;
constexpr size_t kNewName = 16;

// Most significant byte first: 0x01020304 put at 8 fills bytes 8..11 with 01 02 03 04. The bytes
// must already exist, since indexing does not grow the string.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// High word at `at`, low word at `at + 4`, both big-endian.
void Put64(std::string& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v >> 32));
  Put32(b, at + 4, static_cast<uint32_t>(v));
}
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t keeps bytes above 0x7F from sign-extending over the bits already shifted
  // in.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint64_t Get64(const std::string& b, size_t at) { return (uint64_t{Get32(b, at)} << 32) | Get32(b, at + 4); }

// Appends `s` to the string area and points the field at it; a null string leaves the field 0.
[[nodiscard]] bool PutString(std::string& b, size_t field, const char* s, bool required) {
  // A null string fails only when required; otherwise the field stays 0, which the decoder reads
  // as absent.
  if (!s) return !required;
  size_t length = ::strnlen(s, kMountRecordMaxString);
  // strnlen stops scanning at the limit; a string of kMountRecordMaxString bytes or more is
  // refused, so at most max-1 bytes plus the NUL are stored.
  if (length >= kMountRecordMaxString) return false;
  // The offset is the record's current end, which is past the header and so never 0; that keeps 0
  // free to mean no string.
  Put32(b, field, static_cast<uint32_t>(b.size()));
  b.append(s, length);
  b.push_back('\0');
  return true;
}

[[nodiscard]] bool GetString(const std::string& b, size_t field, size_t stringsStart, bool required,
                             std::string& o_value, bool& o_present, std::string& o_error) {
  o_value.clear();
  o_present = false;
  uint32_t offset = Get32(b, field);
  // Offset 0 is the null string.
  if (offset == 0) {
    if (required) o_error = "required string at offset " + std::to_string(field) + " is null";
    return !required;
  }
  // Offsets into the header or past the record's end are rejected before any read.
  if (offset < stringsStart || offset >= b.size()) {
    o_error = "string offset " + std::to_string(offset) + " at " + std::to_string(field) + " lies outside the string area";
    return false;
  }
  size_t end = b.find('\0', offset);
  // A string that runs to the end of the record without a NUL is rejected.
  if (end == std::string::npos) {
    o_error = "string at offset " + std::to_string(offset) + " is not terminated";
    return false;
  }
  // The same length limit PutString applies.
  if (end - offset >= kMountRecordMaxString) {
    o_error = "string at offset " + std::to_string(offset) + " is too long";
    return false;
  }
  o_value.assign(b, offset, end - offset);
  o_present = true;
  return true;
}

[[nodiscard]] bool PutEndpoint(std::string& b, mach_port_t port) {
  // A non-null port is stored as the endpoint name the mach layer gives for it; a null port or an
  // empty name leaves the field 0 and still succeeds.
  std::string endpoint = port == MACH_PORT_NULL ? std::string() : platform::mach::EndpointForPort(port);
  if (endpoint.empty()) return true;
  return PutString(b, kMountRecordEndpointOffset, endpoint.c_str(), true);
}

}  // namespace

bool EncodeMountRecord(const TavrinChangerFileSystem_args& args, std::string& o_bytes) {
  o_bytes.assign(kMountRecordStringsStart, '\0');
  Put32(o_bytes, kCommand, args.command);
  bool ok = true;
  switch (args.command) {
    case eTCFSMountCommand_NFSUpdate:
      // NFSUpdate copies exportInfo's raw bytes over the header from offset 4 and uses no string
      // area.
      o_bytes.replace(4, sizeof args.exportInfo, reinterpret_cast<const char*>(args.exportInfo), sizeof args.exportInfo);
      break;
    case eTCFSMountCommand_InitialMount: {
      const STCFS_InitialMount& m = args.initialMount;
      Put64(o_bytes, kGUID, m.changerGUID);
      Put32(o_bytes, kServerPort, m.serverPort);
      Put64(o_bytes, kFreeSpace, m.freeSpace);
      Put64(o_bytes, kTotalSpace, m.totalSpace);
      // The && chain fixes the order strings are appended and stops at the first failure; the icon
      // alone may be null.
      ok = PutString(o_bytes, kChangerName, m.changerName, true) && PutString(o_bytes, kSource, m.source, true) &&
           PutString(o_bytes, kDev, m.dev, true) && PutString(o_bytes, kIcon, m.icon, false) &&
           PutEndpoint(o_bytes, m.serverPort);
      break;
    }
    case eTCFSMountCommand_SecondaryMount:
      ok = PutString(o_bytes, kFirstString, args.secondaryMount.source, true) &&
           PutString(o_bytes, kSecondString, args.secondaryMount.target, true);
      break;
    case eTCFSMountCommand_SecondaryUnmount:
      ok = PutString(o_bytes, kFirstString, args.secondaryUnmount.unmountGUIDFile, true);
      break;
    case eTCFSMountCommand_DataUpdate: {
      const STCFS_DataUpdate& d = args.dataUpdate;
      Put64(o_bytes, kGUID, d.changerGUID);
      Put32(o_bytes, kServerPort, d.serverPort);
      Put64(o_bytes, kFreeSpace, d.freeSpace);
      Put64(o_bytes, kTotalSpace, d.totalSpace);
      ok = PutString(o_bytes, kChangerName, d.changerName, true) && PutEndpoint(o_bytes, d.serverPort);
      break;
    }
    case eTCFSMountCommand_MountPointNameUpdate:
      Put64(o_bytes, kGUID, args.mountPointNameUpdate.changerGUID);
      ok = PutString(o_bytes, kOldName, args.mountPointNameUpdate.oldDeviceNameP, true) &&
           PutString(o_bytes, kNewName, args.mountPointNameUpdate.newDeviceNameP, true);
      break;
    case eTCFSMountCommand_DisposeGUIDFile:
      ok = PutString(o_bytes, kFirstString, args.disposeMountPoint.disposeGUIDFile, true);
      break;
    default:
      ok = false;
  }
  // A failed encode leaves no partial record behind.
  if (!ok) o_bytes.clear();
  return ok;
}

bool EncodeOverlayRecord(const TavrinChangerOverlayFileSystem_args& args, std::string& o_bytes) {
  // The overlay header is one 4-byte offset; a null mount point leaves it 0 and the record 4 bytes
  // long.
  o_bytes.assign(4, '\0');
  if (!PutString(o_bytes, 0, args.mount_point, false)) {
    o_bytes.clear();
    return false;
  }
  return true;
}

bool DecodeMountRecord(const std::string& bytes, MountRecord& o_record, std::string& o_error) {
  o_record = MountRecord{};
  o_error.clear();
  // The header must be whole before the fixed-offset reads below, and the size is capped at
  // kMountRecordMaxSize.
  if (bytes.size() < kMountRecordStringsStart || bytes.size() > kMountRecordMaxSize) {
    o_error = "record of " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  MountRecord r;
  bool present = false;
  // Every call shares `present`, so after the icon call it tells whether an icon was there.
  auto str = [&](size_t field, bool required, std::string& o_value) {
    return GetString(bytes, field, kMountRecordStringsStart, required, o_value, present, o_error);
  };
  uint32_t command = Get32(bytes, kCommand);
  r.command = static_cast<ETCFSMountCommand>(command);
  bool ok = true;
  switch (command) {
    // Only the command is decoded; the export bytes are not read back.
    case eTCFSMountCommand_NFSUpdate:
      break;
    case eTCFSMountCommand_InitialMount:
    case eTCFSMountCommand_DataUpdate:
      r.changerGUID = Get64(bytes, kGUID);
      r.serverPort = Get32(bytes, kServerPort);
      r.freeSpace = Get64(bytes, kFreeSpace);
      r.totalSpace = Get64(bytes, kTotalSpace);
      // The endpoint is optional, since PutEndpoint may leave it 0.
      ok = str(kChangerName, true, r.changerName) && str(kMountRecordEndpointOffset, false, r.serverEndpoint);
      if (ok && command == eTCFSMountCommand_InitialMount) {
        ok = str(kSource, true, r.source) && str(kDev, true, r.dev) && str(kIcon, false, r.icon);
        // `present` here is from the icon call, the last one made.
        r.hasIcon = present;
      }
      break;
    case eTCFSMountCommand_SecondaryMount:
      ok = str(kFirstString, true, r.source) && str(kSecondString, true, r.target);
      break;
    case eTCFSMountCommand_SecondaryUnmount:
    // Both commands keep their one string at kFirstString, decoded into entryName.
    case eTCFSMountCommand_DisposeGUIDFile:
      ok = str(kFirstString, true, r.entryName);
      break;
    case eTCFSMountCommand_MountPointNameUpdate:
      r.changerGUID = Get64(bytes, kGUID);
      ok = str(kOldName, true, r.oldDeviceName) && str(kNewName, true, r.newDeviceName);
      break;
    default:
      o_error = "unknown command " + std::to_string(command);
      return false;
  }
  // On any failure o_record stays the default set at the start.
  if (!ok) return false;
  o_record = std::move(r);
  return true;
}

bool DecodeOverlayRecord(const std::string& bytes, std::string& o_mountPoint, std::string& o_error) {
  o_mountPoint.clear();
  o_error.clear();
  // At most a 4-byte header and one string of the longest allowed length plus its NUL.
  if (bytes.size() < 4 || bytes.size() > 4 + kMountRecordMaxString) {
    o_error = "record of " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  bool present = false;
  // The string area starts right after the 4-byte header.
  return GetString(bytes, 0, 4, true, o_mountPoint, present, o_error);
}

}  // namespace platform::tcfs
