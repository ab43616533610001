// changermenu: the contextual menu of a file manager for the changer commands. It loads a menu
// plug-in through its bundle's factory registration, hands it the clicked items, and prints the
// items it offers or runs one of them:
//   changermenu [--json] [--root DIR] [--plugin BUNDLE] [--run TITLE|INDEX] PATH...
// PATHs are paths of this machine inside a system root (a file manager passes them so); the root
// is SHELVONX_SYSROOT, --root, or else the first folder above the first PATH that holds a running
// host's socket. BUNDLE is a Mac path in the root. What the plug-in logs is also copied to stderr.
// Items are numbered from 1, dividing lines not counted. "Unload Disc" waits until the discs
// have left the changer.
// Exit statuses: 0 done, 1 the plug-in cannot be loaded, does not offer that item, logged a
// failure while running it (the daemon not running, say) or a disc did not leave, 2 usage.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DiscwardenClient.h"
#include "platform/CommandLine.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "platform/ContextualMenu.h"
#include "platform/Log.h"
#include "platform/SysRoot.h"

namespace {

const char* const k_defaultPlugIn = "/Library/Contextual Menu Items/TavrinChangerCM.plugin";

constexpr const char* k_version = "1.0.6";

void Usage(FILE* i_fileP = stderr) {
  std::fprintf(i_fileP,
               "usage: changermenu [--json] [--root DIR] [--plugin BUNDLE] [--run TITLE|INDEX] PATH...\n"
               "       changermenu -h|--help | --version\n"
               "  lists the changer commands offered for the items at PATH, or runs one by its title or\n"
               "  its number in the list (from 1; dividing lines are not numbered). \"Unload Disc\" waits\n"
               "  until the discs have left the changer (up to 300 seconds of the system's clock).\n"
               "exit status: 0 done, 1 not offered or failed (the reason on standard error), 2 usage\n");
}

constexpr SInt32 k_unloadDiscCommand = 100;  // the plug-in's "Unload Disc"
constexpr UInt32 k_discItemKind = 2;
constexpr double k_unloadTimeout = 300;

struct ClickedDisc {
  std::string m_path;  // Mac path
  UInt64 m_changerGUID = 0;
  UInt16 m_storageElem = 0;
};

// The discs behind the clicked items, as the changer file system names them.
std::vector<ClickedDisc> ClickedDiscs(const std::vector<std::string>& i_macPaths) {
  std::vector<ClickedDisc> discs;
  for (const std::string& path : i_macPaths) {
    struct {
      UInt32 m_length;
      UInt32 m_kind;
      char m_deviceFileName[256];
    } info{};
    bsd::attrlist request{};
    request.bitmapcount = bsd::ATTR_BIT_MAP_COUNT;
    request.commonattr = bsd::ATTR_CMN_CHANGERITEM;
    if (bsd::getattrlist(path.c_str(), &request, &info, sizeof info, 0) != 0 || info.m_kind != k_discItemKind) continue;
    info.m_deviceFileName[sizeof info.m_deviceFileName - 1] = '\0';
    ClickedDisc disc;
    disc.m_path = path;
    UInt16 device = 0;
    if (GetDiscFromDeviceFileName(info.m_deviceFileName, &disc.m_changerGUID, &disc.m_storageElem, &device))
      discs.push_back(disc);
  }
  return discs;
}

// The plug-in only asks: waits until every disc has left the changer; false, said, when one has not.
bool WaitUntilUnloaded(const std::vector<ClickedDisc>& i_discs) {
  double deadline = platform::clock::Now() + k_unloadTimeout;
  for (const ClickedDisc& disc : i_discs) {
    for (bool holdsDisc = true;;) {
      if (!GetStorageElemHoldsDisc(disc.m_changerGUID, disc.m_storageElem, &holdsDisc)) {
        std::fprintf(stderr, "changermenu: cannot tell whether %s left the changer\n", disc.m_path.c_str());
        return false;
      }
      if (!holdsDisc) break;
      if (platform::clock::Now() >= deadline) {
        bool isMounted = false;
        if (GetDiscIsMounted(disc.m_changerGUID, disc.m_storageElem, &isMounted) && isMounted)
          std::fprintf(stderr, "changermenu: the disc of %s is in use: it stays in the changer\n", disc.m_path.c_str());
        else
          std::fprintf(stderr, "changermenu: the disc of %s has not left the changer after %.0f seconds of the system's clock\n",
                       disc.m_path.c_str(), k_unloadTimeout);
        return false;
      }
      bsd::sleep(1);
    }
  }
  return true;
}

std::string Absolute(const std::string& i_path) {
  if (!i_path.empty() && i_path[0] == '/') return platform::LexicallyNormalPath(i_path);
  std::vector<char> cwd(4096);
  if (!::getcwd(cwd.data(), cwd.size())) return "";
  return platform::LexicallyNormalPath(std::string(cwd.data()) + "/" + i_path);
}

// The nearest folder above the item that holds a host's socket. The item itself is not looked
// into: on a changer volume, looking inside a disc's entry would load the disc.
std::string FindRoot(const std::string& i_hostPath) {
  std::string dir = i_hostPath;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir == "/") return "";
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    std::string socket = (dir == "/" ? std::string() : dir) + "/var/run/simhost.sock";
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return dir;
  }
}

using Json = nlohmann::ordered_json;

void PrintJson(const Json& i_json) {
  std::printf("%s\n", i_json.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

bool IsDividingLine(const platform::cmm::MenuItem& i_item) { return (i_item.attributes & kMenuItemAttrDisabled) != 0; }

// Only items that can be run get a number; a dividing line is shown as it is, without one.
void PrintItems(const std::vector<platform::cmm::MenuItem>& i_items, bool i_json) {
  size_t number = 0;
  if (i_json) {
    Json items = Json::array();
    for (const platform::cmm::MenuItem& item : i_items) {
      Json entry;
      if (!IsDividingLine(item)) entry["index"] = ++number;
      entry["id"] = static_cast<int>(item.commandID);
      entry["title"] = item.text;
      entry["enabled"] = !IsDividingLine(item);
      items.push_back(entry);
    }
    PrintJson(Json{{"items", items}});
    return;
  }
  for (const platform::cmm::MenuItem& item : i_items) {
    if (IsDividingLine(item)) std::printf("%s\n", item.text.c_str());
    else std::printf("%zu\t%s\n", ++number, item.text.c_str());
  }
}

// The item chosen by its title or its number; null when the plug-in does not offer it enabled.
const platform::cmm::MenuItem* Choose(const std::vector<platform::cmm::MenuItem>& i_items, const std::string& i_choice) {
  char* end = nullptr;
  unsigned long index = std::strtoul(i_choice.c_str(), &end, 10);
  bool isNumber = !i_choice.empty() && *end == '\0' && i_choice.find_first_not_of("0123456789") == std::string::npos;
  size_t number = 0;
  for (const platform::cmm::MenuItem& item : i_items) {
    if (IsDividingLine(item)) continue;
    ++number;
    if (isNumber ? index == number : item.text == i_choice) return &item;
  }
  return nullptr;
}

void CopyLogToStderr(const platform::log::Capture& i_log) {
  for (const std::string& line : i_log.Lines()) {
    std::fputs("changermenu: ", stderr);
    std::fputs(line.c_str(), stderr);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Everything after "--" is a path, whatever it looks like.
  std::vector<std::string> words(argv + 1, argv + argc), paths;
  if (auto dashes = std::find(words.begin(), words.end(), "--"); dashes != words.end()) {
    paths.assign(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  std::reverse(words.begin(), words.end());  // as CLI11 takes a vector
  bool json = false, wantsHelp = false, wantsVersion = false;
  std::string root, plugIn = k_defaultPlugIn, choice;
  std::vector<std::string> givenPaths;
  CLI::App app("the changer commands of a file manager's contextual menu", "changermenu");
  app.set_help_flag();  // the usage text is this program's own
  app.allow_extras();
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--json", json);
  app.add_flag("-h,--help", wantsHelp);
  app.add_flag("--version", wantsVersion);
  app.add_option("--root", root);
  app.add_option("--plugin", plugIn);
  CLI::Option* runOption = app.add_option("--run", choice);
  app.add_option("paths", givenPaths);
  std::string parseError;
  (void)platform::cli::Parse(app, words, &parseError);
  if (wantsHelp) {
    Usage(stdout);
    return 0;
  }
  if (wantsVersion) {
    std::printf("changermenu %s\n", k_version);
    return 0;
  }
  if (!app.remaining().empty()) parseError = "unknown option " + app.remaining().front();
  if (!parseError.empty()) {
    std::fprintf(stderr, "changermenu: %s\n", parseError.c_str());
    Usage();
    return 2;
  }
  bool run = runOption->count() > 0;
  paths.insert(paths.begin(), givenPaths.begin(), givenPaths.end());
  if (paths.empty()) {
    Usage();
    return 2;
  }
  for (std::string& path : paths) {
    path = Absolute(path);
    if (path.empty()) {
      std::fprintf(stderr, "changermenu: cannot tell where the items are\n");
      return 2;
    }
  }
  if (root.empty()) {
    const char* fromEnvironment = std::getenv("SHELVONX_SYSROOT");
    root = fromEnvironment && *fromEnvironment ? fromEnvironment : FindRoot(paths.front());
  }
  if (root.empty()) {
    std::fprintf(stderr, "changermenu: %s is in no system root (set SHELVONX_SYSROOT or --root)\n", paths.front().c_str());
    return 2;
  }
  root = Absolute(root);
  ::setenv("SHELVONX_SYSROOT", root.c_str(), 1);
  platform::ResetSysRoot();
  // The items as the Mac names them.
  const std::string& prefix = platform::SysRootHostPrefix();
  for (std::string& path : paths) {
    if (!prefix.empty() && path != prefix && path.compare(0, prefix.size() + 1, prefix + "/") != 0) {
      std::fprintf(stderr, "changermenu: %s is not inside the system root %s\n", path.c_str(), root.c_str());
      return 2;
    }
    path = platform::HostToMac(path);
  }

  platform::log::Capture log;
  std::string error;
  std::unique_ptr<platform::cmm::PlugIn> menu = platform::cmm::PlugIn::Load(plugIn, error);
  if (!menu) {
    std::fprintf(stderr, "changermenu: %s\n", error.c_str());
    return 1;
  }
  std::vector<platform::cmm::MenuItem> items;
  OSStatus status = menu->Examine(paths, items);
  if (status != noErr) {
    CopyLogToStderr(log);
    std::fprintf(stderr, "changermenu: the plug-in could not examine the items (err = %ld)\n", static_cast<long>(status));
    return 1;
  }
  if (!run) {
    menu->Cleanup();
    CopyLogToStderr(log);
    PrintItems(items, json);
    return 0;
  }
  const platform::cmm::MenuItem* chosen = Choose(items, choice);
  if (chosen == nullptr) {
    menu->Cleanup();
    CopyLogToStderr(log);
    std::fprintf(stderr, "changermenu: \"%s\" is not offered for these items\n", choice.c_str());
    return 1;
  }
  std::vector<ClickedDisc> unloading;
  if (chosen->commandID == k_unloadDiscCommand) unloading = ClickedDiscs(paths);
  log.Clear();
  // The plug-in reports nothing back: what it could not do, it logs.
  (void)menu->Select(paths, chosen->commandID);
  menu->Cleanup();
  bool logged = !log.Lines().empty();
  CopyLogToStderr(log);
  // The daemon unloads on a thread of its own and answers before it has: only the slots tell.
  bool isDone = !logged && WaitUntilUnloaded(unloading);
  if (json)
    PrintJson(Json{{"ran", Json{{"id", static_cast<int>(chosen->commandID)}, {"title", chosen->text}}},
                   {"logged", logged},
                   {"done", isDone}});
  return isDone ? 0 : 1;
}
