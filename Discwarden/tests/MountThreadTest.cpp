// Loading discs into drives: the mount thread, drive freeing in least-recently-used order, the
// attachment of reported devices, the completion rules and the hand-over of completed mounts,
// against the simulated host. Device arrival is driven where Disk Arbitration would drive it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChangerDriver.h"
#include "ChangerThread.h"
#include "ClientEventNotifications.h"
#include "FileSystemUtil.h"
#include "MediaMount.h"
#include "MountFixture.h"
#include "PartitionFixture.h"
#include "MountThread.h"
#include "platform/Clock.h"

namespace discwarden::test {
namespace {

class MountThreadTest : public ChangerRecordFixture {
 protected:
  // Creates a record through CreateMountData and returns it, or nullptr if creation failed.
  // EXPECT_TRUE is used because a gtest ASSERT cannot appear in a function that returns a value.
  static MountData* NewRecord(ChangerData* i_changerDataP, UInt16 i_storageElem, UInt16 i_flags = 0) {
    MountData* mountDataP = nullptr;
    EXPECT_TRUE(CreateMountData(i_changerDataP, i_storageElem, i_flags, &mountDataP));
    return mountDataP;
  }

  // Takes a record of the test's out of its list and disposes of it.
  static void Drop(MountList** io_listP, MountData* i_mountDataP) {
    // The list is shared with the daemon's threads, so it is changed only under the write lock. A
    // fatal failure here returns from this helper only, and the calling test goes on.
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
    ASSERT_TRUE(RemoveMountDataFromList(io_listP, i_mountDataP));
    ASSERT_TRUE(DisposeMountData(i_mountDataP));
  }

  // Sets g_pendingEjectDataP under the write lock. The tests use it to hold a mount thread in its
  // wait for an eject with the same slot number, and pass nullptr to release it.
  static void SetPendingEject(MountData* i_mountDataP) {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
    g_pendingEjectDataP = i_mountDataP;
  }

};

// ================================================================ least recently used order

TEST_F(MountThreadTest, LRUOrderIsLeastRecentlyUsedFirstWithANeverUsedDiscBeforeAll) {
  // Five slots with discs in slots 0 to 3 and three drives, which the loads below fill.
  ChangerData* changerDataP = MakeRecordWithDiscs(0x100, 5, {0, 1, 2, 3}, {0x0, 0x0, 0x0});
  ASSERT_NE(changerDataP, nullptr);
  // Slots 0 to 2 go into drives and slot 3 stays in its storage element, so the record made for
  // slot 3 in each case is mounted but not in a drive.
  for (UInt16 storageElem : {0, 1, 2}) LoadIntoDrive(changerDataP, storageElem);
  // A second changer that is not on the changer list. Its record checks that records of other
  // changers are left out of the order.
  ChangerData* otherP = UnlistedChanger(0x101);

  struct Case {
    const char* name;
    std::vector<time_t> lastAccess;  // of the records of slots 0, 1, 2 (in drives), in list order
    std::vector<int> order;
  } cases[] = {
      {"the example: 50, 10, 10", {50, 10, 10}, {1, 2, 0}},
      {"a disc never used comes first", {30, 0, 20}, {1, 2, 0}},
      {"equal times keep list order", {7, 7, 7}, {0, 1, 2}},
      {"already in order", {1, 2, 3}, {0, 1, 2}},
  };
  // Each case lists fresh records and drops every one of them at the end, so the mounted list is
  // empty again before the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MountData*> records;
    for (UInt16 storageElem = 0; storageElem < c.lastAccess.size(); ++storageElem) {
      MountData* mountDataP = NewRecord(changerDataP, storageElem);
      mountDataP->m_lastAccessTime = c.lastAccess[storageElem];
      List(&g_mountedMediaListP, mountDataP);
      records.push_back(mountDataP);
    }
    // Mounted, but not in a drive; and a disc of another changer in a drive of its own.
    MountData* notInDriveP = NewRecord(changerDataP, 3);
    List(&g_mountedMediaListP, notInDriveP);
    MountData* otherChangerP = NewRecord(otherP, 1);
    List(&g_mountedMediaListP, otherChangerP);

    // GetLRUSortedChangerConfig is called under the read lock and fills an array of
    // storage-element numbers. In the first case the times 50, 10, 10 give 1, 2, 0: the oldest
    // come first and the tie keeps list order. Slot 3 and the other changer's record never appear.
    CFRef<CFMutableArrayRef> orderRef;
    {
      ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
      ASSERT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
      ASSERT_TRUE(GetLRUSortedChangerConfig(changerDataP, orderRef.out()));
    }
    EXPECT_EQ(Numbers(orderRef.get()), c.order);
    for (MountData* mountDataP : records) Drop(&g_mountedMediaListP, mountDataP);
    Drop(&g_mountedMediaListP, notInDriveP);
    Drop(&g_mountedMediaListP, otherChangerP);
  }
}

// ================================================================ freeing a drive

// Plays the eject manager: sends back the disc of the first record of the changer that reaches
// the eject list.
std::thread EjectFirstRecordOf(ChangerData* i_changerDataP, std::atomic<bool>& io_stop) {
  // Polls the eject list every 2 ms under the read lock and keeps the storage element of a
  // matching node. The lock is released before ForceEjectDisc, so the eject runs without holding
  // the list lock. The thread returns after one eject, or when the test sets io_stop because
  // nothing reached the list.
  return std::thread([i_changerDataP, &io_stop] {
    while (!io_stop) {
      std::optional<UInt16> storageElem;
      {
        ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
        if (lock.ReadLock("%s: (err = %d).\n"))
          for (MountList* nodeP = g_ejectListP; nodeP != nullptr; nodeP = nodeP->m_nextP)
            if (nodeP->m_mountDataP->m_changerDataP == i_changerDataP) storageElem = nodeP->m_mountDataP->m_storageElem;
      }
      if (storageElem) {
        EXPECT_TRUE(ForceEjectDisc(i_changerDataP, *storageElem));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

// The order by time is 1, 2, 0. Slot 1 is passed over for its desktop flag and slot 2 for its
// device in use, so slot 0 is the disc sent back. With the stuck-in-drive knob set, the host keeps
// that disc in its drive, the wait times out and AttemptToFreeDrive returns false with the two
// logged lines.
TEST_F(MountThreadTest, AFullChangerSendsBackTheLeastRecentlyUsedDiscThatMayGoAndWaitsForItsDrive) {
  struct Case {
    const char* name;
    bool stuckInDrive;
    bool succeeds;
    std::vector<std::string> lines;
  } cases[] = {
      {"the drive is freed", false, true, {}},
      {"the disc never leaves its drive", true, false,
       {"WaitUntilMediaIsNotInDrive: timeout while waiting for changer to move storage element 0 out of a drive.\n",
        "AttemptToFreeDrive: waiting for media unmount failed!\n"}},
  };
  UInt64 guid = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new GUID for each case, so the second case's changer does not meet the first one's records
    // or knob.
    ChangerData* changerDataP = MakeRecordWithDiscs(++guid, 4, {0, 1, 2, 3}, {0x0, 0x0, 0x0});
    ASSERT_NE(changerDataP, nullptr);
    ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerMountPathP, "/Volumes/Archive"));
    for (UInt16 storageElem : {0, 1, 2}) LoadIntoDrive(changerDataP, storageElem);
    if (c.stuckInDrive) {
      std::string error;
      ASSERT_TRUE(m_host->FindChanger(guid)->SetKnob(0, "stuck-in-drive", kCFBooleanTrue, error)) << error;
    }
    // Last used at 50, 10 and 10: the second is on the desktop and the kernel will not give up
    // the third, so the first goes.
    MountData* firstP = NewRecord(changerDataP, 0);
    firstP->m_lastAccessTime = 50;
    MountData* desktopP = NewRecord(changerDataP, 1, k_desktopMountFlag);
    desktopP->m_lastAccessTime = 10;
    MountData* inUseP = NewRecord(changerDataP, 2);
    inUseP->m_lastAccessTime = 10;
    // One finished device with a mount point name built from "Busy", the GUID, slot 2 and index 0.
    // This makes record 2 count as in use, so it is passed over although it ties for oldest.
    ASSERT_TRUE(AddDeviceToMountData("disk9", "Busy", false, true, true, inUseP));
    inUseP->m_firstDeviceP->m_device = 0;
    ASSERT_TRUE(SaveDeviceMountPointName(inUseP->m_firstDeviceP, DeviceFileName("Busy", guid, 2, 0).c_str()));
    inUseP->m_firstDeviceP->m_finishedState = deviceFinishedStateIsFinished;
    for (MountData* mountDataP : {firstP, desktopP, inUseP}) List(&g_mountedMediaListP, mountDataP);
    // The log is cleared so that only lines from the freeing are compared.
    m_capture->Clear();

    std::atomic<bool> stop{false};
    std::thread ejector = EjectFirstRecordOf(changerDataP, stop);
    // Runs on the test thread while the ejector answers from its own thread. The flag is set only
    // after this returns, so the ejector has the whole wait to act.
    bool succeeded = AttemptToFreeDrive(changerDataP);
    stop = true;
    ejector.join();
    EXPECT_EQ(succeeded, c.succeeds);
    // Record 0 is moved from the mounted list to the eject list even when the wait for its drive
    // fails.
    EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{0});
    EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), (std::vector<int>{1, 2}));
    EXPECT_EQ(IsInDrive(changerDataP, 0), c.stuckInDrive);
    EXPECT_EQ(LinesFrom({"AttemptToFreeDrive", "WaitUntilMediaIsNotInDrive", "GetLRUSortedChangerConfig"}), c.lines);
  }
}

// Both drives taken: one by a disc in use, one by a probe's disc already on the eject list. The
// load waits for that disc to leave instead of asking a changer with full drives, which drops the
// request (the mount then timed out and the reader got an I/O error).
TEST_F(MountThreadTest, AFullChangerWhoseDiscIsAlreadyLeavingWaitsForItsDrive) {
  // Four slots, discs in 0 to 2, and two drives, both filled below.
  ChangerData* changerDataP = MakeRecordWithDiscs(0x280, 4, {0, 1, 2}, {0x0, 0x0});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerMountPathP, "/Volumes/Archive"));
  for (UInt16 storageElem : {0, 1}) LoadIntoDrive(changerDataP, storageElem);
  // Slot 0's record is only on the eject list, not on the mounted list. Freeing therefore has no
  // candidate to send back and must wait for this disc, which the ejector finds on the eject list.
  MountData* leavingP = NewRecord(changerDataP, 0);
  List(&g_ejectListP, leavingP);
  MountData* inUseP = NewRecord(changerDataP, 1);
  ASSERT_TRUE(AddDeviceToMountData("disk9", "Busy", false, true, true, inUseP));
  inUseP->m_firstDeviceP->m_device = 0;
  ASSERT_TRUE(SaveDeviceMountPointName(inUseP->m_firstDeviceP, DeviceFileName("Busy", 0x280, 1, 0).c_str()));
  inUseP->m_firstDeviceP->m_finishedState = deviceFinishedStateIsFinished;
  List(&g_mountedMediaListP, inUseP);
  m_capture->Clear();

  std::atomic<bool> stop{false};
  std::thread ejector = EjectFirstRecordOf(changerDataP, stop);
  EXPECT_TRUE(AttemptToFreeDrive(changerDataP));
  stop = true;
  ejector.join();
  // Slot 0 left its drive, slot 1 stayed, and nothing was logged: the wait succeeded without a new
  // eject request.
  EXPECT_FALSE(IsInDrive(changerDataP, 0));
  EXPECT_TRUE(IsInDrive(changerDataP, 1));
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{1});
  EXPECT_EQ(LinesFrom({"AttemptToFreeDrive", "WaitUntilMediaIsNotInDrive", "GetLRUSortedChangerConfig"}),
            std::vector<std::string>{});
}

TEST_F(MountThreadTest, WithAnEmptyDriveNothingIsSentBack) {
  // Two drives and one of them loaded, so a drive is free. AttemptToFreeDrive returns true without
  // changing either list or logging.
  ChangerData* changerDataP = MakeRecordWithDiscs(0x300, 3, {0, 1}, {0x0, 0x0});
  ASSERT_NE(changerDataP, nullptr);
  LoadIntoDrive(changerDataP, 0);
  MountData* mountDataP = NewRecord(changerDataP, 0);
  List(&g_mountedMediaListP, mountDataP);
  m_capture->Clear();
  EXPECT_TRUE(AttemptToFreeDrive(changerDataP));
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{0});
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{});
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// Two drives holding slots 0 (last used at 50) and 1 (at 10). Mounting slot 2 sends slot 1 back,
// and the drives end up holding 0 and 2.
TEST_F(MountThreadTest, AMountIntoAFullChangerTakesTheDriveOfTheLeastRecentlyUsedDisc) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0x400, 4, {0, 1, 2}, {0x0, 0x0});
  ASSERT_NE(changerDataP, nullptr);
  for (UInt16 storageElem : {0, 1}) LoadIntoDrive(changerDataP, storageElem);
  MountData* recentP = NewRecord(changerDataP, 0);
  recentP->m_lastAccessTime = 50;
  MountData* oldP = NewRecord(changerDataP, 1);
  oldP->m_lastAccessTime = 10;
  List(&g_mountedMediaListP, recentP);
  List(&g_mountedMediaListP, oldP);
  // Device reports are on, so the loaded disc's device reaches the record and the mount can
  // complete with one device named "Disc 2".
  StartReporting(true);
  std::atomic<bool> stop{false};
  std::thread ejector = EjectFirstRecordOf(changerDataP, stop);

  MountData* mountDataP = nullptr;
  ASSERT_TRUE(MountMedia(changerDataP, 2, 0, &mountDataP));
  // The hand-over below finds the record only after it is on the wait-for-mount list.
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  EXPECT_TRUE(WaitUntil([&] { return IsInDrive(changerDataP, 2); }));
  MountData* completedP = nullptr;
  // Polled until the changer's completed mount is set. Each call must succeed even while nothing
  // is complete yet.
  EXPECT_TRUE(WaitUntil([&] {
    EXPECT_TRUE(GetACompletedMountForChanger(changerDataP, &completedP));
    return completedP != nullptr;
  }));
  stop = true;
  ejector.join();
  ASSERT_EQ(completedP, mountDataP);
  EXPECT_TRUE(completedP->m_isMounted);
  EXPECT_NE(completedP->m_mountRequestFinishTime, 0);
  EXPECT_EQ(completedP->m_deviceCount, 1);
  EXPECT_STREQ(completedP->m_firstDeviceP->m_deviceNameP, "Disc 2");
  EXPECT_EQ(DriveConfiguration(changerDataP), (std::vector<int>{0, 2}));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1});
  // The changer keeps the handed-over record in m_completedMountDataP, so that slot is cleared
  // before the record is disposed of.
  ASSERT_TRUE(ClearCompletedMountForChanger(changerDataP));
  ASSERT_TRUE(DisposeMountData(completedP));
  EXPECT_EQ(LinesFrom({"RunMountMedia", "AttemptToFreeDrive", "WaitUntilMediaIsNotInDrive"}), std::vector<std::string>{});
}

// ================================================================ the mount thread

TEST_F(MountThreadTest, AMountWaitsWhileADiscWithTheSameSlotNumberOfAnotherChangerIsBeingEjected) {
  // Both changers have a disc in slot 5, and changer A's slot 5 is the pending eject. The mount of
  // changer B's slot 5 must wait on it although the changer differs.
  ChangerData* changerAP = MakeRecordWithDiscs(0x500, 6, {5});
  ChangerData* changerBP = MakeRecordWithDiscs(0x501, 6, {5});
  ASSERT_NE(changerAP, nullptr);
  ASSERT_NE(changerBP, nullptr);
  MountData* ejectingP = NewRecord(changerAP, 5);
  SetPendingEject(ejectingP);

  MountData* mountDataP = nullptr;
  ASSERT_TRUE(MountMedia(changerBP, 5, 0, &mountDataP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  // The mount must not complete within this short wait while the pending eject is set, and the
  // disc must not be loaded.
  EXPECT_FALSE(WaitUntil([&] { return Read<bool>([&] { return mountDataP->m_attemptComplete; }); }, 10));
  EXPECT_FALSE(IsInDrive(changerBP, 5));

  // Releasing the pending eject lets the waiting thread go on. The mount then completes, B's disc
  // reaches a drive and A's disc is never loaded.
  SetPendingEject(nullptr);
  ASSERT_TRUE(DisposeMountData(ejectingP));
  EXPECT_TRUE(WaitUntil([&] { return Read<bool>([&] { return mountDataP->m_attemptComplete; }); }));
  EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_isMounted; }));
  EXPECT_TRUE(WaitUntil([&] { return IsInDrive(changerBP, 5); }));
  EXPECT_FALSE(IsInDrive(changerAP, 5));
}

TEST_F(MountThreadTest, AMountRequestTheDriverRefusesReadsAsFailed) {
  simhost::ChangerSpec spec = ChangerWith(0x600, 3, {0x0}, {{1, DiscNamed("Photos")}});
  // The simulated driver refuses every request with this name, so the mount request for slot 1 is
  // rejected.
  SetKnob(spec.knobs, "refuse-requests", simhost::cf::Str("Storage Element Mount Request").get());
  ChangerData* changerDataP = MakeRecord(std::move(spec));
  ASSERT_NE(changerDataP, nullptr);
  MountData* mountDataP = nullptr;
  ASSERT_TRUE(MountMedia(changerDataP, 1, k_probeMountFlag, &mountDataP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  // The mount thread has finished once the changer's thread count is back to 0.
  ASSERT_TRUE(WaitUntil([&] { return changerDataP->m_mountThreadCount == 0; }));
  EXPECT_TRUE(Read<bool>([&] { return IsMountFailed(mountDataP); }));
  // The finish time stays 0 because the request was never accepted. The completion rules test uses
  // the same rule to tell a refused request from an accepted one.
  EXPECT_EQ(Read<time_t>([&] { return mountDataP->m_mountRequestFinishTime; }), 0);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"RunMountMedia: unable to mount storage element 1.\n"});
  MountData* completedP = nullptr;
  // A failed record is still handed over as completed, and it is not marked as timed out.
  ASSERT_TRUE(GetACompletedMountForChanger(changerDataP, &completedP));
  EXPECT_EQ(completedP, mountDataP);
  EXPECT_FALSE(completedP->m_isTimedOut);
  ASSERT_TRUE(ClearCompletedMountForChanger(changerDataP));
  ASSERT_TRUE(DisposeMountData(completedP));
}

TEST_F(MountThreadTest, LoadAndUnloadRequestsGoToTheRoboticsService) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0x700, 3, {0, 2});
  ASSERT_NE(changerDataP, nullptr);
  // Unloading slot 2 is shown done by the driver's storage-element info: entry 2's media-present
  // value turns false.
  ASSERT_TRUE(UnloadMedia(changerDataP, 2));
  EXPECT_TRUE(WaitUntil([&] {
    CFRef<CFDictionaryRef> entryRef = [&] {
      CFRef<CFTypeRef> infoRef(CopyDriverProperty(changerDataP->m_changerRoboticsService, CFSTR(k_storageElemInfoProp)));
      return CFRef<CFDictionaryRef>::Retain(
          static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(infoRef.get()), 2)));
    }();
    return CFDictionaryGetValue(entryRef.get(), CFSTR(k_mediaInStorageElemProp)) == kCFBooleanFalse;
  }));
  // A load blocks in the driver until the discs are in: one disc put through the door.
  std::future<bool> loaded = std::async(std::launch::async, [&] { return LoadMediaIntoChanger(changerDataP, 1); });
  // Shows the load has not returned before any disc goes in.
  EXPECT_EQ(loaded.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  int slot = -1;
  std::string error;
  // After slot 2 was unloaded, slots 1 and 2 are empty, and the host puts the inserted disc into
  // slot 1.
  ASSERT_TRUE(m_host->FindChanger(0x700)->Insert(std::nullopt, DiscNamed("New"), slot, error)) << error;
  EXPECT_TRUE(loaded.get());
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// ================================================================ device arrival

TEST_F(MountThreadTest, ReportedPartitionsAreAttachedToTheirPendingDisc) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0x800, 6, {});
  ASSERT_NE(changerDataP, nullptr);
  // One pending record each for slot 0 (no flags), slot 1 (Disk Arbitration may mount) and slot 2
  // (desktop), plus slot 3 as the changer's only maintenance-mount storage element.
  MountData* normalP = NewRecord(changerDataP, 0);
  MountData* allowP = NewRecord(changerDataP, 1, k_allowDiskArbMountFlag);
  MountData* desktopP = NewRecord(changerDataP, 2, k_desktopMountFlag);
  for (MountData* mountDataP : {normalP, allowP, desktopP}) ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  changerDataP->m_maintenanceMountStorageElemArr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFRef<CFNumberRef> maintenanceRef(CreateStorageElemNumber(3));
  CFArrayAppendValue(changerDataP->m_maintenanceMountStorageElemArr, maintenanceRef.get());

  struct Case {
    const char* name;
    const char* whole;
    const char* mediaType;
    const char* device;
    bool identified;
    UInt64 guid;
    UInt16 storageElem;
    std::optional<std::pair<UInt64, UInt16>> maintenanceWaitedFor;
    bool succeeds;
    bool approve;
    MountData* record;
    UInt16 devicesAfter;
    UInt32 diskArbCountAfter;
    bool maintenanceInProgressAfter;
    std::vector<std::string> lines;
  } cases[] = {
      {"first partition of a disc the daemon mounts", "disk4", "DVD-ROM", "disk4s1", true, 0x800, 0, {}, true, false,
       normalP, 1, 1, false, {}},
      {"the same partition reported again", "disk4", "DVD-ROM", "disk4s1", true, 0x800, 0, {}, true, false, normalP, 1, 1,
       false, {}},
      {"an unidentified partition of it", "disk4", "DVD-ROM", "disk4s2", false, 0x800, 0, {}, true, false, normalP, 2, 2,
       false, {}},
      {"a disc Disk Arbitration may mount", nullptr, nullptr, "disk5", true, 0x800, 1, {}, true, true, allowP, 1, 1,
       false, {}},
      {"a disc for the desktop", "disk6", "CD-ROM", "disk6", true, 0x800, 2, {}, true, true, desktopP, 1, 1, false, {}},
      {"a disc with no pending record", "disk7", "DVD-ROM", "disk7", true, 0x800, 4, {}, true, true, nullptr, 0, 0,
       false, {}},
      {"the maintenance disc waited for", "disk8", "DVD-ROM", "disk8", true, 0x800, 3,
       std::make_pair(UInt64{0x800}, UInt16{3}), true, true, nullptr, 0, 0, false, {}},
      {"a maintenance disc while another is waited for", "disk8", "DVD-ROM", "disk8", true, 0x800, 3,
       std::make_pair(UInt64{0x800}, UInt16{5}), true, true, nullptr, 0, 0, true, {}},
      {"a changer that is not registered", "disk9", "DVD-ROM", "disk9", true, 0x8FF, 0, {}, false, true, nullptr, 0, 0,
       false, {"AddDeviceForChangerStorageElem: unable to get changer data for changer GUID 8FF.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no maintenance mount in progress unless it sets one.
    g_discMaintenanceMountInProgress = false;
    if (c.maintenanceWaitedFor) {
      g_discMaintenanceMountChangerGUID = c.maintenanceWaitedFor->first;
      g_discMaintenanceMountStorageElem = c.maintenanceWaitedFor->second;
      g_discMaintenanceMountInProgress = true;
    }
    m_capture->Clear();
    // Set to the opposite of the expected value, so the check below proves
    // AddDeviceForChangerStorageElem wrote it.
    bool approve = !c.approve;
    EXPECT_EQ(AddDeviceForChangerStorageElem(c.whole, c.mediaType, c.device, "Volume", true, false, c.identified, c.guid,
                                             c.storageElem, &approve),
              c.succeeds);
    EXPECT_EQ(approve, c.approve);
    EXPECT_EQ(g_discMaintenanceMountInProgress.load(), c.maintenanceInProgressAfter);
    EXPECT_EQ(LogLines(), c.lines);
    // Cases without a record only check the approval, the maintenance flag and the log.
    if (c.record == nullptr) continue;
    EXPECT_EQ(c.record->m_deviceCount + c.record->m_unidentifiedDeviceCount, c.devicesAfter);
    EXPECT_EQ(c.record->m_diskArbDetectedMediaCount, c.diskArbCountAfter);
    EXPECT_TRUE(c.record->m_hasAnIdentifiedDevice);
    EXPECT_STREQ(c.record->m_lastDeviceP->m_deviceIdP, c.device);
  }
  g_discMaintenanceMountInProgress = false;
  EXPECT_STREQ(normalP->m_wholeDeviceIdP, "disk4");
  EXPECT_STREQ(normalP->m_mediaTypeP, "DVD-ROM");
  // Slot 0's last device is the unidentified partition, which gets the k_firstUnidentifiedDevice
  // number.
  EXPECT_EQ(normalP->m_lastDeviceP->m_device, k_firstUnidentifiedDevice);
  // Reported without a whole disc or a media type: neither is invented.
  EXPECT_EQ(allowP->m_wholeDeviceIdP, nullptr);
  EXPECT_EQ(allowP->m_mediaTypeP, nullptr);
  EXPECT_STREQ(desktopP->m_mediaTypeP, "CD-ROM");
  // Attaching devices leaves all three records on the pending list; completion is decided
  // elsewhere.
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), (std::vector<int>{0, 1, 2}));
}

// ================================================================ completion rules

// Every rule on a manual clock, one record (and changer) per case. The disc's driver service is
// made by hand so that its "Last Release Time" is the case's. At every check but the last the
// rules are asked directly; at the last the changer thread's hand-over is asked instead.
TEST_F(MountThreadTest, CompletionRules) {
  // The four outcomes a check expects. k_noService and k_releaseHeld are sentinel values of
  // releasedAgo, picked below any real number of seconds.
  enum State { pending, failed, timedOut, successful };
  constexpr int k_noService = -1000;
  constexpr int k_releaseHeld = -1001;
  struct Check {
    double at;  // seconds after the record was set up
    State state;
  };
  struct Case {
    const char* name;
    std::vector<bool> devices;  // identified or not, in the order reported
    UInt32 ioKitMediaCount;
    int releasedAgo;  // seconds before set-up, k_releaseHeld for 0, k_noService for no service
    bool accepted;    // the driver accepted the request (finish time set at set-up)
    bool attemptComplete;
    std::vector<Check> checks;
    std::vector<std::string> lines;
  } cases[] = {
      {"identified: 2 s after the last device", {true}, 1, 10, true, true, {{1, pending}, {2, successful}}, {}},
      {"release time less than 2 s old: in use", {true}, 1, -1, true, true, {{2, pending}, {3, successful}}, {}},
      {"release time 0: in use until the 300 s rule", {true}, 1, k_releaseHeld, true, true,
       {{2, pending}, {299, pending}, {300, successful}},
       {"IsMountSuccessful: timeout waiting for media in storage element 2 to mount.\n"}},
      {"unidentified only: 14 s", {false}, 1, 10, true, true, {{2, pending}, {13, pending}, {14, successful}}, {}},
      {"unequal media counts: only at 300 s", {true}, 2, 10, true, true, {{2, pending}, {299, pending}, {300, successful}},
       {"IsMountSuccessful: timeout waiting for media in storage element 4 to mount.\n"}},
      {"accepted, no device: timed out at 120 s", {}, 0, 10, true, true, {{119, pending}, {120, timedOut}}, {}},
      {"refused by the driver: failed at once", {}, 0, 10, false, true, {{0, failed}}, {}},
      // Asked twice by the hand-over: once under the read lock, again under the write lock.
      {"no driver service: counts as not in use", {true}, 1, k_noService, true, true, {{2, successful}},
       {"GetMediaService: no service found for GUID 907, storage elem 7.\n",
        "GetLastMediaReleaseTime: unable to get media service for changer 907, storage elem 7.\n",
        "IsPendingMediaInUse: can't get the last media release time.\n",
        "GetMediaService: no service found for GUID 907, storage elem 7.\n",
        "GetLastMediaReleaseTime: unable to get media service for changer 907, storage elem 7.\n",
        "IsPendingMediaInUse: can't get the last media release time.\n"}},
      {"the mount thread still at work: never handed over", {true}, 1, 10, true, false, {{2, successful}, {3, pending}},
       {}},
  };
  // The manual clock is started on a whole second, so setUpAt converts to time_t exactly and
  // release times fall on whole seconds.
  platform::clock::UseManual(std::floor(platform::clock::Now()));
  UInt16 storageElem = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Case index i uses GUID 0x900+i and storage element i. The eighth case therefore logs GUID
    // 907 and element 7, and the third and fifth cases log elements 2 and 4.
    ChangerData* changerDataP = UnlistedChanger(0x900 + storageElem);
    double setUpAt = platform::clock::Now();
    simhost::ServiceId serviceId = 0;
    if (c.releasedAgo != k_noService) {
      CFRef<CFMutableDictionaryRef> propertiesRef(simhost::cf::Dict());
      simhost::cf::Set(propertiesRef.get(), "GUID", simhost::cf::Int64(static_cast<int64_t>(changerDataP->m_changerGUID)).get());
      simhost::cf::Set(propertiesRef.get(), "Storage Element Address", simhost::cf::Int16(static_cast<int16_t>(storageElem)).get());
      // For example, with releasedAgo 10 the service reports a release time of setUpAt − 10.
      // k_releaseHeld writes 0 instead.
      int32_t releaseTime = c.releasedAgo == k_releaseHeld ? 0 : static_cast<int32_t>(setUpAt) - c.releasedAgo;
      simhost::cf::Set(propertiesRef.get(), "Last Release Time", simhost::cf::Int32(releaseTime).get());
      // Created under the registry root with the disc-service class and published, so the rules
      // can find the disc's service by GUID and storage element.
      serviceId = m_host->registry().Create(simhost::cls::kDiscServices, m_host->registry().Root(), propertiesRef.get(), nullptr);
      m_host->registry().Publish(serviceId);
    }
    MountData* mountDataP = NewRecord(changerDataP, storageElem, k_probeMountFlag);
    // Each device added here counts as one detection by Disk Arbitration. Identified ones also set
    // m_hasAnIdentifiedDevice, as a real report would.
    for (bool identified : c.devices) {
      ASSERT_TRUE(AddDeviceToMountData("disk3", "Volume", false, true, identified, mountDataP));
      if (identified) mountDataP->m_hasAnIdentifiedDevice = true;
      ++mountDataP->m_diskArbDetectedMediaCount;
    }
    mountDataP->m_ioKitDetectedMediaCount = c.ioKitMediaCount;
    mountDataP->m_attemptComplete = c.attemptComplete;
    mountDataP->m_isMounted = c.accepted;
    // An accepted request has its finish time at set-up, so the 120 s no-device timeout is counted
    // from there. A refused one keeps 0.
    mountDataP->m_mountRequestFinishTime = c.accepted ? static_cast<time_t>(setUpAt) : 0;
    ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
    m_capture->Clear();

    for (size_t i = 0; i + 1 < c.checks.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "at " << c.checks[i].at << " s");
      platform::clock::UseManual(setUpAt + c.checks[i].at);
      // The rules are checked in the order failed, then timed out, then successful, so a failed
      // record is never reported as timed out.
      State state = Read<State>([&] {
        if (IsMountFailed(mountDataP)) return failed;
        if (IsMountTimedOut(mountDataP)) return timedOut;
        return IsMountSuccessful(mountDataP) ? successful : pending;
      });
      EXPECT_EQ(state, c.checks[i].state);
    }
    const Check& last = c.checks.back();
    SCOPED_TRACE(testing::Message() << "handed over at " << last.at << " s");
    platform::clock::UseManual(setUpAt + last.at);
    MountData* completedP = nullptr;
    ASSERT_TRUE(GetACompletedMountForChanger(changerDataP, &completedP));
    // The hand-over returns the record only when the last state is not pending. An incomplete
    // attempt, as in the last case, is never handed over even though the rules alone would read
    // successful.
    EXPECT_EQ(completedP == mountDataP, last.state != pending);
    EXPECT_EQ(changerDataP->m_completedMountDataP, completedP);
    if (completedP != nullptr) {
      // A timed-out mount reads as failed from then on.
      EXPECT_EQ(completedP->m_isTimedOut, last.state == timedOut);
      EXPECT_EQ(Read<bool>([&] { return IsMountFailed(completedP); }),
                last.state == timedOut || last.state == failed);
      ASSERT_TRUE(ClearCompletedMountForChanger(changerDataP));
      ASSERT_TRUE(DisposeMountData(completedP));
    }
    EXPECT_EQ(LogLines(), c.lines);
    // The service is terminated so no later case can find it.
    if (serviceId != 0) m_host->registry().Terminate(serviceId);
    // Moving 1000 s past set-up starts the next case after the furthest check of this one, which
    // is at 300 s.
    platform::clock::UseManual(setUpAt + 1000);
    ++storageElem;
  }
  // The clock goes back to running at 50 times real time, so the 100 ms sleep further down is
  // about 5 s on the daemon's clock.
  platform::clock::UseScaled(50);
}

TEST_F(MountThreadTest, ASecondCompletedMountIsRefusedWhileTheSlotIsTaken) {
  ChangerData* changerDataP = UnlistedChanger(0xA00);
  MountData* firstP = NewRecord(changerDataP, 0, k_probeMountFlag);
  MountData* secondP = NewRecord(changerDataP, 1, k_probeMountFlag);
  // Both records are complete and pending, so only the single completed-mount slot decides which
  // one is handed over.
  for (MountData* mountDataP : {firstP, secondP}) {
    mountDataP->m_attemptComplete = true;
    ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  }
  UInt32 count = 0;
  ASSERT_TRUE(CountPendingMountsForChanger(changerDataP, &count));
  EXPECT_EQ(count, 2u);
  MountData* completedP = nullptr;
  ASSERT_TRUE(GetACompletedMountForChanger(changerDataP, &completedP));
  // The first record in the list is handed over, and the pending count drops from 2 to 1.
  EXPECT_EQ(completedP, firstP);
  m_capture->Clear();
  // Starts non-null to show that a refused call writes nullptr to the output.
  MountData* refusedP = firstP;
  EXPECT_FALSE(GetACompletedMountForChanger(changerDataP, &refusedP));
  EXPECT_EQ(refusedP, nullptr);
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "GetACompletedMountForChanger: there is already pending completed mount data for changer "
                            "0000000000000A00\n"});
  ASSERT_TRUE(CountPendingMountsForChanger(changerDataP, &count));
  EXPECT_EQ(count, 1u);
  // After clearing, the slot is empty and the first record can be disposed of. The second stays on
  // the pending list.
  ASSERT_TRUE(ClearCompletedMountForChanger(changerDataP));
  EXPECT_EQ(changerDataP->m_completedMountDataP, nullptr);
  ASSERT_TRUE(DisposeMountData(firstP));
}

TEST_F(MountThreadTest, WaitForPendingMediaWaitsUntilNoPendingDiscHasTheDevice) {
  ChangerData* changerDataP = UnlistedChanger(0xB00);
  MountData* mountDataP = NewRecord(changerDataP, 0);
  ASSERT_TRUE(AddDeviceToMountData("disk4s1", "Volume", false, false, true, mountDataP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  // No pending record has disk4s2, so the call returns true without waiting.
  EXPECT_TRUE(WaitForPendingMedia("disk4s2"));
  double startedAt = platform::clock::Now();
  // Takes the record off the pending list about 5 s into the daemon's clock, so the wait for
  // disk4s1 below ends before its timeout.
  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some 5 s on the clock
    Drop(&g_pendingMediaListP, mountDataP);
  });
  EXPECT_TRUE(WaitForPendingMedia("disk4s1"));
  taker.join();
  EXPECT_LT(platform::clock::Now() - startedAt, k_waitForPendingMediaTimeout);

  // This record is never removed, so waiting for disk5 runs to the timeout and returns false.
  MountData* stuckP = NewRecord(changerDataP, 1);
  ASSERT_TRUE(AddDeviceToMountData("disk5", "Volume", false, true, true, stuckP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(stuckP));
  m_capture->Clear();
  startedAt = platform::clock::Now();
  EXPECT_FALSE(WaitForPendingMedia("disk5"));
  // Counted in the whole seconds of the daemon's clock.
  EXPECT_GE(platform::clock::Now() - startedAt, k_waitForPendingMediaTimeout - 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "WaitForPendingMedia: timeout while waiting for device on pending media list.\n"});
}

// ================================================================ mounting a completed disc

// On an installed root, so that the partitions are really mounted through their utilities.
class MountAllDevicesTest : public PartitionFixture {};

// Each slot's disc has one HFS partition named after its case. A request gets the HFS mount with
// the overlay on top and stays on the mounted list. A probe gets only the HFS mount and is not
// listed. A desktop disc gets nothing at its /Volumes name.
TEST_F(MountAllDevicesTest, ARequestIsMountedUnderTheOverlayAProbeBareADesktopDiscNotAtAll) {
  struct Case {
    const char* name;
    UInt16 flags;
    std::vector<std::string> mounts;  // at /Volumes/<name>, bottom first; "%s" is the disc
    bool onMountedList;
  } cases[] = {
      {"Request", 0, {"hfs /dev/%s", "TCOverlayFS /Volumes/Request"}, true},
      {"Probe", k_probeMountFlag, {"hfs /dev/%s"}, false},
      {"Desktop", k_desktopMountFlag, {}, true},
  };
  std::map<int, simhost::DiscSpec> discs;
  for (int slot = 0; slot < 3; ++slot) discs[slot] = DiscOf({Partition(0, "hfs", cases[slot].name)});
  // One changer, whose single drive is reused case by case.
  ChangerData* changerDataP = AddChanger(0xE00, 3, discs);
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_TRUE(BuildMediaInfoArray(changerDataP));
  ASSERT_EQ(StartFileSystemUtil(), 0);
  for (UInt16 slot = 0; slot < 3; ++slot) {
    const Case& c = cases[slot];
    SCOPED_TRACE(c.name);
    std::string disk = LoadDisc(changerDataP, slot);
    ASSERT_FALSE(disk.empty());
    MountData* mountDataP = nullptr;
    ASSERT_TRUE(CreateMountData(changerDataP, slot, c.flags, &mountDataP));
    ASSERT_TRUE(AddDeviceToMountData(disk.c_str(), c.name, false, true, true, mountDataP));
    mountDataP->m_hasAnIdentifiedDevice = true;
    // MountAllDevices works on a record as the changer thread leaves it: one identified device
    // with a media type and device numbers assigned.
    mountDataP->m_mediaTypeP = strdup("DVD-ROM");
    ASSERT_TRUE(AssignDeviceNumbers(mountDataP));
    // As the changer thread has it: recorded, then mounted.
    ASSERT_TRUE(SaveMediaInfoForMount(mountDataP));
    // Disk Arbitration has mounted a desktop disc's partition (elsewhere) before it completes.
    bool isDesktop = (c.flags & k_desktopMountFlag) != 0;
    // A desktop partition is marked as already mounted at another path, so nothing is mounted at
    // /Volumes/Desktop.
    if (isDesktop) {
      mountDataP->m_firstDeviceP->m_deviceFullMountPointP = strdup("/Volumes/Elsewhere");
      mountDataP->m_firstDeviceP->m_mountSucceeded = true;
    }
    platform::log::Capture capture;
    // The last argument tells MountAllDevices whether the record is a probe, which is what decides
    // the bare mount without the overlay.
    ASSERT_TRUE(MountAllDevices(changerDataP, mountDataP, (c.flags & k_probeMountFlag) != 0));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
    std::vector<std::string> mounts;
    for (std::string mount : c.mounts) {
      size_t at = mount.find("%s");
      // Puts the loaded disc's device name in place of "%s" in the expected mount.
      if (at != std::string::npos) mount.replace(at, 2, disk);
      mounts.push_back(mount);
    }
    EXPECT_EQ(MountsAt(std::string("/Volumes/") + c.name), mounts);
    // The mount point name follows DeviceFileName for every kind of record, desktop included.
    EXPECT_STREQ(mountDataP->m_firstDeviceP->m_deviceMountPointNameP,
                 DeviceFileName(c.name, 0xE00, slot, 0).c_str());
    bool isOnMountedList = false;
    {
      // A listed record is removed under the write lock before it is disposed of, so the list
      // holds no node for a freed record.
      platform::WriteLock lock(g_listRWLock);
      MountList* nodeP = nullptr;
      isOnMountedList = FindChangerAndStorageElemInList(g_mountedMediaListP, changerDataP, slot, &nodeP);
      if (isOnMountedList) {
        ASSERT_TRUE(RemoveMountDataFromList(&g_mountedMediaListP, mountDataP));
      }
    }
    EXPECT_EQ(isOnMountedList, c.onMountedList);
    // Only real mounts are undone. The desktop record's mount was set by hand and has nothing to
    // unmount.
    if (mountDataP->m_firstDeviceP->m_mountSucceeded && !isDesktop) {
      EXPECT_TRUE(MediaUnmount(mountDataP->m_firstDeviceP, 0));
    }
    ASSERT_TRUE(DisposeMountData(mountDataP));
    // The changer's one drive for the next case.
    ASSERT_TRUE(ForceEjectDisc(changerDataP, slot));
    // The next case can load only once the one drive is empty, with the wait bounded at 60.
    EXPECT_TRUE(WaitUntilMediaIsNotInDrive(changerDataP, slot, 60));
  }
}

// ================================================================ concurrency

class MountThreadConcurrency : public MountThreadTest {};

TEST_F(MountThreadConcurrency, ARecordItsCallerGivesUpIsFreedByItsThreadWhichLoadsNothing) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xC00, 3, {1});
  ASSERT_NE(changerDataP, nullptr);
  // Held in its first wait, so that the caller gives it up while the thread still runs.
  MountData* ejectingP = NewRecord(UnlistedChanger(0xC01), 1);
  SetPendingEject(ejectingP);
  MountData* mountDataP = nullptr;
  ASSERT_TRUE(MountMedia(changerDataP, 1, k_probeMountFlag, &mountDataP));
  // A probe mount raises the changer's pending probe count while its thread runs, and disposing of
  // the record lowers it again.
  EXPECT_EQ(changerDataP->m_pendingProbeMountCount, 1);
  ASSERT_TRUE(DisposeMountData(mountDataP));
  EXPECT_EQ(changerDataP->m_pendingProbeMountCount, 0);
  SetPendingEject(nullptr);
  ASSERT_TRUE(DisposeMountData(ejectingP));
  // Once released, the thread finds its record gone and ends without loading anything.
  ASSERT_TRUE(WaitUntil([&] { return changerDataP->m_mountThreadCount == 0; }));
  // Two robot moves' time: a request would have loaded the disc by then.
  EXPECT_FALSE(WaitUntil([&] { return IsInDrive(changerDataP, 1); }, 10));
}

TEST_F(MountThreadConcurrency, AnUnpluggedChangerTakesItsRecordsWhileItsDiscsAreInDrives) {
  // Device reports are off, so discovery's probe mounts stay pending and are not completed by
  // reports.
  StartReporting(false);
  // Slot 1's probe is held by the eject of another changer's slot 1 until the changer goes.
  MountData* ejectingP = NewRecord(UnlistedChanger(0xD01), 1);
  SetPendingEject(ejectingP);
  // Three discs and two drives, so discovery makes pending records for slots 0 and 1, and slot 1
  // is held by the pending eject.
  Plug(ChangerWith(0xD00, 3, {0x0, 0x0}, {{0, DiscNamed("A")}, {1, DiscNamed("B")}, {2, DiscNamed("C")}}));
  StartDiscovery();
  auto pendingOf = [](UInt64 i_guid) {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    EXPECT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
    std::vector<int> storageElems;
    for (MountList* nodeP = g_pendingMediaListP; nodeP != nullptr; nodeP = nodeP->m_nextP)
      if (nodeP->m_mountDataP->m_changerDataP->m_changerGUID == i_guid)
        storageElems.push_back(nodeP->m_mountDataP->m_storageElem);
    return storageElems;
  };
  ASSERT_TRUE(WaitUntil([&] { return pendingOf(0xD00) == std::vector<int>{0, 1}; }));
  // Waits until exactly one report decision has been recorded before unplugging.
  ASSERT_TRUE(WaitUntil([&] { return m_reporter->Decisions().size() == 1; }));

  // Unplugging while discs are in drives must take every record of the changer off all three
  // lists. The changer thread count reaching 0 shows the teardown finished.
  m_host->FindChanger(0xD00)->Unplug();
  ASSERT_TRUE(WaitUntil([] { return g_changerThreadCount == 0; }, 30));
  {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
    EXPECT_EQ(g_pendingMediaListP, nullptr);
    EXPECT_EQ(g_mountedMediaListP, nullptr);
    EXPECT_EQ(g_ejectListP, nullptr);
    EXPECT_EQ(g_changerListP, nullptr);
    // The pending eject belongs to another changer and is not touched by the unplug.
    EXPECT_EQ(g_pendingEjectDataP, ejectingP);
  }
  // The test clears and disposes of the pending eject itself, because the unplug left it in place.
  SetPendingEject(nullptr);
  ASSERT_TRUE(DisposeMountData(ejectingP));
}

}  // namespace
}  // namespace discwarden::test
