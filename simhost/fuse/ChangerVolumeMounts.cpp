/*
 * Connects the kernel's changer-volume model to real FUSE mounts. The object registers itself as
 * the listener of the host's changer file system; each VolumeMounted builds a Backend for that
 * mount point plus a FUSE mount under the host root, and keeps both in m_volumes keyed by the
 * kernel mount point. Entry changes and detaches are forwarded to the matching mount, and
 * VolumeUnmounted drops it. The Backend translates the volume's display names into device file
 * names by listing the entries afresh on each call, and turns paths inside an entry into CNIDs by
 * walking the catalog from the root.
 */
#include "ChangerVolumeMounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Host.h"

namespace simhost {

namespace {

// Splits a device file name into its display name and the rest; rfind uses the last occurrence, so
// a name holding several separators keeps all but the final part.
constexpr char kSeparator = '\x01';

// A name without a separator is shown whole; otherwise only the part before the last separator,
// e.g. "Disc 1" followed by the separator and a suffix shows as "Disc 1".
std::string DisplayName(const std::string& deviceFileName) {
  size_t separator = deviceFileName.rfind(kSeparator);
  return separator == std::string::npos ? deviceFileName : deviceFileName.substr(0, separator);
}

// The kernel's changer volume as the FUSE volume's backend. Names shown are the device files'
// display names (unique within a volume); the protocol is spoken with the device file names.
class Backend : public fuse::ChangerVolumeBackend {
 public:
  // Keeps a reference to the host, so the backend must not outlive it; mountPoint is the
  // kernel-side path, without the host root.
  Backend(Host& host, std::string mountPoint) : m_host(host), m_mountPoint(std::move(mountPoint)) {}

  // A failing listing or an unknown volume gives an empty vector, which shows an empty top level.
  // Attributes come from fstatat on each device file inside the volume's source directory under
  // the host root. When that directory cannot be opened or one stat fails, the entry is still
  // listed, with zeroed attributes.
  std::vector<Entry> ListEntries() override {
    std::vector<Entry> out;
    std::vector<std::string> names;
    std::string error;
    if (!CFS().ListEntries(m_mountPoint, names, error)) return out;
    std::optional<ChangerVolumeInfo> volume = CFS().Volume(m_mountPoint);
    if (!volume) return out;
    int dir = ::open((m_host.Root() + volume->source).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const std::string& name : names) {
      Entry e;
      e.name = DisplayName(name);
      e.deviceFileName = name;
      if (dir < 0 || ::fstatat(dir, name.c_str(), &e.attributes, AT_SYMLINK_NOFOLLOW) != 0) e.attributes = {};
      out.push_back(std::move(e));
    }
    if (dir >= 0) ::close(dir);
    return out;
  }

  // The path is cleared first, so any failure leaves it empty. ENOENT means no device file has
  // that display name; other errors from the changer file system pass through unchanged. The
  // partition is a path of the simulated root, so it gets the host root prepended.
  int OpenEntry(const std::string& name, std::string& o_hostMountPath) override {
    o_hostMountPath.clear();
    std::string device;
    if (!DeviceFile(name, device)) return ENOENT;
    std::string partition;
    if (int err = CFS().OpenEntry(m_mountPoint, device, partition)) return err;
    o_hostMountPath = m_host.Root() + partition;
    return 0;
  }

  void ReportUse(const std::string& name) override {
    std::string device;
    if (DeviceFile(name, device)) (void)CFS().ReportUse(m_mountPoint, device);
  }

  // A new name that is empty, or that holds the separator or a slash, would change how the device
  // file name splits, so it is refused with EINVAL. The suffix from the last separator is kept, so
  // "Disc 1" plus the separator and suffix X, renamed to "Holidays", becomes "Holidays" plus the
  // separator and X.
  int RenameEntry(const std::string& from, const std::string& to) override {
    std::string device;
    if (!DeviceFile(from, device)) return ENOENT;
    if (to.empty() || to.find(kSeparator) != std::string::npos || to.find('/') != std::string::npos) return EINVAL;
    return CFS().RenameEntry(m_mountPoint, device, to + device.substr(device.rfind(kSeparator)));
  }

  // Three CNIDs are needed: the source folder, the item and the destination folder. For "dir/a" to
  // "other/b" these come from "dir", "a" in it, and "other", with leaves "a" and "b". If any
  // look-up fails, the move has already happened on disk, so only a log line is written.
  void MoveItem(const std::string& entryName, const std::string& fromPath, const std::string& toPath) override {
    uint32_t fromParent = 0, item = 0, toParent = 0;
    if (!Resolve(entryName, Parent(fromPath), fromParent) || !Lookup(entryName, fromParent, Leaf(fromPath), item) ||
        !Resolve(entryName, Parent(toPath), toParent)) {
      m_host.Log("TChangerFS: " + m_mountPoint + ": the catalog does not know " + fromPath + "; move not reported");
      return;
    }
    (void)CFS().MoveItem(m_mountPoint, fromParent, item, Leaf(fromPath), toParent, Leaf(toPath));
  }

  // Only the item's CNID reaches the changer file system; its parent is resolved just to find it.
  void DeleteItem(const std::string& entryName, const std::string& path) override {
    uint32_t parent = 0, item = 0;
    if (!Resolve(entryName, Parent(path), parent) || !Lookup(entryName, parent, Leaf(path), item)) {
      m_host.Log("TChangerFS: " + m_mountPoint + ": the catalog does not know " + path + "; delete not reported");
      return;
    }
    (void)CFS().DeleteItem(m_mountPoint, item);
  }

  // An empty entryName asks about the volume root, whose path is the mount point itself. An
  // unknown entry or a nonzero answer gives "", which the volume treats as no attribute.
  std::string PrivateAttribute(const std::string& entryName) override {
    std::string path = m_mountPoint;
    if (!entryName.empty()) {
      std::string device;
      if (!DeviceFile(entryName, device)) return "";
      path += "/" + device;
    }
    std::vector<uint8_t> answer;
    if (CFS().PrivateAttribute(path, answer) != 0) return "";
    return std::string(answer.begin(), answer.end());
  }

 private:
  ChangerFileSystem& CFS() { return m_host.changerFileSystem(); }

  // Lists the entries afresh on every call, with no cache, so a rename made a moment earlier is
  // already visible; the first device file whose display name matches wins.
  bool DeviceFile(const std::string& displayName, std::string& o_device) {
    std::vector<std::string> names;
    std::string error;
    if (!CFS().ListEntries(m_mountPoint, names, error)) return false;
    for (const std::string& n : names)
      if (DisplayName(n) == displayName) {
        o_device = n;
        return true;
      }
    return false;
  }

  // "dir/a" gives "dir"; "a" gives "", which Resolve takes as the entry's own root.
  static std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  static std::string Leaf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // A CNID of 0 counts as not found even when the call returns 0. parentOut is not used.
  bool Lookup(const std::string& entryName, uint32_t parent, const std::string& name, uint32_t& o_cnid) {
    std::string device;
    if (!DeviceFile(entryName, device)) return false;
    uint32_t parentOut = 0;
    return CFS().LookupCNID(m_mountPoint, device, parent, name, false, o_cnid, parentOut) == 0 && o_cnid != 0;
  }

  // The CNID of a folder inside an entry ("" is the entry itself), looked up from the volume's
  // root (CNID 2) down.
  bool Resolve(const std::string& entryName, const std::string& relativePath, uint32_t& o_cnid) {
    std::string device;
    if (!DeviceFile(entryName, device)) return false;
    uint32_t cnid = 0;
    // The first step finds the entry's own folder by looking up its device file name under CNID 2.
    // Each path component is then looked up under the previous one: "a/b" takes three look-ups, of
    // the device file, then "a", then "b".
    if (!Lookup(entryName, 2, device, cnid)) return false;
    size_t start = 0;
    // An empty path skips the loop, so the result is the entry's own CNID.
    while (start < relativePath.size()) {
      size_t slash = relativePath.find('/', start);
      if (slash == std::string::npos) slash = relativePath.size();
      if (!Lookup(entryName, cnid, relativePath.substr(start, slash - start), cnid)) return false;
      start = slash + 1;
    }
    o_cnid = cnid;
    return true;
  }

  Host& m_host;
  const std::string m_mountPoint;
};

}  // namespace

// Members are destroyed in reverse order, so mounted goes before backend; this keeps the backend
// alive for as long as the mounted volume exists.
struct ChangerVolumeMounts::Volume {
  std::unique_ptr<Backend> backend;
  std::unique_ptr<fuse::MountedChangerVolume> mounted;
};

// The checks run in order, and the first one that fails sets the reason. /dev/fuse is opened only
// as a probe and is closed again. The listener is registered even when mounts are off, and then
// VolumeMounted stores nothing.
ChangerVolumeMounts::ChangerVolumeMounts(Host& host, bool real) : m_host(host) {
  if (!real) {
    m_whyNot = "switched off";
  } else if (::geteuid() != 0) {
    m_whyNot = "FUSE mounts need root";
  } else if (int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
    m_whyNot = std::string("/dev/fuse: ") + std::strerror(errno);
  } else {
    ::close(fd);
    m_real = true;
  }
  if (!m_real) m_host.Log("changer volumes are recorded only (" + m_whyNot + ")");
  m_host.changerFileSystem().SetListener(this);
}

// The listener is cleared first so no new callbacks arrive. The map is swapped out under the lock
// and destroyed after it, so m_mutex is not held while each volume unmounts and joins its threads.
ChangerVolumeMounts::~ChangerVolumeMounts() {
  m_host.changerFileSystem().SetListener(nullptr);
  std::map<std::string, std::shared_ptr<Volume>> volumes;
  {
    std::lock_guard lock(m_mutex);
    volumes.swap(m_volumes);
  }
  volumes.clear();  // each unmounts and joins outside the lock
}

bool ChangerVolumeMounts::Real(std::string* o_whyNot) const {
  if (o_whyNot) *o_whyNot = m_whyNot;
  return m_real;
}

// When mounts are off this answers 0 and stores nothing. A failed mount is logged and reported as
// EIO, and nothing is stored. The log callback captures this object, which the destructor keeps
// valid by destroying every volume first.
int ChangerVolumeMounts::VolumeMounted(const ChangerVolumeInfo& info) {
  if (!m_real) return 0;
  auto volume = std::make_shared<Volume>();
  volume->backend = std::make_unique<Backend>(m_host, info.mountPoint);
  fuse::Options options;
  options.fsName = "TChangerFS";
  options.log = [this](const std::string& line) { m_host.Log(line); };
  std::string error;
  volume->mounted = fuse::Mount(m_host.Root() + info.mountPoint, *volume->backend, options, error);
  if (!volume->mounted) {
    m_host.Log("TChangerFS: cannot show " + info.mountPoint + " as a directory: " + error);
    return EIO;
  }
  std::lock_guard lock(m_mutex);
  m_volumes[info.mountPoint] = std::move(volume);
  return 0;
}

// An unknown mount point is ignored. The volume is taken out under the lock and destroyed after it
// is released.
void ChangerVolumeMounts::VolumeUnmounted(const std::string& mountPoint) {
  std::shared_ptr<Volume> gone;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_volumes.find(mountPoint);
    if (it == m_volumes.end()) return;
    gone = std::move(it->second);
    m_volumes.erase(it);
  }
  gone.reset();
}

// The shared_ptr copy keeps the volume alive through the call even if VolumeUnmounted removes it
// from the map meanwhile.
void ChangerVolumeMounts::EntriesChanged(const std::string& mountPoint) {
  std::shared_ptr<Volume> volume;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_volumes.find(mountPoint);
    if (it != m_volumes.end()) volume = it->second;
  }
  if (volume) volume->mounted->InvalidateEntries();
}

// The kernel names the entry by its device file name, but the volume knows entries by display
// name, so the name is converted first. A mount point with no volume answers 0.
int ChangerVolumeMounts::EntryDetached(const std::string& mountPoint, const std::string& entry) {
  std::shared_ptr<Volume> volume;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_volumes.find(mountPoint);
    if (it != m_volumes.end()) volume = it->second;
  }
  return volume ? volume->mounted->DetachEntry(DisplayName(entry)) : 0;
}

}  // namespace simhost
