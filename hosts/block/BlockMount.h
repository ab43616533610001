// Mounts a disc's file system with mount(2), no program and no shell in between. The mount point
// must be an existing empty directory reached without a link; the mount is made on the directory
// that was checked (through its open descriptor), so one swapped in afterwards is not used.
// Discs are mounted nosuid and nodev, read-only unless writing is asked for and the medium allows it.
#pragma once
#include <string>

namespace block {

// Whether `type` (a probed file-system type) is one this host mounts.
bool MountableType(const std::string& type);

// Mounts the block device `device` (an absolute path to a node, not a link) of file-system `type`
// at the absolute path `mountPoint`. With `writable`, read-write when the device and the type
// allow it, else read-only; o_readOnly says which it became. False with o_error otherwise.
bool MountFileSystem(const std::string& device, const std::string& type, const std::string& mountPoint, bool writable,
                     bool& o_readOnly, std::string& o_error);

// Unmounts what is mounted at `mountPoint` (reached without following a link). With `force`, a
// busy file system is detached lazily instead of refused; o_detached then says so.
bool UnmountFileSystem(const std::string& mountPoint, bool force, bool& o_detached, std::string& o_error);

}  // namespace block
