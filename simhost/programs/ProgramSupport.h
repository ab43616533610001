// What the host's programs (mount, umount, newfs_*, kextload, cp) and the file-system bundles'
// utilities share: the media that /dev nodes describe, and the few host requests that no Mac
// call stands for. Every path they take and print is a Mac path of the system root.
#pragma once
#include <string>
#include <vector>

namespace simhost::programs {

// The program's name as it prints it: the file name of argv[0].
std::string ProgramName(const char* argv0);

// "/dev/disk3s1", "/dev/rdisk3s1" and "disk3s1" all name "disk3s1"; "" for anything else.
std::string BSDNameOf(const std::string& device);

// A Mac path for an argument: absolute as given, relative from the working directory.
std::string MacPathOf(const std::string& argument);

// The medium a "/dev/<bsd>" node of the root describes.
struct DevNode {
  std::string bsdName;
  std::string fileSystem;  // "" when it holds none
  std::string volumeName;
  bool writable = false;
  bool whole = false;
};
// 0 or an errno: ENOENT (no node), EINVAL (not a regular file, or not a medium's description).
// Never follows a link at the node, never blocks on a planted FIFO.
int ReadDevNode(const std::string& bsdName, DevNode& o_node);
// Both "/dev/<bsd>" and "/dev/r<bsd>" exist; o_missing names the first that does not.
bool DevNodesExist(const std::string& bsdName, std::string& o_missing, int& o_errno);

// The kernel's mount table; false when the host cannot be asked.
struct MountInfo {
  std::string fsType;
  std::string mountPoint;
  std::string device;
  int flags = 0;
};
bool ListMounts(std::vector<MountInfo>& o_mounts);

// Loads the kernel extension at a Mac path; false with o_error saying why.
bool LoadExtension(const std::string& kextPath, std::string& o_error);

// Rewrites the medium as a formatter does: 0 or an errno, o_error saying why.
int FormatMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                 std::string& o_error);

}  // namespace simhost::programs
