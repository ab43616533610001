/*
 * Tests that DecodeSense turns fixed-format and descriptor-format sense bytes into a Sense with
 * the expected condition, and that DescribeSense prints the key name, the ASC/ASCQ text and the
 * hex pair. Fixed and Descriptor build minimal buffers with the key, ASC and ASCQ at the offsets
 * each format uses. The second test covers fixed sense whose additional length or size stops
 * before the ASC. It also covers inputs that DecodeSense must reject with an exact error, leaving
 * the key at 0.
 */
#include <gtest/gtest.h>

#include "Sense.h"

namespace scsi {
namespace {

// Byte 7 is the additional length. A value of 10 declares bytes 8 through 17 present, so 8 + 10
// gives exactly the 18 bytes allocated, which holds ASC at 12 and ASCQ at 13.
std::vector<uint8_t> Fixed(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t code = 0x70) {
  std::vector<uint8_t> s(18, 0);
  s[0] = code;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// In descriptor format the key, ASC and ASCQ sit in bytes 1 to 3. Byte 7, the additional length,
// is zero, so no descriptors follow.
std::vector<uint8_t> Descriptor(uint8_t key, uint8_t asc, uint8_t ascq) { return {0x72, key, asc, ascq, 0, 0, 0, 0}; }

TEST(SenseDecode, ConditionsAndTheirText) {
  struct Case {
    std::vector<uint8_t> bytes;
    Condition condition;
    std::string text;
  } cases[] = {
      {Fixed(kNotReady, 0x04, 0x01), Condition::kBecomingReady,
       "NOT READY: logical unit is in process of becoming ready (04h/01h)"},
      {Descriptor(kNotReady, 0x04, 0x01), Condition::kBecomingReady,
       "NOT READY: logical unit is in process of becoming ready (04h/01h)"},
      {Fixed(kNotReady, 0x04, 0x00), Condition::kNotReady,
       "NOT READY: logical unit not ready, cause not reportable (04h/00h)"},
      {Fixed(kNotReady, 0x04, 0x03), Condition::kManualIntervention,
       "NOT READY: logical unit not ready, manual intervention required (04h/03h)"},
      {Fixed(kNotReady, 0x3A, 0x00), Condition::kMediumNotPresent, "NOT READY: medium not present (3Ah/00h)"},
      {Descriptor(kNotReady, 0x3A, 0x02), Condition::kMediumNotPresent, "NOT READY: additional sense (3Ah/02h)"},
      {Fixed(kIllegalRequest, 0x21, 0x01), Condition::kIllegalRequest,
       "ILLEGAL REQUEST: invalid element address (21h/01h)"},
      {Fixed(kIllegalRequest, 0x3B, 0x0D), Condition::kIllegalRequest,
       "ILLEGAL REQUEST: medium destination element full (3Bh/0Dh)"},
      {Fixed(kUnitAttention, 0x28, 0x00), Condition::kUnitAttention,
       "UNIT ATTENTION: not ready to ready change, medium may have changed (28h/00h)"},
      {Descriptor(kUnitAttention, 0x29, 0x00), Condition::kUnitAttention,
       "UNIT ATTENTION: power on, reset, or bus device reset occurred (29h/00h)"},
      {Fixed(kHardwareError, 0x15, 0x01, 0x71), Condition::kHardwareError,
       "HARDWARE ERROR: mechanical positioning error (15h/01h)"},
      {Fixed(kMediumError, 0x30, 0x00), Condition::kMediumError, "MEDIUM ERROR: incompatible medium installed (30h/00h)"},
      {Fixed(kAbortedCommand, 0, 0), Condition::kAbortedCommand, "ABORTED COMMAND: additional sense (00h/00h)"},
      {Fixed(kRecoveredError, 0, 0), Condition::kNone, "RECOVERED ERROR: additional sense (00h/00h)"},
      {Fixed(kDataProtect, 0x27, 0), Condition::kDataProtect, "DATA PROTECT: additional sense (27h/00h)"},
      // A vendor bit above the key is not part of it.
      {Fixed(0xE0 | kNotReady, 0x3A, 0x00), Condition::kMediumNotPresent, "NOT READY: medium not present (3Ah/00h)"},
  };
  for (const Case& c : cases) {
    Sense sense;
    std::string error;
    // ASSERT stops the whole test at the first case that fails to decode, and prints DecodeSense's
    // message.
    ASSERT_TRUE(DecodeSense(c.bytes, sense, error)) << error;
    // The condition is checked apart from the text. 3Ah/02h still yields kMediumNotPresent under a
    // generic description, so the condition follows the key and ASC, while the text needs a known
    // ASC/ASCQ pair.
    EXPECT_EQ(sense.condition, c.condition) << c.text;
    EXPECT_EQ(DescribeSense(sense), c.text);
  }
}

TEST(SenseDecode, ShortOrForeignSense) {
  Sense sense;
  std::string error;
  // Additional length 4: the ASC bytes are beyond it and are not read.
  std::vector<uint8_t> shortFixed = Fixed(kNotReady, 0x3A, 0x00);
  // With a length of 4, the present bytes end at 7 + 4 = 11, so ASC (12) and ASCQ (13) fall
  // outside. Decoding still succeeds and the condition falls back to the bare kNotReady.
  shortFixed[7] = 4;
  ASSERT_TRUE(DecodeSense(shortFixed, sense, error));
  EXPECT_EQ(sense.asc, 0);
  EXPECT_EQ(sense.condition, Condition::kNotReady);
  // Cut at 13 bytes: no ASCQ byte, so no ASC either.
  std::vector<uint8_t> cut = Fixed(kNotReady, 0x3A, 0x00);
  // Bytes 0 to 12 remain, so the ASC byte exists but the ASCQ does not. The expectation is that
  // neither is read.
  cut.resize(13);
  ASSERT_TRUE(DecodeSense(cut, sense, error));
  EXPECT_EQ(sense.asc, 0);
  struct Bad {
    std::vector<uint8_t> bytes;
    std::string error;
  } bad[] = {
      {{}, "no sense data"},
      {{0x70, 0}, "fixed sense of 2 bytes holds no sense key"},
      {{0x72, 2, 4}, "descriptor sense of 3 bytes holds no sense key"},
      {{0x7F, 0, 0, 0}, "sense response code 7Fh is not one this layer reads"},
  };
  for (const Bad& b : bad) {
    // `sense` still holds kNotReady from the decodes above, so checking key 0 shows that a failed
    // decode clears it rather than leaving the earlier result.
    EXPECT_FALSE(DecodeSense(b.bytes, sense, error));
    EXPECT_EQ(error, b.error);
    EXPECT_EQ(sense.key, 0);
  }
}

}  // namespace
}  // namespace scsi
