// mount_TavrinChangerFileSystem: the changer file system's mount program, in the form the system's
// mount command runs for a file-system type. The daemon (`fsmt`) mounts the changer volume of the
// changer that owns the device; the parsed mount flags go along.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileSystemTools.h"
#include "platform/BSD.h"
#include "platform/ProgramInfo.h"

enum { k_exitMounted = 0, k_exitUsage = 64, k_exitFailure = 71 };

struct MountOption {
  const char* nameP;
  bool inverse;
  unsigned flag;
};
static const MountOption k_mountOptions[] = {
    {"userquota", false, 0},        {"groupquota", false, 0},   {"ro", false, 0x1},          {"rw", true, 0x1},
    {"auto", false, 0},             {"dev", true, 0x10},        {"exec", true, 0x4},         {"suid", true, 0x8},
    {"rdonly", false, 0x1},         {"union", false, 0x20},     {"browse", true, 0x100000},  {"automounted", false, 0x400000},
    {"force", false, 0x80000},      {"sync", false, 0x2},       {"update", false, 0x10000},
};

// The usage text, on standard error after a bad argument or on standard output for --help.
static void PrintUsage(FILE* i_outP, const char* i_programP) {
  std::fprintf(i_outP, "usage: %s [-o options] [-u user] [-g group] [-m mask] device-path mount-point\n", i_programP);
}

static int Usage(const char* i_programP) {
  PrintUsage(stderr, i_programP);
  return k_exitUsage;
}

static void ParseMountOptions(const char* i_optionsP, unsigned* io_flagsP) {
  std::string options(i_optionsP);
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    std::string item = options.substr(start, end - start);
    start = end + 1;
    bool negated = item.compare(0, 2, "no") == 0;
    if (negated) item.erase(0, 2);
    size_t equals = item.find('=');
    if (equals != std::string::npos) item.erase(equals);
    for (const MountOption& option : k_mountOptions) {
      if (strcasecmp(option.nameP, item.c_str()) != 0) continue;
      if (negated == option.inverse) *io_flagsP |= option.flag;
      else *io_flagsP &= ~option.flag;
      break;
    }
  }
}

// Collapses runs of "/" and drops a trailing one (a path of one character keeps it).
static std::string CleanDevicePath(const char* i_pathP) {
  std::string path;
  for (const char* p = i_pathP; *p != '\0'; ++p)
    if (*p != '/' || path.empty() || path.back() != '/') path += *p;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int main(int i_argc, char** i_argv) {
  switch (platform::HelpOrVersionAsked(i_argc, i_argv)) {
    case platform::Asked::help: PrintUsage(stdout, i_argv[0]); return 0;
    case platform::Asked::version: platform::PrintVersion("mount_TavrinChangerFileSystem"); return 0;
    case platform::Asked::nothing: break;
  }
  StartToolLog();
  const char* programP = i_argv[0];
  unsigned mountFlags = 0;
  int ch;
  opterr = 0;  // the usage says what is wrong; "+": options end at the first operand
  while ((ch = getopt(i_argc, i_argv, "+u:g:m:o:")) != -1) {
    switch (ch) {
      case 'o': ParseMountOptions(optarg, &mountFlags); break;
      case 'u':
      case 'g':
      case 'm': break;
      default: return Usage(programP);
    }
  }
  if (i_argc - optind != 2) return Usage(programP);
  const char* devicePathP = i_argv[optind];
  const char* mountPointP = i_argv[optind + 1];

  char resolved[bsd::kMacPathMax];
  if (bsd::realpath(mountPointP, resolved) == nullptr) {
    std::fprintf(stderr, "%s: %s\n", mountPointP, std::strerror(errno));
    return k_exitUsage;
  }
  struct stat st;
  if (bsd::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: not a directory\n", resolved);
    return k_exitUsage;
  }

  std::string devicePath = CleanDevicePath(devicePathP);
  size_t slash = devicePath.rfind('/');
  if (slash == std::string::npos) {
    ToolLog("%s: invalid device path specified.\n", "main");
    return k_exitFailure;
  }
  std::string deviceName = devicePath.substr(slash + 1);
  // A name the daemon could take for a path ("", "..") names no device.
  if (!IsPlainDeviceName(deviceName.c_str())) {
    ToolLog("%s: invalid device path specified.\n", "main");
    return k_exitFailure;
  }

  LoadChangerKernelExtensions(programP, k_exitFailure);
  if (!SendMountCommand("fs_mount", deviceName.c_str(), mountPointP, false, false, false, false, mountFlags)) {
    ToolLog("%s: unable to mount the file system.\n", "main");
    return k_exitFailure;
  }
  return k_exitMounted;
}
