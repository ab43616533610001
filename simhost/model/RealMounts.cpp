/*
 * Implements the Linux side of the disc mounts below a host root directory. A
 * component-by-component walk opens every name below the root with O_NOFOLLOW, and the bind,
 * remount and unmount calls reach their directories through /proc/self/fd paths of opened
 * descriptors. MountPointsInside reads the kernel's mount table so mounts inside the root can be
 * taken down deepest first. Disc content is copied into a ".partial" sibling folder and renamed
 * into place only after the whole copy succeeds. A shared CopyState carries the byte, item and
 * skipped-entry totals through the recursive copy.
 */
#include "RealMounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ChangerDescription.h"
#include "platform/BSD.h"

namespace simhost {

// Closes only a held descriptor; -1 marks an empty or released one.
UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

// The self-check matters: without it, moving into itself would close the descriptor it is about to
// keep.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a","b"}; "." and ".." are kept here
// and refused by the callers.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  std::stringstream in(relative);
  for (std::string part; std::getline(in, part, '/');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Walks `relative` below `root` as OpenBeneath says; the last component is opened with
// `lastFlags` (plus O_NOFOLLOW). With `create`, missing folders on the way are made (0755).
UniqueFd Walk(const std::string& root, const std::string& relative, bool create, int lastFlags) {
  // Only the root itself is opened without O_NOFOLLOW; every component below it is checked.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  std::vector<std::string> parts = Components(relative);
  // For an empty path the root is reopened with the caller's O_PATH flags so OpenBeneath still
  // gets an O_PATH descriptor; otherwise the directory just opened is returned.
  if (parts.empty()) return lastFlags & O_PATH ? UniqueFd(::open(root.c_str(), lastFlags | O_CLOEXEC)) : std::move(dir);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Refusing "." and ".." keeps the walk from climbing above the root.
    if (part == "." || part == "..") {
      errno = EINVAL;
      return {};
    }
    bool last = i + 1 == parts.size();
    // With `create`, a folder is attempted at every component, including the last; EEXIST is
    // accepted and the existing node is still checked by the open below.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return {};
    // Intermediate components must be directories; only the last one takes the caller's flags.
    int flags = (last ? lastFlags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), part.c_str(), flags));
    if (!next) return {};
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing: refuse it here.
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return {};
    }
    // Stops a non-directory last component from passing when the caller asked for O_DIRECTORY
    // together with O_PATH.
    if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return {};
    }
    // Moving `next` in closes the previous folder, so only one directory descriptor is held at any
    // point of the walk.
    dir = std::move(next);
  }
  return dir;
}

// A path through the process's fd link names the opened object itself, not whatever now sits at
// its original path.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path by which a mount call reaches the directory `relative` names, through its parent's
// opened folder: whatever is mounted there is found, and a link in its place is not followed by
// the calls that take UMOUNT_NOFOLLOW. `o_parent` keeps the parent open for as long as the path
// is used. Empty (errno set) when the parent cannot be reached safely.
std::string MountPath(const std::string& root, const std::string& relative, UniqueFd& o_parent) {
  std::vector<std::string> parts = Components(relative);
  // An empty path names the root itself, which is returned as given, leaving `o_parent` closed.
  if (parts.empty()) return root;
  std::string parent;
  // Example: "Volumes/A" gives parent "Volumes/" and, once the parent is opened as fd 7, the
  // result "/proc/self/fd/7/A".
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "/";
  if (parts.back() == "." || parts.back() == "..") {
    errno = EINVAL;
    return "";
  }
  o_parent = Walk(root, parent, false, O_PATH | O_DIRECTORY);
  if (!o_parent) return "";
  return FdPath(o_parent.get()) + "/" + parts.back();
}

// Declared ahead because it and RemoveChildren call each other.
int RemoveTreeAt(int parent, const std::string& name, int depth);

int RemoveChildren(int dir, int depth) {
  // A cap of 256 levels keeps very deep trees from exhausting the stack.
  if (depth > 256) return ELOOP;
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // is used and the caller's `dir` stays open.
  int copy = ::dup(dir);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int err = errno;
    ::close(copy);
    return err;
  }
  std::vector<std::string> names;
  // All names are gathered and the listing is closed before anything is removed, so the folder
  // does not change under readdir.
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names)
    if (int err = RemoveTreeAt(dir, n, depth + 1)) return err;
  return 0;
}

// Removes `name` in `parent` and everything below it; links are removed, never followed.
int RemoveTreeAt(int parent, const std::string& name, int depth) {
  struct stat st {};
  // A name already gone counts as removed, so removing twice is not an error.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW fails the open if a link replaced the folder after the fstatat check.
    UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errno;
    if (int err = RemoveChildren(dir.get(), depth)) return err;
    // Possible only now that the folder's children are gone.
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
}

// Shared by the whole recursive copy: `bytes` and `items` are running totals checked against
// `limits`, `skipped` is the caller's list, and `error` holds the first failure.
struct CopyState {
  const CopyLimits& limits;
  uint64_t bytes = 0;
  uint64_t items = 0;
  std::vector<std::string>& skipped;
  std::string error;
};

// Returns true both on success and when the entry is skipped; only a failed create, read, write or
// the byte limit returns false. A skipped entry is recorded by its bare name and CopyTree rewrites
// it to its relative path.
bool CopyFile(int srcDir, int dstDir, const std::string& name, mode_t mode, CopyState& s) {
  // O_NONBLOCK: a FIFO put in a file's place meanwhile cannot hold the copy up; fstat refuses it.
  UniqueFd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    s.skipped.push_back(name);
    return true;
  }
  // O_EXCL makes an existing entry in the copy an error; `mode & 0777` drops setuid, setgid and
  // sticky bits.
  UniqueFd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!out) {
    s.error = std::string("cannot create a copy of ") + name + ": " + std::strerror(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      s.error = std::string("cannot read ") + name + ": " + std::strerror(errno);
      return false;
    }
    s.bytes += static_cast<uint64_t>(n);
    // Counted before the write, so the copy stops as soon as the running total passes the limit;
    // the partly written file is removed later with the whole ".partial" folder.
    if (s.bytes > s.limits.bytes) {
      s.error = "more than " + std::to_string(s.limits.bytes) + " bytes";
      return false;
    }
    // Repeats until the whole chunk is written, since write may take fewer bytes than asked.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        s.error = std::string("cannot write the copy of ") + name + ": " + std::strerror(errno);
        return false;
      }
      done += w;
    }
  }
}

bool CopyTree(int srcDir, int dstDir, const std::string& prefix, int depth, CopyState& s) {
  // Depth is checked on entry, so a limit of 64 allows folders 64 levels below the source.
  if (depth > s.limits.depth) {
    s.error = "folders nested more than " + std::to_string(s.limits.depth) + " deep";
    return false;
  }
  int copy = ::dup(srcDir);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    s.error = "cannot list " + (prefix.empty() ? std::string(".") : prefix) + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // Sorting makes the copy order and the skipped list the same on every run, so a limit is reached
  // at the same entry each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string rel = prefix + name;
    struct stat st {};
    // An entry removed between listing and stat is ignored, not reported.
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      s.skipped.push_back(rel);
      continue;
    }
    // Only regular files and folders count toward the item limit; skipped entries do not.
    if (++s.items > s.limits.items) {
      s.error = "more than " + std::to_string(s.limits.items) + " files and folders";
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      size_t before = s.skipped.size();
      if (!CopyFile(srcDir, dstDir, name, st.st_mode, s)) return false;
      // Example: with prefix "docs/", a file skipped by CopyFile as "x" is listed as "docs/x".
      if (s.skipped.size() != before) s.skipped.back() = rel;
      continue;
    }
    UniqueFd sub(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that cannot be opened, for instance one replaced by a link, is skipped rather than
    // failing the copy.
    if (!sub) {
      s.skipped.push_back(rel);
      continue;
    }
    // Adding 0700 keeps the copy's folder writable by its owner while its content is copied into
    // it.
    if (::mkdirat(dstDir, name.c_str(), (st.st_mode & 0777) | 0700) != 0) {
      s.error = "cannot create the folder " + rel + ": " + std::strerror(errno);
      return false;
    }
    UniqueFd dst(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) {
      s.error = "cannot open the folder " + rel + ": " + std::strerror(errno);
      return false;
    }
    if (!CopyTree(sub.get(), dst.get(), rel + "/", depth + 1, s)) return false;
  }
  return true;
}

// Splits a content path into the root-relative parent and the last name; false when it is not
// below the root's content folder.
bool SplitContentPath(const std::string& root, const std::string& copyPath, std::string& o_parent,
                      std::string& o_name) {
  // Example: root "/r" and copyPath "/r/var/db/simhost/discs/G/3/whole" give parent
  // "var/db/simhost/discs/G/3" and name "whole"; the prefix check guarantees a slash for rfind.
  std::string base = root + kDiscContentDir + "/";
  if (copyPath.compare(0, base.size(), base) != 0) return false;
  std::string rel = copyPath.substr(root.size() + 1);
  size_t slash = rel.rfind('/');
  o_parent = rel.substr(0, slash);
  o_name = rel.substr(slash + 1);
  return !o_name.empty() && o_name != "." && o_name != "..";
}

// Undoes the mountinfo escaping of a backslash followed by three octal digits, so "\040" becomes a
// space.
std::string DecodeMountInfoPath(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

UniqueFd OpenBeneath(const std::string& root, const std::string& relative, bool directory) {
  return Walk(root, relative, false, O_PATH | (directory ? O_DIRECTORY : 0));
}

// Root is required first, then bit 21 (CAP_SYS_ADMIN) of the first effective capability mask; a
// missing CapEff line is reported as its own reason.
bool ProcessMayMount(std::string& o_why) {
  o_why.clear();
  if (::geteuid() != 0) {
    o_why = "not root";
    return false;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // Skips the seven characters of "CapEff:"; strtoull skips the blanks and reads the mask as
    // hexadecimal.
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    constexpr int kCapSysAdmin = 21;
    if (caps & (1ull << kCapSysAdmin)) return true;
    o_why = "no CAP_SYS_ADMIN";
    return false;
  }
  o_why = "no capabilities in /proc/self/status";
  return false;
}

// Only these three flags are translated; any other Mac flag is ignored, and 0 means none applies.
unsigned long LinuxMountFlags(int macFlags) {
  unsigned long flags = 0;
  if (macFlags & bsd::MNT_RDONLY) flags |= MS_RDONLY;
  if (macFlags & bsd::MNT_NOSUID) flags |= MS_NOSUID;
  if (macFlags & bsd::MNT_NODEV) flags |= MS_NODEV;
  return flags;
}

int BindMountBeneath(const std::string& root, const std::string& sourceRelative, const std::string& targetRelative,
                     int macFlags) {
  UniqueFd source = OpenBeneath(root, sourceRelative, true);
  // The errno check keeps a failure from being reported as 0, that is, as success.
  if (!source) return errno ? errno : ENOENT;
  UniqueFd target = OpenBeneath(root, targetRelative, true);
  if (!target) return errno ? errno : ENOENT;
  // The first bind is made without flags and the flags are applied in a separate remount.
  if (::mount(FdPath(source.get()).c_str(), FdPath(target.get()).c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
  if (!LinuxMountFlags(macFlags)) return 0;
  // Goes through the parent's folder, not `target`, because `target` still names the directory
  // underneath the new mount.
  if (int err = RemountBeneath(root, targetRelative, macFlags)) {
    // Never left mounted with more rights than asked.
    (void)UnmountBeneath(root, targetRelative, true, nullptr);
    return err;
  }
  return 0;
}

int RemountBeneath(const std::string& root, const std::string& targetRelative, int macFlags) {
  UniqueFd parent;
  std::string path = MountPath(root, targetRelative, parent);
  if (path.empty()) return errno ? errno : ENOENT;
  // The mount's flags become exactly those derived from `macFlags`, so a flag not given is turned
  // off.
  unsigned long flags = MS_REMOUNT | MS_BIND | LinuxMountFlags(macFlags);
  return ::mount(nullptr, path.c_str(), nullptr, flags, nullptr) == 0 ? 0 : errno;
}

int UnmountBeneath(const std::string& root, const std::string& targetRelative, bool lazyWhenBusy, bool* o_detached) {
  // Cleared first so the caller never reads a stale true when the call fails.
  if (o_detached) *o_detached = false;
  UniqueFd parent;
  std::string path = MountPath(root, targetRelative, parent);
  if (path.empty()) return errno ? errno : ENOENT;
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return 0;
  int err = errno;
  // Only EBUSY falls back to detaching, and only when the caller allows it.
  if (err != EBUSY || !lazyWhenBusy) return err;
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) != 0) return errno;
  if (o_detached) *o_detached = true;
  return 0;
}

std::vector<std::string> MountPointsInside(const std::string& root) {
  std::vector<std::string> points;
  // The real path is needed because mountinfo lists canonical absolute paths.
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) return points;
  std::string prefix = std::string(real) + "/";
  std::free(real);
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parentId, devices, rootOfMount, point;
    if (!(fields >> id >> parentId >> devices >> rootOfMount >> point)) continue;
    point = DecodeMountInfoPath(point);
    // The trailing slash and the strict length test leave out the root itself and siblings such as
    // "/rootX".
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) points.push_back(point);
  }
  // More slashes sort first, so "/r/a/b" comes before "/r/a" and children are unmounted before
  // their parents; ties go in reverse order so duplicates become adjacent.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) {
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
  });
  // Removes points listed more than once, such as a folder with two mounts stacked on it.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// Example: root "/r", storageElement 3 and slice 0 give "/r/var/db/simhost/discs/<GUID>/3/whole";
// slice 2 ends in "/3/2".
std::string DiscContentPath(const std::string& root, uint64_t guid, int storageElement, int slice) {
  return root + kDiscContentDir + "/" + FormatGUID(guid) + "/" + std::to_string(storageElement) + "/" +
         (slice == 0 ? std::string("whole") : std::to_string(slice));
}

bool MakeDiscContent(const std::string& root, const std::string& copyPath, const std::string& source, bool replace,
                     const CopyLimits& limits, std::vector<std::string>& o_skipped, std::string& o_error) {
  o_skipped.clear();
  o_error.clear();
  std::string parentRel, name;
  if (!SplitContentPath(root, copyPath, parentRel, name)) {
    o_error = copyPath + " is not a disc's content folder";
    return false;
  }
  // Creates any missing folders down to the parent with mode 0755.
  UniqueFd parent = Walk(root, parentRel, true, O_RDONLY | O_DIRECTORY);
  if (!parent) {
    o_error = "cannot make " + root + "/" + parentRel + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool exists = ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // An existing directory is kept unless `replace`; an existing non-directory is always removed
  // and rebuilt.
  if (exists && S_ISDIR(st.st_mode) && !replace) return true;
  std::string partial = name + ".partial";
  // A ".partial" left by an earlier failed run is removed first, then the old copy, but only if
  // one exists.
  for (const std::string& stale : {partial, name}) {
    if (stale == name && !exists) continue;
    if (int err = RemoveTreeAt(parent.get(), stale, 0)) {
      o_error = "cannot remove " + copyPath.substr(0, copyPath.size() - name.size()) + stale + ": " + std::strerror(err);
      return false;
    }
  }
  if (::mkdirat(parent.get(), partial.c_str(), 0755) != 0) {
    o_error = "cannot make " + copyPath + ".partial: " + std::strerror(errno);
    return false;
  }
  // Binding `o_skipped` sends skipped entries straight to the caller's list.
  CopyState state{limits, 0, 0, o_skipped, {}};
  bool copied = true;
  // An empty `source` leaves ".partial" empty, and it is renamed into place as an empty folder.
  if (!source.empty()) {
    // The description names its folder: that one path is taken as it is; nothing below it is followed.
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd to(::openat(parent.get(), partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
      state.error = std::string("cannot open it: ") + std::strerror(errno);
      copied = false;
    } else if (!to) {
      state.error = std::string("cannot open the copy: ") + std::strerror(errno);
      copied = false;
    } else {
      copied = CopyTree(from.get(), to.get(), "", 0, state);
    }
  }
  // The rename runs only after the whole copy has succeeded, so a partial copy is never left under
  // the final name.
  if (copied && ::renameat(parent.get(), partial.c_str(), parent.get(), name.c_str()) != 0) {
    state.error = std::string("cannot put the copy in place: ") + std::strerror(errno);
    copied = false;
  }
  if (!copied) {
    (void)RemoveTreeAt(parent.get(), partial, 0);
    o_error = "cannot copy the content " + source + ": " + state.error;
    return false;
  }
  return true;
}

bool EmptyDiscContent(const std::string& root, const std::string& copyPath, std::string& o_error) {
  o_error.clear();
  std::string parentRel, name;
  if (!SplitContentPath(root, copyPath, parentRel, name)) {
    o_error = copyPath + " is not a disc's content folder";
    return false;
  }
  // With `create`, a missing content folder is made first, so emptying always leaves the folder
  // present.
  UniqueFd dir = Walk(root, parentRel + "/" + name, true, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    o_error = "cannot open " + copyPath + ": " + std::strerror(errno);
    return false;
  }
  if (int err = RemoveChildren(dir.get(), 0)) {
    o_error = "cannot empty " + copyPath + ": " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace simhost
