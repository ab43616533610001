// The command records mount(2) carries for the two changer file systems: the daemon fills the
// native structures; the platform turns them into the byte form the kernel reads, and the
// kernel (the simulated host) reads that form back.
//
// Byte form of a "TChangerFS" record, all integers big-endian:
//   [0, 108)    the 32-bit record: command at 0, payload from 4, 64-bit fields on 4-byte
//               boundaries. A string pointer field holds the offset of its string from the
//               start of the byte form (never below kMountRecordStringsStart), 0 for null.
//   [108, 112)  the offset of the server endpoint string (the Mac path of the socket behind the
//               record's serverPort), 0 when the command carries no port or the port has none.
//   [112, ...)  the strings, each NUL-terminated.
// A "TCOverlayFS" record: the offset of mount_point (4 bytes, big-endian; 0 for null), then
// the string.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Mach.h"

enum ETCFSMountCommand : uint32_t {
  eTCFSMountCommand_NFSUpdate = 0,
  eTCFSMountCommand_InitialMount = 1,
  eTCFSMountCommand_SecondaryMount = 2,
  eTCFSMountCommand_SecondaryUnmount = 3,
  eTCFSMountCommand_DataUpdate = 4,
  eTCFSMountCommand_MountPointNameUpdate = 5,
  eTCFSMountCommand_DisposeGUIDFile = 6,
};

struct STCFS_InitialMount {
  uint64_t changerGUID;
  mach_port_t serverPort;
  uint64_t freeSpace;
  uint64_t totalSpace;
  char* changerName;
  char* source;
  char* dev;
  char* icon;  // may be null
};

struct STCFS_SecondaryMount {
  char* source;
  char* target;
};

struct STCFS_SecondaryUnmount {
  char* unmountGUIDFile;
};

struct STCFS_DataUpdate {
  uint64_t changerGUID;
  mach_port_t serverPort;
  uint64_t freeSpace;
  uint64_t totalSpace;
  char* changerName;
};

struct STCFS_MountPointNameUpdate {
  uint64_t changerGUID;
  char* oldDeviceNameP;
  char* newDeviceNameP;
};

struct STCFS_DisposeMountPoint {
  char* disposeGUIDFile;
};

// Zero-fill before writing the command (unused fields then encode as 0 / null).
struct TavrinChangerFileSystem_args {
  ETCFSMountCommand command;  // shares its place with the fspec pointer in the 32-bit layout
  union {
    uint8_t exportInfo[100];
    STCFS_InitialMount initialMount;
    STCFS_SecondaryMount secondaryMount;
    STCFS_SecondaryUnmount secondaryUnmount;
    STCFS_DataUpdate dataUpdate;
    STCFS_MountPointNameUpdate mountPointNameUpdate;
    STCFS_DisposeMountPoint disposeMountPoint;
  };
};

struct TavrinChangerOverlayFileSystem_args {
  char* mount_point;
};

namespace platform::tcfs {

inline constexpr size_t kMountRecordSize = 108;
inline constexpr size_t kMountRecordEndpointOffset = 108;
inline constexpr size_t kMountRecordStringsStart = 112;
// No string the kernel takes from a record is longer (a Mac path, NUL included).
inline constexpr size_t kMountRecordMaxString = 4096;
inline constexpr size_t kMountRecordMaxSize = kMountRecordStringsStart + 8 * kMountRecordMaxString;

// The byte form of `args`. False, with o_bytes empty, for an unknown command, a string longer
// than kMountRecordMaxString, or a required string (all but icon) left null.
[[nodiscard]] bool EncodeMountRecord(const TavrinChangerFileSystem_args& args, std::string& o_bytes);
[[nodiscard]] bool EncodeOverlayRecord(const TavrinChangerOverlayFileSystem_args& args, std::string& o_bytes);

// A record as the kernel reads it. Strings the command does not carry are empty; `hasIcon`
// tells a null icon from an empty one.
struct MountRecord {
  ETCFSMountCommand command = eTCFSMountCommand_NFSUpdate;
  uint64_t changerGUID = 0;
  uint32_t serverPort = 0;
  std::string serverEndpoint;
  uint64_t freeSpace = 0;
  uint64_t totalSpace = 0;
  std::string changerName;
  std::string source;  // InitialMount; SecondaryMount
  std::string dev;
  std::string icon;
  bool hasIcon = false;
  std::string target;     // SecondaryMount
  std::string entryName;  // SecondaryUnmount, DisposeGUIDFile
  std::string oldDeviceName;  // MountPointNameUpdate
  std::string newDeviceName;
};

// Checks the whole byte form before taking anything from it: size, command, every offset inside
// the string area, every string NUL-terminated before the end, required strings present.
// False (o_error says why, o_record reset) for anything malformed.
[[nodiscard]] bool DecodeMountRecord(const std::string& bytes, MountRecord& o_record, std::string& o_error);
[[nodiscard]] bool DecodeOverlayRecord(const std::string& bytes, std::string& o_mountPoint, std::string& o_error);

}  // namespace platform::tcfs
