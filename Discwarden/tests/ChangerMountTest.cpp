// The changer volume's own mount: the media object is asked for, the kernel gets the initial
// mount record, the Finder layout lands in Root once, and the volume goes through Disk
// Arbitration. Run in this process against a host on a temporary root, with the daemon's bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChangerMount.h"
#include "ClientEventNotifications.h"
#include "PartitionFixture.h"
#include "LogMessage.h"
#include "StoreFixture.h"
#include "platform/CFBundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace discwarden::test {
namespace {

// The daemon's lines of a capture: the host's own notes (no line end) are left out.
std::vector<std::string> DaemonLines(const platform::log::Capture& i_capture) {
  // Only lines that end in a newline are kept, so an empty line or a host note without one drops
  // out. The capture's order is preserved, and the exact vector comparisons below depend on that
  // order.
  std::vector<std::string> lines;
  for (const std::string& line : i_capture.Lines())
    if (!line.empty() && line.back() == '\n') lines.push_back(line);
  return lines;
}

// The GUID that StartedChanger uses by default. RootDir and the expected source path in the first
// test both depend on it, so those expectations change with it.
const UInt64 k_guid = 0x00A0B0C0D0E0F4C8ULL;
// The bundle's resource directory, relative to the temporary root. The expected icon path and the
// default layout file are both taken from here.
const char* const k_resources = "/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/Resources";

// Adds three things to PartitionFixture: the daemon bundle installed under the temporary root, a
// request port for mounts, and an existing /Volumes/Changer directory to mount on.
class ChangerVolumeMount : public PartitionFixture {
 protected:
  void SetUp() override {
    PartitionFixture::SetUp();
    // The bundle is installed only when the daemon's path is missing under the root, so a SetUp on
    // a root that already holds it reuses it.
    if (!std::filesystem::exists(m_root + k_daemonPath)) InstallDaemonBundle(m_root);
    // Makes the daemon the main bundle's executable, so resource lookups such as the icon and
    // Default.DS_Store resolve into the installed bundle. TearDown sets it back to empty.
    platform::SetMainBundleExecutable(k_daemonPath);
    // Set to zero for every test. The restart test sets it to zero again after its two mounts and
    // before starting the changer a second time.
    g_allowChangerFSMountAt = 0;
    // The port gets a receive right first and then a send right made from it. The first test
    // checks that the mounted volume recorded a server endpoint through this port.
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_requestPort), KERN_SUCCESS);
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), m_requestPort, m_requestPort, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    // The mount point must exist under the root, because MountChangerFileSystem resolves it with
    // realpath. A missing directory is the error-2 case in BadMountPointsAreRefused.
    std::filesystem::create_directories(m_root + "/Volumes/Changer");
  }
  void TearDown() override {
    // Each changer volume the host still lists is unmounted before the port goes, so a test that
    // fails midway leaves no volume for the next one.
    for (const simhost::ChangerVolumeInfo& volume : m_host->changerFileSystem().Volumes())
      (void)m_host->kernel().Unmount(volume.mountPoint, 0x80000);
    (void)mach_port_destroy(mach_task_self(), m_requestPort);
    // The executable path is reset before the base fixture tears the root down.
    platform::SetMainBundleExecutable("");
    PartitionFixture::TearDown();
  }
  // A changer as its thread has it in the mounting state, its media object published.
  ChangerData* StartedChanger(int i_storageElems, UInt64 i_guid = k_guid) {
    // AddChanger gives nullptr when the changer could not be set up, and that is passed straight
    // back so callers can assert on it.
    ChangerData* changerDataP = AddChanger(i_guid, i_storageElems, {});
    if (changerDataP == nullptr) return nullptr;
    // The robotics service is found by class name and GUID, so the GUID must be one that
    // AddChanger just created.
    changerDataP->m_changerRoboticsService = FindService("TavrinChangerRoboticsDevice", i_guid);
    // The changer's name becomes the volume name: the first test expects "Archive".
    EXPECT_TRUE(ReplaceChangerString(changerDataP, changerDataP->m_changerNameP, "Archive"));
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a pointer. A failed start is recorded and the record is still returned.
    EXPECT_TRUE(StartChangerFileSystemMount(changerDataP));
    return changerDataP;
  }
  // Always built from k_guid, so it only points at the default changer's Root.
  std::string RootDir() const { return ChangerDir(m_root, k_guid) + "/Root"; }
  mach_port_t m_requestPort = MACH_PORT_NULL;
};

TEST_F(ChangerVolumeMount, MountsWithOneDiscsFreeSpaceAndRoomForEverySlot) {
  ChangerData* changerDataP = StartedChanger(200);
  ASSERT_NE(changerDataP, nullptr);
  // Starting the changer filled in the device id from its media object. The mounted volume's dev
  // must be "/dev/" followed by this id.
  const char* deviceIdP = changerDataP->m_deviceIdP.load();
  ASSERT_NE(deviceIdP, nullptr) << "the media object was found";

  // The capture opens after StartedChanger, so only the mount's own lines are checked; a
  // successful mount logs none.
  platform::log::Capture capture;
  ASSERT_EQ(MountChangerFileSystem(changerDataP, "/Volumes/Changer", m_requestPort), 0);
  EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{});
  ASSERT_NE(changerDataP->m_changerMountPathP.load(), nullptr);
  EXPECT_STREQ(changerDataP->m_changerMountPathP.load(), "/Volumes/Changer");

  std::optional<simhost::ChangerVolumeInfo> volume = m_host->changerFileSystem().Volume("/Volumes/Changer");
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->guid, k_guid);
  // 908385583000 is 200 × 4541927915: free space is one disc's worth, and total space leaves that
  // much room for each of the 200 slots.
  EXPECT_EQ(volume->freeSpace, 4541927915ULL);
  EXPECT_EQ(volume->totalSpace, 908385583000ULL);
  EXPECT_EQ(volume->name, "Archive");
  EXPECT_EQ(volume->source, "/Library/Changers/00A0B0C0D0E0F4C8/Root");
  EXPECT_EQ(volume->dev, std::string("/dev/") + deviceIdP);
  EXPECT_TRUE(volume->hasIcon);
  EXPECT_EQ(volume->icon, std::string(k_resources) + "/CD.rsrc");
  EXPECT_FALSE(volume->serverEndpoint.empty()) << "the kernel can reach the request port";

  // The layout file must equal the bundle's Default.DS_Store and have mode 0664. lstat is used, so
  // a link standing in its place would fail the mode check instead of being followed.
  std::string layout = RootDir() + "/.DS_Store";
  EXPECT_EQ(ReadFile(layout), ReadFile(m_root + k_resources + "/Default.DS_Store"));
  struct stat st;
  ASSERT_EQ(::lstat(layout.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(ChangerVolumeMount, LayoutFileIsCopiedOnceAndPlantedNamesAreLeftAlone) {
  ChangerData* changerDataP = StartedChanger(2);
  ASSERT_NE(changerDataP, nullptr);
  std::string layout = RootDir() + "/.DS_Store";
  // The first call copies the default file. The second runs after the user's contents are written,
  // must still succeed, and must leave those contents untouched.
  ASSERT_TRUE(CopyDefaultDSStoreFile(changerDataP));
  WriteFile(layout, "arranged by the user");
  ASSERT_TRUE(CopyDefaultDSStoreFile(changerDataP));
  EXPECT_EQ(ReadFile(layout), "arranged by the user");

  // A link in the group-writable Root, dangling or not, is neither written through nor given away.
  std::string target = m_root + "/private-target";
  // Mode 0600 on the target shows whether a chmod was made through the link, and its contents show
  // whether anything was written through it.
  WriteFile(target, "secret");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Two link targets: an existing private file, and a path that does not exist.
  for (const std::string& linkTarget : {target, m_root + "/not-there"}) {
    SCOPED_TRACE(linkTarget);
    // Whatever stands at the layout path is removed and replaced by a link.
    ASSERT_EQ(::unlink(layout.c_str()), 0);
    ASSERT_EQ(::symlink(linkTarget.c_str(), layout.c_str()), 0);
    // Success is still expected with the link in place.
    EXPECT_TRUE(CopyDefaultDSStoreFile(changerDataP));
    struct stat st;
    // The dangling target must not have been created by a write through the link.
    EXPECT_NE(::lstat((m_root + "/not-there").c_str(), &st), 0);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(target), "secret");
  }
}

TEST_F(ChangerVolumeMount, MissingIconStillMounts) {
  // The icon is removed before the changer starts, so the mount runs without it.
  ASSERT_EQ(::unlink((m_root + k_resources + "/CD.rsrc").c_str()), 0);
  ChangerData* changerDataP = StartedChanger(4);
  ASSERT_NE(changerDataP, nullptr);
  platform::log::Capture capture;
  ASSERT_EQ(MountChangerFileSystem(changerDataP, "/Volumes/Changer", m_requestPort), 0);
  // The missing icon yields exactly one log line, while the mount still returns 0.
  EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{"MountChangerFileSystem: error getting URL to icon.\n"});
  std::optional<simhost::ChangerVolumeInfo> volume = m_host->changerFileSystem().Volume("/Volumes/Changer");
  ASSERT_TRUE(volume.has_value());
  EXPECT_FALSE(volume->hasIcon);
  // With 4 slots, total space is 4 × 4541927915, the same one-disc-per-slot rule as the 200-slot
  // case.
  EXPECT_EQ(volume->totalSpace, 4 * 4541927915ULL);
}

TEST_F(ChangerVolumeMount, BadMountPointsAreRefused) {
  ChangerData* changerDataP = StartedChanger(2);
  ASSERT_NE(changerDataP, nullptr);
  // 1100 'x's make the path longer than the system path limit, so realpath fails with ENAMETOOLONG
  // rather than ENOENT.
  std::string tooLong = "/Volumes/" + std::string(1100, 'x');
  struct Case {
    std::string mountPoint;
    std::string log;
  } cases[] = {
      {"/Volumes/Nowhere", "MountChangerFileSystem: error calling realpath (error = 2).\n"},
      {tooLong, "MountChangerFileSystem: error calling realpath (error = " + std::to_string(ENAMETOOLONG) + ").\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    platform::log::Capture capture;
    // Each refused mount returns nonzero, logs one realpath line carrying the errno, and leaves
    // the mount path null.
    EXPECT_NE(MountChangerFileSystem(changerDataP, c.mountPoint.c_str(), m_requestPort), 0);
    EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{c.log});
    EXPECT_EQ(changerDataP->m_changerMountPathP.load(), nullptr);
  }
  // Neither refused mount reached the host.
  EXPECT_TRUE(m_host->changerFileSystem().Volumes().empty());
}

TEST_F(ChangerVolumeMount, MaintenanceMountsHoldEveryChangerVolumeBack) {
  // Slot 1 holds a disc, which can be brought up for maintenance.
  ChangerData* changerDataP = AddChanger(k_guid, 4, {{1, simhost::DiscSpec{}}});
  ASSERT_NE(changerDataP, nullptr);
  changerDataP->m_changerRoboticsService = FindService("TavrinChangerRoboticsDevice", k_guid);
  // The maintenance array holds slot numbers as SInt16 CFNumbers; here it holds slot 1.
  changerDataP->m_maintenanceMountStorageElemArr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  SInt16 storageElem = 1;
  CFRef<CFNumberRef> storageElemRef(CFNumberCreate(nullptr, kCFNumberSInt16Type, &storageElem));
  CFArrayAppendValue(changerDataP->m_maintenanceMountStorageElemArr, storageElemRef.get());
  // Asks the block switch service to mount slot 1. The test then waits until
  // MaintenanceMountsArePresent both succeeds and reports a mount present.
  ASSERT_EQ(IORegistryEntrySetCFProperty(changerDataP->m_changerBlockSwitchService,
                                         CFSTR("Storage Element Mount Request"), storageElemRef.get()),
            0);
  bool present = false;
  ASSERT_TRUE(RunUntil([&] { return MaintenanceMountsArePresent(&present) && present; }));

  platform::log::Capture capture;
  // The start is refused while such a mount exists, and this happens before any media object is
  // looked up.
  EXPECT_FALSE(StartChangerFileSystemMount(changerDataP));
  EXPECT_EQ(DaemonLines(capture), std::vector<std::string>{
                                 "StartChangerFileSystemMount: can't remount changer while maintenance mounts are "
                                 "present!\n"});
  EXPECT_EQ(changerDataP->m_deviceIdP.load(), nullptr) << "no media object was asked for";
}

// Changers start before the command port opens, and the volume's probe asks the daemon through
// it: a restarted daemon whose changer was quick sent the probe before the port was open, the
// probe failed, and the changer volume never came.
TEST_F(ChangerVolumeMount, NoChangerVolumeIsAskedForBeforeTheCommandPortIsOpen) {
  // Unlike StartedChanger, the start has not been called yet.
  ChangerData* changerDataP = AddChanger(k_guid, 2, {});
  ASSERT_NE(changerDataP, nullptr);
  changerDataP->m_changerRoboticsService = FindService("TavrinChangerRoboticsDevice", k_guid);
  // With the command port marked closed, the start must block, so it runs on a thread of its own.
  g_clientPortIsOpen = false;
  std::atomic<bool> isDone{false};
  bool isStarted = false;
  std::thread mounter([&] {
    isStarted = StartChangerFileSystemMount(changerDataP);
    isDone = true;
  });
  // After the shorter bound the thread has still not finished, and no media object has been
  // requested.
  EXPECT_FALSE(RunUntil([&] { return isDone.load(); }, 10)) << "it waits for the port";
  EXPECT_EQ(changerDataP->m_deviceIdP.load(), nullptr) << "no media object was asked for";
  // Once the port is marked open, the blocked start goes on, succeeds, and finds the media object.
  g_clientPortIsOpen = true;
  EXPECT_TRUE(RunUntil([&] { return isDone.load(); }, 60));
  mounter.join();
  EXPECT_TRUE(isStarted);
  EXPECT_NE(changerDataP->m_deviceIdP.load(), nullptr);
}

TEST_F(ChangerVolumeMount, UnmountGoesThroughDiskArbitration) {
  ChangerData* changerDataP = StartedChanger(2);
  ASSERT_NE(changerDataP, nullptr);
  {
    platform::log::Capture capture;
    // Unmounting a volume that is not mounted still returns 0; it only logs that the file system
    // is not mounted.
    EXPECT_EQ(UnmountChangerFileSystem(changerDataP, 0), 0);
    EXPECT_EQ(DaemonLines(capture),
              std::vector<std::string>{"UnmountChangerFileSystem: changer file system is not mounted!\n"});
  }
  ASSERT_EQ(MountChangerFileSystem(changerDataP, "/Volumes/Changer", m_requestPort), 0);
  // After a real unmount the record's mount path is cleared.
  EXPECT_EQ(UnmountChangerFileSystem(changerDataP, 0), 0);
  EXPECT_EQ(changerDataP->m_changerMountPathP.load(), nullptr);
}

// A daemon started again after a kill finds its changer's media object still there and forces out
// the volume the killed run had mounted from it; another changer's volume stays.
TEST_F(ChangerVolumeMount, AStartAfterAKillUnmountsOnlyThatChangersVolumeOfTheEarlierRun) {
  ChangerData* changerDataP = StartedChanger(2);
  ASSERT_NE(changerDataP, nullptr);
  // A second changer on the next GUID, mounted elsewhere, whose volume must survive the restart.
  ChangerData* otherP = StartedChanger(2, k_guid + 1);
  ASSERT_NE(otherP, nullptr);
  std::filesystem::create_directories(m_root + "/Volumes/Other");
  ASSERT_EQ(MountChangerFileSystem(changerDataP, "/Volumes/Changer", m_requestPort), 0);
  ASSERT_EQ(MountChangerFileSystem(otherP, "/Volumes/Other", m_requestPort), 0);

  g_allowChangerFSMountAt = 0;
  platform::log::Capture capture;
  // Starting the first changer again plays the restarted daemon's start. It must still succeed,
  // and log one line for the volume it forces out.
  EXPECT_TRUE(StartChangerFileSystemMount(changerDataP));
  EXPECT_EQ(DaemonLines(capture),
            std::vector<std::string>{
                "UnmountEarlierRunVolumes: unmounting /Volumes/Changer, the changer volume of an earlier run.\n"});
  // Only the volume of the changer being started is gone; the other changer's volume stays
  // mounted.
  EXPECT_FALSE(m_host->changerFileSystem().Volume("/Volumes/Changer").has_value());
  EXPECT_TRUE(m_host->changerFileSystem().Volume("/Volumes/Other").has_value());
}

}  // namespace
}  // namespace discwarden::test
