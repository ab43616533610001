/*
 * Drives one SCSI medium changer through a Transport: Open identifies it, reads its element
 * address assignment and then every element's status into m_model, and the move methods check that
 * model before sending MOVE MEDIUM. Every command goes through Run, which retries unit attentions,
 * becoming-ready and busy replies under the RetryPolicy and records a unit attention in
 * m_sawUnitAttention. A failed status read or a unit attention makes the model suspect: m_stale or
 * m_sawUnitAttention then makes the next move, look or refresh read every element again before
 * trusting it. Errors are returned through o_error and logged with the changer's GUID once it is
 * known.
 */
#include "MediumChanger.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "ChangerDescription.h"
#include "Commands.h"
#include "platform/Clock.h"

namespace scsi {
namespace {

// Formats a status byte as two upper-case hex digits and "h", e.g. 8 gives "08h"; eight bytes hold
// the longest result, "FFh", and its terminator.
std::string Hex2(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", value);
  return text;
}

// ILLEGAL REQUEST with ASC 24h is INVALID FIELD IN CDB in SPC; ReadType takes it as the changer
// refusing one of the optional bits it set.
bool IsInvalidFieldInCdb(const std::optional<Sense>& sense) {
  return sense && sense->condition == Condition::kIllegalRequest && sense->asc == 0x24;
}

}  // namespace

MediumChanger::MediumChanger(Transport& transport, Logger log, RetryPolicy retry)
    : m_transport(transport), m_log(std::move(log)), m_retry(retry) {
  // A policy of zero or fewer tries becomes one, so the command is still sent once and the "of N"
  // count in retry log lines is never below 1.
  if (m_retry.attempts < 1) m_retry.attempts = 1;
}

void MediumChanger::Log(const std::string& text) const {
  // Until Identify has set a GUID the prefix is plain "changer: ", so lines logged while opening
  // carry no GUID.
  std::string prefix = m_identity.guid != 0 ? "changer " + simhost::FormatGUID(m_identity.guid) + ": " : "changer: ";
  if (m_log) m_log(prefix + text);
}

// Always returns false, so callers can write return Fail(...) and log and report the error in one
// step.
bool MediumChanger::Fail(const std::string& error, std::string& o_error) {
  o_error = error;
  Log(error);
  return false;
}

namespace {

// kAll names no single kind, so it falls through to the generic "element".
const char* KindName(ElementType type) {
  switch (type) {
    case ElementType::kStorage: return "storage element";
    case ElementType::kDataTransfer: return "drive";
    case ElementType::kImportExport: return "import/export element";
    case ElementType::kTransport: return "transport";
    case ElementType::kAll: break;
  }
  return "element";
}

}  // namespace

// Counts from 1 within the type: with the first storage address 1024, address 1026 becomes
// "storage element 3 (address 1026)".
std::string MediumChanger::Name(ElementType type, uint16_t address) const {
  std::string where = " (address " + std::to_string(address) + ")";
  if (type == ElementType::kAll) return "element" + where;
  return std::string(KindName(type)) + " " + std::to_string(address - m_assignment.First(type) + 1) + where;
}

bool MediumChanger::ReadyToMove(std::string& o_error) {
  if (!m_open) return Fail("the changer is not open", o_error);
  // Reads the element status again only when the model is stale; a refresh failure fails the move
  // before anything is sent.
  return !m_stale || Refresh(o_error);
}

const ElementState* MediumChanger::ModelElement(ElementType type, int index, std::string& o_error) {
  const std::vector<ElementState>* elements = nullptr;
  switch (type) {
    case ElementType::kStorage: elements = &m_model.slots; break;
    case ElementType::kDataTransfer: elements = &m_model.drives; break;
    case ElementType::kImportExport: elements = &m_model.importExports; break;
    case ElementType::kTransport: elements = &m_model.transports; break;
    case ElementType::kAll: break;
  }
  // Rejects a missing type, a negative index and one past the end; the message counts from 1, so
  // drive index 2 of two drives gives "no drive 3".
  if (elements == nullptr || index < 0 || static_cast<size_t>(index) >= elements->size()) {
    (void)Fail(std::string("no ") + KindName(type) + " " + std::to_string(index + 1), o_error);
    return nullptr;
  }
  return &(*elements)[static_cast<size_t>(index)];
}

bool MediumChanger::Run(const Command& command, Outcome& o_out, std::string& o_error, std::optional<Sense>* o_sense) {
  o_out = Outcome{};
  o_error.clear();
  if (o_sense != nullptr) o_sense->reset();
  // Each pass sends the command once; only a unit attention, becoming ready, busy or task set full
  // loops again, and only while attempt is below m_retry.attempts, so with the default 40 tries
  // and 3 s there are at most 39 sleeps, about two minutes.
  for (int attempt = 1;; ++attempt) {
    Outcome out = m_transport.Execute(command);
    if (!out.delivered) return Fail(out.transportError, o_error);
    // CONDITION MET is taken as success just like GOOD.
    if (out.status == kStatusGood || out.status == kStatusConditionMet) {
      o_out = std::move(out);
      return true;
    }
    std::string why;
    bool retry = false, wait = false;
    if (out.status == kStatusCheckCondition) {
      std::vector<uint8_t> senseBytes = out.sense;
      if (senseBytes.empty()) {
        // No autosense: ask for it before anything else clears it.
        Outcome asked = m_transport.Execute(RequestSense(252, false));
        if (asked.delivered && asked.status == kStatusGood) senseBytes = asked.data;
      }
      Sense sense;
      std::string error;
      if (!DecodeSense(senseBytes, sense, error)) {
        why = "check condition, and its sense cannot be read: " + error;
      } else {
        why = DescribeSense(sense);
        if (o_sense != nullptr) *o_sense = sense;
        // Recording the unit attention lets Move and CheckReady read the element status again,
        // since the reset or door that caused it may have moved media.
        if (sense.condition == Condition::kUnitAttention) {
          m_sawUnitAttention = true;
          retry = true;
        } else if (sense.condition == Condition::kBecomingReady) {
          // A unit attention is retried at once, while becoming ready waits delaySeconds first.
          retry = wait = true;
        } else if (sense.condition == Condition::kNone) {
          o_out = std::move(out);
          return true;
        }
      }
    } else if (out.status == kStatusBusy || out.status == kStatusTaskSetFull) {
      why = "target busy (status " + Hex2(out.status) + ")";
      retry = wait = true;
    } else {
      why = "status " + Hex2(out.status);
    }
    if (retry && attempt < m_retry.attempts) {
      Log(std::string(command.name) + ": " + why + "; trying again (" + std::to_string(attempt + 1) + " of " +
          std::to_string(m_retry.attempts) + ")");
      if (wait) platform::clock::SleepFor(m_retry.delaySeconds);
      continue;
    }
    // The give-up note is added only for retryable errors; any other status or sense fails on the
    // first try.
    if (retry) why += "; gave up after " + std::to_string(attempt) + " tries";
    return Fail(std::string(command.name) + ": " + why, o_error);
  }
}

bool MediumChanger::Open(std::string& o_error) {
  o_error.clear();
  // The changer counts as closed until every step succeeds; m_open must be true before Refresh,
  // which refuses a closed changer.
  m_open = false;
  Outcome out;
  if (!Run(TestUnitReady(), out, o_error)) return false;
  if (!Identify(o_error) || !ReadAssignment(o_error)) return false;
  m_open = true;
  Log(m_identity.vendor + " " + m_identity.product + " " + m_identity.revision + ", serial " +
      (m_identity.serial.empty() ? "unknown" : m_identity.serial) + ": " + std::to_string(m_assignment.storageCount) +
      " slots, " + std::to_string(m_assignment.dataTransferCount) + " drives, " +
      std::to_string(m_assignment.importExportCount) + " import/export elements");
  return Refresh(o_error);
}

bool MediumChanger::Identify(std::string& o_error) {
  Outcome out;
  if (!Run(Inquiry(false, 0, 96), out, o_error)) return false;
  InquiryData inquiry;
  std::string error;
  if (!DecodeInquiry(out.data, inquiry, error)) return Fail("INQUIRY: " + error, o_error);
  if (inquiry.qualifier != 0 || inquiry.deviceType != kPeripheralMediumChanger) {
    return Fail("INQUIRY: peripheral device type " + std::to_string(inquiry.deviceType) + " (qualifier " +
                    std::to_string(inquiry.qualifier) + ") is not a medium changer",
                o_error);
  }
  // The serial number and the device identification pages are optional: a failure is only logged,
  // and `error` is reused for both, leaving o_error untouched.
  std::string serial;
  if (!Run(Inquiry(true, kPageUnitSerialNumber, 0xFF), out, error) ||
      !DecodeUnitSerialNumber(out.data, serial, error)) {
    Log("no unit serial number: " + error);
    serial.clear();
  }
  std::vector<Designator> designators;
  if (!Run(Inquiry(true, kPageDeviceIdentification, 0x1000), out, error) ||
      !DecodeDeviceIdentification(out.data, designators, error)) {
    Log("no device identification: " + error);
    designators.clear();
  }
  uint64_t guid = 0;
  // The identity is fixed only when ChangerGuid derives a GUID from the designators, the inquiry
  // data or the serial; otherwise Open fails.
  if (!ChangerGuid(designators, inquiry, serial, guid)) {
    return Fail("neither a device identifier nor a serial number: no GUID that stays the same", o_error);
  }
  m_identity = ChangerIdentity{guid, inquiry.vendor, inquiry.product, inquiry.revision, serial};
  return true;
}

bool MediumChanger::ReadAssignment(std::string& o_error) {
  Outcome out;
  std::string error;
  std::optional<Sense> sense;
  ElementAssignment assignment;
  // MODE SENSE(6) is tried first; only an ILLEGAL REQUEST falls back to MODE SENSE(10), any other
  // failure ends the read.
  if (Run(ModeSense6(kPageElementAddressAssignment, 0xFF), out, error, &sense)) {
    if (!DecodeModeSense6(out.data, assignment, error)) return Fail("MODE SENSE(6): " + error, o_error);
  } else {
    if (!sense || sense->condition != Condition::kIllegalRequest) return Fail(error, o_error);
    if (!Run(ModeSense10(kPageElementAddressAssignment, 0x400), out, o_error)) return false;
    if (!DecodeModeSense10(out.data, assignment, error)) return Fail("MODE SENSE(10): " + error, o_error);
  }
  // Every move names m_assignment.firstTransport, so a changer without a transport element cannot
  // be used.
  if (assignment.transportCount == 0) return Fail("the changer reports no medium transport element", o_error);
  m_assignment = assignment;
  return true;
}

bool MediumChanger::ReadType(ElementType type, std::vector<ElementState>& o_elements, std::string& o_error) {
  o_elements.clear();
  // Computed in 32 bits so the end of a range reaching past address 0xFFFF does not wrap.
  const uint32_t first = m_assignment.First(type), count = m_assignment.Count(type), end = first + count;
  std::map<uint16_t, ElementStatus> seen;
  uint32_t start = first;
  while (start < end) {
    // Device identifiers are requested only for drives; the other types never set DVCID.
    bool deviceIds = m_deviceIds && type == ElementType::kDataTransfer;
    Command command = ReadElementStatus(type, m_volumeTags, static_cast<uint16_t>(start),
                                        static_cast<uint16_t>(end - start), deviceIds, m_allocation);
    Outcome out;
    std::string error;
    std::optional<Sense> sense;
    if (!Run(command, out, error, &sense)) {
      // The flags are members, so a refusal lasts for later reads too: for drives DVCID is dropped
      // first, then VolTag on a second refusal; a third refusal fails.
      if (IsInvalidFieldInCdb(sense) && (deviceIds || m_volumeTags)) {
        // Older changers refuse DVCID, and changers without a reader VolTag; ask for less.
        (deviceIds ? m_deviceIds : m_volumeTags) = false;
        Log(std::string("READ ELEMENT STATUS: the changer refuses ") +
            (deviceIds ? "device identifiers" : "volume tags") + "; reading without them");
        continue;
      }
      o_error = error;
      return false;
    }
    ElementStatusReport report;
    if (!DecodeElementStatus(out.data, command.transferLength, &m_assignment, report, error)) {
      return Fail("READ ELEMENT STATUS: " + error, o_error);
    }
    uint32_t next = start;
    for (ElementStatus& e : report.elements) {
      if (e.type != type) {
        return Fail("READ ELEMENT STATUS: asked for " + std::string(ElementTypeName(type)) + "s, got " +
                        ElementTypeName(e.type) + " " + std::to_string(e.address),
                    o_error);
      }
      // Each part must start at or after the requested address and repeat nothing already seen,
      // which keeps the parts in address order.
      if (e.address < start || seen.count(e.address) != 0) {
        return Fail("READ ELEMENT STATUS: " + Name(type, e.address) + " reported twice or out of order", o_error);
      }
      // The next part starts just past the highest address received: a report for 1024 to 1031
      // that is not complete continues at 1032.
      next = std::max<uint32_t>(next, e.address + 1u);
      uint16_t address = e.address;
      seen.emplace(address, std::move(e));
    }
    // An empty report would leave start unchanged and repeat the same request for ever, so it
    // fails here.
    if (report.elements.empty()) {
      return Fail("READ ELEMENT STATUS: no whole " + std::string(ElementTypeName(type)) + " descriptor from address " +
                      std::to_string(start) + " in " + std::to_string(out.data.size()) + " bytes",
                  o_error);
    }
    if (report.complete) break;
    start = next;
  }
  // Only addresses from first to end are copied, in address order, so o_elements[i] is element i
  // of the type; any gap fails the whole read.
  for (uint32_t address = first; address < end; ++address) {
    auto it = seen.find(static_cast<uint16_t>(address));
    if (it == seen.end()) {
      return Fail("READ ELEMENT STATUS: " + Name(type, static_cast<uint16_t>(address)) + " was not reported",
                  o_error);
    }
    const ElementStatus& s = it->second;
    ElementState state;
    state.address = s.address;
    state.full = s.full;
    state.exception = s.exception;
    state.asc = s.asc;
    state.ascq = s.ascq;
    if (s.primary) state.primaryTag = s.primary->identifier;
    if (s.alternate) state.alternateTag = s.alternate->identifier;
    state.source = s.source;
    if (s.device) state.deviceId = DesignatorText(*s.device);
    o_elements.push_back(std::move(state));
  }
  return true;
}

bool MediumChanger::Refresh(std::string& o_error) {
  o_error.clear();
  if (!m_open) return Fail("the changer is not open", o_error);
  // The new model is built aside; a failed type returns before m_model is touched, leaving the old
  // model in place but marked stale.
  ChangerModel model;
  for (auto [type, elements] : {std::pair{ElementType::kTransport, &model.transports},
                                std::pair{ElementType::kStorage, &model.slots},
                                std::pair{ElementType::kImportExport, &model.importExports},
                                std::pair{ElementType::kDataTransfer, &model.drives}}) {
    // A type the changer has none of keeps an empty vector.
    if (m_assignment.Count(type) == 0) continue;
    if (!ReadType(type, *elements, o_error)) {
      m_stale = true;
      return false;
    }
    for (const ElementState& e : *elements) {
      if (e.exception) {
        Log(Name(type, e.address) + " reports an exception: " + DescribeAdditionalSense(e.asc, e.ascq));
      }
    }
  }
  m_model = std::move(model);
  m_stale = false;
  // The fresh report accounts for any earlier unit attention, so the flag is cleared with it.
  m_sawUnitAttention = false;
  return true;
}

// Returns the model vector whose address range holds `address`, with its type in o_type, or null
// when no type holds it.
std::vector<ElementState>* MediumChanger::ElementsOf(uint16_t address, ElementType* o_type) {
  for (auto [type, elements] : {std::pair{ElementType::kTransport, &m_model.transports},
                                std::pair{ElementType::kStorage, &m_model.slots},
                                std::pair{ElementType::kImportExport, &m_model.importExports},
                                std::pair{ElementType::kDataTransfer, &m_model.drives}}) {
    if (m_assignment.Holds(type, address)) {
      *o_type = type;
      return elements;
    }
  }
  return nullptr;
}

bool MediumChanger::Move(uint16_t source, uint16_t destination, const std::string& what, std::string& o_error) {
  // Cleared first, so only a unit attention reported while running this MOVE MEDIUM forces the
  // refresh below.
  m_sawUnitAttention = false;
  Outcome out;
  std::string error;
  if (!Run(MoveMedium(m_assignment.firstTransport, source, destination), out, error)) {
    o_error = "cannot move " + what + ": " + error;
    Log(o_error + "; reading the element status again");
    std::string refreshError;
    // After a failed move the medium may be anywhere, even left in the transport, so the model is
    // read again; if that read fails too, Refresh leaves it stale for the next move.
    if (!Refresh(refreshError)) Log("the element status cannot be read after the failed move: " + refreshError);
    return false;
  }
  Log("moved " + what);
  if (m_sawUnitAttention) {
    // Something changed behind the robot (a door, a reset): believe only a fresh report.
    std::string refreshError;
    if (!Refresh(refreshError)) Log("the element status cannot be read after a unit attention: " + refreshError);
    return true;
  }
  // Without a unit attention the model is updated locally instead of read again: the destination
  // takes the source's state but keeps its own address and drive identifier.
  ElementType fromType{}, toType{};
  std::vector<ElementState>* from = ElementsOf(source, &fromType);
  std::vector<ElementState>* to = ElementsOf(destination, &toType);
  ElementState& a = (*from)[source - m_assignment.First(fromType)];
  ElementState& b = (*to)[destination - m_assignment.First(toType)];
  uint16_t address = b.address;
  std::string deviceId = b.deviceId;
  b = a;
  b.address = address;
  b.deviceId = deviceId;
  // The source address is recorded only for media leaving a storage element; a move out of a drive
  // keeps the slot it already carried, e.g. a disc loaded from 1026 and returned still names 1026.
  if (fromType == ElementType::kStorage) b.source = source;
  // The emptied element keeps only its address and drive identifier; tags, source and any
  // exception are cleared.
  ElementState emptied;
  emptied.address = a.address;
  emptied.deviceId = a.deviceId;
  a = emptied;
  return true;
}

bool MediumChanger::LoadSlot(int slot, int drive, std::string& o_error) {
  o_error.clear();
  if (!ReadyToMove(o_error)) return false;
  const ElementState* sP = ModelElement(ElementType::kStorage, slot, o_error);
  // The drive is looked up only when the slot exists, so o_error names the first element that is
  // missing.
  const ElementState* dP = sP ? ModelElement(ElementType::kDataTransfer, drive, o_error) : nullptr;
  if (dP == nullptr) return false;
  const ElementState& s = *sP;
  const ElementState& d = *dP;
  std::string from = Name(ElementType::kStorage, s.address), to = Name(ElementType::kDataTransfer, d.address);
  // An element the changer cannot read is refused before its full flag is trusted.
  if (s.exception) return Fail("cannot load from " + from + ": the changer cannot tell its state", o_error);
  if (!s.full) return Fail("cannot load from " + from + ": it is empty", o_error);
  if (d.exception) return Fail("cannot load into " + to + ": the changer cannot tell its state", o_error);
  if (d.full) return Fail("cannot load into " + to + ": it holds a disc", o_error);
  return Move(s.address, d.address, "the disc in " + from + " to " + to, o_error);
}

bool MediumChanger::ReturnDrive(int drive, int& o_slot, std::string& o_error) {
  o_slot = -1;
  o_error.clear();
  if (!ReadyToMove(o_error)) return false;
  const ElementState* dP = ModelElement(ElementType::kDataTransfer, drive, o_error);
  if (dP == nullptr) return false;
  const ElementState& d = *dP;
  std::string from = Name(ElementType::kDataTransfer, d.address);
  if (!d.full) return Fail("cannot return the disc in " + from + ": it is empty", o_error);
  // A slot can receive the disc only when it is empty and has no exception.
  auto usable = [&](size_t i) { return !m_model.slots[i].full && !m_model.slots[i].exception; };
  int target = -1;
  // The slot the disc came from is preferred: with the first storage address 1024 and source 1027,
  // that is slot index 3.
  if (d.source && m_assignment.Holds(ElementType::kStorage, *d.source)) {
    size_t home = *d.source - m_assignment.firstStorage;
    if (usable(home)) target = static_cast<int>(home);
  }
  if (target < 0) {
    for (size_t i = 0; i < m_model.slots.size() && target < 0; ++i) {
      if (usable(i)) target = static_cast<int>(i);
    }
    if (target < 0) return Fail("cannot return the disc in " + from + ": no storage element is empty", o_error);
    // Rebuilds, for the log, why the source slot could not be used, in the same order as the tests
    // above.
    std::string why = !d.source ? "its source is unknown"
                      : !m_assignment.Holds(ElementType::kStorage, *d.source)
                          ? "its source, address " + std::to_string(*d.source) + ", is not a storage element"
                      : m_model.slots[*d.source - m_assignment.firstStorage].exception
                          ? Name(ElementType::kStorage, *d.source) + ", its source, cannot be read"
                          : Name(ElementType::kStorage, *d.source) + ", its source, is taken";
    Log("the disc in " + from + " goes to the first empty storage element: " + why);
  }
  uint16_t address = m_model.slots[static_cast<size_t>(target)].address;
  if (!Move(d.address, address, "the disc in " + from + " to " + Name(ElementType::kStorage, address), o_error)) {
    return false;
  }
  // o_slot is set only after the move succeeded; every earlier return leaves it at -1.
  o_slot = target;
  return true;
}

bool MediumChanger::SetVolumeTag(int slot, const std::string& tag, bool& o_supported, std::string& o_error) {
  o_supported = true;
  o_error.clear();
  if (!m_open) return Fail("the changer is not open", o_error);
  if (ModelElement(ElementType::kStorage, slot, o_error) == nullptr) return false;
  if (tag.size() > kVolumeIdentifierLength) {
    return Fail("a volume tag of " + std::to_string(tag.size()) + " bytes is longer than 32", o_error);
  }
  uint16_t address = m_model.slots[static_cast<size_t>(slot)].address;
  Outcome out;
  std::optional<Sense> sense;
  std::string error;
  // An empty tag undefines the primary tag instead of writing an empty one.
  Command command = SendVolumeTag(ElementType::kStorage, address, tag.empty() ? kUndefinePrimaryTag : kReplacePrimaryTag,
                                  tag);
  if (!Run(command, out, error, &sense)) {
    // ILLEGAL REQUEST with ASC 20h (invalid command operation code) means the command itself is
    // unknown, so o_supported is false; the call still returns false with the error.
    if (sense && sense->condition == Condition::kIllegalRequest && sense->asc == 0x20) {
      o_supported = false;
      Log("SEND VOLUME TAG is not supported: volume tags are kept by the host alone");
    }
    o_error = error;
    return false;
  }
  // The model takes the new tag locally without reading the element status again.
  m_model.slots[static_cast<size_t>(slot)].primaryTag = tag;
  return true;
}

bool MediumChanger::ExportSlot(int slot, int importExport, std::string& o_error) {
  o_error.clear();
  if (!ReadyToMove(o_error)) return false;
  const ElementState* sP = ModelElement(ElementType::kStorage, slot, o_error);
  const ElementState* eP = sP ? ModelElement(ElementType::kImportExport, importExport, o_error) : nullptr;
  if (eP == nullptr) return false;
  const ElementState& s = *sP;
  const ElementState& e = *eP;
  std::string from = Name(ElementType::kStorage, s.address), to = Name(ElementType::kImportExport, e.address);
  if (s.exception) return Fail("cannot take out the disc in " + from + ": the changer cannot tell its state", o_error);
  if (!s.full) return Fail("cannot take out the disc in " + from + ": it is empty", o_error);
  // The import/export element must be neither full nor in an exception state.
  if (e.full || e.exception) return Fail("cannot take out the disc in " + from + ": " + to + " is not free", o_error);
  return Move(s.address, e.address, "the disc in " + from + " to " + to, o_error);
}

bool MediumChanger::ImportInto(int importExport, int slot, std::string& o_error) {
  o_error.clear();
  if (!ReadyToMove(o_error)) return false;
  const ElementState* eP = ModelElement(ElementType::kImportExport, importExport, o_error);
  const ElementState* sP = eP ? ModelElement(ElementType::kStorage, slot, o_error) : nullptr;
  if (sP == nullptr) return false;
  const ElementState& e = *eP;
  const ElementState& s = *sP;
  std::string from = Name(ElementType::kImportExport, e.address), to = Name(ElementType::kStorage, s.address);
  if (!e.full) return Fail("cannot take in the disc in " + from + ": it is empty", o_error);
  if (s.full || s.exception) return Fail("cannot take in the disc in " + from + ": " + to + " is not free", o_error);
  return Move(e.address, s.address, "the disc in " + from + " to " + to, o_error);
}

bool MediumChanger::CheckReady(bool& o_changed, std::string& o_error) {
  o_changed = false;
  o_error.clear();
  if (!m_open) return Fail("the changer is not open", o_error);
  // Held back until the outcome is known: a door left open would fill the log at every look.
  std::vector<std::string> lines;
  // Lines logged by Run are collected into `lines` instead of logged; the real logger is restored
  // right after, before `lines` can go out of scope.
  Logger log = std::exchange(m_log, [&lines](const std::string& line) { lines.push_back(line); });
  Outcome out;
  bool ready = Run(TestUnitReady(), out, o_error);
  m_log = std::move(log);
  if (!ready) {
    // A not-ready error is logged only when its text differs from the last one, so a door left
    // open is logged at the first look and not again until the error changes or the changer is
    // ready once more.
    if (o_error != m_lastNotReady && m_log) {
      for (const std::string& line : lines) m_log(line);
    }
    m_lastNotReady = o_error;
    m_stale = true;  // whatever happens meanwhile is read at the next look
    return false;
  }
  m_lastNotReady.clear();
  if (m_log) {
    for (const std::string& line : lines) m_log(line);
  }
  // Without a unit attention or a failed read the model is still trusted and nothing is read.
  if (!m_sawUnitAttention && !m_stale) return true;
  ChangerModel before = m_model;
  if (!Refresh(o_error)) return false;
  // Compares the old and new model with the defaulted equality, so any change of an element, tag
  // or source counts.
  o_changed = !(before == m_model);
  return true;
}

bool MediumChanger::PreventRemoval(bool prevent, std::string& o_error) {
  Outcome out;
  return Run(PreventAllowMediumRemoval(prevent), out, o_error);
}

bool MediumChanger::Initialize(std::string& o_error) {
  o_error.clear();
  if (!m_open) return Fail("the changer is not open", o_error);
  Outcome out;
  // A failed inventory may have left the changer partly scanned, so the model is marked stale for
  // the next move to read again.
  if (!Run(InitializeElementStatus(), out, o_error)) {
    m_stale = true;
    return false;
  }
  return Refresh(o_error);
}

}  // namespace scsi
