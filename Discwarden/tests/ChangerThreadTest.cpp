// The changer thread's scan for changed slots, its idle steps and its life, against the
// simulated host. Records made by hand (no thread) let a test look at the probe arrays.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "ChangerDriver.h"
#include "ChangerInfoFiles.h"
#include "ClientEventNotifications.h"
#include "DiscoveryFixture.h"
#include "DriverFixture.h"
#include "MountFixture.h"
#include "MountNamespace.h"
#include "OwnLoadMarks.h"
#include "platform/BSD.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/IOObjectRef.h"

namespace discwarden::test {
namespace {

void Append(CFMutableArrayRef i_arrayRef, UInt16 i_storageElem) {
  CFRef<CFNumberRef> numberRef(CreateStorageElemNumber(i_storageElem));
  CFArrayAppendValue(i_arrayRef, numberRef.get());
}

class ChangerThreadTest : public ChangerRecordFixture {
 protected:
  // Runs the idle pass's hand-over of completed mounts, as the changer thread would, until the
  // slot's record has left the pending media list.
  bool HandleUntilTaken(ChangerData* i_changerDataP, int i_storageElem) {
    return WaitUntil([&] {
      EXPECT_TRUE(HandlePendingMountsForChanger(i_changerDataP));
      std::vector<int> pending = StorageElemsIn(g_pendingMediaListP, i_changerDataP);
      return std::find(pending.begin(), pending.end(), i_storageElem) == pending.end();
    });
  }
};

TEST_F(ChangerThreadTest, ScanQueuesChangedSlotsOnceInTheArrayOfTheProbingMode) {
  struct Case {
    const char* name;
    bool passive;
    bool forceActive;
    std::vector<int> alreadyActive, alreadyPassive, maintenance;
    std::vector<int> savedLikeDriver;  // slots whose saved info was brought up to date
    std::vector<int> active, passiveResult;
  } cases[] = {
      {"active probing", false, false, {}, {}, {}, {}, {0, 2, 3}, {}},
      {"passive probing", true, false, {}, {}, {}, {}, {}, {0, 2, 3}},
      {"forced active probe", true, true, {}, {}, {}, {}, {0, 2, 3}, {}},
      {"unchanged slots", false, false, {}, {}, {}, {0, 3}, {2}, {}},
      {"already waiting", false, false, {3}, {0}, {2}, {}, {3}, {0}},
  };
  UInt64 guid = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangerData* changerDataP = MakeRecordWithDiscs(++guid, 5, {0, 2, 3});
    ASSERT_NE(changerDataP, nullptr);
    changerDataP->m_doPassiveMediaProbes = c.passive;
    changerDataP->m_shouldForceActiveProbe = c.forceActive;
    for (int slot : c.alreadyActive) Append(changerDataP->m_storageElemsToActiveProbeArr, slot);
    for (int slot : c.alreadyPassive) Append(changerDataP->m_storageElemsToPassiveProbeArr, slot);
    if (!c.maintenance.empty()) {
      changerDataP->m_maintenanceMountStorageElemArr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (int slot : c.maintenance) Append(changerDataP->m_maintenanceMountStorageElemArr, slot);
    }
    for (int slot : c.savedLikeDriver) ASSERT_TRUE(UpdateMountInfoArr(changerDataP, slot));
    m_capture->Clear();

    EXPECT_TRUE(BuildChangedStorageElemList(changerDataP));
    EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), c.active);
    EXPECT_EQ(Numbers(changerDataP->m_storageElemsToPassiveProbeArr), c.passiveResult);
    EXPECT_FALSE(changerDataP->m_shouldForceActiveProbe);
    EXPECT_EQ(LogLines(), std::vector<std::string>{});
  }
}

TEST_F(ChangerThreadTest, ScanFailsWhenEitherSideHasNoEntryForASlot) {
  struct Case {
    const char* name;
    std::function<void(ChangerThreadTest&, ChangerData*)> damage;
    std::string line;
  } cases[] = {
      {"driver property missing",
       [](ChangerThreadTest& t, ChangerData* c) { t.SetStorageElemInfo(c, nullptr); },
       "BuildChangedStorageElemList: unable to get storage element info property from the changer.\n"},
      {"driver array short",
       [](ChangerThreadTest& t, ChangerData* c) {
         CFRef<CFArrayRef> driverRef(static_cast<CFArrayRef>(
             CopyDriverProperty(c->m_changerRoboticsService, CFSTR(k_storageElemInfoProp))));
         CFRef<CFArrayRef> shortRef(CFArrayCreateCopy(nullptr, driverRef.get()));
         CFRef<CFMutableArrayRef> cutRef(CFArrayCreateMutableCopy(nullptr, 0, shortRef.get()));
         CFArrayRemoveValueAtIndex(cutRef.get(), 2);
         CFArrayRemoveValueAtIndex(cutRef.get(), 2);
         t.SetStorageElemInfo(c, cutRef.get());
       },
       "BuildChangedStorageElemList: unable to get the changer media info dict at index 2.\n"},
      {"saved array short",
       [](ChangerThreadTest&, ChangerData* c) {
         platform::MutexLock lock(g_mediaInfoArrMutex);
         CFArrayRemoveValueAtIndex(c->m_mediaInfoArr, 3);
       },
       "BuildChangedStorageElemList: unable to get the saved media info dict at index 3.\n"},
  };
  UInt64 guid = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangerData* changerDataP = MakeRecordWithDiscs(++guid, 4, {0});
    ASSERT_NE(changerDataP, nullptr);
    c.damage(*this, changerDataP);
    m_capture->Clear();
    EXPECT_FALSE(BuildChangedStorageElemList(changerDataP));
    EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(ChangerThreadTest, EmptySlotIsOneWhoseMediaEntryIsTheBooleanFalse) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0x300, 2, {});
  ASSERT_NE(changerDataP, nullptr);
  auto entry = [](CFTypeRef i_mediaInRef) {
    CFRef<CFMutableDictionaryRef> entryRef(simhost::cf::Dict());
    if (i_mediaInRef) CFDictionarySetValue(entryRef.get(), CFSTR("Media In Storage Element"), i_mediaInRef);
    return entryRef;
  };
  struct Case {
    const char* name;
    CFRef<CFMutableDictionaryRef> entryRef;
    bool isEmpty;
  } cases[] = {
      {"false", entry(kCFBooleanFalse), true},
      {"true", entry(kCFBooleanTrue), false},
      {"missing", entry(nullptr), false},
      {"a string", entry(CFSTR("false")), false},
      {"a number 0", entry(simhost::cf::Int32(0).get()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFRef<CFMutableArrayRef> infoRef(simhost::cf::Array());
    CFArrayAppendValue(infoRef.get(), c.entryRef.get());
    SetStorageElemInfo(changerDataP, infoRef.get());
    bool isEmpty = !c.isEmpty;
    EXPECT_TRUE(CheckForEmptyStorageElem(changerDataP, 0, &isEmpty));
    EXPECT_EQ(isEmpty, c.isEmpty);
  }
  m_capture->Clear();
  bool isEmpty = true;
  EXPECT_FALSE(CheckForEmptyStorageElem(changerDataP, 1, &isEmpty));
  EXPECT_FALSE(isEmpty);
  SetStorageElemInfo(changerDataP, nullptr);
  EXPECT_FALSE(CheckForEmptyStorageElem(changerDataP, 0, &isEmpty));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "CheckForEmptyStorageElem: unable to get the changer media info dict for storage element 1.\n",
                            "CheckForEmptyStorageElem: unable to get storage element info property from the changer.\n",
                        }));
}

TEST_F(ChangerThreadTest, ChangedSlotsAreLookedForOnlyWhenNothingIsPendingAnywhere) {
  struct Case {
    const char* name;
    bool flag;
    bool activeWaiting;
    bool otherChangerPending;
    bool flagAfter;
    std::vector<int> active;
  } cases[] = {
      {"no change reported", false, false, false, false, {}},
      {"probes still waiting", true, true, false, true, {1}},
      {"a disc of another changer pending", true, false, true, true, {}},
      {"all quiet", true, false, false, false, {0, 1}},
  };
  ChangerData* otherP = MakeRecordWithDiscs(0x400, 2, {});
  ASSERT_NE(otherP, nullptr);
  UInt64 guid = 0x400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangerData* changerDataP = MakeRecordWithDiscs(++guid, 3, {0, 1});
    ASSERT_NE(changerDataP, nullptr);
    changerDataP->m_shouldCheckForChangedStorageElems = c.flag;
    if (c.activeWaiting) Append(changerDataP->m_storageElemsToActiveProbeArr, 1);
    MountData* pendingP = nullptr;
    if (c.otherChangerPending) {
      ASSERT_TRUE(CreateMountData(otherP, 0, 0, &pendingP));
      ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(pendingP));
    }
    EXPECT_TRUE(HandleChangedStorageElems(changerDataP));
    EXPECT_EQ(changerDataP->m_shouldCheckForChangedStorageElems != 0, c.flagAfter);
    EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), c.active);
    if (pendingP != nullptr) {
      ASSERT_TRUE(RemoveAllMountDataForChanger(otherP->m_changerGUID));
    }
  }
}

TEST_F(ChangerThreadTest, PassiveProbingRecordsEmptySlotsAndQueuesUnloadedDiscs) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0x500, 5, {0, 2, 3});
  ASSERT_NE(changerDataP, nullptr);
  // Slot 2 is on its way into a drive already, slot 3 is mounted.
  MountData* pendingP = nullptr;
  ASSERT_TRUE(CreateMountData(changerDataP, 2, 0, &pendingP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(pendingP));
  MountData* mountedP = nullptr;
  ASSERT_TRUE(CreateMountData(changerDataP, 3, 0, &mountedP));
  {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
    ASSERT_TRUE(AddMountDataToList(&g_mountedMediaListP, mountedP));
  }
  for (int slot : {0, 1, 2, 3}) Append(changerDataP->m_storageElemsToPassiveProbeArr, slot);
  UInt16 probeCountBefore = changerDataP->m_pendingProbeMountCount;
  m_capture->Clear();

  EXPECT_TRUE(HandlePassiveProbingChanger(changerDataP));
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToPassiveProbeArr), std::vector<int>{});
  EXPECT_EQ(changerDataP->m_pendingProbeMountCount, probeCountBefore + 1);
  {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
    MountList* nodeP = nullptr;
    ASSERT_TRUE(FindChangerAndStorageElemInList(g_pendingMediaListP, changerDataP, 0, &nodeP));
    MountData* probeP = nodeP->m_mountDataP;
    EXPECT_FALSE(probeP->m_isNormalMount);
    EXPECT_TRUE(probeP->m_attemptComplete);
    EXPECT_FALSE(probeP->m_isMounted);
    EXPECT_FALSE(FindChangerAndStorageElemInList(g_pendingMediaListP, changerDataP, 1, &nodeP));
    EXPECT_FALSE(FindChangerAndStorageElemInList(g_pendingMediaListP, changerDataP, 3, &nodeP));
  }
  // The empty slot's saved info is now the driver's.
  CFRef<CFTypeRef> driverRef(CopyDriverProperty(changerDataP->m_changerRoboticsService, CFSTR(k_storageElemInfoProp)));
  {
    platform::MutexLock lock(g_mediaInfoArrMutex);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(changerDataP->m_mediaInfoArr, 1),
                        CFArrayGetValueAtIndex(static_cast<CFArrayRef>(driverRef.get()), 1)));
  }
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

TEST_F(ChangerThreadTest, ProbeMountStartsOnlyWhileDrivesAreLeft) {
  struct Case {
    bool activeWaiting;
    UInt16 probeMounts, requestMounts, drives;
    bool spawn;
  } cases[] = {
      {false, 0, 0, 2, false}, {true, 0, 0, 2, true}, {true, 0, 5, 2, true}, {true, 1, 0, 2, true},
      {true, 1, 1, 2, false},  {true, 2, 0, 2, false}, {true, 1, 0, 1, false}, {true, 0, 0, 0, true},
  };
  ChangerData* changerDataP = MakeRecordWithDiscs(0x600, 2, {});
  ASSERT_NE(changerDataP, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.probeMounts << " probes, " << c.requestMounts << " requests, " << c.drives
                                    << " drives");
    CFArrayRemoveAllValues(changerDataP->m_storageElemsToActiveProbeArr);
    if (c.activeWaiting) Append(changerDataP->m_storageElemsToActiveProbeArr, 0);
    changerDataP->m_pendingProbeMountCount = c.probeMounts;
    changerDataP->m_pendingMountCount = c.requestMounts;
    changerDataP->m_changerDataTransferElemCount = c.drives;
    EXPECT_EQ(ShouldSpawnProbeMount(changerDataP), c.spawn);
  }
  changerDataP->m_pendingProbeMountCount = 0;
  changerDataP->m_pendingMountCount = 0;
}

TEST_F(ChangerThreadTest, ThreadBringsTheChangerToIdleWithItsStoreAndProbeQueue) {
  Plug(ChangerWith(0x700, 4, {0x8}, {{1, DiscNamed("Photos")}}));
  StartDiscovery();
  ASSERT_TRUE(WaitForState(0x700, changerStateIdle));
  for (const char* entry : {"/Info.plist", "/Discs", "/Root", "/Root/.Trashes"})
    EXPECT_TRUE(std::filesystem::exists(ChangerDir(m_root, 0x700) + entry)) << entry;
  ChangerData* changerDataP = Record(0x700);
  EXPECT_EQ(changerDataP->m_changerEmptyStorageElemCount, 3);
  {
    platform::MutexLock lock(g_mediaInfoArrMutex);
    EXPECT_EQ(CFArrayGetCount(changerDataP->m_mediaInfoArr), 4);
  }
  EXPECT_EQ(LogLines(), std::vector<std::string>{"RunChangerThread: starting changer thread.\n"});
}

TEST_F(ChangerThreadTest, PassiveChangerQueuesInsertedDiscAfterTheChangeMessage) {
  WriteFile(ChangerDir(m_root, 0x800) + "/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>changer name</key>\n\t<string>Archive</string>\n"
            "\t<key>do passive media probe</key>\n\t<true/>\n</dict>\n</plist>\n");
  Plug(ChangerWith(0x800, 3, {0x0}));
  StartDiscovery();
  ASSERT_TRUE(WaitForState(0x800, changerStateIdle));
  ChangerData* changerDataP = Record(0x800);
  EXPECT_STREQ(changerDataP->m_changerNameP.load(), "Archive");
  // A passive probe is taken over in the pass that made it and goes to the eject list at once,
  // recorded as an unidentified disc, without ever being loaded.
  auto isRecorded = [&](UInt16 i_slot) { return StorageElemsIn(g_ejectListP, changerDataP) == std::vector<int>{i_slot}; };
  EXPECT_FALSE(WaitUntil([&] { return isRecorded(1); }, 3));

  // Putting the disc in makes the driver report changed storage elements.
  int slot = -1;
  std::string error;
  ASSERT_TRUE(m_host->FindChanger(0x800)->Insert(1, DiscNamed("New"), slot, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return isRecorded(1); }, 10));
  EXPECT_EQ(PartitionNames(MediaInfoFile(changerDataP, 1).get()), std::vector<std::string>{"<< UNIDENTIFIED DISC >>"});
  EXPECT_EQ(changerDataP->m_pendingProbeMountCount, 1);
  EXPECT_EQ(DriveConfiguration(changerDataP), std::vector<int>{-1});

  // The changer goes: its thread takes the waiting record with it.
  m_host->FindChanger(0x800)->Unplug();
  ASSERT_TRUE(WaitUntil([] { return g_changerThreadCount == 0; }, 10));
  ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
  ASSERT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
  EXPECT_EQ(g_pendingMediaListP, nullptr);
  EXPECT_EQ(g_ejectListP, nullptr);
  EXPECT_EQ(g_changerListP, nullptr);
}

// ================================================================ active probing and completed mounts

TEST_F(ChangerThreadTest, ActiveProbingRecordsAnEmptySlotWithoutAMount) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xB00, 3, {1});
  ASSERT_NE(changerDataP, nullptr);
  Append(changerDataP->m_storageElemsToActiveProbeArr, 0);
  m_capture->Clear();
  EXPECT_TRUE(HandleActiveProbingChanger(changerDataP));
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), std::vector<int>{});
  EXPECT_EQ(changerDataP->m_pendingProbeMountCount, 0);
  EXPECT_EQ(changerDataP->m_mountThreadCount, 0u);
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{});
  CFRef<CFDictionaryRef> driverEntryRef = [&] {
    CFRef<CFTypeRef> infoRef(CopyDriverProperty(changerDataP->m_changerRoboticsService, CFSTR(k_storageElemInfoProp)));
    return CFRef<CFDictionaryRef>::Retain(
        static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(infoRef.get()), 0)));
  }();
  {
    platform::MutexLock lock(g_mediaInfoArrMutex);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(changerDataP->m_mediaInfoArr, 0), driverEntryRef.get()));
  }
  EXPECT_EQ(DriveConfiguration(changerDataP), (std::vector<int>{-1, -1}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

TEST_F(ChangerThreadTest, OneActiveProbeStartsPerPassAndNoneWhileProbesAndRequestsTakeEveryDrive) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xB10, 4, {0, 1, 2, 3});
  ASSERT_NE(changerDataP, nullptr);
  for (int slot : {0, 1, 2}) Append(changerDataP->m_storageElemsToActiveProbeArr, slot);
  EXPECT_TRUE(HandleActiveProbingChanger(changerDataP));
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), (std::vector<int>{1, 2}));
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{0});
  // A request mount besides the probe: the two drives are spoken for.
  MountData* requestP = nullptr;
  ASSERT_TRUE(MountMedia(changerDataP, 3, 0, &requestP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(requestP));
  EXPECT_TRUE(HandleActiveProbingChanger(changerDataP));
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), (std::vector<int>{1, 2}));
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), (std::vector<int>{0, 3}));
  EXPECT_EQ(changerDataP->m_pendingProbeMountCount, 1);
  EXPECT_EQ(changerDataP->m_pendingMountCount, 1);
}

TEST_F(ChangerThreadTest, AProbeMountGoesToTheEjectListOnceItsMediaInfoIsSavedARequestMountStaysMounted) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xB20, 3, {0, 1});
  ASSERT_NE(changerDataP, nullptr);
  StartReporting(true);
  Append(changerDataP->m_storageElemsToActiveProbeArr, 0);
  ASSERT_TRUE(HandleActiveProbingChanger(changerDataP));
  MountData* requestP = nullptr;
  ASSERT_TRUE(MountMedia(changerDataP, 1, 0, &requestP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(requestP));
  ASSERT_TRUE(HandleUntilTaken(changerDataP, 0));
  ASSERT_TRUE(HandleUntilTaken(changerDataP, 1));

  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{0});
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{1});
  EXPECT_EQ(changerDataP->m_completedMountDataP, nullptr);
  for (int slot : {0, 1}) {
    SCOPED_TRACE(slot);
    CFRef<CFMutableDictionaryRef> mediaDictRef = MediaInfoFile(changerDataP, slot);
    EXPECT_EQ(PartitionNames(mediaDictRef.get()), std::vector<std::string>{"Disc " + std::to_string(slot)});
    EXPECT_EQ(StringValue(mediaDictRef.get(), "media type"), "DVD-ROM");
  }
  // The request's device carries its device file's name, the name the changer volume shows.
  std::string deviceFileName = Read<std::string>([&] {
    MountList* nodeP = nullptr;
    EXPECT_TRUE(FindMountNodeInList(g_mountedMediaListP, 0xB20, 1, &nodeP));
    const char* nameP = nodeP ? nodeP->m_mountDataP->m_firstDeviceP->m_deviceMountPointNameP : nullptr;
    return std::string(nameP ? nameP : "<none>");
  });
  EXPECT_EQ(deviceFileName, DeviceFileName("Disc 1", 0xB20, 1, 0));
  EXPECT_TRUE(std::filesystem::exists(ChangerDir(m_root, 0xB20) + "/Root/" + deviceFileName));
  EXPECT_EQ(LinesFrom({"HandleCompletedMount", "HandlePendingMountsForChanger", "GetACompletedMountForChanger"}),
            std::vector<std::string>{});
}

// A probe whose record the full store cannot take leaves the slot unrecorded; once the store has
// room the changer scans again by itself and the disc is recorded. Before, the slot stayed
// unrecorded until the changer next reported a change.
TEST_F(ChangerThreadTest, ADiscTheFullStoreCouldNotRecordIsRecordedOnceThereIsRoom) {
  std::string whyNot;
  if (!shelvonx::test::RealMountsPossible(&whyNot)) GTEST_SKIP() << "needs a small tmpfs of its own: " << whyNot;
  // Passive probing records a disc without loading it, so no drive is involved.
  ChangerData* changerDataP = MakeRecordWithDiscs(0xB48, 2, {0});
  ASSERT_NE(changerDataP, nullptr);
  changerDataP->m_doPassiveMediaProbes = true;
  changerDataP->m_shouldCheckForChangedStorageElems = false;
  const std::string discs = ChangerDir(m_root, 0xB48) + "/Discs";
  ASSERT_EQ(::mount("tmpfs", discs.c_str(), "tmpfs", 0, "size=16k,mode=0775"), 0) << strerror(errno);
  struct Unmount {
    std::string m_path;
    ~Unmount() { (void)::umount2(m_path.c_str(), MNT_DETACH); }
  } unmount{discs};
  {
    std::ofstream filler(discs + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler << block) {
    }
  }
  // A probe's record, taken and then disposed of as the eject manager does.
  auto probe = [&] {
    ASSERT_EQ(Numbers(changerDataP->m_storageElemsToPassiveProbeArr), std::vector<int>{0});
    ASSERT_TRUE(HandlePassiveProbingChanger(changerDataP));
    ASSERT_TRUE(HandleUntilTaken(changerDataP, 0));
    MountData* recordP = nullptr;
    {
      ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
      ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
      MountList* nodeP = nullptr;
      ASSERT_TRUE(FindMountNodeInList(g_ejectListP, 0xB48, 0, &nodeP));
      recordP = nodeP->m_mountDataP;
      ASSERT_TRUE(RemoveMountDataFromList(&g_ejectListP, recordP));
    }
    DisposeMountData(recordP);
  };
  m_capture->Clear();
  Append(changerDataP->m_storageElemsToPassiveProbeArr, 0);
  probe();
  FSRef fileRef;
  EXPECT_FALSE(GetFSRefForMediaFile(&changerDataP->m_changerMediaDir, 0, &fileRef));
  EXPECT_EQ(LinesFrom({"HandleCompletedMount"}),
            (std::vector<std::string>{"HandleCompletedMount: unable to gather info for mount.\n",
                                      "HandleCompletedMount: the store has no room for the record of the disc in "
                                      "storage element 0; it is made once there is room.\n"}));

  // Still full: no scan.
  ASSERT_TRUE(HandleChangedStorageElems(changerDataP));
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToPassiveProbeArr), std::vector<int>{});

  ASSERT_TRUE(std::filesystem::remove(discs + "/filler"));
  m_capture->Clear();
  ASSERT_TRUE(HandleChangedStorageElems(changerDataP));
  EXPECT_EQ(LinesFrom({"HandleChangedStorageElems"}),
            std::vector<std::string>{"HandleChangedStorageElems: the store has room again; scanning for the discs "
                                     "whose records could not be made.\n"});
  probe();
  EXPECT_EQ(PartitionNames(MediaInfoFile(changerDataP, 0).get()), std::vector<std::string>{"<< UNIDENTIFIED DISC >>"});
}

TEST_F(ChangerThreadTest, AMountWhoseDiscNeverComesIsForceEjectedAndRecordedAsUnidentified) {
  simhost::ChangerSpec spec = ChangerWith(0xB30, 2, {0x0}, {{0, DiscNamed("Lost")}});
  SetKnob(spec.discs[0].knobs, "never-online", kCFBooleanTrue);
  ChangerData* changerDataP = MakeRecord(std::move(spec));
  ASSERT_NE(changerDataP, nullptr);
  StartReporting(true);
  Append(changerDataP->m_storageElemsToActiveProbeArr, 0);
  // Before the request, so that a slow poll can only make the measured wait longer; the
  // request's time is kept in whole seconds.
  double requestedBy = platform::clock::Now();
  ASSERT_TRUE(HandleActiveProbingChanger(changerDataP));
  ASSERT_TRUE(WaitUntil([&] { return IsInDrive(changerDataP, 0); }));
  ASSERT_TRUE(HandleUntilTaken(changerDataP, 0));
  EXPECT_GE(platform::clock::Now() - requestedBy, k_mountWaitTimeOut - 1);
  EXPECT_EQ(LinesFrom({"HandleCompletedMount"}),
            std::vector<std::string>{"HandleCompletedMount: disc in storage element 0 timed out; force ejecting.\n"});
  EXPECT_TRUE(WaitUntil([&] { return !IsInDrive(changerDataP, 0); }));
  CFRef<CFMutableDictionaryRef> mediaDictRef = MediaInfoFile(changerDataP, 0);
  EXPECT_EQ(PartitionNames(mediaDictRef.get()), std::vector<std::string>{"<< UNIDENTIFIED DISC >>"});
  EXPECT_EQ(StringValue(mediaDictRef.get(), "media type"), "UNKNOWN");
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{0});
}

// Disk Arbitration held by another disk's utility never announces a probed disc that the driver
// did publish: the time-out is Disk Arbitration's, not the disc's, and the disc is probed again,
// a bounded number of times.
TEST_F(ChangerThreadTest, AProbeThatTimedOutInDiskArbitrationsQueueIsRetriedBeforeTheDiscIsUnidentified) {
  struct Case {
    const char* name;
    int heldDiscs;
    std::vector<std::string> partitions;
    std::string mediaType;
  } cases[] = {
      {"announced on the retry", 1, {"Disc 0"}, "DVD-ROM"},
      {"never announced", 1 + k_maxQueuedProbeRetries, {"<< UNIDENTIFIED DISC >>"}, "UNKNOWN"},
  };
  UInt64 guid = 0xB40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangerData* changerDataP = MakeRecordWithDiscs(++guid, 2, {0});
    ASSERT_NE(changerDataP, nullptr);
    if (!m_reporter) StartReporting(true);
    m_reporter->HoldDiskArbitration(c.heldDiscs);
    m_capture->Clear();
    Append(changerDataP->m_storageElemsToActiveProbeArr, 0);
    std::vector<std::string> expected;
    for (int attempt = 0; attempt < c.heldDiscs + 1 && attempt <= k_maxQueuedProbeRetries; ++attempt) {
      SCOPED_TRACE(attempt);
      ASSERT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), std::vector<int>{0});
      ASSERT_TRUE(HandleActiveProbingChanger(changerDataP));
      ASSERT_TRUE(WaitUntil([&] { return IsInDrive(changerDataP, 0); }));
      ASSERT_TRUE(HandleUntilTaken(changerDataP, 0));
      if (attempt < c.heldDiscs && attempt < k_maxQueuedProbeRetries) {
        expected.push_back("HandleCompletedMount: disc in storage element 0 was never announced by Disk Arbitration; "
                           "probing it again (" + std::to_string(attempt + 1) + " of 2).\n");
        // Back in its slot, unrecorded.
        EXPECT_TRUE(WaitUntil([&] { return !IsInDrive(changerDataP, 0); }));
        FSRef fileRef;
        EXPECT_FALSE(GetFSRefForMediaFile(&changerDataP->m_changerMediaDir, 0, &fileRef));
      } else if (c.heldDiscs > k_maxQueuedProbeRetries) {
        expected.push_back("HandleCompletedMount: disc in storage element 0 timed out; force ejecting.\n");
      }
    }
    EXPECT_EQ(LinesFrom({"HandleCompletedMount"}), expected);
    EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), std::vector<int>{});
    CFRef<CFMutableDictionaryRef> mediaDictRef = MediaInfoFile(changerDataP, 0);
    EXPECT_EQ(PartitionNames(mediaDictRef.get()), c.partitions);
    EXPECT_EQ(StringValue(mediaDictRef.get(), "media type"), c.mediaType);
    EXPECT_TRUE(changerDataP->m_queuedProbeRetries.empty());
  }
}

// A disc in a drive that no record knows of was left there by a killed run: it goes back before
// the changer probes (else its probe would wait for an arrival that never comes and record it as
// unidentified). A disc a record knows of stays.
TEST_F(ChangerThreadTest, DiscsLeftInTheDrivesByAnEarlierRunGoBackAndKnownOnesStay) {
  ChangerData* changerDataP =
      MakeRecord(ChangerWith(0xB38, 3, {0x0, 0x0}, {{0, DiscNamed("Left")}, {2, DiscNamed("Known")}}));
  ASSERT_NE(changerDataP, nullptr);
  LoadIntoDrive(changerDataP, 0);
  LoadIntoDrive(changerDataP, 2);
  MountData* knownP = nullptr;
  ASSERT_TRUE(CreateMountData(changerDataP, 2, 0, &knownP));
  List(&g_mountedMediaListP, knownP);

  ASSERT_TRUE(ReturnStrandedMedia(changerDataP));
  EXPECT_EQ(DriveConfiguration(changerDataP), (std::vector<int>{-1, 2}));
  EXPECT_EQ(LinesFrom({"ReturnStrandedMedia"}),
            std::vector<std::string>{
                "ReturnStrandedMedia: the disc of storage element 0 was left in a drive by an earlier run; returning it.\n"});
  // Nothing more to return.
  ASSERT_TRUE(ReturnStrandedMedia(changerDataP));
  EXPECT_EQ(LinesFrom({"ReturnStrandedMedia"}).size(), 1u);
}

// A disc mounted when the daemon starts stays mounted and in its drive, with a record made for
// it: the changer volume's (its overlay still there) goes back once idle like any other, one a
// user has on the desktop stays there. Only a disc the earlier run loaded for itself (its probe
// mount, or Disk Arbitration's after the kill) goes back at once. Before, every bare mount was
// taken for a probe and forced out.
TEST_F(ChangerThreadTest, DiscsLeftMountedByAnEarlierRunAreKeptAndRecordedUnlessItsProbeMountedThem) {
  const UInt64 k_guidLeft = 0xB39;
  ChangerData* changerDataP =
      MakeRecord(ChangerWith(k_guidLeft, 5, {0x0, 0x0, 0x0, 0x0},
                             {{0, DiscNamed("Loose")}, {1, DiscNamed("Desk")}, {2, DiscNamed("Probed")},
                              {3, DiscNamed("Served")}}));
  ASSERT_NE(changerDataP, nullptr);
  auto wholeDiskOf = [&](int i_storageElem) { return WholeDiskOf(k_guidLeft, i_storageElem); };
  struct Case {
    const char* name;
    UInt16 storageElem;
    const char* mountPoint;  // null: not mounted
    bool hasOverlay;
    bool isOwnLoad;  // the earlier run loaded it for itself
    bool staysInDrive;
    bool isDesktop;
  } k_cases[] = {
      {"not mounted", 0, nullptr, false, false, false, false},
      {"mounted on the desktop", 1, "/Volumes/Desk", false, false, true, true},
      {"loaded and mounted for the earlier run", 2, "/Volumes/Probed", false, true, false, false},
      {"mounted for the changer volume", 3, "/Volumes/Served", true, false, true, false},
  };
  std::vector<std::string> expectedLog;
  for (const Case& c : k_cases) {
    LoadIntoDrive(changerDataP, c.storageElem);
    if (!c.staysInDrive) {
      expectedLog.push_back("ReturnStrandedMedia: the disc of storage element " + std::to_string(c.storageElem) +
                            " was left in a drive by an earlier run; returning it.\n");
      if (c.mountPoint == nullptr) continue;
    }
    std::string whole;
    ASSERT_TRUE(WaitUntil([&] { return !(whole = wholeDiskOf(c.storageElem)).empty(); }));
    std::filesystem::create_directories(m_root + c.mountPoint);
    ASSERT_EQ(m_host->kernel().Mount({c.mountPoint, "/dev/" + whole, "hfs", bsd::MNT_RDONLY}), 0);
    if (c.isOwnLoad) {
      ASSERT_TRUE(MarkOwnLoad(k_guidLeft, c.storageElem));
    }
    if (!c.staysInDrive) continue;
    if (c.hasOverlay) {
      // As the earlier run mounted it over the partition, its kernel extension loaded.
      std::filesystem::create_directories(m_root + "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext");
      std::string error;
      ASSERT_TRUE(m_host->kernel().LoadExtension("/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext", error))
          << error;
      TavrinChangerOverlayFileSystem_args overlayArgs;
      overlayArgs.mount_point = const_cast<char*>(c.mountPoint);
      ASSERT_EQ(bsd::mount("TCOverlayFS", c.mountPoint, 0, &overlayArgs), 0);
    }
    expectedLog.push_back("ReturnStrandedMedia: the disc of storage element " + std::to_string(c.storageElem) +
                          " was left mounted in a drive by an earlier run; keeping it.\n");
  }

  ASSERT_TRUE(ReturnStrandedMedia(changerDataP));
  EXPECT_EQ(LinesFrom({"ReturnStrandedMedia"}), expectedLog);
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsInDrive(changerDataP, c.storageElem), c.staysInDrive);
    bool isListed = Read<bool>([&] {
      MountList* nodeP = nullptr;
      return FindMountNodeInList(g_mountedMediaListP, k_guidLeft, c.storageElem, &nodeP);
    });
    EXPECT_EQ(isListed, c.staysInDrive);
    if (!isListed) continue;
    Read<bool>([&] {
      MountList* nodeP = nullptr;
      EXPECT_TRUE(FindMountNodeInList(g_mountedMediaListP, k_guidLeft, c.storageElem, &nodeP));
      const MountData* mountDataP = nodeP->m_mountDataP;
      EXPECT_EQ(mountDataP->m_mountOnDesktop, c.isDesktop);
      EXPECT_TRUE(mountDataP->m_isMounted);
      // A desktop disc never expires; the changer volume's goes once idle.
      EXPECT_EQ(mountDataP->m_lastAccessTime != 0, !c.isDesktop);
      EXPECT_STREQ(mountDataP->m_wholeDeviceIdP, wholeDiskOf(c.storageElem).c_str());
      const DeviceData* deviceDataP = mountDataP->m_firstDeviceP;
      EXPECT_NE(deviceDataP, nullptr);
      if (deviceDataP == nullptr) return true;
      EXPECT_EQ(deviceDataP->m_nextP, nullptr);
      EXPECT_EQ(deviceDataP->m_device, 0);
      EXPECT_STREQ(deviceDataP->m_deviceIdP, wholeDiskOf(c.storageElem).c_str());
      EXPECT_STREQ(deviceDataP->m_deviceNameP, c.mountPoint + strlen("/Volumes/"));
      EXPECT_STREQ(deviceDataP->m_deviceFullMountPointP, c.mountPoint);
      EXPECT_TRUE(deviceDataP->m_mountSucceeded);
      EXPECT_EQ(deviceDataP->m_overlayMountSucceeded, c.hasOverlay);
      EXPECT_FALSE(deviceDataP->m_writable) << "mounted read-only";
      return true;
    });
  }
  // Recorded now: a second pass leaves everything as it is.
  ASSERT_TRUE(ReturnStrandedMedia(changerDataP));
  EXPECT_EQ(LinesFrom({"ReturnStrandedMedia"}), expectedLog);
  EXPECT_EQ(DriveConfiguration(changerDataP), (std::vector<int>{-1, 1, -1, 3}));
  EXPECT_FALSE(IsMarkedOwnLoad(k_guidLeft, 2)) << "the mark has served";
}

TEST_F(ChangerThreadTest, AFailedRequestMountGoesToTheEjectListInsteadOfNowhere) {
  simhost::ChangerSpec spec = ChangerWith(0xB40, 2, {0x0}, {{1, DiscNamed("Refused")}});
  SetKnob(spec.knobs, "refuse-requests", simhost::cf::Str("Storage Element Mount Request").get());
  ChangerData* changerDataP = MakeRecord(std::move(spec));
  ASSERT_NE(changerDataP, nullptr);
  MountData* requestP = nullptr;
  ASSERT_TRUE(MountMedia(changerDataP, 1, 0, &requestP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(requestP));
  ASSERT_TRUE(HandleUntilTaken(changerDataP, 1));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1});
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{});
  EXPECT_EQ(PartitionNames(MediaInfoFile(changerDataP, 1).get()), std::vector<std::string>{"<< UNIDENTIFIED DISC >>"});
}

// A format whose disc never mounts must still end the client's poll of the format status.
TEST_F(ChangerThreadTest, AFormatMountThatNeverMountsFailsTheFormat) {
  struct Case {
    const char* name;
    const char* knob;  // on the disc, or on the changer when it starts with "refuse"
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the disc never comes", "never-online",
       {"HandleCompletedMount: disc in storage element 1 timed out; force ejecting.\n",
        "HandleCompletedMount: the disc in storage element 1 was not formatted.\n"}},
      {"the changer refuses the load", "refuse-requests",
       {"HandleCompletedMount: the disc in storage element 1 was not formatted.\n"}},
  };
  UInt64 guid = 0xB44;
  StartReporting(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simhost::ChangerSpec spec = ChangerWith(++guid, 2, {0x0}, {{1, DiscNamed("Blank")}});
    if (std::string(c.knob) == "never-online") SetKnob(spec.discs[1].knobs, c.knob, kCFBooleanTrue);
    else SetKnob(spec.knobs, c.knob, simhost::cf::Str("Storage Element Mount Request").get());
    ChangerData* changerDataP = MakeRecord(std::move(spec));
    ASSERT_NE(changerDataP, nullptr);
    MountData* formatP = nullptr;
    ASSERT_TRUE(MountMedia(changerDataP, 1, k_formatMountFlag, &formatP));
    formatP->m_formatDiscNameP = strdup("Fresh");
    ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(formatP));
    g_diskFormatStatus = k_formatStatusRunning;
    m_capture->Clear();
    ASSERT_TRUE(HandleUntilTaken(changerDataP, 1));
    EXPECT_EQ(g_diskFormatStatus.load(), k_formatStatusFailed);
    EXPECT_EQ(LinesFrom({"HandleCompletedMount"}), c.lines) << ::testing::PrintToString(LogLines());
    EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1});
  }
}

TEST_F(ChangerThreadTest, PassiveProbingRecordsTheDiscAsUnidentifiedWithoutLoadingIt) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xB50, 3, {2});
  ASSERT_NE(changerDataP, nullptr);
  Append(changerDataP->m_storageElemsToPassiveProbeArr, 2);
  ASSERT_TRUE(HandlePassiveProbingChanger(changerDataP));
  m_capture->Clear();
  ASSERT_TRUE(HandlePendingMountsForChanger(changerDataP));
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{});
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{2});
  EXPECT_EQ(PartitionNames(MediaInfoFile(changerDataP, 2).get()), std::vector<std::string>{"<< UNIDENTIFIED DISC >>"});
  EXPECT_EQ(changerDataP->m_mountThreadCount, 0u);
  EXPECT_EQ(DriveConfiguration(changerDataP), (std::vector<int>{-1, -1}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

TEST_F(ChangerThreadTest, AnIdentifyRequestMakesTheNextScanProbeActivelyDespitePassiveProbing) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xB60, 4, {0, 2});
  ASSERT_NE(changerDataP, nullptr);
  changerDataP->m_doPassiveMediaProbes = true;
  // What the identify command sets.
  changerDataP->m_shouldForceActiveProbe = true;
  changerDataP->m_shouldCheckForChangedStorageElems = true;
  EXPECT_TRUE(HandleIdleChanger(changerDataP));
  EXPECT_FALSE(changerDataP->m_shouldForceActiveProbe);
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToPassiveProbeArr), std::vector<int>{});
  // The changed slots are the full ones (an empty slot's saved info is the driver's already);
  // slot 0 was taken by this pass's probe, slot 2 waits for the next.
  EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), std::vector<int>{2});
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{0});
  EXPECT_TRUE(WaitUntil([&] { return IsInDrive(changerDataP, 0); }));
}

// The pause after a failed initialisation step, measured on a manual clock between two
// attempts: the thread cannot come back before the pause is over, and comes back when it is.
TEST_F(ChangerThreadTest, AFailedInitialisationStepIsRetriedAfterItsPause) {
  struct Case {
    const char* name;
    const char* knob;          // null: the changer's info file is a folder
    const char* properties;
    std::string line;          // one per attempt
    double pause;
  } cases[] = {
      {"counts", "omit-properties", "Number Of Storage Elements",
       "PrecacheChangerInfo: unable to get count of storage elements.\n", 5},
      {"services", "duplicate-block-switch", nullptr,
       "LookForChangerBlockSwitchService: two block switch services with identical GUIDs were found!\n", 5},
      {"one-time initialisation", "refuse-reset", nullptr,
       "InitializeChanger: unable to do one-time initialization (err = E00002BC).\n", 5},
      {"data files", nullptr, nullptr, "LocateChangerInfoFiles: unable to read in persistant changer data.\n", 10},
  };
  UInt64 guid = 0xA00;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    simhost::ChangerSpec spec = ChangerWith(++guid, 2, {0x0});
    if (c.knob != nullptr)
      SetKnob(spec.knobs, c.knob, c.properties ? CFTypeRef(simhost::cf::Str(c.properties).get()) : kCFBooleanTrue);
    else
      std::filesystem::create_directories(ChangerDir(m_root, guid) + "/Info.plist");
    Plug(std::move(spec));
    StartDiscovery();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(c.line) >= 1; })) << ::testing::PrintToString(LogLines());

    // From here time moves only in quarter seconds, the thread's own sleeping step; after each
    // one the thread has a moment to log its next attempt before time moves on.
    platform::clock::UseManual(platform::clock::Now());
    auto nextAttemptAt = [&] {
      size_t attempts = CountOf(c.line);
      for (int step = 0; step < 4 * 30; ++step) {
        platform::clock::Advance(0.25);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
        while (std::chrono::steady_clock::now() < until)
          if (CountOf(c.line) > attempts) return platform::clock::Now();
          else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return -1.0;
    };
    double firstAt = nextAttemptAt();
    double secondAt = nextAttemptAt();
    platform::clock::UseScaled(50);
    ASSERT_GT(firstAt, 0);
    ASSERT_GT(secondAt, 0);
    // A loaded machine may see an attempt a step or two late, either one: the window still
    // tells a 5 s pause from a 10 s one.
    EXPECT_GT(secondAt - firstAt, c.pause - 0.6);
    EXPECT_LT(secondAt - firstAt, c.pause + 1);
  }
}

// Work handed to an idle changer thread is done at once, by the same pass that the end of its
// second would have run: the same steps and the same lines. The clock is manual: the woken pass
// comes with the clock standing still, the other only once the second is out.
TEST_F(ChangerThreadTest, AWokenIdlePassDoesWhatItsOneSecondPassDoes) {
  const std::vector<std::string> k_passLines = {
      "HandleChangedStorageElems: the store has room again; scanning for the discs whose records could not be "
      "made.\n"};
  // Waits in real time: on the manual clock only the thread under test can make it happen.
  auto soon = [&](const std::function<bool()>& i_done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!i_done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return i_done();
  };
  struct Case {
    const char* name;
    bool isSignalled;  // else the second runs out
  } cases[] = {{"woken", true}, {"one-second pass", false}};
  UInt64 guid = 0xC00;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Plug(ChangerWith(++guid, 3, {0x0}));
    StartDiscovery();
    ASSERT_TRUE(WaitForState(guid, changerStateIdle));
    ChangerData* changerDataP = Record(guid);
    ASSERT_NE(changerDataP, nullptr);
    platform::clock::UseManual(platform::clock::Now());
    double startedAt = platform::clock::Now();
    m_capture->Clear();
    // Slot 1's record could not be made; the store has room: the next pass scans again.
    changerDataP->m_unsavedMediaInfoStorageElem = 2;
    auto isPassDone = [&] { return changerDataP->m_unsavedMediaInfoStorageElem == 0 && CountOf(k_passLines[0]) == 1; };
    if (c.isSignalled) {
      SignalWork(&changerDataP->m_workSignal);
      EXPECT_TRUE(soon(isPassDone));
      EXPECT_EQ(platform::clock::Now(), startedAt);
    } else {
      // The thread keeps waiting while the clock stands still...
      ASSERT_TRUE(platform::clock::AwaitManualPolls(8));
      EXPECT_FALSE(isPassDone());
      // ...and runs its pass once its second is out.
      platform::clock::Advance(k_idlePassSeconds);
      EXPECT_TRUE(soon(isPassDone));
    }
    ASSERT_TRUE(soon([&] { return !changerDataP->m_shouldCheckForChangedStorageElems; }));
    EXPECT_EQ(LogLines(), k_passLines);
    EXPECT_EQ(Numbers(changerDataP->m_storageElemsToActiveProbeArr), std::vector<int>{});
    EXPECT_EQ(changerDataP->m_changerEmptyStorageElemCount, 3);
    platform::clock::UseScaled(50);
  }
}

TEST_F(ChangerThreadTest, AnUnpluggedChangerLeavesDuringItsRetryPause) {
  simhost::ChangerSpec spec = ChangerWith(0x900, 2, {0x0});
  SetKnob(spec.knobs, "duplicate-block-switch", kCFBooleanTrue);
  Plug(std::move(spec));
  StartDiscovery();
  ASSERT_TRUE(WaitUntil(
      [&] { return CountOf("LookForChangerBlockSwitchService: two block switch services with identical GUIDs were found!\n") == 1; }));
  double unpluggedAt = platform::clock::Now();
  m_host->FindChanger(0x900)->Unplug();
  ASSERT_TRUE(WaitUntil([] { return g_changerThreadCount == 0; }, 10));
  // Well inside the five-second pause.
  EXPECT_LT(platform::clock::Now() - unpluggedAt, 2.0);
  EXPECT_EQ(Record(0x900), nullptr);
}

class ChangerThreadConcurrency : public ChangerThreadTest {};

// The mount-changer command drops the maintenance list (under the list lock) while the changer
// thread scans: the scan reads the list under that lock too, never a freed one.
TEST_F(ChangerThreadConcurrency, ScanWhileTheMaintenanceListIsDropped) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xA00, 6, {0, 2, 3, 5});
  ASSERT_NE(changerDataP, nullptr);
  std::atomic<bool> done{false};
  std::thread command([&] {
    while (!done) {
      {
        platform::WriteLock lock(g_listRWLock);
        CFMutableArrayRef maintenanceArr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        Append(maintenanceArr, 2);
        changerDataP->m_maintenanceMountStorageElemArr = maintenanceArr;
      }
      platform::WriteLock lock(g_listRWLock);
      CFRelease(changerDataP->m_maintenanceMountStorageElemArr);
      changerDataP->m_maintenanceMountStorageElemArr = nullptr;
    }
  });
  int scans = 0;
  for (; scans < 300; ++scans) {
    CFArrayRemoveAllValues(changerDataP->m_storageElemsToActiveProbeArr);
    if (!BuildChangedStorageElemList(changerDataP)) break;
    std::vector<int> active = Numbers(changerDataP->m_storageElemsToActiveProbeArr);
    // Slot 2 is left out exactly while it is under a maintenance mount.
    if (active != std::vector<int>{0, 2, 3, 5} && active != std::vector<int>{0, 3, 5}) break;
  }
  done = true;
  command.join();
  EXPECT_EQ(scans, 300);
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace discwarden::test
