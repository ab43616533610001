// The pane's operations against the client library's stand-in daemon: what each sends, the
// sheets it shows with their texts, the failed-format report, and the changer information sheet.
#include <QTest>

#include "PaneFixture.h"

namespace {

using namespace pane_test;

// k_guidHex is initialized after k_changer because both are defined in this file in that order. On
// a little-endian host the default guid gives "01f5e4d3c2b1a000".
const Changer k_changer;
const std::string k_guidHex = HexOf(&k_changer.guid, 8);

// The storage element as four bytes in memory order; element 2 gives "02000000".
std::string SlotHex(UInt32 i_storageElem) { return HexOf(&i_storageElem, 4); }

class PaneOperations : public PaneTest {
 protected:
  // Five rows result: 0 Alpha and 1 Beta in element 2, 2 Gamma in element 4, 3 Delta in element 8
  // and 4 Untitled in element 9. The table shows each slot one higher than its element, so element
  // 2 appears as slot 3.
  void ShowDiscs() {
    WriteMediaFile(k_changer.guid, 2, "DVD-RAM", {{"Alpha", 0}, {"Beta", 1}});
    WriteMediaFile(k_changer.guid, 4, "DVD-RAM", {{"Gamma", 0}});
    WriteMediaFile(k_changer.guid, 8, "DVD-RAM", {{"Delta", 0}});
    WriteMediaFile(k_changer.guid, 9, "UNKNOWN", {{"Untitled", 0x8000}});
    ShowChangers({k_changer});
    ASSERT_EQ(Rows().size(), 5u);
  }
  int m_refreshes = 0;
  // Detached operation workers end on their own; waiting for their count to reach zero, up to ten
  // seconds, ensures the requests and progress texts are final before the checks.
  void WaitForWorkers() {
    ASSERT_TRUE(QTest::qWaitFor([] { return appkit::RunningDetachedThreads() == 0; }, 10000));
  }
};

TEST_F(PaneOperations, UnloadingBothPartitionsOfADiscUnloadsItOnce) {
  ShowDiscs();
  StartFake({});
  m_pane->m_diskListP->selectRowIndexes({0, 1}, false);  // Alpha and Beta of slot 3
  m_pane->UnloadDisc();
  WaitForWorkers();
  // Rows 0 and 1 share element 2, so only one unload request is expected.
  EXPECT_EQ(Requests(), std::vector<std::string>{"udnm " + k_guidHex + SlotHex(2) + "00000000"});
  EXPECT_EQ(m_progressHeaders, std::vector<std::string>{"Unloading Discs from the Changer..."});
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Unloading disc 1 of 1");
  EXPECT_EQ(m_pane->m_operationProgressBarP->maxValue(), 2);
  EXPECT_EQ(m_pane->m_operationProgressBarP->doubleValue(), 4);  // 1 before, 2 for the disc, 1 after
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes().empty());
  EXPECT_FALSE(m_pane->m_disableInterfaceUpdate);
}

// Rows 0, 1 and 2 cover elements 2, 2 and 4, so two requests are expected and their order follows
// the rows.
TEST_F(PaneOperations, MountOnDesktopSendsEachDiscOnceAndKeepsTheSelection) {
  ShowDiscs();
  StartFake({});
  m_pane->m_diskListP->selectRowIndexes({0, 1, 2}, false);
  m_pane->MountDiscOnDesktop();
  WaitForWorkers();
  EXPECT_EQ(Requests(), (std::vector<std::string>{"mdod " + k_guidHex + SlotHex(2) + "00000000",
                                                  "mdod " + k_guidHex + SlotHex(4) + "00000000"}));
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Mounting disc 2 of 2 on desktop");
  EXPECT_EQ(m_pane->m_diskListP->selectedRowIndexes(), (std::vector<int>{0, 1, 2}));
}

// Rows 0, 1 and 4 reduce to elements 2 and 9, sent together in one idnt request with one entry of
// guid, slot and four zero bytes for each disc. The script gives the single reply it needs.
TEST_F(PaneOperations, IdentifySendsOneRequestForTheSelectedDiscsWithoutASheet) {
  ShowDiscs();
  StartFake({"idnt="});
  m_pane->m_diskListP->selectRowIndexes({0, 1, 4}, false);
  m_pane->IdentifyDisc();
  EXPECT_EQ(Requests(), std::vector<std::string>{"idnt " + k_guidHex + SlotHex(2) + "00000000" + k_guidHex +
                                                 SlotHex(9) + "00000000"});
  EXPECT_TRUE(m_progressHeaders.empty());
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes().empty());
}

// Format: the name sheet, the confirmation, one format per selected row, and the report.
TEST_F(PaneOperations, FailedFormatsAreReportedBySlotInOneSentence) {
  // Each selected row is formatted on its own, so the report lists a slot once per failed row. In
  // the third case, rows 0, 1, 2 and 3 are elements 2, 2, 4 and 8; rows 0, 1 and 3 fail, which
  // gives slots 3, 3 and 9 with a serial comma.
  struct Case {
    std::vector<int> rows;
    std::vector<std::string> statuses;  // fmdn answers, one per row: 1 worked, 2 failed
    std::string title;                  // empty: no report
  } cases[] = {
      {{2}, {"02000000"}, "The disc in slot 5 was not able to be formatted because of an error.\n"},
      {{2, 3}, {"02000000", "02000000"}, "The discs in slots 5 and 9 were not able to be formatted because of errors.\n"},
      {{0, 1, 2, 3},
       {"02000000", "02000000", "01000000", "02000000"},
       "The discs in slots 3, 3, and 9 were not able to be formatted because of errors.\n"},
      {{2, 3}, {"01000000", "01000000"}, ""},
  };
  // Each case shows the discs again and restarts m_fake with an empty request log, so Requests
  // counts only that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ShowDiscs();
    std::vector<std::string> script;
    for (const std::string& status : c.statuses) {
      script.push_back("fmtn=");
      script.push_back("fmdn=" + status);
    }
    // Order matters: m_fake is stopped before its log is removed, then started with the case's
    // script of one fmtn and one fmdn reply per row.
    StopFake();
    std::filesystem::remove(RequestLogPath());
    StartFake(script);
    m_alerts.clear();
    m_pane->m_diskListP->selectRowIndexes(c.rows, false);
    // The answers are, in order, OK on the name sheet, Format on the confirmation, and OK on the
    // failure report only when one is expected.
    m_answers = {Press("OK"), Press("Format")};
    if (!c.title.empty()) m_answers.push_back(Press("OK"));
    m_pane->FormatDisc();
    WaitForWorkers();
    // An empty queue proves every scripted sheet appeared.
    EXPECT_TRUE(m_answers.empty());
    EXPECT_EQ(Requests("fmtn").size(), c.rows.size());
    // The name sheet is not a message box, so only the confirmation, plus the report when one
    // appears, are recorded.
    ASSERT_EQ(m_alerts.size(), c.title.empty() ? 1u : 2u);
    EXPECT_EQ(m_alerts[0].title,
              "Are you sure you want to format the selected disc(s) in Mac OS X Extended (HFS+) format?");
    EXPECT_EQ(m_alerts[0].defaultButton, "Cancel");
    EXPECT_EQ(m_alerts[0].alternateButton, "Format");
    if (!c.title.empty()) {
      EXPECT_EQ(m_alerts[1].title, c.title);
      EXPECT_EQ(m_alerts[1].message,
                "Use the \"Disc Maintenance\" feature and Apple's Disk Utility application to retry the format");
      EXPECT_EQ(m_alerts[1].defaultButton, "OK");
    }
    // The list of failed formats is expected to be released once the operation ends, whether or
    // not a report was shown.
    EXPECT_EQ(m_pane->m_failedFormatArrP.get(), nullptr);
  }
}

// The fmtn payload is guid (8 bytes), slot (4), device (4), append flag (4) and name offset (4).
// That makes 24 bytes, which is why the offset reads 0x18, and the name follows with its NUL:
// "Archive" is 7 characters plus 1.
TEST_F(PaneOperations, TheFormatRequestCarriesTheNameTheDeviceAndTheAppendChoice) {
  ShowDiscs();
  StartFake({"fmtn=", "fmdn=01000000"});
  m_pane->m_diskListP->selectRowIndexes({1}, false);  // Beta: device 1 of slot 3
  m_answers = {[this](QWidget*) {
                 m_pane->m_formatDiscNameFieldP->setText(QStringLiteral("Archive"));
                 m_pane->m_formatDiscNameAppendSlotNumButtonP->setChecked(false);
                 m_pane->FormatDiscNameOKButtonPressed();
               },
               Press("Format")};
  m_pane->FormatDisc();
  WaitForWorkers();
  // Beta was written with partition number 1, so its row carries device 1.
  UInt32 device = 1;
  EXPECT_EQ(Requests("fmtn"), std::vector<std::string>{"fmtn " + k_guidHex + SlotHex(2) + HexOf(&device, 4) +
                                                       "00000000" + "18000000" + HexOf("Archive", 8)})
      << "GUID, storage element, device, append flag, name offset, name";
  EXPECT_FALSE(m_pane->m_appendDiscNumWhenFormatting);
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Formatting disc 1 of 1");
}

// Two runs: the first confirms an empty name and the second cancels the name sheet. Neither
// reaches the confirmation or sends a request. Each run gets its own one-entry script.
TEST_F(PaneOperations, AnEmptyFormatNameOrCancelFormatsNothingAndKeepsTheName) {
  ShowDiscs();
  StartFake({});
  m_pane->m_diskListP->selectRowIndexes({2}, false);
  m_answers = {[this](QWidget*) {
    m_pane->m_formatDiscNameFieldP->clear();
    m_pane->m_formatDiscNameAppendSlotNumButtonP->setChecked(false);
    m_pane->FormatDiscNameOKButtonPressed();
  }};
  m_pane->FormatDisc();
  m_answers = {Press("Cancel")};
  m_pane->FormatDisc();
  EXPECT_TRUE(m_alerts.empty());
  EXPECT_TRUE(Requests().empty());
  CFRef<CFStringRef> expected(Str("DVD-RAM"));
  EXPECT_TRUE(CFEqual(m_pane->m_formatDiscName.get(), expected.get()));
  // The checkbox was cleared in the first run, yet the stored choice stays set, because that run
  // never got past the empty name.
  EXPECT_TRUE(m_pane->m_appendDiscNumWhenFormatting);
  // The field shows "DVD-RAM", the media type of Gamma in row 2, which is the stored name.
  EXPECT_EQ(m_pane->m_formatDiscNameFieldP->text().toStdString(), "DVD-RAM");
}

// The pane asks m_fake for the guid list and the changer data itself. Scripting a mount state of 1
// is what triggers the refusal, which has a single OK.
TEST_F(PaneOperations, MaintenanceIsRefusedWhileAChangerVolumeIsMounted) {
  ShowDiscs();
  Changer mounted = k_changer;
  mounted.mountState = 1;
  StartFake({"gtgl=" + k_guidHex, "gtcd=" + ChangerReplyHex(mounted)});
  m_pane->m_diskListP->selectRowIndexes({2}, false);
  m_answers = {Press("OK")};
  m_pane->DiscMaintenance();
  ASSERT_EQ(m_alerts.size(), 1u);
  EXPECT_EQ(m_alerts[0].title, "Discs may not be mounted for maintenance while changers are mounted on the desktop");
  EXPECT_EQ(m_alerts[0].message,
            "Drag all changer icons to the trash and then click \"Disc Maintenance...\" again.  Remount the changers "
            "later through the \"Mount Disc\" button in the \"Changer Info...\" dialog box.");
  EXPECT_TRUE(Requests("mand").empty());
  EXPECT_FALSE(m_pane->m_disableInterfaceUpdate);
}

// Rows 0, 1 and 3 reduce to elements 2 and 8. The script gives one mddn answer after the first
// mand and two after the second, and all three mddn requests are expected.
TEST_F(PaneOperations, MaintenanceAskedAndConfirmedMountsEachDiscAndWaits) {
  ShowDiscs();
  StartFake({"gtgl=" + k_guidHex, "gtcd=" + ChangerReplyHex(k_changer), "mand=", "mddn=01000000", "mand=",
             "mddn=00000000", "mddn=01000000"});
  m_pane->m_diskListP->selectRowIndexes({0, 1, 3}, false);
  m_answers = {Press("Mount")};
  m_pane->DiscMaintenance();
  WaitForWorkers();
  ASSERT_EQ(m_alerts.size(), 1u);
  EXPECT_EQ(m_alerts[0].title, "Are you sure you want to mount the selected disc(s) for disc maintenance?");
  EXPECT_EQ(m_alerts[0].message, "All user-set volume tags for the selected disc(s) will be lost.  The disc(s) will "
                                 "be reidentified when the changer is remounted.");
  EXPECT_EQ(Requests("mand"), (std::vector<std::string>{"mand " + k_guidHex + SlotHex(2) + "00000000",
                                                         "mand " + k_guidHex + SlotHex(8) + "00000000"}));
  EXPECT_EQ(Requests("mddn").size(), 3u);
  EXPECT_EQ(m_progressHeaders, std::vector<std::string>{"Mounting Discs For Maintenance..."});
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Mouting disc 2 of 2");
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes().empty());
}

// ---- the changer information sheet

void WriteSystemVersion(const std::string& i_root, const std::string& i_version) {
  // The pane reads SystemVersion.plist from under the root, so each test picks the system version
  // it needs.
  std::filesystem::create_directories(i_root + "/System/Library/CoreServices");
  CFRef<CFMutableDictionaryRef> d = NewDict();
  SetString(d.get(), "ProductVersion", i_version);
  std::ofstream(i_root + "/System/Library/CoreServices/SystemVersion.plist") << platform::plist::EncodeXML(d.get());
}

// The serial shown is the last ten characters of the guid text, "0123456789" of
// "ABCDEF0123456789". Used slots are 40 − 7 = 33, and passiveProbes leaves the identify box
// unchecked.
TEST_F(PaneOperations, TheChangerSheetShowsTheChangerAndAlwaysSendsItsOptions) {
  WriteSystemVersion(m_root, "10.3.9");
  Changer c;
  c.guid = 0xABCDEF0123456789ULL;
  c.slotCount = 40;
  c.empty = 7;
  c.passiveProbes = true;
  ShowChangers({c});
  StartFake({});
  std::map<std::string, std::string> shown;
  bool automount = false, identify = true, mountEnabled = false;
  m_answers = {[&](QWidget*) {
    shown = {{"name", m_pane->m_changerInfoNameFieldP->text().toStdString()},
             {"type", m_pane->m_changerInfoChangerTypeFieldP->text().toStdString()},
             {"drives", m_pane->m_changerInfoChangerDrivesFieldP->text().toStdString()},
             {"slots", m_pane->m_changerInfoChangerSlotsFieldP->text().toStdString()},
             {"empty", m_pane->m_changerInfoChangerEmptySlotsFieldP->text().toStdString()},
             {"used", m_pane->m_changerInfoChangerUsedSlotsFieldP->text().toStdString()},
             {"serial", m_pane->m_changerInfoChangerSerialNumberFieldP->text().toStdString()}};
    automount = m_pane->m_changerInfoAutomountChangerButtonP->isChecked();
    identify = m_pane->m_changerInfoAutomaticallyIdentifyDiscsButtonP->isChecked();
    mountEnabled = m_pane->m_changerInfoMountChangerP->isEnabled();
    m_pane->ChangerInfoDoneButtonPressed();
  }};
  m_pane->ShowChangerInfo();
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"name", "Shelf"},
                                                       {"type", "Brennix E40S"},
                                                       {"drives", "2"},
                                                       {"slots", "40"},
                                                       {"empty", "7"},
                                                       {"used", "33"},
                                                       {"serial", "0123456789"}}));
  EXPECT_TRUE(automount);
  EXPECT_FALSE(identify);
  EXPECT_TRUE(mountEnabled);
  std::string guid = HexOf(&c.guid, 8);
  // Pressing Done sends stco even though nothing was changed. Across these tests, the first word
  // is 1 exactly when the automount box ends unchecked, and the second word is 1 exactly when
  // passiveProbes is set.
  EXPECT_EQ(Requests(), std::vector<std::string>{"stco " + guid + "00000000" + "01000000"});
  EXPECT_TRUE(m_alerts.empty());
}

// With version 10.4.11, the automount box comes up unchecked and disabled and Mount is disabled;
// that unchecked box shows up as 1 in the first word of stco.
TEST_F(PaneOperations, OnTheFourthSystemTheChangerCannotBeMountedFromTheSheet) {
  WriteSystemVersion(m_root, "10.4.11");
  ShowChangers({k_changer});
  StartFake({});
  bool automount = true, automountEnabled = true, mountEnabled = true;
  m_answers = {[&](QWidget*) {
    automount = m_pane->m_changerInfoAutomountChangerButtonP->isChecked();
    automountEnabled = m_pane->m_changerInfoAutomountChangerButtonP->isEnabled();
    mountEnabled = m_pane->m_changerInfoMountChangerP->isEnabled();
    m_pane->ChangerInfoDoneButtonPressed();
  }};
  m_pane->ShowChangerInfo();
  EXPECT_FALSE(automount);
  EXPECT_FALSE(automountEnabled);
  EXPECT_FALSE(mountEnabled);
  EXPECT_EQ(Requests(), std::vector<std::string>{"stco " + k_guidHex + "01000000" + "00000000"});
}

// A rename on the sheet sends rnmc at once. Its name offset is 0x10, the 8 guid bytes plus two
// 4-byte words, and it is followed by the name and its NUL. The three answers are the sheet
// action, OK on the rename notice and OK on the maintenance refusal.
TEST_F(PaneOperations, ARenameIsSentAndExplainedAndAMountDuringMaintenanceIsRefused) {
  WriteSystemVersion(m_root, "10.3.9");
  Changer c = k_changer;
  c.mountState = 2;
  ShowChangers({c});
  StartFake({});
  m_answers = {[this](QWidget*) {
                 m_pane->m_changerInfoNameFieldP->setText(QStringLiteral("Archive"));
                 m_pane->ChangerInfoMountChangerButtonPressed();
               },
               Press("OK"), Press("OK")};
  m_pane->ShowChangerInfo();
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "rnmc " + k_guidHex + "10000000" + "00000000" + HexOf("Archive", 8));
  EXPECT_EQ(requests[1].substr(0, 4), "stco");
  ASSERT_EQ(m_alerts.size(), 2u);
  EXPECT_EQ(m_alerts[0].title, "Name change will occur the next time the changer is mounted");
  EXPECT_EQ(m_alerts[1].title, "Changers may not be mounted while discs are mounted for maintenance");
  EXPECT_EQ(m_alerts[1].message,
            "Unmount all discs mounted for maintenance by dragging their icons to the trash or by ejecting them in "
            "Disk Utility and then click \"Mount Changer\" again.");
}

// The fixture removed the pane's timer, so this test installs a counting one. Firing it while the
// sheet is up must not count a refresh, and ticks must resume within two seconds after the sheet
// closes.
TEST_F(PaneOperations, TheRefreshDoesNotRunWhileASheetIsUp) {
  WriteSystemVersion(m_root, "10.3.9");
  ShowChangers({k_changer});
  m_pane->m_uiUpdateTimerP = std::make_unique<appkit::NSTimer>(2, [this] { ++m_refreshes; });
  bool ticksDuringSheet = true;
  m_answers = {[&](QWidget*) {
    // Two seconds of the clock are two real milliseconds here; wait for several intervals.
    QTest::qWait(50);
    m_pane->m_uiUpdateTimerP->fireForTest();
    ticksDuringSheet = m_refreshes != 0;
    m_pane->ChangerInfoDoneButtonPressed();
  }};
  StartFake({});
  m_pane->ShowChangerInfo();
  EXPECT_TRUE(m_answers.empty());
  EXPECT_FALSE(ticksDuringSheet);
  EXPECT_TRUE(QTest::qWaitFor([this] { return m_refreshes > 0; }, 2000));
}

TEST_F(PaneOperations, EscapeOrACloseOnTheChangerSheetCancelsIt) {
  WriteSystemVersion(m_root, "10.3.9");
  ShowChangers({k_changer});
  StartFake({});
  struct Case {
    const char* name;
    std::function<void(QWidget*)> dismiss;
  } cases[] = {
      {"Escape", [](QWidget* i_sheetP) { QTest::keyClick(i_sheetP, Qt::Key_Escape); }},
      {"close", [](QWidget* i_sheetP) { i_sheetP->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer captures `c` by reference, which holds because ShowChangerInfo runs the sheet
    // before the loop moves on.
    m_answers = {[&](QWidget* i_sheetP) {
      m_pane->m_changerInfoNameFieldP->setText(QStringLiteral("Archive"));
      m_pane->m_changerInfoAutomountChangerButtonP->setChecked(false);
      c.dismiss(i_sheetP);
    }};
    m_pane->ShowChangerInfo();
    EXPECT_TRUE(m_answers.empty());
    EXPECT_FALSE(appkit::NSApp().isModal());
    EXPECT_EQ(Requests(), std::vector<std::string>{}) << "neither the name nor the options are applied";
    EXPECT_TRUE(m_alerts.empty());
  }
  // Done still applies what the sheet shows.
  m_answers = {[this](QWidget*) { m_pane->ChangerInfoDoneButtonPressed(); }};
  // After both cancels, Done sends only stco with the default options: the cancelled name and
  // automount edits were not kept.
  m_pane->ShowChangerInfo();
  EXPECT_EQ(Requests(), std::vector<std::string>{"stco " + k_guidHex + "00000000" + "00000000"});
}

// This test replaces the fixture's hook, so no scripted answers are used. It checks that Escape
// and close leave the progress sheet visible and modal, and that only the finished worker removes
// it.
TEST_F(PaneOperations, TheProgressSheetStaysUntilItsWorkEndsAndTheRefreshGoesOn) {
  WriteSystemVersion(m_root, "10.3.9");
  ShowDiscs();
  StartFake({});
  m_pane->m_uiUpdateTimerP = std::make_unique<appkit::NSTimer>(2, [this] { ++m_refreshes; });
  bool visibleAfterEscape = false, visibleAfterClose = false;
  QWidget* modalAfterBoth = nullptr;
  // The hook ignores every other window, so any other sheet would not be answered.
  appkit::NSApp().setModalHook([&](QWidget* i_windowP) {
    if (i_windowP != m_pane->m_operationProgressSheetP) return;
    QTest::keyClick(i_windowP, Qt::Key_Escape);
    visibleAfterEscape = i_windowP->isVisible();
    i_windowP->close();
    visibleAfterClose = i_windowP->isVisible();
    // The main window takes no input while the sheet runs, so no second sheet can start.
    modalAfterBoth = QApplication::activeModalWidget();
  });
  m_pane->m_diskListP->selectRowIndexes({2}, false);
  m_pane->UnloadDisc();
  WaitForWorkers();
  EXPECT_TRUE(visibleAfterEscape);
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_EQ(modalAfterBoth, m_pane->m_operationProgressSheetP);
  EXPECT_EQ(Requests(), std::vector<std::string>{"udnm " + k_guidHex + SlotHex(4) + "00000000"});
  EXPECT_FALSE(m_pane->m_operationProgressSheetP->isVisible());
  EXPECT_FALSE(appkit::NSApp().isModal());
  EXPECT_TRUE(QTest::qWaitFor([this] { return m_refreshes > 0; }, 2000)) << "the refresh runs again";
}

// Compares only counts and distinctness, so the addresses themselves can change without breaking
// the test.
TEST_F(PaneOperations, TheVendorButtonsOpenTheirPages) {
  size_t before = appkit::OpenedURLs().size();
  m_pane->BrennixURLButtonPressed();
  m_pane->ContactUsButtonPressed();
  std::vector<std::string> urls = appkit::OpenedURLs();
  ASSERT_EQ(urls.size(), before + 2);
  EXPECT_NE(urls[before], urls[before + 1]);
}

}  // namespace
