// mount [-t TYPE] [-o OPTIONS] [-r|-w|-u|-f] SPECIAL NODE: mounts a disc's file system through
// mount(2), or runs "/sbin/mount_TYPE" when there is one; with no operands, lists the mounts.
// Exit status 0, or 1 for a usage error or a mount that failed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramSupport.h"
#include "platform/BSD.h"

namespace {

using namespace simhost::programs;

// Returns 1, the same status as a failed mount, as the header says.
int Usage() {
  std::fprintf(stderr,
               "usage: mount [-t type] [-o options] [-r | -w] [-u] [-f] special node\n"
               "       mount\n");
  return 1;
}

// One -o word: its set bits are ORed in and then its clear bits are removed, so "rw" drops an
// MNT_RDONLY that an earlier "ro" or -r set.
struct Option {
  const char* name;
  int set;
  int clear;
};
// Lookup is exact and case-sensitive. "update" and "force" give the same bits as -u and -f.
constexpr Option kOptions[] = {
    {"ro", bsd::MNT_RDONLY, 0},    {"rdonly", bsd::MNT_RDONLY, 0}, {"rw", 0, bsd::MNT_RDONLY},
    {"nosuid", bsd::MNT_NOSUID, 0}, {"suid", 0, bsd::MNT_NOSUID},  {"nodev", bsd::MNT_NODEV, 0},
    {"dev", 0, bsd::MNT_NODEV},    {"update", bsd::MNT_UPDATE, 0}, {"force", bsd::MNT_FORCE, 0},
};

// Applies "a,b,c" to the flags; false (with the word) for one that is not understood.
bool ApplyOptions(const std::string& list, int& io_flags, std::string& o_bad) {
  size_t start = 0;
  // The loop runs while start <= size, so an empty list still takes one pass with an empty word.
  // Example "ro,,nodev": the words are "ro", "" and "nodev", and the empty one is skipped. The
  // last word leaves start = size + 1, which ends the loop, so stray or trailing commas are
  // accepted.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string word = list.substr(start, comma - start);
    start = comma + 1;
    if (word.empty()) continue;
    const Option* found = nullptr;
    for (const Option& o : kOptions)
      if (word == o.name) found = &o;
    if (!found) {
      o_bad = word;
      return false;
    }
    // Words apply left to right: "ro,rw" leaves MNT_RDONLY clear and "rw,ro" leaves it set. main
    // applies them after every -r or -w, so "-o rw" beats "-r" wherever each stands on the command
    // line.
    io_flags = (io_flags | found->set) & ~found->clear;
  }
  return true;
}

// Only the type and the read-only, nosuid and nodev bits are shown; other flags of a mount are not
// printed.
int List() {
  std::vector<MountInfo> mounts;
  if (!ListMounts(mounts)) {
    std::fprintf(stderr, "mount: the mount table cannot be read\n");
    return 1;
  }
  for (const MountInfo& m : mounts) {
    std::string words = m.fsType;
    if (m.flags & bsd::MNT_RDONLY) words += ", read-only";
    if (m.flags & bsd::MNT_NOSUID) words += ", nosuid";
    if (m.flags & bsd::MNT_NODEV) words += ", nodev";
    std::printf("%s on %s (%s)\n", m.device.c_str(), m.mountPoint.c_str(), words.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string type;
  std::string options;
  int flags = 0;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A -t or -o given as the last argument has no value, so it falls to the dash branch below and
    // ends in Usage. Repeated -o values are joined with commas; for -t the last one wins.
    if ((a == "-t" || a == "-o") && i + 1 < argc) {
      std::string value = argv[++i];
      if (a == "-t")
        type = value;
      else
        options += (options.empty() ? "" : ",") + value;
    } else if (a == "-r") {
      flags |= bsd::MNT_RDONLY;
    } else if (a == "-w") {
      flags &= ~bsd::MNT_RDONLY;
    } else if (a == "-u") {
      flags |= bsd::MNT_UPDATE;
    } else if (a == "-f") {
      flags |= bsd::MNT_FORCE;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage();
    } else {
      operands.push_back(a);
    }
  }
  // A bare "mount" lists the mounts; flags or options with no operands reach the next check and
  // are a usage error.
  if (operands.empty() && type.empty() && options.empty() && flags == 0) return List();
  if (operands.size() != 2) return Usage();
  const std::string& special = operands[0];
  // Only the node goes through MacPathOf; special is passed on as typed.
  std::string node = MacPathOf(operands[1]);

  // A type with its own mount tool is that tool's business, as on the real system.
  if (!type.empty() && type.find('/') == std::string::npos) {
    std::string tool = "/sbin/mount_" + type;
    if (bsd::access(tool.c_str(), X_OK) == 0) {
      // The tool takes everything as options, as mount's own flags say them.
      static const struct {
        int flag;
        const char* word;
      } words[] = {{bsd::MNT_RDONLY, "ro"}, {bsd::MNT_UPDATE, "update"}, {bsd::MNT_FORCE, "force"}};
      // -r, -u and -f become words after the -o words. -w adds nothing because it only clears a
      // bit. Example: "mount -t foo -o nodev -r disk1s2 /x" runs "mount_foo -o nodev,ro disk1s2
      // /x".
      for (const auto& w : words)
        if (flags & w.flag) options += (options.empty() ? "" : ",") + std::string(w.word);
      std::string name = "mount_" + type;
      // Every args entry points into name, options, special or node, and all of these stay alive
      // until execv.
      std::vector<char*> args{name.data()};
      if (!options.empty()) {
        args.push_back(const_cast<char*>("-o"));
        args.push_back(options.data());
      }
      args.push_back(const_cast<char*>(special.c_str()));
      args.push_back(node.data());
      args.push_back(nullptr);
      // execv returns only when it fails. On success the tool replaces this process, so its exit
      // status becomes mount's.
      bsd::execv(tool.c_str(), args.data());
      std::fprintf(stderr, "mount: exec %s for %s: %s\n", tool.c_str(), node.c_str(), std::strerror(errno));
      return 1;
    }
  }

  std::string bad;
  // The -o words are checked only when no tool ran, so an unknown word fails before the device is
  // looked up.
  if (!ApplyOptions(options, flags, bad)) {
    std::fprintf(stderr, "mount: -o %s: option not supported\n", bad.c_str());
    return 1;
  }
  std::string bsdName = BSDNameOf(special);
  DevNode medium;
  // A special that yields no BSD name is reported as ENOENT.
  int err = bsdName.empty() ? ENOENT : ReadDevNode(bsdName, medium);
  if (err) {
    std::fprintf(stderr, "mount: %s: %s\n", special.c_str(), std::strerror(err));
    return 1;
  }
  // Without -t, the medium's own file system is used. When that is empty too, the mount fails.
  if (type.empty()) type = medium.fileSystem;
  if (type.empty()) {
    std::fprintf(stderr, "mount: %s: unknown special file or file system.\n", special.c_str());
    return 1;
  }
  // mount(2) always gets "/dev/" plus the BSD name, whatever form special was typed in.
  std::string device = "/dev/" + bsdName;
  bsd::fs_mount_args args{device.c_str()};
  if (bsd::mount(type.c_str(), node.c_str(), flags, &args) != 0) {
    std::fprintf(stderr, "mount: %s on %s: %s\n", device.c_str(), node.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
