// Disk Arbitration: the host's engine with fixture bundles, the platform's client on this
// thread's run loop, and a second client speaking the protocol by hand (another process would).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Ctl.h"
#include "FileSystemBundles.h"
#include "HostFixture.h"
#include "Install.h"
#include "platform/BSD.h"
#include "platform/CFMachPort.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/DiskArbitration.h"
#include "platform/HostProtocol.h"
#include "platform/Log.h"

namespace simhost::test {
namespace {

namespace hl = platform::hostlink;
namespace wire = platform::diskarb::wire;
namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;

// GUID of the example changer that SetUp attaches. Find uses it to reach that changer's registry
// entries.
constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;

// This process's pid: the host takes a client's pid from its socket, whatever its hello says.
std::string Pid() { return std::to_string(::getpid()); }

// ---------------------------------------------------------------- fixture bundles

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // Creates the parent folders first. The chmod after the write gives scripts 0755 whatever the
  // umask left them.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// A minimal Info.plist: the given media-type entries inside one FSMediaTypes dictionary.
std::string InfoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>FSMediaTypes</key><dict>" +
         entries + "</dict></dict></plist>\n";
}

// One FSMediaTypes entry, holding the content hint it matches, its probe order and its utility's
// file name under Contents/Resources. The table test shows order 1000 read ahead of 2000.
std::string Entry(const std::string& key, const std::string& hint, int order, const std::string& executable) {
  return "<key>" + key + "</key><dict><key>FSMediaProperties</key><dict><key>Content Hint</key><string>" + hint +
         "</string></dict><key>FSProbeOrder</key><integer>" + std::to_string(order) +
         "</integer><key>FSProbeExecutable</key><string>" + executable + "</string></dict>";
}

// Probe: the name in "names/<dev>" when a test put one there, else the medium's volume name.
// Mount: `mountStatus`.
std::string Utility(int mountStatus) {
  // Exit statuses come back as single signed bytes. The probe's 255 reads as -1, and a mount
  // status of 253 reads as -3 (253 − 256), the status the SetUp hook mounts on. A mount status of
  // 250 reads as -6, and the hook leaves that case to "/sbin/mount". The awk prints the Volume
  // Name string of the medium's /dev node file, without a newline.
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "-p) if [ -f \"$SHELVONX_SYSROOT/names/$2\" ]; then cat \"$SHELVONX_SYSROOT/names/$2\"; else\n"
         "    awk '/<key>Volume Name<\\/key>/ {getline; gsub(/.*<string>|<\\/string>.*/, \"\"); printf \"%s\", $0}' "
         "\"$SHELVONX_SYSROOT/dev/$2\"; fi; exit 255;;\n"
         "-m) exit " + std::to_string(mountStatus) + ";;\n"
         "esac\nexit 1\n";
}

void InstallBundles(const std::string& root) {
  std::string fs = root + "/System/Library/Filesystems/";
  // simhfs, probe order 1000, is probed before simmsdos at 2000.
  WriteFile(fs + "simhfs.fs/Contents/Info.plist", InfoPlist(Entry("Apple_HFS", "Apple_HFS", 1000, "hfs.util")));
  WriteFile(fs + "simhfs.fs/Contents/Resources/hfs.util", Utility(253), 0755);
  // Asks for "/sbin/mount".
  WriteFile(fs + "simmsdos.fs/Contents/Info.plist", InfoPlist(Entry("DOS", "DOS_FAT_32", 2000, "msdos.util")));
  WriteFile(fs + "simmsdos.fs/Contents/Resources/msdos.util", Utility(250), 0755);
  // Under the root, "/sbin/mount" only exits 0. The SetUp hook makes the real mount once it sees
  // that status.
  WriteFile(root + "/sbin/mount", "#!/bin/sh\nexit 0\n", 0755);
  // Would claim everything first, but its name fails the filter.
  WriteFile(fs + "a.fsx.fs/Contents/Info.plist", InfoPlist(Entry("Decoy", "Apple_partition_scheme", 1, "decoy.util")));
  WriteFile(fs + "a.fsx.fs/Contents/Resources/decoy.util", "#!/bin/sh\nprintf Decoy\nexit 255\n", 0755);
  // Its utility is missing.
  WriteFile(fs + "gone.fs/Contents/Info.plist", InfoPlist(Entry("Gone", "", 5, "gone.util")));
}

// ---------------------------------------------------------------- the platform client

struct Seen {
  // Guards events and both refuse sets, which callbacks and the test thread both touch. The other
  // settings are set before any callback reads them.
  std::mutex mutex;
  std::vector<std::string> events;
  std::set<std::string> refuseMount, refuseUnmount;
  bool refuseEject = false;
  // What OnUnrecognized answers. By default the platform client claims every unrecognised disk it
  // is offered.
  int claim = kDiskArbWillHandleDisk;
  // Seconds OnApproval sleeps before answering. The sleep holds up the run loop thread, so no
  // other callback runs meanwhile.
  double approvalDelay = 0;
  std::function<void(const std::string& disk)> onAppeared;  // runs inside the 25 callback
  // The thread whose run loop holds the client's port: every callback must run there.
  std::thread::id loopThread = std::this_thread::get_id();
  // Counts callbacks that ran on any other thread. TearDown expects 0.
  std::atomic<int> offLoop{0};
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  void Add(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  // A callback of the platform client.
  void Callback(const std::string& e) {
    // Add alone is for events from other threads, such as a RawClient's timeline, which must not
    // count as off the loop.
    if (std::this_thread::get_id() != loopThread) ++offLoop;
    Add(e);
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
};
// The C callbacks take no context pointer, so they reach the fixture's Seen through this. SetUp
// sets it and TearDown clears it.
Seen* g_seen = nullptr;

void OnAppeared(const char* disk, unsigned flags, const char* mp, const char*, const char*, unsigned, double,
                const char* fsType, const char* fsName) {
  // Empty strings print as "-". A disk with neither a mount point nor a file system appears as "25
  // disk3 14 - - -".
  auto dash = [](const char* t) { return *t ? std::string(t) : std::string("-"); };
  g_seen->Callback(std::string("25 ") + disk + " " + std::to_string(flags) + " " + dash(mp) + " " + dash(fsType) +
                   " " + dash(fsName));
  // Runs while the host still waits for this callback's reply. OnMessage sends that reply only
  // after DiskArbHandleMsg, which runs this callback, returns.
  if (g_seen->onAppeared) g_seen->onAppeared(disk);
}
void OnApproval(const char* disk, const char* name, const char*, const char*, unsigned, int, int, int, const char*) {
  g_seen->Callback(std::string("24 ") + disk + " " + name);
  // The sleep delays the answer itself. With a short answer timeout it makes the answer arrive
  // after the host has moved on.
  if (g_seen->approvalDelay > 0) platform::clock::SleepFor(g_seen->approvalDelay);
  bool refuse;
  {
    std::lock_guard lock(g_seen->mutex);
    refuse = g_seen->refuseMount.count(disk) != 0;
  }
  // Too late an answer is refused: the host has moved on.
  if (DiskArbDiskApprovedAck_auto(disk, refuse ? kDiskArbRefuse : kDiskArbApprove) != 0)
    g_seen->Add(std::string("answer refused ") + disk);
}
void OnUnrecognized(const char* disk, int, const char*, const char*, int, int, int) {
  g_seen->Callback(std::string("11 ") + disk);
  // kDiskArbWillHandleDisk claims the disk, and kDiskArbWillNotHandleDisk leaves it to the next
  // claimer.
  EXPECT_EQ(DiskArbClientWillHandleUnrecognizedDisk(disk, g_seen->claim), 0);
}
void OnUnmountPre(const char* disk, unsigned) {
  g_seen->Callback(std::string("pre-unmount ") + disk);
  bool refuse;
  {
    std::lock_guard lock(g_seen->mutex);
    refuse = g_seen->refuseUnmount.count(disk) != 0;
  }
  // An answer of 1 refuses the unmount, and this process is then named as dissenter in the
  // post-notification.
  EXPECT_EQ(DiskArbUnmountPreNotifyAck_async_auto(disk, refuse ? 1 : 0), 0);
}
void OnUnmountPost(const char* disk, int error, pid_t dissenter) {
  // The dissenter prints as "me" when it is this process, otherwise as its pid. "post-unmount
  // disk2 0 0" is an unmount nobody refused.
  g_seen->Callback(std::string("post-unmount ") + disk + " " + std::to_string(error) + " " +
              (dissenter == ::getpid() ? "me" : std::to_string(dissenter)));
}
void OnEjectPre(const char* disk, unsigned) {
  g_seen->Callback(std::string("pre-eject ") + disk);
  EXPECT_EQ(DiskArbEjectPreNotifyAck_async_auto(disk, g_seen->refuseEject ? 1 : 0), 0);
}
void OnEjectPost(const char* disk, int error, pid_t dissenter) {
  // No dissenter number is printed. " me" is appended only when this process refused, so an eject
  // that went through reads "post-eject disk2 0".
  g_seen->Callback(std::string("post-eject ") + disk + " " + std::to_string(error) +
                   (dissenter == ::getpid() ? " me" : ""));
}

// The CFMachPort runs this on the run loop for each message that arrives at the client's port.
void OnMessage(CFMachPortRef, void* msg, CFIndex, void*) {
  // Aligned so that it can be read as a message header.
  alignas(8) uint8_t reply[kDiskArbReplySize];
  auto* out = reinterpret_cast<mach_msg_header_t*>(reply);
  // DiskArbHandleMsg runs the matching callback and fills in the reply. When it refuses the
  // message, no reply is sent.
  if (!DiskArbHandleMsg(static_cast<mach_msg_header_t*>(msg), out)) return;
  EXPECT_EQ(mach_msg(out, MACH_SEND_MSG, out->msgh_size, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL),
            MACH_MSG_SUCCESS);
}

// ---------------------------------------------------------------- a second client, by hand

class RawClient {
 public:
  // `refuse` answers 1 to every question: for an unrecognised disk, that claims it.
  enum class Mode { answer, refuse, disconnectOnApproval };
  // With a `timeline`, each callback is also added there as "raw TYPE DISK", in order with the
  // platform client's.
  RawClient(const std::set<int>& types, Mode mode = Mode::answer, int claimPriority = -1, uint32_t claimMask = 0xFFFF,
            Seen* timeline = nullptr)
      : m_mode(mode), m_timeline(timeline) {
    // Speaks the host protocol over the Unix socket in the order the host takes it: a hello, then
    // DAStart with a callback endpoint, then the callback types, then optionally a claim on
    // unrecognised disks.
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = hl::SocketPath();
    // Copies the terminating NUL as well.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto hello = Request(op::kHello);
    // The pid 4242 is not what the host uses: log lines name this client raw[Pid()].
    cf::Set(hello.get(), key::kPid, static_cast<int64_t>(4242));
    cf::Set(hello.get(), key::kProgram, "raw");
    EXPECT_EQ(Call(hello.get()), 0);
    // A receive right of this process. Its endpoint is where the host sends this client's
    // callbacks.
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_port), KERN_SUCCESS);
    m_endpoint = platform::mach::EndpointForPort(m_port);
    auto start = Request(op::kDAStart);
    cf::Set(start.get(), key::kDAEndpoint, m_endpoint);
    EXPECT_EQ(Call(start.get()), 0);
    auto flags = Request(op::kDAClientFlags);
    auto list = cf::Array();
    for (int t : types) cf::Append(list.get(), cf::Int32(t).get());
    cf::Set(flags.get(), key::kDACallbacks, list.get());
    EXPECT_EQ(Call(flags.get()), 0);
    // A negative priority registers no claim. The mask limits which kinds of disk the claim
    // covers, and 0xFFFF covers all of them.
    if (claimPriority >= 0) {
      auto claim = Request(op::kDAHandlesUnrecognized);
      cf::Set(claim.get(), key::kDAMask, static_cast<int64_t>(claimMask));
      cf::Set(claim.get(), key::kDAPriority, static_cast<int64_t>(claimPriority));
      EXPECT_EQ(Call(claim.get()), 0);
    }
    // Receives and answers callbacks until the destructor stops it.
    m_thread = std::thread([this] { Loop(); });
  }
  ~RawClient() {
    // Loop checks m_stop between receives that time out every 100 ms, or between 0.5 s idles once
    // the port is gone, so the join waits no longer than that.
    m_stop = true;
    m_thread.join();
    if (m_port != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), m_port);
    // Closing the socket ends the client's link with the host, and with the link goes any claim
    // the client holds.
    Close();
  }
  void Close() {
    // Takes the call lock, so a close never falls between a request and its reply.
    std::lock_guard lock(m_callMutex);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  const std::string& Endpoint() const { return m_endpoint; }
  // The callback port goes; the link stays.
  void DestroyPort() { m_portGone = true; }
  std::vector<std::string> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // The sequence numbers of the callbacks so far.
  std::vector<uint32_t> Sequences() {
    std::lock_guard lock(m_mutex);
    return m_sequences;
  }
  // The Mac path of the host's reply port, once a callback has brought it.
  std::string ReplyEndpoint() {
    std::lock_guard lock(m_mutex);
    return m_replyEndpoint;
  }
  // Serialised by m_callMutex, because the loop thread's answers and the test thread's requests
  // share one socket. Returns -1 once the socket is closed, when the send fails, or when no reply
  // comes.
  int Call(CFDictionaryRef request) {
    std::lock_guard lock(m_callMutex);
    if (m_fd < 0) return -1;
    if (!hl::SendMessage(m_fd, request)) return -1;
    CFRef<CFDictionaryRef> reply = hl::ReceiveMessage(m_fd, nullptr);
    return hl::ReplyStatus(reply.get(), -1);
  }
  static CFRef<CFMutableDictionaryRef> Request(const char* name) {
    auto d = cf::Dict();
    cf::Set(d.get(), key::kOp, name);
    // Each Call reads its reply under the lock before the next request goes out, so every request
    // can carry the same id.
    cf::Set(d.get(), key::kId, static_cast<int64_t>(1));
    return d;
  }

 private:
  void Loop() {
    while (!m_stop) {
      // The port is destroyed once, on this thread, and the loop then idles without receiving
      // until it is stopped.
      if (m_portGone) {
        if (m_port != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), m_port);
        m_port = MACH_PORT_NULL;
        platform::clock::SleepFor(0.5);
        continue;
      }
      // Room for the header plus the largest body a callback may carry.
      struct {
        wire::Callback head;
        char rest[wire::kMaxCallbackSize];
      } buffer;
      // The 100 ms timeout lets the loop notice m_stop. A timeout or a failed receive just goes
      // round again.
      if (mach_msg(&buffer.head.Head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, m_port, 100, MACH_PORT_NULL) !=
          MACH_MSG_SUCCESS)
        continue;
      // The disk's name is the first string after the header, ended by its NUL.
      std::string disk(reinterpret_cast<const char*>(&buffer.head + 1));
      {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::to_string(buffer.head.type) + " " + disk);
        m_sequences.push_back(buffer.head.sequence);
        // The reply port the host named on this callback. Tests use it to send raw messages to the
        // host.
        m_replyEndpoint = platform::mach::EndpointForPort(buffer.head.Head.msgh_remote_port);
      }
      if (m_timeline) m_timeline->Add("raw " + std::to_string(buffer.head.type) + " " + disk);
      // Goes away in the middle of the round, with neither an answer nor a reply.
      if (buffer.head.type == kDiskArbMountApprovalCallback && m_mode == Mode::disconnectOnApproval) {
        Close();
        continue;
      }
      // Only questions get an answer over the socket. A 25 callback has no answer operation and
      // gets only the Mach reply below.
      const char* answerOp = buffer.head.type == kDiskArbMountApprovalCallback      ? op::kDAApprovalAck
                             : buffer.head.type == kDiskArbUnrecognizedDiskCallback ? op::kDAUnrecognizedAck
                             : buffer.head.type == kDiskArbUnmountPreNotifyCallback ? op::kDAUnmountPreAck
                             : buffer.head.type == kDiskArbEjectPreNotifyCallback   ? op::kDAEjectPreAck
                                                                                    : nullptr;
      if (answerOp) {
        auto answer = Request(answerOp);
        cf::Set(answer.get(), key::kDADisk, disk);
        // Status 1 in refuse mode refuses a mount, unmount or eject, and for an unrecognised disk
        // it claims the disk.
        cf::Set(answer.get(), key::kDAStatus, static_cast<int64_t>(m_mode == Mode::refuse ? 1 : 0));
        EXPECT_EQ(Call(answer.get()), 0);
      }
      // Every callback, answered or not, ends with a reply on the host's port that echoes its
      // sequence and type. The socket answer goes out before it.
      wire::Reply reply{};
      // Reuses, as the reply's disposition, the one the callback gave for its reply port.
      reply.Head.msgh_bits = MACH_MSGH_BITS_REMOTE(buffer.head.Head.msgh_bits);
      reply.Head.msgh_size = sizeof reply;
      reply.Head.msgh_remote_port = buffer.head.Head.msgh_remote_port;
      reply.Head.msgh_id = wire::kReplyId;
      reply.sequence = buffer.head.sequence;
      reply.type = buffer.head.type;
      EXPECT_EQ(mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
                MACH_MSG_SUCCESS);
    }
  }

  Mode m_mode;
  // Not owned. It must outlive the client, whose thread adds to it.
  Seen* m_timeline;
  int m_fd = -1;
  mach_port_t m_port = MACH_PORT_NULL;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_portGone{false};
  std::thread m_thread;
  // m_mutex guards the recorded events, sequences and reply endpoint. m_callMutex guards the
  // socket.
  std::mutex m_mutex, m_callMutex;
  std::vector<std::string> m_events;
  std::vector<uint32_t> m_sequences;
  std::string m_replyEndpoint;
  std::string m_endpoint;
};

// ---------------------------------------------------------------- fixture

class DATest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    g_seen = &m_seen;
    // The installed-root variant initialises the root with the staged real bundles and programs.
    // Their utilities mount through the kernel themselves, so no fixture bundles or hook are
    // installed.
    if (InstalledRoot()) {
      std::vector<std::string> installed;
      std::string error;
      ASSERT_TRUE(InitRoot(m_root, SHELVONX_STAGE_DIR, SHELVONX_SOURCE_DIR, "10.3.9", installed, error)) << error;
      m_changer = &AddExample("small-changer.plist");
      m_switch = Find(cls::kBlockSwitch, kGUID).at(0);
      return;
    }
    InstallBundles(m_root);
    // A fixture utility cannot reach the kernel model: the mounts it reports are made here.
    // The changer's own media object carries no disc file system: it mounts as the changer's.
    for (const char* kext : {"TavrinChangerFileSystem.kext", "TavrinChangerOverlayFileSystem.kext"})
      std::filesystem::create_directories(m_root + "/System/Library/Extensions/" + kext);
    // Called with each utility run's arguments and exit status. Two kinds of run become a mount
    // here. One is a -m run ending -3, with 8 arguments and the BSD name and mount point at
    // indexes 2 and 3. The other is "/sbin/mount" ending 0, with the device and mount point.
    m_host->diskArbitration().SetUtilityHookForTests([this](const std::vector<std::string>& argv, int status) {
      auto mount = [this](const std::string& device, const std::string& point) {
        // The BSD name is the device path's last part: "/dev/disk2" gives "disk2".
        std::string bsd = device.substr(device.rfind('/') + 1);
        std::string fs = cf::GetString(m_host->ReadDevNode(bsd).get(), "File System").value_or("");
        // A node naming no file system is the changer's own media object, which mounts as the
        // changer file system.
        if (fs.empty()) {
          std::string error;
          EXPECT_TRUE(m_host->kernel().LoadExtension("/System/Library/Extensions/TavrinChangerFileSystem.kext", error))
              << error;
          // What the daemon hands the kernel for the changer's volume; its port answers nothing.
          if (m_volumePort == MACH_PORT_NULL) {
            EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_volumePort), KERN_SUCCESS);
          }
          // args holds pointers into these strings, so they must stay alive until
          // EncodeMountRecord has read them.
          std::string name = "Changer", source = "/", dev = device, record;
          TavrinChangerFileSystem_args args{};
          args.command = eTCFSMountCommand_InitialMount;
          args.initialMount.serverPort = m_volumePort;
          args.initialMount.changerName = name.data();
          args.initialMount.source = source.data();
          args.initialMount.dev = dev.data();
          EXPECT_TRUE(platform::tcfs::EncodeMountRecord(args, record));
          // A TChangerFS mount carries the encoded record with it.
          EXPECT_EQ(m_host->kernel().Mount({point, device, "TChangerFS", 0, 0}, &record), 0) << device << " " << point;
          return;
        }
        // A disc volume mounts read-only, with the file system its node names.
        EXPECT_EQ(m_host->kernel().Mount({point, device, fs, kMntRdOnly, 0}), 0) << device << " " << point;
      };
      if (argv.size() == 8 && argv[1] == "-m" && status == -3) mount("/dev/" + argv[2], argv[3]);
      if (argv.size() == 3 && argv[0] == "/sbin/mount" && status == 0) mount(argv[1], argv[2]);
    });
    m_changer = &AddExample("small-changer.plist");
    m_switch = Find(cls::kBlockSwitch, kGUID).at(0);
  }
  void TearDown() override {
    EXPECT_EQ(m_seen.offLoop, 0) << "callbacks ran off the thread whose run loop holds the port";
    // The run loop source and the CF port are removed first, before the fixture's teardown.
    if (m_source) CFRunLoopRemoveSource(CFRunLoopGetCurrent(), m_source.get(), kCFRunLoopDefaultMode);
    if (m_cfPort) CFMachPortInvalidate(m_cfPort.get());
    ClientFixture::TearDown();
    if (m_volumePort != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), m_volumePort);
    // Cleared last, after the fixture's teardown.
    g_seen = nullptr;
  }
  // Must run on the test thread. Its run loop gets the port, and callbacks then run only while
  // that loop turns, as it does inside RunUntil.
  void StartClient() {
    mach_port_t port = MACH_PORT_NULL;
    ASSERT_EQ(DiskArbStart(&port), 0);
    ASSERT_EQ(DiskArbAddCallbackHandler(kDiskArbDiskAppearedCallback, OnAppeared, 0), 0);
    ASSERT_EQ(DiskArbAddCallbackHandler(kDiskArbMountApprovalCallback, OnApproval, 0), 0);
    // Claims every kind of disk (mask 0xFFFF) at priority 1000. The claim tests place raw clients
    // above and below that priority.
    ASSERT_EQ(DiskArbClientHandlesUnrecognizedDisks(0xFFFF, 1000), 0);
    ASSERT_EQ(DiskArbAddCallbackHandler(kDiskArbUnrecognizedDiskCallback, OnUnrecognized, 0), 0);
    DiskArbRegisterCallback_UnmountPreNotification(OnUnmountPre);
    DiskArbRegisterCallback_UnmountPostNotification(OnUnmountPost);
    DiskArbRegisterCallback_EjectPreNotification(OnEjectPre);
    DiskArbRegisterCallback_EjectPostNotification(OnEjectPost);
    // Sends the host the callback types registered above.
    ASSERT_EQ(DiskArbUpdateClientFlags(), 0);
    m_port = port;
    // OnMessage handles every message that arrives at the port.
    m_cfPort.reset(CFMachPortCreateWithPort(nullptr, port, OnMessage, nullptr, nullptr));
    m_source.reset(CFMachPortCreateRunLoopSource(nullptr, m_cfPort.get(), 0));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), m_source.get(), kCFRunLoopDefaultMode);
  }
  // Ejects a whole disc through Disk Arbitration, waits until its drive is free, and forgets what
  // the client saw so far.
  void EjectAndForget(const std::string& disk) {
    ASSERT_EQ(m_host->diskArbitration().UnmountAndEject(disk, 8, nullptr), 0);
    ASSERT_TRUE(SeenEvent("post-eject " + disk + " 0"));
    // The drive counts as free only once both the changer's link to the disk and the host's record
    // of it have gone.
    ASSERT_TRUE(RunUntil([&] { return m_changer->StorageElementForDisk(disk, nullptr) < 0 && !Disk(disk); }));
    m_seen.events.clear();
  }
  // The root `simhostd init` makes, with the real bundles and programs, instead of fixtures.
  virtual bool InstalledRoot() const { return false; }
  // Loads the slot's disc into a drive by setting the block switch's mount request.
  void MountSlot(int slot) { ASSERT_EQ(m_host->registry().RequestSetProperty(m_switch, prop::kMountRequest, cf::Int16(static_cast<int16_t>(slot)).get()), kSimSuccess); }
  // Runs this thread's loop (the client's callbacks) until the host has nothing left to do.
  bool Settle() {
    // Requires idle at two checks in a row with the loop turning in between, so that work started
    // by a callback answered on the last turn is waited for as well.
    return RunUntil([&] {
      return m_host->diskArbitration().WaitIdle(0.01) && m_host->diskArbitration().WaitIdle(0.05);
    });
  }
  bool SeenEvent(const std::string& e) {
    // When the event never comes, the failure lists every event that was seen.
    bool seen = RunUntil([&] { return m_seen.Has(e); });
    if (!seen)
      for (const std::string& x : m_seen.Events()) ADD_FAILURE() << "seen: " << x;
    return seen;
  }
  std::optional<DADisk> Disk(const std::string& bsd) {
    // Disks() is read afresh on every call, so a disk that has gone yields nullopt.
    for (const DADisk& d : m_host->diskArbitration().Disks())
      if (d.bsdName == bsd) return d;
    return std::nullopt;
  }

  Seen m_seen;
  mach_port_t m_port = MACH_PORT_NULL;  // the platform client's
  Changer* m_changer = nullptr;
  ServiceId m_switch = 0;
  CFRef<CFMachPortRef> m_cfPort;
  CFRef<CFRunLoopSourceRef> m_source;
  mach_port_t m_volumePort = MACH_PORT_NULL;  // the changer volume's stand-in daemon port
};

// ---------------------------------------------------------------- tests

TEST(FileSystemBundlesTest, ReadsTheTableInProbeOrderSkippingDecoyAndMissingUtility) {
  struct Name {
    const char* name;
    bool bundle;
  } names[] = {{"cd9660.fs", true}, {"a.fsx.fs", false}, {"hfs.fs.fs", false}, {"fs", false}, {".fs", true}};
  // "cd9660.fs" and ".fs" pass. "fs" lacks the suffix, and "a.fsx.fs" and "hfs.fs.fs" are refused
  // although they end in ".fs".
  for (const Name& n : names) EXPECT_EQ(IsFileSystemBundleName(n.name), n.bundle) << n.name;

  std::string root = MakeTempRoot();
  InstallBundles(root);
  std::string fs = root + "/System/Library/Filesystems/";
  WriteFile(fs + "broken.fs/Contents/Info.plist", "not a plist");
  ::mkfifo((fs + "fifo.fs").c_str(), 0644);  // a planted FIFO is never opened
  std::vector<std::string> skipped;
  std::vector<FileSystemEntry> table = ReadFileSystemBundles(root, &skipped);
  // Of the six bundles only simhfs and simmsdos make the table, in probe order. The decoy drops
  // out by its name with no skip entry, and the other three are skipped with a reason.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].utilityPath, "/System/Library/Filesystems/simhfs.fs/Contents/Resources/hfs.util");
  // fsType is the bundle's name without ".fs".
  EXPECT_EQ(table[0].fsType, "simhfs");
  EXPECT_EQ(table[0].probeOrder, 1000);
  EXPECT_EQ(table[1].utilityPath, "/System/Library/Filesystems/simmsdos.fs/Contents/Resources/msdos.util");
  // Skipped entries give paths relative to the root, in the order broken, fifo, gone.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "/System/Library/Filesystems/broken.fs: no readable Info.plist",
                         "/System/Library/Filesystems/fifo.fs: no readable Info.plist",
                         "/System/Library/Filesystems/gone.fs \"Gone\": no utility "
                         "/System/Library/Filesystems/gone.fs/Contents/Resources/gone.util",
                     }));
  std::filesystem::remove_all(root);
}

// Each media object of a disc gives exactly one report (24 or 11), then 25.
TEST_F(DATest, ParityForSinglePartitionMultiPartitionAndBlankDiscs) {
  StartClient();
  MountSlot(0);
  MountSlot(1);
  // Waits for the last of the eight events. Settle then lets the host finish.
  ASSERT_TRUE(SeenEvent("25 disk3s2 10 /Volumes/Beta msdos Beta"));
  ASSERT_TRUE(Settle());
  // The whole disk3 carries only a partition map. It is reported unrecognised (11), claimed by
  // this client and announced with no mount (14 - - -), while each partition is approved (24) and
  // then mounted.
  std::vector<std::string> expected = {
      "24 disk2 Photos",   "25 disk2 15 /Volumes/Photos hfs Photos",
      "11 disk3",          "25 disk3 14 - - -",
      "24 disk3s1 Alpha",  "25 disk3s1 10 /Volumes/Alpha hfs Alpha",
      "24 disk3s2 Beta",   "25 disk3s2 10 /Volumes/Beta msdos Beta",
  };
  EXPECT_EQ(m_seen.Events(), expected);
  EXPECT_TRUE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  // The claim names the program and the pid the host took from the socket.
  EXPECT_EQ(Disk("disk3")->claimedByName, "simhost_tests[" + std::to_string(::getpid()) + "]");

  // The blank disc: the drive of slot 0 is needed for it.
  EjectAndForget("disk2");
  MountSlot(3);
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  // A blank disc is only offered (11) and announced, and never gets an approval (24).
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"11 disk2", "25 disk2 14 - - -"}));
}

TEST_F(DATest, ARefusingClientStopsTheMountAndRequestMountTriesAgain) {
  StartClient();
  m_seen.refuseMount = {"disk2"};
  platform::log::Capture log;
  MountSlot(0);
  // After a refusal the disk is announced with no mount point, under the bundle's type simhfs.
  ASSERT_TRUE(SeenEvent("25 disk2 15 - simhfs Photos"));
  EXPECT_TRUE(m_seen.Has("24 disk2 Photos"));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  // The refused mount leaves no mount-point folder behind.
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/Photos"));
  EXPECT_TRUE(log.Contains("Disk Arbitration: simhost_tests[" + std::to_string(::getpid()) +
                           "] refused the mount of disk2"));

  {
    std::lock_guard lock(m_seen.mutex);
    m_seen.refuseMount.clear();
  }
  // With the refusal withdrawn, a request runs the approval again, and the mount goes through.
  EXPECT_EQ(DiskArbRequestMount_auto("disk2"), 0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  // A request for a disk the host does not know is refused.
  EXPECT_NE(DiskArbRequestMount_auto("disk77"), 0);

  // Rename re-sends 25; an announcement records a mount point the host did not make.
  ASSERT_EQ(m_host->diskArbitration().Rename("disk2", "Holiday", nullptr), 0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Holiday"));
  // Announces flags 14 and a mount point the host did not make. The host records that mount point
  // as the disk's.
  EXPECT_EQ(DiskArbDiskAppearedWithMountpointPing_auto("disk2", 14, "/Volumes/Elsewhere"), 0);
  ASSERT_TRUE(SeenEvent("25 disk2 14 /Volumes/Elsewhere hfs Holiday"));
  EXPECT_EQ(Disk("disk2")->mountPoint, "/Volumes/Elsewhere");
}

// A mount forced off in the kernel, behind Disk Arbitration's back (as a restarted daemon does to
// the changer volume nobody serves), is forgotten when a mount is asked for, and the disk mounts
// again at its own name.
TEST_F(DATest, ARequestMountsADiskWhoseMountTheKernelLostMeanwhile) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  // Takes the mount away in the kernel alone. Disk Arbitration still records the disk as mounted
  // at /Volumes/Photos.
  ASSERT_EQ(m_host->kernel().Unmount("/Volumes/Photos", kMntForce), 0);
  platform::log::Capture log;
  EXPECT_EQ(DiskArbRequestMount_auto("disk2"), 0);
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(m_host->kernel().TopMountAt("/Volumes/Photos").has_value());
  EXPECT_EQ(m_host->kernel().TopMountAt("/Volumes/Photos")->device, "/dev/disk2");
  EXPECT_EQ(Disk("disk2")->mountPoint, "/Volumes/Photos");
  // The log shows that the stale mount point was dropped before the new mount.
  EXPECT_TRUE(log.Contains("Disk Arbitration: disk2 is no longer mounted at /Volumes/Photos"));
}

// With automounting off every client still approves or refuses, nothing is mounted, and a
// request mounts as usual.
TEST_F(DATest, WithAutomountOffANewDiskIsAnnouncedUnmountedAndARequestMountsIt) {
  std::string error;
  // The knob stops the mount after approval but not the approval round itself.
  ASSERT_TRUE(m_host->SetHostKnob("da-no-automount", kCFBooleanTrue, error)) << error;
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 - simhfs Photos"));
  // The client still approves (24), yet the announcement (25) has no mount point.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"24 disk2 Photos", "25 disk2 15 - simhfs Photos"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  EXPECT_EQ(DiskArbRequestMount_auto("disk2"), 0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
}

// The installed root: the bundles' own utilities run as processes, probe from the /dev nodes and
// mount through the kernel; the CD-ROM's utility hands its mount to "/sbin/mount".
class DAInstalledRootTest : public DATest {
 protected:
  bool InstalledRoot() const override { return true; }
};

TEST_F(DAInstalledRootTest, TheInstalledBundlesMountWhatTheyRecogniseAndLeaveBlankDiscsUnrecognised) {
  DiscSpec cd;
  cd.mediaType = "CD-ROM";
  PartitionSpec songs;
  songs.fileSystem = "cd9660";
  songs.volumeName = "Songs";
  cd.partitions.push_back(songs);
  int cdSlot = -1;
  std::string error;
  // std::nullopt lets the changer choose the slot, here the only empty one, and cdSlot comes back
  // with it.
  ASSERT_TRUE(m_changer->Insert(std::nullopt, cd, cdSlot, error)) << error;

  StartClient();
  MountSlot(0);
  MountSlot(1);
  ASSERT_TRUE(SeenEvent("25 disk3s2 10 /Volumes/Beta msdos Beta"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{
                                 "24 disk2 Photos", "25 disk2 15 /Volumes/Photos hfs Photos",
                                 "11 disk3", "25 disk3 14 - - -",
                                 "24 disk3s1 Alpha", "25 disk3s1 10 /Volumes/Alpha hfs Alpha",
                                 "24 disk3s2 Beta", "25 disk3s2 10 /Volumes/Beta msdos Beta"}));
  for (const char* point : {"/Volumes/Photos", "/Volumes/Alpha", "/Volumes/Beta"}) {
    auto mount = m_host->kernel().TopMountAt(point);
    ASSERT_TRUE(mount) << point;
    // The mounts belong to the utilities' processes, not to this test process.
    EXPECT_NE(mount->ownerPid, ::getpid()) << point << " is mounted by the bundle's utility";
  }
  // The discs' own files, really there for any program to read.
  if (shelvonx::test::RealMountsPossible()) {
    std::ifstream photos(m_root + "/Volumes/Photos/README.txt"), example(Example("content/photos/README.txt"));
    std::string shown((std::istreambuf_iterator<char>(photos)), std::istreambuf_iterator<char>());
    std::string original((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown, original);
    EXPECT_TRUE(std::filesystem::exists(m_root + "/Volumes/Alpha/alpha.txt"));
  }

  // The CD-ROM: cd9660.util answers -6 and "/sbin/mount" mounts it.
  EjectAndForget("disk2");
  MountSlot(cdSlot);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Songs cd9660 Songs"));
  auto mount = m_host->kernel().TopMountAt("/Volumes/Songs");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->fsType, "cd9660");
  // The CD-ROM mounts read-only.
  EXPECT_EQ(mount->flags & kMntRdOnly, kMntRdOnly);

  // A blank disc: no bundle recognises it until the changer's blank-disc utility is installed.
  EjectAndForget("disk2");
  MountSlot(3);
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"11 disk2", "25 disk2 14 - - -"}));
}

TEST_F(DATest, AClaimingClientKeepsTheDiskFromOthers) {
  StartClient();
  // Priority 10 is below the platform client's 1000, so this client is asked only if the platform
  // client declines.
  RawClient low({kDiskArbUnrecognizedDiskCallback}, RawClient::Mode::answer, 10);
  MountSlot(3);
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(m_seen.Has("11 disk2"));
  // The platform client claims, so the lower claimer is never asked.
  EXPECT_TRUE(low.Events().empty());
  EXPECT_EQ(Disk("disk2")->claimedByName, "simhost_tests[" + std::to_string(::getpid()) + "]");
}

TEST_F(DATest, AClientThatDeclinesLeavesTheDiskToTheNextClaimer) {
  StartClient();
  // The platform client declines, so the raw claimer below it is asked next.
  m_seen.claim = kDiskArbWillNotHandleDisk;
  RawClient low({kDiskArbUnrecognizedDiskCallback}, RawClient::Mode::answer, 10);
  MountSlot(3);
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(low.Events(), std::vector<std::string>{"11 disk2"});
  // The raw client answers 0 too: nobody holds it.
  EXPECT_EQ(Disk("disk2")->claimedByName, "");
}

TEST_F(DATest, UnmountAndEjectWithARefusingClientKeepsTheDisc) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  m_seen.events.clear();
  m_seen.refuseUnmount = {"disk2"};
  // The raw clients and the utilities are not involved: this client alone refuses the unmount.
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  // The post-notification carries error 16 and names this process as dissenter. No eject callbacks
  // follow.
  ASSERT_TRUE(SeenEvent("post-unmount disk2 16 me"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 16 me"}));
  EXPECT_TRUE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  // The disc stays bound to slot 0.
  EXPECT_EQ(m_changer->StorageElementForDisk("disk2", nullptr), 0);
}

TEST_F(DATest, UnmountAndEjectEmptiesTheDrive) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  m_seen.events.clear();
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  ASSERT_TRUE(SeenEvent("post-eject disk2 0"));
  // Unmount and eject each go through a pre-notification and a post-notification, strictly in this
  // order.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 0 0",
                                                       "pre-eject disk2", "post-eject disk2 0"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/Photos"));
  ASSERT_TRUE(RunUntil([&] { return m_changer->StorageElementForDisk("disk2", nullptr) < 0; }));
  ASSERT_TRUE(RunUntil([&] { return !Disk("disk2"); }));
  // Once the disk has gone, a second request for it is refused.
  EXPECT_NE(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
}

// A client may announce any mount point; eject undoes only the disk's own mount there.
TEST_F(DATest, EjectLeavesAnAnnouncedMountOfAnotherDeviceAlone) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  std::filesystem::create_directories(m_root + "/Library/Other");
  // Any other device's mount will do; a changer type needs no disc behind it.
  std::string error;
  ASSERT_TRUE(m_host->kernel().LoadExtension("/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext", error))
      << error;
  // A mount of disk9, not disk2, stands at /Library/Other.
  ASSERT_EQ(m_host->kernel().Mount({"/Library/Other", "/dev/disk9", "TCOverlayFS", 0, 0}), 0);
  // Announces disk2 at that mount point, so the host records the disk as mounted there.
  EXPECT_EQ(DiskArbDiskAppearedWithMountpointPing_auto("disk2", 14, "/Library/Other"), 0);
  ASSERT_TRUE(SeenEvent("25 disk2 14 /Library/Other hfs Photos"));
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  ASSERT_TRUE(SeenEvent("post-eject disk2 0"));
  EXPECT_TRUE(m_seen.Has("post-unmount disk2 0 0"));
  // The eject leaves disk9's mount and its folder in place.
  EXPECT_TRUE(m_host->kernel().TopMountAt("/Library/Other"));
  EXPECT_TRUE(std::filesystem::is_directory(m_root + "/Library/Other"));
}

// The changer's own media object: mounted through its bundle, unmounted but never ejected, and
// mounted again on request.
TEST_F(DATest, TheChangerMediaObjectUnmountsWithoutEjectAndMountsAgain) {
  std::string fs = m_root + "/System/Library/Filesystems/";
  // A bundle matching the changer media object's content hint. Its probe reads names/disk2 and so
  // prints "Changer".
  WriteFile(fs + "simchanger.fs/Contents/Info.plist",
            InfoPlist(Entry("Changer", kChangerMediaContentHint, 3000, "changer.util")));
  WriteFile(fs + "simchanger.fs/Contents/Resources/changer.util", Utility(253), 0755);
  WriteFile(m_root + "/names/disk2", "Changer");
  StartClient();
  ServiceId robotics = Find(cls::kRobotics, kGUID).at(0);
  // Asks the robotics device for its media object, which appears as disk2.
  ASSERT_EQ(m_host->registry().RequestSetProperty(robotics, prop::kInstantiateMediaObject, kCFBooleanTrue),
            kSimSuccess);
  ASSERT_TRUE(SeenEvent("25 disk2 4 /Volumes/Changer TChangerFS Changer"));
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"24 disk2 Changer", "25 disk2 4 /Volumes/Changer TChangerFS Changer"}));
  m_seen.events.clear();
  // No eject callbacks follow the unmount, and the disk is kept with an empty mount point.
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 24), 0);
  ASSERT_TRUE(SeenEvent("post-unmount disk2 0 0"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 0 0"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Changer"));
  ASSERT_TRUE(Disk("disk2"));
  EXPECT_EQ(Disk("disk2")->mountPoint, "");
  EXPECT_EQ(DiskArbRequestMount_auto("disk2"), 0);
  ASSERT_TRUE(SeenEvent("24 disk2 Changer"));
  ASSERT_TRUE(SeenEvent("25 disk2 4 /Volumes/Changer TChangerFS Changer"));
}

// Unplugged, the changer's volume goes with its media object; plugged in again, the new one
// mounts at the changer's name, not beside a dead one.
TEST_F(DATest, AnUnpluggedChangersVolumeGoesAndItsReplugMountsAtTheSameName) {
  std::string fs = m_root + "/System/Library/Filesystems/";
  WriteFile(fs + "simchanger.fs/Contents/Info.plist",
            InfoPlist(Entry("Changer", kChangerMediaContentHint, 3000, "changer.util")));
  WriteFile(fs + "simchanger.fs/Contents/Resources/changer.util", Utility(253), 0755);
  WriteFile(m_root + "/names/disk2", "Changer");
  StartClient();
  platform::log::Capture log;
  // The ASSERTs inside only leave the lambda, so each use is wrapped in ASSERT_NO_FATAL_FAILURE.
  auto instantiate = [&] {
    ServiceId robotics = Find(cls::kRobotics, kGUID).at(0);
    ASSERT_EQ(m_host->registry().RequestSetProperty(robotics, prop::kInstantiateMediaObject, kCFBooleanTrue),
              kSimSuccess);
    ASSERT_TRUE(SeenEvent("25 disk2 4 /Volumes/Changer TChangerFS Changer"));
    m_seen.events.clear();
  };
  ASSERT_NO_FATAL_FAILURE(instantiate());
  ASSERT_TRUE(m_host->changerFileSystem().Volume("/Volumes/Changer"));

  // Unplugging takes the media object away, and with it the volume and the mount-point folder.
  m_changer->Unplug();
  ASSERT_TRUE(RunUntil([&] { return !m_host->kernel().TopMountAt("/Volumes/Changer"); }));
  EXPECT_FALSE(m_host->changerFileSystem().Volume("/Volumes/Changer"));
  ASSERT_TRUE(RunUntil([&] { return !std::filesystem::exists(m_root + "/Volumes/Changer"); }));
  EXPECT_TRUE(log.Contains("Disk Arbitration: unmounted /Volumes/Changer: /dev/disk2 has gone"));

  m_changer->Plug();
  ASSERT_NO_FATAL_FAILURE(instantiate());
  // Exactly one changer volume exists after the replug, and no "Changer 1" beside it.
  EXPECT_EQ(m_host->changerFileSystem().Volumes().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/Changer 1"));
}

// Its refusal after 30 s still counts: a host that gave up earlier would have mounted.
TEST_F(DATest, AClientTaking30SecondsToAnswerIsWaitedFor) {
  StartClient();
  // OnApproval sleeps 30 seconds on the run loop thread and then refuses.
  m_seen.approvalDelay = 30;
  m_seen.refuseMount = {"disk2"};
  platform::log::Capture log;
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 - simhfs Photos"));
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"24 disk2 Photos", "25 disk2 15 - simhfs Photos"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  EXPECT_EQ(Disk("disk2")->mountPoint, "");
  // No line of the log reports the client's answer as taken for consent on a timeout.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("taken as consent"), std::string::npos) << line;
}

TEST_F(DATest, AnAnswerThatNeverComesCountsAsConsentAfterTheBound) {
  StartClient();
  std::string error;
  // The knob's value is a string of seconds.
  ASSERT_TRUE(m_host->SetHostKnob("da-answer-timeout", cf::Str("5").get(), error)) << error;
  m_seen.approvalDelay = 10;  // answers too late: refused as not asked any more
  m_seen.refuseMount = {"disk2"};
  platform::log::Capture log;
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  EXPECT_TRUE(log.Contains("Disk Arbitration: simhost_tests[" + std::to_string(::getpid()) +
                           "] did not answer about disk2 within 5 s: taken as consent"));
  // The late refusal itself is rejected: DiskArbDiskApprovedAck_auto returned non-zero.
  ASSERT_TRUE(SeenEvent("answer refused disk2"));
}

// One timeline for both: each callback goes to every client in the order they connected, and
// the next one only once the last client has replied.
TEST_F(DATest, TwoClientsEachGetEveryCallbackInOrder) {
  StartClient();
  // Registered for 24 and 25 but not for 11, and writing to m_seen's timeline through Add, so its
  // events do not count as off the loop.
  RawClient other({kDiskArbMountApprovalCallback, kDiskArbDiskAppearedCallback}, RawClient::Mode::answer, -1, 0,
                  &m_seen);
  MountSlot(1);
  ASSERT_TRUE(SeenEvent("raw 25 disk2s2"));
  ASSERT_TRUE(Settle());
  // The platform client connected first, so it hears each callback first. The raw client gets it
  // only after the platform client replied, and the next callback waits for the raw client's
  // reply.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{
                                 "11 disk2",         "25 disk2 14 - - -",
                                 "raw 25 disk2",     "24 disk2s1 Alpha",
                                 "raw 24 disk2s1",   "25 disk2s1 10 /Volumes/Alpha hfs Alpha",
                                 "raw 25 disk2s1",   "24 disk2s2 Beta",
                                 "raw 24 disk2s2",   "25 disk2s2 10 /Volumes/Beta msdos Beta",
                                 "raw 25 disk2s2",
                             }));
}

TEST_F(DATest, AClientThatGoesAwayMidRoundCountsAsConsent) {
  StartClient();
  platform::log::Capture log;
  // Closes its link when the approval comes, and so neither answers nor replies.
  RawClient leaving({kDiskArbMountApprovalCallback}, RawClient::Mode::disconnectOnApproval);
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  // The log names the client by the pid from its socket, not by the 4242 its hello gave.
  EXPECT_TRUE(
      log.Contains("Disk Arbitration: raw[" + Pid() + "] went away during a callback about disk2: taken as consent"));
}

TEST_F(DATest, AClientWhosePortIsGoneCountsAsConsent) {
  StartClient();
  platform::log::Capture log;
  RawClient portless({kDiskArbMountApprovalCallback});
  portless.DestroyPort();
  // Waits until the endpoint yields no send right, which happens once the loop thread has
  // destroyed the port. Each right that is still found gets released.
  ASSERT_TRUE(RunUntil([&] {
    mach_port_t right = platform::mach::SendRightForEndpoint(portless.Endpoint());
    if (right != MACH_PORT_NULL) (void)mach_port_deallocate(mach_task_self(), right);
    return right == MACH_PORT_NULL;
  }));
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  EXPECT_TRUE(
      log.Contains("Disk Arbitration: the callback port of raw[" + Pid() + "] is gone: taken as consent about disk2"));
}

// A callback port is its maker's: a client of another user that names it is refused, so the host
// never sends on that client's behalf to a port it cannot reach.
TEST_F(DATest, AClientNamingAPortOfAnotherUserIsRefused) {
  mach_port_t port = MACH_PORT_NULL;
  ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
  // An endpoint of a port that this process owns.
  const std::string theirs = platform::mach::EndpointForPort(port);
  platform::log::Capture log;
  DiskArbitration& da = m_host->diskArbitration();
  // The user given in third place is 65534, and the port does not belong to that user, so the
  // start is refused.
  EXPECT_EQ(da.StartClient(9001, 9001, 65534, "intruder", theirs), kSimBadArgument);
  EXPECT_TRUE(log.Contains("Disk Arbitration: refused a client start with callback port \"" + theirs + "\""));
  // An endpoint under 65534's own directory is accepted for 65534.
  const std::string own = "/var/run/mach/65534/9001.1";
  EXPECT_EQ(da.StartClient(9001, 9001, 65534, "intruder", own), kSimSuccess) << "a port of its own user";
  // With 0 in that place, the same port of this process is accepted.
  EXPECT_EQ(da.StartClient(9002, 9002, 0, "root", theirs), kSimSuccess);
  // Both started clients are removed before the port goes.
  da.ClientGone(9001);
  da.ClientGone(9002);
  (void)mach_port_destroy(mach_task_self(), port);
}

TEST_F(DATest, AHangingUtilityIsKilledAndTheDiskIsUnrecognised) {
  // A probe that never ends on its own.
  WriteFile(m_root + "/System/Library/Filesystems/simhfs.fs/Contents/Resources/hfs.util",
            "#!/bin/sh\nexec sleep 1000\n", 0755);
  StartClient();
  platform::log::Capture log;
  MountSlot(0);
  // A probe that had to be killed names no file system, so the disk is offered (11) and then
  // announced without a mount.
  ASSERT_TRUE(SeenEvent("25 disk2 15 - - -"));
  EXPECT_TRUE(m_seen.Has("11 disk2"));
  EXPECT_TRUE(log.Contains("Disk Arbitration: /System/Library/Filesystems/simhfs.fs/Contents/Resources/hfs.util -p "
                           "disk2 did not end within 60 s: killed"));
}

TEST_F(DATest, MountPointsAreUniqueAndNeverAPathOfTheName) {
  StartClient();
  // Volume names that are paths, read by the probe from names/<dev>.
  WriteFile(m_root + "/names/disk2s1", "../A/B");
  WriteFile(m_root + "/names/disk2s2", "..");
  std::filesystem::create_directories(m_root + "/Volumes");
  // Occupies the mount point that "../A/B" maps to.
  std::filesystem::create_symlink("/tmp", m_root + "/Volumes/..-A-B");  // planted
  MountSlot(1);
  // ".." cannot be a folder name, so the volume mounts as "Untitled".
  ASSERT_TRUE(SeenEvent("25 disk2s2 10 /Volumes/Untitled msdos .."));
  // Slashes become '-', giving "..-A-B", and since the planted link holds that name, " 1" is
  // added.
  EXPECT_TRUE(m_seen.Has("25 disk2s1 10 /Volumes/..-A-B 1 hfs ../A/B"));
}

// An empty folder left where a volume was (an unmount that did not remove it) is taken over;
// before, the disc went to "Photos 1", and a changer volume moved to a new name at each restart.
TEST_F(DATest, AnEmptyFolderLeftByAVolumeThatWentIsTakenOver) {
  StartClient();
  // An empty folder already stands where disc A mounts.
  std::filesystem::create_directories(m_root + "/Volumes/Photos");
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/Photos 1"));
}

TEST_F(DATest, MalformedMessagesAreRefusedAndLoggedAndTheHostKeepsServing) {
  StartClient();
  // Registered only for 25, this client learns the host's reply port from its first callback.
  RawClient raw({kDiskArbDiskAppearedCallback});
  platform::log::Capture log;
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  ASSERT_TRUE(RunUntil([&] { return !raw.ReplyEndpoint().empty(); }));

  // Client to host: answers about unknown or unasked disks, bad requests.
  EXPECT_EQ(DiskArbDiskApprovedAck_auto("disk99", 0), kSimNoDevice);
  // disk2's approval round is over, so an answer about it is one the host never asked for.
  EXPECT_EQ(DiskArbDiskApprovedAck_auto("disk2", 0), kSimBadArgument);
  EXPECT_EQ(DiskArbEjectPreNotifyAck_async_auto("disk2", 0), kSimBadArgument);
  auto flags = RawClient::Request(op::kDAClientFlags);
  auto types = cf::Array();
  cf::Append(types.get(), cf::Int32(77).get());
  cf::Set(flags.get(), key::kDACallbacks, types.get());
  // 77 is no callback type.
  EXPECT_EQ(raw.Call(flags.get()), kSimBadArgument);
  // Endpoints outside the place callback ports must live: a socket, a path that climbs out with
  // "..", the folder itself, and an empty string.
  for (const char* endpoint : {"/tmp/sock", "/var/run/ports/../simhost.sock", "/var/run/ports/", ""}) {
    auto start = RawClient::Request(op::kDAStart);
    cf::Set(start.get(), key::kDAEndpoint, endpoint);
    EXPECT_EQ(raw.Call(start.get()), kSimBadArgument) << endpoint;
    EXPECT_TRUE(log.Contains(std::string("Disk Arbitration: refused a client start with callback port \"") +
                             endpoint + "\""));
  }
  // An unmount-and-eject request that names no disk.
  auto noDisk = RawClient::Request(op::kDAUnmountAndEject);
  EXPECT_EQ(raw.Call(noDisk.get()), kSimBadArgument);
  EXPECT_TRUE(log.Contains("Disk Arbitration: refused an answer from simhost_tests[" + std::to_string(::getpid()) +
                           "] about unknown disk \"disk99\""));
  EXPECT_TRUE(log.Contains("Disk Arbitration: refused an answer from simhost_tests[" + std::to_string(::getpid()) +
                           "] about disk2, which it was not asked"));
  EXPECT_TRUE(log.Contains("Disk Arbitration: refused callback flags of raw[" + Pid() + "] naming unknown type 77"));
  EXPECT_TRUE(log.Contains("Disk Arbitration: refused a request without a disk or with bad flags"));

  // Raw messages on the host's reply port: short, oversized, of another id, for no callback.
  struct Bad {
    mach_msg_size_t size;
    mach_msg_id_t id;
    const char* logged;
  } bad[] = {
      {30, wire::kReplyId, "Disk Arbitration: refused a reply of 30 bytes"},
      {200, wire::kReplyId, "Disk Arbitration: refused a reply longer than 44 bytes"},
      {44, 7, "Disk Arbitration: refused a reply with id 7"},
      {44, wire::kReplyId, "Disk Arbitration: refused a reply to no callback in progress (sequence 0)"},
  };
  mach_port_t hostPort = platform::mach::SendRightForEndpoint(raw.ReplyEndpoint());
  ASSERT_NE(hostPort, MACH_PORT_NULL);
  // Each message is a bare header followed by zeros, so the 44-byte reply with the right id names
  // sequence 0, a callback that never ran.
  for (const Bad& b : bad) {
    alignas(8) uint8_t bytes[256] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(bytes);
    // COPY_SEND keeps the send right, so every message reuses hostPort.
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    h->msgh_remote_port = hostPort;
    h->msgh_id = b.id;
    ASSERT_EQ(mach_msg(h, MACH_SEND_MSG, b.size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_MSG_SUCCESS);
    // Waits up to 30 seconds for the host to log each refusal.
    EXPECT_TRUE(RunUntil([&] { return log.Contains(b.logged); }, 30)) << b.logged;
  }

  // Host to client: the client's own checks.
  struct Case {
    const char* what;
    std::function<void(wire::Callback&, std::vector<uint8_t>&)> spoil;
    std::string logged;
  } cases[] = {
      {"short", [](wire::Callback& h, std::vector<uint8_t>&) { h.Head.msgh_size = 20; },
       "DiskArbitration: refused a message of 20 bytes"},
      {"oversized", [](wire::Callback& h, std::vector<uint8_t>&) { h.Head.msgh_size = wire::kMaxCallbackSize + 1; },
       "DiskArbitration: refused a message of " + std::to_string(wire::kMaxCallbackSize + 1) + " bytes"},
      {"other id", [](wire::Callback& h, std::vector<uint8_t>&) { h.Head.msgh_id = 1000; },
       "DiskArbitration: refused a message with id 1000"},
      {"unknown type", [](wire::Callback& h, std::vector<uint8_t>&) { h.type = 99; },
       "DiskArbitration: refused a callback of unknown type 99"},
      {"string past the end", [](wire::Callback& h, std::vector<uint8_t>&) { h.lengths[0] = 200; },
       "DiskArbitration: refused a callback whose strings disagree with its size"},
      {"string without its NUL",
       [](wire::Callback&, std::vector<uint8_t>& b) { b.back() = 'x'; },
       "DiskArbitration: refused a callback whose strings disagree with its size"},
  };
  // Each case builds a valid 25 callback for disk2: the header, then "disk2" with its NUL, 6
  // bytes, which lengths[0] gives. It spoils one field and then copies the header over the first
  // bytes.
  for (const Case& c : cases) {
    const char disk[] = "disk2";
    std::vector<uint8_t> bytes(sizeof(wire::Callback) + sizeof disk);
    std::memcpy(bytes.data() + sizeof(wire::Callback), disk, sizeof disk);
    wire::Callback h{};
    h.NDR = NDR_record;
    h.type = kDiskArbDiskAppearedCallback;
    h.lengths[0] = sizeof disk;
    h.Head.msgh_size = static_cast<mach_msg_size_t>(bytes.size());
    h.Head.msgh_id = wire::kCallbackId;
    // For "string without its NUL", b.back() is the NUL of "disk2". The header copied afterwards
    // lies at the front and does not reach it.
    c.spoil(h, bytes);
    std::memcpy(bytes.data(), &h, sizeof h);
    // The zeros after the size the header claims keep the handler's reads inside the vector.
    bytes.resize(bytes.size() + wire::kMaxCallbackSize);  // room for whatever the header claims
    alignas(8) uint8_t reply[kDiskArbReplySize] = {};
    // The log is cleared so that Contains matches only this case. The client's own lines begin
    // "DiskArbitration:", with no space, while the host's lines begin "Disk Arbitration:".
    log.Clear();
    // A refused message returns false, so OnMessage would send no reply for it.
    EXPECT_FALSE(DiskArbHandleMsg(reinterpret_cast<mach_msg_header_t*>(bytes.data()),
                                  reinterpret_cast<mach_msg_header_t*>(reply)))
        << c.what;
    EXPECT_TRUE(log.Contains(c.logged)) << c.what;
  }

  // Still serving everyone.
  MountSlot(1);
  ASSERT_TRUE(SeenEvent("25 disk3s2 10 /Volumes/Beta msdos Beta"));
}

// simhostctl acts as a user would: through Disk Arbitration, so a client may refuse.
TEST_F(DATest, SimhostctlListsEjectsUnmountsRenamesAndRemounts) {
  // The status, a space, then the output followed by the errors, all in one string.
  auto ctl = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = RunCtl(args, out, err);
    return std::to_string(status) + " " + out.str() + err.str();
  };
  MountSlot(0);
  MountSlot(1);
  ASSERT_TRUE(RunUntil([&] { return Disk("disk3s2") && !Disk("disk3s2")->mountPoint.empty(); }));
  // The listing needs the host's work on both discs finished first.
  ASSERT_TRUE(m_host->diskArbitration().WaitIdle(10));
  EXPECT_EQ(ctl({"disks"}),
            "0 DISK      MOUNTED AT              FILE SYSTEM   VOLUME NAME             CLAIMED BY\n"
            "disk2     /Volumes/Photos         hfs           \"Photos\"                -\n"
            "disk3     -                       -             -                       -\n"
            "disk3s1   /Volumes/Alpha          hfs           \"Alpha\"                 -\n"
            "disk3s2   /Volumes/Beta           msdos         \"Beta\"                  -\n");
  // Only the start of the JSON is checked, through rfind at position 0.
  EXPECT_EQ(ctl({"--json", "disks"}).rfind("0 [{\"disk\":\"disk2\",\"whole\":\"disk2\",\"mountPoint\":\"/Volumes/Photos\",", 0),
            0u);
  EXPECT_EQ(ctl({"rename-volume", "disk2", "Holiday"}), "0 renamed disk2 to \"Holiday\"\n");
  EXPECT_EQ(Disk("disk2")->volumeName, "Holiday");
  {
    // The refusing client lives only in this block. Its destructor closes its link, so the next
    // unmount has nobody to refuse it.
    RawClient refusing({kDiskArbUnmountPreNotifyCallback}, RawClient::Mode::refuse);
    EXPECT_EQ(ctl({"unmount", "/Volumes/Photos"}),
              "1 simhostctl: cannot unmount /Volumes/Photos (0x10): refused by raw[" + Pid() + "]\n");
  }
  EXPECT_EQ(ctl({"unmount", "/Volumes/Photos"}), "0 unmounted /Volumes/Photos\n");
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  // disk2 is no longer mounted, so the unmount fails with 0x16.
  EXPECT_EQ(ctl({"unmount", "disk2"}), "1 simhostctl: cannot unmount disk2 (0x16)\n");
  // The name is the volume's own: the next mount takes it.
  EXPECT_EQ(ctl({"remount", "disk2"}), "0 mounted disk2 at /Volumes/Holiday\n");
  // disk2 is already mounted, so the second remount is refused with 0x10.
  EXPECT_EQ(ctl({"remount", "disk2"}), "1 simhostctl: cannot mount disk2 (0x10)\n");
  // Ejecting a partition ejects the whole disc, taking both of its volumes.
  EXPECT_EQ(ctl({"eject", "disk3s1"}), "0 ejected disk3s1\n");
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Alpha"));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Beta"));
  ASSERT_TRUE(RunUntil([&] { return m_changer->StorageElementForDisk("disk3", nullptr) < 0; }));
  // An unknown disk gives the same message as CtlTest's eject of disk9.
  EXPECT_EQ(ctl({"eject", "disk9"}), "1 simhostctl: cannot eject disk9 (0xE00002C0)\n");
}

// ---------------------------------------------------------------- renames

// A rename is the file system's own label: the /dev node and the slot's disc keep it, so the
// next probe, after a remount or a reload, finds the new name.
TEST_F(DATest, ARenameSurvivesARemountAndAReload) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  std::promise<DAResult> renamed;
  // The completion callback fills the promise, and get() blocks until it has run.
  ASSERT_EQ(m_host->diskArbitration().Rename("disk2", "Holiday", [&](const DAResult& r) { renamed.set_value(r); }), 0);
  EXPECT_EQ(renamed.get_future().get().error, 0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Holiday"));
  // The rename is written into disk2's /dev node, which is where the probe's awk reads the name.
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2").get(), "Volume Name"), "Holiday");

  m_seen.events.clear();
  ASSERT_EQ(m_host->diskArbitration().Unmount("disk2", nullptr), 0);
  ASSERT_TRUE(SeenEvent("post-unmount disk2 0 0"));
  EXPECT_EQ(DiskArbRequestMount_auto("disk2"), 0);
  // The remount probes again and takes the new name as its mount point.
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Holiday hfs Holiday"));
  EXPECT_TRUE(m_seen.Has("24 disk2 Holiday"));

  EjectAndForget("disk2");
  MountSlot(0);
  // Reinserted from the slot, the disc still carries the new name, so approval and mount both use
  // it.
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Holiday hfs Holiday"));
  EXPECT_EQ(m_seen.Events(),
            (std::vector<std::string>{"24 disk2 Holiday", "25 disk2 15 /Volumes/Holiday hfs Holiday"}));
}

TEST_F(DATest, ARenameIsRefusedForNamesNoLabelHoldsAndForDisksWithoutAMountedVolume) {
  StartClient();
  // Refusing disk2s2's mount leaves that partition unmounted.
  m_seen.refuseMount = {"disk2s2"};
  MountSlot(1);
  ASSERT_TRUE(SeenEvent("25 disk2s2 10 - simmsdos Beta"));
  ASSERT_TRUE(Settle());
  platform::log::Capture log;
  struct Case {
    const char* disk;
    std::string name;
    int kr;
    std::string logged;
  } cases[] = {
      {"disk2s1", "", kSimBadArgument, "Disk Arbitration: refused a rename of disk2s1: the name is empty"},
      {"disk2s1", std::string(256, 'x'), kSimBadArgument,
       "Disk Arbitration: refused a rename of disk2s1: the name is longer than 255 bytes"},
      {"disk2s1", std::string("A\0B", 3), kSimBadArgument,
       "Disk Arbitration: refused a rename of disk2s1: the name holds a NUL byte"},
      {"disk2", "X", kSimBadArgument, "Disk Arbitration: refused a rename of disk2: no file system recognises it"},
      {"disk2s2", "X", kSimBadArgument, "Disk Arbitration: refused a rename of disk2s2: it is not mounted"},
      {"disk9", "X", kSimNoDevice, "Disk Arbitration: refused a rename of unknown disk \"disk9\""},
  };
  // Each refusal comes with its own log line.
  for (const Case& c : cases) {
    EXPECT_EQ(m_host->diskArbitration().Rename(c.disk, c.name, nullptr), c.kr) << c.logged;
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
  ASSERT_TRUE(Settle());
  // No refused rename changed a node.
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s1").get(), "Volume Name"), "Alpha");
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s2").get(), "Volume Name"), "Beta");
  // The longest name a label holds is taken.
  std::string longest(255, 'y');
  // A mount point names the disk as well as its BSD name does, and exactly 255 bytes are accepted.
  ASSERT_EQ(m_host->diskArbitration().Rename("/Volumes/Alpha", longest, nullptr), 0);
  ASSERT_TRUE(SeenEvent("25 disk2s1 10 /Volumes/Alpha hfs " + longest));
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s1").get(), "Volume Name"), longest);
}

// ---------------------------------------------------------------- disks of no changer

DiscSpec HardDisk(const std::string& fileSystem, const std::string& name) {
  // An empty file system gives a disk with no partitions, a blank one.
  DiscSpec disk;
  disk.mediaType = "Hard Disk";
  disk.writable = true;
  if (!fileSystem.empty()) disk.partitions.push_back(PartitionSpec{0, fileSystem, name, true, ""});
  return disk;
}

TEST_F(DATest, AnOrdinaryDiskIsProbedApprovedMountedAndAnnounced) {
  StartClient();
  std::string bsd, error;
  // false publishes a fixed disk. The ejectable test below passes true.
  ASSERT_TRUE(m_host->PublishDisk(HardDisk("hfs", "Backup"), false, bsd, error)) << error;
  EXPECT_EQ(bsd, "disk2");
  // A fixed hard disk announces flags 4, where the changer's discs announce 15.
  ASSERT_TRUE(SeenEvent("25 disk2 4 /Volumes/Backup hfs Backup"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"24 disk2 Backup", "25 disk2 4 /Volumes/Backup hfs Backup"}));
  auto mount = m_host->kernel().TopMountAt("/Volumes/Backup");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->device, "/dev/disk2");
  // No changer's: not below a block switch, and its node names no changer.
  EXPECT_EQ(m_host->ChangerForDisk("disk2"), nullptr);
  EXPECT_FALSE(cf::Get(m_host->ReadDevNode("disk2").get(), "Changer GUID"));
  auto matching = cf::Dict();
  cf::Set(matching.get(), "IOProviderClass", cls::kMedia);
  auto media = m_host->registry().Match(matching.get());
  ASSERT_EQ(media.size(), 1u);
  // Its media object hangs directly under the registry root.
  EXPECT_EQ(m_host->registry().Parent(media[0]), m_host->registry().Root());

  // A fixed disk is unmounted, never ejected.
  m_seen.events.clear();
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  ASSERT_TRUE(SeenEvent("post-unmount disk2 0 0"));
  ASSERT_TRUE(Settle());
  // For a fixed disk the same request ends after the unmount, and the disk stays published.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 0 0"}));
  ASSERT_TRUE(Disk("disk2"));

  ASSERT_TRUE(m_host->UnpublishDisk("disk2", error)) << error;
  ASSERT_TRUE(RunUntil([&] { return !Disk("disk2"); }));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/dev/disk2"));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/dev/rdisk2"));
  // A second unpublish of the same disk fails.
  EXPECT_FALSE(m_host->UnpublishDisk("disk2", error));
}

TEST_F(DATest, AnUnrecognisedOrdinaryDiskIsOfferedAndStaysUnclaimedByAClientThatDeclines) {
  StartClient();
  m_seen.claim = kDiskArbWillNotHandleDisk;
  std::string bsd, error;
  // true makes this blank disk ejectable.
  ASSERT_TRUE(m_host->PublishDisk(HardDisk("", ""), true, bsd, error)) << error;
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"11 disk2", "25 disk2 14 - - -"}));
  EXPECT_EQ(Disk("disk2")->claimedByName, "");
  // Ejectable: the eject takes it away.
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  ASSERT_TRUE(SeenEvent("post-eject disk2 0"));
  ASSERT_TRUE(RunUntil([&] { return !Disk("disk2"); }));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/dev/disk2"));
}

TEST_F(DATest, SimhostctlAddsAndRemovesADiskOfNoChanger) {
  auto ctl = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = RunCtl(args, out, err);
    return std::to_string(status) + " " + out.str() + err.str();
  };
  EXPECT_EQ(ctl({"add-disk", "--fixed", "--type", "Hard Disk", "--fs", "hfs", "--name", "Backup"}),
            "0 added disk disk2\n");
  // --blank gives a disk with no file system, and the next BSD name, disk3.
  EXPECT_EQ(ctl({"--json", "add-disk", "--blank"}), "0 {\"disk\":\"disk3\"}\n");
  ASSERT_TRUE(RunUntil([&] { return Disk("disk2") && Disk("disk2")->mountPoint == "/Volumes/Backup"; }));
  ASSERT_TRUE(RunUntil([&] { return Disk("disk3").has_value(); }));
  EXPECT_EQ(cf::GetBool(m_host->ReadDevNode("disk2").get(), "Writable"), true);
  EXPECT_EQ(ctl({"remove-disk", "disk2"}), "0 removed disk disk2\n");
  // After the removal nothing outside the changers is named disk2.
  EXPECT_EQ(ctl({"remove-disk", "disk2"}),
            "1 simhostctl: no disk disk2 outside the changers (name a whole disk)\n");
  // A missing argument is a usage error (64), with the usage text after the line checked here.
  EXPECT_EQ(ctl({"remove-disk"}).rfind("64 simhostctl: remove-disk takes a BSD name (disk4)\n", 0), 0u);
  ASSERT_TRUE(RunUntil([&] { return !Disk("disk2"); }));
}

// A disk that goes while mounted takes its mounts with it, and whatever was stacked on them: a
// dead mount would leave its mount point and make the next disk of that name "mounted elsewhere".
TEST_F(DATest, ADiskThatVanishesWhileMountedIsForcedOffWithWhatIsStackedOnIt) {
  platform::log::Capture log;
  std::ostringstream out, err;
  // Not --fixed, and mounted at its volume name.
  ASSERT_EQ(RunCtl({"add-disk", "--type", "Hard Disk", "--fs", "hfs", "--name", "Backup"}, out, err), 0) << err.str();
  ASSERT_TRUE(RunUntil([&] { return Disk("disk2") && Disk("disk2")->mountPoint == "/Volumes/Backup"; }));
  std::string error;
  ASSERT_TRUE(m_host->kernel().LoadExtension("/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext", error))
      << error;
  // A second mount stacked on top of disk2's own mount at /Volumes/Backup.
  ASSERT_EQ(m_host->kernel().Mount({"/Volumes/Backup", "/dev/disk2", "TCOverlayFS", 0, 0}), 0);

  ASSERT_EQ(RunCtl({"remove-disk", "disk2"}, out, err), 0) << err.str();
  ASSERT_TRUE(RunUntil([&] { return !m_host->kernel().TopMountAt("/Volumes/Backup"); }));
  // No mount of the removed device remains, neither its own nor the one stacked on it.
  EXPECT_TRUE(m_host->kernel().MountsOfDevice("/dev/disk2").empty());
  ASSERT_TRUE(RunUntil([&] { return !std::filesystem::exists(m_root + "/Volumes/Backup"); }));
  EXPECT_TRUE(log.Contains("Disk Arbitration: unmounted /Volumes/Backup: /dev/disk2 has gone"));

  // The next disk gets the name and mounts.
  ASSERT_EQ(RunCtl({"add-disk", "--type", "Hard Disk", "--fs", "hfs", "--name", "Backup"}, out, err), 0) << err.str();
  // With the old mount gone, a new disk takes the name disk2 and the same mount point.
  EXPECT_TRUE(RunUntil([&] { return Disk("disk2") && Disk("disk2")->mountPoint == "/Volumes/Backup"; }));
}

// ---------------------------------------------------------------- clients that overreach

TEST_F(DATest, AClientCannotTakeAnotherClientsCallbackPort) {
  StartClient();
  RawClient thief({kDiskArbMountApprovalCallback, kDiskArbDiskAppearedCallback});
  platform::log::Capture log;
  // The platform client's own callback endpoint.
  std::string endpoint = platform::mach::EndpointForPort(m_port);
  auto start = RawClient::Request(op::kDAStart);
  cf::Set(start.get(), key::kDAEndpoint, endpoint);
  EXPECT_EQ(thief.Call(start.get()), kSimNotPermitted);
  EXPECT_TRUE(log.Contains("Disk Arbitration: refused a client start by raw[" + Pid() + "] with callback port \"" +
                           endpoint + "\", which simhost_tests[" + Pid() + "] registered"));
  // Each still gets its own callbacks at its own port.
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"24 disk2 Photos", "25 disk2 15 /Volumes/Photos hfs Photos"}));
  // The refused start changed nothing: the thief keeps its own port and gets its 24 and 25 there.
  EXPECT_EQ(thief.Events(), (std::vector<std::string>{"24 disk2", "25 disk2"}));
}

// A client that saw one callback's number cannot answer the next callback, sent to another
// client, in its place.
TEST_F(DATest, AForgedReplyDoesNotEndAnotherClientsCallback) {
  std::string error;
  // A bound this large keeps any timeout from ending the round.
  ASSERT_TRUE(m_host->SetHostKnob("da-answer-timeout", cf::Str("100000").get(), error)) << error;
  RawClient forger({kDiskArbDiskAppearedCallback});  // connected first: asked first
  StartClient();
  platform::log::Capture log;
  constexpr uint32_t kGuesses = 8;
  bool refused = false, stillWaiting = false;
  // Runs inside the platform client's 25 callback, after the forger has replied to its own 25 for
  // disk2, so the forger has seen exactly one sequence. Its ASSERTs only leave the lambda, leaving
  // refused and stillWaiting false for the checks below.
  m_seen.onAppeared = [&](const std::string&) {
    std::vector<uint32_t> seen = forger.Sequences();
    ASSERT_EQ(seen.size(), 1u);
    mach_port_t host = platform::mach::SendRightForEndpoint(forger.ReplyEndpoint());
    ASSERT_NE(host, MACH_PORT_NULL);
    std::vector<std::string> expected;
    // Forges 25 replies for the next eight sequence numbers after the one the forger saw.
    for (uint32_t i = 1; i <= kGuesses; ++i) {
      wire::Reply reply{};
      reply.Head.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
      reply.Head.msgh_size = sizeof reply;
      reply.Head.msgh_remote_port = host;
      reply.Head.msgh_id = wire::kReplyId;
      reply.NDR = NDR_record;
      reply.sequence = seen[0] + i;
      reply.type = kDiskArbDiskAppearedCallback;
      ASSERT_EQ(mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
                MACH_MSG_SUCCESS);
      expected.push_back("Disk Arbitration: refused a reply to no callback in progress (sequence " +
                         std::to_string(seen[0] + i) + ")");
    }
    (void)mach_port_deallocate(mach_task_self(), host);
    auto allRefused = [&] {
      return std::all_of(expected.begin(), expected.end(), [&](const std::string& e) { return log.Contains(e); });
    };
    // Waits up to 500 × 10 ms, 5 s, for every refusal to be logged.
    for (int i = 0; i < 500 && !allRefused(); ++i) ::usleep(10'000);
    refused = allRefused();
    // This callback has not been replied to yet: the host must still be waiting for it.
    stillWaiting = !m_host->diskArbitration().WaitIdle(0.3);
  };
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  m_seen.onAppeared = nullptr;
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(refused);
  EXPECT_TRUE(stillWaiting);
  // No forged reply and no timeout ended the callback in its client's place.
  for (const std::string& line : log.Lines())
    EXPECT_EQ(line.find("taken as consent"), std::string::npos) << line;
}

// ---------------------------------------------------------------- what a utility prints

TEST_F(DATest, AVolumeNameWithANulByteIsCutThere) {
  // The probe prints A, a NUL byte, then B.
  WriteFile(m_root + "/System/Library/Filesystems/simhfs.fs/Contents/Resources/hfs.util",
            "#!/bin/sh\ncase \"$1\" in\n-p) printf 'A\\000B'; exit 255;;\n-m) exit 253;;\nesac\nexit 1\n", 0755);
  StartClient();
  platform::log::Capture log;
  MountSlot(0);
  // The name is cut at the NUL, so disc A mounts as /Volumes/A.
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/A hfs A"));
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"24 disk2 A", "25 disk2 15 /Volumes/A hfs A"}));
  EXPECT_EQ(Disk("disk2")->volumeName, "A");
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("taken as consent"), std::string::npos) << line;
    // The client refused no callback either, which a name still holding the NUL could have caused.
    EXPECT_EQ(line.find("DiskArbitration: refused"), std::string::npos) << line;
  }
}

// A utility that runs another program (no exec) and hangs: the kill reaches both.
TEST_F(DATest, AHangingUtilityIsKilledWithWhatItStarted) {
  // The sleep runs in the background, its pid goes to a file under the root, and the script waits
  // on it instead of exec-ing it.
  WriteFile(m_root + "/System/Library/Filesystems/simhfs.fs/Contents/Resources/hfs.util",
            "#!/bin/sh\nsleep 1000 &\necho $! > \"$SHELVONX_SYSROOT/sleeper\"\nwait\n", 0755);
  StartClient();
  platform::log::Capture log;
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 - - -"));
  EXPECT_TRUE(log.Contains("Disk Arbitration: /System/Library/Filesystems/simhfs.fs/Contents/Resources/hfs.util -p "
                           "disk2 did not end within 60 s: killed"));
  std::ifstream in(m_root + "/sleeper");
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  ASSERT_GT(sleeper, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  EXPECT_TRUE(RunUntil(ended, 30));
  // A sleeper still running is killed, so it does not outlive the test.
  if (!ended()) ::kill(sleeper, SIGKILL);
}

// ---------------------------------------------------------------- the claim list

TEST_F(DATest, TheHighestPriorityClaimerIsAskedFirstWhateverItsConnectOrder) {
  // Connected first, at priority 10.
  RawClient low({kDiskArbUnrecognizedDiskCallback}, RawClient::Mode::answer, 10, 0xFFFF, &m_seen);
  StartClient();  // priority 1000, connected second
  m_seen.claim = kDiskArbWillNotHandleDisk;
  MountSlot(3);
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  // The higher priority is asked first even though it connected second, and once it declines the
  // lower one is asked.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"11 disk2", "raw 11 disk2", "25 disk2 14 - - -"}));
}

TEST_F(DATest, AClaimerWhoseMaskExcludesTheDiskIsNotAsked) {
  StartClient();
  // Priority 2000, with a mask that covers only fixed disks.
  RawClient fixedOnly({kDiskArbUnrecognizedDiskCallback}, RawClient::Mode::answer, 2000, kDiskArbFixedDiskType,
                      &m_seen);
  MountSlot(3);  // a removable disc
  ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"11 disk2", "25 disk2 14 - - -"}));
  // A fixed disk is its: asked first, it declines, and the next claimer takes it.
  m_seen.events.clear();
  std::string bsd, error;
  // A blank fixed disk (false) falls within the mask.
  ASSERT_TRUE(m_host->PublishDisk(HardDisk("", ""), false, bsd, error)) << error;
  ASSERT_TRUE(SeenEvent("25 " + bsd + " 4 - - -"));
  ASSERT_TRUE(Settle());
  // The fixed-only claimer is asked first and declines by answering 0, and the platform client
  // after it claims the disk.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"raw 11 " + bsd, "11 " + bsd, "25 " + bsd + " 4 - - -"}));
  EXPECT_EQ(Disk(bsd)->claimedByName, "simhost_tests[" + Pid() + "]");
}

TEST_F(DATest, AClaimEndsWhenItsClaimerGoesAway) {
  StartClient();
  {
    // Refuse mode answers 1, which claims the disk at priority 2000 before the platform client is
    // asked.
    RawClient claimer({kDiskArbUnrecognizedDiskCallback}, RawClient::Mode::refuse, 2000);
    MountSlot(3);
    ASSERT_TRUE(SeenEvent("25 disk2 14 - - -"));
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(m_seen.Has("11 disk2"));
    EXPECT_EQ(Disk("disk2")->claimedByName, "raw[" + Pid() + "]");
  }
  // The destructor closed the claimer's link, and the claim was cleared with it.
  ASSERT_TRUE(RunUntil([&] { return Disk("disk2")->claimedBy == 0; }));
  EXPECT_EQ(Disk("disk2")->claimedByName, "");
}

// ---------------------------------------------------------------- unmount and eject

TEST_F(DATest, UnmountAndEjectOfAPartitionUnmountsEveryVolumeAndEjectsTheWholeDisc) {
  StartClient();
  MountSlot(1);
  ASSERT_TRUE(SeenEvent("25 disk2s2 10 /Volumes/Beta msdos Beta"));
  ASSERT_TRUE(Settle());
  m_seen.events.clear();
  // Ejecting one partition unmounts every volume of the disc and then ejects the whole disk2.
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2s1", 8), 0);
  ASSERT_TRUE(SeenEvent("post-eject disk2 0"));
  // Both pre-unmounts come before either post-unmount.
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2s1", "pre-unmount disk2s2",
                                                       "post-unmount disk2s1 0 0", "post-unmount disk2s2 0 0",
                                                       "pre-eject disk2", "post-eject disk2 0"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Alpha"));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Beta"));
  ASSERT_TRUE(RunUntil([&] { return m_changer->StorageElementForDisk("disk2", nullptr) < 0; }));
}

TEST_F(DATest, AClientRefusingTheEjectKeepsTheDiscInItsDrive) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  m_seen.events.clear();
  m_seen.refuseEject = true;
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  // The eject post-notification carries error 16 with this process as dissenter.
  ASSERT_TRUE(SeenEvent("post-eject disk2 16 me"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 0 0",
                                                       "pre-eject disk2", "post-eject disk2 16 me"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  // The disc stays bound to slot 0 and the disk stays known, though its volume is unmounted.
  EXPECT_EQ(m_changer->StorageElementForDisk("disk2", nullptr), 0);
  EXPECT_TRUE(Disk("disk2"));
}

// A busy volume: a user's unmount fails with the kernel's error in the post-notification; the
// eject path forces it.
TEST_F(DATest, AKernelUnmountErrorReachesThePostNotificationUnlessTheUnmountForces) {
  StartClient();
  MountSlot(0);
  ASSERT_TRUE(SeenEvent("25 disk2 15 /Volumes/Photos hfs Photos"));
  std::string error;
  // Makes the kernel model refuse unmounts that are not forced.
  ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanTrue, error)) << error;
  m_seen.events.clear();
  platform::log::Capture log;
  std::promise<DAResult> outcome;
  ASSERT_EQ(m_host->diskArbitration().Unmount("/Volumes/Photos", [&](const DAResult& r) { outcome.set_value(r); }), 0);
  ASSERT_TRUE(SeenEvent("post-unmount disk2 16 0"));
  DAResult r = outcome.get_future().get();
  EXPECT_EQ(r.error, EBUSY);
  // Dissenter 0: the kernel refused, not a client.
  EXPECT_EQ(r.dissenter, 0);
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 16 0"}));
  EXPECT_TRUE(log.Contains("Disk Arbitration: cannot unmount /Volumes/Photos: Device or resource busy"));
  EXPECT_TRUE(m_host->kernel().TopMountAt("/Volumes/Photos"));
  EXPECT_EQ(Disk("disk2")->mountPoint, "/Volumes/Photos");

  m_seen.events.clear();
  // This time the unmount is forced, so it goes through and the disc is ejected.
  EXPECT_EQ(DiskArbUnmountAndEjectRequest_async_auto("disk2", 8), 0);
  ASSERT_TRUE(SeenEvent("post-eject disk2 0"));
  EXPECT_EQ(m_seen.Events(), (std::vector<std::string>{"pre-unmount disk2", "post-unmount disk2 0 0",
                                                       "pre-eject disk2", "post-eject disk2 0"}));
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Photos"));
}

}  // namespace
}  // namespace simhost::test
