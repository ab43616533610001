// One virtual changer: the driver family's services and properties, and the robot that acts on
// the request properties after its delay on the system clock.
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
#include "Registry.h"
#include "platform/ChangerDriverNames.h"
#include "platform/ThreadAnnotations.h"

namespace simhost {

class Host;

// Service and request property names of the driver family, as the host's code names them.
namespace prop {
inline constexpr const char* kGUID = k_GUIDProp;
inline constexpr const char* kElementAddressAssignments = k_elementAddressAssignmentsProp;
inline constexpr const char* kNumberOfStorageElements = k_numberOfStorageElemsProp;
inline constexpr const char* kNumberOfDataTransferElements = k_numberOfDataTransferElemsProp;
inline constexpr const char* kStorageElementInfo = k_storageElemInfoProp;
inline constexpr const char* kMediaInStorageElement = k_mediaInStorageElemProp;
inline constexpr const char* kPrimaryVolumeTag = k_primaryVolTagProp;
inline constexpr const char* kAlternateVolumeTag = k_alternateVolTagProp;
inline constexpr const char* kPrimaryVolumeSequence = k_primaryVolSeqProp;
inline constexpr const char* kAlternateVolumeSequence = k_alternateVolSeqProp;
inline constexpr const char* kStorageElementNumber = k_storageElemNumberProp;
inline constexpr const char* kDriveConfiguration = k_dataTransferElemConfigurationProp;
inline constexpr const char* kLoadedCount = k_loadedStorageElemCountProp;
inline constexpr const char* kCurrentMounted = k_currentMountedStorageElemsProp;
inline constexpr const char* kDVDFeatures = k_DVDFeaturesProp;
inline constexpr const char* kLastReleaseTime = k_lastReleaseTimeProp;
inline constexpr const char* kStorageElementAddress = k_storageElemAddressProp;
inline constexpr const char* kBSDName = k_BSDNameProp;
inline constexpr const char* kMountRequest = k_storageElemMountRequestProp;
inline constexpr const char* kForceEjectRequest = k_storageElemForceEjectRequestProp;
inline constexpr const char* kDisabledMountRequest = k_addDisabledMountStorageElemRequestProp;
inline constexpr const char* kMediaLoadRequest = k_mediaLoadRequestProp;
inline constexpr const char* kUnloadRequest = k_storageElemUnloadRequestProp;
inline constexpr const char* kSetVolumeTags = k_setStorageElemVolTagsRequestProp;
inline constexpr const char* kInstantiateMediaObject = k_instantiateMediaObjectRequestProp;
}  // namespace prop

namespace cls {
inline constexpr const char* kRobotics = k_changerRoboticsClass;
inline constexpr const char* kBlockSwitch = k_changerBlockSwitchClass;
inline constexpr const char* kDrive = k_changerDataTransferElemClass;
inline constexpr const char* kDiscServices = k_changerDiscServicesClass;
inline constexpr const char* kChangerMedia = k_changerMediaClass;
inline constexpr const char* kMedia = "IOMedia";
inline constexpr const char* kBSDClient = k_mediaBSDClientClass;
}  // namespace cls

// "Content Hint" of the changer's own media object, which only the changer file system claims.
inline constexpr const char* kChangerMediaContentHint = "TavrinChangerFileSystem";
// A property every medium of a changer's disc carries (true), so that the blank-disc file
// system's bundle can match changer discs whatever they hold.
inline constexpr const char* kChangerDiscProperty = "Changer Disc";
// "Content Hint" of a medium carrying `fileSystem` ("" when it carries none).
std::string ContentHintFor(const std::string& fileSystem);

// One media object (whole disc, partition, or the changer's own) with its /dev nodes.
struct MediumInfo {
  std::string bsdName;
  bool whole = false;
  int slice = 0;
  std::string mediaType;
  std::string fileSystem;
  std::string volumeName;
  bool writable = false;
  std::string content;
  ServiceId media = 0;
  ServiceId client = 0;
};

// The media of `disc` whose whole medium is `whole`: the whole disc first, then its partitions.
std::vector<MediumInfo> MediaOfDisc(const DiscSpec& disc, const std::string& whole);
// The IOMedia properties of `m`, one of `mediaCount` media of its disc.
CFRef<CFMutableDictionaryRef> MediumProperties(const MediumInfo& m, size_t mediaCount, bool removable);

// Lets another part of the host (Disk Arbitration) follow discs as they come and go. Called on
// the host's own threads with no changer lock held.
class DriverObserver {
 public:
  virtual ~DriverObserver() = default;
  // The disc's media objects and /dev nodes exist; whole disc first, then its partitions.
  virtual void DiscOnline(uint64_t guid, int storageElement, const std::vector<MediumInfo>& media) = 0;
  // They are gone (eject, unload, unplug).
  virtual void DiscOffline(uint64_t guid, int storageElement, const std::vector<MediumInfo>& media) = 0;
  virtual void ChangerMediaOnline(uint64_t guid, const MediumInfo& medium) = 0;
  virtual void ChangerMediaOffline(uint64_t guid, const MediumInfo& medium) = 0;
  // A disk of no changer (Host::PublishDisk): whole disk first, then its partitions. Observers
  // that follow only the changers' discs leave these alone.
  virtual void DiskOnline(const std::vector<MediumInfo>& /*media*/, bool /*ejectable*/) {}
  virtual void DiskOffline(const std::vector<MediumInfo>& /*media*/) {}
};

class Changer : public ServiceOwner {
 public:
  Changer(Host& host, ChangerSpec spec);
  ~Changer() override;

  uint64_t Guid() const { return m_guid; }
  [[nodiscard]] bool IsPlugged() const;
  // Arm moves scheduled since the changer was added (a listing of its volume must make none).
  uint64_t Moves() const;
  // Publishes the changer's services (drives late when "drive-delay" says so).
  void Plug();
  // Terminates every service of the changer; discs in drives go back to their slots.
  void Unplug();
  void ReplugAfter(double seconds);

  int SetProperty(ServiceId service, const std::string& key, CFTypeRef value) override;
  bool InterestReleaseFails(ServiceId service) override;

  // Puts a disc in through the door: into `slot`, or the first empty slot. During a load it
  // counts towards the discs the load waits for. Its content is copied into the root afresh
  // (Host::PrepareDiscContent); a copy that fails leaves the slot empty.
  [[nodiscard]] bool Insert(std::optional<int> slot, const DiscSpec& disc, int& o_slot, std::string& o_error);
  // Takes a disc out of its slot (not while it is in a drive).
  [[nodiscard]] bool Remove(int slot, std::string& o_error);
  // Ends a load in progress ("load ends" on the changer's panel).
  [[nodiscard]] bool EndLoad(std::string& o_error);
  // Ends a load whose requester went away; its request reads as aborted.
  void AbortLoad();
  [[nodiscard]] bool IsRoboticsService(ServiceId service) const;
  [[nodiscard]] bool SetKnob(std::optional<int> slot, const std::string& name, CFTypeRef value, std::string& o_error);
  void SendMessage(uint32_t type, uint64_t argument);
  // Eject of a whole disc through its device (Disk Arbitration or the eject ioctl).
  int EjectDisc(int storageElement);

  // A formatter's rewrite of the disc medium `bsdName` (in a drive): its file system, volume
  // name and writability change and it holds no files any more, in its /dev nodes, its IOMedia
  // and the slot's disc, so later loads show it too. The disc's content copy in the root is
  // emptied; the description's content directories are never touched. 0, ENOENT (no such
  // medium), EROFS (the medium cannot be written), EINVAL (a whole disc that holds partitions)
  // or EIO (its copy cannot be emptied); o_error says why.
  int RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                    std::string& o_error);

  // A new volume name for the disc medium `bsdName` (in a drive), as a file system's own label
  // changes: in its /dev nodes and the slot's disc, so later probes and loads show it. 0 or
  // ENOENT (no such medium); o_error says why.
  int RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error);

  // Everything a person or a test may want to see, as a property list.
  CFRef<CFDictionaryRef> Describe() const;
  // The storage element whose disc has `bsdName` as whole disc or partition; -1 when none.
  int StorageElementForDisk(const std::string& bsdName, bool* o_whole) const;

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
