// Disk Arbitration of the simulated machine: follows the disks the driver publishes, probes and
// mounts them through the file-system bundles' utilities, and asks its clients (one per host
// link) through callbacks sent as Mach messages to each client's port.
//
// One worker thread does all the work, in the order it arrived: new and vanished disks from the
// driver, clients' requests, simhostctl's actions. A client gets one callback at a time and the
// worker waits for its reply (and its answer, where one is due) up to the answer time-out
// (knob "da-answer-timeout", 120 s on the system clock); silence, a client whose link ends and a
// port that is gone all count as consent, and each is logged.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChangerHardware.h"
#include "platform/Mach.h"

namespace simhost {

class Host;

// One disk as Disk Arbitration knows it.
struct DADisk {
  std::string bsdName;
  std::string wholeName;  // the whole disc's BSD name (itself when whole)
  bool whole = false;
  bool writable = false;
  bool ejectable = false;  // a disc; the changer's own media object is not
  std::string mediaType;
  std::string content;     // the medium's "Content Hint"
  ServiceId service = 0;
  bool recognised = false;
  std::string fsType;      // the mounted type, else the recognising bundle's name without ".fs"
  std::string volumeName;  // what the probe printed
  std::string mountPoint;  // Mac path; empty while unmounted
  bool madeMountPoint = false;  // the directory is Disk Arbitration's own (removed at unmount)
  uint64_t claimedBy = 0;  // the link of the client that took an unrecognised disk
  std::string claimedByName;  // "program[pid]"
  unsigned sequence = 0;
  double timeAppeared = 0;
};

// The outcome of a request, for whoever waits for it.
struct DAResult {
  int error = 0;      // 0, an errno, a kSim* code or the dissent
  pid_t dissenter = 0;
  std::string text;   // why, for people
  std::string mountPoint;
};

class DiskArbitration : public DriverObserver {
 public:
  explicit DiskArbitration(Host& host);
  ~DiskArbitration() override;
  DiskArbitration(const DiskArbitration&) = delete;
  DiskArbitration& operator=(const DiskArbitration&) = delete;

  // Ends the worker (a running utility is killed); queued requests end with kSimNotResponding.
  void Stop();

  // ---- clients. Each returns 0 or a kSim* code; every refusal is logged.
  // `endpoint` must be a port of the client's own user `uid`.
  int StartClient(uint64_t link, pid_t pid, uid_t uid, const std::string& program, const std::string& endpoint);
  int SetClientCallbacks(uint64_t link, const std::set<int>& types);
  int SetHandlesUnrecognized(uint64_t link, uint32_t diskTypes, int priority);
  void ClientGone(uint64_t link);
  enum class Answer { approval, unrecognized, unmountPre, ejectPre };
  // Accepted only from the client that is being asked, about the disk it is asked about.
  int Acknowledge(uint64_t link, Answer kind, const std::string& disk, int status);

  // ---- requests: checked at once (0 or a kSim* code), then carried out in order; `done` (may
  // be empty) gets the outcome on the worker's thread.
  using Done = std::function<void(const DAResult&)>;
  int Announce(const std::string& disk, unsigned flags, const std::string& mountPoint);
  int UnmountAndEject(const std::string& disk, unsigned flags, Done done);
  // `volume` is a mount point or a BSD name.
  int Unmount(const std::string& volume, Done done);
  int RequestMount(const std::string& disk, Done done);
  // A new volume name for a mounted, recognised disk; the medium keeps it (its label).
  int Rename(const std::string& disk, const std::string& name, Done done);

  std::vector<DADisk> Disks() const;
  // Test hand-shake: true once nothing is queued or running (false after `realSeconds`).
  [[nodiscard]] bool WaitIdle(double realSeconds);
  // Test hook, run after each utility or "/sbin/mount" ends, before its effect is checked
  // (a fixture's utility cannot reach the kernel model by itself).
  using UtilityHook = std::function<void(const std::vector<std::string>& argv, int status)>;
  void SetUtilityHookForTests(UtilityHook hook);

  // DriverObserver
  void DiscOnline(uint64_t guid, int storageElement, const std::vector<MediumInfo>& media) override;
  void DiscOffline(uint64_t guid, int storageElement, const std::vector<MediumInfo>& media) override;
  void ChangerMediaOnline(uint64_t guid, const MediumInfo& medium) override;
  void ChangerMediaOffline(uint64_t guid, const MediumInfo& medium) override;
  void DiskOnline(const std::vector<MediumInfo>& media, bool ejectable) override;
  void DiskOffline(const std::vector<MediumInfo>& media) override;

 private:
  struct Client {
    pid_t pid = 0;
    std::string program;
    std::string endpoint;
    std::set<int> callbacks;
    bool claims = false;
    uint32_t claimTypes = 0;
    int priority = 0;
    std::string Name() const { return program + "[" + std::to_string(pid) + "]"; }
  };
  struct Question {
    uint64_t link = 0;
    int type = 0;
    std::optional<Answer> answer;
    std::string disk;
    uint32_t sequence = 0;
    bool replied = false;
    bool answered = false;
    int status = 0;
  };
  struct Work {
    std::function<DAResult()> run;
    Done done;
  };
  struct Callback {
    int type = 0;
    int32_t numbers[6] = {};
    std::optional<std::string> strings[6];
    double time = 0;
  };
  struct Outcome {
    bool answered = false;
    int status = 0;
  };
  struct UtilityRun {
    bool started = false;
    bool exited = false;
    bool killed = false;
    int status = 0;
    std::string output;
  };

  int Post(Work work);
  void WorkerLoop();
  void ReplyLoop(mach_port_t port);
  [[nodiscard]] bool EnsureReplyPort();

  // Worker steps.
  void Arrived(const std::vector<MediumInfo>& media, bool ejectable);
  void Gone(const std::vector<MediumInfo>& media);
  // Forces off every mount of `device` ("/dev/disk3s1"), with whatever is stacked on it.
  void ForceOffMountsOf(const std::string& device);
  void NewDisk(const MediumInfo& medium, bool ejectable);
  // Why `disk` cannot be renamed now; empty when it can.
  std::string RenameRefusal(const std::string& disk) const;
  [[nodiscard]] bool ProbeAndMount(const std::string& bsd, bool onArrival);
  [[nodiscard]] bool Mount(const std::string& bsd, const std::string& utility, const std::string& name,
                           std::string& o_mountPoint);
  void OfferUnrecognized(const std::string& bsd);
  void SendAppeared(const std::string& bsd);
  DAResult UnmountVolumes(const std::vector<std::string>& disks, unsigned flags, bool force);
  DAResult EjectWhole(const std::string& whole, unsigned flags);

  // One callback to one client, waiting for its reply and answer.
  Outcome Deliver(uint64_t link, const Callback& callback, std::optional<Answer> answer, const std::string& disk);
  // The clients handling `type`, in the order they connected.
  std::vector<uint64_t> ClientsFor(int type) const;
  std::string ClientName(uint64_t link) const;
  std::optional<DADisk> Find(const std::string& bsd) const;
  // Disk Arbitration's side of a mount of `bsd` that is gone: no mount point, and the folder it
  // made for the mount removed.
  void ForgetMount(const std::string& bsd);
  UtilityRun RunUtility(const std::vector<std::string>& argv);
  double AnswerTimeout() const;
  double UtilityTimeout() const;
  std::string UniqueMountPoint(const std::string& volumeName);

  Host& m_host;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<uint64_t, Client> m_clients;
  std::map<std::string, DADisk> m_disks;
  std::optional<Question> m_question;
  std::deque<Work> m_queue;
  bool m_busy = false;
  bool m_stopping = false;
  unsigned m_appeared = 0;
  pid_t m_child = 0;
  UtilityHook m_utilityHook;
  std::thread m_worker;
  std::thread m_replies;
  mach_port_t m_replyPort = MACH_PORT_NULL;
};

}  // namespace simhost
