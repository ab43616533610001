// TavrinChangerBlankDiskUtil: the blank-disc file system's utility. It only probes: the daemon
// (`bdpr`) claims a blank or unreadable disc of a changer operation, so that the system leaves it
// to the daemon under the name "<< UNIDENTIFIED DISC >>".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "DiscwardenClient.h"
#include "FileSystemTools.h"
#include "platform/BSD.h"
#include "platform/ProgramInfo.h"
#include "platform/CFRef.h"
#include "platform/CFTypes.h"

// Only these three exit codes are returned once arguments are parsed: 255 when the daemon claims
// the disc, 254 when it does not or cannot be asked, and 250 for bad arguments or a device node
// that cannot be stat'ed.
enum {
  k_fsUtilRecognized = 255,
  k_fsUtilUnrecognized = 254,
  k_fsUtilInvalidArgument = 250,
};

// The usage text, on standard error after a bad argument or on standard output for --help.
static void PrintUsage(FILE* i_outP, const char* i_programP) {
  std::fprintf(i_outP, "usage: %s action_arg device_arg [mount_point_arg] [Flags]\n", i_programP);
  std::fprintf(i_outP, "action_arg:\n");
  std::fprintf(i_outP, "       -%c (Probe)\n", 'p');
  std::fprintf(i_outP, "       -%c name\n", 'n');
  std::fprintf(i_outP, "device_arg:\n");
  std::fprintf(i_outP, "       device we are acting upon (for example, 'disk0s2')\n");
  std::fprintf(i_outP, "mount_point_arg:\n");
  std::fprintf(i_outP, "       required for Mount and Force Mount \n");
  std::fprintf(i_outP, "Flags:\n");
  std::fprintf(i_outP, "       required for Mount, Force Mount and Probe\n");
  std::fprintf(i_outP, "       indicates removable or fixed (for example 'fixed')\n");
  std::fprintf(i_outP, "       indicates readonly or writable (for example 'readonly')\n");
  std::fprintf(i_outP, "Examples:\n");
  std::fprintf(i_outP, "\t\t%s -p disk0s2 fixed writable\n", i_programP);
  std::fprintf(i_outP, "\t\t%s -m disk0s2 /my/hfs removable readonly\n", i_programP);
}

static int Usage(const char* i_programP) {
  PrintUsage(stderr, i_programP);
  return k_fsUtilInvalidArgument;
}

static int fs_probe(const char* i_deviceP) {
  // The length counts the terminating NUL, so the daemon receives the device name as a complete C
  // string; for "disk2" that is 6 bytes.
  CFRef<CFDataRef> deviceRef(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(i_deviceP),
                                          static_cast<CFIndex>(std::strlen(i_deviceP) + 1)));
  if (!deviceRef) {
    ToolLog("%s: unable to allocate a CFData for the device id.\n", __func__);
    return k_fsUtilUnrecognized;
  }
  CFDataRef replyRef = nullptr;
  if (!SendCommandToDiscwarden(k_bdUtilProbeCmd, deviceRef.get(), &replyRef)) {
    ToolLog("%s: unable to send probe command to discwarden.\n", __func__);
    return k_fsUtilUnrecognized;
  }
  // The reply is wrapped at once so that every return below lets it go.
  CFRef<CFDataRef> reply(replyRef);
  // The daemon does not want the disc.
  if (!reply || CFDataGetLength(reply.get()) == 0) return k_fsUtilUnrecognized;
  std::string name(reinterpret_cast<const char*>(CFDataGetBytePtr(reply.get())),
                   static_cast<size_t>(CFDataGetLength(reply.get())));
  // The reply must be one C string whose only NUL is its last byte: "ABC\0" has size 4 and strlen
  // 3, so 3 + 1 == 4 passes, while "AB\0C\0" has size 5 and strlen 2 and is refused.
  size_t nameLength = std::strlen(name.c_str());
  if (nameLength + 1 != name.size()) {
    ToolLog("%s: volume name (%s) length (%d) isn't equal to return data length (%d)\n", __func__, name.c_str(),
            static_cast<int>(nameLength), static_cast<int>(name.size() - 1));
    return k_fsUtilUnrecognized;
  }
  // The name is written without its NUL and flushed at once, before the label files are made.
  std::fputs(name.c_str(), stdout);
  std::fflush(stdout);
  CreateLabelFiles("TavrinChangerBlankDisk");
  return k_fsUtilRecognized;
}

int main(int i_argc, char** i_argv) {
  // Help and version are answered before the tool log is started, so they leave no log behind.
  switch (platform::HelpOrVersionAsked(i_argc, i_argv)) {
    case platform::Asked::help: PrintUsage(stdout, i_argv[0]); return 0;
    case platform::Asked::version: platform::PrintVersion("TavrinChangerBlankDiskUtil"); return 0;
    case platform::Asked::nothing: break;
  }
  StartToolLog();
  const char* programP = i_argv[0];
  char** argv = i_argv + 1;
  int argc = i_argc - 1;
  // A leading "-D" is dropped before the action is read; the argc test keeps argv[0] from being
  // read past the end.
  if (argc > 0 && std::strcmp(argv[0], "-D") == 0) {
    ++argv;
    --argc;
  }
  if (argc < 2 || argv[0][0] != '-') return Usage(programP);
  char action = argv[0][1];
  // The '\0' test is needed because strchr finds the terminator of "pmun" when asked for '\0', so
  // a bare "-" would otherwise pass.
  if (action == '\0' || std::strchr("pmun", action) == nullptr) return Usage(programP);
  if (action != 'p' && argc < 3) return Usage(programP);
  // Probe takes exactly four words, for example "-p disk0s2 fixed writable"; the two flags are
  // counted but never read.
  if (action == 'p' && argc != 4) return Usage(programP);
  const char* deviceP = argv[1];
  if (!IsPlainDeviceName(deviceP)) return Usage(programP);
  // Both the raw node (/dev/rdisk0s2) and the block node (/dev/disk0s2) must exist; the first one
  // that fails to stat ends the run with errno's text.
  for (const char* prefixP : {"/dev/r", "/dev/"}) {
    std::string path = std::string(prefixP) + deviceP;
    struct stat st;
    if (bsd::stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "%s: stat %s failed, %s\n", programP, path.c_str(), std::strerror(errno));
      return k_fsUtilInvalidArgument;
    }
  }
  // The m, u and n actions get through the checks above but end here with the usage text, so only
  // probe reaches the daemon.
  if (action != 'p') return Usage(programP);
  return fs_probe(deviceP);
}
