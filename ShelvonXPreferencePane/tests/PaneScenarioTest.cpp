// The pane against a running daemon on a simulated host: the table fills from the daemon's
// identified discs, and the progress-sheet operations move discs as the robot log shows.
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QTest>
#include <memory>
#include <thread>

#include "Scenario.h"
#include "DiscwardenClient.h"
#include "ShelvonXPref.h"

namespace {

using scenario::Root;

// Holds the changer description that SetUp adds to the host.
const std::string kExamples = scenario::kSource + "/simhost/examples";
const std::string kGUID = "00A0B1C2D3E4F501";

class PaneScenario : public ::testing::Test {
 protected:
  // The changer is added with --at-start before the host starts. Unlike the fixture, the pane's
  // own timer is kept, because the rows appear only through its refreshes. Waiting up to 180
  // seconds for three rows prints the host log if it fails.
  void SetUp() override {
    ASSERT_EQ(m_root.Ctl({"add-changer", kExamples + "/small-changer.plist", "--at-start"}).status, 0);
    ASSERT_TRUE(m_root.Start(50));
    scenario::UseRoot(m_root);
    m_window = std::make_unique<QMainWindow>();
    m_pane = std::make_unique<ComTavrinPreferenceShelvonX>();
    ASSERT_TRUE(m_pane->initWithBundle(std::make_shared<appkit::NSBundle>(PANE_BUNDLE_PATH)));
    m_window->setCentralWidget(m_pane->loadMainView(m_window.get()));
    m_window->show();
    // Progress sheets go to m_onProgress and every other modal window to m_onModal; when the
    // matching handler is unset, the window gets no answer from the hook.
    appkit::NSApp().setModalHook([this](QWidget* i_windowP) {
      if (i_windowP != m_pane->m_operationProgressSheetP && m_onModal) m_onModal(i_windowP);
      else if (i_windowP == m_pane->m_operationProgressSheetP && m_onProgress) m_onProgress();
    });
    // The two-second refresh lists the changer, then its discs as the daemon identifies them.
    ASSERT_TRUE(QTest::qWaitFor([this] { return Rows().size() >= 3; }, 180000)) << m_root.Ctl({"log"}).out;
  }
  void TearDown() override {
    // The helper thread captures `this`, so it is joined before anything else is torn down.
    if (m_helper.joinable()) m_helper.join();
    // Detached workers may still be using the pane, so the test waits up to a minute for them
    // before the pane is destroyed.
    EXPECT_TRUE(QTest::qWaitFor([] { return appkit::RunningDetachedThreads() == 0; }, 60000));
    appkit::NSApp().setModalHook(nullptr);
    m_pane.reset();
    m_window.reset();
  }

  // "slot media name" of each row.
  std::vector<std::string> Rows() const {
    // Rows read "slot media name", e.g. "2 DVD-RAM Alpha". The null check yields no rows until a
    // changer is selected and its disc list exists.
    std::vector<std::string> rows;
    CFArrayRef arr = m_pane->GetSelectedChangerDiskListArr();
    QAbstractItemModel* m = m_pane->m_diskListP->model();
    for (int r = 0; arr != nullptr && r < m->rowCount(); ++r) {
      std::string row;
      for (const char* id : {k_rowStorageElemKey, k_rowMediaTypeKey, k_rowDeviceNameKey}) {
        if (!row.empty()) row += " ";
        row += m->data(m->index(r, m_pane->m_diskListP->columnWithIdentifier(id))).toString().toStdString();
      }
      rows.push_back(row);
    }
    return rows;
  }
  // Returns the index of the first matching row, or -1 so callers can assert on ≥ 0.
  int RowOf(const std::string& i_row) const {
    std::vector<std::string> rows = Rows();
    auto it = std::find(rows.begin(), rows.end(), i_row);
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
  }
  size_t CountInHostLog(const std::string& i_text) const {
    std::string log = m_root.Ctl({"log", "-n", "1000000"}).out;
    size_t n = 0;
    // The search resumes one character past each hit, so overlapping occurrences are counted too.
    for (size_t at = log.find(i_text); at != std::string::npos; at = log.find(i_text, at + 1)) ++n;
    return n;
  }
  bool SlotEmpty(int i_storageElem) const {
    char line[32];
    // Matches the slot right-aligned in four columns, two spaces, then "empty": slot 0 gives "   0
    // empty\n".
    snprintf(line, sizeof line, "%4d  empty\n", i_storageElem);
    return m_root.Ctl({"slots"}).out.find(line) != std::string::npos;
  }

  // Every disc identified (the blank one last) and back in its slot.
  bool WaitForIdleChanger() {
    // The changer is idle when the blank disc has been identified and no drive reports a slot
    // number.
    return QTest::qWaitFor(
        [this] {
          return RowOf("4 DVD-R << UNIDENTIFIED DISC >>") >= 0 &&
                 scenario::DrivesHold(m_root).find_first_of("0123456789") == std::string::npos;
        },
        180000);
  }

  Root m_root;
  std::unique_ptr<QMainWindow> m_window;
  std::unique_ptr<ComTavrinPreferenceShelvonX> m_pane;
  std::function<void(QWidget*)> m_onModal;
  std::function<void()> m_onProgress;
  std::thread m_helper;
};

// Only the first ten characters of the title are compared, so the changer's name can vary.
TEST_F(PaneScenario, TheTableShowsTheIdentifiedDiscsOfTheChanger) {
  EXPECT_EQ(m_pane->m_changerMenuP->titleOfSelectedItem().toStdString().substr(0, 10), "Changer 1:");
  ASSERT_TRUE(QTest::qWaitFor([this] { return RowOf("2 DVD-RAM Beta") >= 0; }, 60000));
  EXPECT_GE(RowOf("1 DVD-ROM Photos"), 0);
  EXPECT_GE(RowOf("2 DVD-RAM Alpha"), 0);
  EXPECT_TRUE(m_pane->m_loadOneDiscButtonP->isEnabled());
  EXPECT_TRUE(m_pane->m_changerInfoButtonP->isEnabled());
}

// Photos is in element 0, shown as slot 1. After the unload that slot must go empty and the
// selection must be cleared.
TEST_F(PaneScenario, UnloadHandsTheDiscOutAndLoadOneDiscWaitsForTheInsertedOne) {
  int photos = RowOf("1 DVD-ROM Photos");
  ASSERT_GE(photos, 0);
  m_pane->m_diskListP->selectRowIndexes({photos}, false);
  m_pane->UnloadDisc();
  EXPECT_TRUE(scenario::WaitFor([&] { return SlotEmpty(0); }, 60)) << m_root.Ctl({"slots"}).out;
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes().empty());

  // The person puts a disc in once the changer asks for it; the sheet stays until it is loaded.
  m_onProgress = [this] {
    // The progress sheet keeps LoadOneDisc inside its modal loop, so the insert must come from
    // another thread. That thread waits for the host to log the load start, then inserts the disc.
    m_helper = std::thread([this] {
      if (scenario::WaitFor([&] { return CountInHostLog("load of up to 1 discs started") > 0; }, 60))
        m_root.Ctl({"insert", "--slot", "0", "--type", "DVD-ROM", "--fs", "hfs", "--name", "Again"});
    });
  };
  // Returns only once the sheet has ended; the thread is joined before its effects are checked.
  m_pane->LoadOneDisc();
  m_helper.join();
  EXPECT_EQ(m_pane->m_operationProgressHeaderTextP->text().toStdString(), "Load One Disk...");
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Insert a disc into the changer");
  EXPECT_FALSE(SlotEmpty(0)) << m_root.Ctl({"slots"}).out;
  // The daemon identifies the new disc and the table shows it.
  EXPECT_TRUE(QTest::qWaitFor([this] { return RowOf("1 DVD-ROM Again") >= 0; }, 120000));
}

TEST_F(PaneScenario, BulkLoadCountsTheEmptySlotsUntilTheChangerIsFull) {
  m_onProgress = [this] {
    m_helper = std::thread([this] {
      if (scenario::WaitFor([&] { return CountInHostLog("discs started") > 0; }, 60))
        m_root.Ctl({"insert", "--slot", "2", "--type", "DVD-ROM", "--fs", "hfs", "--name", "Bulk"});
    });
  };
  // The inserted disc fills the last empty slot, so the final info text reports 0 empty slots.
  m_pane->BulkLoadDiscs();
  m_helper.join();
  EXPECT_EQ(m_pane->m_operationProgressHeaderTextP->text().toStdString(), "Bulk Load Discs...");
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Insert discs into the changer (0 empty slots)");
  EXPECT_FALSE(SlotEmpty(2));
}

// The daemon skips a disc that sits in a drive, so this starts once the first pass has ended.
TEST_F(PaneScenario, IdentifyProbesTheSelectedDiscAgain) {
  // Counting load lines before the selection makes any later increase attributable to this
  // identify.
  ASSERT_TRUE(WaitForIdleChanger()) << m_root.Ctl({"log"}).out;
  int photos = RowOf("1 DVD-ROM Photos");
  ASSERT_GE(photos, 0);
  size_t loadsBefore = CountInHostLog("storage element 0 loaded into drive");
  m_pane->m_diskListP->selectRowIndexes({photos}, false);
  m_pane->IdentifyDisc();
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes().empty());
  EXPECT_TRUE(scenario::WaitFor([&] { return CountInHostLog("storage element 0 loaded into drive") > loadsBefore; }, 120))
      << m_root.Ctl({"log"}).out;
  EXPECT_TRUE(QTest::qWaitFor([this] { return RowOf("1 DVD-ROM Photos") >= 0; }, 120000));
}

// With authorization refused, the name sheet and the confirmation appear, then nothing else. No
// progress sheet runs and the selection is kept.
TEST_F(PaneScenario, AFormatRefusedByTheAuthorizationSendsNothing) {
  int alpha = RowOf("2 DVD-RAM Alpha");
  ASSERT_GE(alpha, 0);
  ASSERT_EQ(m_root.Ctl({"set", "authorization-refused", "yes"}).status, 0);
  int sheets = 0;
  m_onModal = [&](QWidget* i_windowP) {
    ++sheets;
    if (i_windowP == m_pane->m_formatDiscNameSheetP) {
      m_pane->FormatDiscNameOKButtonPressed();
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(i_windowP);
    // ASSERT_NE inside the lambda returns only from the lambda, not from the test.
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* b : box->buttons())
      if (b->text() == QStringLiteral("Format")) b->click();
  };
  bool progress = false;
  m_onProgress = [&] { progress = true; };
  m_pane->m_diskListP->selectRowIndexes({alpha}, false);
  m_pane->FormatDisc();
  EXPECT_EQ(sheets, 2);  // the name and the confirmation, then nothing
  EXPECT_FALSE(progress);
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes() == std::vector<int>{alpha});
}

// With the changer volume up: a disc goes on the desktop, a DVD-RAM partition is formatted, a
// maintenance mount is refused until the volume is ejected and then mounts the disc.
TEST_F(PaneScenario, DesktopMountFormatAndMaintenanceThroughTheirSheets) {
  // Needs the changer volume mounted so that the later maintenance request is first refused.
  ASSERT_TRUE(WaitForIdleChanger()) << m_root.Ctl({"log"}).out;
  ASSERT_FALSE(scenario::ChangerVolume(m_root).empty()) << m_root.Ctl({"mounts"}).out;
  int photos = RowOf("1 DVD-ROM Photos");
  ASSERT_GE(photos, 0);
  m_pane->m_diskListP->selectRowIndexes({photos}, false);
  m_pane->MountDiscOnDesktop();
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Mounting disc 1 of 1 on desktop");
  bool isOnDesktop = false;
  for (const scenario::Mount& mount : scenario::Mounts(m_root))
    isOnDesktop = isOnDesktop || (mount.point == "/Volumes/Photos" && mount.type == "hfs");
  EXPECT_TRUE(isOnDesktop) << m_root.Ctl({"mounts"}).out;

  std::vector<std::string> alerts;
  m_onModal = [&](QWidget* i_windowP) {
    if (i_windowP == m_pane->m_formatDiscNameSheetP) {
      m_pane->m_formatDiscNameFieldP->setText(QStringLiteral("Fresh"));
      m_pane->m_formatDiscNameAppendSlotNumButtonP->setChecked(false);
      m_pane->FormatDiscNameOKButtonPressed();
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(i_windowP);
    ASSERT_NE(box, nullptr);
    alerts.push_back(box->text().toStdString());
    // The first button is pressed unless the box has Format or Mount, in which case that one is
    // pressed; the refusal alert therefore gets its only button.
    QAbstractButton* press = box->buttons().front();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == QStringLiteral("Format") || b->text() == QStringLiteral("Mount")) press = b;
    press->click();
  };
  m_pane->m_diskListP->selectRowIndexes({RowOf("2 DVD-RAM Alpha")}, false);
  m_pane->FormatDisc();
  EXPECT_EQ(alerts, std::vector<std::string>{
                        "Are you sure you want to format the selected disc(s) in Mac OS X Extended (HFS+) format?"})
      << "a report would say the format failed";
  EXPECT_TRUE(QTest::qWaitFor([this] { return RowOf("2 DVD-RAM Fresh") >= 0; }, 60000));

  // Refused while the changer volume is mounted; allowed once the user has ejected it.
  alerts.clear();
  m_pane->m_diskListP->selectRowIndexes({RowOf("2 DVD-RAM Fresh")}, false);
  m_pane->DiscMaintenance();
  EXPECT_EQ(alerts, std::vector<std::string>{
                        "Discs may not be mounted for maintenance while changers are mounted on the desktop"});
  // The daemon keeps the changer volume while a disc of the changer is on the desktop.
  ASSERT_EQ(m_root.Ctl({"unmount", "/Volumes/Photos"}).status, 0) << m_root.Ctl({"mounts"}).out;
  // Waits until a single mount is left before ejecting the changer volume.
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::Mounts(m_root).size() == 1; }, 60))
      << m_root.Ctl({"mounts"}).out;
  std::string volume = scenario::ChangerVolume(m_root);
  // The unmount is retried for up to a minute until it succeeds.
  ASSERT_TRUE(scenario::WaitFor([&] { return m_root.Ctl({"unmount", volume}).status == 0; }, 60))
      << m_root.Ctl({"mounts"}).out;
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::ChangerVolume(m_root).empty(); }, 30));
  // Let the refresh see the ejected volume, then ask again.
  QTest::qWait(500);
  alerts.clear();
  m_pane->m_diskListP->selectRowIndexes({RowOf("2 DVD-RAM Fresh")}, false);
  m_pane->DiscMaintenance();
  EXPECT_EQ(alerts, std::vector<std::string>{"Are you sure you want to mount the selected disc(s) for disc maintenance?"});
  EXPECT_EQ(m_pane->OperationProgressInfoText().toStdString(), "Mouting disc 1 of 1");
  CFRef<CFArrayRef> changers;
  // Asks the client library directly rather than the pane, so the mount state comes from the
  // daemon itself.
  ASSERT_TRUE(GetChangerList(changers.out()));
  ASSERT_EQ(CFArrayGetCount(changers.get()), 1);
  SInt32 mountState = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(
                       static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changers.get(), 0)), CFSTR("Mount State"))),
                   kCFNumberSInt32Type, &mountState);
  // Expected to be 2, the same mount state that the rename test uses to get the maintenance
  // refusal.
  EXPECT_EQ(mountState, 2);
}

}  // namespace
