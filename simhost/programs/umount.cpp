// umount [-f] SPECIAL | NODE ...: unmounts a mount point, or every mount of a device given as
// "/dev/diskN" or "/dev/rdiskN" (topmost first). Exit status 0, or 1 for a usage error or when
// any unmount failed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramSupport.h"
#include "platform/BSD.h"

namespace {

using namespace simhost::programs;

// flags is MNT_FORCE or 0. EINVAL from unmount is reported as "not currently mounted"; any other
// error is reported with its errno text.
bool UnmountPoint(const std::string& point, int flags) {
  if (bsd::unmount(point.c_str(), flags) == 0) return true;
  if (errno == EINVAL)
    std::fprintf(stderr, "umount: %s: not currently mounted\n", point.c_str());
  else
    std::fprintf(stderr, "umount: unmount(%s): %s\n", point.c_str(), std::strerror(errno));
  return false;
}

bool UnmountDevice(const std::string& special, const std::string& bsdName, int flags) {
  std::vector<MountInfo> mounts;
  if (!ListMounts(mounts)) {
    std::fprintf(stderr, "umount: the mount table cannot be read\n");
    return false;
  }
  std::vector<std::string> points;
  // The table is walked from its end, so points holds the device's mounts latest first. The string
  // match is exact: "/dev/disk1" does not match mounts of "/dev/disk1s2".
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
    if (it->device == "/dev/" + bsdName) points.push_back(it->mountPoint);
  if (points.empty()) {
    std::fprintf(stderr, "umount: %s: not currently mounted\n", special.c_str());
    return false;
  }
  bool ok = true;
  // UnmountPoint runs before "&& ok", so every point is tried even after one fails.
  for (const std::string& p : points) ok = UnmountPoint(p, flags) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int flags = 0;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f") {
      flags |= bsd::MNT_FORCE;
    } else if (a.size() > 1 && a[0] == '-') {
      operands.clear();
      break;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.empty()) {
    std::fprintf(stderr, "usage: umount [-f] special | node ...\n");
    return 1;
  }
  bool ok = true;
  for (const std::string& o : operands) {
    // Only an operand that starts with "/dev/" and yields a BSD name is treated as a device.
    // Anything else is taken as a mount point.
    std::string bsdName = o.rfind("/dev/", 0) == 0 ? BSDNameOf(o) : std::string();
    ok = (bsdName.empty() ? UnmountPoint(MacPathOf(o), flags) : UnmountDevice(o, bsdName, flags)) && ok;
  }
  return ok ? 0 : 1;
}
