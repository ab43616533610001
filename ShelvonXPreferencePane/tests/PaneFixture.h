// A pane in an offscreen window over a temporary system root: changer dictionaries and media info
// files made by hand, the modal sheets answered by a script, and the stand-in daemon of the client
// library's tests when commands must be seen.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiscwardenProtocol.h"
#include "ShelvonXPref.h"
#include "StandInDaemon.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/PlistCodec.h"
#include "platform/SysRoot.h"

namespace pane_test {

// The returned string follows the CoreFoundation Create rule, so the caller owns one reference;
// every caller here hands it straight to a CFRef.
inline CFStringRef Str(const std::string& i_text) {
  return CFStringCreateWithCString(nullptr, i_text.c_str(), kCFStringEncodingUTF8);
}

// Copies the value into a local of the width that `i_type` names, so CFNumberCreate reads exactly
// that many bytes. Any type other than SInt64 or SInt32 is read as SInt16. The casts cut values
// that do not fit, so 0x12345 passed as SInt16 is stored as 0x2345.
inline void SetNumber(CFMutableDictionaryRef io_dictRef, const char* i_keyP, SInt64 i_value, CFNumberType i_type) {
  CFRef<CFStringRef> key(Str(i_keyP));
  SInt64 v = i_value;
  SInt32 v32 = static_cast<SInt32>(i_value);
  SInt16 v16 = static_cast<SInt16>(i_value);
  const void* p = i_type == kCFNumberSInt64Type ? static_cast<const void*>(&v)
                  : i_type == kCFNumberSInt32Type ? static_cast<const void*>(&v32)
                                                  : static_cast<const void*>(&v16);
  CFRef<CFNumberRef> n(CFNumberCreate(nullptr, i_type, p));
  CFDictionarySetValue(io_dictRef, key.get(), n.get());
}

inline void SetString(CFMutableDictionaryRef io_dictRef, const char* i_keyP, const std::string& i_value) {
  CFRef<CFStringRef> key(Str(i_keyP));
  CFRef<CFStringRef> value(Str(i_value));
  CFDictionarySetValue(io_dictRef, key.get(), value.get());
}

// The CFType callbacks make the dictionary retain its keys and values. The setters' CFRefs can
// therefore release their temporaries while the dictionary keeps them alive.
inline CFRef<CFMutableDictionaryRef> NewDict() {
  return CFRef<CFMutableDictionaryRef>(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// Writes sixteen uppercase, zero-padded hex digits, which with the terminator fill the 17-byte
// buffer; the default guid gives "00A0B1C2D3E4F501".
inline std::string GUIDText(UInt64 i_guid) {
  char text[17];
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(i_guid));
  return text;
}

// The media directory of a changer in the root's store (a Mac path).
inline std::string MediaDir(UInt64 i_guid) { return "/Library/Changers/" + GUIDText(i_guid) + "/Discs"; }

// A changer dictionary as the client library makes it.
struct Changer {
  Changer() = default;
  Changer(UInt64 i_guid, std::string i_name) : guid(i_guid), name(std::move(i_name)) {}
  // PaneOperationsTest takes its default-constructed changer and k_guidHex from these defaults, so
  // changing them changes every expected request there.
  UInt64 guid = 0x00A0B1C2D3E4F501ULL;
  std::string name = "Shelf";
  // These two become the storage-element counts in ChangerDict and ChangerReplyHex. The changer
  // sheet shows used slots as their difference: 40 and 7 give 33.
  int slotCount = 10;
  int empty = 3;
  int mountState = 0;
  bool dontAutoMount = false;
  bool passiveProbes = false;
};

// The device id, the changer type and the drive count of 2 are fixed. Every path is derived from
// the guid, so the media directory named here is the same one WriteMediaFile fills through
// MediaDir.
inline CFRef<CFMutableDictionaryRef> ChangerDict(const Changer& c) {
  CFRef<CFMutableDictionaryRef> d = NewDict();
  // A guid above 0x7FFFFFFFFFFFFFFF becomes negative as an SInt64 but keeps all 64 bits, as
  // 0xABCDEF0123456789 does in the changer-sheet test.
  SetNumber(d.get(), "Changer GUID", static_cast<SInt64>(c.guid), kCFNumberSInt64Type);
  SetNumber(d.get(), "Mount State", c.mountState, kCFNumberSInt32Type);
  SetNumber(d.get(), "Number Of Data Transfer Elements", 2, kCFNumberSInt32Type);
  SetNumber(d.get(), "Number Of Storage Elements", c.slotCount, kCFNumberSInt32Type);
  SetNumber(d.get(), "Number Of Empty Storage Elements", c.empty, kCFNumberSInt32Type);
  SetString(d.get(), "Device Id", "disk4");
  SetString(d.get(), "Changer Type", "Brennix E40S");
  SetString(d.get(), "Changer Name", c.name);
  SetString(d.get(), "Changer Mount Path", "/Volumes/" + c.name);
  SetString(d.get(), "Changer Directory Path", "/Library/Changers/" + GUIDText(c.guid));
  SetString(d.get(), "Changer Media Directory Path", MediaDir(c.guid));
  SetString(d.get(), "Changer Devices Directory Path", "/Library/Changers/" + GUIDText(c.guid) + "/Root");
  CFDictionarySetValue(d.get(), CFSTR("Dont Auto Mount File System"), c.dontAutoMount ? kCFBooleanTrue : kCFBooleanFalse);
  CFDictionarySetValue(d.get(), CFSTR("Do Passive Media Probes"), c.passiveProbes ? kCFBooleanTrue : kCFBooleanFalse);
  return d;
}

// The gtcd reply the daemon would send for `c`, as hexadecimal bytes for the stand-in.
inline std::string ChangerReplyHex(const Changer& c) {
  ChangerClientChangerData head{};
  head.m_changerGUID = c.guid;
  head.m_mountState = static_cast<uint32_t>(c.mountState);
  head.m_numDataTransferElems = 2;
  head.m_numStorageElems = static_cast<uint32_t>(c.slotCount);
  head.m_numEmptyStorageElems = static_cast<uint32_t>(c.empty);
  std::string dir = "/Library/Changers/" + GUIDText(c.guid);
  std::string strings[7] = {"disk4", "Brennix E40S", c.name, "/Volumes/" + c.name, dir, dir + "/Discs", dir + "/Root"};
  // These pointers must stay in the same order as `strings`, because the loop pairs them by index.
  uint32_t* offsets[7] = {&head.m_deviceIdOffset,       &head.m_changerTypeOffset,        &head.m_changerNameOffset,
                          &head.m_changerMountPathOffset, &head.m_changerDirPathOffset, &head.m_changerMediaDirPathOffset,
                          &head.m_changerDevicesDirPathOffset};
  std::string tail;
  for (size_t i = 0; i < 7; ++i) {
    *offsets[i] = static_cast<uint32_t>(sizeof head + tail.size());
    tail += strings[i] + '\0';
  }
  head.m_dontAutoMountFileSystem = c.dontAutoMount;
  head.m_doPassiveMediaProbes = c.passiveProbes;
  // The header goes out as its raw in-memory bytes, in host byte order, followed by the string
  // tail.
  std::string bytes = std::string(reinterpret_cast<const char*>(&head), sizeof head) + tail;
  std::string hex;
  // Each byte becomes two lowercase hex digits, the same form HexOf produces, so the two kinds of
  // text can be compared and concatenated.
  for (unsigned char b : bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Emits bytes in memory order, so on a little-endian host an integer comes out least significant
// byte first: a UInt32 of 2 gives "02000000".
inline std::string HexOf(const void* i_bytesP, size_t i_length) {
  std::string hex;
  for (size_t i = 0; i < i_length; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(i_bytesP)[i]);
    hex += two;
  }
  return hex;
}

// One partition of a disc: its volume name and device number. The mount-point file name is the
// name, the separator and the 24-digit identifier, unless `fileName` gives it whole.
struct Partition {
  // Leaving `i_fileName` empty makes WriteMediaFile build the default mount-point name. Tests that
  // need an unusual key pass the full name here instead.
  Partition(std::string i_name, int i_number, std::string i_fileName = "")
      : name(std::move(i_name)), number(i_number), fileName(std::move(i_fileName)) {}
  std::string name;
  int number = 0;
  std::string fileName;
};

class PaneTest : public ::testing::Test {
 protected:
  // Every test gets a fresh root, a fresh log for m_fake, a pane loaded into a shown window and a
  // modal hook, so tests share no files or sheets.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pane-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why `pattern.data()` is passed and
    // `pattern` then holds the created path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // The request log lives inside the root, so TearDown's remove_all deletes it along with
    // everything else.
    m_fake.emplace(RequestLogPath());
    for (const char* dir : {"var/run", "var/log", "etc"}) std::filesystem::create_directories(m_root + "/" + dir);
    ::setenv("SHELVONX_SYSROOT", m_root.c_str(), 1);
    // Reset only after SHELVONX_SYSROOT is set, so that the platform layer picks up the new root
    // rather than a cached one.
    platform::ResetSysRoot();
    // The workers' pauses of 1 and 2 seconds pass in milliseconds.
    platform::clock::UseScaled(1000);
    m_window = std::make_unique<QMainWindow>();
    m_pane = std::make_unique<ComTavrinPreferenceShelvonX>();
    // initWithBundle must succeed before loadMainView builds the view and its timer; the ASSERT
    // stops SetUp early otherwise.
    ASSERT_TRUE(m_pane->initWithBundle(std::make_shared<appkit::NSBundle>(PANE_BUNDLE_PATH)));
    m_window->setCentralWidget(m_pane->loadMainView(m_window.get()));
    // The tests refresh by hand; a test of the timer makes its own.
    ASSERT_NE(m_pane->m_uiUpdateTimerP, nullptr);
    m_pane->m_uiUpdateTimerP.reset();
    m_window->resize(700, 420);
    m_window->show();
    // Every modal window the pane runs is routed to AnswerSheet, so the script answers it instead
    // of the test hanging in the modal loop.
    appkit::NSApp().setModalHook([this](QWidget* i_windowP) { AnswerSheet(i_windowP); });
    // Clearing the log here leaves Logged() with only the lines written by the test body.
    m_log.Clear();
  }
  // Undoes SetUp in reverse. The hook goes first because it captures `this` and reads m_pane,
  // which is reset next. The clock and sysroot are restored before the directory is deleted.
  void TearDown() override {
    appkit::NSApp().setModalHook(nullptr);
    m_pane.reset();
    m_window.reset();
    // Resetting the optional stops m_fake before remove_all deletes the request log it writes.
    m_fake.reset();
    platform::clock::UseRootClock();
    ::unsetenv("SHELVONX_SYSROOT");
    platform::ResetSysRoot();
    std::filesystem::remove_all(m_root);
  }

  // A Mac path maps into the root by plain concatenation, so "/Library/Changers/…" becomes m_root
  // followed by that path.
  std::string Host(const std::string& i_macPath) const { return m_root + i_macPath; }

  // Builds the per-slot media dictionary with a "partitions" dictionary keyed by mount-point file
  // name. It writes the result as an XML plist at the path WriteFile derives from the guid and
  // slot.
  void WriteMediaFile(UInt64 i_guid, int i_storageElem, const std::string& i_mediaType,
                      const std::vector<Partition>& i_partitions) {
    CFRef<CFMutableDictionaryRef> media = NewDict();
    SetNumber(media.get(), "storage element", i_storageElem, kCFNumberSInt16Type);
    SetString(media.get(), "media type", i_mediaType);
    CFRef<CFMutableDictionaryRef> partitions = NewDict();
    for (const Partition& p : i_partitions) {
      char id[25];
      // The identifier is 16 guid digits, 4 hex digits of storage element and 4 of partition
      // number, 24 in all, which fits id[25]. Slot 2, partition 1 of the default guid gives
      // "00A0B1C2D3E4F50100020001". Values above 0xFFFF would lengthen it and snprintf would cut
      // the end.
      snprintf(id, sizeof id, "%s%04X%04X", GUIDText(i_guid).c_str(), i_storageElem, p.number);
      // The default key is the volume name, the byte 0x01, then the identifier.
      std::string file = p.fileName.empty() ? p.name + '\x01' + id : p.fileName;
      CFRef<CFMutableDictionaryRef> device = NewDict();
      SetString(device.get(), "partition name", p.name);
      SetNumber(device.get(), "partition number", p.number, kCFNumberSInt16Type);
      CFRef<CFStringRef> key(Str(file));
      CFDictionarySetValue(partitions.get(), key.get(), device.get());
    }
    CFDictionarySetValue(media.get(), CFSTR("partitions"), partitions.get());
    std::string xml = platform::plist::EncodeXML(media.get());
    WriteFile(i_guid, i_storageElem, xml);
  }
  void WriteFile(UInt64 i_guid, int i_storageElem, const std::string& i_bytes) {
    std::filesystem::create_directories(Host(MediaDir(i_guid)));
    char name[16];
    // A 5-digit zero-padded file name with a leading slash, so slot 2 becomes "/00002.plist".
    snprintf(name, sizeof name, "/%05d.plist", i_storageElem);
    // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
    // closed before the method returns.
    std::ofstream(Host(MediaDir(i_guid)) + name, std::ios::binary) << i_bytes;
  }

  // Gives the pane a changer list as a refresh would, without a daemon.
  void ShowChangers(const std::vector<Changer>& i_changers) {
    // The array retains each dictionary it appends, so the CFRef returned by ChangerDict can
    // release its own reference at once.
    CFRef<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (const Changer& c : i_changers) CFArrayAppendValue(list.get(), ChangerDict(c).get());
    // The extra retain balances the release when `list` leaves scope, so the pane is left holding
    // the array.
    m_pane->m_changerListArr.reset(static_cast<CFArrayRef>(CFRetain(list.get())));
    // The menu must be built from the new list before ChangerMenuSelected loads the selected
    // changer's discs into the table.
    ASSERT_TRUE(m_pane->SetUpChangerMenu());
    m_pane->ChangerMenuSelected();
  }

  // Rows of the table as "slot|device name|volume tag|media type|device number".
  std::vector<std::string> Rows() const {
    // The device number is not a column, so it is read from the pane's disk-list array at the same
    // index. This assumes the model rows and the array entries are in the same order.
    std::vector<std::string> rows;
    appkit::NSTableView* t = m_pane->m_diskListP;
    QAbstractItemModel* m = t->model();
    for (int r = 0; r < m->rowCount(); ++r) {
      std::string row;
      for (const char* id : {k_rowStorageElemKey, k_rowDeviceNameKey, k_rowVolumeTagKey, k_rowMediaTypeKey}) {
        if (!row.empty()) row += "|";
        row += m->data(m->index(r, t->columnWithIdentifier(id))).toString().toStdString();
      }
      // Fetched once per row; each row's device number comes from the entry at index `r`.
      CFArrayRef arr = m_pane->GetSelectedChangerDiskListArr();
      SInt32 device = -1;
      CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(
                           static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(arr, r)), CFSTR(k_rowDeviceNumberKey))),
                       kCFNumberSInt32Type, &device);
      rows.push_back(row + "|" + std::to_string(device));
    }
    return rows;
  }

  // Reads every item of the changer popup in menu order.
  std::vector<std::string> MenuTitles() const {
    std::vector<std::string> titles;
    for (int i = 0; i < m_pane->m_changerMenuP->numberOfItems(); ++i)
      titles.push_back(m_pane->m_changerMenuP->itemTitle(i).toStdString());
    return titles;
  }

  // ---- sheets: each modal loop is answered by the next entry; alerts are recorded.
  struct AlertSeen {
    std::string title, message, defaultButton, alternateButton;
  };
  std::vector<std::function<void(QWidget*)>> m_answers;
  std::vector<AlertSeen> m_alerts;
  std::vector<std::string> m_progressHeaders;

  // Answers run in first-in, first-out order. Only message boxes are recorded as alerts; other
  // sheets, such as the format-name sheet, still consume an answer but leave m_alerts unchanged.
  void AnswerSheet(QWidget* i_windowP) {
    // The progress sheet is recorded by its header and consumes no answer; leaving it open matters
    // because the operation's worker is what closes it.
    if (i_windowP == m_pane->m_operationProgressSheetP) {
      m_progressHeaders.push_back(m_pane->m_operationProgressHeaderTextP->text().toStdString());
      return;  // the worker ends it
    }
    if (auto* box = qobject_cast<QMessageBox*>(i_windowP)) {
      AlertSeen seen{box->text().toStdString(), box->informativeText().toStdString(), "", ""};
      for (QAbstractButton* b : box->buttons()) {
        // A button with RejectRole is recorded as the default and any other as the alternate. For
        // the format confirmation this gives Cancel and Format; with several non-reject buttons,
        // only the last one is kept.
        if (box->buttonRole(b) == QMessageBox::RejectRole) seen.defaultButton = b->text().toStdString();
        else seen.alternateButton = b->text().toStdString();
      }
      m_alerts.push_back(seen);
    }
    // Stopping the modal loop keeps a missing script entry from hanging the test; the test still
    // fails.
    if (m_answers.empty()) {
      ADD_FAILURE() << "a sheet with no answer scripted";
      appkit::NSApp().stopModal();
      return;
    }
    // The answer is copied and erased before it runs, so an answer that opens a further sheet
    // reenters AnswerSheet and gets the next entry.
    auto answer = m_answers.front();
    m_answers.erase(m_answers.begin());
    answer(i_windowP);
  }
  // Answers: press the button titled `title` of the sheet.
  static std::function<void(QWidget*)> Press(const std::string& i_title) {
    // Ampersands are stripped before comparing because Qt marks mnemonics with them. The first
    // button whose whole title matches is clicked; with no match, the test fails and the modal
    // loop stops.
    return [i_title](QWidget* i_windowP) {
      for (QAbstractButton* b : i_windowP->findChildren<QAbstractButton*>()) {
        if (b->text().remove(QLatin1Char('&')).toStdString() == i_title) {
          b->click();
          return;
        }
      }
      ADD_FAILURE() << "no button " << i_title;
      appkit::NSApp().stopModal();
    };
  }

  // ---- the stand-in daemon
  void StartFake(const std::vector<std::string>& i_script) { m_fake->Start(i_script); }
  // Followed by a new StartFake, this gives a test a fresh script between cases.
  void StopFake() { m_fake->Stop(); }
  std::string RequestLogPath() const { return m_root + "/requests"; }
  // Tests pass a four-letter command code such as "fmtn" to narrow the list, or nothing for every
  // request.
  std::vector<std::string> Requests(const std::string& i_code = "") const { return m_fake->Requests(i_code); }

  // The pane's console lines.
  std::vector<std::string> Logged() const { return m_log.Lines(); }

  std::string m_root;
  std::optional<StandInDaemon> m_fake;
  platform::log::Capture m_log;
  std::unique_ptr<QMainWindow> m_window;
  std::unique_ptr<ComTavrinPreferenceShelvonX> m_pane;
};

}  // namespace pane_test
