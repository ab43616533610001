// The road of disc requests through the host's kernel: the changer volume mounted with the
// daemon's request port, the kernel's own exchanges (open, poll, mount point, finish, use,
// rename, in-drive), and the daemon's lists, records, store and log behind them. The changer
// thread's hand-over of completed mounts runs on a thread of the test; Disk Arbitration's reports
// come from the fixture's reporter.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ChangerMount.h"
#include "ChangerThread.h"
#include "EjectManager.h"
#include "FileSystemNotifications.h"
#include "MountCookies.h"
#include "MountFixture.h"
#include "PartitionFixture.h"
#include "platform/BSD.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/ChangerFileSystemProtocol.h"

namespace discwarden::test {
namespace {

namespace tcfs = platform::tcfs;

constexpr UInt64 k_guid = 0x00C0FFEE0000F514ull;
const std::string k_volume = "/Volumes/Changer";

class FileSystemRequests : public PartitionFixture {
 protected:
  void SetUp() override {
    PartitionFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartFileSystemUtil(), 0);
    ASSERT_TRUE(StartMountCookies());
    ASSERT_TRUE(StartFileSystemNotification());
    ASSERT_NE(g_tcfsPort.load(), MACH_PORT_NULL) << "the port exists once the start returns";
    m_capture.Clear();  // what the utility table said of the installed bundles
  }
  void TearDown() override {
    m_stopLoop = true;
    if (m_loop.joinable()) m_loop.join();
    if (m_reporter) m_reporter->Stop();
    if (m_changerDataP != nullptr) {
      m_changerDataP->m_shouldTerminate = true;
      WaitForMountThreads(m_changerDataP);
    }
    StopFileSystemNotification();
    if (m_isVolumeMounted) (void)bsd::unmount(k_volume.c_str(), bsd::MNT_FORCE);  // the host goes anyway
    PartitionFixture::TearDown();
    DisposeMountCookies();
  }

  // Slot 0: "Alpha"; slot 1: "Beta" and "Gamma" (devices 0 and 1); slot 2: "Delta"; slot 3
  // empty. Two drives. The record is the changer thread's once initialised; its volume mounted.
  void MakeChanger() {
    simhost::ChangerSpec spec =
        ChangerWith(k_guid, 4, {0x0, 0x0},
                    {{0, DiscOf({Partition(0, "hfs", "Alpha")})},
                     {1, DiscOf({Partition(1, "hfs", "Beta"), Partition(2, "hfs", "Gamma")})},
                     {2, DiscOf({Partition(0, "hfs", "Delta")})}});
    std::string error;
    ASSERT_TRUE(m_host->AddChanger(std::move(spec), error)) << error;
    IOObjectRef roboticsRef(FindService("TavrinChangerRoboticsDevice", k_guid));
    ASSERT_TRUE(CreateNewChangerData(roboticsRef.get(), &m_changerDataP));
    m_guids.push_back(k_guid);
    m_changerDataP->m_changerBlockSwitchService = FindService("TavrinChangerDVDBlockSwitch", k_guid);
    m_changerDataP->m_changerStorageElemCount = 4;
    m_changerDataP->m_changerDataTransferElemCount = 2;
    ASSERT_TRUE(LocateChangerInfoFiles(m_changerDataP));
    ASSERT_TRUE(BuildMediaInfoArray(m_changerDataP));

    std::filesystem::create_directories(m_root + k_volume);
    std::string source = "/Library/Changers/00C0FFEE0000F514/Root", name = "Changer", dev = "/dev/disk9";
    TavrinChangerFileSystem_args args{};
    args.command = eTCFSMountCommand_InitialMount;
    args.initialMount.changerGUID = k_guid;
    args.initialMount.serverPort = g_tcfsPort;
    args.initialMount.changerName = name.data();
    args.initialMount.source = source.data();
    args.initialMount.dev = dev.data();
    ASSERT_EQ(bsd::mount("TChangerFS", k_volume.c_str(), 0, &args), 0) << strerror(errno);
    m_isVolumeMounted = true;
  }

  // Disk Arbitration's reports of the discs that come online, counted as the IOKit thread would.
  void StartReporter() { m_reporter = std::make_unique<DiscReporter>(*m_host, true, true); }
  // The changer thread's hand-over of completed mounts.
  void StartLoop() {
    m_loop = std::thread([this] {
      while (!m_stopLoop) {
        (void)HandlePendingMountsForChanger(m_changerDataP);  // logged
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  // A probe of the slot, as the changer thread starts one.
  MountData* StartProbe(UInt16 i_storageElem) {
    MountData* mountDataP = nullptr;
    EXPECT_TRUE(MountMedia(m_changerDataP, i_storageElem, k_probeMountFlag, &mountDataP));
    EXPECT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
    return mountDataP;
  }
  bool WaitUntilOn(MountList* const& i_listP, int i_storageElem) {
    return RunUntil([&] {
      std::vector<int> slots = ChangerRecordFixture::StorageElemsIn(i_listP, m_changerDataP);
      return std::find(slots.begin(), slots.end(), i_storageElem) != slots.end();
    });
  }

  tcfs::Reply Exchange(const tcfs::Request& i_request) {
    tcfs::Reply reply;
    EXPECT_EQ(m_host->changerFileSystem().Exchange(k_volume, i_request, reply), 0) << i_request.id;
    return reply;
  }
  tcfs::Reply RequestDisk(UInt16 i_storageElem, UInt16 i_device, const std::string& i_name) {
    tcfs::Request request;
    request.id = tcfs::kRequestDiskFromServer;
    request.changerGUID = k_guid;
    request.storageElem = i_storageElem;
    request.device = i_device;
    request.name = i_name;
    return Exchange(request);
  }
  tcfs::Reply Poll(UInt32 i_cookie, mach_msg_id_t i_id = tcfs::kRequestStatusFromServer) {
    tcfs::Request request;
    request.id = i_id;
    request.cookie = i_cookie;
    return Exchange(request);
  }
  // Polls until the answer is no longer "in progress".
  SInt16 PollUntilSettled(UInt32 i_cookie) {
    SInt16 status = eDiskRequestStatus_mountDiskInProgress;
    EXPECT_TRUE(RunUntil([&] {
      status = Poll(i_cookie).status;
      return status != eDiskRequestStatus_mountDiskInProgress;
    }));
    return status;
  }

  static DeviceData* Device(MountList* const& i_listP, UInt16 i_storageElem, UInt16 i_device) {
    return Read<DeviceData*>([&] {
      DeviceData* deviceDataP = nullptr;
      return FindDeviceInList(i_listP, k_guid, i_storageElem, i_device, &deviceDataP) ? deviceDataP : nullptr;
    });
  }
  static MountData* Record(MountList* const& i_listP, UInt16 i_storageElem) {
    return Read<MountData*>([&] {
      MountList* nodeP = nullptr;
      return FindMountNodeInList(i_listP, k_guid, i_storageElem, &nodeP) ? nodeP->m_mountDataP : nullptr;
    });
  }
  template <class T>
  static T Read(const std::function<T()>& i_read) {
    platform::ReadLock lock(g_listRWLock);
    return i_read();
  }
  CFRef<CFMutableDictionaryRef> MediaInfoFile(UInt16 i_storageElem) {
    CFRef<CFMutableDictionaryRef> mediaDictRef;
    EXPECT_TRUE(ReadMediaInfoFile(&m_changerDataP->m_changerMediaDir, i_storageElem, mediaDictRef.out()));
    return mediaDictRef;
  }
  // The device file names under which the media info file keeps the partitions, sorted.
  std::vector<std::string> PartitionKeys(UInt16 i_storageElem) {
    CFRef<CFMutableDictionaryRef> mediaDictRef = MediaInfoFile(i_storageElem);
    std::vector<std::string> keys;
    CFTypeRef partitionsRef = mediaDictRef ? CFDictionaryGetValue(mediaDictRef.get(), CFSTR("partitions")) : nullptr;
    if (partitionsRef == nullptr || CFGetTypeID(partitionsRef) != CFDictionaryGetTypeID()) return keys;
    auto partitionsDictRef = static_cast<CFDictionaryRef>(partitionsRef);
    std::vector<const void*> keyRefs(static_cast<size_t>(CFDictionaryGetCount(partitionsDictRef)));
    CFDictionaryGetKeysAndValues(partitionsDictRef, keyRefs.data(), nullptr);
    for (const void* keyRef : keyRefs) {
      char key[512] = {};
      EXPECT_TRUE(CFStringGetCString(static_cast<CFStringRef>(keyRef), key, sizeof key, kCFStringEncodingUTF8));
      keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  std::string Entry(const std::string& i_display, UInt16 i_storageElem, UInt16 i_device) const {
    return DeviceFileName(i_display, k_guid, i_storageElem, i_device);
  }
  bool EntryExists(const std::string& i_name) const {
    return std::filesystem::exists(ChangerDir(m_root, k_guid) + "/Root/" + i_name);
  }
  // The daemon's lines (its texts end with a newline; the host's and the platform's do not).
  std::vector<std::string> DaemonLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : m_capture.Lines())
      if (!line.empty() && line.back() == '\n') lines.push_back(line);
    return lines;
  }

  ChangerData* m_changerDataP = nullptr;
  bool m_isVolumeMounted = false;
  std::unique_ptr<DiscReporter> m_reporter;
  std::thread m_loop;
  std::atomic<bool> m_stopLoop{false};
  platform::log::Capture m_capture;
};

// Consecutive repeats of a poll's answer shown once.
std::vector<std::string> Collapsed(const std::vector<std::string>& i_steps) {
  std::vector<std::string> steps;
  for (const std::string& step : i_steps)
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  return steps;
}

TEST_F(FileSystemRequests, AnOpenLoadsTheDiscAndALaterRequestAnswersMountedAtOnceAndResetsItsTimers) {
  MakeChanger();
  StartReporter();
  StartLoop();
  // The kernel's entry for the disc; the daemon names its own device files when it records it.
  std::string entry = Entry("Entry", 0, 0);
  std::ofstream(ChangerDir(m_root, k_guid) + "/Root/" + entry);
  std::string partition;
  simhost::OpenTrace trace;
  ASSERT_EQ(m_host->changerFileSystem().OpenEntry(k_volume, entry, partition, &trace), 0)
      << testing::PrintToString(trace.steps);
  EXPECT_EQ(partition, "/Volumes/Alpha");
  EXPECT_EQ(trace.cookie, 1u) << "the first cookie after start-up";
  EXPECT_EQ(Collapsed(trace.steps),
            (std::vector<std::string>{"1000 tcfs_requestDiskFromServer: status 1, cookie 1",
                                      "1001 tcfs_requestStatusFromServer: status 2",
                                      "1001 tcfs_requestStatusFromServer: status 3",
                                      "1002 tcfs_requestMountPointFromServer: \"/Volumes/Alpha\"",
                                      "1003 tcfs_notifyMountPointFinished: done"}));
  DeviceData* deviceDataP = Device(g_mountedMediaListP, 0, 0);
  ASSERT_NE(deviceDataP, nullptr);
  EXPECT_EQ(Read<UInt32>([&] { return deviceDataP->m_finishedState; }), deviceFinishedStateIsFinished);

  MountData* mountDataP = Record(g_mountedMediaListP, 0);
  {
    platform::WriteLock lock(g_listRWLock);
    mountDataP->m_lastAccessTime = 1;
  }
  g_lastAccessTime = 1;
  tcfs::Reply reply = RequestDisk(0, 0, entry);
  EXPECT_EQ(reply.status, eDiskRequestStatus_diskMounted);
  EXPECT_EQ(reply.cookie, tcfs::kNoCookie);
  time_t now = bsd::time(nullptr);
  EXPECT_GE(Read<time_t>([&] { return mountDataP->m_lastAccessTime; }), now - 5);
  EXPECT_GE(g_lastAccessTime.load(), now - 5);
  // The finished request's cookie is given back; another request's poll of the finished device
  // answers mounted.
  EXPECT_EQ(Poll(1).status, eDiskRequestStatus_diskUnavailable) << "a finished request's cookie";
  MountCookie otherCookie = k_noMountCookie;
  ASSERT_TRUE(GetMountCookie(k_guid, 0, 0, entry.c_str(), &otherCookie));
  EXPECT_EQ(Poll(otherCookie).status, eDiskRequestStatus_diskMounted) << "the poll of a finished device";
  m_capture.Clear();
  EXPECT_EQ(Read<std::string>([&] { return std::string(deviceDataP->m_deviceMountPointNameP); }), entry);

  // A use resets the disc's timer as well.
  {
    platform::WriteLock lock(g_listRWLock);
    mountDataP->m_lastAccessTime = 1;
  }
  ASSERT_EQ(m_host->changerFileSystem().ReportUse(k_volume, entry), 0);
  EXPECT_GE(Read<time_t>([&] { return mountDataP->m_lastAccessTime; }), now - 5);
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});
}

TEST_F(FileSystemRequests, ARequestTurnsAProbeIntoANormalMountAPollNeverDoesAndNeverAnswersStarting) {
  MakeChanger();
  StartReporter();
  MountData* requestedP = StartProbe(1);
  MountData* probedP = StartProbe(2);
  ASSERT_EQ(m_changerDataP->m_pendingProbeMountCount.load(), 2);

  tcfs::Reply reply = RequestDisk(1, 0, Entry("Beta", 1, 0));
  EXPECT_EQ(reply.status, eDiskRequestStatus_mountDiskInProgress);
  EXPECT_EQ(reply.cookie, 1u);
  EXPECT_TRUE(Read<bool>([&] { return requestedP->m_isNormalMount; }));
  EXPECT_EQ(m_changerDataP->m_pendingProbeMountCount.load(), 1);
  EXPECT_EQ(m_changerDataP->m_pendingMountCount.load(), 1);

  // A cookie of the other disc, as an earlier request would have left it: its poll leaves the
  // probe a probe.
  MountCookie probeCookie = k_noMountCookie;
  ASSERT_TRUE(GetMountCookie(k_guid, 2, 0, Entry("Delta", 2, 0).c_str(), &probeCookie));
  EXPECT_EQ(probeCookie, 2u) << "cookies follow one another";
  EXPECT_EQ(Poll(probeCookie).status, eDiskRequestStatus_mountDiskInProgress);
  EXPECT_FALSE(Read<bool>([&] { return probedP->m_isNormalMount; }));
  EXPECT_EQ(m_changerDataP->m_pendingProbeMountCount.load(), 1);

  StartLoop();
  EXPECT_EQ(PollUntilSettled(1), eDiskRequestStatus_diskReady) << "the requested disc stays mounted";
  ASSERT_TRUE(WaitUntilOn(g_ejectListP, 2)) << "the probed disc goes back";
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_mountedMediaListP, m_changerDataP), std::vector<int>{1});
  // The probed disc waits on the eject list, its devices never finished: a poll answers 0, and a
  // request brings it back to the mounted list with a new cookie.
  EXPECT_EQ(Poll(probeCookie).status, eDiskRequestStatus_diskUnavailable);
  reply = RequestDisk(2, 0, Entry("Delta", 2, 0));
  EXPECT_EQ(reply.status, eDiskRequestStatus_mountDiskStarting);
  EXPECT_EQ(reply.cookie, 3u);
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_mountedMediaListP, m_changerDataP), (std::vector<int>{1, 2}));
  // Polls follow the device: mounted and not finished is ready, never starting.
  EXPECT_EQ(Poll(3).status, eDiskRequestStatus_diskReady);
}

TEST_F(FileSystemRequests, AFinishedDiscOnTheEjectListIsMountedForARequestButNotForAPoll) {
  MakeChanger();
  StartReporter();
  StartLoop();
  tcfs::Reply reply = RequestDisk(2, 0, Entry("Delta", 2, 0));
  ASSERT_EQ(reply.status, eDiskRequestStatus_mountDiskStarting);
  ASSERT_EQ(PollUntilSettled(reply.cookie), eDiskRequestStatus_diskReady);
  EXPECT_EQ(Poll(reply.cookie, tcfs::kRequestMountPointFromServer).path, "/Volumes/Delta");
  (void)Poll(reply.cookie, tcfs::kNotifyMountPointFinished);
  {
    platform::WriteLock lock(g_listRWLock);
    ASSERT_TRUE(MoveMountDataFromMountedToEjectList(k_guid, 2));
  }
  EXPECT_EQ(Poll(reply.cookie).status, eDiskRequestStatus_diskUnavailable);
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_ejectListP, m_changerDataP), std::vector<int>{2});
  tcfs::Reply again = RequestDisk(2, 0, Entry("Delta", 2, 0));
  EXPECT_EQ(again.status, eDiskRequestStatus_diskMounted);
  EXPECT_EQ(again.cookie, tcfs::kNoCookie);
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_mountedMediaListP, m_changerDataP), std::vector<int>{2});
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_ejectListP, m_changerDataP), std::vector<int>{});
}

TEST_F(FileSystemRequests, RenamesOfDeviceZeroChangeTheVolumeTagOfDeviceOneOnlyTheName) {
  MakeChanger();
  StartReporter();
  StartLoop();
  StartProbe(1);
  ASSERT_TRUE(WaitUntilOn(g_ejectListP, 1));
  std::string beta = Entry("Beta", 1, 0), gamma = Entry("Gamma", 1, 1);
  ASSERT_TRUE(EntryExists(beta) && EntryExists(gamma));
  // Mounted for the kernel, so that the record is on the mounted list.
  tcfs::Reply reply = RequestDisk(1, 0, beta);
  ASSERT_EQ(reply.status, eDiskRequestStatus_mountDiskStarting);
  MountData* mountDataP = Record(g_mountedMediaListP, 1);
  ASSERT_NE(mountDataP, nullptr);
  std::string tagBefore = StringValue(MediaInfoFile(1).get(), "primary volume tag");
  m_capture.Clear();

  std::string renamed = Entry("Renamed", 1, 0), other = Entry("Other", 1, 1);
  ASSERT_EQ(m_host->changerFileSystem().RenameEntry(k_volume, gamma, other), 0);
  EXPECT_TRUE(EntryExists(other));
  EXPECT_EQ(PartitionKeys(1), (std::vector<std::string>{beta, other}));
  EXPECT_EQ(StringValue(MediaInfoFile(1).get(), "primary volume tag"), tagBefore);
  EXPECT_EQ(Read<std::string>([&] { return std::string(Device(g_mountedMediaListP, 1, 1)->m_deviceMountPointNameP); }),
            other);

  ASSERT_EQ(m_host->changerFileSystem().RenameEntry(k_volume, beta, renamed), 0);
  const std::string tag = "Renamed                         ";
  EXPECT_EQ(StringValue(MediaInfoFile(1).get(), "primary volume tag"), tag);
  EXPECT_TRUE(RunUntil([&] { return StringValue(DriverEntry(m_changerDataP, 1).get(), "Primary Volume Tag") == tag; }))
      << "the changer's tag: " << StringValue(DriverEntry(m_changerDataP, 1).get(), "Primary Volume Tag");
  EXPECT_EQ(Read<std::string>([&] { return std::string(mountDataP->m_primaryVolTagP); }), tag);
  EXPECT_EQ(Read<std::string>([&] { return std::string(Device(g_mountedMediaListP, 1, 0)->m_deviceMountPointNameP); }),
            renamed);
  EXPECT_EQ(PartitionKeys(1), (std::vector<std::string>{other, renamed}));
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});

  // The kernel itself takes only device file names; these come straight from the wire.
  struct Case {
    std::string newName;
    std::string line;
  } refused[] = {
      {"NoSeparator", "DeviceFileRenamed: new device name string \"NoSeparator\" is invalid.\n"},
      {Entry("Elsewhere", 3, 0), "DeviceFileRenamed: new device name string \"" + Entry("Elsewhere", 3, 0) + "\" is invalid.\n"},
  };
  for (const Case& c : refused) {
    m_capture.Clear();
    tcfs::Request request;
    request.id = tcfs::kNotifyMountPointRename;
    request.name = renamed;
    request.newName = c.newName;
    EXPECT_EQ(Exchange(request).retCode, 0);
    EXPECT_EQ(DaemonLines(), (std::vector<std::string>{
                                 c.line, "tcfs_notifyMountPointRename: unable to handle device file rename from " +
                                             renamed + " to " + c.newName + ".\n"}));
    EXPECT_EQ(PartitionKeys(1), (std::vector<std::string>{other, renamed})) << "nothing renamed";
    EXPECT_EQ(StringValue(MediaInfoFile(1).get(), "primary volume tag"), tag);
  }
}

// A partition name with "/": the volume and its device file spell it ":", the daemon's records
// "/". Each side gets its own spelling, so the commands the daemon sends meet the entry; a
// command that meets no entry is an error.
TEST_F(FileSystemRequests, ANameWithASlashIsOneEntryToTheDaemonAndTheVolume) {
  MakeChanger();
  StartReporter();
  StartLoop();
  StartProbe(1);
  ASSERT_TRUE(WaitUntilOn(g_ejectListP, 1));
  std::string beta = Entry("Beta", 1, 0), gamma = Entry("Gamma", 1, 1);
  std::string volumeName = Entry("A:B", 1, 0), storeName = Entry("A/B", 1, 0);
  ASSERT_TRUE(ReplaceChangerString(m_changerDataP, m_changerDataP->m_changerMountPathP, k_volume.c_str()));
  // Opened through the volume.
  std::string partitionMount;
  ASSERT_EQ(m_host->changerFileSystem().OpenEntry(k_volume, beta, partitionMount), 0);
  EXPECT_FALSE(partitionMount.empty());
  m_capture.Clear();

  // The user names the entry "A/B" (":" in the volume).
  ASSERT_EQ(m_host->changerFileSystem().RenameEntry(k_volume, beta, volumeName), 0);
  EXPECT_TRUE(EntryExists(volumeName));
  EXPECT_EQ(PartitionKeys(1), (std::vector<std::string>{storeName, gamma}));
  EXPECT_EQ(Read<std::string>([&] { return std::string(Device(g_mountedMediaListP, 1, 0)->m_deviceMountPointNameP); }),
            storeName);
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});

  // Detached as the eject path does: the command meets the entry.
  EXPECT_EQ(UnmountChangerFileSystemSecondaryMount(m_changerDataP, storeName.c_str(), 0), 0);
  auto entry = m_host->changerFileSystem().Entry(k_volume, volumeName);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->partitionMount, "") << "the volume gave the partition up";

  // Commands naming no entry of the volume are refused, and the daemon says so.
  std::string nowhere = Entry("Nowhere", 1, 7);
  EXPECT_EQ(UnmountChangerFileSystemSecondaryMount(m_changerDataP, nowhere.c_str(), 0), ENOENT);
  m_capture.Clear();
  EXPECT_FALSE(UpdateChangerFileSystemDeviceFileName(m_changerDataP, nowhere.c_str(), Entry("Elsewhere", 1, 7).c_str()));
  EXPECT_FALSE(NotifyAndDeleteFSDeviceInfoByDeviceFile(m_changerDataP, nowhere.c_str(), false));
  std::vector<std::string> lines = DaemonLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "UpdateChangerFileSystemDeviceFileName: error calling mount (error = " + std::to_string(ENOENT) + ")\n");
  EXPECT_EQ(lines[1], "NotifyAndDeleteFSDeviceInfoByDeviceFile: mount returned " + std::to_string(ENOENT) + "!\n");
  ASSERT_TRUE(ReplaceChangerString(m_changerDataP, m_changerDataP->m_changerMountPathP, nullptr));
}

// A rename in the volume while the store's disk is full: the record cannot follow, so the device
// file takes its old name back (file and record agree); once there is room the rename works.
TEST_F(FileSystemRequests, ARenameTheFullStoreCannotRecordIsUndone) {
  std::string whyNot;
  if (!shelvonx::test::RealMountsPossible(&whyNot)) GTEST_SKIP() << "needs a small tmpfs of its own: " << whyNot;
  MakeChanger();
  StartReporter();
  StartLoop();
  StartProbe(1);
  ASSERT_TRUE(WaitUntilOn(g_ejectListP, 1));
  std::string beta = Entry("Beta", 1, 0), gamma = Entry("Gamma", 1, 1), renamed = Entry("Renamed", 1, 0);
  // The media info files on a file system of their own, then filled up.
  const std::string discs = ChangerDir(m_root, k_guid) + "/Discs";
  std::string record = ReadFile(discs + "/00001.plist");
  ASSERT_EQ(::mount("tmpfs", discs.c_str(), "tmpfs", 0, "size=16k,mode=0775"), 0) << strerror(errno);
  struct Unmount {
    std::string m_path;
    ~Unmount() { (void)::umount2(m_path.c_str(), MNT_DETACH); }
  } unmount{discs};
  WriteFile(discs + "/00001.plist", record);
  {
    std::ofstream filler(discs + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 8 && filler; ++i) filler << block;
  }
  m_capture.Clear();

  EXPECT_EQ(m_host->changerFileSystem().RenameEntry(k_volume, beta, renamed), 0);
  EXPECT_TRUE(EntryExists(beta));
  EXPECT_FALSE(EntryExists(renamed));
  EXPECT_EQ(PartitionKeys(1), (std::vector<std::string>{beta, gamma}));
  EXPECT_EQ(ReadFile(discs + "/00001.plist"), record);
  std::vector<std::string> lines = DaemonLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tcfs_notifyMountPointRename: unable to handle device file rename from " + beta + " to " +
                              renamed + ".\n");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DeviceFileRenamed: device file " + beta + " has its old name again.\n"),
            lines.end());

  ASSERT_TRUE(std::filesystem::remove(discs + "/filler"));
  m_capture.Clear();
  EXPECT_EQ(m_host->changerFileSystem().RenameEntry(k_volume, beta, renamed), 0);
  EXPECT_TRUE(EntryExists(renamed));
  EXPECT_EQ(PartitionKeys(1), (std::vector<std::string>{gamma, renamed}));
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});
}

TEST_F(FileSystemRequests, InDriveFollowsTheDiscAndAnUnparsableNameAnswersNo) {
  MakeChanger();
  StartReporter();
  StartLoop();
  StartProbe(0);
  ASSERT_TRUE(WaitUntilOn(g_ejectListP, 0));
  bool isInDrive = false;
  ASSERT_EQ(m_host->changerFileSystem().IsInDrive(k_volume, Entry("Alpha", 0, 0), isInDrive), 0);
  EXPECT_TRUE(isInDrive);
  std::ofstream(ChangerDir(m_root, k_guid) + "/Root/" + Entry("Delta", 2, 0));
  ASSERT_EQ(m_host->changerFileSystem().IsInDrive(k_volume, Entry("Delta", 2, 0), isInDrive), 0);
  EXPECT_FALSE(isInDrive);
  m_capture.Clear();

  tcfs::Request request;
  request.id = tcfs::kRequestIsDiskInDrive;
  request.name = "garbage";
  tcfs::Reply reply = Exchange(request);
  EXPECT_EQ(reply.retCode, 0);
  EXPECT_FALSE(reply.isInDrive);
  EXPECT_EQ(DaemonLines(),
            (std::vector<std::string>{
                "GetDeviceInfoFromName: garbage does not appear to be a valid device file name string.\n",
                "CheckForDeviceInDataTransferElem: unable to get the device information from mount point name garbage.\n",
                "tcfs_requestIsDiskInDrive: unable to check if device garbage is in a data transfer element.\n"}));
}

TEST_F(FileSystemRequests, RequestsTheDaemonCannotServeAnswerUnavailableWithoutACookie) {
  MakeChanger();
  StartReporter();
  StartLoop();
  struct Case {
    const char* name;
    UInt64 guid;
    UInt16 storageElem;
    UInt16 device;
    std::vector<std::string> lines;
  } cases[] = {
      {"a changer that is not registered", 0xFEED, 0, 0,
       {"HandleDeviceRequest: could not get changerData for changer 0x000000000000FEED\n",
        "tcfs_requestDiskFromServer: unable to handle disk request.\n"}},
      {"a slot the changer does not have", k_guid, 9, 0,
       {"HandleDeviceRequest: changer GUID C0FFEE0000F514 has no storage element 9.\n"}},
      {"the slot one past the changer's last", k_guid, 4, 0,
       {"HandleDeviceRequest: changer GUID C0FFEE0000F514 has no storage element 4.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_capture.Clear();
    tcfs::Request request;
    request.id = tcfs::kRequestDiskFromServer;
    request.changerGUID = c.guid;
    request.storageElem = c.storageElem;
    request.device = c.device;
    request.name = "Name\x01";
    tcfs::Reply reply = Exchange(request);
    EXPECT_EQ(reply.status, eDiskRequestStatus_diskUnavailable);
    EXPECT_EQ(reply.cookie, tcfs::kNoCookie);
    EXPECT_EQ(DaemonLines(), c.lines);
  }
  // A device the mounted disc does not have starts no second mount of it.
  tcfs::Reply reply = RequestDisk(0, 0, Entry("Alpha", 0, 0));
  ASSERT_EQ(PollUntilSettled(reply.cookie), eDiskRequestStatus_diskReady);
  m_capture.Clear();
  reply = RequestDisk(0, 5, Entry("Alpha", 0, 5));
  EXPECT_EQ(reply.status, eDiskRequestStatus_diskUnavailable);
  EXPECT_EQ(reply.cookie, tcfs::kNoCookie);
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_pendingMediaListP, m_changerDataP), std::vector<int>{});
  EXPECT_EQ(DaemonLines(),
            std::vector<std::string>{"HandleNewDeviceMount: changer GUID C0FFEE0000F514, storage element 0 has no device 5 to mount.\n"});

  // Polls with a cookie never handed out.
  m_capture.Clear();
  EXPECT_EQ(Poll(0).status, eDiskRequestStatus_diskUnavailable);
  EXPECT_EQ(Poll(99).status, eDiskRequestStatus_diskUnavailable);
  EXPECT_EQ(DaemonLines(), (std::vector<std::string>{"LookupMountCookie: refCount on requested cookie is zero.\n",
                                                     "GetDeviceStatus: unable to lookup mount cookie 0ld.\n",
                                                     "tcfs_requestStatusFromServer: unable to get status for cookie 0.\n",
                                                     "GetDeviceStatus: unable to lookup mount cookie 99ld.\n",
                                                     "tcfs_requestStatusFromServer: unable to get status for cookie 99.\n"}));
}


// Requests end (finished, failed, their changer gone) and give their cookies back: a long life of
// requests leaves a small table, numbers keep rising, and an ended request's cookie is unknown.
TEST_F(FileSystemRequests, EndedRequestsGiveTheirCookiesBackAndNumbersAreNeverReused) {
  MakeChanger();
  StartReporter();
  StartLoop();
  const std::string entry = Entry("Alpha", 0, 0);
  tcfs::Reply reply = RequestDisk(0, 0, entry);
  ASSERT_EQ(reply.cookie, 1u);
  ASSERT_EQ(PollUntilSettled(reply.cookie), eDiskRequestStatus_diskReady);
  (void)Poll(reply.cookie, tcfs::kNotifyMountPointFinished);
  DeviceData* deviceDataP = Device(g_mountedMediaListP, 0, 0);
  ASSERT_NE(deviceDataP, nullptr);
  auto change = [&](EDeviceFinishedState i_state, bool i_mounted) {
    platform::WriteLock lock(g_listRWLock);
    deviceDataP->m_finishedState = i_state;
    deviceDataP->m_mountSucceeded = i_mounted;
  };

  // More requests than the table may ever hold, each ended one way or the other.
  MountCookie expected = 2;
  for (UInt32 i = 0; i < k_mountCookieMaxLive + 200; ++i) {
    change(deviceFinishedStateNotFinished, true);
    reply = RequestDisk(0, 0, entry);
    ASSERT_EQ(reply.status, eDiskRequestStatus_mountDiskStarting) << "request " << i;
    ASSERT_EQ(reply.cookie, expected++) << "request " << i;
    if (i % 2 == 0) {
      ASSERT_EQ(Poll(reply.cookie).status, eDiskRequestStatus_diskReady) << "request " << i;
      ASSERT_EQ(Poll(reply.cookie, tcfs::kRequestMountPointFromServer).path, "/Volumes/Alpha");
      (void)Poll(reply.cookie, tcfs::kNotifyMountPointFinished);
    } else {
      change(deviceFinishedStateFinishInProgress, false);  // its mount went away meanwhile
      ASSERT_EQ(Poll(reply.cookie).status, eDiskRequestStatus_diskUnavailable) << "request " << i;
    }
  }
  EXPECT_LE(g_mountCookieAlloc, 2u) << "records of ended requests are used again";
  EXPECT_EQ(g_mountCookieLiveCount, 0u);

  // A live request and a stale cookie: the stale one is unknown, never the live one's.
  change(deviceFinishedStateNotFinished, true);
  reply = RequestDisk(0, 0, entry);
  ASSERT_EQ(reply.cookie, expected);
  m_capture.Clear();
  for (MountCookie stale : {MountCookie{2}, expected - 1})
    EXPECT_EQ(Poll(stale).status, eDiskRequestStatus_diskUnavailable) << stale;
  EXPECT_EQ(Poll(reply.cookie).status, eDiskRequestStatus_diskReady);
  std::string last = std::to_string(expected - 1);
  EXPECT_EQ(DaemonLines(), (std::vector<std::string>{"LookupMountCookie: refCount on requested cookie is zero.\n",
                                                     "GetDeviceStatus: unable to lookup mount cookie 2ld.\n",
                                                     "tcfs_requestStatusFromServer: unable to get status for cookie 2.\n",
                                                     "LookupMountCookie: refCount on requested cookie is zero.\n",
                                                     "GetDeviceStatus: unable to lookup mount cookie " + last + "ld.\n",
                                                     "tcfs_requestStatusFromServer: unable to get status for cookie " +
                                                         last + ".\n"}));

  // A cookie of a changer no longer registered is given back at its next use.
  MountCookie goneCookie = k_noMountCookie;
  ASSERT_TRUE(GetMountCookie(0xDEADull, 0, 0, "Gone\x01", &goneCookie));
  EXPECT_EQ(g_mountCookieLiveCount, 2u);
  m_capture.Clear();
  EXPECT_EQ(Poll(goneCookie).status, eDiskRequestStatus_diskUnavailable);
  EXPECT_EQ(g_mountCookieLiveCount, 1u);
  std::string gone = std::to_string(goneCookie);
  EXPECT_EQ(DaemonLines(),
            (std::vector<std::string>{"GetDeviceStatus: unable to lookup mount cookie " + gone + "ld.\n",
                                      "tcfs_requestStatusFromServer: unable to get status for cookie " + gone + ".\n"}));
}

// A full table refuses a new request, logged, before any load starts; requests that can no longer
// come to anything make room again.
TEST_F(FileSystemRequests, AFullCookieTableRefusesARequestUntilEndedOnesMakeRoom) {
  MakeChanger();
  StartReporter();
  StartLoop();
  const std::string entry = Entry("Alpha", 0, 0);
  tcfs::Reply reply = RequestDisk(0, 0, entry);
  ASSERT_EQ(PollUntilSettled(reply.cookie), eDiskRequestStatus_diskReady);
  // Requests the kernel left polling: the device stays ready for each of them.
  while (g_mountCookieLiveCount < k_mountCookieMaxLive) {
    MountCookie cookie = k_noMountCookie;
    ASSERT_TRUE(GetMountCookie(k_guid, 0, 0, entry.c_str(), &cookie));
  }
  m_capture.Clear();
  reply = RequestDisk(2, 0, Entry("Delta", 2, 0));
  EXPECT_EQ(reply.status, eDiskRequestStatus_diskUnavailable);
  EXPECT_EQ(reply.cookie, tcfs::kNoCookie);
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_pendingMediaListP, m_changerDataP), std::vector<int>{});
  EXPECT_EQ(DaemonLines(),
            (std::vector<std::string>{
                "HandleDeviceRequest: 1024 disc requests are under way; changer GUID C0FFEE0000F514, storage element 2 "
                "must wait.\n",
                "tcfs_requestDiskFromServer: unable to handle disk request.\n"}));

  // The disc goes away unfinished: every one of those requests has ended.
  DeviceData* deviceDataP = Device(g_mountedMediaListP, 0, 0);
  ASSERT_NE(deviceDataP, nullptr);
  {
    platform::WriteLock lock(g_listRWLock);
    deviceDataP->m_mountSucceeded = false;
  }
  reply = RequestDisk(2, 0, Entry("Delta", 2, 0));
  EXPECT_EQ(reply.status, eDiskRequestStatus_mountDiskStarting);
  EXPECT_NE(reply.cookie, tcfs::kNoCookie);
  EXPECT_EQ(g_mountCookieLiveCount, 1u) << "only the new request's";
}

// Once the disc has gone unused long enough, the eject manager takes the kernel's mount back
// through the volume and sends the disc to the eject list; a request then mounts it again.
TEST_F(FileSystemRequests, AnIdleDiscLeavesTheKernelsMountAndARequestBringsItBack) {
  MakeChanger();
  StartReporter();
  StartLoop();
  // The changer volume's mount records its path; the kernel file system is told through it.
  ASSERT_TRUE(ReplaceChangerString(m_changerDataP, m_changerDataP->m_changerMountPathP, k_volume.c_str()));
  // Identified first, so that the kernel's entry is the device file the daemon made.
  StartProbe(0);
  ASSERT_TRUE(WaitUntilOn(g_ejectListP, 0));
  std::string entry = Entry("Alpha", 0, 0);
  ASSERT_TRUE(EntryExists(entry));
  std::string partition;
  ASSERT_EQ(m_host->changerFileSystem().OpenEntry(k_volume, entry, partition), 0);
  ASSERT_EQ(m_host->changerFileSystem().Entry(k_volume, entry)->partitionMount, "/Volumes/Alpha");

  MountData* mountDataP = Record(g_mountedMediaListP, 0);
  {
    platform::WriteLock lock(g_listRWLock);
    mountDataP->m_lastAccessTime = bsd::time(nullptr) - static_cast<time_t>(k_delayForExpiredMount) - 1;
  }
  g_lastAccessTime = bsd::time(nullptr) - static_cast<time_t>(k_globalDelayForExpiredMount) - 1;
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_ejectListP, m_changerDataP), std::vector<int>{0});
  EXPECT_EQ(m_host->changerFileSystem().Entry(k_volume, entry)->partitionMount, "") << "the kernel gave its mount up";
  EXPECT_EQ(Read<UInt32>([&] { return Device(g_ejectListP, 0, 0)->m_finishedState; }), deviceFinishedStateNotFinished);

  // Before the eject manager takes it, the disc comes back for the kernel with a new cookie.
  ASSERT_EQ(m_host->changerFileSystem().OpenEntry(k_volume, entry, partition), 0);
  EXPECT_EQ(partition, "/Volumes/Alpha");
  EXPECT_EQ(ChangerRecordFixture::StorageElemsIn(g_mountedMediaListP, m_changerDataP), std::vector<int>{0});
}

class FileSystemRequestsConcurrency : public FileSystemRequests {};

// Two programs open two discs at once: the kernel's exchanges interleave on the one request
// thread while both mount threads, the hand-over and Disk Arbitration's reports run.
TEST_F(FileSystemRequestsConcurrency, TwoOpensAtOnceEachGetTheirDiscAndTheirOwnCookie) {
  MakeChanger();
  StartReporter();
  StartLoop();
  struct Open {
    std::string entry;
    std::string partition;
    simhost::OpenTrace trace;
    int result = -1;
  } opens[] = {{Entry("Entry", 0, 0), "", {}, -1}, {Entry("Entry", 2, 0), "", {}, -1}};
  for (Open& open : opens) std::ofstream(ChangerDir(m_root, k_guid) + "/Root/" + open.entry);
  std::vector<std::thread> threads;
  for (Open& open : opens)
    threads.emplace_back([&] {
      open.result = m_host->changerFileSystem().OpenEntry(k_volume, open.entry, open.partition, &open.trace);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opens[0].result, 0) << testing::PrintToString(opens[0].trace.steps);
  EXPECT_EQ(opens[1].result, 0) << testing::PrintToString(opens[1].trace.steps);
  EXPECT_EQ(opens[0].partition, "/Volumes/Alpha");
  EXPECT_EQ(opens[1].partition, "/Volumes/Delta");
  EXPECT_NE(opens[0].trace.cookie, opens[1].trace.cookie);
  EXPECT_EQ(std::min(opens[0].trace.cookie, opens[1].trace.cookie), 1u);
  EXPECT_EQ(std::max(opens[0].trace.cookie, opens[1].trace.cookie), 2u);
  std::vector<int> mounted = ChangerRecordFixture::StorageElemsIn(g_mountedMediaListP, m_changerDataP);
  std::sort(mounted.begin(), mounted.end());
  EXPECT_EQ(mounted, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace discwarden::test
