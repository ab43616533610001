// FileSystemTools: what the changer file system's utility and mount tool share: the command
// runner, the kernel-extension loader, the `fsmt` request and the log. Each tool passes the exit
// status it ends with when an outside command cannot run or ends badly.
#pragma once
#include <string>
#include <vector>

// Logs at LOG_ALERT; also where the client library's messages go, with why it found no daemon.
void ToolLog(const char* i_formatP, ...) __attribute__((format(printf, 1, 2)));
void StartToolLog();

// Runs the program (argv[0] is its path) and waits. Returns when it exited 0; otherwise prints
// why to standard error and ends the whole process with i_failureStatus.
void RunCommand(const char* i_programNameP, const std::vector<std::string>& i_argv, int i_failureStatus);

// Whether the kernel knows the file-system type; a failed look-up counts as not known.
[[nodiscard]] bool FileSystemTypeIsKnown(const char* i_typeNameP);
// Loads the changer file systems' extensions the kernel does not know yet (RunCommand).
void LoadChangerKernelExtensions(const char* i_programNameP, int i_failureStatus);

// Sends `fsmt` for the device (a BSD name) and the mount point. True when the daemon answered a
// non-zero 4-byte word; false (logged as i_functionP) otherwise.
[[nodiscard]] bool SendMountCommand(const char* i_functionP, const char* i_deviceP, const char* i_mountPointP,
                                    bool i_removable, bool i_writable, bool i_suid, bool i_dev, unsigned i_mountFlags);

// Whether a device argument is a plain BSD name ("disk3s1"): no "/", not "." or "..", not empty.
[[nodiscard]] bool IsPlainDeviceName(const char* i_deviceP);

// Creates the bundle's empty label and name files unless they exist; never follows a link.
void CreateLabelFiles(const char* i_fileSystemNameP);
