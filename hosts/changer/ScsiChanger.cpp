/*
 * Publishes a SCSI medium changer in the simulated host's registry and carries out its moves. A
 * robot thread runs posted jobs one at a time and also runs WatchDrives every watchSeconds, while
 * scheduler timers post periodic LookAtChanger jobs. m_robotMutex serialises use of the changer
 * layer, m_mutex guards the cached model, tags, online discs and registry ids, and m_queueMutex
 * guards the queue; where two are held, m_robotMutex is taken before m_mutex. A load runs
 * MountRequest, Load, Publish, BringOnlineLocked; an eject runs Eject, TakeOfflineLocked, Return,
 * UnmountLeaving, the drive's Eject, ReturnDrive. Observer calls gathered in a Deferred list under
 * m_mutex run only after it is released.
 */
#include "ScsiChanger.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "BlockMount.h"
#include "Format.h"
#include "CFUtil.h"
#include "Host.h"
#include "RealMounts.h"
#include "platform/Clock.h"

namespace changerhost {

using simhost::ServiceId;
namespace cf = simhost::cf;
namespace prop = simhost::prop;
namespace cls = simhost::cls;

namespace {

// Runs each callback in order and empties the list. Callers run it after releasing m_mutex, so
// observers can call back into the changer.
void RunDeferred(std::vector<std::function<void()>>& deferred) {
  for (auto& f : deferred) f();
  deferred.clear();
}

// Whether the block device refuses writes (a pressed disc, a loop device attached read-only).
// Anything that cannot be asked counts as read-only.
bool ReadOnlyDevice(const std::string& device) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
  // for a medium. readOnly starts at 1, so a failed open or ioctl counts as read-only.
  simhost::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int readOnly = 1;
  if (!fd || ::ioctl(fd.get(), BLKROGET, &readOnly) != 0) return true;
  return readOnly != 0;
}

}  // namespace

// Registers the Linux file system types and installs a mounter that mounts read-write only when
// kMntRdOnly is absent from the flags. A failure is logged and reported to the kernel as EIO.
void EnableBlockMounts(simhost::Host& host) {
  for (const char* type : {"ext2", "ext3", "ext4", "erofs", "squashfs"}) host.kernel().AddFileSystemType(type);
  host.kernel().SetBlockMounter([&host](const std::string& device, const std::string& type,
                                        const std::string& hostMountPoint, int macFlags) {
    bool readOnly = true;
    std::string error;
    if (!block::MountFileSystem(device, type, hostMountPoint, !(macFlags & simhost::kMntRdOnly), readOnly, error)) {
      host.Log("kernel: " + error);
      return EIO;
    }
    return 0;
  });
}

// Maps a probed Linux type to the name the host publishes; for example, "iso9660" becomes
// "cd9660". An unknown or empty type gives "", which callers treat as no file system this host
// mounts.
std::string FileSystemName(const std::string& probedType) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"iso9660", "cd9660"}, {"udf", "udf"},   {"vfat", "msdos"},   {"hfsplus", "hfs"},        {"ext2", "ext2"},
      {"ext3", "ext3"},      {"ext4", "ext4"}, {"erofs", "erofs"}, {"squashfs", "squashfs"},
  };
  for (const auto& [linuxName, name] : kNames)
    if (probedType == linuxName) return name;
  return "";
}

ScsiChanger::ScsiChanger(simhost::Host& host, scsi::Transport& transport, scsi::RetryPolicy retry, DriveAccess* drives,
                         MoveTiming timing)
    : m_host(host),
      m_access(drives),
      m_timing(timing),
      m_changer(transport, [&host](const std::string& line) { host.Log(line); }, retry) {
  // The robot thread starts before Open reads anything. It only waits until a job is posted or,
  // with watching on, until the first watch time comes.
  m_robot = std::thread([this] { RobotLoop(); });
}

// owner is cleared first, under the token's mutex, so a scheduled look that fires later finds null
// and posts nothing. Only then is the queue stopped and the thread joined. A job already running
// finishes first, and Unplug runs once no job can run.
ScsiChanger::~ScsiChanger() {
  {
    std::lock_guard lock(m_watch->mutex);
    m_watch->owner = nullptr;
  }
  {
    std::lock_guard lock(m_queueMutex);
    m_stop = true;
    m_queue.clear();
  }
  m_queueCv.notify_all();
  m_robot.join();
  Unplug();
}

void ScsiChanger::Post(std::function<void()> job) {
  {
    std::lock_guard lock(m_queueMutex);
    // Once the queue is stopped, jobs are dropped without running.
    if (m_stop) return;
    m_queue.push_back(std::move(job));
  }
  // notify_all is used because WaitIdle waits on the same condition variable as the robot.
  m_queueCv.notify_all();
}

// Holds m_queueMutex except while a job runs. Queued jobs take priority over the watch: with
// watchSeconds 2, WatchDrives runs once the queue is empty and at least 2 s have passed since the
// last watch, and the next one is due 2 s after that. A steady queue postpones it.
void ScsiChanger::RobotLoop() {
  std::unique_lock lock(m_queueMutex);
  const bool watch = m_timing.watchSeconds > 0;
  double nextLook = platform::clock::Now() + m_timing.watchSeconds;
  for (;;) {
    auto ready = [this] { return m_stop || !m_queue.empty(); };
    if (watch)
      (void)platform::clock::WaitUntil(m_queueCv, lock, nextLook, ready);
    else
      m_queueCv.wait(lock, ready);
    if (m_stop) return;
    std::function<void()> job;
    if (!m_queue.empty()) {
      job = std::move(m_queue.front());
      m_queue.pop_front();
    } else if (platform::clock::Now() >= nextLook) {
      nextLook = platform::clock::Now() + m_timing.watchSeconds;
      job = [this] { WatchDrives(); };
    } else {
      // A wake before the next watch time with nothing queued goes back to waiting.
      continue;
    }
    // m_busy lets WaitIdle tell an empty queue with a job still running apart from real idleness.
    m_busy = true;
    lock.unlock();
    job();
    lock.lock();
    m_busy = false;
    // This wakes WaitIdle callers once the job has finished.
    m_queueCv.notify_all();
  }
}

// Gives one DVCID per drive, in the model's drive order, which is the order MapDrives expects.
std::vector<std::string> ScsiChanger::DriveIdentifiers() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> ids;
  for (const scsi::ElementState& drive : m_model.drives) ids.push_back(drive.deviceId);
  return ids;
}

void ScsiChanger::UseDrives(DriveAccess* drives) {
  std::lock_guard lock(m_mutex);
  m_access = drives;
}

// Returns once the queue is empty and no job runs, or once the queue has stopped. A scheduler
// timer may post new jobs after it returns.
void ScsiChanger::WaitIdle() {
  std::unique_lock lock(m_queueMutex);
  m_queueCv.wait(lock, [this] { return m_stop || (m_queue.empty() && !m_busy); });
}

uint64_t ScsiChanger::Moves() const {
  std::lock_guard lock(m_mutex);
  return m_moves;
}

// The object is built first, so the robot thread is already running. The changer is then opened
// under both locks, and the identity, element addresses and inventory are copied in, with m_tags
// and m_exported sized to the slots and import/export elements. On failure the null return
// destroys the changer. owner is set only on success, which is what lets periodic looks post jobs.
std::unique_ptr<ScsiChanger> ScsiChanger::Open(simhost::Host& host, scsi::Transport& transport, std::string& o_error,
                                               scsi::RetryPolicy retry, DriveAccess* drives, MoveTiming timing) {
  std::unique_ptr<ScsiChanger> changer(new ScsiChanger(host, transport, retry, drives, timing));
  std::lock_guard robot(changer->m_robotMutex);
  std::lock_guard lock(changer->m_mutex);
  if (!changer->m_changer.Open(o_error)) return nullptr;
  changer->m_identity = changer->m_changer.Identity();
  changer->m_assignment = changer->m_changer.Assignment();
  changer->m_model = changer->m_changer.Model();
  changer->m_guid = changer->m_identity.guid;
  changer->m_tags.resize(changer->m_model.slots.size());
  changer->m_exported.resize(changer->m_model.importExports.size());
  changer->m_watch->owner = changer.get();
  changer->ScheduleChangerLook();
  return changer;
}

void ScsiChanger::Log(const std::string& text) const { m_host.Log("changer " + simhost::FormatGUID(m_guid) + ": " + text); }

bool ScsiChanger::IsPlugged() const {
  std::lock_guard lock(m_mutex);
  return m_plugged;
}

// Does nothing when already plugged. The drive services, one per model drive, are created and
// given their properties by SyncLocked before anything is published.
void ScsiChanger::Plug() {
  std::lock_guard lock(m_mutex);
  if (m_plugged) return;
  simhost::Registry& reg = m_host.registry();
  m_plugged = true;
  m_robotics = reg.Create(cls::kRobotics, reg.Root(), nullptr, this);
  m_blockSwitch = reg.Create(cls::kBlockSwitch, m_robotics, nullptr, this);
  m_drives.clear();
  for (size_t i = 0; i < m_model.drives.size(); ++i)
    m_drives.push_back(reg.Create(cls::kDrive, m_robotics, nullptr, this));
  SyncLocked();
  reg.Publish(m_blockSwitch);
  for (ServiceId drive : m_drives) reg.Publish(drive);
  // The robotics service last: whoever reacts to it finds the rest already there.
  reg.Publish(m_robotics);
  m_host.Log("changer " + simhost::FormatGUID(m_guid) + " plugged in");
}

// Each TakeOfflineLocked call erases its slot from m_online, so the while loop ends once every
// disc is offline. The robotics service is terminated and the observers notified only after
// m_mutex is released.
void ScsiChanger::Unplug() {
  ServiceId robotics = 0;
  Deferred deferred;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
    while (!m_online.empty()) TakeOfflineLocked(m_online.begin()->first, deferred);
    for (const simhost::MediumInfo& m : m_changerMedia) {
      m_host.RemoveDevNodes(m.bsdName);
      int n = 0;
      // A name such as "disk4" frees disk number 4. A name of any other form frees nothing.
      if (std::sscanf(m.bsdName.c_str(), "disk%d", &n) == 1) m_host.FreeDiskNumber(n);
      deferred.push_back([this, m] {
        for (simhost::DriverObserver* o : m_host.Observers()) o->ChangerMediaOffline(m_guid, m);
      });
    }
    m_changerMedia.clear();
    // Names still waiting for UnmountLeaving are forgotten here.
    m_leaving.clear();
    m_plugged = false;
    // The id is read and zeroed together, so IsRoboticsService and SendMessage see the changer as
    // gone from this point on.
    robotics = std::exchange(m_robotics, 0);
    m_blockSwitch = 0;
    m_drives.clear();
  }
  m_host.registry().Terminate(robotics);
  RunDeferred(deferred);
  m_host.Log("changer " + simhost::FormatGUID(m_guid) + " unplugged");
}

void ScsiChanger::ReplugAfter(double seconds) {
  // On the robot's thread: the scheduler's must not wait for a move.
  m_host.scheduler().After(seconds, [this] {
    Post([this] {
      {
        std::lock_guard robot(m_robotMutex);
        std::lock_guard lock(m_mutex);
        if (m_plugged) return;
        // What changed while it was away: read the inventory again before publishing it.
        std::string error;
        if (!m_changer.Refresh(error)) return;
        m_model = m_changer.Model();
      }
      Plug();
    });
  });
}

void ScsiChanger::SendMessage(uint32_t type, uint64_t argument) {
  std::lock_guard lock(m_mutex);
  if (m_plugged) m_host.registry().SendMessage(m_robotics, type, argument);
}

bool ScsiChanger::IsRoboticsService(ServiceId service) const {
  std::lock_guard lock(m_mutex);
  // A service id of 0 never matches, since m_robotics is 0 while the changer is unplugged.
  return service != 0 && service == m_robotics;
}

int ScsiChanger::EjectDisc(int storageElement) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return simhost::kSimNoDevice;
  }
  return Eject(storageElement);
}

// Finds the medium by its BSD name among the online discs. A whole-disc medium can be written only
// when the disc has no partitions. The node to format is the drive's device for the whole disc, or
// the partition's own node. m_robotMutex is held until the end, so no move can take the disc away
// meanwhile.
int ScsiChanger::RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                               std::string& o_error) {
  // The disc stays in its drive while it is written.
  std::lock_guard robot(m_robotMutex);
  int slot = -1;
  std::string node;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [se, disc] : m_online)
      for (size_t i = 0; i < disc.media.size() && slot < 0; ++i) {
        const simhost::MediumInfo& m = disc.media[i];
        if (m.bsdName != bsdName) continue;
        if (!m.writable) {
          o_error = "/dev/" + bsdName + " cannot be written";
          return EROFS;
        }
        if (m.whole && disc.media.size() > 1) {
          o_error = "/dev/" + bsdName + " holds partitions";
          return EINVAL;
        }
        slot = se;
        node = m.whole ? disc.device : disc.blocks[i].first;
      }
  }
  // This covers both no matching medium and a medium with no block node.
  if (slot < 0 || node.empty()) {
    o_error = "no disc medium /dev/" + bsdName;
    return ENOENT;
  }
  std::string program;
  size_t longest = 0;
  // An unknown file system is refused before the volume name is checked or anything is written.
  if (!block::FormatterFor(fileSystem, program, longest)) {
    o_error = "this host makes no \"" + fileSystem + "\" file system";
    return EOPNOTSUPP;
  }
  if (!block::ValidVolumeName(fileSystem, volumeName, o_error)) return EINVAL;
  if (!block::MakeFileSystem(node, fileSystem, volumeName, o_error)) {
    Log("storage element " + std::to_string(slot) + ": " + o_error);
    return EIO;
  }
  // What is on it now is what the probe finds, not what was asked for.
  block::Disc probed;
  std::string probeError;
  std::string type, label;
  // If the probe fails, type and label stay "", so the medium is published with no file system.
  // The call still returns 0, because the format itself succeeded.
  if (block::ProbeDisc(node, probed, probeError)) {
    for (const block::Volume& v : probed.volumes)
      if (v.partition == 0) {
        type = v.type;
        label = v.label;
      }
  } else {
    Log("storage element " + std::to_string(slot) + ": " + probeError);
  }
  // m_mutex is taken again because the disc may have gone offline during the format, through an
  // eject or a drive watch. In that case ENOENT comes back even though the format was done.
  std::lock_guard lock(m_mutex);
  auto online = m_online.find(slot);
  if (online == m_online.end()) {
    o_error = "no disc medium /dev/" + bsdName;
    return ENOENT;
  }
  OnlineDisc& disc = online->second;
  for (size_t i = 0; i < disc.media.size(); ++i) {
    simhost::MediumInfo& m = disc.media[i];
    if (m.bsdName != bsdName) continue;
    std::string name = FileSystemName(type);
    m.fileSystem = name;
    m.volumeName = label;
    // The type is recorded only when the host has a name for it, the same rule BringOnlineLocked
    // applies.
    disc.blocks[i] = {node, name.empty() ? "" : type};
    (void)m_host.WriteDevNodes(m, m_guid, slot);
    CFRef<CFStringRef> hint = cf::Str(simhost::ContentHintFor(name));
    for (const char* key : {"Content Hint", "Content"}) m_host.registry().SetValue(m.media, key, hint.get());
    Log("storage element " + std::to_string(slot) + ": /dev/" + bsdName + " formatted with " + program + " (" +
        (name.empty() ? "no file system found" : name + " \"" + label + "\"") + ")");
  }
  return 0;
}

// Every call fails with ENOENT, whatever the medium and whatever the new name.
int ScsiChanger::RenameMedium(const std::string& bsdName, const std::string&, std::string& o_error) {
  o_error = "no disc medium /dev/" + bsdName;
  return ENOENT;
}

// Rebuilds every published property from m_model, m_tags and m_online. Callers hold m_mutex. Does
// nothing while unplugged.
void ScsiChanger::SyncLocked() {
  if (!m_plugged) return;
  simhost::Registry& reg = m_host.registry();
  const scsi::ChangerModel& model = m_model;
  auto guid = cf::Int64(static_cast<int64_t>(m_guid));
  auto assignments = cf::Dict();
  cf::Set(assignments.get(), prop::kNumberOfStorageElements, cf::Int16(static_cast<int16_t>(model.slots.size())).get());
  cf::Set(assignments.get(), prop::kNumberOfDataTransferElements, cf::Int16(static_cast<int16_t>(model.drives.size())).get());
  auto info = cf::Array();
  int loaded = 0;
  for (size_t i = 0; i < model.slots.size(); ++i) {
    // A disc in a drive is still its slot's: the changer reports it at the drive.
    const scsi::ElementState* disc = DiscOfSlotLocked(static_cast<int>(i));
    bool full = disc != nullptr;
    const Tags& tags = m_tags[i];
    loaded += full;
    // Exactly these five keys: the daemon compares entries with its own by deep equality.
    auto entry = cf::Dict();
    cf::Set(entry.get(), prop::kMediaInStorageElement, cf::Bool(full));
    // A tag the host keeps in m_tags overrides the changer's tag. The volume sequences come only
    // from the host.
    cf::Set(entry.get(), prop::kPrimaryVolumeTag, full ? tags.primary.value_or(disc->primaryTag) : std::string());
    cf::Set(entry.get(), prop::kAlternateVolumeTag, full ? tags.alternate.value_or(disc->alternateTag) : std::string());
    cf::Set(entry.get(), prop::kPrimaryVolumeSequence, cf::Int16(full ? tags.primarySequence : 0).get());
    cf::Set(entry.get(), prop::kAlternateVolumeSequence, cf::Int16(full ? tags.alternateSequence : 0).get());
    cf::Append(info.get(), entry.get());
  }
  auto configuration = cf::Array();
  for (const scsi::ElementState& drive : model.drives) {
    int slot = -1;
    // Each drive's entry is the slot index of its source address, or -1. For example, with
    // firstStorage 100, a full drive whose source is 103 gives 3. An empty drive, a drive with no
    // source, or a source outside the storage range gives -1.
    if (drive.full && drive.source && model.slots.size() > 0) {
      uint16_t first = m_assignment.firstStorage;
      if (*drive.source >= first && *drive.source - first < static_cast<int>(model.slots.size())) slot = *drive.source - first;
    }
    cf::Append(configuration.get(), cf::Int16(static_cast<int16_t>(slot)).get());
  }
  auto mounted = cf::Array();
  for (const auto& [slot, disc] : m_online) cf::Append(mounted.get(), cf::Int16(static_cast<int16_t>(slot)).get());
  reg.SetValue(m_robotics, prop::kGUID, guid.get());
  reg.SetValue(m_robotics, prop::kElementAddressAssignments, assignments.get());
  reg.SetValue(m_robotics, prop::kStorageElementInfo, info.get());
  reg.SetValue(m_robotics, prop::kDriveConfiguration, configuration.get());
  // loaded counts slots whose disc is anywhere, including discs sitting in a drive.
  reg.SetValue(m_robotics, prop::kLoadedCount, cf::Int16(static_cast<int16_t>(loaded)).get());
  reg.SetValue(m_blockSwitch, prop::kGUID, guid.get());
  reg.SetValue(m_blockSwitch, prop::kCurrentMounted, mounted.get());
  for (ServiceId drive : m_drives) {
    reg.SetValue(drive, prop::kGUID, guid.get());
    reg.SetValue(drive, prop::kDVDFeatures, cf::Int32(0).get());
  }
  for (const simhost::MediumInfo& m : m_changerMedia) reg.SetValue(m.media, prop::kGUID, guid.get());
  for (const auto& [slot, disc] : m_online) {
    reg.SetValue(disc.services, prop::kGUID, guid.get());
    reg.SetValue(disc.services, prop::kStorageElementAddress, cf::Int16(static_cast<int16_t>(slot)).get());
    reg.SetValue(disc.services, prop::kLastReleaseTime, cf::Int32(disc.releaseTime).get());
  }
}

// Returns the first full drive whose source address equals the slot's address. A drive with no
// reported source matches no slot. An out-of-range slot gives -1.
int ScsiChanger::DriveOfSlotLocked(int slot) const {
  const scsi::ChangerModel& model = m_model;
  if (slot < 0 || static_cast<size_t>(slot) >= model.slots.size()) return -1;
  uint16_t address = model.slots[static_cast<size_t>(slot)].address;
  for (size_t i = 0; i < model.drives.size(); ++i)
    if (model.drives[i].full && model.drives[i].source == address) return static_cast<int>(i);
  return -1;
}

// Returns the slot's own element when it is full, otherwise the element of the drive holding its
// disc. The pointer points into m_model, so it is valid only under m_mutex and until m_model is
// next replaced.
const scsi::ElementState* ScsiChanger::DiscOfSlotLocked(int slot) const {
  const scsi::ChangerModel& model = m_model;
  if (slot < 0 || static_cast<size_t>(slot) >= model.slots.size()) return nullptr;
  if (model.slots[static_cast<size_t>(slot)].full) return &model.slots[static_cast<size_t>(slot)];
  int drive = DriveOfSlotLocked(slot);
  return drive < 0 ? nullptr : &model.drives[static_cast<size_t>(drive)];
}

// Only the plugged check and the service ids are read under m_mutex. The handlers run without it
// because they take their own locks. The block switch keys are handled only when there is drive
// access; otherwise they end in the unsupported log line.
int ScsiChanger::SetProperty(ServiceId service, const std::string& key, CFTypeRef value) {
  bool onRobotics = false, onBlockSwitch = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return simhost::kSimNoDevice;
    onRobotics = service == m_robotics;
    onBlockSwitch = service == m_blockSwitch;
  }
  if (onRobotics && key == prop::kSetVolumeTags) return SetTags(value);
  if (m_access && onBlockSwitch) {
    if (key == prop::kMountRequest) return MountRequest(value);
    if (key == prop::kForceEjectRequest) {
      auto n = cf::ToInt(value);
      // The clamp keeps large values from wrapping into a valid index: 2^32 + 1 becomes INT32_MAX,
      // not 1, and fails Eject's range check. Negative values become -1, which also fails.
      return n ? Eject(static_cast<int>(std::clamp<int64_t>(*n, -1, INT32_MAX))) : simhost::kSimBadArgument;
    }
    // Nothing is mounted without a request here: the record is all there is to keep.
    if (key == prop::kDisabledMountRequest) return cf::ToInt(value) ? simhost::kSimSuccess : simhost::kSimBadArgument;
  }
  if (onRobotics && key == prop::kInstantiateMediaObject) return InstantiateRequest(value);
  if (onRobotics && key == prop::kUnloadRequest) return UnloadRequest(value);
  if (onRobotics && key == prop::kMediaLoadRequest) return LoadRequest(value);
  Log("\"" + key + "\" is not taken by this changer's host yet");
  return simhost::kSimUnsupported;
}

// ---------------------------------------------------------------- moves

int ScsiChanger::MountRequest(CFTypeRef value) {
  std::lock_guard lock(m_mutex);
  auto n = cf::ToInt(value);
  if (!n) return simhost::kSimBadArgument;
  // The reset bumps m_epoch. A Load already queued still carries the old epoch and drops itself
  // when it runs.
  if (*n == 0xFFFF || *n == -1) {
    // The daemon's reset at start: a load a killed daemon asked for must not reach a drive.
    ++m_epoch;
    return simhost::kSimSuccess;
  }
  if (*n < 0 || *n >= static_cast<int64_t>(m_model.slots.size())) return simhost::kSimBadArgument;
  int slot = static_cast<int>(*n);
  // A slot whose disc is nowhere gets kSimNoMedia. A disc already in a drive still gets a Load,
  // which then skips the move.
  if (!DiscOfSlotLocked(slot)) return simhost::kSimNoMedia;
  uint64_t epoch = m_epoch;
  // The epoch is captured when the request is made, not when the load runs.
  Post([this, slot, epoch] { Load(slot, epoch); });
  return simhost::kSimSuccess;
}

int ScsiChanger::Eject(int slot) {
  Deferred deferred;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return simhost::kSimNoDevice;
    if (slot < 0 || slot >= static_cast<int>(m_model.slots.size())) return simhost::kSimBadArgument;
    // A disc on its way into a drive is taken back once it is there.
    if (DriveOfSlotLocked(slot) < 0 && !m_online.count(slot) && m_loading != slot) return simhost::kSimSuccess;
    // Offline at once, as the caller expects; the robot takes it back in its turn.
    TakeOfflineLocked(slot, deferred);
    SyncLocked();
    // Post takes only m_queueMutex, so it can be called while m_mutex is held.
    Post([this, slot] { Return(slot); });
  }
  RunDeferred(deferred);
  return simhost::kSimSuccess;
}

// ---------------------------------------------------------------- the mail slot and the door

int ScsiChanger::UnloadRequest(CFTypeRef value) {
  auto n = cf::ToInt(value);
  if (!n) return simhost::kSimBadArgument;
  int slot = -1;
  bool inDrive = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return simhost::kSimNoDevice;
    if (*n < 0 || *n >= static_cast<int64_t>(m_model.slots.size())) return simhost::kSimBadArgument;
    slot = static_cast<int>(*n);
    const std::string element = "storage element " + std::to_string(slot);
    if (m_model.importExports.empty()) {
      Log("\"" + std::string(prop::kUnloadRequest) + "\" for " + element +
          " refused: the changer has no import/export element to put it out through");
      return simhost::kSimUnsupported;
    }
    if (!DiscOfSlotLocked(slot)) return simhost::kSimNoMedia;
    // inDrive also counts a slot whose load is in progress.
    inDrive = DriveOfSlotLocked(slot) >= 0 || m_online.count(slot) != 0 || m_loading == slot;
    if (inDrive && !m_access) {
      Log("\"" + std::string(prop::kUnloadRequest) + "\" for " + element +
          " refused: its disc is in a drive this host cannot reach");
      return simhost::kSimUnsupported;
    }
  }
  // A disc in a drive goes back to its slot first, in the robot's order.
  if (inDrive) {
    // Eject posts a Return before Unload is posted below, so the robot brings the disc back to its
    // slot before exporting it.
    int kr = Eject(slot);
    if (kr != simhost::kSimSuccess) return kr;
  }
  Post([this, slot] { Unload(slot); });
  return simhost::kSimSuccess;
}

// Runs on the robot thread. The disc must be in its own slot, and it goes to the first
// import/export element that is neither full nor reporting an exception.
void ScsiChanger::Unload(int slot) {
  const std::string element = "storage element " + std::to_string(slot);
  std::lock_guard robot(m_robotMutex);
  int to = -1;
  std::string tag;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
    if (!m_model.slots[static_cast<size_t>(slot)].full) {
      Log(element + " is not taken out: its disc is not in its slot");
      return;
    }
    for (size_t i = 0; i < m_model.importExports.size() && to < 0; ++i)
      if (!m_model.importExports[i].full && !m_model.importExports[i].exception) to = static_cast<int>(i);
    if (to < 0) {
      Log(element + " is not taken out: no import/export element is free");
      return;
    }
    tag = m_model.slots[static_cast<size_t>(slot)].primaryTag;
  }
  std::string error;
  // The move runs without m_mutex, so getters and requests do not wait on the robot.
  bool moved = m_changer.ExportSlot(slot, to, error);
  std::lock_guard lock(m_mutex);
  ++m_moves;
  // Failed or not, the inventory is what the changer reports now.
  m_model = m_changer.Model();
  if (moved) {
    // m_exported records the tag that was put out, so Import does not take the same disc back
    // while it is still in the mail slot. The slot's host tags are cleared because its disc is
    // gone.
    m_exported[static_cast<size_t>(to)] = tag;
    m_tags[static_cast<size_t>(slot)] = Tags{};
    Log(element + " was put out into import/export element " + std::to_string(to));
  }
  SyncLocked();
  // The message is sent whether or not the move succeeded, since the inventory was read again
  // either way.
  if (m_plugged) m_host.registry().SendMessage(m_robotics, simhost::kMessageStorageElementsChanged, 0);
}

int ScsiChanger::LoadRequest(CFTypeRef value) {
  auto n = cf::ToInt(value);
  if (!n || *n < 0) return simhost::kSimBadArgument;
  std::lock_guard lock(m_mutex);
  if (!m_plugged) return simhost::kSimNoDevice;
  if (m_model.importExports.empty()) {
    Log("\"" + std::string(prop::kMediaLoadRequest) +
        "\" refused: the changer has no import/export element; discs put in through its door are found when it is "
        "closed");
    return simhost::kSimUnsupported;
  }
  // A count of 0 succeeds with nothing posted. Larger counts are capped at INT_MAX below.
  if (*n == 0) return simhost::kSimSuccess;  // nothing is waited for: there is no load to end
  int most = static_cast<int>(std::min<int64_t>(*n, INT_MAX));
  Log("load of up to " + std::to_string(most) + " discs through the import/export elements");
  Post([this, most] { LookAtChanger(most); });
  return simhost::kSimSuccess;
}

// Re-arms itself every changerLookSeconds through the shared token, and the chain stops once the
// destructor has cleared owner. m_lookQueued keeps at most one periodic look in the queue, and
// LookAtChanger(0) clears it when it starts.
void ScsiChanger::ScheduleChangerLook() {
  if (m_timing.changerLookSeconds <= 0) return;
  std::shared_ptr<WatchToken> token = m_watch;
  m_host.scheduler().After(m_timing.changerLookSeconds, [token] {
    std::lock_guard lock(token->mutex);
    ScsiChanger* self = token->owner;
    if (self == nullptr) return;
    bool queued = false;
    {
      std::lock_guard queue(self->m_queueMutex);
      queued = std::exchange(self->m_lookQueued, true);
    }
    // A robot busy with a long move has one look waiting at most.
    if (!queued) self->Post([self] { self->LookAtChanger(0); });
    self->ScheduleChangerLook();
  });
}

void ScsiChanger::LookAtChanger(int most) {
  // most is 0 for a periodic look and positive for a load request. The flag is cleared before the
  // work, so a look that comes due during this one is queued again.
  if (most == 0) {
    std::lock_guard queue(m_queueMutex);
    m_lookQueued = false;
  }
  std::lock_guard robot(m_robotMutex);
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
  }
  bool changed = false;
  std::string error;
  if (!m_changer.CheckReady(changed, error)) return;  // the layer logged it, once
  // When the changer reports no change, a load request still forces a full refresh and compares
  // the models. A person may have added discs without the changer reporting it.
  if (most > 0 && !changed) {
    // Asked to load: what a person put in since the last report is read now.
    scsi::ChangerModel before = m_changer.Model();
    if (!m_changer.Refresh(error)) return;
    changed = !(before == m_changer.Model());
  }
  {
    std::lock_guard lock(m_mutex);
    m_model = m_changer.Model();
    // A mail slot a person emptied takes the next disc that comes by.
    for (size_t i = 0; i < m_exported.size() && i < m_model.importExports.size(); ++i)
      if (!m_model.importExports[i].full) m_exported[i].reset();
    if (changed) Log("the changer's elements changed behind the host: its inventory is published again");
  }
  // A disc put into the mail slot by hand comes in once the changer tells of it (its door closed).
  bool imported = (changed || most > 0) && Import(most > 0 ? most : INT_MAX);
  if (changed || imported) {
    std::lock_guard lock(m_mutex);
    SyncLocked();
    if (m_plugged) m_host.registry().SendMessage(m_robotics, simhost::kMessageStorageElementsChanged, 0);
  }
}

// Takes the first import/export element that is full, not in exception, and not holding the disc
// this host put out (same primary tag). That disc goes into the first slot that is empty, not in
// exception, and not owned by a disc in a drive. This repeats until most discs are in, a source or
// a slot runs out, or a move fails. For example, with most 2 and three discs waiting, two are
// moved and the third stays.
bool ScsiChanger::Import(int most) {
  bool any = false;
  while (most > 0) {
    int from = -1, slot = -1;
    {
      std::lock_guard lock(m_mutex);
      for (size_t i = 0; i < m_model.importExports.size() && from < 0; ++i) {
        const scsi::ElementState& e = m_model.importExports[i];
        if (e.full && !e.exception && !(i < m_exported.size() && m_exported[i] == e.primaryTag))
          from = static_cast<int>(i);
      }
      if (from < 0) break;
      // A slot whose disc is in a drive is empty at the changer, yet taken.
      for (size_t j = 0; j < m_model.slots.size() && slot < 0; ++j)
        if (!m_model.slots[j].full && !m_model.slots[j].exception && DriveOfSlotLocked(static_cast<int>(j)) < 0)
          slot = static_cast<int>(j);
      if (slot < 0) {
        Log("the disc in import/export element " + std::to_string(from) + " stays there: no storage element is free");
        break;
      }
    }
    std::string error;
    // The caller holds m_robotMutex. m_mutex is not held across the move.
    bool moved = m_changer.ImportInto(from, slot, error);
    std::lock_guard lock(m_mutex);
    ++m_moves;
    m_model = m_changer.Model();
    if (!moved) break;  // logged; the model was read again
    // A disc newly taken in starts with no host-kept tags.
    m_tags[static_cast<size_t>(slot)] = Tags{};
    Log("the disc in import/export element " + std::to_string(from) + " was taken into storage element " +
        std::to_string(slot));
    any = true;
    --most;
  }
  return any;
}

void ScsiChanger::Load(int slot, uint64_t epoch) {
  const std::string element = "storage element " + std::to_string(slot);
  int drive = -1;
  bool move = false;
  {
    std::lock_guard lock(m_mutex);
    // A slot already online is not loaded again.
    if (!m_plugged || m_online.count(slot)) return;
    if (epoch != m_epoch) {
      Log("the load of " + element + " was cancelled by a reset");
      return;
    }
    // A disc already in a drive, for example one left there, skips the move and only waits for the
    // drive to become ready.
    drive = DriveOfSlotLocked(slot);
    if (drive < 0) {
      const scsi::ChangerModel& model = m_model;
      if (!model.slots[static_cast<size_t>(slot)].full) {
        Log(element + " is empty: nothing to load");
        return;
      }
      for (size_t i = 0; i < model.drives.size() && drive < 0; ++i)
        if (!model.drives[i].full && !model.drives[i].exception) drive = static_cast<int>(i);
      if (drive < 0) {
        Log("no free drive for " + element);
        return;
      }
      // m_loading lets Eject and UnloadRequest treat the slot as in a drive during the move.
      m_loading = slot;
      move = true;
    }
  }
  if (move) {
    bool moved = false;
    {
      // m_robotMutex covers only the move. It is released for the readiness wait, so SetTags can
      // reach the changer while the drive spins up.
      std::lock_guard robot(m_robotMutex);
      std::string error;
      moved = m_changer.LoadSlot(slot, drive, error);
      std::lock_guard lock(m_mutex);
      ++m_moves;
      m_loading = -1;
      // Failed or not, the model is what the changer reports (read again after a failure).
      m_model = m_changer.Model();
      SyncLocked();
    }
    if (!moved) return;  // the changer layer logged why
    Log(element + " loaded into drive " + std::to_string(drive));
  }
  std::string device;
  // Polls every pollSeconds until readySeconds have passed. For example, with 30 and 1, that is
  // about 30 tries.
  double deadline = platform::clock::Now() + m_timing.readySeconds;
  for (;;) {
    // m_access is not null here, because Load is posted only by MountRequest, which SetProperty
    // reaches only with drive access.
    device = m_access->ReadyDevice(drive);
    if (!device.empty() || platform::clock::Now() >= deadline) break;
    {
      std::lock_guard lock(m_queueMutex);
      // Stop is checked between polls, so the destructor's join does not wait for the whole
      // deadline.
      if (m_stop) return;
    }
    platform::clock::SleepFor(m_timing.pollSeconds);
  }
  if (device.empty()) {
    Log("drive " + std::to_string(drive) + " has no medium ready after " + std::to_string(static_cast<int>(m_timing.readySeconds)) +
        " s: " + element + " goes back");
    // Return runs directly on this thread, in place of a separate job.
    Return(slot);
    return;
  }
  Publish(slot, drive, device);
}

// The probe reads the device, so it runs without locks. A disc that cannot be read still comes
// online, with services but no media.
void ScsiChanger::Publish(int slot, int drive, const std::string& device) {
  std::optional<block::Disc> disc;
  {
    block::Disc probed;
    std::string error;
    if (block::ProbeDisc(device, probed, error))
      disc = std::move(probed);
    else
      Log("the disc of storage element " + std::to_string(slot) + " in drive " + std::to_string(drive) +
          " cannot be read: " + error);
  }
  Deferred deferred;
  {
    std::lock_guard lock(m_mutex);
    // Ejected, reset or unplugged while the drive spun up: its return is already on its way.
    if (!m_plugged || m_online.count(slot) || DriveOfSlotLocked(slot) != drive) return;
    BringOnlineLocked(slot, drive, device, disc, deferred);
    SyncLocked();
  }
  RunDeferred(deferred);
}

// ReadyDevice is called with no changer lock held, as DriveAccess requires. m_seen is touched only
// here, on the robot thread.
void ScsiChanger::WatchDrives() {
  DriveAccess* access = nullptr;
  size_t drives = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged || !m_access) return;
    access = m_access;
    drives = m_model.drives.size();
  }
  std::vector<std::string> devices(drives);
  for (size_t d = 0; d < drives; ++d) devices[d] = access->ReadyDevice(static_cast<int>(d));
  // The first look only learns what the drives hold: discs left in them are loaded on request.
  std::vector<std::string> seen = std::exchange(m_seen, devices);
  // The first look, or a look after the drive count changed, only records what it saw.
  if (seen.size() != drives) return;
  Deferred deferred;
  std::vector<int> gone;
  std::vector<size_t> appeared;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
    std::vector<int> slots;
    for (const auto& [slot, disc] : m_online) slots.push_back(slot);
    for (int slot : slots) {
      size_t d = static_cast<size_t>(m_online[slot].drive);
      // An online disc whose drive still has a ready device stays online. One whose drive has none
      // goes offline.
      if (d >= drives || !devices[d].empty()) continue;
      Log("drive " + std::to_string(d) + " has no medium any more: storage element " + std::to_string(slot) +
          " goes offline");
      TakeOfflineLocked(slot, deferred);
      gone.push_back(slot);
    }
    for (size_t d = 0; d < drives; ++d) {
      bool online = std::any_of(m_online.begin(), m_online.end(),
                                [d](const auto& entry) { return entry.second.drive == static_cast<int>(d); });
      // A drive counts as having a new medium when it was empty at the last look, is ready now,
      // and serves no online slot.
      if (seen[d].empty() && !devices[d].empty() && !online) appeared.push_back(d);
    }
    if (!gone.empty()) SyncLocked();
  }
  RunDeferred(deferred);
  for (int slot : gone) UnmountLeaving(slot, "after its disc went");
  if (gone.empty() && appeared.empty()) return;
  // Where the discs are now is the changer's to say.
  {
    std::lock_guard robot(m_robotMutex);
    std::string error;
    // The changer layer is read only under m_robotMutex.
    bool read = m_changer.Refresh(error);
    std::lock_guard lock(m_mutex);
    if (!read) return;  // logged by the changer layer
    m_model = m_changer.Model();
    SyncLocked();
  }
  for (size_t d : appeared) {
    int slot = -1;
    {
      std::lock_guard lock(m_mutex);
      const scsi::ElementState& drive = m_model.drives[d];
      int first = m_assignment.firstStorage;
      if (drive.full && drive.source && *drive.source >= first && *drive.source - first < static_cast<int>(m_model.slots.size()))
        slot = *drive.source - first;
      // A slot that came online meanwhile, for example through Load's own Publish, is skipped.
      if (slot >= 0 && m_online.count(slot)) continue;
    }
    if (slot < 0) {
      Log("drive " + std::to_string(d) + " has a medium of no storage element: it is not published");
      continue;
    }
    Log("drive " + std::to_string(d) + " has a new medium: storage element " + std::to_string(slot));
    Publish(slot, static_cast<int>(d), devices[d]);
  }
}

void ScsiChanger::Return(int slot) {
  const std::string element = "storage element " + std::to_string(slot);
  Deferred deferred;
  int drive = -1;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
    // It may have come online after the eject was asked for.
    if (m_online.count(slot)) {
      TakeOfflineLocked(slot, deferred);
      SyncLocked();
    }
    drive = DriveOfSlotLocked(slot);
    // A disc in no drive has nothing to move. Any unmount names still kept for it are dropped.
    if (drive < 0) {
      m_leaving.erase(slot);
      return;
    }
  }
  RunDeferred(deferred);
  // What is still mounted from the disc goes first: it cannot leave under a mount.
  UnmountLeaving(slot, "before its return");
  std::string error;
  // A drive that refuses to let its disc go is only logged. The move is attempted anyway.
  if (!m_access->Eject(drive, error)) Log("drive " + std::to_string(drive) + " does not let its disc go: " + error);
  std::lock_guard robot(m_robotMutex);
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
  }
  int to = -1;
  // ReturnDrive sets `to` to the slot the disc actually went to.
  bool moved = m_changer.ReturnDrive(drive, to, error);
  std::lock_guard lock(m_mutex);
  ++m_moves;
  m_model = m_changer.Model();
  SyncLocked();
  if (!moved) return;  // logged by the changer layer, which read the element status again
  Log(element + " returned from drive " + std::to_string(drive));
  if (to != slot && to >= 0) {
    // The changer put it elsewhere (its slot was taken): what the host keeps of it goes along.
    m_tags[static_cast<size_t>(to)] = m_tags[static_cast<size_t>(slot)];
    m_tags[static_cast<size_t>(slot)] = Tags{};
    SyncLocked();
    m_host.registry().SendMessage(m_robotics, simhost::kMessageStorageElementsChanged, 0);
  }
}

// Takes the BSD names that TakeOfflineLocked saved for the slot and force-unmounts every mount of
// each /dev node. Failures are not logged, and the names are dropped either way.
void ScsiChanger::UnmountLeaving(int slot, const std::string& when) {
  std::vector<std::string> leaving;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_leaving.find(slot); it != m_leaving.end()) {
      leaving = std::move(it->second);
      m_leaving.erase(it);
    }
  }
  for (const std::string& bsd : leaving)
    for (const simhost::MountEntry& mount : m_host.kernel().MountsOfDevice("/dev/" + bsd)) {
      int err = m_host.kernel().Unmount(mount.mountPoint, simhost::kMntForce);
      if (err == 0) Log("unmounted " + mount.mountPoint + " of storage element " + std::to_string(slot) + " " + when);
    }
}

void ScsiChanger::BringOnlineLocked(int slot, int drive, const std::string& device,
                                    const std::optional<block::Disc>& disc, Deferred& deferred) {
  simhost::Registry& reg = m_host.registry();
  OnlineDisc online;
  online.drive = drive;
  online.device = device;
  // The release time is the scheduler's clock, truncated to int32 seconds.
  online.releaseTime = static_cast<int32_t>(m_host.scheduler().Now());
  online.services = reg.Create(cls::kDiscServices, m_blockSwitch, nullptr, this);
  // Without a readable disc there is no disk number and no media, only the services object.
  if (disc) {
    online.diskNumber = m_host.AllocateDiskNumber();
    const std::string whole = "disk" + std::to_string(online.diskNumber);
    bool writable = !ReadOnlyDevice(device);
    simhost::MediumInfo w;
    w.bsdName = whole;
    w.whole = true;
    w.mediaType = "DVD-ROM";
    w.writable = writable;
    // The whole-disc medium is always at index 0. blocks runs parallel to media: entry i holds the
    // node and type of media[i].
    online.media.push_back(w);
    online.blocks.push_back({});
    for (const block::Volume& v : disc->volumes) {
      std::string name = FileSystemName(v.type);
      if (!v.type.empty() && name.empty())
        Log("storage element " + std::to_string(slot) + ": file system \"" + v.type + "\" is not one this host mounts");
      simhost::MediumInfo m;
      std::string node = device;
      // A partition 0 volume describes the whole disc and updates entry 0. Any other partition
      // becomes a medium of its own; for example, disk number 4 with partition 2 gives "disk4s2",
      // backed by the partition's node.
      if (v.partition == 0) {
        m = online.media.front();
      } else {
        m.bsdName = whole + "s" + std::to_string(v.partition);
        m.slice = v.partition;
        m.mediaType = w.mediaType;
        m.writable = writable;
        node = v.device;
      }
      m.fileSystem = name;
      m.volumeName = v.label;
      if (v.partition == 0) {
        online.media.front() = m;
        online.blocks.front() = {device, name.empty() ? "" : v.type};
      } else {
        online.media.push_back(m);
        online.blocks.push_back({node, name.empty() ? "" : v.type});
      }
    }
    // /dev nodes first: whoever reacts to a published medium may open them at once.
    for (const simhost::MediumInfo& m : online.media) m_host.WriteDevNodes(m, m_guid, slot);
    for (simhost::MediumInfo& m : online.media) {
      CFRef<CFMutableDictionaryRef> props = simhost::MediumProperties(m, online.media.size(), true);
      cf::SetBool(props.get(), simhost::kChangerDiscProperty, true);
      // The whole-disc medium hangs under the services object, and partitions hang under the
      // whole-disc medium. That medium is created first because it is at index 0.
      ServiceId above = m.whole ? online.services : online.media.front().media;
      m.media = reg.Create(cls::kMedia, above, props.get(), nullptr);
      m.client = reg.Create(cls::kBSDClient, m.media, nullptr, nullptr);
    }
  }
  // The disc is recorded before SyncLocked, so the mounted list includes this slot.
  m_online[slot] = online;
  SyncLocked();
  reg.Publish(online.services);
  for (const simhost::MediumInfo& m : online.media) {
    reg.Publish(m.media);
    reg.Publish(m.client);
  }
  std::string line = "storage element " + std::to_string(slot) + " is online in drive " + std::to_string(drive) + " (" + device;
  for (const simhost::MediumInfo& m : online.media)
    if (!m.fileSystem.empty()) line += ", " + m.bsdName + " " + m.fileSystem + " \"" + m.volumeName + "\"";
  Log(line + ")");
  if (!online.media.empty()) {
    std::vector<simhost::MediumInfo> media = online.media;
    deferred.push_back([this, slot, media] {
      for (simhost::DriverObserver* o : m_host.Observers()) o->DiscOnline(m_guid, slot, media);
    });
  }
}

// Does nothing for a slot that is not online. Otherwise it terminates the services, removes the
// /dev nodes, keeps their names in m_leaving for UnmountLeaving, and frees the disk number.
void ScsiChanger::TakeOfflineLocked(int slot, Deferred& deferred) {
  auto it = m_online.find(slot);
  if (it == m_online.end()) return;
  OnlineDisc disc = std::move(it->second);
  m_online.erase(it);
  m_host.registry().Terminate(disc.services);
  for (const simhost::MediumInfo& m : disc.media) {
    m_host.RemoveDevNodes(m.bsdName);
    m_leaving[slot].push_back(m.bsdName);
  }
  if (disc.diskNumber >= 0) m_host.FreeDiskNumber(disc.diskNumber);
  if (!disc.media.empty()) {
    std::vector<simhost::MediumInfo> media = disc.media;
    deferred.push_back([this, slot, media] {
      for (simhost::DriverObserver* o : m_host.Observers()) o->DiscOffline(m_guid, slot, media);
    });
  }
}

int ScsiChanger::StorageElementForDisk(const std::string& bsdName, bool* o_whole) const {
  std::lock_guard lock(m_mutex);
  for (const auto& [slot, disc] : m_online)
    for (const simhost::MediumInfo& m : disc.media)
      if (m.bsdName == bsdName) {
        if (o_whole) *o_whole = m.whole;
        return slot;
      }
  return -1;
}

// Finds the medium through the parallel blocks entry. The type is "" when the host has no name for
// the file system.
bool ScsiChanger::BlockDeviceFor(const std::string& bsdName, std::string& o_device, std::string& o_type) const {
  std::lock_guard lock(m_mutex);
  for (const auto& [slot, disc] : m_online)
    for (size_t i = 0; i < disc.media.size(); ++i)
      if (disc.media[i].bsdName == bsdName) {
        o_device = disc.blocks[i].first;
        o_type = disc.blocks[i].second;
        return true;
      }
  return false;
}

int ScsiChanger::InstantiateRequest(CFTypeRef value) {
  // Only a CF true is accepted. The changer media are created once; later calls succeed and change
  // nothing.
  if (value != kCFBooleanTrue) return simhost::kSimBadArgument;
  Deferred deferred;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return simhost::kSimNoDevice;
    if (!m_changerMedia.empty()) return simhost::kSimSuccess;
    simhost::Registry& reg = m_host.registry();
    simhost::MediumInfo m = simhost::CreateChangerMedia(m_host, m_guid, m_robotics);
    m_changerMedia.push_back(m);
    SyncLocked();
    reg.Publish(m.media);
    reg.Publish(m.client);
    deferred.push_back([this, m] {
      for (simhost::DriverObserver* o : m_host.Observers()) o->ChangerMediaOnline(m_guid, m);
    });
  }
  RunDeferred(deferred);
  return simhost::kSimSuccess;
}

int ScsiChanger::SetTags(CFTypeRef value) {
  if (!cf::IsDict(value)) return simhost::kSimBadArgument;
  // The changer is asked at once when the robot is free; else the host keeps the tag until then.
  std::unique_lock robot(m_robotMutex, std::try_to_lock);
  std::lock_guard lock(m_mutex);
  if (!m_plugged) return simhost::kSimNoDevice;
  auto dict = static_cast<CFDictionaryRef>(value);
  auto number = cf::ToInt(cf::Get(dict, prop::kStorageElementNumber));
  const auto& slots = m_model.slots;
  if (!number || *number < 0 || *number >= static_cast<int64_t>(slots.size())) return simhost::kSimBadArgument;
  size_t se = static_cast<size_t>(*number);
  if (!DiscOfSlotLocked(static_cast<int>(se))) return simhost::kSimNoMedia;
  // A disc in a drive has an empty slot at the changer: its tag stays with the host meanwhile.
  bool inDrive = !slots[se].full;
  // Check everything first: a bad value changes nothing.
  CFTypeRef primary = cf::Get(dict, prop::kPrimaryVolumeTag);
  CFTypeRef alternate = cf::Get(dict, prop::kAlternateVolumeTag);
  for (CFTypeRef tag : {primary, alternate})
    if (tag && !cf::IsString(tag)) return simhost::kSimBadArgument;
  // The work happens on a copy that is stored only at the end, so an early return for a bad value
  // leaves m_tags as it was.
  Tags tags = m_tags[se];
  CFTypeRef sequences[2] = {cf::Get(dict, prop::kPrimaryVolumeSequence), cf::Get(dict, prop::kAlternateVolumeSequence)};
  int16_t* into[2] = {&tags.primarySequence, &tags.alternateSequence};
  for (int i = 0; i < 2; ++i) {
    if (!sequences[i]) continue;
    if (!cf::IsNumber(sequences[i]) ||
        !CFNumberGetValue(static_cast<CFNumberRef>(sequences[i]), kCFNumberSInt16Type, into[i]))
      return simhost::kSimBadArgument;
  }
  // Alternate tags are kept only by the host and never sent to the changer.
  if (alternate) tags.alternate = *cf::ToString(alternate);
  if (primary) {
    std::string text = *cf::ToString(primary);
    if (text.size() > kMaxTag) return simhost::kSimBadArgument;
    bool supported = true;
    std::string error;
    if (inDrive) {
      tags.primary = text;
    } else if (!robot.owns_lock()) {
      tags.primary = text;
      Post([this, se, text] { SendTag(se, text); });
    } else if (!m_changer.SetVolumeTag(static_cast<int>(se), text, supported, error)) {
      if (supported) return simhost::kSimError;  // the layer logged why
      tags.primary = text;  // the changer keeps none: the host does
    } else {
      m_model = m_changer.Model();
      // Once the changer has accepted the tag, the host's override is dropped and the changer's
      // tag from the reread model is shown.
      tags.primary.reset();
    }
  }
  m_tags[se] = tags;
  SyncLocked();
  return simhost::kSimSuccess;
}

// Runs on the robot thread and checks again that the disc is still in its slot and that the host's
// tag has not changed since it was posted.
void ScsiChanger::SendTag(size_t slot, const std::string& tag) {
  std::lock_guard robot(m_robotMutex);
  {
    std::lock_guard lock(m_mutex);
    // Moved into a drive, or tagged again, since: the host's tag stands.
    if (!m_plugged || slot >= m_model.slots.size() || !m_model.slots[slot].full || m_tags[slot].primary != tag) return;
  }
  bool supported = true;
  std::string error;
  bool sent = m_changer.SetVolumeTag(static_cast<int>(slot), tag, supported, error);
  std::lock_guard lock(m_mutex);
  // Failed: the host keeps it, as for a changer that takes none (the layer logged why).
  if (!sent) return;
  m_model = m_changer.Model();
  // The override is cleared only if it is still this tag, since SetTags may have replaced it while
  // m_mutex was released.
  if (m_tags[slot].primary == tag) m_tags[slot].primary.reset();
  SyncLocked();
}

// Builds a snapshot dictionary of the changer, its slots and its drives. Tags follow the same
// host-over-changer rule as SyncLocked.
CFRef<CFDictionaryRef> ScsiChanger::Describe() const {
  std::lock_guard lock(m_mutex);
  const scsi::ChangerModel& model = m_model;
  auto d = cf::Dict();
  cf::Set(d.get(), "GUID", simhost::FormatGUID(m_guid));
  cf::SetBool(d.get(), "Plugged", m_plugged);
  cf::Set(d.get(), "Vendor", m_identity.vendor);
  cf::Set(d.get(), "Product", m_identity.product);
  cf::Set(d.get(), "Serial", m_identity.serial);
  cf::Set(d.get(), "Storage Elements", static_cast<int64_t>(model.slots.size()));
  int loaded = 0;
  auto slots = cf::Array();
  for (size_t i = 0; i < model.slots.size(); ++i) {
    const scsi::ElementState* disc = DiscOfSlotLocked(static_cast<int>(i));
    loaded += disc != nullptr;
    auto e = cf::Dict();
    cf::Set(e.get(), "Storage Element", static_cast<int64_t>(i));
    cf::SetBool(e.get(), "Full", disc != nullptr);
    cf::Set(e.get(), "Primary Volume Tag", disc ? m_tags[i].primary.value_or(disc->primaryTag) : std::string());
    // The keys simhostctl's views read, as the virtual changer gives them.
    const Tags& tags = m_tags[i];
    auto entry = cf::Dict();
    cf::Set(entry.get(), "Primary Volume Tag", disc ? tags.primary.value_or(disc->primaryTag) : std::string());
    cf::Set(entry.get(), "Primary Volume Sequence", static_cast<int64_t>(tags.primarySequence));
    cf::Set(entry.get(), "Alternate Volume Sequence", static_cast<int64_t>(tags.alternateSequence));
    cf::Set(e.get(), "Entry", entry.get());
    cf::Set(e.get(), "Drive", static_cast<int64_t>(DriveOfSlotLocked(static_cast<int>(i))));
    if (disc) cf::Set(e.get(), "Media Type", "DVD-ROM");
    auto names = cf::Array();
    auto partitions = cf::Array();
    if (auto online = m_online.find(static_cast<int>(i)); online != m_online.end())
      for (const simhost::MediumInfo& m : online->second.media) {
        cf::Append(names.get(), cf::Str(m.bsdName).get());
        // The whole-disc medium is left out of the partition list when the disc has partitions,
        // and is listed as slice 0 when it is the only medium.
        if (m.whole && online->second.media.size() > 1) continue;
        auto part = cf::Dict();
        cf::Set(part.get(), "Slice", static_cast<int64_t>(m.whole ? 0 : m.slice));
        cf::Set(part.get(), "File System", m.fileSystem);
        cf::Set(part.get(), "Volume Name", m.volumeName);
        cf::Append(partitions.get(), part.get());
      }
    cf::Set(e.get(), "BSD Names", names.get());
    cf::Set(e.get(), "Partitions", partitions.get());
    cf::Append(slots.get(), e.get());
  }
  cf::Set(d.get(), "Loaded", static_cast<int64_t>(loaded));
  cf::Set(d.get(), "Slots", slots.get());
  auto drives = cf::Array();
  for (size_t i = 0; i < model.drives.size(); ++i) {
    auto e = cf::Dict();
    cf::Set(e.get(), "Drive", static_cast<int64_t>(i));
    cf::SetBool(e.get(), "Full", model.drives[i].full);
    cf::Set(e.get(), "Device Identifier", model.drives[i].deviceId);
    int source = -1;
    // The source is the last slot whose disc sits in this drive, or -1.
    for (size_t slot = 0; slot < model.slots.size(); ++slot)
      if (DriveOfSlotLocked(static_cast<int>(slot)) == static_cast<int>(i)) source = static_cast<int>(slot);
    cf::Set(e.get(), "Storage Element", static_cast<int64_t>(source));
    cf::Set(e.get(), "DVD Features", static_cast<int64_t>(0));
    cf::SetBool(e.get(), "Published", m_plugged && i < m_drives.size());
    if (auto online = m_online.find(source); online != m_online.end() && !online->second.media.empty())
      cf::Set(e.get(), "BSD Name", online->second.media.front().bsdName);
    cf::Append(drives.get(), e.get());
  }
  cf::Set(d.get(), "Drives", drives.get());
  return CFRef<CFDictionaryRef>(d.release());
}

}  // namespace changerhost
