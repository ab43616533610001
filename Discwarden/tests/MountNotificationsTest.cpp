// The daemon's Disk Arbitration client against the simulated host's Disk Arbitration, which
// probes the discs a changer brings online with the installed bundles' utilities and asks this
// process's client about them; and the helpers that tie a disk to its changer and slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ChangerInfoFiles.h"
#include "ChangerDriver.h"
#include "ChangerNotifications.h"
#include "DiscoveryFixture.h"
#include "FileSystemUtil.h"
#include "MediaMount.h"
#include "MountNotifications.h"
#include "MountThread.h"
#include "PartitionFixture.h"
#include "platform/Log.h"

namespace discwarden::test {
namespace {

// The GUID every test's changer is added under. SetSlotKnob reaches that changer's driver through
// it, and the lookups from a medium back to its changer are checked against it.
const UInt64 k_guid = 0x00A0B0C0D0E04101ULL;

// Adds to the partition fixture a way to start the daemon's Disk Arbitration client, a capture of
// every log line, and helpers that read the shared mount records under g_listRWLock.
class MountNotificationsTest : public PartitionFixture {
 protected:
  // The client is stopped before anything else is undone. The pending-eject pointer is then only
  // cleared, not disposed of, because the record it may point to belongs to the test that set it.
  // Last, the base fixture removes the changers.
  void TearDown() override {
    // Stops the client first, so none of its callbacks are running when the pointer below is
    // cleared.
    StopMountNotifications();
    {
      platform::WriteLock lock(g_listRWLock);
      g_pendingEjectDataP = nullptr;  // a test's own record, disposed of by the test
    }
    PartitionFixture::TearDown();
  }

  // Both steps are needed: a successful start is not enough, and RunUntil keeps going until the
  // client reports itself running. Without the wait, a disc loaded at once could be announced
  // before the client is registered.
  void StartClient() {
    ASSERT_TRUE(StartMountNotifications());
    ASSERT_TRUE(RunUntil([] { return MountNotificationsAreRunning(); }));
  }

  // The daemon's own lines (its texts end with a newline; the host's and the platform's do not).
  std::vector<std::string> DaemonLines() const {
    // For example, "GetMediaStorageElem: ...\n" is kept, while a host line such as "refused the
    // mount of disk3s1" is dropped.
    std::vector<std::string> lines;
    // Empty lines are skipped before back() is read, since back() needs at least one character.
    for (const std::string& line : m_capture.Lines())
      if (!line.empty() && line.back() == '\n') lines.push_back(line);
    return lines;
  }
  // Keeps lines that contain i_text anywhere and lack the daemon's trailing newline.
  // HostLinesWith("refused") therefore counts refusals of any disk made by the host, not by the
  // daemon.
  std::vector<std::string> HostLinesWith(const std::string& i_text) const {
    std::vector<std::string> lines;
    for (const std::string& line : m_capture.Lines())
      if (line.find(i_text) != std::string::npos && line.back() != '\n') lines.push_back(line);
    return lines;
  }

  // Searches the disks Disk Arbitration has announced and returns a copy of the first one with
  // that BSD name, so later changes are not seen through it. Returns nullopt while the name is not
  // yet announced.
  std::optional<simhost::DADisk> DADiskNamed(const std::string& i_bsdName) {
    for (const simhost::DADisk& disk : m_host->diskArbitration().Disks())
      if (disk.bsdName == i_bsdName) return disk;
    return std::nullopt;
  }
  // Disk Arbitration has done everything the loaded disc brought: every medium was announced.
  bool Settled(const std::vector<std::string>& i_bsdNames) {
    // Waits first until every name has been announced. WaitIdle runs only when that succeeds, so a
    // timeout here skips the idle wait and the whole call reports false.
    bool known = RunUntil([&] {
      for (const std::string& name : i_bsdNames)
        if (!DADiskNamed(name)) return false;
      return true;
    });
    return known && m_host->diskArbitration().WaitIdle(60);
  }

  // Converts the value to a UTF-8 CFString and sets the knob on the given slot of the k_guid
  // changer's driver. The driver's error text is appended to the failed assertion.
  void SetSlotKnob(int i_slot, const char* i_nameP, const char* i_valueP) {
    CFRef<CFStringRef> valueRef(CFStringCreateWithCString(nullptr, i_valueP, kCFStringEncodingUTF8));
    std::string error;
    ASSERT_TRUE(Driver(k_guid).SetKnob(i_slot, i_nameP, valueRef.get(), error)) << error;
  }

  // A record waiting for the slot's disc, as a mount request leaves it before its thread runs.
  MountData* PendingRecord(ChangerData* i_changerDataP, UInt16 i_storageElem, UInt16 i_flags = 0) {
    // Creates the record and puts it on the global wait-for-mount list. EXPECT is used rather than
    // ASSERT because the helper returns a value, so a failure still returns whatever pointer was
    // produced, possibly null.
    MountData* mountDataP = nullptr;
    EXPECT_TRUE(CreateMountData(i_changerDataP, i_storageElem, i_flags, &mountDataP));
    EXPECT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
    return mountDataP;
  }
  // Each device is formatted as "id name", plus " identified" when Disk Arbitration identified a
  // file system, for example "disk3s1 Alpha identified". The list is sorted, so the order in which
  // callbacks arrived does not matter.
  static std::vector<std::string> Devices(MountData* i_mountDataP) {
    platform::ReadLock lock(g_listRWLock);
    std::vector<std::string> devices;
    for (DeviceData* deviceP = i_mountDataP->m_firstDeviceP; deviceP != nullptr; deviceP = deviceP->m_nextP)
      devices.push_back(std::string(deviceP->m_deviceIdP) + " " + deviceP->m_deviceNameP +
                        (deviceP->m_isIdentifiedDevice ? " identified" : ""));
    std::sort(devices.begin(), devices.end());
    return devices;
  }

  // Runs i_read under the list read lock, for record fields the client's callbacks write from
  // their own thread.
  template <class T>
  static T Read(const std::function<T()>& i_read) {
    platform::ReadLock lock(g_listRWLock);
    return i_read();
  }

  // Collects every log line. Tests clear it just before the step whose lines they check.
  platform::log::Capture m_capture;
};

// ================================================================ locating a disc

TEST_F(MountNotificationsTest, TheWholeDiscOfAPartitionAndWhatItsPropertiesLack) {
  // Four slots, each with a disc of two hfs partitions, so that each case below has a fresh disc
  // of its own.
  std::map<int, simhost::DiscSpec> discs;
  for (int slot = 0; slot < 4; ++slot) discs[slot] = DiscOf({Partition(1, "hfs", "P"), Partition(2, "hfs", "Q")});
  ChangerData* changerDataP = AddChanger(k_guid, 4, discs);
  ASSERT_NE(changerDataP, nullptr);
  // Slot i is paired with cases[i]. knob and value damage that slot's medium properties. succeeds,
  // hasWhole and mediaType give what GetWholeDiskInfo must return.
  struct Case {
    const char* name;
    const char* knob;  // omitted or mistyped on the slot's media
    const char* value;
    bool succeeds;
    bool hasWhole;
    const char* mediaType;
    std::vector<std::string> lines;
  } cases[] = {
      {"a partition of a whole disc", nullptr, nullptr, true, true, "DVD-ROM", {}},
      {"no medium is whole", "omit-properties", "Whole", true, false, nullptr, {}},
      {"a whole disc without a type", "omit-properties", "Type", true, true, nullptr,
       {"GetWholeDiskInfo: unable to get type for service.\n"}},
      {"a type that is no string", "mistype-properties", "Type", false, false, nullptr,
       {"GetWholeDiskInfo: unable to get the media type as a UTF-8 encoded string.\n"}},
  };
  // Each round looks at partition 2 of the loaded disc (whole + "s2") and first checks that its
  // slot and changer are found despite the damaged properties.
  for (int slot = 0; slot < 4; ++slot) {
    const Case& c = cases[slot];
    SCOPED_TRACE(c.name);
    if (c.knob != nullptr) SetSlotKnob(slot, c.knob, c.value);
    std::string whole = LoadDisc(changerDataP, slot);
    ASSERT_FALSE(whole.empty());
    IOObjectRef mediaRef;
    ASSERT_TRUE(GetMediaServiceForDiskIdentifier((whole + "s2").c_str(), mediaRef.out()));
    // Cleared only after loading, so that only the lines of the lookups below are compared.
    m_capture.Clear();
    UInt16 storageElem = 0xFFFF;
    UInt64 guid = 0;
    EXPECT_TRUE(GetMediaStorageElem(mediaRef.get(), &storageElem));
    EXPECT_EQ(storageElem, slot);
    EXPECT_TRUE(GetChangerGUIDForMediaStorageElem(mediaRef.get(), &guid));
    EXPECT_EQ(guid, k_guid);
    char* wholeP = nullptr;
    char* mediaTypeP = nullptr;
    // With "Whole" omitted the call still succeeds but yields no whole disc. With "Type" omitted
    // it yields the whole disc, no type and one line. With a mistyped type it fails and yields
    // neither value.
    EXPECT_EQ(GetWholeDiskInfo(mediaRef.get(), &wholeP, &mediaTypeP), c.succeeds);
    EXPECT_EQ(wholeP != nullptr ? std::string(wholeP) : "<null>", c.hasWhole ? whole : "<null>");
    EXPECT_EQ(mediaTypeP != nullptr ? std::string(mediaTypeP) : "<null>", c.mediaType ? c.mediaType : "<null>");
    EXPECT_EQ(DaemonLines(), c.lines);
    // The caller owns both strings. Passing null to free is harmless, so the cases that leave a
    // string null are covered too.
    free(wholeP);
    free(mediaTypeP);
    // Each disc is ejected and waited out of its drive before the next case loads its own.
    ASSERT_TRUE(ForceEjectDisc(changerDataP, slot));
    ASSERT_TRUE(WaitUntilMediaIsNotInDrive(changerDataP, slot, 60));
  }
}

TEST_F(MountNotificationsTest, ObjectsOfNoDiscServiceAreNoChangerDiscs) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Plain")})}});
  ASSERT_NE(changerDataP, nullptr);
  // The changer's own media object sits below its robotics service, and a medium at the
  // registry's top level has nothing above it at all.
  CFRef<CFMutableDictionaryRef> propsRef(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // A medium with a BSD name placed directly under the registry root, so it has no ancestors to
  // search.
  CFDictionarySetValue(propsRef.get(), CFSTR("BSD Name"), CFSTR("disk98"));
  simhost::ServiceId looseId = m_host->registry().Create("IOMedia", m_host->registry().Root(), propsRef.get(), nullptr);
  m_host->registry().Publish(looseId);
  // Asks the driver to publish the changer's own media object, then waits until it can be matched.
  ASSERT_EQ(SetDriverRequest(changerDataP->m_changerRoboticsService, CFSTR(k_instantiateMediaObjectRequestProp),
                             kCFBooleanTrue),
            KERN_SUCCESS);
  IOObjectRef changerMediaRef;
  ASSERT_TRUE(RunUntil([&] {
    changerMediaRef.reset(IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(k_changerMediaClass)));
    return bool(changerMediaRef);
  }));
  IOObjectRef looseRef;
  ASSERT_TRUE(GetMediaServiceForDiskIdentifier("disk98", looseRef.out()));
  m_capture.Clear();
  // Neither object sits under a disc service. The storage element is reset to 0 and reported as
  // not found, while the ancestor search succeeds but returns 0. None of this logs a daemon line.
  for (io_service_t service : {changerMediaRef.get(), looseRef.get()}) {
    // A nonzero starting value proves that the call itself writes the 0.
    UInt16 storageElem = 7;
    EXPECT_FALSE(GetMediaStorageElem(service, &storageElem));
    EXPECT_EQ(storageElem, 0);
    io_service_t ancestor = 1;
    EXPECT_TRUE(FindAncestorByClassName(service, k_changerDiscServicesClass, &ancestor));
    EXPECT_EQ(ancestor, 0u);
  }
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});
  // The disc service has no number, or one that is no number: no slot, and said so.
  struct Case {
    const char* knob;
    std::string line;
  } cases[] = {
      {"omit-properties", "GetMediaStorageElem: TavrinChangerVirtualDVDServices object doesn't have a storage "
                          "element number.\n"},
      {"mistype-properties", "GetMediaStorageElem: unable to convert storage element number to an integer.\n"},
  };
  // A real disc for the per-knob cases. Its medium is looked up once and reused for each case.
  std::string whole = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(whole.empty());
  IOObjectRef mediaRef;
  ASSERT_TRUE(GetMediaServiceForDiskIdentifier(whole.c_str(), mediaRef.out()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    // Both knobs are reset before one is set, so each case sees exactly one fault in the storage
    // element address.
    SetSlotKnob(0, "omit-properties", "");
    SetSlotKnob(0, "mistype-properties", "");
    SetSlotKnob(0, c.knob, "Storage Element Address");
    m_capture.Clear();
    UInt16 storageElem = 7;
    EXPECT_FALSE(GetMediaStorageElem(mediaRef.get(), &storageElem));
    EXPECT_EQ(storageElem, 0);
    EXPECT_EQ(DaemonLines(), std::vector<std::string>{c.line});
  }
  // Names that match nothing, or twice.
  m_capture.Clear();
  // The starting value of 1 proves that a failed lookup sets the out parameter to 0.
  io_service_t serviceP = 1;
  EXPECT_FALSE(GetMediaServiceForDiskIdentifier("disk99", &serviceP));
  EXPECT_EQ(serviceP, 0u);
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{
                               "GetMediaServiceForDiskIdentifier: iterator of services matching BSD name = disk99 is "
                               "empty.\n"});
}

// ================================================================ the client with Disk Arbitration

TEST_F(MountNotificationsTest, ADiskOfNoChangerIsApprovedNotClaimedAndLeavesNoLine) {
  // Its media lie directly below the block switch: no disc service ties them to a slot.
  std::map<int, simhost::DiscSpec> discs{{0, DiscOf({Partition(1, "hfs", "Plain"), Partition(2, "", "")})}};
  // Without disc services, nothing ties the media to slot 0, even though a record awaits that
  // slot.
  SetKnob(discs[0].knobs, "omit-disc-services", kCFBooleanTrue);
  ChangerData* changerDataP = AddChanger(k_guid, 2, discs);
  ASSERT_NE(changerDataP, nullptr);
  (void)PendingRecord(changerDataP, 0);  // even with a disc awaited in that slot
  StartClient();
  // Zeroed so that the EXPECT_GT below can only pass if the disc's appearances set the value
  // again.
  g_allowChangerFSMountAt = 0;
  m_capture.Clear();
  std::string whole = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(whole.empty());
  // The whole disc and both partitions must be announced and Disk Arbitration idle before anything
  // is checked.
  ASSERT_TRUE(Settled({whole, whole + "s1", whole + "s2"}));
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});
  EXPECT_EQ(HostLinesWith("refused"), std::vector<std::string>{});
  for (const std::string& name : {whole, whole + "s2"}) EXPECT_EQ(DADiskNamed(name)->claimedBy, 0u) << name;
  // Each appearance held changer-volume mounts back.
  EXPECT_GT(g_allowChangerFSMountAt.load(), 0);
  // The record awaiting slot 0 gained no devices from this disc.
  EXPECT_EQ(Read<int>([&] { return g_pendingMediaListP->m_mountDataP->m_deviceCount; }), 0);
}

TEST_F(MountNotificationsTest, AFailedLookupDuringApprovalApprovesOnce) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Lost")})}});
  ASSERT_NE(changerDataP, nullptr);
  // Disk Arbitration will ask about the disc, but the slot cannot be looked up.
  SetSlotKnob(0, "omit-properties", "Storage Element Address");
  MountData* mountDataP = PendingRecord(changerDataP, 0);
  StartClient();
  m_capture.Clear();
  std::string whole = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(whole.empty());
  ASSERT_TRUE(Settled({whole}));
  // Asked about it twice (approval, then its appearance): each lookup fails and says so.
  const std::string line =
      "GetMediaStorageElem: TavrinChangerVirtualDVDServices object doesn't have a storage element number.\n";
  // The same failure line appears twice, once for the approval and once for the appearance, and
  // neither call retries.
  EXPECT_EQ(DaemonLines(), (std::vector<std::string>{line, line}));
  // One answer, an approval: Disk Arbitration refused no answer and saw no refusal.
  EXPECT_EQ(HostLinesWith("refused"), std::vector<std::string>{});
  EXPECT_EQ(HostLinesWith("taken as consent"), std::vector<std::string>{});
  EXPECT_EQ(Devices(mountDataP), std::vector<std::string>{});
}

TEST_F(MountNotificationsTest, ADiscWithNoWholeMediumIsRegisteredWithoutOne) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{1, DiscOf({Partition(1, "hfs", "Half"), Partition(2, "", "")})}});
  ASSERT_NE(changerDataP, nullptr);
  // With "Whole" omitted, no medium is marked whole, so the record gets no whole-disc name or
  // media type. The disk named like the whole disc is still listed as an unidentified device.
  SetSlotKnob(1, "omit-properties", "Whole");
  MountData* mountDataP = PendingRecord(changerDataP, 1);
  StartClient();
  std::string whole = LoadDisc(changerDataP, 1);
  ASSERT_FALSE(whole.empty());
  ASSERT_TRUE(Settled({whole, whole + "s1", whole + "s2"}));
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});
  EXPECT_EQ(Devices(mountDataP), (std::vector<std::string>{whole + " << UNIDENTIFIED DISC >>",
                                                          whole + "s1 Half identified",
                                                          whole + "s2 << UNIDENTIFIED DISC >>"}));
  EXPECT_EQ(mountDataP->m_wholeDeviceIdP, nullptr);
  EXPECT_EQ(mountDataP->m_mediaTypeP, nullptr);
  // The identified partition is refused to Disk Arbitration exactly once, and the blank one is
  // claimed.
  EXPECT_EQ(HostLinesWith("refused the mount of " + whole + "s1").size(), 1u);
  EXPECT_NE(DADiskNamed(whole + "s2")->claimedBy, 0u);
}

TEST_F(MountNotificationsTest, TheBlankDiscProbeClaimsOnlyAnAwaitedDiscsMedium) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(1, "", ""), Partition(2, "", "")})}});
  ASSERT_NE(changerDataP, nullptr);
  // Loaded before any client starts: the probe function is called directly in each case.
  std::string whole = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(whole.empty());
  struct Case {
    const char* name;
    std::string disk;
    bool awaited;
    bool succeeds;
    bool handles;
    std::vector<std::string> lines;
  } cases[] = {
      {"a disc nobody waits for", whole + "s1", false, true, false, {}},
      {"a partition of an awaited disc", whole + "s1", true, true, true, {}},
      {"its whole disc", whole, true, true, true, {}},
      {"a name of no disk", "disk77", true, false, false,
       {"GetMediaServiceForDiskIdentifier: iterator of services matching BSD name = disk77 is empty.\n",
        "HandleProbeOnUnrecognizedDisk: unable to get a service for the disk identifier.\n"}},
  };
  // Created on the first awaited case only, so the first case runs with no record waiting for slot
  // 0 and every later case shares one record.
  MountData* mountDataP = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.awaited && mountDataP == nullptr) mountDataP = PendingRecord(changerDataP, 0);
    m_capture.Clear();
    // Starts at the opposite of the expected answer, so the check fails unless the call writes the
    // flag.
    bool handles = !c.handles;
    EXPECT_EQ(HandleProbeOnUnrecognizedDisk(c.disk.c_str(), &handles), c.succeeds);
    EXPECT_EQ(handles, c.handles);
    EXPECT_EQ(DaemonLines(), c.lines);
  }
  // Not writable, whole only for the whole disc.
  platform::ReadLock lock(g_listRWLock);
  ASSERT_NE(mountDataP->m_firstDeviceP, nullptr);
  ASSERT_NE(mountDataP->m_lastDeviceP, mountDataP->m_firstDeviceP);
  EXPECT_FALSE(mountDataP->m_firstDeviceP->m_isWholeDisk);
  EXPECT_TRUE(mountDataP->m_lastDeviceP->m_isWholeDisk);
  EXPECT_FALSE(mountDataP->m_firstDeviceP->m_writable);
  EXPECT_STREQ(mountDataP->m_wholeDeviceIdP, whole.c_str());
  EXPECT_STREQ(mountDataP->m_mediaTypeP, "DVD-ROM");
}

TEST_F(MountNotificationsTest, AnEjectThroughDiskArbitrationIsAllowedAndCompletesThePendingEject) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Gone")})}});
  ASSERT_NE(changerDataP, nullptr);
  StartClient();
  std::string whole = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(whole.empty());
  ASSERT_TRUE(Settled({whole}));
  // Mounted by Disk Arbitration itself, as a desktop disc is.
  std::atomic<bool> mounted{false};
  // Disk Arbitration mounts the disc itself, so the eject below goes through its own unmount path.
  ASSERT_EQ(m_host->diskArbitration().RequestMount(whole, [&](const simhost::DAResult& i_result) {
    mounted = i_result.error == 0;
  }), 0);
  ASSERT_TRUE(RunUntil([&] { return mounted.load(); }));
  // A pending eject for slot 0 that names the whole disc, as the client needs to match the eject
  // to it. It is published under the write lock.
  MountData* pendingP = nullptr;
  ASSERT_TRUE(CreateMountData(changerDataP, 0, 0, &pendingP));
  pendingP->m_wholeDeviceIdP = strdup(whole.c_str());
  {
    platform::WriteLock lock(g_listRWLock);
    g_pendingEjectDataP = pendingP;
  }
  m_capture.Clear();
  std::atomic<int> result{-1};
  // The callback stores the error. Because -1 is the unset marker, RunUntil waits for the
  // callback.
  ASSERT_EQ(m_host->diskArbitration().UnmountAndEject(whole, 8, [&](const simhost::DAResult& i_result) {
    result = i_result.error;
  }), 0);
  ASSERT_TRUE(RunUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(HostLinesWith("refused"), std::vector<std::string>{});
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});
  // The client let the eject go through, and it marked the pending record complete.
  EXPECT_TRUE(Read<bool>([&] { return pendingP->m_ejectComplete; }));
  {
    // Cleared before the record is disposed of, so the shared pointer never refers to freed
    // memory.
    platform::WriteLock lock(g_listRWLock);
    g_pendingEjectDataP = nullptr;
  }
  EXPECT_TRUE(DisposeMountData(pendingP));
}

TEST_F(MountNotificationsTest, OnlyASuccessfulUnmountHandsTheDiscToTheEjectList) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {});
  ASSERT_NE(changerDataP, nullptr);
  // A disc Disk Arbitration is unmounting, waiting on the eject list; the changer volume on disk5.
  MountData* mountDataP = nullptr;
  // A record for slot 1 holding disk9s1, placed on the eject list with Disk Arbitration's unmount
  // under way.
  ASSERT_TRUE(CreateMountData(changerDataP, 1, 0, &mountDataP));
  ASSERT_TRUE(AddDeviceToMountData("disk9s1", "Nine", false, false, true, mountDataP));
  mountDataP->m_diskArbIsUnmounting = true;
  {
    platform::WriteLock lock(g_listRWLock);
    ASSERT_TRUE(AddMountDataToList(&g_ejectListP, mountDataP));
  }
  // The changer's own volume, on disk5 and mounted at /Volumes/Changer.
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_deviceIdP, "disk5"));
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerMountPathP, "/Volumes/Changer"));
  m_capture.Clear();
  // Failed unmounts (EBUSY) change nothing: the record is still being unmounted, the changer path
  // stays and no line is logged.
  for (const char* disk : {"disk9s1", "disk5"}) PostUnmountCallback(disk, EBUSY, 77);
  EXPECT_FALSE(Read<bool>([&] { return mountDataP->m_unmountedByDiskArb; }));
  EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_diskArbIsUnmounting; }));
  EXPECT_STREQ(changerDataP->m_changerMountPathP.load(), "/Volumes/Changer");
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});

  // Successful unmounts mark the record unmounted by Disk Arbitration, end its unmounting state
  // and clear the changer's mount path. The record stays on the eject list for the test to remove.
  for (const char* disk : {"disk9s1", "disk5"}) PostUnmountCallback(disk, 0, 0);
  EXPECT_TRUE(Read<bool>([&] { return mountDataP->m_unmountedByDiskArb; }));
  EXPECT_FALSE(Read<bool>([&] { return mountDataP->m_diskArbIsUnmounting; }));
  EXPECT_EQ(changerDataP->m_changerMountPathP.load(), nullptr);
  {
    platform::WriteLock lock(g_listRWLock);
    ASSERT_TRUE(RemoveMountDataFromList(&g_ejectListP, mountDataP));
  }
  EXPECT_TRUE(DisposeMountData(mountDataP));
}

// ================================================================ the whole road

TEST_F(MountNotificationsTest, ARequestedDiscIsHeldBackFromDiskArbitrationAndMountedByTheDaemon) {
  // Slot 1 holds an hfs partition named Alpha and a blank partition, so both kinds of medium take
  // part.
  ChangerData* changerDataP =
      AddChanger(k_guid, 2, {{1, DiscOf({Partition(1, "hfs", "Alpha"), Partition(2, "", "")})}});
  ASSERT_NE(changerDataP, nullptr);
  // The media info array and the file system utility table must be ready before MountMedia and
  // MountAllDevices use them.
  ASSERT_TRUE(BuildMediaInfoArray(changerDataP));
  ASSERT_EQ(StartFileSystemUtil(), 0);
  StartClient();
  m_capture.Clear();  // what the utility table said of the installed bundles
  MountData* mountDataP = nullptr;
  // MountMedia leaves the record; it is then put on the wait list so the client adopts the disc's
  // media.
  ASSERT_TRUE(MountMedia(changerDataP, 1, 0, &mountDataP));
  ASSERT_TRUE(AddMountDataToGlobalWaitForMountList(mountDataP));
  std::string whole;
  // The client fills in the whole device id once the disc appears; that is the first sign the
  // record has the disc.
  ASSERT_TRUE(RunUntil([&] {
    whole = Read<std::string>([&] { return mountDataP->m_wholeDeviceIdP ? mountDataP->m_wholeDeviceIdP : ""; });
    return !whole.empty();
  }));
  ASSERT_TRUE(Settled({whole, whole + "s1", whole + "s2"}));
  // Held back: the partition is refused to Disk Arbitration, the blank one and the partition
  // map are the daemon's.
  EXPECT_EQ(HostLinesWith("refused the mount of " + whole + "s1").size(), 1u);
  for (const std::string& name : {whole, whole + "s2"}) EXPECT_NE(DADiskNamed(name)->claimedBy, 0u) << name;
  EXPECT_EQ(Devices(mountDataP), (std::vector<std::string>{whole + " << UNIDENTIFIED DISC >>",
                                                          whole + "s1 Alpha identified",
                                                          whole + "s2 << UNIDENTIFIED DISC >>"}));
  EXPECT_STREQ(mountDataP->m_mediaTypeP, "DVD-ROM");
  EXPECT_EQ(DaemonLines(), std::vector<std::string>{});

  // The media counted as the IOKit notification thread counts them; then the changer thread's
  // hand-over and mount.
  for (int medium = 0; medium < 3; ++medium) ASSERT_TRUE(IncrementIOKitDetectedMediaCount(k_guid, 1));
  MountData* completedP = nullptr;
  // Polls only until a completed mount has been handed over. It must be this test's record.
  ASSERT_TRUE(RunUntil([&] {
    if (completedP == nullptr) {
      EXPECT_TRUE(GetACompletedMountForChanger(changerDataP, &completedP));
    }
    return completedP != nullptr;
  }));
  ASSERT_EQ(completedP, mountDataP);
  EXPECT_FALSE(Read<bool>([&] { return IsMountFailed(mountDataP); }));
  // The changer thread's steps in the same order: number the devices, save the media info, mount
  // them, then clear the hand-over.
  ASSERT_TRUE(AssignDeviceNumbers(mountDataP));
  ASSERT_TRUE(SaveMediaInfoForMount(mountDataP));
  ASSERT_TRUE(MountAllDevices(changerDataP, mountDataP, false));
  ASSERT_TRUE(ClearCompletedMountForChanger(changerDataP));
  // The daemon mounts the device at /Volumes/Alpha with an overlay on top, while Disk Arbitration
  // records no mount point for it.
  EXPECT_EQ(MountsAt("/Volumes/Alpha"),
            (std::vector<std::string>{"hfs /dev/" + whole + "s1", "TCOverlayFS /Volumes/Alpha"}));
  EXPECT_EQ(DADiskNamed(whole + "s1")->mountPoint, "");

  DeviceData* alphaP = nullptr;
  {
    platform::WriteLock lock(g_listRWLock);
    // Taken off the mounted list under the write lock, and the identified device is found there
    // before it is unmounted and the record disposed of.
    ASSERT_TRUE(RemoveMountDataFromList(&g_mountedMediaListP, mountDataP));
    for (DeviceData* deviceP = mountDataP->m_firstDeviceP; deviceP != nullptr; deviceP = deviceP->m_nextP)
      if (deviceP->m_isIdentifiedDevice) alphaP = deviceP;
  }
  ASSERT_NE(alphaP, nullptr);
  EXPECT_TRUE(MediaUnmount(alphaP, 0));
  EXPECT_TRUE(DisposeMountData(mountDataP));
}

}  // namespace
}  // namespace discwarden::test
