// Laying out a system root and installing the built programs at their Mac places.
#pragma once
#include <string>
#include <vector>

namespace simhost {

struct InstallItem {
  const char* stageName;        // file in the stage directory
  const char* macPath;          // where it goes in the root
  const char* infoPlistSource;  // bundle Info.plist, relative to the source tree ("" for none)
  const char* resourcesSource;  // directory copied into the bundle's Resources ("" for none)
};

// Every program of the system with its place; those not built yet are skipped.
const std::vector<InstallItem>& InstallTable();
// The bundles of the Linux file systems a real changer's discs carry (ext2/3/4, erofs, squashfs),
// which the host for real changers adds to the root it serves.
const std::vector<InstallItem>& LinuxFileSystemBundles();

// Mac path of the daemon, which `simhostd run` starts as the boot process would.
inline constexpr const char* kDaemonPath = "/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/MacOS/Discwarden";

// Where `add-changer --at-start` keeps descriptions that `simhostd run` plugs in at every start.
inline constexpr const char* kAtStartDir = "/var/db/simhost/changers";
// What each changer holds (its slots' discs, their labels and tags) as the host last left it.
inline constexpr const char* kStateDir = "/var/db/simhost/state";

// Creates the root's tree (existing files are kept), "SystemVersion.plist" with
// `productVersion`, "etc/group", and copies every built program of the table
// from `stageDir`. o_installed lists "NAME -> MAC PATH" for each program installed.
// Copies `items` from `stageDir` (and their bundles' Info.plists from `sourceDir`) into `root`,
// as InitRoot does with the table.
[[nodiscard]] bool InstallItems(const std::string& root, const std::string& stageDir, const std::string& sourceDir,
                                const std::vector<InstallItem>& items, std::vector<std::string>& o_installed,
                                std::string& o_error);

[[nodiscard]] bool InitRoot(const std::string& root, const std::string& stageDir, const std::string& sourceDir,
              const std::string& productVersion, std::vector<std::string>& o_installed, std::string& o_error);

}  // namespace simhost
