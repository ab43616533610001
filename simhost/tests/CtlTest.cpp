// simhostctl's texts and exit statuses against a host on its socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Ctl.h"
#include "HostFixture.h"
#include "Install.h"
#include "TCFSTestServer.h"
#include "platform/Clock.h"

namespace simhost::test {
namespace {

// What one simhostctl run gave back: its exit status and all it wrote to standard output and to
// standard error.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// simhostctl run in this process against the host of the fixture.
class CtlFixture : public ClientFixture {
 protected:
  // Puts "--root" and the fixture's root in front of the arguments, so every command reaches this
  // fixture's host. RunCtl writes into string streams instead of the process's own outputs, and
  // their texts come back with the status.
  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", m_root});
    std::ostringstream out, err;
    int status = RunCtl(args, out, err);
    return {status, out.str(), err.str()};
  }
  // The usage text that follows an argument error. A run with no command writes one error line and
  // then the usage, and everything after the first newline is kept. The status-64 cases below
  // expect their own error line followed by exactly this text.
  std::string Usage() {
    std::ostringstream out, err;
    RunCtl({"--root", m_root}, out, err);
    return err.str().substr(err.str().find('\n') + 1);
  }
};

class CtlTest : public CtlFixture {
 protected:
  // Every CtlTest starts with the small example changer attached. As the listings below show, it
  // has four slots, with 0, 1 and 3 loaded and 2 empty, and two drives.
  void SetUp() override {
    CtlFixture::SetUp();
    ChangerSpec spec = LoadExample("small-changer.plist");
    std::string error;
    ASSERT_TRUE(m_host->AddChanger(std::move(spec), error)) << error;
  }
};

TEST_F(CtlTest, ShowsTheChangerItsSlotsDrivesAndTree) {
  EXPECT_EQ(Ctl({"changers"}).out,
            "GUID              STATE      SLOTS  LOADED  DRIVES  MEDIA OBJECT\n"
            "00A0B1C2D3E4F501  plugged    4      3       2       -\n");
  // The robotics device heads the tree, with the block switch and one entry per drive below it.
  // DVD Features 0x8 and 0x0 match the FEATURES column of the drive listing further down.
  EXPECT_EQ(Ctl({"tree"}).out,
            "IORegistryEntry\n"
            "  TavrinChangerRoboticsDevice  GUID=00A0B1C2D3E4F501  Current Data Transfer Element Configuration=(-1,-1)"
            "  Loaded Storage Element Count=3\n"
            "    TavrinChangerDVDBlockSwitch  GUID=00A0B1C2D3E4F501  Current Mounted Storage Elements=()\n"
            "    TavrinChangerPeripheralDeviceType05  GUID=00A0B1C2D3E4F501  DVD Features=0x8\n"
            "    TavrinChangerPeripheralDeviceType05  GUID=00A0B1C2D3E4F501  DVD Features=0x0\n");

  Changer& changer = *m_host->FindChanger(0x00A0B1C2D3E4F501);
  // Entry 1's first child is the robotics device and its first child is the block switch, the
  // order in which the tree above prints them.
  ServiceId blockSwitch = m_host->registry().Children(m_host->registry().Children(1).at(0)).at(0);
  // Asks the block switch to mount storage element 1. The disc reaches a drive asynchronously, so
  // the test waits until the changer maps disk2 to slot 1 before it lists anything.
  ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, "Storage Element Mount Request", cf::Int16(1).get()), 0);
  ASSERT_TRUE(RunUntil([&] { return changer.StorageElementForDisk("disk2", nullptr) == 1; }));
  // Slot 1's disc now sits in drive 0 as disk2, with its two partitions listed by index, file
  // system and name. Slot 2 shows only "empty", and slot 3's disc has no file system, shown as
  // "blank".
  EXPECT_EQ(Ctl({"slots"}).out,
            "changer 00A0B1C2D3E4F501\n"
            "SLOT  MEDIA     DRIVE  DISK     CONTENT\n"
            "   0  DVD-ROM   -      -        hfs \"Photos\"\n"
            "   1  DVD-RAM   0      disk2    s1 hfs \"Alpha\", s2 msdos \"Beta\"\n"
            "   2  empty\n"
            "   3  DVD-R     -      -        blank\n");
  EXPECT_EQ(Ctl({"drives"}).out,
            "changer 00A0B1C2D3E4F501\n"
            "DRIVE  FEATURES  SLOT  DISK\n"
            "    0  0x8       1     disk2\n"
            "    1  0x0       -     -\n");
  // In JSON an empty drive has Storage Element -1 where the text shows "-", and its BSD Name key
  // is left out rather than written empty.
  EXPECT_EQ(Ctl({"--json", "drives"}).out,
            "[{\"GUID\":\"00A0B1C2D3E4F501\",\"Drives\":[{\"Drive\":0,\"DVD Features\":8,\"Storage Element\":1,"
            "\"Published\":true,\"BSD Name\":\"disk2\"},{\"Drive\":1,\"DVD Features\":0,\"Storage Element\":-1,"
            "\"Published\":true}]}]\n");
}

TEST_F(CtlTest, ActionsReportWhatTheyDid) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"insert", "--type", "CD-R", "--fs", "cd9660", "--name", "Music"}, "inserted a disc into storage element 2\n"},
      {{"remove", "--slot", "2"}, "removed the disc of storage element 2\n"},
      {{"set", "--slot", "3", "never-online", "true"}, "never-online = true\n"},
      {{"set", "alerts-fail", "yes"}, "alerts-fail = yes\n"},
      {{"message", "0xE0034001"}, "sent message 0xE0034001\n"},
      {{"--json", "set", "refuse-reset", "true"}, "{}\n"},
      {{"unplug"}, "unplugged\n"},
      {{"replug", "--after", "2"}, "plugged in again after 2 seconds\n"},
  };
  // The cases run in order and build on each other. The insert with no --slot takes the only empty
  // slot, 2, and the remove empties it again. The replug needs the unplug before it.
  for (const Case& c : cases) {
    Result r = Ctl(c.args);
    // The error text goes into the failure message, so a refused action shows why it was refused.
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // alerts-fail was set without --slot, so it lands on the host as a whole and is read back as a
  // host knob.
  EXPECT_TRUE(m_host->HostKnob(Knob::alertsFail));
  // The replug plugs in only after 2 seconds, so the test waits for the changer to be plugged
  // again instead of checking at once.
  ASSERT_TRUE(RunUntil([&] { return m_host->FindChanger(0x00A0B1C2D3E4F501)->IsPlugged(); }));
}

TEST_F(CtlTest, BadArgumentsGiveAClearErrorAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, 64, "simhostctl: unknown command \"frobnicate\"\n" + Usage()},
      {{"--bogus", "status"}, 64, "simhostctl: unknown option --bogus\n" + Usage()},
      {{"slots", "--changer"}, 64, "simhostctl: --changer needs a value\n" + Usage()},
      {{"slots", "extra"}, 64, "simhostctl: slots takes no arguments\n" + Usage()},
      {{"message", "loud"}, 64, "simhostctl: the message type is a 32-bit number (0xE0034001)\n" + Usage()},
      {{"set", "no-such-knob", "1"}, 1, "simhostctl: unknown knob \"no-such-knob\"\n"},
      {{"set", "--slot", "1", "refuse-reset", "true"}, 1,
       "simhostctl: knob \"refuse-reset\" applies to a whole changer, not to a slot\n"},
      {{"remove", "--slot", "2"}, 1, "simhostctl: storage element 2 is empty\n"},
      {{"insert", "--slot", "0"}, 1, "simhostctl: storage element 0 already holds a disc\n"},
      {{"insert", "--fs", "ntfs", "--name", "X"}, 1,
       "simhostctl: partition 0: unknown \"File System\" \"ntfs\" (hfs, cd9660, udf, msdos)\n"},
      {{"--changer", "FFFF", "unplug"}, 1, "simhostctl: no changer with GUID 000000000000FFFF\n"},
      {{"--changer", "xyz", "slots"}, 1, "simhostctl: \"xyz\" is not a GUID (up to 16 hexadecimal digits)\n"},
      {{"load-end"}, 1, "simhostctl: no load in progress on changer 00A0B1C2D3E4F501\n"},
      {{"replug"}, 1, "simhostctl: changer 00A0B1C2D3E4F501 is plugged in\n"},
      {{"eject", "disk9"}, 1, "simhostctl: cannot eject disk9 (0xE00002C0)\n"},
      {{"add-changer", "/nonexistent/changer.plist"}, 1, "simhostctl: /nonexistent/changer.plist: cannot be read\n"},
      {{"add-changer", Example("small-changer.plist")}, 1,
       "simhostctl: a changer with GUID 00A0B1C2D3E4F501 is already attached\n"},
  };
  // Status 64 marks an argument error found before any request, and every such case ends with the
  // usage text. Status 1 marks a refusal by the host or its changer and carries only the error
  // line. Standard output stays empty in every case.
  for (const Case& c : cases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // With the host's server stopped and this process's link dropped, the next command has to
  // connect anew and finds nobody serving the socket.
  m_server->Stop();
  platform::hostlink::Disconnect();
  Result r = Ctl({"status"});
  // An unreachable host gives 69, a status distinct from both the usage status 64 and the refusal
  // status 1.
  EXPECT_EQ(r.status, 69);
  EXPECT_EQ(r.err, "simhostctl: no host is serving " + m_root + " (start it with `simhostd run " + m_root + "`)\n");
}

// Numbers out of range are refused before anything changes: no slot wrapped onto another, no
// kept description replaced, no clock file that no process could read.
TEST_F(CtlTest, RefusalsChangeNothing) {
  // The clock file and an at-start description are planted with known contents, so the checks
  // after the loop can show that no refused command rewrote them.
  std::string clockFile = m_root + "/var/run/clock";
  // Named by the changer's GUID: the description that add-changer --at-start would replace.
  std::string kept = m_root + kAtStartDir + std::string("/00A0B1C2D3E4F501.plist");
  std::filesystem::create_directories(std::filesystem::path(kept).parent_path());
  std::ofstream(kept) << "kept before";
  std::ofstream(clockFile) << "0 100.000000 1.000000\n";
  // Reads a whole file into a string. A file that cannot be opened reads as empty.
  auto contents = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"remove", "--slot", "4294967296"}, 64, "simhostctl: --slot takes a storage element number (0 to 32767)\n" + Usage()},
      {{"remove", "--slot", "-1"}, 64, "simhostctl: --slot takes a storage element number (0 to 32767)\n" + Usage()},
      {{"remove", "--slot", "32768"}, 64, "simhostctl: --slot takes a storage element number (0 to 32767)\n" + Usage()},
      {{"remove", "--slot", "4"}, 1, "simhostctl: changer 00A0B1C2D3E4F501 has no storage element 4\n"},
      {{"add-changer", "--at-start", Example("small-changer.plist")}, 1,
       "simhostctl: a changer with GUID 00A0B1C2D3E4F501 is already attached\n"},
      {{"clock", "--rate", "0.0000001"}, 64, "simhostctl: --rate takes a number from 0.001 to 1000000\n" + Usage()},
      {{"clock", "--rate", "1e300"}, 64, "simhostctl: --rate takes a number from 0.001 to 1000000\n" + Usage()},
      {{"clock", "--advance", "1e300"}, 64,
       "simhostctl: --advance takes a number of seconds up to 1000000000000\n" + Usage()},
  };
  // 4294967296 is 2^32, which cut to 32 bits becomes 0, the slot that holds a disc. It is refused
  // along with -1 and 32768, both outside 0 to 32767. Slot 4 is in range but the changer has only
  // slots 0 to 3, so the host refuses it with status 1. Every case has at least three arguments,
  // and the third serves as its label.
  for (const Case& c : cases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
  }
  // Neither the refused --at-start nor the refused clock commands touched their files.
  EXPECT_EQ(contents(kept), "kept before");
  EXPECT_EQ(contents(clockFile), "0 100.000000 1.000000\n");
  // Had the 2^32 slot wrapped onto slot 0, slot 0's disc would be gone and its line would read "
  // 0  empty".
  EXPECT_EQ(Ctl({"slots"}).out.find("   0  empty"), std::string::npos) << "slot 0 keeps its disc";

  // The host checks as well, whoever sends the request.
  for (const char* command : {"remove", "clock"}) {
    // A request built by hand skips simhostctl's own argument checks. Both keys go into each
    // request, so either command finds the out-of-range value it looks for.
    auto request = cf::Dict();
    cf::Set(request.get(), "op", "control");
    cf::Set(request.get(), "command", command);
    cf::Set(request.get(), "slot", int64_t{4294967296});
    cf::Set(request.get(), "advance", cf::Double(1e300).get());
    CFRef<CFDictionaryRef> reply = platform::hostlink::Call(request.get());
    ASSERT_TRUE(reply) << command;
    EXPECT_NE(platform::hostlink::ReplyStatus(reply.get(), 0), 0) << command;
    // The host names the slot -1, a storage element that does not exist, rather than acting on
    // slot 0. It also refuses to advance the clock past its bound.
    EXPECT_EQ(cf::GetString(reply.get(), "error").value_or(""),
              std::string(command) == "remove" ? "changer 00A0B1C2D3E4F501 has no storage element -1"
                                               : "the clock cannot go beyond 1000000000000 seconds");
  }
  EXPECT_EQ(Ctl({"slots"}).out.find("   0  empty"), std::string::npos);
  // Receives whatever ReadClockFile reads.
  platform::clock::Published clock;
  // The writer also refuses values far out of range in the clock's second or third field. The
  // planted file stays as it was, as the next check shows.
  EXPECT_FALSE(platform::clock::WriteClockFile(clockFile, {0, 1e300, 1}));
  EXPECT_FALSE(platform::clock::WriteClockFile(clockFile, {0, 0, 1e-7}));
  EXPECT_EQ(contents(clockFile), "0 100.000000 1.000000\n");
  EXPECT_TRUE(platform::clock::ReadClockFile(clockFile, clock));
  // A file whose last number is 0 cannot be read back.
  std::ofstream(clockFile) << "0 100.000000 0.000000\n";
  EXPECT_FALSE(platform::clock::ReadClockFile(clockFile, clock));
}

// A changer volume in the host's changer file system, its requests answered by the test's daemon.
class CtlVolumeTest : public CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    PlantSource(m_root);
    m_daemon = std::make_unique<TestServer>();
    // Daemon answers every message the volume sends. m_polls is passed by reference, so its count
    // carries over from one request to the next within a test.
    m_daemon->SetAnswer([this](mach_msg_id_t id, const std::vector<uint8_t>& rq, std::vector<uint8_t>& rp) {
      return Daemon(id, rq, rp, m_polls);
    });
  }
  void TearDown() override {
    // The daemon goes before the fixture's own teardown runs.
    m_daemon.reset();
    CtlFixture::TearDown();
  }
  void MountVolume() {
    // Mounts the host's changer file system at kMountPoint, with an initial record naming the
    // daemon's endpoint. The ASSERT only leaves this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(m_host->changerFileSystem().Mount(InitialRecord(m_daemon->Endpoint()).Read(), kMountPoint), 0);
  }
  std::unique_ptr<TestServer> m_daemon;
  int m_polls = 0;
};

// Disc A's entry as simhostctl shows it.
const std::string kShownA = "Disc A\\x010123456789ABCDEF00030000";

TEST_F(CtlVolumeTest, ListsAndOpensAnEntryThroughTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  // The volume is listed with the GUID, name and source that its initial record carries.
  EXPECT_EQ(Ctl({"volumes"}).out,
            "MOUNT POINT             GUID              NAME                SOURCE\n"
            "/Volumes/Changer        0123456789ABCDEF  \"Jukebox\"           " + kSource + "\n");
  // Entry names hold a 0x01 byte, which the listing writes as the four characters \x01. kShownA is
  // that written form of disc A's entry.
  EXPECT_EQ(Ctl({"ls"}).out,
            "volume /Volumes/Changer\n"
            "HOLDS  MOUNTED AT              ENTRY\n"
            "    0  -                       " + kShownA + "\n"
            "    0  -                       Disc B\\x010123456789ABCDEF00040001\n");

  // The open follows the protocol step by step. It requests the disc (status 1, cookie 7), polls
  // its status until it reaches 3, asks for the mount point and reports the finish. Each output
  // line gives the message id and its answer.
  Result opened = Ctl({"open", kShownA});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out,
            "1000 tcfs_requestDiskFromServer: status 1, cookie 7\n"
            "1001 tcfs_requestStatusFromServer: status 2\n"
            "1001 tcfs_requestStatusFromServer: status 3\n"
            "1002 tcfs_requestMountPointFromServer: \"/Volumes/Disc A\"\n"
            "1003 tcfs_notifyMountPointFinished: done\n"
            "opened " + kShownA + " at /Volumes/Disc A (cookie 7)\n");
  // The raw byte names the entry as well; opened once, it needs no request.
  EXPECT_EQ(Ctl({"--volume", kMountPoint, "--json", "open", kDiscA}).out,
            "{\"steps\":[],\"cookie\":4294967295,\"partitionMount\":\"/Volumes/Disc A\"}\n");
  EXPECT_EQ(Ctl({"--json", "ls"}).out,
            "{\"volume\":\"/Volumes/Changer\",\"entries\":[{\"entry\":\"Disc A\\u00010123456789ABCDEF00030000\","
            "\"holds\":0,\"partitionMount\":\"/Volumes/Disc A\"},{\"entry\":\"Disc B\\u00010123456789ABCDEF00040001\","
            "\"holds\":0,\"partitionMount\":\"\"}]}\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"hold", kShownA}, "holding " + kShownA + "\n"},
      {{"release", kDiscA}, "released " + kShownA + "\n"},
      {{"use", kShownA}, "reported the use of " + kShownA + "\n"},
      {{"in-drive", kShownA}, kShownA + " is in a drive\n"},
      {{"path", "40"}, "/Volumes/Changer/" + kShownA + "/folder\n"},
      {{"rm", "40"}, "deleted CNID 40\n"},
      {{"mv", "Disc B\\x010123456789ABCDEF00040001", "Disc E\\x010123456789ABCDEF00040001"},
       "renamed Disc B\\x010123456789ABCDEF00040001 to Disc E\\x010123456789ABCDEF00040001\n"},
  };
  // The cases share one volume and run in order. path 40 resolves the CNID before rm 40 deletes
  // it, and release takes the raw name kDiscA for the entry the hold just before took.
  for (const Case& c : cases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(CtlVolumeTest, RefusalsSayWhy) {
  std::string notAName = "\"Disc A\\q\" is not a name: write a backslash \\\\ and the byte 0x01 \\x01\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } before[] = {
      {{"ls", "extra"}, 64, "simhostctl: ls takes no arguments\n" + Usage()},
      {{"open"}, 64, "simhostctl: open takes an entry of the volume\n" + Usage()},
      {{"mv", kShownA}, 64, "simhostctl: mv takes an entry of the volume and its new name\n" + Usage()},
      {{"hold", "Disc A\\q"}, 64, "simhostctl: " + notAName + Usage()},
      {{"rm", "0"}, 64, "simhostctl: rm takes a CNID, a number from 1 to 4294967295\n" + Usage()},
      {{"path", "4294967296"}, 64, "simhostctl: path takes a CNID, a number from 1 to 4294967295\n" + Usage()},
      {{"ls"}, 1, "simhostctl: no changer volume is mounted\n"},
      {{"open", kShownA}, 1, "simhostctl: no changer volume is mounted\n"},
  }, after[] = {
      {{"--volume", "/Volumes/Other", "ls"}, 1, "simhostctl: no changer volume is mounted at /Volumes/Other\n"},
      {{"open", "Gone\\x010123456789ABCDEF00090000"}, 1,
       "simhostctl: open Gone\\x010123456789ABCDEF00090000: No such file or directory\n"},
      {{"release", kShownA}, 1, "simhostctl: release " + kShownA + ": Invalid argument\n"},
      // The daemon names no item 41: neither its path nor a delete pretends otherwise.
      {{"path", "41"}, 1, "simhostctl: no item has CNID 41 in /Volumes/Changer\n"},
      {{"rm", "41"}, 1, "simhostctl: no item has CNID 41 in /Volumes/Changer\n"},
      // The host's knob reaches the protocol: the daemon does not know the cookie of the poll.
      {{"open", kShownA}, 1,
       "simhostctl: open " + kShownA + ": Input/output error\n"
       "  1000 tcfs_requestDiskFromServer: status 1, cookie 7\n"
       "  1001 tcfs_requestStatusFromServer: status 0\n"},
  };
  // Every refusal leaves standard output empty and puts its reason on standard error.
  auto check = [&](const Case& c) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  };
  // The before cases run with no volume mounted, so argument errors (64) and the missing volume
  // (1) are told apart.
  for (const Case& c : before) check(c);
  ASSERT_NO_FATAL_FAILURE(MountVolume());
  // With the tcfs-cookie knob at 0, the last after case fails. Its status poll answers 0, and the
  // open ends with an I/O error that lists the steps taken.
  ASSERT_EQ(Ctl({"set", "tcfs-cookie", "0"}).status, 0);
  for (const Case& c : after) check(c);
  // Once the host's server is gone, a volume command cannot reach it either and ends with 69.
  m_server->Stop();
  platform::hostlink::Disconnect();
  EXPECT_EQ(Ctl({"ls"}).status, 69);
}

}  // namespace
}  // namespace simhost::test

namespace simhost::test {
namespace {

// No changer is added here, so the kernel's mount table starts empty and only the header is
// printed.
class CtlMountsTest : public ClientFixture {};

TEST_F(CtlMountsTest, ListsTheKernelsMountTable) {
  // Fails the test from inside whenever a command ends with a status other than 0, and returns its
  // standard output.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", m_root});
    std::ostringstream out, err;
    EXPECT_EQ(RunCtl(args, out, err), 0) << err.str();
    return out.str();
  };
  EXPECT_EQ(run({"mounts"}), "MOUNT POINT                   DEVICE          TYPE         FLAGS                PID\n");
  EXPECT_EQ(run({"--json", "mounts"}), "[]\n");
  std::filesystem::create_directories(m_root + "/Volumes/Photos");
  MediumInfo m;
  m.bsdName = "disk2";
  m.whole = true;
  m.fileSystem = "hfs";
  // Writes /dev nodes for disk2 as a whole hfs medium before the kernel model mounts /dev/disk2.
  ASSERT_TRUE(m_host->WriteDevNodes(m, 0x00A0B1C2D3E4F501, 0));
  // The mount asks only for kMntNoDev, yet it lists as rdonly,nodev. In JSON the same two flags
  // read as 17.
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/Photos", "/dev/disk2", "hfs", kMntNoDev, 42}), 0);
  EXPECT_EQ(run({"mounts"}),
            "MOUNT POINT                   DEVICE          TYPE         FLAGS                PID\n"
            "/Volumes/Photos               /dev/disk2      hfs          rdonly,nodev         42\n");
  EXPECT_EQ(run({"--json", "mounts"}),
            "[{\"fsType\":\"hfs\",\"mountPoint\":\"/Volumes/Photos\",\"device\":\"/dev/disk2\",\"flags\":17,\"pid\":42}]\n");

  // A mount point longer than its column widens the column instead of running into the next.
  std::filesystem::create_directories(m_root + "/Volumes/The Holiday Photos of 2003 and 2004");
  m.bsdName = "disk3";
  ASSERT_TRUE(m_host->WriteDevNodes(m, 0x00A0B1C2D3E4F501, 1));
  ASSERT_EQ(m_host->kernel().Mount(MountEntry{"/Volumes/The Holiday Photos of 2003 and 2004", "/dev/disk3", "hfs", 0, 43}), 0);
  // The long mount point is 44 characters, so the MOUNT POINT column grows from 30 to 45: the
  // longest entry plus one space. The shorter row is padded to the same width.
  EXPECT_EQ(run({"mounts"}),
            "MOUNT POINT                                  DEVICE          TYPE         FLAGS                PID\n"
            "/Volumes/Photos                              /dev/disk2      hfs          rdonly,nodev         42\n"
            "/Volumes/The Holiday Photos of 2003 and 2004 /dev/disk3      hfs          rdonly               43\n");
}

}  // namespace
}  // namespace simhost::test
