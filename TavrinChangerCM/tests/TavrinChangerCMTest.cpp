// The menu plug-in loaded as a file manager loads it (bundle, factory registration, interface),
// on a root whose host keeps two changer volumes: the items it offers for each kind of click,
// the requests it sends to a stand-in daemon, and what it logs when the daemon is not running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ChangerFileSystem.h"
#include "HostFixture.h"
#include "StandInDaemon.h"
#include "TavrinChangerCM.h"
#include "platform/BSD.h"
#include "platform/ContextualMenu.h"
#include "platform/Log.h"

namespace {

namespace fs = std::filesystem;
using platform::cmm::MenuItem;
using platform::cmm::PlugIn;

// Host-side location the fixture copies the built bundle to, and the path PlugIn::Load reads it
// from.
const std::string k_plugInPath = "/Library/Contextual Menu Items/TavrinChangerCM.plugin";
const std::string k_jukebox = "/Volumes/Jukebox";
const std::string k_shelf = "/Volumes/Shelf";
// Each GUID is parsed as hex into the mount record's changerGUID and is also embedded in every
// disc name of its changer, so discs of the two volumes never share a name.
const std::string k_jukeboxGUID = "00C0FFEE0000A001";
const std::string k_shelfGUID = "00C0FFEE0000B002";
const std::string k_folder = "/Users/me/Documents";

// A disc entry name is the volume name, a 0x01 byte, the GUID, then the slot as four upper-case
// hex digits followed by "0000". For example, slot 4 gives the tail "00040000", so k_disc3 ends in
// "...A00100040000". tail has room for the widest int slot (eight digits plus four plus the NUL).
std::string DeviceFileName(const std::string& i_volumeName, const std::string& i_guid, int i_slot) {
  char tail[16];
  snprintf(tail, sizeof tail, "%04X0000", i_slot);
  return i_volumeName + "\x01" + i_guid + tail;
}

// Jukebox discs sit in slots 0, 1 and 4 and the shelf disc in slot 0. The same strings serve as
// entries on the volumes and as the bytes expected in the requests.
const std::string k_disc1 = DeviceFileName("Backups 1", k_jukeboxGUID, 0);
const std::string k_disc2 = DeviceFileName("Backups 2", k_jukeboxGUID, 1);
const std::string k_disc3 = DeviceFileName("Photos", k_jukeboxGUID, 4);
const std::string k_shelfDisc = DeviceFileName("Music", k_shelfGUID, 0);

// Lower-case hex of every byte, embedded NULs included, matching how the request log records a
// payload after its command code. For example, "A" plus a NUL gives "4100".
std::string Hex(const std::string& i_bytes) {
  std::string hex;
  char byte[3];
  for (unsigned char c : i_bytes) {
    snprintf(byte, sizeof byte, "%02x", c);
    hex += byte;
  }
  return hex;
}

// Adds one NUL so an expected payload carries the terminator. CString("") is the lone NUL that
// closes a bulk list.
std::string CString(const std::string& i_text) { return i_text + std::string(1, '\0'); }

// Item records as "text/id/attributes", so that a whole menu compares in one line.
std::vector<std::string> Shown(const std::vector<MenuItem>& i_items) {
  std::vector<std::string> shown;
  for (const MenuItem& item : i_items)
    shown.push_back(item.text + "/" + std::to_string(item.commandID) + "/" + std::to_string(item.attributes));
  return shown;
}

// On systems above 10.2 each menu starts with the dividing-line item (command 104, text "-",
// attributes 1). Changer volumes then offer the two load commands, and discs offer unload and
// mount.
const std::vector<std::string> k_changerItems = {"-/104/1", "Load One Disc/102/0", "Bulk Load Discs/103/0"};
const std::vector<std::string> k_discItems = {"-/104/1", "Unload Disc/100/0", "Mount on Desktop/101/0"};

class TavrinChangerCMTest : public simhost::test::ClientFixture {
 protected:
  bool RealMounts() const override { return false; }

  // The daemon object is built here but not started, so tests that skip StartFake run with no
  // daemon. The bundle is copied before PlugIn::Load, and Load runs last once the volumes exist.
  void SetUp() override {
    ClientFixture::SetUp();
    m_fake.emplace(RequestLogPath());
    std::error_code ec;
    fs::create_directories(Host(k_plugInPath), ec);
    fs::copy(TAVRIN_CM_BUNDLE_DIR, Host(k_plugInPath), fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Default version, above the 10.2 threshold, so menus include the dividing line unless a case
    // sets another version.
    SetSystemVersion("10.4.6");
    MountChangerVolume(k_jukebox, k_jukeboxGUID, {k_disc1, k_disc2, k_disc3});
    MountChangerVolume(k_shelf, k_shelfGUID, {k_shelfDisc});
    // Inside a disc, and an ordinary folder of the system disk.
    fs::create_directories(Host(k_jukebox + "/" + k_disc1 + "/Folder"));
    fs::create_directories(Host(k_folder));
    std::string error;
    // Load returns null and fills error when there is no bundle or it registers no contextual-menu
    // factory (see ABundleThatIsNoMenuPlugInIsRefused).
    m_plugIn = PlugIn::Load(k_plugInPath, error);
    ASSERT_NE(m_plugIn, nullptr) << error;
  }
  // The plug-in goes first: dropping it releases the instance while the root still exists. Then
  // the daemon goes, then the fixture root.
  void TearDown() override {
    m_plugIn.reset();
    m_fake.reset();
    ClientFixture::TearDown();
  }

  // Maps a Mac-side absolute path onto the fixture's root by prefixing m_root.
  std::string Host(const std::string& i_macPath) const { return m_root + i_macPath; }

  // The plug-in reads this file when a menu is examined, so rewriting it between cases changes the
  // next Examine's result without reloading.
  void SetSystemVersion(const std::string& i_version) {
    fs::create_directories(Host("/System/Library/CoreServices"));
    std::ofstream(Host("/System/Library/CoreServices/SystemVersion.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ProductVersion</key><string>"
        << i_version << "</string></dict></plist>\n";
  }

  // The kernel's changer volume at i_mountPoint, and its entries as the Finder shows them.
  void MountChangerVolume(const std::string& i_mountPoint, const std::string& i_guid,
                          const std::vector<std::string>& i_entries) {
    // The backing source gets one empty file per entry, and the mount point gets a directory per
    // entry, which is what a clicked path resolves to.
    std::string source = "/Library/Changers/" + i_guid + "/Root";
    fs::create_directories(Host(source));
    fs::create_directories(Host(i_mountPoint));
    for (const std::string& entry : i_entries) {
      std::ofstream(Host(source + "/" + entry));
      fs::create_directories(Host(i_mountPoint + "/" + entry));
    }
    platform::tcfs::MountRecord record;
    record.command = eTCFSMountCommand_InitialMount;
    record.changerGUID = std::stoull(i_guid, nullptr, 16);
    record.serverEndpoint = "/var/run/ports/unused";
    // The changer name is the mount point's last component, e.g. "/Volumes/Jukebox" gives
    // "Jukebox".
    record.changerName = i_mountPoint.substr(i_mountPoint.rfind('/') + 1);
    record.source = source;
    record.dev = "/dev/disk9";
    ASSERT_EQ(m_host->changerFileSystem().Mount(record, i_mountPoint), 0) << i_mountPoint;
  }

  // Builds the path of an entry on the jukebox volume only; shelf discs are spelled out by hand.
  std::string Disc(const std::string& i_name) const { return k_jukebox + "/" + i_name; }

  // Runs the plug-in's examine call on the paths and returns the offered items as
  // "text/id/attributes" strings. The status is stored only when a pointer is given.
  std::vector<std::string> Examine(const std::vector<std::string>& i_paths, OSStatus* o_statusP = nullptr) {
    std::vector<MenuItem> items;
    OSStatus status = m_plugIn->Examine(i_paths, items);
    if (o_statusP != nullptr) *o_statusP = status;
    return Shown(items);
  }

  // The stand-in daemon (no scripted replies: the four commands here get none).
  void StartFake() { m_fake->Start(); }
  // Both the daemon and Requests use this file, so removing it clears the requests recorded so
  // far.
  std::string RequestLogPath() const { return m_root + "/requests"; }
  std::vector<std::string> Requests() const { return m_fake->Requests(); }

  std::unique_ptr<PlugIn> m_plugIn;
  std::optional<StandInDaemon> m_fake;
};

// Every resolved item must pass the same test, so mixing a changer volume with a folder or a disc,
// or a disc with a folder inside one, yields no menu. Paths that do not resolve are skipped: one
// gone item among good ones still gives the menu, and only gone items give none. 10.2.8 gets no
// dividing line while 10.3.0 does.
TEST_F(TavrinChangerCMTest, ItemsShownForEachKindOfClick) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    const char* systemVersion;
    std::vector<std::string> items;
  } cases[] = {
      {"one changer volume", {k_jukebox}, "10.4.6", k_changerItems},
      {"one changer volume on 10.3", {k_jukebox}, "10.3.0", k_changerItems},
      {"one changer volume on 10.2", {k_jukebox}, "10.2.8", {"Load One Disc/102/0", "Bulk Load Discs/103/0"}},
      {"two changer volumes", {k_jukebox, k_shelf}, "10.4.6", k_changerItems},
      {"a changer volume and an ordinary folder", {k_jukebox, k_folder}, "10.4.6", {}},
      {"three disc items", {Disc(k_disc1), Disc(k_disc2), Disc(k_disc3)}, "10.4.6", k_discItems},
      {"one disc item on 10.2", {Disc(k_disc3)}, "10.2.8", {"Unload Disc/100/0", "Mount on Desktop/101/0"}},
      {"discs of two changers", {Disc(k_disc1), k_shelf + "/" + k_shelfDisc}, "10.4.6", k_discItems},
      {"a folder inside a disc", {Disc(k_disc1) + "/Folder"}, "10.4.6", {}},
      {"a disc item and a folder inside one", {Disc(k_disc2), Disc(k_disc1) + "/Folder"}, "10.4.6", {}},
      {"a changer volume and a disc item", {k_jukebox, Disc(k_disc1)}, "10.4.6", {}},
      {"an ordinary folder", {k_folder}, "10.4.6", {}},
      {"an item that is gone is skipped", {k_jukebox, k_jukebox + "-gone"}, "10.4.6", k_changerItems},
      {"only items that are gone", {"/Volumes/Gone", k_jukebox + "/nothing here"}, "10.4.6", {}},
      {"no item", {}, "10.4.6", {}},
  };
  for (const Case& c : cases) {
    SetSystemVersion(c.systemVersion);
    // Preset to a non-noErr value so a call that never writes the status fails the check.
    OSStatus status = -1;
    EXPECT_EQ(Examine(c.paths, &status), c.items) << c.what;
    EXPECT_EQ(status, noErr) << c.what;
  }
}

// Both a null context and a descriptor of null type are refused with errAENotAEDesc before
// anything is added, so the command list stays empty.
TEST_F(TavrinChangerCMTest, NoContextOrNoSystemVersion) {
  ContextualMenuInterfaceStruct** interface = m_plugIn->Interface();
  AEDescList commands;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &commands), noErr);
  AEDesc nullDesc;
  AEInitializeDesc(&nullDesc);
  // The table is called directly, with the interface pointer itself as the instance argument, as
  // the host does.
  EXPECT_EQ((*interface)->ExamineContext(interface, nullptr, &commands), errAENotAEDesc);
  EXPECT_EQ((*interface)->ExamineContext(interface, &nullDesc, &commands), errAENotAEDesc);
  long count = -1;
  ASSERT_EQ(AECountItems(&commands, &count), noErr);
  EXPECT_EQ(count, 0);
  AEDisposeDesc(&commands);

  // Without SystemVersion.plist the version lookup fails. Examine then returns gestaltUnknownErr,
  // offers nothing and logs one line quoting that status.
  fs::remove(Host("/System/Library/CoreServices/SystemVersion.plist"));
  platform::log::Capture log;
  OSStatus status = 0;
  EXPECT_TRUE(Examine({k_jukebox}, &status).empty());
  EXPECT_EQ(status, gestaltUnknownErr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"CMPluginExamineContext: unable to get the system version (err = -5550).\n"});
}

// Disc commands send one request whose payload is every disc's device file name followed by an
// empty string. Volume commands send one request per clicked volume, holding its mount point path.
// An unknown command id and a list containing a non-disc send nothing, yet Select still returns
// noErr.
TEST_F(TavrinChangerCMTest, EachCommandSendsItsRequest) {
  StartFake();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    SInt32 command;
    std::vector<std::string> requests;
  } cases[] = {
      {"Unload Disc on three discs: one request, three names and the closing empty string",
       {Disc(k_disc1), Disc(k_disc2), Disc(k_disc3)},
       kCMUnloadDiscCommand,
       {"uldb " + Hex(CString(k_disc1) + CString(k_disc2) + CString(k_disc3) + CString(""))}},
      {"Mount on Desktop on one disc", {Disc(k_disc3)}, kCMMountDiscOnDesktopCommand,
       {"mddb " + Hex(CString(k_disc3) + CString(""))}},
      {"Load One Disc on a changer volume", {k_jukebox}, kCMLoadOneDiscCommand, {"l1da " + Hex(CString(k_jukebox))}},
      {"Bulk Load Discs on two changer volumes: one request each",
       {k_jukebox, k_shelf},
       kCMBulkLoadDiscsCommand,
       {"blda " + Hex(CString(k_jukebox)), "blda " + Hex(CString(k_shelf))}},
      {"a command the plug-in does not know", {k_jukebox}, 105, {}},
      {"Unload Disc when one item is no disc: nothing is sent", {Disc(k_disc2), Disc(k_disc1) + "/Folder"},
       kCMUnloadDiscCommand, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty request log, so Requests holds only that case's requests.
    fs::remove(RequestLogPath());
    EXPECT_EQ(m_plugIn->Select(c.paths, c.command), noErr) << c.what;
    // Cleanup follows every Select, as the host's post-menu call does.
    m_plugIn->Cleanup();
    EXPECT_EQ(Requests(), c.requests) << c.what;
  }
}

// The failure climbs three levels, and each logs once under its own function name. Because
// BuildBulkList fails on the folder, the whole list is dropped, and the disc that did pass is not
// sent either.
TEST_F(TavrinChangerCMTest, AListWithAnItemThatIsNoDiscIsNotSent) {
  StartFake();
  platform::log::Capture log;
  EXPECT_EQ(m_plugIn->Select({Disc(k_disc2), Disc(k_disc1) + "/Folder"}, kCMUnloadDiscCommand), noErr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "BuildBulkList: unable to GetChangerItemInfo.\n",
                             "HandleUnloadDiscCommand: unable to process object list with BuildBulkList.\n",
                             "CMPluginHandleSelection: unable to handle \"unload disc\" command.\n",
                         }));
  EXPECT_TRUE(Requests().empty());
}

// The daemon is never started, so every command fails its port lookup. That lookup logs three
// lines before the command's own chain of failures. Examine logs nothing, and Select still returns
// noErr.
TEST_F(TavrinChangerCMTest, WithoutTheDaemonItemsAreShownAndAChoiceIsLoggedAndDoesNothing) {
  const std::vector<std::string> lookup = {
      "GetDiscwardenMessagePortName: unable to get PID for Discwarden.\n",
      "GetDiscwardenMessagePortRef: unable to get name for Discwarden CFMessagePort.\n",
      "SendCommandToDiscwarden: unable to get Discwarden message port reference.\n",
  };
  // Prefixes a case's own failure lines with the three lookup lines every case shares.
  auto then = [&](std::vector<std::string> i_tail) {
    std::vector<std::string> lines = lookup;
    lines.insert(lines.end(), i_tail.begin(), i_tail.end());
    return lines;
  };
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> items;
    SInt32 command;
    std::vector<std::string> log;
  } cases[] = {
      {{Disc(k_disc1), Disc(k_disc3)},
       k_discItems,
       kCMUnloadDiscCommand,
       then({"SendChangerBulkMountPointCommand: unable to send the command to Discwarden.\n",
             "HandleUnloadDiscCommand: unable to SendBulkCommand.\n",
             "CMPluginHandleSelection: unable to handle \"unload disc\" command.\n"})},
      {{Disc(k_disc1)},
       k_discItems,
       kCMMountDiscOnDesktopCommand,
       then({"SendChangerBulkMountPointCommand: unable to send the command to Discwarden.\n",
             "HandleMountDiscOnDesktopCommand: unable to SendBulkCommand.\n",
             "CMPluginHandleSelection: unable to handle \"mount disc on desktop\" command.\n"})},
      {{k_jukebox},
       k_changerItems,
       kCMLoadOneDiscCommand,
       then({"SendChangerCommand: unable to send the command to Discwarden.\n",
             "SendLoadOneDiscCommandFSSpec: unable to SendChangerDiscCommand.\n",
             "HandleLoadOneDiscCommand: unable process object list with SendLoadOneDiscCommandFSSpec.\n",
             "CMPluginHandleSelection: unable to handle \"load one disc\" command.\n"})},
      {{k_shelf},
       k_changerItems,
       kCMBulkLoadDiscsCommand,
       then({"SendChangerCommand: unable to send the command to Discwarden.\n",
             "SendBulkLoadDiscsCommandFSSpec: unable to SendChangerDiscCommand.\n",
             "HandleBulkLoadDiscsCommand: unable process object list with SendBulkLoadDiscsCommandFSSpec.\n",
             "CMPluginHandleSelection: unable to handle \"bulk load discs\" command.\n"})},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps the previous case's lines out of both checks.
    platform::log::Capture log;
    EXPECT_EQ(Examine(c.paths), c.items);
    EXPECT_TRUE(log.Lines().empty()) << "the item tests ask only the file system";
    EXPECT_EQ(m_plugIn->Select(c.paths, c.command), noErr);
    EXPECT_EQ(log.Lines(), c.log) << c.command;
  }
}

// Loading leaves exactly one live instance of the factory. A successful QueryInterface returns the
// same table pointer and adds a reference, so each one is undone by a Release that brings the
// count back to 1.
TEST_F(TavrinChangerCMTest, TheInstanceAnswersItsInterfacesAndCountsItsReferences) {
  // As the bundle's Info.plist registers it.
  CFRef<CFUUIDRef> factoryRef(CFUUIDCreateFromString(nullptr, CFSTR("65E8A8A5-8191-4EB7-92B8-AFCEE5D82FD3")));
  CFUUIDRef factory = factoryRef.get();
  EXPECT_EQ(platform::PlugInInstanceCount(factory), 1);
  auto interface = m_plugIn->Interface();
  struct Case {
    CFUUIDRef iid;
    HRESULT result;
  } cases[] = {
      {kContextualMenuInterfaceID, S_OK},
      {IUnknownUUID, S_OK},
      {kContextualMenuTypeID, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Preset to a non-null value so the E_NOINTERFACE case proves the out-parameter is cleared.
    LPVOID answer = reinterpret_cast<LPVOID>(0x1);
    EXPECT_EQ((*interface)->QueryInterface(interface, CFUUIDGetUUIDBytes(c.iid), &answer), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(answer, static_cast<LPVOID>(interface));
      EXPECT_EQ((*interface)->Release(interface), 1u);
    } else {
      EXPECT_EQ(answer, nullptr);
    }
  }
  EXPECT_EQ((*interface)->AddRef(interface), 2u);
  EXPECT_EQ((*interface)->Release(interface), 1u);
  // Dropping the PlugIn gives up the last reference, and the factory's instance count falls to 0.
  m_plugIn.reset();  // the last release frees the instance
  EXPECT_EQ(platform::PlugInInstanceCount(factory), 0);

  // The factory makes instances of the contextual-menu type only.
  CFRef<CFArrayRef> none(CFPlugInFindFactoriesForPlugInTypeInPlugIn(IUnknownUUID, nullptr));
  EXPECT_EQ(CFArrayGetCount(none.get()), 0);
  EXPECT_EQ(CFPlugInInstanceCreate(nullptr, factory, IUnknownUUID), nullptr);
  EXPECT_NE(platform::PlugInLastError().find("is not registered for type"), std::string::npos);
}

// One bundle is missing entirely; the other has an Info.plist with an empty dictionary, so it
// names no factory.
TEST_F(TavrinChangerCMTest, ABundleThatIsNoMenuPlugInIsRefused) {
  fs::create_directories(Host("/Library/Empty.plugin/Contents"));
  std::ofstream(Host("/Library/Empty.plugin/Contents/Info.plist"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/Library/Nothing.plugin", "no plug-in bundle at /Library/Nothing.plugin"},
      {"/Library/Empty.plugin", "/Library/Empty.plugin registers no contextual-menu factory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(PlugIn::Load(c.path, error), nullptr) << c.path;
    EXPECT_EQ(error, c.error);
  }
}

// getattrlist answers the changer attribute only on a changer volume. An ordinary file refuses it
// with EINVAL even when the extended attribute of that name is present, so Examine offers nothing.
// The test is skipped where the disk cannot hold user attributes.
TEST_F(TavrinChangerCMTest, AnAttributePlantedOnAnOrdinaryFileIsNotBelieved) {
  // A user may set any user attribute on his own files: only a changer volume's are taken.
  std::string path = Host(k_folder + "/planted");
  std::ofstream(path) << "x";
  const std::string planted("\x14\0\0\0\x02\0\0\0Backups 1\0\0\0", 20);
  if (::setxattr(path.c_str(), bsd::kChangerItemXattrName, planted.data(), planted.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no user attributes: " << strerror(errno);
  bsd::attrlist request{};
  request.bitmapcount = bsd::ATTR_BIT_MAP_COUNT;
  request.commonattr = bsd::ATTR_CMN_CHANGERITEM;
  // 264 bytes, the size the header asserts for ChangerItemInfo.
  char answer[264];
  EXPECT_EQ(bsd::getattrlist((k_folder + "/planted").c_str(), &request, answer, sizeof answer, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(Examine({k_folder + "/planted"}).empty());
}

}  // namespace
