// The virtual changer: hardware played in software. It publishes the driver family's services
// and properties, and its robot acts on the request properties after its delay on the system
// clock; slots, discs and faults come from its description (ChangerDescription.h).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChangerDescription.h"
#include "ChangerHardware.h"
#include "platform/ThreadAnnotations.h"

namespace simhost {

class Host;

class Changer : public ChangerHardware {
 public:
  Changer(Host& host, ChangerSpec spec);
  ~Changer() override;

  uint64_t Guid() const override { return m_guid; }
  [[nodiscard]] bool IsPlugged() const override;
  // Arm moves scheduled since the changer was added (a listing of its volume must make none).
  uint64_t Moves() const override;
  // Publishes the changer's services (drives late when "drive-delay" says so).
  void Plug() override;
  // Terminates every service of the changer; discs in drives go back to their slots.
  void Unplug() override;
  void ReplugAfter(double seconds) override;

  int SetProperty(ServiceId service, const std::string& key, CFTypeRef value) override;
  bool InterestReleaseFails(ServiceId service) override;

  // Puts a disc in through the door: into `slot`, or the first empty slot. During a load it
  // counts towards the discs the load waits for. Its content is copied into the root afresh
  // (Host::PrepareDiscContent); a copy that fails leaves the slot empty.
  [[nodiscard]] bool Insert(std::optional<int> slot, const DiscSpec& disc, int& o_slot, std::string& o_error) override;
  // Takes a disc out of its slot (not while it is in a drive).
  [[nodiscard]] bool Remove(int slot, std::string& o_error) override;
  // Ends a load in progress ("load ends" on the changer's panel).
  [[nodiscard]] bool EndLoad(std::string& o_error) override;
  // Ends a load whose requester went away; its request reads as aborted.
  void AbortLoad() override;
  [[nodiscard]] bool IsRoboticsService(ServiceId service) const override;
  [[nodiscard]] bool SetKnob(std::optional<int> slot, const std::string& name, CFTypeRef value, std::string& o_error) override;
  void SendMessage(uint32_t type, uint64_t argument) override;
  // Eject of a whole disc through its device (Disk Arbitration or the eject ioctl).
  int EjectDisc(int storageElement) override;

  // A formatter's rewrite of the disc medium `bsdName` (in a drive): its file system, volume
  // name and writability change and it holds no files any more, in its /dev nodes, its IOMedia
  // and the slot's disc, so later loads show it too. The disc's content copy in the root is
  // emptied; the description's content directories are never touched. 0, ENOENT (no such
  // medium), EROFS (the medium cannot be written), EINVAL (a whole disc that holds partitions)
  // or EIO (its copy cannot be emptied); o_error says why.
  int RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                    std::string& o_error) override;

  // A new volume name for the disc medium `bsdName` (in a drive), as a file system's own label
  // changes: in its /dev nodes and the slot's disc, so later probes and loads show it. 0 or
  // ENOENT (no such medium); o_error says why.
  int RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error) override;

  // Everything a person or a test may want to see, as a property list.
  CFRef<CFDictionaryRef> Describe() const override;
  // The storage element whose disc has `bsdName` as whole disc or partition; -1 when none.
  int StorageElementForDisk(const std::string& bsdName, bool* o_whole) const override;

 private:
  struct Slot {
    bool full = false;
    DiscSpec disc;
    std::string primaryTag, alternateTag;
    int16_t primarySequence = 0, alternateSequence = 0;
    KnobSet knobs;
    int drive = -1;
  };
  struct Drive {
    DriveSpec spec;
    int storageElement = -1;
    ServiceId service = 0;
  };
  struct OnlineDisc {
    ServiceId services = 0;
    ServiceId duplicate = 0;
    ServiceId extraClient = 0;
    int diskNumber = -1;
    std::vector<MediumInfo> media;
    int32_t releaseTime = 0;
    bool settled = false;
    bool releaseHeld = false;  // "hold-release-time" has been reported for this disc
    uint64_t token = 0;
  };
  using Deferred = std::vector<std::function<void()>>;

  // The *Locked members, and SlotKnob, run with m_mutex held.
  [[nodiscard]] bool SlotKnob(int slot, Knob knob) const REQUIRES(m_mutex);
  // SlotKnob where the knob changes an answer to `request` (slot -1: the whole changer's knob);
  // when it does, the host's log names it.
  [[nodiscard]] bool SlotKnobFires(int slot, Knob knob, const std::string& request) const REQUIRES(m_mutex);
  void KnobFiredLocked(Knob knob, int slot, const std::string& request) const REQUIRES(m_mutex);
  // A property left out or mistyped is reported once per service while the knob holds: the
  // changer republishes its properties at every change.
  void ReportShapingLocked(Knob knob, ServiceId service, const std::string& key, int slot, bool shaped)
      REQUIRES(m_mutex);
  [[nodiscard]] bool RefusedLocked(const std::string& request, int slot) const REQUIRES(m_mutex);
  double RobotDelayLocked() const REQUIRES(m_mutex);
  double ScheduleRobotLocked(std::function<void()> action) REQUIRES(m_mutex);
  void SyncLocked() REQUIRES(m_mutex);
  // Keeps what the slots hold in the root (kStateDir) whenever it changed, so that the next
  // start of the host finds the changer as it was left.
  void SaveStateLocked() REQUIRES(m_mutex);
  void PutLocked(ServiceId service, const std::string& key, CFTypeRef value, int slot) REQUIRES(m_mutex);
  CFRef<CFDictionaryRef> SlotEntryLocked(int slot) const REQUIRES(m_mutex);
  void PublishDriveLocked(int index) REQUIRES(m_mutex);
  void PublishDuplicateBlockSwitchLocked() REQUIRES(m_mutex);
  void BringOnlineLocked(int slot, Deferred& deferred) REQUIRES(m_mutex);
  void TakeOfflineLocked(int slot, Deferred& deferred) REQUIRES(m_mutex);
  void UnloadLocked(int slot, Deferred& deferred) REQUIRES(m_mutex);
  void FreeDriveLocked(int slot) REQUIRES(m_mutex);
  void PublishChangerMediaLocked(Deferred& deferred) REQUIRES(m_mutex);
  void ClearSlotLocked(int slot) REQUIRES(m_mutex);
  // The slot disc's partition that `m` shows (slice 0: the whole disc), made when `make` says so.
  PartitionSpec* SlotPartitionLocked(Slot& slot, const MediumInfo& m, bool make) REQUIRES(m_mutex);
  [[nodiscard]] bool LoadActiveLocked() const REQUIRES(m_mutex) { return m_loadActive; }

  int MountRequest(CFTypeRef value);
  int ForceEjectRequest(CFTypeRef value);
  int DisabledMountRequest(CFTypeRef value);
  int LoadRequest(CFTypeRef value);
  int UnloadRequest(CFTypeRef value);
  int SetTagsRequest(CFTypeRef value);
  int InstantiateRequest(CFTypeRef value);
  // A storage element from a request value; -1 when it is not one of this changer's.
  int StorageElementFrom(CFTypeRef value) const REQUIRES(m_mutex);

  Host& m_host;
  const uint64_t m_guid;
  // Guards the changer's state below; the registry and the scheduler are called with it held,
  // never the reverse, so it is taken before their locks.
  mutable platform::Mutex m_mutex;
  std::condition_variable m_loadCv;
  KnobSet m_knobs GUARDED_BY(m_mutex);
  std::set<std::pair<ServiceId, std::string>> m_shapedProperties GUARDED_BY(m_mutex);
  std::vector<Slot> m_slots GUARDED_BY(m_mutex);
  std::vector<Drive> m_drives GUARDED_BY(m_mutex);
  std::vector<int> m_currentMounted GUARDED_BY(m_mutex);
  std::vector<int> m_disabledMounts GUARDED_BY(m_mutex);
  std::map<int, OnlineDisc> m_online GUARDED_BY(m_mutex);
  std::vector<MediumInfo> m_changerMedia GUARDED_BY(m_mutex);
  bool m_changerMediaPending GUARDED_BY(m_mutex) = false;
  bool m_plugged GUARDED_BY(m_mutex) = false;
  uint64_t m_generation GUARDED_BY(m_mutex) = 0;  // bumped on unplug: actions scheduled before then are dropped
  // Bumped by a mount request of 0xFFFF ("mount nothing"): loads asked for before it are dropped.
  uint64_t m_mountEpoch GUARDED_BY(m_mutex) = 0;
  uint64_t m_nextToken GUARDED_BY(m_mutex) = 1;
  double m_robotFreeAt GUARDED_BY(m_mutex) = 0;
  uint64_t m_moves GUARDED_BY(m_mutex) = 0;
  ServiceId m_robotics GUARDED_BY(m_mutex) = 0;
  ServiceId m_blockSwitch GUARDED_BY(m_mutex) = 0;
  ServiceId m_duplicateBlockSwitch GUARDED_BY(m_mutex) = 0;
  bool m_loadActive GUARDED_BY(m_mutex) = false;
  int m_loadRemaining GUARDED_BY(m_mutex) = 0;
  bool m_loadAborted GUARDED_BY(m_mutex) = false;
  std::string m_savedState GUARDED_BY(m_mutex);  // as last written
  bool m_stateUnwritable GUARDED_BY(m_mutex) = false;  // logged once until a write succeeds
};

}  // namespace simhost
