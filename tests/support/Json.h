// The JSON that the programs print with --json, read back by the tests. A missing member reads as
// null rather than ending the test, so that a wait can ask again until the value comes.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace scenario {

using Json = nlohmann::json;

// One JSON value and white space; null, and a failed expectation, for anything else.
Json ParseJson(const std::string& i_text);

// A string's text, "" for anything else.
std::string Str(const Json& i_value);
// A number's value, NaN for anything else.
double Num(const Json& i_value);

}  // namespace scenario
