/*
 * Test helpers that make disc images: a temporary folder per test, lookup and shell-free running
 * of system tools, zero-filled files, a hand-written MBR partition entry, and the list of image
 * kinds with what a probe must find on each. MakeImage ties them together: it writes hello.txt
 * into a content folder, builds the arguments for the kind's tool, and runs that tool through
 * RunTool.
 */
#include "Images.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace block::test {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the created folder's path; failure
  // throws.
  std::string pattern = (std::filesystem::temp_directory_path() / "block-media-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // Errors are ignored so that the destructor never throws, even when the folder is already gone.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string FindTool(const std::string& name) {
  // The first of these folders, in this order, that holds an executable file of that name wins.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool RunTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does no PATH search, so argv[0] must be a full path such as
  // FindTool returns; stdout and stderr go to /dev/null while stdin is inherited.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A spawn failure, a failed wait, death by a signal or a nonzero exit all count as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void MakeZeroFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate extends the new, empty file with zero bytes, so size bytes exist without being
  // written.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make " + path);
  ::close(fd);
}

void WriteMbrPartition(const std::string& path, int number, uint8_t type, uint32_t start, uint32_t sectors) {
  uint8_t entry[16] = {};
  entry[4] = type;
  // Start and length are stored little-endian at entry bytes 8 and 12; the other bytes, including
  // status and CHS fields, stay zero.
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
  }
  const uint8_t signature[2] = {0x55, 0xAA};
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // Entry n sits at 446 + 16 × (n − 1), so partition 1 is at 446; the 0x55 0xAA signature at 510
  // marks the table as present.
  if (fd < 0 || ::pwrite(fd, entry, sizeof entry, 446 + 16 * (number - 1)) != sizeof entry ||
      ::pwrite(fd, signature, 2, 510) != 2)
    throw std::runtime_error("cannot write the partition table of " + path);
  ::close(fd);
}

const std::vector<ImageKind>& ImageKinds() {
  // Built once, on the first call. Tests pick entries by index: 0 is the ext2 kind and 3 the
  // partitioned dos-ext2 kind.
  static const std::vector<ImageKind> kinds = {
      {"ext2", "mkfs.ext2", "", 0, "ext2", "DISC_EXT2", "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", true},
      {"ext4", "mkfs.ext4", "", 0, "ext4", "Disc ext4", "11111111-2222-4333-8444-555555555555", true},
      {"squashfs", "mksquashfs", "", 0, "squashfs", "", "", true},
      {"dos-ext2", "mkfs.ext2", "dos", 1, "ext2", "PART_ONE", "9f8e7d6c-5b4a-4392-8817-161514131211", true},
      // An ISO 9660 volume's UUID is its modification time.
      {"iso9660", "xorriso", "", 0, "iso9660", "DISC_ISO", "2026-12-14-05-32-00-00", true},
      {"udf", "mkudffs", "", 0, "udf", "DISC_UDF", "0123456789abcdef", false},
  };
  return kinds;
}

bool MakeImage(const ImageKind& kind, const std::string& folder, const std::string& image, std::string& o_whyNot) {
  std::string tool = FindTool(kind.tool);
  if (tool.empty()) {
    o_whyNot = std::string(kind.tool) + " is not installed";
    return false;
  }
  std::string content = folder + "/content-" + kind.name;
  std::filesystem::create_directories(content);
  {
    int fd = ::open((content + "/hello.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string text = std::string("hello from ") + kind.name + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    ::close(fd);
  }
  std::vector<std::string> argv;
  std::string name = kind.tool;
  // mksquashfs and xorriso build their image from the content folder, while mkudffs and the mkfs
  // tools need an existing 8 MiB zero file.
  if (name == "mksquashfs") {
    argv = {tool, content, image, "-quiet", "-noappend", "-no-progress"};
  } else if (name == "xorriso") {
    argv = {tool, "-as", "mkisofs", "-V", kind.label, "--modification-date=2026121405320000", "-o", image, content};
  } else if (name == "mkudffs") {
    MakeZeroFile(image, 8 << 20);
    argv = {tool, std::string("--label=") + kind.label, std::string("--uuid=") + kind.uuid, "--media-type=hd", image};
  } else {
    MakeZeroFile(image, 8 << 20);
    // -d fills the new file system from the content folder, and -F lets the tool work on a plain
    // file.
    argv = {tool, "-q", "-F", "-L", kind.label, "-U", kind.uuid, "-d", content};
    if (kind.partition > 0) {
      // Partition 1 from 1 MiB, 4 MiB long, the file system written into it.
      WriteMbrPartition(image, kind.partition, 0x83, 2048, 8192);
      // The offset is 1 MiB in bytes, matching the partition entry, and 4M limits the file system
      // to the partition's length.
      argv.insert(argv.end(), {"-E", "offset=1048576", image, "4M"});
    } else {
      argv.push_back(image);
    }
  }
  if (!RunTool(argv)) {
    o_whyNot = std::string(kind.tool) + " failed";
    return false;
  }
  return true;
}

}  // namespace block::test
