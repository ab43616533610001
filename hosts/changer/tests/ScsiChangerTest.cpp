// The emulated SCSI changer behind the host's driver interface: its inventory as the driver's
// properties, volume tags written to the changer or kept by the host, and what it does not take.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "CFUtil.h"
#include "Emulator.h"
#include "Host.h"
#include "Images.h"
#include "ScsiChanger.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SysRoot.h"

namespace changerhost {
namespace {

namespace cf = simhost::cf;
namespace prop = simhost::prop;
using simhost::ServiceId;

constexpr uint64_t kGUID = 0x5000000000E0C001;  // the emulator's NAA identifier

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
  void Attach(bool sendVolumeTag = true) {
    scsi::EmulatorOptions options;
    options.slots = 4;
    options.drives = 2;
    options.sendVolumeTag = sendVolumeTag;
    m_emulator = std::make_unique<scsi::Emulator>(options);
    m_emulator->PutDisc(0, "VOL001");
    m_emulator->PutDisc(2, "VOL003");
    std::string error;
    auto changer = ScsiChanger::Open(*m_host, *m_emulator, error, scsi::RetryPolicy{4, 0});
    ASSERT_TRUE(changer) << error;
    m_changer = changer.get();
    ASSERT_TRUE(m_host->AttachChanger(std::move(changer), error)) << error;
  }
  ServiceId Robotics() {
    auto matching = cf::Dict();
    cf::Set(matching.get(), "IOProviderClass", simhost::cls::kRobotics);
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

}  // namespace
}  // namespace changerhost
