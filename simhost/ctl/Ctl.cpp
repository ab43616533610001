/*
 * Implements simhostctl, the command-line tool that inspects and drives the simulated host serving
 * a system root. RunCtl builds a Ctl, whose Run parses every word into Args through CLI11, settles
 * the root from --root or the environment, and dispatches the first positional word to a member
 * function. Most commands build a CF dictionary, send it through platform::hostlink::Call with
 * Send, SendDiskArb or SendVolume, and print the reply either as aligned text or, with --json, as
 * one line of JSON made by ToJSON. A few need no host: knobs lists the built-in table, log reads
 * the root's log file, and add-changer --at-start writes a plist into the root. Every path ends in
 * one of the Exit statuses, which kStatusText explains to the user.
 */
#include "Ctl.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CFUtil.h"
#include "ChangerDescription.h"
#include "Install.h"
#include "Knobs.h"
#include "platform/CommandLine.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/PlistCodec.h"
#include "platform/ProgramInfo.h"
#include "platform/SysRoot.h"

namespace simhost {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- JSON

namespace {

using Json = nlohmann::ordered_json;

// Encodes the bytes in groups of three as four characters of the standard Base64 alphabet, with
// '=' for each byte missing from the last group. For the bytes 0x4D 0x61, chunk is 0x4D6100, whose
// 6-bit indices 19, 22 and 4 give "TWE", and then one '=' follows.
std::string Base64(CFDataRef data) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const UInt8* p = CFDataGetBytePtr(data);
  size_t n = static_cast<size_t>(CFDataGetLength(data));
  std::string b64;
  for (size_t i = 0; i < n; i += 3) {
    // Bytes past the end are never read: the guards count them as zero, and the '=' characters
    // below stand in for the digits they would have made.
    uint32_t chunk = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    b64 += digits[chunk >> 18 & 63];
    b64 += digits[chunk >> 12 & 63];
    b64 += i + 1 < n ? digits[chunk >> 6 & 63] : '=';
    b64 += i + 2 < n ? digits[chunk & 63] : '=';
  }
  return b64;
}

// Converts a CF property-list value into JSON, recursing through arrays and dictionaries. A null
// value and any unhandled CF type both become JSON null, so the output always has a value wherever
// the input had a slot.
Json FromCF(CFTypeRef v) {
  if (!v) return nullptr;
  if (cf::IsString(v)) return cf::ToString(v).value_or("");
  if (cf::IsBool(v)) return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) != 0;
  if (cf::IsNumber(v)) {
    // Integers are tried first so that whole numbers stay JSON integers; only a number without an
    // integer value goes on to the double path.
    if (auto n = cf::ToInt(v)) return *n;
    double d = 0;
    // A number with no double value is unknown, not zero.
    if (!CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberFloat64Type, &d)) return nullptr;
    // JSON has no literal for infinity or NaN, so such values are written as 0.0.
    return std::isfinite(d) ? d : 0.0;
  }
  if (cf::IsArray(v)) {
    auto a = static_cast<CFArrayRef>(v);
    Json array = Json::array();
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) array.push_back(FromCF(CFArrayGetValueAtIndex(a, i)));
    return array;
  }
  if (cf::IsDict(v)) {
    auto d = static_cast<CFDictionaryRef>(v);
    Json object = Json::object();
    // The keys appear in the order cf::Keys gives them; ordered_json keeps that insertion order in
    // the output.
    for (const std::string& k : cf::Keys(d)) object[k] = FromCF(cf::Get(d, k));
    return object;
  }
  // Binary data has no JSON form, so it is carried as a Base64 string.
  if (CFGetTypeID(v) == CFDataGetTypeID()) return Base64(static_cast<CFDataRef>(v));
  return nullptr;
}

}  // namespace

std::string ToJSON(CFTypeRef value) {
  // Names come from disc images and users: bytes that are not UTF-8 are replaced, not fatal.
  return FromCF(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------- command line

namespace {

// The statuses a command returns; 64, 69 and 77 are the values sysexits.h gives EX_USAGE,
// EX_UNAVAILABLE and EX_NOPERM.
enum Exit { kDone = 0, kRefused = 1, kUsage = 64, kNoHost = 69, kNotPermitted = 77 };

// Printed after every usage error and for -h or --help; the command names listed here must match
// the keys of the dispatch map in Run.
const char* kUsageText =
    "usage: simhostctl [--root ROOT] [--json] COMMAND [ARGUMENTS]   (the options may also follow the command)\n"
    "       simhostctl -h | --help | --version\n"
    "  status | tree | changers | knobs | alerts\n"
    "  slots [--changer GUID]          drives [--changer GUID]\n"
    "  add-changer FILE [--at-start]\n"
    "  unplug [--changer GUID]         replug [--changer GUID] [--after SECONDS]\n"
    "  insert [--changer GUID] [--slot N] [FILE | --type TYPE [--fs FS --name NAME] [--blank] [--unreadable]]\n"
    "  remove [--changer GUID] --slot N\n"
    "  add-disk [--fixed] [FILE | --type TYPE [--fs FS --name NAME] [--blank]]\n"
    "  remove-disk DISK\n"
    "  load-end [--changer GUID]\n"
    "  set [--changer GUID] [--slot N] KNOB VALUE\n"
    "  message [--changer GUID] TYPE [ARGUMENT]\n"
    "  disks                           eject DISK (through Disk Arbitration)\n"
    "  unmount VOLUME                  remount DISK\n"
    "  rename-volume DISK NAME\n"
    "  mounts\n"
    "  log [-n LINES] [-f]\n"
    "  clock [--rate N] [--advance SECONDS]\n"
    "  volumes                         ls [--volume PATH]\n"
    "  open | use | hold | release | in-drive ENTRY [--volume PATH]\n"
    "  mv ENTRY NEWNAME [--volume PATH]\n"
    "  rm CNID [--volume PATH]         path CNID [--volume PATH]\n"
    "  (an entry's name shows its byte 0x01 as \\x01, a backslash as \\\\; either form is taken)\n";

// Printed only with the help text, after kUsageText.
const char* kStatusText =
    "exit status: 0 done, 1 refused or failed (the reason on stderr), 64 bad arguments, 69 no host serves the\n"
    "root, 77 not permitted (what changes the simulated machine is for root and the user running the host)\n";

// The parsed command line: positional[0] is the command, and later entries are its arguments.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--changer" -> value; flags map to ""
  // A flag that takes no value is stored as "", so presence and not the value is what shows it was
  // given.
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Every command accepts every option; a command simply ignores those it does not read. The bool
// says whether the option consumes the next word as its value.
const std::map<std::string, bool>& KnownOptions() {
  // name -> takes a value
  static const std::map<std::string, bool> known = {
      {"--root", true},   {"--json", false},  {"--changer", true}, {"--slot", true},   {"--after", true},
      {"--at-start", false}, {"--rate", true}, {"--advance", true}, {"-n", true},      {"-f", false},
      {"--type", true},   {"--fs", true},     {"--name", true},    {"--blank", false}, {"--unreadable", false},
      {"--volume", true},
      {"--fixed", false},
      {"-h", false},      {"--help", false},  {"--version", false},
  };
  return known;
}

// Rebuilds o_args from the words, registering one callback per known option that writes into
// o_args.options. Returns false with o_error filled when CLI11 rejects the words or an unknown
// option remains.
bool ParseArgs(const std::vector<std::string>& in, Args& o_args, std::string& o_error) {
  o_args = Args{};
  // One set of options for every command, before or after it; a word that starts with a dash
  // and a digit is an argument (a negative VALUE).
  CLI::App app("looks into and acts on the simulated host of a system root", "simhostctl");
  // Called with no arguments, set_help_flag removes CLI11's built-in help, so -h and --help arrive
  // as plain flags that Run handles.
  app.set_help_flag();  // the usage text is this program's own
  // Extras are allowed so that an unknown option lands in remaining() and can be reported by name
  // below rather than as a generic parse error.
  app.allow_extras();
  // With TakeLast, a repeated option keeps its last value: "--slot 1 --slot 2" yields "2".
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const auto& [name, takesValue] : KnownOptions()) {
    // The option name is copied into each callback by value; o_args is captured by reference and
    // outlives app, which is local to this call.
    const std::string& option = name;
    if (takesValue)
      app.add_option_function<std::string>(option,
                                           [&o_args, option](const std::string& value) { o_args.options[option] = value; });
    else
      app.add_flag_callback(option, [&o_args, option] { o_args.options[option] = ""; });
  }
  // Every word that is not an option, the command included, is collected in order into positional.
  app.add_option("arguments", o_args.positional);
  std::vector<std::string> words(in.rbegin(), in.rend());  // CLI11 takes them last first
  if (!platform::cli::Parse(app, words, &o_error)) return false;
  // Anything CLI11 left unmatched is an option this program does not know.
  if (!app.remaining().empty()) {
    o_error = "unknown option " + app.remaining().front();
    return false;
  }
  return true;
}

// Parses a whole word as a signed 64-bit integer. Base 0 accepts decimal, "0x" hex and
// leading-zero octal, so "0xE0034001" works. Empty text, trailing characters such as in "12abc",
// and out-of-range values (errno set to ERANGE) all give nullopt.
std::optional<int64_t> ParseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // errno is cleared first so that a value left by an earlier call is not mistaken for an overflow
  // here.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno || !end || *end) return std::nullopt;
  return v;
}

// Parses a whole word as a finite double, so "1e3" gives 1000. Trailing text, empty input,
// infinity and NaN give nullopt.
std::optional<double> ParseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (!end || *end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads the whole file and decodes it as an immutable property list. Only a top-level dictionary
// is accepted; on any failure it returns an empty reference and sets o_error, adding the decoder's
// own reason when there is one.
CFRef<CFDictionaryRef> ReadPlistFile(const std::string& path, std::string& o_error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    o_error = path + ": cannot be read";
    return {};
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string data = bytes.str();
  std::string error;
  CFRef<CFPropertyListRef> p(platform::plist::Decode(data.data(), data.size(), kCFPropertyListImmutable, &error));
  if (!p || !cf::IsDict(p.get())) {
    o_error = path + ": not a property-list dictionary" + (error.empty() ? "" : " (" + error + ")");
    return {};
  }
  // release hands the decoded object's ownership from the generic reference to the typed one, with
  // no extra retain or release.
  return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(p.release()));
}

// Formats with uppercase digits and a 0x prefix. A negative value shows its 64-bit two's
// complement, so -1 prints as 0xFFFFFFFFFFFFFFFF.
std::string Hex(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64, static_cast<uint64_t>(v));
  return buf;
}

// Pad and PadLeft only ever widen; a string already at or past the width is returned unchanged,
// never cut.
std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }
std::string PadLeft(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Removes trailing spaces only; leading spaces and other whitespace stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Rows of cells under their headings, each column as wide as its usual width or its widest cell
// and a space, whichever is more, so that a long cell never runs into the next. The last column
// is not padded.
std::string Table(const std::vector<std::pair<std::string, size_t>>& columns,
                  const std::vector<std::vector<std::string>>& rows) {
  // A column is at least one wider than its heading. "PID" with usual width 0 gets width 4.
  std::vector<size_t> widths;
  for (const auto& [heading, width] : columns) widths.push_back(std::max(width, heading.size() + 1));
  for (const auto& row : rows)
    for (size_t c = 0; c + 1 < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size() + 1);
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    // Every cell but the last is padded. When the last cells are empty, Trimmed then removes the
    // padding that would otherwise end the line.
    for (size_t c = 0; c < cells.size(); ++c) text += c + 1 < cells.size() ? Pad(cells[c], widths[c]) : cells[c];
    return Trimmed(text) + "\n";
  };
  std::vector<std::string> headings;
  for (const auto& column : columns) headings.push_back(column.first);
  std::string text = line(headings);
  for (const auto& row : rows) text += line(row);
  return text;
}

// A name as a person reads and copies it: each control byte (the 0x01 of a changer volume's
// entry) as \xHH and a backslash as \\; every other byte as it is.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The name Printable shows, back as its bytes; raw bytes pass as they are. False for a
// backslash that starts neither \\ nor \xHH.
bool FromPrintable(const std::string& s, std::string& o_name) {
  // The cast to unsigned char keeps isxdigit defined for bytes of 0x80 and above.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  o_name.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      o_name += s[i];
    } else if (s.compare(i, 2, "\\\\") == 0) {
      o_name += '\\';
      ++i;
    } else if (s.compare(i, 2, "\\x") == 0 && i + 4 <= s.size() && hex(s[i + 2]) && hex(s[i + 3])) {
      o_name += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      // i advances by three here and by one in the loop, skipping all four characters of \xHH.
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The value of a tree property as one short word.
std::string Short(const std::string& key, CFTypeRef v) {
  // Integer values are shown by key: a "GUID" through FormatGUID, "DVD Features" in hex, anything
  // else in decimal. An array shows its integer items as "(1,2)", with "..." for any item that is
  // not an integer, and every other type shows as "...".
  if (auto n = cf::ToInt(v)) {
    if (key == "GUID") return FormatGUID(static_cast<uint64_t>(*n));
    if (key == "DVD Features") return Hex(*n);
    return std::to_string(*n);
  }
  if (auto s = cf::ToString(v)) return *s;
  if (cf::IsBool(v)) return CFBooleanGetValue(static_cast<CFBooleanRef>(v)) ? "true" : "false";
  if (cf::IsArray(v)) {
    auto a = static_cast<CFArrayRef>(v);
    std::string items;
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
      auto n = cf::ToInt(CFArrayGetValueAtIndex(a, i));
      items += (i ? "," : "") + (n ? std::to_string(*n) : std::string("..."));
    }
    return "(" + items + ")";
  }
  return "...";
}

void PrintTree(std::ostream& out, CFDictionaryRef node, int depth) {
  static const char* shown[] = {"GUID",      "BSD Name", "Storage Element Address", "Last Release Time",
                                "DVD Features", "Whole", "Type",                    "Content Hint",
                                "Current Mounted Storage Elements", "Current Data Transfer Element Configuration",
                                "Loaded Storage Element Count"};
  // Indents two spaces per level, then prints the node's class name, or "?" when it has none.
  out << std::string(static_cast<size_t>(depth) * 2, ' ') << cf::GetString(node, "class").value_or("?");
  CFDictionaryRef props = cf::GetDict(node, "properties");
  // Only the listed keys are printed, in this order and only when present, so the output stays
  // short.
  for (const char* key : shown)
    if (CFTypeRef v = cf::Get(props, key)) out << "  " << key << "=" << Short(key, v);
  out << "\n";
  // Children are printed depth-first, one level deeper than their parent.
  if (CFArrayRef children = cf::GetArray(node, "children"))
    for (CFIndex i = 0; i < CFArrayGetCount(children); ++i)
      PrintTree(out, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, i)), depth + 1);
}

// Summarises a slot's disc in a few words. An unreadable disc wins over a blank one; otherwise
// each partition is listed. A slice-1 HFS partition named Work shows as s1 hfs "Work", slice 0
// drops the "sN " prefix, and a disc with no partitions reads "no file system".
std::string DiscContent(CFDictionaryRef slot) {
  if (cf::GetBool(slot, "Unreadable").value_or(false)) return "unreadable";
  if (cf::GetBool(slot, "Blank").value_or(false)) return "blank";
  std::string out;
  if (CFArrayRef parts = cf::GetArray(slot, "Partitions"))
    for (CFIndex i = 0; i < CFArrayGetCount(parts); ++i) {
      auto p = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parts, i));
      int64_t slice = cf::GetInt(p, "Slice").value_or(0);
      std::string fsName = cf::GetString(p, "File System").value_or("");
      std::string part = (slice ? "s" + std::to_string(slice) + " " : "") + (fsName.empty() ? "no file system" : fsName);
      if (!fsName.empty()) part += " \"" + cf::GetString(p, "Volume Name").value_or("") + "\"";
      out += (out.empty() ? "" : ", ") + part;
    }
  return out.empty() ? "no file system" : out;
}

// Runs one command line: m_args, m_json and m_root are set in Run before any command function
// reads them. Output goes to m_out and errors to m_err, so callers can capture both.
class Ctl {
 public:
  Ctl(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

  // Help and version are answered before a command or a root is required. Only then is the root
  // settled and the command dispatched.
  int Run(const std::vector<std::string>& argv) {
    std::string error;
    if (!ParseArgs(argv, m_args, error)) return Usage(error);
    if (m_args.Has("-h") || m_args.Has("--help")) {
      m_out << kUsageText << kStatusText;
      return kDone;
    }
    if (m_args.Has("--version")) {
      m_out << "simhostctl " << platform::kSystemVersion << "\n";
      return kDone;
    }
    if (m_args.positional.empty()) return Usage("no command");
    m_json = m_args.Has("--json");
    std::string root = m_args.Get("--root");
    // With no --root, the root comes from the environment variable that the error message below
    // names.
    if (root.empty())
      if (const char* env = std::getenv("SHELVONX_SYSROOT")) root = env;
    if (root.empty()) return Usage("no system root: pass --root ROOT or set SHELVONX_SYSROOT");
    std::error_code ec;
    // Makes the root absolute and collapses "." and ".." parts; the loop then removes trailing
    // slashes, so "/tmp/root/" becomes "/tmp/root" while "/" stays "/". m_root appears in messages
    // and in paths built later.
    m_root = fs::absolute(root, ec).lexically_normal().string();
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
    ::setenv("SHELVONX_SYSROOT", m_root.c_str(), 1);
    // The normalised root is written back into the environment before ResetSysRoot, so platform
    // code, including the host link, sees the same root this program uses.
    platform::ResetSysRoot();

    std::string command = m_args.positional[0];
    // Built once on first use. Each member function pointer is wrapped in std::function and
    // invoked with *this.
    static const std::map<std::string, std::function<int(Ctl&)>> commands = {
        {"status", &Ctl::Status},   {"tree", &Ctl::Tree},         {"changers", &Ctl::Changers},
        {"slots", &Ctl::Slots},     {"drives", &Ctl::Drives},     {"add-changer", &Ctl::AddChanger},
        {"unplug", &Ctl::Unplug},   {"replug", &Ctl::Replug},     {"insert", &Ctl::Insert},
        {"remove", &Ctl::Remove},   {"load-end", &Ctl::LoadEnd},  {"set", &Ctl::Set},
        {"message", &Ctl::Message}, {"alerts", &Ctl::Alerts},     {"log", &Ctl::Log},
        {"clock", &Ctl::Clock},     {"knobs", &Ctl::Knobs},       {"eject", &Ctl::Eject},
        {"mounts", &Ctl::Mounts},
        {"disks", &Ctl::Disks},     {"unmount", &Ctl::Unmount},   {"remount", &Ctl::Remount},
        {"rename-volume", &Ctl::RenameVolume},
        {"volumes", &Ctl::Volumes}, {"ls", &Ctl::List},           {"open", &Ctl::Open},
        {"use", &Ctl::Use},         {"hold", &Ctl::Hold},         {"release", &Ctl::Release},
        {"mv", &Ctl::Move},         {"rm", &Ctl::Delete},         {"path", &Ctl::Path},
        {"in-drive", &Ctl::InDrive},
        {"add-disk", &Ctl::AddDisk}, {"remove-disk", &Ctl::RemoveDisk},
    };
    auto it = commands.find(command);
    if (it == commands.end()) return Usage("unknown command \"" + command + "\"");
    return it->second(*this);
  }

 private:
  // Reports a bad command line together with the full usage text, then returns 64.
  int Usage(const std::string& error) {
    m_err << "simhostctl: " << error << "\n" << kUsageText;
    return kUsage;
  }
  // Reports a refusal or failure on stderr and returns 1.
  int Fail(const std::string& error) {
    m_err << "simhostctl: " << error << "\n";
    return kRefused;
  }
  int NotPermitted(const std::string& error) {
    m_err << "simhostctl: " << error << "\n";
    return kNotPermitted;
  }
  // Used whenever hostlink::Call gives no reply at all, as opposed to a reply that refuses.
  int NoHost() {
    m_err << "simhostctl: no host is serving " << m_root << " (start it with `simhostd run " << m_root << "`)\n";
    return kNoHost;
  }
  // low and high count the arguments after the command word, since positional[0] is the command
  // itself. Positionals(1, 2) accepts both "message TYPE" and "message TYPE ARGUMENT".
  bool Positionals(size_t low, size_t high) const {
    return m_args.positional.size() >= low + 1 && m_args.positional.size() <= high + 1;
  }

  // Sends a control request; fills o_reply on success. Returns an exit status.
  int Send(const std::string& command, CFMutableDictionaryRef request, CFRef<CFDictionaryRef>& o_reply) {
    // "op" and "command" are set here, overwriting any values the caller put in request. --changer
    // is passed on as text; the host is the one that reads it.
    cf::Set(request, "op", "control");
    cf::Set(request, "command", command);
    if (m_args.Has("--changer")) cf::Set(request, "guid", m_args.Get("--changer"));
    if (m_args.Has("--slot")) {
      auto slot = ParseInteger(m_args.Get("--slot"));
      // Storage element numbers are 16-bit on the wire; the host must never see one wrapped.
      if (!slot || *slot < 0 || *slot > INT16_MAX) return Usage("--slot takes a storage element number (0 to 32767)");
      cf::Set(request, "slot", *slot);
    }
    // The call blocks until the host answers or the link fails; an empty reply means no host
    // served the root.
    o_reply = platform::hostlink::Call(request);
    if (!o_reply) return NoHost();
    // A reply that carries no status is read as -1, and so counts as a refusal.
    if (platform::hostlink::ReplyStatus(o_reply.get(), -1) != 0) {
      std::string error = cf::GetString(o_reply.get(), "error").value_or("the host refused the request");
      // The host's not-permitted flag is what separates exit status 77 from a plain refusal, 1.
      if (cf::GetBool(o_reply.get(), platform::hostproto::key::kNotPermitted).value_or(false)) return NotPermitted(error);
      return Fail(error);
    }
    return kDone;
  }
  // For commands with no parameters of their own: an empty request that Send fills with op,
  // command and the shared options.
  int Send(const std::string& command, CFRef<CFDictionaryRef>& o_reply) {
    auto request = cf::Dict();
    return Send(command, request.get(), o_reply);
  }
  // The reply without its protocol keys, as JSON.
  void PrintJSON(CFDictionaryRef reply) {
    // The reply is copied because it is immutable; "id" and "kr" are the protocol keys cleared
    // from the copy before printing.
    CFRef<CFMutableDictionaryRef> copy(CFDictionaryCreateMutableCopy(nullptr, 0, reply));
    for (const char* key : {"id", "kr"}) cf::Set(copy.get(), key, static_cast<CFTypeRef>(nullptr));
    m_out << ToJSON(copy.get()) << "\n";
  }
  // Action commands: JSON of the reply, or one line of text.
  int Done(CFDictionaryRef reply, const std::string& text) {
    // With --json, the whole reply is printed and the text line is dropped, so a script sees the
    // host's fields and not the sentence.
    if (m_json)
      PrintJSON(reply);
    else
      m_out << text << "\n";
    return kDone;
  }
  std::string ChangerName(CFDictionaryRef reply) {
    return cf::GetString(reply, "guid").value_or(m_args.Has("--changer") ? m_args.Get("--changer") : "");
  }

  // Text form: the clock prints as, for now 12.5 and rate 2, "12.500 (rate 2)"; clients as
  // program[pid] separated by spaces; knobs as name=value through Short. Empty lists print "none".
  int Status() {
    if (!Positionals(0, 0)) return Usage("status takes no arguments");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("status", reply)) return rc;
    if (m_json) {
      PrintJSON(reply.get());
      return kDone;
    }
    char clock[96];
    std::snprintf(clock, sizeof clock, "%.3f (rate %g)", cf::GetReal(reply.get(), "now").value_or(0),
                  cf::GetReal(reply.get(), "rate").value_or(1));
    std::string clients;
    if (CFArrayRef list = cf::GetArray(reply.get(), "clients"))
      for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        auto c = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
        clients += (clients.empty() ? "" : " ") + cf::GetString(c, "program").value_or("?") + "[" +
                   std::to_string(cf::GetInt(c, "pid").value_or(0)) + "]";
      }
    std::string knobs;
    CFDictionaryRef k = cf::GetDict(reply.get(), "knobs");
    for (const auto& name : cf::Keys(k)) knobs += (knobs.empty() ? "" : " ") + name + "=" + Short(name, cf::Get(k, name));
    m_out << "root:     " << cf::GetString(reply.get(), "root").value_or("") << "\n"
          << "host:     pid " << cf::GetInt(reply.get(), "pid").value_or(0) << "\n"
          << "clock:    " << clock << "\n"
          << "changers: " << cf::GetInt(reply.get(), "changers").value_or(0) << "\n"
          << "alerts:   " << cf::GetInt(reply.get(), "alerts").value_or(0) << "\n"
          << "clients:  " << (clients.empty() ? "none" : clients) << "\n"
          << "knobs:    " << (knobs.empty() ? "none" : knobs) << "\n";
    return kDone;
  }

  // Prints the host's object tree, as JSON or indented through PrintTree starting at depth 0.
  int Tree() {
    if (!Positionals(0, 0)) return Usage("tree takes no arguments");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("tree", reply)) return rc;
    if (m_json) {
      m_out << ToJSON(cf::GetDict(reply.get(), "tree")) << "\n";
      return kDone;
    }
    PrintTree(m_out, cf::GetDict(reply.get(), "tree"), 0);
    return kDone;
  }

  // The changers of the reply; with --changer only that one.
  int ChangerList(std::vector<CFDictionaryRef>& o_list, CFRef<CFDictionaryRef>& o_reply) {
    o_list.clear();
    auto request = cf::Dict();
    cf::Set(request.get(), "op", "control");
    cf::Set(request.get(), "command", "changers");
    o_reply = platform::hostlink::Call(request.get());
    if (!o_reply) return NoHost();
    uint64_t wanted = 0;
    bool filter = m_args.Has("--changer");
    if (filter && !ParseGUID(m_args.Get("--changer"), wanted))
      return Fail("\"" + m_args.Get("--changer") + "\" is not a GUID (up to 16 hexadecimal digits)");
    if (CFArrayRef all = cf::GetArray(o_reply.get(), "changers"))
      for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
        auto c = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(all, i));
        uint64_t guid = 0;
        // A changer whose GUID does not parse must not match "--changer 0".
        bool known = ParseGUID(cf::GetString(c, "GUID").value_or(""), guid);
        if (!filter || (known && guid == wanted)) o_list.push_back(c);
      }
    // The message shows the GUID in FormatGUID's form, whatever form the user typed.
    if (filter && o_list.empty()) return Fail("no changer with GUID " + FormatGUID(wanted));
    return kDone;
  }

  // Text form: one row per changer in fixed-width columns. The media objects are joined with
  // commas, or "-" when there are none.
  int Changers() {
    if (!Positionals(0, 0)) return Usage("changers takes no arguments");
    std::vector<CFDictionaryRef> list;
    CFRef<CFDictionaryRef> reply;
    if (int rc = ChangerList(list, reply)) return rc;
    if (m_json) {
      auto array = cf::Array();
      for (CFDictionaryRef c : list) cf::Append(array.get(), c);
      m_out << ToJSON(array.get()) << "\n";
      return kDone;
    }
    m_out << "GUID              STATE      SLOTS  LOADED  DRIVES  MEDIA OBJECT\n";
    for (CFDictionaryRef c : list) {
      CFArrayRef media = cf::GetArray(c, "Media Object");
      std::string mediaText;
      // media may be absent from the reply; the loop's guard then prints nothing for it.
      for (CFIndex i = 0; media && i < CFArrayGetCount(media); ++i)
        mediaText += (i ? "," : "") + cf::ToString(CFArrayGetValueAtIndex(media, i)).value_or("");
      CFArrayRef drives = cf::GetArray(c, "Drives");
      m_out << Pad(cf::GetString(c, "GUID").value_or(""), 18)
            << Pad(cf::GetBool(c, "Plugged").value_or(false) ? "plugged" : "unplugged", 11)
            << Pad(std::to_string(cf::GetInt(c, "Storage Elements").value_or(0)), 7)
            << Pad(std::to_string(cf::GetInt(c, "Loaded").value_or(0)), 8)
            << Pad(std::to_string(drives ? CFArrayGetCount(drives) : 0), 8) << (mediaText.empty() ? "-" : mediaText)
            << "\n";
    }
    return kDone;
  }

  // For each listed changer, a heading and one row per storage element; with --json, only each
  // changer's GUID and Slots.
  int Slots() {
    if (!Positionals(0, 0)) return Usage("slots takes no arguments");
    std::vector<CFDictionaryRef> list;
    CFRef<CFDictionaryRef> reply;
    if (int rc = ChangerList(list, reply)) return rc;
    if (m_json) return PrintSection(list, "Slots");
    for (CFDictionaryRef c : list) {
      m_out << "changer " << cf::GetString(c, "GUID").value_or("") << "\n"
            << "SLOT  MEDIA     DRIVE  DISK     CONTENT\n";
      CFArrayRef slots = cf::GetArray(c, "Slots");
      for (CFIndex i = 0; slots && i < CFArrayGetCount(slots); ++i) {
        auto s = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(slots, i));
        // The slot number is the reported storage element, or the array index when none is
        // reported.
        std::string line = PadLeft(std::to_string(cf::GetInt(s, "Storage Element").value_or(i)), 4) + "  ";
        if (!cf::GetBool(s, "Full").value_or(false)) {
          m_out << line << "empty\n";
          continue;
        }
        // -1 means the disc is in no drive, which prints as "-"; the disk column shows only the
        // first BSD name.
        int64_t drive = cf::GetInt(s, "Drive").value_or(-1);
        std::string disk = "-";
        if (CFArrayRef bsd = cf::GetArray(s, "BSD Names"); bsd && CFArrayGetCount(bsd) > 0)
          disk = cf::ToString(CFArrayGetValueAtIndex(bsd, 0)).value_or("-");
        line += Pad(cf::GetString(s, "Media Type").value_or(""), 10) + Pad(drive >= 0 ? std::to_string(drive) : "-", 7) +
                Pad(disk, 9) + DiscContent(s);
        CFDictionaryRef entry = cf::GetDict(s, "Entry");
        // The volume tag is shown without trailing spaces and only when it is not empty, as tag
        // "A" 1/0: primary then alternate sequence.
        std::string tag = Trimmed(cf::GetString(entry, "Primary Volume Tag").value_or(""));
        if (!tag.empty())
          line += "  tag \"" + tag + "\" " + std::to_string(cf::GetInt(entry, "Primary Volume Sequence").value_or(0)) +
                  "/" + std::to_string(cf::GetInt(entry, "Alternate Volume Sequence").value_or(0));
        m_out << line << "\n";
      }
    }
    return kDone;
  }

  // One row per drive: number, DVD features in hex, the storage element loaded or "-", and the BSD
  // name or "-". A drive not published is marked.
  int Drives() {
    if (!Positionals(0, 0)) return Usage("drives takes no arguments");
    std::vector<CFDictionaryRef> list;
    CFRef<CFDictionaryRef> reply;
    if (int rc = ChangerList(list, reply)) return rc;
    if (m_json) return PrintSection(list, "Drives");
    for (CFDictionaryRef c : list) {
      m_out << "changer " << cf::GetString(c, "GUID").value_or("") << "\n"
            << "DRIVE  FEATURES  SLOT  DISK\n";
      CFArrayRef drives = cf::GetArray(c, "Drives");
      for (CFIndex i = 0; drives && i < CFArrayGetCount(drives); ++i) {
        auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(drives, i));
        int64_t se = cf::GetInt(d, "Storage Element").value_or(-1);
        std::string disk = cf::GetString(d, "BSD Name").value_or("");
        m_out << PadLeft(std::to_string(cf::GetInt(d, "Drive").value_or(i)), 5) << "  "
              << Pad(Hex(cf::GetInt(d, "DVD Features").value_or(0)), 10) << Pad(se >= 0 ? std::to_string(se) : "-", 6)
              << (disk.empty() ? "-" : disk) << (cf::GetBool(d, "Published").value_or(false) ? "" : "  (not published)")
              << "\n";
      }
    }
    return kDone;
  }

  // JSON for slots and drives: an array holding, for each changer, an object with only its GUID
  // and the one requested section.
  int PrintSection(const std::vector<CFDictionaryRef>& list, const char* key) {
    auto array = cf::Array();
    for (CFDictionaryRef c : list) {
      auto d = cf::Dict();
      cf::Set(d.get(), "GUID", cf::Get(c, "GUID"));
      cf::Set(d.get(), key, cf::Get(c, key));
      cf::Append(array.get(), d.get());
    }
    m_out << ToJSON(array.get()) << "\n";
    return kDone;
  }

  // Reads and parses the description here first, which both checks it and gives the GUID before
  // anything is sent. The base directory is the file's directory and goes along with it. With
  // --at-start and no host running, the description is only kept for later starts; with a host
  // running, the host must accept it before it is kept.
  int AddChanger() {
    if (!Positionals(1, 1)) return Usage("add-changer takes one description file");
    std::string file = m_args.positional[1];
    std::string error;
    CFRef<CFDictionaryRef> description = ReadPlistFile(file, error);
    if (!description) return Fail(error);
    std::error_code ec;
    std::string baseDir = fs::absolute(file, ec).parent_path().string();
    ChangerSpec spec;
    if (!ParseChangerDescription(description.get(), baseDir, spec, error)) return Fail(file + ": " + error);
    std::string guid = FormatGUID(spec.guid);
    bool atStart = m_args.Has("--at-start");
    // A running host decides first: a changer it refuses is not kept either.
    if (atStart && !platform::hostlink::Available()) {
      if (int rc = KeepAtStart(description.get(), baseDir, guid)) return rc;
      auto reply = cf::Dict();
      cf::Set(reply.get(), "guid", guid);
      // A reply is made up here so that --json still prints an object holding the guid.
      return Done(reply.get(), "changer " + guid + " will be plugged in at every start of " + m_root);
    }
    auto request = cf::Dict();
    cf::Set(request.get(), "description", description.get());
    cf::Set(request.get(), "baseDir", baseDir);
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("add-changer", request.get(), reply)) return rc;
    if (atStart) {
      if (int rc = KeepAtStart(description.get(), baseDir, guid)) return rc;
    }
    return Done(reply.get(), "added changer " + guid);
  }

  // Kept in the root with its base directory, for every later start of the host.
  int KeepAtStart(CFDictionaryRef description, const std::string& baseDir, const std::string& guid) {
    CFRef<CFMutableDictionaryRef> kept(CFDictionaryCreateMutableCopy(nullptr, 0, description));
    if (!cf::Get(kept.get(), "Base Directory")) cf::Set(kept.get(), "Base Directory", baseDir);
    // relative_path drops a leading "/" from kAtStartDir; an absolute right-hand side would make
    // operator/ discard m_root.
    fs::path dir = fs::path(m_root) / fs::path(kAtStartDir).relative_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream out(dir / (guid + ".plist"), std::ios::binary | std::ios::trunc);
    out << platform::plist::EncodeXML(kept.get());
    if (!out.flush()) return Fail("cannot write " + (dir / (guid + ".plist")).string());
    return kDone;
  }

  int Unplug() {
    if (!Positionals(0, 0)) return Usage("unplug takes no arguments");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("unplug", reply)) return rc;
    return Done(reply.get(), "unplugged");
  }

  // The delay defaults to 0 and is always sent, as a double; a negative or non-numeric --after is
  // refused before anything is sent.
  int Replug() {
    if (!Positionals(0, 0)) return Usage("replug takes no arguments");
    auto request = cf::Dict();
    double after = 0;
    if (m_args.Has("--after")) {
      auto a = ParseReal(m_args.Get("--after"));
      if (!a || *a < 0) return Usage("--after takes a number of seconds");
      after = *a;
    }
    cf::Set(request.get(), "after", cf::Double(after).get());
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("replug", request.get(), reply)) return rc;
    char text[64];
    std::snprintf(text, sizeof text, "plugged in again after %g seconds", after);
    return Done(reply.get(), text);
  }

  // Reports the storage element the host chose, or -1 when the reply does not name one.
  int Insert() {
    if (!Positionals(0, 1)) return Usage("insert takes at most one disc description file");
    auto request = cf::Dict();
    if (int rc = DiscRequest(request.get(), false)) return rc;
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("insert", request.get(), reply)) return rc;
    return Done(reply.get(), "inserted a disc into storage element " +
                                 std::to_string(cf::GetInt(reply.get(), "slot").value_or(-1)));
  }

  // Unlike insert, a volume made from the flags is marked writable, and --fixed asks for a disk
  // that is not removable.
  int AddDisk() {
    if (!Positionals(0, 1)) return Usage("add-disk takes at most one disk description file");
    auto request = cf::Dict();
    if (int rc = DiscRequest(request.get(), true)) return rc;
    if (m_args.Has("--fixed")) cf::SetBool(request.get(), "fixed", true);
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("add-disk", request.get(), reply)) return rc;
    return Done(reply.get(), "added disk " + cf::GetString(reply.get(), "disk").value_or(""));
  }

  int RemoveDisk() {
    if (!Positionals(1, 1)) return Usage("remove-disk takes a BSD name (disk4)");
    auto request = cf::Dict();
    cf::Set(request.get(), "disk", m_args.positional[1]);
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("remove-disk", request.get(), reply)) return rc;
    return Done(reply.get(), "removed disk " + m_args.positional[1]);
  }

  // The request's "disc" from the description file or the flags; a volume made from the flags
  // is writable on a disk of no changer (`writableVolume`). 0 or the exit status.
  int DiscRequest(CFMutableDictionaryRef request, bool writableVolume) {
    auto disc = cf::Dict();
    std::error_code ec;
    if (m_args.positional.size() == 2) {
      std::string error;
      CFRef<CFDictionaryRef> d = ReadPlistFile(m_args.positional[1], error);
      if (!d) return Fail(error);
      // The file's immutable dictionary is replaced by a mutable copy so that the flags can be set
      // on it.
      disc.reset(CFDictionaryCreateMutableCopy(nullptr, 0, d.get()));
      cf::Set(request, "baseDir", fs::absolute(m_args.positional[1], ec).parent_path().string());
    }
    if (m_args.Has("--type")) cf::Set(disc.get(), "Media Type", m_args.Get("--type"));
    if (m_args.Has("--blank")) cf::SetBool(disc.get(), "Blank", true);
    if (m_args.Has("--unreadable")) cf::SetBool(disc.get(), "Unreadable", true);
    if (m_args.Has("--fs") || m_args.Has("--name")) {
      auto part = cf::Dict();
      cf::Set(part.get(), "File System", m_args.Get("--fs"));
      cf::Set(part.get(), "Volume Name", m_args.Get("--name"));
      if (writableVolume) cf::SetBool(part.get(), "Writable", true);
      auto parts = cf::Array();
      cf::Append(parts.get(), part.get());
      cf::Set(disc.get(), "Partitions", parts.get());
    }
    cf::Set(request, "disc", disc.get());
    return kDone;
  }

  // --slot is required; Send validates its range and adds it to the request.
  int Remove() {
    if (!Positionals(0, 0) || !m_args.Has("--slot")) return Usage("remove needs --slot N");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("remove", reply)) return rc;
    return Done(reply.get(), "removed the disc of storage element " + m_args.Get("--slot"));
  }

  int LoadEnd() {
    if (!Positionals(0, 0)) return Usage("load-end takes no arguments");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("load-end", reply)) return rc;
    return Done(reply.get(), "load ended");
  }

  // The value is sent as text; the host interprets it according to the knob.
  int Set() {
    if (!Positionals(2, 2)) return Usage("set takes a knob and a value");
    auto request = cf::Dict();
    cf::Set(request.get(), "knob", m_args.positional[1]);
    cf::Set(request.get(), "value", m_args.positional[2]);
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("set", request.get(), reply)) return rc;
    return Done(reply.get(), m_args.positional[1] + " = " + m_args.positional[2]);
  }

  // The type must fit 32 bits and may be written in hex, as in the usage message. The optional
  // argument is any 64-bit integer, a negative one included, since ParseArgs takes a dash followed
  // by a digit as an argument.
  int Message() {
    if (!Positionals(1, 2)) return Usage("message takes a message type and an optional argument");
    auto type = ParseInteger(m_args.positional[1]);
    if (!type || *type < 0 || *type > 0xFFFFFFFFLL) return Usage("the message type is a 32-bit number (0xE0034001)");
    auto request = cf::Dict();
    cf::Set(request.get(), "type", *type);
    if (m_args.positional.size() == 3) {
      auto argument = ParseInteger(m_args.positional[2]);
      if (!argument) return Usage("the message argument is a number");
      cf::Set(request.get(), "argument", *argument);
    }
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("message", request.get(), reply)) return rc;
    return Done(reply.get(), "sent message " + Hex(*type));
  }

  // ---- Disk Arbitration, as a user would act: clients may refuse.

  // A refusal as "cannot <what> (0xCODE)", with who refused when a client did.
  int DiskArbFailure(const std::string& what, CFDictionaryRef reply) {
    int kr = platform::hostlink::ReplyStatus(reply, -1);
    std::string text = "cannot " + what + " (" + Hex(static_cast<uint32_t>(kr)) + ")";
    // GetInt returns an optional, so the test is for the key being present, not for its value; a
    // dissenter of 0 still adds the reason.
    if (cf::GetInt(reply, "dissenter")) text += ": " + cf::GetString(reply, "error").value_or("refused");
    return Fail(text);
  }
  // Sends a Disk Arbitration control request; 0 with the reply, or the exit status.
  int SendDiskArb(const std::string& command, CFMutableDictionaryRef request, const std::string& what,
                  CFRef<CFDictionaryRef>& o_reply) {
    cf::Set(request, "op", "control");
    cf::Set(request, "command", command);
    o_reply = platform::hostlink::Call(request);
    if (!o_reply) return NoHost();
    if (platform::hostlink::ReplyStatus(o_reply.get(), -1) != 0) return DiskArbFailure(what, o_reply.get());
    return kDone;
  }

  int Eject() {
    if (!Positionals(1, 1)) return Usage("eject takes a BSD name (disk2)");
    auto request = cf::Dict();
    cf::Set(request.get(), "disk", m_args.positional[1]);
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendDiskArb("eject", request.get(), "eject " + m_args.positional[1], reply)) return rc;
    return Done(reply.get(), "ejected " + m_args.positional[1]);
  }

  // The kernel's mount table, in the order the mounts were made.
  int Mounts() {
    if (!Positionals(0, 0)) return Usage("mounts takes no arguments");
    CFRef<CFDictionaryRef> reply;
    namespace key = platform::hostproto::key;
    if (int rc = Send("mounts", reply)) return rc;
    CFArrayRef list = cf::GetArray(reply.get(), key::kMountTable);
    if (m_json) {
      auto empty = cf::Array();
      m_out << ToJSON(list ? static_cast<CFTypeRef>(list) : empty.get()) << "\n";
      return kDone;
    }
    // Only these three flags have words; any other bits of a mount's flags are not shown, and a
    // mount with none of them prints "-".
    static const struct {
      int flag;
      const char* word;
    } words[] = {{bsd::MNT_RDONLY, "rdonly"}, {bsd::MNT_NOSUID, "nosuid"}, {bsd::MNT_NODEV, "nodev"}};
    std::vector<std::vector<std::string>> rows;
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      auto m = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      int64_t flags = cf::GetInt(m, key::kFlags).value_or(0);
      std::string text;
      for (const auto& w : words)
        if (flags & w.flag) text += (text.empty() ? "" : ",") + std::string(w.word);
      rows.push_back({cf::GetString(m, key::kMountPoint).value_or(""), cf::GetString(m, key::kDevice).value_or(""),
                      cf::GetString(m, key::kFSType).value_or(""), text.empty() ? "-" : text,
                      std::to_string(cf::GetInt(m, key::kPid).value_or(0))});
    }
    // Table widens a column when a cell outgrows its usual width, so long mount points keep the
    // columns apart.
    m_out << Table({{"MOUNT POINT", 30}, {"DEVICE", 16}, {"TYPE", 13}, {"FLAGS", 21}, {"PID", 0}}, rows);
    return kDone;
  }

  // The argument is sent as given; the host takes either a mount point or a BSD name.
  int Unmount() {
    if (!Positionals(1, 1)) return Usage("unmount takes a mount point or a BSD name");
    auto request = cf::Dict();
    cf::Set(request.get(), "volume", m_args.positional[1]);
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendDiskArb("unmount", request.get(), "unmount " + m_args.positional[1], reply)) return rc;
    return Done(reply.get(), "unmounted " + m_args.positional[1]);
  }

  int Remount() {
    if (!Positionals(1, 1)) return Usage("remount takes a BSD name");
    auto request = cf::Dict();
    cf::Set(request.get(), "disk", m_args.positional[1]);
    CFRef<CFDictionaryRef> reply;
    // The refusal reads "cannot mount DISK"; on success, the reply's mount point is printed.
    if (int rc = SendDiskArb("remount", request.get(), "mount " + m_args.positional[1], reply)) return rc;
    return Done(reply.get(), "mounted " + m_args.positional[1] + " at " + cf::GetString(reply.get(), "mountPoint").value_or(""));
  }

  int RenameVolume() {
    if (!Positionals(2, 2)) return Usage("rename-volume takes a BSD name and the new name");
    auto request = cf::Dict();
    cf::Set(request.get(), "disk", m_args.positional[1]);
    cf::Set(request.get(), "name", m_args.positional[2]);
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendDiskArb("rename-volume", request.get(), "rename " + m_args.positional[1], reply)) return rc;
    return Done(reply.get(), "renamed " + m_args.positional[1] + " to \"" + m_args.positional[2] + "\"");
  }

  // Text form: empty fields print "-", and a volume name is quoted so that spaces in it stay
  // visible.
  int Disks() {
    if (!Positionals(0, 0)) return Usage("disks takes no arguments");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("disks", reply)) return rc;
    CFArrayRef list = cf::GetArray(reply.get(), "disks");
    if (m_json) {
      m_out << ToJSON(list) << "\n";
      return kDone;
    }
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    std::vector<std::vector<std::string>> rows;
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      auto d = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      std::string name = cf::GetString(d, "volumeName").value_or("");
      rows.push_back({cf::GetString(d, "disk").value_or("?"), dash(cf::GetString(d, "mountPoint").value_or("")),
                      dash(cf::GetString(d, "fileSystem").value_or("")), name.empty() ? "-" : "\"" + name + "\"",
                      dash(cf::GetString(d, "claimedBy").value_or(""))});
    }
    m_out << Table({{"DISK", 10}, {"MOUNTED AT", 24}, {"FILE SYSTEM", 14}, {"VOLUME NAME", 24}, {"CLAIMED BY", 0}}, rows);
    return kDone;
  }

  // ---- a changer volume, as the kernel's changer file system serves it: the volume of
  // --volume PATH, or the only one mounted.

  // Sends the host's `command`; 0 with the reply, or the exit status. A refusal shows its entry
  // names printable, with the protocol steps taken before it.
  int SendVolume(const std::string& command, CFMutableDictionaryRef request, CFRef<CFDictionaryRef>& o_reply) {
    cf::Set(request, "op", "control");
    cf::Set(request, "command", command);
    if (m_args.Has("--volume")) cf::Set(request, "volume", m_args.Get("--volume"));
    o_reply = platform::hostlink::Call(request);
    if (!o_reply) return NoHost();
    if (platform::hostlink::ReplyStatus(o_reply.get(), -1) == 0) return kDone;
    std::string text = Printable(cf::GetString(o_reply.get(), "error").value_or("the host refused the request"));
    for (const std::string& step : Strings(cf::GetArray(o_reply.get(), "steps"))) text += "\n  " + Printable(step);
    return Fail(text);
  }
  // `command ENTRY [NEWNAME]` as "volume-<command>": sends the entry (and the new name as "name");
  // 0 with the reply, or the exit status.
  int SendEntry(const std::string& command, CFRef<CFDictionaryRef>& o_reply) {
    bool renames = command == "mv";
    size_t count = renames ? 2 : 1;
    if (!Positionals(count, count))
      return Usage(command + " takes an entry of the volume" + (renames ? " and its new name" : ""));
    auto request = cf::Dict();
    // names[1] is filled and sent only for mv.
    std::string names[2];
    for (size_t i = 0; i < count; ++i)
      if (!FromPrintable(m_args.positional[i + 1], names[i]))
        return Usage("\"" + m_args.positional[i + 1] +
                     "\" is not a name: write a backslash \\\\ and the byte 0x01 \\x01");
    cf::Set(request.get(), "entry", names[0]);
    if (renames) cf::Set(request.get(), "name", names[1]);
    return SendVolume("volume-" + command, request.get(), o_reply);
  }
  // `command CNID` as "volume-<command>": 0 with the reply, or the exit status.
  int SendCNID(const std::string& command, CFRef<CFDictionaryRef>& o_reply) {
    auto cnid = Positionals(1, 1) ? ParseInteger(m_args.positional[1]) : std::nullopt;
    if (!cnid || *cnid < 1 || *cnid > UINT32_MAX)
      return Usage(command + " takes a CNID, a number from 1 to 4294967295");
    auto request = cf::Dict();
    cf::Set(request.get(), "cnid", *cnid);
    return SendVolume("volume-" + command, request.get(), o_reply);
  }
  // Argument `i`, a name SendEntry took, as `ls` shows it.
  std::string Shown(size_t i) const {
    std::string name;
    return FromPrintable(m_args.positional[i], name) ? Printable(name) : m_args.positional[i];
  }
  // A missing array gives an empty list, and an item that is not a string becomes "".
  static std::vector<std::string> Strings(CFArrayRef array) {
    std::vector<std::string> out;
    for (CFIndex i = 0; array && i < CFArrayGetCount(array); ++i)
      out.push_back(cf::ToString(CFArrayGetValueAtIndex(array, i)).value_or(""));
    return out;
  }

  // Text form: mount point, GUID, quoted name and source, each passed through Printable so control
  // bytes stay visible.
  int Volumes() {
    if (!Positionals(0, 0)) return Usage("volumes takes no arguments");
    auto request = cf::Dict();
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendVolume("volumes", request.get(), reply)) return rc;
    CFArrayRef list = cf::GetArray(reply.get(), "volumes");
    if (m_json) {
      m_out << ToJSON(list) << "\n";
      return kDone;
    }
    m_out << Pad("MOUNT POINT", 24) << Pad("GUID", 18) << Pad("NAME", 20) << "SOURCE\n";
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      auto v = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      m_out << Pad(Printable(cf::GetString(v, "mountPoint").value_or("")), 24)
            << Pad(cf::GetString(v, "guid").value_or(""), 18)
            << Pad("\"" + Printable(cf::GetString(v, "name").value_or("")) + "\"", 20)
            << Printable(cf::GetString(v, "source").value_or("")) << "\n";
    }
    return kDone;
  }

  // Text form: the volume, then one row per entry with its hold count, the partition mount or "-",
  // and the entry's printable name.
  int List() {
    if (!Positionals(0, 0)) return Usage("ls takes no arguments");
    auto request = cf::Dict();
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendVolume("volume-ls", request.get(), reply)) return rc;
    if (m_json) {
      PrintJSON(reply.get());
      return kDone;
    }
    m_out << "volume " << Printable(cf::GetString(reply.get(), "volume").value_or("")) << "\n"
          << "HOLDS  MOUNTED AT              ENTRY\n";
    CFArrayRef list = cf::GetArray(reply.get(), "entries");
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      std::string mount = cf::GetString(e, "partitionMount").value_or("");
      m_out << PadLeft(std::to_string(cf::GetInt(e, "holds").value_or(0)), 5) << "  "
            << Pad(mount.empty() ? "-" : Printable(mount), 24) << Printable(cf::GetString(e, "entry").value_or(""))
            << "\n";
    }
    return kDone;
  }

  // Each exchange of the protocol, then the cookie; an entry open already needs none.
  int Open() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendEntry("open", reply)) return rc;
    if (m_json) {
      PrintJSON(reply.get());
      return kDone;
    }
    // An empty list of steps means the host exchanged nothing, which is how an entry already open
    // is told apart.
    std::vector<std::string> steps = Strings(cf::GetArray(reply.get(), "steps"));
    for (const std::string& step : steps) m_out << Printable(step) << "\n";
    std::string mount = Printable(cf::GetString(reply.get(), "partitionMount").value_or(""));
    if (steps.empty())
      m_out << Shown(1) << " is open at " << mount << " already\n";
    else
      m_out << "opened " << Shown(1) << " at " << mount << " (cookie "
            << cf::GetInt(reply.get(), "cookie").value_or(0) << ")\n";
    return kDone;
  }

  // The host reports "sent" false when the use was reported too recently to report again; the
  // command still succeeds.
  int Use() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendEntry("use", reply)) return rc;
    return Done(reply.get(), cf::GetBool(reply.get(), "sent").value_or(false)
                                 ? "reported the use of " + Shown(1)
                                 : "the use of " + Shown(1) + " was reported a moment ago: not again so soon");
  }

  int Hold() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendEntry("hold", reply)) return rc;
    return Done(reply.get(), "holding " + Shown(1));
  }

  int Release() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendEntry("release", reply)) return rc;
    return Done(reply.get(), "released " + Shown(1));
  }

  // The answer defaults to "is not" when the reply lacks inDrive.
  int InDrive() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendEntry("in-drive", reply)) return rc;
    bool inDrive = cf::GetBool(reply.get(), "inDrive").value_or(false);
    return Done(reply.get(), Shown(1) + (inDrive ? " is" : " is not") + " in a drive");
  }

  int Move() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendEntry("mv", reply)) return rc;
    return Done(reply.get(), "renamed " + Shown(1) + " to " + Shown(2));
  }

  // The CNID is echoed as typed, so "0x10" prints as given and not as 16.
  int Delete() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendCNID("rm", reply)) return rc;
    return Done(reply.get(), "deleted CNID " + m_args.positional[1]);
  }

  // Prints the entry's path with control bytes escaped, as ls shows names.
  int Path() {
    CFRef<CFDictionaryRef> reply;
    if (int rc = SendCNID("path", reply)) return rc;
    return Done(reply.get(), Printable(cf::GetString(reply.get(), platform::hostproto::key::kPath).value_or("")));
  }

  // The level is masked with & 3, so any value indexes the four words: a level of 5 shows as
  // "note". The time prints rounded to whole seconds, and an alert with no icon URL shows "icon
  // none".
  int Alerts() {
    if (!Positionals(0, 0)) return Usage("alerts takes no arguments");
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("alerts", reply)) return rc;
    CFArrayRef list = cf::GetArray(reply.get(), "alerts");
    if (m_json) {
      m_out << ToJSON(list) << "\n";
      return kDone;
    }
    static const char* levels[] = {"stop", "note", "caution", "plain"};
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      auto a = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      char time[32];
      std::snprintf(time, sizeof time, "%.0f", cf::GetReal(a, "time").value_or(0));
      int64_t level = cf::GetInt(a, "level").value_or(0) & 3;
      m_out << time << " [" << cf::GetInt(a, "pid").value_or(0) << "] " << levels[level] << ": "
            << cf::GetString(a, "header").value_or("") << ": " << cf::GetString(a, "message").value_or("") << " ("
            << cf::GetString(a, "defaultButton").value_or("") << "; icon "
            << (cf::GetString(a, "iconURL").value_or("").empty() ? "none" : cf::GetString(a, "iconURL").value_or(""))
            << ")\n";
    }
    return kDone;
  }

  // Reads <root>/var/log/system.log directly, so no host is needed. By default it prints the last
  // 20 lines; -n 0 prints none of the existing lines.
  int Log() {
    if (!Positionals(0, 0)) return Usage("log takes no arguments");
    int64_t lines = 20;
    if (m_args.Has("-n")) {
      auto n = ParseInteger(m_args.Get("-n"));
      if (!n || *n < 0) return Usage("-n takes a number of lines");
      lines = *n;
    }
    std::string path = m_root + "/var/log/system.log";
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(path + ": cannot be read");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    // From 50 lines with -n 20, printing starts at index 30; when there are fewer lines than asked
    // for, it starts at 0.
    size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
    for (size_t i = from; i < all.size(); ++i) m_out << all[i] << "\n";
    m_out.flush();
    // With -f this function never returns: it keeps printing lines as they are appended until the
    // process is stopped.
    if (!m_args.Has("-f")) return kDone;
    // getline stopped at end of file and set eof; clearing it lets the next reads pick up lines
    // written after that.
    in.clear();
    for (;;) {
      std::string line;
      if (std::getline(in, line)) {
        m_out << line << "\n";
        m_out.flush();
        continue;
      }
      // Checks again every 100 ms (usleep takes microseconds) for new lines.
      in.clear();
      ::usleep(100000);
    }
  }

  // With neither option, the request is empty and the host just reports its clock. The bounds come
  // from platform::clock, and the usage messages repeat them for the user.
  int Clock() {
    if (!Positionals(0, 0)) return Usage("clock takes no arguments");
    auto request = cf::Dict();
    if (m_args.Has("--rate")) {
      auto r = ParseReal(m_args.Get("--rate"));
      if (!r || *r < platform::clock::kMinRate || *r > platform::clock::kMaxRate)
        return Usage("--rate takes a number from 0.001 to 1000000");
      cf::Set(request.get(), "rate", cf::Double(*r).get());
    }
    if (m_args.Has("--advance")) {
      auto a = ParseReal(m_args.Get("--advance"));
      if (!a || *a < 0 || *a > platform::clock::kMaxSimSeconds)
        return Usage("--advance takes a number of seconds up to 1000000000000");
      cf::Set(request.get(), "advance", cf::Double(*a).get());
    }
    CFRef<CFDictionaryRef> reply;
    if (int rc = Send("clock", request.get(), reply)) return rc;
    char text[96];
    std::snprintf(text, sizeof text, "now %.3f rate %g", cf::GetReal(reply.get(), "now").value_or(0),
                  cf::GetReal(reply.get(), "rate").value_or(1));
    return Done(reply.get(), text);
  }

  // Lists the knob table built into this program, so no host is needed. The type and scope words
  // are indexed by each enum's integer value. In text a choice knob shows its choices in place of
  // its type; JSON still says "choice".
  int Knobs() {
    if (!Positionals(0, 0)) return Usage("knobs takes no arguments");
    static const char* types[] = {"boolean", "seconds", "names", "choice"};
    static const char* scopes[] = {"host", "changer", "changer or slot"};
    auto array = cf::Array();
    for (const KnobInfo& k : AllKnobs()) {
      if (m_json) {
        auto d = cf::Dict();
        cf::Set(d.get(), "name", k.name);
        cf::Set(d.get(), "type", types[static_cast<int>(k.type)]);
        cf::Set(d.get(), "scope", scopes[static_cast<int>(k.scope)]);
        cf::Set(d.get(), "help", k.help);
        cf::Append(array.get(), d.get());
      } else {
        std::string type = k.type == KnobType::choice ? k.choices : types[static_cast<int>(k.type)];
        m_out << Pad(k.name, 28) << Pad(type, 20) << Pad(scopes[static_cast<int>(k.scope)], 17) << k.help << "\n";
      }
    }
    if (m_json) m_out << ToJSON(array.get()) << "\n";
    return kDone;
  }

  // Where results go; only Usage and the error functions write to m_err.
  std::ostream& m_out;
  std::ostream& m_err;
  // Set by ParseArgs in Run and read by every command.
  Args m_args;
  // True with --json; every printer checks it before choosing text or JSON.
  bool m_json = false;
  // The absolute, normalised root without trailing slashes; the root for KeepAtStart and Log and
  // the one named in NoHost's message.
  std::string m_root;
};

}  // namespace

// A fresh Ctl for each call, so no parsed options carry over from one call to the next.
int RunCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return Ctl(out, err).Run(args);
}

}  // namespace simhost
