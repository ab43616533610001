// The simulated kernel's file-system side: the mount table and the table of file-system types.
// Ordinary types are built in; the two changer types exist once their extension is loaded.
// Mounts are recorded here whatever else makes them real (bind mounts, FUSE) later.
// Thread-safe; no call blocks.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

class Host;

// mount(2) flags the host understands (Mac values).
inline constexpr int kMntRdOnly = 0x1;
inline constexpr int kMntNoSuid = 0x8;
inline constexpr int kMntNoDev = 0x10;
inline constexpr int kMntUpdate = 0x10000;
inline constexpr int kMntForce = 0x80000;

struct MountEntry {
  std::string mountPoint;  // Mac path, e.g. "/Volumes/Archive"
  std::string device;      // "/dev/disk3s1", or what the type's record names
  std::string fsType;      // "hfs", "cd9660", "udf", "msdos", "TChangerFS", "TCOverlayFS"
  int flags = 0;
  int ownerPid = 0;        // the process that made the mount
};

class Kernel {
 public:
  explicit Kernel(Host& host);
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // mount(2): 0 or an errno. ENOENT when the mount point is not a directory of the root,
  // ENODEV for an unknown type, EBUSY when something is mounted there already (unless
  // kMntUpdate, which needs an existing mount of the same type).
  int Mount(const MountEntry& entry);
  // unmount(2) of the topmost mount at `mountPoint`: 0 or an errno (EINVAL when nothing is
  // mounted there).
  int Unmount(const std::string& mountPoint, int flags);

  std::vector<MountEntry> Mounts() const;
  // Mounts of `device` ("/dev/disk3s1"), in the order they were made.
  std::vector<MountEntry> MountsOfDevice(const std::string& device) const;
  std::optional<MountEntry> TopMountAt(const std::string& mountPoint) const;

  // The file-system type table, in type-number order; a type's number is its index.
  std::vector<std::string> FileSystemTypes() const;
  // Registers the type an extension at `kextMacPath` provides. False (o_error says why) for an
  // extension the kernel does not know.
  [[nodiscard]] bool LoadExtension(const std::string& kextMacPath, std::string& o_error);

  // Called after every mount and unmount that succeeded, with no kernel lock held.
  using Observer = std::function<void(const MountEntry& entry, bool mounted)>;
  void SetObserver(Observer observer);

 private:
  Host& m_host;
  mutable std::mutex m_mutex;
  std::vector<MountEntry> m_mounts;
  std::vector<std::string> m_types;
  Observer m_observer;
};

}  // namespace simhost
