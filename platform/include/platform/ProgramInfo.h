// What every program of the system answers the same way: -h/--help and --version, on standard
// output with status 0, before it does anything else.
#pragma once
#include <string>

namespace platform {

// The version every program of the system reports.
inline constexpr const char* kSystemVersion = "1.0.6";

enum class Asked { nothing, help, version };
// The first -h, --help or --version among the arguments before any "--".
[[nodiscard]] Asked HelpOrVersionAsked(int argc, char* const argv[]);
// "<program> <version>\n" on standard output.
void PrintVersion(const char* program);
// Answers HelpOrVersionAsked with `usage` or the version; true when it did.
[[nodiscard]] bool AnswerHelpOrVersion(int argc, char* const argv[], const char* program, const std::string& usage);

}  // namespace platform
