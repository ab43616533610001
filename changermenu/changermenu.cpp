// changermenu: the contextual menu of a file manager for the changer commands. It loads a menu
// plug-in through its bundle's factory registration, hands it the clicked items, and prints the
// items it offers or runs one of them:
//   changermenu [--json] [--root DIR] [--plugin BUNDLE] [--run TITLE|INDEX] PATH...
// PATHs are paths of this machine inside a system root (a file manager passes them so); the root
// is SHELVONX_SYSROOT, --root, or else the first folder above the first PATH that holds a running
// host's socket. BUNDLE is a Mac path in the root. What the plug-in logs is also copied to stderr.
// Exit statuses: 0 done, 1 the plug-in cannot be loaded, does not offer that item or logged a
// failure while running it (the daemon not running, say), 2 usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ContextualMenu.h"
#include "platform/Log.h"
#include "platform/SysRoot.h"

namespace {

const char* const k_defaultPlugIn = "/Library/Contextual Menu Items/TavrinChangerCM.plugin";

void Usage() {
  std::fprintf(stderr,
               "usage: changermenu [--json] [--root DIR] [--plugin BUNDLE] [--run TITLE|INDEX] PATH...\n"
               "  lists the changer commands offered for the items at PATH, or runs one by its title or\n"
               "  its number in the list (from 1)\n");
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

std::string JSONString(const std::string& i_text) {
  std::string out = "\"";
  for (unsigned char c : i_text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsDividingLine(const platform::cmm::MenuItem& i_item) { return (i_item.attributes & kMenuItemAttrDisabled) != 0; }

void PrintItems(const std::vector<platform::cmm::MenuItem>& i_items, bool i_json) {
  if (i_json) {
    std::printf("{\"items\":[");
    for (size_t i = 0; i < i_items.size(); ++i)
      std::printf("%s{\"index\":%zu,\"id\":%d,\"title\":%s,\"enabled\":%s}", i ? "," : "", i + 1,
                  static_cast<int>(i_items[i].commandID), JSONString(i_items[i].text).c_str(),
                  IsDividingLine(i_items[i]) ? "false" : "true");
    std::printf("]}\n");
    return;
  }
  for (size_t i = 0; i < i_items.size(); ++i)
    std::printf("%zu\t%s%s\n", i + 1, i_items[i].text.c_str(), IsDividingLine(i_items[i]) ? "\t(disabled)" : "");
}

// The item chosen by its title or its number; null when the plug-in does not offer it enabled.
const platform::cmm::MenuItem* Choose(const std::vector<platform::cmm::MenuItem>& i_items, const std::string& i_choice) {
  char* end = nullptr;
  unsigned long index = std::strtoul(i_choice.c_str(), &end, 10);
  bool isNumber = !i_choice.empty() && *end == '\0' && i_choice.find_first_not_of("0123456789") == std::string::npos;
  for (size_t i = 0; i < i_items.size(); ++i) {
    bool chosen = isNumber ? index == i + 1 : i_items[i].text == i_choice;
    if (chosen) return IsDividingLine(i_items[i]) ? nullptr : &i_items[i];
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
  bool json = false;
  std::string root, plugIn = k_defaultPlugIn, choice;
  bool run = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& o_value) {
      if (i + 1 >= argc) return false;
      o_value = argv[++i];
      return true;
    };
    if (arg == "--json") {
      json = true;
    } else if (arg == "--root") {
      if (!value(root)) return Usage(), 2;
    } else if (arg == "--plugin") {
      if (!value(plugIn)) return Usage(), 2;
    } else if (arg == "--run") {
      if (!value(choice)) return Usage(), 2;
      run = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) paths.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "changermenu: unknown option %s\n", arg.c_str());
      Usage();
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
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
  log.Clear();
  // The plug-in reports nothing back: what it could not do, it logs.
  (void)menu->Select(paths, chosen->commandID);
  menu->Cleanup();
  bool logged = !log.Lines().empty();
  CopyLogToStderr(log);
  if (json)
    std::printf("{\"ran\":{\"id\":%d,\"title\":%s},\"logged\":%s}\n", static_cast<int>(chosen->commandID),
                JSONString(chosen->text).c_str(), logged ? "true" : "false");
  return logged ? 1 : 0;
}
