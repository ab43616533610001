// The command-line programs' one way of reading a CLI11 parse: an error says what the user needs.
#pragma once
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace platform::cli {

// Parses io_words (CLI11's order, last word first; CLI11 takes those it parses) into io_app.
// False with o_error set on a bad command line: for an option given without its value, CLI11's
// "--name: 1 required TEXT missing" becomes "--name needs a value".
inline bool Parse(CLI::App& io_app, std::vector<std::string>& io_words, std::string* o_error) {
  try {
    io_app.parse(io_words);
    return true;
  } catch (const CLI::ArgumentMismatch& e) {
    std::string what = e.what();
    *o_error = what.substr(0, what.find(':')) + " needs a value";
  } catch (const CLI::ParseError& e) {
    *o_error = e.what();
  }
  return false;
}

}  // namespace platform::cli
