// The simulated "TChangerFS": one changer volume per initial mount, its entries (the device
// files in the changer's Root folder), the update commands the daemon sends through mount(2),
// and the kernel's side of the request protocol with the daemon's server port.
// Listing never talks to the daemon; opening an entry does. Requests to one volume go one at a
// time; every exchange has a time-out on the platform clock, so a daemon that never answers
// makes the operation fail, never hang. Thread-safe.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChangerFileSystemRecords.h"
#include "platform/ChangerFileSystemProtocol.h"

namespace simhost {

class Host;

// The private common attribute a changer volume answers in getattrlist.
inline constexpr uint32_t kChangerItemAttribute = 0x40000000;
inline constexpr uint32_t kChangerItemKindVolume = 1;
inline constexpr uint32_t kChangerItemKindDisc = 2;
inline constexpr uint32_t kChangerItemKindInsideDisc = 3;

// The parts of a device file name: volume name, 0x01, GUID (16 hex digits), storage element
// and device (4 each).
struct DeviceFileName {
  std::string volumeName;
  uint64_t guid = 0;
  uint16_t storageElement = 0;
  uint16_t device = 0;
};
[[nodiscard]] bool ParseDeviceFileName(const std::string& name, DeviceFileName& o_parts);

struct ChangerVolumeInfo {
  std::string mountPoint;  // Mac path
  uint64_t guid = 0;
  std::string serverEndpoint;
  uint64_t freeSpace = 0;
  uint64_t totalSpace = 0;
  std::string name;
  std::string source;  // Mac path of the changer's Root folder
  std::string dev;
  std::string icon;
  bool hasIcon = false;
};

struct ChangerEntryInfo {
  std::string name;
  int holds = 0;               // opens and explicit holds: the entry is busy while > 0
  std::string partitionMount;  // where the daemon mounted it; empty until opened
};

// The kernel's waits. The daemon may take up to its own mount time-outs (120 s for a disc to
// come online, 300 s for the mount to complete) before a poll answers ready.
struct ChangerFileSystemTiming {
  double replyTimeout = 30;    // for each send and each reply
  double pollInterval = 1;     // between status polls at most: a mount made meanwhile polls at once
  double openTimeout = 420;    // from the disc request to a ready answer
  double useInterval = 1;      // at most one use report per entry in this time
};

// What one open did, for simhostctl and tests: each exchange as a line, and the cookie.
struct OpenTrace {
  uint32_t cookie = platform::tcfs::kNoCookie;
  std::vector<std::string> steps;
};

// Follows the volumes as the kernel takes them: the FUSE layer that shows a volume as a real
// directory. Called with no lock of the changer file system held, so it may call back.
class ChangerVolumeListener {
 public:
  virtual ~ChangerVolumeListener() = default;
  // After an initial mount was recorded; an errno undoes it and fails the mount(2).
  virtual int VolumeMounted(const ChangerVolumeInfo& volume) = 0;
  // After the volume was forgotten.
  virtual void VolumeUnmounted(const std::string& mountPoint) = 0;
  // The entries or their names changed (rename, dispose, data update).
  virtual void EntriesChanged(const std::string& mountPoint) = 0;
  // The daemon takes an entry's partition back (secondary unmount, dispose): EBUSY while
  // something below the entry is open keeps it.
  virtual int EntryDetached(const std::string& mountPoint, const std::string& entry) = 0;
};

class ChangerFileSystem {
 public:
  explicit ChangerFileSystem(Host& host);
  ChangerFileSystem(const ChangerFileSystem&) = delete;
  ChangerFileSystem& operator=(const ChangerFileSystem&) = delete;

  void SetTiming(const ChangerFileSystemTiming& timing);
  // One listener at a time; null removes it. It must outlive its registration.
  void SetListener(ChangerVolumeListener* listener);

  // mount(2) of "TChangerFS" with the byte form of a command record (platform/ChangerFileSystemRecords.h):
  // Mount without MNT_UPDATE, Update with it. EINVAL (logged) for a malformed record.
  // `giver` is the user of the process that made the mount(2) call: a server port it names must
  // be one of that user's (EPERM otherwise).
  int MountCommand(const std::string& recordBytes, const std::string& mountPoint, int flags, uid_t giver = 0);
  // The initial mount at `mountPoint` (a Mac path the kernel checked): 0 or an errno. EINVAL for
  // another command or a record without a server endpoint, ENOENT when the source is not a
  // directory of the root (a link is not followed), EBUSY when a volume is there already.
  int Mount(const platform::tcfs::MountRecord& record, const std::string& mountPoint);
  // An update on a mounted volume (`flags` carry MNT_UPDATE): 0 or an errno.
  //   SecondaryUnmount: EBUSY while the entry is busy; else its partition is forgotten.
  //   DataUpdate: endpoint, sizes and name replaced (EINVAL for another GUID).
  //   MountPointNameUpdate: ENOENT for a name the volume does not know; EINVAL for another GUID
  //   or a new name that is not a device file name.
  //   DisposeGUIDFile: EBUSY while busy; else the entry's state is forgotten.
  //   NFSUpdate and SecondaryMount: EOPNOTSUPP. EINVAL when no volume is mounted there.
  int Update(const std::string& mountPoint, const platform::tcfs::MountRecord& record, int flags);
  // EINVAL when no volume is there; EBUSY while an entry is busy, unless MNT_FORCE. Exchanges of
  // the volume under way or waiting end at once (EIO).
  int Unmount(const std::string& mountPoint, int flags);
  // The host stops: every volume's exchanges end at once, as at an unmount; the volumes stay.
  void EndExchanges();
  // The kernel's mount table changed: an open waiting for its next status poll polls now, as
  // the daemon answers ready just after it has mounted the disc's partitions.
  void MountsChanged();

  std::optional<ChangerVolumeInfo> Volume(const std::string& mountPoint) const;
  std::vector<ChangerVolumeInfo> Volumes() const;

  // The volume's entries: the regular files of its source whose names are device file names,
  // sorted. Never talks to the daemon. False (o_error says why) when no volume is there or the
  // source cannot be read.
  [[nodiscard]] bool ListEntries(const std::string& mountPoint, std::vector<std::string>& o_names,
                                 std::string& o_error) const;
  std::optional<ChangerEntryInfo> Entry(const std::string& mountPoint, const std::string& name) const;

  // Keeps an entry busy (an open file below it, or simhostctl's hold); ENOENT for an unknown
  // entry. Release of an entry that is not held: EINVAL.
  int Hold(const std::string& mountPoint, const std::string& name);
  int Release(const std::string& mountPoint, const std::string& name);

  // ---- the request protocol; each returns 0 or an errno (EIO for a daemon that did not
  // answer in time or answered with a malformed or refused reply; ENOENT for an unknown volume
  // or entry; EINVAL for a name that is not a device file name).

  // 1000, then 1001 polls until ready, 1002, 1003. An entry already opened answers at once.
  int OpenEntry(const std::string& mountPoint, const std::string& name, std::string& o_partitionMount,
                OpenTrace* o_trace = nullptr);
  // 1004, at most once per useInterval per entry (a skipped report is 0).
  int ReportUse(const std::string& mountPoint, const std::string& name, bool* o_sent = nullptr);
  // Renames the device file in the source, then 1005.
  int RenameEntry(const std::string& mountPoint, const std::string& oldName, const std::string& newName);
  int PathForCNID(const std::string& mountPoint, uint32_t cnid, std::string& o_path);
  int LookupCNID(const std::string& mountPoint, const std::string& entry, uint32_t parentCNID,
                 const std::string& name, bool isNewEntry, uint32_t& o_itemCNID, uint32_t& o_parentCNID);
  int ReadDirCNIDs(const std::string& mountPoint, const std::string& entry, uint32_t parentCNID,
                   const std::vector<uint8_t>& dirents, std::vector<uint8_t>& o_dirents);
  int MoveItem(const std::string& mountPoint, uint32_t sourceParentCNID, uint32_t sourceItemCNID,
               const std::string& originalName, uint32_t targetParentCNID, const std::string& newName);
  int DeleteItem(const std::string& mountPoint, uint32_t itemCNID);
  int IsInDrive(const std::string& mountPoint, const std::string& name, bool& o_inDrive);

  // One exchange with the volume's server: the request as given (the byte-order and message-id
  // knobs apply), the reply checked against the routine's layout.
  int Exchange(const std::string& mountPoint, const platform::tcfs::Request& request,
               platform::tcfs::Reply& o_reply);

  // getattrlist of the private attribute for `macPath`: the answer bytes (length, kind, device
  // file name) for a volume root (kind 1), an entry (kind 2) or an item below one (kind 3);
  // EINVAL for a path outside every changer volume.
  int PrivateAttribute(const std::string& macPath, std::vector<uint8_t>& o_answer) const;

 private:
  struct EntryState {
    int holds = 0;
    std::string partitionMount;
    double lastUse = -1;
  };
  struct VolumeState {
    ChangerVolumeInfo info;
    std::map<std::string, EntryState> entries;
    // One request in flight per volume: set across each exchange (under m_mutex).
    bool exchanging = false;
    std::condition_variable turn;
    // Set when the volume is unmounted: exchanges under way and waiting give up at once, so
    // that nothing of a gone volume waits for the daemon.
    std::atomic<bool> gone{false};
  };

  std::shared_ptr<VolumeState> Find(const std::string& mountPoint) const;
  ChangerVolumeListener* Listener() const;
  int UpdateRecord(const std::string& mountPoint, const platform::tcfs::MountRecord& record, int flags);
  // Takes the volume's request lock for the one exchange.
  int ExchangeWith(VolumeState& volume, const platform::tcfs::Request& request, platform::tcfs::Reply& o_reply);
  uint64_t GUIDOf(const VolumeState& volume) const;
  // The volume and the parts of an entry that is a device file of its source: 0, ENOENT or EINVAL.
  int RequestFor(const std::string& mountPoint, const std::string& entry, std::shared_ptr<VolumeState>& o_volume,
                 DeviceFileName& o_parts);

  Host& m_host;
  mutable std::mutex m_mutex;  // guards m_volumes, every VolumeState's info and entries, m_timing, m_listener
  std::map<std::string, std::shared_ptr<VolumeState>> m_volumes;
  ChangerFileSystemTiming m_timing;
  ChangerVolumeListener* m_listener = nullptr;
  uint64_t m_mountsGeneration = 0;  // under m_mutex; counts MountsChanged calls
  std::condition_variable m_mountsChanged;
};

}  // namespace simhost
