/*
 * Tests the daemon's media mounting against a simulated host: choosing mount point names, mounting
 * and unmounting disc partitions with and without an overlay, sending commands to the changer
 * volume, and formatting a loaded disc. MountPoints only needs a store with a Volumes folder.
 * MediaMounts builds discs with their records and puts them on the mounted list the way a disc in
 * use is. ChangerVolume adds a changer volume mounted in the simulated kernel, and Formatting adds
 * a writable disc that is already mounted. Host knobs force single calls to fail, and log captures
 * check the exact lines each failure path writes.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChangerMount.h"
#include "ClientEventNotifications.h"
#include "DesktopMounts.h"
#include "MediaMount.h"
#include "MountThread.h"
#include "PartitionFixture.h"
#include "StoreFixture.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace {

using discwarden::test::DeviceFileName;
using discwarden::test::DeviceSpec;
using discwarden::test::DiscOf;
using discwarden::test::Entries;
using discwarden::test::MakeDisc;
using discwarden::test::MountPtr;
using discwarden::test::Partition;
using discwarden::test::PartitionFixture;
using discwarden::test::ReadFile;
using discwarden::test::StoreFixture;
using discwarden::test::ChangerDir;
using discwarden::test::WriteFile;

// The changer GUID every test registers; the expected log lines show it printed as
// 0x00a0b0c0d0e0f4b2.
const UInt64 k_guid = 0x00A0B0C0D0E0F4B2ULL;

// ================================================================ mount points

class MountPoints : public StoreFixture {
 protected:
  // Mount points are created under m_root, so the Volumes folder must exist first; the paths
  // returned are checked relative to m_root.
  void SetUp() override {
    StoreFixture::SetUp();
    std::filesystem::create_directories(m_root + "/Volumes");
  }
  // The buffer starts as "unchanged", so the tests can see whether CreateMediaMountPoint wrote it;
  // a failure is expected to leave it empty. The error code is optional and is copied out only
  // when asked for.
  std::string Create(const char* i_nameP, int* o_errP = nullptr) {
    char mountPoint[1024] = "unchanged";
    int err = CreateMediaMountPoint(i_nameP, mountPoint);
    if (o_errP != nullptr) *o_errP = err;
    return mountPoint;
  }
};

TEST_F(MountPoints, NamesAndWhatIsAlreadyThere) {
  // Taken: a directory with something in it, a file, a planted link (to a real directory, and dangling).
  WriteFile(m_root + "/Volumes/Full/file", "x");
  // A plain file takes the name just as a non-empty directory does, so "Plain" becomes "Plain 2".
  WriteFile(m_root + "/Volumes/Plain", "x");
  std::filesystem::create_directories(m_root + "/elsewhere");
  // A link counts as taken even when it points at a real, empty directory. This keeps the daemon
  // from mounting through a planted link.
  std::filesystem::create_directory_symlink(m_root + "/elsewhere", m_root + "/Volumes/Link");
  std::filesystem::create_symlink(m_root + "/nowhere", m_root + "/Volumes/Dangling");
  // Free: a leftover empty directory.
  std::filesystem::create_directories(m_root + "/Volumes/Leftover");
  // Occupies the name that "A/B" turns into once its slash becomes a dash, which pushes it to "A-B
  // 2".
  WriteFile(m_root + "/Volumes/A-B/file", "x");
  // Taken twice.
  WriteFile(m_root + "/Volumes/Twice/file", "x");
  // With both "Twice" and "Twice 2" taken, the suffix keeps counting up and lands on "Twice 3".
  WriteFile(m_root + "/Volumes/Twice 2/file", "x");
  // Each case pairs a requested name with the root-relative mount point expected. Every slash
  // becomes a dash ("/x/" gives "-x-"), and an empty name gets the " 2" suffix straight away.
  struct Case {
    const char* m_name;
    const char* m_mountPoint;
  } cases[] = {
      {"New", "/Volumes/New"},         {"Leftover", "/Volumes/Leftover"}, {"Full", "/Volumes/Full 2"},
      {"Plain", "/Volumes/Plain 2"},   {"Link", "/Volumes/Link 2"},       {"Dangling", "/Volumes/Dangling 2"},
      {"A/B", "/Volumes/A-B 2"},       {"Twice", "/Volumes/Twice 3"},     {"/x/", "/Volumes/-x-"},
      {"", "/Volumes/ 2"},
  };
  for (const Case& c : cases) {
    int err = -1;
    EXPECT_EQ(Create(c.m_name, &err), c.m_mountPoint) << c.m_name;
    EXPECT_EQ(err, 0) << c.m_name;
    // symlink_status does not follow links, so this passes only when a real directory was made at
    // the returned path, not a link to one.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(m_root + c.m_mountPoint))) << c.m_name;
  }
  // What was planted is left as it was.
  EXPECT_TRUE(std::filesystem::is_symlink(m_root + "/Volumes/Link"));
  EXPECT_TRUE(std::filesystem::is_symlink(m_root + "/Volumes/Dangling"));
  // Nothing was created through the link: its target directory is still empty.
  EXPECT_TRUE(std::filesystem::is_empty(m_root + "/elsewhere"));
  EXPECT_TRUE(std::filesystem::is_directory(m_root + "/Volumes"));
}

// With nothing planted, the first candidate for "A/B" is used without a suffix.
TEST_F(MountPoints, AFirstCandidateForAPartitionNamedAB) {
  EXPECT_EQ(Create("A/B"), "/Volumes/A-B");
}

// With no Volumes folder, mkdir fails with ENOENT. The function returns that error, empties the
// output path and logs the errno value with the path.
TEST_F(MountPoints, AVolumesFolderThatCannotBeWrittenFailsWithItsError) {
  std::filesystem::remove_all(m_root + "/Volumes");
  platform::log::Capture capture;
  int err = 0;
  EXPECT_EQ(Create("X", &err), "");
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"CreateMediaMountPoint: error 2 reported while mkdir'ing "
                                                      "/Volumes/X.\n"});
}

// ================================================================ mounting

class MediaMounts : public PartitionFixture {
 protected:
  // A loaded disc of the changer with its records (numbered devices, media info and device
  // files), on the mounted list as a disc in use is.
  MountData* Disc(ChangerData* i_changerDataP, UInt16 i_storageElem, const std::vector<DeviceSpec>& i_devices) {
    // The changer's media info array is built once and reused by later discs of the same changer.
    if (!HasWholeMediaInfoArray(i_changerDataP)) {
      EXPECT_TRUE(BuildMediaInfoArray(i_changerDataP));
    }
    // m_discs owns each disc until TearDown clears it, so the raw pointer returned below stays
    // usable for the whole test.
    m_discs.push_back(MakeDisc(i_changerDataP, i_storageElem, i_devices, "DVD-RAM"));
    MountData* mountDataP = m_discs.back().get();
    {
      // Captured so that a failed save reports the log lines it wrote.
      platform::log::Capture capture;
      EXPECT_TRUE(SaveMediaInfoForMount(mountDataP)) << testing::PrintToString(capture.Lines());
    }
    // List changes go through the list's write lock; the check fails if the lock was not taken or
    // the add failed.
    platform::WriteLock lock(g_listRWLock);
    EXPECT_TRUE(lock.Ok() && AddMountDataToList(&g_mountedMediaListP, mountDataP));
    return mountDataP;
  }
  // A test may have moved a disc to the eject list, so each disc is searched for on both lists and
  // removed from the one that holds it. This happens before m_discs frees the records, so no
  // global list is left pointing at freed memory.
  void TearDown() override {
    {
      platform::WriteLock lock(g_listRWLock);
      for (MountPtr& discP : m_discs) {
        MountList* nodeP = nullptr;
        for (MountList** listPP : {&g_mountedMediaListP, &g_ejectListP})
          if (FindMountNodeInList(*listPP, discP->m_changerDataP->m_changerGUID, discP->m_storageElem, &nodeP))
            (void)RemoveMountDataFromList(listPP, discP.get());
      }
    }
    m_discs.clear();
    PartitionFixture::TearDown();
  }
  // A node with the same GUID and slot is not enough; it must hold this exact MountData, so a disc
  // that was replaced in its slot does not count.
  bool OnList(MountList* i_listP, MountData* i_mountDataP) {
    platform::ReadLock lock(g_listRWLock);
    MountList* nodeP = nullptr;
    return FindMountNodeInList(i_listP, i_mountDataP->m_changerDataP->m_changerGUID, i_mountDataP->m_storageElem,
                               &nodeP) &&
           nodeP->m_mountDataP == i_mountDataP;
  }
  std::vector<MountPtr> m_discs;
};

TEST_F(MediaMounts, EachIdentifiedPartitionUnderVolumesWithTheOverlayThenUnmounted) {
  ChangerData* changerDataP =
      AddChanger(k_guid, 4, {{2, DiscOf({Partition(1, "hfs", "A/B"), Partition(2, "msdos", "DOS"), Partition(3, "", "")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 2);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  MountData* discP = Disc(changerDataP, 2,
                          {{(disk + "s1").c_str(), "A/B", true}, {(disk + "s2").c_str(), "DOS", true},
                           {(disk + "s3").c_str(), "<< UNIDENTIFIED DISC >>", false}});
  DeviceData* firstP = discP->m_firstDeviceP;
  DeviceData* secondP = firstP->m_nextP;
  DeviceData* unidentifiedP = secondP->m_nextP;

  platform::log::Capture capture;
  // Mounting through the first device mounts every identified partition of the disc. Each one gets
  // its real file system and then an overlay stacked on the same point. The unidentified device is
  // skipped and gets no mount point.
  ASSERT_TRUE(MediaMount(changerDataP, firstP, true));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
  EXPECT_STREQ(firstP->m_deviceFullMountPointP, "/Volumes/A-B");
  EXPECT_STREQ(secondP->m_deviceFullMountPointP, "/Volumes/DOS");
  EXPECT_EQ(MountsAt("/Volumes/A-B"),
            (std::vector<std::string>{"hfs /dev/" + disk + "s1", "TCOverlayFS /Volumes/A-B"}));
  EXPECT_EQ(MountsAt("/Volumes/DOS"),
            (std::vector<std::string>{"msdos /dev/" + disk + "s2", "TCOverlayFS /Volumes/DOS"}));
  for (DeviceData* deviceP : {firstP, secondP}) {
    EXPECT_TRUE(deviceP->m_mountSucceeded);
    EXPECT_TRUE(deviceP->m_overlayMountSucceeded);
  }
  EXPECT_FALSE(unidentifiedP->m_mountSucceeded);
  EXPECT_EQ(unidentifiedP->m_deviceFullMountPointP, nullptr);

  // Unmounting through the first device takes down both partitions and removes their directories.
  // m_mountSucceeded stays set while the overlay flag and the mount point path are cleared.
  ASSERT_TRUE(MediaUnmount(firstP, 0));
  EXPECT_EQ(MountsAt("/Volumes/A-B"), std::vector<std::string>{});
  EXPECT_EQ(MountsAt("/Volumes/DOS"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/A-B"));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/DOS"));
  EXPECT_EQ(firstP->m_deviceFullMountPointP, nullptr);
  EXPECT_TRUE(firstP->m_mountSucceeded);
  EXPECT_FALSE(firstP->m_overlayMountSucceeded);
}

TEST_F(MediaMounts, AMountedPartitionShowsTheDiscsFiles) {
  std::string why;
  // Needs real mounts on the machine running the tests, since it reads files through the mounted
  // partition.
  if (!shelvonx::test::RealMountsPossible(&why)) GTEST_SKIP() << "real mounts off: " << why;
  std::string content = m_root + "/source/Photos";
  WriteFile(content + "/Notes/hello.txt", "hello from the disc\n");
  // The partition's content directory is what the mount serves, so the file written above should
  // show up under the mount point.
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Photos", false, content)})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  MountData* discP = Disc(changerDataP, 0, {{disk.c_str(), "Photos", true}});
  ASSERT_TRUE(MediaMount(changerDataP, discP->m_firstDeviceP, true));
  EXPECT_EQ(ReadFile(m_root + "/Volumes/Photos/Notes/hello.txt"), "hello from the disc\n");
  // Read-only: the medium cannot be written.
  EXPECT_NE(::access((m_root + "/Volumes/Photos/Notes").c_str(), W_OK), 0);
  ASSERT_TRUE(MediaUnmount(discP->m_firstDeviceP, 0));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/Photos"));
}

// With the overlay refused, MediaMount still succeeds: the real mount stays and the device is
// announced to disk arbitration without the overlay.
TEST_F(MediaMounts, ARefusedOverlayLeavesThePartitionMountedAndShownToDiskArbitration) {
  ChangerData* changerDataP = AddChanger(
      k_guid, 4, {{0, DiscOf({Partition(0, "hfs", "Whole")})}, {1, DiscOf({Partition(1, "hfs", "Part")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string error;
  // The knob makes the host refuse the overlay's mount(2); the log shows it as error 1.
  ASSERT_TRUE(m_host->SetHostKnob("overlay-refused", kCFBooleanTrue, error)) << error;
  ASSERT_EQ(StartFileSystemUtil(), 0);
  StartDiskArbitrationClient();
  struct Case {
    UInt16 m_storageElem;
    bool m_whole;
    const char* m_name;
    const char* m_suffix;
    int m_flags;
  } cases[] = {{0, true, "Whole", "", 14}, {1, false, "Part", "s1", 10}};
  for (const Case& c : cases) {
    std::string disk = LoadDisc(changerDataP, c.m_storageElem);
    ASSERT_FALSE(disk.empty());
    std::string device = disk + c.m_suffix;
    ASSERT_TRUE(DiskArbitrationKnows(device));
    MountData* discP = Disc(changerDataP, c.m_storageElem, {{device.c_str(), c.m_name, true}});
    // The whole-disk flag is set by hand on the record, since it decides which flags the
    // announcement carries.
    discP->m_firstDeviceP->m_isWholeDisk = c.m_whole;
    platform::log::Capture capture;
    ASSERT_TRUE(MediaMount(changerDataP, discP->m_firstDeviceP, true));
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                   "knob \"overlay-refused\" fired on the host: mount(2) of /Volumes/" +
                                       std::string(c.m_name),
                                   "MediaMount: error calling mount for overlay file system (error = 1).\n"}));
    std::string mountPoint = std::string("/Volumes/") + c.m_name;
    EXPECT_TRUE(discP->m_firstDeviceP->m_mountSucceeded);
    EXPECT_FALSE(discP->m_firstDeviceP->m_overlayMountSucceeded);
    EXPECT_EQ(MountsAt(mountPoint), std::vector<std::string>{"hfs /dev/" + device});
    EXPECT_TRUE(SawAppeared("25 " + device + " " + std::to_string(c.m_flags) + " " + mountPoint)) << c.m_name;
    // Nothing to take off; the partition stays mounted.
    EXPECT_TRUE(UnmountDeviceOverlayFileSystem(discP->m_firstDeviceP));
    ASSERT_TRUE(MediaUnmount(discP->m_firstDeviceP, 0));
    // Each case ejects its disc and waits until its device node is gone, so the next case loads
    // into a clean slot.
    ASSERT_EQ(Driver(k_guid).EjectDisc(c.m_storageElem), 0);
    ASSERT_TRUE(RunUntil([&] { return !std::filesystem::exists(m_root + "/dev/" + disk); }));
  }
}

TEST_F(MediaMounts, TheOverlayComesOffAndThePartitionIsShownToDiskArbitration) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(1, "hfs", "Part")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  StartDiskArbitrationClient();
  ASSERT_TRUE(DiskArbitrationKnows(disk + "s1"));
  MountData* discP = Disc(changerDataP, 0, {{(disk + "s1").c_str(), "Part", true}});
  DeviceData* deviceP = discP->m_firstDeviceP;
  platform::log::Capture capture;
  // Before anything is mounted, removing the overlay fails and logs that the device is not
  // mounted; that is the only line captured in this test.
  EXPECT_FALSE(UnmountDeviceOverlayFileSystem(deviceP));
  ASSERT_TRUE(MediaMount(changerDataP, deviceP, true));
  // Removing the overlay leaves only the real mount, and only then does the slice appear to disk
  // arbitration with its mount point.
  ASSERT_TRUE(UnmountDeviceOverlayFileSystem(deviceP));
  EXPECT_FALSE(deviceP->m_overlayMountSucceeded);
  EXPECT_EQ(MountsAt("/Volumes/Part"), std::vector<std::string>{"hfs /dev/" + disk + "s1"});
  EXPECT_TRUE(SawAppeared("25 " + disk + "s1 10 /Volumes/Part")) << Appeared() << ReadFile(m_root + "/var/log/system.log");
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"UnmountDeviceOverlayFileSystem: the device is not mounted.\n"});
  ASSERT_TRUE(MediaUnmount(deviceP, 0));
}

// An unmount the kernel refuses leaves the mount where it is, and the device keeps track of it:
// a later unmount takes it down, as the eject's forced one does.
TEST_F(MediaMounts, ARefusedUnmountKeepsTheMountRecordedForALaterOne) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(1, "hfs", "Part")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  MountData* discP = Disc(changerDataP, 0, {{(disk + "s1").c_str(), "Part", true}});
  DeviceData* deviceP = discP->m_firstDeviceP;
  // Each case names the layer whose unmount is refused; with an overlay, the overlay is unmounted
  // first, so that is the one the busy error 16 hits.
  struct Case {
    const char* name;
    bool withOverlay;
    std::string refusal;
  } k_cases[] = {
      {"real file system", false, "MediaUnmount: error 16 while unmounting real file system.\n"},
      {"overlay", true, "MediaUnmount: error 16 while unmounting overlay file system.\n"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    // The same device is mounted again in each case, so every case must end fully unmounted.
    ASSERT_TRUE(MediaMount(changerDataP, deviceP, c.withOverlay));
    std::string error;
    ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanTrue, error)) << error;
    {
      platform::log::Capture capture;
      EXPECT_FALSE(MediaUnmount(deviceP, 0));
      EXPECT_EQ(capture.Lines(),
                (std::vector<std::string>{"knob \"unmount-busy\" fired on the host: unmount(2) of /Volumes/Part",
                                          c.refusal}));
    }
    // After the refusal the record still holds its mount point and overlay flag, and these are
    // what let the later MediaUnmount find and take down the mount.
    EXPECT_TRUE(deviceP->m_mountSucceeded);
    EXPECT_STREQ(deviceP->m_deviceFullMountPointP, "/Volumes/Part");
    EXPECT_EQ(deviceP->m_overlayMountSucceeded, c.withOverlay);
    EXPECT_FALSE(MountsAt("/Volumes/Part").empty());
    ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanFalse, error)) << error;
    ASSERT_TRUE(MediaUnmount(deviceP, 0));
    EXPECT_FALSE(deviceP->m_overlayMountSucceeded);
    EXPECT_EQ(deviceP->m_deviceFullMountPointP, nullptr);
    EXPECT_EQ(MountsAt("/Volumes/Part"), std::vector<std::string>{});
  }
}

// One mount point by its path, as the eject's forced unmount takes it down from its own copy of
// the record: the overlay first, then the partition, then the emptied directory.
TEST_F(MediaMounts, OneMountPointComesDownWithOrWithoutItsOverlay) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(1, "hfs", "Part")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  MountData* discP = Disc(changerDataP, 0, {{(disk + "s1").c_str(), "Part", true}});
  DeviceData* deviceP = discP->m_firstDeviceP;
  // The knob line is logged before the busy error of either refused case.
  const std::string busy = "knob \"unmount-busy\" fired on the host: unmount(2) of /Volumes/Part";
  // overlayGone is what UnmountMountPoint reports about the overlay. mountsLeft counts what stays
  // at the mount point: both layers when the overlay is refused, only the partition when the
  // partition is refused.
  struct Case {
    const char* name;
    bool withOverlay;
    bool refused;
    bool overlayGone;
    std::vector<std::string> lines;
    size_t mountsLeft;
  } k_cases[] = {
      {"overlay and partition", true, false, true, {}, 0},
      {"partition alone", false, false, false, {}, 0},
      {"overlay refused", true, true, false, {busy, "Caller: error 16 while unmounting overlay file system.\n"}, 2},
      {"partition refused", false, true, false, {busy, "Caller: error 16 while unmounting real file system.\n"}, 1},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MediaMount(changerDataP, deviceP, c.withOverlay));
    ASSERT_EQ(MountsAt("/Volumes/Part").size(), c.withOverlay ? 2u : 1u);
    std::string error;
    ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", c.refused ? kCFBooleanTrue : kCFBooleanFalse, error)) << error;
    // Starts from the opposite of the expected value, so every case proves the function wrote it.
    bool overlayGone = !c.overlayGone;
    {
      platform::log::Capture capture;
      // The first argument is only the prefix of the log lines, as "Caller:" in the expected text
      // shows. The call returns true unless the unmount was refused.
      EXPECT_EQ(UnmountMountPoint("Caller", "/Volumes/Part", c.withOverlay, 0, &overlayGone), !c.refused);
      EXPECT_EQ(capture.Lines(), c.lines);
    }
    EXPECT_EQ(overlayGone, c.overlayGone);
    EXPECT_EQ(MountsAt("/Volumes/Part").size(), c.mountsLeft);
    // The emptied directory is removed only when both unmounts went through.
    EXPECT_EQ(std::filesystem::exists(m_root + "/Volumes/Part"), c.refused);
    // The device record is the caller's to update; here the next case starts from scratch.
    ASSERT_TRUE(m_host->SetHostKnob("unmount-busy", kCFBooleanFalse, error)) << error;
    // A refused case still has its mounts, so MediaUnmount clears them along with the record.
    // Otherwise the mounts are gone and the record is reset by hand: the path is freed and nulled,
    // and the overlay flag cleared, so the next MediaMount starts fresh.
    if (c.refused) {
      ASSERT_TRUE(MediaUnmount(deviceP, 0));
    } else {
      free(deviceP->m_deviceFullMountPointP);
      deviceP->m_deviceFullMountPointP = nullptr;
      deviceP->m_overlayMountSucceeded = false;
    }
  }
}

TEST_F(MediaMounts, AFailedUtilityMountLeavesTheDeviceUnmountedAndItsDirectory) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(1, "hfs", "Part")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::string error;
  // The knob fails the utility's mount(2) with EIO before the disc is built.
  ASSERT_TRUE(m_host->SetHostKnob("mount-eio", kCFBooleanTrue, error)) << error;
  MountData* discP = Disc(changerDataP, 0, {{(disk + "s1").c_str(), "Part", true}});
  platform::log::Capture capture;
  EXPECT_FALSE(MediaMount(changerDataP, discP->m_firstDeviceP, true));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"knob \"mount-eio\" fired on the host: mount(2) of /Volumes/Part",
                                      "MediaMount: unable to MountPartitionWithUtil for device " + disk + "s1.\n"}));
  // The device record is left as unmounted, while the directory made for it stays behind, empty
  // and with nothing mounted on it.
  EXPECT_FALSE(discP->m_firstDeviceP->m_mountSucceeded);
  EXPECT_EQ(discP->m_firstDeviceP->m_deviceFullMountPointP, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(m_root + "/Volumes/Part"));
  EXPECT_EQ(MountsAt("/Volumes/Part"), std::vector<std::string>{});
}

TEST_F(MediaMounts, TheMountedRootTakesTheOwnerOfTheDeviceFile) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(1, "hfs", "Part", true)}, true)}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  MountData* discP = Disc(changerDataP, 0, {{(disk + "s1").c_str(), "Part", true}});
  DeviceData* deviceP = discP->m_firstDeviceP;
  // Marked writable so that ownership is taken from the device file in the changer's Root folder.
  deviceP->m_writable = true;
  ASSERT_NE(deviceP->m_deviceMountPointNameP, nullptr);
  std::string deviceFile = ChangerDir(m_root, k_guid) + "/Root/" + deviceP->m_deviceMountPointNameP;
  // Gives the device file owner 501 and group 80; the mounted root is expected to show the same
  // pair.
  ASSERT_EQ(::chown(deviceFile.c_str(), 501, 80), 0);
  // Mounted without an overlay, so the stat below sees the partition's own root.
  ASSERT_TRUE(MediaMount(changerDataP, deviceP, false));
  struct stat st;
  ASSERT_EQ(::stat((m_root + "/Volumes/Part").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 80u);
  ASSERT_TRUE(MediaUnmount(deviceP, 0));
}

// ================================================================ the changer volume

class ChangerVolume : public MediaMounts {
 protected:
  // The base TearDown runs first and unlists the discs; then the receive right made by MountVolume
  // is destroyed.
  void TearDown() override {
    MediaMounts::TearDown();
    if (m_requestPort != MACH_PORT_NULL) (void)mach_port_destroy(mach_task_self(), m_requestPort);
  }
  // A changer volume as the kernel has it once mounted; its request port answers nothing.
  void MountVolume(ChangerData* i_changerDataP) {
    // The volume is mounted only in the simulated kernel, so its directory is made by hand.
    std::filesystem::create_directories(m_root + "/Volumes/Changer");
    if (m_requestPort == MACH_PORT_NULL) {
      // One receive right is allocated per test and reused if the volume is mounted again. Nothing
      // reads from it, so requests sent to it go unanswered.
      ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &m_requestPort), KERN_SUCCESS);
    }
    char guid[17];
    // The GUID is written as 16 uppercase hex digits to form the volume's source path under
    // /Library/Changers.
    std::snprintf(guid, sizeof guid, "%016llX", static_cast<unsigned long long>(i_changerDataP->m_changerGUID));
    std::string name = "Changer", source = std::string("/Library/Changers/") + guid + "/Root", dev = "/dev/disk9";
    TavrinChangerFileSystem_args args{};
    args.command = eTCFSMountCommand_InitialMount;
    args.initialMount.changerGUID = i_changerDataP->m_changerGUID;
    args.initialMount.serverPort = m_requestPort;
    args.initialMount.changerName = name.data();
    args.initialMount.source = source.data();
    args.initialMount.dev = dev.data();
    std::string record;
    // The initial-mount arguments are encoded into the record the simulated kernel keeps for the
    // mount. The changer's mount path is then pointed at it, which is how the daemon finds the
    // volume for later commands.
    ASSERT_TRUE(platform::tcfs::EncodeMountRecord(args, record));
    ASSERT_EQ(m_host->kernel().Mount({"/Volumes/Changer", dev, "TChangerFS", 0, 0}, &record), 0);
    ASSERT_TRUE(ReplaceChangerString(i_changerDataP, i_changerDataP->m_changerMountPathP, "/Volumes/Changer"));
  }
  mach_port_t m_requestPort = MACH_PORT_NULL;
  // Whether another thread could write-lock the list now.
  static bool ListLockIsFree() {
    int err = 0;
    std::thread([&] {
      err = g_listRWLock.TryWriteLock();
      if (err == 0) (void)g_listRWLock.Unlock();
    }).join();
    return err == 0;
  }
};

TEST_F(ChangerVolume, CommandsNeedAMountedVolume) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {});
  ASSERT_NE(changerDataP, nullptr);
  std::string name = DeviceFileName("Photos", k_guid, 0, 0);
  std::string renamed = DeviceFileName("Holidays", k_guid, 0, 0);
  {
    platform::log::Capture capture;
    // Without a volume, each command fails and logs that no file system is mounted; the secondary
    // unmount returns EINVAL.
    EXPECT_FALSE(UpdateChangerFileSystemData(changerDataP, 0, 1, 2, "Changer"));
    EXPECT_FALSE(UpdateChangerFileSystemDeviceFileName(changerDataP, name.c_str(), renamed.c_str()));
    EXPECT_EQ(UnmountChangerFileSystemSecondaryMount(changerDataP, name.c_str(), 0), EINVAL);
    std::string text = "no file system mounted for changer 0x00a0b0c0d0e0f4b2.\n";
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"UpdateChangerFileSystemData: " + text,
                                                         "UpdateChangerFileSystemDeviceFileName: " + text,
                                                         "UnmountChangerFileSystemSecondaryMount: " + text}));
  }
  MountVolume(changerDataP);
  // Commands name an entry of the volume: its device file is there.
  WriteFile(ChangerDir(m_root, k_guid) + "/Root/" + name, "");
  platform::log::Capture capture;
  EXPECT_TRUE(UpdateChangerFileSystemData(changerDataP, 0, 1, 2, "Changer"));
  EXPECT_TRUE(UpdateChangerFileSystemDeviceFileName(changerDataP, name.c_str(), renamed.c_str()));
  EXPECT_EQ(UnmountChangerFileSystemSecondaryMount(changerDataP, name.c_str(), 0), 0);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
  // The volume went away behind the daemon's back.
  ASSERT_EQ(m_host->kernel().Unmount("/Volumes/Changer", bsd::MNT_FORCE), 0);
  EXPECT_FALSE(UpdateChangerFileSystemData(changerDataP, 0, 1, 2, "Changer"));
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"UpdateChangerFileSystemData: error calling mount (error = 22)\n"});
}

TEST_F(ChangerVolume, UnfinishingDetachesFinishedDevicesAndAlwaysHandsTheLockBack) {
  ChangerData* changerDataP =
      AddChanger(k_guid, 2, {{1, DiscOf({Partition(1, "hfs", "One"), Partition(2, "hfs", "Two")})}});
  ASSERT_NE(changerDataP, nullptr);
  MountData* discP = Disc(changerDataP, 1, {{"disk2s1", "One", true}, {"disk2s2", "Two", true}});
  DeviceData* firstP = discP->m_firstDeviceP;
  DeviceData* secondP = firstP->m_nextP;
  // One device is finished and the other only has its finish in progress; both are handled when no
  // single device is named.
  firstP->m_finishedState = deviceFinishedStateIsFinished;
  secondP->m_finishedState = deviceFinishedStateFinishInProgress;

  // UnfinishMediaMount is called with the write lock held and must return holding it, even though
  // it lets the lock go during its work.
  ASSERT_EQ(g_listRWLock.WriteLock(), 0);
  // A null disc is refused.
  EXPECT_FALSE(UnfinishMediaMount(nullptr, nullptr, 0));
  {
    // No volume: both fail, each logged, and the lock is held again.
    platform::log::Capture capture;
    EXPECT_FALSE(UnfinishMediaMount(discP, nullptr, 0));
    EXPECT_FALSE(ListLockIsFree());
    std::string noVolume = "UnmountChangerFileSystemSecondaryMount: no file system mounted for changer "
                           "0x00a0b0c0d0e0f4b2.\n";
    std::string failed = "UnfinishMediaMount: error unmounting secondary mount point (error = 22).\n";
    // Each of the two devices tries the secondary unmount and fails, giving two pairs of lines. A
    // failure leaves that device's state unchanged.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{noVolume, failed, noVolume, failed}));
    EXPECT_EQ(firstP->m_finishedState, deviceFinishedStateIsFinished);
    EXPECT_EQ(secondP->m_finishedState, deviceFinishedStateFinishInProgress);
  }
  ASSERT_EQ(g_listRWLock.Unlock(), 0);
  MountVolume(changerDataP);
  ASSERT_EQ(g_listRWLock.WriteLock(), 0);
  // One device only, then all of them.
  EXPECT_TRUE(UnfinishMediaMount(discP, secondP, 0));
  EXPECT_FALSE(ListLockIsFree());
  EXPECT_EQ(firstP->m_finishedState, deviceFinishedStateIsFinished);
  EXPECT_EQ(secondP->m_finishedState, deviceFinishedStateNotFinished);
  // With no device named, the remaining finished device is detached as well.
  EXPECT_TRUE(UnfinishMediaMount(discP, nullptr, 0));
  EXPECT_FALSE(ListLockIsFree());
  EXPECT_EQ(firstP->m_finishedState, deviceFinishedStateNotFinished);
  ASSERT_EQ(g_listRWLock.Unlock(), 0);
  EXPECT_TRUE(ListLockIsFree());
}

// The list lock is let go while the volume detaches a disc's entries for a desktop mount; a disc
// that leaves meanwhile (expiry sends it to the eject list) is followed there, never handled
// through what the command saw before.
TEST_F(ChangerVolume, ADesktopMountFollowsADiscThatLeftWhileItsEntryWasDetached) {
  // The disc is marked finished so a desktop mount has an entry to detach first.
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{1, DiscOf({Partition(1, "hfs", "One")})}});
  ASSERT_NE(changerDataP, nullptr);
  MountData* discP = Disc(changerDataP, 1, {{"disk2s1", "One", true}});
  discP->m_firstDeviceP->m_finishedState = deviceFinishedStateIsFinished;
  MountVolume(changerDataP);
  // Runs on the host's side of the detach, while the daemon waits for its answer.
  struct ExpiresMeanwhile : simhost::ChangerVolumeListener {
    int VolumeMounted(const simhost::ChangerVolumeInfo&) override { return 0; }
    void VolumeUnmounted(const std::string&) override {}
    void EntriesChanged(const std::string&) override {}
    int EntryDetached(const std::string&, const std::string&) override {
      platform::WriteLock lock(g_listRWLock);
      MountList* nodeP = nullptr;
      if (lock.Ok() && FindMountNodeInList(g_mountedMediaListP, k_guid, 1, &nodeP)) {
        MountData* mountDataP = nodeP->m_mountDataP;
        m_moved = RemoveMountDataFromList(&g_mountedMediaListP, mountDataP) &&
                  AddMountDataToList(&g_ejectListP, mountDataP);
      }
      return 0;
    }
    bool m_moved = false;
  } expiresMeanwhile;
  m_host->changerFileSystem().SetListener(&expiresMeanwhile);
  char deviceId[32] = "";
  platform::log::Capture capture;
  // The daemon must look the disc up again after the detach. It finds the disc gone from the
  // mounted list, so the desktop mount fails after waiting for the device to appear.
  EXPECT_FALSE(MountDeviceOnDesktop(k_guid, 1, 0, deviceId, sizeof deviceId)) << "the disc is on its way out";
  m_host->changerFileSystem().SetListener(nullptr);
  EXPECT_TRUE(expiresMeanwhile.m_moved);
  // The disc is flagged to come back on the desktop after its eject, not to be mounted there now.
  EXPECT_TRUE(discP->m_remountOnDesktop) << "it comes back on the desktop after its eject";
  EXPECT_FALSE(discP->m_mountOnDesktop);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"WaitForMediaToMountOnDesktop: timeout while waiting for device to appear.\n",
                                      "MountDeviceOnDesktop: waiting for media to mount on desktop failed.\n"}));
}

// A device file renamed while the volume shows its partition: the volume is told.
TEST_F(ChangerVolume, ARenamedDeviceFileOfAFinishedDeviceIsToldToTheVolume) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{1, DiscOf({Partition(1, "hfs", "One")})}});
  ASSERT_NE(changerDataP, nullptr);
  MountData* discP = Disc(changerDataP, 1, {{"disk2s1", "One", true}});
  DeviceData* deviceP = discP->m_firstDeviceP;
  deviceP->m_finishedState = deviceFinishedStateIsFinished;
  // The device file name is saved as a std::string before the calls below can change the record.
  std::string oldName = deviceP->m_deviceMountPointNameP;
  std::string newName = DeviceFileName("Uno", k_guid, 1, 0);
  {
    platform::log::Capture capture;
    // Without a volume, the rename fails once the volume can't be told, and the failure is logged
    // at both levels.
    EXPECT_FALSE(RenameDeviceMountPointFile(changerDataP, deviceP, oldName.c_str(), newName.c_str()));
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"UpdateChangerFileSystemDeviceFileName: no file system mounted for changer "
                                        "0x00a0b0c0d0e0f4b2.\n",
                                        "RenameDeviceMountPointFile: unable to update the changer file system device "
                                        "file name.\n"}));
  }
  MountVolume(changerDataP);
  platform::log::Capture capture;
  // With the volume mounted, the rename runs from newName back to oldName, and the Root folder is
  // left listing oldName beside .Trashes.
  EXPECT_TRUE(RenameDeviceMountPointFile(changerDataP, deviceP, newName.c_str(), oldName.c_str()));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
  EXPECT_EQ(Entries(ChangerDir(m_root, k_guid) + "/Root"), (std::vector<std::string>{".Trashes", oldName}));
}

// ================================================================ formatting

class Formatting : public MediaMounts {
 protected:
  // A writable disc with one partition "Old" in the slot, mounted as a disc in use.
  MountData* MountedDisc(ChangerData* i_changerDataP, UInt16 i_storageElem, std::string* o_diskP) {
    // Loads the disc and uses the whole disk as its one device, named "Old", marked writable and
    // mounted with an overlay. The disk name goes back through o_diskP.
    std::string disk = LoadDisc(i_changerDataP, i_storageElem);
    EXPECT_FALSE(disk.empty());
    *o_diskP = disk;
    MountData* discP = Disc(i_changerDataP, i_storageElem, {{disk.c_str(), "Old", true}});
    discP->m_firstDeviceP->m_writable = true;
    EXPECT_TRUE(MediaMount(i_changerDataP, discP->m_firstDeviceP, true));
    return discP;
  }
};

TEST_F(Formatting, HFSFormatWithTheSlotNumberRenamesEverythingAndMountsAgain) {
  // The disc sits in slot 4 and starts as an msdos volume named "Old".
  ChangerData* changerDataP = AddChanger(k_guid, 8, {{4, DiscOf({Partition(0, "msdos", "Old", true)}, true)}});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::string disk;
  MountData* discP = MountedDisc(changerDataP, 4, &disk);
  DeviceData* deviceP = discP->m_firstDeviceP;
  std::string oldFile = deviceP->m_deviceMountPointNameP;
  ASSERT_EQ(oldFile, DeviceFileName("Old", k_guid, 4, 0));
  ASSERT_EQ(MountsAt("/Volumes/Old"), (std::vector<std::string>{"msdos /dev/" + disk, "TCOverlayFS /Volumes/Old"}));
  // The status is set to running and the access time zeroed, so the test can see the format set
  // both.
  g_diskFormatStatus = k_formatStatusRunning;
  g_lastAccessTime = 0;

  // The last two arguments ask for the slot number to be added to the name. In the expected
  // results, slot 4 turns "Backup" into "Backup 005", and the blank disc in slot 1 later becomes
  // "Scratch 002".
  ASSERT_TRUE(FormatMedia(changerDataP, discP, deviceP, eMediaFormat_HFS, true, "Backup"));
  EXPECT_EQ(g_diskFormatStatus.load(), k_formatStatusSucceeded);
  EXPECT_NE(g_lastAccessTime.load(), 0);
  EXPECT_STREQ(deviceP->m_deviceNameP, "Backup 005");
  std::string newFile = DeviceFileName("Backup 005", k_guid, 4, 0);
  EXPECT_EQ(deviceP->m_deviceMountPointNameP, newFile);
  // The device file, the record in Discs/00004.plist and the medium all follow the new name, and
  // the old mount point is removed.
  EXPECT_EQ(Entries(ChangerDir(m_root, k_guid) + "/Root"), (std::vector<std::string>{".Trashes", newFile}));
  EXPECT_NE(ReadFile(ChangerDir(m_root, k_guid) + "/Discs/00004.plist").find("Backup 005"), std::string::npos);
  // The medium itself: a new file system and name.
  CFRef<CFDictionaryRef> nodeRef = m_host->ReadDevNode(disk);
  EXPECT_EQ(simhost::cf::GetString(nodeRef.get(), "File System").value_or(""), "hfs");
  EXPECT_EQ(simhost::cf::GetString(nodeRef.get(), "Volume Name").value_or(""), "Backup 005");
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Volumes/Old"));
  // The formatted disc is mounted again under its new name with its overlay, and stays on the
  // mounted list.
  EXPECT_EQ(MountsAt("/Volumes/Backup 005"),
            (std::vector<std::string>{"hfs /dev/" + disk, "TCOverlayFS /Volumes/Backup 005"}));
  EXPECT_FALSE(deviceP->m_deviceFormatInProgress);
  EXPECT_NE(discP->m_lastAccessTime, 0);
  EXPECT_TRUE(OnList(g_mountedMediaListP, discP));
  ASSERT_TRUE(MediaUnmount(deviceP, 0));
}

// A blank disc already in a drive, recorded by an earlier identification (so its device has no
// entry name in memory): the format names the entry before it erases, succeeds and says so, and
// the records follow the new name.
TEST_F(Formatting, ABlankDiscAlreadyInADriveIsFormattedNamedAndRecorded) {
  // A blank disc has no partitions, so its device carries the unidentified name and is not
  // identified.
  simhost::DiscSpec blank = DiscOf({}, true);
  blank.blank = true;
  ChangerData* changerDataP = AddChanger(k_guid, 4, {{1, blank}});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::string disk = LoadDisc(changerDataP, 1);
  ASSERT_FALSE(disk.empty());
  MountData* discP = Disc(changerDataP, 1, {{disk.c_str(), "<< UNIDENTIFIED DISC >>", false}});
  DeviceData* deviceP = discP->m_firstDeviceP;
  // The device value 0x8000 that the blank disc's record carries is the one MountAndFormatMedia is
  // asked for below; after the format it is expected to be 0.
  ASSERT_EQ(deviceP->m_device, 0x8000);
  deviceP->m_writable = true;
  {
    // The entry name is cleared under the list lock, as an earlier identification leaves it; the
    // format must then name the entry itself before erasing.
    platform::WriteLock lock(g_listRWLock);
    free(deviceP->m_deviceMountPointNameP);
    deviceP->m_deviceMountPointNameP = nullptr;
  }
  g_diskFormatStatus = k_formatStatusRunning;
  platform::log::Capture capture;
  ASSERT_TRUE(MountAndFormatMedia(k_guid, 1, 0x8000, true, "Scratch"));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
  EXPECT_EQ(g_diskFormatStatus.load(), k_formatStatusSucceeded);
  EXPECT_STREQ(deviceP->m_deviceNameP, "Scratch 002");
  EXPECT_EQ(deviceP->m_device, 0);
  std::string newFile = DeviceFileName("Scratch 002", k_guid, 1, 0);
  EXPECT_EQ(deviceP->m_deviceMountPointNameP, newFile);
  EXPECT_EQ(Entries(ChangerDir(m_root, k_guid) + "/Root"), (std::vector<std::string>{".Trashes", newFile}));
  std::string record = ReadFile(ChangerDir(m_root, k_guid) + "/Discs/00001.plist");
  EXPECT_NE(record.find("Scratch 002"), std::string::npos);
  // The record no longer mentions the unidentified name, only the new one.
  EXPECT_EQ(record.find("UNIDENTIFIED"), std::string::npos);
  EXPECT_EQ(simhost::cf::GetString(m_host->ReadDevNode(disk).get(), "Volume Name").value_or(""), "Scratch 002");
  EXPECT_TRUE(OnList(g_mountedMediaListP, discP));
  ASSERT_TRUE(MediaUnmount(deviceP, 0));
}

TEST_F(Formatting, AnUnknownFormatIsRefusedAndTheDiscGoesToTheEjectList) {
  ChangerData* changerDataP = AddChanger(k_guid, 4, {{0, DiscOf({Partition(0, "hfs", "Old", true)}, true)}});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::string disk;
  MountData* discP = MountedDisc(changerDataP, 0, &disk);
  g_diskFormatStatus = k_formatStatusRunning;
  platform::log::Capture capture;
  // 3 is not an accepted format value, so the call is refused with nothing logged but the invalid
  // type.
  EXPECT_FALSE(FormatMedia(changerDataP, discP, discP->m_firstDeviceP, static_cast<EMediaFormat>(3), false, "New"));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"FormatMedia: Invalid format type (3).\n"});
  EXPECT_EQ(g_diskFormatStatus.load(), k_formatStatusFailed);
  // The refused disc is moved from the mounted list to the eject list. It was unmounted for the
  // format and stays unmounted, and its medium keeps the name "Old".
  EXPECT_TRUE(OnList(g_ejectListP, discP));
  EXPECT_FALSE(OnList(g_mountedMediaListP, discP));
  EXPECT_FALSE(discP->m_firstDeviceP->m_deviceFormatInProgress);
  // Unmounted for the format, left so for the eject; the medium untouched.
  EXPECT_EQ(MountsAt("/Volumes/Old"), std::vector<std::string>{});
  EXPECT_EQ(simhost::cf::GetString(m_host->ReadDevNode(disk).get(), "Volume Name").value_or(""), "Old");
}

// A store whose disk is full could not record what the format made: the format is refused before
// the erase, the disc keeps its volume and its record, and the disc stays mounted. Before, the
// disc was erased and its record kept naming the volume that was gone.
TEST_F(Formatting, AFormatTheFullStoreCouldNotRecordIsRefusedBeforeTheErase) {
  std::string whyNot;
  if (!shelvonx::test::RealMountsPossible(&whyNot)) GTEST_SKIP() << "needs a small tmpfs of its own: " << whyNot;
  ChangerData* changerDataP = AddChanger(k_guid, 4, {{0, DiscOf({Partition(0, "hfs", "Old", true)}, true)}});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::string disk;
  MountData* discP = MountedDisc(changerDataP, 0, &disk);
  const std::string discs = ChangerDir(m_root, k_guid) + "/Discs";
  const std::string record = "<plist><dict><key>partitions</key><string>Old</string></dict></plist>\n";
  // A 16k tmpfs over the Discs folder lets the store run out of space without filling the real
  // disk.
  ASSERT_EQ(::mount("tmpfs", discs.c_str(), "tmpfs", 0, "size=16k,mode=0775"), 0) << strerror(errno);
  // The guard's destructor detaches the tmpfs even when an assertion ends the test early.
  struct Unmount {
    std::string m_path;
    ~Unmount() { (void)::umount2(m_path.c_str(), MNT_DETACH); }
  } unmount{discs};
  WriteFile(discs + "/00000.plist", record);
  {
    std::ofstream filler(discs + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    // Tries to write 8 blocks of 4096 bytes, 32768 in all, into 16k; the loop stops once the
    // stream fails, leaving the store full.
    for (int i = 0; i < 8 && filler; ++i) filler << block;
  }
  g_diskFormatStatus = k_formatStatusRunning;
  platform::log::Capture capture;
  // The format checks for room for the new record before erasing, so it fails with one log line
  // and the disc, its record and its name stay as they were.
  EXPECT_FALSE(FormatMedia(changerDataP, discP, discP->m_firstDeviceP, eMediaFormat_HFS, false, "New"));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{
                                 "FormatMedia: the store has no room for the disc's new record; the disc is left as "
                                 "it is.\n"});
  EXPECT_EQ(g_diskFormatStatus.load(), k_formatStatusFailed);
  EXPECT_EQ(simhost::cf::GetString(m_host->ReadDevNode(disk).get(), "Volume Name").value_or(""), "Old");
  EXPECT_EQ(ReadFile(discs + "/00000.plist"), record);
  EXPECT_STREQ(discP->m_firstDeviceP->m_deviceNameP, "Old");
}

TEST_F(Formatting, AFailingFormatterFailsTheFormat) {
  ChangerData* changerDataP = AddChanger(k_guid, 4, {{0, DiscOf({Partition(0, "hfs", "Old", true)}, true)}});
  ASSERT_NE(changerDataP, nullptr);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::string disk;
  MountData* discP = MountedDisc(changerDataP, 0, &disk);
  std::string error;
  // The knob fails the formatter run on the disc's device node; the log shows that as newfs error
  // 1.
  ASSERT_TRUE(m_host->SetHostKnob("newfs-fails", kCFBooleanTrue, error)) << error;
  platform::log::Capture capture;
  EXPECT_FALSE(FormatMedia(changerDataP, discP, discP->m_firstDeviceP, eMediaFormat_MSDOS, false, "NEW"));
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"knob \"newfs-fails\" fired on the host: format of /dev/" + disk,
                                                       "FormatMedia: error running newfs (1)\n"}));
  EXPECT_EQ(g_diskFormatStatus.load(), k_formatStatusFailed);
  // A failed formatter sends the disc to the eject list, and the device keeps its old name.
  EXPECT_TRUE(OnList(g_ejectListP, discP));
  EXPECT_STREQ(discP->m_firstDeviceP->m_deviceNameP, "Old");
}

}  // namespace
