// The machine behind one system root: registry, Disk Arbitration, kernel (mount table, changer
// file system), clock, /dev nodes, alerts and the host's own fault knobs, shared by every changer
// attached to it. What plays a changer is its hardware (ChangerHardware.h): the virtual changer
// (AddChanger) or any other implementation (AttachChanger). The server (Server.h) puts the host
// on the root's socket; tests may use it directly.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Changer.h"
#include "ChangerFileSystem.h"
#include "DiskArbitration.h"
#include "Kernel.h"
#include "Knobs.h"
#include "Registry.h"
#include "Scheduler.h"

namespace simhost {

// The daemon's file name as the process table shows it, and the daemons in the current root's
// process table (this process aside).
std::string DaemonProgramName();
std::vector<pid_t> DaemonsOfThisRoot();

struct Alert {
  double time = 0;
  int pid = 0;
  std::string header;
  std::string message;
  std::string defaultButton;
  std::string iconURL;
  int level = 0;
};

class Host {
 public:
  // `root` is the host directory of the system root. With `realMounts` the kernel's disc mounts
  // are real when this process may mount (root with CAP_SYS_ADMIN); decided here, once, and
  // logged, with `realMountsAre` saying what the real ones are. Without, every mount is recorded
  // only.
  explicit Host(std::string root, bool realMounts = true,
                const std::string& realMountsAre = "bind mounts of their content");
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& Root() const { return m_root; }
  Registry& registry() { return m_registry; }
  Scheduler& scheduler() { return m_scheduler; }
  Kernel& kernel() { return m_kernel; }
  DiskArbitration& diskArbitration() { return *m_diskArb; }
  ChangerFileSystem& changerFileSystem() { return *m_changerFS; }

  // Adds and plugs in a virtual changer. Fails for a GUID already in use, and when its discs'
  // content cannot be copied into the root (PrepareDiscContent).
  bool AddChanger(ChangerSpec spec, std::string& o_error);
  // Attaches and plugs in changer hardware made for this host. Fails for a GUID already in use.
  bool AttachChanger(std::unique_ptr<ChangerHardware> hardware, std::string& o_error);
  // Gives each partition of `io_disc` (in `storageElement` of changer `guid`) its content inside
  // the root and makes its `content` name that copy: the description's "Content" copied (regular
  // files and folders only; what is skipped is logged), or an empty folder for a partition that
  // has a file system but no content. An existing copy is the disc's data and is kept, unless
  // `replace` (a disc put in at run time is a new disc). False with o_error when a copy fails.
  [[nodiscard]] bool PrepareDiscContent(uint64_t guid, int storageElement, DiscSpec& io_disc, bool replace,
                                        std::string& o_error) const;
  // A changer this root kept (kStateDir) comes back as it was left: its slots' discs, labels and
  // tags replace the description's (its fault knobs stay the description's). A kept state that cannot be read, or that does not fit the
  // description, is logged and the description holds.
  void RestoreChangerState(ChangerSpec& io_spec) const;
  ChangerHardware* FindHardware(uint64_t guid);
  std::vector<ChangerHardware*> Changers();
  // The virtual changer of `guid`; null when none, or when real hardware plays that changer.
  Changer* FindChanger(uint64_t guid);
  // The changer whose disc or media object is `bsdName`.
  ChangerHardware* ChangerForDisk(const std::string& bsdName);

  // The changer whose robotics service is `service`.
  ChangerHardware* ChangerForRobotics(ServiceId service);

  // Ejects the whole disc `bsdName` (Disk Arbitration, or the eject ioctl on its raw device);
  // an ejectable disk of no changer is unpublished.
  int EjectDisk(const std::string& bsdName);

  // A disk of no changer (an external or internal drive): an IOMedia below the registry root
  // for the whole disk and one below it for each partition, each with its IOMediaBSDClient and
  // /dev nodes, told to the observers like a changer's disc. o_bsdName is the whole disk's name.
  [[nodiscard]] bool PublishDisk(const DiscSpec& disk, bool ejectable, std::string& o_bsdName, std::string& o_error);
  // Takes such a disk away again (by its whole disk's name): what a cable pull does.
  [[nodiscard]] bool UnpublishDisk(const std::string& bsdName, std::string& o_error);
  // A new volume name for a changer's disc medium or a published disk's (its label, kept in its
  // /dev nodes). 0, ENOENT or EIO; o_error says why.
  int RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error);

  // Lowest free N of "diskN" (0 and 1 are the machine's own disks).
  int AllocateDiskNumber();
  void FreeDiskNumber(int number);
  // "/dev/<bsd>" and "/dev/r<bsd>" under the root, each holding the medium's description as an
  // XML property list (see README.md).
  bool WriteDevNodes(const MediumInfo& medium, uint64_t guid, int storageElement);
  void RemoveDevNodes(const std::string& bsdName);
  CFRef<CFDictionaryRef> ReadDevNode(const std::string& bsdName) const;

  void AddObserver(DriverObserver* observer);
  void RemoveObserver(DriverObserver* observer);
  std::vector<DriverObserver*> Observers() const;

  bool SetHostKnob(const std::string& name, CFTypeRef value, std::string& o_error);
  bool HostKnob(Knob knob) const;
  // HostKnob where the knob changes an answer: when it does, one line names it and `request`.
  bool HostKnobFires(Knob knob, const std::string& request) const;
  void LogKnobFired(Knob knob, const std::string& request) const;
  double HostKnobNumber(Knob knob, double fallback) const;
  CFRef<CFDictionaryRef> HostKnobs() const;

  // Creation of a user notification; false (and nothing recorded) when "alerts-fail" is set.
  bool RecordAlert(Alert alert);
  std::vector<Alert> Alerts() const;

  // Writes a line to the root's system log as "simhostd".
  void Log(const std::string& text) const;

  // What a host that ended without stopping (killed) left in the root: "/dev" nodes of discs
  // and a daemon of this root still running. Called at start, before anything is published;
  // each thing cleared is logged. Processes are looked for in this root's process table only.
  // Mounts under the root are cleared first (ClearStaleMounts).
  void ClearCrashedRun();
  // Detaches every mount strictly inside the root that this process's mount table shows, deepest
  // first, each logged. Only a run that finds the root's mounts left by a killed one calls it.
  void ClearStaleMounts();

  // Ends everything that waits (loads), stops the scheduler and undoes the real mounts it made
  // (lazily when busy); the destructor calls it.
  void Shutdown();

 private:
  // With m_mutex held: whether a changer of `guid` is attached already (o_error says so).
  bool GuidTakenLocked(uint64_t guid, std::string& o_error) const;

  const std::string m_root;
  Registry m_registry;
  Kernel m_kernel{*this};
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<ChangerHardware>> m_changers;
  struct PublishedDisk {
    int diskNumber = 0;
    bool ejectable = false;
    std::vector<MediumInfo> media;
  };
  std::map<std::string, PublishedDisk> m_publishedDisks;  // by whole disk
  std::set<int> m_diskNumbers;
  std::vector<DriverObserver*> m_observers;
  KnobSet m_knobs;
  std::vector<Alert> m_alerts;
  Scheduler m_scheduler;
  // Last: it follows the changers and is stopped first.
  std::unique_ptr<DiskArbitration> m_diskArb;
  std::unique_ptr<ChangerFileSystem> m_changerFS;
};

}  // namespace simhost
