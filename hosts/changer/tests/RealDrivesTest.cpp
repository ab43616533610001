// A real changer's drives through the transport seam: what makes a drive ready, what an eject
// sends, and what a refusal says.
#include <gtest/gtest.h>

#include <map>

#include "Commands.h"
#include "RealDrives.h"
#include "Sense.h"

namespace changerhost {
namespace {

// Fixed-format sense with `key`, `asc`, `ascq`.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  // Eighteen bytes: the 8-byte header plus the 10 additional bytes that byte 7 announces. 0x70
  // marks current, fixed-format sense, with the key in byte 2 and ASC/ASCQ in bytes 12 and 13.
  std::vector<uint8_t> sense(18, 0);
  sense[0] = 0x70;
  sense[2] = key;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

// Answers each operation code as told (GOOD when not told) and records what it was sent.
class FakeDrive final : public scsi::Transport {
 public:
  // `sent` is held by reference, so the vector handed in must outlive this transport; the Fixture
  // owns it.
  FakeDrive(std::map<uint8_t, scsi::Outcome> answers, std::vector<std::vector<uint8_t>>& sent)
      : m_answers(std::move(answers)), m_sent(sent) {}
  scsi::Outcome Execute(const scsi::Command& command) override {
    m_sent.push_back(command.cdb);
    // Answers are keyed by the operation code in cdb[0], so every command with the same code gets
    // the same outcome.
    auto it = m_answers.find(command.cdb[0]);
    if (it != m_answers.end()) return it->second;
    scsi::Outcome good;
    good.delivered = true;
    return good;
  }

 private:
  std::map<uint8_t, scsi::Outcome> m_answers;
  std::vector<std::vector<uint8_t>>& m_sent;
};

// A delivered command whose status is CHECK CONDITION, carrying the given key and ASC/ASCQ as
// fixed sense.
scsi::Outcome CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
  scsi::Outcome out;
  out.delivered = true;
  out.status = scsi::kStatusCheckCondition;
  out.sense = FixedSense(key, asc, ascq);
  return out;
}

struct Fixture {
  // Drive 0 is /dev/sr0 and drive 1 has no block device. Every open is recorded in `opened`, and
  // opening "/dev/gone" fails with an error and no transport.
  explicit Fixture(std::map<uint8_t, scsi::Outcome> answers = {})
      : drives({"/dev/sr0", ""}, [this](const std::string& line) { log.push_back(line); },
               [this, answers](const std::string& device, std::string& o_error) -> std::unique_ptr<scsi::Transport> {
                 opened.push_back(device);
                 if (device == "/dev/gone") {
                   o_error = "cannot open " + device;
                   return nullptr;
                 }
                 return std::make_unique<FakeDrive>(answers, sent);
               }) {}
  std::vector<std::string> log, opened;
  std::vector<std::vector<uint8_t>> sent;
  RealDrives drives;
};

TEST(RealDrivesTest, ReadyWhenTestUnitReadySaysSo) {
  struct Case {
    const char* what;
    std::map<uint8_t, scsi::Outcome> answers;
    std::string device;
  };
  // Not delivered at all: only a transport error, so there is no status or sense.
  scsi::Outcome lost;
  lost.transportError = "the device is gone";
  const Case cases[] = {
      {"good status", {}, "/dev/sr0"},
      {"becoming ready", {{scsi::kOpTestUnitReady, CheckCondition(scsi::kNotReady, 0x04, 0x01)}}, ""},
      {"medium not present", {{scsi::kOpTestUnitReady, CheckCondition(scsi::kNotReady, 0x3A, 0x00)}}, ""},
      {"no answer", {{scsi::kOpTestUnitReady, lost}}, ""},
  };
  // Each case gets a fresh Fixture, so exactly one command is expected: TEST UNIT READY, which is
  // six zero bytes.
  for (const Case& c : cases) {
    Fixture f(c.answers);
    EXPECT_EQ(f.drives.ReadyDevice(0), c.device) << c.what;
    ASSERT_EQ(f.sent.size(), 1u) << c.what;
    EXPECT_EQ(f.sent[0], std::vector<uint8_t>(6, 0)) << c.what;
    EXPECT_TRUE(f.log.empty()) << c.what;
  }
  Fixture f;
  EXPECT_EQ(f.drives.ReadyDevice(1), "") << "a drive without a block device";
  EXPECT_EQ(f.drives.ReadyDevice(2), "") << "no such drive";
  EXPECT_EQ(f.drives.ReadyDevice(-1), "");
  // No transport was opened for a drive without a device or for an index out of range.
  EXPECT_TRUE(f.opened.empty());
}

TEST(RealDrivesTest, EjectAllowsRemovalThenUnloads) {
  Fixture f;
  std::string error;
  ASSERT_TRUE(f.drives.Eject(0, error)) << error;
  ASSERT_EQ(f.sent.size(), 2u);
  // PREVENT ALLOW MEDIUM REMOVAL with byte 4 = 0 allows removal. START STOP UNIT with byte 4 =
  // 0x02 (LoEj set, Start clear) then unloads.
  EXPECT_EQ(f.sent[0], (std::vector<uint8_t>{0x1E, 0, 0, 0, 0x00, 0}));
  EXPECT_EQ(f.sent[1], (std::vector<uint8_t>{0x1B, 0, 0, 0, 0x02, 0}));
}

TEST(RealDrivesTest, RefusedEjectSaysWhy) {
  // Only START STOP UNIT is refused, so the removal step passes first. The message is built from
  // the device, the command name and the decoded sense.
  Fixture f({{scsi::kOpStartStopUnit, CheckCondition(scsi::kIllegalRequest, 0x53, 0x02)}});
  std::string error;
  EXPECT_FALSE(f.drives.Eject(0, error));
  scsi::Sense sense;
  std::string ignored;
  ASSERT_TRUE(scsi::DecodeSense(FixedSense(scsi::kIllegalRequest, 0x53, 0x02), sense, ignored));
  EXPECT_EQ(error, "/dev/sr0: START STOP UNIT: " + scsi::DescribeSense(sense));
  EXPECT_FALSE(f.drives.Eject(1, error));
  EXPECT_EQ(error, "drive 1 has no block device");
}

}  // namespace
}  // namespace changerhost
