// shelvonx: the changers from a terminal or a script, through the daemon's command port.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "DiscwardenClient.h"
#include "platform/CommandLine.h"
#include "platform/BSD.h"
#include "platform/CFPropertyList.h"
#include "platform/CFRef.h"
#include "platform/ChangerDriverNames.h"
#include "platform/Clock.h"
#include "platform/IOKit.h"
#include "platform/SysRoot.h"

namespace {

// Exit statuses (also in the usage text and the README).
enum ExitStatus : int {
  // Each command function returns one of these statuses, and main returns it as the process's exit
  // status. Fail hands its status straight back, so a command can end with `return Fail(...)`.
  k_exitOK = 0,
  k_exitFailed = 1,
  k_exitUsage = 2,
  k_exitNoDaemon = 3,
  k_exitNotPermitted = 4,
  k_exitNoSuchChanger = 5,
  k_exitTimedOut = 6,
  // 130 is 128 plus the signal number of SIGINT (2). Only CmdLoad returns it, after either SIGINT
  // or SIGTERM.
  k_exitInterrupted = 130,  // as a shell reports a program that SIGINT ended
};

// Printed by --version, by the `version` command and under the key "shelvonx" in their JSON.
constexpr const char* k_version = "1.0.6";

// main prints this to stdout for --help without a command, and to stderr after an unknown command
// or a usage error that no command was chosen for.
const char* const k_usage =
    "usage: shelvonx [--json] COMMAND [ARGS]\n"
    "       shelvonx -h|--help | --version\n"
    "\n"
    "commands:\n"
    "  list                          the changers the daemon serves\n"
    "  info CHANGER                  one changer's details\n"
    "  discs CHANGER                 the identified discs and their partitions\n"
    "  load [--bulk] [--wait] [--timeout SECONDS] CHANGER\n"
    "                                take one inserted disc (or, with --bulk, every one)\n"
    "  unload CHANGER SLOT|NAME...   hand discs out of the changer\n"
    "  mount-desktop CHANGER SLOT|NAME...\n"
    "                                load discs and mount them as ordinary volumes\n"
    "  format [--name NAME] [--append-slot] [--partition N] [--timeout SECONDS] CHANGER SLOT\n"
    "                                erase a writable disc as an HFS volume\n"
    "  maintenance [--wait] [--timeout SECONDS] CHANGER SLOT\n"
    "                                mount a writable disc for repair tools\n"
    "  mount-changer [--wait] [--timeout SECONDS] CHANGER\n"
    "                                mount the changer volume (again)\n"
    "  identify [--wait] [--timeout SECONDS] CHANGER SLOT...\n"
    "                                forget what is known of the discs and identify them again\n"
    "  rename CHANGER NAME           the changer's name from its next mount on\n"
    "  options CHANGER [--automount yes|no] [--identify-discs yes|no]\n"
    "                                show or change the changer's two options\n"
    "  names [CHANGER]               for scripts and completion: GUID<tab>name per changer, or\n"
    "                                slot<tab>names per slot holding a disc; errors are not shown\n"
    "  version                       this program's and the daemon's versions\n"
    "\n"
    "CHANGER is a GUID (16 hexadecimal digits), a position in `list` (from 1) or a name.\n"
    "SLOT counts from 1; NAME is a disc's entry in the changer volume or its volume name, as\n"
    "`discs` shows them. --json, --help and --version go before or after the command; every\n"
    "command takes --help. SECONDS count on the system's clock, which may run faster than\n"
    "real time. A command that changes something waits until it has happened.\n"
    "\n"
    "exit status: 0 done, 1 failed, 2 usage, 3 daemon not running, 4 not permitted\n"
    "(format, maintenance, rename and options need root or group admin), 5 no such changer,\n"
    "slot or disc (an empty slot, a NAME that names several discs), 6 a wait gave up,\n"
    "130 interrupted\n";

// Pairs a command name with its help text. main finds the entry by comparing strings with the
// chosen command's name and appends ClockRateNote to the text.
struct CommandHelp {
  const char* m_nameP;
  const char* m_textP;
};
// The names here must match those in k_commands. A command without an entry would print nothing
// for --help and still exit 0.
const CommandHelp k_commandHelp[] = {
    {"list", "usage: shelvonx [--json] list\n\nThe changers the daemon serves, in its order: position, GUID, name, type,\nslots, empty slots, drives and the changer volume's mount path.\n"},
    {"info", "usage: shelvonx [--json] info CHANGER\n\nEvery detail the daemon reports for the changer, and its position in `list`.\n"},
    {"discs", "usage: shelvonx [--json] discs CHANGER\n\nOne line per partition of every identified disc, read from the changer's media\ninfo files: slot (from 1), media type, partition number, whether the disc is in a\ndrive, volume name and the entry's name in the changer volume.\n"},
    {"load", "usage: shelvonx [--json] load [--bulk] [--wait] [--timeout SECONDS] CHANGER\n\nAsks the changer to take one disc that the user inserts (--bulk: as many as\nare inserted) and waits until the load has ended, showing the number of empty\nslots; --timeout (default 3600) gives up after that many\nseconds of the system's clock (status 6). Ctrl-C ends the load and exits with\nstatus 130. --wait is the default, accepted for older scripts.\n"},
    {"unload", "usage: shelvonx [--json] unload CHANGER SLOT|NAME...\n\nHands each disc out of the changer, one after another, and waits until it has\nleft (up to 300 seconds of the system's clock each); a disc in a drive is\nunmounted first. SLOT counts from 1; NAME is the disc's entry in the changer\nvolume or its volume name. Fails on an empty slot (status 5) at once, and on a\ndisc in use (status 1) once the wait is over; the discs after it are left alone.\n"},
    {"mount-desktop", "usage: shelvonx [--json] mount-desktop CHANGER SLOT|NAME...\n\nLoads each disc (if it is not in a drive) and mounts it as an ordinary volume,\none after another, printing the device each is mounted from: for a SLOT the\ndisc's first partition, for a NAME (an entry of the changer volume or a volume\nname) the partition it names. The disc's other partitions go on the desktop\nwith it. Waits up to three minutes per disc.\n"},
    {"format", "usage: shelvonx [--json] format [--name NAME] [--append-slot] [--partition N] [--timeout SECONDS] CHANGER SLOT\n\nErases the writable disc in SLOT (its partition N, by default the first one\nits record names) as an HFS volume, loading it first if needed, and waits until the format has ended, showing its\nprogress; --timeout (default 3600) counts seconds of the system's clock.\nWithout --name the volume is named \"DVD-RAM\" with the slot number appended; with --name,\n--append-slot appends it. Needs root or group admin.\n"},
    {"maintenance", "usage: shelvonx [--json] maintenance [--wait] [--timeout SECONDS] CHANGER SLOT\n\nMounts the writable disc in SLOT for disk tools, outside the changer volume;\nrefused while any changer volume is mounted (unmount it first). Waits until the\ndisc is mounted; --timeout (default 600) counts seconds of the system's clock.\n`mount-changer` ends the maintenance. --wait is the default, accepted for older\nscripts. Needs root or group admin.\n"},
    {"mount-changer", "usage: shelvonx [--json] mount-changer [--wait] [--timeout SECONDS] CHANGER\n\nMounts the changer volume (after a maintenance mount, or when automount is\noff) and waits until the daemon reports its mount path; --timeout (default 120)\ncounts seconds of the system's clock. --wait is the default, accepted for older\nscripts.\n"},
    {"identify", "usage: shelvonx [--json] identify [--wait] [--timeout SECONDS] CHANGER SLOT...\n\nForgets what is known of the discs in these slots and lets the changer identify\nthem again. An empty slot (status 5) or a mounted disc (status 1) is refused\nbefore anything is sent. With --wait, waits until each slot has its record\nagain; --timeout (default 3600) counts seconds of the system's clock.\n"},
    {"rename", "usage: shelvonx [--json] rename CHANGER NAME\n\nThe changer's new name, shown from its next mount on. Needs root or group admin.\n"},
    {"options", "usage: shelvonx [--json] options CHANGER [--automount yes|no] [--identify-discs yes|no]\n\nWithout options, shows them. --automount: mount the changer volume when the\nchanger appears; --identify-discs: identify new discs automatically, loading\neach into a drive to read its volumes (no: record new discs without loading\nthem). --passive-probes yes|no is the earlier spelling, with the opposite\nsense. Changing them needs root or group admin.\n"},
    {"names", "usage: shelvonx [--json] names [CHANGER]\n\nFor scripts and completion. Without CHANGER, one line per changer: its GUID, a\ntab and its name. With CHANGER, one line per slot that holds a disc: the slot\n(from 1) and, each after a tab, the names its partitions' entries show. Prints\nnothing else, not even an error; the exit status still says what went wrong.\n"},
    {"version", "usage: shelvonx [--json] version\n\nThis program's version and the daemon's command version.\n"},
};

// Set by --json in main, or from the raw words after a failed parse. It switches every result and
// every Fail message to one JSON line on stdout.
bool g_json = false;
// Only CmdNames sets this. Fail then returns the status without printing anything, in text or JSON
// mode.
bool g_quiet = false;  // errors are told by the exit status alone (`names`)

// ---------------------------------------------------------------- output

using Json = nlohmann::ordered_json;

// A JSON value in the form shelvonx has always printed, which scripts may match: one line,
// ", " between items and ": " after keys. Names come from discs and users: bytes that are not
// UTF-8 are replaced rather than ending the program.
std::string JsonText(const Json& i_json) {
  // dump(-1) gives compact text with no spaces at all. That is why arrays and objects are rebuilt
  // below with ", " and ": ". The replace handler puts U+FFFD in place of bytes that are not
  // UTF-8, where the default would throw.
  auto scalar = [](const Json& i_value) { return i_value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // Strings, numbers, booleans and null are dumped as they are; only arrays and objects are
  // walked. For example, {"slot":3,"names":["a"]} comes out as {"slot": 3, "names": ["a"]}.
  if (!i_json.is_structured()) return scalar(i_json);
  std::string text;
  // ordered_json yields keys in insertion order, so the output follows the order in which each
  // Json literal was written. For arrays, items() gives index keys, which are not printed.
  for (const auto& item : i_json.items()) {
    text += text.empty() ? "" : ", ";
    // The key goes through scalar as well, so it is quoted and escaped like any string value.
    if (i_json.is_object()) text += scalar(item.key()) + ": ";
    text += JsonText(item.value());
  }
  // An empty array or object gives "[]" or "{}", because text stays empty.
  return i_json.is_object() ? "{" + text + "}" : "[" + text + "]";
}

// Both results and JSON error objects end up here, always as exactly one line on stdout.
void PrintJson(const Json& i_json) { printf("%s\n", JsonText(i_json).c_str()); }

// In text mode the message goes to stderr; in JSON mode it goes to stdout as {"error": ...,
// "status": ...}, so a script reading stdout still gets one object.
int Fail(int i_status, const std::string& i_message) {
  // g_quiet wins over g_json, so `names` prints nothing at all on failure.
  if (g_quiet) return i_status;
  if (g_json) {
    PrintJson(Json{{"error", i_message}, {"status", i_status}});
  } else {
    fprintf(stderr, "shelvonx: %s\n", i_message.c_str());
  }
  return i_status;
}

// The status for a command the daemon would not take.
int CommandFailed(const std::string& i_what) {
  // DiscwardenRefusedLastCommand decides between status 4 and status 1. Every caller invokes this
  // right after the Issue or Send call that failed, before any other request.
  if (DiscwardenRefusedLastCommand()) return Fail(k_exitNotPermitted, i_what + ": not permitted (root or group admin only)");
  return Fail(k_exitFailed, i_what + " failed (see the system log)");
}

// A progress line, rewritten in place on a terminal; nothing when the output is not one.
class ProgressLine {
 public:
  // Progress goes to stderr, so the test is on descriptor 2. When stderr is redirected, Show and
  // Done do nothing, and logs or pipes get no control sequences.
  ProgressLine() : m_isTerminal(isatty(2) != 0) {}
  // The destructor clears the line on returns that skip an explicit Done. Paths that call Fail do
  // call Done first, because Fail writes to stderr and would otherwise land after the half-drawn
  // line.
  ~ProgressLine() { Done(); }
  void Show(const std::string& i_text) {
    // Text identical to what is shown is not rewritten, so a poll that changes nothing does not
    // redraw the line.
    if (!m_isTerminal || i_text == m_shown) return;
    // "\r" returns to column 0 and "\033[K" erases to the end of the line, so the new text
    // replaces the old one without a newline.
    fprintf(stderr, "\r\033[K%s", i_text.c_str());
    fflush(stderr);
    m_shown = i_text;
  }
  void Done() {
    // The line is erased only when something was shown, and no newline is written, so the next
    // output starts at column 0 of the same line.
    if (m_isTerminal && !m_shown.empty()) fprintf(stderr, "\r\033[K");
    // Clearing m_shown makes a second Done, for example from the destructor after an explicit
    // call, write nothing.
    m_shown.clear();
  }

 private:
  bool m_isTerminal;
  std::string m_shown;
};

// Whole numbers and values of 10 or more print without decimals, anything else with one decimal:
// 300 gives "300", 4.0 gives "4", 12.7 gives "13", 2.5 gives "2.5".
std::string FormatSeconds(double i_seconds) {
  char text[32];
  // Comparing the value with its truncation to long long is what detects a whole number.
  snprintf(text, sizeof text, i_seconds >= 10 || i_seconds == static_cast<long long>(i_seconds) ? "%.0f" : "%.1f", i_seconds);
  return text;
}

// Seconds of the system's clock, and what they take in real time while the clock runs at another rate.
std::string ClockSeconds(double i_seconds) {
  // For example, 3600 with RealDuration returning 1800 gives "3600 s of the system's clock (1800 s
  // in real time)". When the two agree, only the first part is returned.
  std::string text = FormatSeconds(i_seconds) + " s of the system's clock";
  double real = platform::clock::RealDuration(i_seconds);
  // The real time is added only for a positive duration that differs by more than 0.1%, e.g. by
  // more than 3.6 s for 3600. A zero timeout never gets the note.
  if (i_seconds > 0 && std::fabs(real - i_seconds) > 0.001 * i_seconds) text += " (" + FormatSeconds(real) + " s in real time)";
  return text;
}

// The clock's rate, said in a command's help while it is not real time.
std::string ClockRateNote() {
  // The rate is probed with 3600 clock seconds and the same 0.1% tolerance (3.6 s) as
  // ClockSeconds. A RealDuration of zero or less gives no note. For example, a real 1800 gives a
  // rate of 2, and 60 seconds take 30 s.
  double real = platform::clock::RealDuration(3600);
  if (real <= 0 || std::fabs(real - 3600) <= 3.6) return "";
  // snprintf cuts the text at 160 bytes rather than writing past the buffer.
  char text[160];
  snprintf(text, sizeof text, "\nThe system's clock now runs %g times as fast as real time: 60 seconds of it take %s s.\n",
           3600 / real, FormatSeconds(platform::clock::RealDuration(60)).c_str());
  return text;
}

// ---------------------------------------------------------------- dictionaries

std::string DictString(CFDictionaryRef i_dictRef, const char* i_keyP) {
  // The key string is created for each lookup and released by CFRef. A missing key, a value that
  // is not a string and a failed conversion all return "", so callers cannot tell absent from
  // empty.
  CFRef<CFStringRef> key(CFStringCreateWithCString(nullptr, i_keyP, kCFStringEncodingUTF8));
  CFTypeRef valueRef = CFDictionaryGetValue(i_dictRef, key.get());
  if (valueRef == nullptr || CFGetTypeID(valueRef) != CFStringGetTypeID()) return "";
  CFStringRef stringRef = static_cast<CFStringRef>(valueRef);
  // The buffer is the worst-case UTF-8 size plus a terminator. The resize after conversion trims
  // it at the first NUL.
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(stringRef), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(stringRef, text.data(), size, kCFStringEncodingUTF8)) return "";
  text.resize(strlen(text.c_str()));
  return text;
}

// A missing key or a value that is not a number returns 0. o_isPresentP lets a caller tell a real
// 0 from a missing value, as ReadDiscRows does for the storage element.
long long DictNumber(CFDictionaryRef i_dictRef, const char* i_keyP, bool* o_isPresentP = nullptr) {
  CFRef<CFStringRef> key(CFStringCreateWithCString(nullptr, i_keyP, kCFStringEncodingUTF8));
  CFTypeRef valueRef = CFDictionaryGetValue(i_dictRef, key.get());
  SInt64 value = 0;
  bool isPresent = valueRef != nullptr && CFGetTypeID(valueRef) == CFNumberGetTypeID() &&
                   CFNumberGetValue(static_cast<CFNumberRef>(valueRef), kCFNumberSInt64Type, &value);
  if (o_isPresentP != nullptr) *o_isPresentP = isPresent;
  return value;
}

// Only the kCFBooleanTrue object counts as true. A missing key, false, or a number 1 all read as
// false.
bool DictBool(CFDictionaryRef i_dictRef, const char* i_keyP) {
  CFRef<CFStringRef> key(CFStringCreateWithCString(nullptr, i_keyP, kCFStringEncodingUTF8));
  return CFDictionaryGetValue(i_dictRef, key.get()) == kCFBooleanTrue;
}

// The result is 16 upper-case hex digits, zero-padded: 0x1A gives "000000000000001A". The 17 bytes
// include the NUL. This is the form ParseGUID accepts, so a printed GUID can be given back as
// CHANGER.
std::string GUIDText(CFDictionaryRef i_changerRef) {
  char text[17];
  // DictNumber is signed. The cast to unsigned makes a GUID with its top bit set print as 16
  // digits instead of a negative value.
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(DictNumber(i_changerRef, "Changer GUID")));
  return text;
}

// ---------------------------------------------------------------- daemon and changers

struct Changers {
  // Owns the array from GetChangerList. The dictionaries that At and FindChanger hand out are
  // borrowed from it, which is why each command keeps `changers` alive in the same scope as `c`.
  CFRef<CFArrayRef> m_list;
  // An unset list counts as empty, so loops over it do nothing. At makes no such check and needs i
  // < Count().
  CFIndex Count() const { return m_list ? CFArrayGetCount(m_list.get()) : 0; }
  CFDictionaryRef At(CFIndex i) const { return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(m_list.get(), i)); }
};

// The status for a daemon that cannot be found: in a system root this user may not enter, the
// daemon may well run, and the user is the one to act.
int NoDaemon() {
  // When this user cannot search the host's /var/run, the daemon's presence cannot be told. The
  // status is then 4 (not permitted) rather than 3.
  std::string run = platform::MacToHost("/var/run");
  // errno is read only after access has failed, as the && guarantees.
  if (::access(run.c_str(), X_OK) != 0 && errno == EACCES)
    return Fail(k_exitNotPermitted, "not permitted to reach the daemon (" + run + ": permission denied)");
  // The message names the system root ("/" when SysRootHostPrefix is empty) and adds a hint when
  // SHELVONX_SYSROOT is unset or empty.
  const char* rootP = getenv("SHELVONX_SYSROOT");
  std::string root = platform::SysRootHostPrefix().empty() ? "/" : platform::SysRootHostPrefix();
  return Fail(k_exitNoDaemon, "the daemon is not running in the system root " + root +
                                  (rootP == nullptr || *rootP == '\0' ? " (SHELVONX_SYSROOT is not set)" : ""));
}

// 0 or the exit status for a daemon that cannot be reached.
int GetChangers(Changers* o_changersP) {
  // The PID is looked up first, so an absent daemon yields status 3 or 4 rather than the generic
  // failure of the list request.
  pid_t pid = 0;
  if (!GetDiscwardenPID(&pid)) return NoDaemon();
  CFArrayRef listRef = nullptr;
  if (!GetChangerList(&listRef)) return Fail(k_exitFailed, "unable to get the changer list from the daemon");
  // Changers takes ownership of the array that GetChangerList created.
  o_changersP->m_list.reset(listRef);
  return 0;
}

// Accepts an optional 0x or 0X and then exactly 16 hex digits in either case. A shorter hex string
// such as "12" is refused, so it is tried as a position or a name instead.
bool ParseGUID(const std::string& i_text, UInt64* o_guidP) {
  std::string digits = i_text.rfind("0x", 0) == 0 || i_text.rfind("0X", 0) == 0 ? i_text.substr(2) : i_text;
  // Sixteen hex digits always fit in UInt64, so strtoull cannot overflow here.
  if (digits.size() != 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  *o_guidP = strtoull(digits.c_str(), nullptr, 16);
  return true;
}

// Only 1 to 9 decimal digits are accepted, at most 999,999,999, so strtoul cannot overflow. Signs,
// spaces and "+3" are refused. Positions, slots, timeouts and partitions all pass through here.
bool ParseNumber(const std::string& i_text, unsigned long* o_valueP) {
  if (i_text.empty() || i_text.size() > 9 || i_text.find_first_not_of("0123456789") != std::string::npos) return false;
  *o_valueP = strtoul(i_text.c_str(), nullptr, 10);
  return true;
}

// The changer named by GUID, position in the list (from 1) or name, in that order.
int FindChanger(const std::string& i_designation, Changers* o_changersP, CFDictionaryRef* o_changerRefP,
                CFIndex* o_positionP = nullptr) {
  *o_changerRefP = nullptr;
  // Any status from GetChangers (3, 4 or 1) is passed up unchanged.
  if (int status = GetChangers(o_changersP)) return status;
  UInt64 guid = 0;
  unsigned long position = 0;
  // A designation that parses as a GUID but matches no changer falls through to the position and
  // name tests below.
  for (CFIndex i = 0; i < o_changersP->Count(); ++i) {
    if (ParseGUID(i_designation, &guid) && static_cast<UInt64>(DictNumber(o_changersP->At(i), "Changer GUID")) == guid)
      *o_changerRefP = o_changersP->At(i);
  }
  // A position is tried only when no GUID matched. With three changers, "2" selects At(1), even if
  // another changer is named "2", because names are tried last.
  if (*o_changerRefP == nullptr && ParseNumber(i_designation, &position) && position >= 1 &&
      position <= static_cast<unsigned long>(o_changersP->Count()))
    *o_changerRefP = o_changersP->At(static_cast<CFIndex>(position - 1));
  // Names match exactly and case-sensitively, and the first changer in list order wins.
  for (CFIndex i = 0; *o_changerRefP == nullptr && i < o_changersP->Count(); ++i)
    if (DictString(o_changersP->At(i), "Changer Name") == i_designation) *o_changerRefP = o_changersP->At(i);
  // Every designation that matched nothing ends here with status 5.
  if (*o_changerRefP == nullptr) return Fail(k_exitNoSuchChanger, "no changer \"" + i_designation + "\"");
  // The position is found by comparing pointers, since the GUID and name paths do not keep the
  // index. It counts from 1.
  for (CFIndex i = 0; o_positionP != nullptr && i < o_changersP->Count(); ++i)
    if (o_changersP->At(i) == *o_changerRefP) *o_positionP = i + 1;
  return 0;
}

// The changer's dictionary as the daemon has it now; false when it cannot be had.
bool FreshChanger(CFDictionaryRef i_changerRef, CFRef<CFMutableDictionaryRef>* o_infoP) {
  CFMutableDictionaryRef infoRef = nullptr;
  if (!GetInfoForChangerGUID(static_cast<UInt64>(DictNumber(i_changerRef, "Changer GUID")), &infoRef)) return false;
  o_infoP->reset(infoRef);
  return true;
}

// ---------------------------------------------------------------- media info files

struct DiscRow {
  // The record's "storage element" plus 1.
  unsigned m_slot;  // from 1
  std::string m_mediaType;
  // The record's "partition number". A blank disc's reads as negative (see CmdFormat), and `discs`
  // prints "-" for it.
  long long m_partitionNumber;
  std::string m_volumeName;
  // The partition's key in the record's "partitions" dictionary. DisplayName gives the part that
  // users see.
  std::string m_entryName;
  // True when LoadedStorageElems lists this disc's storage element.
  bool m_isLoaded;  // in a drive
};

// The file's property list; null when there is none or it cannot be read.
CFPropertyListRef ReadPropertyListFile(const std::string& i_macPath) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  int fd = bsd::open(i_macPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string bytes;
  char buffer[65536];
  // Reading stops once 16 MiB (16 << 20 = 16,777,216 bytes) have been collected. The last read may
  // add up to 64 KiB beyond that, and the parser gets the cut bytes.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 && bytes.size() < (16u << 20);)
    bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  CFRef<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size())));
  // The result is immutable and created, so the caller owns it; callers wrap it in CFRef.
  return CFPropertyListCreateFromXMLData(nullptr, data.get(), kCFPropertyListImmutable, nullptr);
}

// The same conversion as DictString, for a string already in hand. A failed conversion gives "".
std::string CFStringText(CFStringRef i_stringRef) {
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(i_stringRef), kCFStringEncodingUTF8) + 1;
  std::string text(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(i_stringRef, text.data(), size, kCFStringEncodingUTF8)) return "";
  text.resize(strlen(text.c_str()));
  return text;
}

// The storage element, counted from 0, is padded to five digits: element 7 gives "<media
// directory>/00007.plist".
std::string MediaFilePath(CFDictionaryRef i_changerRef, unsigned i_storageElem) {
  char name[16];
  snprintf(name, sizeof name, "/%05u.plist", i_storageElem);
  return DictString(i_changerRef, "Changer Media Directory Path") + name;
}

// The storage elements (from 0) whose discs sit in a drive, as the changer's block switch
// publishes them in the registry.
std::set<long long> LoadedStorageElems(UInt64 i_changerGUID) {
  // Each block switch of the class is visited, and only the one whose GUID property equals
  // i_changerGUID adds elements. A failed registry lookup gives an empty set, so every disc reads
  // as not loaded.
  std::set<long long> loaded;
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(0, IOServiceMatching(k_changerBlockSwitchClass), &iterator) != KERN_SUCCESS)
    return loaded;
  // The increment expression runs on `continue` as well, so each service is released whether or
  // not it matched.
  for (io_object_t service; (service = IOIteratorNext(iterator)) != 0; IOObjectRelease(service)) {
    CFRef<CFTypeRef> guidRef(IORegistryEntryCreateCFProperty(service, CFSTR("GUID"), nullptr, 0));
    SInt64 guid = 0;
    // The GUID is compared after a signed-to-unsigned cast, the same way GUIDText and FindChanger
    // treat it.
    if (!guidRef || CFGetTypeID(guidRef.get()) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(guidRef.get()), kCFNumberSInt64Type, &guid) ||
        static_cast<UInt64>(guid) != i_changerGUID)
      continue;
    // The array's numbers are storage elements from 0, the same counting as the records' "storage
    // element" that ReadDiscRows compares them with.
    CFRef<CFTypeRef> mountedRef(IORegistryEntryCreateCFProperty(service, CFSTR("Current Mounted Storage Elements"), nullptr, 0));
    if (!mountedRef || CFGetTypeID(mountedRef.get()) != CFArrayGetTypeID()) continue;
    CFArrayRef mounted = static_cast<CFArrayRef>(mountedRef.get());
    for (CFIndex i = 0; i < CFArrayGetCount(mounted); ++i) {
      const void* numberRef = CFArrayGetValueAtIndex(mounted, i);
      SInt64 storageElem = 0;
      if (numberRef != nullptr && CFGetTypeID(numberRef) == CFNumberGetTypeID() &&
          CFNumberGetValue(static_cast<CFNumberRef>(numberRef), kCFNumberSInt64Type, &storageElem))
        loaded.insert(storageElem);
    }
  }
  // The iterator is released only after IOIteratorNext has returned 0.
  IOObjectRelease(iterator);
  return loaded;
}

// The rows of every slot that has a readable record, ordered by slot.
std::vector<DiscRow> ReadDiscRows(CFDictionaryRef i_changerRef) {
  std::vector<DiscRow> rows;
  std::set<long long> loaded = LoadedStorageElems(static_cast<UInt64>(DictNumber(i_changerRef, "Changer GUID")));
  // The changer's slot count bounds the loop; a dictionary without it gives 0 and no rows.
  long long slotCount = DictNumber(i_changerRef, "Number Of Storage Elements");
  for (long long storageElem = 0; storageElem < slotCount; ++storageElem) {
    CFRef<CFPropertyListRef> plist(ReadPropertyListFile(MediaFilePath(i_changerRef, static_cast<unsigned>(storageElem))));
    // A slot whose file is missing, does not parse or is not a dictionary gets no rows, so empty
    // slots and unrecorded discs do not appear.
    if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) continue;
    CFDictionaryRef mediaRef = static_cast<CFDictionaryRef>(plist.get());
    bool hasSlot = false;
    // The slot comes from the record's content, not from the loop index that chose the file.
    long long slot = DictNumber(mediaRef, "storage element", &hasSlot);
    std::string mediaType = DictString(mediaRef, "media type");
    CFTypeRef partitionsRef = CFDictionaryGetValue(mediaRef, CFSTR("partitions"));
    // A record without a storage element or without a partitions dictionary is skipped whole.
    if (!hasSlot || partitionsRef == nullptr || CFGetTypeID(partitionsRef) != CFDictionaryGetTypeID()) continue;
    CFDictionaryRef partitions = static_cast<CFDictionaryRef>(partitionsRef);
    CFIndex count = CFDictionaryGetCount(partitions);
    // CFDictionaryGetKeysAndValues fills both arrays in matching order, so index i pairs each key
    // with its value.
    std::vector<const void*> keys(static_cast<size_t>(count));
    std::vector<const void*> values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(partitions, keys.data(), values.data());
    std::vector<DiscRow> discRows;
    for (CFIndex i = 0; i < count; ++i) {
      // Entries whose key is not a string or whose value is not a dictionary are skipped.
      if (CFGetTypeID(keys[static_cast<size_t>(i)]) != CFStringGetTypeID() ||
          CFGetTypeID(values[static_cast<size_t>(i)]) != CFDictionaryGetTypeID())
        continue;
      CFDictionaryRef partitionRef = static_cast<CFDictionaryRef>(values[static_cast<size_t>(i)]);
      std::string entryName = CFStringText(static_cast<CFStringRef>(keys[static_cast<size_t>(i)]));
      // slot + 1 turns the record's count from 0 into the row's count from 1. The loaded test uses
      // the unconverted slot, which is what the registry reports.
      DiscRow row{static_cast<unsigned>(slot + 1), mediaType, DictNumber(partitionRef, "partition number"),
                  DictString(partitionRef, "partition name"), entryName, loaded.count(slot) != 0};
      discRows.push_back(row);
    }
    // Dictionaries have no order, so each disc's partitions are sorted by number. A blank disc's
    // negative number sorts first. Discs stay in file order because rows are appended per file.
    std::sort(discRows.begin(), discRows.end(),
              [](const DiscRow& a, const DiscRow& b) { return a.m_partitionNumber < b.m_partitionNumber; });
    rows.insert(rows.end(), discRows.begin(), discRows.end());
  }
  return rows;
}

// The entry's display name: what comes before its last separator (byte 1).
std::string DisplayName(const std::string& i_entryName) {
  // Cuts at the last byte 0x01: "Photos\x0102" gives "Photos". A name without that byte is
  // returned whole.
  size_t separator = i_entryName.rfind('\x01');
  return separator == std::string::npos ? i_entryName : i_entryName.substr(0, separator);
}

// ---------------------------------------------------------------- commands

struct Args {
  // Filled by CLI11's "arguments" option. main then appends every word that followed "--".
  std::vector<std::string> m_positional;
  // Flags are stored with "" as their value, so commands test for them with count or find.
  std::map<std::string, std::string> m_options;  // "--name" -> value ("" for flags)
};

// ordered_json keeps the keys in this order in the output. automount and identifyDiscs negate the
// stored "Dont..." and "Do Passive..." flags, so identifyDiscs and passiveProbes are always
// opposite.
Json ChangerJson(CFDictionaryRef i_changerRef, long long i_position) {
  return Json{{"position", i_position},
              {"guid", GUIDText(i_changerRef)},
              {"name", DictString(i_changerRef, "Changer Name")},
              {"type", DictString(i_changerRef, "Changer Type")},
              {"slots", DictNumber(i_changerRef, "Number Of Storage Elements")},
              {"emptySlots", DictNumber(i_changerRef, "Number Of Empty Storage Elements")},
              {"drives", DictNumber(i_changerRef, "Number Of Data Transfer Elements")},
              {"mountState", DictNumber(i_changerRef, "Mount State")},
              {"deviceId", DictString(i_changerRef, "Device Id")},
              {"mountPath", DictString(i_changerRef, "Changer Mount Path")},
              {"directory", DictString(i_changerRef, "Changer Directory Path")},
              {"mediaDirectory", DictString(i_changerRef, "Changer Media Directory Path")},
              {"devicesDirectory", DictString(i_changerRef, "Changer Devices Directory Path")},
              {"automount", !DictBool(i_changerRef, "Dont Auto Mount File System")},
              {"identifyDiscs", !DictBool(i_changerRef, "Do Passive Media Probes")},
              {"passiveProbes", DictBool(i_changerRef, "Do Passive Media Probes")}};
}

// Lists every changer the daemon reports, with its position from 1 as FindChanger counts it.
int CmdList(const Args& i_args) {
  if (!i_args.m_positional.empty()) return Fail(k_exitUsage, "list takes no arguments");
  Changers changers;
  if (int status = GetChangers(&changers)) return status;
  // JSON gives an array even when there are no changers, "[]", where text mode prints "no
  // changers".
  if (g_json) {
    Json items = Json::array();
    for (CFIndex i = 0; i < changers.Count(); ++i) items.push_back(ChangerJson(changers.At(i), i + 1));
    PrintJson(items);
    return k_exitOK;
  }
  if (changers.Count() == 0) {
    printf("no changers\n");
    return k_exitOK;
  }
  // The widths are minimums only: printf does not cut a longer name, it widens that row instead.
  printf("%-3s  %-16s  %-20s  %-14s  %5s  %5s  %6s  %s\n", "#", "GUID", "NAME", "TYPE", "SLOTS", "EMPTY", "DRIVES",
         "MOUNTED AT");
  for (CFIndex i = 0; i < changers.Count(); ++i) {
    CFDictionaryRef c = changers.At(i);
    std::string mountPath = DictString(c, "Changer Mount Path");
    // The position is cast to long for %ld; DictNumber already returns long long for %lld.
    printf("%-3ld  %-16s  %-20s  %-14s  %5lld  %5lld  %6lld  %s\n", static_cast<long>(i + 1), GUIDText(c).c_str(),
           DictString(c, "Changer Name").c_str(), DictString(c, "Changer Type").c_str(),
           DictNumber(c, "Number Of Storage Elements"), DictNumber(c, "Number Of Empty Storage Elements"),
           DictNumber(c, "Number Of Data Transfer Elements"), mountPath.empty() ? "-" : mountPath.c_str());
  }
  return k_exitOK;
}

// The position comes from FindChanger, so it matches the "#" column of `list`.
int CmdInfo(const Args& i_args) {
  if (i_args.m_positional.size() != 1) return Fail(k_exitUsage, "usage: shelvonx info CHANGER");
  Changers changers;
  CFDictionaryRef c = nullptr;
  CFIndex position = 0;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c, &position)) return status;
  if (g_json) {
    PrintJson(ChangerJson(c, position));
    return k_exitOK;
  }
  // The indices match Mount State values 0 to 2. The range check below keeps any other value from
  // reading past the array and prints "unknown" instead.
  static const char* const k_states[] = {"not mounted", "mounted", "discs mounted for maintenance"};
  long long state = DictNumber(c, "Mount State");
  printf("Position:          %ld\n", static_cast<long>(position));
  printf("GUID:              %s\n", GUIDText(c).c_str());
  printf("Name:              %s\n", DictString(c, "Changer Name").c_str());
  printf("Type:              %s\n", DictString(c, "Changer Type").c_str());
  printf("Slots:             %lld (%lld empty)\n", DictNumber(c, "Number Of Storage Elements"),
         DictNumber(c, "Number Of Empty Storage Elements"));
  printf("Drives:            %lld\n", DictNumber(c, "Number Of Data Transfer Elements"));
  printf("Volume:            %s\n", state >= 0 && state <= 2 ? k_states[state] : "unknown");
  printf("Device:            %s\n", DictString(c, "Device Id").c_str());
  printf("Mount path:        %s\n", DictString(c, "Changer Mount Path").c_str());
  printf("Directory:         %s\n", DictString(c, "Changer Directory Path").c_str());
  // Both lines print the inverse of the stored flag, as ChangerJson does.
  printf("Automount:         %s\n", DictBool(c, "Dont Auto Mount File System") ? "no" : "yes");
  printf("Identify new discs automatically: %s\n", DictBool(c, "Do Passive Media Probes") ? "no" : "yes");
  return k_exitOK;
}

// Only discs with a readable record are listed; ReadDiscRows skips the rest.
int CmdDiscs(const Args& i_args) {
  if (i_args.m_positional.size() != 1) return Fail(k_exitUsage, "usage: shelvonx discs CHANGER");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  std::vector<DiscRow> rows = ReadDiscRows(c);
  // JSON carries both the full entryName and its displayName; text mode shows only the display
  // name.
  if (g_json) {
    Json items = Json::array();
    for (const DiscRow& row : rows)
      items.push_back(Json{{"slot", row.m_slot},
                           {"mediaType", row.m_mediaType},
                           {"partition", row.m_partitionNumber},
                           {"volumeName", row.m_volumeName},
                           {"displayName", DisplayName(row.m_entryName)},
                           {"entryName", row.m_entryName},
                           {"loaded", row.m_isLoaded}});
    PrintJson(items);
    return k_exitOK;
  }
  if (rows.empty()) {
    printf("no identified discs\n");
    return k_exitOK;
  }
  printf("%4s  %-9s  %4s  %-6s  %-28s  %s\n", "SLOT", "TYPE", "PART", "LOADED", "VOLUME", "ENTRY");
  for (const DiscRow& row : rows)
    printf("%4u  %-9s  %4s  %-6s  %-28s  %s\n", row.m_slot, row.m_mediaType.c_str(),
           row.m_partitionNumber < 0 ? "-" : std::to_string(row.m_partitionNumber).c_str(), row.m_isLoaded ? "yes" : "no",
           row.m_volumeName.c_str(), DisplayName(row.m_entryName).c_str());
  return k_exitOK;
}

// Seconds from --timeout, or the default; false for a value that is not a count.
bool GetTimeout(const Args& i_args, double i_default, double* o_secondsP) {
  *o_secondsP = i_default;
  auto it = i_args.m_options.find("--timeout");
  if (it == i_args.m_options.end()) return true;
  unsigned long seconds = 0;
  if (!ParseNumber(it->second, &seconds)) return false;
  *o_secondsP = static_cast<double>(seconds);
  return true;
}

// volatile sig_atomic_t lets the handler's store be seen by the polling loop. The handler does
// nothing else.
volatile sig_atomic_t g_interruptedBy = 0;
void NoteInterrupt(int i_signal) { g_interruptedBy = i_signal; }

// Ends the load on the changer and waits (briefly) until the daemon says no load runs; a load
// that had not reached the driver yet is ended again.
bool EndLoad(CFDictionaryRef i_changerRef) {
  // Gives up after 10 clock seconds. The end command is re-sent on each round, so a load that had
  // not reached the driver at the first send is ended by a later one.
  double deadline = platform::clock::Now() + 10;
  for (;;) {
    if (!IssueChangerGUIDCommand(k_endLoadDiscsCmd, i_changerRef)) return false;
    UInt32 isDone = 0;
    if (!CheckForDiscLoadComplete(&isDone)) return false;
    if (isDone != 0) return true;
    if (platform::clock::Now() >= deadline) return false;
    // One second between rounds, so at most about ten attempts.
    bsd::sleep(1);
  }
}

// Starts a load of one disc or, with --bulk, of every disc inserted, and waits for it whether or
// not --wait is given.
int CmdLoad(const Args& i_args) {
  if (i_args.m_positional.size() != 1) return Fail(k_exitUsage, "usage: shelvonx load [--bulk] [--wait] CHANGER");
  double timeout = 0;
  // The timeout is checked before the daemon is contacted, so a bad value gives status 2 even
  // without a daemon.
  if (!GetTimeout(i_args, 3600, &timeout)) return Fail(k_exitUsage, "--timeout takes a number of seconds");
  bool isBulk = i_args.m_options.count("--bulk") != 0;
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  UInt16 emptyBefore = 0;
  (void)GetEmptyStorageElems(c, &emptyBefore);  // only for the report
  // A failed start gives status 4 when the daemon refused it, and 1 otherwise.
  if (!(isBulk ? IssueBulkLoadDiscs(c) : IssueLoadOneDisc(c))) return CommandFailed("load");
  // Ctrl-C must not leave the changer waiting for discs nobody will insert.
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  // With SA_RESTART, calls that the signal interrupts resume. The flag is read at the top of each
  // round, so the interrupt acts within one poll interval.
  action.sa_flags = SA_RESTART;  // the loop looks at the flag; requests in flight go on
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ProgressLine progress;
  double deadline = platform::clock::Now() + timeout;
  UInt16 empty = emptyBefore;
  for (;;) {
    // Checked before each poll, so a signal during the sleep is acted on without sending another
    // status request first.
    if (g_interruptedBy != 0) {
      progress.Done();
      if (!EndLoad(c)) return Fail(k_exitInterrupted, "interrupted; the load could not be ended (see the system log)");
      return Fail(k_exitInterrupted, "interrupted; the load was ended");
    }
    (void)GetEmptyStorageElems(c, &empty);
    progress.Show(std::string(isBulk ? "Insert discs into the changer" : "Insert a disc into the changer") + " (" +
                  std::to_string(empty) + " empty slots)");
    UInt32 isDone = 0;
    if (!CheckForDiscLoadComplete(&isDone)) {
      progress.Done();
      return Fail(k_exitFailed, "lost the daemon while waiting for the load");
    }
    // The wait ends only when the daemon reports completion, however many discs have arrived.
    if (isDone != 0) break;
    if (platform::clock::Now() >= deadline) {
      progress.Done();
      return Fail(k_exitTimedOut, "the load has not ended; gave up waiting after " + ClockSeconds(timeout));
    }
    bsd::sleep(k_loadDonePollInterval);
  }
  progress.Done();
  (void)GetEmptyStorageElems(c, &empty);
  // Computed in long long, so a count that rose gives a negative number instead of wrapping. For
  // example, 10 empty before and 7 after means 3 discs taken.
  long long loaded = static_cast<long long>(emptyBefore) - static_cast<long long>(empty);
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)},
                   {"started", true},
                   {"ended", true},
                   {"loaded", loaded},
                   {"emptySlots", empty}});
  else
    printf("load ended: %lld disc%s taken, %u empty slots\n", loaded, loaded == 1 ? "" : "s", static_cast<unsigned>(empty));
  return k_exitOK;
}

// A slot number from 1 within the changer.
bool ParseSlot(CFDictionaryRef i_changerRef, const std::string& i_text, unsigned* o_slotP) {
  unsigned long slot = 0;
  if (!ParseNumber(i_text, &slot) || slot < 1 || slot > static_cast<unsigned long>(DictNumber(i_changerRef, "Number Of Storage Elements")))
    return false;
  *o_slotP = static_cast<unsigned>(slot);
  return true;
}

// The slot is stored as given, from 1, whereas DiscRecord stores slot - 1.
CFRef<CFMutableDictionaryRef> DiscDict(unsigned i_slot) {
  CFRef<CFMutableDictionaryRef> disc(
      CFDictionaryCreateMutable(nullptr, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  SInt32 slot = static_cast<SInt32>(i_slot);
  // The dictionary was created with kCFType callbacks and retains the number, so the CFRef can
  // release its own reference at the end of scope.
  CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &slot));
  CFDictionarySetValue(disc.get(), CFSTR("Storage Element"), number.get());
  return disc;
}

// The disc (and, for a NAME, the partition) that an argument designates.
struct DiscTarget {
  // Set for both kinds of argument.
  unsigned m_slot = 0;      // from 1
  // Set only when a NAME was resolved; empty means the user gave a slot number.
  std::string m_entryName;  // the partition's device file name; empty for a SLOT
};

// A SLOT, or a NAME as users see it: a disc's entry in the changer volume (as listed there, or
// in full with its 0x01 and digits) or its volume name (as `discs` lists it). A NAME that fits
// several discs (several partitions, with i_isPartition) is refused with them all.
int ResolveDisc(CFDictionaryRef i_changerRef, const std::vector<DiscRow>& i_rows, const std::string& i_arg,
                bool i_isPartition, DiscTarget* o_targetP) {
  *o_targetP = DiscTarget();
  // A slot number in range always wins over names. A disc whose volume is named "3" is reached by
  // "3" only through slot 3, or by its entry name.
  if (ParseSlot(i_changerRef, i_arg, &o_targetP->m_slot)) return 0;
  std::vector<const DiscRow*> matches;
  // An exact match on the full entry name, including its 0x01 part, puts that row alone in
  // matches.
  for (const DiscRow& row : i_rows)
    if (row.m_entryName == i_arg) matches = {&row};
  // An entry and another disc's volume of the same name are as likely meant: neither wins.
  bool isFullName = !matches.empty();
  for (const DiscRow& row : i_rows) {
    // A row matches when its display name or its volume name equals the argument.
    if (isFullName || (DisplayName(row.m_entryName) != i_arg && row.m_volumeName != i_arg)) continue;
    // For unload, several partitions of one disc count as one match, by slot. For mount-desktop
    // each distinct entry counts. A disc with two partitions both named "Backup" is one match for
    // unload but two, and refused, for mount-desktop.
    bool isSeen = std::any_of(matches.begin(), matches.end(), [&](const DiscRow* seenP) {
      return i_isPartition ? seenP->m_entryName == row.m_entryName : seenP->m_slot == row.m_slot;
    });
    if (!isSeen) matches.push_back(&row);
  }
  // Status 5, the same as an empty slot or an unknown changer.
  if (matches.empty()) return Fail(k_exitNoSuchChanger, "no slot or disc \"" + i_arg + "\"");
  if (matches.size() > 1) {
    std::string candidates;
    for (const DiscRow* rowP : matches)
      candidates += (candidates.empty() ? "" : "; ") + std::string("slot ") + std::to_string(rowP->m_slot) + " partition " +
                    std::to_string(rowP->m_partitionNumber) + " \"" + DisplayName(rowP->m_entryName) + "\" (volume \"" +
                    rowP->m_volumeName + "\")";
    // Every candidate is listed with its slot, partition, display name and volume, so the user can
    // retry with a slot or a full entry name.
    return Fail(k_exitNoSuchChanger, "\"" + i_arg + "\" names " + std::to_string(matches.size()) + " " +
                                         (i_isPartition ? "partitions" : "discs") + ": " + candidates +
                                         "; give the slot or the entry's full name");
  }
  // Exactly one match is left here; it fills both the slot and the entry name.
  o_targetP->m_slot = matches[0]->m_slot;
  o_targetP->m_entryName = matches[0]->m_entryName;
  return 0;
}

// The target as the user named it, for messages.
std::string TargetText(const DiscTarget& i_target) {
  // Slot 4 gives "slot 4"; an entry gives "\"Photos\" (slot 4)".
  return i_target.m_entryName.empty() ? "slot " + std::to_string(i_target.m_slot)
                                      : "\"" + DisplayName(i_target.m_entryName) + "\" (slot " + std::to_string(i_target.m_slot) + ")";
}

// 0 when the slot holds a disc; else the status, said.
int CheckSlotHoldsDisc(CFDictionaryRef i_changerRef, unsigned i_slot) {
  // The query takes the storage element from 0, hence i_slot - 1. A failed query gives status 1,
  // an empty slot status 5.
  bool holdsDisc = false;
  if (!GetStorageElemHoldsDisc(static_cast<UInt64>(DictNumber(i_changerRef, "Changer GUID")), static_cast<UInt16>(i_slot - 1),
                               &holdsDisc))
    return Fail(k_exitFailed, "unable to read the slots of changer " + GUIDText(i_changerRef));
  if (!holdsDisc) return Fail(k_exitNoSuchChanger, "slot " + std::to_string(i_slot) + " is empty");
  return 0;
}

// A failed query reads as not mounted.
bool IsDiscMounted(CFDictionaryRef i_changerRef, unsigned i_slot) {
  bool isMounted = false;
  return GetDiscIsMounted(static_cast<UInt64>(DictNumber(i_changerRef, "Changer GUID")), static_cast<UInt16>(i_slot - 1),
                          &isMounted) &&
         isMounted;
}

// How long an unload may take before it counts as failed: the eject of a mounted disc, the
// drive-free wait and the robot's moves.
constexpr double k_unloadTimeout = 300;

// Unloads the discs one at a time and stops at the first failure, leaving the rest where they are.
int CmdUnload(const Args& i_args) {
  if (i_args.m_positional.size() < 2) return Fail(k_exitUsage, "usage: shelvonx unload CHANGER SLOT|NAME...");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  // The records are read once, before any disc leaves, and every name is resolved against that
  // snapshot.
  std::vector<DiscRow> rows = ReadDiscRows(c);
  std::vector<DiscTarget> targets;
  // All arguments are resolved before anything is sent, so a bad last argument aborts with nothing
  // unloaded.
  for (size_t i = 1; i < i_args.m_positional.size(); ++i) {
    DiscTarget target;
    if (int status = ResolveDisc(c, rows, i_args.m_positional[i], false, &target)) return status;
    targets.push_back(target);
  }
  UInt64 guid = static_cast<UInt64>(DictNumber(c, "Changer GUID"));
  // Holds the user's own words, so the report echoes them back as given.
  std::vector<std::string> done;  // as the user named them
  // In text mode the report goes through DisplayName, which cuts a full entry name at its 0x01.
  auto report = [&] {
    if (g_json) {
      PrintJson(Json{{"guid", GUIDText(c)}, {"unloaded", done}});
    } else {
      for (const std::string& t : done) printf("unloaded %s\n", DisplayName(t).c_str());
    }
  };
  ProgressLine progress;
  for (size_t i = 0; i < targets.size(); ++i) {
    const DiscTarget& target = targets[i];
    std::string what = "Unloading disc " + std::to_string(i + 1) + " of " + std::to_string(targets.size());
    progress.Show(what);
    // Each slot is checked just before its own unload, so an empty slot stops the run with status
    // 5 after the discs before it have left.
    int status = CheckSlotHoldsDisc(c, target.m_slot);
    if (status == 0 && !IssueUnloadDisc(c, DiscDict(target.m_slot).get())) status = CommandFailed("unload of " + TargetText(target));
    // The daemon cannot say whether it did: only the slot can, once the eject has run.
    double deadline = platform::clock::Now() + k_unloadTimeout;
    // The loop runs only while status is 0. It ends by break when the slot empties, or when a
    // failed query or the deadline sets a status.
    for (bool holdsDisc = true; status == 0;) {
      if (!GetStorageElemHoldsDisc(guid, static_cast<UInt16>(target.m_slot - 1), &holdsDisc)) {
        status = Fail(k_exitFailed, "unable to read the slots of changer " + GUIDText(c));
      } else if (!holdsDisc) {
        break;
      } else if (platform::clock::Now() >= deadline) {
        // A disc still mounted was in use: the daemon leaves it where it is.
        if (IsDiscMounted(c, target.m_slot))
          status = Fail(k_exitFailed, "the disc in " + TargetText(target) + " is in use: it stays in the changer");
        else
          status = Fail(k_exitTimedOut, "the disc in " + TargetText(target) + " has not left the changer after " +
                                            ClockSeconds(k_unloadTimeout) + " (see the system log)");
      } else {
        // Elapsed time is now minus the start, where the start is deadline - k_unloadTimeout.
        progress.Show(what + " (" + FormatSeconds(platform::clock::Now() - (deadline - k_unloadTimeout)) + " s)");
        bsd::sleep(1);
      }
    }
    if (status != 0) {
      progress.Done();
      // Text mode lists the discs already unloaded before the error; JSON mode prints only Fail's
      // error object.
      if (!g_json) report();  // a true account of those before; JSON output is the one error object
      return status;
    }
    // positional[0] is the changer, so target i came from positional[i + 1].
    done.push_back(i_args.m_positional[i + 1]);
  }
  progress.Done();
  report();
  return k_exitOK;
}

// Checks every slot before sending one identify request for all of them, then waits only with
// --wait.
int CmdIdentify(const Args& i_args) {
  if (i_args.m_positional.size() < 2) return Fail(k_exitUsage, "usage: shelvonx identify [--wait] CHANGER SLOT...");
  double timeout = 0;
  if (!GetTimeout(i_args, 3600, &timeout)) return Fail(k_exitUsage, "--timeout takes a number of seconds");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  CFRef<CFMutableArrayRef> discs(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  std::vector<unsigned> slots;
  for (size_t i = 1; i < i_args.m_positional.size(); ++i) {
    unsigned slot = 0;
    // A slot that is not a number in range gives status 5 before anything is sent.
    if (!ParseSlot(c, i_args.m_positional[i], &slot)) return Fail(k_exitNoSuchChanger, "no slot " + i_args.m_positional[i]);
    // Repeated slots are dropped, so "3 3" identifies slot 3 once and reports one disc.
    if (std::find(slots.begin(), slots.end(), slot) != slots.end()) continue;
    // The daemon takes an empty slot or a mounted disc without a word and does nothing with it.
    if (int status = CheckSlotHoldsDisc(c, slot)) return status;
    if (IsDiscMounted(c, slot))
      return Fail(k_exitFailed, "the disc in slot " + std::to_string(slot) + " is mounted: unmount or unload it first");
    slots.push_back(slot);
    CFArrayAppendValue(discs.get(), DiscDict(slot).get());
  }
  // All slots go in one request; a failure gives status 4 or 1.
  if (!IssueIdentifyDisc(c, discs.get())) return CommandFailed("identify");
  bool shouldWait = i_args.m_options.count("--wait") != 0;
  if (shouldWait) {
    ProgressLine progress;
    double deadline = platform::clock::Now() + timeout;
    for (;;) {
      size_t known = 0;
      for (unsigned slot : slots) {
        // A slot counts as known once its media file exists and parses. MediaFilePath counts from
        // 0, hence slot - 1.
        CFRef<CFPropertyListRef> plist(ReadPropertyListFile(MediaFilePath(c, slot - 1)));
        if (plist) ++known;
      }
      progress.Show("Identifying: " + std::to_string(known) + " of " + std::to_string(slots.size()) + " discs known");
      // Done when every requested slot has a record.
      if (known == slots.size()) break;
      if (platform::clock::Now() >= deadline) {
        progress.Done();
        return Fail(k_exitTimedOut, "the identification has not ended; gave up waiting after " + ClockSeconds(timeout));
      }
      bsd::sleep(1);
    }
  }
  // JSON lists the slots without duplicates, in the order they were given.
  Json items = Json::array();
  for (unsigned slot : slots) items.push_back(slot);
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)}, {"slots", items}, {"waited", shouldWait}});
  else if (shouldWait)
    printf("identified %zu disc%s of changer %s\n", slots.size(), slots.size() == 1 ? "" : "s", GUIDText(c).c_str());
  else
    printf("identifying %zu disc%s of changer %s\n", slots.size(), slots.size() == 1 ? "" : "s", GUIDText(c).c_str());
  return k_exitOK;
}

// A disc record (GUID and storage element from 0) for the commands that take one.
template <typename T>
T DiscRecord(CFDictionaryRef i_changerRef, unsigned i_slot) {
  // T is value-initialised, so every field not set here is zero. Any record type with
  // m_changerGUID and m_storageElem fits. The storage element counts from 0.
  T record{};
  record.m_changerGUID = static_cast<UInt64>(DictNumber(i_changerRef, "Changer GUID"));
  record.m_storageElem = i_slot - 1;
  return record;
}

// Resolves every argument first, then mounts the discs one after another and reports each device.
int CmdMountDesktop(const Args& i_args) {
  if (i_args.m_positional.size() < 2) return Fail(k_exitUsage, "usage: shelvonx mount-desktop CHANGER SLOT|NAME...");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  std::vector<DiscRow> rows = ReadDiscRows(c);
  std::vector<std::pair<std::string, DiscTarget>> targets;  // as given, resolved
  for (size_t i = 1; i < i_args.m_positional.size(); ++i) {
    DiscTarget target;
    // With i_isPartition true, a NAME that fits two partitions of one disc is refused as
    // ambiguous.
    if (int status = ResolveDisc(c, rows, i_args.m_positional[i], true, &target)) return status;
    targets.emplace_back(i_args.m_positional[i], target);
  }
  std::vector<std::pair<std::string, std::string>> mounted;  // target, device
  ProgressLine progress;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& [given, target] = targets[i];
    progress.Show("Mounting disc " + std::to_string(i + 1) + " of " + std::to_string(targets.size()) + " on the desktop");
    CFDataRef replyRef = nullptr;
    bool isSent = false;
    // A slot is sent as a record and checked for a disc first. A NAME is sent as its entry name
    // with its NUL (size + 1) and has no slot check, since it came from a record.
    if (target.m_entryName.empty()) {
      if (int status = CheckSlotHoldsDisc(c, target.m_slot)) {
        progress.Done();
        return status;
      }
      auto record = DiscRecord<ChangerClientMountDiscOnDesktopData>(c, target.m_slot);
      isSent = SendDataArgCommandToDiscwarden(k_mountDiscOnDesktopCmd, &record, sizeof record, &replyRef);
    } else {
      isSent = SendDataArgCommandToDiscwarden(k_mountDiscOnDesktopCmd, target.m_entryName.c_str(),
                                              target.m_entryName.size() + 1, &replyRef);
    }
    CFRef<CFDataRef> reply(replyRef);
    // A missing reply counts as failure even when the send succeeded.
    if (!isSent || !reply) {
      progress.Done();
      // Sent but unanswered while the disc shows as mounted means it is in use in the changer
      // volume, which gets its own message and status 1.
      if (isSent && IsDiscMounted(c, target.m_slot))
        return Fail(k_exitFailed, "the disc in " + TargetText(target) + " is in use in the changer volume: close its files first");
      return CommandFailed("mount on the desktop of " + TargetText(target));
    }
    // The reply is the device name and may lack a NUL; strnlen bounded by the data length stops at
    // the first NUL or at the end.
    std::string device(reinterpret_cast<const char*>(CFDataGetBytePtr(reply.get())),
                       strnlen(reinterpret_cast<const char*>(CFDataGetBytePtr(reply.get())),
                               static_cast<size_t>(CFDataGetLength(reply.get()))));
    mounted.emplace_back(given, device);
  }
  progress.Done();
  if (g_json) {
    Json items = Json::array();
    for (const auto& [target, device] : mounted) items.push_back(Json{{"disc", target}, {"device", device}});
    PrintJson(Json{{"guid", GUIDText(c)}, {"mounted", items}});
  } else {
    // Each line is the user's argument through DisplayName and the device with "/dev/" in front.
    for (const auto& [target, device] : mounted) printf("mounted %s from /dev/%s\n", DisplayName(target).c_str(), device.c_str());
  }
  return k_exitOK;
}

// Polls a UInt32 status command until i_isDone says so, showing i_what; a status for the exit.
int PollUntil(SInt32 i_messageId, CFDataRef i_requestRef, double i_timeout, const std::string& i_what,
              const std::function<bool(UInt32)>& i_isDone, UInt32* o_valueP) {
  ProgressLine progress;
  double start = platform::clock::Now();
  for (;;) {
    progress.Show(i_what + " (" + std::to_string(static_cast<long long>(platform::clock::Now() - start)) + " s)");
    CFDataRef replyRef = nullptr;
    // A failed send and a null reply both count as losing the daemon, status 1.
    if (!SendCommandToDiscwarden(i_messageId, i_requestRef, &replyRef) || replyRef == nullptr) {
      progress.Done();
      return Fail(k_exitFailed, "lost the daemon while waiting");
    }
    CFRef<CFDataRef> reply(replyRef);
    if (CFDataGetLength(reply.get()) != sizeof(UInt32)) {
      progress.Done();
      return Fail(k_exitFailed, "the daemon's reply is malformed");
    }
    // memcpy reads the UInt32 whatever the alignment of the reply's bytes.
    memcpy(o_valueP, CFDataGetBytePtr(reply.get()), sizeof(UInt32));
    if (i_isDone(*o_valueP)) break;
    // Elapsed time is checked after each reply, so a timeout of 0 still polls once.
    if (platform::clock::Now() - start >= i_timeout) {
      progress.Done();
      return Fail(k_exitTimedOut, "gave up waiting after " + ClockSeconds(i_timeout) + ": " + i_what);
    }
    bsd::sleep(1);
  }
  progress.Done();
  return k_exitOK;
}

// Builds one format request, sends it, then polls until the format is no longer running.
int CmdFormat(const Args& i_args) {
  if (i_args.m_positional.size() != 2)
    return Fail(k_exitUsage, "usage: shelvonx format [--name NAME] [--append-slot] [--partition N] CHANGER SLOT");
  double timeout = 0;
  if (!GetTimeout(i_args, 3600, &timeout)) return Fail(k_exitUsage, "--timeout takes a number of seconds");
  unsigned long partition = 0;
  auto partitionIt = i_args.m_options.find("--partition");
  bool hasPartition = partitionIt != i_args.m_options.end();
  // Limited to 0xFFFF because the record keeps 16 bits; 65536 is refused.
  if (hasPartition && (!ParseNumber(partitionIt->second, &partition) || partition > 0xFFFF))
    return Fail(k_exitUsage, "--partition takes a partition number");
  auto nameIt = i_args.m_options.find("--name");
  bool hasName = nameIt != i_args.m_options.end();
  // Counted in bytes, not characters: 1 to 255.
  if (hasName && (nameIt->second.empty() || nameIt->second.size() > 255))
    return Fail(k_exitUsage, "--name takes a volume name of 1 to 255 bytes");
  // --append-slot is refused without --name, since an unnamed format always appends the slot.
  if (!hasName && i_args.m_options.count("--append-slot")) return Fail(k_exitUsage, "--append-slot goes with --name");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  unsigned slot = 0;
  if (!ParseSlot(c, i_args.m_positional[1], &slot)) return Fail(k_exitNoSuchChanger, "no slot " + i_args.m_positional[1]);
  if (int status = CheckSlotHoldsDisc(c, slot)) return status;
  // The disc's first recorded partition: a blank disc has only its unidentified one, 0x8000
  // (the record keeps the number in 16 bits, so it reads as negative).
  if (!hasPartition) {
    bool isFound = false;
    for (const DiscRow& row : ReadDiscRows(c)) {
      // The cast restores the 16-bit value: -32768 becomes 0x8000 (32768).
      unsigned long device = static_cast<UInt16>(row.m_partitionNumber);
      // The slot's first row sets the partition and later rows only lower it. When the slot has no
      // row, the partition stays 0.
      if (row.m_slot == slot && (!isFound || device < partition)) partition = device;
      isFound = isFound || row.m_slot == slot;
    }
  }
  std::string request;
  SInt32 messageId = k_formatDiscCmd;
  // The named request is the header, then the name's bytes and a NUL. m_discNameOffset (sizeof
  // head) tells where the name starts.
  if (hasName) {
    messageId = k_formatDiscWithNameCmd;
    ChangerClientFormatDiscWithNameData head{};
    head.m_changerGUID = static_cast<UInt64>(DictNumber(c, "Changer GUID"));
    head.m_storageElem = slot - 1;
    head.m_device = static_cast<UInt32>(partition);
    head.m_appendDiscNum = i_args.m_options.count("--append-slot") ? 1 : 0;
    head.m_discNameOffset = sizeof head;
    request.assign(reinterpret_cast<const char*>(&head), sizeof head);
    request += nameIt->second;
    request += '\0';
  } else {
    // The plain request holds the GUID, the storage element from 0 and the partition.
    ChangerClientFormatDiscData head{static_cast<UInt64>(DictNumber(c, "Changer GUID")), slot - 1,
                                     static_cast<UInt32>(partition)};
    request.assign(reinterpret_cast<const char*>(&head), sizeof head);
  }
  if (!SendDataArgCommandToDiscwarden(messageId, request.data(), request.size(), nullptr)) return CommandFailed("format");
  UInt32 status = 0;
  // The done query carries no request data, and the poll stops as soon as the value is anything
  // but k_formatStatusRunning.
  if (int exitStatus = PollUntil(k_formatDiscDoneCmd, nullptr, timeout, "Formatting the disc in slot " + std::to_string(slot),
                                 [](UInt32 value) { return value != k_formatStatusRunning; }, &status))
    return exitStatus;
  // Any final value other than k_formatStatusSucceeded counts as a failed format, status 1.
  if (status != k_formatStatusSucceeded) return Fail(k_exitFailed, "the format of slot " + std::to_string(slot) + " failed (see the system log)");
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)}, {"slot", slot}, {"formatted", true}});
  else
    printf("formatted the disc in slot %u\n", slot);
  return k_exitOK;
}

// Default wait is 600 seconds.
int CmdMaintenance(const Args& i_args) {
  if (i_args.m_positional.size() != 2) return Fail(k_exitUsage, "usage: shelvonx maintenance [--wait] CHANGER SLOT");
  double timeout = 0;
  if (!GetTimeout(i_args, 600, &timeout)) return Fail(k_exitUsage, "--timeout takes a number of seconds");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  unsigned slot = 0;
  if (!ParseSlot(c, i_args.m_positional[1], &slot)) return Fail(k_exitNoSuchChanger, "no slot " + i_args.m_positional[1]);
  if (int status = CheckSlotHoldsDisc(c, slot)) return status;
  // The daemon refuses without a word while any changer volume is mounted; say so here.
  for (CFIndex i = 0; i < changers.Count(); ++i) {
    CFDictionaryRef changerRef = changers.At(i);
    if (!DictString(changerRef, "Changer Mount Path").empty())
      return Fail(k_exitFailed, "a changer volume is mounted at " + DictString(changerRef, "Changer Mount Path") +
                                    ": unmount every changer volume first");
  }
  auto record = DiscRecord<ChangerClientDiscMaintenanceData>(c, slot);
  if (!SendDataArgCommandToDiscwarden(k_discMaintenanceCmd, &record, sizeof record, nullptr))
    return CommandFailed("maintenance");
  // The same record bytes go with each poll, so the daemon knows which disc is being asked about.
  CFRef<CFDataRef> request(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&record), sizeof record));
  UInt32 isDone = 0;
  if (int status = PollUntil(k_discMaintenanceDoneCmd, request.get(), timeout,
                             "Mounting the disc in slot " + std::to_string(slot) + " for maintenance",
                             [](UInt32 value) { return value != 0; }, &isDone))
    return status;
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)}, {"slot", slot}, {"mounted", true}});
  else
    printf("the disc in slot %u is mounted for maintenance\n", slot);
  return k_exitOK;
}

// Sends the mount and polls the changer's info until it shows a mount path.
int CmdMountChanger(const Args& i_args) {
  if (i_args.m_positional.size() != 1) return Fail(k_exitUsage, "usage: shelvonx mount-changer [--wait] CHANGER");
  double timeout = 0;
  if (!GetTimeout(i_args, 120, &timeout)) return Fail(k_exitUsage, "--timeout takes a number of seconds");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  // An already mounted volume is reported with its path and status 0, and nothing is sent.
  if (!DictString(c, "Changer Mount Path").empty()) {
    if (g_json) PrintJson(Json{{"guid", GUIDText(c)}, {"mountPath", DictString(c, "Changer Mount Path")}});
    else printf("the changer volume is mounted at %s\n", DictString(c, "Changer Mount Path").c_str());
    return k_exitOK;
  }
  if (!IssueMountChanger(c)) return CommandFailed("mount-changer");
  UInt64 guid = static_cast<UInt64>(DictNumber(c, "Changer GUID"));
  std::string mountPath;
  ProgressLine progress;
  double deadline = platform::clock::Now() + timeout;
  for (;;) {
    progress.Show("Mounting the changer volume");
    CFMutableDictionaryRef infoRef = nullptr;
    // A failed info query is not fatal; polling goes on until the deadline.
    if (GetInfoForChangerGUID(guid, &infoRef)) {
      CFRef<CFMutableDictionaryRef> info(infoRef);
      mountPath = DictString(info.get(), "Changer Mount Path");
      if (!mountPath.empty()) break;
    }
    if (platform::clock::Now() >= deadline) {
      progress.Done();
      return Fail(k_exitTimedOut, "the changer volume is not mounted; gave up waiting after " + ClockSeconds(timeout));
    }
    bsd::sleep(1);
  }
  progress.Done();
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)}, {"mountPath", mountPath}});
  else
    printf("the changer volume is mounted at %s\n", mountPath.c_str());
  return k_exitOK;
}

// Sends the new name, then reads it back from the daemon to confirm it.
int CmdRename(const Args& i_args) {
  if (i_args.m_positional.size() != 2 || i_args.m_positional[1].empty())
    return Fail(k_exitUsage, "usage: shelvonx rename CHANGER NAME");
  // Refused once the byte length reaches k_changerNameStrLen.
  if (i_args.m_positional[1].size() >= k_changerNameStrLen) return Fail(k_exitUsage, "the name is too long");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  CFRef<CFStringRef> name(CFStringCreateWithCString(nullptr, i_args.m_positional[1].c_str(), kCFStringEncodingUTF8));
  // CFStringCreateWithCString returns null for bytes that are not valid UTF-8, which gives status
  // 2.
  if (!name) return Fail(k_exitUsage, "the name is not UTF-8");
  if (!IssueRenameChanger(c, name.get())) return CommandFailed("rename");
  CFRef<CFMutableDictionaryRef> info;
  if (!FreshChanger(c, &info)) return Fail(k_exitFailed, "the changer is gone");
  // A name that differs on read-back is reported like a refused command, 4 or 1.
  if (DictString(info.get(), "Changer Name") != i_args.m_positional[1]) return CommandFailed("rename");
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)}, {"name", i_args.m_positional[1]}});
  else
    printf("changer %s will be named \"%s\"\n", GUIDText(c).c_str(), i_args.m_positional[1].c_str());
  return k_exitOK;
}

// Only lower-case yes/on/true and no/off/false are accepted; on refusal *o_valueP is left as it
// was.
bool ParseYesNo(const std::string& i_text, bool* o_valueP) {
  if (i_text == "yes" || i_text == "on" || i_text == "true") *o_valueP = true;
  else if (i_text == "no" || i_text == "off" || i_text == "false") *o_valueP = false;
  else return false;
  return true;
}

// Shows the two options, or changes them and checks the change through a fresh read.
int CmdOptions(const Args& i_args) {
  if (i_args.m_positional.size() != 1)
    return Fail(k_exitUsage, "usage: shelvonx options CHANGER [--automount yes|no] [--identify-discs yes|no]");
  Changers changers;
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  // Starts from the current values, so an option not given keeps its value when both are sent.
  bool automount = !DictBool(c, "Dont Auto Mount File System");
  bool identify = !DictBool(c, "Do Passive Media Probes");
  bool isChange = false;
  // --passive-probes writes the same variable as --identify-discs, inverted. If both are given,
  // --passive-probes wins, being later in this list.
  for (auto [option, valueP, isInverted] : {std::tuple<const char*, bool*, bool>{"--automount", &automount, false},
                                            {"--identify-discs", &identify, false},
                                            {"--passive-probes", &identify, true}}) {
    auto it = i_args.m_options.find(option);
    if (it == i_args.m_options.end()) continue;
    if (!ParseYesNo(it->second, valueP)) return Fail(k_exitUsage, std::string(option) + " takes yes or no");
    if (isInverted) *valueP = !*valueP;
    isChange = true;
  }
  if (isChange) {
    // The daemon takes the stored senses, so both values are negated.
    if (!IssueSetChangerOpts(c, !automount, !identify)) return CommandFailed("options");
    CFRef<CFMutableDictionaryRef> info;
    if (!FreshChanger(c, &info)) return Fail(k_exitFailed, "the changer is gone");
    // The stored "Dont Auto Mount" must equal !automount, and "Do Passive" must equal !identify.
    // Equality with the wanted value means the change did not take.
    if (DictBool(info.get(), "Dont Auto Mount File System") == automount ||
        DictBool(info.get(), "Do Passive Media Probes") == identify)
      return CommandFailed("options");
  }
  // Prints the resulting values whether or not anything was changed.
  if (g_json)
    PrintJson(Json{{"guid", GUIDText(c)},
                   {"automount", automount},
                   {"identifyDiscs", identify},
                   {"passiveProbes", !identify}});
  else
    printf("automount: %s\nidentify new discs automatically: %s\n", automount ? "yes" : "no", identify ? "yes" : "no");
  return k_exitOK;
}

// Completion runs this on every Tab: no header, no message, nothing to parse but tabs and lines.
int CmdNames(const Args& i_args) {
  // Set before anything else, so even usage errors and a missing daemon print nothing.
  g_quiet = true;
  // More than one argument gives status 2, without a message.
  if (i_args.m_positional.size() > 1) return k_exitUsage;
  Changers changers;
  if (i_args.m_positional.empty()) {
    if (int status = GetChangers(&changers)) return status;
    Json items = Json::array();
    for (CFIndex i = 0; i < changers.Count(); ++i) {
      std::string guid = GUIDText(changers.At(i)), name = DictString(changers.At(i), "Changer Name");
      if (g_json) items.push_back(Json{{"guid", guid}, {"name", name}});
      else printf("%s\t%s\n", guid.c_str(), name.c_str());
    }
    if (g_json) PrintJson(items);
    return k_exitOK;
  }
  CFDictionaryRef c = nullptr;
  if (int status = FindChanger(i_args.m_positional[0], &changers, &c)) return status;
  // Holds each slot's display names in partition order, as ReadDiscRows sorts them.
  std::map<unsigned, std::vector<std::string>> names;  // slot -> its entries' names
  for (const DiscRow& row : ReadDiscRows(c)) names[row.m_slot].push_back(DisplayName(row.m_entryName));
  UInt64 guid = static_cast<UInt64>(DictNumber(c, "Changer GUID"));
  long long slotCount = DictNumber(c, "Number Of Storage Elements");
  Json items = Json::array();
  // Capped at UINT16_MAX because the query takes the storage element in 16 bits.
  for (long long slot = 1; slot <= slotCount && slot <= UINT16_MAX; ++slot) {
    bool holdsDisc = false;
    // A failed query ends with status 1; in text mode the lines already printed stay.
    if (!GetStorageElemHoldsDisc(guid, static_cast<UInt16>(slot - 1), &holdsDisc)) return k_exitFailed;
    if (!holdsDisc) continue;
    // operator[] gives an empty list for a slot with a disc but no record, so its line is just the
    // number.
    const std::vector<std::string>& slotNames = names[static_cast<unsigned>(slot)];
    if (g_json) {
      items.push_back(Json{{"slot", slot}, {"names", slotNames}});
    } else {
      std::string line = std::to_string(slot);
      for (const std::string& name : slotNames) line += "\t" + name;
      printf("%s\n", line.c_str());
    }
  }
  if (g_json) PrintJson(items);
  return k_exitOK;
}

// The PID is looked up first so that a missing daemon gets NoDaemon's status. The reply must be
// exactly 4 bytes.
int CmdVersion(const Args& i_args) {
  if (!i_args.m_positional.empty()) return Fail(k_exitUsage, "version takes no arguments");
  pid_t pid = 0;
  if (!GetDiscwardenPID(&pid)) return NoDaemon();
  CFDataRef replyRef = nullptr;
  if (!SendCommandToDiscwarden(k_getVersionCmd, nullptr, &replyRef) || replyRef == nullptr)
    return Fail(k_exitFailed, "the daemon did not tell its version");
  CFRef<CFDataRef> reply(replyRef);
  if (CFDataGetLength(reply.get()) != sizeof(UInt32)) return Fail(k_exitFailed, "the daemon's version reply is malformed");
  UInt32 version = 0;
  memcpy(&version, CFDataGetBytePtr(reply.get()), sizeof version);
  if (g_json)
    PrintJson(Json{{"shelvonx", k_version}, {"daemonCommandVersion", version}, {"daemonPid", pid}});
  else
    printf("shelvonx %s\ndaemon command version %u (pid %d)\n", k_version, version, static_cast<int>(pid));
  return k_exitOK;
}

// main builds one CLI11 subcommand from each entry. m_flags take no value; m_valueOptions take
// one, and the last given wins.
struct Command {
  const char* m_nameP;
  int (*m_runP)(const Args&);
  std::vector<const char*> m_flags;
  std::vector<const char*> m_valueOptions;
};

// main dispatches through m_runP. After a failed parse, it finds the command by these names among
// the raw words.
const Command k_commands[] = {
    {"list", CmdList, {}, {}},
    {"info", CmdInfo, {}, {}},
    {"discs", CmdDiscs, {}, {}},
    {"load", CmdLoad, {"--bulk", "--wait"}, {"--timeout"}},
    {"unload", CmdUnload, {}, {}},
    {"mount-desktop", CmdMountDesktop, {}, {}},
    {"format", CmdFormat, {"--append-slot"}, {"--name", "--partition", "--timeout"}},
    {"maintenance", CmdMaintenance, {"--wait"}, {"--timeout"}},
    {"mount-changer", CmdMountChanger, {"--wait"}, {"--timeout"}},
    {"identify", CmdIdentify, {"--wait"}, {"--timeout"}},
    {"rename", CmdRename, {}, {}},
    {"options", CmdOptions, {}, {"--automount", "--identify-discs", "--passive-probes"}},
    {"names", CmdNames, {}, {}},
    {"version", CmdVersion, {}, {}},
};

}  // namespace

// Parses the words with CLI11 into the chosen command's Args, handles --help and --version, and
// reports parse errors in the form asked for before running the command.
int main(int argc, char** argv) {
  // Everything after "--" is an argument, whatever it looks like (a disc named "-1", say).
  std::vector<std::string> words(argv + 1, argv + argc), afterDashes;
  // Only the first "--" splits the words; any later "--" is kept as an argument.
  if (auto dashes = std::find(words.begin(), words.end(), "--"); dashes != words.end()) {
    afterDashes.assign(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  // The reversal puts the words in the order CLI11's vector parse consumes them, from the back.
  std::reverse(words.begin(), words.end());  // as CLI11 takes a vector

  // The global options go before or after the command: each command hands what it does not
  // know to the program (fallthrough), and what nobody knows is left over.
  CLI::App app("the changers from a terminal or a script", "shelvonx");
  // Called without arguments, set_help_flag removes CLI11's own help flag, so -h and --help reach
  // the flag below.
  app.set_help_flag();  // the help texts are this program's own
  // Unknown words are kept in remaining() instead of failing the parse, and reported further down.
  app.allow_extras();
  // Zero commands are allowed, so --help or --version alone parse; more than one is an error.
  app.require_subcommand(0, 1);
  bool wantsHelp = false, wantsVersion = false;
  app.add_flag("--json", g_json);
  app.add_flag("-h,--help", wantsHelp);
  app.add_flag("--version", wantsVersion);
  std::map<std::string, Args> parsed;  // command -> its arguments
  std::map<const Command*, CLI::App*> subcommands;
  for (const Command& command : k_commands) {
    CLI::App* sub = app.add_subcommand(command.m_nameP);
    subcommands[&command] = sub;
    sub->set_help_flag();
    // Options unknown to the subcommand pass up to the main app, so --json, --help and --version
    // work after the command too.
    sub->fallthrough();
    // std::map does not move its elements on insert, so the reference captured by the callbacks
    // below stays valid.
    Args& args = parsed[command.m_nameP];
    for (const char* flag : command.m_flags)
      sub->add_flag_callback(flag, [&args, flag] { args.m_options[flag] = ""; });
    for (const char* option : command.m_valueOptions)
      sub->add_option_function<std::string>(
             option, [&args, option](const std::string& i_value) { args.m_options[option] = i_value; })
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Every word that is not an option goes into m_positional.
    sub->add_option("arguments", args.m_positional);
  }
  std::string parseError;
  // The copy is kept because parsing consumes `words`.
  const std::vector<std::string> given = words;  // CLI11 takes the words it parses
  (void)platform::cli::Parse(app, words, &parseError);
  const Command* chosen = nullptr;
  // Only the subcommand that CLI11 marked as parsed is chosen.
  for (const auto& [command, sub] : subcommands)
    if (sub->parsed()) chosen = command;
  // A failed parse sets nothing, yet the error is still owed in the form asked for, by the
  // command it was given to.
  if (!parseError.empty()) {
    // A failed parse sets no flags, so --json is looked for among the raw words.
    g_json = std::find(given.begin(), given.end(), "--json") != given.end();
    // `given` is reversed, so walking from rbegin goes in the user's order and picks the first
    // word that names a command.
    for (auto word = given.rbegin(); chosen == nullptr && word != given.rend(); ++word)
      for (const Command& command : k_commands)
        if (*word == command.m_nameP) chosen = &command;
  }
  // --version answers at once unless --help is given too.
  if (wantsVersion && !wantsHelp) {
    if (g_json) PrintJson(Json{{"shelvonx", k_version}});
    else printf("shelvonx %s\n", k_version);
    return k_exitOK;
  }
  // Only the first leftover word is reported.
  std::vector<std::string> leftOver = app.remaining();
  std::string unknown = leftOver.empty() ? "" : leftOver[0];
  // No command was given or recognised.
  if (chosen == nullptr) {
    // A leftover that does not start with "-" is taken as an unknown command: usage goes to stderr
    // with status 2, even with --help.
    if (!unknown.empty() && unknown[0] != '-') {
      fprintf(stderr, "shelvonx: unknown command %s\n%s", unknown.c_str(), k_usage);
      return k_exitUsage;
    }
    // Help without a command prints the usage to stdout with status 0.
    if (wantsHelp) {
      fputs(k_usage, stdout);
      return k_exitOK;
    }
    if (!unknown.empty()) parseError = "unknown option " + unknown;
    if (!parseError.empty()) fprintf(stderr, "shelvonx: %s\n", parseError.c_str());
    // Any other case without a command, including no arguments at all, prints the usage to stderr
    // and exits with 2.
    fputs(k_usage, stderr);
    return k_exitUsage;
  }
  // Help for the chosen command wins over any parse error, with the clock note appended.
  if (wantsHelp) {
    for (const CommandHelp& help : k_commandHelp)
      if (std::string(chosen->m_nameP) == help.m_nameP) printf("%s%s", help.m_textP, ClockRateNote().c_str());
    return k_exitOK;
  }
  // A leftover starting with "-" is an unknown option, anything else an unexpected argument;
  // either replaces the parse error.
  if (!unknown.empty()) parseError = (unknown[0] == '-' ? "unknown option " : "unexpected argument ") + unknown;
  // Fail follows g_json, so the usage error comes in JSON when --json was among the words.
  if (!parseError.empty()) return Fail(k_exitUsage, parseError);
  Args& args = parsed[chosen->m_nameP];
  // Words after "--" always come last, after the parsed positionals.
  args.m_positional.insert(args.m_positional.end(), afterDashes.begin(), afterDashes.end());
  // The command's status becomes the exit status.
  return chosen->m_runP(args);
}
