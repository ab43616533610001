// The emulated SCSI changer behind the host's driver interface: its inventory as the driver's
// properties, volume tags written to the changer or kept by the host, and what it does not take.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "CFUtil.h"
#include "EmulatedDrives.h"
#include "Emulator.h"
#include "Host.h"
#include "FileSystemBundles.h"
#include "Images.h"
#include "Install.h"
#include "MountNamespace.h"
#include "ScsiChanger.h"
#include "Sense.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SysRoot.h"

namespace changerhost {
namespace {

namespace cf = simhost::cf;
namespace prop = simhost::prop;
using simhost::ServiceId;

constexpr uint64_t kGUID = 0x5000000000E0C001;  // the emulator's NAA identifier

// Waits up to `realSeconds` for `done`, which another thread makes true.
bool Eventually(const std::function<bool()>& done, double realSeconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Drives whose medium is ready once the changer has put a disc in: a file of zeros, on which
// nothing is found.
class ReadyDrives final : public DriveAccess {
 public:
  ReadyDrives(const std::unique_ptr<scsi::Emulator>& emulator, std::string medium)
      : m_emulator(emulator), m_medium(std::move(medium)) {}
  std::string ReadyDevice(int drive) override {
    return m_emulator->Full(scsi::ElementType::kDataTransfer, drive) && !m_trayOpen ? m_medium : "";
  }
  bool Eject(int, std::string&) override { return true; }
  // The drives report no medium while their trays are open, whatever the changer says.
  void OpenTrays(bool open) { m_trayOpen = open; }

 private:
  const std::unique_ptr<scsi::Emulator>& m_emulator;
  std::string m_medium;
  std::atomic<bool> m_trayOpen = false;
};

class ScsiChangerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_root.path() + "/var/log");
    ::setenv("SHELVONX_SYSROOT", m_root.path().c_str(), 1);
    platform::ResetSysRoot();
    platform::clock::UseManual(1'000'000'000);
    m_host = std::make_unique<simhost::Host>(m_root.path(), false);
  }
  void TearDown() override {
    m_host.reset();
    m_emulator.reset();
    platform::clock::UseRootClock();
  }
  void Attach(bool sendVolumeTag = true, DriveAccess* drives = nullptr, double moveSeconds = 0,
              MoveTiming timing = {}, int importExports = 0) {
    scsi::EmulatorOptions options;
    options.slots = 4;
    options.drives = 2;
    options.importExports = importExports;
    options.sendVolumeTag = sendVolumeTag;
    options.moveSeconds = moveSeconds;
    m_emulator = std::make_unique<scsi::Emulator>(options);
    m_emulator->PutDisc(0, "VOL001");
    m_emulator->PutDisc(2, "VOL003");
    std::string error;
    auto changer = ScsiChanger::Open(*m_host, *m_emulator, error, scsi::RetryPolicy{4, 0}, drives, timing);
    ASSERT_TRUE(changer) << error;
    m_changer = changer.get();
    ASSERT_TRUE(m_host->AttachChanger(std::move(changer), error)) << error;
  }
  void AttachWithMailSlot() { Attach(true, nullptr, 0, {}, 1); }
  ServiceId Robotics() { return Match(simhost::cls::kRobotics); }
  ServiceId Match(const char* cls) {
    auto matching = cf::Dict();
    cf::Set(matching.get(), "IOProviderClass", cls);
    std::vector<ServiceId> found = m_host->registry().Match(matching.get());
    return found.size() == 1 ? found.front() : 0;
  }
  // The slot's entry of "Storage Element Info": full, primary tag, primary sequence.
  std::tuple<bool, std::string, int64_t> Entry(int slot) {
    CFRef<CFTypeRef> info = m_host->registry().CopyValue(Robotics(), prop::kStorageElementInfo);
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(info.get()), slot));
    return {cf::GetBool(entry, prop::kMediaInStorageElement).value_or(false),
            cf::GetString(entry, prop::kPrimaryVolumeTag).value_or("?"),
            cf::GetInt(entry, prop::kPrimaryVolumeSequence).value_or(-1)};
  }
  int SetTags(CFTypeRef slot, CFTypeRef tag, CFTypeRef sequence = nullptr) {
    auto request = cf::Dict();
    cf::Set(request.get(), prop::kStorageElementNumber, slot);
    if (tag) cf::Set(request.get(), prop::kPrimaryVolumeTag, tag);
    if (sequence) cf::Set(request.get(), prop::kPrimaryVolumeSequence, sequence);
    return m_host->registry().RequestSetProperty(Robotics(), prop::kSetVolumeTags, request.get());
  }

  int SetOnRobotics(const char* key, int16_t value) {
    return m_host->registry().RequestSetProperty(Robotics(), key, cf::Int16(value).get());
  }
  // Time passes on the host's clock: the changer gets its look, and the robot ends what it began.
  void Advance(double seconds) {
    platform::clock::Advance(seconds);
    m_host->scheduler().Drain();
    m_changer->WaitIdle();
  }
  static size_t Count(const platform::log::Capture& log, const std::string& text) {
    std::vector<std::string> lines = log.Lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  block::test::TempDir m_root;
  std::unique_ptr<scsi::Emulator> m_emulator;
  std::unique_ptr<simhost::Host> m_host;
  ScsiChanger* m_changer = nullptr;
};

TEST_F(ScsiChangerTest, PublishesItsInventoryUnderTheGUIDOfItsIdentifier) {
  Attach();
  ASSERT_EQ(m_changer->Guid(), kGUID);
  ServiceId robotics = Robotics();
  ASSERT_NE(robotics, 0u);
  EXPECT_EQ(cf::ToInt(m_host->registry().CopyValue(robotics, prop::kGUID).get()), static_cast<int64_t>(kGUID));
  EXPECT_EQ(cf::ToInt(m_host->registry().CopyValue(robotics, prop::kLoadedCount).get()), 2);
  CFRef<CFTypeRef> assignments = m_host->registry().CopyValue(robotics, prop::kElementAddressAssignments);
  EXPECT_EQ(cf::GetInt(static_cast<CFDictionaryRef>(assignments.get()), prop::kNumberOfStorageElements), 4);
  EXPECT_EQ(cf::GetInt(static_cast<CFDictionaryRef>(assignments.get()), prop::kNumberOfDataTransferElements), 2);
  EXPECT_EQ(Entry(0), std::make_tuple(true, std::string("VOL001"), int64_t{0}));
  EXPECT_EQ(Entry(1), std::make_tuple(false, std::string(""), int64_t{0}));
  EXPECT_EQ(Entry(2), std::make_tuple(true, std::string("VOL003"), int64_t{0}));
  EXPECT_EQ(m_host->registry().Children(robotics).size(), 3u) << "a block switch and two drives";
  EXPECT_EQ(m_host->FindHardware(kGUID), m_changer);
  EXPECT_TRUE(m_host->ChangerForRobotics(robotics) == m_changer);

  m_changer->Unplug();
  EXPECT_EQ(Robotics(), 0u);
  EXPECT_FALSE(m_changer->IsPlugged());
}

TEST_F(ScsiChangerTest, VolumeTagsGoToTheChangerOrStayWithTheHost) {
  for (bool sendVolumeTag : {true, false}) {
    SCOPED_TRACE(sendVolumeTag ? "changer takes SEND VOLUME TAG" : "changer does not");
    Attach(sendVolumeTag);
    ASSERT_EQ(SetTags(cf::Int16(2).get(), cf::Str("NEWTAG").get(), cf::Int16(3).get()), simhost::kSimSuccess);
    EXPECT_EQ(Entry(2), std::make_tuple(true, std::string("NEWTAG"), int64_t{3}));
    EXPECT_EQ(m_emulator->Tag(scsi::ElementType::kStorage, 2), sendVolumeTag ? "NEWTAG" : "VOL003");
    m_host.reset();
    m_host = std::make_unique<simhost::Host>(m_root.path(), false);
  }
}

// A bad request changes nothing, on the changer or in the host.
TEST_F(ScsiChangerTest, BadTagRequestsChangeNothing) {
  Attach();
  struct Case {
    const char* what;
    CFRef<CFTypeRef> slot, tag, sequence;
    int kr;
  } cases[] = {
      {"an empty slot", CFRef<CFTypeRef>(cf::Int16(1).release()), CFRef<CFTypeRef>(cf::Str("X").release()), {},
       simhost::kSimNoMedia},
      {"no such slot", CFRef<CFTypeRef>(cf::Int16(4).release()), CFRef<CFTypeRef>(cf::Str("X").release()), {},
       simhost::kSimBadArgument},
      {"a tag that is no string", CFRef<CFTypeRef>(cf::Int16(0).release()), CFRef<CFTypeRef>(cf::Int16(7).release()),
       {}, simhost::kSimBadArgument},
      {"a tag of 33 bytes", CFRef<CFTypeRef>(cf::Int16(0).release()),
       CFRef<CFTypeRef>(cf::Str(std::string(33, 'T')).release()), {}, simhost::kSimBadArgument},
      {"a sequence that is no number", CFRef<CFTypeRef>(cf::Int16(0).release()),
       CFRef<CFTypeRef>(cf::Str("X").release()), CFRef<CFTypeRef>(cf::Str("1").release()), simhost::kSimBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetTags(c.slot.get(), c.tag.get(), c.sequence.get()), c.kr) << c.what;
    EXPECT_EQ(Entry(0), std::make_tuple(true, std::string("VOL001"), int64_t{0})) << c.what;
    EXPECT_EQ(m_emulator->Tag(scsi::ElementType::kStorage, 0), "VOL001") << c.what;
  }
}

// Loads are not taken on by this host yet: refused, logged, and no move is made.
TEST_F(ScsiChangerTest, RequestsItDoesNotTakeAreRefusedAndLogged) {
  Attach();
  platform::log::Capture log;
  auto matching = cf::Dict();
  cf::Set(matching.get(), "IOProviderClass", simhost::cls::kBlockSwitch);
  std::vector<ServiceId> blockSwitch = m_host->registry().Match(matching.get());
  ASSERT_EQ(blockSwitch.size(), 1u);
  EXPECT_EQ(m_host->registry().RequestSetProperty(blockSwitch[0], prop::kMountRequest, cf::Int16(0).get()),
            simhost::kSimUnsupported);
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: \"" + std::string(prop::kMountRequest) +
                           "\" is not taken by this changer's host yet"));
  auto opcodes = m_emulator->Opcodes();
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), uint8_t{0xA5}), 0) << "no MOVE MEDIUM";
}

// Without a mail slot the door's requests cannot be done: each is refused and says why.
TEST_F(ScsiChangerTest, DoorRequestsOfAChangerWithoutAMailSlotAreRefusedAndLogged) {
  Attach();
  platform::log::Capture log;
  struct Case {
    const char* key;
    int16_t value;
    const char* line;
  } cases[] = {
      {prop::kUnloadRequest, 2,
       "changer 5000000000E0C001: \"Storage Element Unload Request\" for storage element 2 refused: the changer has "
       "no import/export element to put it out through"},
      {prop::kMediaLoadRequest, 3,
       "changer 5000000000E0C001: \"Media Load Request\" refused: the changer has no import/export element; discs "
       "put in through its door are found when it is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SetOnRobotics(c.key, c.value), simhost::kSimUnsupported);
    EXPECT_TRUE(log.Contains(c.line)) << testing::PrintToString(log.Lines());
  }
  m_changer->WaitIdle();
  auto opcodes = m_emulator->Opcodes();
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), uint8_t{0xA5}), 0) << "no MOVE MEDIUM";
  EXPECT_EQ(Entry(2), std::make_tuple(true, std::string("VOL003"), int64_t{0}));
}

TEST_F(ScsiChangerTest, AnUnloadPutsTheDiscOutThroughTheMailSlotAndItStaysThere) {
  AttachWithMailSlot();
  platform::log::Capture log;
  EXPECT_EQ(SetOnRobotics(prop::kUnloadRequest, 1), simhost::kSimNoMedia) << "an empty slot";
  EXPECT_EQ(SetOnRobotics(prop::kUnloadRequest, 4), simhost::kSimBadArgument) << "no such slot";
  ASSERT_EQ(SetOnRobotics(prop::kUnloadRequest, 0), simhost::kSimSuccess);
  m_changer->WaitIdle();
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kImportExport, 0));
  EXPECT_EQ(m_emulator->Tag(scsi::ElementType::kImportExport, 0), "VOL001");
  EXPECT_EQ(Entry(0), std::make_tuple(false, std::string(""), int64_t{0}));
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 0 was put out into import/export element 0"));

  // The mail slot is taken: the next disc stays in its slot.
  ASSERT_EQ(SetOnRobotics(prop::kUnloadRequest, 2), simhost::kSimSuccess);
  m_changer->WaitIdle();
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 2 is not taken out: no import/export element is free"));
  EXPECT_EQ(Entry(2), std::make_tuple(true, std::string("VOL003"), int64_t{0}));

  // A door opened and closed does not take the disc put out back in: it waits for a person.
  m_emulator->OpenDoor();
  Advance(10);
  m_emulator->CloseDoor();
  Advance(10);
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kImportExport, 0));
  EXPECT_EQ(Entry(0), std::make_tuple(false, std::string(""), int64_t{0}));
}

TEST_F(ScsiChangerTest, ADiscPutIntoTheMailSlotComesInWhenTheDoorCloses) {
  AttachWithMailSlot();
  platform::log::Capture log;
  m_emulator->OpenDoor();
  m_emulator->PutInImportExport(0, "NEW002");
  // An open door is told once, not at every look.
  Advance(10);
  Advance(10);
  Advance(10);
  const std::string notReady =
      "changer 5000000000E0C001: TEST UNIT READY: NOT READY: logical unit not ready, manual intervention required "
      "(04h/03h)";
  EXPECT_EQ(Count(log, notReady), 1u) << testing::PrintToString(log.Lines());
  EXPECT_EQ(Entry(1), std::make_tuple(false, std::string(""), int64_t{0}));

  m_emulator->CloseDoor(1);
  Advance(10);
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: the changer's elements changed behind the host: its inventory is "
                           "published again"))
      << testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: the disc in import/export element 0 was taken into storage element 1"));
  EXPECT_EQ(Entry(1), std::make_tuple(true, std::string("NEW002"), int64_t{0}));
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kImportExport, 0));
  auto loaded = cf::ToInt(m_host->registry().CopyValue(Robotics(), prop::kLoadedCount).get());
  EXPECT_EQ(loaded, 3);

  // Nothing changed since: the next looks leave the log alone.
  size_t lines = log.Lines().size();
  Advance(10);
  EXPECT_EQ(log.Lines().size(), lines) << testing::PrintToString(log.Lines());
}

TEST_F(ScsiChangerTest, ALoadRequestTakesInWhatWaitsInTheMailSlot) {
  AttachWithMailSlot();
  platform::log::Capture log;
  m_emulator->PutInImportExport(0, "NEW002");
  EXPECT_EQ(SetOnRobotics(prop::kMediaLoadRequest, 0), simhost::kSimSuccess) << "no load to end";
  EXPECT_EQ(SetOnRobotics(prop::kMediaLoadRequest, -1), simhost::kSimBadArgument);
  m_changer->WaitIdle();
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kImportExport, 0)) << "nothing asked for yet";
  ASSERT_EQ(SetOnRobotics(prop::kMediaLoadRequest, 5), simhost::kSimSuccess);
  m_changer->WaitIdle();
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: load of up to 5 discs through the import/export elements"));
  EXPECT_EQ(Entry(1), std::make_tuple(true, std::string("NEW002"), int64_t{0}));
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kImportExport, 0));
}

// A move holds the robot for as long as it takes (a minute here, on the manual clock): the rest
// of the host is answered meanwhile from the last element status, a tag is kept by the host until
// the robot is free to write it, and the move's result is published once it completes.
TEST_F(ScsiChangerTest, OtherRequestsAreAnsweredWhileTheRobotMoves) {
  std::string medium = m_root.path() + "/medium";
  std::ofstream(medium) << std::string(4096, '\0');
  ReadyDrives drives(m_emulator, medium);
  Attach(true, &drives, 60);
  ASSERT_EQ(m_host->registry().RequestSetProperty(Match(simhost::cls::kBlockSwitch), prop::kMountRequest,
                                                  cf::Int16(0).get()),
            simhost::kSimSuccess);
  ASSERT_TRUE(Eventually([&] {
    auto opcodes = m_emulator->Opcodes();
    return std::count(opcodes.begin(), opcodes.end(), uint8_t{0xA5}) == 1;
  })) << "the move began";

  auto answers = std::async(std::launch::async, [&] {
    CFRef<CFDictionaryRef> view = m_changer->Describe();
    auto slots = static_cast<CFArrayRef>(cf::Get(view.get(), "Slots"));
    auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(slots, 0));
    int kr = SetTags(cf::Int16(2).get(), cf::Str("NEWTAG").get());
    return std::make_tuple(cf::GetInt(first, "Drive").value_or(-9), kr, Entry(2), m_changer->DriveIdentifiers().size());
  });
  bool answered = answers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "nothing is answered while the robot moves";
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kDataTransfer, 0)) << "the move is still under way";
  // Let the robot finish: the emulator may take its deadline after any one advance.
  for (int i = 0; i < 100 && !m_emulator->Full(scsi::ElementType::kDataTransfer, 0); ++i) {
    platform::clock::Advance(60);
    (void)Eventually([&] { return m_emulator->Full(scsi::ElementType::kDataTransfer, 0); }, 0.05);
  }
  auto [drive, kr, entry, identifiers] = answers.get();
  EXPECT_EQ(drive, -1) << "the disc was in its slot at the last element status";
  EXPECT_EQ(kr, simhost::kSimSuccess);
  EXPECT_EQ(entry, std::make_tuple(true, std::string("NEWTAG"), int64_t{0}));
  EXPECT_EQ(identifiers, 2u);

  m_changer->WaitIdle();
  EXPECT_EQ(m_changer->Moves(), 1u);
  EXPECT_EQ(m_emulator->Tag(scsi::ElementType::kStorage, 2), "NEWTAG") << "written once the robot was free";
  EXPECT_EQ(Entry(2), std::make_tuple(true, std::string("NEWTAG"), int64_t{0}));
  CFRef<CFDictionaryRef> view = m_changer->Describe();
  auto slots = static_cast<CFArrayRef>(cf::Get(view.get(), "Slots"));
  EXPECT_EQ(cf::GetInt(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(slots, 0)), "Drive"), 0);
  CFRef<CFTypeRef> mounted = m_host->registry().CopyValue(Match(simhost::cls::kBlockSwitch), prop::kCurrentMounted);
  ASSERT_TRUE(mounted && CFGetTypeID(mounted.get()) == CFArrayGetTypeID());
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(mounted.get())), 1);
}

// A medium that goes from a drive or comes into one without a move is seen at the next look at
// the drives (every 2 s on the platform clock): it goes offline or is published again, and where
// the changer then says the disc is, is what the host publishes.
TEST_F(ScsiChangerTest, MediaChangedInADriveByHandGoOfflineOrComeOnline) {
  std::string medium = m_root.path() + "/medium";
  std::ofstream(medium) << std::string(4096, '\0');
  ReadyDrives drives(m_emulator, medium);
  Attach(true, &drives);
  ServiceId blockSwitch = Match(simhost::cls::kBlockSwitch);
  auto mounted = [&] {
    std::vector<int64_t> slots;
    CFRef<CFTypeRef> value = m_host->registry().CopyValue(blockSwitch, prop::kCurrentMounted);
    auto array = static_cast<CFArrayRef>(value.get());
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) slots.push_back(cf::ToInt(CFArrayGetValueAtIndex(array, i)).value_or(-1));
    return slots;
  };
  // Moves the clock on by one look at a time until `done`.
  auto look = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 50; ++i) {
      platform::clock::Advance(2);
      if (Eventually(done, 0.2)) return true;
    }
    return false;
  };
  ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(0).get()),
            simhost::kSimSuccess);
  ASSERT_TRUE(Eventually([&] { return mounted() == std::vector<int64_t>{0}; }));
  m_changer->WaitIdle();
  platform::log::Capture log;

  drives.OpenTrays(true);
  ASSERT_TRUE(look([&] { return mounted().empty(); }));
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: drive 0 has no medium any more: storage element 0 goes offline"));
  EXPECT_EQ(std::get<0>(Entry(0)), true) << "the changer still has the disc in its drive";

  drives.OpenTrays(false);
  ASSERT_TRUE(look([&] { return mounted() == std::vector<int64_t>{0}; }));
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: drive 0 has a new medium: storage element 0"));

  // Taken out for good: the changer's own report then has the disc nowhere.
  m_emulator->RemoveFromDrive(0);
  ASSERT_TRUE(look([&] { return mounted().empty() && !std::get<0>(Entry(0)); }));
  EXPECT_EQ(Entry(2), std::make_tuple(true, std::string("VOL003"), int64_t{0}));
  m_changer->WaitIdle();
  EXPECT_EQ(m_changer->Moves(), 1u) << "no move for any of it";
  EXPECT_EQ(m_changer->StorageElementForDisk("disk2", nullptr), -1);
}

// ---------------------------------------------------------------- moves through loop drives

// Whether the running kernel knows file-system type `type` (after a mount of it was tried, which
// loads its module where there is one).
bool KernelKnows(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line))
    if (line.substr(line.find('\t') + 1) == type) return true;
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSystemNameTest, MacNamesWhereTheSystemHasThemLinuxNamesElseNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"iso9660", "cd9660"}, {"udf", "udf"},         {"vfat", "msdos"}, {"hfsplus", "hfs"}, {"ext2", "ext2"},
      {"ext4", "ext4"},      {"squashfs", "squashfs"}, {"erofs", "erofs"}, {"ntfs", ""},       {"", ""},
  };
  for (const auto& [probed, name] : cases) EXPECT_EQ(FileSystemName(probed), name) << probed;
  // Disk Arbitration matches bundles by content hint: every name given has one of its own.
  for (const auto& [probed, name] : cases)
    if (*name) {
      EXPECT_NE(simhost::ContentHintFor(name), "") << name;
    }
}

// The emulated changer with loop drives behind the host, its kernel mounting the drives' block
// devices for real (in the test's private mount namespace).
class ScsiChangerMovesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    if (!shelvonx::test::LoopMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
    std::filesystem::create_directories(m_root.path() + "/var/log");
    ::setenv("SHELVONX_SYSROOT", m_root.path().c_str(), 1);
    platform::ResetSysRoot();
    // Waits for a drive and the probe's time-out are on the platform clock: faster than real
    // time, yet with room for a probe on a loaded machine.
    platform::clock::UseScaled(20);
    m_host = std::make_unique<simhost::Host>(m_root.path(), true);
    ASSERT_TRUE(m_host->kernel().RealMounts());
    EnableBlockMounts(*m_host);
    scsi::EmulatorOptions options;
    options.slots = 8;
    options.drives = 2;
    options.importExports = ImportExports();
    m_emulator = std::make_unique<scsi::Emulator>(options);
    m_drives = std::make_unique<EmulatedDrives>(*m_emulator, 2, [this](const std::string& line) { m_host->Log(line); });
  }
  virtual int ImportExports() const { return 0; }
  void TearDown() override {
    if (m_host) {
      for (const simhost::MountEntry& m : m_host->kernel().Mounts()) (void)m_host->kernel().Unmount(m.mountPoint, simhost::kMntForce);
    }
    m_host.reset();
    m_drives.reset();
    m_emulator.reset();
    platform::clock::UseRootClock();
  }
  // Puts a disc made as `kind` in `slot`; false (o_whyNot) when its tool is missing.
  bool AddDisc(int slot, const block::test::ImageKind& kind, std::string& o_whyNot, bool writable = false) {
    std::string image = m_images.path() + "/" + kind.name + std::to_string(slot) + ".img";
    if (!block::test::MakeImage(kind, m_images.path(), image, o_whyNot)) return false;
    std::string tag = std::string("TAG_") + kind.name + std::to_string(slot);
    m_emulator->PutDisc(slot, tag);
    std::string error;
    EXPECT_TRUE(m_drives->AddImage(tag, image, writable, error)) << error;
    return true;
  }
  // The whole disc of the slot's disc while it is online; "" when it is not.
  std::string WholeDisc(int slot) {
    for (int n = 2; n < 10; ++n)
      if (m_changer->StorageElementForDisk("disk" + std::to_string(n), nullptr) == slot) return "disk" + std::to_string(n);
    return "";
  }
  const block::test::ImageKind& Kind(const std::string& name) {
    for (const auto& k : block::test::ImageKinds())
      if (k.name == name) return k;
    throw std::runtime_error("no image kind " + name);
  }
  void Attach() {
    std::string error;
    MoveTiming timing;
    timing.readySeconds = 10;
    timing.pollSeconds = 1;
    auto changer = ScsiChanger::Open(*m_host, *m_emulator, error, scsi::RetryPolicy{4, 0}, m_drives.get(), timing);
    ASSERT_TRUE(changer) << error;
    m_changer = changer.get();
    ASSERT_TRUE(m_host->AttachChanger(std::move(changer), error)) << error;
  }
  ServiceId Match(const char* cls) {
    auto matching = cf::Dict();
    cf::Set(matching.get(), "IOProviderClass", cls);
    std::vector<ServiceId> found = m_host->registry().Match(matching.get());
    return found.size() == 1 ? found.front() : 0;
  }
  int Request(const char* cls, const char* key, int64_t slot) {
    int kr = m_host->registry().RequestSetProperty(Match(cls), key, cf::Int16(static_cast<int16_t>(slot)).get());
    m_changer->WaitIdle();
    return kr;
  }
  std::vector<int64_t> Numbers(const char* cls, const char* key) {
    std::vector<int64_t> numbers;
    CFRef<CFTypeRef> value = m_host->registry().CopyValue(Match(cls), key);
    if (!value || CFGetTypeID(value.get()) != CFArrayGetTypeID()) return {-99};
    auto array = static_cast<CFArrayRef>(value.get());
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) numbers.push_back(cf::ToInt(CFArrayGetValueAtIndex(array, i)).value_or(-98));
    return numbers;
  }
  bool SlotFull(int slot) {
    CFRef<CFTypeRef> info = m_host->registry().CopyValue(Match(simhost::cls::kRobotics), prop::kStorageElementInfo);
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(info.get()), slot));
    return cf::GetBool(entry, prop::kMediaInStorageElement).value_or(false);
  }
  // The /dev node's file system and volume name of `bsd`.
  std::pair<std::string, std::string> Node(const std::string& bsd) {
    CFRef<CFDictionaryRef> node = m_host->ReadDevNode(bsd);
    if (!node) return {"?", "?"};
    return {cf::GetString(node.get(), "File System").value_or("?"), cf::GetString(node.get(), "Volume Name").value_or("?")};
  }
  int MountAt(const std::string& name, const std::string& bsd, const std::string& fsType) {
    std::filesystem::create_directories(m_root.path() + "/Volumes/" + name);
    return m_host->kernel().Mount({"/Volumes/" + name, "/dev/" + bsd, fsType, simhost::kMntRdOnly});
  }

  block::test::TempDir m_root, m_images;
  std::unique_ptr<simhost::Host> m_host;
  std::unique_ptr<scsi::Emulator> m_emulator;
  std::unique_ptr<EmulatedDrives> m_drives;
  ScsiChanger* m_changer = nullptr;
};

// A mount request moves the disc into a free drive and publishes what is on it; the kernel mounts
// it for real; an eject unmounts it, and the disc goes back to its slot.
TEST_F(ScsiChangerMovesTest, LoadPublishesTheDiscMountsItAndEjectReturnsIt) {
  std::string whyNot;
  if (!AddDisc(1, Kind("ext2"), whyNot)) GTEST_SKIP() << whyNot;
  Attach();
  platform::log::Capture log;
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 1), simhost::kSimSuccess);
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kStorage, 1));
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kDataTransfer, 0));
  EXPECT_TRUE(SlotFull(1)) << "a disc in a drive is still its slot's";
  EXPECT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{1});
  EXPECT_EQ(Numbers(simhost::cls::kRobotics, prop::kDriveConfiguration), (std::vector<int64_t>{1, -1}));
  bool whole = false;
  std::string bsd;
  for (int n = 2; n < 10 && bsd.empty(); ++n)
    if (m_changer->StorageElementForDisk("disk" + std::to_string(n), &whole) == 1) bsd = "disk" + std::to_string(n);
  ASSERT_NE(bsd, "") << testing::PrintToString(log.Lines());
  EXPECT_TRUE(whole);
  EXPECT_EQ(Node(bsd), std::make_pair(std::string("ext2"), std::string("DISC_EXT2")));
  std::string device = m_drives->Device(0);
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 1 loaded into drive 0"));
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 1 is online in drive 0 (" + device + ", " + bsd +
                           " ext2 \"DISC_EXT2\")"));

  ASSERT_EQ(MountAt("DISC_EXT2", bsd, "ext2"), 0);
  EXPECT_EQ(ReadFile(m_root.path() + "/Volumes/DISC_EXT2/hello.txt"), "hello from ext2\n");
  // A type that is not the medium's is refused, as for any disc.
  EXPECT_EQ(MountAt("Other", bsd, "cd9660"), EINVAL);

  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kForceEjectRequest, 1), simhost::kSimSuccess);
  EXPECT_TRUE(m_host->kernel().Mounts().empty());
  EXPECT_FALSE(std::filesystem::exists(m_root.path() + "/Volumes/DISC_EXT2/hello.txt"));
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kStorage, 1));
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kDataTransfer, 0));
  EXPECT_TRUE(SlotFull(1));
  EXPECT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{});
  EXPECT_EQ(Numbers(simhost::cls::kRobotics, prop::kDriveConfiguration), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(m_changer->StorageElementForDisk(bsd, nullptr), -1);
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 1 returned from drive 0"));
  EXPECT_EQ(m_changer->Moves(), 2u);
}

// What Disk Arbitration is told of each kind of disc: the bundle's name for its file system, its
// label, and a medium the kernel mounts with that name.
TEST_F(ScsiChangerMovesTest, EachKindOfDiscIsPublishedUnderItsNameAndMounts) {
  std::vector<std::pair<int, const block::test::ImageKind*>> discs;
  for (const block::test::ImageKind& kind : block::test::ImageKinds()) {
    std::string whyNot;
    int slot = static_cast<int>(discs.size());
    if (AddDisc(slot, kind, whyNot))
      discs.push_back({slot, &kind});
    else
      std::cout << "[ SKIPPED  ] " << kind.name << ": " << whyNot << "\n";
  }
  Attach();
  for (const auto& [slot, kindP] : discs) {
    const block::test::ImageKind& kind = *kindP;
    SCOPED_TRACE(kind.name);
    ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, slot), simhost::kSimSuccess);
    std::string whole;
    for (int n = 2; n < 10 && whole.empty(); ++n)
      if (m_changer->StorageElementForDisk("disk" + std::to_string(n), nullptr) == slot) whole = "disk" + std::to_string(n);
    ASSERT_NE(whole, "");
    std::string bsd = kind.partition > 0 ? whole + "s" + std::to_string(kind.partition) : whole;
    std::string name = FileSystemName(kind.type);
    EXPECT_EQ(Node(bsd), std::make_pair(name, std::string(kind.label)));
    std::string point = std::string("V_") + kind.name;
    int err = MountAt(point, bsd, name);
    if (err != 0 && !KernelKnows(kind.type)) {
      std::cout << "[ SKIPPED  ] " << kind.name << ": the kernel does not mount " << kind.type << "\n";
    } else if (err != 0 && kind.partition > 0 && !std::filesystem::exists(m_drives->Device(0) + "p1")) {
      std::cout << "[ SKIPPED  ] " << kind.name << ": the kernel made no partition node\n";
    } else {
      ASSERT_EQ(err, 0);
      if (kind.holdsFile) {
        EXPECT_EQ(ReadFile(m_root.path() + "/Volumes/" + point + "/hello.txt"), std::string("hello from ") + kind.name + "\n");
      }
    }
    ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kForceEjectRequest, slot), simhost::kSimSuccess);
    EXPECT_TRUE(m_host->kernel().Mounts().empty());
    EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kStorage, slot));
  }
}

// A move the changer refuses leaves the host's model as the changer reports it: the disc in its
// slot on the way in, in the drive on the way back; never in two places, never online twice.
TEST_F(ScsiChangerMovesTest, FailedMovesLeaveTheModelAsTheChangerReportsIt) {
  std::string whyNot;
  if (!AddDisc(0, Kind("ext2"), whyNot)) GTEST_SKIP() << whyNot;
  Attach();
  platform::log::Capture log;
  m_emulator->FailNextMove({scsi::kHardwareError, 0x15, 0x01});
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 0), simhost::kSimSuccess);
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kStorage, 0));
  EXPECT_TRUE(SlotFull(0));
  EXPECT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{});
  EXPECT_EQ(Numbers(simhost::cls::kRobotics, prop::kDriveConfiguration), (std::vector<int64_t>{-1, -1}));
  EXPECT_EQ(m_drives->Device(0), "");
  EXPECT_FALSE(log.Contains("loaded into drive"));

  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 0), simhost::kSimSuccess);
  ASSERT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{0});
  m_emulator->FailNextMove({scsi::kHardwareError, 0x15, 0x01});
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kForceEjectRequest, 0), simhost::kSimSuccess);
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kDataTransfer, 0));
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kStorage, 0));
  EXPECT_TRUE(SlotFull(0)) << "still the slot's disc, in its drive";
  EXPECT_EQ(Numbers(simhost::cls::kRobotics, prop::kDriveConfiguration), (std::vector<int64_t>{0, -1}));
  EXPECT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{});
  EXPECT_FALSE(log.Contains("returned from drive"));

  // The next eject takes it back.
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kForceEjectRequest, 0), simhost::kSimSuccess);
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kStorage, 0));
  EXPECT_EQ(Numbers(simhost::cls::kRobotics, prop::kDriveConfiguration), (std::vector<int64_t>{-1, -1}));
}

// A drive that never reports its medium ready gives the disc back after the bounded wait.
TEST_F(ScsiChangerMovesTest, DriveNeverReadyGivesTheDiscBack) {
  m_emulator->PutDisc(2, "NOIMAGE");
  Attach();
  platform::log::Capture log;
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 2), simhost::kSimSuccess);
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: drive 0 has no medium ready after 10 s: storage element 2 goes back"));
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kStorage, 2));
  EXPECT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{});
  EXPECT_EQ(m_changer->Moves(), 2u);
}

// Requests outside the changer change nothing and move nothing.
TEST_F(ScsiChangerMovesTest, BadMountRequestsMoveNothing) {
  Attach();
  EXPECT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 1), simhost::kSimNoMedia);
  EXPECT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 8), simhost::kSimBadArgument);
  EXPECT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, -2), simhost::kSimBadArgument);
  EXPECT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 0xFFFF), simhost::kSimSuccess);
  EXPECT_EQ(Request(simhost::cls::kBlockSwitch, prop::kForceEjectRequest, 1), simhost::kSimSuccess) << "nothing to take out";
  EXPECT_EQ(m_changer->Moves(), 0u);
  auto opcodes = m_emulator->Opcodes();
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), uint8_t{0xA5}), 0) << "no MOVE MEDIUM";
}

// The daemon tags a disc once it is mounted, while its slot at the changer is empty: the tag is
// kept by the host and is the slot's once the disc is back.
TEST_F(ScsiChangerMovesTest, TagsOfADiscInADriveAreTaken) {
  std::string whyNot;
  if (!AddDisc(0, Kind("ext2"), whyNot)) GTEST_SKIP() << whyNot;
  Attach();
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 0), simhost::kSimSuccess);
  ASSERT_FALSE(m_emulator->Full(scsi::ElementType::kStorage, 0));
  auto request = cf::Dict();
  cf::Set(request.get(), prop::kStorageElementNumber, cf::Int16(0).get());
  cf::Set(request.get(), prop::kPrimaryVolumeTag, cf::Str("LABELLED").get());
  ASSERT_EQ(m_host->registry().RequestSetProperty(Match(simhost::cls::kRobotics), prop::kSetVolumeTags, request.get()),
            simhost::kSimSuccess);
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kForceEjectRequest, 0), simhost::kSimSuccess);
  CFRef<CFTypeRef> info = m_host->registry().CopyValue(Match(simhost::cls::kRobotics), prop::kStorageElementInfo);
  auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(info.get()), 0));
  EXPECT_EQ(cf::GetString(entry, prop::kPrimaryVolumeTag).value_or("?"), "LABELLED");
}

// A format runs the system's mkfs program on the disc's block device, only for a writable disc and
// a volume name the file system takes, and what is published afterwards is what libblkid finds.
TEST_F(ScsiChangerMovesTest, FormatsRunMkfsOnWritableDiscsAndPublishWhatItMade) {
  std::string whyNot;
  if (!AddDisc(0, Kind("ext2"), whyNot, true) || !AddDisc(1, Kind("ext2"), whyNot, false)) GTEST_SKIP() << whyNot;
  Attach();
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 0), simhost::kSimSuccess);
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 1), simhost::kSimSuccess);
  std::string writable = WholeDisc(0), readOnly = WholeDisc(1);
  ASSERT_NE(writable, "");
  ASSERT_NE(readOnly, "");
  platform::log::Capture log;
  struct Case {
    const char* what;
    std::string bsd, fileSystem, name;
    int err;
    std::pair<std::string, std::string> after;  // the /dev node's file system and volume name
  } cases[] = {
      {"a pressed disc", readOnly, "ext2", "NEW", EROFS, {"ext2", "DISC_EXT2"}},
      {"a name too long for ext2", writable, "ext2", std::string(17, 'N'), EINVAL, {"ext2", "DISC_EXT2"}},
      {"a name with a control byte", writable, "ext2", "A\nB", EINVAL, {"ext2", "DISC_EXT2"}},
      {"a name with a slash", writable, "ext2", "A/B", EINVAL, {"ext2", "DISC_EXT2"}},
      {"a type this host does not make", writable, "ufs", "NEW", EOPNOTSUPP, {"ext2", "DISC_EXT2"}},
      {"no such medium", "disk9", "ext2", "NEW", ENOENT, {"?", "?"}},
      {"ext2", writable, "ext2", "FRESH_EXT2", 0, {"ext2", "FRESH_EXT2"}},
      {"a name that looks like an option", writable, "ext2", "-V", 0, {"ext2", "-V"}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(m_host->kernel().FormatMedium(c.bsd, c.fileSystem, c.name, error), c.err) << c.what << ": " << error;
    EXPECT_EQ(Node(c.bsd), c.after) << c.what;
  }
  EXPECT_EQ(Node(readOnly), std::make_pair(std::string("ext2"), std::string("DISC_EXT2")));
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 0: /dev/" + writable +
                           " formatted with mkfs.ext2 (ext2 \"FRESH_EXT2\")"))
      << testing::PrintToString(log.Lines());
  // A disc that is mounted is not formatted under its mount; once it is not, what was on it is gone.
  ASSERT_EQ(MountAt("FRESH", writable, "ext2"), 0);
  std::string error;
  EXPECT_EQ(m_host->kernel().FormatMedium(writable, "ext2", "AGAIN", error), EBUSY);
  EXPECT_FALSE(std::filesystem::exists(m_root.path() + "/Volumes/FRESH/hello.txt"));
  ASSERT_EQ(m_host->kernel().Unmount("/Volumes/FRESH", 0), 0);

  if (access("/usr/sbin/mkudffs", X_OK) == 0 || access("/usr/bin/mkudffs", X_OK) == 0) {
    EXPECT_EQ(m_host->kernel().FormatMedium(writable, "udf", "FRESH UDF", error), 0) << error;
    EXPECT_EQ(Node(writable), std::make_pair(std::string("udf"), std::string("FRESH UDF")))
        << testing::PrintToString(log.Lines());
  } else {
    std::cout << "[ SKIPPED  ] udf: mkudffs is not installed\n";
  }
}

// The same, with a changer that has a mail slot.
class ScsiChangerMailSlotMovesTest : public ScsiChangerMovesTest {
 protected:
  int ImportExports() const override { return 1; }
};

// A disc that is mounted in a drive is unmounted, let go and returned to its slot before it goes
// out: it is never in two places, and the slot is empty once it has left.
TEST_F(ScsiChangerMailSlotMovesTest, AnUnloadOfAMountedDiscReturnsItFromItsDriveThenPutsItOut) {
  std::string whyNot;
  if (!AddDisc(1, Kind("ext2"), whyNot)) GTEST_SKIP() << whyNot;
  Attach();
  platform::log::Capture log;
  ASSERT_EQ(Request(simhost::cls::kBlockSwitch, prop::kMountRequest, 1), simhost::kSimSuccess);
  std::string bsd;
  for (int n = 2; n < 10 && bsd.empty(); ++n)
    if (m_changer->StorageElementForDisk("disk" + std::to_string(n), nullptr) == 1) bsd = "disk" + std::to_string(n);
  ASSERT_NE(bsd, "") << testing::PrintToString(log.Lines());
  ASSERT_EQ(MountAt("DISC_EXT2", bsd, "ext2"), 0);

  ASSERT_EQ(Request(simhost::cls::kRobotics, prop::kUnloadRequest, 1), simhost::kSimSuccess);
  EXPECT_TRUE(m_host->kernel().MountsOfDevice("/dev/" + bsd).empty());
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kDataTransfer, 0));
  EXPECT_FALSE(m_emulator->Full(scsi::ElementType::kStorage, 1));
  EXPECT_TRUE(m_emulator->Full(scsi::ElementType::kImportExport, 0));
  EXPECT_EQ(m_emulator->Tag(scsi::ElementType::kImportExport, 0), "TAG_ext21");
  EXPECT_FALSE(SlotFull(1));
  EXPECT_EQ(Numbers(simhost::cls::kBlockSwitch, prop::kCurrentMounted), std::vector<int64_t>{});
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 1 returned from drive 0"));
  EXPECT_TRUE(log.Contains("changer 5000000000E0C001: storage element 1 was put out into import/export element 0"))
      << testing::PrintToString(log.Lines());
}

// Every Linux file system a disc is published with has a bundle that Disk Arbitration and the
// daemon match by its content hint and that names it, once the host installed them.
TEST(LinuxFileSystemBundlesTest, EachNameHasABundleMatchingItsHint) {
  block::test::TempDir root;
  std::vector<std::string> installed;
  std::string error;
  ASSERT_TRUE(simhost::InstallItems(root.path(), SHELVONX_STAGE_DIR, SHELVONX_SOURCE_DIR,
                                    simhost::LinuxFileSystemBundles(), installed, error))
      << error;
  EXPECT_EQ(installed.size(), simhost::LinuxFileSystemBundles().size());
  std::vector<simhost::FileSystemEntry> entries = simhost::ReadFileSystemBundles(root.path(), nullptr);
  for (const char* type : {"ext2", "ext3", "ext4", "erofs", "squashfs"}) {
    std::string name = FileSystemName(type);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.fsType == name; });
    ASSERT_NE(it, entries.end()) << type;
    EXPECT_EQ(cf::GetString(it->mediaProperties.get(), "Content Hint").value_or(""), simhost::ContentHintFor(name))
        << type;
  }
}

}  // namespace
}  // namespace changerhost
