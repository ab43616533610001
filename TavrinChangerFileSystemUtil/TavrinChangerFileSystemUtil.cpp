// TavrinChangerFileSystemUtil: the changer file system's utility, run by Disk Arbitration to
// probe, mount and unmount a changer's media object. The daemon does the work (`fspr`, `fsmt`);
// the answer is the exit status of the file-system utility convention.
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

// Exit statuses: a probe answers recognized or unrecognized, mount and unmount answer success or
// failure, and argument errors answer 250.
enum {
  k_fsUtilRecognized = 255,
  k_fsUtilUnrecognized = 254,
  k_fsUtilSuccess = 253,
  k_fsUtilFailure = 252,
  k_fsUtilInvalidArgument = 250,
};

// Names the bundle whose label files a successful probe creates.
static const char* const k_fileSystemNameP = "TavrinChangerFileSystem";

// The usage text, on standard error after a bad argument or on standard output for --help.
static void PrintUsage(FILE* i_outP, const char* i_programP) {
  std::fprintf(i_outP, "usage: %s action_arg device_arg [mount_point_arg] [Flags]\n", i_programP);
  std::fprintf(i_outP, "action_arg:\n");
  std::fprintf(i_outP, "       -%c (Probe)\n", 'p');
  std::fprintf(i_outP, "       -%c (Mount)\n", 'm');
  std::fprintf(i_outP, "       -%c (Unmount)\n", 'u');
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

// Returns 250 so any argument check can return Usage's result straight from main.
static int Usage(const char* i_programP) {
  PrintUsage(stderr, i_programP);
  return k_fsUtilInvalidArgument;
}

// The `fspr` payload is the device name with its NUL. Any failure in allocating, sending, getting
// a non-empty reply, or checking the reply's shape answers unrecognized. On success the volume
// name goes to standard output with no newline. The removable and writable flags are not used.
static int fs_probe(const char* i_deviceP, bool /*i_removable*/, bool /*i_writable*/) {
  CFRef<CFDataRef> deviceRef(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(i_deviceP),
                                          static_cast<CFIndex>(std::strlen(i_deviceP) + 1)));
  if (!deviceRef) {
    ToolLog("%s: unable to allocate a CFData for the device id.\n", __func__);
    return k_fsUtilUnrecognized;
  }
  CFDataRef replyRef = nullptr;
  if (!SendCommandToDiscwarden(k_fsUtilProbeCmd, deviceRef.get(), &replyRef)) {
    ToolLog("%s: unable to send probe command to discwarden.\n", __func__);
    return k_fsUtilUnrecognized;
  }
  CFRef<CFDataRef> reply(replyRef);
  if (!reply || CFDataGetLength(reply.get()) == 0) {
    ToolLog("%s: Discwarden is telling us that we aren't interested in something that probably is a changer!\n",
            __func__);
    return k_fsUtilUnrecognized;
  }
  // The copy ends with a NUL of its own, so a reply without one is never read past its end.
  std::string name(reinterpret_cast<const char*>(CFDataGetBytePtr(reply.get())),
                   static_cast<size_t>(CFDataGetLength(reply.get())));
  size_t nameLength = std::strlen(name.c_str());
  // The reply must be one NUL-terminated name filling it exactly. "Jukebox\0" has size 8 and
  // strlen 7, so it passes. "Juke\0box\0" (strlen 4, size 9) and "Jukebox" with no NUL (strlen 7,
  // size 7) fail.
  if (nameLength + 1 != name.size()) {
    ToolLog("%s: volume name (%s) length (%d) isn't equal to return data length (%d)\n", __func__, name.c_str(),
            static_cast<int>(nameLength), static_cast<int>(name.size() - 1));
    return k_fsUtilUnrecognized;
  }
  std::fputs(name.c_str(), stdout);
  std::fflush(stdout);
  CreateLabelFiles(k_fileSystemNameP);
  return k_fsUtilRecognized;
}

static int fs_mount(const char* i_programP, const char* i_deviceP, const char* i_mountPointP, bool i_removable,
                    bool i_writable, bool i_suid, bool i_dev) {
  // A failed kextload exits with k_fsUtilFailure here, before any request is sent. Mount flags are
  // always 0.
  LoadChangerKernelExtensions(i_programP, k_fsUtilFailure);
  return SendMountCommand(__func__, i_deviceP, i_mountPointP, i_removable, i_writable, i_suid, i_dev, 0)
             ? k_fsUtilSuccess
             : k_fsUtilFailure;
}

int main(int i_argc, char** i_argv) {
  // Help and version are answered before logging starts or any argument is checked.
  switch (platform::HelpOrVersionAsked(i_argc, i_argv)) {
    case platform::Asked::help: PrintUsage(stdout, i_argv[0]); return 0;
    case platform::Asked::version: platform::PrintVersion("TavrinChangerFileSystemUtil"); return 0;
    case platform::Asked::nothing: break;
  }
  StartToolLog();
  const char* programP = i_argv[0];
  char** argv = i_argv + 1;  // argv[0] is the action, as the flag messages count
  int argc = i_argc - 1;
  // A leading "-D" is dropped, so the action is argv[0] either way.
  if (argc > 0 && std::strcmp(argv[0], "-D") == 0) {
    ++argv;
    --argc;
  }
  if (argc < 2 || argv[0][0] != '-') return Usage(programP);
  char action = argv[0][1];
  // strchr also matches the string's terminator, so the explicit check is what refuses a bare "-".
  if (std::strchr("pmun", action) == nullptr || action == '\0') return Usage(programP);
  // Only a probe may stop after the device; its exact count of 4 is checked later.
  if (action != 'p' && argc < 3) return Usage(programP);

  const char* deviceP = argv[1];
  if (!IsPlainDeviceName(deviceP)) return Usage(programP);
  // Both the raw and the block node must exist. A missing one is reported with errno's text and
  // answers 250 without printing usage.
  for (const char* prefixP : {"/dev/r", "/dev/"}) {
    std::string path = std::string(prefixP) + deviceP;
    struct stat st;
    if (bsd::stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "%s: stat %s failed, %s\n", programP, path.c_str(), std::strerror(errno));
      return k_fsUtilInvalidArgument;
    }
  }

  switch (action) {
    case 'p':
      if (argc != 4) return Usage(programP);
      // Any word other than "fixed" counts as removable, and any other than "readonly" as
      // writable; these words are not validated.
      return fs_probe(deviceP, std::strcmp(argv[2], "fixed") != 0, std::strcmp(argv[3], "readonly") != 0);
    case 'm': {
      // Mount needs the action, device, mount point and four flag words. A word equal to the
      // negative form gives false and one equal to the positive form gives true. Anything else
      // prints the error to standard output, then usage. For example, argv[4] = "rw" prints
      // "unrecognized flag (readonly/writable), argv[4]='rw'".
      if (argc != 7) return Usage(programP);
      static const struct {
        const char* positiveP;
        const char* negativeP;
        const char* pairP;  // as the message names the pair
      } k_words[] = {
          {"removable", "fixed", "removable/fixed"},
          {"writable", "readonly", "readonly/writable"},
          {"suid", "nosuid", "suid/nosuid"},
          {"dev", "nodev", "dev/nodev"},
      };
      bool positive[4];
      for (int i = 0; i < 4; ++i) {
        const char* wordP = argv[3 + i];
        positive[i] = std::strcmp(wordP, k_words[i].negativeP) != 0;
        if (positive[i] && std::strcmp(wordP, k_words[i].positiveP) != 0) {
          std::printf("%s: ERROR: unrecognized flag (%s), argv[%d]='%s'\n", programP, k_words[i].pairP, 3 + i, wordP);
          std::fflush(stdout);
          return Usage(programP);
        }
      }
      return fs_mount(programP, deviceP, argv[2], positive[0], positive[1], positive[2], positive[3]);
    }
    case 'u': {
      // The raw device is unmounted. A umount failure ends the process with 252 inside RunCommand,
      // so reaching the return means it exited 0.
      RunCommand(programP, {"/sbin/umount", std::string("/dev/r") + deviceP}, k_fsUtilFailure);
      return k_fsUtilSuccess;
    }
    // Only p, m and u are handled here; any other action that passed the checks gets the usage
    // text.
    default:
      return Usage(programP);
  }
}
