// The preference pane's controller: the changer pop-up and the disc table kept fresh every two
// seconds, and the operations on the selected discs and changer, each one or more commands to
// the daemon. Slow operations run on a worker thread behind a modal progress sheet; while any
// sheet is up the refresh does not run. The outlets are public so that a host (or a test) can
// drive the pane as a person would.
#pragma once
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <mutex>

#include "DiscwardenProtocol.h"
#include "DiskList.h"
#include "platform/AppKit.h"
#include "platform/CFRef.h"
#include "platform/CoreFoundation.h"


// Whether this user holds the format right (asked with interaction, extension and pre-authorization).
[[nodiscard]] bool CheckAuthorization();

class ComTavrinPreferenceShelvonX : public appkit::NSPreferencePane {
 public:
  ComTavrinPreferenceShelvonX();
  ~ComTavrinPreferenceShelvonX() override;

  [[nodiscard]] bool initWithBundle(std::shared_ptr<appkit::NSBundle> i_bundleP) override;
  void mainViewDidLoad() override;

  // ---- actions
  void BulkLoadDiscs();
  void LoadOneDisc();
  void UnloadDisc();
  void MountDiscOnDesktop();
  void FormatDisc();
  void DiscMaintenance();
  void IdentifyDisc();
  void ShowChangerInfo();
  void ChangerMenuSelected();
  void ChangerInfoDoneButtonPressed();
  void ChangerInfoMountChangerButtonPressed();
  void FormatDiscNameOKButtonPressed();
  void FormatDiscNameCancelButtonPressed();
  void BrennixURLButtonPressed();
  void ContactUsButtonPressed();

  // ---- the refresh and the lists
  [[nodiscard]] bool SetUpInterface();
  [[nodiscard]] bool SetUpChangerMenu();
  [[nodiscard]] bool ReloadDiskInfoArr();
  CFDictionaryRef GetSelectedChangerDict();       // not retained; null when none
  CFArrayRef GetSelectedChangerDiskListArr() const { return m_changerDiskListArr.get(); }
  CFMutableArrayRef GetSelectedDiscArr();         // the caller releases it; null when none
  [[nodiscard]] bool RemoveDuplicateStorageElemsFromSelectedDiscArr(CFMutableArrayRef io_discArrRef);
  [[nodiscard]] bool setUpTableCellsWithDiscIcon();

  // ---- state
  CFRef<CFArrayRef> m_changerListArr;
  CFRef<CFMutableArrayRef> m_changerDiskListArr;
  std::unique_ptr<appkit::NSTimer> m_uiUpdateTimerP;
  CFRef<CFStringRef> m_formatDiscName;
  bool m_appendDiscNumWhenFormatting = true;
  bool m_disableInterfaceUpdate = false;
  bool m_shouldMountChanger = false;
  bool m_shouldRunDiscFormat = false;
  CFRef<CFMutableArrayRef> m_failedFormatArrP;  // guarded by m_failedFormatMutex while a worker runs

  // ---- outlets
  QPushButton* m_bulkLoadDiscsButtonP = nullptr;
  QPushButton* m_changerInfoButtonP = nullptr;
  QLabel* m_changerInfoChangerDrivesFieldP = nullptr;
  QLabel* m_changerInfoChangerEmptySlotsFieldP = nullptr;
  QLabel* m_changerInfoChangerSlotsFieldP = nullptr;
  QLabel* m_changerInfoChangerUsedSlotsFieldP = nullptr;
  QLabel* m_changerInfoChangerSerialNumberFieldP = nullptr;
  QLabel* m_changerInfoChangerTypeFieldP = nullptr;
  QCheckBox* m_changerInfoAutomountChangerButtonP = nullptr;
  QCheckBox* m_changerInfoAutomaticallyIdentifyDiscsButtonP = nullptr;
  QPushButton* m_changerInfoMountChangerP = nullptr;
  QLineEdit* m_changerInfoNameFieldP = nullptr;
  QDialog* m_changerInfoSheetP = nullptr;
  appkit::NSPopUpButton* m_changerMenuP = nullptr;
  QLineEdit* m_formatDiscNameFieldP = nullptr;
  QCheckBox* m_formatDiscNameAppendSlotNumButtonP = nullptr;
  QDialog* m_formatDiscNameSheetP = nullptr;
  QPushButton* m_identifyDiscButtonP = nullptr;
  QPushButton* m_mountDiscOnDesktopButtonP = nullptr;
  appkit::NSProgressIndicator* m_operationProgressBarP = nullptr;
  QDialog* m_operationProgressSheetP = nullptr;
  QLabel* m_operationProgressInfoTextP = nullptr;
  QLabel* m_operationProgressHeaderTextP = nullptr;
  appkit::NSTableView* m_diskListP = nullptr;
  QPushButton* m_formatDiscButtonP = nullptr;
  QPushButton* m_discMaintenanceButtonP = nullptr;
  QPushButton* m_loadOneDiscButtonP = nullptr;
  QPushButton* m_unloadDiscButtonP = nullptr;

  TavrinSHX_DiskListDataSource m_dataSource;
  // The table outlives the pane when its window goes later; it must not ask a gone data source.
  QPointer<appkit::NSTableView> m_dataSourceTableP;

  // The progress sheet's info text as last set, from any thread.
  QString OperationProgressInfoText() const;

 protected:
  QWidget* buildMainView(QWidget* i_parentP) override;

 private:
  // The progress-sheet pattern: `i_work` runs on a worker thread, which then ends the sheet.
  void RunProgressSheet(const QString& i_header, bool i_indeterminate, int i_selectedRows,
                        std::function<void()> i_work);
  void SetOperationProgressInfoText(const QString& i_text);

  [[nodiscard]] bool SetupChangerInfoPanel();
  [[nodiscard]] bool SetupFormatDiscNamePanel();
  void sheetDidDismissShouldFormat(int i_returnCode);
  void sheetDidDismissShouldDoDiscMaintenance(int i_returnCode);
  [[nodiscard]] bool FormatSelectedDisks();
  void DoThreadedDiskFormat(CFDictionaryRef i_changerDictRef, CFArrayRef i_discArrRef, CFStringRef i_nameRef,
                            bool i_appendDiscNum);
  [[nodiscard]] bool ReportFailedDiscFormats();
  [[nodiscard]] bool MountSelectedDisksForMaintenance();
  void DoThreadedDiskMaintenanceMounts(CFDictionaryRef i_changerDictRef, CFMutableArrayRef i_discArrRef);
  [[nodiscard]] bool DoBulkLoadDisks();
  void DoThreadedBulkLoadDisks(CFDictionaryRef i_changerDictRef);
  [[nodiscard]] bool UpdateBulkLoadDiscsProgressInfoText(CFDictionaryRef i_changerDictRef);
  [[nodiscard]] bool DoLoadOneDisk();
  void DoThreadedLoadOneDisk(CFDictionaryRef i_changerDictRef);
  [[nodiscard]] bool UnloadSelectedDisks();
  void DoThreadedDiskUnload(CFDictionaryRef i_changerDictRef, CFMutableArrayRef i_discArrRef);
  [[nodiscard]] bool MountSelectedDisksOnDesktop();
  void DoThreadedMountDiskOnDesktop(CFDictionaryRef i_changerDictRef, CFMutableArrayRef i_discArrRef);
  // Reads "Mount State" of a changer; false (logged under i_methodP) when it cannot.
  [[nodiscard]] bool GetChangerMountState(const char* i_methodP, CFDictionaryRef i_changerDictRef, int* o_stateP);

  mutable std::mutex m_infoTextMutex;
  QString m_infoText;
  std::mutex m_failedFormatMutex;
};
