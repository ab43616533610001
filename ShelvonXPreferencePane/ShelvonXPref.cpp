// The pane's controller: start-up, the two-second refresh, and every operation.
#include "ShelvonXPref.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "DiscwardenClient.h"
#include "platform/Clock.h"
#include "platform/Gestalt.h"
#include "platform/Security.h"

using appkit::NSApp;
using appkit::NSLog;

// Builds a method label for log lines by string-literal concatenation, as DATA_SOURCE_METHOD does
// for the data source.
#define PANE_METHOD(name) "-[ComTavrinPreferenceShelvonX " name "]"

namespace {

// The period, in seconds, of the timer that mainViewDidLoad creates to call SetUpInterface.
constexpr double k_refreshInterval = 2;
// A worker shows its sheet this long before working, and this long after, so that it is seen.
constexpr double k_sheetLeadSeconds = 2;
// The pause after the work, in seconds, before the worker lets the sheet close.
constexpr double k_sheetTailSeconds = 1;
// The pause between two completion checks of a bulk load, in seconds.
constexpr double k_bulkLoadPollSeconds = 1;

// Opened by BrennixURLButtonPressed; k_contactURL is opened by ContactUsButtonPressed.
const char* const k_vendorURL = "https://www.brennix.example/";
const char* const k_contactURL = "https://www.brennix.example/contact/";

// The buffer is sized by CFStringGetMaximumSizeForEncoding plus one for the terminator, so the
// conversion never runs out of room. A null string or a failed conversion gives an empty QString.
QString ToQString(CFStringRef i_stringRef) {
  if (i_stringRef == nullptr) return {};
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(i_stringRef), kCFStringEncodingUTF8) + 1;
  std::string buffer(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(i_stringRef, buffer.data(), size, kCFStringEncodingUTF8)) return {};
  return QString::fromUtf8(buffer.c_str());
}

// The result follows the Create rule, so the caller owns it. It is null when the conversion fails.
CFStringRef CreateCFString(const QString& i_text) {
  QByteArray utf8 = i_text.toUtf8();
  return CFStringCreateWithCString(kCFAllocatorDefault, utf8.constData(), kCFStringEncodingUTF8);
}

// Unlike the DiskList.cpp version, this one accepts a null dictionary and returns null.
// ShowChangerInfo relies on that when no changer is selected.
CFTypeRef DictValue(CFDictionaryRef i_dictRef, const char* i_keyP) {
  if (i_dictRef == nullptr) return nullptr;
  CFRef<CFStringRef> keyRef(CFStringCreateWithCString(kCFAllocatorDefault, i_keyP, kCFStringEncodingUTF8));
  return keyRef ? CFDictionaryGetValue(i_dictRef, keyRef.get()) : nullptr;
}

// Fails on a null value, a non-number, or a value that does not fit i_type exactly.
bool GetNumber(CFTypeRef i_valueRef, CFNumberType i_type, void* o_valueP) {
  return i_valueRef != nullptr && CFGetTypeID(i_valueRef) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(i_valueRef), i_type, o_valueP);
}

// Installed as the client's log hook. Messages over 2047 bytes are cut by vsnprintf. Passing the
// text through "%s" keeps any % in it from being read as a format.
__attribute__((format(printf, 1, 0))) void PaneClientLog(const char* i_formatP, va_list i_args) {
  char buffer[2048];
  vsnprintf(buffer, sizeof buffer, i_formatP, i_args);
  NSLog("%s", buffer);
}

// Returns a +1 reference for a CFRef to own. Each worker lambda then holds its changer, disc array
// or name for as long as it lives, whatever the menu and the list do meanwhile.
template <class T>
T RetainOrNull(T i_ref) {
  return i_ref ? static_cast<T>(CFRetain(i_ref)) : nullptr;
}

// An empty result signals failure, since a real number never formats to an empty string.
QString NumberText(CFTypeRef i_numberRef) {
  SInt64 value = 0;
  return GetNumber(i_numberRef, kCFNumberSInt64Type, &value) ? QString::number(value) : QString();
}

// The progress sheet cannot be dismissed: its worker ends it. Escape or a close would let the
// user start a second sheet whose modal loop the first worker's end would then stop.
class ProgressSheet : public QDialog {
 public:
  using QDialog::QDialog;
  // QDialog routes both Escape and the close button through reject, so this one override covers
  // both.
  void reject() override {}
};

}  // namespace

// Asks for the format right with interaction allowed, so the user may be prompted. The ref is
// freed at once, so the call only tests that the right can be obtained; nothing is passed on. A
// cancelled or denied prompt gives false.
bool CheckAuthorization() {
  AuthorizationRef authRef = nullptr;
  OSStatus err = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authRef);
  if (err != errAuthorizationSuccess) {
    NSLog("%s: unable to create authorization (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  // A right is requested by name alone, with no value.
  AuthorizationItem right = {k_formatDiskRightName, 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  AuthorizationFlags flags =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  err = AuthorizationCopyRights(authRef, &rights, nullptr, flags, nullptr);
  (void)AuthorizationFree(authRef, kAuthorizationFlagDefaults);  // nothing to do when freeing fails
  return err == errAuthorizationSuccess;
}

// ================================================================ start-up

ComTavrinPreferenceShelvonX::ComTavrinPreferenceShelvonX() { m_dataSource.m_prefPaneP = this; }

// Stopping the timer keeps its callback, which captures this, from running after destruction.
// Clearing the data source keeps the table from calling m_dataSource after it is gone.
ComTavrinPreferenceShelvonX::~ComTavrinPreferenceShelvonX() {
  if (m_uiUpdateTimerP) m_uiUpdateTimerP->invalidate();
  if (m_dataSourceTableP) m_dataSourceTableP->setDataSource(nullptr);
}

// Sets the default format name and resets the flags and arrays before the base class runs. A
// failure to create the name or in the base class returns false.
bool ComTavrinPreferenceShelvonX::initWithBundle(std::shared_ptr<appkit::NSBundle> i_bundleP) {
  m_formatDiscName.reset(CFStringCreateWithCString(kCFAllocatorDefault, "DVD-RAM", kCFStringEncodingUTF8));
  if (!m_formatDiscName) {
    NSLog("%s: unable to allocate CFString for format name.\n", PANE_METHOD("initWithBundle:"));
    return false;
  }
  m_disableInterfaceUpdate = false;
  m_appendDiscNumWhenFormatting = true;
  m_shouldMountChanger = false;
  m_failedFormatArrP.reset();
  m_changerListArr.reset();
  m_changerDiskListArr.reset();
  m_uiUpdateTimerP.reset();
  // The log hook is installed before any call into the client, so its messages reach NSLog.
  SetDiscwardenClientLog(PaneClientLog);
  if (!NSPreferencePane::initWithBundle(std::move(i_bundleP))) {
    NSLog("%s: unable to call [super initWithBundle].\n", PANE_METHOD("initWithBundle:"));
    return false;
  }
  return true;
}

void ComTavrinPreferenceShelvonX::mainViewDidLoad() {
  // A failure here returns before the timer is created, so the pane never refreshes.
  if (!setUpTableCellsWithDiscIcon()) {
    NSLog("%s: unable to set up table cells with the disk icon.\n", PANE_METHOD("mainViewDidLoad"));
    return;
  }
  // A daemon that is not running yet is no reason to stop: the next refreshes will find it.
  if (!SetUpInterface())
    NSLog("%s: unable to set up the preferences pane interface.\n", PANE_METHOD("mainViewDidLoad"));
  // The timer calls SetUpInterface every k_refreshInterval seconds. Because its lambda captures
  // this, the destructor invalidates it.
  m_uiUpdateTimerP = std::make_unique<appkit::NSTimer>(k_refreshInterval, [this] {
    if (!SetUpInterface())
      NSLog("%s: unable to set up the preferences pane interface.\n", PANE_METHOD("SetUpInterface"));
  });
}

// Builds the main view and the three sheets. The sheets are children of i_parentP, not of the
// view. Every button starts disabled: SetUpChangerMenu enables the changer buttons, and
// tableViewSelectionDidChange enables the disc buttons.
QWidget* ComTavrinPreferenceShelvonX::buildMainView(QWidget* i_parentP) {
  auto* viewP = new QWidget(i_parentP);
  auto* layoutP = new QVBoxLayout(viewP);

  auto* topP = new QHBoxLayout;
  auto* menuLabelP = new QLabel(QObject::tr("&Changer:"), viewP);
  m_changerMenuP = new appkit::NSPopUpButton(viewP);
  m_changerMenuP->setAccessibleName(QObject::tr("Changer"));
  menuLabelP->setBuddy(m_changerMenuP);
  m_changerMenuP->setAction([this] { ChangerMenuSelected(); });
  m_changerInfoButtonP = new QPushButton(QObject::tr("Changer &Info..."), viewP);
  topP->addWidget(menuLabelP);
  topP->addWidget(m_changerMenuP, 1);
  topP->addWidget(m_changerInfoButtonP);
  layoutP->addLayout(topP);

  m_diskListP = new appkit::NSTableView(viewP);
  // Column identifiers are the row keys, which the data source uses for lookups. The Device Number
  // key is stored in each row but has no column.
  m_diskListP->addTableColumn(k_rowStorageElemKey, QObject::tr("Slot"));
  m_diskListP->addTableColumn(k_rowDeviceNameKey, QObject::tr("Disc Name"));
  m_diskListP->addTableColumn(k_rowMediaTypeKey, QObject::tr("Media"));
  m_diskListP->addTableColumn(k_rowVolumeTagKey, QObject::tr("Name in Changer Volume"));
  m_diskListP->setNumericSortColumn(k_rowStorageElemKey);
  m_diskListP->setDataSource(&m_dataSource);
  // The table is remembered separately so the destructor can detach the data source.
  m_dataSourceTableP = m_diskListP;
  m_diskListP->setAccessibleName(QObject::tr("Discs"));
  layoutP->addWidget(m_diskListP, 1);

  auto makeButton = [viewP](const QString& i_title) { return new QPushButton(i_title, viewP); };
  m_loadOneDiscButtonP = makeButton(QObject::tr("&Load One Disc..."));
  m_bulkLoadDiscsButtonP = makeButton(QObject::tr("&Bulk Load Discs..."));
  m_unloadDiscButtonP = makeButton(QObject::tr("&Unload"));
  m_mountDiscOnDesktopButtonP = makeButton(QObject::tr("&Mount on Desktop"));
  m_identifyDiscButtonP = makeButton(QObject::tr("I&dentify Again"));
  m_formatDiscButtonP = makeButton(QObject::tr("&Format..."));
  m_discMaintenanceButtonP = makeButton(QObject::tr("Disc M&aintenance..."));
  auto* buttonsP = new QGridLayout;
  buttonsP->addWidget(m_loadOneDiscButtonP, 0, 0);
  buttonsP->addWidget(m_bulkLoadDiscsButtonP, 0, 1);
  buttonsP->addWidget(m_unloadDiscButtonP, 0, 2);
  buttonsP->addWidget(m_mountDiscOnDesktopButtonP, 0, 3);
  buttonsP->addWidget(m_identifyDiscButtonP, 1, 0);
  buttonsP->addWidget(m_formatDiscButtonP, 1, 1);
  buttonsP->addWidget(m_discMaintenanceButtonP, 1, 2);
  layoutP->addLayout(buttonsP);

  auto* vendorP = new QHBoxLayout;
  auto* vendorButtonP = makeButton(QObject::tr("Brennix on the Web"));
  auto* contactButtonP = makeButton(QObject::tr("Contact Us"));
  vendorP->addStretch(1);
  vendorP->addWidget(vendorButtonP);
  vendorP->addWidget(contactButtonP);
  layoutP->addLayout(vendorP);

  // The data source gets the same button pointers so its selection rules can enable them.
  m_dataSource.m_diskListP = m_diskListP;
  m_dataSource.m_formatDiscButtonP = m_formatDiscButtonP;
  m_dataSource.m_discMaintenanceButtonP = m_discMaintenanceButtonP;
  m_dataSource.m_identifyDiscButtonP = m_identifyDiscButtonP;
  m_dataSource.m_mountDiscOnDesktopButtonP = m_mountDiscOnDesktopButtonP;
  m_dataSource.m_unloadDiscButtonP = m_unloadDiscButtonP;
  for (QPushButton* b : {m_unloadDiscButtonP, m_mountDiscOnDesktopButtonP, m_identifyDiscButtonP, m_formatDiscButtonP,
                         m_discMaintenanceButtonP, m_loadOneDiscButtonP, m_bulkLoadDiscsButtonP, m_changerInfoButtonP})
    b->setEnabled(false);
  m_changerMenuP->setEnabled(false);

  QObject::connect(m_bulkLoadDiscsButtonP, &QPushButton::clicked, [this] { BulkLoadDiscs(); });
  QObject::connect(m_loadOneDiscButtonP, &QPushButton::clicked, [this] { LoadOneDisc(); });
  QObject::connect(m_unloadDiscButtonP, &QPushButton::clicked, [this] { UnloadDisc(); });
  QObject::connect(m_mountDiscOnDesktopButtonP, &QPushButton::clicked, [this] { MountDiscOnDesktop(); });
  QObject::connect(m_formatDiscButtonP, &QPushButton::clicked, [this] { FormatDisc(); });
  QObject::connect(m_discMaintenanceButtonP, &QPushButton::clicked, [this] { DiscMaintenance(); });
  QObject::connect(m_identifyDiscButtonP, &QPushButton::clicked, [this] { IdentifyDisc(); });
  QObject::connect(m_changerInfoButtonP, &QPushButton::clicked, [this] { ShowChangerInfo(); });
  QObject::connect(vendorButtonP, &QPushButton::clicked, [this] { BrennixURLButtonPressed(); });
  QObject::connect(contactButtonP, &QPushButton::clicked, [this] { ContactUsButtonPressed(); });

  // ---- the changer information sheet
  m_changerInfoSheetP = new QDialog(i_parentP);
  m_changerInfoSheetP->setWindowTitle(QObject::tr("Changer Info"));
  {
    auto* grid = new QGridLayout(m_changerInfoSheetP);
    int row = 0;
    // row is captured by reference, so each call takes the next grid row.
    auto addRow = [&](const QString& i_label, QWidget* i_fieldP) {
      auto* labelP = new QLabel(i_label, m_changerInfoSheetP);
      labelP->setBuddy(i_fieldP);
      grid->addWidget(labelP, row, 0, Qt::AlignRight);
      grid->addWidget(i_fieldP, row++, 1);
    };
    m_changerInfoNameFieldP = new QLineEdit(m_changerInfoSheetP);
    addRow(QObject::tr("&Name:"), m_changerInfoNameFieldP);
    // Read-only labels whose text can still be selected and copied.
    auto makeField = [this] {
      auto* f = new QLabel(m_changerInfoSheetP);
      f->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      return f;
    };
    m_changerInfoChangerTypeFieldP = makeField();
    addRow(QObject::tr("Type:"), m_changerInfoChangerTypeFieldP);
    m_changerInfoChangerSerialNumberFieldP = makeField();
    addRow(QObject::tr("Serial number:"), m_changerInfoChangerSerialNumberFieldP);
    m_changerInfoChangerDrivesFieldP = makeField();
    addRow(QObject::tr("Drives:"), m_changerInfoChangerDrivesFieldP);
    m_changerInfoChangerSlotsFieldP = makeField();
    addRow(QObject::tr("Slots:"), m_changerInfoChangerSlotsFieldP);
    m_changerInfoChangerUsedSlotsFieldP = makeField();
    addRow(QObject::tr("Used slots:"), m_changerInfoChangerUsedSlotsFieldP);
    m_changerInfoChangerEmptySlotsFieldP = makeField();
    addRow(QObject::tr("Empty slots:"), m_changerInfoChangerEmptySlotsFieldP);
    m_changerInfoAutomountChangerButtonP = new QCheckBox(QObject::tr("&Mount the changer automatically"), m_changerInfoSheetP);
    grid->addWidget(m_changerInfoAutomountChangerButtonP, row++, 0, 1, 2);
    m_changerInfoAutomaticallyIdentifyDiscsButtonP =
        new QCheckBox(QObject::tr("&Identify new discs automatically"), m_changerInfoSheetP);
    grid->addWidget(m_changerInfoAutomaticallyIdentifyDiscsButtonP, row++, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    m_changerInfoMountChangerP = new QPushButton(QObject::tr("Mount &Changer"), m_changerInfoSheetP);
    auto* doneP = new QPushButton(QObject::tr("Done"), m_changerInfoSheetP);
    doneP->setDefault(true);
    buttons->addWidget(m_changerInfoMountChangerP);
    buttons->addStretch(1);
    buttons->addWidget(doneP);
    grid->addLayout(buttons, row++, 0, 1, 2);
    // Done ends the modal loop without aborting it, so ShowChangerInfo applies the sheet. Mount
    // Changer does the same after setting m_shouldMountChanger.
    QObject::connect(doneP, &QPushButton::clicked, [this] { ChangerInfoDoneButtonPressed(); });
    QObject::connect(m_changerInfoMountChangerP, &QPushButton::clicked, [this] { ChangerInfoMountChangerButtonPressed(); });
    // Escape or a close is Cancel: nothing of the sheet is applied.
    QObject::connect(m_changerInfoSheetP, &QDialog::rejected, [] { NSApp().abortModal(); });
  }

  // ---- the format-name sheet
  m_formatDiscNameSheetP = new QDialog(i_parentP);
  m_formatDiscNameSheetP->setWindowTitle(QObject::tr("Format"));
  {
    auto* grid = new QGridLayout(m_formatDiscNameSheetP);
    auto* labelP = new QLabel(QObject::tr("&Volume name:"), m_formatDiscNameSheetP);
    m_formatDiscNameFieldP = new QLineEdit(m_formatDiscNameSheetP);
    labelP->setBuddy(m_formatDiscNameFieldP);
    grid->addWidget(labelP, 0, 0);
    grid->addWidget(m_formatDiscNameFieldP, 0, 1);
    m_formatDiscNameAppendSlotNumButtonP =
        new QCheckBox(QObject::tr("&Append the slot number to the name"), m_formatDiscNameSheetP);
    grid->addWidget(m_formatDiscNameAppendSlotNumButtonP, 1, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    auto* cancelP = new QPushButton(QObject::tr("Cancel"), m_formatDiscNameSheetP);
    auto* okP = new QPushButton(QObject::tr("OK"), m_formatDiscNameSheetP);
    okP->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancelP);
    buttons->addWidget(okP);
    grid->addLayout(buttons, 2, 0, 1, 2);
    // OK and Cancel both stop the modal loop; only OK can set m_shouldRunDiscFormat.
    QObject::connect(okP, &QPushButton::clicked, [this] { FormatDiscNameOKButtonPressed(); });
    QObject::connect(cancelP, &QPushButton::clicked, [this] { FormatDiscNameCancelButtonPressed(); });
    // Escape also stops the loop, and because m_shouldRunDiscFormat is still false, FormatDisc
    // returns without formatting.
    QObject::connect(m_formatDiscNameSheetP, &QDialog::rejected, [] { NSApp().stopModal(); });
  }

  // ---- the progress sheet
  m_operationProgressSheetP = new ProgressSheet(i_parentP);
  m_operationProgressSheetP->setWindowTitle(QObject::tr("Working"));
  {
    auto* box = new QVBoxLayout(m_operationProgressSheetP);
    m_operationProgressHeaderTextP = new QLabel(m_operationProgressSheetP);
    QFont bold = m_operationProgressHeaderTextP->font();
    bold.setBold(true);
    m_operationProgressHeaderTextP->setFont(bold);
    m_operationProgressInfoTextP = new QLabel(m_operationProgressSheetP);
    m_operationProgressBarP = new appkit::NSProgressIndicator(m_operationProgressSheetP);
    m_operationProgressBarP->setMinimumWidth(320);
    box->addWidget(m_operationProgressHeaderTextP);
    box->addWidget(m_operationProgressInfoTextP);
    box->addWidget(m_operationProgressBarP);
    // With the close button hidden and reject a no-op, only the worker's abortModal ends this
    // sheet.
    m_operationProgressSheetP->setWindowFlag(Qt::WindowCloseButtonHint, false);
  }
  return viewP;
}

// ================================================================ the refresh

bool ComTavrinPreferenceShelvonX::SetUpInterface() {
  // While an operation has set m_disableInterfaceUpdate, each tick does nothing and reports
  // success, so the rows and menu stay as they were when the operation read them.
  if (m_disableInterfaceUpdate) return true;
  CFRef<CFArrayRef> listRef;
  if (!GetChangerList(listRef.out())) {
    NSLog("%s: unable to get changer list.\n", PANE_METHOD("SetUpInterface"));
    return false;
  }
  // CFEqual compares the lists deeply. The menu is rebuilt only when the daemon's list changed,
  // which keeps the user's choice stable, but the disc rows below are reloaded on every tick.
  if (!m_changerListArr || !CFEqual(m_changerListArr.get(), listRef.get())) {
    m_changerListArr = std::move(listRef);
    if (!SetUpChangerMenu()) {
      NSLog("%s: unable to set up the changer pop-up menu.\n", PANE_METHOD("SetUpInterface"));
      return false;
    }
  }
  // ReloadDiskInfoArr clears the array before it can fail, so reloadData here shows an empty
  // table, not stale rows.
  if (!ReloadDiskInfoArr()) {
    NSLog("%s: unable to reload the disk information array.\n", PANE_METHOD("SetUpInterface"));
    m_diskListP->reloadData();
    return false;
  }
  m_diskListP->reloadData();
  return true;
}

// Rebuilds the menu in ascending GUID order, with titles "Changer N: name". GUIDs 9 and 4 named
// "A" and "B" give "Changer 1: B" and "Changer 2: A". A failure partway through leaves the menu
// partly filled.
bool ComTavrinPreferenceShelvonX::SetUpChangerMenu() {
  const char* method = PANE_METHOD("SetUpChangerMenu");
  QString previousTitle = m_changerMenuP->titleOfSelectedItem();
  bool hadSelection = m_changerMenuP->indexOfSelectedItem() >= 0;
  m_changerMenuP->removeAllItems();
  // The list count bounds the loop, and a repeated GUID ends it early.
  CFIndex count = m_changerListArr ? CFArrayGetCount(m_changerListArr.get()) : 0;
  bool any = count > 0;
  m_changerMenuP->setEnabled(any);
  m_bulkLoadDiscsButtonP->setEnabled(any);
  m_loadOneDiscButtonP->setEnabled(any);
  m_changerInfoButtonP->setEnabled(any);
  // Starting at 0 makes the first call return the smallest GUID above 0.
  UInt64 previousGUID = 0;
  for (long position = 1; position <= count; ++position) {
    CFDictionaryRef changerDictRef = nullptr;
    if (!GetNextChangerNumber(m_changerListArr.get(), &previousGUID, &changerDictRef)) {
      NSLog("%s: unable to get the changer dictonary for changer %ld.\n", method, position);
      return false;
    }
    // Two dictionaries of one GUID are listed once.
    if (changerDictRef == nullptr) break;
    CFTypeRef nameRef = DictValue(changerDictRef, "Changer Name");
    if (nameRef == nullptr || CFGetTypeID(nameRef) != CFStringGetTypeID()) {
      NSLog("%s: unable to get the changer name for changer %d.\n", method, static_cast<int>(position));
      return false;
    }
    char name[256];
    if (!CFStringGetCString(static_cast<CFStringRef>(nameRef), name, sizeof name, kCFStringEncodingUTF8)) {
      NSLog("%s: unable to get C string from CFString of the changer's name.\n", method);
      return false;
    }
    char title[300];
    // The name buffer holds at most 255 bytes, so the 300-byte title cannot overflow.
    snprintf(title, sizeof title, "Changer %ld: %s", position, name);
    QString titleText = QString::fromUtf8(title);
    if (titleText.isEmpty()) {
      NSLog("%s: unable to convert menu item string to a CFString.\n", method);
      return false;
    }
    m_changerMenuP->addItemWithTitle(titleText);
    int index = m_changerMenuP->numberOfItems() - 1;
    if (index < 0) {
      NSLog("%s: unable to get menu item for new item added.\n", method);
      return false;
    }
    // Each item carries its changer dictionary, which GetSelectedChangerDict reads back. The
    // dictionary belongs to m_changerListArr.
    m_changerMenuP->setRepresentedObject(index, changerDictRef);
  }
  if (hadSelection) {
    // Selection is restored by title, so renumbering loses it. If a changer with a smaller GUID
    // appears, "Changer 1: X" becomes "Changer 2: X", the match fails, and the first item is
    // selected with the disc selection cleared.
    if (!m_changerMenuP->selectItemWithTitle(previousTitle)) {
      if (m_changerMenuP->numberOfItems() > 0) m_changerMenuP->selectItemAtIndex(0);
      m_diskListP->deselectAll();
    }
  }
  return true;
}

void ComTavrinPreferenceShelvonX::ChangerMenuSelected() {
  // Row indexes from the old changer would point at the wrong discs in the new list, so the
  // selection is cleared before the reload.
  m_diskListP->deselectAll();
  if (!ReloadDiskInfoArr())
    NSLog("%s: unable to reload the disk information array.\n", PANE_METHOD("ChangerMenuSelected:"));
  m_diskListP->reloadData();
}

// Returns the represented object without retaining it, so it lives only as long as the menu's
// list. Callers that outlive a refresh retain it. It is null when nothing is selected.
CFDictionaryRef ComTavrinPreferenceShelvonX::GetSelectedChangerDict() {
  int index = m_changerMenuP->indexOfSelectedItem();
  if (index < 0) return nullptr;
  CFTypeRef objectRef = m_changerMenuP->representedObject(index);
  if (objectRef == nullptr) {
    NSLog("%s: menu item's represented item is NULL.\n", PANE_METHOD("GetSelectedChangerDict"));
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(objectRef);
}

bool ComTavrinPreferenceShelvonX::ReloadDiskInfoArr() {
  // Resetting first means no selection, or any failure, leaves a null array, which the data source
  // shows as 0 rows.
  m_changerDiskListArr.reset();
  CFDictionaryRef changerDictRef = GetSelectedChangerDict();
  if (changerDictRef == nullptr) return true;
  if (!GetChangerDiskListArr(changerDictRef, m_changerDiskListArr.out())) {
    NSLog("%s: unable to get the disk list array.\n", PANE_METHOD("ReloadDiskInfoArr"));
    return false;
  }
  return true;
}

// Returns a +1 array the caller owns, holding the selected row dictionaries in selection order.
// Indexes past the current array are dropped without a log line.
CFMutableArrayRef ComTavrinPreferenceShelvonX::GetSelectedDiscArr() {
  std::vector<int> rows = m_diskListP->selectedRowIndexes();
  CFMutableArrayRef arrRef = CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(rows.size()),
                                                  &kCFTypeArrayCallBacks);
  if (arrRef == nullptr) {
    NSLog("%s: unable to allocate a new NSArray.\n", PANE_METHOD("GetSelectedDiscArr"));
    return nullptr;
  }
  CFIndex count = m_changerDiskListArr ? CFArrayGetCount(m_changerDiskListArr.get()) : 0;
  for (int row : rows)
    if (row < count) CFArrayAppendValue(arrRef, CFArrayGetValueAtIndex(m_changerDiskListArr.get(), row));
  return arrRef;
}

// Collects each row's slot number, then walks backwards and removes any row whose slot matches an
// earlier one, so the first occurrence stays. Slots [3,5,3,5] become [3,5,3], then [3,5]. Removing
// index i shifts only rows already visited, so storageElems still lines up for every j < i. An
// empty array skips the loop.
bool ComTavrinPreferenceShelvonX::RemoveDuplicateStorageElemsFromSelectedDiscArr(CFMutableArrayRef io_discArrRef) {
  const char* method = PANE_METHOD("RemoveDuplicateStorageElemsFromSelectedDiscArr:");
  std::vector<CFTypeRef> storageElems;
  CFIndex count = CFArrayGetCount(io_discArrRef);
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef rowRef = CFArrayGetValueAtIndex(io_discArrRef, i);
    if (rowRef == nullptr || CFGetTypeID(rowRef) != CFDictionaryGetTypeID()) {
      NSLog("%s: unable to fetch the dictionary for the device index %d.\n", method, static_cast<int>(i));
      return false;
    }
    CFTypeRef storageElemRef = CFDictionaryGetValue(static_cast<CFDictionaryRef>(rowRef), CFSTR(k_rowStorageElemKey));
    if (storageElemRef == nullptr) {
      NSLog("%s: unable to fetch the media storage element number for device index %d.\n", method, static_cast<int>(i));
      return false;
    }
    storageElems.push_back(storageElemRef);
  }
  for (CFIndex i = count - 1; i > 0; --i) {
    for (CFIndex j = 0; j < i; ++j) {
      if (CFEqual(storageElems[static_cast<size_t>(i)], storageElems[static_cast<size_t>(j)])) {
        CFArrayRemoveValueAtIndex(io_discArrRef, i);
        break;
      }
    }
  }
  return true;
}

// Checks the Device Name column exists before configuring anything, then loads the CD.tiff image
// from the bundle into the column's cell. The image is set after setDataCell, which works because
// the column holds the same shared cell. Any failure returns false, and mainViewDidLoad then
// starts no timer.
bool ComTavrinPreferenceShelvonX::setUpTableCellsWithDiscIcon() {
  const char* method = PANE_METHOD("setUpTableCellsWithDiscIcon");
  auto cellP = std::make_shared<appkit::ImageAndTextCell>();
  cellP->setWraps(false);
  if (m_diskListP->columnWithIdentifier(k_rowDeviceNameKey) < 0) {
    NSLog("%s: unable to get table column with identifier \"Device Name\".\n", method);
    return false;
  }
  // Rows are 14 points high, and 5 points are added to the vertical spacing between them.
  m_diskListP->setRowHeightPoints(14);
  appkit::NSSize spacing = m_diskListP->intercellSpacing();
  spacing.height += 5;
  m_diskListP->setIntercellSpacing(spacing);
  m_diskListP->setDataCell(k_rowDeviceNameKey, cellP);
  if (!bundle()) {
    NSLog("%s: unable to get the bundle for the PrefsPane.\n", method);
    return false;
  }
  std::string imagePath = bundle()->pathForResource("CD", "tiff");
  if (imagePath.empty()) {
    NSLog("%s: unable to get the path to the disk image.\n", method);
    return false;
  }
  auto imageP = appkit::NSImage::initWithContentsOfFile(imagePath);
  if (!imageP) {
    NSLog("%s: unable to allocate a new NSImage.\n", method);
    return false;
  }
  cellP->setImage(imageP);
  m_diskListP->setColumnsFontSize(11);
  m_diskListP->tile();
  return true;
}

// ================================================================ progress sheets

QString ComTavrinPreferenceShelvonX::OperationProgressInfoText() const {
  // The worker threads read and write this text, so every access takes the mutex.
  std::lock_guard lock(m_infoTextMutex);
  return m_infoText;
}

// The text is stored under the lock, then the label is updated on the main thread, the only thread
// that may touch widgets. The text is captured by value for the posted call.
void ComTavrinPreferenceShelvonX::SetOperationProgressInfoText(const QString& i_text) {
  {
    std::lock_guard lock(m_infoTextMutex);
    m_infoText = i_text;
  }
  QLabel* labelP = m_operationProgressInfoTextP;
  appkit::PerformOnMainThread(labelP, [labelP, i_text] { labelP->setText(i_text); });
}

// Sets up the sheet, starts i_work on a new thread, and runs a modal loop on the main thread. The
// thread calls abortModal when the work returns, which ends the loop so the sheet is put away. A
// determinate bar gets a maximum of twice the selected rows: 3 rows give 6.
void ComTavrinPreferenceShelvonX::RunProgressSheet(const QString& i_header, bool i_indeterminate, int i_selectedRows,
                                                   std::function<void()> i_work) {
  m_operationProgressHeaderTextP->setText(i_header);
  SetOperationProgressInfoText(QString());
  m_operationProgressBarP->setIndeterminate(i_indeterminate);
  if (!i_indeterminate) {
    m_operationProgressBarP->setMaxValue(2.0 * i_selectedRows);
    m_operationProgressBarP->setDoubleValue(0);
  }
  NSApp().beginSheet(m_operationProgressSheetP, window());
  m_operationProgressBarP->startAnimation();
  // The lambda and everything it holds, including the retained references, move into the thread
  // and are released when it finishes.
  appkit::DetachNewThread([work = std::move(i_work)] {
    work();
    NSApp().abortModal();
  });
  // Blocks the caller, while still processing events, until the worker's abortModal.
  NSApp().runModalForWindow(m_operationProgressSheetP);
  NSApp().endSheet(m_operationProgressSheetP);
  appkit::NSApplication::orderOut(m_operationProgressSheetP);
}

// ---- bulk load

void ComTavrinPreferenceShelvonX::BulkLoadDiscs() {
  if (!DoBulkLoadDisks()) NSLog("%s: unable to do bulk load discs command.\n", PANE_METHOD("BulkLoadDiscs:"));
}

// Without a selected changer, nothing runs and false is logged by the caller. The bar is
// indeterminate because the number of discs is not known.
bool ComTavrinPreferenceShelvonX::DoBulkLoadDisks() {
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  if (!changerRef) return false;
  RunProgressSheet(QStringLiteral("Bulk Load Discs..."), true, 0,
                   [this, changerRef = std::move(changerRef)] { DoThreadedBulkLoadDisks(changerRef.get()); });
  return true;
}

// Issues the bulk load, then polls once per k_bulkLoadPollSeconds until the completion check
// reports a nonzero value or fails. An early return still ends the sheet, because
// RunProgressSheet's thread calls abortModal after any return.
void ComTavrinPreferenceShelvonX::DoThreadedBulkLoadDisks(CFDictionaryRef i_changerDictRef) {
  const char* method = PANE_METHOD("DoThreadedBulkLoadDisks:");
  platform::clock::SleepFor(k_sheetLeadSeconds);
  if (!IssueBulkLoadDiscs(i_changerDictRef)) {
    NSLog("%s: unable to issue bulk load disks command.\n", method);
    return;
  }
  for (;;) {
    // A failed text update is only logged; polling goes on.
    if (!UpdateBulkLoadDiscsProgressInfoText(i_changerDictRef))
      NSLog("%s: unable to update the bulk load discs progress info text.\n", method);
    UInt32 done = 0;
    if (!CheckForDiscLoadComplete(&done)) {
      NSLog("%s: unable to check for the disc load being complete.\n", method);
      break;
    }
    if (done != 0) break;
    platform::clock::SleepFor(k_bulkLoadPollSeconds);
  }
  platform::clock::SleepFor(k_sheetTailSeconds);
}

// Shows the empty-slot count, for example "Insert discs into the changer (12 empty slots)". The
// label is updated only when the text changes, which avoids a main-thread post every second.
bool ComTavrinPreferenceShelvonX::UpdateBulkLoadDiscsProgressInfoText(CFDictionaryRef i_changerDictRef) {
  UInt16 empty = 0;
  if (!GetEmptyStorageElems(i_changerDictRef, &empty)) {
    NSLog("%s: unable to get the number of empty changer slots.\n", PANE_METHOD("UpdateBulkLoadDiscsProgressInfoText"));
    return false;
  }
  char text[100];
  snprintf(text, sizeof text, "Insert discs into the changer (%d empty slots)", static_cast<int>(empty));
  QString newText = QString::fromUtf8(text);
  if (newText != OperationProgressInfoText()) SetOperationProgressInfoText(newText);
  return true;
}

// ---- load one disc

void ComTavrinPreferenceShelvonX::LoadOneDisc() {
  if (!DoLoadOneDisk()) NSLog("%s: unable to do load one disc command.\n", PANE_METHOD("LoadOneDisc:"));
}

// Same shape as DoBulkLoadDisks, for a single disc.
bool ComTavrinPreferenceShelvonX::DoLoadOneDisk() {
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  if (!changerRef) return false;
  RunProgressSheet(QStringLiteral("Load One Disk..."), true, 0,
                   [this, changerRef = std::move(changerRef)] { DoThreadedLoadOneDisk(changerRef.get()); });
  return true;
}

void ComTavrinPreferenceShelvonX::DoThreadedLoadOneDisk(CFDictionaryRef i_changerDictRef) {
  const char* method = PANE_METHOD("DoThreadedLoadOneDisk:");
  platform::clock::SleepFor(k_sheetLeadSeconds);
  // The instruction is shown before the command is issued, so it is visible while the changer
  // waits for the disc.
  SetOperationProgressInfoText(QStringLiteral("Insert a disc into the changer"));
  if (!IssueLoadOneDisc(i_changerDictRef)) {
    NSLog("%s: unable to issue load one disk command.\n", method);
    return;
  }
  if (!WaitForDiscLoadCompletion()) {
    NSLog("%s: unable to wait for disc load completion.\n", method);
    return;
  }
  platform::clock::SleepFor(k_sheetTailSeconds);
}

// ---- per-disc workers

namespace {

// The shared loop of the determinate workers: one command per disc, stopping at the first that
// fails. The bar advances 1 before the first disc, 2 after each, and 1 at the end.
template <class Issue>
void ForEachDisc(appkit::NSProgressIndicator* i_barP, CFArrayRef i_discArrRef,
                 const std::function<QString(int number, int count)>& i_counterText,
                 const std::function<void(const QString&)>& i_setText, Issue i_issue) {
  // One command per disc, stopping at the first that fails; later discs are not tried, but the
  // final increment still happens. The text counts from 1, as in "Unloading disc 2 of 3".
  CFIndex count = CFArrayGetCount(i_discArrRef);
  i_barP->incrementBy(1);
  for (CFIndex i = 0; i < count; ++i) {
    i_setText(i_counterText(static_cast<int>(i + 1), static_cast<int>(count)));
    // The elements are the row dictionaries from GetSelectedDiscArr.
    if (!i_issue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(i_discArrRef, i)))) break;
    i_barP->incrementBy(2);
  }
  i_barP->incrementBy(1);
}

}  // namespace

void ComTavrinPreferenceShelvonX::UnloadDisc() {
  // The flag keeps the refresh from replacing the menu and the disc array while the sheet runs.
  // Because the unloaded discs' rows will change, the selection is cleared afterwards.
  m_disableInterfaceUpdate = true;
  if (!UnloadSelectedDisks()) NSLog("%s: unable to unload the selected discs.\n", PANE_METHOD("UnloadDisc:"));
  m_diskListP->deselectAll();
  m_disableInterfaceUpdate = false;
}

// Always returns true. A null changer or disc array still opens the sheet, and the worker logs and
// returns, which closes it.
bool ComTavrinPreferenceShelvonX::UnloadSelectedDisks() {
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  CFRef<CFMutableArrayRef> discsRef(GetSelectedDiscArr());
  int rows = discsRef ? static_cast<int>(CFArrayGetCount(discsRef.get())) : 0;
  RunProgressSheet(QStringLiteral("Unloading Discs from the Changer..."), false, rows,
                   [this, changerRef = std::move(changerRef), discsRef = std::move(discsRef)] {
                     DoThreadedDiskUnload(changerRef.get(), discsRef.get());
                   });
  return true;
}

// Deduplicates first because one slot can give several rows, one per partition, while the command
// works per disc. The bar's maximum is then reset to twice the deduplicated count.
void ComTavrinPreferenceShelvonX::DoThreadedDiskUnload(CFDictionaryRef i_changerDictRef, CFMutableArrayRef i_discArrRef) {
  const char* method = PANE_METHOD("DoThreadedDiskUnload:");
  platform::clock::SleepFor(k_sheetLeadSeconds);
  if (i_discArrRef == nullptr) {
    NSLog("%s: selected disc array is NULL.\n", method);
    return;
  }
  if (!RemoveDuplicateStorageElemsFromSelectedDiscArr(i_discArrRef)) {
    NSLog("%s: unable to remove duplicate storage elements from the selected disc array.\n", method);
    return;
  }
  m_operationProgressBarP->setMaxValue(2.0 * static_cast<double>(CFArrayGetCount(i_discArrRef)));
  m_operationProgressBarP->setDoubleValue(0);
  ForEachDisc(m_operationProgressBarP, i_discArrRef,
              [](int n, int count) { return QString::asprintf("Unloading disc %d of %d", n, count); },
              [this](const QString& t) { SetOperationProgressInfoText(t); }, [&](CFDictionaryRef i_discRef) {
                if (IssueUnloadDisc(i_changerDictRef, i_discRef)) return true;
                NSLog("%s: unable to issue disc unload command.\n", method);
                return false;
              });
  platform::clock::SleepFor(k_sheetTailSeconds);
}

void ComTavrinPreferenceShelvonX::MountDiscOnDesktop() {
  // Same guard as UnloadDisc, but the selection is kept.
  m_disableInterfaceUpdate = true;
  if (!MountSelectedDisksOnDesktop())
    NSLog("%s: unable to mount the selected discs on the desktop.\n", PANE_METHOD("MountDiscOnDesktop:"));
  m_disableInterfaceUpdate = false;
}

bool ComTavrinPreferenceShelvonX::MountSelectedDisksOnDesktop() {
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  CFRef<CFMutableArrayRef> discsRef(GetSelectedDiscArr());
  int rows = discsRef ? static_cast<int>(CFArrayGetCount(discsRef.get())) : 0;
  RunProgressSheet(QStringLiteral("Mounting Discs on the Desktop..."), false, rows,
                   [this, changerRef = std::move(changerRef), discsRef = std::move(discsRef)] {
                     DoThreadedMountDiskOnDesktop(changerRef.get(), discsRef.get());
                   });
  return true;
}

// Same pattern as DoThreadedDiskUnload, with the mount command.
void ComTavrinPreferenceShelvonX::DoThreadedMountDiskOnDesktop(CFDictionaryRef i_changerDictRef,
                                                               CFMutableArrayRef i_discArrRef) {
  const char* method = PANE_METHOD("DoThreadedMountDiskOnDesktop:");
  platform::clock::SleepFor(k_sheetLeadSeconds);
  if (i_discArrRef == nullptr) {
    NSLog("%s: selected disc array is NULL.\n", method);
    return;
  }
  if (!RemoveDuplicateStorageElemsFromSelectedDiscArr(i_discArrRef)) {
    NSLog("%s: unable to remove duplicate storage elements from the selected disc array.\n", method);
    return;
  }
  m_operationProgressBarP->setMaxValue(2.0 * static_cast<double>(CFArrayGetCount(i_discArrRef)));
  m_operationProgressBarP->setDoubleValue(0);
  ForEachDisc(m_operationProgressBarP, i_discArrRef,
              [](int n, int count) { return QString::asprintf("Mounting disc %d of %d on desktop", n, count); },
              [this](const QString& t) { SetOperationProgressInfoText(t); }, [&](CFDictionaryRef i_discRef) {
                if (IssueMountDiscOnDesktop(i_changerDictRef, i_discRef)) return true;
                NSLog("%s: unable to issue mount disc on desktop.\n", method);
                return false;
              });
  platform::clock::SleepFor(k_sheetTailSeconds);
}

// ---- identify

void ComTavrinPreferenceShelvonX::IdentifyDisc() {
  // Runs on the main thread with no sheet and sends a single command for the whole deduplicated
  // array. The selection is cleared only when the command succeeds.
  const char* method = PANE_METHOD("IdentifyDisc:");
  CFRef<CFMutableArrayRef> discsRef(GetSelectedDiscArr());
  if (!discsRef) {
    NSLog("%s: selected disc array is NULL.\n", method);
    return;
  }
  if (!RemoveDuplicateStorageElemsFromSelectedDiscArr(discsRef.get())) {
    NSLog("%s: unable to remove duplicate storage elements from the selected disc array.\n", method);
    return;
  }
  if (!IssueIdentifyDisc(GetSelectedChangerDict(), discsRef.get())) {
    NSLog("%s: unable to issue identify disc command.\n", method);
    return;
  }
  m_diskListP->deselectAll();
}

// ---- format

bool ComTavrinPreferenceShelvonX::SetupFormatDiscNamePanel() {
  // Seeds the sheet with the last name and checkbox choice. Before any format these are "DVD-RAM"
  // and checked, as set in initWithBundle.
  if (!m_formatDiscName) return false;
  m_formatDiscNameFieldP->setText(ToQString(m_formatDiscName.get()));
  m_formatDiscNameAppendSlotNumButtonP->setChecked(m_appendDiscNumWhenFormatting);
  return true;
}

void ComTavrinPreferenceShelvonX::FormatDisc() {
  // Cleared first so that only OK with a non-empty name can lead to a format.
  m_shouldRunDiscFormat = false;
  if (!SetupFormatDiscNamePanel()) {
    NSLog("%s: unable to configure the format disc name panel.\n", PANE_METHOD("FormatDisc:"));
    return;
  }
  NSApp().beginSheet(m_formatDiscNameSheetP, window());
  NSApp().runModalForWindow(m_formatDiscNameSheetP);
  NSApp().endSheet(m_formatDiscNameSheetP);
  appkit::NSApplication::orderOut(m_formatDiscNameSheetP);
  if (!m_shouldRunDiscFormat) return;
  int answer = appkit::RunAlertSheet(
      appkit::AlertStyle::critical,
      QStringLiteral("Are you sure you want to format the selected disc(s) in Mac OS X Extended (HFS+) format?"),
      QStringLiteral("Cancel"), QStringLiteral("Format"),
      QStringLiteral("All data on the disc(s) will be lost!  There is no undo for this operation.  To partition or "
                     "format the disc with a different volume format, use the \"Disc Maintenance...\" button and "
                     "then use Apple's Disk Utility."),
      window());
  // The alert's second button, "Format", returns NSAlertAlternateReturn.
  sheetDidDismissShouldFormat(answer);
}

void ComTavrinPreferenceShelvonX::FormatDiscNameOKButtonPressed() {
  QString name = m_formatDiscNameFieldP->text();
  // An empty name, or one that fails to convert, keeps the previous name and leaves the flag
  // false, so the sheet closes without formatting.
  if (!name.isEmpty()) {
    CFRef<CFStringRef> nameRef(CreateCFString(name));
    if (nameRef) {
      m_formatDiscName = std::move(nameRef);
      m_shouldRunDiscFormat = true;
      m_appendDiscNumWhenFormatting = m_formatDiscNameAppendSlotNumButtonP->isChecked();
    }
  }
  NSApp().stopModal();
}

void ComTavrinPreferenceShelvonX::FormatDiscNameCancelButtonPressed() { NSApp().stopModal(); }

void ComTavrinPreferenceShelvonX::sheetDidDismissShouldFormat(int i_returnCode) {
  // Only the "Format" button goes on; "Cancel" and any other return do nothing.
  if (i_returnCode != appkit::NSAlertAlternateReturn) return;
  if (!FormatSelectedDisks()) NSLog("%s: unable to format the selected discs.\n", PANE_METHOD("FormatDisc:"));
}

// The failed-format array is created under the lock before the worker starts. A denied
// authorization clears it and returns true without a sheet. The name and the append flag are
// captured by value or retained, so a later edit of the sheet cannot change a running format.
// After the sheet closes, failures are reported and the array is cleared.
bool ComTavrinPreferenceShelvonX::FormatSelectedDisks() {
  const char* method = PANE_METHOD("FormatSelectedDisks:");
  {
    std::lock_guard lock(m_failedFormatMutex);
    m_failedFormatArrP.reset(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (!m_failedFormatArrP) {
      NSLog("%s: Unable to allocate a failed format array.\n", method);
      return false;
    }
  }
  if (!CheckAuthorization()) {
    std::lock_guard lock(m_failedFormatMutex);
    m_failedFormatArrP.reset();
    return true;
  }
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  CFRef<CFMutableArrayRef> discsRef(GetSelectedDiscArr());
  CFRef<CFStringRef> nameRef(RetainOrNull<CFStringRef>(m_formatDiscName.get()));
  bool append = m_appendDiscNumWhenFormatting;
  int rows = discsRef ? static_cast<int>(CFArrayGetCount(discsRef.get())) : 0;
  RunProgressSheet(QStringLiteral("Disc Format In Progress..."), false, rows,
                   [this, changerRef = std::move(changerRef), discsRef = std::move(discsRef),
                    nameRef = std::move(nameRef), append] {
                     DoThreadedDiskFormat(changerRef.get(), discsRef.get(), nameRef.get(), append);
                   });
  if (!ReportFailedDiscFormats()) NSLog("%s: unable to report the failed disc formats.\n", method);
  std::lock_guard lock(m_failedFormatMutex);
  m_failedFormatArrP.reset();
  return true;
}

// Unlike the other per-disc workers, this one formats rows without removing duplicate slots first.
// A command that cannot be issued stops the loop. A command that ran but reports the disc
// unformatted records the row's 1-based slot number and moves on.
void ComTavrinPreferenceShelvonX::DoThreadedDiskFormat(CFDictionaryRef i_changerDictRef, CFArrayRef i_discArrRef,
                                                       CFStringRef i_nameRef, bool i_appendDiscNum) {
  const char* method = PANE_METHOD("DoThreadedDiskFormat:");
  platform::clock::SleepFor(k_sheetLeadSeconds);
  if (i_discArrRef == nullptr) {
    NSLog("%s: selected disc array is NULL.\n", method);
    return;
  }
  ForEachDisc(m_operationProgressBarP, i_discArrRef,
              [](int n, int count) { return QString::asprintf("Formatting disc %d of %d", n, count); },
              [this](const QString& t) { SetOperationProgressInfoText(t); }, [&](CFDictionaryRef i_discRef) {
                bool formatted = false;
                if (!IssueFormatDisc(i_changerDictRef, i_discRef, i_nameRef, i_appendDiscNum, &formatted)) {
                  NSLog("%s: unable to issue format disc command.\n", method);
                  return false;
                }
                if (!formatted) {
                  CFTypeRef storageElemRef = CFDictionaryGetValue(i_discRef, CFSTR(k_rowStorageElemKey));
                  if (storageElemRef == nullptr) {
                    NSLog("%s: unable to get the media storage element number.\n", method);
                  } else {
                    std::lock_guard lock(m_failedFormatMutex);
                    // A slot is recorded only while the array exists.
                    if (m_failedFormatArrP) CFArrayAppendValue(m_failedFormatArrP.get(), storageElemRef);
                  }
                }
                return true;
              });
  platform::clock::SleepFor(k_sheetTailSeconds);
}

// Copies the slot numbers out under the lock, then shows one alert outside it. The list reads "4",
// "4 and 7", or "4, 7, and 9", with a singular or plural title to match. No failures means no
// alert.
bool ComTavrinPreferenceShelvonX::ReportFailedDiscFormats() {
  const char* method = PANE_METHOD("ReportFailedDiscFormats:");
  std::vector<long> failedSlots;
  {
    std::lock_guard lock(m_failedFormatMutex);
    CFIndex count = m_failedFormatArrP ? CFArrayGetCount(m_failedFormatArrP.get()) : 0;
    for (CFIndex i = 0; i < count; ++i) {
      SInt64 slot = 0;
      // A recorded value that is not a number fails the report.
      if (!GetNumber(CFArrayGetValueAtIndex(m_failedFormatArrP.get(), i), kCFNumberSInt64Type, &slot)) {
        NSLog("%s: unable to allocate new storage element list string.\n", method);
        return false;
      }
      failedSlots.push_back(static_cast<long>(slot));
    }
  }
  if (failedSlots.empty()) return true;
  QString list = QString::asprintf("%ld", failedSlots[0]);
  for (size_t i = 1; i < failedSlots.size(); ++i) {
    bool last = i + 1 == failedSlots.size();
    if (last && failedSlots.size() == 2) list = QString::asprintf("%s and %ld", list.toUtf8().constData(), failedSlots[i]);
    else if (last) list = QString::asprintf("%s, and %ld", list.toUtf8().constData(), failedSlots[i]);
    else list = QString::asprintf("%s, %ld", list.toUtf8().constData(), failedSlots[i]);
  }
  QString title = failedSlots.size() == 1
                      ? QStringLiteral("The disc in slot %1 was not able to be formatted because of an error.\n").arg(list)
                      : QStringLiteral("The discs in slots %1 were not able to be formatted because of errors.\n").arg(list);
  appkit::RunAlertSheet(appkit::AlertStyle::informational, title, QStringLiteral("OK"), QString(),
                        QStringLiteral("Use the \"Disc Maintenance\" feature and Apple's Disk Utility application to "
                                       "retry the format"),
                        window());
  return true;
}

// ---- maintenance

bool ComTavrinPreferenceShelvonX::GetChangerMountState(const char* i_methodP, CFDictionaryRef i_changerDictRef,
                                                       int* o_stateP) {
  *o_stateP = 0;
  // *o_stateP stays 0 when the key is missing or is not a number. i_methodP only labels the log
  // lines.
  CFTypeRef stateRef = DictValue(i_changerDictRef, "Mount State");
  if (stateRef == nullptr) {
    NSLog("%s: unable to get the mounted state of the changer.\n", i_methodP);
    return false;
  }
  SInt32 state = 0;
  if (!GetNumber(stateRef, kCFNumberSInt32Type, &state)) {
    NSLog("%s: unable to convert the changer mount state number to an integer.\n", i_methodP);
    return false;
  }
  *o_stateP = state;
  return true;
}

// Fetches a fresh changer list rather than the cached one, so the mount states are current. Any
// malformed changer ends the action with only a log line. A changer in state 1 blocks maintenance
// with an alert; otherwise the user confirms first.
void ComTavrinPreferenceShelvonX::DiscMaintenance() {
  const char* method = PANE_METHOD("DiscMaintenance:");
  CFRef<CFArrayRef> changersRef;
  if (!GetChangerList(changersRef.out())) {
    NSLog("%s: unable to get changer list.\n", method);
    return;
  }
  bool anyMounted = false;
  for (CFIndex i = 0; i < CFArrayGetCount(changersRef.get()); ++i) {
    CFTypeRef changerRef = CFArrayGetValueAtIndex(changersRef.get(), i);
    if (changerRef == nullptr || CFGetTypeID(changerRef) != CFDictionaryGetTypeID()) {
      NSLog("%s: unable to get the changer dictionary for changer %ld.\n", method, static_cast<long>(i));
      return;
    }
    int state = 0;
    if (!GetChangerMountState(method, static_cast<CFDictionaryRef>(changerRef), &state)) return;
    // State 1 is the case that triggers the alert about changers mounted on the desktop.
    if (state == 1) anyMounted = true;
  }
  if (anyMounted) {
    appkit::RunAlertSheet(appkit::AlertStyle::informational,
                          QStringLiteral("Discs may not be mounted for maintenance while changers are mounted on the desktop"),
                          QStringLiteral("OK"), QString(),
                          QStringLiteral("Drag all changer icons to the trash and then click \"Disc Maintenance...\" "
                                         "again.  Remount the changers later through the \"Mount Disc\" button in the "
                                         "\"Changer Info...\" dialog box."),
                          window());
    return;
  }
  int answer = appkit::RunAlertSheet(
      appkit::AlertStyle::critical, QStringLiteral("Are you sure you want to mount the selected disc(s) for disc maintenance?"),
      QStringLiteral("Cancel"), QStringLiteral("Mount"),
      QStringLiteral("All user-set volume tags for the selected disc(s) will be lost.  The disc(s) will be reidentified "
                     "when the changer is remounted."),
      window());
  sheetDidDismissShouldDoDiscMaintenance(answer);
}

void ComTavrinPreferenceShelvonX::sheetDidDismissShouldDoDiscMaintenance(int i_returnCode) {
  // The refresh is paused only when the user chose "Mount". The flag is cleared on both paths.
  if (i_returnCode == appkit::NSAlertAlternateReturn) {
    m_disableInterfaceUpdate = true;
    if (!MountSelectedDisksForMaintenance())
      NSLog("%s: unable to mount the selected discs for maintenance.\n", PANE_METHOD("DiscMaintenance:"));
    m_diskListP->deselectAll();
  }
  m_disableInterfaceUpdate = false;
}

bool ComTavrinPreferenceShelvonX::MountSelectedDisksForMaintenance() {
  // A denied authorization skips the sheet and still counts as success.
  if (!CheckAuthorization()) return true;
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  CFRef<CFMutableArrayRef> discsRef(GetSelectedDiscArr());
  int rows = discsRef ? static_cast<int>(CFArrayGetCount(discsRef.get())) : 0;
  RunProgressSheet(QStringLiteral("Mounting Discs For Maintenance..."), false, rows,
                   [this, changerRef = std::move(changerRef), discsRef = std::move(discsRef)] {
                     DoThreadedDiskMaintenanceMounts(changerRef.get(), discsRef.get());
                   });
  return true;
}

// Same pattern as DoThreadedDiskUnload, with the maintenance command.
void ComTavrinPreferenceShelvonX::DoThreadedDiskMaintenanceMounts(CFDictionaryRef i_changerDictRef,
                                                                  CFMutableArrayRef i_discArrRef) {
  const char* method = PANE_METHOD("DoThreadedDiskMaintenanceMounts:");
  platform::clock::SleepFor(k_sheetLeadSeconds);
  if (i_discArrRef == nullptr) {
    NSLog("%s: selected disc array is NULL.\n", method);
    return;
  }
  if (!RemoveDuplicateStorageElemsFromSelectedDiscArr(i_discArrRef)) {
    NSLog("%s: unable to remove duplicate storage elements from the selected disc array.\n", method);
    return;
  }
  m_operationProgressBarP->setMaxValue(2.0 * static_cast<double>(CFArrayGetCount(i_discArrRef)));
  m_operationProgressBarP->setDoubleValue(0);
  ForEachDisc(m_operationProgressBarP, i_discArrRef,
              [](int n, int count) { return QString::asprintf("Mouting disc %d of %d", n, count); },
              [this](const QString& t) { SetOperationProgressInfoText(t); }, [&](CFDictionaryRef i_discRef) {
                if (IssueDiscMaintenance(i_changerDictRef, i_discRef)) return true;
                NSLog("%s: unable to issue disc maintenance command.\n", method);
                return false;
              });
  platform::clock::SleepFor(k_sheetTailSeconds);
}

// ---- changer information

bool ComTavrinPreferenceShelvonX::SetupChangerInfoPanel() {
  // Every property is read and checked before any field is filled, so a failure leaves the sheet
  // untouched and ShowChangerInfo does not show it. Slot counts are read as SInt16, so larger
  // values fail.
  const char* method = PANE_METHOD("SetupChangerInfoPanel");
  if (m_changerMenuP->indexOfSelectedItem() < 0) {
    NSLog("%s: unable to get the selected changer item.\n", method);
    return false;
  }
  CFDictionaryRef changerRef = GetSelectedChangerDict();
  if (changerRef == nullptr) {
    NSLog("%s: menu item's represented item is NULL.\n", method);
    return false;
  }
  CFTypeRef nameRef = DictValue(changerRef, "Changer Name");
  if (nameRef == nullptr || CFGetTypeID(nameRef) != CFStringGetTypeID()) {
    NSLog("%s: changer dictionary does not contain a changer name property.\n", method);
    return false;
  }
  CFTypeRef typeRef = DictValue(changerRef, "Changer Type");
  if (typeRef == nullptr || CFGetTypeID(typeRef) != CFStringGetTypeID()) {
    NSLog("%s: changer dictionary does not contain a changer type property.\n", method);
    return false;
  }
  CFTypeRef drivesRef = DictValue(changerRef, "Number Of Data Transfer Elements");
  if (drivesRef == nullptr) {
    NSLog("%s: changer dictionary does not contain a count of data transfer elements.\n", method);
    return false;
  }
  QString drivesText = NumberText(drivesRef);
  if (drivesText.isEmpty()) {
    NSLog("%s: unable to convert the data transfer element count from a number to string.\n", method);
    return false;
  }
  CFTypeRef slotsRef = DictValue(changerRef, "Number Of Storage Elements");
  if (slotsRef == nullptr) {
    NSLog("%s: changer dictionary does not contain a count of storage elements.\n", method);
    return false;
  }
  SInt16 slotCount = 0;
  if (!GetNumber(slotsRef, kCFNumberSInt16Type, &slotCount)) {
    NSLog("%s: can't get storageElemsNum as SInt16.\n", method);
    return false;
  }
  CFTypeRef emptyRef = DictValue(changerRef, "Number Of Empty Storage Elements");
  if (emptyRef == nullptr) {
    NSLog("%s: changer dictionary does not contain a count of empty storage elements.\n", method);
    return false;
  }
  SInt16 empty = 0;
  if (!GetNumber(emptyRef, kCFNumberSInt16Type, &empty)) {
    NSLog("%s: can't get emptyStorageElemsNum as SInt16.\n", method);
    return false;
  }
  CFTypeRef guidRef = DictValue(changerRef, "Changer GUID");
  if (guidRef == nullptr) {
    NSLog("%s: unable to fetch changer GUID.\n", method);
    return false;
  }
  SInt64 guid = 0;
  if (!GetNumber(guidRef, kCFNumberSInt64Type, &guid)) {
    NSLog("%s: unable to get changer GUID as SInt64.\n", method);
    return false;
  }
  SInt32 version = 0;
  OSErr err = Gestalt(gestaltSystemVersion, &version);
  if (err != noErr) {
    NSLog("%s: fail get system version with Gestalt (%ld).\n", method, static_cast<long>(err));
    return false;
  }
  // For a system version in 0x1040 to 0x104F, the code's onTiger case, the automount box is
  // unchecked and disabled and Mount Changer is disabled.
  bool onTiger = version >= 0x1040 && version <= 0x104F;
  char serial[32];
  // The serial is the GUID's low 40 bits as ten upper-case hex digits: 0x0123456789ABCDEF gives
  // "6789ABCDEF".
  snprintf(serial, sizeof serial, "%010llX", static_cast<unsigned long long>(guid) & 0xFFFFFFFFFFull);
  m_changerInfoNameFieldP->setText(ToQString(static_cast<CFStringRef>(nameRef)));
  m_changerInfoChangerTypeFieldP->setText(ToQString(static_cast<CFStringRef>(typeRef)));
  m_changerInfoChangerDrivesFieldP->setText(drivesText);
  m_changerInfoChangerSlotsFieldP->setText(QString::number(slotCount));
  m_changerInfoChangerEmptySlotsFieldP->setText(QString::number(empty));
  // Used slots are slots minus empty slots: 20 slots with 5 empty shows 15.
  m_changerInfoChangerUsedSlotsFieldP->setText(QString::asprintf("%d", static_cast<int>(slotCount) - static_cast<int>(empty)));
  m_changerInfoChangerSerialNumberFieldP->setText(QString::fromLatin1(serial));
  // The flags are compared by identity with kCFBooleanTrue, so a missing key reads as false. Each
  // checkbox shows the inverse of its stored flag.
  bool dontAutoMount = DictValue(changerRef, "Dont Auto Mount File System") == kCFBooleanTrue;
  bool passiveProbes = DictValue(changerRef, "Do Passive Media Probes") == kCFBooleanTrue;
  m_changerInfoAutomountChangerButtonP->setChecked(!dontAutoMount && !onTiger);
  m_changerInfoAutomountChangerButtonP->setEnabled(!onTiger);
  m_changerInfoAutomaticallyIdentifyDiscsButtonP->setChecked(!passiveProbes);
  int mountState = 0;
  SInt32 state = 0;
  // A missing or unreadable state counts as 0, so only state 1 disables Mount Changer, apart from
  // the onTiger case.
  if (GetNumber(DictValue(changerRef, "Mount State"), kCFNumberSInt32Type, &state)) mountState = state;
  m_changerInfoMountChangerP->setEnabled(mountState != 1 && !onTiger);
  return true;
}

// Escape or a close aborts the modal loop, and nothing is applied. Otherwise the changes are sent
// in order: a rename, the options (always sent), then a mount if Mount Changer was pressed. Alerts
// come last. The mount state is read from the cached dictionary, which can be up to one refresh
// old.
void ComTavrinPreferenceShelvonX::ShowChangerInfo() {
  const char* method = PANE_METHOD("ShowChangerInfo:");
  m_shouldMountChanger = false;
  if (!SetupChangerInfoPanel()) {
    NSLog("%s: unable to configure the changer info panel.\n", method);
    return;
  }
  NSApp().beginSheet(m_changerInfoSheetP, window());
  int response = NSApp().runModalForWindow(m_changerInfoSheetP);
  NSApp().endSheet(m_changerInfoSheetP);
  appkit::NSApplication::orderOut(m_changerInfoSheetP);
  if (response == appkit::NSRunAbortedResponse) return;

  // The selected dictionary is fetched and retained after the modal loop closes, so the calls
  // below hold their own reference. It can be null, which the null-tolerant DictValue turns into a
  // logged return.
  CFRef<CFDictionaryRef> changerRef(RetainOrNull(GetSelectedChangerDict()));
  CFRef<CFStringRef> fieldRef(CreateCFString(m_changerInfoNameFieldP->text()));
  if (!fieldRef) {
    NSLog("%s: unable to get contents of changer name field.\n", method);
    return;
  }
  CFTypeRef nameRef = DictValue(changerRef.get(), "Changer Name");
  if (nameRef == nullptr || CFGetTypeID(nameRef) != CFStringGetTypeID()) {
    NSLog("%s: changer dictionary does not contain a changer name property.\n", method);
    return;
  }
  bool renamed = false;
  // An empty field or an unchanged name sends no rename.
  if (CFStringGetLength(fieldRef.get()) > 0 && !CFEqual(fieldRef.get(), nameRef)) {
    if (!IssueRenameChanger(changerRef.get(), fieldRef.get())) {
      NSLog("%s: unable to issue rename changer command.\n", method);
    } else {
      renamed = true;
    }
  }
  // The command takes the negated checkbox states: an unchecked automount box sends true for not
  // mounting automatically.
  if (!IssueSetChangerOpts(changerRef.get(), !m_changerInfoAutomountChangerButtonP->isChecked(),
                           !m_changerInfoAutomaticallyIdentifyDiscsButtonP->isChecked()))
    NSLog("%s: unable to issue set changer options command.\n", method);
  bool mountRefused = false;
  if (m_shouldMountChanger) {
    int state = 0;
    // A failure here returns before any alert, including the rename notice.
    if (!GetChangerMountState(method, changerRef.get(), &state)) return;
    // In state 2 the mount is refused and the alert about discs mounted for maintenance follows.
    if (state == 2) {
      mountRefused = true;
    } else if (!IssueMountChanger(changerRef.get())) {
      NSLog("%s: unable to issue mount changer command.\n", method);
      return;
    }
  }
  if (renamed)
    appkit::RunAlertSheet(appkit::AlertStyle::informational,
                          QStringLiteral("Name change will occur the next time the changer is mounted"),
                          QStringLiteral("OK"), QString(),
                          QStringLiteral("Drag the changer icon to the trash and then click \"Remount Changer\" in the "
                                         "\"Changer Info...\" dialog to remount the changer now."),
                          window());
  if (mountRefused)
    appkit::RunAlertSheet(appkit::AlertStyle::informational,
                          QStringLiteral("Changers may not be mounted while discs are mounted for maintenance"),
                          QStringLiteral("OK"), QString(),
                          QStringLiteral("Unmount all discs mounted for maintenance by dragging their icons to the trash "
                                         "or by ejecting them in Disk Utility and then click \"Mount Changer\" again."),
                          window());
}

// Ends the loop without aborting it, so ShowChangerInfo applies the sheet.
void ComTavrinPreferenceShelvonX::ChangerInfoDoneButtonPressed() { NSApp().stopModal(); }

// ShowChangerInfo reads this flag after the modal loop ends.
void ComTavrinPreferenceShelvonX::ChangerInfoMountChangerButtonPressed() {
  m_shouldMountChanger = true;
  NSApp().stopModal();
}

void ComTavrinPreferenceShelvonX::BrennixURLButtonPressed() { appkit::OpenURL(k_vendorURL); }
void ComTavrinPreferenceShelvonX::ContactUsButtonPressed() { appkit::OpenURL(k_contactURL); }
