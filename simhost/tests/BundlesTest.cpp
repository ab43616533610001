// The file-system bundles `simhostd init` installs, read the way the daemon builds its utility
// table: a directory scan with the ".fs" filter, each bundle's "FSMediaTypes", the utility path
// from the resources directory and "FSProbeExecutable" resolved with realpath (a missing file
// drops the entry), the table sorted by "FSProbeOrder"; then each entry's media properties
// matched against the media a changer publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "HostFixture.h"
#include "Install.h"
#include "platform/BSD.h"
#include "platform/CFBundle.h"

namespace simhost::test {
namespace {

namespace fs = std::filesystem;

// The GUID the test uses to look up the changer's block-switch and robotics services.
constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;
constexpr const char* kFilesystems = "/System/Library/Filesystems";

// Accepts a name only when its first ".fs" ends it. "hfs.fs" passes, but for "a.fsx.fs" strstr
// finds the ".fs" inside ".fsx", where fsAt[3] is 'x', so it is rejected.
int IsDotFSDirectory(const struct dirent* entry) {
  const char* fsAt = std::strstr(entry->d_name, ".fs");
  return fsAt && fsAt[3] == '\0';
}

// One row of the utility table: bundle directory name, FSMediaTypes key, probe order (-1 when
// absent), resolved utility path and retained media properties.
struct TableEntry {
  std::string bundle;
  std::string key;
  int64_t order = 0;
  std::string utilPath;
  CFRef<CFDictionaryRef> mediaProperties;
};

// Yields "" for a null string or one that fails to convert into the 1024-byte buffer.
std::string Text(CFStringRef s) {
  char buf[1024];
  return s && CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8) ? buf : "";
}

// "" when the utility does not resolve.
std::string UtilPath(const std::string& bundlePath, CFDictionaryRef entry) {
  CFRef<CFStringRef> path(CFStringCreateWithCString(nullptr, bundlePath.c_str(), kCFStringEncodingUTF8));
  CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
  CFRef<CFBundleRef> bundle(CFBundleCreate(nullptr, url.get()));
  if (!bundle) return "";
  CFRef<CFURLRef> resources(CFBundleCopyResourcesDirectoryURL(bundle.get()));
  CFRef<CFStringRef> relative(CFURLCopyPath(resources.get()));
  auto executable = static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("FSProbeExecutable")));
  // The executable value must be a CFString; any other type, or a missing resources path, yields
  // "".
  if (!relative || !executable || CFGetTypeID(executable) != CFStringGetTypeID()) return "";
  char joined[1024];
  // The resources URL's path is joined as relative to the bundle; realpath below collapses any
  // doubled slashes and fails if the file is missing.
  std::snprintf(joined, sizeof joined, "%s/%s/%s", bundlePath.c_str(), Text(relative.get()).c_str(),
                Text(executable).c_str());
  char resolved[bsd::kMacPathMax];
  return bsd::realpath(joined, resolved) ? resolved : "";
}

// Every name the filter passes goes into o_bundles, even when none of its entries survives. Each
// dirent, and then the list, is freed here.
std::vector<TableEntry> ReadTable(std::vector<std::string>& o_bundles) {
  std::vector<TableEntry> table;
  struct dirent** list = nullptr;
  int n = bsd::scandir(kFilesystems, &list, IsDotFSDirectory, alphasort);
  // scandir returns -1 on failure, and the loop then runs zero times.
  EXPECT_GE(n, 0);
  for (int i = 0; i < n; ++i) {
    std::string name = list[i]->d_name;
    std::free(list[i]);
    o_bundles.push_back(name);
    std::string bundlePath = std::string(kFilesystems) + "/" + name;
    CFRef<CFStringRef> path(CFStringCreateWithCString(nullptr, bundlePath.c_str(), kCFStringEncodingUTF8));
    CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
    CFRef<CFDictionaryRef> info(CFBundleCopyInfoDictionaryInDirectory(url.get()));
    CFDictionaryRef types = info ? cf::GetDict(info.get(), "FSMediaTypes") : nullptr;
    EXPECT_TRUE(types) << name;
    for (const std::string& key : cf::Keys(types)) {
      CFDictionaryRef entry = cf::GetDict(types, key);
      std::string util = entry ? UtilPath(bundlePath, entry) : "";
      // This drop is what removes entries whose utility was never built, such as ufs.fs's.
      if (util.empty()) continue;
      CFDictionaryRef props = cf::GetDict(entry, "FSMediaProperties");
      // The properties belong to `info`, which is released at the end of this iteration, so they
      // are retained to outlive it.
      table.push_back({name, key, cf::GetInt(entry, "FSProbeOrder").value_or(-1), util,
                       CFRef<CFDictionaryRef>::Retain(props)});
    }
  }
  std::free(list);
  // stable_sort keeps scan-then-key order among equal probe orders, and entries without
  // FSProbeOrder (-1) sort first.
  std::stable_sort(table.begin(), table.end(), [](const TableEntry& a, const TableEntry& b) { return a.order < b.order; });
  return table;
}

class BundlesTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    std::vector<std::string> installed;
    std::string error;
    // Each test gets a fresh 10.3.9 root at m_root, installed from the build stage and source
    // directories.
    ASSERT_TRUE(InitRoot(m_root, SHELVONX_STAGE_DIR, SHELVONX_SOURCE_DIR, "10.3.9", installed, error)) << error;
  }
  // Decides whether a changer utility's entry should appear in the parsed table.
  static bool Built(const char* stageName) { return fs::exists(std::string(SHELVONX_STAGE_DIR) + "/" + stageName); }
  ServiceId Medium(const std::string& bsd) {
    auto m = cf::Dict();
    cf::Set(m.get(), "BSD Name", bsd);
    std::vector<ServiceId> found = m_host->registry().Match(m.get());
    // Returns 0 for no match or for more than one match, which Matching then reports as a failure.
    return found.size() == 1 ? found[0] : 0;
  }
  // The bundles whose entries match the medium, in table order.
  std::vector<std::string> Matching(const std::vector<TableEntry>& table, const std::string& bsd) {
    std::vector<std::string> out;
    ServiceId medium = Medium(bsd);
    EXPECT_NE(medium, 0u) << bsd;
    for (const TableEntry& e : table)
      if (e.mediaProperties && m_host->registry().MatchPropertyTable(medium, e.mediaProperties.get()))
        out.push_back(e.bundle);
    return out;
  }
};

TEST_F(BundlesTest, TheTableParsesWithTheDecoyFilteredAndTheMissingUtilitySkipped) {
  std::vector<std::string> bundles;
  std::vector<TableEntry> table = ReadTable(bundles);
  // alphasort order puts the capitalised changer bundles before the lowercase system ones.
  EXPECT_EQ(bundles, (std::vector<std::string>{"TavrinChangerBlankDisk.fs", "TavrinChangerFileSystem.fs", "cd9660.fs",
                                                "hfs.fs", "msdos.fs", "udf.fs", "ufs.fs"}))
      << "a.fsx.fs is no .fs directory";
  EXPECT_TRUE(fs::exists(m_root + "/System/Library/Filesystems/a.fsx.fs/Contents/Resources/fsx.util"))
      << "the decoy is complete: only the filter keeps it out";

  struct Want {
    const char* bundle;
    const char* key;
    int64_t order;
    const char* util;
  };
  // The expected rows are listed in ascending FSProbeOrder, matching the sorted table.
  std::vector<Want> want = {
      {"hfs.fs", "Apple_HFS", 1000, "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util"},
      {"cd9660.fs", "CD_ROM_Mode_1", 2000, "/System/Library/Filesystems/cd9660.fs/Contents/Resources/cd9660.util"},
      {"udf.fs", "UDF", 3000, "/System/Library/Filesystems/udf.fs/Contents/Resources/udf.util"},
      {"msdos.fs", "DOS_FAT_32", 4000, "/System/Library/Filesystems/msdos.fs/Contents/Resources/msdos.util"},
  };
  // The changer's own utilities join the table once they are built (ufs.fs's never is).
  if (Built("TavrinChangerFileSystemUtil"))
    want.push_back({"TavrinChangerFileSystem.fs", "TavrinChangerFileSystem", 5000,
                    "/System/Library/Filesystems/TavrinChangerFileSystem.fs/Contents/Resources/TavrinChangerFileSystemUtil"});
  // Its order of 100000 puts the blank-disk utility after every other entry.
  if (Built("TavrinChangerBlankDiskUtil"))
    want.push_back({"TavrinChangerBlankDisk.fs", "TavrinChangerBlankDisk", 100000,
                    "/System/Library/Filesystems/TavrinChangerBlankDisk.fs/Contents/Resources/TavrinChangerBlankDiskUtil"});
  // This is an ASSERT so the loop below never indexes past either vector.
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].bundle, want[i].bundle) << i;
    EXPECT_EQ(table[i].key, want[i].key) << i;
    EXPECT_EQ(table[i].order, want[i].order) << i;
    EXPECT_EQ(table[i].utilPath, want[i].util) << i;
  }
}

// Every bundle's media properties, the changer bundles' whatever their utilities, against what a
// changer publishes: a real file system's bundle matches its own media, the changer file
// system's only the changer's media object, the blank-disc bundle every medium of a disc and
// last of all.
TEST_F(BundlesTest, MediaPropertiesMatchWhatTheChangerPublishes) {
  Changer& changer = AddExample("small-changer.plist");
  ServiceId blockSwitch = Find(cls::kBlockSwitch, kGUID).at(0);
  ServiceId robotics = Find(cls::kRobotics, kGUID).at(0);
  // Requests a mount of slot 1 and then slot 3, advancing the simulated clock after each so the
  // changer can act before the next request.
  ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(1).get()), kSimSuccess);
  Advance(10);
  ASSERT_EQ(m_host->registry().RequestSetProperty(blockSwitch, prop::kMountRequest, cf::Int16(3).get()), kSimSuccess);
  Advance(10);
  // After the media object is requested, 60 seconds let it appear in the changer's description.
  ASSERT_EQ(m_host->registry().RequestSetProperty(robotics, prop::kInstantiateMediaObject, kCFBooleanTrue), kSimSuccess);
  Advance(60);
  CFRef<CFDictionaryRef> description = changer.Describe();
  CFArrayRef media = cf::GetArray(description.get(), "Media Object");
  ASSERT_TRUE(media && CFArrayGetCount(media) == 1);
  // The single media object's name becomes the BSD name of the last case below.
  std::string changerMedia = cf::ToString(CFArrayGetValueAtIndex(media, 0)).value_or("");

  // Every entry, whether or not its utility is there: what DA and the daemon would match.
  std::vector<TableEntry> table;
  // Built without UtilPath, so entries whose utility is absent (ufs.fs, unbuilt changer utilities)
  // still take part in matching.
  for (const char* name : {"hfs.fs", "cd9660.fs", "udf.fs", "msdos.fs", "ufs.fs", "TavrinChangerFileSystem.fs",
                           "TavrinChangerBlankDisk.fs"}) {
    std::string bundlePath = std::string(kFilesystems) + "/" + name;
    CFRef<CFStringRef> path(CFStringCreateWithCString(nullptr, bundlePath.c_str(), kCFStringEncodingUTF8));
    CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
    CFRef<CFDictionaryRef> info(CFBundleCopyInfoDictionaryInDirectory(url.get()));
    ASSERT_TRUE(info) << name;
    CFDictionaryRef types = cf::GetDict(info.get(), "FSMediaTypes");
    for (const std::string& key : cf::Keys(types)) {
      CFDictionaryRef entry = cf::GetDict(types, key);
      table.push_back({name, key, cf::GetInt(entry, "FSProbeOrder").value_or(-1), "",
                       CFRef<CFDictionaryRef>::Retain(cf::GetDict(entry, "FSMediaProperties"))});
    }
  }
  // Same ordering as ReadTable, so Matching returns bundles in probe order and the blank-disk
  // bundle comes last.
  std::stable_sort(table.begin(), table.end(), [](const TableEntry& a, const TableEntry& b) { return a.order < b.order; });

  // disk2: slot 1 (partitioned: s1 hfs, s2 msdos); disk3: slot 3 (blank); then the media object.
  struct Case {
    std::string bsd;
    std::vector<std::string> bundles;
  } cases[] = {
      {"disk2s1", {"hfs.fs", "TavrinChangerBlankDisk.fs"}},
      {"disk2s2", {"msdos.fs", "TavrinChangerBlankDisk.fs"}},
      {"disk2", {"TavrinChangerBlankDisk.fs"}},
      {"disk3", {"TavrinChangerBlankDisk.fs"}},
      {changerMedia, {"TavrinChangerFileSystem.fs"}},
  };
  // Each expected list is compared in order, so a wrong probe order fails as surely as a wrong
  // match.
  for (const Case& c : cases) EXPECT_EQ(Matching(table, c.bsd), c.bundles) << c.bsd;
}

}  // namespace
}  // namespace simhost::test
