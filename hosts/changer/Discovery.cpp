/*
 * Finds SCSI changers and optical drives in sysfs, and works out which block device serves each of
 * a changer's drives. Find lists the entries of a sysfs class directory whose names are a prefix
 * and digits, sorts them by number, reads each one's device/type with a bounded read, and keeps
 * those of the wanted peripheral type, along with vendor, model and the serial number from page
 * 80h. MapDrives then matches each drive's DVCID against the found drives, fills the gaps from the
 * configuration file, and logs every outcome.
 */
#include "Discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "BlockProbe.h"

namespace changerhost {
namespace {

// Attribute files are small; what is longer is not what the kernel writes there.
constexpr size_t kMaxAttribute = 256;

// Only one read is made, of at most kMaxAttribute + 1 bytes. If that extra byte gets filled, the
// attribute is longer than the bound, and it is refused rather than cut short. For example, a read
// of 256 bytes is kept and a read of 257 fails. O_NONBLOCK keeps the open from waiting on an
// unusual file.
bool ReadAttribute(const std::string& path, std::string& o_bytes) {
  o_bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[kMaxAttribute + 1];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) > kMaxAttribute) return false;
  o_bytes.assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string Trimmed(const std::string& text) {
  // The count of 4 puts the NUL byte into the set, which a plain string literal argument would end
  // before. So padding NULs from a VPD page are trimmed along with spaces, tabs and newlines. For
  // example, "  sg3\n" becomes "sg3", and text that is all blanks becomes "".
  size_t begin = text.find_first_not_of(" \t\n\0", 0, 4);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\n\0", std::string::npos, 4);
  return text.substr(begin, end - begin + 1);
}

// `name` is `prefix` and a decimal number of at most 6 digits.
bool NodeName(const std::string& name, const std::string& prefix) {
  // The prefix alone ("sg") fails the size test, and so does a name with more than 6 digits. This
  // keeps the numeric sort in Find well within std::stol's range. For example, "sg12" passes and
  // "sg1234567" fails.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A missing or overlong attribute yields "", so an unreadable vendor or model leaves that field
// empty instead of dropping the device.
std::string PrintableAttribute(const std::string& path) {
  std::string bytes;
  if (!ReadAttribute(path, bytes)) return "";
  std::string text = Trimmed(bytes);
  return block::PrintableValue(text.data(), text.size());
}

// The serial number of a unit serial number page (80h): a 4-byte header whose length field
// bounds the serial, within what was read.
std::string SerialOfPage80(const std::string& page) {
  // Byte 1 is the page code and bytes 2–3 are a big-endian length. For example, a 9-byte page with
  // length 5 yields its bytes 4..8, trimmed.
  if (page.size() < 4 || static_cast<uint8_t>(page[1]) != 0x80) return "";
  size_t length = (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  // A length running past what was read refuses the whole page instead of clamping it, so a
  // cut-short page gives no serial.
  if (length > page.size() - 4) return "";
  std::string serial = Trimmed(page.substr(4, length));
  return block::PrintableValue(serial.data(), serial.size());
}

std::vector<FoundDevice> Find(const std::string& sysfs, const std::string& classDir, const std::string& prefix,
                              int wantedType, std::vector<std::string>& o_skipped) {
  std::vector<FoundDevice> found;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sysfs + "/class/" + classDir, ec)) {
    std::string name = entry.path().filename().string();
    // Entries without the prefix belong to other devices and are skipped silently. Only prefixed
    // names that are not node names get reported, made printable first because they come from the
    // directory.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!NodeName(name, prefix)) {
      o_skipped.push_back(block::PrintableValue(name.data(), name.size()) + ": not a device name");
      continue;
    }
    names.push_back(name);
  }
  // The sort is numeric, so sg2 comes before sg10. The std::stol calls cannot throw, because every
  // kept name passed NodeName.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return std::stol(a.substr(prefix.size())) < std::stol(b.substr(prefix.size()));
  });
  for (const std::string& name : names) {
    const std::string dir = sysfs + "/class/" + classDir + "/" + name + "/device/";
    std::string bytes;
    if (!ReadAttribute(dir + "type", bytes)) {
      o_skipped.push_back(name + ": no device/type");
      continue;
    }
    std::string text = Trimmed(bytes);
    // The type must be one or two digits and at most 31, the range of the 5-bit peripheral device
    // type. The conditions short-circuit, so std::stoi only ever sees digits.
    if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit) || std::stoi(text) > 31) {
      o_skipped.push_back(name + ": device/type \"" + block::PrintableValue(text.data(), text.size()) +
                          "\" is not a device type");
      continue;
    }
    FoundDevice device;
    device.type = std::stoi(text);
    // A device of another type is not an error, so it is left out without a skipped entry.
    if (device.type != wantedType) continue;
    device.device = "/dev/" + name;
    device.vendor = PrintableAttribute(dir + "vendor");
    device.model = PrintableAttribute(dir + "model");
    // Without a vpd_pg80 attribute the serial stays "". DeviceIdNames then never matches this
    // drive, and it can only be assigned through the configuration file.
    if (ReadAttribute(dir + "vpd_pg80", bytes)) device.serial = SerialOfPage80(bytes);
    found.push_back(std::move(device));
  }
  return found;
}

}  // namespace

std::vector<FoundDevice> FindChangers(const std::string& sysfs, std::vector<std::string>& o_skipped) {
  return Find(sysfs, "scsi_generic", "sg", kTypeMediumChanger, o_skipped);
}

std::vector<FoundDevice> FindDrives(const std::string& sysfs, std::vector<std::string>& o_skipped) {
  return Find(sysfs, "block", "sr", kTypeCdDvd, o_skipped);
}

// The identifier must be longer than 24 bytes, so at least one serial byte follows the vendor and
// product fields. The product field is not compared. Only the identifier side is trimmed for the
// serial, because drive.serial was already trimmed in SerialOfPage80.
bool DeviceIdNames(const std::string& deviceId, const FoundDevice& drive) {
  // T10 vendor identification: vendor (8 bytes), product (16), then the serial number.
  if (drive.serial.empty() || deviceId.size() <= 24) return false;
  return Trimmed(deviceId.substr(0, 8)) == Trimmed(drive.vendor) && Trimmed(deviceId.substr(24)) == drive.serial;
}

std::vector<std::string> MapDrives(const std::vector<std::string>& deviceIds, const std::vector<FoundDevice>& found,
                                   const std::map<int, std::string>& configured,
                                   const std::function<void(const std::string&)>& log) {
  // devices is indexed by drive from 0. taken stops a found device from being matched to two
  // drives. The first match in found order wins, which is numeric srN order.
  std::vector<std::string> devices(deviceIds.size());
  std::vector<bool> taken(found.size(), false);
  auto name = [](size_t drive) { return "drive " + std::to_string(drive + 1); };
  for (size_t d = 0; d < deviceIds.size(); ++d) {
    if (deviceIds[d].empty()) continue;
    for (size_t f = 0; f < found.size(); ++f) {
      if (taken[f] || !DeviceIdNames(deviceIds[d], found[f])) continue;
      taken[f] = true;
      devices[d] = found[f].device;
      log(name(d) + " (DVCID \"" + deviceIds[d] + "\") is " + devices[d]);
      break;
    }
  }
  // inUse covers devices assigned by DVCID as well as those from earlier configured entries.
  auto inUse = [&](const std::string& device) {
    for (const std::string& used : devices)
      if (used == device) return true;
    return false;
  };
  // The map runs in ascending drive number, so when two configured entries name the same device,
  // the lower drive number gets it. For example, with a 2-drive changer, an entry for drive 3 is
  // logged and ignored.
  for (const auto& [number, device] : configured) {
    size_t d = static_cast<size_t>(number - 1);
    if (number < 1 || d >= devices.size()) {
      log("the configuration file names drive " + std::to_string(number) + ", which the changer does not have");
      continue;
    }
    // A DVCID match outranks the configuration file: a disagreement is only logged.
    if (!devices[d].empty()) {
      if (devices[d] != device)
        log(name(d) + ": its identifier names " + devices[d] + ", not " + device + " as the configuration file says");
      continue;
    }
    if (inUse(device)) {
      log(name(d) + ": " + device + " of the configuration file is another drive's: it is not used");
      continue;
    }
    devices[d] = device;
    log(name(d) + " is " + device + " (configuration file)");
  }
  // This last pass logs every drive left with "", and those drives are then never ready.
  for (size_t d = 0; d < devices.size(); ++d)
    if (devices[d].empty()) log(name(d) + ": no block device found: it is not used");
  return devices;
}

}  // namespace changerhost
