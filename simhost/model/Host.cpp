/*
 * Runs the machine behind one root. It owns the registry, kernel, scheduler, changers, published
 * disks of no changer, observers, knobs and alerts, all guarded by one mutex. That mutex is held
 * for lookups and copies and released before plugging, content copies, registry calls or observer
 * notifications. Disk numbers come from a shared set starting at 2. A medium's description is
 * written as an XML plist into /dev nodes under the root before its registry objects are
 * published, and observers are told last. Startup cleanup removes what a killed run left: mounts,
 * disc nodes, empty mount points and daemons of this root.
 */
#include "Host.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CFUtil.h"
#include "Install.h"
#include "RealMounts.h"
#include "platform/BSD.h"
#include "platform/Log.h"
#include "platform/PlistCodec.h"

namespace simhost {

// Members initialise in declaration order, so m_kernel, built with *this, exists before m_diskArb
// and m_changerFS, which are declared last.
Host::Host(std::string root, bool realMounts, const std::string& realMountsAre)
    : m_root(std::move(root)),
      m_diskArb(std::make_unique<DiskArbitration>(*this)),
      m_changerFS(std::make_unique<ChangerFileSystem>(*this)) {
  // Disk Arbitration is the first observer, so it hears of disks before any observer added later.
  AddObserver(m_diskArb.get());
  // Every mount table change refreshes the changer file system, whatever the entry or direction.
  m_kernel.SetObserver([this](const MountEntry&, bool) { m_changerFS->MountsChanged(); });
  // The reason logged when realMounts is false; ProcessMayMount may overwrite it with its own.
  std::string why = "turned off";
  // Short-circuit: ProcessMayMount is not consulted when real mounts were turned off.
  bool may = realMounts && ProcessMayMount(why);
  m_kernel.SetRealMounts(may);
  Log(may ? "kernel: disc mounts are " + realMountsAre : "kernel: disc mounts are recorded only (" + why + ")");
}

Host::~Host() {
  Shutdown();
  // Clears the lambda that reaches m_changerFS. As the last-declared member, m_changerFS is
  // destroyed before m_kernel.
  m_kernel.SetObserver(nullptr);  // the changer file system goes before the kernel
}

void Host::Shutdown() {
  m_diskArb->Stop();
  m_scheduler.Stop();
  for (ChangerHardware* c : Changers()) c->Unplug();
  std::vector<std::string> disks;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [whole, disk] : m_publishedDisks) disks.push_back(whole);
  }
  std::string error;
  for (const std::string& whole : disks) (void)UnpublishDisk(whole, error);
  m_kernel.UnmountAllReal();
}

bool Host::AddChanger(ChangerSpec spec, std::string& o_error) {
  {
    std::lock_guard lock(m_mutex);
    // An early check makes a taken GUID fail before state is restored and content copied.
    // AttachChanger checks again under the lock, because another caller may attach the same GUID
    // in between.
    if (GuidTakenLocked(spec.guid, o_error)) return false;
  }
  // Restored discs replace the described ones before content is prepared, so the copies made are
  // for the discs actually in the slots.
  RestoreChangerState(spec);
  // Copying takes as long as the content is large: not with the host's lock held.
  for (auto& [se, disc] : spec.discs)
    if (!PrepareDiscContent(spec.guid, se, disc, false, o_error)) return false;
  // The spec moves into the Changer only after every disc's content is ready; a failure above
  // leaves no changer attached.
  return AttachChanger(std::make_unique<Changer>(*this, std::move(spec)), o_error);
}

// A linear scan over attached changers; the caller must hold m_mutex.
bool Host::GuidTakenLocked(uint64_t guid, std::string& o_error) const {
  for (const auto& c : m_changers)
    if (c->Guid() == guid) {
      o_error = "a changer with GUID " + FormatGUID(guid) + " is already attached";
      return true;
    }
  return false;
}

bool Host::AttachChanger(std::unique_ptr<ChangerHardware> hardware, std::string& o_error) {
  // The raw pointer is taken before the move. Ownership goes to m_changers, which keeps the object
  // alive for Plug after the lock is released.
  ChangerHardware* added = hardware.get();
  {
    std::lock_guard lock(m_mutex);
    if (GuidTakenLocked(added->Guid(), o_error)) return false;
    m_changers.push_back(std::move(hardware));
  }
  added->Plug();
  return true;
}

void Host::RestoreChangerState(ChangerSpec& io_spec) const {
  const std::string guid = FormatGUID(io_spec.guid);
  // One state file per changer, named by its formatted GUID, under kStateDir inside the root.
  const std::string macPath = std::string(kStateDir) + "/" + guid + ".plist";
  const std::string path = m_root + macPath;
  struct stat st {};
  // lstat does not follow a link at the state path; such a link fails the regular-file check below
  // and is logged.
  if (::lstat(path.c_str(), &st) != 0) return;  // a changer this root has not kept yet
  ChangerSpec kept;
  std::string error;
  // Each failing check fills error. The first failure wins and leaves io_spec unchanged.
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if (!LoadChangerDescription(path, kept, error)) {
    // error says why
  } else if (kept.guid != io_spec.guid) {
    error = "it is changer " + FormatGUID(kept.guid) + "'s";
  } else if (kept.storageElements != io_spec.storageElements) {
    error = "it has " + std::to_string(kept.storageElements) + " storage elements, the description " +
            std::to_string(io_spec.storageElements);
  }
  if (!error.empty()) {
    Log("changer " + guid + ": cannot restore its state from " + macPath + " (" + error + "): its description holds");
    return;
  }
  // The description's fault knobs stay with their slots.
  for (auto& [se, disc] : kept.discs)
    if (auto described = io_spec.discs.find(se); described != io_spec.discs.end()) disc.knobs = described->second.knobs;
  // The whole map is replaced, so a slot the description filled but the kept state does not ends
  // up empty.
  io_spec.discs = std::move(kept.discs);
  Log("changer " + guid + ": discs restored from " + macPath);
}

bool Host::PrepareDiscContent(uint64_t guid, int storageElement, DiscSpec& io_disc, bool replace,
                              std::string& o_error) const {
  for (PartitionSpec& p : io_disc.partitions) {
    // A partition with neither a file system nor content needs nothing copied or created, and its
    // content stays empty.
    if (p.fileSystem.empty() && p.content.empty()) continue;
    // The copy location is keyed by changer GUID, storage element and slice, so each partition of
    // each slot has its own.
    std::string copy = DiscContentPath(m_root, guid, storageElement, p.slice);
    std::vector<std::string> skipped;
    if (!MakeDiscContent(m_root, copy, p.content, replace, CopyLimits{}, skipped, o_error)) {
      // The prefix names the slot; o_error already holds MakeDiscContent's reason.
      o_error = "changer " + FormatGUID(guid) + " storage element " + std::to_string(storageElement) + ": " + o_error;
      return false;
    }
    for (const std::string& item : skipped)
      Log("content of " + p.content + ": skipped " + item + " (neither a regular file nor a folder)");
    // From here on the partition names its copy inside the root, not the described source.
    p.content = copy;
  }
  return true;
}

ChangerHardware* Host::FindHardware(uint64_t guid) {
  std::lock_guard lock(m_mutex);
  for (const auto& c : m_changers)
    if (c->Guid() == guid) return c.get();
  return nullptr;
}

// dynamic_cast yields null for hardware that is not the virtual Changer.
Changer* Host::FindChanger(uint64_t guid) { return dynamic_cast<Changer*>(FindHardware(guid)); }

// Returns a snapshot of raw pointers so callers can iterate without the lock; m_changers keeps
// ownership.
std::vector<ChangerHardware*> Host::Changers() {
  std::lock_guard lock(m_mutex);
  std::vector<ChangerHardware*> out;
  for (const auto& c : m_changers) out.push_back(c.get());
  return out;
}

ChangerHardware* Host::ChangerForDisk(const std::string& bsdName) {
  // StorageElementForDisk gives a negative value when the changer does not own bsdName.
  for (ChangerHardware* c : Changers())
    if (c->StorageElementForDisk(bsdName, nullptr) >= 0) return c;
  return nullptr;
}

ChangerHardware* Host::ChangerForRobotics(ServiceId service) {
  for (ChangerHardware* c : Changers())
    if (c->IsRoboticsService(service)) return c;
  return nullptr;
}

// Changers are asked first; only a name that no changer owns falls through to the published disks.
int Host::EjectDisk(const std::string& bsdName) {
  for (ChangerHardware* c : Changers()) {
    bool whole = false;
    int se = c->StorageElementForDisk(bsdName, &whole);
    if (se < 0) continue;
    if (!whole) return kSimBadArgument;  // a partition cannot be ejected on its own
    return c->EjectDisc(se);
  }
  {
    std::lock_guard lock(m_mutex);
    auto it = m_publishedDisks.find(bsdName);
    // A name missing from the map may still be a partition of a published disk, which is a bad
    // argument rather than a missing device.
    if (it == m_publishedDisks.end()) {
      for (const auto& [whole, disk] : m_publishedDisks)
        for (const MediumInfo& m : disk.media)
          if (m.bsdName == bsdName) return kSimBadArgument;
      return kSimNoDevice;
    }
    if (!it->second.ejectable) return kSimUnsupported;
  }
  std::string error;
  // The lock is released before UnpublishDisk, which takes it again. A disk unpublished by another
  // caller in between gives kSimNoDevice.
  return UnpublishDisk(bsdName, error) ? kSimSuccess : kSimNoDevice;
}

bool Host::PublishDisk(const DiscSpec& spec, bool ejectable, std::string& o_bsdName, std::string& o_error) {
  o_bsdName.clear();
  // A disc marked unreadable is refused at once, before a disk number is taken.
  if (spec.unreadable) {
    o_error = "a disk of no changer always shows its medium";
    return false;
  }
  PublishedDisk disk;
  // The number is taken first so the content copy can be filed under it; each failure after this
  // must free it.
  disk.diskNumber = AllocateDiskNumber();
  disk.ejectable = ejectable;
  // Its content inside the root too, so that its mounts can be real: filed under GUID 0 and
  // its disk number, a new copy each time.
  DiscSpec published = spec;
  // With replace set, a copy left under GUID 0 and this number from an earlier disk is
  // overwritten.
  if (!PrepareDiscContent(0, disk.diskNumber, published, true, o_error)) {
    FreeDiskNumber(disk.diskNumber);
    return false;
  }
  // media.front() is treated as the whole disk below: its media object parents the partitions and
  // its name keys the map.
  disk.media = MediaOfDisc(published, "disk" + std::to_string(disk.diskNumber));
  // /dev nodes first: whoever reacts to a published medium may open them at once.
  for (const MediumInfo& m : disk.media) (void)WriteDevNodes(m, 0, -1);
  for (MediumInfo& m : disk.media) {
    CFRef<CFMutableDictionaryRef> props = MediumProperties(m, disk.media.size(), ejectable);
    // The whole medium hangs under the registry root. Each partition hangs under the whole
    // medium's object, already created because front comes first in this loop.
    ServiceId above = m.whole ? m_registry.Root() : disk.media.front().media;
    m.media = m_registry.Create(cls::kMedia, above, props.get(), nullptr);
    // Each medium gets its own BSD client beneath its media object.
    m.client = m_registry.Create(cls::kBSDClient, m.media, nullptr, nullptr);
  }
  o_bsdName = disk.media.front().bsdName;
  {
    std::lock_guard lock(m_mutex);
    // Stored before publishing, so that EjectDisk or RenameMedium called during publication finds
    // the disk.
    m_publishedDisks[o_bsdName] = disk;
  }
  // Nothing is published until every object exists, so no partition appears before its parent has
  // one.
  for (const MediumInfo& m : disk.media) {
    m_registry.Publish(m.media);
    m_registry.Publish(m.client);
  }
  for (DriverObserver* o : Observers()) o->DiskOnline(disk.media, ejectable);
  return true;
}

bool Host::UnpublishDisk(const std::string& bsdName, std::string& o_error) {
  // The entry is moved out and erased under the lock, so a second unpublish of the same name fails
  // instead of tearing down twice.
  PublishedDisk disk;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_publishedDisks.find(bsdName);
    if (it == m_publishedDisks.end()) {
      o_error = "no disk " + bsdName + " outside the changers (name a whole disk)";
      return false;
    }
    disk = std::move(it->second);
    m_publishedDisks.erase(it);
  }
  // Only the whole disk's media object is passed to Terminate; the partitions and clients were
  // created beneath it.
  m_registry.Terminate(disk.media.front().media);
  for (const MediumInfo& m : disk.media) RemoveDevNodes(m.bsdName);
  FreeDiskNumber(disk.diskNumber);
  for (DriverObserver* o : Observers()) o->DiskOffline(disk.media);
  return true;
}

int Host::RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error) {
  // A changer's medium is renamed by its changer. Otherwise the published disks are searched, with
  // the lock held until return.
  if (ChangerHardware* c = ChangerForDisk(bsdName)) return c->RenameMedium(bsdName, volumeName, o_error);
  std::lock_guard lock(m_mutex);
  for (auto& [whole, disk] : m_publishedDisks)
    for (MediumInfo& m : disk.media) {
      if (m.bsdName != bsdName) continue;
      m.volumeName = volumeName;
      // Written with GUID 0, so the node carries no changer keys, as for any published disk.
      if (!WriteDevNodes(m, 0, -1)) {
        o_error = "cannot write /dev/" + bsdName;
        return EIO;
      }
      return 0;
    }
  o_error = "no medium /dev/" + bsdName;
  return ENOENT;
}

int Host::AllocateDiskNumber() {
  std::lock_guard lock(m_mutex);
  // Starts at 2 and returns the lowest number not in use: with {2, 3, 5} taken it returns 4.
  int n = 2;
  while (m_diskNumbers.count(n)) ++n;
  m_diskNumbers.insert(n);
  return n;
}

// Erasing a number that is not in the set does nothing.
void Host::FreeDiskNumber(int number) {
  std::lock_guard lock(m_mutex);
  m_diskNumbers.erase(number);
}

// Both nodes get identical bytes; the raw node's name is the BSD name with an "r" in front.
bool Host::WriteDevNodes(const MediumInfo& m, uint64_t guid, int storageElement) {
  auto d = cf::Dict();
  cf::Set(d.get(), "BSD Name", m.bsdName);
  cf::SetBool(d.get(), "Whole", m.whole);
  cf::Set(d.get(), "Media Type", m.mediaType);
  cf::Set(d.get(), "File System", m.fileSystem);
  cf::Set(d.get(), "Volume Name", m.volumeName);
  cf::SetBool(d.get(), "Writable", m.writable);
  cf::Set(d.get(), "Content", m.content);
  // Changer media get a fixed content hint; other media derive theirs from their file system.
  cf::Set(d.get(), "Content Hint",
          m.mediaType == "Changer" ? std::string(kChangerMediaContentHint) : ContentHintFor(m.fileSystem));
  // guid 0 marks a disk of no changer, and the changer keys are left out.
  if (guid != 0) {
    cf::Set(d.get(), "Changer GUID", FormatGUID(guid));
    cf::Set(d.get(), "Storage Element", static_cast<int64_t>(storageElement));
  }
  std::string bytes = platform::plist::EncodeXML(d.get());
  // An empty encoding counts as failure, and nothing is written.
  if (bytes.empty()) return false;
  std::string dir = m_root + "/dev";
  ::mkdir(dir.c_str(), 0755);
  bool ok = true;
  for (const std::string& name : {m.bsdName, "r" + m.bsdName}) {
    std::string path = dir + "/" + name;
    // trunc replaces an earlier description of the same medium entirely.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed flush marks this node unwritten; the other node is still tried.
    if (!out.flush()) ok = false;
  }
  if (!ok) Log("unable to write /dev/" + m.bsdName);
  return ok;
}

void Host::RemoveDevNodes(const std::string& bsdName) {
  // unlink failures, such as a node already gone, are ignored.
  for (const std::string& name : {bsdName, "r" + bsdName}) ::unlink((m_root + "/dev/" + name).c_str());
}

namespace {

// "diskN", "diskNsM" and their raw twins, N from 2: the names WriteDevNodes gives.
bool IsDiscNodeName(const std::string& name) {
  // i is where the disk number starts: 5 for "rdisk3", 4 for "disk3".
  size_t i = name.rfind("rdisk", 0) == 0 ? 5 : name.rfind("disk", 0) == 0 ? 4 : std::string::npos;
  if (i == std::string::npos) return false;
  auto digits = [&](size_t from) {
    size_t end = from;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    return end;
  };
  size_t end = digits(i);
  // At most nine digits keep stoi within int range, and numbers below 2 are rejected. Example:
  // "disk12s3" has number 12, then "s" and slice digits "3" to the end, so it is accepted; "disk1"
  // is not.
  if (end == i || end - i > 9 || std::stoi(name.substr(i, end - i)) < 2) return false;
  if (end == name.size()) return true;
  // Only "s" followed by at least one digit, reaching the end of the name, may follow the number.
  if (name[end] != 's') return false;
  size_t sliceEnd = digits(end + 1);
  return sliceEnd > end + 1 && sliceEnd == name.size();
}

}  // namespace

// The daemon's file name, as the process table shows it.
std::string DaemonProgramName() {
  // Takes everything after the last '/'. With no '/', rfind gives npos, npos + 1 wraps to 0, and
  // the whole path is returned.
  std::string path = kDaemonPath;
  return path.substr(path.rfind('/') + 1);
}

std::vector<pid_t> DaemonsOfThisRoot() {
  int mib[] = {bsd::CTL_KERN, bsd::KERN_PROC, bsd::KERN_PROC_ALL};
  size_t size = 0;
  std::vector<pid_t> pids;
  // The first call, with a null buffer, only reports the needed byte count.
  if (bsd::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return pids;
  // Room for a few started since the size was taken; a short table still lists what fits.
  std::vector<bsd::kinfo_proc> table(size / sizeof(bsd::kinfo_proc) + 8);
  size = table.size() * sizeof(bsd::kinfo_proc);
  // ENOMEM is accepted: size then reports the bytes filled, and the table is cut to that.
  if (bsd::sysctl(mib, 3, table.data(), &size, nullptr, 0) != 0 && errno != ENOMEM) return pids;
  // Drops spare slots that were left unfilled.
  table.resize(size / sizeof(bsd::kinfo_proc));
  // Matched by command name against the daemon's file name, with this process left out.
  for (const bsd::kinfo_proc& entry : table)
    if (entry.kp_proc.p_comm == DaemonProgramName() && entry.kp_proc.p_pid != ::getpid())
      pids.push_back(entry.kp_proc.p_pid);
  return pids;
}


void Host::ClearStaleMounts() {
  std::string real;
  // realpath gives the canonical root, whose length cuts each mount point down to a path relative
  // to the root; without it nothing is cleared.
  if (char* r = ::realpath(m_root.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  if (real.empty()) return;
  for (const std::string& point : MountPointsInside(m_root)) {
    // Relies on each point starting with the real root and a '/': "/tmp/r/Volumes/X" with real
    // root "/tmp/r" gives "Volumes/X".
    std::string relative = point.substr(real.size() + 1);
    // Stacked mounts go one by one; a bounded number, whatever the table says.
    int cleared = 0;
    while (cleared < 64 && UnmountBeneath(m_root, relative, true, nullptr) == 0) ++cleared;
    if (cleared) Log("cleared the mount at /" + relative + " left by an earlier run");
  }
}

void Host::ClearCrashedRun() {
  // Mounts go first, so the empty-folder pass under /Volumes below sees the folders themselves,
  // not volumes mounted on them.
  ClearStaleMounts();
  std::string dir = m_root + "/dev";
  std::error_code ec;
  // A missing /dev sets ec and yields no entries.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // Only what this host writes: a planted directory, FIFO or device is left alone; a link is
    // removed itself, never followed.
    struct stat st {};
    // Only names IsDiscNodeName accepts are considered, which are those WriteDevNodes produces.
    if (!IsDiscNodeName(name) || ::lstat(entry.path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlink(entry.path().c_str()) == 0) Log("removed /dev/" + name + " left by an earlier run");
  }

  // Mount points Disk Arbitration made and never removed (nothing is mounted yet): left there,
  // they would push every volume to "<name> 1". Only empty folders go; a link is not followed.
  for (const auto& entry : std::filesystem::directory_iterator(m_root + "/Volumes", ec)) {
    struct stat st {};
    // rmdir succeeds only on an empty directory, so folders with anything in them stay.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::rmdir(entry.path().c_str()) == 0) Log("removed the mount point /Volumes/" + entry.path().filename().string() + " left by an earlier run");
  }

  // Each daemon still found is first asked to end with SIGTERM.
  std::vector<pid_t> daemons = DaemonsOfThisRoot();
  for (pid_t pid : daemons) {
    Log(DaemonProgramName() + " [" + std::to_string(pid) + "] of an earlier run is still running: ending it");
    ::kill(pid, SIGTERM);
  }
  // A moment of real time to end on its own (it leaves the table once it has exited), then made sure.
  for (int i = 0; i < 100 && !daemons.empty(); ++i) {
    ::usleep(20000);
    daemons = DaemonsOfThisRoot();
  }
  // Whatever is still listed after the wait is killed outright.
  for (pid_t pid : daemons) ::kill(pid, SIGKILL);
}

// A missing node, or content that does not decode to a dictionary, gives an empty reference.
CFRef<CFDictionaryRef> Host::ReadDevNode(const std::string& bsdName) const {
  std::ifstream in(m_root + "/dev/" + bsdName, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string data = bytes.str();
  CFRef<CFPropertyListRef> plist(platform::plist::Decode(data.data(), data.size(), kCFPropertyListImmutable, nullptr));
  if (!cf::IsDict(plist.get())) return {};
  return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(plist.release()));
}

void Host::AddObserver(DriverObserver* observer) {
  std::lock_guard lock(m_mutex);
  m_observers.push_back(observer);
}

void Host::RemoveObserver(DriverObserver* observer) {
  std::lock_guard lock(m_mutex);
  // Removes every occurrence of the pointer; an observer that was never added is ignored.
  std::erase(m_observers, observer);
}

std::vector<DriverObserver*> Host::Observers() const {
  std::lock_guard lock(m_mutex);
  // Returns a copy so that callers can notify observers without holding the lock.
  return m_observers;
}

bool Host::SetHostKnob(const std::string& name, CFTypeRef value, std::string& o_error) {
  const KnobInfo* info = FindKnob(name);
  // Only knobs of host scope are accepted; any other knob is reported as unknown here.
  if (!info || info->scope != KnobScope::host) {
    o_error = "unknown host knob \"" + name + "\"";
    return false;
  }
  CFRef<CFTypeRef> normal;
  if (!NormaliseKnob(*info, value, normal, o_error)) return false;
  // The log line is built from the normalised value before that value moves into the set, and it
  // is written after the lock is released.
  std::string line = KnobSetLine(*info, "", -1, normal.get());
  {
    std::lock_guard lock(m_mutex);
    m_knobs.Set(info->id, std::move(normal));
  }
  Log(line);
  return true;
}

bool Host::HostKnob(Knob knob) const {
  std::lock_guard lock(m_mutex);
  return m_knobs.Bool(knob);
}

bool Host::HostKnobFires(Knob knob, const std::string& request) const {
  // Reads the knob under the lock, then logs outside it.
  bool fires = HostKnob(knob);
  if (fires) LogKnobFired(knob, request);
  return fires;
}

void Host::LogKnobFired(Knob knob, const std::string& request) const { Log(KnobFiredLine(knob, "", -1, request)); }

double Host::HostKnobNumber(Knob knob, double fallback) const {
  std::lock_guard lock(m_mutex);
  return m_knobs.Number(knob, fallback);
}

CFRef<CFDictionaryRef> Host::HostKnobs() const {
  std::lock_guard lock(m_mutex);
  return m_knobs.Copy();
}

bool Host::RecordAlert(Alert alert) {
  // When alerts-fail fires, the alert is dropped and a line naming the request is logged.
  if (HostKnobFires(Knob::alertsFail, "user notification \"" + alert.header + "\"")) return false;
  std::lock_guard lock(m_mutex);
  m_alerts.push_back(std::move(alert));
  return true;
}

std::vector<Alert> Host::Alerts() const {
  std::lock_guard lock(m_mutex);
  return m_alerts;
}

void Host::Log(const std::string& text) const { platform::log::Write(LOG_NOTICE, text); }

}  // namespace simhost
