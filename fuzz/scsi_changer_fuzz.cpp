// The changer object against a device whose every reply is hostile: the input is the allocation
// length for element status, then one reply per command (a kind byte: data, check condition with
// sense, or no reply; a 2-byte length; the bytes). Whatever the replies, the object ends, and
// a model it accepts holds exactly the elements the assignment names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MediumChanger.h"

using namespace scsi;

namespace {

class ReplayTransport final : public Transport {
 public:
  ReplayTransport(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  Outcome Execute(const Command& command) override {
    Outcome out;
    if (m_at + 3 > m_size) {
      out.transportError = "no more replies";
      return out;
    }
    uint8_t kind = m_data[m_at] % 3;
    size_t length = static_cast<size_t>(m_data[m_at + 1] << 8 | m_data[m_at + 2]);
    m_at += 3;
    if (length > m_size - m_at) length = m_size - m_at;
    std::vector<uint8_t> bytes(m_data + m_at, m_data + m_at + length);
    m_at += length;
    if (kind == 2) {
      out.transportError = "timed out";
      return out;
    }
    out.delivered = true;
    if (kind == 1) {
      out.status = kStatusCheckCondition;
      if (bytes.size() > kMaxSenseLength) bytes.resize(kMaxSenseLength);
      out.sense = std::move(bytes);
    } else if (command.direction == Direction::kFromDevice) {
      if (bytes.size() > command.transferLength) bytes.resize(command.transferLength);
      out.data = std::move(bytes);
    }
    return out;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

void CheckModel(const MediumChanger& changer) {
  const ElementAssignment& a = changer.Assignment();
  const ChangerModel& m = changer.Model();
  if (m.slots.size() != a.storageCount || m.drives.size() != a.dataTransferCount) __builtin_trap();
  for (const ElementState& e : m.slots) {
    if (!a.Holds(ElementType::kStorage, e.address)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ReplayTransport transport(data + 2, size - 2);
  MediumChanger changer(transport, nullptr, RetryPolicy{3, 0});
  uint32_t allocation = static_cast<uint32_t>(data[0] << 8 | data[1]);
  changer.SetStatusAllocation(allocation == 0 ? 0xFFFF : allocation);
  std::string error;
  if (!changer.Open(error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  CheckModel(changer);
  int slot = -1;
  if (changer.LoadSlot(0, 0, error) && changer.ReturnDrive(0, slot, error)) {
    if (slot < 0 || static_cast<size_t>(slot) >= changer.Model().slots.size()) __builtin_trap();
  }
  if (changer.Refresh(error)) CheckModel(changer);
  return 0;
}
