// FileSystemUtil: the table of the installed file-system bundles' media types (`matchingArray`,
// built once at start-up, read-only afterwards, so concurrent mounts read it without a lock) and
// the mount of a disc partition through the first utility that recognises it.
#pragma once
#include <dirent.h>

#include <string>
#include <vector>

#include "platform/CoreFoundation.h"

// Builds the table. 0, or the error number when the bundles' folder cannot be read; a bundle or
// an entry that cannot be used is logged and left out.
[[nodiscard]] int StartFileSystemUtil();
void ShutdownFileSystemUtil();
[[nodiscard]] int CreateFSMatchingArray();
// Keeps names whose first ".fs" ends them.
int IsDotFSDirectory(const struct dirent* i_direntP);
// The resolved absolute path of the entry's "FSProbeExecutable" in the bundle's resources, in
// o_utilPathP (bsd::kMacPathMax bytes, cleared first). 0; the error number of a path that does
// not resolve (not logged); -1 for any other failure (logged).
[[nodiscard]] int CreateUtilPath(const char* i_bundlePathP, CFDictionaryRef i_dictRef, char* o_utilPathP);
// By "FSProbeOrder", lower first; entries without an integer order compare equal to any.
CFComparisonResult compareDicts(const void* i_aP, const void* i_bP, void* i_contextP);
// Probes the matching utilities in table order and mounts the partition (BSD name without
// "/dev/") at the mount point with the first that recognises it.
[[nodiscard]] bool MountPartitionWithUtil(const char* i_devP, const char* i_mountPointP, bool i_fixed, bool i_writeable);

// The table, for those who look at what was built (null before the start and after the shutdown).
CFArrayRef CopyFSMatchingArray();

// ---- child programs of the daemon (the utilities, "/sbin/mount", the formatters)

enum EChildRun {
  eChildRun_ran = 0,          // the program ran; its answer is in *o_statusP
  eChildRun_forkFailed = 1,   // no process could be made; *o_errP says why
  eChildRun_execFailed = 2,   // the process could not start the program; *o_errP says why
};

// Runs the program at the Mac path i_argv[0] (which is also its argv[0]) and waits for it. The
// answer is the exit status read as a signed 8-bit number; a program ended by a signal answers
// as a shell reports it (128 plus the signal, read the same way), which no caller takes for
// success. The child is spawned without running any of this process's code, so that a daemon
// with many threads never forks in the middle of a lock another thread holds.
[[nodiscard]] EChildRun RunChildProgram(const std::vector<std::string>& i_argv, int* o_statusP, int* o_errP);
