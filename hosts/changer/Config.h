// The changer host's configuration file. The host runs as root, so the file must be root's (or
// this user's) and writable by no one else, and every value is checked before it names a device
// or a file:
//
//   # a comment
//   changer /dev/sg3          the changer's SCSI generic device (else: found in sysfs)
//   drive 1 /dev/sr0          drive 1 (from 1, as log lines count) is this block device
//   emulate 20 2 [1]          no hardware: an emulated changer of 20 slots and 2 loop drives
//                             (and 1 import/export element: a mail slot)
//   image 1 VOL001 /srv/discs/one.img [writable]   its slot 1 holds this image, tagged VOL001
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace changerhost {

struct EmulatedDisc {
  int slot = 0;  // from 1
  std::string tag;
  std::string image;
  bool writable = false;
};

struct Emulation {
  int slots = 0;
  int drives = 0;
  int importExports = 0;
  std::vector<EmulatedDisc> discs;
};

struct HostConfig {
  std::string changer;                // empty: found in sysfs
  std::map<int, std::string> drives;  // by drive number from 1
  std::optional<Emulation> emulate;
};

inline constexpr int kMaxSlots = 1000;
inline constexpr int kMaxDrives = 64;
inline constexpr int kMaxImportExports = 16;
inline constexpr size_t kMaxVolumeTag = 32;

// Parses `text` (named `name` in errors: "<name>:<line>: <why>").
[[nodiscard]] bool ParseConfig(const std::string& text, const std::string& name, HostConfig& o_config,
                               std::string& o_error);
// Reads the file at `path` (not through a link, not a FIFO; a regular file of at most 64 KiB owned
// by root or this user and writable by no one else) and parses it.
[[nodiscard]] bool LoadConfig(const std::string& path, HostConfig& o_config, std::string& o_error);

// Whether `path` is "/dev/" and a device name: letters, digits, '.', '_', '-' and '/' between
// components that are neither empty nor "." nor "..".
bool DevicePath(const std::string& path);

}  // namespace changerhost
