/*
 * Answers -h, --help and --version on a command line by printing usage text or the program name
 * with kSystemVersion to stdout, and tells the caller whether it did so.
 */
#include "platform/ProgramInfo.h"

#include <cstdio>
#include <cstring>

namespace platform {

Asked HelpOrVersionAsked(int argc, char* const argv[]) {
  // Scans from argv[1] and stops at "--" or a null entry; the first match wins, so "prog --version
  // -h" asks for the version.
  for (int i = 1; i < argc && argv[i] != nullptr && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return Asked::help;
    if (std::strcmp(argv[i], "--version") == 0) return Asked::version;
  }
  return Asked::nothing;
}

void PrintVersion(const char* program) {
  std::printf("%s %s\n", program, kSystemVersion);
  std::fflush(stdout);
}

bool AnswerHelpOrVersion(int argc, char* const argv[], const char* program, const std::string& usage) {
  switch (HelpOrVersionAsked(argc, argv)) {
    case Asked::help:
      std::fputs(usage.c_str(), stdout);
      std::fflush(stdout);
      return true;
    case Asked::version:
      PrintVersion(program);
      return true;
    case Asked::nothing: break;
  }
  return false;
}

}  // namespace platform
