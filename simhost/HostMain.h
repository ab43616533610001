// What a host program does once it serves a root, whatever plays its changers: the clock at its
// rate, the socket server, the changer volumes, the daemon started (and started again after an
// unexpected end), until SIGINT or SIGTERM; then everything is stopped and undone.
#pragma once
#include <functional>
#include <string>

#include "Host.h"

namespace simhost {

// Where a root's programs and the bundles' files are taken from. Built, the host programs sit in
// the build's stage beside the programs, and the bundle files are in the source tree. Installed
// (`cmake --install`), both lie in folders of their own, found from the program's place.
struct Sources {
  std::string stageDir;
  std::string dataDir;
};
Sources FindSources();

// Serves the system root `root` (laid out by `simhostd init`) as `program` (its messages on
// stdout and stderr start with it). `attach` attaches the changers once the server is up and what
// a killed run left is cleared; false (having said why) ends the run. The exit status: 0, or 1
// when the root cannot be served. `realMountsAre` says what the host's real disc mounts are.
int RunHost(const std::string& program, const std::string& root, double rate,
            const std::function<bool(Host&)>& attach,
            const std::string& realMountsAre = "bind mounts of their content");

}  // namespace simhost
