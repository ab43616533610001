#define FUSE_USE_VERSION 312
#include "ChangerVolumeFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "platform/Clock.h"
#include "platform/ThreadAnnotations.h"

namespace simhost::fuse {

namespace {

namespace clk = platform::clock;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = other.Release();
    }
    return *this;
  }
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset() {
    if (m_fd >= 0) (void)::close(m_fd);  // nothing to do about a failed close of a descriptor we only read through
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// Everything below an entry is resolved beneath the partition's mount and through no link, so
// that neither a planted link nor a name from anywhere reaches outside the partition. The kernel
// follows links the user sees itself (readlink), so the volume never needs to.
int OpenBeneath(int rootFd, const std::string& relPath, uint64_t flags, mode_t mode, UniqueFd& o_fd) {
  o_fd.Reset();
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = relPath.empty() ? "." : relPath.c_str();
  long fd;
  do {
    fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) return errno;
  o_fd = UniqueFd(static_cast<int>(fd));
  return 0;
}

// The open flags handed on to the partition; the kernel's own bits stay behind.
constexpr int k_passedOpenFlags =
    O_ACCMODE | O_APPEND | O_TRUNC | O_DIRECT | O_NOATIME | O_SYNC | O_DSYNC | O_LARGEFILE | O_NONBLOCK;

bool SafeComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 255;
}

// "/entry/a/b" -> entry "entry", rest "a/b"; "/" -> both empty.
void SplitPath(const char* path, std::string& o_entry, std::string& o_rest) {
  std::string p = path ? path : "";
  size_t start = p.find_first_not_of('/');
  if (start == std::string::npos) {
    o_entry.clear();
    o_rest.clear();
    return;
  }
  size_t slash = p.find('/', start);
  o_entry = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  o_rest = slash == std::string::npos ? std::string() : p.substr(slash + 1);
  while (!o_rest.empty() && o_rest.back() == '/') o_rest.pop_back();
}

// The partition behind an opened entry, kept alive by every operation that uses it.
struct Opened {
  UniqueFd root;  // O_PATH descriptor of the partition's mount
  std::string hostPath;
};

// One entry's state; its fields other than lastUse are guarded by the volume's mutex.
struct EntryState {
  explicit EntryState(std::string n) : name(std::move(n)) {}
  std::string name;
  std::shared_ptr<Opened> opened;
  bool opening = false;
  unsigned attempts = 0;  // openings started
  unsigned finished = 0;  // openings ended
  int openHandles = 0;    // files and folders of the entry held open
  std::atomic<double> lastUse{-1e300};
};

// What fi->fh points to.
struct Handle {
  UniqueFd fd;
  DIR* dir = nullptr;  // owns fd's descriptor when set
  std::shared_ptr<EntryState> state;
  std::shared_ptr<Opened> opened;
  bool topLevel = false;
  ~Handle() {
    if (dir) {
      (void)::closedir(dir);  // read-only listing: nothing to report
      (void)fd.Release();
    }
  }
};

// A path inside an entry, with the entry opened.
struct Inside {
  std::string entry;  // the entry's name as the caller named it
  std::shared_ptr<EntryState> state;
  std::shared_ptr<Opened> opened;
  std::string rest;  // relative to the partition's root, "" for the root itself
};

// The item a set-attribute call changes: an open file's descriptor, or an O_PATH one.
struct Target {
  UniqueFd owned;
  int fd = -1;
  bool isOpenFile = false;
  std::shared_ptr<Opened> opened;  // keeps `fd` valid when it is the partition's root
};

class Volume final : public MountedChangerVolume {
 public:
  Volume(std::string mountPoint, ChangerVolumeBackend& backend, Options options)
      : m_mountPoint(std::move(mountPoint)), m_backend(backend), m_options(std::move(options)) {}
  ~Volume() override;

  bool Start(std::string& o_error);
  const std::string& MountPoint() const override { return m_mountPoint; }
  void InvalidateEntries() override;
  int DetachEntry(const std::string& name) override;

  // The FUSE operations; each returns 0 or a negative errno.
  int GetAttr(const char* path, struct stat* st, fuse_file_info* fi);
  int ReadLink(const char* path, char* buf, size_t size);
  int MkNod(const char* path, mode_t mode, dev_t rdev);
  int MkDir(const char* path, mode_t mode);
  int Unlink(const char* path);
  int RmDir(const char* path);
  int SymLink(const char* target, const char* path);
  int Rename(const char* from, const char* to, unsigned int flags);
  int Link(const char* from, const char* to);
  int ChMod(const char* path, mode_t mode, fuse_file_info* fi);
  int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
  int Truncate(const char* path, off_t size, fuse_file_info* fi);
  int Open(const char* path, fuse_file_info* fi);
  int Create(const char* path, mode_t mode, fuse_file_info* fi);
  int ReadBuf(fuse_bufvec** bufp, size_t size, off_t offset, fuse_file_info* fi);
  int Write(const char* buf, size_t size, off_t offset, fuse_file_info* fi);
  int StatFS(const char* path, struct statvfs* st);
  int Flush(fuse_file_info* fi);
  int Release(fuse_file_info* fi);
  int FSync(int dataOnly, fuse_file_info* fi);
  int OpenDir(const char* path, fuse_file_info* fi);
  int ReadDir(void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi, fuse_readdir_flags flags);
  int ReleaseDir(fuse_file_info* fi);
  int UTimeNS(const char* path, const struct timespec tv[2], fuse_file_info* fi);
  int GetXAttr(const char* path, const char* name, char* value, size_t size);
  int ListXAttr(const char* path, char* list, size_t size);

 private:
  void Log(const std::string& text) const;
  // The entry `name` as the backend lists it (the cached listing).
  bool FindEntry(const std::string& name, ChangerVolumeBackend::Entry& o_entry) EXCLUDES(m_mutex);
  std::vector<ChangerVolumeBackend::Entry> Entries() EXCLUDES(m_mutex);
  void RefreshListing() EXCLUDES(m_mutex);
  // Opens entry `name` once per mount (and again after a failure or a detach); 0 or an errno.
  int OpenEntry(const std::string& name, std::shared_ptr<EntryState>& o_state, std::shared_ptr<Opened>& o_opened)
      EXCLUDES(m_mutex);
  void RunOpening(std::shared_ptr<EntryState> state, std::string name) EXCLUDES(m_mutex);
  int UseMountPath(const std::string& name, const std::string& hostPath, std::shared_ptr<Opened>& o_opened) const;
  // Resolves a path below an entry, opening the entry; 0 or an errno (ENOENT for the top level).
  int ResolveInside(const char* path, Inside& o_inside);
  // The parent folder of `rest` (opened beneath the partition) and the last name.
  int OpenParent(const Inside& inside, UniqueFd& o_parent, std::string& o_leaf) const;
  // The item a call that sets an attribute is about (see Target); 0 or an errno.
  int ItemToChange(const char* path, fuse_file_info* fi, Target& o_target);
  // For a call that makes or removes an item: its answer at the top level, where only the daemon
  // makes and removes entries (`existing` when the name is an entry); 0 below an entry.
  int TopLevelRefusal(const char* path, int existing);
  // The partition of `entry` when it is open already; never opens it.
  std::shared_ptr<Opened> OpenedIfAny(const std::string& entry) EXCLUDES(m_mutex);
  void NoteUse(EntryState& state) EXCLUDES(m_mutex);
  void RunReporter() EXCLUDES(m_mutex);
  void StatTopLevel(const ChangerVolumeBackend::Entry& entry, struct stat* st) const;
  void GiveToCaller(int parentFd, const std::string& leaf) const;
  int NewHandle(const Inside& inside, UniqueFd fd, fuse_file_info* fi);
  // Hands `handle` to the kernel as fi->fh; the volume keeps it until its release or its end.
  void Adopt(std::unique_ptr<Handle> handle, fuse_file_info* fi) EXCLUDES(m_mutex);
  void AbortConnection();
  void RaiseReadAhead();

  const std::string m_mountPoint;
  ChangerVolumeBackend& m_backend;
  const Options m_options;
  ::fuse* m_fuse = nullptr;
  std::thread m_loop;
  dev_t m_volumeDev = 0;
  bool m_mounted = false;

  mutable platform::Mutex m_mutex;
  std::condition_variable m_changed;  // an opening ended, or the volume stops
  std::condition_variable m_useQueued;
  bool m_stopping GUARDED_BY(m_mutex) = false;
  std::map<std::string, std::shared_ptr<EntryState>> m_states GUARDED_BY(m_mutex);
  struct Opener {
    std::thread thread;
    bool done = false;
  };
  std::vector<std::unique_ptr<Opener>> m_openers GUARDED_BY(m_mutex);
  std::vector<ChangerVolumeBackend::Entry> m_listing GUARDED_BY(m_mutex);
  std::map<std::string, size_t> m_listingIndex GUARDED_BY(m_mutex);
  double m_listingTime GUARDED_BY(m_mutex) = 0;
  bool m_listingValid GUARDED_BY(m_mutex) = false;
  std::set<std::string> m_refusedNames GUARDED_BY(m_mutex);  // logged once each
  std::deque<std::string> m_useQueue GUARDED_BY(m_mutex);
  // Files and folders open through the volume; those the kernel never released (an aborted
  // connection) go with the volume.
  std::map<Handle*, std::unique_ptr<Handle>> m_handles GUARDED_BY(m_mutex);
  std::thread m_reporter;
};

Volume& Self() { return *static_cast<Volume*>(fuse_get_context()->private_data); }

void Volume::Log(const std::string& text) const {
  if (m_options.log) {
    m_options.log(text);
  } else {
    std::cerr << text << "\n";
  }
}

// ---- the top level ----

// The backend is asked without the volume's lock, so that a slow listing holds up no other call
// and the backend may call the volume meanwhile. Two threads may both ask; the later answer stays.
void Volume::RefreshListing() {
  double now = clk::Now();
  {
    platform::MutexLock lock(m_mutex);
    if (m_listingValid && now - m_listingTime < m_options.listingLifetimeSeconds && now >= m_listingTime) return;
  }
  std::vector<ChangerVolumeBackend::Entry> entries = m_backend.ListEntries();
  platform::MutexLock lock(m_mutex);
  m_listing.clear();
  m_listingIndex.clear();
  for (auto& entry : entries) {
    if (!SafeComponent(entry.name)) {
      if (m_refusedNames.insert(entry.name).second) {
        Log(std::string(__func__) + ": skipped an entry whose name cannot be shown safely (\"" + entry.name + "\")");
      }
      continue;
    }
    if (m_listingIndex.count(entry.name)) continue;
    m_listingIndex[entry.name] = m_listing.size();
    m_listing.push_back(std::move(entry));
  }
  m_listingTime = now;
  m_listingValid = true;
}

std::vector<ChangerVolumeBackend::Entry> Volume::Entries() {
  RefreshListing();
  platform::MutexLock lock(m_mutex);
  return m_listing;
}

bool Volume::FindEntry(const std::string& name, ChangerVolumeBackend::Entry& o_entry) {
  RefreshListing();
  platform::MutexLock lock(m_mutex);
  auto it = m_listingIndex.find(name);
  if (it == m_listingIndex.end()) return false;
  o_entry = m_listing[it->second];
  return true;
}

void Volume::InvalidateEntries() {
  platform::MutexLock lock(m_mutex);
  m_listingValid = false;
}

void Volume::StatTopLevel(const ChangerVolumeBackend::Entry& entry, struct stat* st) const {
  *st = entry.attributes;
  st->st_mode = S_IFDIR | (entry.attributes.st_mode & 07777);
  st->st_nlink = 2;
  st->st_size = 0;
}

// ---- opening entries ----

int Volume::UseMountPath(const std::string& name, const std::string& hostPath, std::shared_ptr<Opened>& o_opened) const {
  o_opened.reset();
  auto opened = std::make_shared<Opened>();
  opened->hostPath = hostPath;
  opened->root = UniqueFd(::open(hostPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st = {};
  int err = 0;
  if (!opened->root.Valid()) {
    err = errno;
  } else if (::fstat(opened->root.Get(), &st) != 0) {
    err = errno;
  } else if (st.st_dev == m_volumeDev) {
    err = ELOOP;  // a path inside this volume would have the volume serve itself
  }
  if (err != 0) {
    Log(std::string(__func__) + ": the mount path \"" + hostPath + "\" of entry \"" + name +
        "\" cannot be used (" + std::strerror(err) + ")");
    return EIO;
  }
  o_opened = std::move(opened);
  return 0;
}

void Volume::RunOpening(std::shared_ptr<EntryState> state, std::string name) {
  std::string hostPath;
  int err = m_backend.OpenEntry(name, hostPath);
  std::shared_ptr<Opened> opened;
  if (err == 0) {
    err = UseMountPath(name, hostPath, opened);
  } else {
    Log(std::string(__func__) + ": entry \"" + name + "\" could not be opened (error " + std::to_string(err) + ")");
  }
  platform::MutexLock lock(m_mutex);
  state->opening = false;
  state->finished = state->attempts;
  // The first use after the open is reported too: the daemon starts a disc's idle clock only
  // from a use, so a disc that was read once must still be sent back.
  if (opened && !m_stopping) state->opened = std::move(opened);
  for (auto& opener : m_openers) {
    if (opener->thread.get_id() == std::this_thread::get_id()) opener->done = true;
  }
  m_changed.notify_all();
}

int Volume::OpenEntry(const std::string& name, std::shared_ptr<EntryState>& o_state,
                      std::shared_ptr<Opened>& o_opened) {
  o_state.reset();
  o_opened.reset();
  ChangerVolumeBackend::Entry entry;
  platform::MutexLock lock(m_mutex);
  if (auto known = m_states.find(name); known != m_states.end() && known->second->opened) {
    o_state = known->second;
    o_opened = known->second->opened;
    return 0;
  }
  lock.Unlock();
  if (!FindEntry(name, entry)) return ENOENT;
  lock.Lock();
  auto& slot = m_states[name];
  if (!slot) slot = std::make_shared<EntryState>(name);
  std::shared_ptr<EntryState> state = slot;
  o_state = state;
  if (state->opened) {
    o_opened = state->opened;
    return 0;
  }
  if (m_stopping) return EIO;
  if (!state->opening) {
    // Threads of openings that ended are joined here, so that failing entries do not pile them up.
    std::erase_if(m_openers, [](const std::unique_ptr<Opener>& opener) {
      if (!opener->done) return false;
      opener->thread.join();
      return true;
    });
    state->opening = true;
    ++state->attempts;
    auto opener = std::make_unique<Opener>();
    opener->thread = std::thread(&Volume::RunOpening, this, state, name);
    m_openers.push_back(std::move(opener));
  }
  unsigned attempt = state->attempts;
  double deadline = clk::Now() + m_options.openTimeOutSeconds;
  bool ended = clk::WaitUntil(m_changed, lock.Native(), deadline, [&] {
    m_mutex.AssertHeld();
    return m_stopping || state->finished >= attempt;
  });
  if (m_stopping) return EIO;
  if (!ended) {
    Log(std::string(__func__) + ": entry \"" + name + "\" did not open within " +
        std::to_string(static_cast<long long>(m_options.openTimeOutSeconds)) + " s");
    return EIO;
  }
  if (!state->opened) return EIO;
  o_opened = state->opened;
  return 0;
}

int Volume::DetachEntry(const std::string& name) {
  platform::MutexLock lock(m_mutex);
  auto it = m_states.find(name);
  if (it == m_states.end()) return 0;
  if (it->second->openHandles > 0) return EBUSY;
  it->second->opened.reset();
  return 0;
}

int Volume::ResolveInside(const char* path, Inside& o_inside) {
  SplitPath(path, o_inside.entry, o_inside.rest);
  if (o_inside.entry.empty()) return ENOENT;
  int err = OpenEntry(o_inside.entry, o_inside.state, o_inside.opened);
  if (err != 0) return err;
  NoteUse(*o_inside.state);
  return 0;
}

int Volume::OpenParent(const Inside& inside, UniqueFd& o_parent, std::string& o_leaf) const {
  size_t slash = inside.rest.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : inside.rest.substr(0, slash);
  o_leaf = slash == std::string::npos ? inside.rest : inside.rest.substr(slash + 1);
  if (!SafeComponent(o_leaf)) return EINVAL;
  return OpenBeneath(inside.opened->root.Get(), dir, O_PATH | O_DIRECTORY, 0, o_parent);
}

int Volume::TopLevelRefusal(const char* path, int existing) {
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (entry.empty()) return existing;
  if (!rest.empty()) return 0;
  ChangerVolumeBackend::Entry found;
  return FindEntry(entry, found) ? existing : EPERM;
}

std::shared_ptr<Opened> Volume::OpenedIfAny(const std::string& entry) {
  platform::MutexLock lock(m_mutex);
  auto it = m_states.find(entry);
  return it == m_states.end() ? nullptr : it->second->opened;
}

// ---- use reports ----

void Volume::NoteUse(EntryState& state) {
  double now = clk::Now();
  double last = state.lastUse.load();
  if (now - last < m_options.useReportIntervalSeconds && now >= last) return;
  if (!state.lastUse.compare_exchange_strong(last, now)) return;  // another thread reports it
  platform::MutexLock lock(m_mutex);
  if (std::find(m_useQueue.begin(), m_useQueue.end(), state.name) == m_useQueue.end()) m_useQueue.push_back(state.name);
  m_useQueued.notify_one();
}

void Volume::RunReporter() {
  platform::MutexLock lock(m_mutex);
  for (;;) {
    m_useQueued.wait(lock.Native(), [&] {
      m_mutex.AssertHeld();
      return m_stopping || !m_useQueue.empty();
    });
    if (m_stopping) return;
    std::string name = std::move(m_useQueue.front());
    m_useQueue.pop_front();
    lock.Unlock();
    m_backend.ReportUse(name);
    lock.Lock();
  }
}

// ---- operations ----

int Volume::GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi && fi->fh) {
    auto* handle = reinterpret_cast<Handle*>(fi->fh);
    if (handle->state) NoteUse(*handle->state);
    if (handle->topLevel) path = "/";
    else return ::fstat(handle->fd.Get(), st) == 0 ? 0 : -errno;
  }
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (entry.empty()) {
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (rest.empty()) {
    // An entry shows its partition's root once opened; listing it never opens it.
    {
      platform::MutexLock lock(m_mutex);
      auto it = m_states.find(entry);
      if (it != m_states.end() && it->second->opened) {
        std::shared_ptr<Opened> opened = it->second->opened;
        lock.Unlock();
        return ::fstat(opened->root.Get(), st) == 0 ? 0 : -errno;
      }
    }
    ChangerVolumeBackend::Entry found;
    if (!FindEntry(entry, found)) return -ENOENT;
    StatTopLevel(found, st);
    return 0;
  }
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  return ::fstatat(parent.Get(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int Volume::ReadLink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  if (inside.rest.empty()) return -EINVAL;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  ssize_t n = ::readlinkat(parent.Get(), leaf.c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

// Items made through the volume belong to whoever made them, as on any file system.
void Volume::GiveToCaller(int parentFd, const std::string& leaf) const {
  const fuse_context* context = fuse_get_context();
  if (::geteuid() != 0 || !context) return;
  // The item exists already; a failure leaves it root's, which is safe.
  (void)::fchownat(parentFd, leaf.c_str(), context->uid, context->gid, AT_SYMLINK_NOFOLLOW);
}

int Volume::MkNod(const char* path, mode_t mode, dev_t) {
  if (!S_ISFIFO(mode) && !S_ISREG(mode)) return -EPERM;
  if (int refusal = TopLevelRefusal(path, EEXIST); refusal != 0) return -refusal;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  if (::mknodat(parent.Get(), leaf.c_str(), mode, 0) != 0) return -errno;
  GiveToCaller(parent.Get(), leaf);
  return 0;
}

int Volume::MkDir(const char* path, mode_t mode) {
  if (int refusal = TopLevelRefusal(path, EEXIST); refusal != 0) return -refusal;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  if (::mkdirat(parent.Get(), leaf.c_str(), mode) != 0) return -errno;
  GiveToCaller(parent.Get(), leaf);
  return 0;
}

int Volume::Unlink(const char* path) {
  if (int refusal = TopLevelRefusal(path, EPERM); refusal != 0) return -refusal;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  if (::unlinkat(parent.Get(), leaf.c_str(), 0) != 0) return -errno;
  m_backend.DeleteItem(inside.entry, inside.rest);
  return 0;
}

int Volume::RmDir(const char* path) {
  if (int refusal = TopLevelRefusal(path, EPERM); refusal != 0) return -refusal;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  if (::unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR) != 0) return -errno;
  m_backend.DeleteItem(inside.entry, inside.rest);
  return 0;
}

int Volume::SymLink(const char* target, const char* path) {
  if (int refusal = TopLevelRefusal(path, EEXIST); refusal != 0) return -refusal;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  if (::symlinkat(target, parent.Get(), leaf.c_str()) != 0) return -errno;
  GiveToCaller(parent.Get(), leaf);
  return 0;
}

int Volume::Rename(const char* from, const char* to, unsigned int flags) {
  std::string fromEntry, fromRest, toEntry, toRest;
  SplitPath(from, fromEntry, fromRest);
  SplitPath(to, toEntry, toRest);
  if (fromEntry.empty() || toEntry.empty()) return -EBUSY;
  if (fromRest.empty() != toRest.empty()) return -EXDEV;
  if (fromRest.empty()) {
    // An entry at the top level: the backend renames its device file.
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    ChangerVolumeBackend::Entry found;
    if (!FindEntry(fromEntry, found)) return -ENOENT;
    if (!SafeComponent(toEntry)) return -EINVAL;
    if (fromEntry == toEntry) return 0;
    if (FindEntry(toEntry, found)) return -EEXIST;  // never over another disc's entry
    int err = m_backend.RenameEntry(fromEntry, toEntry);
    platform::MutexLock lock(m_mutex);
    m_listingValid = false;
    if (err != 0) return -err;
    auto node = m_states.extract(fromEntry);
    if (!node.empty()) {
      node.key() = toEntry;
      node.mapped()->name = toEntry;
      m_states.erase(toEntry);
      m_states.insert(std::move(node));
    }
    return 0;
  }
  if (fromEntry != toEntry) return -EXDEV;  // two partitions
  Inside source, target;
  int err = ResolveInside(from, source);
  if (err != 0) return -err;
  target.entry = source.entry;
  target.state = source.state;
  target.opened = source.opened;
  target.rest = toRest;
  UniqueFd fromParent, toParent;
  std::string fromLeaf, toLeaf;
  if ((err = OpenParent(source, fromParent, fromLeaf)) != 0) return -err;
  if ((err = OpenParent(target, toParent, toLeaf)) != 0) return -err;
  struct stat replaced = {};
  bool replacing = !(flags & RENAME_EXCHANGE) &&
                   ::fstatat(toParent.Get(), toLeaf.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat2(fromParent.Get(), fromLeaf.c_str(), toParent.Get(), toLeaf.c_str(), flags) != 0) return -errno;
  if (replacing) m_backend.DeleteItem(source.entry, toRest);
  m_backend.MoveItem(source.entry, fromRest, toRest);
  if (flags & RENAME_EXCHANGE) m_backend.MoveItem(source.entry, toRest, fromRest);
  return 0;
}

int Volume::Link(const char* from, const char* to) {
  std::string fromEntry, fromRest, toEntry, toRest;
  SplitPath(from, fromEntry, fromRest);
  SplitPath(to, toEntry, toRest);
  if (fromRest.empty() || toRest.empty()) return -EPERM;
  if (fromEntry != toEntry) return -EXDEV;
  Inside source;
  int err = ResolveInside(from, source);
  if (err != 0) return -err;
  Inside target{source.entry, source.state, source.opened, toRest};
  UniqueFd fromParent, toParent;
  std::string fromLeaf, toLeaf;
  if ((err = OpenParent(source, fromParent, fromLeaf)) != 0) return -err;
  if ((err = OpenParent(target, toParent, toLeaf)) != 0) return -err;
  return ::linkat(fromParent.Get(), fromLeaf.c_str(), toParent.Get(), toLeaf.c_str(), 0) == 0 ? 0 : -errno;
}

// Calls that have no "at" form without following a link go through the item's own O_PATH
// descriptor, which names the item itself and never what a link points to.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int Volume::ItemToChange(const char* path, fuse_file_info* fi, Target& o_target) {
  if (fi && fi->fh && !reinterpret_cast<Handle*>(fi->fh)->topLevel) {
    auto* handle = reinterpret_cast<Handle*>(fi->fh);
    NoteUse(*handle->state);
    o_target.fd = handle->dir ? ::dirfd(handle->dir) : handle->fd.Get();
    o_target.isOpenFile = true;
    return 0;
  }
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (entry.empty()) return EPERM;
  if (rest.empty()) {
    // Changing an entry never loads its disc; an opened one shows its partition's root.
    o_target.opened = OpenedIfAny(entry);
    if (!o_target.opened) {
      ChangerVolumeBackend::Entry found;
      return FindEntry(entry, found) ? EPERM : ENOENT;
    }
    o_target.fd = o_target.opened->root.Get();
    return 0;
  }
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return err;
  o_target.opened = inside.opened;
  if ((err = OpenBeneath(inside.opened->root.Get(), inside.rest, O_PATH | O_NOFOLLOW, 0, o_target.owned)) != 0) {
    return err;
  }
  o_target.fd = o_target.owned.Get();
  return 0;
}

int Volume::ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  Target target;
  if (int err = ItemToChange(path, fi, target); err != 0) return -err;
  if (target.isOpenFile) return ::fchmod(target.fd, mode) == 0 ? 0 : -errno;
  struct stat st = {};
  if (::fstat(target.fd, &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -EOPNOTSUPP;
  return ::chmod(ProcFdPath(target.fd).c_str(), mode) == 0 ? 0 : -errno;
}

int Volume::ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  Target target;
  if (int err = ItemToChange(path, fi, target); err != 0) return -err;
  return ::fchownat(target.fd, "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : -errno;
}

int Volume::Truncate(const char* path, off_t size, fuse_file_info* fi) {
  Target target;
  if (int err = ItemToChange(path, fi, target); err != 0) return -err;
  if (target.isOpenFile) return ::ftruncate(target.fd, size) == 0 ? 0 : -errno;
  struct stat st = {};
  if (::fstat(target.fd, &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  return ::truncate(ProcFdPath(target.fd).c_str(), size) == 0 ? 0 : -errno;
}

int Volume::NewHandle(const Inside& inside, UniqueFd fd, fuse_file_info* fi) {
  auto handle = std::make_unique<Handle>();
  handle->fd = std::move(fd);
  handle->state = inside.state;
  handle->opened = inside.opened;
  Adopt(std::move(handle), fi);
  return 0;
}

void Volume::Adopt(std::unique_ptr<Handle> handle, fuse_file_info* fi) {
  platform::MutexLock lock(m_mutex);
  if (handle->state) ++handle->state->openHandles;
  fi->fh = reinterpret_cast<uint64_t>(handle.get());
  Handle* key = handle.get();
  m_handles.emplace(key, std::move(handle));
}

int Volume::Open(const char* path, fuse_file_info* fi) {
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return err == ENOENT ? -EISDIR : -err;
  // Non-blocking until it is known to be a regular file: a FIFO planted between the look-up and
  // the open must not hold a thread of the volume.
  int flags = fi->flags & k_passedOpenFlags;
  UniqueFd fd;
  if ((err = OpenBeneath(inside.opened->root.Get(), inside.rest, flags | O_NOFOLLOW | O_NONBLOCK, 0, fd)) != 0) {
    return -err;
  }
  struct stat st = {};
  if (::fstat(fd.Get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
  if (!(flags & O_NONBLOCK) && ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) return -errno;
  return NewHandle(inside, std::move(fd), fi);
}

int Volume::Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int refusal = TopLevelRefusal(path, EEXIST); refusal != 0) return -refusal;
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  // Made here, or already there when the caller did not ask for a new file (a race with another
  // creator); only a file made here is given to the caller. Non-blocking as in Open.
  int flags = (fi->flags & k_passedOpenFlags) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  bool made = true;
  int fd = ::openat(parent.Get(), leaf.c_str(), flags | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST && !(fi->flags & O_EXCL)) {
    made = false;
    fd = ::openat(parent.Get(), leaf.c_str(), flags, mode);
  }
  if (fd < 0) return -errno;
  UniqueFd owned(fd);
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
  if (!(fi->flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return -errno;
  if (made) GiveToCaller(parent.Get(), leaf);
  return NewHandle(inside, std::move(owned), fi);
}

int Volume::ReadBuf(fuse_bufvec** bufp, size_t size, off_t offset, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  NoteUse(*handle->state);
  // libfuse frees the vector; the data itself goes from the file to the kernel without a copy here.
  auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!vec) return -ENOMEM;
  *vec = FUSE_BUFVEC_INIT(size);
  vec->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  vec->buf[0].fd = handle->fd.Get();
  vec->buf[0].pos = offset;
  *bufp = vec;
  return 0;
}

int Volume::Write(const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  NoteUse(*handle->state);
  ssize_t n = ::pwrite(handle->fd.Get(), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Volume::StatFS(const char* path, struct statvfs* st) {
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (!entry.empty()) {
    platform::MutexLock lock(m_mutex);
    auto it = m_states.find(entry);
    if (it != m_states.end() && it->second->opened) {
      std::shared_ptr<Opened> opened = it->second->opened;
      lock.Unlock();
      return ::fstatvfs(opened->root.Get(), st) == 0 ? 0 : -errno;
    }
  }
  *st = {};
  st->f_bsize = st->f_frsize = 4096;
  st->f_namemax = 255;
  st->f_flag = ST_NOSUID | ST_NODEV;
  return 0;
}

int Volume::Flush(fuse_file_info* fi) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  if (handle->topLevel || handle->dir) return 0;
  // Lets close() report what the partition's file system reports on close.
  int copy = ::dup(handle->fd.Get());
  if (copy < 0) return -errno;
  return ::close(copy) == 0 ? 0 : -errno;
}

int Volume::Release(fuse_file_info* fi) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  fi->fh = 0;
  std::unique_ptr<Handle> released;
  platform::MutexLock lock(m_mutex);
  auto it = m_handles.find(handle);
  if (it == m_handles.end()) return 0;
  released = std::move(it->second);
  m_handles.erase(it);
  if (released->state) --released->state->openHandles;
  return 0;
}

int Volume::FSync(int dataOnly, fuse_file_info* fi) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  if (handle->topLevel) return 0;
  int fd = handle->dir ? ::dirfd(handle->dir) : handle->fd.Get();
  return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int Volume::OpenDir(const char* path, fuse_file_info* fi) {
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (entry.empty()) {
    auto handle = std::make_unique<Handle>();
    handle->topLevel = true;
    Adopt(std::move(handle), fi);
    return 0;
  }
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd fd;
  if ((err = OpenBeneath(inside.opened->root.Get(), inside.rest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, fd)) != 0) {
    return -err;
  }
  DIR* dir = ::fdopendir(fd.Get());
  if (!dir) return -errno;
  int result = NewHandle(inside, std::move(fd), fi);
  reinterpret_cast<Handle*>(fi->fh)->dir = dir;
  return result;
}

int Volume::ReadDir(void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi, fuse_readdir_flags) {
  auto* handle = reinterpret_cast<Handle*>(fi->fh);
  if (handle->topLevel) {
    // Attributes go with the names, so that a long listing needs no look-up of its own.
    std::vector<ChangerVolumeBackend::Entry> entries = Entries();
    struct stat st = {};
    st.st_mode = S_IFDIR | 0755;
    for (off_t i = offset; i < static_cast<off_t>(entries.size()) + 2; ++i) {
      bool full;
      if (i == 0) {
        full = filler(buf, ".", &st, i + 1, FUSE_FILL_DIR_PLUS) != 0;
      } else if (i == 1) {
        full = filler(buf, "..", &st, i + 1, FUSE_FILL_DIR_PLUS) != 0;
      } else {
        struct stat entrySt = {};
        StatTopLevel(entries[i - 2], &entrySt);
        full = filler(buf, entries[i - 2].name.c_str(), &entrySt, i + 1, FUSE_FILL_DIR_PLUS) != 0;
      }
      if (full) break;
    }
    return 0;
  }
  NoteUse(*handle->state);
  if (offset != ::telldir(handle->dir)) ::seekdir(handle->dir, offset);
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(handle->dir);
    if (!d) return errno == 0 ? 0 : -errno;
    struct stat st = {};
    st.st_ino = d->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(d->d_type));
    if (filler(buf, d->d_name, &st, d->d_off, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      ::seekdir(handle->dir, d->d_off);
      return 0;
    }
  }
}

int Volume::ReleaseDir(fuse_file_info* fi) { return Release(fi); }

int Volume::UTimeNS(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if ((fi && fi->fh) || rest.empty()) {
    Target target;
    if (int err = ItemToChange(path, fi, target); err != 0) return -err;
    if (target.isOpenFile) return ::futimens(target.fd, tv) == 0 ? 0 : -errno;
    return ::utimensat(AT_FDCWD, ProcFdPath(target.fd).c_str(), tv, 0) == 0 ? 0 : -errno;  // a partition's root
  }
  Inside inside;
  int err = ResolveInside(path, inside);
  if (err != 0) return -err;
  UniqueFd parent;
  std::string leaf;
  if ((err = OpenParent(inside, parent, leaf)) != 0) return -err;
  return ::utimensat(parent.Get(), leaf.c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int Volume::GetXAttr(const char* path, const char* name, char* value, size_t size) {
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (!rest.empty() || std::strcmp(name, kPrivateAttributeName) != 0) return -ENODATA;
  if (!entry.empty()) {
    ChangerVolumeBackend::Entry found;
    if (!FindEntry(entry, found)) return -ENOENT;
  }
  std::string bytes = m_backend.PrivateAttribute(entry);
  if (bytes.empty()) return -ENODATA;
  if (bytes.size() > XATTR_SIZE_MAX) return -E2BIG;
  if (size == 0) return static_cast<int>(bytes.size());
  if (size < bytes.size()) return -ERANGE;
  std::memcpy(value, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

int Volume::ListXAttr(const char* path, char* list, size_t size) {
  std::string entry, rest;
  SplitPath(path, entry, rest);
  if (!rest.empty()) return 0;
  if (!entry.empty()) {
    ChangerVolumeBackend::Entry found;
    if (!FindEntry(entry, found)) return -ENOENT;
  }
  if (m_backend.PrivateAttribute(entry).empty()) return 0;
  size_t needed = std::strlen(kPrivateAttributeName) + 1;
  if (size == 0) return static_cast<int>(needed);
  if (size < needed) return -ERANGE;
  std::memcpy(list, kPrivateAttributeName, needed);
  return static_cast<int>(needed);
}

// ---- mounting ----

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Pages stay cached across opens while a file's size and time stay the same.
  cfg->auto_cache = 1;
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 0;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  conn->max_readahead = 1u << 20;
  return fuse_get_context()->private_data;
}

fuse_operations MakeOperations() {
  fuse_operations ops = {};
  ops.init = Init;
  ops.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) { return Self().GetAttr(p, st, fi); };
  ops.readlink = [](const char* p, char* b, size_t n) { return Self().ReadLink(p, b, n); };
  ops.mknod = [](const char* p, mode_t m, dev_t d) { return Self().MkNod(p, m, d); };
  ops.mkdir = [](const char* p, mode_t m) { return Self().MkDir(p, m); };
  ops.unlink = [](const char* p) { return Self().Unlink(p); };
  ops.rmdir = [](const char* p) { return Self().RmDir(p); };
  ops.symlink = [](const char* t, const char* p) { return Self().SymLink(t, p); };
  ops.rename = [](const char* f, const char* t, unsigned int fl) { return Self().Rename(f, t, fl); };
  ops.link = [](const char* f, const char* t) { return Self().Link(f, t); };
  ops.chmod = [](const char* p, mode_t m, fuse_file_info* fi) { return Self().ChMod(p, m, fi); };
  ops.chown = [](const char* p, uid_t u, gid_t g, fuse_file_info* fi) { return Self().ChOwn(p, u, g, fi); };
  ops.truncate = [](const char* p, off_t s, fuse_file_info* fi) { return Self().Truncate(p, s, fi); };
  ops.open = [](const char* p, fuse_file_info* fi) { return Self().Open(p, fi); };
  ops.create = [](const char* p, mode_t m, fuse_file_info* fi) { return Self().Create(p, m, fi); };
  ops.read_buf = [](const char*, fuse_bufvec** b, size_t s, off_t o, fuse_file_info* fi) {
    return Self().ReadBuf(b, s, o, fi);
  };
  ops.write = [](const char*, const char* b, size_t s, off_t o, fuse_file_info* fi) {
    return Self().Write(b, s, o, fi);
  };
  ops.statfs = [](const char* p, struct statvfs* st) { return Self().StatFS(p, st); };
  ops.flush = [](const char*, fuse_file_info* fi) { return Self().Flush(fi); };
  ops.release = [](const char*, fuse_file_info* fi) { return Self().Release(fi); };
  ops.fsync = [](const char*, int d, fuse_file_info* fi) { return Self().FSync(d, fi); };
  ops.opendir = [](const char* p, fuse_file_info* fi) { return Self().OpenDir(p, fi); };
  ops.readdir = [](const char*, void* b, fuse_fill_dir_t f, off_t o, fuse_file_info* fi, fuse_readdir_flags fl) {
    return Self().ReadDir(b, f, o, fi, fl);
  };
  ops.releasedir = [](const char*, fuse_file_info* fi) { return Self().ReleaseDir(fi); };
  ops.fsyncdir = [](const char*, int d, fuse_file_info* fi) { return Self().FSync(d, fi); };
  ops.utimens = [](const char* p, const struct timespec tv[2], fuse_file_info* fi) {
    return Self().UTimeNS(p, tv, fi);
  };
  ops.getxattr = [](const char* p, const char* n, char* v, size_t s) { return Self().GetXAttr(p, n, v, s); };
  ops.listxattr = [](const char* p, char* l, size_t s) { return Self().ListXAttr(p, l, s); };
  return ops;
}

bool Volume::Start(std::string& o_error) {
  o_error.clear();
  static const fuse_operations k_operations = MakeOperations();
  std::string options = "fsname=" + m_options.fsName + ",subtype=tchangerfs,default_permissions";
  if (::geteuid() == 0) options += ",allow_other";
  for (char& c : options) {
    if (c == '\0') c = '_';
  }
  std::string program = "changervolume";
  std::string dashO = "-o";
  char* argv[] = {program.data(), dashO.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  m_fuse = fuse_new(&args, &k_operations, sizeof(k_operations), this);
  fuse_opt_free_args(&args);  // what fuse_new added to them
  if (!m_fuse) {
    o_error = "fuse_new refused the volume's options";
    return false;
  }
  if (fuse_mount(m_fuse, m_mountPoint.c_str()) != 0) {
    o_error = "cannot mount a FUSE volume at " + m_mountPoint;
    fuse_destroy(m_fuse);
    m_fuse = nullptr;
    return false;
  }
  m_mounted = true;
  m_reporter = std::thread(&Volume::RunReporter, this);
  m_loop = std::thread([this] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_cfg_set_idle_threads(config, 4);
    (void)fuse_loop_mt(m_fuse, config);  // ends when the volume is unmounted or aborted
    fuse_loop_cfg_destroy(config);
  });
  struct stat st = {};
  if (::stat(m_mountPoint.c_str(), &st) == 0) m_volumeDev = st.st_dev;
  RaiseReadAhead();
  return true;
}

// Reads ahead in steps as large as one request can carry, instead of the default 128 KiB: a
// large copy then costs a quarter of the round trips. Without it (no sysfs) reads stay correct.
void Volume::RaiseReadAhead() {
  if (m_volumeDev == 0) return;
  std::string path = "/sys/class/bdi/" + std::to_string(major(m_volumeDev)) + ":" + std::to_string(minor(m_volumeDev)) +
                     "/read_ahead_kb";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::write(fd, "1024", 4);  // a refusal leaves the kernel's default, which works
  ::close(fd);
}

// A lazily unmounted volume still held by a process keeps its connection; aborting it ends the
// volume's threads and gives that process ENOTCONN instead of leaving it waiting.
void Volume::AbortConnection() {
  if (m_volumeDev == 0) return;
  const std::string connections = "/sys/fs/fuse/connections";
  std::string abortPath = connections + "/" + std::to_string(minor(m_volumeDev)) + "/abort";
  if (::access(abortPath.c_str(), W_OK) != 0 &&
      ::mount("fusectl", connections.c_str(), "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 &&
      errno != EBUSY) {
    Log(std::string(__func__) + ": cannot reach the FUSE connection of " + m_mountPoint + " (" + std::strerror(errno) + ")");
    return;
  }
  int fd = ::open(abortPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // the connection ended on its own meanwhile
  (void)::write(fd, "1", 1);  // a connection that ended meanwhile refuses: nothing to do
  ::close(fd);
}

Volume::~Volume() {
  {
    platform::MutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_useQueued.notify_all();
  if (m_fuse) {
    fuse_exit(m_fuse);
    if (m_mounted) {
      if (::umount2(m_mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0) {
        if (errno == EBUSY) {
          (void)::umount2(m_mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);  // EINVAL only when gone already
          AbortConnection();
        } else {
          AbortConnection();
        }
      }
    }
    if (m_loop.joinable()) m_loop.join();
    fuse_unmount(m_fuse);  // closes the device; the mount is gone already
    fuse_destroy(m_fuse);
  }
  if (m_reporter.joinable()) m_reporter.join();
  std::vector<std::unique_ptr<Opener>> openers;
  {
    platform::MutexLock lock(m_mutex);
    openers.swap(m_openers);
  }
  for (auto& opener : openers) opener->thread.join();
}

}  // namespace

std::unique_ptr<MountedChangerVolume> Mount(const std::string& hostMountPoint, ChangerVolumeBackend& backend,
                                            const Options& options, std::string& o_error) {
  auto volume = std::make_unique<Volume>(hostMountPoint, backend, options);
  if (!volume->Start(o_error)) return nullptr;
  return volume;
}

}  // namespace simhost::fuse
