// The host with hardware other than the virtual changer behind it: the shared host (registry,
// server, simhostctl) serves it the same way and refuses what only a simulation can do.
#include <gtest/gtest.h>

#include <sstream>

#include "Ctl.h"
#include "HostFixture.h"

namespace simhost::test {
namespace {

// The hardware's Guid, its robotics service's GUID property and Describe all use this value, so
// the expected listing row and error texts spell it as 00C0FFEE00000001. A second
// RecordingHardware has the same GUID, so it collides with the first.
constexpr uint64_t kGUID = 0x00C0FFEE00000001;

// The least hardware there is: one robotics service that records the set requests it gets.
class RecordingHardware final : public ChangerHardware {
 public:
  explicit RecordingHardware(Host& host) : m_host(host) {}
  // Unplug takes the id out under the lock and terminates only a nonzero id, so destroying
  // hardware that was never plugged, or was already unplugged, touches nothing in the registry.
  ~RecordingHardware() override { Unplug(); }

  uint64_t Guid() const override { return kGUID; }
  // Plugged means a robotics service id is stored: Plug sets one and Unplug clears it.
  bool IsPlugged() const override {
    std::lock_guard lock(m_mutex);
    return m_robotics != 0;
  }
  uint64_t Moves() const override { return 0; }
  // The service is created under the registry root with this object passed to Create, and the
  // first test shows the registry's set requests on it then arriving in SetProperty. The id is
  // stored only after Publish, and the registry calls are made without holding m_mutex. Until the
  // id is stored, IsPlugged and IsRoboticsService both report false.
  void Plug() override {
    auto props = cf::Dict();
    cf::Set(props.get(), prop::kGUID, static_cast<int64_t>(kGUID));
    ServiceId robotics = m_host.registry().Create(cls::kRobotics, m_host.registry().Root(), props.get(), this);
    m_host.registry().Publish(robotics);
    std::lock_guard lock(m_mutex);
    m_robotics = robotics;
  }
  // std::exchange reads and zeroes the id in one locked step, so if two callers race only one of
  // them gets the nonzero id and terminates it. The Terminate call itself runs with the lock
  // released.
  void Unplug() override {
    ServiceId robotics;
    {
      std::lock_guard lock(m_mutex);
      robotics = std::exchange(m_robotics, 0);
    }
    if (robotics) m_host.registry().Terminate(robotics);
  }
  void ReplugAfter(double) override {}
  void SendMessage(uint32_t, uint64_t) override {}
  // Checking for a nonzero service keeps an id of 0 from matching while unplugged, because
  // m_robotics is 0 then.
  bool IsRoboticsService(ServiceId service) const override {
    std::lock_guard lock(m_mutex);
    return service != 0 && service == m_robotics;
  }
  void AbortLoad() override {}
  // No disc can be ejected here, so this always reports kSimNoDevice.
  int EjectDisc(int) override { return kSimNoDevice; }
  int RewriteMedium(const std::string&, const std::string&, const std::string&, std::string& o_error) override {
    o_error = "no such medium";
    return ENOENT;
  }
  int RenameMedium(const std::string&, const std::string&, std::string& o_error) override {
    o_error = "no such medium";
    return ENOENT;
  }
  // These fixed numbers (20 storage elements, 0 loaded, an empty drive array) feed the SLOTS,
  // LOADED and DRIVES columns of the listing that the first test expects from simhostctl changers.
  CFRef<CFDictionaryRef> Describe() const override {
    auto d = cf::Dict();
    cf::Set(d.get(), "GUID", FormatGUID(kGUID));
    cf::SetBool(d.get(), "Plugged", IsPlugged());
    cf::Set(d.get(), "Storage Elements", static_cast<int64_t>(20));
    cf::Set(d.get(), "Loaded", static_cast<int64_t>(0));
    cf::Set(d.get(), "Drives", cf::Array().get());
    return CFRef<CFDictionaryRef>(d.release());
  }
  int StorageElementForDisk(const std::string&, bool*) const override { return -1; }
  // Only the key is recorded. The service and the value are ignored, and every request succeeds,
  // so the tests can compare the keys that arrived with the keys they sent.
  int SetProperty(ServiceId, const std::string& key, CFTypeRef) override {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(key);
    return kSimSuccess;
  }
  // Returns a copy made under the lock, so callers can read it while requests keep arriving.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  ServiceId Robotics() const {
    std::lock_guard lock(m_mutex);
    return m_robotics;
  }

 private:
  Host& m_host;
  mutable std::mutex m_mutex;
  ServiceId m_robotics = 0;
  std::vector<std::string> m_requests;
};

// The fixture attaches one RecordingHardware before each test. The host owns it through the moved
// unique_ptr, and m_hardware is a raw pointer that stays valid only while the host keeps it.
class ChangerHardwareTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    auto hardware = std::make_unique<RecordingHardware>(*m_host);
    // The raw pointer is taken before the move, because hardware is empty after std::move.
    m_hardware = hardware.get();
    std::string error;
    ASSERT_TRUE(m_host->AttachChanger(std::move(hardware), error)) << error;
  }
  struct Result {
    int status;
    std::string out, err;
  };
  // Putting --root in front of the arguments points simhostctl at this fixture's root. Its status
  // and both output streams are captured and returned, not printed.
  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", m_root});
    std::ostringstream out, err;
    int status = RunCtl(args, out, err);
    return {status, out.str(), err.str()};
  }
  RecordingHardware* m_hardware = nullptr;
};

TEST_F(ChangerHardwareTest, AttachedHardwareIsPluggedListedAndGetsItsSetRequests) {
  EXPECT_TRUE(m_hardware->IsPlugged());
  EXPECT_EQ(m_host->FindHardware(kGUID), m_hardware);
  // FindChanger finds only virtual changers, so attached hardware is reached through FindHardware
  // and ChangerForRobotics instead.
  EXPECT_EQ(m_host->FindChanger(kGUID), nullptr) << "it is no virtual changer";
  EXPECT_EQ(m_host->ChangerForRobotics(m_hardware->Robotics()), m_hardware);
  EXPECT_EQ(Ctl({"changers"}).out,
            "GUID              STATE      SLOTS  LOADED  DRIVES  MEDIA OBJECT\n"
            "00C0FFEE00000001  plugged    20     0       0       -\n");

  // The request goes through the registry to the hardware's robotics service and ends in
  // RecordingHardware::SetProperty, which records the key.
  ASSERT_EQ(m_host->registry().RequestSetProperty(m_hardware->Robotics(), prop::kMediaLoadRequest,
                                                  cf::Int16(1).get()),
            kSimSuccess);
  EXPECT_EQ(m_hardware->Requests(), std::vector<std::string>{prop::kMediaLoadRequest});

  // The host holds only one changer, and after this command the robotics service is gone.
  Result r = Ctl({"unplug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(m_hardware->IsPlugged());
}

TEST_F(ChangerHardwareTest, SecondChangerOfTheSameGUIDIsRefused) {
  std::string error;
  // The duplicate hardware is refused. Because the test does not keep it, it is destroyed when the
  // refused unique_ptr goes away.
  EXPECT_FALSE(m_host->AttachChanger(std::make_unique<RecordingHardware>(*m_host), error));
  EXPECT_EQ(error, "a changer with GUID 00C0FFEE00000001 is already attached");
  // A virtual changer from the example file, with its GUID set to the attached one, is refused
  // with the same message. The count of 1 shows that neither refused changer was added.
  ChangerSpec spec = LoadExample("small-changer.plist");
  spec.guid = kGUID;
  error.clear();
  EXPECT_FALSE(m_host->AddChanger(std::move(spec), error));
  EXPECT_EQ(error, "a changer with GUID 00C0FFEE00000001 is already attached");
  EXPECT_EQ(m_host->Changers().size(), 1u);
}

// What a person does at a virtual changer's door and panel is refused by hardware that is real,
// with the reason, and nothing is sent to it.
TEST_F(ChangerHardwareTest, SimulationOnlyCommandsAreRefusedWithTheReason) {
  // Each case pairs a simulation-only simhostctl command with its exact stderr text. All of them
  // must fail with status 1.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"insert", "--type", "CD-R"},
       "simhostctl: changer 00C0FFEE00000001 cannot take a disc through the door on request: its hardware is real\n"},
      {{"remove", "--slot", "2"},
       "simhostctl: changer 00C0FFEE00000001 cannot hand a disc out on request: its hardware is real\n"},
      {{"load-end"}, "simhostctl: changer 00C0FFEE00000001 cannot end a load from its panel: its hardware is real\n"},
      {{"set", "--slot", "3", "never-online", "true"},
       "simhostctl: changer 00C0FFEE00000001 cannot set \"never-online\" (fault knobs are the simulation's): its "
       "hardware is real\n"},
  };
  for (const Case& c : cases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // None of the refused commands reached the hardware, because SetProperty would have recorded a
  // key.
  EXPECT_TRUE(m_hardware->Requests().empty());
}

}  // namespace
}  // namespace simhost::test
