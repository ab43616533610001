// One SCSI medium changer behind a transport: who it is, its element address assignment, and a
// model of its elements that is only ever what the changer last reported (or what a move it
// completed made of it). Calls run the commands themselves and block for as long as the robot
// takes; one thread drives a changer at a time (not thread-safe).
//
// Slots and drives are counted from 0 in calls; log lines count from 1 ("storage element 1") and
// give the element address.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Decoders.h"
#include "Sense.h"
#include "Transport.h"

namespace scsi {

using Logger = std::function<void(const std::string&)>;

// Becoming ready and a busy target are waited for (delaySeconds on the platform clock between
// tries); a unit attention is retried at once. Either way at most `attempts` tries in all: by
// default some two minutes, as a changer takes stock of its slots after its door was closed.
struct RetryPolicy {
  int attempts = 40;
  double delaySeconds = 3;
};

struct ElementState {
  uint16_t address = 0;
  bool full = false;
  bool exception = false;  // the changer cannot tell this element's state
  uint8_t asc = 0, ascq = 0;
  std::string primaryTag, alternateTag;
  std::optional<uint16_t> source;  // the storage element its medium last came from
  std::string deviceId;            // data transfer elements: the drive's identifier, when reported
  bool operator==(const ElementState&) const = default;
};

struct ChangerModel {
  std::vector<ElementState> transports, slots, importExports, drives;
  bool operator==(const ChangerModel&) const = default;
};

struct ChangerIdentity {
  uint64_t guid = 0;
  std::string vendor, product, revision, serial;
};

class MediumChanger {
 public:
  MediumChanger(Transport& transport, Logger log, RetryPolicy retry = {});

  // Waits for the changer to be ready, identifies it, reads its element address assignment and
  // the status of every element. False with o_error (logged) when any of it fails.
  [[nodiscard]] bool Open(std::string& o_error);
  // Reads every element's status again; the model is replaced only by a whole, valid report, and
  // is marked stale (Stale()) when that read fails, so that the next move reads it first.
  [[nodiscard]] bool Refresh(std::string& o_error);

  // Moves the disc in `slot` into the empty `drive`.
  [[nodiscard]] bool LoadSlot(int slot, int drive, std::string& o_error);
  // Moves the disc in `drive` back to the slot it came from, or to the first empty slot when that
  // is unknown or taken (logged); o_slot is where it went (-1 on failure).
  [[nodiscard]] bool ReturnDrive(int drive, int& o_slot, std::string& o_error);
  // Writes the primary volume tag of the disc in `slot` ("" undefines it). o_supported is false
  // when the changer does not take SEND VOLUME TAG: the tag is then for the caller to keep.
  [[nodiscard]] bool SetVolumeTag(int slot, const std::string& tag, bool& o_supported, std::string& o_error);
  // Moves the disc in `slot` out to the empty import/export element `importExport`, and the disc
  // a person put into `importExport` into the empty `slot`.
  [[nodiscard]] bool ExportSlot(int slot, int importExport, std::string& o_error);
  [[nodiscard]] bool ImportInto(int importExport, int slot, std::string& o_error);
  // TEST UNIT READY, and a fresh element status after a unit attention (a door opened and closed,
  // a reset) or a read that failed: o_changed when the model is not what it was. A changer that
  // stays not ready is logged once, not at every look.
  [[nodiscard]] bool CheckReady(bool& o_changed, std::string& o_error);
  [[nodiscard]] bool PreventRemoval(bool prevent, std::string& o_error);
  // INITIALIZE ELEMENT STATUS (an inventory, minutes on a large changer), then Refresh.
  [[nodiscard]] bool Initialize(std::string& o_error);

  const ChangerIdentity& Identity() const { return m_identity; }
  const ElementAssignment& Assignment() const { return m_assignment; }
  const ChangerModel& Model() const { return m_model; }
  bool Stale() const { return m_stale; }
  // READ ELEMENT STATUS allocation length; a report longer than this is read in several parts.
  void SetStatusAllocation(uint32_t bytes) { m_allocation = bytes; }

 private:
  // Runs `command` under the retry policy. On failure o_error says why (logged) and o_sense holds
  // the last sense when there was one.
  [[nodiscard]] bool Run(const Command& command, Outcome& o_out, std::string& o_error,
                         std::optional<Sense>* o_sense = nullptr);
  [[nodiscard]] bool Identify(std::string& o_error);
  [[nodiscard]] bool ReadAssignment(std::string& o_error);
  [[nodiscard]] bool ReadType(ElementType type, std::vector<ElementState>& o_elements, std::string& o_error);
  [[nodiscard]] bool Move(uint16_t source, uint16_t destination, const std::string& what, std::string& o_error);
  [[nodiscard]] bool Fail(const std::string& error, std::string& o_error);
  void Log(const std::string& text) const;
  std::string Name(ElementType type, uint16_t address) const;
  // Before a move: the changer is open, and its element status is read again when it may be
  // stale. False, logged, otherwise.
  [[nodiscard]] bool ReadyToMove(std::string& o_error);
  // Element `index` (from 0) of `type` in the model; null, logged ("no drive 3"), when the
  // changer has none.
  const ElementState* ModelElement(ElementType type, int index, std::string& o_error);
  std::vector<ElementState>* ElementsOf(uint16_t address, ElementType* o_type);

  Transport& m_transport;
  Logger m_log;
  RetryPolicy m_retry;
  ChangerIdentity m_identity;
  ElementAssignment m_assignment;
  ChangerModel m_model;
  bool m_open = false;
  bool m_stale = true;
  bool m_volumeTags = true;  // dropped when the changer refuses them
  bool m_deviceIds = true;
  bool m_sawUnitAttention = false;
  std::string m_lastNotReady;  // what the last failed CheckReady logged
  uint32_t m_allocation = 0xFFFF;
};

}  // namespace scsi
