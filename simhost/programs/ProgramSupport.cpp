/*
 * Helpers for the host's command-line programs: name parsing, reading the plist a /dev node holds,
 * and host requests built with NewRequest and sent over hostlink. Mac paths go through MacToHost
 * and HostToMac to reach the host file system.
 */
#include "ProgramSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CFUtil.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/PlistCodec.h"
#include "platform/SysRoot.h"

namespace simhost::programs {
namespace {

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;

// A node describes one medium in a few hundred bytes; anything far larger is not one.
constexpr off_t kMaxNodeSize = 1 << 20;

CFRef<CFMutableDictionaryRef> NewRequest(const char* name) {
  auto request = cf::Dict();
  cf::Set(request.get(), key::kOp, name);
  return request;
}

}  // namespace

// A null argv0 yields "". A name with no slash is returned whole.
std::string ProgramName(const char* argv0) {
  std::string path = argv0 ? argv0 : "";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For example "/dev/rdisk3s1" loses "/dev/" and then the leading "r", giving "disk3s1". A bare
// "disk", or anything still holding a slash, gives "".
std::string BSDNameOf(const std::string& device) {
  std::string name = device;
  if (name.rfind("/dev/", 0) == 0) {
    name = name.substr(5);
    if (name.rfind("rdisk", 0) == 0) name = name.substr(1);
  }
  if (name.rfind("disk", 0) != 0 || name.size() == 4 || name.find('/') != std::string::npos) return "";
  return name;
}

std::string MacPathOf(const std::string& argument) {
  if (!argument.empty() && argument[0] == '/') return argument;
  char cwd[4096];
  // If the working directory cannot be read, the argument is returned unchanged as a relative
  // path.
  if (!::getcwd(cwd, sizeof cwd)) return argument;
  return platform::HostToMac(std::string(cwd) + "/" + argument);
}

int ReadDevNode(const std::string& bsdName, DevNode& o_node) {
  o_node = DevNode{};
  std::string path = platform::MacToHost("/dev/" + bsdName);
  // O_NOFOLLOW makes a symlink at the node fail with ELOOP, reported as EINVAL. O_NONBLOCK keeps
  // opening a FIFO from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? EINVAL : errno;
  struct stat st;
  // Only regular files up to kMaxNodeSize are read, so a huge or special file never gets buffered.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxNodeSize) {
    ::close(fd);
    return EINVAL;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    // Interrupted reads are retried. An error or end of file stops the loop, and the buffer is cut
    // to what arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  CFRef<CFPropertyListRef> plist(platform::plist::Decode(bytes.data(), bytes.size(), kCFPropertyListImmutable, nullptr));
  if (!cf::IsDict(plist.get())) return EINVAL;
  auto node = static_cast<CFDictionaryRef>(plist.get());
  auto name = cf::GetString(node, "BSD Name");
  // The node must name itself, so a description copied to another /dev name is rejected.
  if (!name || *name != bsdName) return EINVAL;
  o_node.bsdName = *name;
  o_node.fileSystem = cf::GetString(node, "File System").value_or("");
  o_node.volumeName = cf::GetString(node, "Volume Name").value_or("");
  o_node.writable = cf::GetBool(node, "Writable").value_or(false);
  o_node.whole = cf::GetBool(node, "Whole").value_or(false);
  return 0;
}

bool DevNodesExist(const std::string& bsdName, std::string& o_missing, int& o_errno) {
  o_missing.clear();
  o_errno = 0;
  // The raw node is checked first, so it is the one reported when both are missing.
  for (const std::string& path : {"/dev/r" + bsdName, "/dev/" + bsdName}) {
    struct stat st;
    if (::stat(platform::MacToHost(path).c_str(), &st) != 0) {
      o_missing = path;
      o_errno = errno;
      return false;
    }
  }
  return true;
}

bool ListMounts(std::vector<MountInfo>& o_mounts) {
  o_mounts.clear();
  auto request = NewRequest(op::kMounts);
  CFRef<CFDictionaryRef> reply = platform::hostlink::Call(request.get());
  // Any status but 0 fails, including the -1 fallback handed to ReplyStatus.
  if (platform::hostlink::ReplyStatus(reply.get(), -1) != 0) return false;
  CFArrayRef list = cf::GetArray(reply.get(), key::kMountTable);
  for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(list, i);
    // Non-dictionary entries are skipped, and missing fields default to empty or 0.
    if (!cf::IsDict(entry)) continue;
    auto d = static_cast<CFDictionaryRef>(entry);
    MountInfo m;
    m.fsType = cf::GetString(d, key::kFSType).value_or("");
    m.mountPoint = cf::GetString(d, key::kMountPoint).value_or("");
    m.device = cf::GetString(d, key::kDevice).value_or("");
    m.flags = static_cast<int>(cf::GetInt(d, key::kFlags).value_or(0));
    o_mounts.push_back(m);
  }
  return true;
}

bool LoadExtension(const std::string& kextPath, std::string& o_error) {
  o_error.clear();
  auto request = NewRequest(op::kLoadExtension);
  cf::Set(request.get(), key::kPath, kextPath);
  CFRef<CFDictionaryRef> reply = platform::hostlink::Call(request.get());
  // A missing reply is checked first, so "cannot be reached" is kept apart from a refusal.
  if (!reply) {
    o_error = "the kernel cannot be reached";
    return false;
  }
  if (platform::hostlink::ReplyStatus(reply.get(), -1) != 0) {
    o_error = cf::GetString(reply.get(), key::kError).value_or("the kernel refused it");
    return false;
  }
  return true;
}

int FormatMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                 std::string& o_error) {
  o_error.clear();
  auto request = NewRequest(op::kFormatMedium);
  cf::Set(request.get(), key::kBSD, bsdName);
  cf::Set(request.get(), key::kFileSystem, fileSystem);
  cf::Set(request.get(), key::kVolumeName, volumeName);
  CFRef<CFDictionaryRef> reply = platform::hostlink::Call(request.get());
  // Transport or status failures map to EIO, with a message saying which it was.
  if (platform::hostlink::ReplyStatus(reply.get(), -1) != 0) {
    o_error = reply ? cf::GetString(reply.get(), key::kError).value_or("refused") : "the kernel cannot be reached";
    return EIO;
  }
  // A reply without an errno counts as EIO. The message falls back to strerror of that errno.
  int err = static_cast<int>(cf::GetInt(reply.get(), key::kErrno).value_or(EIO));
  if (err) o_error = cf::GetString(reply.get(), key::kError).value_or(std::strerror(err));
  return err;
}

}  // namespace simhost::programs
