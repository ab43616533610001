/*
 * Plays the kernel side of a changer file system: it keeps each mounted changer volume by mount
 * point and talks to the daemon behind it over Mach messages. Mount, Update and Unmount change the
 * table of VolumeState objects that m_mutex guards. Entries are device files in the volume's
 * source folder; they get an EntryState only once they are held, opened, used or renamed. Every
 * request to the daemon goes through ExchangeWith, which runs one exchange per volume at a time
 * and gives up within a slice once the volume is gone. OpenEntry chains four exchanges to reach a
 * disc's partition mount and caches it until a secondary unmount clears it.
 */
#include "ChangerFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "CFUtil.h"
#include "Host.h"
#include "Kernel.h"
#include "platform/Clock.h"
#include "platform/Mach.h"

namespace simhost {

using platform::tcfs::MountRecord;
using platform::tcfs::Reply;
using platform::tcfs::Request;
namespace tcfs = platform::tcfs;

namespace {

// A device file name ends, after its 0x01 separator, in 16 digits of GUID, 4 of storage element
// and 4 of device.
constexpr size_t kHexDigits = 24;

// Reads count uppercase hex digits starting at `at`; a lowercase digit or any other character
// fails. Callers make sure the text is long enough.
[[nodiscard]] bool ParseHex(const std::string& text, size_t at, size_t count, uint64_t& o_value) {
  o_value = 0;
  for (size_t i = at; i < at + count; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    o_value = (o_value << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

// The source folder, opened without following a link planted in its place; -1 otherwise.
int OpenSource(const std::string& hostPath) {
  return ::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Does not follow a link, so a symlink named like an entry is not counted as one.
[[nodiscard]] bool IsRegularFileAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Used only for log lines and traces; an id outside these twelve routines reads as "unknown
// routine".
const char* RoutineName(mach_msg_id_t id) {
  switch (id) {
    case tcfs::kRequestDiskFromServer: return "tcfs_requestDiskFromServer";
    case tcfs::kRequestStatusFromServer: return "tcfs_requestStatusFromServer";
    case tcfs::kRequestMountPointFromServer: return "tcfs_requestMountPointFromServer";
    case tcfs::kNotifyMountPointFinished: return "tcfs_notifyMountPointFinished";
    case tcfs::kNotifyMountPointUsed: return "tcfs_notifyMountPointUsed";
    case tcfs::kNotifyMountPointRename: return "tcfs_notifyMountPointRename";
    case tcfs::kRequestPathForCNID: return "tcfs_requestPathForCNID";
    case tcfs::kRequestCNIDForItem: return "tcfs_requestCNIDForItem";
    case tcfs::kRequestCNIDsForDirEnt: return "tcfs_requestCNIDsForDirEnt";
    case tcfs::kNotifyMoveRename: return "tcfs_notifyMoveRename";
    case tcfs::kNotifyDelete: return "tcfs_notifyDelete";
    case tcfs::kRequestIsDiskInDrive: return "tcfs_requestIsDiskInDrive";
    default: return "unknown routine";
  }
}

// How long (simulated seconds) an exchange waits before it looks whether its volume is gone.
constexpr double kExchangeSlice = 0.5;
// The first look after a mount, in seconds of the clock.
constexpr double kPollAfterMount = 0.05;

// Rounds up, so 0.0001 s still waits 1 ms. Zero or less gives 0, meaning return at once, and
// anything from 4e9 ms up is capped so the value fits the 32-bit timeout.
mach_msg_timeout_t Milliseconds(double seconds) {
  double ms = std::ceil(seconds * 1000);
  return ms <= 0 ? 0 : ms >= 4e9 ? 4000000000u : static_cast<mach_msg_timeout_t>(ms);
}

// A receive right for one reply, destroyed on every path.
struct ReplyPort {
  mach_port_name_t name = MACH_PORT_NULL;
  // A failed allocation leaves the name null, and then nothing is destroyed.
  ~ReplyPort() {
    if (name != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), name);
  }
};
// Gives up the send right that SendRightForEndpoint returned, on every return path of
// ExchangeWith.
struct SendRight {
  mach_port_t name = MACH_PORT_NULL;
  ~SendRight() {
    if (name != MACH_PORT_NULL) (void)mach_port_deallocate(mach_task_self(), name);
  }
};

// Layout: a 32-bit length that counts every byte, a 32-bit kind, then the name and a NUL, which
// the zero-filled vector supplies. For example, name "ab" gives length 11. Both integers are in
// host byte order.
std::vector<uint8_t> AttributeAnswer(uint32_t kind, const std::string& name) {
  uint32_t length = static_cast<uint32_t>(8 + name.size() + 1);
  std::vector<uint8_t> out(length, 0);
  std::memcpy(out.data(), &length, 4);
  std::memcpy(out.data() + 4, &kind, 4);
  std::memcpy(out.data() + 8, name.data(), name.size());
  return out;
}

}  // namespace

// Splits "<volume name>\x01<16 hex GUID><4 hex element><4 hex device>". The last 0x01 is taken as
// the separator, so the volume name may contain one itself, and exactly 24 uppercase digits must
// follow it. For example, "Tape\x01" + "00000000000000AB" + "0003" + "0001" gives GUID 0xAB,
// element 3 and device 1. A name with '/' or NUL, or one not shorter than kFileNameStringSize,
// fails and leaves o_parts at its defaults.
bool ParseDeviceFileName(const std::string& name, DeviceFileName& o_parts) {
  o_parts = DeviceFileName{};
  if (name.size() >= tcfs::kFileNameStringSize || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return false;
  size_t separator = name.rfind('\x01');
  // The exact length check also keeps the three ParseHex reads inside the string.
  if (separator == std::string::npos || name.size() - separator - 1 != kHexDigits) return false;
  uint64_t guid, element, device;
  if (!ParseHex(name, separator + 1, 16, guid) || !ParseHex(name, separator + 17, 4, element) ||
      !ParseHex(name, separator + 21, 4, device))
    return false;
  o_parts.volumeName = name.substr(0, separator);
  o_parts.guid = guid;
  o_parts.storageElement = static_cast<uint16_t>(element);
  o_parts.device = static_cast<uint16_t>(device);
  return true;
}

ChangerFileSystem::ChangerFileSystem(Host& host) : m_host(host) {}

void ChangerFileSystem::SetTiming(const ChangerFileSystemTiming& timing) {
  std::lock_guard lock(m_mutex);
  m_timing = timing;
}

void ChangerFileSystem::SetListener(ChangerVolumeListener* listener) {
  std::lock_guard lock(m_mutex);
  m_listener = listener;
}

// The generation is bumped under the lock, so OpenEntry, which compares generations, sees every
// mount made since it last looked; waiters are woken after the lock is released.
void ChangerFileSystem::MountsChanged() {
  {
    std::lock_guard lock(m_mutex);
    ++m_mountsGeneration;
  }
  m_mountsChanged.notify_all();
}

// Read under the lock and then used without it, so listener calls never run with m_mutex held.
ChangerVolumeListener* ChangerFileSystem::Listener() const {
  std::lock_guard lock(m_mutex);
  return m_listener;
}

// The shared_ptr keeps a volume's state alive for callers even after Unmount has erased it from
// the map.
std::shared_ptr<ChangerFileSystem::VolumeState> ChangerFileSystem::Find(const std::string& mountPoint) const {
  std::lock_guard lock(m_mutex);
  auto it = m_volumes.find(mountPoint);
  return it == m_volumes.end() ? nullptr : it->second;
}

// Decodes the record bytes, requires any server endpoint to belong to the caller `giver`, and lets
// kMntUpdate choose Update over a first Mount.
int ChangerFileSystem::MountCommand(const std::string& recordBytes, const std::string& mountPoint, int flags,
                                    uid_t giver) {
  MountRecord record;
  std::string error;
  if (!tcfs::DecodeMountRecord(recordBytes, record, error)) {
    m_host.Log("TChangerFS: mount record for " + mountPoint + " refused: " + error);
    return EINVAL;
  }
  // A port's name is no send right: the kernel would otherwise send on behalf of whoever named it.
  if (!record.serverEndpoint.empty() && !platform::mach::IsEndpointOf(record.serverEndpoint, giver)) {
    m_host.Log("TChangerFS: mount record for " + mountPoint + " refused: server port \"" + record.serverEndpoint +
               "\" is not the caller's");
    return EPERM;
  }
  return (flags & kMntUpdate) ? Update(mountPoint, record, flags) : Mount(record, mountPoint);
}

int ChangerFileSystem::Mount(const MountRecord& record, const std::string& mountPoint) {
  // A first mount must be an InitialMount with both a server endpoint and a mount point.
  if (record.command != eTCFSMountCommand_InitialMount || record.serverEndpoint.empty() || mountPoint.empty())
    return EINVAL;
  // The source folder under the root is opened only to prove it is a real directory, then closed
  // at once.
  int fd = OpenSource(m_host.Root() + record.source);
  if (fd < 0) return ENOENT;
  ::close(fd);
  auto volume = std::make_shared<VolumeState>();
  volume->info = {mountPoint, record.changerGUID, record.serverEndpoint, record.freeSpace, record.totalSpace,
                  record.changerName, record.source, record.dev, record.icon, record.hasIcon};
  // Copied before the state moves into the map, for the listener call made after the lock is
  // released.
  ChangerVolumeInfo info = volume->info;
  {
    std::lock_guard lock(m_mutex);
    // Only one volume per mount point; a second mount there gets EBUSY.
    if (m_volumes.count(mountPoint)) return EBUSY;
    m_volumes[mountPoint] = std::move(volume);
  }
  // The listener may refuse the mount; the volume is then removed again and its error returned.
  // Until then the volume is visible to other callers.
  if (ChangerVolumeListener* listener = Listener())
    if (int err = listener->VolumeMounted(info)) {
      std::lock_guard lock(m_mutex);
      m_volumes.erase(mountPoint);
      return err;
    }
  return 0;
}

int ChangerFileSystem::Update(const std::string& mountPoint, const MountRecord& record, int flags) {
  // For the two detaching commands the listener is asked first and may refuse. The record is
  // applied only after that, and EntriesChanged follows any successful update except a secondary
  // unmount.
  ChangerVolumeListener* listener = Listener();
  bool detaching = record.command == eTCFSMountCommand_SecondaryUnmount ||
                   record.command == eTCFSMountCommand_DisposeGUIDFile;
  // What is open below the entry on the real volume keeps its partition, as a hold does.
  if (listener && detaching && Find(mountPoint))
    if (int err = listener->EntryDetached(mountPoint, record.entryName)) return err;
  int err = UpdateRecord(mountPoint, record, flags);
  if (!err && listener && record.command != eTCFSMountCommand_SecondaryUnmount) listener->EntriesChanged(mountPoint);
  return err;
}

// Applies one update command to the volume at mountPoint, all under m_mutex; EINVAL when no volume
// is there.
int ChangerFileSystem::UpdateRecord(const std::string& mountPoint, const MountRecord& record, int /*flags*/) {
  std::lock_guard lock(m_mutex);
  auto it = m_volumes.find(mountPoint);
  if (it == m_volumes.end()) return EINVAL;
  VolumeState& v = *it->second;
  // An entry nobody has used yet is only its device file. A name that is neither (a spelling
  // of its own, say) matches nothing, and the sender is told so.
  auto inSource = [&](std::initializer_list<const std::string*> names) {
    // The folder is reopened on every call, so a source that has been replaced by a link reads as
    // missing.
    int fd = OpenSource(m_host.Root() + v.info.source);
    bool found = false;
    for (const std::string* name : names) found = found || (fd >= 0 && IsRegularFileAt(fd, *name));
    if (fd >= 0) ::close(fd);
    return found;
  };
  switch (record.command) {
    case eTCFSMountCommand_SecondaryUnmount: {
      auto e = v.entries.find(record.entryName);
      if (e == v.entries.end()) return inSource({&record.entryName}) ? 0 : ENOENT;
      // A held entry keeps its partition mount. Clearing it makes the next OpenEntry ask the
      // daemon again.
      if (e->second.holds > 0) return EBUSY;
      e->second.partitionMount.clear();
      return 0;
    }
    case eTCFSMountCommand_DataUpdate:
      // A data update must carry the volume's own GUID. An empty endpoint keeps the current one,
      // while the space figures and the name are always replaced.
      if (record.changerGUID != v.info.guid) return EINVAL;
      if (!record.serverEndpoint.empty()) v.info.serverEndpoint = record.serverEndpoint;
      v.info.freeSpace = record.freeSpace;
      v.info.totalSpace = record.totalSpace;
      v.info.name = record.changerName;
      return 0;
    case eTCFSMountCommand_MountPointNameUpdate: {
      DeviceFileName parts;
      // The new name must be a well-formed device file name. The entry's state (holds, partition
      // mount, last use) moves across unchanged.
      if (record.changerGUID != v.info.guid || !ParseDeviceFileName(record.newDeviceName, parts)) return EINVAL;
      auto e = v.entries.find(record.oldDeviceName);
      // The daemon renames the device file before it tells the volume.
      if (e == v.entries.end()) return inSource({&record.oldDeviceName, &record.newDeviceName}) ? 0 : ENOENT;
      EntryState state = e->second;
      v.entries.erase(e);
      v.entries[record.newDeviceName] = state;
      return 0;
    }
    case eTCFSMountCommand_DisposeGUIDFile: {
      auto e = v.entries.find(record.entryName);
      if (e == v.entries.end()) return inSource({&record.entryName}) ? 0 : ENOENT;
      // Disposal drops the entry's state entirely, except while the entry is held.
      if (e->second.holds > 0) return EBUSY;
      v.entries.erase(e);
      return 0;
    }
    // Recognised but not supported; any other command is EINVAL.
    case eTCFSMountCommand_NFSUpdate:
    case eTCFSMountCommand_SecondaryMount:
      return EOPNOTSUPP;
    default:
      return EINVAL;
  }
}

int ChangerFileSystem::Unmount(const std::string& mountPoint, int flags) {
  {
    std::lock_guard lock(m_mutex);
    auto it = m_volumes.find(mountPoint);
    if (it == m_volumes.end()) return EINVAL;
    // Without kMntForce, any held entry blocks the unmount. Otherwise the volume is marked gone
    // and waiting exchanges are woken before it leaves the map; exchanges that still hold its
    // shared_ptr then fail with EIO within one slice.
    if (!(flags & kMntForce))
      for (const auto& [name, e] : it->second->entries)
        if (e.holds > 0) return EBUSY;
    it->second->gone = true;
    it->second->turn.notify_all();
    m_volumes.erase(it);
  }
  // The listener is told after the lock is released, and only once the volume is out of the map.
  if (ChangerVolumeListener* listener = Listener()) listener->VolumeUnmounted(mountPoint);
  return 0;
}

// Marks every volume gone without unmounting it, so each waiting or later exchange on them fails
// with EIO while the volumes stay listed.
void ChangerFileSystem::EndExchanges() {
  std::lock_guard lock(m_mutex);
  for (auto& [mountPoint, volume] : m_volumes) {
    volume->gone = true;
    volume->turn.notify_all();
  }
}

std::optional<ChangerVolumeInfo> ChangerFileSystem::Volume(const std::string& mountPoint) const {
  auto v = Find(mountPoint);
  if (!v) return std::nullopt;
  // Find takes and releases the lock, so it is taken again here to copy info, which a data update
  // can change.
  std::lock_guard lock(m_mutex);
  return v->info;
}

std::vector<ChangerVolumeInfo> ChangerFileSystem::Volumes() const {
  std::lock_guard lock(m_mutex);
  std::vector<ChangerVolumeInfo> out;
  for (const auto& [mountPoint, v] : m_volumes) out.push_back(v->info);
  return out;
}

// Returns, sorted, the names in the source folder that parse as device file names and are regular
// files. PrivateAttribute relies on that order for its binary search.
bool ChangerFileSystem::ListEntries(const std::string& mountPoint, std::vector<std::string>& o_names,
                                    std::string& o_error) const {
  o_names.clear();
  o_error.clear();
  auto info = Volume(mountPoint);
  if (!info) {
    o_error = "no changer volume at " + mountPoint;
    return false;
  }
  int fd = OpenSource(m_host.Root() + info->source);
  // fdopendir takes over fd and closedir closes it; fd is closed here only when fdopendir fails.
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    o_error = "cannot read " + info->source + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  DeviceFileName parts;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (ParseDeviceFileName(name, parts) && IsRegularFileAt(fd, name)) o_names.push_back(name);
  }
  ::closedir(dir);
  std::sort(o_names.begin(), o_names.end());
  return true;
}

std::optional<ChangerEntryInfo> ChangerFileSystem::Entry(const std::string& mountPoint, const std::string& name) const {
  auto v = Find(mountPoint);
  if (!v) return std::nullopt;
  std::lock_guard lock(m_mutex);
  auto e = v->entries.find(name);
  // An entry without state reads as 0 holds and no partition mount, whether or not its device file
  // exists; only a missing volume gives nullopt.
  if (e == v->entries.end()) return ChangerEntryInfo{name, 0, ""};
  return ChangerEntryInfo{name, e->second.holds, e->second.partitionMount};
}

// A hold needs the device file to be present. It creates the entry's state, and the hold then
// blocks a secondary unmount, a disposal and an unforced unmount until Release.
int ChangerFileSystem::Hold(const std::string& mountPoint, const std::string& name) {
  std::shared_ptr<VolumeState> v;
  DeviceFileName parts;
  if (int err = RequestFor(mountPoint, name, v, parts)) return err;
  std::lock_guard lock(m_mutex);
  ++v->entries[name].holds;
  return 0;
}

int ChangerFileSystem::Release(const std::string& mountPoint, const std::string& name) {
  auto v = Find(mountPoint);
  if (!v) return ENOENT;
  std::lock_guard lock(m_mutex);
  auto e = v->entries.find(name);
  // Releasing more often than held gives EINVAL, so holds never go below 0.
  if (e == v->entries.end() || e->second.holds == 0) return EINVAL;
  --e->second.holds;
  return 0;
}

// Resolves the volume and parses the entry name into o_parts. Returns 0 only when the device file
// exists as a regular file, ENOENT for a missing volume or file, and EINVAL for a bad name. The
// source path is copied under the lock and the folder is then read without it.
int ChangerFileSystem::RequestFor(const std::string& mountPoint, const std::string& entry,
                                  std::shared_ptr<VolumeState>& o_volume, DeviceFileName& o_parts) {
  o_volume = Find(mountPoint);
  if (!o_volume) return ENOENT;
  if (!ParseDeviceFileName(entry, o_parts)) return EINVAL;
  std::string source;
  {
    std::lock_guard lock(m_mutex);
    source = o_volume->info.source;
  }
  int fd = OpenSource(m_host.Root() + source);
  bool present = fd >= 0 && IsRegularFileAt(fd, entry);
  if (fd >= 0) ::close(fd);
  return present ? 0 : ENOENT;
}

uint64_t ChangerFileSystem::GUIDOf(const VolumeState& volume) const {
  // Read under the lock, like every other field of info.
  std::lock_guard lock(m_mutex);
  return volume.info.guid;
}

int ChangerFileSystem::Exchange(const std::string& mountPoint, const Request& request, Reply& o_reply) {
  o_reply = Reply{};
  auto v = Find(mountPoint);
  if (!v) return ENOENT;
  return ExchangeWith(*v, request, o_reply);
}

// Sends one request to the volume's server and waits for its reply. A caller waits its turn,
// checking again each second, and gets EIO once the volume is gone. The result is 0 only for a
// reply that decodes and carries KERN_SUCCESS; every failure is logged and returns EIO.
int ChangerFileSystem::ExchangeWith(VolumeState& volume, const Request& request, Reply& o_reply) {
  o_reply = Reply{};
  std::string endpoint, mountPoint;
  double timeout;
  {
    std::unique_lock lock(m_mutex);
    while (volume.exchanging && !volume.gone)
      (void)platform::clock::WaitUntil(volume.turn, lock, platform::clock::Now() + 1,
                                       [&] { return !volume.exchanging || volume.gone; });
    if (volume.gone) {
      m_host.Log("TChangerFS: " + std::string(RoutineName(request.id)) + " (" + std::to_string(request.id) + ") for " +
                 volume.info.mountPoint + ": the volume was unmounted");
      return EIO;
    }
    volume.exchanging = true;
    // The endpoint, mount point and timeout are copied now, so a data update during the exchange
    // affects only the next one.
    endpoint = volume.info.serverEndpoint;
    mountPoint = volume.info.mountPoint;
    timeout = m_timing.replyTimeout;
  }
  // Hands the turn back on every return path below and wakes the next waiter.
  struct Turn {
    std::mutex& mutex;
    VolumeState& volume;
    ~Turn() {
      {
        std::lock_guard lock(mutex);
        volume.exchanging = false;
      }
      volume.turn.notify_all();
    }
  } turn{m_mutex, volume};
  auto fail = [&](const std::string& why) {
    m_host.Log("TChangerFS: " + std::string(RoutineName(request.id)) + " (" + std::to_string(request.id) + ") for " +
               mountPoint + ": " + why);
    return EIO;
  };
  auto gone = [&] { return fail("the volume was unmounted"); };

  // Host knobs are read once per exchange. They can encode the request in foreign byte order,
  // replace the message id, or force a cookie, and each one used is logged.
  CFRef<CFDictionaryRef> knobs = m_host.HostKnobs();
  bool foreign = cf::GetBool(knobs.get(), InfoOf(Knob::tcfsForeignByteOrder).name).value_or(false);
  auto idKnob = cf::GetInt(knobs.get(), InfoOf(Knob::tcfsMessageId).name);
  auto cookieKnob = cf::GetInt(knobs.get(), InfoOf(Knob::tcfsCookie).name);
  const std::string what = std::string(RoutineName(request.id)) + " for " + mountPoint;
  if (foreign) m_host.LogKnobFired(Knob::tcfsForeignByteOrder, what);
  if (idKnob) m_host.LogKnobFired(Knob::tcfsMessageId, what);
  Request sent = request;
  // A forced cookie applies only to the three requests that carry the daemon's cookie.
  if (cookieKnob && (request.id == tcfs::kRequestStatusFromServer || request.id == tcfs::kRequestMountPointFromServer ||
                     request.id == tcfs::kNotifyMountPointFinished)) {
    sent.cookie = static_cast<uint32_t>(*cookieKnob);
    m_host.LogKnobFired(Knob::tcfsCookie, what);
  }
  std::vector<uint8_t> message;
  if (!tcfs::EncodeRequest(sent, foreign, message)) return fail("request does not fit its layout");
  // DecodeReply is later given this same id, so a replaced id is also the one the reply is checked
  // against.
  mach_msg_id_t sentId = idKnob ? static_cast<mach_msg_id_t>(*idKnob) : request.id;

  SendRight server;
  server.name = platform::mach::SendRightForEndpoint(endpoint);
  if (server.name == MACH_PORT_NULL) return fail("no server port at " + endpoint);
  ReplyPort replyPort;
  kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &replyPort.name);
  if (kr != KERN_SUCCESS) return fail(std::string("mach_port_allocate(): ") + mach_error_string(kr));

  mach_msg_header_t header;
  // The encoded header is overwritten with a copied send right to the server, a send-once right
  // made from the new receive port for the reply, and the id chosen above.
  std::memcpy(&header, message.data(), sizeof header);
  header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
  header.msgh_remote_port = server.name;
  header.msgh_local_port = replyPort.name;
  header.msgh_id = sentId;
  std::memcpy(message.data(), &header, sizeof header);
  // Both waits go in slices, so that an unmount of the volume ends them within one.
  double deadline = platform::clock::Now() + timeout;
  // Each wait lasts at most kExchangeSlice, less near the deadline, and 0 once it has passed. With
  // a 2 s timeout, for example, a stuck send retries in 0.5 s slices and checks for a gone volume
  // between them until 2 s are up.
  auto slice = [&] { return Milliseconds(std::min(kExchangeSlice, std::max(0.0, deadline - platform::clock::Now()))); };
  mach_msg_return_t mr;
  for (;;) {
    mr = mach_msg(reinterpret_cast<mach_msg_header_t*>(message.data()), MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                  static_cast<mach_msg_size_t>(message.size()), 0, MACH_PORT_NULL, slice(), MACH_PORT_NULL);
    // Only a send timeout before the deadline loops again; success, any other error, or the final
    // timeout ends the loop.
    if (mr != MACH_SEND_TIMED_OUT || platform::clock::Now() >= deadline) break;
    if (volume.gone) return gone();
  }
  if (mr != MACH_MSG_SUCCESS) return fail(std::string("send: ") + mach_error_string(mr));

  // Room for the largest reply and the trailer; anything larger is refused by mach_msg.
  std::vector<uint8_t> buffer(tcfs::kMaxReplySize + sizeof(mach_msg_trailer_t), 0);
  auto* reply = reinterpret_cast<mach_msg_header_t*>(buffer.data());
  for (;;) {
    mr = mach_msg(reply, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, static_cast<mach_msg_size_t>(buffer.size()), replyPort.name,
                  slice(), MACH_PORT_NULL);
    if (mr != MACH_RCV_TIMED_OUT || platform::clock::Now() >= deadline) break;
    if (volume.gone) return gone();
  }
  if (mr == MACH_RCV_TIMED_OUT) return fail("no reply within " + std::to_string(static_cast<int>(timeout)) + " s");
  if (mr != MACH_MSG_SUCCESS) return fail(std::string("receive: ") + mach_error_string(mr));
  // msgh_size is clamped to the buffer before the reply is decoded.
  size_t size = std::min<size_t>(reply->msgh_size, buffer.size());
  std::string error;
  if (!tcfs::DecodeReply(buffer.data(), size, sentId, o_reply, error)) return fail("malformed reply: " + error);
  // A reply that decodes but carries an error code still counts as a failure for the caller.
  if (o_reply.retCode != KERN_SUCCESS)
    return fail("refused with " + std::to_string(o_reply.retCode) + " (" + mach_error_string(o_reply.retCode) + ")");
  return 0;
}

// Returns a cached partition mount without sending anything. Otherwise it asks the daemon for the
// disc, polls until the disc is ready, asks for its mount point and reports that it is finished,
// then caches the answer in the entry's state. o_trace gets one line per exchange once the
// sequence starts; failures before that leave it untouched.
int ChangerFileSystem::OpenEntry(const std::string& mountPoint, const std::string& name, std::string& o_partitionMount,
                                 OpenTrace* o_trace) {
  o_partitionMount.clear();
  OpenTrace trace;
  std::shared_ptr<VolumeState> v;
  DeviceFileName parts;
  if (int err = RequestFor(mountPoint, name, v, parts)) return err;
  ChangerFileSystemTiming timing;
  uint64_t mountsSeen = 0;
  {
    std::lock_guard lock(m_mutex);
    timing = m_timing;
    // The mount generation is noted before the first request, so a mount made while that request
    // runs still cuts the first wait short.
    mountsSeen = m_mountsGeneration;
    auto e = v->entries.find(name);
    if (e != v->entries.end() && !e->second.partitionMount.empty()) {
      o_partitionMount = e->second.partitionMount;
      return 0;
    }
  }
  auto step = [&](mach_msg_id_t id, const std::string& what) {
    trace.steps.push_back(std::to_string(id) + " " + RoutineName(id) + ": " + what);
  };
  auto done = [&](int err) {
    if (o_trace) *o_trace = std::move(trace);
    return err;
  };

  Request request;
  request.id = tcfs::kRequestDiskFromServer;
  request.changerGUID = parts.guid;
  request.storageElem = parts.storageElement;
  request.device = parts.device;
  request.name = name;
  Reply reply;
  if (int err = ExchangeWith(*v, request, reply)) return done(err);
  trace.cookie = reply.cookie;
  step(request.id, "status " + std::to_string(reply.status) + ", cookie " + std::to_string(reply.cookie));
  int16_t status = reply.status;
  if (status == tcfs::kStatusDiskMounted) {
    // The daemon holds our mount as finished, but we have none: nothing to pass through to.
    m_host.Log("TChangerFS: " + name + " answered as mounted, but this volume holds no mount of it");
    return done(EIO);
  }
  // The first reply's cookie identifies this request in every later exchange.
  uint32_t cookie = reply.cookie;
  double deadline = platform::clock::Now() + timing.openTimeout;
  double wait = timing.pollInterval;
  // Polls while the daemon reports the disc as starting or in progress; a gone volume or a passed
  // openTimeout ends the loop with EIO.
  while (status == tcfs::kStatusMountDiskStarting || status == tcfs::kStatusMountDiskInProgress) {
    if (v->gone) {
      m_host.Log("TChangerFS: " + name + " was asked for on a volume that has gone");
      return done(EIO);
    }
    if (platform::clock::Now() >= deadline) {
      m_host.Log("TChangerFS: " + name + " was not ready within " + std::to_string(static_cast<int>(timing.openTimeout)) +
                 " s");
      return done(EIO);
    }
    // With a zero poll interval there is no wait, and status requests follow one another until the
    // deadline.
    if (timing.pollInterval > 0) {
      std::unique_lock lock(m_mutex);
      // Waits up to `wait`, ending early on a reported mount or a gone volume. With pollInterval
      // 1, for example, wait starts at 1 s; after a mount it drops to 0.05 s, then grows 0.1, 0.2,
      // 0.4, 0.8 and back to 1 s.
      bool mounted = platform::clock::WaitUntil(m_mountsChanged, lock, platform::clock::Now() + wait,
                                                [&] { return m_mountsGeneration != mountsSeen || v->gone; });
      // Taken before the poll is sent, so a mount made while it is answered is not missed.
      mountsSeen = m_mountsGeneration;
      // The daemon lists the disc as ready a moment after its last mount: look again soon,
      // then less and less often.
      wait = std::min(mounted ? kPollAfterMount : wait * 2, timing.pollInterval);
    }
    request = Request{};
    request.id = tcfs::kRequestStatusFromServer;
    request.cookie = cookie;
    if (int err = ExchangeWith(*v, request, reply)) return done(err);
    status = reply.status;
    step(request.id, "status " + std::to_string(status));
  }
  // Mounted is accepted here, after polling, although it was refused as the first answer. Any
  // other status ends with EIO, and the log lists every step so far.
  if (status != tcfs::kStatusDiskReady && status != tcfs::kStatusDiskMounted) {
    std::string steps;
    for (const std::string& s : trace.steps) steps += (steps.empty() ? "" : "; ") + s;
    m_host.Log("TChangerFS: the daemon cannot provide " + name + " (" + steps + ")");
    return done(EIO);
  }

  // The mount point request reuses the cookie; the reply's path is the partition mount handed back
  // to the caller.
  request = Request{};
  request.id = tcfs::kRequestMountPointFromServer;
  request.cookie = cookie;
  if (int err = ExchangeWith(*v, request, reply)) return done(err);
  step(request.id, "\"" + reply.path + "\"");
  if (reply.path.empty()) {
    m_host.Log("TChangerFS: the daemon named no mount point for " + name);
    return done(EIO);
  }
  std::string partition = reply.path;

  // Only the id changes, so the finished notice goes out with the same cookie.
  request.id = tcfs::kNotifyMountPointFinished;
  if (int err = ExchangeWith(*v, request, reply)) return done(err);
  step(request.id, "done");
  {
    std::lock_guard lock(m_mutex);
    // Cached, so later opens skip the daemon until a secondary unmount clears it.
    v->entries[name].partitionMount = partition;
  }
  o_partitionMount = partition;
  return done(0);
}

// Tells the daemon an entry was used, at most once per useInterval for each entry. A negative
// lastUse means no report yet. A skipped report still returns 0 with o_sent false. The time is
// stamped before sending, so a failed send also counts toward the interval.
int ChangerFileSystem::ReportUse(const std::string& mountPoint, const std::string& name, bool* o_sent) {
  if (o_sent) *o_sent = false;
  std::shared_ptr<VolumeState> v;
  DeviceFileName parts;
  if (int err = RequestFor(mountPoint, name, v, parts)) return err;
  {
    std::lock_guard lock(m_mutex);
    double now = platform::clock::Now();
    EntryState& e = v->entries[name];
    if (e.lastUse >= 0 && now - e.lastUse < m_timing.useInterval) return 0;
    e.lastUse = now;
  }
  Request request;
  request.id = tcfs::kNotifyMountPointUsed;
  request.changerGUID = parts.guid;
  request.storageElem = parts.storageElement;
  request.device = parts.device;
  Reply reply;
  int err = ExchangeWith(*v, request, reply);
  if (err == 0 && o_sent) *o_sent = true;
  return err;
}

// Renames the device file within the source folder and refuses to replace an existing name
// (RENAME_NOREPLACE gives EEXIST). It then moves the entry's state to the new name and notifies
// the daemon; the file and the state stay renamed whatever the notice returns.
int ChangerFileSystem::RenameEntry(const std::string& mountPoint, const std::string& oldName, const std::string& newName) {
  std::shared_ptr<VolumeState> v;
  DeviceFileName parts, newParts;
  if (int err = RequestFor(mountPoint, oldName, v, parts)) return err;
  if (!ParseDeviceFileName(newName, newParts) || newName.find('/') != std::string::npos) return EINVAL;
  std::string source;
  {
    std::lock_guard lock(m_mutex);
    source = v->info.source;
  }
  int fd = OpenSource(m_host.Root() + source);
  if (fd < 0) return ENOENT;
  int rc = ::renameat2(fd, oldName.c_str(), fd, newName.c_str(), RENAME_NOREPLACE);
  // errno is saved before close can change it.
  int renameError = errno;
  ::close(fd);
  if (rc != 0) return renameError;
  {
    std::lock_guard lock(m_mutex);
    auto e = v->entries.find(oldName);
    if (e != v->entries.end()) {
      EntryState state = e->second;
      v->entries.erase(e);
      v->entries[newName] = state;
    }
  }
  Request request;
  request.id = tcfs::kNotifyMountPointRename;
  request.name = oldName;
  request.newName = newName;
  Reply reply;
  return ExchangeWith(*v, request, reply);
}

// Needs only the volume: the request names the changer by the volume's GUID and checks no entry.
int ChangerFileSystem::PathForCNID(const std::string& mountPoint, uint32_t cnid, std::string& o_path) {
  o_path.clear();
  auto v = Find(mountPoint);
  if (!v) return ENOENT;
  Request request;
  request.id = tcfs::kRequestPathForCNID;
  request.changerGUID = GUIDOf(*v);
  request.itemCNID = cnid;
  Reply reply;
  if (int err = ExchangeWith(*v, request, reply)) return err;
  o_path = reply.path;
  return 0;
}

int ChangerFileSystem::LookupCNID(const std::string& mountPoint, const std::string& entry, uint32_t parentCNID,
                                  const std::string& name, bool isNewEntry, uint32_t& o_itemCNID,
                                  uint32_t& o_parentCNID) {
  o_itemCNID = o_parentCNID = 0;
  std::shared_ptr<VolumeState> v;
  DeviceFileName parts;
  if (int err = RequestFor(mountPoint, entry, v, parts)) return err;
  Request request;
  request.id = tcfs::kRequestCNIDForItem;
  request.changerGUID = parts.guid;
  request.storageElem = parts.storageElement;
  request.device = parts.device;
  request.parentCNID = parentCNID;
  request.name = name;
  // isNewEntry travels as flag 1 or 0; the item is named by its parent CNID and name within the
  // entry's disc.
  request.flag = isNewEntry ? 1 : 0;
  Reply reply;
  if (int err = ExchangeWith(*v, request, reply)) return err;
  o_itemCNID = reply.itemCNID;
  o_parentCNID = reply.parentCNID;
  return 0;
}

int ChangerFileSystem::ReadDirCNIDs(const std::string& mountPoint, const std::string& entry, uint32_t parentCNID,
                                    const std::vector<uint8_t>& dirents, std::vector<uint8_t>& o_dirents) {
  o_dirents.clear();
  std::shared_ptr<VolumeState> v;
  DeviceFileName parts;
  if (int err = RequestFor(mountPoint, entry, v, parts)) return err;
  Request request;
  request.id = tcfs::kRequestCNIDsForDirEnt;
  request.changerGUID = parts.guid;
  request.storageElem = parts.storageElement;
  request.device = parts.device;
  request.parentCNID = parentCNID;
  request.dirent = dirents;
  Reply reply;
  if (int err = ExchangeWith(*v, request, reply)) return err;
  // Whatever dirent bytes the reply carries are handed back as they are.
  o_dirents = std::move(reply.dirent);
  return 0;
}

int ChangerFileSystem::MoveItem(const std::string& mountPoint, uint32_t sourceParentCNID, uint32_t sourceItemCNID,
                                const std::string& originalName, uint32_t targetParentCNID, const std::string& newName) {
  // Like PathForCNID this checks no entry; the move is described only by CNIDs and names.
  auto v = Find(mountPoint);
  if (!v) return ENOENT;
  Request request;
  request.id = tcfs::kNotifyMoveRename;
  request.changerGUID = GUIDOf(*v);
  request.parentCNID = sourceParentCNID;
  request.itemCNID = sourceItemCNID;
  request.name = originalName;
  request.targetParentCNID = targetParentCNID;
  request.newName = newName;
  Reply reply;
  return ExchangeWith(*v, request, reply);
}

int ChangerFileSystem::DeleteItem(const std::string& mountPoint, uint32_t itemCNID) {
  auto v = Find(mountPoint);
  if (!v) return ENOENT;
  Request request;
  request.id = tcfs::kNotifyDelete;
  request.changerGUID = GUIDOf(*v);
  request.itemCNID = itemCNID;
  Reply reply;
  return ExchangeWith(*v, request, reply);
}

int ChangerFileSystem::IsInDrive(const std::string& mountPoint, const std::string& name, bool& o_inDrive) {
  o_inDrive = false;
  // The name goes to the daemon as given, without the device file check that the entry-based
  // requests make.
  auto v = Find(mountPoint);
  if (!v) return ENOENT;
  Request request;
  request.id = tcfs::kRequestIsDiskInDrive;
  request.name = name;
  Reply reply;
  if (int err = ExchangeWith(*v, request, reply)) return err;
  o_inDrive = reply.isInDrive;
  return 0;
}

// Answers with the volume kind for a mount point itself, the disc kind plus the name for an entry,
// and the inside-disc kind for anything below an entry. Trailing slashes are dropped first, except
// for "/". Volumes are tried in Volumes() order, and the first whose prefix fits decides: an entry
// not listed by ListEntries gives ENOENT, and a path on no volume gives EINVAL.
int ChangerFileSystem::PrivateAttribute(const std::string& macPath, std::vector<uint8_t>& o_answer) const {
  o_answer.clear();
  std::string path = macPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<ChangerVolumeInfo> volumes = Volumes();
  for (const ChangerVolumeInfo& volume : volumes) {
    if (path == volume.mountPoint) {
      o_answer = AttributeAnswer(kChangerItemKindVolume, "");
      return 0;
    }
    // A volume mounted at "/" already ends in a slash, so no second one is added. For example,
    // mount point "/V" and path "/V/e/x" give entry "e" and the inside-disc kind.
    std::string prefix = volume.mountPoint == "/" ? "/" : volume.mountPoint + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string entry = rest.substr(0, slash);
    std::vector<std::string> names;
    std::string error;
    if (!ListEntries(volume.mountPoint, names, error) || !std::binary_search(names.begin(), names.end(), entry))
      return ENOENT;
    o_answer = slash == std::string::npos ? AttributeAnswer(kChangerItemKindDisc, entry)
                                          : AttributeAnswer(kChangerItemKindInsideDisc, "");
    return 0;
  }
  return EINVAL;
}

}  // namespace simhost
