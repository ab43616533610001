// Desktop mounts, maintenance mounts and format requests driven through their functions, with the
// records placed on the lists as the other threads would leave them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChangerDriver.h"
#include "DesktopMounts.h"
#include "MountFixture.h"
#include "MountThread.h"
#include "platform/BSD.h"
#include "platform/Carbon.h"
#include "platform/Log.h"

namespace discwarden::test {
namespace {

// The daemon's lines of a capture: the host's own notes (no line end) are left out.
std::vector<std::string> DaemonLines(const platform::log::Capture& i_capture) {
  std::vector<std::string> lines;
  for (const std::string& line : i_capture.Lines())
    if (!line.empty() && line.back() == '\n') lines.push_back(line);
  return lines;
}

const UInt64 k_guid = 0xD35C;

class DesktopMountsTest : public ChangerRecordFixture {
 protected:
  // A record with one identified device numbered i_device, as a completed mount leaves it.
  static MountData* Record(ChangerData* i_changerDataP, UInt16 i_storageElem, const char* i_deviceIdP,
                           UInt16 i_flags = 0, UInt16 i_device = 0) {
    MountData* mountDataP = nullptr;
    EXPECT_TRUE(CreateMountData(i_changerDataP, i_storageElem, i_flags, &mountDataP));
    if (mountDataP == nullptr) return nullptr;
    mountDataP->m_attemptComplete = mountDataP->m_isMounted = true;
    EXPECT_TRUE(AddDeviceToMountData(i_deviceIdP, "Disc", false, false, true, mountDataP));
    if (mountDataP->m_firstDeviceP != nullptr) mountDataP->m_firstDeviceP->m_device = i_device;
    return mountDataP;
  }
};

TEST_F(DesktopMountsTest, DiscAlreadyOnTheDesktopAnswersAtOnce) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {0});
  ASSERT_NE(changerDataP, nullptr);
  MountData* desktopP = Record(changerDataP, 0, "disk20s1", k_desktopMountFlag);
  desktopP->m_firstDeviceP->m_deviceFullMountPointP = strdup("/Volumes/Disc");
  desktopP->m_firstDeviceP->m_mountSucceeded = true;
  List(&g_mountedMediaListP, desktopP);
  char deviceId[8];
  platform::log::Capture capture;
  ASSERT_TRUE(MountDeviceOnDesktop(k_guid, 0, 0, deviceId, sizeof deviceId));
  EXPECT_STREQ(deviceId, "disk20s") << "cut to the capacity";
  EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{});
}

// Listed is not mounted: a desktop disc whose partition Disk Arbitration did not mount (or a user
// unmounted) is asked for again, and the command fails rather than report a mount that is not.
TEST_F(DesktopMountsTest, ADesktopDiscWhosePartitionIsNotMountedIsNotReportedAsMounted) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {0});
  ASSERT_NE(changerDataP, nullptr);
  List(&g_mountedMediaListP, Record(changerDataP, 0, "disk88s1", k_desktopMountFlag));
  char deviceId[32] = "stale";
  platform::log::Capture capture;
  EXPECT_FALSE(MountDeviceOnDesktop(k_guid, 0, 0, deviceId, sizeof deviceId));
  EXPECT_STREQ(deviceId, "");
  std::vector<std::string> lines = DaemonLines(capture);
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("MountDeviceOnDesktop: error ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" during DiskArbRequestMount_auto.\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "WaitForMediaToMountOnDesktop: timeout while waiting for device to appear.\n");
  EXPECT_EQ(lines[2], "MountDeviceOnDesktop: waiting for media to mount on desktop failed.\n");
}

TEST_F(DesktopMountsTest, DiscBeingEjectedComesBackOnTheDesktopAndTheWaitEnds) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {1});
  ASSERT_NE(changerDataP, nullptr);
  MountData* ejectingP = Record(changerDataP, 1, "disk21s1");
  List(&g_ejectListP, ejectingP);
  platform::log::Capture capture;
  char deviceId[32] = "stale";
  EXPECT_FALSE(MountDeviceOnDesktop(k_guid, 1, 0, deviceId, sizeof deviceId));
  EXPECT_STREQ(deviceId, "");
  EXPECT_TRUE(Read<bool>([&] { return ejectingP->m_remountOnDesktop; }));
  EXPECT_EQ(DaemonLines(capture),
            (std::vector<std::string>{"WaitForMediaToMountOnDesktop: timeout while waiting for device to appear.\n",
                                      "MountDeviceOnDesktop: waiting for media to mount on desktop failed.\n"}));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1}) << "the eject goes on";
}

// Also a disc being identified: its probe becomes a mount that stays, or the disc would go back
// once identified and the command wait in vain.
TEST_F(DesktopMountsTest, DiscAwaitingItsMountBecomesADesktopMountAndIsFoundOnceMounted) {
  for (UInt16 flags : {UInt16{k_desktopMountFlag}, UInt16{k_probeMountFlag}}) {
  SCOPED_TRACE(flags);
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid + flags, 4, {2});
  ASSERT_NE(changerDataP, nullptr);
  MountData* pendingP = Record(changerDataP, 2, "disk22s1", flags);
  pendingP->m_attemptComplete = pendingP->m_isMounted = false;
  UInt16 normalCount = changerDataP->m_pendingMountCount, probeCount = changerDataP->m_pendingProbeMountCount;
  List(&g_pendingMediaListP, pendingP);
  char deviceId[32] = "";
  std::atomic<int> result{-1};
  std::thread command([&] { result = MountDeviceOnDesktop(k_guid + flags, 2, 0, deviceId, sizeof deviceId) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return Read<bool>([&] { return pendingP->m_mountOnDesktop; }); }, 60));
  EXPECT_TRUE(Read<bool>([&] { return pendingP->m_isNormalMount; }));
  EXPECT_EQ(static_cast<int>(changerDataP->m_pendingMountCount), normalCount + (flags == k_probeMountFlag ? 1 : 0));
  EXPECT_EQ(static_cast<int>(changerDataP->m_pendingProbeMountCount), probeCount - (flags == k_probeMountFlag ? 1 : 0));
  // Disk Arbitration mounted the partition; the changer thread then lists the completed mount.
  ASSERT_TRUE(HandleNewDeviceMountedOnDesktop("disk22s1", "Disc", "/Volumes/Disc", k_guid + flags, 2));
  EXPECT_TRUE(Read<bool>([&] {
    return pendingP->m_firstDeviceP->m_mountSucceeded && !pendingP->m_firstDeviceP->m_overlayMountSucceeded &&
           std::strcmp(pendingP->m_firstDeviceP->m_deviceFullMountPointP, "/Volumes/Disc") == 0;
  }));
  {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
    ASSERT_TRUE(RemoveMountDataFromList(&g_pendingMediaListP, pendingP));
    ASSERT_TRUE(AddMountDataToList(&g_mountedMediaListP, pendingP));
  }
  command.join();
  EXPECT_EQ(result, 1);
  EXPECT_STREQ(deviceId, "disk22s1");
  }
}

// A disc on its way to a reader of the changer volume is in use: the desktop mount is refused at
// once and the request goes on. Before, the disc went to the desktop with the changer volume's
// entry holding its volume, which the user then could not unmount.
TEST_F(DesktopMountsTest, ADiscOnItsWayToAReaderOfTheChangerVolumeStaysItsUntilLetGo) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {2});
  ASSERT_NE(changerDataP, nullptr);
  MountData* pendingP = Record(changerDataP, 2, "disk22s1");
  pendingP->m_attemptComplete = pendingP->m_isMounted = false;
  List(&g_pendingMediaListP, pendingP);
  m_capture->Clear();
  char deviceId[32] = "";
  EXPECT_FALSE(MountDeviceOnDesktop(k_guid, 2, 0, deviceId, sizeof deviceId));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"HandleMountDeviceOnDesktopAwaitingMount: the disc in storage element 2 "
                                                 "is on its way to the changer volume, which uses it.\n"});
  EXPECT_FALSE(Read<bool>([&] { return pendingP->m_mountOnDesktop; }));
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{2});
}

TEST_F(DesktopMountsTest, OnlyDesktopMountsTakeTheMountPointDiskArbitrationReports) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {3});
  ASSERT_NE(changerDataP, nullptr);
  MountData* pendingP = Record(changerDataP, 3, "disk23s1");
  List(&g_pendingMediaListP, pendingP);
  ASSERT_TRUE(HandleNewDeviceMountedOnDesktop("disk23s1", "Disc", "/Volumes/Disc", k_guid, 3));
  ASSERT_TRUE(HandleNewDeviceMountedOnDesktop("disk99s1", "Other", "/Volumes/Other", k_guid, 3));
  EXPECT_TRUE(Read<bool>([&] {
    return !pendingP->m_firstDeviceP->m_mountSucceeded && pendingP->m_firstDeviceP->m_deviceFullMountPointP == nullptr;
  }));
}

TEST_F(DesktopMountsTest, MaintenanceIsRefusedWhileAnyChangerVolumeIsMounted) {
  ChangerData* otherP = MakeRecordWithDiscs(0xD35D, 2, {});
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {1});
  ASSERT_NE(otherP, nullptr);
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_TRUE(ReplaceChangerString(otherP, otherP->m_changerMountPathP, "/Volumes/Other"));
  {
    platform::log::Capture capture;
    EXPECT_FALSE(DoMaintenanceMount(k_guid, 1));
    EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{"DoMaintenanceMount: all of the changers are not unmounted.\n"});
    EXPECT_EQ(changerDataP->m_maintenanceMountStorageElemArr, nullptr);
    EXPECT_FALSE(IsInDrive(changerDataP, 1));
  }
  ASSERT_TRUE(ReplaceChangerString(otherP, otherP->m_changerMountPathP, nullptr));
  ASSERT_TRUE(DoMaintenanceMount(k_guid, 1));
  ASSERT_TRUE(DoMaintenanceMount(k_guid, 1)) << "asked twice, listed once";
  EXPECT_EQ(Numbers(changerDataP->m_maintenanceMountStorageElemArr), std::vector<int>{1});
  EXPECT_TRUE(WaitUntil([&] { return IsInDrive(changerDataP, 1); }));
  bool present = false;
  EXPECT_TRUE(WaitUntil([&] { return MaintenanceMountsArePresent(&present) && present; }));
}

// A maintenance mount asked for while a record still holds the disc in its drive (the changer
// volume was just unmounted and sends it back): the driver ignores a load of a disc already in,
// so the return left it in its slot and the command waited for ever. Its load waits for the return.
TEST_F(DesktopMountsTest, AMaintenanceMountOfADiscStillInADriveLoadsItOnceItIsBack) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {1, 2});
  ASSERT_NE(changerDataP, nullptr);
  struct Case {
    UInt16 storageElem;
    bool endedMeanwhile;  // the changer volume mounted again before the disc was back
  } cases[] = {{1, false}, {2, true}};
  platform::log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storageElem);
    LoadIntoDrive(changerDataP, c.storageElem);
    MountData* leavingP = Record(changerDataP, c.storageElem, c.storageElem == 1 ? "disk3s1" : "disk4s1");
    List(&g_ejectListP, leavingP);
    capture.Clear();
    ASSERT_TRUE(DoMaintenanceMount(k_guid, c.storageElem));
    EXPECT_EQ(DaemonLines(capture),
              std::vector<std::string>{"DoMaintenanceMount: the disc in storage element " + std::to_string(c.storageElem) +
                                       " is still in a drive; it is loaded for maintenance once it is back in its slot.\n"});
    ASSERT_TRUE(LoadDeferredMaintenanceDisc(changerDataP));
    EXPECT_EQ(changerDataP->m_deferredMaintenanceStorageElem, c.storageElem + 1u) << "still held: not yet";
    // The eject manager's part: the disc goes back, then its record goes.
    ASSERT_TRUE(ForceEjectDisc(changerDataP, c.storageElem));
    ASSERT_TRUE(WaitUntil([&] { return !IsInDrive(changerDataP, c.storageElem); }));
    {
      ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
      ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
      ASSERT_TRUE(RemoveMountDataFromList(&g_ejectListP, leavingP));
      ASSERT_TRUE(DisposeMountData(leavingP));
    }
    if (c.endedMeanwhile) {
      ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
      ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
      CFRelease(changerDataP->m_maintenanceMountStorageElemArr);
      changerDataP->m_maintenanceMountStorageElemArr = nullptr;
    }
    capture.Clear();
    ASSERT_TRUE(LoadDeferredMaintenanceDisc(changerDataP));
    EXPECT_EQ(changerDataP->m_deferredMaintenanceStorageElem, 0u);
    EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{});
    if (c.endedMeanwhile) {
      EXPECT_FALSE(WaitUntil([&] { return IsInDrive(changerDataP, c.storageElem); }, 20)) << "no load once it ended";
    } else {
      EXPECT_TRUE(WaitUntil([&] { return IsInDrive(changerDataP, c.storageElem); }));
      ASSERT_TRUE(ForceEjectDisc(changerDataP, c.storageElem));
      ASSERT_TRUE(WaitUntil([&] { return !IsInDrive(changerDataP, c.storageElem); }));
    }
  }
}

// The maintenance mount forgets the disc: its device files go, each with its CNID subtree, whose
// deletion takes the list lock itself. Under the lock held for writing it failed (EDEADLK) and
// left the subtree behind.
TEST_F(DesktopMountsTest, AMaintenanceMountDeletesTheDiscsDeviceFilesWithoutALockError) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {1});
  ASSERT_NE(changerDataP, nullptr);
  UInt8 dirPath[1024];
  ASSERT_EQ(FSRefMakePath(&changerDataP->m_changerDevicesDir, dirPath, sizeof dirPath), noErr);
  const std::string deviceFile = reinterpret_cast<const char*>(dirPath) + std::string("/Disc 1\x01") +
                                 "000000000000D35C" "0001" "0000";
  int fd = bsd::open(deviceFile.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  platform::log::Capture capture;
  ASSERT_TRUE(DoMaintenanceMount(k_guid, 1));
  EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{});
  struct stat st;
  EXPECT_NE(bsd::lstat(deviceFile.c_str(), &st), 0) << "the device file is gone";
}

// A slot is unmounted only while no list holds its disc and it is not the eject about to run.
TEST_F(DesktopMountsTest, ASlotIsUnmountedOnlyWhileNoListNorThePendingEjectHoldsItsDisc) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 5, {});
  ASSERT_NE(changerDataP, nullptr);
  List(&g_mountedMediaListP, Record(changerDataP, 0, "disk40s1"));
  List(&g_pendingMediaListP, Record(changerDataP, 1, "disk41s1"));
  List(&g_ejectListP, Record(changerDataP, 2, "disk42s1"));
  MountData* pendingEjectP = Record(changerDataP, 3, "disk43s1");
  {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
    g_pendingEjectDataP = pendingEjectP;
  }
  struct Case {
    const char* name;
    UInt64 guid;
    UInt16 storageElem;
    bool isUnmounted;
  } cases[] = {
      {"mounted", k_guid, 0, false},
      {"awaiting its mount", k_guid, 1, false},
      {"on the eject list", k_guid, 2, false},
      {"the pending eject", k_guid, 3, false},
      {"on no list", k_guid, 4, true},
      {"the pending eject's slot in another changer", 0x77, 3, true},
  };
  platform::log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool isUnmounted = !c.isUnmounted;
    EXPECT_TRUE(CheckForUnmountedStorageElem(c.guid, c.storageElem, &isUnmounted));
    EXPECT_EQ(isUnmounted, c.isUnmounted);
  }
  EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{});
}

TEST_F(DesktopMountsTest, FormatInProgressFollowsTheRecords) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {});
  ASSERT_NE(changerDataP, nullptr);
  MountData* mountedP = Record(changerDataP, 0, "disk30s1");
  MountData* formattingP = Record(changerDataP, 1, "disk31s1");
  formattingP->m_firstDeviceP->m_deviceFormatInProgress = true;
  MountData* formatMountP = Record(changerDataP, 2, "disk32s2", k_formatMountFlag, 1);
  formatMountP->m_formatDevice = 1;
  MountData* pendingFormatP = Record(changerDataP, 3, "disk33s1", k_formatMountFlag);
  pendingFormatP->m_formatDevice = 0;
  List(&g_mountedMediaListP, mountedP);
  List(&g_mountedMediaListP, formattingP);
  List(&g_mountedMediaListP, formatMountP);
  List(&g_pendingMediaListP, pendingFormatP);
  struct Case {
    UInt64 guid;
    UInt16 storageElem, device;
    bool succeeds, inProgress;
    std::vector<std::string> log;
  } cases[] = {
      {k_guid, 0, 0, true, false, {}},
      {k_guid, 1, 0, true, true, {}},
      {k_guid, 2, 1, true, true, {}},
      {k_guid, 3, 0, true, true, {}},
      {k_guid, 3, 1, true, false, {}},
      {k_guid, 0, 5, false, false, {"CheckFormatMediaInProgress: unable to find the device data.\n"}},
      {0x77, 0, 0, false, false, {"CheckFormatMediaInProgress: could not get changerData for changer 0x0000000000000077.\n"}},
  };
  platform::log::Capture capture;
  std::vector<std::string> expectedLog;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.storageElem << "/" << c.device);
    bool inProgress = !c.inProgress;
    EXPECT_EQ(CheckFormatMediaInProgress(c.guid, c.storageElem, c.device, &inProgress), c.succeeds);
    EXPECT_EQ(inProgress, c.inProgress);
    expectedLog.insert(expectedLog.end(), c.log.begin(), c.log.end());
  }
  EXPECT_EQ(DaemonLines(capture), expectedLog);
}

TEST_F(DesktopMountsTest, FormatOfADiscNotMountedIsQueuedAsAFormatMount) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {2});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_TRUE(MountAndFormatMedia(k_guid, 2, 0, true, "Backup"));
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{2});
  EXPECT_TRUE(Read<bool>([&] {
    MountList* nodeP = nullptr;
    if (!FindMountNodeInList(g_pendingMediaListP, k_guid, 2, &nodeP)) return false;
    const MountData* mountDataP = nodeP->m_mountDataP;
    return mountDataP->m_isFormatMount && mountDataP->m_formatDevice == 0 && mountDataP->m_appendDiscNum &&
           std::strcmp(mountDataP->m_formatDiscNameP, "Backup") == 0;
  }));
  bool inProgress = false;
  ASSERT_TRUE(CheckFormatMediaInProgress(k_guid, 2, 0, &inProgress));
  EXPECT_TRUE(inProgress);
  platform::log::Capture capture;
  EXPECT_FALSE(MountAndFormatMedia(0x77, 2, 0, false, "X"));
  EXPECT_EQ(DaemonLines(capture),
            std::vector<std::string>{"MountAndFormatMedia: could not get changerData for changer 0x0000000000000077.\n"});
}

// A format asked for while the disc is already on its way to a drive (its probe, a request) takes
// that mount over; before, a second mount thread started for the slot and the format failed.
TEST_F(DesktopMountsTest, FormatOfADiscOnItsWayToADriveTakesThatMountOver) {
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guid, 4, {2});
  ASSERT_NE(changerDataP, nullptr);
  MountData* probeP = Record(changerDataP, 2, "disk22s1", k_probeMountFlag);
  probeP->m_attemptComplete = probeP->m_isMounted = false;
  UInt16 normalCount = changerDataP->m_pendingMountCount, probeCount = changerDataP->m_pendingProbeMountCount;
  List(&g_pendingMediaListP, probeP);
  platform::log::Capture capture;
  ASSERT_TRUE(MountAndFormatMedia(k_guid, 2, 0, false, "Fresh"));
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{2});
  EXPECT_TRUE(Read<bool>([&] {
    return probeP->m_isFormatMount && probeP->m_isNormalMount && probeP->m_formatDevice == 0 &&
           !probeP->m_appendDiscNum && std::strcmp(probeP->m_formatDiscNameP, "Fresh") == 0;
  }));
  EXPECT_EQ(static_cast<int>(changerDataP->m_pendingMountCount), normalCount + 1);
  EXPECT_EQ(static_cast<int>(changerDataP->m_pendingProbeMountCount), probeCount - 1);
  bool inProgress = false;
  ASSERT_TRUE(CheckFormatMediaInProgress(k_guid, 2, 0, &inProgress));
  EXPECT_TRUE(inProgress);
  // A second format of the same disc is refused, and the first keeps its name.
  EXPECT_FALSE(MountAndFormatMedia(k_guid, 2, 0, true, "Other"));
  EXPECT_TRUE(Read<bool>([&] { return std::strcmp(probeP->m_formatDiscNameP, "Fresh") == 0; }));
  EXPECT_EQ(DaemonLines(capture),
            std::vector<std::string>{"MountAndFormatMedia: a format of the disc in storage element 2 is already pending.\n"});
}

}  // namespace
}  // namespace discwarden::test
