// The utility of a disc file system's bundle (hfs.util, cd9660.util, udf.util, msdos.util, and
// ext2/ext3/ext4/erofs/squashfs.util for a real changer's discs) and
// of the decoy bundle (fsx.util), one source: SIMHOST_FSUTIL names the file system.
//   -p DEVICE removable|fixed readonly|writable             probe: prints the volume name
//   -a DEVICE MOUNT_POINT removable|fixed readonly|writable suid|nosuid dev|nodev   adopt
//   -m DEVICE MOUNT_POINT removable|fixed readonly|writable suid|nosuid dev|nodev   mount
//   -u DEVICE MOUNT_POINT                                   unmount
// DEVICE is a BSD name ("disk3s1"). Exit statuses as the system's utility convention reads them
// (signed 8-bit): -1 (255) recognised, -2 (254) not recognised, -3 (253) done, -4 (252) failed,
// -6 (250) bad arguments, or from -m: "mount it with /sbin/mount".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProgramSupport.h"
#include "platform/BSD.h"

namespace {

enum Exit { kRecognized = 255, kUnrecognized = 254, kDone = 253, kFailed = 252, kInvalid = 250 };

struct Kind {
  const char* name;
  const char* fileSystem;  // "" recognises nothing
  bool mountsItself;       // else -m answers kInvalid: the caller runs /sbin/mount
};
constexpr Kind kKinds[] = {
    {"hfs", "hfs", true}, {"cd9660", "cd9660", false}, {"udf", "udf", true}, {"msdos", "msdos", true}, {"fsx", "", false},
    // A real changer's discs: the host mounts their block devices through /sbin/mount.
    {"ext2", "ext2", false}, {"ext3", "ext3", false}, {"ext4", "ext4", false}, {"erofs", "erofs", false},
    {"squashfs", "squashfs", false},
};

const Kind& This() {
  for (const Kind& k : kKinds)
    if (std::strcmp(k.name, SIMHOST_FSUTIL) == 0) return k;
  std::abort();  // SIMHOST_FSUTIL is one of the table's kinds: the build says so
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s -p device removable|fixed readonly|writable\n"
               "       %s -m device mount_point removable|fixed readonly|writable suid|nosuid dev|nodev\n"
               "       %s -a device mount_point removable|fixed readonly|writable suid|nosuid dev|nodev\n"
               "       %s -u device mount_point\n",
               program, program, program, program);
  return kInvalid;
}

struct FlagWord {
  const char* positive;
  const char* negative;
};
constexpr FlagWord kWords[] = {{"removable", "fixed"}, {"writable", "readonly"}, {"suid", "nosuid"}, {"dev", "nodev"}};

// Checks the flag words from argv[first]; o_negative[i] is true for the second word of pair i.
bool FlagWords(char** argv, int first, int count, bool o_negative[4]) {
  for (int i = 0; i < count; ++i) {
    const char* word = argv[first + i];
    o_negative[i] = std::strcmp(word, kWords[i].negative) == 0;
    if (!o_negative[i] && std::strcmp(word, kWords[i].positive) != 0) {
      std::printf("%s: ERROR: unrecognized flag (%s/%s), argv[%d]='%s'\n", argv[0], kWords[i].positive,
                  kWords[i].negative, first + i - 1, word);
      return false;
    }
  }
  return true;
}

bool Recognises(const Kind& kind, const std::string& device, simhost::programs::DevNode& o_node) {
  return *kind.fileSystem && simhost::programs::ReadDevNode(device, o_node) == 0 && o_node.fileSystem == kind.fileSystem;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace simhost::programs;
  const Kind& kind = This();
  const char* program = argv[0];
  if (argc < 3 || argv[1][0] != '-' || std::strlen(argv[1]) != 2) return Usage(program);
  char action = argv[1][1];
  std::string device = argv[2];
  int wanted = action == 'p' ? 5 : action == 'm' || action == 'a' ? 8 : action == 'u' ? 4 : 0;
  if (argc != wanted) return Usage(program);
  std::string missing;
  int err = 0;
  if (BSDNameOf(device) != device || !DevNodesExist(device, missing, err)) {
    if (missing.empty()) missing = "/dev/" + device;
    std::fprintf(stderr, "%s: stat %s failed, %s\n", program, missing.c_str(), std::strerror(err ? err : ENOENT));
    return kInvalid;
  }
  bool negative[4] = {};
  DevNode node;
  switch (action) {
    case 'p':
      if (!FlagWords(argv, 3, 2, negative)) return Usage(program);
      if (!Recognises(kind, device, node)) return kUnrecognized;
      std::fputs(node.volumeName.c_str(), stdout);
      return kRecognized;
    case 'a':
      if (!FlagWords(argv, 4, 4, negative)) return Usage(program);
      return kDone;  // this machine keeps no ownership to adopt
    case 'm': {
      if (!FlagWords(argv, 4, 4, negative)) return Usage(program);
      if (!Recognises(kind, device, node)) return kFailed;
      if (!kind.mountsItself) return kInvalid;
      int flags = (negative[1] ? bsd::MNT_RDONLY : 0) | (negative[2] ? bsd::MNT_NOSUID : 0) |
                  (negative[3] ? bsd::MNT_NODEV : 0);
      std::string special = "/dev/" + device;
      bsd::fs_mount_args args{special.c_str()};
      if (bsd::mount(kind.fileSystem, argv[3], flags, &args) != 0) {
        std::fprintf(stderr, "%s: mount %s on %s: %s\n", program, special.c_str(), argv[3], std::strerror(errno));
        return kFailed;
      }
      return kDone;
    }
    case 'u':
      if (bsd::unmount(argv[3], 0) != 0) {
        std::fprintf(stderr, "%s: unmount %s: %s\n", program, argv[3], std::strerror(errno));
        return kFailed;
      }
      return kDone;
    default:
      return Usage(program);
  }
}
