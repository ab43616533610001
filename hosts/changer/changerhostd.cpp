// changerhostd: the host for real SCSI medium changers, serving the same host protocol as
// simhostd to the same programs.
//   changerhostd run ROOT [--config FILE] [--rate N]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "Discovery.h"
#include "EmulatedDrives.h"
#include "Emulator.h"
#include "HostMain.h"
#include "Install.h"
#include "RealDrives.h"
#include "ScsiChanger.h"
#include "SgTransport.h"
#include "platform/Clock.h"
#include "platform/ProgramInfo.h"

namespace fs = std::filesystem;

namespace {

// The program name prefixes every error written to stderr and is passed to the version printer and
// to RunHost.
const char* const kProgram = "changerhostd";
const char* const kDefaultConfig = "/etc/shelvonx/changerhost.conf";

// Printed to stdout for -h or --help with exit status 0, and to stderr by Usage for bad arguments.
const char* const kUsageText =
    "usage: changerhostd run ROOT [--config FILE] [--rate N]\n"
    "         serve ROOT (laid out by `simhostd init`) with the changers of FILE\n"
    "         (default /etc/shelvonx/changerhost.conf; when it does not exist, the changers found\n"
    "         in sysfs), its clock N times real time; Ctrl-C stops it\n"
    "       changerhostd -h | --help | --version\n"
    "exit status: 0 done, 1 failed (the reason on stderr), 64 bad arguments\n";

// Every argument error that is not about --rate ends here: the usage text on stderr and exit
// status 64, as the text itself states.
int Usage() {
  std::cerr << kUsageText;
  return 64;
}

// What the changers need beyond the host: it outlives the host, which owns the changers.
struct Hardware {
  // AttachEmulated sets only the emulator members; AttachReal fills only the transports and
  // drives. Each object stays here so the changers that point at it can rely on it outliving them.
  std::unique_ptr<scsi::Emulator> emulator;
  std::unique_ptr<changerhost::EmulatedDrives> emulatedDrives;
  std::vector<std::unique_ptr<scsi::Transport>> transports;
  std::vector<std::unique_ptr<changerhost::RealDrives>> drives;
};

// Any image that fails to register aborts the start before the changer is opened. On success the
// host's log names the slot, drive and mail-slot counts.
bool AttachEmulated(simhost::Host& host, const changerhost::Emulation& emulation, Hardware& hardware) {
  scsi::EmulatorOptions options;
  options.slots = emulation.slots;
  options.drives = emulation.drives;
  options.importExports = emulation.importExports;
  hardware.emulator = std::make_unique<scsi::Emulator>(options);
  hardware.emulatedDrives = std::make_unique<changerhost::EmulatedDrives>(
      *hardware.emulator, emulation.drives, [&host](const std::string& line) { host.Log(line); });
  std::string error;
  for (const changerhost::EmulatedDisc& disc : emulation.discs) {
    if (!hardware.emulatedDrives->AddImage(disc.tag, disc.image, disc.writable, error)) {
      std::cerr << kProgram << ": " << error << "\n";
      return false;
    }
    // Configuration slots are numbered from 1 and the emulator's from 0, so "image 1 ..." puts the
    // disc in emulator slot 0.
    hardware.emulator->PutDisc(disc.slot - 1, disc.tag);
  }
  // The emulator is both the transport and, through the emulated drives, the DriveAccess. A
  // failure from either Open or AttachChanger leaves its reason in `error`.
  auto changer = changerhost::ScsiChanger::Open(host, *hardware.emulator, error, {}, hardware.emulatedDrives.get());
  if (!changer || !host.AttachChanger(std::move(changer), error)) {
    std::cerr << kProgram << ": the emulated changer: " << error << "\n";
    return false;
  }
  host.Log("an emulated changer of " + std::to_string(emulation.slots) + " slots and " +
           std::to_string(emulation.drives) + " drives" +
           (emulation.importExports > 0
                ? ", with " + std::to_string(emulation.importExports) + " import/export elements"
                : std::string()));
  return true;
}

// Only the one changer the configuration names is used; with none named, every changer sysfs lists
// is used. Drives always come from sysfs. One failing changer is reported and skipped, and the
// start succeeds if at least one changer is attached.
bool AttachReal(simhost::Host& host, const changerhost::HostConfig& config, Hardware& hardware) {
  auto log = [&host](const std::string& line) { host.Log(line); };
  std::vector<std::string> skipped;
  std::vector<std::string> devices;
  if (!config.changer.empty()) {
    devices.push_back(config.changer);
  } else {
    for (const changerhost::FoundDevice& found : changerhost::FindChangers("/sys", skipped)) devices.push_back(found.device);
  }
  std::vector<changerhost::FoundDevice> drives = changerhost::FindDrives("/sys", skipped);
  // Skipped sysfs entries are logged even when the configuration names the changer, because the
  // drive search adds to the same list.
  for (const std::string& line : skipped) host.Log("sysfs: " + line);
  if (devices.empty()) {
    std::cerr << kProgram << ": no medium changer found in sysfs or named in the configuration file\n";
    return false;
  }
  int attached = 0;
  for (const std::string& device : devices) {
    std::string error;
    std::unique_ptr<scsi::SgTransport> transport = scsi::SgTransport::Open(device, error);
    if (!transport) {
      std::cerr << kProgram << ": " << error << "\n";
      continue;
    }
    auto changer = changerhost::ScsiChanger::Open(host, *transport, error);
    if (!changer) {
      std::cerr << kProgram << ": " << device << ": " << error << "\n";
      continue;
    }
    // The configuration file's drives are the first changer's.
    auto map = changerhost::MapDrives(changer->DriveIdentifiers(), drives,
                                      attached == 0 ? config.drives : std::map<int, std::string>{}, log);
    // The drives are kept in `hardware` and given to the changer before AttachChanger, as
    // UseDrives requires. The transport is moved there too, so both outlive the changer.
    hardware.drives.push_back(std::make_unique<changerhost::RealDrives>(map, log));
    changer->UseDrives(hardware.drives.back().get());
    hardware.transports.push_back(std::move(transport));
    if (!host.AttachChanger(std::move(changer), error)) {
      std::cerr << kProgram << ": " << device << ": " << error << "\n";
      continue;
    }
    ++attached;
  }
  return attached > 0;
}

}  // namespace

// -h, --help and --version are honoured anywhere in the arguments, before "run" is checked. For
// example, "changerhostd run /srv --help" prints the help text.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsageText;
      return 0;
    }
    if (arg == "--version") {
      platform::PrintVersion(kProgram);
      return 0;
    }
  }
  if (argc < 3 || std::string(argv[1]) != "run") return Usage();
  std::error_code ec;
  std::string root = fs::absolute(argv[2], ec).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string configPath = kDefaultConfig;
  bool configNamed = false;
  double rate = 1;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given without a value, such as a final "--config", fails the `i + 1 < argc` test
    // and falls through to Usage.
    if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
      configNamed = true;
    } else if (arg == "--rate" && i + 1 < argc) {
      char* end = nullptr;
      rate = std::strtod(argv[++i], &end);
      // `end` must reach the terminating NUL, so "2x" is refused. The negated range test also
      // refuses NaN, because every comparison with NaN is false.
      if (!end || *end || !(rate >= platform::clock::kMinRate && rate <= platform::clock::kMaxRate)) {
        std::cerr << kProgram << ": --rate takes a number from 0.001 to 1000000\n";
        return 64;
      }
    } else {
      return Usage();
    }
  }
  changerhost::HostConfig config;
  std::error_code exists;
  // A named file must load. The default file is read only if something exists at its path;
  // symlink_status makes even a dangling link count, and LoadConfig then refuses it.
  if (configNamed || fs::symlink_status(configPath, exists).type() != fs::file_type::not_found) {
    std::string error;
    if (!changerhost::LoadConfig(configPath, config, error)) {
      std::cerr << kProgram << ": " << error << "\n";
      return 1;
    }
  }
  Hardware hardware;
  return simhost::RunHost(kProgram, root, rate, [&](simhost::Host& host) {
    // Before the daemon starts: it reads the bundles once, at its start.
    simhost::Sources sources = simhost::FindSources();
    std::vector<std::string> installed;
    std::string error;
    if (!simhost::InstallItems(root, sources.stageDir, sources.dataDir, simhost::LinuxFileSystemBundles(), installed,
                               error)) {
      std::cerr << kProgram << ": " << error << "\n";
      return false;
    }
    changerhost::EnableBlockMounts(host);
    // An emulate line selects the emulated changer; otherwise the real changers are attached.
    return config.emulate ? AttachEmulated(host, *config.emulate, hardware) : AttachReal(host, config, hardware);
  }, changerhost::kBlockMountsAre);
}
