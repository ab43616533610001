/*
 * Checks the emulated SCSI medium changer on its own. It sends commands from the command builders
 * and compares the replies with hand-laid byte fixtures and with the decoders. Each test builds an
 * Emulator from EmulatorOptions, seeds discs with PutDisc, runs commands through Execute and
 * inspects the Outcome's delivered flag, status, data and sense bytes. The emulator keeps its
 * state between commands, so the order of calls matters: door events and resets queue unit
 * attentions that later commands report. The last test runs commands and state peeks from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Decoders.h"
#include "Emulator.h"
#include "Fixtures.h"
#include "Sense.h"

namespace scsi {
namespace {

// Decodes the sense bytes the outcome carries; if they do not decode, the test records a non-fatal
// failure with the decoder's message and returns whatever the decoder left in the Sense.
Sense SenseOf(const Outcome& out) {
  Sense sense;
  std::string error;
  EXPECT_TRUE(DecodeSense(out.sense, sense, error)) << error;
  return sense;
}

TEST(EmulatorTest, ElementStatusIsLaidOutAsTheTablesSay) {
  EmulatorOptions options;
  options.slots = 2;
  options.drives = 1;
  Emulator emulator(options);
  emulator.PutDisc(0, "VOL001");
  // Asks for every element type from address 0, at most 10 elements, with volume tags and device
  // identifiers, in up to 4096 bytes.
  Outcome out = emulator.Execute(ReadElementStatus(ElementType::kAll, true, 0, 10, true, 4096));
  ASSERT_TRUE(out.delivered);
  ASSERT_EQ(out.status, kStatusGood);
  // 28 characters (15 + 1 space + DRIVE + 3 spaces + DRV1), so drive descriptors grow from the 52
  // bytes of the other pages (12 fixed, 36 primary tag, 4 identifier header) to 80.
  std::string id = "EMULATEDOPTICAL DRIVE   DRV1";
  test::Page transport{1, true, false, 52, {{0}}};
  test::Page drives{4, true, false, 52 + 28, {{480, false, -1, "", "", id}}};
  // Only slot 0 holds a disc; slots sit at 1024 and 1025, the drive at 480 and the transport at 0,
  // and the pages come in transport, drive, storage order.
  test::Page slots{2, true, false, 52, {{1024, true, -1, "VOL001"}, {1025}}};
  EXPECT_EQ(out.data, test::StatusReport({transport, drives, slots}));
}

TEST(EmulatorTest, AllocationLengthCutsTheReply) {
  Emulator emulator;
  // The element count of 100 exceeds the 20 default slots, but the 100-byte allocation cuts the
  // reply to its first 100 bytes.
  Outcome out = emulator.Execute(ReadElementStatus(ElementType::kStorage, true, 0, 100, false, 100));
  ASSERT_EQ(out.status, kStatusGood);
  EXPECT_EQ(out.data.size(), 100u);
  // The header still tells the whole report: 20 descriptors of 52 bytes and a page header.
  EXPECT_EQ((out.data[5] << 16) | (out.data[6] << 8) | out.data[7], 8 + 20 * 52);
}

TEST(EmulatorTest, CommandsItRefuses) {
  EmulatorOptions options;
  options.volumeTags = false;
  options.sendVolumeTag = false;
  options.descriptorSense = true;
  Emulator emulator(options);
  // Slot 0 stays empty and slot 1 gets a disc with an empty tag, so the move cases below meet both
  // an empty and a full element.
  uint16_t slot0 = emulator.Address(ElementType::kStorage, 0), drive0 = emulator.Address(ElementType::kDataTransfer, 0);
  emulator.PutDisc(1, "");
  struct Case {
    const char* name;
    Command command;
    uint8_t key, asc, ascq;
  } cases[] = {
      {"VolTag without a reader", ReadElementStatus(ElementType::kStorage, true, 0, 10, false, 4096),
       kIllegalRequest, 0x24, 0},
      {"start past every element", ReadElementStatus(ElementType::kStorage, false, 0xF000, 10, false, 4096),
       kIllegalRequest, 0x21, 0x01},
      {"move from an empty slot", MoveMedium(0, slot0, drive0), kIllegalRequest, 0x3B, 0x0E},
      {"move from an empty drive", MoveMedium(0, drive0, emulator.Address(ElementType::kStorage, 1)), kIllegalRequest,
       0x3B, 0x0E},
      {"move to no element", MoveMedium(0, emulator.Address(ElementType::kStorage, 1), 0x7777), kIllegalRequest,
       0x21, 0x01},
      {"move into a full slot", MoveMedium(0, emulator.Address(ElementType::kStorage, 1), slot0 + 1),
       kIllegalRequest, 0x3B, 0x0D},
      {"SEND VOLUME TAG", SendVolumeTag(ElementType::kStorage, slot0, kReplacePrimaryTag, "X"), kIllegalRequest,
       0x20, 0},
      {"mode page 08h", ModeSense6(0x08, 255), kIllegalRequest, 0x24, 0},
      {"VPD page 81h", Inquiry(true, 0x81, 255), kIllegalRequest, 0x24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = emulator.Execute(c.command);
    ASSERT_EQ(out.status, kStatusCheckCondition);
    // 0x72 is the descriptor-format current-error response code, which options.descriptorSense
    // selects.
    EXPECT_EQ(out.sense[0], 0x72);
    Sense sense = SenseOf(out);
    EXPECT_EQ(sense.key, c.key);
    EXPECT_EQ(sense.asc, c.asc);
    EXPECT_EQ(sense.ascq, c.ascq);
  }
  // None of the refused commands moved the disc out of slot 1.
  EXPECT_TRUE(emulator.Full(ElementType::kStorage, 1));
}

TEST(EmulatorTest, UnitAttentionAfterTheDoorIsReportedOnce) {
  Emulator emulator;
  emulator.OpenDoor();
  Outcome out = emulator.Execute(TestUnitReady());
  EXPECT_EQ(SenseOf(out).condition, Condition::kManualIntervention);
  // As traced below, CloseDoor(1) yields one unit attention, then one becoming-ready answer, then
  // good status.
  emulator.CloseDoor(1);
  // INQUIRY answers through a unit attention and leaves it pending.
  EXPECT_EQ(emulator.Execute(Inquiry(false, 0, 96)).status, kStatusGood);
  out = emulator.Execute(TestUnitReady());
  EXPECT_EQ(DescribeSense(SenseOf(out)), "UNIT ATTENTION: not ready to ready change, medium may have changed (28h/00h)");
  EXPECT_EQ(SenseOf(emulator.Execute(TestUnitReady())).condition, Condition::kBecomingReady);
  EXPECT_EQ(emulator.Execute(TestUnitReady()).status, kStatusGood);
  // REQUEST SENSE reports a pending one and clears it.
  emulator.PowerOnReset();
  // The sense comes back as data with good status, not as a check condition.
  out = emulator.Execute(RequestSense(252, false));
  ASSERT_EQ(out.status, kStatusGood);
  Sense sense;
  std::string error;
  ASSERT_TRUE(DecodeSense(out.data, sense, error));
  EXPECT_EQ(sense.asc, 0x29);
  // Good status shows the REQUEST SENSE above consumed the pending attention.
  EXPECT_EQ(emulator.Execute(TestUnitReady()).status, kStatusGood);
}

TEST(EmulatorTest, RepliesDecodeForEveryDescriptorOption) {
  // Each case turns volume tags, alternate tags and device identifiers on or off, two of them with
  // descriptor padding, and the decoder must still find every element.
  struct Case {
    bool volumeTags, alternate, deviceIds;
    size_t padding;
  } cases[] = {{false, false, false, 0}, {true, false, false, 0}, {true, true, false, 6},
               {false, false, true, 0},  {true, true, true, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.volumeTags << c.alternate << c.deviceIds << c.padding);
    EmulatorOptions options;
    options.volumeTags = c.volumeTags;
    options.alternateTags = c.alternate;
    options.deviceIds = c.deviceIds;
    options.descriptorPadding = c.padding;
    options.importExports = 2;
    options.driveSerials = {"A", "LONGER-SERIAL-9"};
    Emulator emulator(options);
    emulator.PutDisc(3, "TAG3");
    // The element status decoder below is given this assignment from mode page 1Dh.
    Outcome mode = emulator.Execute(ModeSense10(0x1D, 0x400));
    ElementAssignment assignment;
    std::string error;
    ASSERT_TRUE(DecodeModeSense10(mode.data, assignment, error)) << error;
    EXPECT_EQ(assignment.importExportCount, 2);
    Outcome out = emulator.Execute(ReadElementStatus(ElementType::kAll, c.volumeTags, 0, 0xFFFF, c.deviceIds, 0xFFFF));
    ASSERT_EQ(out.status, kStatusGood);
    ElementStatusReport report;
    ASSERT_TRUE(DecodeElementStatus(out.data, 0xFFFF, &assignment, report, error)) << error;
    // 1 transport, 2 import/export, 2 drives and 20 slots, in that order: slots start at index 5
    // and index 4 is the second drive.
    ASSERT_EQ(report.elements.size(), 1u + 2 + 2 + 20);
    const ElementStatus& slot3 = report.elements[5 + 3];
    EXPECT_EQ(slot3.address, emulator.Address(ElementType::kStorage, 3));
    EXPECT_TRUE(slot3.full);
    EXPECT_EQ(slot3.primary.has_value(), c.volumeTags);
    if (c.volumeTags) {
      EXPECT_EQ(slot3.primary->identifier, "TAG3");
    }
    EXPECT_EQ(slot3.alternate.has_value(), c.alternate);
    const ElementStatus& drive2 = report.elements[4];
    EXPECT_EQ(drive2.type, ElementType::kDataTransfer);
    EXPECT_EQ(drive2.device.has_value(), c.deviceIds);
    if (drive2.device) {
      // The second drive's serial from driveSerials follows the fixed vendor and product text.
      EXPECT_EQ(DesignatorText(*drive2.device), "EMULATEDOPTICAL DRIVE   LONGER-SERIAL-9");
    }
  }
}

}  // namespace
}  // namespace scsi

namespace scsi {
namespace {

// The emulator is reached from the host's threads at once: commands run one at a time, and state
// read meanwhile is consistent (one disc, in one place).
TEST(EmulatorConcurrency, CommandsAndPeeksFromSeveralThreads) {
  EmulatorOptions options;
  // Each move takes 0.001 s, so reports and peeks can overlap moves in progress.
  options.moveSeconds = 0.001;
  Emulator emulator(options);
  emulator.PutDisc(0, "VOL001");
  uint16_t slot = emulator.Address(ElementType::kStorage, 0), drive = emulator.Address(ElementType::kDataTransfer, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> peeks{0};
  // Calls Full on both elements in a loop; the count it gathers is never checked.
  std::thread peeker([&] {
    while (!stop) peeks += emulator.Full(ElementType::kStorage, 0) || emulator.Full(ElementType::kDataTransfer, 0);
  });
  // A report is taken between commands: the disc is in exactly one element of it.
  std::thread reader([&] {
    while (!stop) {
      Outcome out = emulator.Execute(ReadElementStatus(ElementType::kAll, true, 0, 0xFFFF, true, 0xFFFF));
      ElementStatusReport report;
      std::string error;
      // A failed or undecodable report counts as bad; this decode is given no assignment.
      if (!out.delivered || out.status != kStatusGood || !DecodeElementStatus(out.data, 0xFFFF, nullptr, report, error)) {
        ++bad;
        continue;
      }
      int full = 0;
      for (const ElementStatus& e : report.elements) full += e.full ? 1 : 0;
      // With one disc, a report taken between commands must show exactly one full element, the
      // transport included.
      if (full != 1) ++bad;
    }
  });
  // 50 round trips from slot 0 to drive 0 and back, each with good status.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(emulator.Execute(MoveMedium(0, slot, drive)).status, kStatusGood);
    EXPECT_EQ(emulator.Execute(MoveMedium(0, drive, slot)).status, kStatusGood);
  }
  // Stop only after the last move, and join both threads before reading bad.
  stop = true;
  peeker.join();
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace scsi
