// kextload EXTENSION ...: loads kernel extensions (the changer file systems' types appear in the
// kernel's type table). Exit status 0, 64 for a usage error, 71 when one did not load.
#include <cstdio>
#include <string>

#include "ProgramSupport.h"

int main(int argc, char** argv) {
  using namespace simhost::programs;
  int first = 1;
  if (first < argc && std::string(argv[first]) == "-v") ++first;
  if (first >= argc || argv[first][0] == '-') {
    std::fprintf(stderr, "usage: kextload [-v] extension ...\n");
    return 64;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    std::string path = MacPathOf(argv[i]);
    std::string error;
    if (!LoadExtension(path, error)) {
      std::fprintf(stderr, "kextload: cannot load %s: %s\n", path.c_str(), error.c_str());
      status = 71;
      continue;
    }
    std::printf("kextload: %s loaded successfully\n", path.c_str());
  }
  return status;
}
