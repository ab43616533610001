// The seam between the changer layer and a SCSI device: a command goes in, status, data and sense
// come back. SgTransport issues it through SG_IO; the emulator answers it in-process.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scsi {

enum class Direction { kNone, kFromDevice, kToDevice };

// SCSI status bytes the layer acts on.
inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kStatusConditionMet = 0x04;
inline constexpr uint8_t kStatusBusy = 0x08;
inline constexpr uint8_t kStatusTaskSetFull = 0x28;

// The most sense a device may return; longer sense is cut here.
inline constexpr size_t kMaxSenseLength = 252;

struct Command {
  const char* name = "";             // for log lines: "MOVE MEDIUM"
  std::vector<uint8_t> cdb;          // 6 to 16 bytes
  Direction direction = Direction::kNone;
  uint32_t transferLength = 0;       // from the device: the bytes allowed; to it: dataOut.size()
  std::vector<uint8_t> dataOut;
  double timeoutSeconds = 30;
};

struct Outcome {
  // False when the command never completed (the device is gone, the time-out passed, the
  // adapter failed); status, data and sense are then meaningless and transportError says why.
  bool delivered = false;
  std::string transportError;
  uint8_t status = kStatusGood;
  std::vector<uint8_t> data;   // what the device sent: never more than transferLength
  std::vector<uint8_t> sense;  // never more than kMaxSenseLength
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Runs one command. Thread-safe only where the implementation says so.
  virtual Outcome Execute(const Command& command) = 0;
};

}  // namespace scsi
