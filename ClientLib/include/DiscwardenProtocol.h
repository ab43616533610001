// The daemon's command protocol, shared by the daemon and every client: the port's name, the
// message ids and the request and reply records. Integers are in host order; records have natural
// alignment; strings are 8-bit and NUL-terminated.
#pragma once
#include <cstdint>

namespace discwarden {

// Four ASCII letters packed with the first in the most significant byte.
constexpr int32_t FourCharCode(const char (&i_code)[5]) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(i_code[0])) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(i_code[1])) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(i_code[2])) << 8) |
                              static_cast<uint32_t>(static_cast<unsigned char>(i_code[3])));
}

}  // namespace discwarden

#define k_discwardenProcessName "Discwarden"
#define k_discwardenPortNameFormat "Discwarden-%d"
#define k_discwardenPIDFilePath "/var/run/Discwarden.pid"

enum : int32_t {
  k_getGUIDListCmd = discwarden::FourCharCode("gtgl"),
  k_getChangerDataCmd = discwarden::FourCharCode("gtcd"),
  k_unloadDiscCmd = discwarden::FourCharCode("unld"),
  k_unloadDiscNumCmd = discwarden::FourCharCode("udnm"),
  k_bulkUnloadDiscCmd = discwarden::FourCharCode("uldb"),
  k_mountDiscOnDesktopCmd = discwarden::FourCharCode("mdod"),
  k_bulkMountDiscOnDesktopCmd = discwarden::FourCharCode("mddb"),
  k_formatDiscCmd = discwarden::FourCharCode("fmtd"),
  k_formatDiscWithNameCmd = discwarden::FourCharCode("fmtn"),
  k_formatDiscDoneCmd = discwarden::FourCharCode("fmdn"),
  k_discMaintenanceCmd = discwarden::FourCharCode("mand"),
  k_discMaintenanceDoneCmd = discwarden::FourCharCode("mddn"),
  k_identifyDiscCmd = discwarden::FourCharCode("idnt"),
  k_loadOneDiscCmd = discwarden::FourCharCode("ld1d"),
  k_loadOneDiscAsyncCmd = discwarden::FourCharCode("l1da"),
  k_bulkLoadDiscsCmd = discwarden::FourCharCode("buld"),
  k_bulkLoadDiscsAsyncCmd = discwarden::FourCharCode("blda"),
  k_loadDiscsAsyncDoneCmd = discwarden::FourCharCode("ldad"),
  // Ends the load running on the designated changer (a client whose user gave up waiting).
  k_endLoadDiscsCmd = discwarden::FourCharCode("ldnd"),
  k_mountChangerCmd = discwarden::FourCharCode("mntc"),
  k_renameChangerCmd = discwarden::FourCharCode("rnmc"),
  k_setChangerOptsCmd = discwarden::FourCharCode("stco"),
  k_fsUtilProbeCmd = discwarden::FourCharCode("fspr"),
  k_fsUtilMountCmd = discwarden::FourCharCode("fsmt"),
  k_bdUtilProbeCmd = discwarden::FourCharCode("bdpr"),
  k_getVersionCmd = discwarden::FourCharCode("gver"),
};

// The version the daemon reports.
constexpr uint32_t k_discwardenCommandVersion = 262;
// The reply to a command that changes stored state or media when its sender may not: the commands
// that define no reply of their own get these 4 bytes instead of nothing.
constexpr uint32_t k_commandNotPermittedReply = static_cast<uint32_t>(discwarden::FourCharCode("EPRM"));
// The reply of fmdn: the result of the last format (failed before any format).
enum : uint16_t {
  k_formatStatusRunning = 0,
  k_formatStatusSucceeded = 1,
  k_formatStatusFailed = 2,
};
// The right that formatting and the other commands that change stored state or media need: held
// by root and group admin, and by whom polkit grants the action of this name.
constexpr const char k_formatDiskRightName[] = "com.tavrin.shelvonx.formatdisk";
// The largest number of changers the GUID list holds.
constexpr uint32_t k_maxChangerGUIDCount = 128;

// String limits, each counting the NUL.
enum : uint32_t {
  k_deviceIdStrLen = 16,
  k_changerTypeStrLen = 255,
  k_changerNameStrLen = 255,
  k_changerMountPathStrLen = 1024,
  k_changerDirPathStrLen = 1024,
  k_changerMediaDirPathStrLen = 1024,
  k_changerDevicesDirPathStrLen = 1024,
};

// The reply of gtcd: this head, then the seven strings in the order of the offset fields.
struct ChangerClientChangerData {
  uint64_t m_changerGUID;
  uint32_t m_mountState;  // 2 maintenance mounts anywhere, else 1 volume mounted, else 0
  uint32_t m_numDataTransferElems;
  uint32_t m_numStorageElems;
  uint32_t m_numEmptyStorageElems;
  uint32_t m_deviceIdOffset;
  uint32_t m_changerTypeOffset;
  uint32_t m_changerNameOffset;
  uint32_t m_changerMountPathOffset;
  uint32_t m_changerDirPathOffset;
  uint32_t m_changerMediaDirPathOffset;
  uint32_t m_changerDevicesDirPathOffset;
  uint32_t m_dontAutoMountFileSystem;
  uint32_t m_doPassiveMediaProbes;
  uint32_t m_reserved;
};
static_assert(sizeof(ChangerClientChangerData) == 64);

// One disc of one changer (udnm, mdod, mand, mddn, one element of idnt).
struct ChangerClientDiscData {
  uint64_t m_changerGUID;
  uint32_t m_storageElem;  // from 0; used as 16 bits
  uint32_t m_reserved;
};
static_assert(sizeof(ChangerClientDiscData) == 16);
typedef ChangerClientDiscData ChangerClientUnloadDiscData;
typedef ChangerClientDiscData ChangerClientMountDiscOnDesktopData;
typedef ChangerClientDiscData ChangerClientDiscMaintenanceData;
typedef ChangerClientDiscData ChangerClientIdentifyDiscData;

struct ChangerClientFormatDiscData {
  uint64_t m_changerGUID;
  uint32_t m_storageElem;
  uint32_t m_device;
};
static_assert(sizeof(ChangerClientFormatDiscData) == 16);

// Followed by the volume name at m_discNameOffset.
struct ChangerClientFormatDiscWithNameData {
  uint64_t m_changerGUID;
  uint32_t m_storageElem;
  uint32_t m_device;
  uint32_t m_appendDiscNum;
  uint32_t m_discNameOffset;
};
static_assert(sizeof(ChangerClientFormatDiscWithNameData) == 24);

// Followed by the new name at m_newChangerNameOffset.
struct ChangerClientRenameChangerData {
  uint64_t m_changerGUID;
  uint32_t m_newChangerNameOffset;
  uint32_t m_reserved;
};
static_assert(sizeof(ChangerClientRenameChangerData) == 16);

struct ChangerClientSetChangerOptsData {
  uint64_t m_changerGUID;
  uint32_t m_dontAutoMountFileSystem;
  uint32_t m_doPassiveMediaProbes;
};
static_assert(sizeof(ChangerClientSetChangerOptsData) == 16);

// Followed by the device id and the mount point at their offsets.
struct ChangerClientFSUtilMountData {
  uint32_t m_deviceIdStrOffset;
  uint32_t m_mountPointStrOffset;
  uint32_t m_deviceRemovable;
  uint32_t m_deviceWritable;
  uint32_t m_deviceSUID;
  uint32_t m_dev;
  uint32_t m_mountFlags;
};
static_assert(sizeof(ChangerClientFSUtilMountData) == 28);
