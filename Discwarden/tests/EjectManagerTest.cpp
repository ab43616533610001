// The eject manager and the unmount timers: expiry, the ejectable window after a Disk Arbitration
// unmount, forced ejects, unloads, desktop remounts, the changer volume's unmount, and discs
// probed by a changer thread going back to their slots. Rules of time run on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ChangerDriver.h"
#include "EjectManager.h"
#include "MountFixture.h"
#include "MountThread.h"
#include "platform/CFMachPort.h"
#include "platform/Clock.h"
#include "platform/DiskArbitration.h"

namespace discwarden::test {
namespace {

class EjectManagerTest : public ChangerRecordFixture {
 protected:
  void TearDown() override {
    // Stopped before the clock goes back to the scaled rate and before the base fixture disposes
    // of the records.
    StopEjectManagerThread();
    // Tests that called StartManualClock leave the clock manual; this returns it to the rate
    // ClockRate gives.
    platform::clock::UseScaled(ClockRate());
    // The run-loop source and the port exist only after ReportEjectsToTheManager; the source is
    // removed before the port is invalidated.
    if (m_daSourceRef) CFRunLoopRemoveSource(CFRunLoopGetCurrent(), m_daSourceRef.get(), kCFRunLoopDefaultMode);
    if (m_daPortRef) CFMachPortInvalidate(m_daPortRef.get());
    ChangerRecordFixture::TearDown();
  }

  // A record as the changer thread leaves a mounted disc: one identified device.
  static MountData* MountedRecord(ChangerData* i_changerDataP, UInt16 i_storageElem, const char* i_deviceIdP,
                                  UInt16 i_flags = 0) {
    MountData* mountDataP = nullptr;
    EXPECT_TRUE(CreateMountData(i_changerDataP, i_storageElem, i_flags, &mountDataP));
    if (mountDataP == nullptr) return nullptr;
    // Marked as complete and mounted, as a finished mount attempt leaves it.
    mountDataP->m_attemptComplete = true;
    mountDataP->m_isMounted = true;
    // With a null device id the record has no device, which the "no device" expiry case relies on.
    if (i_deviceIdP != nullptr) {
      EXPECT_TRUE(AddDeviceToMountData(i_deviceIdP, "Disc", false, false, true, mountDataP));
    }
    return mountDataP;
  }

  static double StartManualClock() {
    // Floored to a whole second, so time_t values taken from it compare exactly with the clock.
    double now = std::floor(platform::clock::Now());
    platform::clock::UseManual(now);
    return now;
  }

  static MountData* Pending() {
    return Read<MountData*>([] { return g_pendingEjectDataP; });
  }

  // This process as a Disk Arbitration client that passes eject reports on, as the daemon's
  // eject post-notification does. Callbacks arrive on this thread's run loop (RunUntil).
  void ReportEjectsToTheManager() {
    mach_port_t port = MACH_PORT_NULL;
    ASSERT_EQ(DiskArbStart(&port), 0);
    // Only successful eject reports mark the pending eject complete.
    DiskArbRegisterCallback_EjectPostNotification([](const char* i_diskP, int i_errorCode, pid_t) {
      if (i_errorCode == 0) {
        EXPECT_TRUE(SetPendingEjectCompleteForDisk(i_diskP));
      }
    });
    ASSERT_EQ(DiskArbUpdateClientFlags(), 0);
    // AnswerDiskArbMessage handles each message and sends its reply. Port and source are kept in
    // members so TearDown can detach them.
    m_daPortRef.reset(CFMachPortCreateWithPort(nullptr, port, AnswerDiskArbMessage, nullptr, nullptr));
    m_daSourceRef.reset(CFMachPortCreateRunLoopSource(nullptr, m_daPortRef.get(), 0));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), m_daSourceRef.get(), kCFRunLoopDefaultMode);
  }

  CFRef<CFMachPortRef> m_daPortRef;
  CFRef<CFRunLoopSourceRef> m_daSourceRef;
};

// ================================================================ expiry

TEST_F(EjectManagerTest, ExpiryWaitsForFiveIdleMinutesOfTheDiscAndTwoOfEveryDisc) {
  ChangerData* changerDataP = UnlistedChanger(0xE10);
  double now = StartManualClock();
  // Times are seconds before now. A disc goes once it has been unused for 300 s (299 keeps it),
  // but only if no disc was used in the last 119 s. With activity 119 s ago it is kept and its own
  // timer restarts at now. A desktop disc with a mounted volume stays. Without a mounted volume it
  // follows the same 300 s rule. A never-used record (time 0) and a record with no device stay.
  struct Case {
    const char* name;
    UInt16 flags;
    bool hasDevice;
    double lastUsedAgo;  // -1: never used
    double anyDiscUsedAgo;
    bool expires;
    bool timerIsReset;
    bool isVolumeMounted = true;
  } k_cases[] = {
      {"never used", 0, true, -1, 1000, false, false},
      {"desktop disc", k_desktopMountFlag, true, 1000, 1000, false, false},
      // Unmounted by its user (or never mounted by Disk Arbitration): it goes back like any other.
      {"desktop disc without a mounted volume", k_desktopMountFlag, true, 300, 1000, true, false, false},
      {"desktop disc without a mounted volume, 299 s", k_desktopMountFlag, true, 299, 1000, false, false, false},
      {"no device", 0, false, 1000, 1000, false, false},
      {"used 299 s ago", 0, true, 299, 1000, false, false},
      {"used 300 s ago", 0, true, 300, 1000, true, false},
      {"used 300 s ago, activity 120 s ago", 0, true, 300, 120, true, false},
      {"used 300 s ago, activity 119 s ago", 0, true, 300, 119, false, true},
  };
  // Each case takes the next slot, and its records are removed before the next case, so the lists
  // hold only that case.
  UInt16 slot = 0;
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    MountData* mountDataP = MountedRecord(changerDataP, slot, c.hasDevice ? "disk20s1" : nullptr, c.flags);
    // Only cases with a mounted volume get a mount point and a successful mount; isVolumeMounted
    // is true unless a case says otherwise.
    if (c.hasDevice && c.isVolumeMounted) {
      mountDataP->m_firstDeviceP->m_deviceFullMountPointP = strdup("/Volumes/Disc");
      mountDataP->m_firstDeviceP->m_mountSucceeded = true;
    }
    // A lastUsedAgo of -1 stores 0, the never-used case.
    time_t lastUsed = c.lastUsedAgo < 0 ? 0 : static_cast<time_t>(now - c.lastUsedAgo);
    mountDataP->m_lastAccessTime = lastUsed;
    List(&g_mountedMediaListP, mountDataP);
    // The global time of the last use of any disc, set from anyDiscUsedAgo.
    g_lastAccessTime = static_cast<time_t>(now - c.anyDiscUsedAgo);
    ASSERT_TRUE(HandleExpiredMounts());
    EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), c.expires ? std::vector<int>{slot} : std::vector<int>{});
    EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), c.expires ? std::vector<int>{} : std::vector<int>{slot});
    // A kept disc keeps its time, unless recent activity held it back; then its timer restarts at
    // now.
    EXPECT_EQ(Read<time_t>([&] { return mountDataP->m_lastAccessTime; }),
              c.timerIsReset ? static_cast<time_t>(now) : lastUsed);
    ASSERT_TRUE(RemoveAllMountDataForChanger(changerDataP->m_changerGUID));
    ++slot;
  }
  // No case logs anything.
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

TEST_F(EjectManagerTest, ADiscKeptByRecentActivityIsLookedAtAgainOnlyAFullPeriodLater) {
  ChangerData* changerDataP = UnlistedChanger(0xE11);
  double now = StartManualClock();
  MountData* mountDataP = MountedRecord(changerDataP, 4, "disk21s1");
  mountDataP->m_lastAccessTime = static_cast<time_t>(now - 300);
  List(&g_mountedMediaListP, mountDataP);
  // Activity 119 s ago holds the disc back and restarts its timer at now. So it is looked at again
  // a full 300 s later: kept at +299, queued at +300.
  g_lastAccessTime = static_cast<time_t>(now - 119);
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{4});

  platform::clock::Advance(299);
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{4});
  platform::clock::Advance(1);
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{4});
}

TEST_F(EjectManagerTest, UseOfAMountPointResetsBothTimersAndAnUnmountedDiscIsReported) {
  ChangerData* changerDataP = UnlistedChanger(0xE12);
  double now = StartManualClock();
  MountData* mountDataP = MountedRecord(changerDataP, 2, "disk22s1");
  // Last used 250 s before the clock is advanced.
  mountDataP->m_lastAccessTime = static_cast<time_t>(now - 250);
  List(&g_mountedMediaListP, mountDataP);
  // Zeroed so that the update made by the notification can be seen.
  g_lastAccessTime = 0;
  platform::clock::Advance(10);
  // Reported 10 s later for slot 2, device 0: both the disc's time and the global time become now
  // + 10.
  ASSERT_TRUE(DeviceUsedNotification(0xE12, 2, 0));
  EXPECT_EQ(Read<time_t>([&] { return mountDataP->m_lastAccessTime; }), static_cast<time_t>(now + 10));
  EXPECT_EQ(g_lastAccessTime.load(), static_cast<time_t>(now + 10));
  // A disc was used just now, so expired unmounts are not allowed.
  EXPECT_FALSE(CheckExpiredUnmountsAllowed());

  // Slot 3 has no mounted record, so the reset fails and is logged.
  EXPECT_FALSE(DeviceUsedNotification(0xE12, 3, 0));
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"DeviceUsedNotification: unable to reset the unmount timer for the mount.\n"});
}

// ================================================================ Disk Arbitration's unmount

TEST_F(EjectManagerTest, ADiscDiskArbitrationUnmountsIsEjectableFiveSecondsAfterTheUnmountAndNotBefore) {
  ChangerData* changerDataP = UnlistedChanger(0xE20);
  StartManualClock();
  MountData* mountDataP = MountedRecord(changerDataP, 1, "disk23s1");
  mountDataP->m_firstDeviceP->m_deviceFullMountPointP = strdup("/Volumes/Disc");
  List(&g_mountedMediaListP, mountDataP);
  g_lastAccessTime = 0;

  bool shouldRefuse = true;
  // Disk Arbitration's unmount of the disc's device is allowed, stamps the global time and moves
  // the record straight to the eject list.
  ASSERT_TRUE(UnfinishMountForDevice("disk23s1", &shouldRefuse));
  EXPECT_FALSE(shouldRefuse);
  EXPECT_GT(g_lastAccessTime.load(), 0);
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1});
  // Until Disk Arbitration reports the unmount, never.
  platform::clock::Advance(1000);
  EXPECT_EQ(Read<MountData*>([] {
              MountData* ejectableP = nullptr;
              EXPECT_TRUE(IterateForAnEjectableMount(&ejectableP));
              return ejectableP;
            }),
            nullptr);

  // The reported unmount clears the device's mount point and starts a 5 s wait. At +4 GetNextEject
  // takes nothing; at +5 it takes the record and makes it pending.
  ASSERT_TRUE(EjectUnmountedDisk("disk23s1"));
  EXPECT_EQ(Read<char*>([&] { return mountDataP->m_firstDeviceP->m_deviceFullMountPointP; }), nullptr);
  MountData* takenP = nullptr;
  platform::clock::Advance(4);
  ASSERT_TRUE(GetNextEject(&takenP));
  EXPECT_EQ(takenP, nullptr);
  platform::clock::Advance(1);
  ASSERT_TRUE(GetNextEject(&takenP));
  EXPECT_EQ(takenP, mountDataP);
  EXPECT_EQ(Pending(), mountDataP);
  // The eject start is stamped with the clock time at which the record was taken.
  EXPECT_EQ(Read<time_t>([&] { return mountDataP->m_ejectStartTime; }),
            static_cast<time_t>(platform::clock::Now()));
  EXPECT_FALSE(Read<bool>([&] { return mountDataP->m_ejectComplete; }));

  // A partition that belongs to no mounted disc is not refused, and nothing changes.
  ASSERT_TRUE(UnfinishMountForDevice("disk99s1", &shouldRefuse));
  EXPECT_FALSE(shouldRefuse);
}

// A desktop disc of two partitions: the unmount of one leaves the other where it is; once none is
// mounted the disc goes back after the usual idle time; a user's eject through Disk Arbitration
// ends its record at once.
TEST_F(EjectManagerTest, ADesktopDiscStaysWhileOneOfItsVolumesIsMountedAndGoesOnceIdleOrEjected) {
  ChangerData* changerDataP = UnlistedChanger(0xE22);
  StartManualClock();
  g_lastAccessTime = 0;
  auto desktopDisc = [&](UInt16 i_storageElem, const char* i_wholeP) {
    // Made without a device, then given two partitions of the whole disc, each with its own mount
    // point and a successful mount.
    MountData* mountDataP = MountedRecord(changerDataP, i_storageElem, nullptr, k_desktopMountFlag);
    mountDataP->m_wholeDeviceIdP = strdup(i_wholeP);
    for (const char* partitionP : {"s1", "s2"}) {
      std::string deviceId = std::string(i_wholeP) + partitionP;
      EXPECT_TRUE(AddDeviceToMountData(deviceId.c_str(), "Disc", true, false, true, mountDataP));
      mountDataP->m_lastDeviceP->m_deviceFullMountPointP = strdup(("/Volumes/" + deviceId).c_str());
      mountDataP->m_lastDeviceP->m_mountSucceeded = true;
    }
    List(&g_mountedMediaListP, mountDataP);
    return mountDataP;
  };
  MountData* idleP = desktopDisc(1, "disk25");
  auto unmount = [](const char* i_deviceIdP) {
    // Preset to true, so the check shows the call cleared it.
    bool shouldRefuse = true;
    EXPECT_TRUE(UnfinishMountForDevice(i_deviceIdP, &shouldRefuse));
    EXPECT_FALSE(shouldRefuse);
    // Each unmount is allowed and then reported as done.
    EXPECT_TRUE(EjectUnmountedDisk(i_deviceIdP));
  };
  unmount("disk25s1");
  // With one partition gone, the disc stays on the mounted list and nothing is queued for eject.
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{1});
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{});
  platform::clock::Advance(1000);
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{1}) << "disk25s2 is still mounted";
  unmount("disk25s2");
  // Counted from the second unmount: after 299 s the disc is still kept, and after 300 s it is
  // queued.
  platform::clock::Advance(299);
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{1});
  platform::clock::Advance(1);
  ASSERT_TRUE(HandleExpiredMounts());
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1});
  MountData* takenP = nullptr;
  ASSERT_TRUE(GetNextEject(&takenP));
  EXPECT_EQ(takenP, idleP);
  // Taken but not complete: an idle desktop disc still has to be ejected.
  EXPECT_FALSE(Read<bool>([&] { return idleP->m_ejectComplete; })) << "its eject is still to be made";
  ASSERT_TRUE(RemoveAllMountDataForChanger(0xE22));

  MountData* ejectedP = desktopDisc(2, "disk26");
  unmount("disk26s1");
  unmount("disk26s2");
  // A report for the whole disc, after both partitions are unmounted, puts the record on the eject
  // list already complete.
  ASSERT_TRUE(SetPendingEjectCompleteForDisk("disk26"));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{2});
  ASSERT_TRUE(GetNextEject(&takenP));
  EXPECT_EQ(takenP, ejectedP);
  EXPECT_TRUE(Read<bool>([&] { return ejectedP->m_ejectComplete; })) << "Disk Arbitration ejected it";
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// A disc Disk Arbitration mounted again is Disk Arbitration's to unmount and eject: asked, not
// left to the forced eject of the time-out.
TEST_F(EjectManagerTest, ADiscDiskArbitrationMountedAgainIsEjectedThroughDiskArbitration) {
  ChangerData* changerDataP = UnlistedChanger(0xE23);
  MountData* mountDataP = MountedRecord(changerDataP, 1, "disk97s1");
  mountDataP->m_wholeDeviceIdP = strdup("disk97");
  // Mounted again by Disk Arbitration, with a whole disc named, so the eject thread asks Disk
  // Arbitration for the eject.
  mountDataP->m_remountedByDiskArb = true;
  List(&g_ejectListP, mountDataP);
  MountData* takenP = nullptr;
  ASSERT_TRUE(GetNextEject(&takenP));
  ASSERT_EQ(takenP, mountDataP);
  ASSERT_TRUE(StartEjectMediaThread());
  // A thread count of 0 shows that the eject thread has ended.
  ASSERT_TRUE(WaitUntil([] { return g_ejectMediaThreadCount == 0; }));
  // Disk Arbitration knows no such disc here: the refusal ends the eject at once.
  EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_ejectComplete; }));
  EXPECT_EQ(LinesFrom({"RunEjectMediaThread"}),
            std::vector<std::string>{"RunEjectMediaThread: unable to start unmount/eject for device disk97.\n"});
}

TEST_F(EjectManagerTest, ADiscDiskArbitrationMountsAgainBeforeItsEjectGoesBackToTheMountedList) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xE21, 3, {1});
  ASSERT_NE(changerDataP, nullptr);
  MountData* mountDataP = MountedRecord(changerDataP, 1, "disk24s1");
  List(&g_mountedMediaListP, mountDataP);
  bool shouldRefuse = true;
  // An unmount begun but not yet reported already moves the record to the eject list.
  ASSERT_TRUE(UnfinishMountForDevice("disk24s1", &shouldRefuse));
  // Before the unmount is reported, a mount is none of the eject machinery's business.
  ASSERT_TRUE(HandleNewDeviceOnEjectList("disk24s1", "Disc", "/Volumes/Disc", 0xE21, 1));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{1});
  // Reports the unmount, after which a new mount of this device does concern the eject machinery.
  ASSERT_TRUE(EjectUnmountedDisk("disk24s1"));

  // The device id is not on any record of slot 1, so the call fails and logs.
  EXPECT_FALSE(HandleNewDeviceOnEjectList("disk25s1", "Other", "/Volumes/Other", 0xE21, 1));
  // The same device mounted again on the same changer and slot brings the record back to the
  // mounted list, marked as remounted by Disk Arbitration, with the new mount point.
  ASSERT_TRUE(HandleNewDeviceOnEjectList("disk24s1", "Disc", "/Volumes/Disc 2", 0xE21, 1));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{});
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{1});
  // All the fields are checked in one call; the returned value is not used.
  Read<bool>([&] {
    EXPECT_TRUE(mountDataP->m_remountedByDiskArb);
    EXPECT_TRUE(mountDataP->m_isMounted);
    EXPECT_FALSE(mountDataP->m_unmountedByDiskArb);
    EXPECT_FALSE(mountDataP->m_diskArbIsUnmounting);
    EXPECT_EQ(mountDataP->m_diskArbEjectRequestTime, 0);
    DeviceData* deviceDataP = mountDataP->m_firstDeviceP;
    EXPECT_STREQ(deviceDataP->m_deviceFullMountPointP, "/Volumes/Disc 2");
    EXPECT_TRUE(deviceDataP->m_mountSucceeded);
    EXPECT_FALSE(deviceDataP->m_overlayMountSucceeded);
    return true;
  });
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "HandleNewDeviceOnEjectList: unable to find the mount and device data for device ID disk25s1.\n"});
  // Now mounted by Disk Arbitration itself, bare: the changer volume must stay.
  ASSERT_TRUE(IsChangerUnmountAllowed(0xE21, &shouldRefuse));
  EXPECT_TRUE(shouldRefuse);
}

TEST_F(EjectManagerTest, TheChangerVolumeMayGoOnlyWhileNoDiscOfItsChangerIsOnTheDesktop) {
  ChangerData* changerDataP = UnlistedChanger(0xE30);
  ChangerData* otherP = UnlistedChanger(0xE31);
  // Only an identified device of this changer whose mount succeeded outside the overlay makes the
  // changer volume's unmount refused. Every other case allows it.
  struct Case {
    const char* name;
    ChangerData* changer;
    bool isIdentified;
    bool mountSucceeded;
    bool overlay;
    bool refuses;
  } k_cases[] = {
      {"under the overlay", changerDataP, true, true, true, false},
      {"on the desktop", changerDataP, true, true, false, true},
      {"not mounted", changerDataP, true, false, false, false},
      {"unidentified", changerDataP, false, true, false, false},
      {"another changer's desktop disc", otherP, true, true, false, false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    MountData* mountDataP = MountedRecord(c.changer, 1, "disk26s1");
    mountDataP->m_firstDeviceP->m_isIdentifiedDevice = c.isIdentified;
    mountDataP->m_firstDeviceP->m_mountSucceeded = c.mountSucceeded;
    mountDataP->m_firstDeviceP->m_overlayMountSucceeded = c.overlay;
    List(&g_mountedMediaListP, mountDataP);
    // Preset to the opposite of the expected answer, so the check shows that the call wrote it.
    bool shouldRefuse = !c.refuses;
    ASSERT_TRUE(IsChangerUnmountAllowed(0xE30, &shouldRefuse));
    EXPECT_EQ(shouldRefuse, c.refuses);
    // Removed through the case's own changer, since the record belongs to it.
    ASSERT_TRUE(RemoveAllMountDataForChanger(c.changer->m_changerGUID));
  }
}

TEST_F(EjectManagerTest, AnUnmountedChangerVolumeSendsAllItsChangersMountedDiscsToTheEjectList) {
  ChangerData* changerDataP = UnlistedChanger(0xE32);
  ChangerData* otherP = UnlistedChanger(0xE33);
  // Three mounted records of this changer and one of another changer in slot 3.
  for (UInt16 slot : {0, 3, 5}) List(&g_mountedMediaListP, MountedRecord(changerDataP, slot, nullptr));
  List(&g_mountedMediaListP, MountedRecord(otherP, 3, nullptr));
  // Only 0xE32's records move, in the order 0, 3, 5; the other changer's slot 3 stays mounted.
  ASSERT_TRUE(EjectAllMountsForChanger(0xE32));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), (std::vector<int>{0, 3, 5}));
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, changerDataP), std::vector<int>{});
  EXPECT_EQ(StorageElemsIn(g_mountedMediaListP, otherP), std::vector<int>{3});
}

// ================================================================ the pending eject

// A desktop disc that Disk Arbitration unmounted is on its way out already; one still on the
// desktop (an unload) has to be ejected like any other, or its drive is waited on in vain.
TEST_F(EjectManagerTest, AFailedOrDesktopMountIsCompleteWhenTakenAndGetsNoEjectThread) {
  ChangerData* changerDataP = UnlistedChanger(0xE40);
  StartManualClock();
  struct Case {
    const char* name;
    UInt16 flags;
    bool isMounted;
    bool unmountedByDiskArb;
    bool isCompleteAtOnce;
  } k_cases[] = {
      {"failed mount", 0, false, false, true},
      {"desktop mount unmounted by Disk Arbitration", k_desktopMountFlag, true, true, true},
      {"desktop mount still on the desktop", k_desktopMountFlag, true, false, false},
      {"normal mount", 0, true, false, false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    MountData* mountDataP = MountedRecord(changerDataP, 1, nullptr, c.flags);
    mountDataP->m_isMounted = c.isMounted;
    mountDataP->m_unmountedByDiskArb = c.unmountedByDiskArb;
    List(&g_ejectListP, mountDataP);
    MountData* takenP = nullptr;
    ASSERT_TRUE(GetNextEject(&takenP));
    ASSERT_EQ(takenP, mountDataP);
    EXPECT_EQ(Read<bool>([&] { return mountDataP->m_ejectComplete; }), c.isCompleteAtOnce);
    if (c.isCompleteAtOnce) {
      // For a record that is already complete, no eject thread is started, so the count stays 0.
      ASSERT_TRUE(StartEjectMediaThread());
      EXPECT_EQ(g_ejectMediaThreadCount.load(), 0u);
    }
    // A second record waits while the slot is taken.
    List(&g_ejectListP, MountedRecord(changerDataP, 2, nullptr));
    ASSERT_TRUE(GetNextEject(&takenP));
    EXPECT_EQ(takenP, nullptr);
    // Clearing the pending record frees the single pending place for the next eject.
    ASSERT_TRUE(ClearPendingEjectData());
    EXPECT_EQ(Pending(), nullptr);
    ASSERT_TRUE(RemoveAllMountDataForChanger(0xE40));
  }
}

TEST_F(EjectManagerTest, AnEjectNeverReportedIsForcedAfterTwoMinutesAndTheRecordGoesAtMostTwoMinutesLater) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xE50, 3, {1}, {0x0});
  ASSERT_NE(changerDataP, nullptr);
  // The disc of slot 1 is put in the drive, so a forced eject has something to move.
  LoadIntoDrive(changerDataP, 1);
  // Disk Arbitration mounted it again, and no whole disc is known to ask it about: the eject is
  // left to the time-out.
  MountData* mountDataP = MountedRecord(changerDataP, 1, nullptr);
  mountDataP->m_remountedByDiskArb = true;
  List(&g_ejectListP, mountDataP);
  // Runs on the scaled clock, because this test never switches to the manual one.
  ASSERT_TRUE(StartEjectManagerThread());
  ASSERT_TRUE(WaitUntil([&] { return Pending() == mountDataP; }));
  time_t startedAt = Read<time_t>([&] { return mountDataP->m_ejectStartTime; });
  const std::string forced = "RunEjectManagerThread: timeout waiting for the disc in slot 1 to eject; force ejecting.\n";
  // The forced-eject line appears exactly once, no earlier than k_diskEjectTimeout after the eject
  // started. The record then goes within a second timeout plus 2 s of slack.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(forced) == 1; }, 200));
  EXPECT_GE(platform::clock::Now(), static_cast<double>(startedAt) + k_diskEjectTimeout);
  ASSERT_TRUE(WaitUntil([&] { return Pending() == nullptr; }, 200));
  EXPECT_LE(platform::clock::Now(), static_cast<double>(startedAt) + 2 * k_diskEjectTimeout + 2);
  EXPECT_FALSE(IsInDrive(changerDataP, 1));
  // The forced line is the only line from the three eject functions.
  EXPECT_EQ(LinesFrom({"RunEjectManagerThread", "RunEjectMediaThread", "WaitForMediaNotInDataTransferElem"}),
            std::vector<std::string>{forced});
}

// A record put on the eject list ends the manager's pause: taken and finished with the clock
// standing still, not at the end of the manager's second.
TEST_F(EjectManagerTest, ARecordPutOnTheEjectListIsTakenAtOnce) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xEA0, 3, {1});
  ASSERT_NE(changerDataP, nullptr);
  StartManualClock();
  double startedAt = platform::clock::Now();
  ASSERT_TRUE(StartEjectManagerThread());
  // The manager is in its pause.
  ASSERT_TRUE(platform::clock::AwaitManualPolls(8));
  MountData* mountDataP = MountedRecord(changerDataP, 1, nullptr);
  mountDataP->m_isMounted = false;  // a failed mount: nothing in a drive, no eject thread
  // The record is a failed mount. Adding it must wake the paused manager, which takes it and
  // disposes of it.
  ASSERT_TRUE(AddMountDataToEjectList(mountDataP));
  auto isGone = [] {
    return Read<bool>([] { return g_ejectListP == nullptr && g_pendingEjectDataP == nullptr; });
  };
  // Waits on the real steady clock for up to 10 s, because the manual clock never moves.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!isGone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(isGone());
  // The manual clock has not moved, so the record was handled before the manager's timed pause ran
  // out.
  EXPECT_EQ(platform::clock::Now(), startedAt);
  EXPECT_EQ(changerDataP->m_pendingMountCount, 0);  // the record was disposed of
  EXPECT_EQ(LinesFrom({"RunEjectManagerThread", "RunEjectMediaThread", "WaitForMediaNotInDataTransferElem"}),
            std::vector<std::string>{});
}

// A real eject takes seconds, and every other thread needs the list lock meanwhile: the raw eject
// of the eject thread and the manager's forced eject are made with the lock free, which the
// host's driver sees as the disc goes.
TEST_F(EjectManagerTest, EjectsAreMadeWithTheListLockFree) {
  // Called as the host's driver takes a disc offline. If a write lock can be taken at that moment,
  // no thread held the list lock during the eject.
  struct LockWatcher : simhost::DriverObserver {
    void DiscOnline(uint64_t, int, const std::vector<simhost::MediumInfo>&) override {}
    void DiscOffline(uint64_t, int, const std::vector<simhost::MediumInfo>&) override {
      int err = g_listRWLock.TryWriteLock();
      // Released at once; only whether the try succeeded matters.
      if (err == 0) (void)g_listRWLock.Unlock();
      if (err == 0) m_sawLockFree = true;
      ++m_offlineCount;
    }
    void ChangerMediaOnline(uint64_t, const simhost::MediumInfo&) override {}
    void ChangerMediaOffline(uint64_t, const simhost::MediumInfo&) override {}
    std::atomic<bool> m_sawLockFree{false};
    std::atomic<int> m_offlineCount{0};
  };
  const UInt64 k_guidWatched = 0xE61;
  // Two drives, with discs in slots 0 and 1.
  ChangerData* changerDataP = MakeRecordWithDiscs(k_guidWatched, 3, {0, 1}, {0x0, 0x0});
  ASSERT_NE(changerDataP, nullptr);
  // The slot 0 round tests the eject thread's raw eject; the slot 1 round tests the manager's
  // forced eject.
  for (bool isForced : {false, true}) {
    SCOPED_TRACE(isForced ? "forced eject" : "raw eject");
    UInt16 slot = isForced ? 1 : 0;
    LoadIntoDrive(changerDataP, slot);
    std::string whole;
    // Waits until the loaded disc appears as a whole disk and keeps its name for the raw eject.
    ASSERT_TRUE(WaitUntil([&] { return !(whole = WholeDiskOf(k_guidWatched, slot)).empty(); }));
    LockWatcher watcher;
    m_host->AddObserver(&watcher);
    MountData* mountDataP = MountedRecord(changerDataP, slot, nullptr);
    if (isForced) {
      // Nothing to ask Disk Arbitration about: the time-out forces it out.
      mountDataP->m_remountedByDiskArb = true;
      List(&g_ejectListP, mountDataP);
      ASSERT_TRUE(StartEjectManagerThread());
      ASSERT_TRUE(WaitUntil([&] { return watcher.m_offlineCount > 0; }, 200));
      ASSERT_TRUE(WaitUntil([&] { return Pending() == nullptr; }, 200));
      // Stopped before the observer is removed, so the manager cannot eject while the watcher
      // goes.
      StopEjectManagerThread();
    } else {
      // Already unmounted by Disk Arbitration and named by its whole disk, so the eject thread
      // ejects it itself.
      mountDataP->m_unmountedByDiskArb = true;
      mountDataP->m_wholeDeviceIdP = strdup(whole.c_str());
      List(&g_ejectListP, mountDataP);
      MountData* takenP = nullptr;
      ASSERT_TRUE(GetNextEject(&takenP));
      ASSERT_EQ(takenP, mountDataP);
      ASSERT_TRUE(StartEjectMediaThread());
      ASSERT_TRUE(WaitUntil([] { return g_ejectMediaThreadCount == 0; }));
      EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_ejectComplete; }));
      ASSERT_TRUE(ClearPendingEjectData());
    }
    m_host->RemoveObserver(&watcher);
    // Exactly one disc went offline in each round.
    EXPECT_EQ(watcher.m_offlineCount.load(), 1);
    EXPECT_TRUE(watcher.m_sawLockFree.load());
    EXPECT_TRUE(WaitUntil([&] { return !IsInDrive(changerDataP, slot); }));
  }
}

TEST_F(EjectManagerTest, AnUnloadGoesStraightToTheDriverUnlessTheDiscIsMountedThenItFollowsTheEject) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xE60, 3, {0, 2});
  ASSERT_NE(changerDataP, nullptr);
  auto isInSlot = [&](int i_storageElem) {
    CFRef<CFTypeRef> infoRef(CopyDriverProperty(changerDataP->m_changerRoboticsService, CFSTR(k_storageElemInfoProp)));
    // Any value other than false for the media-in-slot key counts as a disc present.
    CFDictionaryRef entryRef =
        static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(infoRef.get()), i_storageElem));
    return CFDictionaryGetValue(entryRef, CFSTR(k_mediaInStorageElemProp)) != kCFBooleanFalse;
  };
  // Slot 2 has no record, so the unload goes to the driver at once.
  ASSERT_TRUE(UnmountAndUnloadMedia(0xE60, 2));
  EXPECT_TRUE(WaitUntil([&] { return !isInSlot(2); }));

  // No whole disc: Disk Arbitration is never asked, and the report makes the eject complete.
  MountData* mountDataP = MountedRecord(changerDataP, 0, nullptr);
  List(&g_mountedMediaListP, mountDataP);
  // Slot 0 is mounted, so the unload marks the record and queues it for eject instead.
  ASSERT_TRUE(UnmountAndUnloadMedia(0xE60, 0));
  EXPECT_EQ(StorageElemsIn(g_ejectListP, changerDataP), std::vector<int>{0});
  EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_unloadMedia; }));
  ASSERT_TRUE(StartEjectManagerThread());
  ASSERT_TRUE(WaitUntil([&] { return Pending() == mountDataP; }));
  // For 20 s the disc stays in its slot while the pending eject waits for its report.
  EXPECT_FALSE(WaitUntil([&] { return !isInSlot(0); }, 20));
  ASSERT_TRUE(SetPendingEjectCompleteForDisk("disk7"));
  // After the report completes the eject, the disc leaves its slot within 60 s and nothing is left
  // pending.
  EXPECT_TRUE(WaitUntil([&] { return !isInSlot(0) && Pending() == nullptr; }, 60));

  // An unknown changer is refused, and its GUID is logged as 16 hexadecimal digits.
  EXPECT_FALSE(UnmountAndUnloadMedia(0xBAD, 0));
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "UnmountAndUnloadMedia: could not get changerData for changer 0x0000000000000BAD.\n"});
}

TEST_F(EjectManagerTest, APendingRecordToRemountOnTheDesktopIsFollowedByADesktopMountOfItsDisc) {
  ChangerData* changerDataP = MakeRecordWithDiscs(0xE70, 3, {2});
  ASSERT_NE(changerDataP, nullptr);
  MountData* mountDataP = MountedRecord(changerDataP, 2, nullptr);
  // Marked to be remounted on the desktop, with the whole disc "disk8".
  mountDataP->m_remountOnDesktop = true;
  mountDataP->m_wholeDeviceIdP = strdup("disk8");
  List(&g_ejectListP, mountDataP);
  MountData* takenP = nullptr;
  ASSERT_TRUE(GetNextEject(&takenP));
  ASSERT_EQ(takenP, mountDataP);
  // Another disc's report leaves it; its own completes it.
  ASSERT_TRUE(SetPendingEjectCompleteForDisk("disk9"));
  EXPECT_FALSE(Read<bool>([&] { return mountDataP->m_ejectComplete; }));
  ASSERT_TRUE(SetPendingEjectCompleteForDisk("disk8"));
  EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_ejectComplete; }));

  ASSERT_TRUE(ClearPendingEjectData());
  EXPECT_EQ(Pending(), nullptr);
  // Clearing the pending record puts it on the pending list with m_mountOnDesktop set.
  EXPECT_EQ(StorageElemsIn(g_pendingMediaListP, changerDataP), std::vector<int>{2});
  EXPECT_TRUE(Read<bool>([&] {
    MountList* nodeP = nullptr;
    return FindMountNodeInList(g_pendingMediaListP, 0xE70, 2, &nodeP) && nodeP->m_mountDataP->m_mountOnDesktop;
  }));
}

TEST_F(EjectManagerTest, ManualEjectRefusesAMissingOrForeignWholeDiscName) {
  ChangerData* changerDataP = UnlistedChanger(0xE80);
  MountData* mountDataP = MountedRecord(changerDataP, 1, nullptr);
  // With no whole-disc name the eject is refused.
  EXPECT_FALSE(ManuallyEjectMedia(mountDataP));
  mountDataP->m_wholeDeviceIdP = strdup("../etc/x");
  // This name also fails; the log shows the raw device path that was tried.
  EXPECT_FALSE(ManuallyEjectMedia(mountDataP));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"ManuallyEjectMedia: whole device id is NULL.\n",
                                                  "ManuallyEjectMedia: unable to open whole disk raw device at "
                                                  "/dev/r../etc/x.\n"}));
  // The record was never put on a list, so it is disposed of directly.
  ASSERT_TRUE(DisposeMountData(mountDataP));
}

// ================================================================ end to end

TEST_F(EjectManagerTest, ProbedDiscsGoBackToTheirSlotsAndTheirRecordsAreDisposedOf) {
  // This thread answers Disk Arbitration's messages inside RunUntil, so every wait below uses
  // RunUntil.
  ReportEjectsToTheManager();
  StartReporting(true);
  ASSERT_TRUE(StartEjectManagerThread());
  // Three slots, two drives, and one named disc in each slot.
  Plug(ChangerWith(0xE90, 3, {0x0, 0x0}, {{0, DiscNamed("A")}, {1, DiscNamed("B")}, {2, DiscNamed("C")}}));
  StartDiscovery();
  ChangerData* changerDataP = nullptr;
  // Its folders are the changer thread's to set until the changer is idle.
  ASSERT_TRUE(RunUntil([&] {
    return (changerDataP = Record(0xE90)) != nullptr && changerDataP->m_changerState == changerStateIdle;
  }));
  // Every disc recorded, then nothing left anywhere and both drives empty.
  auto isRecorded = [&](UInt16 i_storageElem) {
    CFRef<CFMutableDictionaryRef> mediaDictRef;
    return ReadMediaInfoFile(&changerDataP->m_changerMediaDir, i_storageElem, mediaDictRef.out()) && mediaDictRef;
  };
  // Done when all three slots are recorded, no list holds a record, nothing is pending and both
  // drives report -1.
  auto isDone = [&] {
    return isRecorded(0) && isRecorded(1) && isRecorded(2) && Read<bool>([] {
             return g_pendingMediaListP == nullptr && g_ejectListP == nullptr && g_pendingEjectDataP == nullptr;
           }) && DriveConfiguration(changerDataP) == std::vector<int>{-1, -1};
  };
  ASSERT_TRUE(RunUntil(isDone, 1200)) << "drives "
                                       << testing::PrintToString(DriveConfiguration(changerDataP)) << "; eject list "
                                       << testing::PrintToString(StorageElemsIn(g_ejectListP, changerDataP))
                                       << "; pending " << testing::PrintToString(StorageElemsIn(g_pendingMediaListP, changerDataP))
                                       << "\n" << testing::PrintToString(LogLines());
  for (int slot : {0, 1, 2}) {
    SCOPED_TRACE(slot);
    CFRef<CFMutableDictionaryRef> mediaDictRef = MediaInfoFile(changerDataP, slot);
    // Each slot's file names its one partition: "A", "B" and "C" for slots 0 to 2.
    EXPECT_EQ(PartitionNames(mediaDictRef.get()), std::vector<std::string>{std::string(1, static_cast<char>('A' + slot))});
  }
  // Reported by Disk Arbitration, never forced.
  EXPECT_EQ(LinesFrom({"RunEjectManagerThread", "RunEjectMediaThread", "WaitForMediaNotInDataTransferElem"}),
            std::vector<std::string>{});
  // Disk Arbitration waits for this client's answers while the changer thread leaves.
  changerDataP->m_shouldTerminate = true;
  EXPECT_TRUE(RunUntil([] { return g_changerThreadCount == 0; }, 60));
}

// ================================================================ concurrency

class EjectManagerConcurrency : public EjectManagerTest {};

// The changer goes while the eject thread is still unmounting its disc: the record is disposed
// of under the thread, which must neither touch it nor eject anything afterwards.
TEST_F(EjectManagerConcurrency, ARecordDisposedOfUnderItsEjectThreadIsNeitherUsedNorEjected) {
  ChangerData* changerDataP = UnlistedChanger(0xEA0);
  // 50 rounds. Every other round, the disc is already unmounted by Disk Arbitration. Every third
  // round sleeps 0 to 800 µs (200 µs times round % 5), which changes how far the thread gets
  // before the record is disposed of.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    MountData* mountDataP = MountedRecord(changerDataP, 1, "disk30s1");
    mountDataP->m_wholeDeviceIdP = strdup("disk30");
    mountDataP->m_unmountedByDiskArb = round % 2 == 0;
    for (DeviceData* deviceDataP = mountDataP->m_firstDeviceP; deviceDataP != nullptr; deviceDataP = deviceDataP->m_nextP) {
      deviceDataP->m_deviceFullMountPointP = strdup("/Volumes/Nothing Here");
      deviceDataP->m_mountSucceeded = true;
    }
    List(&g_ejectListP, mountDataP);
    MountData* takenP = nullptr;
    ASSERT_TRUE(GetNextEject(&takenP));
    ASSERT_TRUE(StartEjectMediaThread());
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    // Disposes of the record while the eject thread may still be working on it.
    ASSERT_TRUE(RemoveAllMountDataForChanger(0xEA0));
    ASSERT_TRUE(WaitUntil([] { return g_ejectMediaThreadCount == 0; }));
    // After the disposal, nothing is pending.
    EXPECT_EQ(Pending(), nullptr);
  }
  // A thread that ran before the disposal ejected (or asked to) once; none after it.
  for (const std::string& line : LinesFrom({"RunEjectMediaThread", "ManuallyEjectMedia"}))
    EXPECT_TRUE(line == "RunEjectMediaThread: unable to manually eject media.\n" ||
                line == "ManuallyEjectMedia: unable to open whole disk raw device at /dev/rdisk30.\n" ||
                line == "RunEjectMediaThread: unable to start unmount/eject for device disk30.\n")
        << line;
}

}  // namespace
}  // namespace discwarden::test
