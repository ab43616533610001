/*
 * Tests the filter for ".fs" bundle folder names, the comparator that orders matching entries by
 * FSProbeOrder, the table StartFileSystemUtil builds from the bundles under the test root, and
 * MountPartitionWithUtil's scan, which probes and mounts a partition through each matching
 * utility. The table is built when StartFileSystemUtil runs, so each test writes or changes its
 * bundles first and only then starts it. Most scan tests install script bundles that append every
 * call to util.log and exit with chosen statuses. The log then shows exactly which utilities were
 * probed or asked to mount, and in what order.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileSystemUtil.h"
#include "PartitionFixture.h"
#include "platform/Log.h"

namespace {

using discwarden::test::DiscOf;
using discwarden::test::Partition;
using discwarden::test::PartitionFixture;
using discwarden::test::ReadFile;
using discwarden::test::WriteFile;

const UInt64 k_guid = 0x00A0B0C0D0E0F4A1ULL;
// Bundle folder relative to the test root; utilPath values and log lines use it without the root,
// as TableBundles and the expected log lines show.
const char* const k_filesystems = "/System/Library/Filesystems";

// A name is kept only when its first ".fs" is also its end: "a.fsx.fs" first meets ".fs" inside
// ".fsx", "x.fs.fs" meets it at index 1, and "." and "udf" have none.
TEST(IsDotFSDirectory, KeepsNamesWhoseFirstDotFSEndsThem) {
  struct Case {
    const char* m_name;
    bool m_kept;
  } cases[] = {
      {"cd9660.fs", true}, {"hfs.fs", true},    {"a.fsx.fs", false}, {"msdos.fs.old", false},
      {"udf", false},      {".fs", true},       {"x.fs.fs", false},  {".", false},
  };
  for (const Case& c : cases) {
    // The zeroed entry plus copying at most size - 1 bytes leaves d_name NUL-terminated even if a
    // case name were too long.
    struct dirent entry = {};
    strncpy(entry.d_name, c.m_name, sizeof entry.d_name - 1);
    EXPECT_EQ(IsDotFSDirectory(&entry) != 0, c.m_kept) << c.m_name;
  }
}

// Builds a dictionary whose only key is FSProbeOrder holding the given value, or an empty
// dictionary for null, returned through the immutable-typed ref.
CFRef<CFDictionaryRef> Entry(CFTypeRef i_orderRef) {
  CFRef<CFMutableDictionaryRef> dictRef(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (i_orderRef != nullptr) CFDictionarySetValue(dictRef.get(), CFSTR("FSProbeOrder"), i_orderRef);
  return CFRef<CFDictionaryRef>(dictRef.release());
}

// Two SInt32 orders compare numerically; an entry with no order, a string order or a double order
// compares equal on either side, so such entries get no fixed place in the sort.
TEST(CompareDicts, OrdersByProbeOrderAndTakesAnythingElseAsEqual) {
  SInt32 low = 1000, high = 2000;
  double fraction = 1500.5;
  CFRef<CFNumberRef> lowRef(CFNumberCreate(nullptr, kCFNumberSInt32Type, &low));
  CFRef<CFNumberRef> highRef(CFNumberCreate(nullptr, kCFNumberSInt32Type, &high));
  CFRef<CFNumberRef> fractionRef(CFNumberCreate(nullptr, kCFNumberDoubleType, &fraction));
  CFRef<CFDictionaryRef> lowDict = Entry(lowRef.get()), highDict = Entry(highRef.get());
  CFRef<CFDictionaryRef> noOrder = Entry(nullptr), textOrder = Entry(CFSTR("1")), fractionOrder = Entry(fractionRef.get());
  EXPECT_EQ(compareDicts(lowDict.get(), highDict.get(), nullptr), kCFCompareLessThan);
  EXPECT_EQ(compareDicts(highDict.get(), lowDict.get(), nullptr), kCFCompareGreaterThan);
  EXPECT_EQ(compareDicts(lowDict.get(), lowDict.get(), nullptr), kCFCompareEqualTo);
  for (CFDictionaryRef otherRef : {noOrder.get(), textOrder.get(), fractionOrder.get()}) {
    EXPECT_EQ(compareDicts(lowDict.get(), otherRef, nullptr), kCFCompareEqualTo);
    EXPECT_EQ(compareDicts(otherRef, highDict.get(), nullptr), kCFCompareEqualTo);
  }
}

// A file-system bundle whose utility is a script that writes each call to "/util.log" and
// answers the probe and the mount with the given statuses.
void WriteScriptBundle(const std::string& i_root, const std::string& i_name, const std::string& i_hint, int i_order,
                       int i_probeStatus, int i_mountStatus) {
  // Layout: <root>/System/Library/Filesystems/<name>.fs/Contents holds Info.plist and
  // Resources/<name>.util, the executable named in the plist.
  std::string bundle = i_root + k_filesystems + "/" + i_name + ".fs/Contents";
  // One media type, "Only", matches on Content Hint alone; a bundle whose hint differs from the
  // partition's is never probed, as the "other" bundle in ProbeAnswersAndTheScanOrder shows.
  WriteFile(bundle + "/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>FSMediaTypes</key><dict>"
            "<key>Only</key><dict><key>FSMediaProperties</key><dict><key>Content Hint</key><string>" +
                i_hint + "</string></dict><key>FSProbeOrder</key><integer>" + std::to_string(i_order) +
                "</integer><key>FSProbeExecutable</key><string>" + i_name +
                ".util</string></dict></dict></dict></plist>\n");
  std::string util = bundle + "/Resources/" + i_name + ".util";
  // Logs "<name> <flag> <disk>" and exits with the probe status for -p, the mount status for -m,
  // and 1 otherwise. Exit statuses are 0–255, so a negative answer such as -1 is written as 255.
  // UtilLog reads m_root/util.log, so the tests rely on SHELVONX_SYSROOT naming m_root.
  WriteFile(util, "#!/bin/sh\necho \"" + i_name + " $1 $2\" >> \"$SHELVONX_SYSROOT/util.log\"\ncase \"$1\" in\n-p) exit " +
                      std::to_string(i_probeStatus) + ";;\n-m) exit " + std::to_string(i_mountStatus) +
                      ";;\nesac\nexit 1\n");
  // The execute bits let the scan run the script; AUtilityThatCannotBeStartedIsLoggedAndPassedOver
  // removes them to make that fail.
  std::filesystem::permissions(util, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec);
}

class FileSystemUtil : public PartitionFixture {
 protected:
  // The bundle of each entry of the table, in table order.
  std::vector<std::string> TableBundles() {
    // A missing table yields an empty list, which fails any comparison with an expected table.
    std::vector<std::string> bundles;
    CFRef<CFArrayRef> tableRef(CopyFSMatchingArray());
    if (!tableRef) return bundles;
    for (CFIndex i = 0; i < CFArrayGetCount(tableRef.get()); ++i) {
      auto entryRef = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(tableRef.get(), i));
      auto pathRef = static_cast<CFStringRef>(CFDictionaryGetValue(entryRef, CFSTR("utilPath")));
      char path[1024] = "";
      // If the key is missing or the path does not fit in 1024 bytes, the text stays empty and the
      // prefix check below fails as well.
      EXPECT_TRUE(pathRef != nullptr && CFStringGetCString(pathRef, path, sizeof path, kCFStringEncodingUTF8));
      std::string text = path;
      std::string prefix = std::string(k_filesystems) + "/";
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      // Keeps the folder between the prefix and the next slash:
      // ".../Filesystems/hfs.fs/Contents/Resources/hfs.util" gives "hfs.fs".
      bundles.push_back(text.substr(prefix.size(), text.find('/', prefix.size()) - prefix.size()));
    }
    return bundles;
  }
  // Only the bundles a test writes.
  void ClearBundles() {
    // Removes the installed bundles too, so the table holds only what the test writes next.
    std::filesystem::remove_all(m_root + k_filesystems);
    std::filesystem::create_directories(m_root + k_filesystems);
  }
  std::string UtilLog() { return ReadFile(m_root + "/util.log"); }
  // Loads the disc and waits until Disk Arbitration's own probe of it is over: the probe runs on
  // its own thread, and a late one would run and log the bundles a test writes afterwards.
  std::string LoadProbedDisc(ChangerData* i_changerDataP, int i_storageElem) {
    std::string disk = LoadDisc(i_changerDataP, i_storageElem);
    // Polls the host's disk list until the disc's entry is marked recognised, for at most 3000
    // units of RunUntil's timeout.
    bool probed = !disk.empty() && RunUntil([&] {
      for (const simhost::DADisk& d : m_host->diskArbitration().Disks())
        if (d.bsdName == disk) return d.recognised;
      return false;
    }, 3000);
    EXPECT_TRUE(probed) << "Disk Arbitration never recognised " << disk;
    // An empty result makes the callers' ASSERT_FALSE(disk.empty()) stop the test.
    return probed ? disk : "";
  }
};

// The decoy "a.fsx.fs" has a utility but fails the name filter, while "ufs.fs" passes the filter
// but lacks its utility. Its entry is dropped with one log line carrying err = 2, and the
// remaining bundles appear in their probe order.
TEST_F(FileSystemUtil, TableOfTheInstalledBundlesInProbeOrderWithoutTheDecoyOrAMissingUtility) {
  // The changer's own bundles depend on what else is built: this table is the disc bundles'.
  std::filesystem::remove_all(m_root + k_filesystems + "/TavrinChangerFileSystem.fs");
  std::filesystem::remove_all(m_root + k_filesystems + "/TavrinChangerBlankDisk.fs");
  ASSERT_TRUE(std::filesystem::exists(m_root + k_filesystems + "/a.fsx.fs/Contents/Resources/fsx.util"));
  ASSERT_FALSE(std::filesystem::exists(m_root + k_filesystems + "/ufs.fs/Contents/Resources/ufs.util"));
  platform::log::Capture capture;
  // The table is read only after a successful start, which returns 0.
  ASSERT_EQ(StartFileSystemUtil(), 0);
  EXPECT_EQ(TableBundles(), (std::vector<std::string>{"hfs.fs", "cd9660.fs", "udf.fs", "msdos.fs"}));
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"CreateFSMatchingArray: unable to CreateUtilPath for util "
                                     "/System/Library/Filesystems/ufs.fs/utilPath 0 (err = 2).\n"});
}

// A bundle without Info.plist and one whose FSMediaTypes is a string are each logged and skipped;
// only the script bundle enters the table.
TEST_F(FileSystemUtil, BundlesWithoutUsableMediaTypesAreSkippedAndAnUnreadableFolderFails) {
  ClearBundles();
  WriteScriptBundle(m_root, "good", "Apple_HFS", 10, 255, 253);
  WriteFile(m_root + k_filesystems + "/noinfo.fs/Contents/Resources/x.util", "");
  WriteFile(m_root + k_filesystems + "/notypes.fs/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>FSMediaTypes</key>"
            "<string>no</string></dict></plist>\n");
  platform::log::Capture capture;
  ASSERT_EQ(StartFileSystemUtil(), 0);
  EXPECT_EQ(TableBundles(), std::vector<std::string>{"good.fs"});
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "CreateFSMatchingArray: unable to CFBundleCopyInfoDictionaryInDirectory for util "
                "/System/Library/Filesystems/noinfo.fs.\n",
                "CreateFSMatchingArray: unable to get kFSMediaTypeKey value for util "
                "/System/Library/Filesystems/notypes.fs.\n"}));

  std::filesystem::remove_all(m_root + k_filesystems);
  // With the folder gone, the start fails with ENOENT instead of building an empty table.
  EXPECT_EQ(StartFileSystemUtil(), ENOENT);
}

TEST_F(FileSystemUtil, InstalledUtilityMountsAnHFSPartition) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Alpha")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::filesystem::create_directories(m_root + "/Volumes/Alpha");
  ASSERT_TRUE(MountPartitionWithUtil(disk.c_str(), "/Volumes/Alpha", false, false));
  auto mount = m_host->kernel().TopMountAt("/Volumes/Alpha");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->fsType, "hfs");
  EXPECT_EQ(mount->device, "/dev/" + disk);
  // A different owner pid shows the mount came from a child process running the utility, not from
  // the test process.
  EXPECT_NE(mount->ownerPid, ::getpid()) << "the bundle's utility mounts it";
}

TEST_F(FileSystemUtil, AnswerMinus6MountsThroughSbinMount) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{1, DiscOf({Partition(0, "cd9660", "Songs")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadDisc(changerDataP, 1);
  ASSERT_FALSE(disk.empty());
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::filesystem::create_directories(m_root + "/Volumes/Songs");
  ASSERT_TRUE(MountPartitionWithUtil(disk.c_str(), "/Volumes/Songs", false, false));
  auto mount = m_host->kernel().TopMountAt("/Volumes/Songs");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->fsType, "cd9660");
  // The mount is expected to carry MNT_RDONLY.
  EXPECT_EQ(mount->flags & bsd::MNT_RDONLY, bsd::MNT_RDONLY);
}

// Probe answers that count as recognised (-1 is 255, -9 is 247) and one that does not.
TEST_F(FileSystemUtil, ProbeAnswersAndTheScanOrder) {
  // 255 (-1) and 247 (-9) count as recognised, so "first" mounts and the scan stops; 254 does not,
  // so the scan moves on to "second".
  struct Case {
    int m_firstProbe;
    bool m_firstMounts;
  } cases[] = {{255, true}, {247, true}, {254, false}};
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Alpha")})}});
  ASSERT_NE(changerDataP, nullptr);
  // Waiting for Disk Arbitration's own probe keeps its calls to the scripts out of util.log.
  std::string disk = LoadProbedDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  std::filesystem::create_directories(m_root + "/Volumes/Alpha");
  for (const Case& c : cases) {
    ClearBundles();
    // Each case starts with an empty log.
    std::filesystem::remove(m_root + "/util.log");
    WriteScriptBundle(m_root, "first", "Apple_HFS", 10, c.m_firstProbe, 253);
    WriteScriptBundle(m_root, "second", "Apple_HFS", 20, 255, 253);
    // Matches another medium only: never probed.
    WriteScriptBundle(m_root, "other", "UDF", 5, 255, 253);
    ASSERT_EQ(StartFileSystemUtil(), 0);
    EXPECT_TRUE(MountPartitionWithUtil(disk.c_str(), "/Volumes/Alpha", false, true)) << c.m_firstProbe;
    // For 254 the log is "first -p", "second -p", "second -m", each followed by the disk name; for
    // a recognised answer it is "first -p", "first -m".
    std::string expected = c.m_firstMounts ? "first -p " + disk + "\nfirst -m " + disk + "\n"
                                           : "first -p " + disk + "\nsecond -p " + disk + "\nsecond -m " + disk + "\n";
    EXPECT_EQ(UtilLog(), expected) << c.m_firstProbe;
  }
}

// 254 and 1 are not recognised, and "third" recognises but answers 252 to the mount. After every
// entry has been tried, the scan returns false, logs nothing and leaves no mount.
TEST_F(FileSystemUtil, APartitionNoUtilityRecognisesFailsAfterEveryEntry) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Alpha")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadProbedDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ClearBundles();
  WriteScriptBundle(m_root, "first", "Apple_HFS", 10, 254, 253);
  WriteScriptBundle(m_root, "second", "Apple_HFS", 20, 1, 253);
  // Recognises, but its mount answers neither -3 nor -6.
  WriteScriptBundle(m_root, "third", "Apple_HFS", 30, 255, 252);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::filesystem::create_directories(m_root + "/Volumes/Alpha");
  platform::log::Capture capture;
  EXPECT_FALSE(MountPartitionWithUtil(disk.c_str(), "/Volumes/Alpha", false, false));
  EXPECT_EQ(UtilLog(), "first -p " + disk + "\nsecond -p " + disk + "\nthird -p " + disk + "\nthird -m " + disk + "\n");
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_FALSE(m_host->kernel().TopMountAt("/Volumes/Alpha"));
}

// Once "/sbin/mount" has mounted the partition the scan ends: a later utility that recognises it
// too would otherwise mount it a second time.
TEST_F(FileSystemUtil, ASuccessfulSbinMountEndsTheScan) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Alpha")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadProbedDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ClearBundles();
  WriteScriptBundle(m_root, "first", "Apple_HFS", 10, 255, 250);
  WriteScriptBundle(m_root, "second", "Apple_HFS", 20, 255, 250);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  std::filesystem::create_directories(m_root + "/Volumes/Alpha");
  EXPECT_TRUE(MountPartitionWithUtil(disk.c_str(), "/Volumes/Alpha", false, false));
  EXPECT_EQ(UtilLog(), "first -p " + disk + "\nfirst -m " + disk + "\n");
  EXPECT_EQ(m_host->kernel().MountsOfDevice("/dev/" + disk).size(), 1u);
}

TEST_F(FileSystemUtil, AUtilityThatCannotBeStartedIsLoggedAndPassedOver) {
  ChangerData* changerDataP = AddChanger(k_guid, 2, {{0, DiscOf({Partition(0, "hfs", "Alpha")})}});
  ASSERT_NE(changerDataP, nullptr);
  std::string disk = LoadProbedDisc(changerDataP, 0);
  ASSERT_FALSE(disk.empty());
  ClearBundles();
  WriteScriptBundle(m_root, "broken", "Apple_HFS", 10, 255, 253);
  WriteScriptBundle(m_root, "good", "Apple_HFS", 20, 255, 253);
  ASSERT_EQ(StartFileSystemUtil(), 0);
  // The table holds the path; the file turns into something that cannot run.
  std::string broken = m_root + k_filesystems + "/broken.fs/Contents/Resources/broken.util";
  // Dropping the execute bits after the table is built makes starting "broken" fail; it never
  // writes to util.log, so only "good" appears there.
  std::filesystem::permissions(broken, std::filesystem::perms::owner_read);
  std::filesystem::create_directories(m_root + "/Volumes/Alpha");
  // Settled first: the host's own handling of the new disc logs nothing into the capture.
  ASSERT_TRUE(DiskArbitrationKnows(disk));
  platform::log::Capture capture;
  EXPECT_TRUE(MountPartitionWithUtil(disk.c_str(), "/Volumes/Alpha", false, false));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"MountPartitionWithUtil: error execl'ing "
                                                      "/System/Library/Filesystems/broken.fs/Contents/Resources/"
                                                      "broken.util\n"});
  EXPECT_EQ(UtilLog(), "good -p " + disk + "\ngood -m " + disk + "\n");
}

}  // namespace
