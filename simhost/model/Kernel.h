// The simulated kernel's file-system side: the mount table and the table of file-system types.
// Ordinary types are built in; the two changer types exist once their extension is loaded.
// Every mount is recorded here; when the host may mount, a disc file system's mount is also real:
// the disc's content (kept inside the root) bind-mounted at the mount point.
// Thread-safe; no call blocks.
#pragma once
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/BSD.h"

namespace simhost {

class Host;

// mount(2) flags the host understands (Mac values).
inline constexpr int kMntRdOnly = bsd::MNT_RDONLY;
inline constexpr int kMntNoSuid = bsd::MNT_NOSUID;
inline constexpr int kMntNoDev = bsd::MNT_NODEV;
inline constexpr int kMntUpdate = bsd::MNT_UPDATE;
inline constexpr int kMntForce = bsd::MNT_FORCE;

// The changer types, registered by their kernel extensions.
inline constexpr const char* kChangerFSType = "TChangerFS";
inline constexpr const char* kOverlayFSType = "TCOverlayFS";

struct MountEntry {
  std::string mountPoint;  // Mac path, e.g. "/Volumes/Archive"
  std::string device;      // "/dev/disk3s1", or what the type's record names
  std::string fsType;      // "hfs", "cd9660", "udf", "msdos", "TChangerFS", "TCOverlayFS"
  int flags = 0;
  int ownerPid = 0;        // the process that made the mount
  uid_t ownerUid = 0;      // and its user
  bool real = false;       // the disc's content is bind-mounted there
};

class Kernel {
 public:
  explicit Kernel(Host& host);
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // mount(2): 0 or an errno. The mount point is an absolute Mac path ("." and ".." are
  // resolved by name, never above "/"); it must be a directory of the root reached through no
  // link: ENOENT otherwise. ENODEV for an unknown type, EBUSY when something is mounted there
  // already (unless kMntUpdate, which needs an existing mount of the same type: EINVAL).
  // Disc file systems (every type but the changer's two) also need their device: ENOENT for a
  // "/dev/<bsd>" without a node, EINVAL when its medium carries another file system, EBUSY
  // when it is mounted elsewhere; a medium that is not writable is mounted read-only. Knobs:
  // "mount-eio" (EIO for a disc file system), "overlay-refused" (EPERM for TCOverlayFS).
  // The recorded entry carries the normalised mount point and the flags in effect.
  // With real mounts on, a disc file system whose medium has content is bind-mounted (read-only
  // unless the flags in effect allow writing; nosuid, nodev as asked); the errno of a bind mount
  // that fails is the result and nothing is recorded. An update remounts it with its new flags.
  // "TCOverlayFS" is recorded only. "TChangerFS" needs `changerRecord`, the byte form of a
  // command record (EINVAL without): the changer file system takes it (ChangerFileSystem::
  // MountCommand), an initial mount on a free mount point, an update (kMntUpdate) on the
  // changer volume mounted there; only an initial mount that it accepts is recorded.
  int Mount(const MountEntry& entry, const std::string* changerRecord = nullptr);
  // unmount(2) of the topmost mount at `mountPoint`: 0 or an errno (EINVAL when nothing is
  // mounted there). Knob "unmount-busy": EBUSY unless `flags` has kMntForce. A real mount in use
  // gives EBUSY, or with kMntForce is detached and goes once its last user has gone. A changer
  // volume is let go by the changer file system first (EBUSY while an entry is held).
  int Unmount(const std::string& mountPoint, int flags);

  // mount(2) of a real block device (a changer's drive) at the host path `hostMountPoint`, with
  // the Mac flags in effect: 0 or an errno. The host for real hardware sets it; without one, such
  // a medium cannot be mounted for real (ENODEV).
  using BlockMounter = std::function<int(const std::string& device, const std::string& type,
                                         const std::string& hostMountPoint, int macFlags)>;
  void SetBlockMounter(BlockMounter mounter);
  // Adds a disc file-system type to the table (a type already there changes nothing).
  void AddFileSystemType(const std::string& type);

  // Whether disc mounts are real; the host decides once, before anything is mounted.
  void SetRealMounts(bool on);
  bool RealMounts() const;
  // Undoes every real mount (detached when busy), latest first, and drops their records; each is
  // logged. For the host's shutdown.
  void UnmountAllReal();

  std::vector<MountEntry> Mounts() const;
  // Mounts of `device` ("/dev/disk3s1"), in the order they were made.
  std::vector<MountEntry> MountsOfDevice(const std::string& device) const;
  std::optional<MountEntry> TopMountAt(const std::string& mountPoint) const;

  // The file-system type table, in type-number order; a type's number is its index.
  std::vector<std::string> FileSystemTypes() const;
  // Registers the type an extension at `kextMacPath` provides (again: nothing changes). False
  // (o_error says why) for an extension the kernel does not know, one whose folder is not in the
  // root, and under the "kextload-fails" knob.
  [[nodiscard]] bool LoadExtension(const std::string& kextMacPath, std::string& o_error);

  // What a formatter does to the medium `bsdName`: its file system becomes `fileSystem`
  // ("hfs", "ufs", "msdos"), its volume name `volumeName`, it becomes writable and holds no
  // files. 0 or an errno, with o_error saying why: ENOENT for no such disc medium, EBUSY while
  // it is mounted, EROFS for a medium that cannot be written, EIO under "newfs-fails" (the
  // medium is left as it was), EINVAL for a whole disc that holds partitions.
  int FormatMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                   std::string& o_error);

  // Called after every mount and unmount that succeeded, with no kernel lock held.
  using Observer = std::function<void(const MountEntry& entry, bool mounted)>;
  void SetObserver(Observer observer);

 private:
  // The disc checks of Mount; fills the flags the mount gets and, when asked, the host path of
  // the medium's content ("" for none).
  int CheckDevice(const MountEntry& entry, int& io_flags, std::string* o_content = nullptr) const;
  // Bind-mounts `content` at the entry's mount point. 0 or an errno; `o_real` tells whether
  // anything was mounted (nothing for a medium without content inside the root).
  int MountContent(const MountEntry& entry, const std::string& content, bool& o_real) const;
  // Mounts the real block device behind the entry's medium, when its hardware has one; o_handled
  // says whether it had (else the content is the host's copy).
  int MountBlockDevice(const MountEntry& entry, bool& o_handled) const;
  // Mount's part for "TChangerFS": the record goes to the changer file system.
  int MountChangerVolume(MountEntry entry, bool update, const std::string* record);

  Host& m_host;
  mutable std::mutex m_mutex;
  std::vector<MountEntry> m_mounts;
  std::vector<std::string> m_types;
  Observer m_observer;
  BlockMounter m_blockMounter;
  bool m_real = false;
};

// "/a/./b/../c/" -> "/a/c"; nullopt for a path that is empty or relative.
std::optional<std::string> NormaliseMacPath(const std::string& path);

}  // namespace simhost
