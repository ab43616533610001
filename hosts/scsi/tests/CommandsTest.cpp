/*
 * Checks that each command builder in Commands.h produces the command block, direction, transfer
 * length and time-out a fixed table expects, and then checks the data that SEND VOLUME TAG sends.
 */
#include <gtest/gtest.h>

#include "Commands.h"

namespace scsi {
namespace {

// Command blocks as the command sets' tables lay them out, and the time-out each gets.
TEST(CommandBlocks, LayoutsAndTimeOuts) {
  // Each case pairs a built Command with the fields it must hold. Inquiry(true, 83h, 1000h) splits
  // its length across bytes 3 and 4 as 10h, 00h. ReadElementStatus asked for 7FFFFFFFh expects
  // FFFFFFh both as transfer length and in allocation bytes 7 to 9.
  struct Case {
    Command command;
    std::vector<uint8_t> cdb;
    Direction direction;
    uint32_t length;
    double timeout;
  } cases[] = {
      {TestUnitReady(), {0x00, 0, 0, 0, 0, 0}, Direction::kNone, 0, 30},
      {RequestSense(252, true), {0x03, 0x01, 0, 0, 252, 0}, Direction::kFromDevice, 252, 30},
      {Inquiry(false, 0, 96), {0x12, 0, 0, 0, 96, 0}, Direction::kFromDevice, 96, 30},
      {Inquiry(true, 0x83, 0x1000), {0x12, 0x01, 0x83, 0x10, 0x00, 0}, Direction::kFromDevice, 0x1000, 30},
      {ModeSense6(0x1D, 255), {0x1A, 0x08, 0x1D, 0, 255, 0}, Direction::kFromDevice, 255, 30},
      {ModeSense10(0x1D, 0x400), {0x5A, 0x08, 0x1D, 0, 0, 0, 0, 0x04, 0x00, 0}, Direction::kFromDevice, 0x400, 30},
      {ReadElementStatus(ElementType::kDataTransfer, true, 0x01E0, 2, true, 0x12345),
       {0xB8, 0x14, 0x01, 0xE0, 0x00, 0x02, 0x01, 0x01, 0x23, 0x45, 0, 0},
       Direction::kFromDevice,
       0x12345,
       300},
      {ReadElementStatus(ElementType::kAll, false, 0, 0xFFFF, false, 0x7FFFFFFF),
       {0xB8, 0x00, 0, 0, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0, 0},
       Direction::kFromDevice,
       0xFFFFFF,
       300},
      {MoveMedium(0, 0x0402, 0x01E1), {0xA5, 0, 0, 0, 0x04, 0x02, 0x01, 0xE1, 0, 0, 0, 0}, Direction::kNone, 0, 300},
      {InitializeElementStatus(), {0x07, 0, 0, 0, 0, 0}, Direction::kNone, 0, 3600},
      {PreventAllowMediumRemoval(true), {0x1E, 0, 0, 0, 0x01, 0}, Direction::kNone, 0, 30},
      {StartStopUnit(false, true), {0x1B, 0, 0, 0, 0x02, 0}, Direction::kNone, 0, 300},
      {StartStopUnit(true, false), {0x1B, 0, 0, 0, 0x01, 0}, Direction::kNone, 0, 300},
      {PreventAllowMediumRemoval(false), {0x1E, 0, 0, 0, 0x00, 0}, Direction::kNone, 0, 30},
      {SendVolumeTag(ElementType::kStorage, 0x0405, kReplacePrimaryTag, "VOL1"),
       {0xB6, 0x02, 0x04, 0x05, 0, 0x0A, 0, 0, 0, 40, 0, 0},
       Direction::kToDevice,
       40,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.name);
    // The whole vector is compared, so a block one byte too long or too short fails even when its
    // leading bytes match.
    EXPECT_EQ(c.command.cdb, c.cdb);
    EXPECT_EQ(c.command.direction, c.direction);
    EXPECT_EQ(c.command.transferLength, c.length);
    // Exact comparison of doubles holds because each expected time-out is a whole number of
    // seconds.
    EXPECT_EQ(c.command.timeoutSeconds, c.timeout);
  }
  // The volume identification template: 32 bytes padded with blanks, then zero sequence numbers.
  Command tag = SendVolumeTag(ElementType::kStorage, 0x0405, kReplacePrimaryTag, "VOL1");
  // The 40 bytes hold "VOL1" in bytes 0 to 3, blanks up to byte 31 and then eight zero bytes; the
  // same 40 is the parameter list length in byte 9 of the block.
  std::vector<uint8_t> expected(40, 0);
  for (size_t i = 0; i < 32; ++i) expected[i] = i < 4 ? static_cast<uint8_t>("VOL1"[i]) : ' ';
  EXPECT_EQ(tag.dataOut, expected);
}

}  // namespace
}  // namespace scsi
