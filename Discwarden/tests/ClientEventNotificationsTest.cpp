// The command dispatcher and its handlers in this process, against changers of a host served
// from here: request decoding that never reads past a request, the changer data reply byte for
// byte, the GUID list's cap, who may change stored state, identify, the probe's name, bulk lists
// and the load count.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ClientEventNotifications.h"
#include "DriverFixture.h"
#include "EjectManager.h"
#include "MountData.h"
#include "StoreFixture.h"
#include "platform/CFRef.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace {

using discwarden::test::DeviceSpec;
using discwarden::test::Disc;
using discwarden::test::DriverFixture;
using discwarden::test::ChangerDir;
using discwarden::test::MakeDisc;
using discwarden::test::MountPtr;
using discwarden::test::WriteFile;

constexpr UInt64 k_guidA = 0x00A0B1C2D3E4F501ULL;
// Differs from k_guidA only in its last byte. Most tests add no changer for it, so lookups of it
// fail.
constexpr UInt64 k_guidB = 0x00A0B1C2D3E4F502ULL;

CFRef<CFDataRef> Bytes(const std::string& i_bytes) {
  // Copies the bytes, including embedded NULs. An empty string gives zero-length data rather than
  // null.
  return CFRef<CFDataRef>(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(i_bytes.data()), static_cast<CFIndex>(i_bytes.size())));
}

template <typename T>
std::string Raw(const T& i_value) {
  // The object's bytes as a string, the form in which requests and replies are compared.
  return std::string(reinterpret_cast<const char*>(&i_value), sizeof i_value);
}

std::string Text(CFDataRef i_dataRef) {
  // A null reply reads as the empty string. Tests that must tell no reply from an empty one check
  // the pointer itself.
  return i_dataRef == nullptr ? std::string()
                              : std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(i_dataRef)),
                                            static_cast<size_t>(CFDataGetLength(i_dataRef)));
}

// Send passes this sender to every command it sends as root.
platform::MessagePortSender Root() { return platform::MessagePortSender{}; }

// Polls every 5 ms of real time for up to 20 s.
bool WaitReal(const std::function<bool()>& i_done) {
  // The deadline is in real time, so a scaled daemon clock doesn't shorten or stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!i_done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sends one command as root; the reply (or null) is the caller's.
CFRef<CFDataRef> Send(SInt32 i_messageId, const std::string& i_request, bool i_hasData = true) {
  platform::MessagePortSender root = Root();
  // The request is kept alive by this CFRef for the whole dispatch. With i_hasData false, null is
  // passed in its place.
  CFRef<CFDataRef> request = Bytes(i_request);
  return CFRef<CFDataRef>(DispatchClientCommand(i_messageId, i_hasData ? request.get() : nullptr, &root));
}

class ClientCommands : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // Resets the format status and maintenance mount state that all the handlers share, so one
    // test's state never carries into the next. Any status a test reads comes only from what that
    // test does after this.
    g_diskFormatStatus = k_formatStatusFailed;
    g_discMaintenanceMountInProgress = false;
    g_discMaintenanceMountChangerGUID = 0;
    g_discMaintenanceMountStorageElem = 0;
  }
  void TearDown() override {
    // Each fake is removed from the list before it is disposed, so the list never holds a record
    // that has been freed.
    for (ChangerData* changerDataP : m_fakes) {
      (void)RemoveChangerDataFromList(changerDataP);
      DisposeChangerData(changerDataP);
    }
    DriverFixture::TearDown();
  }
  // A listed record with no driver behind it.
  ChangerData* AddFake(UInt64 i_guid, EChangerState i_state) {
    // Holds only a GUID and a state, with no driver. This is enough for the GUID list, which reads
    // just these two fields.
    auto* changerDataP = new ChangerData{};
    changerDataP->m_changerGUID = i_guid;
    changerDataP->m_changerState = i_state;
    EXPECT_TRUE(AddChangerDataToList(changerDataP));
    m_fakes.push_back(changerDataP);
    return changerDataP;
  }
  // The changer with its name and type, as its thread has them once idle.
  ChangerData* AddNamedChanger(UInt64 i_guid, const std::map<int, simhost::DiscSpec>& i_discs) {
    // A driver-backed changer with 4 storage elements. Its name, type and idle state are set here
    // directly instead of waiting for its thread.
    ChangerData* changerDataP = AddChanger(i_guid, 4, i_discs);
    EXPECT_NE(changerDataP, nullptr);
    EXPECT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerNameP, "Archive"));
    EXPECT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerTypeP, "Brennix E40"));
    changerDataP->m_changerState = changerStateIdle;
    return changerDataP;
  }
  std::vector<ChangerData*> m_fakes;
};

TEST_F(ClientCommands, RequestReadsNeverGoPastTheRequest) {
  // Seven bytes with a NUL after "ab". From offset 3, "cdef" runs to the end with no terminator.
  const std::string request("ab\0cdef", 7);
  struct Case {
    const char* what;
    std::string data;
    bool hasData;
    size_t offset;
    size_t maxLen;
    bool succeeds;
    std::string text;
    std::vector<std::string> log;
  } cases[] = {
      {"first string", request, true, 0, 16, true, "ab", {}},
      {"string cut to the buffer", "abcdef", true, 0, 4, true, "abc", {}},
      {"unterminated string ends with the data", request, true, 3, 16, true, "cdef", {}},
      {"offset at the end reads nothing", request, true, 7, 16, true, "", {}},
      {"offset far past the end reads nothing", request, true, 0xFFFFFFFF, 16, true, "", {}},
      {"no bytes at all", "", true, 0, 16, false, "", {"GetStringFromCFData: unable to get CFData byte pointer.\n"}},
      {"no data at all", "", false, 0, 16, false, "", {"GetStringFromCFData: unable to get CFData byte pointer.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFRef<CFDataRef> data = Bytes(c.data);
    char text[32];
    // Filling the buffer with 'Z' makes a missing terminator or a stray write show up in the
    // compared string.
    memset(text, 'Z', sizeof text);
    platform::log::Capture capture;
    EXPECT_EQ(GetStringFromCFData(c.hasData ? data.get() : nullptr, c.offset, c.maxLen, text), c.succeeds);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(capture.Lines(), c.log);
  }

  // Ranges whose end would wrap around are outside the data too.
  CFRef<CFDataRef> data = Bytes(request);
  UInt64 value = 0;
  // An 8-byte read from a 7-byte request fails at offsets 0, 1 and 7. At SIZE_MAX - 3, the end of
  // the read wraps around, and that read is rejected the same way.
  for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, SIZE_MAX - 3}) {
    platform::log::Capture capture;
    EXPECT_FALSE(GetUInt64FromCFData(data.get(), offset, &value)) << offset;
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"GetDataFromCFData: CFData length is insufficient.\n"});
  }
  CFRef<CFDataRef> eight = Bytes(Raw(k_guidA));
  // Exactly 8 bytes at offset 0 is enough, and the GUID comes back unchanged.
  ASSERT_TRUE(GetUInt64FromCFData(eight.get(), 0, &value));
  EXPECT_EQ(value, k_guidA);
}

TEST_F(ClientCommands, ChangerDataReplyIsLaidOutByteForByte) {
  ChangerData* changerDataP = AddNamedChanger(k_guidA, {{0, Disc("DVD-ROM", {"Photos"})}, {2, Disc("DVD-R", {"B"})}});
  ASSERT_NE(changerDataP, nullptr);
  // This flag must come back in the reply header.
  changerDataP->m_dontAutoMountFileSystem = 1;

  // The reply built here from what the record and the store hold.
  auto expected = [&](const std::string& i_deviceId, const std::string& i_type, const std::string& i_name,
                      const std::string& i_mountPath, UInt32 i_mountState) {
    std::string dir = "/Library/Changers/00A0B1C2D3E4F501";
    std::string strings[7] = {i_deviceId, i_type, i_name, i_mountPath, dir, dir + "/Discs", dir + "/Root"};
    ChangerClientChangerData head{};
    head.m_changerGUID = k_guidA;
    head.m_mountState = i_mountState;
    head.m_numDataTransferElems = 1;
    head.m_numStorageElems = 4;
    head.m_numEmptyStorageElems = 2;
    UInt32* offsets[7] = {&head.m_deviceIdOffset,       &head.m_changerTypeOffset,        &head.m_changerNameOffset,
                          &head.m_changerMountPathOffset, &head.m_changerDirPathOffset, &head.m_changerMediaDirPathOffset,
                          &head.m_changerDevicesDirPathOffset};
    std::string tail;
    for (size_t i = 0; i < 7; ++i) {
      *offsets[i] = static_cast<UInt32>(64 + tail.size());
      tail += strings[i] + '\0';
    }
    head.m_dontAutoMountFileSystem = 1;
    return Raw(head) + tail;
  };

  // The request holds only the GUID.
  CFRef<CFDataRef> reply = Send(k_getChangerDataCmd, Raw(k_guidA));
  ASSERT_TRUE(reply);
  std::string bytes = Text(reply.get());
  EXPECT_EQ(bytes, expected("", "Brennix E40", "Archive", "", 0));
  // 64 + the strings + their 7 NULs; the empty device id and mount path are NULs of their own.
  EXPECT_EQ(bytes.size(), 64 + strlen("Brennix E40") + strlen("Archive") + 3 * strlen("/Library/Changers/00A0B1C2D3E4F501") +
                              strlen("/Discs") + strlen("/Root") + 7);
  ChangerClientChangerData head{};
  memcpy(&head, bytes.data(), sizeof head);
  EXPECT_EQ(head.m_deviceIdOffset, 64u);
  EXPECT_EQ(bytes[head.m_deviceIdOffset], '\0');
  EXPECT_EQ(bytes[head.m_changerMountPathOffset], '\0');

  // A pending name is shown; values past their limits are cut; a mounted volume is state 1.
  ASSERT_TRUE(RenameChanger(k_guidA, "Renamed"));
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_deviceIdP, "disk12345678901234567"));
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerTypeP, std::string(300, 't').c_str()));
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerMountPathP, "/Volumes/Archive"));
  // Bytes after the GUID are ignored.
  reply = Send(k_getChangerDataCmd, Raw(k_guidA) + "ignored");
  EXPECT_EQ(Text(reply.get()), expected("disk12345678901", std::string(254, 't'), "Renamed", "/Volumes/Archive", 1));
}

TEST_F(ClientCommands, GUIDListHoldsIdleChangersInRegistryOrderAndAtMost128) {
  // A command without data is handled too. With no changer at all, the list is empty.
  EXPECT_EQ(Text(Send(k_getGUIDListCmd, "", false).get()), "");
  CFRef<CFDataRef> empty = Send(k_getGUIDListCmd, "", false);
  ASSERT_TRUE(empty) << "no idle changer is an empty reply, not none";
  EXPECT_EQ(CFDataGetLength(empty.get()), 0);

  // A changer still looking for services is not idle, so it is left out.
  AddFake(0x5000, changerStateLookingForServices);
  std::string expected;
  // GUIDs 1 to 130 are added in order. The list is newest first and capped at 128, so it holds 130
  // down to 3, and 1 and 2 are dropped.
  for (UInt64 guid = 1; guid <= 130; ++guid) AddFake(guid, changerStateIdle);
  // The registry lists the newest first.
  for (UInt64 guid = 130; guid > 2; --guid) expected += Raw(guid);
  // Whatever data the request carries is ignored.
  EXPECT_EQ(Text(Send(k_getGUIDListCmd, "anything").get()), expected);
}

TEST_F(ClientCommands, RepliesAndRefusalsThatNeedNoChanger) {
  // Maintenance of element 3 of the other changer while none is waited for, so the log compares it
  // with GUID 0 and element 0.
  ChangerClientDiscMaintenanceData other{k_guidB, 3, 0};
  // In the mount requests, the two offsets point into the appended strings: 28 at the device name,
  // and 28 + 6 = 34 past "disk9\0" at the mount point. 28 then 29 gives an empty device name
  // before "/Volumes/X". Cases that expect no reply check that the pointer is null, as well as its
  // text.
  struct Case {
    const char* what;
    SInt32 id;
    std::string request;
    bool hasReply;
    std::string reply;
    std::vector<std::string> log;
  } cases[] = {
      {"version", k_getVersionCmd, "", true, Raw(UInt32{262}), {}},
      {"format status before any format", k_formatDiscDoneCmd, "x", true, Raw(UInt32{2}), {}},
      {"no load runs", k_loadDiscsAsyncDoneCmd, "", true, Raw(UInt32{1}), {}},
      {"an id outside the table", discwarden::FourCharCode("zzzz"), "abc", false, "", {}},
      {"a volume mount of a short request", k_fsUtilMountCmd, "abc", false, "",
       {"GetDataFromCFData: CFData length is insufficient.\n",
        "HandleFSUtilMountCmd: unable to get fs util changer mount data from message data.\n",
        "ClientEventNotification: unable to handle file system mount command.\n"}},
      {"a volume mount without a device", k_fsUtilMountCmd, Raw(ChangerClientFSUtilMountData{28, 29, 0, 0, 0, 0, 0}) + std::string("\0/Volumes/X\0", 12), false, "",
       {"HandleFSUtilMountCmd: deviceId string is empty!\n",
        "ClientEventNotification: unable to handle file system mount command.\n"}},
      {"a volume mount without a mount point", k_fsUtilMountCmd, Raw(ChangerClientFSUtilMountData{28, 34, 0, 0, 0, 0, 0}) + std::string("disk9\0\0", 7), false, "",
       {"HandleFSUtilMountCmd: mount point string is empty!\n",
        "ClientEventNotification: unable to handle file system mount command.\n"}},
      {"a volume mount of a device no changer has", k_fsUtilMountCmd, Raw(ChangerClientFSUtilMountData{28, 34, 0, 0, 0, 0, 0}) + std::string("disk9\0/Volumes/X\0", 17), false, "",
       {"HandleFSUtilMountCmd: unable to find changer data for BSD name disk9.\n",
        "ClientEventNotification: unable to handle file system mount command.\n"}},
      {"a changer volume of no changer", k_mountChangerCmd, Raw(k_guidB), false, "",
       {"HandleMountChangerCommand: unable to get changer data for GUID 00A0B1C2D3E4F502.\n",
        "ClientEventNotification: unable to handle mount changer command.\n"}},
      {"a desktop mount of a name that is no device file name", k_mountDiscOnDesktopCmd, "Photos", false, "",
       {"GetDeviceInfoFromName: Photos does not appear to be a valid device file name string.\n",
        "ClientEventNotification: unable to handle the mount disc on desktop command.\n"}},
      {"a format with an empty name", k_formatDiscWithNameCmd, Raw(ChangerClientFormatDiscWithNameData{k_guidB, 1, 0, 1, 24}) + std::string(1, '\0'), false, "",
       {"HandleFormatDiscWithNameCommand: empty name specified.\n",
        "ClientEventNotification: unable to handle the format disc with name command.\n"}},
      {"maintenance of another disc", k_discMaintenanceDoneCmd, Raw(other), false, "",
       {"HandleDiscMaintenanceDoneCommand: disk maintenance changer GUID (0 != A0B1C2D3E4F502) or storage element (0 != 3) do not match.\n",
        "ClientEventNotification: unable to handle the disc maintenance done command.\n"}},
      {"changer data of a short request", k_getChangerDataCmd, "1234567", false, "",
       {"GetDataFromCFData: CFData length is insufficient.\n",
        "HandleGetChangerDataCommand: unable to get changer GUID from message data.\n",
        "ClientEventNotification: unable to handle get changer data command.\n"}},
      {"changer data of no changer", k_getChangerDataCmd, Raw(k_guidB), false, "",
       {"HandleGetChangerDataCommand: unable to get changer data for GUID 00A0B1C2D3E4F502.\n",
        "ClientEventNotification: unable to handle get changer data command.\n"}},
      {"a load of a changer nobody names", k_loadOneDiscCmd, "/Volumes/Nothing", false, "",
       {"HandleLoadOneDiscCommand: unable to get the changer data for the indicated path/device ID/GUID.\n",
        "ClientEventNotification: unable to handle load one disc command.\n"}},
      {"the end of a load of a changer nobody names", k_endLoadDiscsCmd, "/Volumes/Nothing", false, "",
       {"HandleEndLoadDiscsCommand: unable to get the changer data for the indicated path/device ID/GUID.\n",
        "ClientEventNotification: unable to handle the end load discs command.\n"}},
      {"an unload of a name that is no device file name", k_unloadDiscCmd, "Photos", false, "",
       {"GetDeviceInfoFromName: Photos does not appear to be a valid device file name string.\n",
        "HandleUnloadDiscCommand: unable to get device info from device file name.\n",
        "ClientEventNotification: unable to handle the unload disc command.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::log::Capture capture;
    CFRef<CFDataRef> reply = Send(c.id, c.request);
    // Tells a null reply from an empty one, which Text alone cannot do.
    EXPECT_EQ(static_cast<bool>(reply), c.hasReply);
    EXPECT_EQ(Text(reply.get()), c.reply);
    EXPECT_EQ(capture.Lines(), c.log);
  }
}

// One format and one maintenance mount at a time: a second request is refused, and the refusal
// is what a polling client then reads.
TEST_F(ClientCommands, ASecondFormatOrMaintenanceMountIsRefusedAndReported) {
  // A format is marked running, so the first format request is refused.
  g_diskFormatStatus = k_formatStatusRunning;
  platform::log::Capture capture;
  EXPECT_FALSE(Send(k_formatDiscCmd, Raw(ChangerClientFormatDiscData{k_guidA, 1, 0})));
  EXPECT_FALSE(Send(k_formatDiscWithNameCmd, Raw(ChangerClientFormatDiscWithNameData{k_guidA, 1, 0, 0, 24}) + "Backup"));
  // After the refusals, the status reads 2, as it does with no format under way.
  EXPECT_EQ(Text(Send(k_formatDiscDoneCmd, "").get()), Raw(UInt32{2}));
  g_discMaintenanceMountChangerGUID = k_guidA;
  g_discMaintenanceMountStorageElem = 1;
  // A maintenance mount of element 1 of changer A is waited for, so a second maintenance request
  // is refused.
  g_discMaintenanceMountInProgress = true;
  EXPECT_FALSE(Send(k_discMaintenanceCmd, Raw(ChangerClientDiscMaintenanceData{k_guidA, 1, 0})));
  // A done query whose GUID and element match the awaited mount replies 1.
  EXPECT_EQ(Text(Send(k_discMaintenanceDoneCmd, Raw(ChangerClientDiscMaintenanceData{k_guidA, 1, 0})).get()),
            Raw(UInt32{1}));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "HandleFormatDiscCommand: disk format is already in progress.\n",
                "ClientEventNotification: unable to handle the format disc command.\n",
                // The refusal set the status to failed, so the next request starts (with no changer).
                "MountAndFormatMedia: could not get changerData for changer 0x00A0B1C2D3E4F501.\n",
                "HandleFormatDiscWithNameCommand: unable to mount and format media.\n",
                "ClientEventNotification: unable to handle the format disc with name command.\n",
                "HandleDiscMaintenanceCommand: disc maintenance mount is already in progress.\n",
                "ClientEventNotification: unable to handle disc maintenance command.\n",
            }));
}

TEST_F(ClientCommands, OnlyRootAndGroupAdminMayChangeStoredStateOrMedia) {
  // No polkit to ask: the rule of root and group admin stands alone (a bus of its own is in
  // ClientCommandsProcessTest).
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_root + "/no-bus").c_str(), 1);
  // uid 1 is a system account on every host; its name is a member of admin here.
  struct passwd* accountP = getpwuid(1);
  ASSERT_NE(accountP, nullptr);
  WriteFile(m_root + "/etc/group", std::string("wheel:*:0:root\nadmin:*:80:root,") + accountP->pw_name + "\n");
  ChangerData* changerDataP = AddNamedChanger(k_guidA, {});
  ASSERT_NE(changerDataP, nullptr);

  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool isAllowed;
  } cases[] = {
      {"root", 0, 0, {}, true},
      {"a user of group staff", 501, 20, {20, 12}, false},
      {"a user whose primary group is admin", 501, 80, {}, true},
      {"a user with admin among its groups", 501, 20, {20, 80}, true},
      {"a user named in the admin group", 1, 1, {}, true},
  };
  // Sets both options to 1 on changer A. Only an allowed sender changes them.
  ChangerClientSetChangerOptsData opts{k_guidA, 1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::MessagePortSender sender;
    sender.pid = 4321;
    sender.uid = c.uid;
    sender.gid = c.gid;
    sender.groups = c.groups;
    EXPECT_EQ(SenderIsAdministrator(sender), c.isAllowed);
    // Both options are cleared before each case, so any change seen comes from this case's send.
    changerDataP->m_dontAutoMountFileSystem = 0;
    changerDataP->m_doPassiveMediaProbes = 0;
    platform::log::Capture capture;
    CFRef<CFDataRef> request = Bytes(Raw(opts));
    CFRef<CFDataRef> reply(DispatchClientCommand(k_setChangerOptsCmd, request.get(), &sender));
    EXPECT_EQ(changerDataP->m_dontAutoMountFileSystem != 0, c.isAllowed);
    EXPECT_EQ(changerDataP->m_doPassiveMediaProbes != 0, c.isAllowed);
    // An allowed command gives no reply and logs nothing. A refused one gives the not-permitted
    // reply and one line that names the command, the uid and the pid.
    if (c.isAllowed) {
      EXPECT_FALSE(reply);
      EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Text(reply.get()), Raw(k_commandNotPermittedReply));
      EXPECT_EQ(capture.Lines(),
                std::vector<std::string>{"ClientEventNotification: the stco command of user 501 (pid 4321) is not "
                                         "permitted: only root and group admin may send it without polkit (no "
                                         "system bus).\n"});
    }
  }

  // A refused format leaves the last format's status alone, and so does a refused maintenance
  // mount the one being waited for.
  platform::MessagePortSender user;
  // A user in group staff with no supplementary groups, so it is not an administrator.
  user.uid = 501;
  user.gid = 20;
  // Busy states are set so that a refused command which wrongly cleared them would show.
  g_diskFormatStatus = k_formatStatusRunning;
  g_discMaintenanceMountInProgress = true;
  ChangerClientFormatDiscData format{k_guidA, 1, 0};
  ChangerClientDiscMaintenanceData maintenance{k_guidA, 1, 0};
  // A format, a maintenance mount, a rename and a volume mount on /etc are each refused for this
  // user.
  for (auto [id, request] : {std::pair<SInt32, std::string>{k_formatDiscCmd, Raw(format)},
                             {k_discMaintenanceCmd, Raw(maintenance)},
                             {k_renameChangerCmd, Raw(ChangerClientRenameChangerData{k_guidA, 16, 0}) + "Mine"},
                             {k_fsUtilMountCmd, Raw(ChangerClientFSUtilMountData{28, 34, 0, 0, 0, 0, 0}) +
                                                    std::string("disk9\0/etc\0", 11)}}) {
    CFRef<CFDataRef> data = Bytes(request);
    CFRef<CFDataRef> reply(DispatchClientCommand(id, data.get(), &user));
    EXPECT_EQ(Text(reply.get()), Raw(k_commandNotPermittedReply));
  }
  EXPECT_EQ(g_diskFormatStatus, k_formatStatusRunning);
  EXPECT_TRUE(g_discMaintenanceMountInProgress);
  // No pending name was stored by the refused rename.
  EXPECT_EQ(changerDataP->m_newChangerNameP.load(), nullptr);
  // Without a sender (a socket that could not tell) nobody is root.
  CFRef<CFDataRef> data = Bytes(Raw(opts));
  EXPECT_EQ(Text(CFRef<CFDataRef>(DispatchClientCommand(k_setChangerOptsCmd, data.get(), nullptr)).get()),
            Raw(k_commandNotPermittedReply));
}

TEST_F(ClientCommands, IdentifyForgetsUnmountedDiscsOfTheFirstChangerOnly) {
  ChangerData* changerAP = AddNamedChanger(k_guidA, {{0, Disc("DVD-ROM", {"A0"})}, {1, Disc("DVD-ROM", {"A1"})}});
  ChangerData* changerBP = AddNamedChanger(k_guidB, {{0, Disc("DVD-ROM", {"B0"})}});
  ASSERT_TRUE(changerAP != nullptr && changerBP != nullptr);
  // Each changer's media info is built before any disc's info is saved.
  ASSERT_TRUE(BuildMediaInfoArray(changerAP) && BuildMediaInfoArray(changerBP));
  MountPtr discA0 = MakeDisc(changerAP, 0, {{"disk3s1", "A0", true}});
  MountPtr discA1 = MakeDisc(changerAP, 1, {{"disk4s1", "A1", true}});
  MountPtr discB0 = MakeDisc(changerBP, 0, {{"disk5s1", "B0", true}});
  for (MountData* discP : {discA0.get(), discA1.get(), discB0.get()}) {
    // The log is captured only to show the reason if a save fails.
    platform::log::Capture saved;
    ASSERT_TRUE(SaveMediaInfoForMount(discP)) << testing::PrintToString(saved.Lines());
  }
  {
    // The write lock on the list lock is held only for this block, and the block ends before the
    // command is sent.
    ScopedRWLock lock(g_listRWLock, "test", "%s: unlock (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: lock (err = %d).\n"));
    // release() hands the disc to the mounted list, so this MountPtr no longer frees it.
    ASSERT_TRUE(AddMountDataToList(&g_mountedMediaListP, discA1.release()));  // the list owns it now
  }
  // Three identify records and trailing bytes shorter than a record. Only the records of the first
  // record's changer are acted on, and the rest are refused with one log line.
  std::string request = Raw(ChangerClientIdentifyDiscData{k_guidA, 0, 0}) + Raw(ChangerClientIdentifyDiscData{k_guidA, 1, 0}) +
                        Raw(ChangerClientIdentifyDiscData{k_guidB, 0, 0}) + "partial";
  platform::log::Capture capture;
  CFRef<CFDataRef> reply = Send(k_identifyDiscCmd, request);
  EXPECT_FALSE(reply);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"HandleIdentifyDiscCommand: I'm sorry, but we can only do disc "
                                                      "identifies for one changer at a time!\n"});
  // Disc A0 is unmounted, so its saved info is forgotten. Disc A1 keeps its info because it is on
  // the mounted list, and changer B is untouched.
  EXPECT_FALSE(std::filesystem::exists(ChangerDir(m_root, k_guidA) + "/Discs/00000.plist"));
  EXPECT_TRUE(std::filesystem::exists(ChangerDir(m_root, k_guidA) + "/Discs/00001.plist")) << "its disc is mounted";
  EXPECT_TRUE(std::filesystem::exists(ChangerDir(m_root, k_guidB) + "/Discs/00000.plist"));
  // Only changer A is flagged for a forced active probe and a check for changed storage elements.
  EXPECT_TRUE(changerAP->m_shouldForceActiveProbe && changerAP->m_shouldCheckForChangedStorageElems);
  EXPECT_FALSE(changerBP->m_shouldForceActiveProbe || changerBP->m_shouldCheckForChangedStorageElems);

  capture.Clear();
  EXPECT_FALSE(Send(k_identifyDiscCmd, ""));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{}) << "an empty request does nothing";
}

TEST_F(ClientCommands, ProbeAnswersTheCurrentNameAndGivesUpAfterThirtySeconds) {
  ChangerData* changerDataP = AddNamedChanger(k_guidA, {});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_deviceIdP, "disk7"));
  ASSERT_TRUE(RenameChanger(k_guidA, "Pending"));
  // The reply is the current name with its NUL, not the pending name. The bytes after the
  // request's NUL are ignored.
  EXPECT_EQ(Text(Send(k_fsUtilProbeCmd, std::string("disk7\0junk", 10)).get()), std::string("Archive\0", 8));

  // At a clock rate of 200, the probe's 30-second wait takes about 0.15 real seconds. The
  // fixture's rate is put back right after the call, before any expectation can fail.
  platform::clock::UseScaled(200);
  double start = platform::clock::Now();
  platform::log::Capture capture;
  CFRef<CFDataRef> reply = Send(k_fsUtilProbeCmd, "disk99");
  double waited = platform::clock::Now() - start;
  platform::clock::UseScaled(ClockRate());
  EXPECT_FALSE(reply);
  // The wait, measured in scaled seconds, must fall between 29 and 33.
  EXPECT_GE(waited, 29.0);
  EXPECT_LT(waited, 33.0);
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"HandleFSUtilProbeCmd: timeout while waiting for device disk99.\n"});
}

TEST_F(ClientCommands, BulkListWithoutItsClosingStringIsWalkedToItsEnd) {
  ChangerData* changerDataP = AddNamedChanger(k_guidA, {{2, Disc("DVD-ROM", {"Photos"})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string first = discwarden::test::DeviceFileName("Photos", k_guidA, 2, 0);
  std::string second = discwarden::test::DeviceFileName("Gone", k_guidB, 1, 0);
  // The first name is the disc in element 2 of changer A. The second names changer B, which has no
  // record, so the walk fails there.
  std::string list = first + '\0' + second;  // no NUL after the last name, no closing string
  platform::log::Capture capture;
  // The walk goes on to the end of the data without a terminator. Failing on the second name logs
  // two lines and returns false.
  EXPECT_FALSE(UnloadBulkList(reinterpret_cast<const UInt8*>(list.data()), list.size()));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"UnmountAndUnloadMedia: could not get changerData for changer 0x00A0B1C2D3E4F502.\n",
                                      "UnloadBulkList: unable to UnmountAndUnloadMedia.\n"}));
  // The first disc was handed out before the walk reached the second name.
  EXPECT_TRUE(WaitReal([&] {
    // The driver's entry for element 2 shows no disc in storage once the first unload has been
    // done.
    CFRef<CFDictionaryRef> entry = DriverEntry(changerDataP, 2);
    return entry && CFDictionaryGetValue(entry.get(), CFSTR("Media In Storage Element")) == kCFBooleanFalse;
  }));

  capture.Clear();
  // A list that starts with NUL is empty, so the name after it is never read. The walk returns
  // true and logs nothing.
  std::string closed = std::string(1, '\0') + second;
  EXPECT_TRUE(UnloadBulkList(reinterpret_cast<const UInt8*>(closed.data()), closed.size()));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{}) << "the empty list ends at its first byte";
}

TEST_F(ClientCommands, NoLoadIsReportedDoneWhileAnotherStillRuns) {
  ASSERT_NE(AddNamedChanger(k_guidA, {}), nullptr);
  ASSERT_NE(AddNamedChanger(k_guidB, {}), nullptr);
  // Done reads 1 only while no asynchronous load runs on any changer.
  auto loadsDone = [] { return Text(Send(k_loadDiscsAsyncDoneCmd, "").get()) == Raw(UInt32{1}); };
  // Both asynchronous loads give no reply.
  EXPECT_FALSE(Send(k_loadOneDiscAsyncCmd, Raw(k_guidA)));
  EXPECT_FALSE(Send(k_bulkLoadDiscsAsyncCmd, Raw(k_guidB)));
  EXPECT_FALSE(loadsDone());
  // Each load waits in the driver until it is ended there.
  std::string error;
  ASSERT_TRUE(WaitReal([&] { return Driver(k_guidA).EndLoad(error); })) << error;
  // After changer A's load ends, one load is still counted as running.
  ASSERT_TRUE(WaitReal([&] { return g_loadDiscsInProgress == 1; }));
  EXPECT_FALSE(loadsDone()) << "the bulk load still runs";
  ASSERT_TRUE(WaitReal([&] { return Driver(k_guidB).EndLoad(error); })) << error;
  // Once changer B's load ends too, done reads 1 within 20 real seconds.
  EXPECT_TRUE(WaitReal(loadsDone));
}

}  // namespace
