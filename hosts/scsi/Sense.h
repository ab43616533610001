// Sense data (fixed and descriptor formats) reduced to the conditions the changer layer acts on,
// with the text its log lines show.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace scsi {

// Sense keys.
inline constexpr uint8_t kNoSense = 0x0, kRecoveredError = 0x1, kNotReady = 0x2, kMediumError = 0x3,
                         kHardwareError = 0x4, kIllegalRequest = 0x5, kUnitAttention = 0x6, kDataProtect = 0x7,
                         kAbortedCommand = 0xB;

enum class Condition {
  kNone,              // no sense, or recovered
  kNotReady,
  kBecomingReady,     // worth waiting for
  kMediumNotPresent,
  kManualIntervention,  // a door open, a magazine out
  kMediumError,
  kHardwareError,
  kIllegalRequest,
  kUnitAttention,     // the command was not run: something changed (door, reset)
  kDataProtect,
  kAbortedCommand,
  kOther,
};

struct Sense {
  bool descriptorFormat = false;
  uint8_t key = 0, asc = 0, ascq = 0;
  Condition condition = Condition::kNone;
};

// Decodes fixed (70h/71h) or descriptor (72h/73h) sense. False with o_error when it is neither or
// is too short to hold a sense key; only the bytes its own additional length covers within
// `bytes` are read.
[[nodiscard]] bool DecodeSense(std::span<const uint8_t> bytes, Sense& o_sense, std::string& o_error);

// "UNIT ATTENTION: not ready to ready change, medium may have changed (28h/00h)"
std::string DescribeSense(const Sense& sense);
// "medium not present (3Ah/00h)"
std::string DescribeAdditionalSense(uint8_t asc, uint8_t ascq);
// "unit attention"
const char* ConditionName(Condition condition);

}  // namespace scsi
