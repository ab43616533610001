// The changer volume end to end, as a person meets it: the daemon's mount record through the
// platform's mount(2), the kernel's changer volume shown as a real FUSE mount, a stand-in daemon
// that loads the disc and mounts its partition for real, and the private attribute through the
// platform's getattrlist.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ChangerVolumeMounts.h"
#include "HostFixture.h"
#include "Kernel.h"
#include "MountNamespace.h"
#include "TCFSTestServer.h"
#include "platform/BSD.h"
#include "platform/ChangerFileSystemRecords.h"

namespace simhost::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kJukeboxGUID = 0x00C0FFEE00000001ull;
constexpr int kSlots = 40;
// Slots are counted from 0, so slot 3 is the entry shown as "Disc 04".
constexpr int kSlot = 3;
const std::string kVolume = "/Volumes/Jukebox";
// The volume's source directory on the platform side. SetUp creates one empty file in it for each
// slot, named by EntryName.
const std::string kJukeboxSource = "/Library/Changers/00C0FFEE00000001/Root";
const std::string kDiscMount = "/Volumes/Disc 04";

// Builds a slot's entry name: "Disc " with the 1-based slot number in two digits, then a 0x01
// byte, the GUID in 16 hex digits, the slot in 4 hex digits and "0000". Slot 3 gives "Disc 04"
// followed by a 25-character tail, which fits in the 32-byte buffer.
std::string EntryName(int slot) {
  char tail[32];
  std::snprintf(tail, sizeof tail, "\x01%016llX%04X0000", static_cast<unsigned long long>(kJukeboxGUID), slot);
  char name[32];
  std::snprintf(name, sizeof name, "Disc %02d", slot + 1);
  return name + std::string(tail);
}

class ChangerVolumeEndToEndTest : public ClientFixture {
 protected:
  void SetUp() override {
    std::string why;
    // Skips before the fixture's own SetUp when real mounts cannot be made, and again after it
    // when FUSE is not usable.
    if (!shelvonx::test::RealMountsPossible(&why)) GTEST_SKIP() << "needs real mounts: " << why;
    ClientFixture::SetUp();
    m_volumes = std::make_unique<ChangerVolumeMounts>(*m_host, true);
    if (std::string whyNot; !m_volumes->Real(&whyNot)) GTEST_SKIP() << "needs FUSE: " << whyNot;

    fs::create_directories(m_content);
    std::ofstream(m_content + "/hello.txt") << "hello from slot 4\n";
    ChangerSpec spec;
    spec.guid = kJukeboxGUID;
    spec.storageElements = kSlots;
    // Of the 40 slots only slot 3 holds a disc: a writable DVD-RAM whose single partition shows
    // the files of m_content.
    spec.drives = {DriveSpec{8}};
    DiscSpec disc;
    disc.mediaType = "DVD-RAM";
    disc.writable = true;
    disc.partitions = {PartitionSpec{0, "hfs", "Disc 04", true, m_content}};
    spec.discs[kSlot] = disc;
    std::string error;
    ASSERT_TRUE(m_host->AddChanger(std::move(spec), error)) << error;
    m_changer = m_host->FindChanger(kJukeboxGUID);

    fs::create_directories(m_root + kJukeboxSource);
    for (int slot = 0; slot < kSlots; ++slot) std::ofstream(m_root + kJukeboxSource + "/" + EntryName(slot));
    fs::create_directories(m_root + kVolume);
    fs::create_directories(m_root + kDiscMount);
    const std::string kext = "/System/Library/Extensions/TavrinChangerFileSystem.kext";
    fs::create_directories(m_root + kext);
    ASSERT_TRUE(m_host->kernel().LoadExtension(kext, error)) << error;
    m_server = std::make_unique<TestServer>();
    // Every message the server receives is answered by Daemon.
    m_server->SetAnswer([this](mach_msg_id_t id, const std::vector<uint8_t>& rq, std::vector<uint8_t>& rp) {
      return Daemon(id, rq, rp);
    });
  }
  // The FUSE mounts go first, then the server. The fixture's TearDown runs only if m_host exists,
  // because a skip can leave it unset. The content directory is removed with an error_code, so a
  // directory that is already gone is not an error.
  void TearDown() override {
    m_volumes.reset();
    m_server.reset();
    if (m_host) ClientFixture::TearDown();
    std::error_code ec;
    fs::remove_all(m_content, ec);
  }

  // What the daemon does for a request of slot 4: loads the disc, mounts it once it is there,
  // answers in progress until then, then ready with the mount point.
  bool Daemon(mach_msg_id_t id, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
    using S = TestServer;
    // The byte at offset 28 is compared with this machine's NDR int_rep. When they differ, swap
    // tells Get to read the request's integers in the other byte order.
    bool swap = request[28] != NDR_record.int_rep;
    switch (id) {
      case 1000: {
        // Message 1000 must ask for slot 3. Daemon then sends the mount request to the block
        // switch itself.
        ServiceId blockSwitch = Find(cls::kBlockSwitch, kJukeboxGUID).at(0);
        EXPECT_EQ(S::Get<uint16_t>(request, 40, swap), kSlot);
        EXPECT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(kSlot).get()),
                  kSimSuccess);
        S::Put<uint32_t>(reply, 36, 7);
        S::Put<int16_t>(reply, 40, 1);
        S::Put<uint16_t>(reply, 42, 0);
        break;
      }
      case 1001:
        // Message 1001 is answered with 3 once MountWhenThere has mounted the disc and 2 until
        // then, so each poll retries the mount.
        S::Put<int16_t>(reply, 36, MountWhenThere() ? 3 : 2);
        S::Put<uint16_t>(reply, 38, 0);
        break;
      // Message 1002 is answered with the disc's mount point.
      case 1002: S::PutPath(reply, kDiscMount); break;
      default: break;
    }
    // Every message, including one with an unknown id, is reported as answered.
    return true;
  }
  // Returns true at once if something is already mounted at the disc's mount point. Otherwise it
  // looks through disk2 to disk9 for the whole disc of slot 3 and mounts it as hfs, and returns
  // false while the robot has not published the disc yet.
  bool MountWhenThere() {
    if (m_host->kernel().TopMountAt(kDiscMount)) return true;
    for (int n = 2; n < 10; ++n) {
      std::string bsd = "disk" + std::to_string(n);
      bool whole = false;
      if (m_changer->StorageElementForDisk(bsd, &whole) == kSlot && whole)
        return m_host->kernel().Mount(
                   MountEntry{.mountPoint = kDiscMount, .device = "/dev/" + bsd, .fsType = "hfs"}) == 0;
    }
    return false;
  }

  // args holds pointers into source, dev and name, so these strings must outlive the mount call.
  // The total space is the free space times the 40 slots. The result is 0 or the errno of the
  // failed mount.
  int MountVolume() {
    std::string source = kJukeboxSource, dev = "/dev/disk9", name = "Jukebox";
    TavrinChangerFileSystem_args args{};
    args.command = eTCFSMountCommand_InitialMount;
    args.initialMount.changerGUID = kJukeboxGUID;
    args.initialMount.serverPort = m_server->Port();
    args.initialMount.freeSpace = 4541927915ull;
    args.initialMount.totalSpace = 4541927915ull * kSlots;
    args.initialMount.changerName = name.data();
    args.initialMount.source = source.data();
    args.initialMount.dev = dev.data();
    return bsd::mount("TChangerFS", kVolume.c_str(), 0, &args) == 0 ? 0 : errno;
  }
  std::string Host(const std::string& macPath) const { return m_root + macPath; }
  std::string InEntry(const std::string& item) const { return Host(kVolume) + "/Disc 04/" + item; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The content directory lies outside the host root and is named by process id, so concurrent
  // runs do not share it.
  std::string m_content = (fs::temp_directory_path() / ("volume-e2e-" + std::to_string(::getpid()))).string();
  std::unique_ptr<ChangerVolumeMounts> m_volumes;
  std::unique_ptr<TestServer> m_server;
  Changer* m_changer = nullptr;
};

TEST_F(ChangerVolumeEndToEndTest, ListingMovesNothingReadingLoadsTheDiscAndWritesStay) {
  ASSERT_EQ(MountVolume(), 0);
  ASSERT_TRUE(fs::exists(Host(kVolume) + "/Disc 01")) << "the volume is a real directory";

  // ls -l: every entry with its attributes, and the robot never moves.
  uint64_t movesBefore = m_changer->Moves();
  DIR* dir = ::opendir(Host(kVolume).c_str());
  ASSERT_NE(dir, nullptr) << std::strerror(errno);
  int entries = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    EXPECT_EQ(::lstat((Host(kVolume) + "/" + name).c_str(), &st), 0) << name;
    ++entries;
  }
  ::closedir(dir);
  EXPECT_EQ(entries, kSlots);
  EXPECT_EQ(m_changer->Moves(), movesBefore);
  EXPECT_TRUE(m_server->Lines().empty()) << "a listing asks the daemon nothing";

  // cat of a file in slot 4's entry: the protocol loads the disc and the file is the disc's.
  EXPECT_EQ(Read(InEntry("hello.txt")), "hello from slot 4\n");
  EXPECT_GT(m_changer->Moves(), movesBefore);
  std::vector<std::string> lines = m_server->Lines();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front().substr(0, 4), "1000");
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("1003", 0) == 0; }),
            lines.end())
      << "the kernel reports the mount finished";

  // A write to the writable disc lands in the disc's own data, and outlives both mounts.
  { std::ofstream(InEntry("written.txt")) << "kept\n"; }
  // The write lands in the disc's own copy of its partition 0 under the root, not in m_content.
  EXPECT_EQ(Read(DiscContentPath(m_root, kJukeboxGUID, kSlot, 0) + "/written.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(m_content + "/written.txt")) << "the description's files are never touched";
  ASSERT_EQ(bsd::unmount(kVolume.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_EQ(bsd::unmount(kDiscMount.c_str(), 0), 0) << std::strerror(errno);
  // With both mounts gone the file is no longer visible through the volume. After the remount,
  // reading it loads and mounts the disc again, and the file is still there.
  EXPECT_FALSE(fs::exists(InEntry("written.txt")));
  ASSERT_EQ(MountVolume(), 0);
  EXPECT_EQ(Read(InEntry("written.txt")), "kept\n");
}

TEST_F(ChangerVolumeEndToEndTest, GetattrlistTellsTheVolumeAnEntryAndAnOrdinaryFileApart) {
  ASSERT_EQ(MountVolume(), 0);
  std::ofstream(Host("/ordinary")) << "x";
  // The volume and a slot's entry each report a kind and a name, while a file outside the volume
  // is refused with EINVAL.
  struct Case {
    std::string path;
    int result;  // 0 or the errno
    uint32_t kind;
    std::string name;
  } cases[] = {
      {kVolume, 0, 1, ""},
      {kVolume + "/" + EntryName(kSlot), 0, 2, EntryName(kSlot)},
      {"/ordinary", EINVAL, 0, ""},
  };
  for (const Case& c : cases) {
    bsd::attrlist list{};
    list.bitmapcount = bsd::ATTR_BIT_MAP_COUNT;
    list.commonattr = bsd::ATTR_CMN_CHANGERITEM;
    uint8_t buffer[512] = {};
    int rc = bsd::getattrlist(c.path.c_str(), &list, buffer, sizeof buffer, 0);
    EXPECT_EQ(rc == 0 ? 0 : errno, c.result) << c.path;
    if (rc != 0) continue;
    uint32_t length = 0, kind = 0;
    // The buffer holds a 4-byte length, a 4-byte kind and then the name ending in NUL, so the
    // length is 8 + name size + 1. The volume gives 9, and slot 3's 32-character entry name gives
    // 41.
    std::memcpy(&length, buffer, 4);
    std::memcpy(&kind, buffer + 4, 4);
    EXPECT_EQ(kind, c.kind) << c.path;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer + 8)), c.name) << c.path;
    EXPECT_EQ(length, 8 + c.name.size() + 1) << c.path;
  }
  // Neither the attribute nor the paths it was read on asked the daemon anything.
  EXPECT_TRUE(m_server->Lines().empty()) << "the attribute never asks the daemon";
}

}  // namespace
}  // namespace simhost::test
