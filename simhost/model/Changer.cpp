/*
 * Simulates a disc changer whose slots, drives and moving discs are shown as registry services
 * that a daemon reads and writes. Requests arrive through SetProperty on the robotics or
 * block-switch service, and most of them queue robot moves one after another on the host
 * scheduler. Each callback rechecks m_generation, which Unplug bumps, so work queued before an
 * unplug does nothing. Every change ends in SyncLocked, which saves the state file and republishes
 * all properties. Observer calls are collected under m_mutex and run after it is released, while
 * knobs inject faults changer-wide or per slot.
 */
#include "Changer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "CFUtil.h"
#include "Host.h"
#include "Install.h"
#include "RealMounts.h"
#include "platform/Clock.h"
#include "platform/PlistCodec.h"

namespace simhost {

namespace {

// Seconds a robot move takes when the robotDelay knob is unset; ScheduleRobotLocked adds it after
// the arm becomes free.
constexpr double kDefaultRobotDelay = 4;
constexpr double kDefaultSettleDelay = 1;
// Status returned when a load is already waiting, or when an unload meets a disc in a drive with
// unloadInDrive set to "refuse"; the cast makes it fit the int status returned by requests.
constexpr int kBusy = static_cast<int>(0xE00002D5);
constexpr const char* kMistyped = "mistyped";


// A value of the wrong type in place of `value`: a number for a string, else a string.
CFRef<CFTypeRef> Mistyped(CFTypeRef value) {
  // release() hands the new object's single reference to the CFTypeRef handle, so the returned
  // CFRef is what frees it.
  if (cf::IsString(value)) return CFRef<CFTypeRef>(cf::Int32(0).release());
  return CFRef<CFTypeRef>(cf::Str(kMistyped).release());
}

// Writes `bytes` to dir/name by way of a new file renamed over it: whoever reads it (a host
// started after this one was killed) finds the old content or the new, never part of one. No
// fsync: it guards against a killed process, not a lost machine, and robot moves must not wait.
bool ReplaceFile(const std::string& dir, const std::string& name, const std::string& bytes, std::string& o_error) {
  std::error_code ec;
  // Errors here are ignored: if the directory still does not exist, the open below fails and
  // reports it.
  std::filesystem::create_directories(dir, ec);
  // Both the temporary file and the rename are addressed relative to this descriptor, so they land
  // in the same directory, which rename needs in order to replace the target in one step;
  // O_NOFOLLOW refuses a symlink as the last component.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    o_error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::string partial = name + ".new";
  // O_TRUNC drops whatever a write killed halfway left in the temporary file.
  int fd = ::openat(dirFd, partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  // Loops over short writes and retries on EINTR; a zero-byte write counts as failure so the loop
  // cannot spin.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // A close error fails the replacement too, so the rename never publishes a file whose close
  // reported a problem.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  ok = ok && ::renameat(dirFd, partial.c_str(), dirFd, name.c_str()) == 0;
  // Any failure, including the rename's, removes the temporary file so no stray .new copy stays
  // beside the target.
  if (!ok) {
    o_error = dir + "/" + name + ": " + std::strerror(errno);
    (void)::unlinkat(dirFd, partial.c_str(), 0);
  }
  ::close(dirFd);
  return ok;
}

// Callers invoke this only after their MutexLock scope has ended, so observers run without the
// changer's mutex held; clearing lets the same list be reused.
void RunDeferred(std::vector<std::function<void()>>& deferred) {
  for (auto& f : deferred) f();
  deferred.clear();
}

}  // namespace

// Each entry of spec.discs names its slot index, which must be below storageElements. The tags and
// sequences are copied out of the disc before it is moved into the slot, because after the move
// they would be read from a moved-from spec.
Changer::Changer(Host& host, ChangerSpec spec) : m_host(host), m_guid(spec.guid), m_knobs(std::move(spec.knobs)) {
  m_slots.resize(static_cast<size_t>(spec.storageElements));
  for (auto& [se, disc] : spec.discs) {
    Slot& slot = m_slots[static_cast<size_t>(se)];
    slot.full = true;
    slot.primaryTag = disc.primaryTag;
    slot.alternateTag = disc.alternateTag;
    slot.primarySequence = disc.primarySequence;
    slot.alternateSequence = disc.alternateSequence;
    slot.knobs = disc.knobs;
    slot.disc = std::move(disc);
  }
  // Every drive starts empty (storage element -1) and unpublished (service 0).
  for (const DriveSpec& d : spec.drives) m_drives.push_back(Drive{d, -1, 0});
}

Changer::~Changer() = default;

bool Changer::IsPlugged() const {
  platform::MutexLock lock(m_mutex);
  return m_plugged;
}

// Counts robot moves when they are scheduled, not when they finish, so a move later dropped by an
// unplug is still counted.
uint64_t Changer::Moves() const {
  platform::MutexLock lock(m_mutex);
  return m_moves;
}

// ---------------------------------------------------------------- knobs and properties

bool Changer::SlotKnob(int slot, Knob knob) const {
  // A slot's own setting wins over the changer-wide one; with slot -1 or an index out of range,
  // only the changer's value counts. Example: with neverOnline true on the changer and false on
  // slot 2, slot 2 gets false and slot 3 gets true.
  if (slot >= 0 && slot < static_cast<int>(m_slots.size())) {
    const KnobSet& k = m_slots[static_cast<size_t>(slot)].knobs;
    if (k.Has(knob)) return k.Bool(knob);
  }
  return m_knobs.Bool(knob);
}

bool Changer::SlotKnobFires(int slot, Knob knob, const std::string& request) const {
  // Same lookup as SlotKnob, but logs a fired line whenever the knob is on, so every injected
  // fault shows in the host log.
  bool fires = SlotKnob(slot, knob);
  if (fires) KnobFiredLocked(knob, slot, request);
  return fires;
}

void Changer::KnobFiredLocked(Knob knob, int slot, const std::string& request) const {
  m_host.Log(KnobFiredLine(knob, FormatGUID(m_guid), slot, request));
}

void Changer::ReportShapingLocked(Knob knob, ServiceId service, const std::string& key, int slot, bool shaped) {
  // Logs a shaped property once per (service, key) for as long as it stays shaped; a sync that
  // finds it unshaped erases the pair, so shaping it again later logs again.
  if (!shaped) {
    m_shapedProperties.erase({service, key});
  } else if (m_shapedProperties.insert({service, key}).second) {
    KnobFiredLocked(knob, slot, key);
  }
}

bool Changer::RefusedLocked(const std::string& request, int slot) const {
  // The refuseRequests knob holds request names; a name listed changer-wide or on the given slot
  // refuses the request. Slot -1 checks only the changer's list.
  bool refused = m_knobs.HasName(Knob::refuseRequests, request) ||
                 (slot >= 0 && slot < static_cast<int>(m_slots.size()) &&
                  m_slots[static_cast<size_t>(slot)].knobs.HasName(Knob::refuseRequests, request));
  if (refused) KnobFiredLocked(Knob::refuseRequests, slot, request);
  return refused;
}

double Changer::RobotDelayLocked() const { return m_knobs.Number(Knob::robotDelay, kDefaultRobotDelay); }

double Changer::ScheduleRobotLocked(std::function<void()> action) {
  // One arm: moves happen one after another, each taking the robot delay.
  double at = std::max(m_host.scheduler().Now(), m_robotFreeAt) + RobotDelayLocked();
  // Example: at time 10 with the arm free at 12 and a delay of 4, this move ends at 16, and a move
  // asked for at 11 ends at 20.
  m_robotFreeAt = at;
  ++m_moves;
  m_host.scheduler().At(at, std::move(action));
  return at;
}

void Changer::PutLocked(ServiceId service, const std::string& key, CFTypeRef value, int slot) {
  // The slot must be -1 or a valid index; -1 looks at the changer's knob lists only.
  auto has = [&](Knob knob) {
    m_mutex.AssertHeld();
    if (m_knobs.HasName(knob, key)) return true;
    return slot >= 0 && m_slots[static_cast<size_t>(slot)].knobs.HasName(knob, key);
  };
  // Omitting wins over mistyping when a key is listed under both; a null value makes the registry
  // drop the property.
  bool omit = has(Knob::omitProperties);
  bool mistype = !omit && has(Knob::mistypeProperties);
  ReportShapingLocked(mistype ? Knob::mistypeProperties : Knob::omitProperties, service, key, slot, omit || mistype);
  if (omit)
    m_host.registry().SetValue(service, key, nullptr);
  else if (mistype)
    m_host.registry().SetValue(service, key, Mistyped(value).get());
  else
    m_host.registry().SetValue(service, key, value);
}

// An empty slot yields false, two empty tags and zero sequences, so every entry has the same keys
// whether the slot is full or not.
CFRef<CFDictionaryRef> Changer::SlotEntryLocked(int index) const {
  const Slot& slot = m_slots[static_cast<size_t>(index)];
  auto entry = cf::Dict();
  // Exactly these five keys: the daemon compares entries with its own by deep equality.
  cf::Set(entry.get(), prop::kMediaInStorageElement, cf::Bool(slot.full));
  cf::Set(entry.get(), prop::kPrimaryVolumeTag, slot.full ? slot.primaryTag : std::string());
  cf::Set(entry.get(), prop::kAlternateVolumeTag, slot.full ? slot.alternateTag : std::string());
  cf::Set(entry.get(), prop::kPrimaryVolumeSequence, cf::Int16(slot.full ? slot.primarySequence : 0).get());
  cf::Set(entry.get(), prop::kAlternateVolumeSequence, cf::Int16(slot.full ? slot.alternateSequence : 0).get());
  return CFRef<CFDictionaryRef>(entry.release());
}

// Persists the GUID, the slot count, each drive's features and each loaded disc with its current
// tags, as an XML plist named after the GUID.
void Changer::SaveStateLocked() {
  auto state = cf::Dict();
  cf::Set(state.get(), "GUID", FormatGUID(m_guid));
  cf::Set(state.get(), "Storage Elements", static_cast<int64_t>(m_slots.size()));
  auto drives = cf::Array();
  for (const Drive& d : m_drives) {
    auto drive = cf::Dict();
    cf::Set(drive.get(), prop::kDVDFeatures, static_cast<int64_t>(d.spec.dvdFeatures));
    cf::Append(drives.get(), drive.get());
  }
  cf::Set(state.get(), "Drives", drives.get());
  auto discs = cf::Array();
  for (size_t i = 0; i < m_slots.size(); ++i) {
    const Slot& slot = m_slots[i];
    if (!slot.full) continue;
    DiscSpec disc = slot.disc;
    disc.primaryTag = slot.primaryTag;
    disc.alternateTag = slot.alternateTag;
    disc.primarySequence = slot.primarySequence;
    disc.alternateSequence = slot.alternateSequence;
    disc.knobs = KnobSet{};  // fault knobs are the description's and the test's, not the disc's
    cf::Append(discs.get(), DescribeDisc(disc, static_cast<int>(i)).get());
  }
  cf::Set(state.get(), "Discs", discs.get());
  std::string bytes = platform::plist::EncodeXML(state.get());
  // Skipping unchanged bytes keeps the frequent SyncLocked calls from writing to disk when only
  // registry properties moved.
  if (bytes.empty() || bytes == m_savedState) return;
  std::string error;
  if (!ReplaceFile(m_host.Root() + kStateDir, FormatGUID(m_guid) + ".plist", bytes, error)) {
    // Logs only the first failure of a run of failures; a successful write clears the flag, so the
    // next failure is logged again.
    if (!m_stateUnwritable) m_host.Log("changer " + FormatGUID(m_guid) + ": cannot keep its state: " + error);
    m_stateUnwritable = true;
    return;
  }
  m_savedState = std::move(bytes);
  m_stateUnwritable = false;
}

// Called after every change. It saves state even while unplugged, then, only when plugged,
// rewrites every property from the current slots, drives and online discs; services not created
// yet (id 0) are skipped.
void Changer::SyncLocked() {
  SaveStateLocked();
  if (!m_plugged) return;
  const int none = -1;
  int loaded = static_cast<int>(std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.full; }));

  auto assignments = cf::Dict();
  // These two keys live inside the assignments dictionary, not as properties of their own, so
  // their shaping is reported here and applied by leaving them out of it; mistypeProperties is not
  // applied to them.
  for (const char* key : {prop::kNumberOfStorageElements, prop::kNumberOfDataTransferElements})
    ReportShapingLocked(Knob::omitProperties, m_robotics, key, none, m_knobs.HasName(Knob::omitProperties, key));
  if (!m_knobs.HasName(Knob::omitProperties, prop::kNumberOfStorageElements))
    cf::Set(assignments.get(), prop::kNumberOfStorageElements, cf::Int16(static_cast<int16_t>(m_slots.size())).get());
  if (!m_knobs.HasName(Knob::omitProperties, prop::kNumberOfDataTransferElements))
    cf::Set(assignments.get(), prop::kNumberOfDataTransferElements,
            cf::Int16(static_cast<int16_t>(m_drives.size())).get());
  auto info = cf::Array();
  for (int i = 0; i < static_cast<int>(m_slots.size()); ++i) cf::Append(info.get(), SlotEntryLocked(i).get());
  auto configuration = cf::Array();
  // One entry per drive: the storage element it holds, or -1 when it is empty.
  for (const Drive& d : m_drives) cf::Append(configuration.get(), cf::Int16(static_cast<int16_t>(d.storageElement)).get());
  auto mounted = cf::Array();
  // Listed in the order the discs came online, since BringOnlineLocked appends.
  for (int se : m_currentMounted) cf::Append(mounted.get(), cf::Int16(static_cast<int16_t>(se)).get());
  auto guid = cf::Int64(static_cast<int64_t>(m_guid));

  PutLocked(m_robotics, prop::kGUID, guid.get(), none);
  PutLocked(m_robotics, prop::kElementAddressAssignments, assignments.get(), none);
  PutLocked(m_robotics, prop::kStorageElementInfo, info.get(), none);
  PutLocked(m_robotics, prop::kDriveConfiguration, configuration.get(), none);
  PutLocked(m_robotics, prop::kLoadedCount, cf::Int16(static_cast<int16_t>(loaded)).get(), none);
  for (ServiceId sw : {m_blockSwitch, m_duplicateBlockSwitch}) {
    if (!sw) continue;
    PutLocked(sw, prop::kGUID, guid.get(), none);
    PutLocked(sw, prop::kCurrentMounted, mounted.get(), none);
  }
  for (const Drive& d : m_drives) {
    if (!d.service) continue;
    PutLocked(d.service, prop::kGUID, guid.get(), none);
    PutLocked(d.service, prop::kDVDFeatures, cf::Int32(d.spec.dvdFeatures).get(), none);
  }
  for (const MediumInfo& m : m_changerMedia) PutLocked(m.media, prop::kGUID, guid.get(), none);
  // A disc's release time is stamped at the first sync after it settles, unless holdReleaseTime
  // applies, in which case 0 is published. Example: a disc settled at 30 with the knob on
  // publishes 0; turning the knob off at 50 stamps and publishes 50.
  for (auto& [se, disc] : m_online) {
    bool hold = SlotKnob(se, Knob::holdReleaseTime);
    if (disc.settled && disc.releaseTime == 0 && !hold) disc.releaseTime = static_cast<int32_t>(m_host.scheduler().Now());
    // Once per disc: the held time is republished at every change of the changer.
    if (hold && disc.settled && !disc.releaseHeld) KnobFiredLocked(Knob::holdReleaseTime, se, prop::kLastReleaseTime);
    // Remembered so the held-time line is logged again only after the hold has lifted and come
    // back.
    disc.releaseHeld = hold && disc.settled;
    int32_t release = hold ? 0 : disc.releaseTime;
    for (ServiceId s : {disc.services, disc.duplicate}) {
      if (!s) continue;
      PutLocked(s, prop::kGUID, guid.get(), se);
      PutLocked(s, prop::kStorageElementAddress, cf::Int16(static_cast<int16_t>(se)).get(), se);
      PutLocked(s, prop::kLastReleaseTime, cf::Int32(release).get(), se);
    }
  }
}

// ---------------------------------------------------------------- plug and unplug

void Changer::Plug() {
  // Creates the robotics and block-switch services and fills in their properties with SyncLocked
  // before publishing them. A second Plug while plugged does nothing.
  platform::MutexLock lock(m_mutex);
  if (m_plugged) return;
  Registry& reg = m_host.registry();
  m_plugged = true;
  m_robotics = reg.Create(cls::kRobotics, reg.Root(), nullptr, this);
  m_blockSwitch = reg.Create(cls::kBlockSwitch, m_robotics, nullptr, this);
  SyncLocked();
  reg.Publish(m_blockSwitch);
  if (SlotKnobFires(-1, Knob::duplicateBlockSwitch, "plug in")) PublishDuplicateBlockSwitchLocked();
  // With driveDelay d, drive i appears at d*(i+1): for d = 2 and three drives, at 2, 4 and 6. Each
  // callback checks the generation captured here, so an unplug in between cancels it; d of 0 or
  // less publishes every drive at once.
  double driveDelay = m_knobs.Number(Knob::driveDelay, 0);
  uint64_t generation = m_generation;
  for (int i = 0; i < static_cast<int>(m_drives.size()); ++i) {
    if (driveDelay <= 0) {
      PublishDriveLocked(i);
      continue;
    }
    m_host.scheduler().After(driveDelay * (i + 1), [this, i, generation] {
      platform::MutexLock inner(m_mutex);
      if (m_generation == generation && m_plugged) PublishDriveLocked(i);
    });
  }
  // The robotics service last: whoever reacts to it finds the block switch already there.
  reg.Publish(m_robotics);
  m_host.Log("changer " + FormatGUID(m_guid) + " plugged in");
}

// The drive service is created, given its properties by SyncLocked, and only then published.
void Changer::PublishDriveLocked(int index) {
  Registry& reg = m_host.registry();
  Drive& d = m_drives[static_cast<size_t>(index)];
  d.service = reg.Create(cls::kDrive, m_robotics, nullptr, this);
  SyncLocked();
  reg.Publish(d.service);
}

void Changer::PublishDuplicateBlockSwitchLocked() {
  // Does nothing when a duplicate already exists or the changer is unplugged, so both Plug and
  // SetKnob can call it.
  if (m_duplicateBlockSwitch || !m_plugged) return;
  m_duplicateBlockSwitch = m_host.registry().Create(cls::kBlockSwitch, m_robotics, nullptr, this);
  SyncLocked();
  m_host.registry().Publish(m_duplicateBlockSwitch);
}

// Drops every online disc and the changer media, returns every disc to its slot and terminates the
// robotics service. Incrementing m_generation makes every move, drive, media and replug callback
// captured before now do nothing. Observers hear of it after the lock is released.
void Changer::Unplug() {
  Deferred deferred;
  {
    platform::MutexLock lock(m_mutex);
    if (!m_plugged) return;
    ++m_generation;
    for (auto& [se, disc] : m_online) {
      // Copied because m_online is cleared before the deferred calls run.
      std::vector<MediumInfo> media = disc.media;
      for (const MediumInfo& m : media) m_host.RemoveDevNodes(m.bsdName);
      if (disc.diskNumber >= 0) m_host.FreeDiskNumber(disc.diskNumber);
      int slot = se;
      deferred.push_back([this, slot, media] {
        for (DriverObserver* o : m_host.Observers()) o->DiscOffline(m_guid, slot, media);
      });
    }
    m_online.clear();
    for (const MediumInfo& m : m_changerMedia) {
      m_host.RemoveDevNodes(m.bsdName);
      deferred.push_back([this, m] {
        for (DriverObserver* o : m_host.Observers()) o->ChangerMediaOffline(m_guid, m);
      });
    }
    for (const MediumInfo& m : m_changerMedia) {
      // Changer media numbers are read back from names of the form diskN; a name that does not
      // parse frees nothing.
      int n = 0;
      if (std::sscanf(m.bsdName.c_str(), "disk%d", &n) == 1) m_host.FreeDiskNumber(n);
    }
    m_changerMedia.clear();
    m_changerMediaPending = false;
    // Power comes back with every disc in its slot.
    for (Drive& d : m_drives) {
      d.storageElement = -1;
      d.service = 0;
    }
    for (Slot& s : m_slots) s.drive = -1;
    m_currentMounted.clear();
    m_plugged = false;
    // A LoadRequest blocked in its wait is woken and, finding m_loadAborted set, returns
    // kSimAborted.
    m_loadAborted = m_loadActive;
    m_loadActive = false;
    m_loadCv.notify_all();
    // Terminating the robotics service takes everything below it and tells its interest
    // subscribers (kMessageServiceIsTerminated).
    m_host.registry().Terminate(m_robotics);
    // With these zeroed, IsRoboticsService matches nothing until the next Plug creates new
    // services.
    m_robotics = m_blockSwitch = m_duplicateBlockSwitch = 0;
    // The arm is idle after power loss, so the first move after the next Plug is timed from then.
    m_robotFreeAt = 0;
  }
  RunDeferred(deferred);
  m_host.Log("changer " + FormatGUID(m_guid) + " unplugged");
}

// Replugs only if no other Unplug happened meanwhile and the changer is still unplugged. Plug is
// called after this lock is released because it takes the mutex itself.
void Changer::ReplugAfter(double seconds) {
  uint64_t generation;
  {
    platform::MutexLock lock(m_mutex);
    generation = m_generation;
  }
  m_host.scheduler().After(seconds, [this, generation] {
    {
      platform::MutexLock lock(m_mutex);
      if (m_generation != generation || m_plugged) return;
    }
    Plug();
  });
}

// ---------------------------------------------------------------- requests

int Changer::SetProperty(ServiceId service, const std::string& key, CFTypeRef value) {
  // Reads which service was addressed under the lock, then releases it; each handler takes the
  // mutex itself. A known key on the wrong service, like any other key, gives kSimUnsupported.
  bool onRobotics, onBlockSwitch;
  {
    platform::MutexLock lock(m_mutex);
    if (!m_plugged) return kSimNoDevice;
    onRobotics = service == m_robotics;
    onBlockSwitch = service == m_blockSwitch || service == m_duplicateBlockSwitch;
  }
  if (onBlockSwitch) {
    if (key == prop::kMountRequest) return MountRequest(value);
    if (key == prop::kForceEjectRequest) return ForceEjectRequest(value);
    if (key == prop::kDisabledMountRequest) return DisabledMountRequest(value);
  }
  if (onRobotics) {
    if (key == prop::kMediaLoadRequest) return LoadRequest(value);
    if (key == prop::kUnloadRequest) return UnloadRequest(value);
    if (key == prop::kSetVolumeTags) return SetTagsRequest(value);
    if (key == prop::kInstantiateMediaObject) return InstantiateRequest(value);
  }
  return kSimUnsupported;
}

// Only the changer-wide knob counts here; the service argument is not used.
bool Changer::InterestReleaseFails(ServiceId) {
  platform::MutexLock lock(m_mutex);
  return SlotKnobFires(-1, Knob::releaseNotificationFails, "release of an interest notification");
}

// Returns -1 for a non-integer, a negative number, or one at or past the slot count: with 4 slots,
// 3 maps to 3 and 4 to -1.
int Changer::StorageElementFrom(CFTypeRef value) const {
  auto n = cf::ToInt(value);
  if (!n || *n < 0 || *n >= static_cast<int64_t>(m_slots.size())) return -1;
  return static_cast<int>(*n);
}

int Changer::MountRequest(CFTypeRef value) {
  platform::MutexLock lock(m_mutex);
  auto n = cf::ToInt(value);
  if (!n) return kSimBadArgument;
  // Checked before the range test, since neither value names a slot.
  if (*n == 0xFFFF || *n == -1) {
    // The daemon's reset at start: mount nothing, and nothing that was asked for before (a
    // killed daemon's load still on its way would reach a drive unasked).
    if (SlotKnobFires(-1, Knob::refuseReset, std::string(prop::kMountRequest) + " 0xFFFF")) return kSimError;
    // Every load scheduled under the old epoch finds a different value at robot time and is
    // dropped with a log line.
    ++m_mountEpoch;
    return kSimSuccess;
  }
  int se = StorageElementFrom(value);
  if (se < 0) return kSimBadArgument;
  if (RefusedLocked(prop::kMountRequest, se)) return kSimError;
  if (!m_slots[static_cast<size_t>(se)].full) return kSimNoMedia;
  uint64_t generation = m_generation;
  uint64_t mountEpoch = m_mountEpoch;
  // Success only means the move is queued; whether the disc really loads is decided when the robot
  // gets there.
  ScheduleRobotLocked([this, se, generation, mountEpoch] {
    Deferred deferred;
    {
      platform::MutexLock inner(m_mutex);
      // At robot time the move is dropped silently if the changer was unplugged or replugged
      // since, or if the slot was emptied.
      if (m_generation != generation || !m_plugged || !m_slots[static_cast<size_t>(se)].full) return;
      if (m_mountEpoch != mountEpoch) {
        m_host.Log("changer " + FormatGUID(m_guid) + ": the load of storage element " + std::to_string(se) +
                   " was cancelled by a reset");
        return;
      }
      Slot& slot = m_slots[static_cast<size_t>(se)];
      if (m_online.count(se)) {
        // Nothing to move: said, so that a load asked for too early shows in the log.
        m_host.Log("changer " + FormatGUID(m_guid) + ": storage element " + std::to_string(se) +
                   " is already in drive " + std::to_string(slot.drive));
        return;
      }
      // A slot can hold a drive without being online, for example when neverOnline kept it out of
      // m_online or its unload has not reached the robot yet; it is then brought online in that
      // drive without another move.
      if (slot.drive < 0) {
        // The lowest-numbered empty drive takes the disc; with none free, the load is dropped with
        // a log line.
        auto free = std::find_if(m_drives.begin(), m_drives.end(), [](const Drive& d) { return d.storageElement < 0; });
        if (free == m_drives.end()) {
          m_host.Log("changer " + FormatGUID(m_guid) + ": no free drive for storage element " +
                     std::to_string(se));
          return;
        }
        free->storageElement = se;
        slot.drive = static_cast<int>(free - m_drives.begin());
        // One line per move, so that a person can follow the robot with `simhostctl log -f`.
        m_host.Log("changer " + FormatGUID(m_guid) + ": storage element " + std::to_string(se) + " loaded into drive " +
                   std::to_string(slot.drive));
      }
      // With neverOnline the disc sits in its drive but is never published; the sync still shows
      // the drive as occupied.
      if (!SlotKnobFires(se, Knob::neverOnline, prop::kMountRequest)) BringOnlineLocked(se, deferred);
      SyncLocked();
    }
    RunDeferred(deferred);
  });
  return kSimSuccess;
}

// Each stay online gets a fresh token, so a settle timer left from an earlier stay of the same
// slot finds another token and does nothing.
void Changer::BringOnlineLocked(int se, Deferred& deferred) {
  Registry& reg = m_host.registry();
  Slot& slot = m_slots[static_cast<size_t>(se)];
  OnlineDisc disc;
  disc.token = m_nextToken++;
  m_currentMounted.push_back(se);
  // When omitDiscServices fires, media hang directly under the block switch instead of under a
  // disc-services node.
  ServiceId parent = m_blockSwitch;
  if (!SlotKnobFires(se, Knob::omitDiscServices, "publication of the disc")) {
    disc.services = reg.Create(cls::kDiscServices, m_blockSwitch, nullptr, this);
    parent = disc.services;
    if (SlotKnobFires(se, Knob::duplicateDiscServices, "publication of the disc"))
      disc.duplicate = reg.Create(cls::kDiscServices, m_blockSwitch, nullptr, this);
  }
  // An unreadable disc gets no disk number and no media, yet still counts as online and mounted.
  if (!slot.disc.unreadable) {
    disc.diskNumber = m_host.AllocateDiskNumber();
    disc.media = MediaOfDisc(slot.disc, "disk" + std::to_string(disc.diskNumber));
    // /dev nodes first: whoever reacts to a published medium may open them at once.
    for (const MediumInfo& m : disc.media) m_host.WriteDevNodes(m, m_guid, se);
    for (MediumInfo& m : disc.media) {
      CFRef<CFMutableDictionaryRef> props = MediumProperties(m, disc.media.size(), true);
      cf::SetBool(props.get(), kChangerDiscProperty, true);
      // Keys returns a snapshot vector, so removing or replacing entries of props inside the loop
      // does not disturb the iteration; Set with a null value removes the key.
      for (const std::string& key : cf::Keys(props.get())) {
        bool omit = m_knobs.HasName(Knob::omitProperties, key) || slot.knobs.HasName(Knob::omitProperties, key);
        bool mistype = m_knobs.HasName(Knob::mistypeProperties, key) || slot.knobs.HasName(Knob::mistypeProperties, key);
        if (omit || mistype) KnobFiredLocked(omit ? Knob::omitProperties : Knob::mistypeProperties, se, key);
        if (omit)
          cf::Set(props.get(), key, static_cast<CFTypeRef>(nullptr));
        else if (mistype)
          cf::Set(props.get(), key, Mistyped(cf::Get(props.get(), key)).get());
      }
      // Whole media hang under the parent; other media hang under the first medium of the list,
      // which this loop created earlier.
      ServiceId above = m.whole ? parent : disc.media.front().media;
      m.media = reg.Create(cls::kMedia, above, props.get(), nullptr);
      m.client = reg.Create(cls::kBSDClient, m.media, nullptr, nullptr);
    }
    if (!disc.media.empty() && SlotKnobFires(se, Knob::breakParity, "publication of the disc"))
      disc.extraClient = reg.Create(cls::kBSDClient, disc.media.front().media, nullptr, nullptr);
  }
  // Stored before SyncLocked so the new services get their GUID, slot and release time before they
  // are published below.
  m_online[se] = disc;
  SyncLocked();
  OnlineDisc& online = m_online[se];
  if (online.services) reg.Publish(online.services);
  if (online.duplicate) reg.Publish(online.duplicate);
  for (const MediumInfo& m : online.media) {
    reg.Publish(m.media);
    reg.Publish(m.client);
  }
  if (online.extraClient) reg.Publish(online.extraClient);

  uint64_t token = online.token;
  // After settleDelay the disc is marked settled, which lets the next sync stamp its release time;
  // the token check drops the timer if the disc went offline, or came back online, since.
  double settle = m_knobs.Number(Knob::settleDelay, kDefaultSettleDelay);
  m_host.scheduler().After(settle, [this, se, token] {
    platform::MutexLock inner(m_mutex);
    auto it = m_online.find(se);
    if (it == m_online.end() || it->second.token != token) return;
    it->second.settled = true;
    SyncLocked();
  });
  // Observers hear nothing about a disc without media, such as an unreadable one.
  if (!online.media.empty()) {
    std::vector<MediumInfo> media = online.media;
    deferred.push_back([this, se, media] {
      for (DriverObserver* o : m_host.Observers()) o->DiscOnline(m_guid, se, media);
    });
  }
}

// The slot leaves m_currentMounted even when it has no online entry. Before the nodes are removed,
// their file system, volume name and writable flag are copied into the slot's disc spec, so a
// format survives unloading and is saved in state.
void Changer::TakeOfflineLocked(int se, Deferred& deferred) {
  std::erase(m_currentMounted, se);
  auto it = m_online.find(se);
  if (it == m_online.end()) return;
  OnlineDisc disc = std::move(it->second);
  m_online.erase(it);
  Slot& slot = m_slots[static_cast<size_t>(se)];
  // A formatted partition keeps its new file system: read the nodes back before they go.
  for (const MediumInfo& m : disc.media) {
    CFRef<CFDictionaryRef> node = m_host.ReadDevNode(m.bsdName);
    if (!node) continue;
    auto fs = cf::GetString(node.get(), "File System");
    auto name = cf::GetString(node.get(), "Volume Name");
    auto writable = cf::GetBool(node.get(), "Writable");
    for (PartitionSpec& p : slot.disc.partitions) {
      // A whole medium matches the partition of slice 0.
      bool same = m.whole ? p.slice == 0 : p.slice == m.slice;
      if (!same) continue;
      if (fs) p.fileSystem = *fs;
      if (name) p.volumeName = *name;
      if (writable) p.writable = *writable;
    }
    if (m.whole && slot.disc.partitions.empty() && fs && !fs->empty()) {
      // A blank disc that was formatted as a whole now carries a file system.
      PartitionSpec p;
      p.fileSystem = *fs;
      p.volumeName = name.value_or("");
      p.writable = writable.value_or(slot.disc.writable);
      slot.disc.partitions.push_back(p);
      slot.disc.blank = false;
    }
  }
  Registry& reg = m_host.registry();
  if (disc.duplicate) reg.Terminate(disc.duplicate);
  // Terminating the disc-services node takes its media with it; without one, the media sit under
  // the block switch and are terminated one by one.
  if (disc.services) {
    reg.Terminate(disc.services);
  } else {
    for (const MediumInfo& m : disc.media) reg.Terminate(m.media);
  }
  for (const MediumInfo& m : disc.media) m_host.RemoveDevNodes(m.bsdName);
  if (disc.diskNumber >= 0) m_host.FreeDiskNumber(disc.diskNumber);
  if (!disc.media.empty()) {
    std::vector<MediumInfo> media = disc.media;
    deferred.push_back([this, se, media] {
      for (DriverObserver* o : m_host.Observers()) o->DiscOffline(m_guid, se, media);
    });
  }
}

// Does nothing when the slot has no drive or its disc came back online before the robot ran; with
// stuckInDrive the drive stays taken.
void Changer::FreeDriveLocked(int se) {
  Slot& slot = m_slots[static_cast<size_t>(se)];
  if (slot.drive < 0 || m_online.count(se)) return;
  if (SlotKnobFires(se, Knob::stuckInDrive, "eject")) return;
  m_host.Log("changer " + FormatGUID(m_guid) + ": storage element " + std::to_string(se) + " returned from drive " +
             std::to_string(slot.drive));
  m_drives[static_cast<size_t>(slot.drive)].storageElement = -1;
  slot.drive = -1;
}

int Changer::ForceEjectRequest(CFTypeRef value) {
  Deferred deferred;
  {
    platform::MutexLock lock(m_mutex);
    int se = StorageElementFrom(value);
    if (se < 0) return kSimBadArgument;
    if (RefusedLocked(prop::kForceEjectRequest, se)) return kSimError;
    // A slot with no drive has nothing to take out, which still counts as success.
    if (m_slots[static_cast<size_t>(se)].drive < 0) return kSimSuccess;  // nothing to take out
    UnloadLocked(se, deferred);
  }
  RunDeferred(deferred);
  return kSimSuccess;
}

// The disc goes offline now; its drive is free once the robot has moved it, unless the changer
// was reset meanwhile.
void Changer::UnloadLocked(int se, Deferred& deferred) {
  // The robot callback checks only m_generation, not the mount epoch, so a reset does not keep the
  // drive from being freed.
  TakeOfflineLocked(se, deferred);
  SyncLocked();
  uint64_t generation = m_generation;
  ScheduleRobotLocked([this, se, generation] {
    platform::MutexLock inner(m_mutex);
    if (m_generation != generation) return;
    FreeDriveLocked(se);
    SyncLocked();
  });
}

// Only an online disc can be ejected here; a disc that neverOnline keeps in a drive is refused as
// a bad argument.
int Changer::EjectDisc(int se) {
  Deferred deferred;
  {
    platform::MutexLock lock(m_mutex);
    if (!m_plugged) return kSimNoDevice;
    if (se < 0 || se >= static_cast<int>(m_slots.size()) || !m_online.count(se)) return kSimBadArgument;
    UnloadLocked(se, deferred);
  }
  RunDeferred(deferred);
  return kSimSuccess;
}

int Changer::DisabledMountRequest(CFTypeRef value) {
  platform::MutexLock lock(m_mutex);
  int se = StorageElementFrom(value);
  if (se < 0) return kSimBadArgument;
  if (RefusedLocked(prop::kDisabledMountRequest, se)) return kSimError;
  // Each slot is recorded once; Describe reports the list.
  if (std::find(m_disabledMounts.begin(), m_disabledMounts.end(), se) == m_disabledMounts.end())
    m_disabledMounts.push_back(se);
  return kSimSuccess;
}

int Changer::LoadRequest(CFTypeRef value) {
  platform::MutexLock lock(m_mutex);
  // Refusal is checked before the argument, so a refused request fails even with a bad value.
  if (RefusedLocked(prop::kMediaLoadRequest, -1)) return kSimError;
  auto n = cf::ToInt(value);
  if (!n || *n < 0) return kSimBadArgument;
  if (*n == 0) {  // no discs: the load in progress, if any, ends as the user's would
    if (m_loadActive) {
      m_loadActive = false;
      m_loadCv.notify_all();
      m_host.Log("changer " + FormatGUID(m_guid) + ": load ended by request");
    }
    return kSimSuccess;
  }
  // Only one load may wait at a time; a second request gets kBusy.
  if (m_loadActive) return kBusy;
  auto hasEmpty = [&] {
    m_mutex.AssertHeld();
    return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.full; });
  };
  if (!hasEmpty()) return kSimSuccess;  // a full changer takes nothing
  m_loadActive = true;
  m_loadAborted = false;
  m_loadRemaining = static_cast<int>(*n);
  m_host.Log("changer " + FormatGUID(m_guid) + ": load of up to " + std::to_string(*n) + " discs started");
  // The caller blocks here while discs are inserted. The wait ends when EndLoad, AbortLoad, a
  // zero-count request or Unplug clears m_loadActive, when the requested count is reached, or when
  // no slot is empty. Example: with n = 3, two inserts leave m_loadRemaining at 1, so it keeps
  // waiting while a slot is empty.
  m_loadCv.wait(lock.Native(), [&] {
    m_mutex.AssertHeld();
    return !m_loadActive || m_loadRemaining <= 0 || !hasEmpty();
  });
  // Aborted covers both AbortLoad and an Unplug during the wait; all load fields are reset so the
  // next request starts fresh.
  bool aborted = m_loadAborted || !m_plugged;
  m_loadActive = false;
  m_loadAborted = false;
  m_loadRemaining = 0;
  return aborted ? kSimAborted : kSimSuccess;
}

// Ends a waiting load as a normal completion; fails with a message when no load is waiting.
bool Changer::EndLoad(std::string& o_error) {
  platform::MutexLock lock(m_mutex);
  if (!m_loadActive) {
    o_error = "no load in progress on changer " + FormatGUID(m_guid);
    return false;
  }
  m_loadActive = false;
  m_loadCv.notify_all();
  return true;
}

void Changer::AbortLoad() {
  platform::MutexLock lock(m_mutex);
  // Unlike EndLoad, this makes the waiting request return kSimAborted; with no load waiting it
  // does nothing.
  if (!m_loadActive) return;
  m_loadAborted = true;
  m_loadActive = false;
  m_loadCv.notify_all();
}

bool Changer::IsRoboticsService(ServiceId service) const {
  platform::MutexLock lock(m_mutex);
  return service != 0 && service == m_robotics;
}

// The slot's knobs and drive index are kept; callers free the drive first when needed.
void Changer::ClearSlotLocked(int se) {
  Slot& slot = m_slots[static_cast<size_t>(se)];
  slot.full = false;
  slot.disc = DiscSpec{};
  slot.primaryTag.clear();
  slot.alternateTag.clear();
  slot.primarySequence = slot.alternateSequence = 0;
}

// Takes a disc out of the changer. A disc in a drive is refused with kBusy when unloadInDrive is
// "refuse"; otherwise it goes offline at once and the slot is emptied at robot time.
int Changer::UnloadRequest(CFTypeRef value) {
  Deferred deferred;
  {
    platform::MutexLock lock(m_mutex);
    int se = StorageElementFrom(value);
    if (se < 0) return kSimBadArgument;
    if (RefusedLocked(prop::kUnloadRequest, se)) return kSimError;
    Slot& slot = m_slots[static_cast<size_t>(se)];
    if (!slot.full) return kSimNoMedia;
    if (slot.drive >= 0) {
      if (m_knobs.Choice(Knob::unloadInDrive) == "refuse") {
        KnobFiredLocked(Knob::unloadInDrive, se, prop::kUnloadRequest);
        return kBusy;
      }
      TakeOfflineLocked(se, deferred);
      SyncLocked();
    }
    uint64_t generation = m_generation;
    ScheduleRobotLocked([this, se, generation] {
      platform::MutexLock inner(m_mutex);
      // Dropped if the changer was unplugged since, or if the slot was already emptied before the
      // robot arrived.
      if (m_generation != generation || !m_slots[static_cast<size_t>(se)].full) return;
      Slot& s = m_slots[static_cast<size_t>(se)];
      if (s.drive >= 0) {
        // With stuckInDrive the disc stays in its drive and the slot stays full.
        if (SlotKnobFires(se, Knob::stuckInDrive, prop::kUnloadRequest)) return;
        m_drives[static_cast<size_t>(s.drive)].storageElement = -1;
        s.drive = -1;
      }
      ClearSlotLocked(se);
      SyncLocked();
      m_host.registry().SendMessage(m_robotics, kMessageStorageElementsChanged, 0);
    });
  }
  RunDeferred(deferred);
  return kSimSuccess;
}

int Changer::SetTagsRequest(CFTypeRef value) {
  platform::MutexLock lock(m_mutex);
  // Every value is checked before anything changes, so one bad value leaves all tags and sequences
  // as they were.
  if (!cf::IsDict(value)) return kSimBadArgument;
  auto dict = static_cast<CFDictionaryRef>(value);
  int se = StorageElementFrom(cf::Get(dict, prop::kStorageElementNumber));
  if (se < 0) return kSimBadArgument;
  if (RefusedLocked(prop::kSetVolumeTags, se)) return kSimError;
  Slot& slot = m_slots[static_cast<size_t>(se)];
  if (!slot.full) return kSimNoMedia;
  // Check everything first: a bad value changes nothing.
  CFTypeRef primary = cf::Get(dict, prop::kPrimaryVolumeTag);
  CFTypeRef alternate = cf::Get(dict, prop::kAlternateVolumeTag);
  CFTypeRef primarySeq = cf::Get(dict, prop::kPrimaryVolumeSequence);
  CFTypeRef alternateSeq = cf::Get(dict, prop::kAlternateVolumeSequence);
  for (CFTypeRef tag : {primary, alternate})
    if (tag && !cf::IsString(tag)) return kSimBadArgument;
  // Starts from the current sequences, so an absent key keeps its value. CFNumberGetValue fails
  // for a value that does not fit in 16 bits, such as 40000, which rejects the request.
  int16_t seqs[2] = {slot.primarySequence, slot.alternateSequence};
  CFTypeRef seqValues[2] = {primarySeq, alternateSeq};
  for (int i = 0; i < 2; ++i) {
    if (!seqValues[i]) continue;
    if (!cf::IsNumber(seqValues[i]) ||
        !CFNumberGetValue(static_cast<CFNumberRef>(seqValues[i]), kCFNumberSInt16Type, &seqs[i]))
      return kSimBadArgument;
  }
  if (primary) slot.primaryTag = *cf::ToString(primary);
  if (alternate) slot.alternateTag = *cf::ToString(alternate);
  slot.primarySequence = seqs[0];
  slot.alternateSequence = seqs[1];
  SyncLocked();
  return kSimSuccess;
}

int Changer::InstantiateRequest(CFTypeRef value) {
  platform::MutexLock lock(m_mutex);
  // Compared by identity: only the shared true constant is accepted, not a number or any other
  // value.
  if (value != kCFBooleanTrue) return kSimBadArgument;
  if (RefusedLocked(prop::kInstantiateMediaObject, -1)) return kSimError;
  // While media are pending or published, further requests change nothing and still succeed.
  if (!m_changerMedia.empty() || m_changerMediaPending) return kSimSuccess;
  m_changerMediaPending = true;
  uint64_t generation = m_generation;
  // Not queued on the arm: it waits one robot delay plus mediaObjectDelay from now and is not
  // counted as a move.
  double delay = RobotDelayLocked() + m_knobs.Number(Knob::mediaObjectDelay, 0);
  m_host.scheduler().After(delay, [this, generation] {
    Deferred deferred;
    {
      platform::MutexLock inner(m_mutex);
      if (m_generation != generation || !m_plugged) return;
      m_changerMediaPending = false;
      PublishChangerMediaLocked(deferred);
    }
    RunDeferred(deferred);
  });
  return kSimSuccess;
}

void Changer::PublishChangerMediaLocked(Deferred& deferred) {
  Registry& reg = m_host.registry();
  // duplicateMediaObject publishes two media objects instead of one.
  int count = SlotKnobFires(-1, Knob::duplicateMediaObject, prop::kInstantiateMediaObject) ? 2 : 1;
  for (int i = 0; i < count; ++i) m_changerMedia.push_back(CreateChangerMedia(m_host, m_guid, m_robotics));
  SyncLocked();
  for (const MediumInfo& m : m_changerMedia) {
    reg.Publish(m.media);
    reg.Publish(m.client);
    deferred.push_back([this, m] {
      for (DriverObserver* o : m_host.Observers()) o->ChangerMediaOnline(m_guid, m);
    });
  }
}

// ---------------------------------------------------------------- actions of people and tests

bool Changer::Insert(std::optional<int> slotIndex, const DiscSpec& disc, int& o_slot, std::string& o_error) {
  // o_slot stays -1 on every failure. Without an index, the lowest empty slot is taken.
  o_slot = -1;
  platform::MutexLock lock(m_mutex);
  int se = -1;
  if (slotIndex) {
    if (*slotIndex < 0 || *slotIndex >= static_cast<int>(m_slots.size())) {
      o_error = "changer " + FormatGUID(m_guid) + " has no storage element " + std::to_string(*slotIndex);
      return false;
    }
    if (m_slots[static_cast<size_t>(*slotIndex)].full) {
      o_error = "storage element " + std::to_string(*slotIndex) + " already holds a disc";
      return false;
    }
    se = *slotIndex;
  } else {
    for (int i = 0; i < static_cast<int>(m_slots.size()) && se < 0; ++i)
      if (!m_slots[static_cast<size_t>(i)].full) se = i;
    if (se < 0) {
      o_error = "changer " + FormatGUID(m_guid) + " has no empty storage element";
      return false;
    }
  }
  // A new disc: whatever an earlier disc of this slot left in the root is not its data. Copied
  // with the changer locked, so that the slot cannot be taken meanwhile (O(size of the content)).
  DiscSpec inserted = disc;
  // Runs with the lock held, so nobody can fill the chosen slot while its content is copied; a
  // failure leaves the slot empty.
  if (!m_host.PrepareDiscContent(m_guid, se, inserted, true, o_error)) return false;
  Slot& slot = m_slots[static_cast<size_t>(se)];
  slot.full = true;
  slot.disc = std::move(inserted);
  slot.primaryTag = disc.primaryTag;
  slot.alternateTag = disc.alternateTag;
  slot.primarySequence = disc.primarySequence;
  slot.alternateSequence = disc.alternateSequence;
  // A disc that brings no knobs leaves whatever knobs the slot already had.
  if (!disc.knobs.Empty()) slot.knobs = disc.knobs;
  // Each insert counts toward a waiting LoadRequest, which rechecks its condition when notified.
  if (m_loadActive) {
    --m_loadRemaining;
    m_loadCv.notify_all();
  }
  SyncLocked();
  if (m_plugged) m_host.registry().SendMessage(m_robotics, kMessageStorageElementsChanged, 0);
  o_slot = se;
  return true;
}

bool Changer::Remove(int se, std::string& o_error) {
  // Fails for a missing index, an empty slot, or a disc that sits in a drive; the slot's knobs
  // survive clearing.
  platform::MutexLock lock(m_mutex);
  if (se < 0 || se >= static_cast<int>(m_slots.size())) {
    o_error = "changer " + FormatGUID(m_guid) + " has no storage element " + std::to_string(se);
    return false;
  }
  Slot& slot = m_slots[static_cast<size_t>(se)];
  if (!slot.full) {
    o_error = "storage element " + std::to_string(se) + " is empty";
    return false;
  }
  if (slot.drive >= 0) {
    o_error = "the disc of storage element " + std::to_string(se) + " is in drive " + std::to_string(slot.drive);
    return false;
  }
  ClearSlotLocked(se);
  SyncLocked();
  if (m_plugged) m_host.registry().SendMessage(m_robotics, kMessageStorageElementsChanged, 0);
  return true;
}

bool Changer::SetKnob(std::optional<int> slot, const std::string& name, CFTypeRef value, std::string& o_error) {
  // The knob is validated and its log line formatted before locking; the slot index is only
  // checked under the lock.
  const KnobInfo* info = FindKnob(name);
  if (!info || info->scope == KnobScope::host) {
    o_error = "unknown knob \"" + name + "\"";
    return false;
  }
  if (slot && info->scope != KnobScope::changerOrSlot) {
    o_error = "knob \"" + name + "\" applies to a whole changer, not to a slot";
    return false;
  }
  CFRef<CFTypeRef> normal;
  if (!NormaliseKnob(*info, value, normal, o_error)) return false;
  std::string line = KnobSetLine(*info, FormatGUID(m_guid), slot.value_or(-1), normal.get());
  platform::MutexLock lock(m_mutex);
  if (slot) {
    if (*slot < 0 || *slot >= static_cast<int>(m_slots.size())) {
      o_error = "changer " + FormatGUID(m_guid) + " has no storage element " + std::to_string(*slot);
      return false;
    }
    m_slots[static_cast<size_t>(*slot)].knobs.Set(info->id, std::move(normal));
  } else {
    m_knobs.Set(info->id, std::move(normal));
  }
  // Changing this knob while plugged publishes or terminates the duplicate block switch at once,
  // following the changer-wide value.
  if (info->id == Knob::duplicateBlockSwitch && m_plugged) {
    if (m_knobs.Bool(Knob::duplicateBlockSwitch)) {
      PublishDuplicateBlockSwitchLocked();
    } else if (m_duplicateBlockSwitch) {
      m_host.registry().Terminate(m_duplicateBlockSwitch);
      m_duplicateBlockSwitch = 0;
    }
  }
  m_host.Log(line);
  SyncLocked();
  return true;
}

void Changer::SendMessage(uint32_t type, uint64_t argument) {
  platform::MutexLock lock(m_mutex);
  // Nothing is sent while unplugged, since there is no robotics service then.
  if (m_plugged) m_host.registry().SendMessage(m_robotics, type, argument);
}

int Changer::RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                           std::string& o_error) {
  // Returns an errno value, 0 on success. It empties the disc's copy of the medium's content,
  // records the new file system and volume name on the medium and in the slot's partitions,
  // rewrites its /dev nodes and republishes its content hint.
  platform::MutexLock lock(m_mutex);
  for (auto& [se, disc] : m_online)
    for (MediumInfo& m : disc.media) {
      if (m.bsdName != bsdName) continue;
      if (!m.writable) {
        o_error = "/dev/" + bsdName + " cannot be written";
        return EROFS;
      }
      Slot& slot = m_slots[static_cast<size_t>(se)];
      bool partitioned = disc.media.size() > 1;
      if (m.whole && partitioned) {
        o_error = "/dev/" + bsdName + " holds partitions";
        return EINVAL;
      }
      // No files any more: the disc's copy is emptied; the description's folder stays as it is.
      int slice = m.whole ? 0 : m.slice;
      std::string content = DiscContentPath(m_host.Root(), m_guid, se, slice);
      if (!EmptyDiscContent(m_host.Root(), content, o_error)) return EIO;
      m.fileSystem = fileSystem;
      m.volumeName = volumeName;
      m.content = content;
      // make is true, so a partition for this slice is created when missing and the pointer is
      // never null.
      PartitionSpec& p = *SlotPartitionLocked(slot, m, true);
      p.fileSystem = fileSystem;
      p.volumeName = volumeName;
      p.writable = true;
      p.content = content;
      slot.disc.blank = false;
      (void)m_host.WriteDevNodes(m, m_guid, se);
      CFRef<CFStringRef> hint = cf::Str(ContentHintFor(fileSystem));
      for (const char* key : {"Content Hint", "Content"}) PutLocked(m.media, key, hint.get(), se);
      // Saved directly instead of through SyncLocked: only the disc spec and this medium's own
      // properties changed.
      SaveStateLocked();
      return 0;
    }
  o_error = "no disc medium /dev/" + bsdName;
  return ENOENT;
}

PartitionSpec* Changer::SlotPartitionLocked(Slot& slot, const MediumInfo& m, bool make) {
  // A whole medium maps to slice 0. With make, a missing slice is appended with empty names and
  // not writable; the returned pointer is valid only until the partitions vector changes again.
  auto& parts = slot.disc.partitions;
  int slice = m.whole ? 0 : m.slice;
  auto p = std::find_if(parts.begin(), parts.end(), [&](const PartitionSpec& ps) { return ps.slice == slice; });
  if (p != parts.end()) return &*p;
  if (!make) return nullptr;
  return &*parts.insert(parts.end(), PartitionSpec{slice, "", "", false, ""});
}

int Changer::RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error) {
  platform::MutexLock lock(m_mutex);
  for (auto& [se, disc] : m_online)
    for (MediumInfo& m : disc.media) {
      if (m.bsdName != bsdName) continue;
      m.volumeName = volumeName;
      if (PartitionSpec* p = SlotPartitionLocked(m_slots[static_cast<size_t>(se)], m, false))
        p->volumeName = volumeName;
      // State is saved before the /dev nodes are written, so the new name is kept even when EIO is
      // returned.
      SaveStateLocked();
      if (!m_host.WriteDevNodes(m, m_guid, se)) {
        o_error = "cannot write /dev/" + bsdName;
        return EIO;
      }
      return 0;
    }
  o_error = "no disc medium /dev/" + bsdName;
  return ENOENT;
}

int Changer::StorageElementForDisk(const std::string& bsdName, bool* o_whole) const {
  // Returns the slot whose online disc owns bsdName, or -1; o_whole may be null.
  platform::MutexLock lock(m_mutex);
  for (const auto& [se, disc] : m_online)
    for (const MediumInfo& m : disc.media)
      if (m.bsdName == bsdName) {
        if (o_whole) *o_whole = m.whole;
        return se;
      }
  return -1;
}

CFRef<CFDictionaryRef> Changer::Describe() const {
  // A snapshot for tools: Drive is -1 for a disc not in a drive, and Last Release Time shows 0
  // while held, as published.
  platform::MutexLock lock(m_mutex);
  auto d = cf::Dict();
  cf::Set(d.get(), "GUID", FormatGUID(m_guid));
  cf::SetBool(d.get(), "Plugged", m_plugged);
  cf::Set(d.get(), "Storage Elements", static_cast<int64_t>(m_slots.size()));
  cf::Set(d.get(), "Robotics Service", static_cast<int64_t>(m_robotics));
  int loaded = 0;
  auto slots = cf::Array();
  for (int i = 0; i < static_cast<int>(m_slots.size()); ++i) {
    const Slot& s = m_slots[static_cast<size_t>(i)];
    loaded += s.full;
    auto e = cf::Dict();
    cf::Set(e.get(), "Storage Element", static_cast<int64_t>(i));
    cf::SetBool(e.get(), "Full", s.full);
    if (s.full) {
      cf::Set(e.get(), "Media Type", s.disc.mediaType);
      cf::SetBool(e.get(), "Blank", s.disc.blank);
      cf::SetBool(e.get(), "Unreadable", s.disc.unreadable);
      auto names = cf::Array();
      for (const PartitionSpec& p : s.disc.partitions) {
        auto pd = cf::Dict();
        cf::Set(pd.get(), "Slice", static_cast<int64_t>(p.slice));
        cf::Set(pd.get(), "File System", p.fileSystem);
        cf::Set(pd.get(), "Volume Name", p.volumeName);
        cf::SetBool(pd.get(), "Writable", p.writable);
        cf::Append(names.get(), pd.get());
      }
      cf::Set(e.get(), "Partitions", names.get());
    }
    cf::Set(e.get(), "Drive", static_cast<int64_t>(s.drive));
    cf::SetBool(e.get(), "Online", m_online.count(i) != 0);
    CFRef<CFDictionaryRef> entry = SlotEntryLocked(i);
    cf::Set(e.get(), "Entry", entry.get());
    if (auto it = m_online.find(i); it != m_online.end()) {
      auto bsd = cf::Array();
      for (const MediumInfo& m : it->second.media) cf::Append(bsd.get(), cf::Str(m.bsdName).get());
      cf::Set(e.get(), "BSD Names", bsd.get());
      cf::Set(e.get(), "Last Release Time", static_cast<int64_t>(
                                                SlotKnob(i, Knob::holdReleaseTime) ? 0 : it->second.releaseTime));
    }
    if (!s.knobs.Empty()) cf::Set(e.get(), "Knobs", s.knobs.Copy().get());
    cf::Append(slots.get(), e.get());
  }
  cf::Set(d.get(), "Loaded", static_cast<int64_t>(loaded));
  cf::Set(d.get(), "Slots", slots.get());
  auto drives = cf::Array();
  for (int i = 0; i < static_cast<int>(m_drives.size()); ++i) {
    const Drive& dr = m_drives[static_cast<size_t>(i)];
    auto e = cf::Dict();
    cf::Set(e.get(), "Drive", static_cast<int64_t>(i));
    cf::Set(e.get(), "DVD Features", static_cast<int64_t>(dr.spec.dvdFeatures));
    cf::Set(e.get(), "Storage Element", static_cast<int64_t>(dr.storageElement));
    cf::SetBool(e.get(), "Published", dr.service != 0);
    if (dr.storageElement >= 0) {
      auto it = m_online.find(dr.storageElement);
      cf::Set(e.get(), "BSD Name", it != m_online.end() && !it->second.media.empty() ? it->second.media.front().bsdName
                                                                                     : std::string());
    }
    cf::Append(drives.get(), e.get());
  }
  cf::Set(d.get(), "Drives", drives.get());
  auto mounted = cf::Array();
  for (int se : m_currentMounted) cf::Append(mounted.get(), cf::Int64(se).get());
  cf::Set(d.get(), "Current Mounted", mounted.get());
  auto disabled = cf::Array();
  for (int se : m_disabledMounts) cf::Append(disabled.get(), cf::Int64(se).get());
  cf::Set(d.get(), "Disabled Mounts", disabled.get());
  auto media = cf::Array();
  for (const MediumInfo& m : m_changerMedia) cf::Append(media.get(), cf::Str(m.bsdName).get());
  cf::Set(d.get(), "Media Object", media.get());
  cf::SetBool(d.get(), "Load In Progress", m_loadActive);
  if (m_loadActive) cf::Set(d.get(), "Load Remaining", static_cast<int64_t>(m_loadRemaining));
  cf::Set(d.get(), "Knobs", m_knobs.Copy().get());
  return CFRef<CFDictionaryRef>(d.release());
}

}  // namespace simhost
