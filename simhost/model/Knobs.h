// Fault knobs: named settings that make a changer (or one of its slots) or the host misbehave in
// one chosen way, settable from the changer's description and at run time.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"

namespace simhost {

enum class KnobType { boolean, number, names, choice };
enum class KnobScope { host, changer, changerOrSlot };

// Every knob, by the identifier the host's code reads it with; its name (for descriptions and
// simhostctl) is in the table of Knobs.cpp, so a misspelt knob does not compile.
enum class Knob {
  alertsFail,
  authorizationRefused,
  masterPortFails,
  iteratorsInvalid,
  registryIteratorFails,
  daAnswerTimeout,
  daUtilityTimeout,
  daNoAutomount,

  kextloadFails,
  newfsFails,
  mountEIO,
  unmountBusy,
  overlayRefused,

  robotDelay,
  settleDelay,
  driveDelay,
  mediaObjectDelay,
  duplicateBlockSwitch,
  duplicateMediaObject,
  refuseReset,
  releaseNotificationFails,
  unloadInDrive,

  omitProperties,
  mistypeProperties,
  refuseRequests,
  holdReleaseTime,
  neverOnline,
  stuckInDrive,
  duplicateDiscServices,
  omitDiscServices,
  breakParity,

  tcfsForeignByteOrder,
  tcfsMessageId,
  tcfsCookie,
};

struct KnobInfo {
  Knob id;
  const char* name;
  KnobType type;
  KnobScope scope;
  const char* choices;  // "a|b" for KnobType::choice, the first is the default
  const char* help;
};

const std::vector<KnobInfo>& AllKnobs();
// By name, as people and descriptions spell it; null for no such knob.
const KnobInfo* FindKnob(const std::string& name);
const KnobInfo& InfoOf(Knob knob);

// Checks `value` against the knob's type and returns it in canonical form (booleans as
// CFBoolean, numbers as CFNumber, names as an array of strings, choices as a string). Strings
// are parsed, so the command line can pass "true", "20", "GUID,Storage Element Address".
// An empty result means "back to the default".
[[nodiscard]] bool NormaliseKnob(const KnobInfo& knob, CFTypeRef value, CFRef<CFTypeRef>& o_value, std::string& o_error);

// The host's log lines about knobs, so that a run under a fault says which fault acted.
// `changer` is the changer's GUID as the host prints it, "" for a host knob; `slot` is -1 for
// none. A null `value` is a knob cleared.
std::string KnobSetLine(const KnobInfo& knob, const std::string& changer, int slot, CFTypeRef value);
std::string KnobFiredLine(Knob knob, const std::string& changer, int slot, const std::string& request);

// Values set at one level (the host, a changer, a slot).
class KnobSet {
 public:
  void Set(Knob knob, CFRef<CFTypeRef> value);  // null value clears
  [[nodiscard]] bool Has(Knob knob) const { return m_values.count(knob) != 0; }
  CFTypeRef Raw(Knob knob) const;
  [[nodiscard]] bool Bool(Knob knob) const;
  double Number(Knob knob, double fallback) const;
  std::vector<std::string> Names(Knob knob) const;
  [[nodiscard]] bool HasName(Knob knob, const std::string& entry) const;
  std::string Choice(Knob knob) const;
  // All values, for display.
  CFRef<CFDictionaryRef> Copy() const;
  [[nodiscard]] bool Empty() const { return m_values.empty(); }

 private:
  std::map<Knob, CFRef<CFTypeRef>> m_values;
};

}  // namespace simhost
