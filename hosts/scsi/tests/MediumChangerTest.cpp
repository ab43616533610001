/*
 * Tests MediumChanger against the emulator, with a Tamper transport between them that can rewrite
 * any command's outcome after the emulator has acted on it. The fixture puts the platform clock on
 * a scale for each test and builds emulator, tamper and changer in that order, with a log sink and
 * a retry policy. Each test checks what a call returns, the exact error and log text, and how many
 * times the emulator saw each opcode. Many also check that the changer's model equals a fresh
 * read. Element indices passed to the changer count from 0, while its messages count from 1 and
 * name the element address. One test checks that SgTransport opens only SCSI generic devices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Emulator.h"
#include "MediumChanger.h"
#include "SgTransport.h"
#include "platform/Clock.h"

namespace scsi {
namespace {

// Passes commands to the emulator and lets a test spoil the replies.
class Tamper final : public Transport {
 public:
  // Holds the inner transport by reference; the fixture declares the emulator before the tamper,
  // so the emulator is destroyed after it.
  explicit Tamper(Transport& inner) : m_inner(inner) {}
  Outcome Execute(const Command& c) override {
    // The inner transport runs first, so the emulator's state has already changed by the time edit
    // rewrites the reply; the timeout test relies on this.
    Outcome out = m_inner.Execute(c);
    if (edit) edit(c, out);
    return out;
  }
  // Empty by default, which passes every outcome through unchanged.
  std::function<void(const Command&, Outcome&)> edit;

 private:
  Transport& m_inner;
};

// Every changer log line starts with this, the GUID in hex that the default emulator reports (see
// the identity test).
constexpr const char* kPrefix = "changer 5000000000E0C001: ";

class MediumChangerTest : public testing::Test {
 protected:
  // Scales the platform clock by 1000 for each test; TearDown restores the root clock so no later
  // test inherits the scale.
  void SetUp() override { platform::clock::UseScaled(1000); }
  void TearDown() override { platform::clock::UseRootClock(); }

  // Rebuilds all three objects but does not clear the log, so a test that calls Make twice keeps
  // earlier lines; the policy's 4 is the try count seen as "(2 of 4)" in messages.
  void Make(EmulatorOptions options = {}) {
    emulator = std::make_unique<Emulator>(options);
    tamper = std::make_unique<Tamper>(*emulator);
    changer = std::make_unique<MediumChanger>(
        *tamper, [this](const std::string& line) { log.push_back(line); }, RetryPolicy{4, 2});
  }
  // Open must succeed; a fatal assertion here returns only from this helper, so the calling test
  // goes on after it.
  void Open(EmulatorOptions options = {}) {
    Make(options);
    std::string error;
    ASSERT_TRUE(changer->Open(error)) << error;
  }
  // Matches a whole log line exactly, with the changer prefix added.
  bool Logged(const std::string& text) const { return std::find(log.begin(), log.end(), kPrefix + text) != log.end(); }
  // Counts over every command the emulator has seen since Make, including those Open sent, so
  // tests compare counts taken before and after a call.
  int Count(uint8_t opcode) const {
    auto ops = emulator->Opcodes();
    return static_cast<int>(std::count(ops.begin(), ops.end(), opcode));
  }
  // Discs in the model, wherever they are.
  int DiscsInModel() const {
    const ChangerModel& m = changer->Model();
    int n = 0;
    // Counts full elements of all four kinds, so a disc left in the transport still counts.
    for (auto* list : {&m.transports, &m.slots, &m.importExports, &m.drives}) {
      for (const ElementState& e : *list) n += e.full ? 1 : 0;
    }
    return n;
  }
  // The model must be what a fresh read of the changer gives.
  void ExpectModelIsTheChangers() {
    // Copies the model, reads every element again and requires equality: a call must leave the
    // model as the changer really is.
    ChangerModel before = changer->Model();
    std::string error;
    ASSERT_TRUE(changer->Refresh(error)) << error;
    EXPECT_EQ(before, changer->Model());
  }

  std::unique_ptr<Emulator> emulator;
  std::unique_ptr<Tamper> tamper;
  std::unique_ptr<MediumChanger> changer;
  std::vector<std::string> log;
};

TEST_F(MediumChangerTest, OpensIdentifiesAndReadsEveryElement) {
  EmulatorOptions options;
  options.importExports = 1;
  Make(options);
  // Slots 0 and 19 are the first and last of the default 20.
  emulator->PutDisc(0, "VOL001");
  emulator->PutDisc(19, "VOL020");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  const ChangerIdentity& id = changer->Identity();
  // Comes from the emulator's NAA identifier; the next test removes it.
  EXPECT_EQ(id.guid, 0x5000000000E0C001ull);
  EXPECT_EQ(id.vendor, "EMULATED");
  EXPECT_EQ(id.product, "SMC CHANGER");
  EXPECT_EQ(id.serial, "EMU00001");
  EXPECT_TRUE(Logged("EMULATED SMC CHANGER 1.0, serial EMU00001: 20 slots, 2 drives, 1 import/export elements"));
  const ChangerModel& m = changer->Model();
  ASSERT_EQ(m.slots.size(), 20u);
  ASSERT_EQ(m.drives.size(), 2u);
  ASSERT_EQ(m.importExports.size(), 1u);
  ASSERT_EQ(m.transports.size(), 1u);
  EXPECT_TRUE(m.slots[0].full);
  EXPECT_EQ(m.slots[0].primaryTag, "VOL001");
  EXPECT_EQ(m.slots[19].primaryTag, "VOL020");
  EXPECT_FALSE(m.slots[1].full);
  // Drive index 1 reports DRV2, at the data transfer base plus 1 (481 in the messages below).
  EXPECT_EQ(m.drives[1].deviceId, "EMULATEDOPTICAL DRIVE   DRV2");
  EXPECT_EQ(m.drives[1].address, emulator->Address(ElementType::kDataTransfer, 1));
}

TEST_F(MediumChangerTest, GuidFromTheSerialNumberIsTheSameAtEveryStart) {
  EmulatorOptions options;
  // Without an NAA identifier the GUID comes from the serial: two opens with SN-1 must agree, SN-2
  // must differ, and none may be 0.
  options.naa.reset();
  uint64_t guids[3] = {};
  for (int i = 0; i < 3; ++i) {
    options.serial = i < 2 ? "SN-1" : "SN-2";
    Open(options);
    guids[i] = changer->Identity().guid;
  }
  EXPECT_NE(guids[0], 0u);
  EXPECT_EQ(guids[0], guids[1]);
  EXPECT_NE(guids[0], guids[2]);
}

TEST_F(MediumChangerTest, RefusesADeviceThatIsNotAChanger) {
  Make();
  tamper->edit = [](const Command& c, Outcome& out) {
    // cdb[1] == 0 picks the standard INQUIRY, not a VPD page; byte 0 holds the qualifier in its
    // top 3 bits and the device type in its low 5, so 0x05 reads as type 5, qualifier 0.
    if (c.cdb[0] == kOpInquiry && c.cdb[1] == 0) out.data[0] = 0x05;
  };
  std::string error;
  EXPECT_FALSE(changer->Open(error));
  EXPECT_EQ(error, "INQUIRY: peripheral device type 5 (qualifier 0) is not a medium changer");
}

TEST_F(MediumChangerTest, LoadsAndReturnsADisc) {
  Make();
  emulator->PutDisc(2, "VOL003");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  // Slot index 2 into drive index 1, named storage element 3 at 1026 and drive 2 at 481 in the
  // log.
  ASSERT_TRUE(changer->LoadSlot(2, 1, error)) << error;
  EXPECT_TRUE(emulator->Full(ElementType::kDataTransfer, 1));
  EXPECT_TRUE(Logged("moved the disc in storage element 3 (address 1026) to drive 2 (address 481)"));
  const ElementState& drive = changer->Model().drives[1];
  EXPECT_TRUE(drive.full);
  EXPECT_EQ(drive.primaryTag, "VOL003");
  // The drive records the slot address its disc came from, which ReturnDrive goes back to.
  EXPECT_EQ(drive.source, std::optional<uint16_t>(1026));
  EXPECT_FALSE(changer->Model().slots[2].full);
  ExpectModelIsTheChangers();
  // A second load into the same drive is refused before anything moves.
  emulator->PutDisc(0, "VOL001");
  ASSERT_TRUE(changer->Refresh(error));
  int moves = Count(kOpMoveMedium);
  // Drive 1 is full, so the load fails before any MOVE MEDIUM, as the unchanged count shows.
  EXPECT_FALSE(changer->LoadSlot(0, 1, error));
  EXPECT_EQ(error, "cannot load into drive 2 (address 481): it holds a disc");
  EXPECT_EQ(Count(kOpMoveMedium), moves);
  int slot = -1;
  ASSERT_TRUE(changer->ReturnDrive(1, slot, error)) << error;
  EXPECT_EQ(slot, 2);
  EXPECT_TRUE(emulator->Full(ElementType::kStorage, 2));
  EXPECT_EQ(emulator->Tag(ElementType::kStorage, 2), "VOL003");
  ExpectModelIsTheChangers();
}

TEST_F(MediumChangerTest, ReturnGoesToTheFirstEmptySlotWhenItsSourceIsTaken) {
  Make();
  emulator->PutDisc(2, "VOL003");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  ASSERT_TRUE(changer->LoadSlot(2, 0, error)) << error;
  // Filled behind the changer's back; after Refresh slots 0 and 2 are full, so the first empty
  // slot is index 1.
  emulator->PutDisc(2, "INSERTED");
  emulator->PutDisc(0, "VOL001");
  ASSERT_TRUE(changer->Refresh(error)) << error;
  int slot = -1;
  ASSERT_TRUE(changer->ReturnDrive(0, slot, error)) << error;
  EXPECT_EQ(slot, 1);
  EXPECT_TRUE(Logged("the disc in drive 1 (address 480) goes to the first empty storage element: storage element 3 "
                     "(address 1026), its source, is taken"));
  EXPECT_EQ(emulator->Tag(ElementType::kStorage, 1), "VOL003");
  // The two inserted discs and the returned one.
  EXPECT_EQ(DiscsInModel(), 3);
  ExpectModelIsTheChangers();
}

// Each fault: what the call returns, what is logged, and that the model is the changer's after it.
TEST_F(MediumChangerTest, MoveFaultTable) {
  struct Case {
    const char* name;
    // Sense key, ASC, ASCQ and whether the disc stays in the transport; FailNextMove applies it to
    // the next MOVE MEDIUM only.
    MoveFault fault;
    bool ok;
    // MOVE MEDIUM commands the emulator sees: 2 where the changer tries again and the second try
    // succeeds.
    int moves;
    std::vector<std::string> logged;
    bool inTransport;
  } cases[] = {
      {"mechanical failure",
       {kHardwareError, 0x15, 0x01, false},
       false,
       1,
       {"MOVE MEDIUM: HARDWARE ERROR: mechanical positioning error (15h/01h)",
        "cannot move the disc in storage element 1 (address 1024) to drive 1 (address 480): MOVE MEDIUM: HARDWARE "
        "ERROR: mechanical positioning error (15h/01h); reading the element status again"},
       false},
      {"disc left in the transport",
       {kHardwareError, 0x15, 0x01, true},
       false,
       1,
       {"cannot move the disc in storage element 1 (address 1024) to drive 1 (address 480): MOVE MEDIUM: HARDWARE "
        "ERROR: mechanical positioning error (15h/01h); reading the element status again"},
       true},
      {"door open", {kNotReady, 0x04, 0x03, false}, false, 1,
       {"MOVE MEDIUM: NOT READY: logical unit not ready, manual intervention required (04h/03h)"}, false},
      {"becoming ready", {kNotReady, 0x04, 0x01, false}, true, 2,
       {"MOVE MEDIUM: NOT READY: logical unit is in process of becoming ready (04h/01h); trying again (2 of 4)",
        "moved the disc in storage element 1 (address 1024) to drive 1 (address 480)"},
       false},
      {"unit attention", {kUnitAttention, 0x29, 0x00, false}, true, 2,
       {"MOVE MEDIUM: UNIT ATTENTION: power on, reset, or bus device reset occurred (29h/00h); trying again (2 of 4)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // A fresh emulator and changer per case, so opcode counts and disc positions start over.
    Make();
    emulator->PutDisc(0, "VOL001");
    std::string error;
    ASSERT_TRUE(changer->Open(error)) << error;
    emulator->FailNextMove(c.fault);
    // Taken before the load, to tell whether the load read the element status again.
    int reads = Count(kOpReadElementStatus);
    EXPECT_EQ(changer->LoadSlot(0, 0, error), c.ok) << error;
    // Hardware error and manual intervention get one try; becoming ready and unit attention are
    // tried again.
    EXPECT_EQ(Count(kOpMoveMedium), c.moves);
    for (const std::string& line : c.logged) EXPECT_TRUE(Logged(line)) << line;
    // A failure, or a unit attention on the way, is followed by a fresh read.
    bool reread = !c.ok || c.fault.key == kUnitAttention;
    EXPECT_EQ(Count(kOpReadElementStatus) > reads, reread);
    // One disc in all: in the drive on success, in the transport if the fault left it there,
    // otherwise back in slot 0.
    EXPECT_EQ(DiscsInModel(), 1);
    EXPECT_EQ(changer->Model().transports[0].full, c.inTransport);
    EXPECT_EQ(changer->Model().drives[0].full, c.ok);
    EXPECT_EQ(changer->Model().slots[0].full, !c.ok && !c.inTransport);
    ExpectModelIsTheChangers();
  }
}

TEST_F(MediumChangerTest, DoorOpenedAndClosedIsSeenThroughTheUnitAttention) {
  Make();
  emulator->PutDisc(0, "VOL001");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  emulator->OpenDoor();
  // Inserted while the door is open, so only a re-read after the unit attention can show it.
  emulator->PutDisc(5, "THROUGH-THE-DOOR");
  // Try 1 meets the unit attention, try 2 the one becoming-ready answer, and try 3 moves.
  emulator->CloseDoor(1);
  double start = platform::clock::Now();
  ASSERT_TRUE(changer->LoadSlot(0, 0, error)) << error;
  EXPECT_GE(platform::clock::Now() - start, 2.0);  // waited once for it to become ready
  EXPECT_TRUE(Logged("MOVE MEDIUM: UNIT ATTENTION: not ready to ready change, medium may have changed (28h/00h); "
                     "trying again (2 of 4)"));
  EXPECT_TRUE(Logged("MOVE MEDIUM: NOT READY: logical unit is in process of becoming ready (04h/01h); trying again "
                     "(3 of 4)"));
  EXPECT_TRUE(changer->Model().slots[5].full);
  EXPECT_EQ(changer->Model().slots[5].primaryTag, "THROUGH-THE-DOOR");
  ExpectModelIsTheChangers();
}

TEST_F(MediumChangerTest, RetriesAreBoundedOnThePlatformClock) {
  Make();
  emulator->PutDisc(0, "VOL001");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  // Becoming ready for 100 commands, more than the 4 tries reach.
  emulator->CloseDoor(100);
  double start = platform::clock::Now();
  EXPECT_FALSE(changer->LoadSlot(0, 0, error));
  EXPECT_GE(platform::clock::Now() - start, 2.0 * 2);
  EXPECT_EQ(error,
            "cannot move the disc in storage element 1 (address 1024) to drive 1 (address 480): MOVE MEDIUM: NOT "
            "READY: logical unit is in process of becoming ready (04h/01h); gave up after 4 tries");
  // The re-read after the failure met the same state and failed too: the model is stale and the
  // next call reads first.
  EXPECT_TRUE(changer->Stale());
  // Ready again: the next load reads the stale model first, then moves.
  emulator->CloseDoor(0);
  ASSERT_TRUE(changer->LoadSlot(0, 0, error)) << error;
  EXPECT_FALSE(changer->Stale());
}

TEST_F(MediumChangerTest, MovesTakeTheirTimeOnThePlatformClock) {
  EmulatorOptions options;
  // Each move takes 30 seconds of platform clock.
  options.moveSeconds = 30;
  Make(options);
  emulator->PutDisc(0, "VOL001");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  double start = platform::clock::Now();
  ASSERT_TRUE(changer->LoadSlot(0, 1, error)) << error;
  EXPECT_GE(platform::clock::Now() - start, 30.0);
}

TEST_F(MediumChangerTest, SlotTheChangerCannotRead) {
  Make();
  // Slot index 4, storage element 5 at 1028, reports an exception with ASC 83h in element status.
  emulator->SetUnreadable(4, true);
  for (int i : {0, 1, 2, 3}) emulator->PutDisc(i, "V" + std::to_string(i));
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  EXPECT_TRUE(Logged("storage element 5 (address 1028) reports an exception: additional sense (83h/00h)"));
  EXPECT_TRUE(changer->Model().slots[4].exception);
  EXPECT_FALSE(changer->LoadSlot(4, 0, error));
  EXPECT_EQ(error, "cannot load from storage element 5 (address 1028): the changer cannot tell its state");
  // A returned disc whose slot was filled meanwhile skips it.
  ASSERT_TRUE(changer->LoadSlot(0, 0, error)) << error;
  emulator->PutDisc(0, "FILLED");
  ASSERT_TRUE(changer->Refresh(error)) << error;
  int slot = -1;
  ASSERT_TRUE(changer->ReturnDrive(0, slot, error)) << error;
  // Slots 0 to 3 are full and slot 4 cannot be read, so the first empty slot is index 5.
  EXPECT_EQ(slot, 5);
  // A disc whose own slot became unreadable while it was out goes elsewhere too.
  emulator->SetUnreadable(4, false);
  emulator->PutDisc(4, "V4");
  ASSERT_TRUE(changer->Refresh(error)) << error;
  ASSERT_TRUE(changer->LoadSlot(4, 1, error)) << error;
  emulator->SetUnreadable(4, true);
  ASSERT_TRUE(changer->Refresh(error)) << error;
  ASSERT_TRUE(changer->ReturnDrive(1, slot, error)) << error;
  // Slots 0 to 3 and 5 (the disc returned above) are full and 4 is unreadable again, so index 6.
  EXPECT_EQ(slot, 6);
  EXPECT_TRUE(Logged("the disc in drive 2 (address 481) goes to the first empty storage element: storage element 5 "
                     "(address 1028), its source, cannot be read"));
}

TEST_F(MediumChangerTest, ReportsLongerThanTheAllocationAreReadInParts) {
  Make();
  // Discs at 0, 3, 6, 9, 12, 15 and 18.
  for (int i = 0; i < 20; i += 3) emulator->PutDisc(i, "VOL" + std::to_string(i));
  changer->SetStatusAllocation(200);  // three 52-byte descriptors and the headers
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  // 8 + 8 + 3 × 52 = 172 bytes fit in 200 and a fourth descriptor would need 224, so 20 slots take
  // 7 reads, plus at least one for the transport and one for the drives.
  EXPECT_GE(Count(kOpReadElementStatus), 7 + 1 + 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(changer->Model().slots[static_cast<size_t>(i)].full, i % 3 == 0) << i;
    if (i % 3 == 0) {
      EXPECT_EQ(changer->Model().slots[static_cast<size_t>(i)].primaryTag, "VOL" + std::to_string(i));
    }
  }
  // Room for no whole descriptor: an error, not a loop.
  Make();
  // 40 bytes hold the 16 header bytes but not one 52-byte descriptor.
  changer->SetStatusAllocation(40);
  EXPECT_FALSE(changer->Open(error));
  EXPECT_EQ(error, "READ ELEMENT STATUS: no whole medium transport element descriptor from address 0 in 40 bytes");
}

TEST_F(MediumChangerTest, ReadsWithoutWhatTheChangerRefuses) {
  EmulatorOptions options;
  options.volumeTags = false;
  options.deviceIds = false;
  Make(options);
  emulator->PutDisc(1, "UNSEEN");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  EXPECT_TRUE(Logged("READ ELEMENT STATUS: the changer refuses volume tags; reading without them"));
  EXPECT_TRUE(Logged("READ ELEMENT STATUS: the changer refuses device identifiers; reading without them"));
  // Still seen as full, but without volume tags its tag reads empty.
  EXPECT_TRUE(changer->Model().slots[1].full);
  EXPECT_EQ(changer->Model().slots[1].primaryTag, "");
  EXPECT_EQ(changer->Model().drives[0].deviceId, "");
}

TEST_F(MediumChangerTest, AHostileReportLeavesTheModelStaleAndMovesNothing) {
  Make();
  emulator->PutDisc(0, "VOL001");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  ChangerModel before = changer->Model();
  tamper->edit = [](const Command& c, Outcome& out) {
    // The first storage descriptor claims an address past the assignment.
    if (c.cdb[0] == kOpReadElementStatus && (c.cdb[1] & 0x0F) == 2 && out.data.size() > 17) {
      // Slot 0 is 1024 = 0x0400, so the address becomes 0x7F00 = 32512.
      out.data[16] = 0x7F;
    }
  };
  EXPECT_FALSE(changer->Refresh(error));
  EXPECT_EQ(error, "READ ELEMENT STATUS: storage element address 32512 is outside the element address assignment");
  EXPECT_TRUE(Logged(error));
  EXPECT_TRUE(changer->Stale());
  EXPECT_EQ(changer->Model(), before);
  // The stale model blocks moves: the load fails and no MOVE MEDIUM is sent.
  EXPECT_FALSE(changer->LoadSlot(0, 0, error));
  EXPECT_EQ(Count(kOpMoveMedium), 0);
}

TEST_F(MediumChangerTest, VolumeTagsWrittenWhereTheChangerTakesThem) {
  Open();
  emulator->PutDisc(3, "OLD");
  std::string error;
  ASSERT_TRUE(changer->Refresh(error));
  bool supported = false;
  // supported tells whether the changer took SEND VOLUME TAG; both emulator and model then hold
  // the new tag.
  ASSERT_TRUE(changer->SetVolumeTag(3, "NEW-TAG", supported, error)) << error;
  EXPECT_TRUE(supported);
  EXPECT_EQ(emulator->Tag(ElementType::kStorage, 3), "NEW-TAG");
  EXPECT_EQ(changer->Model().slots[3].primaryTag, "NEW-TAG");
  // An empty tag clears it.
  ASSERT_TRUE(changer->SetVolumeTag(3, "", supported, error)) << error;
  EXPECT_EQ(emulator->Tag(ElementType::kStorage, 3), "");

  EmulatorOptions options;
  options.sendVolumeTag = false;
  Open(options);
  emulator->PutDisc(3, "OLD");
  // With SEND VOLUME TAG refused the call fails, supported is false and the emulator's tag stays.
  EXPECT_FALSE(changer->SetVolumeTag(3, "NEW-TAG", supported, error));
  EXPECT_FALSE(supported);
  EXPECT_TRUE(Logged("SEND VOLUME TAG is not supported: volume tags are kept by the host alone"));
  EXPECT_EQ(emulator->Tag(ElementType::kStorage, 3), "OLD");
}

TEST_F(MediumChangerTest, PreventAndInitialize) {
  EmulatorOptions options;
  // Initialization takes 120 s on the platform clock.
  options.initializeSeconds = 120;
  Open(options);
  std::string error;
  ASSERT_TRUE(changer->PreventRemoval(true, error)) << error;
  EXPECT_TRUE(emulator->Prevented());
  ASSERT_TRUE(changer->PreventRemoval(false, error)) << error;
  EXPECT_FALSE(emulator->Prevented());
  // Added after Open; Initialize reads the elements again, so the model shows it.
  emulator->PutDisc(7, "LATE");
  double start = platform::clock::Now();
  ASSERT_TRUE(changer->Initialize(error)) << error;
  EXPECT_GE(platform::clock::Now() - start, 120.0);
  EXPECT_TRUE(changer->Model().slots[7].full);
}

TEST_F(MediumChangerTest, SenseIsAskedForWhenTheTransportBringsNone) {
  Make();
  emulator->PutDisc(0, "VOL001");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  tamper->edit = [](const Command& c, Outcome& out) {
    // Drops the sense of every MOVE MEDIUM reply, so the changer has to send REQUEST SENSE right
    // after it to learn the hardware error.
    if (c.cdb[0] == kOpMoveMedium) out.sense.clear();
  };
  emulator->FailNextMove({kHardwareError, 0x15, 0x01, false});
  EXPECT_FALSE(changer->LoadSlot(0, 0, error));
  EXPECT_EQ(error,
            "cannot move the disc in storage element 1 (address 1024) to drive 1 (address 480): MOVE MEDIUM: HARDWARE "
            "ERROR: mechanical positioning error (15h/01h)");
  auto ops = emulator->Opcodes();
  auto move = std::find(ops.begin(), ops.end(), kOpMoveMedium);
  ASSERT_NE(move, ops.end());
  ASSERT_NE(move + 1, ops.end());
  EXPECT_EQ(*(move + 1), kOpRequestSense);
}

TEST_F(MediumChangerTest, AssignmentThroughModeSense10WhenSixIsRefused) {
  EmulatorOptions options;
  // With MODE SENSE(6) refused, the assignment comes from exactly one MODE SENSE(10).
  options.modeSense6 = false;
  Open(options);
  EXPECT_EQ(changer->Assignment().storageCount, 20);
  EXPECT_EQ(changer->Assignment().firstDataTransfer, 480);
  EXPECT_EQ(Count(kOpModeSense10), 1);
}

TEST_F(MediumChangerTest, TheOnMoveHookSeesEveryCompletedMove) {
  Make();
  std::vector<MoveEvent> events;
  // Called for each completed move; the failed move below leaves events empty.
  emulator->SetOnMove([&](const MoveEvent& e) { events.push_back(e); });
  emulator->PutDisc(4, "VOL005");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  emulator->FailNextMove({kHardwareError, 0x15, 0x01, false});
  EXPECT_FALSE(changer->LoadSlot(4, 1, error));
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(changer->LoadSlot(4, 1, error)) << error;
  int slot = -1;
  ASSERT_TRUE(changer->ReturnDrive(1, slot, error)) << error;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sourceType, ElementType::kStorage);
  EXPECT_EQ(events[0].sourceIndex, 4);
  EXPECT_EQ(events[0].destinationType, ElementType::kDataTransfer);
  EXPECT_EQ(events[0].destinationIndex, 1);
  EXPECT_EQ(events[0].tag, "VOL005");
  EXPECT_EQ(events[1].sourceType, ElementType::kDataTransfer);
  // The return goes back to slot index 4, the disc's source.
  EXPECT_EQ(events[1].destinationIndex, 4);
}

TEST_F(MediumChangerTest, AMoveThatTimesOutAfterTheRobotMovedIsSeenWhereTheChangerHasIt) {
  Make();
  emulator->PutDisc(0, "VOL001");
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  tamper->edit = [](const Command& c, Outcome& out) {
    if (c.cdb[0] == kOpMoveMedium) {
      // Replaces the whole reply after the emulator has already moved the disc, leaving only a
      // transport error.
      out = Outcome{};
      out.transportError = "MOVE MEDIUM on /dev/sg9: timed out";
    }
  };
  EXPECT_FALSE(changer->LoadSlot(0, 0, error));
  EXPECT_EQ(error, "cannot move the disc in storage element 1 (address 1024) to drive 1 (address 480): MOVE MEDIUM on "
                   "/dev/sg9: timed out");
  EXPECT_EQ(Count(kOpMoveMedium), 1);  // a move that may have happened is not repeated
  // The model shows the disc in the drive, where the emulator put it.
  EXPECT_TRUE(changer->Model().drives[0].full);
  EXPECT_FALSE(changer->Model().slots[0].full);
  EXPECT_EQ(DiscsInModel(), 1);
}

TEST_F(MediumChangerTest, ADriveInExceptionIsNotLoaded) {
  Make();
  emulator->PutDisc(0, "VOL001");
  tamper->edit = [this](const Command& c, Outcome& out) {
    // Only data transfer pages (type 4) with room for a 12-byte descriptor after the 16 header
    // bytes.
    if (c.cdb[0] != kOpReadElementStatus || (c.cdb[1] & 0x0F) != 4 || out.data.size() < 16 + 12) return;
    // The first drive's descriptor: EXCEPT, no ACCESS, "medium not present" in the drive.
    if ((out.data[16] << 8 | out.data[17]) == emulator->Address(ElementType::kDataTransfer, 0)) {
      // Flags byte: 0x04 sets EXCEPT and clears ACCESS and FULL; byte 20 is the ASC, 3Ah.
      out.data[18] = 0x04;
      out.data[20] = 0x3A;
    }
  };
  std::string error;
  ASSERT_TRUE(changer->Open(error)) << error;
  EXPECT_TRUE(Logged("drive 1 (address 480) reports an exception: medium not present (3Ah/00h)"));
  EXPECT_FALSE(changer->LoadSlot(0, 0, error));
  EXPECT_EQ(error, "cannot load into drive 1 (address 480): the changer cannot tell its state");
  EXPECT_EQ(Count(kOpMoveMedium), 0);
  // The other drive is unaffected.
  ASSERT_TRUE(changer->LoadSlot(0, 1, error)) << error;
}

TEST(SgTransportTest, OpensOnlyAnScsiGenericDevice) {
  std::string error;
  EXPECT_EQ(SgTransport::Open("/nonexistent/sg0", error), nullptr);
  // A path that cannot be opened gives the path and the system's message.
  EXPECT_EQ(error, "/nonexistent/sg0: No such file or directory");
  EXPECT_EQ(SgTransport::Open("/dev/null", error), nullptr);
  // An existing file that is not an sg device is refused with its own message.
  EXPECT_EQ(error, "/dev/null: not an SCSI generic device");
}

// Discs out through the mail slot and in from it: what cannot be done is refused before any move.
TEST_F(MediumChangerTest, MovesThroughTheImportExportElementRefuseWhatCannotBeDone) {
  EmulatorOptions options;
  options.importExports = 1;
  Open(options);
  emulator->PutDisc(0, "VOL001");
  emulator->PutDisc(2, "VOL003");
  std::string error;
  ASSERT_TRUE(changer->Refresh(error)) << error;
  struct Case {
    bool out;
    int slot, importExport;
    const char* error;
  } refused[] = {
      {true, 1, 0, "cannot take out the disc in storage element 2 (address 1025): it is empty"},
      {true, 20, 0, "no storage element 21"},
      {true, 0, 1, "no import/export element 2"},
      {false, 1, 0, "cannot take in the disc in import/export element 1 (address 16): it is empty"},
      {false, 1, -1, "no import/export element 0"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    // out picks ExportSlot (slot to import/export element) or ImportInto (import/export element to
    // slot); bad indices and empty sources must fail.
    bool done = c.out ? changer->ExportSlot(c.slot, c.importExport, error) : changer->ImportInto(c.importExport, c.slot, error);
    EXPECT_FALSE(done);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(Logged(c.error));
  }
  // 0xA5 is the MOVE MEDIUM opcode: none of the refusals reached the changer.
  EXPECT_EQ(Count(0xA5), 0) << "no MOVE MEDIUM";

  ASSERT_TRUE(changer->ExportSlot(0, 0, error)) << error;
  EXPECT_TRUE(emulator->Full(ElementType::kImportExport, 0));
  // The import/export element now holds VOL001, so a second export finds it not free.
  EXPECT_FALSE(changer->ExportSlot(2, 0, error));
  EXPECT_EQ(error, "cannot take out the disc in storage element 3 (address 1026): import/export element 1 (address 16) is not free");
  EXPECT_FALSE(changer->ImportInto(0, 2, error));
  EXPECT_EQ(error, "cannot take in the disc in import/export element 1 (address 16): storage element 3 (address 1026) is not free");

  // A failed move leaves the model as the changer reports it.
  emulator->FailNextMove({0x04, 0x15, 0x01});
  EXPECT_FALSE(changer->ImportInto(0, 1, error));
  ExpectModelIsTheChangers();
  // VOL001 in the import/export element and VOL003 in slot 2.
  EXPECT_EQ(DiscsInModel(), 2);
  ASSERT_TRUE(changer->ImportInto(0, 1, error)) << error;
  // The exported disc comes back in at slot index 1.
  EXPECT_EQ(emulator->Tag(ElementType::kStorage, 1), "VOL001");
  ExpectModelIsTheChangers();
}

// A look at the changer: a door left open is logged once; its closing reads every element again.
TEST_F(MediumChangerTest, CheckReadyLogsADoorOnceAndReadsTheElementsAfterItCloses) {
  EmulatorOptions options;
  options.importExports = 1;
  Open(options);
  // Starts true so the first call is seen to clear it.
  bool changed = true;
  std::string error;
  ASSERT_TRUE(changer->CheckReady(changed, error)) << error;
  EXPECT_FALSE(changed);
  emulator->OpenDoor();
  // Each call fails while the door is open, but the not-ready line is logged only once.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(changer->CheckReady(changed, error));
  const std::string notReady =
      "TEST UNIT READY: NOT READY: logical unit not ready, manual intervention required (04h/03h)";
  EXPECT_EQ(error, notReady);
  EXPECT_EQ(std::count(log.begin(), log.end(), kPrefix + notReady), 1);
  // Put in while the door is open, so only the re-read after closing shows it.
  emulator->PutInImportExport(0, "NEW001");
  emulator->CloseDoor();
  ASSERT_TRUE(changer->CheckReady(changed, error)) << error;
  // The unit attention after closing led to a fresh read of the elements.
  EXPECT_TRUE(changed);
  EXPECT_TRUE(changer->Model().importExports.at(0).full);
  EXPECT_TRUE(Logged("TEST UNIT READY: UNIT ATTENTION: not ready to ready change, medium may have changed (28h/00h); "
                     "trying again (2 of 4)"));
  ASSERT_TRUE(changer->CheckReady(changed, error)) << error;
  EXPECT_FALSE(changed) << "nothing changed since";
}

}  // namespace
}  // namespace scsi
