// simhostd: the simulated Mac behind one system root.
//   simhostd init ROOT [--version X.Y.Z]   lay out a root and install the built programs
//   simhostd run ROOT [--rate N]           serve it: registry, changers, clock; start the daemon
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ChangerDescription.h"
#include "Host.h"
#include "HostMain.h"
#include "Install.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ProgramInfo.h"
#include "platform/SysRoot.h"

namespace fs = std::filesystem;

namespace {

// Printed to stdout with exit 0 for -h or --help, and to stderr through Usage for bad arguments.
const char* const kUsageText =
    "usage: simhostd init ROOT [--version X.Y.Z]   lay out ROOT as a Mac OS X X.Y.Z system (default 10.3.9)\n"
    "       simhostd run ROOT [--rate N]          serve ROOT, its clock N times real time; Ctrl-C stops it\n"
    "       simhostd -h | --help | --version\n"
    "exit status: 0 done, 1 failed (the reason on stderr), 64 bad arguments\n";

// Returns 64 so each caller can return it directly as the exit status for bad arguments.
int Usage() {
  std::cerr << kUsageText;
  return 64;
}

int Init(const std::string& root, const std::vector<std::string>& options) {
  std::string version = "10.3.9";
  // Options are read in pairs: anything other than "--version" followed by a value gives status
  // 64, and a repeated "--version" keeps the last value.
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--version" && i + 1 < options.size()) {
      version = options[++i];
    } else {
      return Usage();
    }
  }
  std::vector<std::string> installed;
  std::string error;
  simhost::Sources sources = simhost::FindSources();
  // On success InitRoot fills `installed` with one line per item, and each is echoed after the
  // root line.
  if (!simhost::InitRoot(root, sources.stageDir, sources.dataDir, version, installed, error)) {
    std::cerr << "simhostd: " << error << "\n";
    return 1;
  }
  std::cout << "system root " << root << " (Mac OS X " << version << ")\n";
  for (const auto& line : installed) std::cout << "installed " << line << "\n";
  return 0;
}

int Run(const std::string& root, const std::vector<std::string>& options) {
  double rate = 1;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--rate" && i + 1 < options.size()) {
      char* end = nullptr;
      rate = std::strtod(options[++i].c_str(), &end);
      // A non-null `end` that points at the terminating NUL rejects trailing text such as "2x".
      // The negated range test also rejects NaN, because both comparisons are false for it.
      if (!end || *end || !(rate >= platform::clock::kMinRate && rate <= platform::clock::kMaxRate)) {
        std::cerr << "simhostd: --rate takes a number from 0.001 to 1000000\n";
        return 64;
      }
    } else {
      return Usage();
    }
  }
  // The callback attaches this root's start-time changers. It returns true even when a description
  // fails, so one bad file is reported and the rest still attach.
  return simhost::RunHost("simhostd", root, rate, [&root](simhost::Host& host) {
    // The changers attached at every start of this root.
    std::vector<fs::path> descriptions;
    std::error_code ec;
    // With the error_code overload, a missing directory yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(root + simhost::kAtStartDir, ec))
      if (entry.path().extension() == ".plist") descriptions.push_back(entry.path());
    // The paths are sorted because directory_iterator order is unspecified, so changers attach in
    // file-name order.
    std::sort(descriptions.begin(), descriptions.end());
    for (const auto& path : descriptions) {
      simhost::ChangerSpec spec;
      std::string error;
      // AddChanger runs only if loading succeeded, and whichever step fails leaves its reason in
      // `error`.
      if (!simhost::LoadChangerDescription(path.string(), spec, error) || !host.AddChanger(std::move(spec), error))
        std::cerr << "simhostd: " << error << "\n";
    }
    return true;
  });
}

}  // namespace

// "--version" counts as the program's own flag only as the first argument. A "-h" or "--help"
// anywhere wins over every command.
int main(int argc, char** argv) {
  // "init" takes --version with a value: the program's own version is asked for in place of a command.
  if (argc >= 2 && std::string(argv[1]) == "--version") {
    platform::PrintVersion("simhostd");
    return 0;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
      std::cout << kUsageText;
      return 0;
    }
  if (argc < 3) return Usage();
  std::string command = argv[1];
  std::error_code ec;
  // For example, "/a/b/." normalises to "/a/b/", and the loop below trims it to "/a/b"; a bare "/"
  // is kept.
  std::string root = fs::absolute(argv[2], ec).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Everything after ROOT is passed on as that command's options.
  std::vector<std::string> options(argv + 3, argv + argc);
  if (command == "init") return Init(root, options);
  if (command == "run") return Run(root, options);
  return Usage();
}
