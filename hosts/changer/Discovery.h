// Finding changers and their drives in sysfs, and telling which block device is which drive.
// sysfs is the kernel's, but what its attributes hold comes from the devices: every value is read
// with a bound, checked before it names anything, and a node name must look like one before it
// becomes a path under /dev.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace changerhost {

// A SCSI device as sysfs shows it: "/dev/sg3" or "/dev/sr0", its peripheral device type, and
// what it says it is (printable, bounded).
struct FoundDevice {
  std::string device;
  int type = -1;
  std::string vendor, model, serial;
};

inline constexpr int kTypeCdDvd = 5;
inline constexpr int kTypeMediumChanger = 8;

// The SCSI generic devices of peripheral device type 8 under `sysfs` ("/sys" on a real machine),
// by name order. Entries whose attributes are missing or malformed are left out, each said in
// o_skipped ("sg4: device/type \"x\" is not a device type").
std::vector<FoundDevice> FindChangers(const std::string& sysfs, std::vector<std::string>& o_skipped);
// The optical drives (type 5: "/dev/srN") under `sysfs`, with the serial number from their unit
// serial number page when the kernel kept it.
std::vector<FoundDevice> FindDrives(const std::string& sysfs, std::vector<std::string>& o_skipped);

// Whether the changer's identifier of a drive (its DVCID: T10 vendor, product, serial) names
// `drive`: the same vendor and a serial number that is the identifier's last field.
bool DeviceIdNames(const std::string& deviceId, const FoundDevice& drive);

// Each drive's block device, by drive (from 0): the found drive its identifier names (DVCID,
// `deviceIds[i]`), else the configuration file's device for drive i + 1, else "" (the drive is
// not used). A device goes to one drive at most; every choice and every conflict is logged
// ("drive 1 (DVCID ...) is /dev/sr0", "drive 2 is /dev/sr1 (configuration file)",
// "drive 3: no block device found: it is not used").
std::vector<std::string> MapDrives(const std::vector<std::string>& deviceIds, const std::vector<FoundDevice>& found,
                                   const std::map<int, std::string>& configured,
                                   const std::function<void(const std::string&)>& log);

}  // namespace changerhost
