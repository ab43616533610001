#include <gtest/gtest.h>
#include <syslog.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace {

namespace log = platform::log;

// A fixture's background lines stay out of what a test captures, only while the exclusion lives
// and only those that begin with its prefix.
TEST(LogCapture, AnExclusionLeavesOutTheLinesThatBeginWithItsPrefixWhileItLives) {
  log::Capture capture;
  std::optional<log::CaptureExclusion> exclusion(std::in_place, "noise: ");
  log::Write(LOG_NOTICE, "noise: a disc arrived");
  log::Write(LOG_NOTICE, "kept: noise: not at the start");
  log::Write(LOG_NOTICE, "noise:no space");
  exclusion.reset();
  log::Write(LOG_NOTICE, "noise: after the exclusion");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"kept: noise: not at the start", "noise:no space",
                                                       "noise: after the exclusion"}));
}

}  // namespace
