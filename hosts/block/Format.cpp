/*
 * Formats a disc by running the system's mkfs program for the requested type. A fixed table maps
 * each type to a program, the longest volume name it takes, and options in which "%s" marks the
 * name. MakeFileSystem checks the name with ValidVolumeName and finds the program in four fixed
 * directories. It builds argv with the name substituted and the device last, then starts the
 * program with posix_spawn. The child gets stdin from /dev/null, stdout and stderr on one pipe,
 * default signals and a fixed environment. The parent keeps the tail of the output, waits, and
 * builds o_error from the exit status and the last printed line.
 */
#include "Format.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace block {

namespace {

// The fields are the type key, the program name, the longest volume name in bytes, and the options
// placed before the device.
struct Formatter {
  const char* type;
  const char* program;
  size_t longestName;
  // The arguments before the device; "%s" stands for the volume name.
  std::vector<const char*> options;
};

// ext labels hold 16 bytes, FAT ones 11, UDF volume identifiers 30 (8-bit characters), HFS Plus
// names 255.
const std::vector<Formatter>& Formatters() {
  // A function-local static, built once on first use.
  static const std::vector<Formatter> kFormatters = {
      {"ext2", "mkfs.ext2", 16, {"-q", "-F", "-L", "%s"}},
      {"ext3", "mkfs.ext3", 16, {"-q", "-F", "-L", "%s"}},
      {"ext4", "mkfs.ext4", 16, {"-q", "-F", "-L", "%s"}},
      // A disc carries no MBR: none is written for the whole-disc UDF of optical media.
      {"udf", "mkudffs", 30, {"--media-type=hd", "--bootarea=erase", "--label=%s"}},
      {"msdos", "mkfs.fat", 11, {"-n", "%s"}},
      {"hfs", "mkfs.hfsplus", 255, {"-v", "%s"}},
  };
  return kFormatters;
}

// Exact match on the key: FAT is "msdos", so "vfat" gives null.
const Formatter* Find(const std::string& type) {
  for (const Formatter& f : Formatters())
    if (type == f.type) return &f;
  return nullptr;
}

// Returns the first regular file with its owner-execute bit set, in this directory order; stat
// follows links, so a link to such a file also counts.
std::string FindProgram(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + program;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) return path;
  }
  return "";
}

// The last line a program printed, for an error text.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Once trailing newlines are stripped, takes what follows the last newline: "a\nb\n" gives "b".
  size_t start = text.rfind('\n');
  text = start == std::string::npos ? text : text.substr(start + 1);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  // Control bytes become '?' and the line is cut to 255 bytes.
  return text.substr(0, 255);
}

}  // namespace

// Gives the program's bare name, not a path.
bool FormatterFor(const std::string& type, std::string& o_program, size_t& o_longestName) {
  const Formatter* f = Find(type);
  if (!f) return false;
  o_program = f->program;
  o_longestName = f->longestName;
  return true;
}

bool ValidVolumeName(const std::string& type, const std::string& name, std::string& o_error) {
  const Formatter* f = Find(type);
  if (!f) {
    o_error = "no formatter for \"" + type + "\"";
    return false;
  }
  // Lengths are in bytes, so a two-byte character such as "é" uses two of ext's 16.
  if (name.empty() || name.size() > f->longestName) {
    o_error = "a " + type + " volume name holds 1 to " + std::to_string(f->longestName) + " bytes";
    return false;
  }
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/') {
      o_error = "a volume name holds no control character and no '/'";
      return false;
    }
  return true;
}

bool MakeFileSystem(const std::string& device, const std::string& type, const std::string& name, std::string& o_error) {
  // ValidVolumeName also refuses an unknown type, so Find below cannot return null.
  if (!ValidVolumeName(type, name, o_error)) return false;
  if (device.empty() || device.front() != '/') {
    o_error = "\"" + device + "\" is no absolute path";
    return false;
  }
  const Formatter& f = *Find(type);
  std::string path = FindProgram(f.program);
  if (path.empty()) {
    o_error = std::string(f.program) + " is not installed";
    return false;
  }
  // argv[0] is the bare program name; the full path is used only to spawn it.
  std::vector<std::string> args = {f.program};
  for (const char* option : f.options) {
    std::string arg = option;
    // Only the first "%s" in each option is replaced: "--label=%s" with "Backup" gives
    // "--label=Backup". The name stays a single argument even if it holds spaces.
    if (size_t at = arg.find("%s"); at != std::string::npos) arg.replace(at, 2, name);
    args.push_back(arg);
  }
  args.push_back(device);
  std::vector<char*> argv;
  // argv points into args, so args must outlive posix_spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale[] = "LC_ALL=C";
  char* envp[] = {path0, locale, nullptr};

  int out[2];
  // Both ends are close-on-exec; the dup2 copies on 1 and 2 do not carry the flag, so the child
  // keeps only those.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    o_error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // An empty mask and default handling for all signals keep signal states blocked or ignored here
  // from reaching the formatter.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    o_error = path + ": " + std::strerror(err);
    return false;
  }
  // Kept bounded: only the end is needed to say why it failed.
  std::string printed;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    printed.append(buffer, static_cast<size_t>(n));
    // Past 16384 bytes only the last 8192 are kept: at 20000 the first 11808 are erased.
    if (printed.size() > 16384) printed.erase(0, printed.size() - 8192);
  }
  ::close(out[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Reports "signal 0" when the status shows neither an exit nor a signal.
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::string last = LastLine(printed);
  o_error = std::string(f.program) + " on " + device + " failed (" + why + ")" + (last.empty() ? "" : ": " + last);
  return false;
}

}  // namespace block
