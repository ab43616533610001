// The changer volume mounted for real over a fake backend whose partitions are folders of a
// temporary directory: what a listing, a read, a write, a failing or silent disc and a rename do.
#include "ChangerVolumeFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "MountNamespace.h"
#include "platform/Clock.h"

namespace simhost::fuse {
namespace {

namespace fs = std::filesystem;
namespace clk = platform::clock;

// The manual clock starts here. Every simulated time limit (open time-out, use interval, listing
// lifetime) moves only through clk::Advance.
constexpr double kStart = 1'000'000;

// Entries "Disc 1".."Disc 5", each backed by a folder "<base>/discs/<n>" holding "readme.txt".
class FakeBackend : public ChangerVolumeBackend {
 public:
  // Per-entry behaviour of the fake, keyed by display name in specs.
  struct Spec {
    std::string hostPath;
    int error = 0;       // what OpenEntry answers instead of the path
    bool block = false;  // OpenEntry waits until Release()
    // Reported as the entry's permissions in listings.
    mode_t mode = 0755;
    std::string privateAttribute;
  };

  // st_mode carries S_IFREG on purpose, so the listing test proves every entry is shown as a
  // directory whatever its type. The fixed st_mtime of 1234567 is checked there too. The device
  // file name is the display name plus the separator and a fixed suffix.
  std::vector<Entry> ListEntries() override {
    std::lock_guard lock(m_mutex);
    ++listings;
    std::vector<Entry> out;
    for (const auto& [name, spec] : specs) {
      Entry e;
      e.name = name;
      e.attributes.st_mode = S_IFREG | spec.mode;
      e.attributes.st_mtime = 1234567;
      e.deviceFileName = name + "\x01" "00A0B0C0D0E0F00100000000";
      out.push_back(e);
    }
    return out;
  }
  // The count is raised and announced before any wait, so a test can see an opening that is still
  // blocked. A blocked call waits for Release, for at most 60 real seconds, then answers the
  // spec's error or its host path.
  int OpenEntry(const std::string& name, std::string& o_hostMountPath) override {
    std::unique_lock lock(m_mutex);
    ++opens[name];
    m_changed.notify_all();
    auto it = specs.find(name);
    if (it == specs.end()) return ENOENT;
    if (it->second.block) {
      // Bounded so that a broken test cannot hang the run.
      m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_released; });
    }
    if (it->second.error != 0) return it->second.error;
    o_hostMountPath = it->second.hostPath;
    return 0;
  }
  void ReportUse(const std::string& name) override {
    std::lock_guard lock(m_mutex);
    ++uses[name];
    m_changed.notify_all();
  }
  // Every attempt is recorded, even a failing one. The spec is re-keyed with extract and insert,
  // so the renamed entry still opens the same folder.
  int RenameEntry(const std::string& from, const std::string& to) override {
    std::lock_guard lock(m_mutex);
    renames.emplace_back(from, to);
    auto node = specs.extract(from);
    if (node.empty()) return ENOENT;
    node.key() = to;
    specs.insert(std::move(node));
    return 0;
  }
  // The exact strings are compared by ChangesPassThroughAndReachTheBackend.
  void MoveItem(const std::string& entry, const std::string& from, const std::string& to) override {
    std::lock_guard lock(m_mutex);
    events.push_back("move " + entry + ": " + from + " -> " + to);
  }
  void DeleteItem(const std::string& entry, const std::string& path) override {
    std::lock_guard lock(m_mutex);
    events.push_back("delete " + entry + ": " + path);
  }
  // An empty name answers rootAttribute; an unknown entry answers "".
  std::string PrivateAttribute(const std::string& entry) override {
    std::lock_guard lock(m_mutex);
    if (entry.empty()) return rootAttribute;
    auto it = specs.find(entry);
    return it == specs.end() ? std::string() : it->second.privateAttribute;
  }

  // TearDown calls it too, so an OpenEntry still blocked in the fake ends its wait.
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // Real-time bounded wait for a condition on the counters (the volume calls from its threads).
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), pred);
  }
  // operator[] inserts a zero count for a name never opened.
  int Opens(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return opens[name];
  }
  int TotalOpens() {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (auto& [name, count] : opens) n += count;
    return n;
  }
  int Uses(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return uses[name];
  }
  // Copies taken under the lock: the volume's threads write them.
  std::vector<std::string> Events() {
    std::lock_guard lock(m_mutex);
    return events;
  }
  std::vector<std::pair<std::string, std::string>> Renames() {
    std::lock_guard lock(m_mutex);
    return renames;
  }

  // Public, so a test can lock it while changing a spec the volume's threads read.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  std::map<std::string, Spec> specs;
  std::map<std::string, int> opens;
  std::map<std::string, int> uses;
  int listings = 0;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> events;
  std::string rootAttribute;
};

// Answers "" when open fails. o_errno is 0 after a clean end of file, or the errno of a failed
// read, with whatever was read before it kept.
std::string ReadFile(const std::string& path, int* o_errno = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (o_errno) *o_errno = errno;
    return "";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  if (o_errno) *o_errno = n < 0 ? errno : 0;
  ::close(fd);
  return out;
}

// Uses lstat, so a link at the end of the path is not followed.
int StatErrno(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

class ChangerVolumeFSTest : public testing::Test {
 protected:
  // Five discs, each a folder with one readme.txt, become entries "Disc 1".."Disc 5". The mount
  // point lies inside the same temporary directory.
  void SetUp() override {
    std::string why;
    if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "no FUSE mounts: " << why;
    std::string pattern = (fs::temp_directory_path() / "changervolume.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_base = pattern;
    m_mountPoint = m_base + "/Changer";
    fs::create_directories(m_mountPoint);
    for (int i = 1; i <= 5; ++i) {
      std::string dir = m_base + "/discs/" + std::to_string(i);
      fs::create_directories(dir);
      std::ofstream(dir + "/readme.txt") << "content of disc " << i << "\n";
      m_backend.specs["Disc " + std::to_string(i)].hostPath = dir;
    }
    clk::UseManual(kStart);
  }
  // Restores the real clock and removes the temporary tree with every disc folder.
  void TearDown() override {
    m_volume.reset();
    m_backend.Release();
    clk::UseRootClock();
    if (!m_base.empty()) fs::remove_all(m_base);
  }
  // Volume threads call the log, so each line is stored under m_logMutex. ASSERT_NE here ends only
  // this helper, not the calling test.
  void MountVolume() {
    Options options;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(m_logMutex);
      m_log.push_back(line);
    };
    std::string error;
    m_volume = Mount(m_mountPoint, m_backend, options, error);
    ASSERT_NE(m_volume, nullptr) << error;
  }
  // Needs an exact match of the whole line.
  bool Logged(const std::string& line) {
    std::lock_guard lock(m_logMutex);
    return std::find(m_log.begin(), m_log.end(), line) != m_log.end();
  }
  std::string In(const std::string& relative) const { return m_mountPoint + "/" + relative; }
  std::string Disc(int i) const { return m_base + "/discs/" + std::to_string(i); }

  std::string m_base;
  std::string m_mountPoint;
  FakeBackend m_backend;
  std::unique_ptr<MountedChangerVolume> m_volume;
  std::mutex m_logMutex;
  std::vector<std::string> m_log;
};

// Disc 2 gets mode 0750 to show permissions pass through from the backend. Every lstat and the
// statvfs must be answered from the listing alone: TotalOpens stays 0.
TEST_F(ChangerVolumeFSTest, LongListingNeverOpensAnEntry) {
  m_backend.specs["Disc 2"].mode = 0750;
  MountVolume();
  std::set<std::string> names;
  DIR* dir = ::opendir(m_mountPoint.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    names.insert(name);
    struct stat st;
    ASSERT_EQ(::lstat(In(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, name == "Disc 2" ? 0750u : 0755u) << name;
    EXPECT_EQ(st.st_mtime, 1234567) << name;
  }
  ::closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{"Disc 1", "Disc 2", "Disc 3", "Disc 4", "Disc 5"}));
  struct statvfs vfs;
  EXPECT_EQ(::statvfs(m_mountPoint.c_str(), &vfs), 0);
  EXPECT_EQ(StatErrno(In("Disc 9")), ENOENT);
  EXPECT_EQ(m_backend.TotalOpens(), 0);
}

// The second read and the listing reuse the first opening, so Disc 3 is opened exactly once.
TEST_F(ChangerVolumeFSTest, ReadingInsideAnEntryOpensItOnce) {
  MountVolume();
  EXPECT_EQ(ReadFile(In("Disc 3/readme.txt")), "content of disc 3\n");
  EXPECT_EQ(ReadFile(In("Disc 3/readme.txt")), "content of disc 3\n");
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(In("Disc 3"))) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(m_backend.Opens("Disc 3"), 1);
  EXPECT_EQ(m_backend.TotalOpens(), 1);
  // Once open, the entry shows its partition's root.
  struct stat viaVolume, direct;
  // After opening, the entry's attributes are those of its partition root, shown here by matching
  // st_mtime.
  ASSERT_EQ(::stat(In("Disc 3").c_str(), &viaVolume), 0);
  ASSERT_EQ(::stat(Disc(3).c_str(), &direct), 0);
  EXPECT_EQ(viaVolume.st_mtime, direct.st_mtime);
}

// Each operation through the volume is checked in the host folder. The backend gets one move and
// three deletes, in the order they happened; the truncate and utimensat calls report nothing.
TEST_F(ChangerVolumeFSTest, ChangesPassThroughAndReachTheBackend) {
  MountVolume();
  std::ofstream(In("Disc 2/new.txt")) << "written through";
  EXPECT_EQ(ReadFile(Disc(2) + "/new.txt"), "written through");
  ASSERT_EQ(::mkdir(In("Disc 2/folder").c_str(), 0755), 0);
  ASSERT_EQ(::rename(In("Disc 2/new.txt").c_str(), In("Disc 2/folder/moved.txt").c_str()), 0);
  EXPECT_EQ(ReadFile(Disc(2) + "/folder/moved.txt"), "written through");
  ASSERT_EQ(::truncate(In("Disc 2/folder/moved.txt").c_str(), 7), 0);
  EXPECT_EQ(ReadFile(In("Disc 2/folder/moved.txt")), "written");
  struct timespec times[2] = {{100, 0}, {200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, In("Disc 2/folder/moved.txt").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat((Disc(2) + "/folder/moved.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 200);
  ASSERT_EQ(::unlink(In("Disc 2/readme.txt").c_str()), 0);
  EXPECT_FALSE(fs::exists(Disc(2) + "/readme.txt"));
  ASSERT_EQ(::unlink(In("Disc 2/folder/moved.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(In("Disc 2/folder").c_str()), 0);
  EXPECT_EQ(m_backend.Events(), (std::vector<std::string>{"move Disc 2: new.txt -> folder/moved.txt",
                                                         "delete Disc 2: readme.txt", "delete Disc 2: folder/moved.txt",
                                                         "delete Disc 2: folder"}));
  // Nothing is made or removed at the top level, and items stay in their partition.
  EXPECT_EQ(::mkdir(In("Loose").c_str(), 0755), -1);
  // The top level only lists the backend's entries: creating or removing one there is refused with
  // EPERM.
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::rmdir(In("Disc 2").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  std::ofstream(In("Disc 2/x")) << "x";
  EXPECT_EQ(::rename(In("Disc 2/x").c_str(), In("Disc 1/x").c_str()), -1);
  // A rename across entries would cross partitions, so it fails with EXDEV; Disc 2 was still
  // opened only once.
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(m_backend.Opens("Disc 2"), 1);
  // What was written is there after an unmount and a new mount.
  m_volume.reset();
  MountVolume();
  EXPECT_EQ(ReadFile(In("Disc 2/x")), "x");
}

// The failure is logged with the number of EIO, which is 5 on Linux, and Disc 1 keeps working. The
// failed opening is not remembered, so the next access asks again and Opens reaches 2.
TEST_F(ChangerVolumeFSTest, AFailingEntryGivesEIOAndTheVolumeStaysUsable) {
  m_backend.specs["Disc 2"].error = EIO;
  MountVolume();
  int err = 0;
  EXPECT_EQ(ReadFile(In("Disc 2/readme.txt"), &err), "");
  EXPECT_EQ(err, EIO);
  EXPECT_TRUE(Logged("RunOpening: entry \"Disc 2\" could not be opened (error 5)"));
  EXPECT_EQ(ReadFile(In("Disc 1/readme.txt")), "content of disc 1\n");
  // The disc may come later: a new access asks again.
  {
    std::lock_guard lock(m_backend.m_mutex);
    m_backend.specs["Disc 2"].error = 0;
  }
  EXPECT_EQ(ReadFile(In("Disc 2/readme.txt")), "content of disc 2\n");
  EXPECT_EQ(m_backend.Opens("Disc 2"), 2);
}

// The stat runs on its own thread and blocks inside OpenEntry while Disc 1 is served. Each step
// advances the clock by 100 s, so the 600 s time-out is passed after six steps; 200 steps bound
// the loop.
TEST_F(ChangerVolumeFSTest, ASilentBackendGivesEIOAfterTheTimeOut) {
  m_backend.specs["Disc 4"].block = true;
  MountVolume();
  auto pending = std::async(std::launch::async, [&] { return StatErrno(In("Disc 4/readme.txt")); });
  ASSERT_TRUE(m_backend.WaitFor([&] { return m_backend.opens["Disc 4"] == 1; }));
  // Another entry is served while that one waits.
  EXPECT_EQ(ReadFile(In("Disc 1/readme.txt")), "content of disc 1\n");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  for (int i = 0; i < 200 && pending.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    clk::Advance(100);
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), EIO);
  EXPECT_TRUE(Logged("OpenEntry: entry \"Disc 4\" did not open within 600 s"));
  // When the backend answers at last, that opening counts: no second one.
  m_backend.Release();
  int err = EIO;
  std::string content;
  for (int i = 0; i < 100 && err == EIO; ++i) {
    content = ReadFile(In("Disc 4/readme.txt"), &err);
    if (err == EIO) clk::Advance(1);  // its wait ended before the answer came; try again
  }
  EXPECT_EQ(err, 0);
  EXPECT_EQ(content, "content of disc 4\n");
  EXPECT_EQ(m_backend.Opens("Disc 4"), 1);
}

// Trace: the first read at kStart reports use 1. At kStart + 0.5 a read reports nothing. At kStart
// + 1 the interval has passed, giving use 2, and at kStart + 2 use 3. Disc 2, never read, has no
// report.
TEST_F(ChangerVolumeFSTest, UseIsReportedAtMostOncePerSecond) {
  MountVolume();
  EXPECT_EQ(ReadFile(In("Disc 1/readme.txt")), "content of disc 1\n");
  // The first use after the opening is reported: the daemon starts a disc's idle clock only
  // from a use. Nothing more within the second.
  EXPECT_TRUE(m_backend.WaitFor([&] { return m_backend.uses["Disc 1"] == 1; }));
  for (int i = 0; i < 20; ++i) ReadFile(In("Disc 1/readme.txt"));
  clk::Advance(0.5);
  ReadFile(In("Disc 1/readme.txt"));
  EXPECT_EQ(m_backend.Uses("Disc 1"), 1);
  clk::Advance(0.5);
  for (int i = 0; i < 20; ++i) ReadFile(In("Disc 1/readme.txt"));
  EXPECT_TRUE(m_backend.WaitFor([&] { return m_backend.uses["Disc 1"] == 2; }));
  clk::Advance(1);
  ReadFile(In("Disc 1/readme.txt"));
  EXPECT_TRUE(m_backend.WaitFor([&] { return m_backend.uses["Disc 1"] == 3; }));
  EXPECT_EQ(m_backend.Uses("Disc 2"), 0);
}

// The backend gets display names. The opened partition follows its entry, so reading under the new
// name makes no new opening. Renaming onto an existing entry fails with EEXIST before the backend
// is asked, so Renames keeps one item.
TEST_F(ChangerVolumeFSTest, RenamingAnEntryGoesToTheBackend) {
  MountVolume();
  EXPECT_EQ(ReadFile(In("Disc 1/readme.txt")), "content of disc 1\n");
  ASSERT_EQ(::rename(In("Disc 1").c_str(), In("Holidays").c_str()), 0);
  EXPECT_EQ(m_backend.Renames(), (std::vector<std::pair<std::string, std::string>>{{"Disc 1", "Holidays"}}));
  EXPECT_EQ(StatErrno(In("Disc 1")), ENOENT);
  // The opened partition follows its entry.
  EXPECT_EQ(ReadFile(In("Holidays/readme.txt")), "content of disc 1\n");
  EXPECT_EQ(m_backend.Opens("Holidays"), 0);
  // Never over another disc's entry.
  EXPECT_EQ(::rename(In("Holidays").c_str(), In("Disc 2").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(m_backend.Renames().size(), 1u);
  EXPECT_EQ(ReadFile(In("Disc 2/readme.txt")), "content of disc 2\n");
}

// ".." and "a/b" are names that must not be shown. Linked's host path is a symlink to a folder
// outside, Itself points into the volume, and Disc 1 gets a link to a file outside.
TEST_F(ChangerVolumeFSTest, UnsafeNamesAndPathsAreRefused) {
  fs::create_directories(m_base + "/outside");
  std::ofstream(m_base + "/outside/secret") << "secret";
  fs::create_symlink(m_base + "/outside", m_base + "/linked-disc");
  fs::create_symlink(m_base + "/outside/secret", Disc(1) + "/escape");
  m_backend.specs[".."].hostPath = m_base + "/outside";
  m_backend.specs["a/b"].hostPath = m_base + "/outside";
  m_backend.specs["Linked"].hostPath = m_base + "/linked-disc";
  m_backend.specs["Itself"].hostPath = m_mountPoint + "/Disc 1";
  MountVolume();
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(m_mountPoint)) names.insert(item.path().filename());
  EXPECT_EQ(names.count(".."), 0u);
  EXPECT_EQ(names.count("a/b"), 0u);
  EXPECT_EQ(names.count("b"), 0u);
  EXPECT_TRUE(Logged("RefreshListing: skipped an entry whose name cannot be shown safely (\"a/b\")"));
  // A mount path that is a link, or one inside the volume itself, is not used.
  EXPECT_EQ(StatErrno(In("Linked/secret")), EIO);
  EXPECT_TRUE(Logged("UseMountPath: the mount path \"" + m_base + "/linked-disc\" of entry \"Linked\" cannot be used (" +
                     std::strerror(ENOTDIR) + ")"));
  EXPECT_EQ(StatErrno(In("Itself/readme.txt")), EIO);
  // A link inside a partition is shown as a link and changed as one, never followed by the volume.
  struct stat st;
  // The link is reported as a link and read as one. utimensat with AT_SYMLINK_NOFOLLOW changes the
  // link's times; the target's time and content stay as they were.
  ASSERT_EQ(::lstat(In("Disc 1/escape").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[512] = {};
  ASSERT_GT(::readlink(In("Disc 1/escape").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), m_base + "/outside/secret");
  struct timespec times[2] = {{100, 0}, {200, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, In("Disc 1/escape").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::stat((m_base + "/outside/secret").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 200);
  EXPECT_EQ(ReadFile(m_base + "/outside/secret"), "secret");
}

// The bytes come back through getxattr exactly as the backend gives them, on an entry and on the
// mount point. An entry without one gives ENODATA, listxattr names only that attribute, and no
// disc is opened.
TEST_F(ChangerVolumeFSTest, ThePrivateAttributeIsAnExtendedAttribute) {
  const std::string disc3Attribute("\0\0\0\x10\0\0\0\x02Disc 3", 14);
  m_backend.specs["Disc 3"].privateAttribute = disc3Attribute;
  m_backend.rootAttribute = std::string("\0\0\0\x08\0\0\0\x01", 8);
  MountVolume();
  char value[300];
  ssize_t n = ::getxattr(In("Disc 3").c_str(), kPrivateAttributeName, value, sizeof value);
  ASSERT_EQ(n, 14);
  EXPECT_EQ(std::string(value, n), disc3Attribute);
  EXPECT_EQ(::getxattr(m_mountPoint.c_str(), kPrivateAttributeName, value, sizeof value), 8);
  EXPECT_EQ(::getxattr(In("Disc 1").c_str(), kPrivateAttributeName, value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
  char list[300];
  n = ::listxattr(In("Disc 3").c_str(), list, sizeof list);
  EXPECT_EQ(std::string(list, n > 0 ? n : 0), std::string(kPrivateAttributeName) + '\0');
  EXPECT_EQ(m_backend.TotalOpens(), 0);
}

// Each case pairs an attribute with the result getattrlist must give.
TEST_F(ChangerVolumeFSTest, GetattrlistTakesOnlyAWellFormedAttributeOfTheVolume) {
  // The attribute comes from outside the reading process: its length word must be the size read
  // and its name must end inside it.
  struct Case {
    const char* entry;
    std::string attribute;
    int result;
  } cases[] = {
      {"Disc 3", std::string("\x0f\0\0\0\x02\0\0\0Disc 3\0", 15), 0},
      {"Disc 4", std::string("\x40\0\0\0\x02\0\0\0Disc 4\0", 15), -1},
      {"Disc 5", std::string("\x0e\0\0\0\x02\0\0\0Disc 5", 14), -1},
      {"Disc 1", std::string("\x04\0\0\0", 4), -1},
  };
  for (const Case& c : cases) m_backend.specs[c.entry].privateAttribute = c.attribute;
  MountVolume();
  for (const Case& c : cases) {
    bsd::attrlist list{};
    list.bitmapcount = bsd::ATTR_BIT_MAP_COUNT;
    list.commonattr = bsd::ATTR_CMN_CHANGERITEM;
    char buffer[264];
    // Filled with 0x55 so the check can tell copied bytes from what was already in the buffer.
    std::memset(buffer, 0x55, sizeof buffer);
    EXPECT_EQ(bsd::getattrlist(In(c.entry).c_str(), &list, buffer, sizeof buffer, 0), c.result) << c.entry;
    if (c.result == 0) {
      EXPECT_EQ(std::string(buffer, c.attribute.size()), c.attribute) << c.entry;
    }
  }
  EXPECT_EQ(m_backend.TotalOpens(), 0) << "asking moves no disc";
}

// An open descriptor makes the detach answer EBUSY. After close, retries run up to 500 times 2 ms,
// about one second. The detach drops the opening, so the next read opens Disc 5 again, making 2;
// Disc 4, never opened, detaches with 0.
TEST_F(ChangerVolumeFSTest, DetachIsRefusedWhileInUse) {
  MountVolume();
  int fd = ::open(In("Disc 5/readme.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(m_volume->DetachEntry("Disc 5"), EBUSY);
  ::close(fd);
  // The kernel sends the release after close() returns.
  int result = EBUSY;
  for (int i = 0; i < 500 && (result = m_volume->DetachEntry("Disc 5")) == EBUSY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(In("Disc 5/readme.txt")), "content of disc 5\n");
  EXPECT_EQ(m_backend.Opens("Disc 5"), 2);
  EXPECT_EQ(m_volume->DetachEntry("Disc 4"), 0);
}

// The open descriptor keeps the volume busy, so destroying it must unmount lazily rather than
// wait. Afterwards reads on the descriptor fail and the mount table no longer lists the mount
// point.
TEST_F(ChangerVolumeFSTest, UnmountingABusyVolumeDoesNotHang) {
  MountVolume();
  int fd = ::open(In("Disc 1/readme.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  m_volume.reset();
  char c;
  EXPECT_EQ(::read(fd, &c, 1), -1);  // the connection is gone
  ::close(fd);
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) EXPECT_EQ(line.find(m_mountPoint), std::string::npos) << line;
}

}  // namespace
}  // namespace simhost::fuse
