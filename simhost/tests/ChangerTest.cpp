/*
 * Tests a virtual changer built from the example "small-changer.plist" through the registry, the
 * way a daemon would drive it. Each test's SetUp adds the example to a fresh host and looks up its
 * robotics and block switch services by GUID. The tests send set requests to those services, move
 * the simulated clock with Advance, and then check the published properties, the media services
 * below them, the /dev nodes under the root and the state file kept for the changer. The traces
 * show that one robot move takes four simulated seconds: a load is not done at 3.9 seconds and is
 * done at 4.0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "HostFixture.h"
#include "platform/Log.h"

namespace simhost::test {
namespace {

// This must match the GUID in small-changer.plist: SetUp finds the services by it, and the state
// file is named after it.
constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;

// Records the matched services and the message types a registry interest delivers. The mutex
// guards both lists because the load tests make their requests on another thread while the test
// thread reads Messages.
struct Recorder : Subscriber {
  void ServiceMatched(uint64_t, ServiceId s) override {
    std::lock_guard lock(mutex);
    matched.push_back(s);
  }
  void InterestMessage(uint64_t, ServiceId, uint32_t type, uint64_t) override {
    std::lock_guard lock(mutex);
    messages.push_back(type);
  }
  std::vector<uint32_t> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<ServiceId> matched;
  std::vector<uint32_t> messages;
};

class ChangerTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    m_changer = &AddExample("small-changer.plist");
    // .at(0) throws if the example published no such service, which fails SetUp before any test
    // body runs.
    m_robotics = Find(cls::kRobotics, kGUID).at(0);
    m_switch = Find(cls::kBlockSwitch, kGUID).at(0);
  }
  // Returns the registry's status code for the request, for example kSimSuccess, kSimNoMedia or
  // kSimBadArgument.
  int Set(ServiceId s, const char* key, CFTypeRef value) { return m_host->registry().RequestSetProperty(s, key, value); }
  // There is no bounds check, so callers first assert the array's count or only use slots they
  // know exist.
  CFDictionaryRef Entry(CFTypeRef info, int slot) {
    return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(info), slot));
  }
  // Turns an array of numbers into ints. A property that is not an array gives {999}, and an
  // element that does not convert exactly to 16 bits becomes 999, so a wrong shape shows up as a
  // failed comparison instead of a crash. For example, a missing property gives {999}, which never
  // equals {-1, -1}.
  std::vector<int> Int16Array(ServiceId s, const char* key) {
    std::vector<int> out;
    CFRef<CFTypeRef> v = Prop(s, key);
    if (!cf::IsArray(v.get())) return {999};
    for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(v.get())); ++i) {
      int16_t x = 0;
      if (!CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(v.get()), i)),
                            kCFNumberSInt16Type, &x))
        x = 999;
      out.push_back(x);
    }
    return out;
  }
  // The matching dictionary holds only "BSD Name", so every service in the registry that carries
  // that name is returned.
  std::vector<ServiceId> ByBSDName(const char* name) {
    auto m = cf::Dict();
    cf::Set(m.get(), "BSD Name", name);
    return m_host->registry().Match(m.get());
  }
  // Device nodes are files under the host's root, not under the machine's real /dev.
  bool DevExists(const std::string& name) { return std::filesystem::exists(m_root + "/dev/" + name); }

  Changer* m_changer = nullptr;
  ServiceId m_robotics = 0, m_switch = 0;
};

TEST_F(ChangerTest, PublishesTheChangerAsTheDaemonReadsIt) {
  // The example has two drives, four storage elements, and three full slots (0, 1 and 3). The -1
  // entries mean no drive holds a disc.
  EXPECT_EQ(Find(cls::kDrive, kGUID).size(), 2u);
  CFRef<CFTypeRef> eaa = Prop(m_robotics, prop::kElementAddressAssignments);
  EXPECT_EQ(cf::GetInt(static_cast<CFDictionaryRef>(eaa.get()), prop::kNumberOfStorageElements), 4);
  EXPECT_EQ(cf::GetInt(static_cast<CFDictionaryRef>(eaa.get()), prop::kNumberOfDataTransferElements), 2);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{-1, -1}));
  EXPECT_EQ(Int16Array(m_switch, prop::kCurrentMounted), std::vector<int>{});
  EXPECT_TRUE(CFEqual(Prop(m_robotics, prop::kLoadedCount).get(), cf::Int64(3).get()));
  std::vector<int32_t> features;
  for (ServiceId d : Find(cls::kDrive, kGUID)) {
    int32_t f = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(Prop(d, prop::kDVDFeatures).get()), kCFNumberSInt32Type, &f);
    features.push_back(f);
  }
  // One drive reports DVD features 8 and the other 0, in the order Find returns the drives.
  EXPECT_EQ(features, (std::vector<int32_t>{8, 0}));

  CFRef<CFTypeRef> info = Prop(m_robotics, prop::kStorageElementInfo);
  ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(info.get())), 4);
  struct Want {
    int slot;
    bool full;
    int16_t altSeq;
  } wants[] = {{0, true, 1}, {1, true, 1}, {2, false, 0}, {3, true, 1}};
  for (const Want& w : wants) {
    auto expected = cf::Dict();
    cf::Set(expected.get(), prop::kMediaInStorageElement, cf::Bool(w.full));
    cf::Set(expected.get(), prop::kPrimaryVolumeTag, "");
    cf::Set(expected.get(), prop::kAlternateVolumeTag, "");
    cf::Set(expected.get(), prop::kPrimaryVolumeSequence, static_cast<int64_t>(0));
    cf::Set(expected.get(), prop::kAlternateVolumeSequence, static_cast<int64_t>(w.altSeq));
    EXPECT_TRUE(CFEqual(Entry(info.get(), w.slot), expected.get())) << "slot " << w.slot;
  }
}

TEST_F(ChangerTest, MountPublishesTheDiscBelowItsServicesAfterTheRobotDelay) {
  // Asks the block switch to mount the disc of slot 1.
  EXPECT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  Advance(3.9);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{-1, -1})) << "the robot is still moving";
  Advance(0.1);
  // Drive 0 now holds slot 1 and drive 1 is still empty.
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{1, -1}));
  EXPECT_EQ(Int16Array(m_switch, prop::kCurrentMounted), std::vector<int>{1});

  // Finds the disc service by its provider class together with the GUID and storage element
  // address 1 of the disc just loaded.
  auto services = cf::Dict();
  cf::Set(services.get(), "IOProviderClass", cls::kDiscServices);
  auto pm = cf::Dict();
  cf::Set(pm.get(), "GUID", static_cast<int64_t>(kGUID));
  cf::Set(pm.get(), prop::kStorageElementAddress, cf::Int32(1).get());
  cf::Set(services.get(), "IOPropertyMatch", pm.get());
  std::vector<ServiceId> dvd = m_host->registry().Match(services.get());
  ASSERT_EQ(dvd.size(), 1u);
  // A last release time of 0 means the disc is still held. It gets a real time only once it has
  // settled.
  EXPECT_TRUE(CFEqual(Prop(dvd[0], prop::kLastReleaseTime).get(), cf::Int32(0).get())) << "held until it settles";

  // Whole disc below the disc service below the block switch; partitions below the whole disc.
  struct Medium {
    const char* bsd;
    ServiceId parent;
    bool whole;
  };
  std::vector<ServiceId> whole = ByBSDName("disk2");
  ASSERT_EQ(whole.size(), 1u);
  Medium media[] = {{"disk2", dvd[0], true}, {"disk2s1", whole[0], false}, {"disk2s2", whole[0], false}};
  for (const Medium& m : media) {
    std::vector<ServiceId> found = ByBSDName(m.bsd);
    // Exactly one match per name shows the IOMediaBSDClient below the medium does not carry the
    // BSD name too.
    ASSERT_EQ(found.size(), 1u) << m.bsd << ": BSD name only on the medium, not on its client";
    EXPECT_EQ(m_host->registry().ClassName(found[0]), "IOMedia");
    EXPECT_EQ(m_host->registry().Parent(found[0]), m.parent) << m.bsd;
    EXPECT_TRUE(CFEqual(Prop(found[0], "Whole").get(), cf::Bool(m.whole))) << m.bsd;
    int clients = 0;
    for (ServiceId child : m_host->registry().Children(found[0]))
      clients += m_host->registry().ClassName(child) == "IOMediaBSDClient";
    EXPECT_EQ(clients, 1) << m.bsd;
    // Both the block node and the raw node, named with an "r" in front, must exist for every
    // medium.
    EXPECT_TRUE(DevExists(m.bsd) && DevExists(std::string("r") + m.bsd)) << m.bsd;
  }
  EXPECT_EQ(m_host->registry().Parent(dvd[0]), m_switch);
  EXPECT_TRUE(CFEqual(Prop(whole[0], "Type").get(), cf::Str("DVD-RAM").get()));
  CFRef<CFDictionaryRef> node = m_host->ReadDevNode("disk2s2");
  ASSERT_TRUE(node);
  EXPECT_EQ(cf::GetString(node.get(), "File System"), "msdos");
  EXPECT_EQ(cf::GetString(node.get(), "Volume Name"), "Beta");
  // The medium shows the disc's own copy of the example's files, kept inside the root.
  EXPECT_EQ(cf::GetString(node.get(), "Content"), ContentCopy(kGUID, 1, 2));
  EXPECT_TRUE(std::filesystem::exists(ContentCopy(kGUID, 1, 2) + "/beta.txt"));

  // The clock has now moved 3.9 + 0.1 + 1 = 5 seconds since kStart, and the release time reads
  // kStart + 5, so the disc was let go one second after the four-second move ended.
  Advance(1);
  int32_t released = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(Prop(dvd[0], prop::kLastReleaseTime).get()), kCFNumberSInt32Type, &released);
  EXPECT_EQ(released, static_cast<int32_t>(kStart + 5));
}

// A reset ("mount nothing") drops the loads asked for before it: a daemon that starts again
// after a crash finds no disc arriving in a drive that it did not ask for.
TEST_F(ChangerTest, AResetCancelsTheLoadsAskedForBeforeIt) {
  platform::log::Capture log;
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  Advance(1);
  // 0xFFFF is the reset value. It is sent one second into the four-second load of slot 1, so the
  // load is still running when the reset arrives.
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int32(0xFFFF).get()), kSimSuccess);
  // Ten seconds is well past the point where the load would have finished, so an empty drive
  // configuration here means the load was dropped, not just late.
  Advance(10);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{-1, -1}));
  EXPECT_TRUE(log.Contains("changer " + FormatGUID(kGUID) + ": the load of storage element 1 was cancelled by a reset"));
  // A load asked for after it goes ahead.
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  // Four seconds is one full robot move, so the load asked for after the reset completes on its
  // own.
  Advance(4);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{1, -1}));
}

TEST_F(ChangerTest, ForceEjectAndUnloadEmptyTheDrive) {
  Recorder rec;
  // A nonzero id means the interest is registered. rec must be removed with RemoveSubscriber
  // before it goes out of scope.
  uint64_t interest = m_host->registry().AddInterest(m_robotics, &rec, 1);
  ASSERT_NE(interest, 0u);
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(0).get()), kSimSuccess);
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  // Eight seconds covers both loads: slot 0 ends up in drive 0 and slot 1 in drive 1.
  Advance(8);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{0, 1}));

  // The disc of slot 0, which sits in drive 0, is ejected. Its media and /dev nodes go at once and
  // it leaves CurrentMounted, but the drive keeps reporting slot 0 until the robot move ends four
  // seconds later.
  EXPECT_EQ(Set(m_switch, prop::kForceEjectRequest, cf::Int16(0).get()), kSimSuccess);
  EXPECT_TRUE(ByBSDName("disk2").empty()) << "media go at once";
  EXPECT_FALSE(DevExists("disk2") || DevExists("rdisk2"));
  EXPECT_EQ(Int16Array(m_switch, prop::kCurrentMounted), std::vector<int>{1});
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{0, 1}));
  Advance(4);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{-1, 1}));

  // Unloading a disc still in a drive takes it out first.
  EXPECT_EQ(Set(m_robotics, prop::kUnloadRequest, cf::Int16(1).get()), kSimSuccess);
  EXPECT_TRUE(ByBSDName("disk3s1").empty());
  Advance(4);
  EXPECT_EQ(Int16Array(m_robotics, prop::kDriveConfiguration), (std::vector<int>{-1, -1}));
  CFRef<CFTypeRef> info = Prop(m_robotics, prop::kStorageElementInfo);
  auto empty = cf::Dict();
  cf::Set(empty.get(), prop::kMediaInStorageElement, kCFBooleanFalse);
  cf::Set(empty.get(), prop::kPrimaryVolumeTag, "");
  cf::Set(empty.get(), prop::kAlternateVolumeTag, "");
  cf::Set(empty.get(), prop::kPrimaryVolumeSequence, static_cast<int64_t>(0));
  cf::Set(empty.get(), prop::kAlternateVolumeSequence, static_cast<int64_t>(0));
  EXPECT_TRUE(CFEqual(Entry(info.get(), 1), empty.get()));
  // The loaded count drops from 3 to 2, one fewer for the unloaded disc.
  EXPECT_TRUE(CFEqual(Prop(m_robotics, prop::kLoadedCount).get(), cf::Int16(2).get()));
  // The interest got exactly one storage-elements-changed message, from the unload. The two mounts
  // and the forced eject sent it none.
  EXPECT_EQ(rec.Messages(), std::vector<uint32_t>{kMessageStorageElementsChanged});
  // Slot 1 is now empty, so a second unload of it is refused with kSimNoMedia.
  EXPECT_EQ(Set(m_robotics, prop::kUnloadRequest, cf::Int16(1).get()), kSimNoMedia);
  m_host->registry().RemoveSubscriber(&rec);
}

// A changer keeps its discs across a restart of the machine: what was unloaded, put in, tagged,
// renamed and formatted is so at the next start of the host. A state that cannot be read gives
// the description's discs back, and says so.
TEST_F(ChangerTest, WhatTheSlotsHoldSurvivesARestartOfTheHost) {
  // The state file is named after the changer's GUID and lives under the host's root.
  const std::string kept = "/var/db/simhost/state/00A0B1C2D3E4F501.plist";
  EXPECT_TRUE(std::filesystem::is_regular_file(m_root + kept)) << "kept from the first start";
  // Keeps the slot information as published from the description, to compare with both after the
  // changes and after the damaged state.
  CFRef<CFTypeRef> described = Prop(m_robotics, prop::kStorageElementInfo);

  // Slot 1's partitions formatted and renamed while in a drive, then back in the slot.
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  Advance(8);
  std::string error;
  ASSERT_EQ(m_changer->RewriteMedium("disk2s1", "hfs", "Scratch", error), 0) << error;
  ASSERT_EQ(m_changer->RenameMedium("disk2s2", "Gamma", error), 0) << error;
  ASSERT_EQ(m_changer->EjectDisc(1), kSimSuccess);
  Advance(8);
  // Slot 0 tagged, slot 3's blank disc unloaded, a disc put in slot 2.
  auto tags = cf::Dict();
  cf::Set(tags.get(), prop::kMediaInStorageElement, kCFBooleanTrue);
  cf::Set(tags.get(), prop::kPrimaryVolumeTag, "Photos                          ");
  cf::Set(tags.get(), prop::kAlternateVolumeTag, "Photos                          ");
  cf::Set(tags.get(), prop::kPrimaryVolumeSequence, cf::Int16(16).get());
  cf::Set(tags.get(), prop::kAlternateVolumeSequence, cf::Int16(1).get());
  cf::Set(tags.get(), prop::kStorageElementNumber, cf::Int16(0).get());
  ASSERT_EQ(Set(m_robotics, prop::kSetVolumeTags, tags.get()), kSimSuccess);
  ASSERT_EQ(Set(m_robotics, prop::kUnloadRequest, cf::Int16(3).get()), kSimSuccess);
  Advance(8);
  DiscSpec arrival;
  arrival.partitions.push_back(PartitionSpec{0, "hfs", "New Arrival", false, ""});
  int slot = -1;
  ASSERT_TRUE(m_changer->Insert(2, arrival, slot, error)) << error;
  CFRef<CFTypeRef> left = Prop(m_robotics, prop::kStorageElementInfo);
  // The slots must differ from the description here, or restoring them after the restart would
  // prove nothing.
  ASSERT_FALSE(CFEqual(left.get(), described.get()));

  // The old host is destroyed before a new one opens the same root. The service ids and the
  // changer pointer are fetched again, because the old ones belonged to the destroyed host.
  auto restart = [&] {
    m_host.reset();
    m_host = std::make_unique<Host>(m_root, RealMounts());
    m_changer = &AddExample("small-changer.plist");
    m_robotics = Find(cls::kRobotics, kGUID).at(0);
    m_switch = Find(cls::kBlockSwitch, kGUID).at(0);
  };
  {
    platform::log::Capture log;
    // ASSERT_NO_FATAL_FAILURE carries a failed assertion or an exception inside the lambda out to
    // the test, which stops it here.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(log.Contains("changer 00A0B1C2D3E4F501: discs restored from " + kept));
  }
  // The restored slot information must match what the slots held before the restart, not the
  // description.
  EXPECT_TRUE(CFEqual(Prop(m_robotics, prop::kStorageElementInfo).get(), left.get()));
  // What the format and the rename wrote is on the disc, in the same drive as before.
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  Advance(8);
  // Slot 1 loads into drive 0 again and shows up as disk2, and its partitions carry the written
  // volume names.
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s1").get(), "Volume Name").value_or(""), "Scratch");
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk2s2").get(), "Volume Name").value_or(""), "Gamma");
  ASSERT_EQ(Set(m_switch, prop::kMountRequest, cf::Int16(2).get()), kSimSuccess);
  Advance(8);
  // The disc put into slot 2 before the restart loads as disk3, since disk2 is still in use.
  EXPECT_EQ(cf::GetString(m_host->ReadDevNode("disk3").get(), "Volume Name").value_or(""), "New Arrival");

  // A damaged state: the description holds, and the next change is kept whole again.
  m_host.reset();
  // Writes a plist that is cut off in the middle of a key, so it cannot be parsed.
  std::ofstream(m_root + kept, std::ios::trunc) << "<?xml version=\"1.0\"?><plist><dict><key>GU";
  {
    platform::log::Capture log;
    m_host = std::make_unique<Host>(m_root, RealMounts());
    m_changer = &AddExample("small-changer.plist");
    m_robotics = Find(cls::kRobotics, kGUID).at(0);
    // The reason names the file and what is wrong with it.
    const std::string head = "changer 00A0B1C2D3E4F501: cannot restore its state from " + kept + " (" + m_root + kept +
                             ": not a property list (";
    const std::string tail = "): its description holds";
    bool logged = false;
    for (const std::string& line : log.Lines())
      logged = logged || (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
                          line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    EXPECT_TRUE(logged) << ::testing::PrintToString(log.Lines());
  }
  // A state that cannot be read brings back the slots exactly as the description gives them.
  EXPECT_TRUE(CFEqual(Prop(m_robotics, prop::kStorageElementInfo).get(), described.get()));
  ChangerSpec rewritten;
  std::string why;
  // The state file was rewritten whole: it parses as a changer description with the example's
  // three discs again.
  EXPECT_TRUE(LoadChangerDescription(m_root + kept, rewritten, why)) << why;
  EXPECT_EQ(rewritten.discs.size(), 3u);
  // No .new file is left next to the state after the rewrite.
  EXPECT_FALSE(std::filesystem::exists(m_root + kept + ".new"));
}

TEST_F(ChangerTest, VolumeTagsAreReportedAtOnceAsAMediaInfoFileRebuildsThem) {
  // What the daemon sends: the whole item info with one tag changed and the slot number added.
  auto request = cf::Dict();
  cf::Set(request.get(), prop::kMediaInStorageElement, kCFBooleanTrue);
  cf::Set(request.get(), prop::kPrimaryVolumeTag, "Photos                          ");
  cf::Set(request.get(), prop::kAlternateVolumeTag, "Photos                          ");
  cf::Set(request.get(), prop::kPrimaryVolumeSequence, cf::Int16(16).get());
  cf::Set(request.get(), prop::kAlternateVolumeSequence, cf::Int16(1).get());
  cf::Set(request.get(), prop::kStorageElementNumber, cf::Int16(0).get());
  ASSERT_EQ(Set(m_robotics, prop::kSetVolumeTags, request.get()), kSimSuccess);

  // A media info file read back gives 64-bit integers; the entry must still compare equal.
  auto rebuilt = cf::Dict();
  cf::Set(rebuilt.get(), prop::kMediaInStorageElement, kCFBooleanTrue);
  cf::Set(rebuilt.get(), prop::kPrimaryVolumeTag, "Photos                          ");
  cf::Set(rebuilt.get(), prop::kAlternateVolumeTag, "Photos                          ");
  cf::Set(rebuilt.get(), prop::kPrimaryVolumeSequence, static_cast<int64_t>(16));
  cf::Set(rebuilt.get(), prop::kAlternateVolumeSequence, static_cast<int64_t>(1));
  CFRef<CFTypeRef> info = Prop(m_robotics, prop::kStorageElementInfo);
  EXPECT_TRUE(CFEqual(Entry(info.get(), 0), rebuilt.get()));
  // Five keys means the slot number sent with the request is not stored in the entry.
  EXPECT_EQ(CFDictionaryGetCount(Entry(info.get(), 0)), 5);

  struct Bad {
    const char* what;
    int slot;
    CFTypeRef primarySeq;
    int result;
  };
  // 70000 is above the int16 maximum of 32767, so it cannot be a sequence number.
  auto big = cf::Int32(70000);
  // Storage elements 0 to 3 exist. Element 4 equals the slot count and element 9 is beyond it, so
  // both are out of range. Slot 2 exists but is empty, so it gives kSimNoMedia instead of
  // kSimBadArgument.
  Bad bad[] = {{"sequence beyond 16 bits", 0, big.get(), kSimBadArgument},
               {"empty slot", 2, nullptr, kSimNoMedia},
               {"no such slot", 9, nullptr, kSimBadArgument},
               {"storage element equal to the slot count", 4, nullptr, kSimBadArgument},
               {"negative storage element", -1, nullptr, kSimBadArgument}};
  for (const Bad& b : bad) {
    auto r = cf::Dict();
    cf::Set(r.get(), prop::kStorageElementNumber, cf::Int16(static_cast<int16_t>(b.slot)).get());
    cf::Set(r.get(), prop::kPrimaryVolumeTag, "changed");
    // Only the sequence case sends a sequence number. The other cases carry just the slot and a
    // changed tag.
    if (b.primarySeq) cf::Set(r.get(), prop::kPrimaryVolumeSequence, b.primarySeq);
    EXPECT_EQ(Set(m_robotics, prop::kSetVolumeTags, r.get()), b.result) << b.what;
  }
  info = Prop(m_robotics, prop::kStorageElementInfo);
  // Slot 0 still holds the accepted tags, so none of the refused requests wrote anything.
  EXPECT_TRUE(CFEqual(Entry(info.get(), 0), rebuilt.get())) << "a refused request changes nothing";
}

TEST_F(ChangerTest, MediaObjectIsPublishedOnceOutsideAnyDiscAndSurvivesUntilUnplug) {
  // The two instantiate requests come before anything is published, and nothing appears until one
  // four-second move has passed.
  EXPECT_EQ(Set(m_robotics, prop::kInstantiateMediaObject, kCFBooleanTrue), kSimSuccess);
  EXPECT_EQ(Set(m_robotics, prop::kInstantiateMediaObject, kCFBooleanTrue), kSimSuccess);
  EXPECT_TRUE(Find(cls::kChangerMedia, kGUID).empty());
  Advance(4);
  std::vector<ServiceId> media = Find(cls::kChangerMedia, kGUID);
  ASSERT_EQ(media.size(), 1u) << "instantiating twice publishes one";
  // The media object hangs directly below the robotics service, and the loop checks that no disc
  // services lie anywhere above it.
  EXPECT_EQ(m_host->registry().Parent(media[0]), m_robotics);
  for (ServiceId a : m_host->registry().Ancestors(media[0]))
    EXPECT_NE(m_host->registry().ClassName(a), cls::kDiscServices);
  auto bsd = cf::ToString(Prop(media[0], prop::kBSDName).get());
  ASSERT_TRUE(bsd);
  EXPECT_TRUE(DevExists(*bsd) && DevExists("r" + *bsd));
  // False is not accepted as an instantiate request.
  EXPECT_EQ(Set(m_robotics, prop::kInstantiateMediaObject, kCFBooleanFalse), kSimBadArgument);

  Recorder rec;
  m_host->registry().AddInterest(m_robotics, &rec, 1);
  // Unplugging sends the interest a terminated message and removes the robotics service, the media
  // object and its /dev node.
  m_changer->Unplug();
  EXPECT_EQ(rec.Messages(), std::vector<uint32_t>{kMessageServiceIsTerminated});
  EXPECT_TRUE(Find(cls::kRobotics, kGUID).empty());
  EXPECT_TRUE(Find(cls::kChangerMedia, kGUID).empty());
  EXPECT_FALSE(DevExists(*bsd));
  // Two seconds after ReplugAfter(2) the changer is back, under a new robotics service id.
  m_changer->ReplugAfter(2);
  Advance(2);
  ASSERT_EQ(Find(cls::kRobotics, kGUID).size(), 1u);
  EXPECT_NE(Find(cls::kRobotics, kGUID)[0], m_robotics) << "a replugged changer is a new service";
  m_host->registry().RemoveSubscriber(&rec);
}

TEST_F(ChangerTest, LoadRequestBlocksUntilTheDiscsAreIn) {
  Recorder rec;
  m_host->registry().AddInterest(m_robotics, &rec, 1);
  // The load runs on another thread because it blocks until a disc is put in. The 100 ms timeout
  // shows it is still waiting.
  auto load = std::async(std::launch::async, [&] { return Set(m_robotics, prop::kMediaLoadRequest, cf::Int16(1).get()); });
  EXPECT_EQ(load.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  DiscSpec disc;
  disc.mediaType = "CD-R";
  int slot = -1;
  std::string error;
  // With no slot given, Insert takes the empty slot, which is slot 2 here.
  ASSERT_TRUE(m_changer->Insert(std::nullopt, disc, slot, error)) << error;
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(load.get(), kSimSuccess);
  EXPECT_EQ(rec.Messages(), std::vector<uint32_t>{kMessageStorageElementsChanged});
  EXPECT_TRUE(CFEqual(Prop(m_robotics, prop::kLoadedCount).get(), cf::Int16(4).get()));
  // A full changer takes nothing: the request returns at once.
  EXPECT_EQ(Set(m_robotics, prop::kMediaLoadRequest, cf::Int16(5000).get()), kSimSuccess);
  EXPECT_FALSE(m_changer->Insert(std::nullopt, disc, slot, error));
  EXPECT_EQ(error, "changer 00A0B1C2D3E4F501 has no empty storage element");
  m_host->registry().RemoveSubscriber(&rec);
}

// A load request of no discs ends the load in progress, as the user's end would (a client that
// gave up waiting); with none in progress it does nothing.
TEST_F(ChangerTest, ALoadRequestOfNoDiscsEndsTheLoadInProgress) {
  platform::log::Capture log;
  // With no load in progress, a load of 0 discs does nothing and still succeeds.
  EXPECT_EQ(Set(m_robotics, prop::kMediaLoadRequest, cf::Int16(0).get()), kSimSuccess);
  auto load = std::async(std::launch::async, [&] { return Set(m_robotics, prop::kMediaLoadRequest, cf::Int16(5000).get()); });
  const std::string started = "changer " + FormatGUID(kGUID) + ": load of up to 5000 discs started";
  // Waits up to 10000 one-millisecond sleeps, about ten seconds, for the other thread's load to
  // start before ending it.
  for (int i = 0; i < 10000 && !log.Contains(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(log.Contains(started));
  EXPECT_EQ(Set(m_robotics, prop::kMediaLoadRequest, cf::Int16(0).get()), kSimSuccess);
  EXPECT_EQ(load.get(), kSimSuccess);
  EXPECT_TRUE(log.Contains("changer " + FormatGUID(kGUID) + ": load ended by request"));
  // A negative count is refused with kSimBadArgument.
  EXPECT_EQ(Set(m_robotics, prop::kMediaLoadRequest, cf::Int16(-1).get()), kSimBadArgument);
}

}  // namespace
}  // namespace simhost::test
