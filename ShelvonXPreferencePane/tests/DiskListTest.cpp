// The changer pop-up and the disc table: rows from the media info files, their order and names,
// the pop-up's order by GUID, which buttons a selection enables, and a selection across refreshes.
#include <sys/stat.h>

#include <QTest>

#include "PaneFixture.h"

namespace {

using namespace pane_test;

// The pane, the log and the file and daemon helpers used below all come from PaneTest.
class DiskList : public PaneTest {};

// Only slots 0 and 5 of 200 have files, so only two rows appear, and each slot shows as its index
// plus one. Each row reads slot|name|display name|media type|the number given with the partition.
TEST_F(DiskList, OnlySlotsWithAMediaFileShowAndSlotsCountFromOne) {
  Changer c;
  c.slotCount = 200;
  WriteMediaFile(c.guid, 0, "DVD-ROM", {{"Photos", 0}});
  WriteMediaFile(c.guid, 5, "DVD-RAM", {{"Backup", 0}});
  ShowChangers({c});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|Photos|Photos|DVD-ROM|0", "6|Backup|Backup|DVD-RAM|0"}));
  // The streamed message is evaluated only when the expectation fails, that is, when the log is
  // not empty, so front() always has a line to show.
  EXPECT_TRUE(Logged().empty()) << Logged().front();
}

// Slot index 2 yields slot 3 for both rows, one per partition entry in the same file.
TEST_F(DiskList, ADiscWithTwoPartitionsShowsTwoRowsOfOneSlot) {
  Changer c;
  WriteMediaFile(c.guid, 2, "DVD-RAM", {{"Alpha", 0}, {"Beta", 1}});
  ShowChangers({c});
  std::vector<std::string> rows = Rows();
  std::sort(rows.begin(), rows.end());  // the partitions' order within a disc is the file's
  EXPECT_EQ(rows, (std::vector<std::string>{"3|Alpha|Alpha|DVD-RAM|0", "3|Beta|Beta|DVD-RAM|1"}));
}

// The display name keeps everything before the last separator. "Two", separator, "Parts",
// separator, tag yields "Two", separator, "Parts", and a leading separator yields an empty name.
// With no separator at all, the call fails, leaves the output null and logs one line.
TEST_F(DiskList, TheVolumeTagIsWhatComesBeforeTheLastSeparator) {
  struct Case {
    std::string mountPointName;
    bool ok;
    std::string displayName;
  } cases[] = {
      {"Photos\x01" "00A0B1C2D3E4F50100000000", true, "Photos"},
      {"Two\x01Parts\x01" "00A0B1C2D3E4F50100010000", true, "Two\x01Parts"},
      {"\x01" "00A0B1C2D3E4F50100010000", true, ""},
      {"No separator", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountPointName);
    // Cleared per case so that the log check on the failing case sees only its own message.
    m_log.Clear();
    CFRef<CFStringRef> name(Str(c.mountPointName));
    CFRef<CFStringRef> display;
    EXPECT_EQ(ComputeNameInFileSystemStr(name.get(), display.out()), c.ok);
    if (c.ok) {
      CFRef<CFStringRef> expected(Str(c.displayName));
      EXPECT_TRUE(CFEqual(display.get(), expected.get()));
    } else {
      EXPECT_EQ(display.get(), nullptr);
      EXPECT_EQ(Logged(), std::vector<std::string>{"ComputeNameInFileSystemStr: unable to find device name separator "
                                                   "char in mount point string.\n"});
    }
  }
  // Through the table: a partition whose file name holds the separator twice.
  Changer c;
  // The third field gives the partition's mount point name explicitly. The name column keeps
  // "Two", and the display column shows the text before the last separator.
  WriteMediaFile(c.guid, 0, "DVD-ROM", {{"Two", 0, "Two\x01Parts\x01" "00A0B1C2D3E4F50100000000"}});
  ShowChangers({c});
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|Two|Two\x01Parts|DVD-ROM|0"});
}

// One unreadable file in slot 3 fails the whole reload: the table shows no rows rather than slot 1
// alone. The log carries one line from each level, from the file reader up to the menu handler.
TEST_F(DiskList, AFileThatIsNoPropertyListEmptiesTheTableAndSaysWhere) {
  Changer c;
  WriteMediaFile(c.guid, 0, "DVD-ROM", {{"Photos", 0}});
  WriteFile(c.guid, 3, "not a property list");
  ShowChangers({c});
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "ReadMediaInfoFile: unable to create the CFPropertyList from the read stream.\n",
                          "GetChangerDiskListArr: unable to read in media info file for storage element 3.\n",
                          "-[ComTavrinPreferenceShelvonX ReloadDiskInfoArr]: unable to get the disk list array.\n",
                          "-[ComTavrinPreferenceShelvonX ChangerMenuSelected:]: unable to reload the disk "
                          "information array.\n",
                      }));
}

// Opening a FIFO for reading blocks until a writer appears, so the pane must refuse it by kind
// before opening; otherwise ShowChangers would never return.
TEST_F(DiskList, APlantedFifoOrLinkIsNotReadAndDoesNotHoldThePane) {
  Changer c;
  WriteMediaFile(c.guid, 0, "DVD-ROM", {{"Photos", 0}});
  std::string dir = Host(MediaDir(c.guid));
  ASSERT_EQ(::mkfifo((dir + "/00001.plist").c_str(), 0666), 0);
  ShowChangers({c});  // returns: the FIFO is never opened
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Logged().front(), "ReadMediaInfoFile: unable to open the read stream for the media info file.\n");

  m_log.Clear();
  std::filesystem::remove(dir + "/00001.plist");
  // The link points at the valid slot-0 file and is still refused, so the refusal depends on the
  // file's kind, not on what it holds.
  std::filesystem::create_symlink(dir + "/00000.plist", dir + "/00001.plist");
  ShowChangers({c});
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Logged().front(), "ReadMediaInfoFile: unable to open the read stream for the media info file.\n");
}

// Read as signed, 0x8000000000000001 would sort first; it is listed last. The second changer with
// GUID 0x10 is dropped and the first one kept. Titles are numbered by position from 1, and the
// first item is selected.
TEST_F(DiskList, ChangersAreListedByGUIDAsUnsignedNumbersEachOnce) {
  Changer sixteen{0x10, "Sixteen"}, two{0x2, "Two"}, high{0x8000000000000001ULL, "High"}, again{0x10, "Again"};
  ShowChangers({sixteen, high, two, again});
  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{"Changer 1: Two", "Changer 2: Sixteen", "Changer 3: High"}));
  EXPECT_EQ(m_pane->m_changerMenuP->titleOfSelectedItem().toStdString(), "Changer 1: Two");
  EXPECT_TRUE(m_pane->m_changerMenuP->isEnabled());
  EXPECT_TRUE(m_pane->m_bulkLoadDiscsButtonP->isEnabled());
}

// Showing one changer first checks that the controls are turned off again, not just left in their
// starting state.
TEST_F(DiskList, WithNoChangerTheMenuAndChangerButtonsAreOff) {
  ShowChangers({Changer{}});
  ShowChangers({});
  EXPECT_TRUE(MenuTitles().empty());
  for (QWidget* w : std::initializer_list<QWidget*>{m_pane->m_changerMenuP, m_pane->m_bulkLoadDiscsButtonP,
                                                    m_pane->m_loadOneDiscButtonP, m_pane->m_changerInfoButtonP})
    EXPECT_FALSE(w->isEnabled());
  EXPECT_TRUE(Rows().empty());
}

// Slots 0 and 2 hold unknown media. Identify needs every selected disc to be unknown. Format and
// maintenance work for the lone DVD-RAM but not for a mix or a DVD-ROM. Unload and mount need only
// some selection.
TEST_F(DiskList, TheSelectionDecidesWhichButtonsWork) {
  Changer c;
  WriteMediaFile(c.guid, 0, "UNKNOWN", {{"Untitled", 0x8000}});
  WriteMediaFile(c.guid, 1, "DVD-RAM", {{"Work", 0}});
  WriteMediaFile(c.guid, 2, "UNKNOWN", {{"Untitled", 0x8000}});
  WriteMediaFile(c.guid, 3, "DVD-ROM", {{"Photos", 0}});
  ShowChangers({c});
  ASSERT_EQ(Rows().size(), 4u);
  struct Case {
    const char* what;
    std::vector<int> rows;
    bool unload, mount, identify, format;
  } cases[] = {
      {"nothing", {}, false, false, false, false},
      {"one unknown", {0}, true, true, true, false},
      {"two unknown", {0, 2}, true, true, true, false},
      {"one DVD-RAM", {1}, true, true, false, true},
      {"unknown and DVD-RAM", {0, 1}, true, true, false, false},
      {"a DVD-ROM", {3}, true, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from an empty selection, so rows from the previous case cannot carry over.
    m_pane->m_diskListP->deselectAll();
    m_pane->m_diskListP->selectRowIndexes(k.rows, false);
    EXPECT_EQ(m_pane->m_unloadDiscButtonP->isEnabled(), k.unload);
    EXPECT_EQ(m_pane->m_mountDiscOnDesktopButtonP->isEnabled(), k.mount);
    EXPECT_EQ(m_pane->m_identifyDiscButtonP->isEnabled(), k.identify);
    EXPECT_EQ(m_pane->m_formatDiscButtonP->isEnabled(), k.format);
    EXPECT_EQ(m_pane->m_discMaintenanceButtonP->isEnabled(), k.format);
  }
}

TEST_F(DiskList, TheKeyboardMovesTheSelectionAndSortingKeepsRowsOfTheModel) {
  Changer c;
  c.slotCount = 20;
  WriteMediaFile(c.guid, 0, "UNKNOWN", {{"Untitled", 0x8000}});
  WriteMediaFile(c.guid, 9, "DVD-RAM", {{"Work", 0}});
  WriteMediaFile(c.guid, 10, "DVD-ROM", {{"Photos", 0}});
  ShowChangers({c});
  appkit::NSTableView* table = m_pane->m_diskListP;
  // By slot as numbers, descending: 11, 10, 1 (not "9" before "10" as text would).
  table->sortByColumn(table->columnWithIdentifier(k_rowStorageElemKey), Qt::DescendingOrder);
  EXPECT_EQ(table->model()->index(0, 0).data().toString().toStdString(), "11");
  EXPECT_EQ(table->model()->index(1, 0).data().toString().toStdString(), "10");
  table->setFocus();
  table->selectRowIndexes({2}, false);  // the last row of the data source is shown first
  // This puts the keyboard cursor on the top shown row, slot 11, so the Down key moves to the
  // shown row for slot 10.
  table->setCurrentIndex(table->model()->index(0, 0));
  QTest::keyClick(table, Qt::Key_Down);
  // Rows are reported in data-source terms. The Work disc, in slot index 9, is row 1 in both the
  // source and the view, and being DVD-RAM it enables Format.
  EXPECT_EQ(table->selectedRowIndexes(), std::vector<int>{1});
  EXPECT_TRUE(m_pane->m_formatDiscButtonP->isEnabled());
  // Long names are elided in the cell and whole in the tooltip.
  EXPECT_EQ(table->model()->index(1, table->columnWithIdentifier(k_rowDeviceNameKey)).data(Qt::ToolTipRole).toString(),
            QStringLiteral("Work"));
}

TEST_F(DiskList, TheKeyboardCursorSurvivesARefresh) {
  Changer c;
  for (int slot : {0, 1, 2, 3}) WriteMediaFile(c.guid, slot, "DVD-ROM", {{"Disc" + std::to_string(slot), 0}});
  ShowChangers({c});
  appkit::NSTableView* table = m_pane->m_diskListP;
  table->setFocus();
  table->selectRowIndexes({2}, false);
  table->setCurrentIndex(table->model()->index(2, 0));
  // What the two-second refresh does to the table.
  ASSERT_TRUE(m_pane->ReloadDiskInfoArr());
  table->reloadData();
  // The cursor stays on row 2 across reloadData, which is why Down then selects row 3.
  EXPECT_EQ(table->currentIndex().row(), 2);
  QTest::keyClick(table, Qt::Key_Down);
  EXPECT_EQ(table->selectedRowIndexes(), std::vector<int>{3});
  // A cursor on a row that is gone goes with it.
  std::filesystem::remove(Host(MediaDir(c.guid)) + "/00003.plist");
  ASSERT_TRUE(m_pane->ReloadDiskInfoArr());
  table->reloadData();
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_LT(table->currentIndex().row(), 3);
}

TEST_F(DiskList, TheSelectionSurvivesARefreshAndARenameSelectsTheFirstChanger) {
  Changer first{0x2, "First"}, second{0x10, "Second"};
  // The first changer has an empty media folder, so it lists no rows without logging an error.
  std::filesystem::create_directories(Host(MediaDir(first.guid)));
  WriteMediaFile(second.guid, 0, "DVD-ROM", {{"A", 0}});
  WriteMediaFile(second.guid, 1, "DVD-ROM", {{"B", 0}});
  Changer renamed = second;
  renamed.name = "Renamed";
  std::string guids = HexOf(&first.guid, 8) + HexOf(&second.guid, 8);
  // The fake daemon answers in order: three changer-list replies, then two changer-detail replies
  // per SetUpInterface, one per GUID. The third pass returns the second changer renamed.
  StartFake({"gtgl=" + guids, "gtgl=" + guids, "gtgl=" + guids, "gtcd=" + ChangerReplyHex(first),
             "gtcd=" + ChangerReplyHex(second), "gtcd=" + ChangerReplyHex(first), "gtcd=" + ChangerReplyHex(second),
             "gtcd=" + ChangerReplyHex(first), "gtcd=" + ChangerReplyHex(renamed)});
  ASSERT_TRUE(m_pane->SetUpInterface());
  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{"Changer 1: First", "Changer 2: Second"}));
  // Selecting an item does not reload the table by itself. ChangerMenuSelected is called as the
  // pop-up's action would be.
  m_pane->m_changerMenuP->selectItemAtIndex(1);
  m_pane->ChangerMenuSelected();
  m_pane->m_diskListP->selectRowIndexes({1}, false);

  ASSERT_TRUE(m_pane->SetUpInterface());  // the same list
  EXPECT_EQ(m_pane->m_changerMenuP->titleOfSelectedItem().toStdString(), "Changer 2: Second");
  EXPECT_EQ(m_pane->m_diskListP->selectedRowIndexes(), std::vector<int>{1});
  EXPECT_TRUE(m_pane->m_unloadDiscButtonP->isEnabled());

  // A changed title makes the list differ from the one shown, so the menu falls back to the first
  // changer and the selection is dropped.
  ASSERT_TRUE(m_pane->SetUpInterface());  // the second changer was renamed
  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{"Changer 1: First", "Changer 2: Renamed"}));
  EXPECT_EQ(m_pane->m_changerMenuP->titleOfSelectedItem().toStdString(), "Changer 1: First");
  EXPECT_TRUE(m_pane->m_diskListP->selectedRowIndexes().empty());
  EXPECT_FALSE(m_pane->m_unloadDiscButtonP->isEnabled());
}

// No fake daemon is started here, so the refresh fails and must leave the earlier menu and rows in
// place.
TEST_F(DiskList, ARefreshWithoutADaemonKeepsWhatIsShown) {
  Changer c;
  WriteMediaFile(c.guid, 0, "DVD-ROM", {{"Photos", 0}});
  ShowChangers({c});
  m_log.Clear();
  EXPECT_FALSE(m_pane->SetUpInterface());
  EXPECT_EQ(MenuTitles(), std::vector<std::string>{"Changer 1: Shelf"});
  EXPECT_EQ(Rows().size(), 1u);
  std::vector<std::string> log = Logged();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "-[ComTavrinPreferenceShelvonX SetUpInterface]: unable to get changer list.\n");
}

}  // namespace

namespace {

// With a 16-point image in a frame at (10,20) sized 100 by 19, the image sits 3 points in, at x
// 13. The strip spans 3 + 16 + 3 = 22 points, and the text gets the remaining 78 points from x 32.
TEST(ImageAndTextCell, TheIconSitsThreePointsInAndCentredAndTheTextAfterItsStrip) {
  appkit::ImageAndTextCell cell;
  appkit::NSRect frame{{10, 20}, {100, 19}};
  EXPECT_TRUE(cell.imageFrameForCellFrame(frame) == appkit::NSRect{}) << "no image, no frame";
  // Without an image, the cell asks for 6 points beyond the text width.
  EXPECT_EQ(cell.cellSize({50, 17}).width, 56);
  QPixmap pixmap(16, 16);
  cell.setImage(std::make_shared<appkit::NSImage>(pixmap));
  appkit::NSRect image = cell.imageFrameForCellFrame(frame);
  EXPECT_TRUE((image == appkit::NSRect{{13, 22}, {16, 16}}));  // (19 - 16) / 2 rounded up
  appkit::NSRect strip, text;
  cell.divideFrame(frame, &strip, &text);
  EXPECT_TRUE((strip == appkit::NSRect{{10, 20}, {22, 19}}));
  EXPECT_TRUE((text == appkit::NSRect{{32, 20}, {78, 19}}));
  EXPECT_EQ(cell.imageCompositePoint(strip, false).y, 22);
  // Flipped, the composite point is the image's top (22) plus its height (16).
  EXPECT_EQ(cell.imageCompositePoint(strip, true).y, 38);  // the image's bottom in a flipped view
  EXPECT_EQ(cell.imageCompositePoint(strip, true).x, 13);
  // With an image, the width grows by the 22-point strip instead: 50 + 22.
  EXPECT_EQ(cell.cellSize({50, 17}).width, 72);
}

}  // namespace
