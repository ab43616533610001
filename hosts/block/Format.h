// Makes a file system on a disc with the system's own mkfs program for its type, run directly
// (execv-style arguments, a fixed environment, no shell): the device and the volume name reach it
// only as arguments of their own.
#pragma once
#include <string>

namespace block {

// The mkfs program for file-system `type` ("ext2", "udf", "msdos" for FAT, "hfs" for HFS Plus) and
// the longest volume name it takes, in bytes; false for a type this host does not make.
bool FormatterFor(const std::string& type, std::string& o_program, size_t& o_longestName);

// Whether `name` may be given to the formatter of `type`: 1 byte up to its longest, no control
// bytes, no '/'. False with o_error saying why.
bool ValidVolumeName(const std::string& type, const std::string& name, std::string& o_error);

// Runs the formatter of `type` on the block device or image file `device` (an absolute path),
// naming the volume `name`. The program is looked for in /usr/sbin, /sbin, /usr/bin and /bin only;
// it reads nothing and what it prints is kept for o_error. False with o_error when the type, the
// name or the program is refused, it cannot start, or it fails.
bool MakeFileSystem(const std::string& device, const std::string& type, const std::string& name, std::string& o_error);

}  // namespace block
