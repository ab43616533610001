/*
 * Tests the global changer registry, a doubly linked list of ChangerData records headed by
 * g_changerListP. It covers adding and removing records, lookups by GUID, mount path and device
 * id, the list of idle changer GUIDs, renames and option changes saved to the changer's
 * Info.plist, and the pacing of file-system mounts. The ChangerRegistry fixture keeps every record
 * it lists alive in m_owned and unlinks the listed ones before the store fixture is torn down.
 * Later groups run the same calls from three threads at once, and build records from a simulated
 * driver's robotics service. Log output is checked line by line through platform::log::Capture.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "ChangerData.h"
#include "DriverFixture.h"
#include "StoreFixture.h"
#include "platform/Clock.h"

namespace {

using discwarden::test::ChangerPtr;
using discwarden::test::ReadFile;
using discwarden::test::StoreFixture;
using discwarden::test::ChangerDir;

// Fixture that starts each test with an empty registry and tears down whatever records the test
// left linked.
class ChangerRegistry : public StoreFixture {
 protected:
  // Mount lists must be started before any record is listed, and g_changerListP is cleared so
  // records from an earlier test are never seen.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(StartMountLists());
    g_changerListP = nullptr;
  }
  // Records are unlinked before m_owned frees them, so the global list never points at freed
  // memory once a test ends, and the store fixture goes last.
  void TearDown() override {
    // A test may have taken some out already.
    for (ChangerData* changerDataP : m_listed) (void)RemoveChangerDataFromList(changerDataP);
    m_listed.clear();
    m_owned.clear();
    StoreFixture::TearDown();
  }
  // Takes ownership of the record and then links it. If linking fails, the test is marked failed,
  // but the record stays owned and tracked until TearDown.
  ChangerData* List(ChangerPtr i_changerP) {
    ChangerData* changerDataP = i_changerP.get();
    m_owned.push_back(std::move(i_changerP));
    EXPECT_TRUE(AddChangerDataToList(changerDataP));
    m_listed.push_back(changerDataP);
    return changerDataP;
  }
  // Walks m_nextP from the head, so the GUIDs come back in list order, newest first.
  static std::vector<UInt64> Listed() {
    std::vector<UInt64> guids;
    for (ChangerData* changerDataP = g_changerListP; changerDataP != nullptr; changerDataP = changerDataP->m_nextP)
      guids.push_back(changerDataP->m_changerGUID);
    return guids;
  }

  // m_owned keeps every record alive for the whole test. m_listed holds the records that TearDown
  // still has to unlink.
  std::vector<ChangerPtr> m_owned;
  std::vector<ChangerData*> m_listed;
};

// New records go to the head, so listing 0x2A, 0x2B and 0x2C reads back in the reverse order. A
// second record with a listed GUID is refused with one log line and leaves the list unchanged.
// Removing a record clears its own links. Removing it a second time fails and logs.
TEST_F(ChangerRegistry, NewestFirstAndOneRecordPerGUID) {
  ChangerData* firstP = List(MakeChanger(0x2A));
  ChangerData* secondP = List(MakeChanger(0x2B));
  List(MakeChanger(0x2C));
  EXPECT_EQ(Listed(), (std::vector<UInt64>{0x2C, 0x2B, 0x2A}));

  // duplicateP is never linked, so its ChangerPtr frees it when the test ends.
  ChangerPtr duplicateP = MakeChanger(0x2B);
  platform::log::Capture capture;
  EXPECT_FALSE(AddChangerDataToList(duplicateP.get()));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"AddChangerDataToList: changer is already in the list!"});
  EXPECT_EQ(Listed(), (std::vector<UInt64>{0x2C, 0x2B, 0x2A}));

  // Removing the middle record joins its neighbours, so 0x2C is followed directly by 0x2A.
  ASSERT_TRUE(RemoveChangerDataFromList(secondP));
  EXPECT_EQ(secondP->m_nextP, nullptr);
  EXPECT_EQ(secondP->m_prevP, nullptr);
  EXPECT_EQ(Listed(), (std::vector<UInt64>{0x2C, 0x2A}));
  ASSERT_TRUE(RemoveChangerDataFromList(firstP));
  EXPECT_EQ(Listed(), (std::vector<UInt64>{0x2C}));
  capture.Clear();
  EXPECT_FALSE(RemoveChangerDataFromList(firstP));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"RemoveChangerDataFromList: changer is not in the list!"});
  // Both removed records leave m_listed so that TearDown does not try to unlink them again.
  std::erase(m_listed, firstP);
  std::erase(m_listed, secondP);
}

// Each lookup returns true only when it finds a record. Device ids are compared with case, and
// mount paths are compared whole. The two paths differ only by a trailing " 1", so a prefix match
// would return the wrong record.
TEST_F(ChangerRegistry, Lookups) {
  ChangerData* aP = List(MakeChanger(0x2A));
  ChangerData* bP = List(MakeChanger(0x2B));
  ASSERT_TRUE(ReplaceChangerString(aP, aP->m_changerMountPathP, "/Volumes/Jukebox"));
  ASSERT_TRUE(ReplaceChangerString(bP, bP->m_changerMountPathP, "/Volumes/Jukebox 1"));
  ASSERT_TRUE(ReplaceChangerString(bP, bP->m_deviceIdP, "disk7"));
  struct Case {
    const char* what;
    std::function<bool(ChangerData**)> lookup;
    ChangerData* found;
  } cases[] = {
      {"GUID", [](ChangerData** o) { return GetChangerDataForGUID(0x2B, o); }, bP},
      {"unknown GUID", [](ChangerData** o) { return GetChangerDataForGUID(0x2D, o); }, nullptr},
      {"lock-free GUID", [](ChangerData** o) { return GetChangerData(0x2A, o); }, aP},
      {"mount path", [](ChangerData** o) { return GetChangerDataForMountPath("/Volumes/Jukebox", o); }, aP},
      {"mount path is compared whole", [](ChangerData** o) { return GetChangerDataForMountPath("/Volumes/Juke", o); },
       nullptr},
      {"device", [](ChangerData** o) { return GetChangerDataForDeviceId("disk7", o); }, bP},
      {"device differs in case", [](ChangerData** o) { return GetChangerDataForDeviceId("DISK7", o); }, nullptr},
  };
  for (const auto& c : cases) {
    platform::log::Capture capture;
    // The output starts at the non-null value 1. This proves that a failed lookup writes nullptr
    // rather than leaving the output as it was.
    ChangerData* foundP = reinterpret_cast<ChangerData*>(1);
    EXPECT_EQ(c.lookup(&foundP), c.found != nullptr) << c.what;
    EXPECT_EQ(foundP, c.found) << c.what;
    EXPECT_TRUE(capture.Lines().empty()) << c.what << ": nothing found is not an error";
  }
  // Fresh records do not count as unmounted. Only after both GUIDs are marked does the check pass.
  EXPECT_FALSE(AssertAllChangersUnmounted());
  ASSERT_TRUE(MarkChangerAsUnmounted(0x2A));
  ASSERT_TRUE(MarkChangerAsUnmounted(0x2B));
  EXPECT_TRUE(AssertAllChangersUnmounted());
  platform::log::Capture capture;
  // An unknown GUID fails and logs it zero-padded to 16 hex digits, here in lower case.
  EXPECT_FALSE(MarkChangerAsUnmounted(0xABC));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                 "MarkChangerAsUnmounted: unable to get changer data for GUID 0000000000000abc.\n"});
}

// Four records, 0x21 to 0x24, are listed, and 0x23 is left mounting. The GUID list follows list
// order and skips any record that is not idle, so max 10 gives 0x24, 0x22, 0x21. Max 2 stops after
// two. Max 0 still succeeds with no entries.
TEST_F(ChangerRegistry, GUIDListHoldsIdleChangersOnly) {
  for (UInt64 guid : {0x21, 0x22, 0x23, 0x24}) {
    ChangerData* changerDataP = List(MakeChanger(guid));
    changerDataP->m_changerState = guid == 0x23 ? changerStateMountingFileSystem : changerStateIdle;
  }
  struct Case {
    UInt32 max;
    std::vector<UInt64> guids;
  } cases[] = {{10, {0x24, 0x22, 0x21}}, {2, {0x24, 0x22}}, {0, {}}};
  for (const auto& c : cases) {
    // The buffer is filled with 0xFFFF and the count with 99, so an unwritten count or extra
    // entries would show. The vector is cut to the reported count before comparing.
    std::vector<UInt64> guids(10, 0xFFFF);
    UInt32 count = 99;
    ASSERT_TRUE(GetChangerGUIDList(c.max, guids.data(), &count));
    guids.resize(count);
    EXPECT_EQ(guids, c.guids) << c.max;
  }
}

// RenameChanger stores the name in m_newChangerNameP and leaves m_changerNameP alone. The options
// are kept as 1 or 0. Info.plist then holds the new name and both option keys, one after the other
// in this order.
TEST_F(ChangerRegistry, RenameAndOptionsAreSaved) {
  ChangerData* changerDataP = List(MakeLocatedChanger(0x2A));
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerNameP, "Brennix D40"));
  ASSERT_TRUE(RenameChanger(0x2A, "Archive"));
  ASSERT_TRUE(SetChangerOptions(0x2A, true, false));
  EXPECT_STREQ(changerDataP->m_newChangerNameP.load(), "Archive");
  EXPECT_STREQ(changerDataP->m_changerNameP.load(), "Brennix D40");
  EXPECT_EQ(changerDataP->m_dontAutoMountFileSystem.load(), 1u);
  EXPECT_EQ(changerDataP->m_doPassiveMediaProbes.load(), 0u);
  std::string info = ReadFile(ChangerDir(m_root, 0x2A) + "/Info.plist");
  EXPECT_NE(info.find("<key>changer name</key>\n\t<string>Archive</string>\n"
                      "\t<key>do not automount changer</key>\n\t<true/>\n"
                      "\t<key>do passive media probe</key>\n\t<false/>\n"),
            std::string::npos)
      << info;

  platform::log::Capture capture;
  // Both calls fail for a GUID that is not listed, and each logs the GUID in upper-case hex.
  EXPECT_FALSE(RenameChanger(0x2C, "Other"));
  EXPECT_FALSE(SetChangerOptions(0x2C, false, false));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"RenameChanger: unable to get changer data for GUID 000000000000002C.\n",
                                      "SetChangerOptions: unable to get changer data for GUID 000000000000002C.\n"}));
}

// A failed save is reported at each level, innermost writer first, and makes RenameChanger return
// false.
TEST_F(ChangerRegistry, SaveFailureIsReported) {
  // A changer whose store was never located has nowhere to save.
  List(MakeChanger(0x2A));
  platform::log::Capture capture;
  EXPECT_FALSE(RenameChanger(0x2A, "Archive"));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"WriteChangerInfoFile: unable to get an FSRef for the changer info file.\n",
                                      "SavePersistantChangerInfo: unable to write changer info file to disk.\n",
                                      "RenameChanger: unable to save persistant changer info.\n"}));
}

// g_allowChangerFSMountAt is zeroed so the first DelayBetweenFSMounts finds no deadline. TearDown
// puts the root clock back for later tests.
class MountPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::UseScaled(100);
    g_allowChangerFSMountAt = 0;
  }
  void TearDown() override { platform::clock::UseRootClock(); }
};

// The cases run in order and share the deadline. The first mount waits under 0.5 s. The next waits
// out the 30-second deadline the first one set. ResetChangerMountTimer pulls the deadline to two
// seconds ahead, so the third waits about 2 s. After each wait a new deadline 29 to 30 whole
// seconds ahead is stored.
TEST_F(MountPacing, ThirtySecondsBetweenMountsAndTwoAfterADisk) {
  struct Case {
    const char* what;
    bool diskAppeared;
    double least, most;
  } cases[] = {
      {"first mount", false, 0, 0.5},
      // Deadlines are whole seconds: "more than 30" is reached 30 to 31 seconds on.
      {"right after it", false, 30.0, 32.2},
      {"a disk just appeared", true, 2.0, 4.2},
  };
  for (const auto& c : cases) {
    double start = platform::clock::Now();
    if (c.diskAppeared) {
      ASSERT_TRUE(ResetChangerMountTimer());
      // Reset reads the clock between start and this check, so its deadline lies between the two
      // truncated times plus 2.
      time_t deadline = g_allowChangerFSMountAt.load();
      EXPECT_GE(deadline, static_cast<time_t>(start) + 2) << c.what;
      EXPECT_LE(deadline, static_cast<time_t>(platform::clock::Now()) + 2) << c.what;
    }
    ASSERT_TRUE(DelayBetweenFSMounts());
    double end = platform::clock::Now();
    EXPECT_GE(end - start, c.least) << c.what;
    EXPECT_LE(end - start, c.most) << c.what;
    // The next deadline is set once the wait is over.
    time_t next = g_allowChangerFSMountAt.load();
    // The deadline is set from a truncated time read just before end. For example, a deadline set
    // at 99.95 is 99 + 30 = 129, while an end of 100.0 gives a lower bound of 100 + 29 = 129.
    EXPECT_GE(next, static_cast<time_t>(end) + 29) << c.what;
    EXPECT_LE(next, static_cast<time_t>(end) + 30) << c.what;
  }
}

}  // namespace

// ---------------------------------------------------------------- threads

namespace {

// Uses the ChangerRegistry fixture under its own suite name.
class RegistryConcurrency : public ChangerRegistry {};

// Lookups, renames, option changes, unmount marks and registry changes from several threads at
// once: names are swapped while other threads read them, and records come and go.
TEST_F(RegistryConcurrency, ThreadsShareRecordsSafely) {
  // The 0x2A record stays listed throughout, and it is located so that each rename can be saved to
  // its Info.plist.
  ChangerData* steadyP = List(MakeLocatedChanger(0x2A));
  ASSERT_TRUE(ReplaceChangerString(steadyP, steadyP->m_changerNameP, "Steady"));
  std::atomic<bool> stop{false};
  std::atomic<int> renames{0}, lookups{0};
  std::vector<std::thread> threads;
  // The writer makes 40 renames, each followed by an option change, and every call saves the
  // record.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(RenameChanger(0x2A, ("Name " + std::to_string(i)).c_str()));
      // i % 2 and i % 3 == 0 make the two options change on different steps.
      EXPECT_TRUE(SetChangerOptions(0x2A, i % 2, i % 3 == 0));
      ++renames;
    }
  });
  // This thread runs 40 cycles through the whole life of a 0x30 record. release() hands ownership
  // from the ChangerPtr to the cycle, and DisposeChangerData frees the record only after it is
  // unlinked.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      ChangerData* comingP = MakeChanger(0x30).release();
      EXPECT_TRUE(AddChangerDataToList(comingP));
      EXPECT_TRUE(ReplaceChangerString(comingP, comingP->m_changerMountPathP, "/Volumes/Coming"));
      EXPECT_TRUE(MarkChangerAsUnmounted(0x30));
      EXPECT_TRUE(RemoveChangerDataFromList(comingP));
      DisposeChangerData(comingP);
    }
  });
  // The reader loops until stop, which is set only after both writers are joined, so it overlaps
  // their whole run.
  threads.emplace_back([&] {
    while (!stop) {
      ChangerData* foundP = nullptr;
      if (GetChangerDataForGUID(0x2A, &foundP)) {
        const char* nameP = foundP->m_newChangerNameP.load();
        if (nameP != nullptr) {
          // rfind with position 0 tests for a prefix, so any name seen must be one that the writer
          // stored.
          EXPECT_EQ(std::string(nameP).rfind("Name ", 0), 0u);
        }
        ++lookups;
      }
      // Found or not depends on the race; only the race itself is under test.
      (void)GetChangerDataForMountPath("/Volumes/Coming", &foundP);
      UInt64 guids[4];
      UInt32 count = 0;
      (void)GetChangerGUIDList(4, guids, &count);
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  EXPECT_EQ(renames.load(), 40);
  // 0x2A is listed for the whole run, so at least one GUID lookup succeeds.
  EXPECT_GT(lookups.load(), 0);
  // The last rename wrote i = 39.
  EXPECT_STREQ(steadyP->m_newChangerNameP.load(), "Name 39");
  // Each 0x30 record was removed again, so only the steady record is left.
  EXPECT_EQ(Listed(), std::vector<UInt64>{0x2A});
}

}  // namespace

// ---------------------------------------------------------------- records of the driver's changers

namespace {

using discwarden::test::Disc;
using discwarden::test::DriverFixture;
using discwarden::test::ChangerDir;

// GUID of the simulated changer used by every driver test below.
const UInt64 k_driverGUID = 0x00A0B0C0D0E0F0C3ULL;

class ChangerFromDriver : public DriverFixture {
 protected:
  // IOServiceGetMatchingService consumes the matching dictionary and returns a retained service,
  // or 0 when none matches. Callers wrap the result in IOObjectRef.
  static io_service_t AnyRoboticsService() {
    return IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("TavrinChangerRoboticsDevice"));
  }
};

// AddChanger builds a simulated changer with 4 storage elements and no discs. The new record has
// empty probe arrays, starts initializing and heads the list.
TEST_F(ChangerFromDriver, RecordOfARoboticsService) {
  ChangerData* changerDataP = AddChanger(k_driverGUID, 4, {}, false);
  ASSERT_NE(changerDataP, nullptr);
  EXPECT_EQ(changerDataP->m_changerGUID, k_driverGUID);
  EXPECT_NE(changerDataP->m_changerRoboticsService, 0u);
  EXPECT_EQ(CFArrayGetCount(changerDataP->m_storageElemsToActiveProbeArr), 0);
  EXPECT_EQ(CFArrayGetCount(changerDataP->m_storageElemsToPassiveProbeArr), 0);
  EXPECT_EQ(changerDataP->m_changerState.load(), changerStateInitializing);
  EXPECT_EQ(g_changerListP, changerDataP);

  // A second record for the same changer is refused and nothing is left behind.
  IOObjectRef roboticsRef(AnyRoboticsService());
  // The output starts non-null, so the refusal must also write nullptr.
  ChangerData* secondP = reinterpret_cast<ChangerData*>(1);
  platform::log::Capture capture;
  EXPECT_FALSE(CreateNewChangerData(roboticsRef.get(), &secondP));
  EXPECT_EQ(secondP, nullptr);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"AddChangerDataToList: changer is already in the list!",
                                      "CreateNewChangerData: unable to add changer to the global list of changers.\n"}));
  // The refused record was not linked in ahead of the first, so the first record still has no
  // successor.
  EXPECT_EQ(changerDataP->m_nextP, nullptr);
}

// Each knob breaks the GUID property in one way. CreateNewChangerData then fails with the reader's
// message and its own, and links nothing. Clearing the knob with nullptr restores a readable GUID
// for the next case.
TEST_F(ChangerFromDriver, GUIDThatCannotBeRead) {
  struct Case {
    const char* knob;
    const char* log;
  } cases[] = {
      {"omit-properties", "GetGUIDFromService: unable top get GUID property from service.\n"},
      {"mistype-properties", "GetGUIDFromService: unable to get value of changer GUID number.\n"},
  };
  // The changer is added straight to the host, with 2 storage elements and one drive, so no
  // registry record exists.
  simhost::ChangerSpec spec;
  spec.guid = k_driverGUID;
  spec.storageElements = 2;
  spec.drives.resize(1);
  std::string error;
  ASSERT_TRUE(m_host->AddChanger(std::move(spec), error)) << error;
  for (const auto& c : cases) {
    ASSERT_TRUE(Driver(k_driverGUID).SetKnob(std::nullopt, c.knob, CFSTR("GUID"), error)) << error;
    IOObjectRef roboticsRef(AnyRoboticsService());
    ASSERT_TRUE(roboticsRef) << c.knob;
    ChangerData* changerDataP = nullptr;
    platform::log::Capture capture;
    EXPECT_FALSE(CreateNewChangerData(roboticsRef.get(), &changerDataP)) << c.knob;
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{c.log, "CreateNewChangerData: unable to get changer GUID from robotics service.\n"}))
        << c.knob;
    EXPECT_EQ(g_changerListP, nullptr) << c.knob;
    ASSERT_TRUE(Driver(k_driverGUID).SetKnob(std::nullopt, c.knob, nullptr, error)) << error;
  }
}

TEST_F(ChangerFromDriver, MaintenanceMounts) {
  // A disc named "Work" sits in storage element 2.
  ChangerData* changerDataP = AddChanger(k_driverGUID, 4, {{2, Disc("DVD-RAM", {"Work"})}}, false);
  ASSERT_NE(changerDataP, nullptr);
  // hasMaintenanceMounts starts true to show that the call writes false.
  bool hasMaintenanceMounts = true;
  // Without a maintenance array the driver is not asked, so its missing report does not matter.
  std::string error;
  ASSERT_TRUE(Driver(k_driverGUID).SetKnob(std::nullopt, "omit-properties", CFSTR("Current Mounted Storage Elements"),
                                           error));
  ASSERT_TRUE(ChangerHasMaintenanceMounts(changerDataP, &hasMaintenanceMounts));
  EXPECT_FALSE(hasMaintenanceMounts);

  // With slot 2 in the maintenance array, the driver must be asked. Its report is still omitted,
  // so the check fails, and the failure is logged with the changer GUID in upper-case hex.
  changerDataP->m_maintenanceMountStorageElemArr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  SInt16 storageElem = 2;
  CFRef<CFNumberRef> storageElemRef(CFNumberCreate(nullptr, kCFNumberSInt16Type, &storageElem));
  CFArrayAppendValue(changerDataP->m_maintenanceMountStorageElemArr, storageElemRef.get());
  platform::log::Capture capture;
  EXPECT_FALSE(MaintenanceMountsArePresent(&hasMaintenanceMounts));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "ChangerHasMaintenanceMounts: unable to read in list of mounted media from changer robotics device.\n",
                "MaintenanceMountsArePresent: unable to determine if changer 00A0B0C0D0E0F0C3 has maintenance "
                "mounts.\n"}));
  // With the knob cleared, the driver reports again and slot 2 is not yet mounted.
  ASSERT_TRUE(Driver(k_driverGUID).SetKnob(std::nullopt, "omit-properties", nullptr, error));

  ASSERT_TRUE(MaintenanceMountsArePresent(&hasMaintenanceMounts));
  EXPECT_FALSE(hasMaintenanceMounts);
  // The disc goes online; the driver then lists its slot as mounted.
  ASSERT_EQ(IORegistryEntrySetCFProperty(changerDataP->m_changerBlockSwitchService,
                                         CFSTR("Storage Element Mount Request"), storageElemRef.get()),
            0);
  // RunUntil polls until the driver lists slot 2 as mounted.
  EXPECT_TRUE(RunUntil([&] { return MaintenanceMountsArePresent(&hasMaintenanceMounts) && hasMaintenanceMounts; }));
}

}  // namespace
