// For programs that take no arguments and ignore any given: -h/--help and --version are still
// answered (on standard output, status 0) before the program does anything.
#pragma once
#include <CLI/CLI.hpp>

#include <string>

#include "platform/ProgramInfo.h"

namespace platform {

// True when the program must end now with *o_status: help or version was asked for.
[[nodiscard]] inline bool AnswerNoArgumentsCommandLine(int argc, char** argv, const char* program,
                                                       const std::string& description, int* o_status) {
  CLI::App app(description, program);
  app.allow_extras();  // every other argument is ignored, as it always was
  app.set_version_flag("--version", std::string(program) + " " + kSystemVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    *o_status = app.exit(e);
    return true;
  } catch (const CLI::CallForVersion& e) {
    *o_status = app.exit(e);
    return true;
  } catch (const CLI::ParseError&) {
    // A malformed word is ignored like any other.
  }
  return false;
}

}  // namespace platform
