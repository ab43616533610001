/*
 * Helpers shared by the changer file system's utility and mount tool. Messages go to the system
 * log at LOG_ALERT, and StartToolLog also routes the daemon client library's messages there, so it
 * should run before any daemon call. RunCommand starts an outside program and, on any failure,
 * ends the whole process with the caller's status; the kernel-extension loader depends on this.
 * SendMountCommand packs the device and mount point behind a fixed header and reads the daemon's
 * 4-byte answer. The rest checks device arguments and creates a bundle's label files.
 */
#include "FileSystemTools.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DiscwardenClient.h"
#include "platform/BSD.h"
#include "platform/CFRef.h"
#include "platform/CFTypes.h"
#include "platform/Syslog.h"

// Takes a va_list so the same function can be handed to the client library as its log sink. Format
// index 0 tells the compiler the arguments come as a va_list.
static void VToolLog(const char* i_formatP, va_list i_args) __attribute__((format(printf, 1, 0)));
static void VToolLog(const char* i_formatP, va_list i_args) { bsd::vsyslog(LOG_ALERT, i_formatP, i_args); }

void ToolLog(const char* i_formatP, ...) {
  va_list args;
  va_start(args, i_formatP);
  VToolLog(i_formatP, args);
  va_end(args);
}

void StartToolLog() {
  SetDiscwardenClientLog(VToolLog);
  // A probe or mount that finds no daemon should say so in the system log.
  SetDiscwardenClientLookupMessages(true);
}

// commandP points into i_argv's first string and is used only in messages. The checks run in
// order: the program could not start, it was stopped by a signal, or it exited non-zero. Each ends
// the process.
void RunCommand(const char* i_programNameP, const std::vector<std::string>& i_argv, int i_failureStatus) {
  const char* commandP = i_argv.front().c_str();
  bsd::ProgramResult result = bsd::RunProgram(i_argv.front(), i_argv);
  if (result.startError != 0) {
    std::fprintf(stderr, "%s: execv %s failed, %s\n", i_programNameP, commandP, std::strerror(result.startError));
    std::exit(i_failureStatus);
  }
  if (!result.exited) {
    std::fprintf(stderr, "%s: %s command aborted by signal %d\n", i_programNameP, commandP, result.signal);
    std::exit(i_failureStatus);
  }
  if (result.status != 0) {
    // Only the low byte of the exit status is printed, and that number is also passed to strerror.
    int status = result.status & 0xFF;
    std::fprintf(stderr, "%s: %s command failed, exit status %d, %s\n", i_programNameP, commandP, status,
                 std::strerror(status));
    std::exit(i_failureStatus);
  }
}

// Reads the highest type number, then each type's vfsconf. Numbers answering ENOTSUP or ENOENT are
// gaps and are skipped; any other sysctl error ends the search as not known.
bool FileSystemTypeIsKnown(const char* i_typeNameP) {
  int maxTypeNum = 0;
  size_t length = sizeof maxTypeNum;
  const int maxName[] = {bsd::CTL_VFS, bsd::VFS_GENERIC, bsd::VFS_MAXTYPENUM};
  if (bsd::sysctl(maxName, 3, &maxTypeNum, &length, nullptr, 0) != 0) return false;
  for (int typeNum = 0; typeNum < maxTypeNum; ++typeNum) {
    bsd::vfsconf conf;
    length = sizeof conf;
    const int confName[] = {bsd::CTL_VFS, bsd::VFS_GENERIC, bsd::VFS_CONF, typeNum};
    if (bsd::sysctl(confName, 4, &conf, &length, nullptr, 0) != 0) {
      if (errno == ENOTSUP || errno == ENOENT) continue;
      return false;
    }
    // The kernel's name field is forced to end in a NUL before strcmp reads it.
    conf.vfc_name[sizeof conf.vfc_name - 1] = '\0';
    if (std::strcmp(conf.vfc_name, i_typeNameP) == 0) return true;
  }
  return false;
}

void LoadChangerKernelExtensions(const char* i_programNameP, int i_failureStatus) {
  static const struct {
    const char* typeNameP;
    const char* extensionP;
  } k_extensions[] = {
      {"TChangerFS", "/System/Library/Extensions/TavrinChangerFileSystem.kext"},
      {"TCOverlayFS", "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext"},
  };
  // kextload runs only for a type the kernel does not list. A failed load exits inside RunCommand,
  // so the second extension is not attempted.
  for (const auto& extension : k_extensions)
    if (!FileSystemTypeIsKnown(extension.typeNameP))
      RunCommand(i_programNameP, {"/sbin/kextload", extension.extensionP}, i_failureStatus);
}

// The buffer holds the header, then the device name and a NUL, then the mount point and a NUL,
// with offsets counted from the buffer start. For a header of H bytes and device "disk3s1", the
// mount point starts at H + 8. The NULs come from the zero fill, since only string bytes are
// copied.
bool SendMountCommand(const char* i_functionP, const char* i_deviceP, const char* i_mountPointP, bool i_removable,
                      bool i_writable, bool i_suid, bool i_dev, unsigned i_mountFlags) {
  size_t deviceLength = std::strlen(i_deviceP), mountPointLength = std::strlen(i_mountPointP);
  size_t size = sizeof(ChangerClientFSUtilMountData) + deviceLength + 1 + mountPointLength + 1;
  std::vector<UInt8> buffer(size, 0);
  ChangerClientFSUtilMountData head{};
  head.m_deviceIdStrOffset = sizeof head;
  head.m_mountPointStrOffset = static_cast<uint32_t>(sizeof head + deviceLength + 1);
  head.m_deviceRemovable = i_removable;
  head.m_deviceWritable = i_writable;
  head.m_deviceSUID = i_suid;
  head.m_dev = i_dev;
  head.m_mountFlags = i_mountFlags;
  std::memcpy(buffer.data(), &head, sizeof head);
  std::memcpy(buffer.data() + head.m_deviceIdStrOffset, i_deviceP, deviceLength);
  std::memcpy(buffer.data() + head.m_mountPointStrOffset, i_mountPointP, mountPointLength);

  CFRef<CFDataRef> dataRef(CFDataCreate(kCFAllocatorDefault, buffer.data(), static_cast<CFIndex>(size)));
  if (!dataRef) {
    ToolLog("%s: unable to allocate mount data CFData.\n", i_functionP);
    return false;
  }
  CFDataRef replyRef = nullptr;
  if (!SendCommandToDiscwarden(k_fsUtilMountCmd, dataRef.get(), &replyRef)) {
    ToolLog("%s: unable to send mount command to Discwarden.\n", i_functionP);
    return false;
  }
  // Once sent, the reply is owned and released here. A missing reply, or one that is not exactly 4
  // bytes, leaves answer at 0 and so reports failure.
  CFRef<CFDataRef> reply(replyRef);
  UInt32 answer = 0;
  if (reply && CFDataGetLength(reply.get()) == sizeof answer) std::memcpy(&answer, CFDataGetBytePtr(reply.get()), sizeof answer);
  return answer != 0;
}

bool IsPlainDeviceName(const char* i_deviceP) {
  // The empty check comes first; "/" is refused so "/dev/" plus the name cannot leave /dev.
  return i_deviceP[0] != '\0' && std::strchr(i_deviceP, '/') == nullptr && std::strcmp(i_deviceP, ".") != 0 &&
         std::strcmp(i_deviceP, "..") != 0;
}

// For "TavrinChangerFileSystem" this creates TavrinChangerFileSystem.label and .name under
// /System/Library/Filesystems/TavrinChangerFileSystem.fs/. Any open failure, including an existing
// file, is ignored.
void CreateLabelFiles(const char* i_fileSystemNameP) {
  for (const char* suffixP : {"label", "name"}) {
    char path[bsd::kMacPathMax];
    std::snprintf(path, sizeof path, "%s/%s%s/%s.%s", "/System/Library/Filesystems", i_fileSystemNameP, ".fs",
                  i_fileSystemNameP, suffixP);
    // O_EXCL: a file (or link) already there is left alone.
    int fd = bsd::open(path, O_CREAT | O_EXCL | O_WRONLY, 0755);
    if (fd >= 0) (void)bsd::close(fd);
  }
}
