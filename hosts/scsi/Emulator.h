// A software medium changer: answers the SPC and SMC commands the changer layer sends, byte for
// byte as the standards lay out their data and sense, through the same transport seam as a real
// device. Moves and inventories take their time on the platform clock; faults are injected by the
// test that owns it.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Transport.h"
#include "platform/ThreadAnnotations.h"

namespace scsi {

struct EmulatorOptions {
  int slots = 20;
  int drives = 2;
  int importExports = 0;
  uint16_t firstTransport = 0;
  uint16_t firstImportExport = 0x0010;
  uint16_t firstDataTransfer = 0x01E0;
  uint16_t firstStorage = 0x0400;
  std::string vendor = "EMULATED";
  std::string product = "SMC CHANGER";
  std::string revision = "1.0";
  std::string serial = "EMU00001";
  std::optional<uint64_t> naa = 0x5000000000E0C001ull;  // an NAA 5 identifier; none: the serial names it
  std::vector<std::string> driveSerials;                  // default "DRV<n>"
  bool volumeTags = true;      // answers VolTag=1 (a bar-code reader)
  bool alternateTags = false;  // reports alternate tags too
  bool deviceIds = true;       // answers DVCID=1
  bool sendVolumeTag = true;   // takes SEND VOLUME TAG
  bool descriptorSense = false;
  bool modeSense6 = true;  // false: only MODE SENSE(10)
  size_t descriptorPadding = 0;  // vendor bytes at the end of every element descriptor
  double moveSeconds = 0;        // on the platform clock
  double initializeSeconds = 0;
};

// A move that fails with this sense; the medium stays where it was or is left in the transport.
struct MoveFault {
  uint8_t key = 0, asc = 0, ascq = 0;
  bool leftInTransport = false;
};

struct MoveEvent {
  ElementType sourceType, destinationType;
  int sourceIndex, destinationIndex;  // within their type, from 0
  std::string tag;                    // the medium's primary volume tag
};

class Emulator final : public Transport {
 public:
  explicit Emulator(EmulatorOptions options = {});

  // One command at a time, as a device's single task set runs them; safe from any thread.
  Outcome Execute(const Command& command) override;

  // The element address of `index` (from 0) of `type`.
  uint16_t Address(ElementType type, int index) const;

  // State, for tests; thread-safe.
  void PutDisc(int slot, const std::string& tag);
  void RemoveDisc(int slot);
  // A person at the changer's import/export element (mail slot): puts a disc in, takes one out.
  void PutInImportExport(int index, const std::string& tag);
  void TakeFromImportExport(int index);
  // A person takes the disc out of `drive` by hand: the changer finds the drive empty.
  void RemoveFromDrive(int drive);
  bool Full(ElementType type, int index) const;
  std::string Tag(ElementType type, int index) const;
  std::optional<uint16_t> Source(ElementType type, int index) const;
  bool Prevented() const;
  std::vector<uint8_t> Opcodes() const;  // every command received, in order

  // Faults.
  void FailNextMove(MoveFault fault);       // queued: each failing move takes one
  void OpenDoor();                          // mechanical commands: NOT READY, manual intervention
  void CloseDoor(int becomingReadyCommands = 0);  // then UNIT ATTENTION 28h/00h, then becoming ready
  void PowerOnReset();                      // UNIT ATTENTION 29h/00h on the next command
  void SetUnreadable(int slot, bool unreadable);  // its status is unknown and moves from or to it fail

  // Runs after each completed move, before the MOVE MEDIUM completes (a drive can be given its
  // medium there); it must not call back into the emulator's commands.
  void SetOnMove(std::function<void(const MoveEvent&)> hook);

 private:
  struct Element {
    bool full = false;
    std::string tag, alternateTag;
    std::optional<uint16_t> source;
    bool unreadable = false;
  };
  struct Ref {
    ElementType type;
    int index;
  };
  std::optional<Ref> Find(uint16_t address) const;
  std::vector<Element>& Elements(ElementType type) REQUIRES(m_mutex);
  const std::vector<Element>& Elements(ElementType type) const REQUIRES(m_mutex);
  std::string DriveIdentifier(int drive) const;
  Outcome Check(uint8_t key, uint8_t asc, uint8_t ascq) const;
  Outcome Data(const Command& command, std::vector<uint8_t> bytes) const;
  std::vector<uint8_t> SenseBytes(uint8_t key, uint8_t asc, uint8_t ascq, bool descriptor) const;

  Outcome Dispatch(const Command& c) REQUIRES(m_mutex);
  // Runs `action` without the state lock (the robot's time, the hook); m_commandMutex still keeps
  // other commands out.
  void Unlocked(const std::function<void()>& action) REQUIRES(m_mutex);
  Outcome Inquiry(const Command& c) REQUIRES(m_mutex);
  Outcome ModeSense(const Command& c) REQUIRES(m_mutex);
  Outcome ReadElementStatus(const Command& c) REQUIRES(m_mutex);
  Outcome Move(const Command& c) REQUIRES(m_mutex);
  Outcome SendVolumeTag(const Command& c) REQUIRES(m_mutex);

  const EmulatorOptions m_options;
  platform::Mutex m_commandMutex;  // one command at a time, as a device runs them
  mutable platform::Mutex m_mutex ACQUIRED_AFTER(m_commandMutex);
  std::vector<Element> m_transports GUARDED_BY(m_mutex), m_slots GUARDED_BY(m_mutex),
      m_importExports GUARDED_BY(m_mutex), m_drives GUARDED_BY(m_mutex);
  std::deque<MoveFault> m_moveFaults GUARDED_BY(m_mutex);
  bool m_doorOpen GUARDED_BY(m_mutex) = false;
  int m_becomingReady GUARDED_BY(m_mutex) = 0;
  std::optional<std::pair<uint8_t, uint8_t>> m_unitAttention GUARDED_BY(m_mutex);
  // The sense of the last command when it failed, for a REQUEST SENSE that asks for it next.
  std::optional<std::vector<uint8_t>> m_lastSense GUARDED_BY(m_mutex);
  bool m_prevented GUARDED_BY(m_mutex) = false;
  std::vector<uint8_t> m_opcodes GUARDED_BY(m_mutex);
  std::function<void(const MoveEvent&)> m_onMove GUARDED_BY(m_mutex);
};

}  // namespace scsi
