/*
 * Holds the table of every knob (its id, name, value type, scope, allowed choices and description)
 * and turns values given for knobs into the stored form. NormaliseKnob checks a text or CF value
 * against the knob's type and yields one CF form per type, or null to clear. KnobSet stores those
 * by Knob, and its getters read them back with a fallback when a value is absent or of another
 * type. Lookups by name or id scan the table, and the log lines for setting and firing knobs are
 * built here too.
 */
#include "Knobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "CFUtil.h"

namespace simhost {

const std::vector<KnobInfo>& AllKnobs() {
  using enum KnobType;
  using enum KnobScope;
  // Built once on the first call; a row's fifth field holds choices separated by "|" and is empty
  // for other types. Defaults named in descriptions are text only: Number takes its fallback from
  // the caller.
  static const std::vector<KnobInfo> knobs = {
      {Knob::alertsFail, "alerts-fail", boolean, host, "", "user notifications cannot be created"},
      {Knob::authorizationRefused, "authorization-refused", boolean, host, "", "every authorization right is refused, even to root"},
      {Knob::masterPortFails, "master-port-fails", boolean, host, "", "IOMasterPort returns an error"},
      {Knob::iteratorsInvalid, "iterators-invalid", boolean, host, "", "every iterator reads as invalid"},
      {Knob::registryIteratorFails, "registry-iterator-fails", boolean, host, "", "IORegistryEntryCreateIterator fails"},
      {Knob::daAnswerTimeout, "da-answer-timeout", number, host, "", "seconds Disk Arbitration waits for a client's reply or answer (120)"},
      {Knob::daUtilityTimeout, "da-utility-timeout", number, host, "", "seconds a file-system utility may run before Disk Arbitration kills it (60)"},
      {Knob::daNoAutomount, "da-no-automount", boolean, host, "", "Disk Arbitration probes and announces new disks but mounts none of them itself"},

      {Knob::kextloadFails, "kextload-fails", boolean, host, "", "kernel extensions do not load (kextload exits 71)"},
      {Knob::newfsFails, "newfs-fails", boolean, host, "", "newfs_hfs, newfs and newfs_msdos fail and leave the medium as it was"},
      {Knob::mountEIO, "mount-eio", boolean, host, "", "mount(2) of a disc's file system gives EIO"},
      {Knob::unmountBusy, "unmount-busy", boolean, host, "", "unmount(2) gives EBUSY unless MNT_FORCE"},
      {Knob::overlayRefused, "overlay-refused", boolean, host, "", "mount(2) of \"TCOverlayFS\" is refused (EPERM)"},

      {Knob::robotDelay, "robot-delay", number, changer, "", "seconds the robot takes for one move"},
      {Knob::settleDelay, "settle-delay", number, changer, "", "seconds from a disc's publication to its \"Last Release Time\""},
      {Knob::driveDelay, "drive-delay", number, changer, "", "drive services appear one at a time, this many seconds apart"},
      {Knob::mediaObjectDelay, "media-object-delay", number, changer, "", "extra seconds before the changer's media object appears"},
      {Knob::duplicateBlockSwitch, "duplicate-block-switch", boolean, changer, "", "a second block switch with the same GUID"},
      {Knob::duplicateMediaObject, "duplicate-media-object", boolean, changer, "", "\"Instantiate Media Object\" publishes two"},
      {Knob::refuseReset, "refuse-reset", boolean, changer, "", "the mount request 0xFFFF is refused"},
      {Knob::releaseNotificationFails, "release-notification-fails", boolean, changer, "", "releasing an interest notification fails"},
      {Knob::unloadInDrive, "unload-in-drive", choice, changer, "eject-first|refuse", "unload of a disc that is in a drive"},

      {Knob::omitProperties, "omit-properties", names, changerOrSlot, "", "properties left out of the services"},
      {Knob::mistypeProperties, "mistype-properties", names, changerOrSlot, "", "properties published with a value of another type (a string; a number for a string)"},
      {Knob::refuseRequests, "refuse-requests", names, changerOrSlot, "", "request properties answered with an error"},
      {Knob::holdReleaseTime, "hold-release-time", boolean, changerOrSlot, "", "\"Last Release Time\" stays 0"},
      {Knob::neverOnline, "never-online", boolean, changerOrSlot, "", "a mount is accepted but the disc never comes online"},
      {Knob::stuckInDrive, "stuck-in-drive", boolean, changerOrSlot, "", "an ejected disc never leaves its drive"},
      {Knob::duplicateDiscServices, "duplicate-disc-services", boolean, changerOrSlot, "", "two disc services for one storage element"},
      {Knob::omitDiscServices, "omit-disc-services", boolean, changerOrSlot, "", "the disc's media appear without a disc service"},
      {Knob::breakParity, "break-parity", boolean, changerOrSlot, "", "one more IOMediaBSDClient than media objects"},

      {Knob::tcfsForeignByteOrder, "tcfs-foreign-byte-order", boolean, host, "", "the changer file system writes its requests in the other integer representation"},
      {Knob::tcfsMessageId, "tcfs-message-id", number, host, "", "every request of the changer file system carries this message id (999, 1012: ids the daemon must refuse)"},
      {Knob::tcfsCookie, "tcfs-cookie", number, host, "", "status, mount-point and finished requests carry this cookie in place of the daemon's"},
  };
  return knobs;
}

// Exact, case-sensitive match on the name; nullptr for an unknown knob.
const KnobInfo* FindKnob(const std::string& name) {
  for (const KnobInfo& k : AllKnobs())
    if (name == k.name) return &k;
  return nullptr;
}

// Aborts rather than return nothing, since every Knob is expected to have a row.
const KnobInfo& InfoOf(Knob knob) {
  for (const KnobInfo& k : AllKnobs())
    if (k.id == knob) return k;
  std::abort();  // every Knob has a row: KnobsTest checks it
}

namespace {

// Example: "a, b,,c " gives {"a","b","c"}. The loop runs while start is at most the size, so the
// part after the last comma is read; only spaces are trimmed, and empty parts are dropped.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) out.push_back(part);
    start = comma + 1;
  }
  return out;
}

}  // namespace

// A null value or empty text clears: success with o_value null, which KnobSet::Set turns into
// removal. Otherwise each type yields one stored form, or false with o_error naming what it takes.
bool NormaliseKnob(const KnobInfo& knob, CFTypeRef value, CFRef<CFTypeRef>& o_value, std::string& o_error) {
  o_value.reset();
  o_error.clear();
  if (!value) return true;
  auto text = cf::ToString(value);
  if (text && text->empty()) return true;
  std::string name = knob.name;
  switch (knob.type) {
    case KnobType::boolean: {
      if (cf::IsBool(value)) {
        // A CF boolean is kept as given; the words below map onto the shared true and false.
        o_value = CFRef<CFTypeRef>::Retain(value);
        return true;
      }
      if (text && (*text == "true" || *text == "yes" || *text == "1" || *text == "on")) {
        o_value = CFRef<CFTypeRef>::Retain(kCFBooleanTrue);
        return true;
      }
      if (text && (*text == "false" || *text == "no" || *text == "0" || *text == "off")) {
        o_value = CFRef<CFTypeRef>::Retain(kCFBooleanFalse);
        return true;
      }
      o_error = "knob \"" + name + "\" takes true or false";
      return false;
    }
    case KnobType::number: {
      double d = 0;
      bool ok = false;
      if (cf::IsNumber(value)) {
        // Any CF number is read as a 64-bit float, so integers and fractions are both accepted.
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &d);
        ok = true;
      } else if (text) {
        char* end = nullptr;
        d = std::strtod(text->c_str(), &end);
        // The whole text must parse: "2.5" passes, "2s" fails.
        ok = end && *end == '\0';
      }
      // Rejects infinities, NaN and negatives such as "-1".
      if (!ok || !std::isfinite(d) || d < 0) {
        o_error = "knob \"" + name + "\" takes a number of seconds, 0 or more";
        return false;
      }
      o_value = CFRef<CFTypeRef>(cf::Double(d).release());
      return true;
    }
    case KnobType::names: {
      std::vector<std::string> names;
      if (text) {
        // Text is split on commas; " , " yields an empty list, which is still stored.
        names = SplitNames(*text);
      } else if (cf::IsArray(value)) {
        auto array = static_cast<CFArrayRef>(value);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
          auto s = cf::ToString(CFArrayGetValueAtIndex(array, i));
          // One non-string element rejects the whole array.
          if (!s) {
            o_error = "knob \"" + name + "\" takes a list of property names";
            return false;
          }
          names.push_back(*s);
        }
      } else {
        o_error = "knob \"" + name + "\" takes a list of property names";
        return false;
      }
      auto array = cf::Array();
      for (const auto& n : names) cf::Append(array.get(), cf::Str(n).get());
      // The stored form is always a new array of strings, whichever input form was given.
      o_value = CFRef<CFTypeRef>(array.release());
      return true;
    }
    case KnobType::choice: {
      std::vector<std::string> choices;
      std::string all = knob.choices;
      size_t start = 0;
      // Example: "eject-first|refuse" splits into {"eject-first","refuse"}.
      while (start <= all.size()) {
        size_t bar = all.find('|', start);
        if (bar == std::string::npos) bar = all.size();
        choices.push_back(all.substr(start, bar - start));
        start = bar + 1;
      }
      for (const auto& c : choices)
        if (text && *text == c) {
          // The caller's value itself is retained, since it already equals an allowed choice.
          o_value = CFRef<CFTypeRef>::Retain(value);
          return true;
        }
      o_error = "knob \"" + name + "\" takes one of: " + all;
      return false;
    }
  }
  // Reached only for a type the switch does not name.
  return false;
}

namespace {

// An empty changer means the host; a negative slot means the whole changer. ("A", 2) gives
// "changer A slot 2".
std::string KnobPlace(const std::string& changer, int slot) {
  if (changer.empty()) return "the host";
  std::string place = "changer " + changer;
  if (slot >= 0) place += " slot " + std::to_string(slot);
  return place;
}

std::string KnobValueText(CFTypeRef value) {
  if (cf::IsBool(value)) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
  if (cf::IsNumber(value)) {
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &d);
    char text[32];
    // %g writes 120 as "120" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", d);
    return text;
  }
  if (cf::IsArray(value)) {
    auto array = static_cast<CFArrayRef>(value);
    std::string names;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
      names += (i ? "," : "") + cf::ToString(CFArrayGetValueAtIndex(array, i)).value_or("");
    return names;
  }
  return cf::ToString(value).value_or("");
}

}  // namespace

// Example: robot-delay with a CF number 2 on changer "A" gives: knob "robot-delay" set to 2 on
// changer A. A null value reads "cleared".
std::string KnobSetLine(const KnobInfo& knob, const std::string& changer, int slot, CFTypeRef value) {
  std::string what = value ? "set to " + KnobValueText(value) : std::string("cleared");
  return "knob \"" + std::string(knob.name) + "\" " + what + " on " + KnobPlace(changer, slot);
}

std::string KnobFiredLine(Knob knob, const std::string& changer, int slot, const std::string& request) {
  return "knob \"" + std::string(InfoOf(knob).name) + "\" fired on " + KnobPlace(changer, slot) + ": " + request;
}

// Removing on null keeps "unset" and "cleared" the same state.
void KnobSet::Set(Knob knob, CFRef<CFTypeRef> value) {
  if (value)
    m_values[knob] = std::move(value);
  else
    m_values.erase(knob);
}

CFTypeRef KnobSet::Raw(Knob knob) const {
  auto it = m_values.find(knob);
  return it == m_values.end() ? nullptr : it->second.get();
}

// True only for a stored CF true; unset or any other type reads false.
bool KnobSet::Bool(Knob knob) const {
  CFTypeRef v = Raw(knob);
  return cf::IsBool(v) && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
}

// The fallback is returned when the knob is unset or holds no number.
double KnobSet::Number(Knob knob, double fallback) const {
  CFTypeRef v = Raw(knob);
  double d = fallback;
  if (cf::IsNumber(v)) CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberFloat64Type, &d);
  return d;
}

// Empty when unset or not an array; non-string elements are skipped.
std::vector<std::string> KnobSet::Names(Knob knob) const {
  std::vector<std::string> out;
  CFTypeRef v = Raw(knob);
  if (!cf::IsArray(v)) return out;
  auto array = static_cast<CFArrayRef>(v);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
    if (auto s = cf::ToString(CFArrayGetValueAtIndex(array, i))) out.push_back(*s);
  return out;
}

bool KnobSet::HasName(Knob knob, const std::string& entry) const {
  for (const auto& n : Names(knob))
    if (n == entry) return true;
  return false;
}

// Unset falls back to the first listed choice: "unload-in-drive" reads "eject-first"; a knob with
// no choices gives "".
std::string KnobSet::Choice(Knob knob) const {
  if (auto s = cf::ToString(Raw(knob))) return *s;
  std::string all = InfoOf(knob).choices;
  return all.substr(0, all.find('|'));
}

// Keyed by each knob's name, so the dictionary reads like the names users give.
CFRef<CFDictionaryRef> KnobSet::Copy() const {
  auto dict = cf::Dict();
  for (const auto& [knob, value] : m_values) cf::Set(dict.get(), InfoOf(knob).name, value.get());
  return CFRef<CFDictionaryRef>(dict.release());
}

}  // namespace simhost
