// The changer and disc lists of the pane: the changer pop-up's order and the disc rows read from
// a changer's media info files, and the table's data source with the buttons' enabling rules.
// The row array belongs to the controller; these functions only build it.
#pragma once
#include <string>

#include "platform/AppKit.h"
#include "platform/Carbon.h"
#include "platform/CoreFoundation.h"

// Row keys, which are also the table's column identifiers.
#define k_rowDeviceNameKey "Device Name"
#define k_rowVolumeTagKey "Volume Tag"
#define k_rowStorageElemKey "Storage Element"
#define k_rowMediaTypeKey "Media Type"
#define k_rowDeviceNumberKey "Device Number"

// The media types the selection rules compare with.
#define k_unknownMediaType "UNKNOWN"
#define k_writableMediaType "DVD-RAM"

// Of `i_changerArrRef`, the changer with the smallest GUID above *io_previousGUIDP (unsigned).
// *o_changerDictRefP (not retained) is null, and *io_previousGUIDP unchanged, when none is left.
[[nodiscard]] bool GetNextChangerNumber(CFArrayRef i_changerArrRef, UInt64* io_previousGUIDP,
                                        CFDictionaryRef* o_changerDictRefP);
// The rows of every slot with a media info file, by slot. On failure *o_diskListArrRefP is null.
[[nodiscard]] bool GetChangerDiskListArr(CFDictionaryRef i_changerDictRef, CFMutableArrayRef* o_diskListArrRefP);
// Appends the rows of one slot; a slot without a file appends nothing and succeeds.
[[nodiscard]] bool ReadMediaInfoFile(CFMutableArrayRef io_diskListArrRef, const FSRef* i_mediaDirRefP,
                                     UInt16 i_storageElem);
// False (silently) when the file does not exist.
[[nodiscard]] bool MakeMediaFileFSRef(const FSRef* i_mediaDirRefP, UInt16 i_storageElem, FSRef* o_fileRefP);
// "%05u.plist"; the caller frees *o_nameP.
[[nodiscard]] bool GetMediaFileName(UInt16 i_storageElem, char** o_nameP);
[[nodiscard]] bool AppendMediaProperties(CFMutableArrayRef io_diskListArrRef, CFDictionaryRef i_mediaInfoDictRef);
// The display name of a mount-point file name: what comes before its last separator (code 1).
[[nodiscard]] bool ComputeNameInFileSystemStr(CFStringRef i_mountPointNameRef, CFStringRef* o_displayNameRefP);

class ComTavrinPreferenceShelvonX;

// The table's data source and delegate.
class TavrinSHX_DiskListDataSource : public appkit::NSTableDataSource {
 public:
  appkit::NSTableView* m_diskListP = nullptr;
  QWidget* m_formatDiscButtonP = nullptr;
  QWidget* m_discMaintenanceButtonP = nullptr;
  QWidget* m_identifyDiscButtonP = nullptr;
  QWidget* m_mountDiscOnDesktopButtonP = nullptr;
  ComTavrinPreferenceShelvonX* m_prefPaneP = nullptr;
  QWidget* m_unloadDiscButtonP = nullptr;

  int numberOfRowsInTableView(appkit::NSTableView* i_tableP) override;
  CFTypeRef objectValueForTableColumn(appkit::NSTableView* i_tableP, const std::string& i_columnId, int i_row) override;
  bool shouldSelectTableColumn(appkit::NSTableView*, const std::string&) override { return false; }
  bool shouldEditTableColumn(appkit::NSTableView*, const std::string&, int) override { return false; }
  void tableViewSelectionDidChange(appkit::NSTableView* i_tableP) override;
  // Whether every selected row's "Media Type" is "UNKNOWN" / "DVD-RAM".
  bool checkForSelectedUnidentifiedMedia();
  bool checkForSelectedWritableMedia();

 private:
  bool EverySelectedRowHasMediaType(const char* i_methodP, CFStringRef i_mediaTypeRef);
};
