/*
 * Reads back the programs' JSON leniently: bad text, or a value of the wrong type, becomes null,
 * "" or NaN rather than an exception.
 */
#include "Json.h"

#include <gtest/gtest.h>

#include <limits>

namespace scenario {

Json ParseJson(const std::string& i_text) {
  // The false third argument makes parse return a discarded value on bad text instead of throwing.
  Json json = Json::parse(i_text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << "not JSON: " << i_text;
  return json.is_discarded() ? Json() : json;
}

std::string Str(const Json& i_value) { return i_value.is_string() ? i_value.get<std::string>() : ""; }

double Num(const Json& i_value) {
  return i_value.is_number() ? i_value.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace scenario
