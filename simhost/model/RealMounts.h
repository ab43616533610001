// What makes the kernel's disc mounts real on Linux: bind mounts of a disc's content at its mount
// point, and the walks that reach both without following anything a local user planted in the
// root (every component is opened with O_NOFOLLOW, and the mount calls name the opened
// directories through /proc/self/fd, never a path that could change in between).
// Also the copies of the discs' content kept inside the root.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace simhost {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  explicit operator bool() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Opens `relative` ("Volumes/A", "" for the root itself) below the host directory `root`,
// component by component with O_NOFOLLOW: a link anywhere on the way, "." or "..", gives
// nothing (errno ELOOP, ENOTDIR or EINVAL). With `directory` the last component must be one.
// The result is an O_PATH descriptor.
UniqueFd OpenBeneath(const std::string& root, const std::string& relative, bool directory);

// Whether this process may mount: root with CAP_SYS_ADMIN. o_why says why not.
[[nodiscard]] bool ProcessMayMount(std::string& o_why);

// Linux mount flags from the Mac ones (MNT_RDONLY, MNT_NOSUID, MNT_NODEV).
unsigned long LinuxMountFlags(int macFlags);

// Bind-mounts the directory `sourceRelative` at the directory `targetRelative`, both below
// `root` and reached through no link; then makes it read-only / nosuid / nodev as `macFlags`
// say. 0 or an errno; on failure nothing stays mounted.
int BindMountBeneath(const std::string& root, const std::string& sourceRelative, const std::string& targetRelative,
                     int macFlags);
// Changes the flags of the bind mount at `targetRelative`. 0 or an errno.
int RemountBeneath(const std::string& root, const std::string& targetRelative, int macFlags);
// Unmounts the topmost mount at `targetRelative`. A busy mount gives EBUSY, unless `lazyWhenBusy`:
// then it is detached and goes once its last user has gone (o_detached set). 0 or an errno
// (EINVAL: nothing is mounted there).
int UnmountBeneath(const std::string& root, const std::string& targetRelative, bool lazyWhenBusy, bool* o_detached);

// The host paths of the mount points strictly inside `root` (its real path), from this process's
// /proc/self/mountinfo, deepest first, each once. O(mounts of the machine).
std::vector<std::string> MountPointsInside(const std::string& root);

// ---- the discs' content inside the root

// Mac path of the folder that keeps every disc's content.
inline constexpr const char* kDiscContentDir = "/var/db/simhost/discs";

// Host path of the content of one partition: "<root>/var/db/simhost/discs/<GUID>/<slot>/<slice>"
// with the slice's number, or "whole" for slice 0.
std::string DiscContentPath(const std::string& root, uint64_t guid, int storageElement, int slice);

struct CopyLimits {
  uint64_t bytes = 1ull << 30;  // all files together
  uint64_t items = 100000;      // files and folders
  int depth = 64;
};

// Makes the content of one partition at `copyPath` (a DiscContentPath): a copy of the regular
// files and folders of `source` ("" for none: an empty folder). Links, devices, FIFOs and sockets
// in `source` are skipped (`o_skipped` lists them, relative), never followed or opened. An existing
// copy is kept unless `replace`. The copy is made beside its place and renamed into it, so a
// copy cut short never passes for the disc's data. False with o_error when it cannot be made or
// exceeds `limits`; nothing is left then.
[[nodiscard]] bool MakeDiscContent(const std::string& root, const std::string& copyPath, const std::string& source,
                                   bool replace, const CopyLimits& limits, std::vector<std::string>& o_skipped,
                                   std::string& o_error);
// Removes everything in the content folder `copyPath` (it stays, empty; made when missing).
[[nodiscard]] bool EmptyDiscContent(const std::string& root, const std::string& copyPath, std::string& o_error);

}  // namespace simhost
