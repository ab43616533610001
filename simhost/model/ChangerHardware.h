// What the shared host asks of a changer's hardware, whatever plays it: the virtual changer
// (Changer.h) or a real one behind another implementation. The hardware publishes the driver
// family's services and properties in the host's registry, acts on their set requests, and tells
// the host's observers (Disk Arbitration) as its discs come and go; the registry, Disk
// Arbitration, kernel, clock and server stay the host's, one for all its changers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ChangerDescription.h"
#include "Registry.h"
#include "platform/ChangerDriverNames.h"

namespace simhost {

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
class Host;
// The changer's own media object below its robotics service, with its /dev nodes, made but not
// yet published.
MediumInfo CreateChangerMedia(Host& host, uint64_t guid, ServiceId robotics);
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

class ChangerHardware : public ServiceOwner {
 public:
  ~ChangerHardware() override = default;

  virtual uint64_t Guid() const = 0;
  [[nodiscard]] virtual bool IsPlugged() const = 0;
  // Arm moves made since the changer was attached (a listing of its volume must make none).
  virtual uint64_t Moves() const = 0;
  // Publishes the changer's services.
  virtual void Plug() = 0;
  // Terminates every service of the changer; discs in drives go back to their slots.
  virtual void Unplug() = 0;
  // Plugs it in again after `seconds` on the host's clock, unless it was plugged meanwhile.
  virtual void ReplugAfter(double seconds) = 0;
  // An interest message on the robotics service, as the driver sends one.
  virtual void SendMessage(uint32_t type, uint64_t argument) = 0;
  [[nodiscard]] virtual bool IsRoboticsService(ServiceId service) const = 0;
  // Ends a load whose requester went away; its request reads as aborted.
  virtual void AbortLoad() = 0;
  // Eject of a whole disc through its device (Disk Arbitration or the eject ioctl).
  virtual int EjectDisc(int storageElement) = 0;
  // A formatter's rewrite of the disc medium `bsdName` (in a drive). 0 or an errno; o_error
  // says why.
  virtual int RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                            std::string& o_error) = 0;
  // A new volume name for the disc medium `bsdName` (in a drive). 0 or ENOENT.
  virtual int RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error) = 0;
  // Everything a person or a test may want to see, as a property list.
  virtual CFRef<CFDictionaryRef> Describe() const = 0;
  // The storage element whose disc has `bsdName` as whole disc or partition; -1 when none.
  virtual int StorageElementForDisk(const std::string& bsdName, bool* o_whole) const = 0;
  // The real block device behind the disc medium `bsdName` and the type mount(2) takes for it,
  // for hardware whose drives are real ("" when the medium has no node of its own); false when
  // the medium is not such hardware's (its content is the host's copy). Asked of the hardware, never read from a /dev node someone could have written.
  [[nodiscard]] virtual bool BlockDeviceFor(const std::string& /*bsdName*/, std::string& /*o_device*/,
                                            std::string& /*o_type*/) const {
    return false;
  }

  // What a person does at the changer's door and panel, and its fault knobs. Hardware that
  // cannot be told so refuses, saying why.
  [[nodiscard]] virtual bool Insert(std::optional<int> slot, const DiscSpec& disc, int& o_slot, std::string& o_error);
  [[nodiscard]] virtual bool Remove(int slot, std::string& o_error);
  [[nodiscard]] virtual bool EndLoad(std::string& o_error);
  [[nodiscard]] virtual bool SetKnob(std::optional<int> slot, const std::string& name, CFTypeRef value,
                                     std::string& o_error);

 protected:
  // "changer <GUID> cannot <what>: <why this hardware cannot>"
  bool Refuse(const std::string& what, std::string& o_error) const;
};

}  // namespace simhost
