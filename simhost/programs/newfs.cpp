// The formatters, one source for three programs (SIMHOST_NEWFS names which one is built):
//   newfs_hfs [-J] [-v NAME] SPECIAL       newfs SPECIAL       newfs_msdos [-F 12|16|32] [-f N] [-v NAME] SPECIAL
// SPECIAL is "/dev/diskNsM", "/dev/rdiskNsM" or "diskNsM". The medium gets the file system and
// the name, becomes writable and holds no files. Exit status 0, or 1 for a usage error or a
// format that failed (the medium is then as it was).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProgramSupport.h"

namespace {

struct Formatter {
  const char* program;
  const char* fileSystem;
  const char* options;  // getopt
  const char* defaultName;
  size_t longestName;
  const char* description;
  const char* usage;
};

constexpr Formatter kFormatters[] = {
    {"newfs_hfs", "hfs", "Jv:", "untitled", 255, "an HFS Plus", "usage: newfs_hfs [-J] [-v volume-name] special-device\n"},
    {"newfs", "ufs", "", "untitled", 255, "a UFS", "usage: newfs special-device\n"},
    {"newfs_msdos", "msdos", "F:f:v:", "NO NAME", 11, "a FAT32",
     "usage: newfs_msdos [-F fat-type] [-f format] [-v volume-name] special-device\n"},
};

const Formatter& This() {
  for (const Formatter& f : kFormatters)
    if (std::strcmp(f.program, SIMHOST_NEWFS) == 0) return f;
  std::abort();  // SIMHOST_NEWFS is one of the table's programs: the build says so
}

bool IsNumber(const char* text) {
  if (!*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace simhost::programs;
  const Formatter& f = This();
  std::string name = f.defaultName;
  ::opterr = 0;
  for (int c; (c = ::getopt(argc, argv, f.options)) != -1;) {
    switch (c) {
      case 'J': break;  // every volume of this machine keeps its journal
      case 'v': name = ::optarg; break;
      case 'F':
        if (std::strcmp(::optarg, "12") && std::strcmp(::optarg, "16") && std::strcmp(::optarg, "32")) {
          std::fprintf(stderr, "%s: %s: bad FAT type\n", f.program, ::optarg);
          return 1;
        }
        break;
      case 'f':
        if (!IsNumber(::optarg)) {
          std::fprintf(stderr, "%s: %s: bad format\n", f.program, ::optarg);
          return 1;
        }
        break;
      default: std::fputs(f.usage, stderr); return 1;
    }
  }
  if (argc - ::optind != 1) {
    std::fputs(f.usage, stderr);
    return 1;
  }
  const char* special = argv[::optind];
  if (name.empty() || name.size() > f.longestName) {
    std::fprintf(stderr, "%s: %s: bad volume name\n", f.program, name.c_str());
    return 1;
  }
  std::string bsdName = BSDNameOf(special);
  DevNode medium;
  int err = bsdName.empty() ? ENOENT : ReadDevNode(bsdName, medium);
  if (err) {
    std::fprintf(stderr, "%s: %s: %s\n", f.program, special, std::strerror(err));
    return 1;
  }
  std::string error;
  if (FormatMedium(bsdName, f.fileSystem, name, error) != 0) {
    std::fprintf(stderr, "%s: %s\n", f.program, error.c_str());
    return 1;
  }
  std::printf("Initialized /dev/r%s as %s volume named \"%s\"\n", bsdName.c_str(), f.description, name.c_str());
  return 0;
}
