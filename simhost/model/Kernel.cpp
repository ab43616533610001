/*
 * Keeps the simulated kernel's mount table and file-system type table behind one mutex, and
 * carries out mount, unmount, extension loading and formatting against them. Mount normalises and
 * checks the mount point and type, then sends a changer volume to MountChangerVolume, which hands
 * the record to the changer file system before recording it. Disc types pass CheckDevice and, with
 * real mounts on, MountBlockDevice or MountContent while the table is locked. Unmount undoes the
 * latest entry at a point. When an entry is added or dropped, the observer is copied under the
 * lock and called after it is released.
 */
#include "Kernel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CFUtil.h"
#include "ChangerFileSystem.h"
#include "Host.h"
#include "RealMounts.h"
#include "platform/SysRoot.h"

namespace simhost {

namespace {

// Pairs the Mac path of a kernel extension folder with the file-system type that loading it
// appends to the type table.
struct Extension {
  const char* macPath;
  const char* fsType;
};
// The only extensions LoadExtension accepts; a path matching neither row fails with "no kernel
// extension".
constexpr Extension kExtensions[] = {
    {"/System/Library/Extensions/TavrinChangerFileSystem.kext", kChangerFSType},
    {"/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext", kOverlayFSType},
};

// Both changer types, the overlay included, skip the disc side of Mount: no device check, no
// "mount-eio" knob, and they never make a device busy.
bool IsChangerType(const std::string& type) { return type == kChangerFSType || type == kOverlayFSType; }

// The host path of `macPath` when it is a directory of the root reached through no link: the
// root's own real path plus the Mac path must be where the path really leads.
bool IsPlainDirectory(const std::string& root, const std::string& macPath) {
  // realpath with a null buffer allocates its result, so each one is freed. Example: a root whose
  // real path is "/data/r" and macPath "/Volumes/A" expect "/data/r/Volumes/A"; if "Volumes" is a
  // link elsewhere, the two real paths differ and the answer is false.
  char* realRoot = ::realpath(root.c_str(), nullptr);
  if (!realRoot) return false;
  // For "/" nothing is appended, so the root is compared with its own real path.
  std::string expected = std::string(realRoot) + (macPath == "/" ? "" : macPath);
  std::free(realRoot);
  // Fails, and so gives false, when the path does not exist.
  char* real = ::realpath((root + macPath).c_str(), nullptr);
  if (!real) return false;
  bool same = expected == real;
  std::free(real);
  struct stat st;
  // realpath has already resolved every link, so lstat here only tells a directory from any other
  // kind of node.
  return same && ::lstat(expected.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// An empty result from LexicallyNormalPath is taken as a rejected path.
std::optional<std::string> NormaliseMacPath(const std::string& path) {
  std::string normal = platform::LexicallyNormalPath(path);
  if (normal.empty()) return std::nullopt;
  return normal;
}

// Six built-in types take type numbers 0 to 5; LoadExtension and AddFileSystemType append after
// them, so existing numbers never shift.
Kernel::Kernel(Host& host) : m_host(host), m_types{"ufs", "nfs", "hfs", "cd9660", "udf", "msdos"} {}

// Device must be "/dev/" plus one name component: "/dev/disk3s1" gives "disk3s1", while "disk3" or
// "/dev/a/b" gives ENOENT. The node's "File System" must equal the type (else EINVAL), and a node
// without "Writable" counts as read-only.
int Kernel::CheckDevice(const MountEntry& entry, int& io_flags, std::string* o_content) const {
  static const std::string dev = "/dev/";
  std::string bsdName = entry.device.rfind(dev, 0) == 0 ? entry.device.substr(dev.size()) : std::string();
  if (bsdName.empty() || bsdName.find('/') != std::string::npos) return ENOENT;
  // Only a node the host wrote: nothing planted there is followed or read (a FIFO would block).
  struct stat st;
  if (::lstat((m_host.Root() + dev + bsdName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ENOENT;
  CFRef<CFDictionaryRef> node = m_host.ReadDevNode(bsdName);
  if (!node) return ENOENT;
  if (cf::GetString(node.get(), "File System").value_or("") != entry.fsType) return EINVAL;
  // Only ever adds read-only; a read-only flag the caller asked for is never cleared.
  if (!cf::GetBool(node.get(), "Writable").value_or(false)) io_flags |= kMntRdOnly;
  if (o_content) *o_content = cf::GetString(node.get(), "Content").value_or("");
  return 0;
}

// A mount at "/" or content outside root plus kDiscContentDir is recorded without a bind mount: 0
// with o_real false.
int Kernel::MountContent(const MountEntry& entry, const std::string& content, bool& o_real) const {
  o_real = false;
  if (entry.mountPoint == "/") {
    m_host.Log("kernel: the root itself is never covered; / is recorded only");
    return 0;
  }
  // Only a content folder the host keeps inside the root is ever shown.
  std::string base = m_host.Root() + kDiscContentDir + "/";
  // Also refuses the content folder's own base, which would expose every disc's content at once.
  if (content.compare(0, base.size(), base) != 0 || content.size() == base.size()) {
    m_host.Log("kernel: " + entry.device + " has no content inside the root; " + entry.mountPoint +
               " is recorded only");
    return 0;
  }
  // Drops the root and the character after it, giving a root-relative source, just as the mount
  // point loses its leading "/".
  std::string source = content.substr(m_host.Root().size() + 1);
  int err = BindMountBeneath(m_host.Root(), source, entry.mountPoint.substr(1), entry.flags);
  // Something put in the way after the checks (a link, a file) counts as no such mount point.
  if (err == ELOOP || err == ENOTDIR) err = ENOENT;
  // Mount returns this errno as is, so the entry is never recorded.
  if (err) {
    m_host.Log("kernel: cannot bind " + entry.device + " at " + entry.mountPoint + ": " + std::strerror(err));
    return err;
  }
  o_real = true;
  return 0;
}

// Mount calls this only for an initial disc mount that CheckDevice accepted, so the "/dev/" prefix
// is known to be there.
int Kernel::MountBlockDevice(const MountEntry& entry, bool& o_handled) const {
  o_handled = false;
  static const std::string dev = "/dev/";
  std::string bsdName = entry.device.substr(dev.size());
  ChangerHardware* hardware = m_host.ChangerForDisk(bsdName);
  std::string device, type;
  // No changer for the disk, or hardware with no block device: o_handled stays false and Mount
  // falls back to MountContent.
  if (!hardware || !hardware->BlockDeviceFor(bsdName, device, type)) return 0;
  o_handled = true;
  if (entry.mountPoint == "/") {
    m_host.Log("kernel: the root itself is never covered; / is recorded only");
    return 0;
  }
  // The hardware claims the medium but names no device to mount.
  if (device.empty()) {
    m_host.Log("kernel: " + entry.device + " has no block device of its own to mount");
    return ENXIO;
  }
  if (!m_blockMounter) {
    m_host.Log("kernel: " + entry.device + " is " + device + ", which this host cannot mount");
    return ENODEV;
  }
  // The host mount point is the root plus the Mac path; the Mac flags are passed on for the
  // mounter to translate.
  int err = m_blockMounter(device, type, m_host.Root() + entry.mountPoint, entry.flags);
  if (err) m_host.Log("kernel: cannot mount " + entry.device + " (" + device + ", " + type + ") at " + entry.mountPoint +
                      ": " + std::strerror(err));
  return err;
}

// Order matters: path checks, type check, the changer branch, knobs, the device check, then
// everything that reads or changes the table under one lock.
int Kernel::Mount(const MountEntry& request, const std::string* changerRecord) {
  std::optional<std::string> point = NormaliseMacPath(request.mountPoint);
  if (!point || !IsPlainDirectory(m_host.Root(), *point)) return ENOENT;
  MountEntry entry = request;
  entry.mountPoint = *point;
  // The overlay type also counts as non-disc here.
  bool disc = !IsChangerType(entry.fsType);
  bool update = entry.flags & kMntUpdate;
  // The update bit is dropped so recorded flags, and flags given to bind and remount, carry only
  // the mount's own options; MountChangerVolume adds it back.
  entry.flags &= ~kMntUpdate;
  {
    std::lock_guard lock(m_mutex);
    bool known = false;
    // Checked under the lock because LoadExtension and AddFileSystemType may append concurrently.
    for (const auto& t : m_types) known = known || t == entry.fsType;
    if (!known) return ENODEV;
  }
  if (entry.fsType == kChangerFSType) return MountChangerVolume(entry, update, changerRecord);
  if (disc && m_host.HostKnobFires(Knob::mountEIO, "mount(2) of " + entry.mountPoint)) return EIO;
  if (entry.fsType == kOverlayFSType && m_host.HostKnobFires(Knob::overlayRefused, "mount(2) of " + entry.mountPoint)) return EPERM;
  std::string content;
  // An update skips this check; it is run again below on the device of the existing entry.
  if (disc && !update)
    if (int err = CheckDevice(entry, entry.flags, &content)) return err;
  Observer observer;
  {
    std::lock_guard lock(m_mutex);
    // Searching backwards finds the latest entry at the point, the top of any overlays stacked
    // there.
    auto top = m_mounts.rend();
    for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
      if (it->mountPoint == entry.mountPoint) {
        top = it;
        break;
      }
    if (update) {
      if (top == m_mounts.rend() || top->fsType != entry.fsType) return EINVAL;
      // A medium that cannot be written stays read-only whatever the update asks.
      int flags = entry.flags;
      // The result is ignored: its only use is adding read-only for an unwritable medium; if the
      // node has gone, the asked flags stand.
      if (disc) (void)CheckDevice(*top, flags);
      // A failing remount returns before the record changes; an update never calls the observer.
      if (top->real)
        if (int err = RemountBeneath(m_host.Root(), top->mountPoint.substr(1), flags)) return err;
      top->flags = flags;
      return 0;
    }
    // An overlay goes over the mount it covers; anything else needs a free mount point.
    if (top != m_mounts.rend() && entry.fsType != kOverlayFSType) return EBUSY;
    // Example: "/dev/disk3s1" mounted at "/Volumes/A" makes a second disc mount of it anywhere
    // EBUSY; changer and overlay entries of that device are ignored.
    if (disc)
      for (const auto& m : m_mounts)
        if (m.device == entry.device && !IsChangerType(m.fsType)) return EBUSY;
    // Made with the table locked, so that no other mount can take the point meanwhile.
    if (disc && m_real) {
      bool block = false;
      if (int err = MountBlockDevice(entry, block)) return err;
      if (block)
        entry.real = entry.mountPoint != "/";
      else if (int err = MountContent(entry, content, entry.real))
        return err;
    }
    m_mounts.push_back(entry);
    observer = m_observer;
  }
  if (observer) observer(entry, true);
  return 0;
}

// Taken by value so the device can be replaced before recording. The busy check and the record are
// made under separate locks, so a race is settled after MountCommand.
int Kernel::MountChangerVolume(MountEntry entry, bool update, const std::string* record) {
  if (!record) return EINVAL;
  std::optional<MountEntry> top = TopMountAt(entry.mountPoint);
  if (update) {
    if (!top || top->fsType != kChangerFSType) return EINVAL;
    // An update changes the changer file system's volume only; the table entry keeps its old
    // flags.
    return m_host.changerFileSystem().MountCommand(*record, entry.mountPoint, entry.flags | kMntUpdate,
                                                   entry.ownerUid);
  }
  if (top) return EBUSY;
  // Not with the table locked: the volume's FUSE mount is made meanwhile.
  if (int err = m_host.changerFileSystem().MountCommand(*record, entry.mountPoint, entry.flags, entry.ownerUid))
    return err;
  // The volume is the changer's disk's: Disk Arbitration unmounts it by that device.
  if (std::optional<ChangerVolumeInfo> volume = m_host.changerFileSystem().Volume(entry.mountPoint))
    entry.device = volume->dev;
  bool taken = false;
  Observer observer;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& m : m_mounts) taken = taken || m.mountPoint == entry.mountPoint;
    if (!taken) {
      m_mounts.push_back(entry);
      observer = m_observer;
    }
  }
  if (taken) {
    // Something took the point while the volume was being mounted: the volume gives way.
    (void)m_host.changerFileSystem().Unmount(entry.mountPoint, kMntForce);
    return EBUSY;
  }
  if (observer) observer(entry, true);
  return 0;
}

// A changer volume is let go by the changer file system first; its EINVAL, meaning it held nothing
// there, still lets the table entry go, while any other error stops here.
int Kernel::Unmount(const std::string& mountPoint, int flags) {
  std::optional<std::string> point = NormaliseMacPath(mountPoint);
  if (!point) return EINVAL;
  if (std::optional<MountEntry> top = TopMountAt(*point); top && top->fsType == kChangerFSType)
    if (int err = m_host.changerFileSystem().Unmount(*point, flags); err && err != EINVAL) return err;
  MountEntry gone;
  Observer observer;
  {
    std::lock_guard lock(m_mutex);
    auto top = m_mounts.end();
    // The forward scan keeps the last match, the same entry TopMountAt returns.
    for (auto it = m_mounts.begin(); it != m_mounts.end(); ++it)
      if (it->mountPoint == *point) top = it;
    if (top == m_mounts.end()) return EINVAL;
    // The knob fires before any real unmount is tried.
    if (!(flags & kMntForce) && m_host.HostKnobFires(Knob::unmountBusy, "unmount(2) of " + top->mountPoint)) return EBUSY;
    if (top->real) {
      bool detached = false;
      int err = UnmountBeneath(m_host.Root(), top->mountPoint.substr(1), flags & kMntForce, &detached);
      // The bind mount already vanished: logged, and the stale record is still dropped.
      if (err == EINVAL) {
        m_host.Log("kernel: nothing was mounted at " + top->mountPoint + " any more");
      } else if (err) {
        // A busy mount without force is returned unlogged and keeps its record.
        if (err != EBUSY) m_host.Log("kernel: cannot unmount " + top->mountPoint + ": " + std::strerror(err));
        return err;
      }
      if (detached) m_host.Log("kernel: " + top->mountPoint + " was busy: detached");
    }
    gone = *top;
    m_mounts.erase(top);
    observer = m_observer;
  }
  if (observer) observer(gone, false);
  return 0;
}

std::vector<MountEntry> Kernel::Mounts() const {
  std::lock_guard lock(m_mutex);
  return m_mounts;
}

// In the order recorded, which is the order mounts were made.
std::vector<MountEntry> Kernel::MountsOfDevice(const std::string& device) const {
  std::lock_guard lock(m_mutex);
  std::vector<MountEntry> out;
  for (const auto& m : m_mounts)
    if (m.device == device) out.push_back(m);
  return out;
}

std::optional<MountEntry> Kernel::TopMountAt(const std::string& mountPoint) const {
  std::lock_guard lock(m_mutex);
  for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
    if (it->mountPoint == mountPoint) return *it;
  return std::nullopt;
}

std::vector<std::string> Kernel::FileSystemTypes() const {
  std::lock_guard lock(m_mutex);
  return m_types;
}

// A path that fails normalisation matches no row and ends with the same error. The extension's
// folder must be a plain directory of the root; a type already in the table returns true without a
// second row, keeping numbers stable.
bool Kernel::LoadExtension(const std::string& kextMacPath, std::string& o_error) {
  o_error.clear();
  std::optional<std::string> path = NormaliseMacPath(kextMacPath);
  for (const Extension& e : kExtensions) {
    if (!path || *path != e.macPath) continue;
    if (!IsPlainDirectory(m_host.Root(), e.macPath)) {
      o_error = "no kernel extension at " + kextMacPath;
      return false;
    }
    if (m_host.HostKnobFires(Knob::kextloadFails, "kextload " + kextMacPath)) {
      o_error = "the kernel refused " + kextMacPath;
      return false;
    }
    std::lock_guard lock(m_mutex);
    for (const auto& t : m_types)
      if (t == e.fsType) return true;
    m_types.push_back(e.fsType);
    return true;
  }
  o_error = "no kernel extension at " + kextMacPath;
  return false;
}

// Checks run in order: the disk must belong to a changer (ENOENT), have no recorded mount of
// "/dev/" plus the name (EBUSY), and survive the "newfs-fails" knob (EIO); RewriteMedium does the
// rest.
int Kernel::FormatMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                         std::string& o_error) {
  o_error.clear();
  ChangerHardware* changer = m_host.ChangerForDisk(bsdName);
  if (!changer) {
    o_error = "no disc medium /dev/" + bsdName;
    return ENOENT;
  }
  if (!MountsOfDevice("/dev/" + bsdName).empty()) {
    o_error = "/dev/" + bsdName + " is mounted";
    return EBUSY;
  }
  if (m_host.HostKnobFires(Knob::newfsFails, "format of /dev/" + bsdName)) {
    o_error = "cannot write to /dev/" + bsdName;
    return EIO;
  }
  return changer->RewriteMedium(bsdName, fileSystem, volumeName, o_error);
}

// Read by MountBlockDevice while Mount holds the same lock.
void Kernel::SetBlockMounter(BlockMounter mounter) {
  std::lock_guard lock(m_mutex);
  m_blockMounter = std::move(mounter);
}

void Kernel::AddFileSystemType(const std::string& type) {
  std::lock_guard lock(m_mutex);
  if (std::find(m_types.begin(), m_types.end(), type) == m_types.end()) m_types.push_back(type);
}

void Kernel::SetRealMounts(bool on) {
  std::lock_guard lock(m_mutex);
  m_real = on;
}

bool Kernel::RealMounts() const {
  std::lock_guard lock(m_mutex);
  return m_real;
}

// Walks backwards so mounts made later, which may sit inside earlier ones, go first. Every one is
// forced, so a busy mount is detached; an EINVAL means it had already gone, and any other failure
// is logged and keeps the entry.
void Kernel::UnmountAllReal() {
  std::vector<MountEntry> gone;
  Observer observer;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_mounts.end(); it != m_mounts.begin();) {
      --it;
      if (!it->real) continue;
      bool detached = false;
      int err = UnmountBeneath(m_host.Root(), it->mountPoint.substr(1), true, &detached);
      if (err && err != EINVAL) {
        m_host.Log("kernel: cannot unmount " + it->mountPoint + ": " + std::strerror(err));
        continue;
      }
      m_host.Log("kernel: " + std::string(detached ? "detached the busy mount at " : "unmounted ") + it->mountPoint);
      gone.push_back(*it);
      // erase returns the element after the one removed; the decrement at the loop top then
      // reaches the one before.
      it = m_mounts.erase(it);
    }
    observer = m_observer;
  }
  // Called once per dropped entry, latest first, after the lock is released.
  if (observer)
    for (const MountEntry& e : gone) observer(e, false);
}

void Kernel::SetObserver(Observer observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

}  // namespace simhost
