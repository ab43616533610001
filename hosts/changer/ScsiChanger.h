// A SCSI medium changer as the host's changer hardware: its identity and inventory, read through
// the changer layer, published as the driver family's services and properties, and volume tags
// written with SEND VOLUME TAG (kept by the host alone where the changer does not take it).
// A mount request moves the slot's disc into a free drive, waits for the drive's medium and
// publishes what libblkid finds on it; an eject takes it offline, unmounts it, ejects it and moves
// it back. A format runs the system's mkfs program for the type on the medium's block device and
// publishes what libblkid then finds. The robot's work runs on a thread of its own, one move at a
// time; the rest of the host is answered meanwhile from the element status last read, and a move's
// result is applied once it completes. Between jobs the robot's thread looks at the drives: a disc
// taken out of a drive by hand (or one the drive no longer reports, as after a unit attention)
// goes offline, and a medium that appears in a drive holding a slot's disc is published. Discs go
// out and come in through the changer's import/export element (mail slot); a changer without one
// refuses those requests (unsupported), each logged. The changer itself is looked at now and then:
// a door opened and closed, or a disc put into the mail slot by hand, is read again and published.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BlockProbe.h"
#include "ChangerHardware.h"
#include "DriveAccess.h"
#include "MediumChanger.h"

namespace simhost {
class Host;
}

namespace changerhost {

// The name Disk Arbitration and the file-system bundles use for a probed Linux type: the Mac
// name where the system has one ("iso9660" is "cd9660"), the Linux name for the Linux file
// systems a disc may carry, "" for anything this host does not mount.
std::string FileSystemName(const std::string& probedType);

// Makes the host's kernel mount the real block devices of changers' discs with mount(2), and know
// the Linux file systems they may carry.
void EnableBlockMounts(simhost::Host& host);
// What those mounts are, for the host's first line.
inline constexpr const char* kBlockMountsAre = "mount(2) of the drives' block devices (read-only unless the disc is writable)";

struct MoveTiming {
  double readySeconds = 120;   // a drive spinning a disc up and reading its table of contents
  double pollSeconds = 0.5;    // between looks at a drive that is not ready yet
  // Between looks at every drive for a medium changed by hand (as often as the kernel polls
  // removable media); 0: no looks.
  double watchSeconds = 2;
  double changerLookSeconds = 10;  // between looks at the changer itself (0: never)
};

class ScsiChanger final : public simhost::ChangerHardware {
 public:
  // Opens the changer behind `transport` (which must outlive the object): waits for it, identifies
  // it and reads its inventory. Null with o_error when that fails. Attach it with
  // Host::AttachChanger to publish it.
  // `drives` (which must outlive the object too) puts discs online; without, mount requests are
  // refused.
  static std::unique_ptr<ScsiChanger> Open(simhost::Host& host, scsi::Transport& transport, std::string& o_error,
                                           scsi::RetryPolicy retry = {}, DriveAccess* drives = nullptr,
                                           MoveTiming timing = {});
  ~ScsiChanger() override;

  uint64_t Guid() const override { return m_guid; }
  bool IsPlugged() const override;
  uint64_t Moves() const override;
  void Plug() override;
  void Unplug() override;
  void ReplugAfter(double seconds) override;
  void SendMessage(uint32_t type, uint64_t argument) override;
  bool IsRoboticsService(simhost::ServiceId service) const override;
  void AbortLoad() override {}
  int EjectDisc(int storageElement) override;
  int RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                    std::string& o_error) override;
  int RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error) override;
  CFRef<CFDictionaryRef> Describe() const override;
  int StorageElementForDisk(const std::string& bsdName, bool* o_whole) const override;
  bool BlockDeviceFor(const std::string& bsdName, std::string& o_device, std::string& o_type) const override;
  int SetProperty(simhost::ServiceId service, const std::string& key, CFTypeRef value) override;

  // The changer's identifier of each drive (DVCID; "" where it gives none), by drive.
  std::vector<std::string> DriveIdentifiers() const;
  // Gives the changer its drives once they are known from its identifiers: before it is attached.
  void UseDrives(DriveAccess* drives);

  // Waits until the robot has nothing left to do (tests).
  void WaitIdle();

 private:
  ScsiChanger(simhost::Host& host, scsi::Transport& transport, scsi::RetryPolicy retry, DriveAccess* drives,
              MoveTiming timing);
  using Deferred = std::vector<std::function<void()>>;
  struct OnlineDisc {
    int drive = -1;
    std::string device;  // the drive's block device
    int diskNumber = -1;
    simhost::ServiceId services = 0;
    std::vector<simhost::MediumInfo> media;
    // By medium: its real block device and the type mount(2) takes ("" where it is not mounted).
    std::vector<std::pair<std::string, std::string>> blocks;
    int32_t releaseTime = 0;
  };
  void Post(std::function<void()> job);
  void RobotLoop();
  // The robot's jobs.
  void Load(int slot, uint64_t epoch);
  void WatchDrives();
  // Probes the ready `device` of `drive` and publishes it as `slot`'s disc.
  void Publish(int slot, int drive, const std::string& device);
  // Unmounts, forcibly, whatever is still mounted from the slot's media that went offline; each
  // logged with `when`.
  void UnmountLeaving(int slot, const std::string& when);
  void Return(int slot);
  int MountRequest(CFTypeRef value);
  int Eject(int slot);
  int InstantiateRequest(CFTypeRef value);
  int UnloadRequest(CFTypeRef value);
  int LoadRequest(CFTypeRef value);
  void Unload(int slot);
  // Looks at the changer (unit attention, a changed inventory) and takes in what a person put
  // into its import/export elements: on a change, or up to `most` discs when asked (a load).
  void LookAtChanger(int most);
  void ScheduleChangerLook();
  // Moves the discs a person put into the import/export elements into empty slots; true when any
  // came in. m_robotMutex held, m_mutex not.
  bool Import(int most);
  // The drive holding the disc of storage element `slot` (its source); -1 when it is in no drive.
  int DriveOfSlotLocked(int slot) const;
  // The element that holds the slot's disc: the slot, or the drive it went into.
  const scsi::ElementState* DiscOfSlotLocked(int slot) const;
  void BringOnlineLocked(int slot, int drive, const std::string& device, const std::optional<block::Disc>& disc,
                         Deferred& deferred);
  void TakeOfflineLocked(int slot, Deferred& deferred);
  // Tags the host keeps override the changer's: alternate ones always (the changer is never sent
  // them), primary ones where the changer does not take SEND VOLUME TAG.
  struct Tags {
    std::optional<std::string> primary, alternate;
    int16_t primarySequence = 0, alternateSequence = 0;
  };
  void Log(const std::string& text) const;
  // The driver's properties from the changer's model; m_mutex held.
  void SyncLocked();
  int SetTags(CFTypeRef value);
  // Writes a primary tag the host kept while the robot was busy; m_robotMutex free.
  void SendTag(size_t slot, const std::string& tag);

  static constexpr size_t kMaxTag = 32;

  simhost::Host& m_host;
  DriveAccess* m_access;  // set before any request comes
  const MoveTiming m_timing;
  // The changer's commands: a move holds it for as long as the robot takes. Taken before m_mutex.
  std::mutex m_robotMutex;
  scsi::MediumChanger m_changer;  // used with m_robotMutex held
  mutable std::mutex m_mutex;
  // What the changer last reported, for everything that must not wait for the robot.
  scsi::ChangerModel m_model;
  scsi::ElementAssignment m_assignment;
  scsi::ChangerIdentity m_identity;
  int m_loading = -1;  // the slot whose disc the robot is moving into a drive
  // By drive: its ready device at the last look ("" for none); empty before the first look. The
  // robot's thread alone uses it.
  std::vector<std::string> m_seen;
  uint64_t m_guid = 0;
  std::vector<Tags> m_tags;  // by slot: what the host keeps beside the changer's own primary tags
  bool m_plugged = false;
  simhost::ServiceId m_robotics = 0, m_blockSwitch = 0;
  std::vector<simhost::ServiceId> m_drives;
  std::map<int, OnlineDisc> m_online;  // by slot
  std::map<int, std::vector<std::string>> m_leaving;  // by slot: media gone offline, for their return
  std::vector<simhost::MediumInfo> m_changerMedia;
  uint64_t m_epoch = 0;  // bumped by "mount nothing": loads asked for before it are dropped
  uint64_t m_moves = 0;
  // Import/export elements that hold a disc this host put out: it waits there for a person, not
  // to come back in.
  std::vector<std::optional<std::string>> m_exported;  // by element: the tag of the disc put out

  // The host's scheduler reaches the changer through this; cleared before the changer goes.
  struct WatchToken {
    std::mutex mutex;
    ScsiChanger* owner = nullptr;
  };
  std::shared_ptr<WatchToken> m_watch = std::make_shared<WatchToken>();
  bool m_lookQueued = false;  // with m_queueMutex

  std::mutex m_queueMutex;
  std::condition_variable m_queueCv;
  std::deque<std::function<void()>> m_queue;
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_robot;  // last: started once everything above exists
};

}  // namespace changerhost
