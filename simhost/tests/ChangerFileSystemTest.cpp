/*
 * Tests ChangerFileSystem against a TestServer whose answers each test sets, by default routing
 * every message to Daemon together with a shared poll counter. The fixture plants the source under
 * the host root, adds a .DS_Store, a symlink and a FIFO that must not be taken for entries, and
 * sets the poll interval to zero. Tests mount a volume from a hand-built record, then drive
 * Update, MountCommand, OpenEntry and the other routines, and check return codes, the lines the
 * server logged and the captured log. Timing tests run the operation on a thread of its own and
 * move the manual clock with platform::clock::Advance, so waits of 30 or 420 seconds end within
 * real milliseconds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ChangerFileSystem.h"
#include "HostFixture.h"
#include "Kernel.h"
#include "TCFSTestServer.h"
#include "platform/Log.h"
#include "platform/Mach.h"

namespace simhost::test {
namespace {

using platform::tcfs::MountRecord;

// Polls `done` for up to ten seconds of real time (state another thread reaches).
bool Eventually(const std::function<bool()>& done) {
  // 1000 sleeps of 10 ms bound the wait to about ten seconds of real time; the final call checks
  // once more, so a condition reached during the last sleep still counts.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A name in the form the source's device files use; SetUp makes it a symlink, so it must never be
// listed, answered or opened as an entry.
const std::string kDiscC = std::string("Disc C\x01") + "0123456789ABCDEF00030000";

class ChangerFileSystemTest : public HostFixture {
 protected:
  // The source and mount point are planted under the root before the server is made, and the
  // answer lambda is installed only once the file system exists.
  void SetUp() override {
    HostFixture::SetUp();
    PlantSource(m_root);
    std::filesystem::create_directories(m_root + kMountPoint);
    // An empty .DS_Store in the source; the listing and attribute tests show it is never taken for
    // an entry.
    std::ofstream(m_root + kSource + "/.DS_Store");
    // Planted in the group-writable store: neither is an entry, and neither is opened.
    std::filesystem::create_symlink("/etc/passwd", m_root + kSource + "/" + kDiscC);
    ::mkfifo((m_root + kSource + "/Disc D\x01" "0123456789ABCDEF00050000").c_str(), 0600);
    m_server = std::make_unique<TestServer>();
    m_fs = std::make_unique<ChangerFileSystem>(*m_host);
    ChangerFileSystemTiming timing;
    // A zero poll interval lets an open's status polls follow one another without the clock
    // moving; tests that need real polling install their own timing.
    timing.pollInterval = 0;
    m_fs->SetTiming(timing);
    // Daemon answers by message id and counts the polls it sees in m_polls, which tests reset
    // before repeating an open and check afterwards.
    m_server->SetAnswer([this](mach_msg_id_t id, const std::vector<uint8_t>& rq, std::vector<uint8_t>& rp) {
      return Daemon(id, rq, rp, m_polls);
    });
  }
  void TearDown() override {
    // The file system is destroyed before the server, so its teardown happens while the port it
    // may still send to exists.
    m_fs.reset();
    m_server.reset();
    HostFixture::TearDown();
  }
  // Builds a mount record naming this server's endpoint; Read gives the decoded MountRecord and
  // bytes the raw record that MountCommand takes.
  HandRecord Initial() { return InitialRecord(m_server->Endpoint()); }
  void MountVolume() { ASSERT_EQ(m_fs->Mount(Initial().Read(), kMountPoint), 0); }
  // kMntUpdate marks the record as an update of the mounted volume, not as a new mount.
  int Update(const HandRecord& r) { return m_fs->Update(kMountPoint, r.Read(), kMntUpdate); }
  // Runs `op` on a thread of its own; once `ready` holds, moves the clock on until `op` ends (at
  // most ~10 000 s).
  int WithClockRunning(std::function<int()> op, std::function<bool()> ready) {
    // launch::async gives op a thread of its own, so this thread can move the clock while op waits
    // on it.
    auto result = std::async(std::launch::async, std::move(op));
    // Each pass waits 2 ms of real time for op; the clock moves, 5 s at a time, only on passes
    // where ready() holds, so op can first reach its wait.
    for (int i = 0; i < 20000 && result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i)
      if (ready()) platform::clock::Advance(5);
    return result.get();
  }

  std::unique_ptr<TestServer> m_server;  // made once the root is in place: its port lives there
  // Shared with the answer lambda through this; the lambda captures the fixture, so the count
  // survives SetAnswer calls.
  int m_polls = 0;
  std::unique_ptr<ChangerFileSystem> m_fs;
};

// Hand-built records put a command word at offset 0 followed by fields at fixed offsets; the steps
// use 2 for a secondary mount, 3 detach, 4 data, 5 rename and 6 dispose.
TEST_F(ChangerFileSystemTest, CommandRecordsBuiltByHandAreAcceptedAndAnswered) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  auto v = m_fs->Volume(kMountPoint);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->guid, kGUID);
  EXPECT_EQ(v->serverEndpoint, m_server->Endpoint());
  EXPECT_EQ(v->totalSpace, 908385583000ull);
  EXPECT_EQ(v->name + "|" + v->source + "|" + v->dev + "|" + std::to_string(v->hasIcon),
            "Jukebox|" + kSource + "|/dev/disk2|0");
  // A second mount on a point that already holds a volume gives EBUSY.
  EXPECT_EQ(m_fs->Mount(Initial().Read(), kMountPoint), EBUSY);

  HandRecord data, otherChanger, renameUnknown, renameKnown, badNewName, detach, dispose, secondaryMount, detachUnknown,
      disposeUnknown;
  // The GUID sits at offset 4, two 64-bit values at 16 and 24, and the name at 32; the check after
  // this step shows the value at 24 becoming totalSpace (2).
  data.U32(0, 4).U64(4, kGUID).U64(16, 1).U64(24, 2).Str(32, "Renamed");
  // Names a GUID one above the mounted volume's, so the update matches no changer and gives
  // EINVAL.
  otherChanger.U32(0, 4).U64(4, kGUID + 1).Str(32, "Other");
  // The old name is not in the source, so the rename gives ENOENT even though its new name already
  // exists there as the symlink.
  renameUnknown.U32(0, 5).U64(4, kGUID).Str(12, "Gone\x01" "0123456789ABCDEF00090000").Str(16, kDiscC);
  renameKnown.U32(0, 5).U64(4, kGUID).Str(12, kDiscB).Str(16, "Disc E\x01" "0123456789ABCDEF00040001");
  badNewName.U32(0, 5).U64(4, kGUID).Str(12, kDiscA).Str(16, "no separator");
  detach.U32(0, 3).Str(4, kDiscA);
  dispose.U32(0, 6).Str(4, kDiscA);
  secondaryMount.U32(0, 2).Str(4, "/a").Str(8, "/b");
  // Neither in use nor a device file of the source (a name spelt with "/" where the file has ":").
  detachUnknown.U32(0, 3).Str(4, "A/B\x01" "0123456789ABCDEF00090000");
  disposeUnknown.U32(0, 6).Str(4, "A/B\x01" "0123456789ABCDEF00090000");

  struct Step {
    const char* what;
    std::function<int()> act;
    int expected;
  };
  // Order matters: a hold makes detach, dispose and unmount give EBUSY until the release, a second
  // release gives EINVAL, and once the volume is unmounted the data update finds no volume and
  // gives EINVAL.
  Step steps[] = {
      {"data update", [&] { return Update(data); }, 0},
      {"data update for another changer", [&] { return Update(otherChanger); }, EINVAL},
      {"rename of an unknown entry", [&] { return Update(renameUnknown); }, ENOENT},
      {"rename of an entry of the source", [&] { return Update(renameKnown); }, 0},
      {"rename to a name without its separator", [&] { return Update(badNewName); }, EINVAL},
      {"secondary mount", [&] { return Update(secondaryMount); }, EOPNOTSUPP},
      {"detach of an unknown entry", [&] { return Update(detachUnknown); }, ENOENT},
      {"dispose of an unknown entry", [&] { return Update(disposeUnknown); }, ENOENT},
      {"hold", [&] { return m_fs->Hold(kMountPoint, kDiscA); }, 0},
      {"detach while held", [&] { return Update(detach); }, EBUSY},
      {"dispose while held", [&] { return Update(dispose); }, EBUSY},
      {"unmount while held", [&] { return m_fs->Unmount(kMountPoint, 0); }, EBUSY},
      {"release", [&] { return m_fs->Release(kMountPoint, kDiscA); }, 0},
      {"release again", [&] { return m_fs->Release(kMountPoint, kDiscA); }, EINVAL},
      {"detach", [&] { return Update(detach); }, 0},
      {"dispose", [&] { return Update(dispose); }, 0},
      {"unmount", [&] { return m_fs->Unmount(kMountPoint, 0); }, 0},
      {"update after unmount", [&] { return Update(data); }, EINVAL},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.act(), s.expected) << s.what;
    // The volume is checked right after the data update, before later steps remove it; the server
    // endpoint is unchanged because the data record names none.
    if (std::string(s.what) == "data update") {
      EXPECT_EQ(m_fs->Volume(kMountPoint)->name, "Renamed");
      EXPECT_EQ(m_fs->Volume(kMountPoint)->totalSpace, 2u);
      EXPECT_EQ(m_fs->Volume(kMountPoint)->serverEndpoint, m_server->Endpoint());
    }
  }
  // Every step is answered locally: none of them reached the server.
  EXPECT_TRUE(m_server->Lines().empty());
}

// Each record is refused before any volume exists: a zero at offset 36, the source field, fails
// decoding itself, an empty endpoint gives EINVAL, a source reached through a symlink gives
// ENOENT, and an update record handed to Mount gives EINVAL.
TEST_F(ChangerFileSystemTest, MountsOfAnotherKindOrWithoutASourceAreRefused) {
  HandRecord noSource = Initial();
  noSource.U32(36, 0);
  MountRecord withoutEndpoint = Initial().Read();
  withoutEndpoint.serverEndpoint.clear();
  HandRecord linkedSource = Initial();
  // The link points at the real source, so only its being a link can cause the ENOENT.
  std::filesystem::create_symlink(m_root + kSource, m_root + "/Library/Link");
  linkedSource.Str(36, "/Library/Link");
  MountRecord decoded;
  std::string error;
  EXPECT_FALSE(platform::tcfs::DecodeMountRecord(noSource.bytes, decoded, error));
  EXPECT_EQ(m_fs->Mount(withoutEndpoint, kMountPoint), EINVAL);
  EXPECT_EQ(m_fs->Mount(linkedSource.Read(), kMountPoint), ENOENT);
  HandRecord update;
  update.U32(0, 4).U64(4, kGUID).Str(32, "x");
  EXPECT_EQ(m_fs->Mount(update.Read(), kMountPoint), EINVAL);
  EXPECT_TRUE(m_fs->Volumes().empty());
}

// The kernel's mount(2) hands over the record's bytes and the flags.
TEST_F(ChangerFileSystemTest, MountCommandsTakeTheRecordsBytes) {
  // unterminated is the data record with its final byte dropped; the update refuses it with EINVAL
  // and the volume keeps the name Jukebox.
  HandRecord data, unterminated;
  data.U32(0, 4).U64(4, kGUID).U64(16, 1).U64(24, 2).Str(32, "Renamed");
  unterminated = data;
  unterminated.bytes.pop_back();
  platform::log::Capture log;
  // A record cut to 100 bytes is refused with EINVAL and a log line that gives its length.
  EXPECT_EQ(m_fs->MountCommand(Initial().bytes.substr(0, 100), kMountPoint, 0), EINVAL);
  EXPECT_TRUE(log.Contains("TChangerFS: mount record for /Volumes/Changer refused: record of 100 bytes"));
  EXPECT_EQ(m_fs->MountCommand(Initial().bytes, kMountPoint, 0), 0);
  // The same bytes without kMntUpdate are read as a new mount and refused.
  EXPECT_EQ(m_fs->MountCommand(data.bytes, kMountPoint, 0), EINVAL) << "an update needs MNT_UPDATE";
  EXPECT_EQ(m_fs->MountCommand(unterminated.bytes, kMountPoint, kMntUpdate), EINVAL);
  EXPECT_EQ(m_fs->Volume(kMountPoint)->name, "Jukebox");
  EXPECT_EQ(m_fs->MountCommand(data.bytes, kMountPoint, kMntUpdate), 0);
  EXPECT_EQ(m_fs->Volume(kMountPoint)->name, "Renamed");
}

// The server port a mount(2) names must be the caller's own: naming another's would have the
// kernel send on the caller's behalf to a port the caller cannot reach.
TEST_F(ChangerFileSystemTest, AMountNamingAPortOfAnotherUserIsRefused) {
  const std::string theirs = m_server->Endpoint();
  HandRecord data;
  data.U32(0, 4).U64(4, kGUID).U64(16, 1).U64(24, 2).Str(32, "Renamed");
  // Each endpoint is paired with the uid that gives it, and each gets EPERM and a log line naming
  // the endpoint: the server's own port given by uid 65534, a path under another directory, one
  // containing "..", and a uid directory with no port name after it.
  const struct {
    std::string endpoint;
    uid_t giver;
  } refused[] = {{theirs, 65534}, {"/var/run/ports/Discwarden-1", 0}, {"/var/run/mach/0/../0/x", 0},
                 {"/var/run/mach/65534/", 65534}};
  for (const auto& c : refused) {
    platform::log::Capture log;
    HandRecord record = InitialRecord(c.endpoint);
    EXPECT_EQ(m_fs->MountCommand(record.bytes, kMountPoint, 0, c.giver), EPERM) << c.endpoint;
    EXPECT_TRUE(log.Contains("TChangerFS: mount record for /Volumes/Changer refused: server port \"" + c.endpoint +
                             "\" is not the caller's"))
        << c.endpoint;
  }
  EXPECT_TRUE(m_fs->Volumes().empty());
  // The same kind of record passes when the giver is this process's own effective uid.
  ASSERT_EQ(m_fs->MountCommand(Initial().bytes, kMountPoint, 0, ::geteuid()), 0);
  // An update that names no port takes no right: it is the volume's owner's to send.
  EXPECT_EQ(m_fs->MountCommand(data.bytes, kMountPoint, kMntUpdate, 65534), 0);
  EXPECT_EQ(m_fs->Volume(kMountPoint)->name, "Renamed");
  // Although uid 65534 sent the update, the volume keeps the endpoint it was mounted with.
  EXPECT_EQ(m_fs->Volume(kMountPoint)->serverEndpoint, theirs);
  EXPECT_TRUE(m_server->Lines().empty());
}

// Only kDiscA and kDiscB are listed: the .DS_Store, the symlink and the FIFO in the source are
// left out, and a mount point that holds no volume fails.
TEST_F(ChangerFileSystemTest, ListingShowsTheDeviceFilesAndNeverAsksTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(m_fs->ListEntries(kMountPoint, names, error)) << error;
  EXPECT_EQ(names, (std::vector<std::string>{kDiscA, kDiscB}));
  EXPECT_FALSE(m_fs->ListEntries("/Volumes/Other", names, error));
  EXPECT_TRUE(m_server->Lines().empty());
}

// An open runs four routines in order: 1000 asks for the disc and gets cookie 7, 1001 polls status
// until a poll answers 3 (two polls here), 1002 asks for the mount point, and 1003 reports it
// finished.
TEST_F(ChangerFileSystemTest, EveryRoutineIsExchangedWithTheServer) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  std::string mount;
  OpenTrace trace;
  ASSERT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount, &trace), 0);
  EXPECT_EQ(mount, "/Volumes/Disc A");
  EXPECT_EQ(trace.cookie, 7u);
  EXPECT_EQ(trace.steps, (std::vector<std::string>{
                             "1000 tcfs_requestDiskFromServer: status 1, cookie 7",
                             "1001 tcfs_requestStatusFromServer: status 2",
                             "1001 tcfs_requestStatusFromServer: status 3",
                             "1002 tcfs_requestMountPointFromServer: \"/Volumes/Disc A\"",
                             "1003 tcfs_notifyMountPointFinished: done",
                         }));
  EXPECT_EQ(m_fs->Entry(kMountPoint, kDiscA)->partitionMount, "/Volumes/Disc A");
  // Opened once: the next open needs no request.
  ASSERT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount), 0);

  bool sent = false;
  // ReportUse sends 1004 only when no use was reported within its interval; sent tells whether it
  // did, and after Advance(1) the interval has passed, so two 1004 lines appear below.
  EXPECT_EQ(m_fs->ReportUse(kMountPoint, kDiscA, &sent), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(m_fs->ReportUse(kMountPoint, kDiscA, &sent), 0);
  EXPECT_FALSE(sent) << "a second use within the interval is not reported";
  Advance(1);
  EXPECT_EQ(m_fs->ReportUse(kMountPoint, kDiscA, &sent), 0);
  EXPECT_TRUE(sent);

  const std::string renamed = std::string("Disc E\x01") + "0123456789ABCDEF00040001";
  // The rename moves the device file in the source and tells the server with 1005; renaming the
  // old name again finds nothing, gives ENOENT and sends nothing.
  EXPECT_EQ(m_fs->RenameEntry(kMountPoint, kDiscB, renamed), 0);
  EXPECT_TRUE(std::filesystem::exists(m_root + kSource + "/" + renamed));
  EXPECT_EQ(m_fs->RenameEntry(kMountPoint, kDiscB, renamed), ENOENT);
  std::string path;
  EXPECT_EQ(m_fs->PathForCNID(kMountPoint, 40, path), 0);
  EXPECT_EQ(path, "/Volumes/Changer/" + kDiscA + "/folder");
  uint32_t item = 0, parent = 0;
  EXPECT_EQ(m_fs->LookupCNID(kMountPoint, kDiscA, 16, "abcd", true, item, parent), 0);
  EXPECT_EQ(item, 40u);
  EXPECT_EQ(parent, 16u);
  std::vector<uint8_t> entries = {1, 0, 0, 0, 12, 0, 8, 1, 'a', 0, 0, 0}, back;
  EXPECT_EQ(m_fs->ReadDirCNIDs(kMountPoint, kDiscA, 16, entries, back), 0);
  // The test expects the server's reply to carry the entry bytes back unchanged.
  EXPECT_EQ(back, entries);
  EXPECT_EQ(m_fs->MoveItem(kMountPoint, 16, 40, "old", 17, "new"), 0);
  EXPECT_EQ(m_fs->DeleteItem(kMountPoint, 40), 0);
  bool inDrive = false;
  EXPECT_EQ(m_fs->IsInDrive(kMountPoint, kDiscA, inDrive), 0);
  EXPECT_TRUE(inDrive);

  const std::string guid = std::to_string(kGUID);
  // Each line gives the message id, the request's size in bytes and the fields the server read
  // from it, in the order the calls above were made.
  EXPECT_EQ(m_server->Lines(), (std::vector<std::string>{
                                  "1000 size 304: guid " + guid + " se 3 dev 0 " + kDiscA,
                                  "1001 size 36: cookie 7",
                                  "1001 size 36: cookie 7",
                                  "1002 size 36: cookie 7",
                                  "1003 size 36: cookie 7",
                                  "1004 size 48: guid " + guid + " se 3 dev 0",
                                  "1004 size 48: guid " + guid + " se 3 dev 0",
                                  "1005 size 548: moved 0 " + kDiscB + " -> " + renamed,
                                  "1006 size 44: guid " + guid + " cnid 40",
                                  "1007 size 72: se 3 parent 16 count 5 abcd new 1",
                                  "1008 size 68: parent 16 entries 12",
                                  "1009 size 564: 16/40 old -> 17/new",
                                  "1010 size 44: guid " + guid + " cnid 40",
                                  "1011 size 288: " + kDiscA,
                              }));
  // With the foreign byte order knob off, no request arrives in the other byte order.
  EXPECT_FALSE(m_server->foreignSeen);

  // The daemon gives the partition up: the next open asks again.
  HandRecord detach;
  detach.U32(0, 3).Str(4, kDiscA);
  EXPECT_EQ(Update(detach), 0);
  // After a detach the entry's partition mount is cleared, which is what makes the next open send
  // its requests again.
  EXPECT_EQ(m_fs->Entry(kMountPoint, kDiscA)->partitionMount, "");
}

// Repeats the same open and lookup in native and then foreign byte order and expects the server to
// log identical lines, so every argument is converted.
TEST_F(ChangerFileSystemTest, ForeignByteOrderGivesTheServerTheSameArguments) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  std::string mount, error;
  ASSERT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount), 0);
  uint32_t item, parent;
  ASSERT_EQ(m_fs->LookupCNID(kMountPoint, kDiscA, 16, "abcd", false, item, parent), 0);
  std::vector<std::string> native = m_server->Lines();
  m_server->ClearLines();
  // Resetting the poll count and detaching the entry make the second open send the same requests
  // and get the same answers as the first.
  m_polls = 0;
  HandRecord detach;
  detach.U32(0, 3).Str(4, kDiscA);
  ASSERT_EQ(Update(detach), 0);

  ASSERT_TRUE(m_host->SetHostKnob("tcfs-foreign-byte-order", kCFBooleanTrue, error)) << error;
  ASSERT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount), 0);
  EXPECT_EQ(mount, "/Volumes/Disc A");
  ASSERT_EQ(m_fs->LookupCNID(kMountPoint, kDiscA, 16, "abcd", false, item, parent), 0);
  EXPECT_EQ(parent, 16u);
  EXPECT_TRUE(m_server->foreignSeen);
  EXPECT_EQ(m_server->Lines(), native);
}

TEST_F(ChangerFileSystemTest, BadMessageIdsAreRefusedWithTheBadIdReply) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  // The tcfs-message-id knob makes the request go out under 999 or 1012, outside the ids 1000 to
  // 1011 the server handles; the reply comes back under the sent id plus 100 with MIG_BAD_ID, and
  // Exchange gives EIO.
  for (int id : {999, 1012}) {
    std::string error;
    ASSERT_TRUE(m_host->SetHostKnob("tcfs-message-id", cf::Int32(id).get(), error)) << error;
    platform::log::Capture log;
    platform::tcfs::Request request;
    request.id = platform::tcfs::kRequestStatusFromServer;
    request.cookie = 7;
    platform::tcfs::Reply reply;
    EXPECT_EQ(m_fs->Exchange(kMountPoint, request, reply), EIO) << id;
    EXPECT_EQ(reply.id, id + 100);
    EXPECT_EQ(reply.retCode, MIG_BAD_ID);
    EXPECT_TRUE(log.Contains("TChangerFS: tcfs_requestStatusFromServer (1001) for /Volumes/Changer: refused with -303 "
                             "(MIG: bad request message id)"))
        << id;
  }
}

TEST_F(ChangerFileSystemTest, ArbitraryCookiesReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  std::string error, mount;
  // With the cookie knob at 0 the poll carries cookie 0 instead of 7, as the server's second line
  // shows, and the open fails with EIO leaving mount empty.
  ASSERT_TRUE(m_host->SetHostKnob("tcfs-cookie", cf::Int32(0).get(), error)) << error;
  EXPECT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount), EIO);
  EXPECT_EQ(m_server->Lines().at(1), "1001 size 36: cookie 0");
  EXPECT_EQ(mount, "");
}

TEST_F(ChangerFileSystemTest, ADaemonThatNeverAnswersFailsTheOpenAfterTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  m_server->SetAnswer([this](mach_msg_id_t id, const std::vector<uint8_t>& rq, std::vector<uint8_t>& rp) {
    // Status polls go unanswered while every other message still gets the usual answers.
    return id == 1001 ? false : Daemon(id, rq, rp, m_polls);
  });
  platform::log::Capture log;
  double start = platform::clock::Now();
  std::string mount;
  // The clock moves once the unanswered poll has arrived.
  EXPECT_EQ(WithClockRunning([&] { return m_fs->OpenEntry(kMountPoint, kDiscA, mount); },
                             [&] { return m_server->Lines().size() >= 2; }),
            EIO);
  // The open fails only once the clock has moved at least 30 s, the reply timeout named in the
  // log.
  EXPECT_GE(platform::clock::Now() - start, 30);
  EXPECT_TRUE(log.Contains("TChangerFS: tcfs_requestStatusFromServer (1001) for /Volumes/Changer: no reply within 30 s"));

  // The volume stays usable once the daemon answers again.
  m_server->SetAnswer([this](mach_msg_id_t id, const std::vector<uint8_t>& rq, std::vector<uint8_t>& rp) {
    return Daemon(id, rq, rp, m_polls);
  });
  EXPECT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount), 0);
  EXPECT_EQ(mount, "/Volumes/Disc A");
}

// Whatever waits for the daemon on a volume's behalf (the exchange under way, one queued behind
// it) gives up once the volume is unmounted: a teardown that waits for them never waits for the
// daemon.
TEST_F(ChangerFileSystemTest, AnUnmountEndsTheExchangesOfItsVolumeAtOnce) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  ChangerFileSystemTiming timing;
  // A reply timeout of a million seconds means only the unmount can end these waits.
  timing.replyTimeout = 1e6;
  m_fs->SetTiming(timing);
  m_server->SetAnswer([](mach_msg_id_t, const std::vector<uint8_t>&, std::vector<uint8_t>&) { return false; });
  platform::log::Capture log;
  double start = platform::clock::Now();
  std::string mountA, mountB;
  auto first = std::async(std::launch::async, [&] { return m_fs->OpenEntry(kMountPoint, kDiscA, mountA); });
  ASSERT_TRUE(Eventually([&] { return m_server->Lines().size() >= 1; }));
  auto second = std::async(std::launch::async, [&] {
    bool inDrive = false;
    return m_fs->IsInDrive(kMountPoint, kDiscA, inDrive);
  });
  // Waits until the manual clock is being polled, so the unmount lands while the exchange and the
  // one queued behind it are both waiting.
  ASSERT_TRUE(platform::clock::AwaitManualPolls(4));
  ASSERT_EQ(m_fs->Unmount(kMountPoint, kMntForce), 0);
  // Each looks again within its slice of the clock.
  for (int i = 0; i < 200 && (first.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready ||
                              second.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
       ++i)
    platform::clock::Advance(0.25);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the exchange still waits";
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the queued exchange still waits";
  EXPECT_EQ(first.get(), EIO);
  EXPECT_EQ(second.get(), EIO);
  EXPECT_LT(platform::clock::Now() - start, 5);
  // The log names the routine of the exchange that was under way, 1000.
  EXPECT_TRUE(log.Contains("TChangerFS: tcfs_requestDiskFromServer (1000) for /Volumes/Changer: the volume was unmounted"));
}

// The daemon answers ready just after it has mounted the partitions: a mount ends the wait for
// the next poll at once, and the poll after it comes soon, not a whole interval later.
TEST_F(ChangerFileSystemTest, AMountMadeWhileAnOpenWaitsPollsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  m_fs->SetTiming(ChangerFileSystemTiming{});  // polls once a second
  double start = platform::clock::Now();
  std::string mount;
  auto open = std::async(std::launch::async, [&] { return m_fs->OpenEntry(kMountPoint, kDiscA, mount); });
  struct EndsOpen {  // a failed assertion must not leave the open waiting for the clock
    std::future<int>& open;
    ~EndsOpen() {
      // A std::async future blocks in its destructor until its task ends, so this moves the clock
      // up to 100 times by 5 s to end the open before that happens.
      for (int i = 0; i < 100 && open.valid() && open.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
        platform::clock::Advance(5);
    }
  } endsOpen{open};
  ASSERT_TRUE(Eventually([&] { return m_server->Lines().size() >= 1; }));
  ASSERT_TRUE(platform::clock::AwaitManualPolls(2));
  // Even after the clock has been polled, only the first request has reached the server.
  EXPECT_EQ(m_server->Lines().size(), 1u) << "polled with neither a mount nor time passing";
  // MountsChanged wakes the waiting open, so the next poll is sent with the clock unmoved.
  m_fs->MountsChanged();
  ASSERT_TRUE(Eventually([&] { return m_server->Lines().size() >= 2; })) << "still waits for the clock";
  EXPECT_EQ(platform::clock::Now(), start);
  // The first poll answered "in progress": the next comes a twentieth of a second later.
  ASSERT_TRUE(platform::clock::AwaitManualPolls(2));
  // Exactly a twentieth of a second: the next poll is due now, while the interval of one second
  // has not passed.
  platform::clock::Advance(0.05);
  ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(open.get(), 0);
  EXPECT_EQ(mount, "/Volumes/Disc A");
  // Two polls: the first answered in progress and the one after the 0.05 s step answered ready.
  EXPECT_EQ(m_polls, 2);
}

TEST_F(ChangerFileSystemTest, ADiscThatNeverBecomesReadyFailsAfterTheOpenTimeOut) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  ChangerFileSystemTiming timing;  // polls once a second, gives up after 420 s
  timing.replyTimeout = 1e6;       // the server answers; only the open's own wait may end it
  m_fs->SetTiming(timing);
  m_server->SetAnswer([](mach_msg_id_t id, const std::vector<uint8_t>&, std::vector<uint8_t>& rp) {
    // Gives the disc request cookie 7, and every status poll the status the first poll got in the
    // earlier trace, so the disc never becomes ready and the open keeps polling.
    if (id == 1000) TestServer::Put<uint32_t>(rp, 36, 7);
    if (id == 1000 || id == 1001) TestServer::Put<int32_t>(rp, id == 1000 ? 40 : 36, 2);
    return true;
  });
  platform::log::Capture log;
  double start = platform::clock::Now();
  std::string mount;
  // ready() is always true, so the clock moves from the start until the open gives up.
  EXPECT_EQ(WithClockRunning([&] { return m_fs->OpenEntry(kMountPoint, kDiscA, mount); }, [] { return true; }), EIO);
  EXPECT_GE(platform::clock::Now() - start, 420);
  EXPECT_TRUE(log.Contains("TChangerFS: " + kDiscA + " was not ready within 420 s"));
}

TEST_F(ChangerFileSystemTest, MalformedRepliesFailTheRequest) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  struct Case {
    const char* what;
    TestServer::Answer answer;
    const char* log;
  };
  // A reply shorter than its routine's size, one larger than kMaxReplySize, and a mount point
  // reply whose path count lies outside 1..1024 each fail the open with EIO and a matching log
  // line.
  Case cases[] = {
      {"short disc reply", [](mach_msg_id_t, const std::vector<uint8_t>&, std::vector<uint8_t>& rp) {
         rp.resize(40);
         return true;
       },
       "malformed reply: reply 1100 of 40 bytes, expected 44"},
      {"reply larger than the largest of the protocol",
       [](mach_msg_id_t, const std::vector<uint8_t>&, std::vector<uint8_t>& rp) {
         rp.resize(platform::tcfs::kMaxReplySize + 64);
         return true;
       },
       "receive: message larger than the buffer"},
      {"path count beyond the reply",
       [](mach_msg_id_t id, const std::vector<uint8_t>&, std::vector<uint8_t>& rp) {
         if (id == 1000) {
           TestServer::Put<uint32_t>(rp, 36, 7);
           TestServer::Put<int32_t>(rp, 40, 3);
         }
         if (id == 1002) {
           TestServer::PutPath(rp, "/Volumes/Disc A");
           TestServer::Put<uint32_t>(rp, 40, 5000);
         }
         return true;
       },
       "malformed reply: reply 1102: path count 5000 outside 1..1024"},
  };
  for (const Case& c : cases) {
    m_server->SetAnswer(c.answer);
    platform::log::Capture log;
    std::string mount;
    EXPECT_EQ(m_fs->OpenEntry(kMountPoint, kDiscA, mount), EIO) << c.what;
    bool found = false;
    // Matches a substring, since each log line carries a prefix before the message.
    for (const std::string& line : log.Lines()) found = found || line.find(c.log) != std::string::npos;
    EXPECT_TRUE(found) << c.what;
  }
}

TEST_F(ChangerFileSystemTest, ThePrivateAttributeTellsVolumeEntryAndItemApart) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  auto answer = [](uint32_t kind, const std::string& name) {
    // An answer is the 4-byte length of the whole buffer, a 4-byte kind and the name followed by a
    // NUL; an empty name gives 9 bytes with a length of 9. Both numbers are copied in host byte
    // order.
    std::vector<uint8_t> out(8 + name.size() + 1, 0);
    uint32_t length = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, &kind, 4);
    std::memcpy(out.data() + 8, name.data(), name.size());
    return out;
  };
  struct Case {
    std::string path;
    int result;
    std::vector<uint8_t> answer;
  };
  // Kind 1 for the volume root, with or without a trailing slash, 2 for an entry and 3 for
  // anything below one; the symlink and .DS_Store give ENOENT, and another volume or a path that
  // only shares the mount point's prefix gives EINVAL.
  Case cases[] = {
      {kMountPoint, 0, answer(1, "")},
      {kMountPoint + "/", 0, answer(1, "")},
      {kMountPoint + "/" + kDiscA, 0, answer(2, kDiscA)},
      {kMountPoint + "/" + kDiscA + "/folder/file", 0, answer(3, "")},
      {kMountPoint + "/" + kDiscC, ENOENT, {}},
      {kMountPoint + "/.DS_Store", ENOENT, {}},
      {"/Volumes/Other/file", EINVAL, {}},
      {"/Volumes/ChangerX", EINVAL, {}},
  };
  for (const Case& c : cases) {
    // out starts non-empty, so the checks show it is replaced on success and emptied on failure.
    std::vector<uint8_t> out = {9};
    EXPECT_EQ(m_fs->PrivateAttribute(c.path, out), c.result) << c.path;
    EXPECT_EQ(out, c.answer) << c.path;
    EXPECT_LE(out.size(), 264u);
  }
  EXPECT_TRUE(m_server->Lines().empty());
}

}  // namespace
}  // namespace simhost::test
