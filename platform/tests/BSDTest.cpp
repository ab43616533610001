/*
 * Tests the bsd layer against a temporary system root. The areas covered are file calls that take
 * Mac paths and act on the matching host paths, realpath's length limit, groups read from the
 * root's group file, time and sleeps driven by the platform clock, a process table that lists only
 * processes of the same root, and signed exit statuses of started programs. BSDRoot gives each
 * test its own root and kills and reaps the sleeper children it starts. BSDRootAndStranger runs
 * only as root and adds helpers that start processes and read the table as another uid through
 * fork.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "BSDInternal.h"
#include "platform/BSD.h"
#include "platform/Clock.h"
#include "TempRoot.h"
#include "platform/SysRoot.h"

namespace fs = std::filesystem;

namespace {

// A temporary system root for one test; the process's root is restored afterwards.
class BSDRoot : public platform_test::TempRootTest {
 protected:
  BSDRoot() : TempRootTest("bsdtest") {}
  // Children sleep for 30 seconds, so they are killed and reaped here rather than left behind. The
  // clock is reset because some tests switch it to manual or scaled mode.
  void TearDown() override {
    for (pid_t pid : m_children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    platform::clock::UseRootClock();
    TempRootTest::TearDown();
  }
  std::string Host(const std::string& mac) const { return m_root + mac; }
  // Parent directories are created first; perms default to owner read and write.
  void WriteHostFile(const std::string& mac, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                         fs::perms::owner_write) {
    fs::create_directories(fs::path(Host(mac)).parent_path());
    std::ofstream(Host(mac)) << text;
    fs::permissions(Host(mac), perms);
  }
  // A copy of the system's sleep(1) at a Mac path, so that its file name is ours.
  void InstallSleeper(const std::string& mac) {
    fs::create_directories(fs::path(Host(mac)).parent_path());
    fs::copy_file("/bin/sleep", Host(mac));
  }
  // The child gets the binary's base name as argv[0], sleeps 30 seconds and has only the root
  // variable in its environment. Start returns only after WaitForExec, so a table read next sees
  // the exec'd program.
  pid_t Start(const std::string& mac, const std::string& root) {
    pid_t pid = bsd::StartProgram(mac, {mac.substr(mac.rfind('/') + 1), "30"}, {"SHELVONX_SYSROOT=" + root});
    if (pid > 0) {
      m_children.push_back(pid);
      // The kernel keeps at most 15 characters of a command name in /proc comm, so the expected
      // name is cut to match.
      WaitForExec(pid, mac.substr(mac.rfind('/') + 1, 15), "SHELVONX_SYSROOT=" + root);
    }
    return pid;
  }

  // Until the child has exec'd and the kernel has set up its new environment, its environment
  // is the parent's start-up one (or empty).
  static void WaitForExec(pid_t pid, const std::string& comm, const std::string& envEntry) {
    // Polls up to 400 times, every 5 ms, for about 2 seconds in all, then returns without failing
    // and leaves the test's own checks to report the problem. The entry is matched together with
    // its NUL terminator, so a root of "/tmp/r" is not found in "SHELVONX_SYSROOT=/tmp/r-other".
    for (int i = 0; i < 400; ++i) {
      std::ifstream commIn("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(commIn, name);
      std::ifstream envIn("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      std::string env((std::istreambuf_iterator<char>(envIn)), std::istreambuf_iterator<char>());
      if (name == comm && env.find(envEntry + '\0') != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Pids of the started children, killed and reaped in TearDown.
  std::vector<pid_t> m_children;
};

// Queries the size, then fetches the table. If the table grew in between, the fetch fails with
// ENOMEM and the loop starts again. Any other failure yields an empty table, and the result is
// trimmed to the size actually returned.
std::vector<bsd::kinfo_proc> ReadTable() {
  int mib[] = {bsd::CTL_KERN, bsd::KERN_PROC, bsd::KERN_PROC_ALL, 0};
  for (;;) {
    size_t size = 0;
    if (bsd::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return {};
    std::vector<bsd::kinfo_proc> table(size / sizeof(bsd::kinfo_proc));
    if (bsd::sysctl(mib, 4, table.data(), &size, nullptr, 0) == 0) {
      table.resize(size / sizeof(bsd::kinfo_proc));
      return table;
    }
    if (errno != ENOMEM) return {};
  }
}

const bsd::kinfo_proc* Find(const std::vector<bsd::kinfo_proc>& table, pid_t pid) {
  for (const auto& e : table)
    if (e.kp_proc.p_pid == pid) return &e;
  return nullptr;
}

TEST_F(BSDRoot, FileCallsUseMacPathsUnderTheRoot) {
  ASSERT_EQ(bsd::mkdir("/Library", 0755), 0);
  EXPECT_TRUE(fs::is_directory(Host("/Library")));
  int fd = bsd::open("/Library/a.txt", O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  // O_EXCL on an existing file fails with EEXIST.
  EXPECT_EQ(bsd::open("/Library/a.txt", O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EEXIST);

  struct stat st {};
  ASSERT_EQ(bsd::stat("/Library/a.txt", &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(bsd::chmod("/Library/a.txt", 0664), 0);
  ASSERT_EQ(bsd::chown("/Library/a.txt", ::getuid(), 0), 0);
  ASSERT_EQ(bsd::lstat("/Library/a.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(bsd::access("/Library/a.txt", R_OK), 0);

  ASSERT_EQ(bsd::rename("/Library/a.txt", "/Library/b.txt"), 0);
  FILE* f = bsd::fopen("/Library/b.txt", "r");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
  std::fclose(f);
  EXPECT_STREQ(buf, "abc");

  char resolved[bsd::kMacPathMax];
  // realpath resolves ".." and answers with Mac paths, without the root prefix.
  ASSERT_EQ(bsd::realpath("/Library/../Library/b.txt", resolved), resolved);
  EXPECT_STREQ(resolved, "/Library/b.txt");
  // A null buffer makes realpath allocate the result, which is released with free.
  char* allocated = bsd::realpath("/Library", nullptr);
  ASSERT_NE(allocated, nullptr);
  EXPECT_STREQ(allocated, "/Library");
  std::free(allocated);
  EXPECT_EQ(bsd::realpath("/Library/none", resolved), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // The DIR from bsd::opendir is read and closed with the host's own calls.
  DIR* dir = bsd::opendir("/Library");
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) names.push_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt"}));

  // rmdir of a non-empty directory fails with ENOTEMPTY. Once the file is gone it succeeds, and
  // the host directory disappears.
  EXPECT_EQ(bsd::rmdir("/Library"), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(bsd::unlink("/Library/b.txt"), 0);
  ASSERT_EQ(bsd::rmdir("/Library"), 0);
  EXPECT_FALSE(fs::exists(Host("/Library")));
}

TEST_F(BSDRoot, RealpathRefusesAResultLongerThanTheMacLimit) {
  // Each level is 200 characters; six of them pass the Mac path limit.
  std::string mac;
  for (int i = 0; i < 6; ++i) mac += "/" + std::string(200, static_cast<char>('a' + i));
  // The host directories are made successfully, so the failure below comes from the length of the
  // Mac result alone. Six levels of "/" plus 200 letters give 1206 characters.
  fs::create_directories(Host(mac));
  char resolved[bsd::kMacPathMax];
  EXPECT_EQ(bsd::realpath(mac.c_str(), resolved), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(BSDRoot, GroupsComeFromTheRootsGroupFile) {
  // Before the group file exists, the lookup fails with ENOENT.
  EXPECT_EQ(bsd::getgrnam("admin"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  WriteHostFile("/etc/group",
                "# groups of the simulated system\n"
                "wheel:*:0:root\n"
                "broken line\n"
                "admin:*:80:root,alice\n"
                "staff:*:20:\n");
  // The file holds a comment and a malformed line, and neither yields a group. "staff" has an
  // empty member list and must yield an empty gr_mem.
  struct Case {
    const char* name;
    bool found;
    gid_t gid;
    std::vector<std::string> members;
  } cases[] = {
      {"admin", true, 80, {"root", "alice"}},
      {"staff", true, 20, {}},
      {"wheel", true, 0, {"root"}},
      {"nobody-here", false, 0, {}},
      {"broken line", false, 0, {}},
  };
  for (const auto& c : cases) {
    struct group* g = bsd::getgrnam(c.name);
    ASSERT_EQ(g != nullptr, c.found) << c.name;
    if (!g) continue;
    EXPECT_STREQ(g->gr_name, c.name);
    EXPECT_EQ(g->gr_gid, c.gid) << c.name;
    std::vector<std::string> members;
    // gr_mem ends with a null pointer.
    for (char** m = g->gr_mem; *m; ++m) members.push_back(*m);
    EXPECT_EQ(members, c.members) << c.name;
  }
}

TEST_F(BSDRoot, TimeAndSleepsFollowThePlatformClock) {
  // time truncates: 1000000.75 gives 1000000, and after advancing 99.5 seconds, 1000100.25 gives
  // 1000100.
  platform::clock::UseManual(1000000.75);
  time_t t = 0;
  EXPECT_EQ(bsd::time(&t), 1000000);
  EXPECT_EQ(t, 1000000);
  platform::clock::Advance(99.5);
  EXPECT_EQ(bsd::time(nullptr), 1000100);

  // At 2000x the longest of these sleeps takes 15 ms of real time.
  platform::clock::UseScaled(2000);
  struct Case {
    const char* what;
    double seconds;
    std::function<int()> call;
  } cases[] = {
      {"sleep(30)", 30, [] { return static_cast<int>(bsd::sleep(30)); }},
      {"usleep(2500000)", 2.5, [] { return bsd::usleep(2500000); }},
      {"nanosleep(5.5 s)", 5.5, [] {
         // rem starts nonzero, so the check shows that nanosleep clears it after a full sleep.
         timespec req{5, 500000000}, rem{1, 1};
         int r = bsd::nanosleep(&req, &rem);
         return r == 0 && rem.tv_sec == 0 && rem.tv_nsec == 0 ? 0 : -1;
       }},
  };
  for (const auto& c : cases) {
    double before = platform::clock::Now();
    auto realBefore = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), 0) << c.what;
    // The sleep is measured on the platform clock and must cover the request, while real time
    // stays under 2 seconds.
    double slept = platform::clock::Now() - before;
    EXPECT_GE(slept, c.seconds) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - realBefore, std::chrono::seconds(2)) << c.what;
  }
  // tv_nsec must be below one billion, so 1000000000 is rejected with EINVAL.
  timespec bad{0, 1000000000};
  EXPECT_EQ(bsd::nanosleep(&bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(BSDRoot, ProcessTableShowsOnlyProcessesOfTheSameRoot) {
  InstallSleeper("/bin/DiscwardenSleeperTool");
  // Starts three sleepers. One has the same root. One has the same root plus a trailing slash,
  // which still counts as the same. The third has a root that only shares a prefix, which does not
  // count.
  pid_t same = Start("/bin/DiscwardenSleeperTool", m_root);
  pid_t sameWithSlash = Start("/bin/DiscwardenSleeperTool", m_root + "/");
  pid_t other = Start("/bin/DiscwardenSleeperTool", m_root + "-other");
  ASSERT_GT(same, 0);
  ASSERT_GT(sameWithSlash, 0);
  ASSERT_GT(other, 0);

  std::vector<bsd::kinfo_proc> table = ReadTable();
  ASSERT_NE(Find(table, same), nullptr);
  // p_comm holds the first 16 characters of the program name.
  EXPECT_STREQ(Find(table, same)->kp_proc.p_comm, "DiscwardenSleepe");
  EXPECT_NE(Find(table, sameWithSlash), nullptr);
  EXPECT_EQ(Find(table, other), nullptr);
  // The test process itself is listed, and the table is sorted by pid.
  ASSERT_NE(Find(table, ::getpid()), nullptr);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.kp_proc.p_pid < b.kp_proc.p_pid;
  }));

  // A buffer one entry short (the table grew since the size query) gets what fits and ENOMEM.
  int mib[] = {bsd::CTL_KERN, bsd::KERN_PROC, bsd::KERN_PROC_ALL};
  // A three-element name is accepted here, just as the four-element one in ReadTable is.
  size_t size = 0;
  ASSERT_EQ(bsd::sysctl(mib, 3, nullptr, &size, nullptr, 0), 0);
  ASSERT_GE(size, 2 * sizeof(bsd::kinfo_proc));
  std::vector<bsd::kinfo_proc> shortTable(size / sizeof(bsd::kinfo_proc) - 1);
  size_t shortSize = shortTable.size() * sizeof(bsd::kinfo_proc);
  EXPECT_EQ(bsd::sysctl(mib, 3, shortTable.data(), &shortSize, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  // On ENOMEM, shortSize is left at the bytes actually filled, which is the whole short buffer.
  EXPECT_EQ(shortSize, shortTable.size() * sizeof(bsd::kinfo_proc));

  // Without a root, only processes started without one are seen.
  ::unsetenv("SHELVONX_SYSROOT");
  // ResetSysRoot after unsetenv makes the layer drop the root it had read.
  platform::ResetSysRoot();
  table = ReadTable();
  EXPECT_EQ(Find(table, same), nullptr);
  EXPECT_EQ(Find(table, other), nullptr);
  EXPECT_NE(Find(table, ::getpid()), nullptr);
}

// Another user's view of a root that root runs, and root's view of a stranger's process.
class BSDRootAndStranger : public BSDRoot {
 protected:
  // Used as both the uid and the gid of the other user.
  static constexpr uid_t kStranger = 65534;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BSDRoot::SetUp());
    // Switching uid in the children needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as user " << kStranger;
    // A root every user may enter, as a system's is; its var/run is root's.
    fs::permissions(m_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(Host("/var/run"));
    InstallSleeper("/bin/Discwarden");
  }
  // The sleeper, started as `uid` (0: as this process is) in `root`.
  pid_t StartAs(uid_t uid, const std::string& root) {
    // The child sets the root variable, then drops supplementary groups, gid and uid in that
    // order, since calling setuid first would leave it unable to change the others. Exit 126 means
    // the drop failed, and 127 means exec failed.
    std::string path = Host("/bin/Discwarden");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("SHELVONX_SYSROOT", root.c_str(), 1);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(126);
      ::execl(path.c_str(), "Discwarden", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) {
      m_children.push_back(pid);
      WaitForExec(pid, "Discwarden", "SHELVONX_SYSROOT=" + root);
    }
    return pid;
  }
  // The pids in the table as `uid` reads it.
  static std::vector<pid_t> TableAs(uid_t uid) {
    // A forked child drops to uid, reads the table and writes each pid raw into the pipe. The
    // parent reads pid-sized records until end of file and expects the child to exit with status
    // 0.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
      for (const bsd::kinfo_proc& e : ReadTable())
        if (::write(fds[1], &e.kp_proc.p_pid, sizeof(pid_t)) != sizeof(pid_t)) _exit(1);
      _exit(0);
    }
    ::close(fds[1]);
    std::vector<pid_t> pids;
    pid_t pid = 0;
    while (::read(fds[0], &pid, sizeof pid) == sizeof pid) pids.push_back(pid);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the table read as user " << uid;
    return pids;
  }
  static bool Holds(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }
};

TEST_F(BSDRootAndStranger, AnotherUserFindsTheRootsDaemonByItsPidFile) {
  // Starts two sleepers of root in this root; only the one named by the pid file should be visible
  // to the stranger.
  pid_t daemon = StartAs(0, m_root);
  pid_t unnamed = StartAs(0, m_root);
  ASSERT_GT(daemon, 0);
  ASSERT_GT(unnamed, 0);
  WriteHostFile("/var/run/Discwarden.pid", std::to_string(daemon), fs::perms::owner_read | fs::perms::owner_write |
                                                                        fs::perms::group_read | fs::perms::others_read);
  std::vector<pid_t> seen = TableAs(kStranger);
  EXPECT_TRUE(Holds(seen, daemon)) << "the daemon its pid file names";
  EXPECT_FALSE(Holds(seen, unnamed)) << "a process of root that nothing places in this root";

  // A pid file that is not the root owner's places nothing.
  ASSERT_EQ(::chown(Host("/var/run/Discwarden.pid").c_str(), kStranger, kStranger), 0);
  // Once the stranger owns the pid file, it no longer places the daemon in this root.
  EXPECT_FALSE(Holds(TableAs(kStranger), daemon));
  // Nor one that others could have written.
  ASSERT_EQ(::chown(Host("/var/run/Discwarden.pid").c_str(), 0, 0), 0);
  // An others-writable pid file is ignored too, and removing that bit makes the daemon visible
  // again.
  fs::permissions(Host("/var/run/Discwarden.pid"), fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(Holds(TableAs(kStranger), daemon));
  fs::permissions(Host("/var/run/Discwarden.pid"), fs::perms::others_write, fs::perm_options::remove);
  EXPECT_TRUE(Holds(TableAs(kStranger), daemon));
  // A link to the owner's file neither.
  ASSERT_EQ(::chown(Host("/var/run/Discwarden.pid").c_str(), 0, 0), 0);
  // The real file keeps root's ownership and mode; only the name the daemon is looked up by
  // becomes a symlink.
  fs::rename(Host("/var/run/Discwarden.pid"), Host("/var/run/real.pid"));
  fs::create_symlink(Host("/var/run/real.pid"), Host("/var/run/Discwarden.pid"));
  EXPECT_FALSE(Holds(TableAs(kStranger), daemon));
}

TEST_F(BSDRootAndStranger, AStrangersProcessNeverPosesAsTheRootsDaemon) {
  pid_t daemon = StartAs(0, m_root);
  // The planted process belongs to the stranger and runs the same program in this root.
  pid_t planted = StartAs(kStranger, m_root);
  ASSERT_GT(daemon, 0);
  ASSERT_GT(planted, 0);
  std::vector<bsd::kinfo_proc> table = ReadTable();
  EXPECT_NE(Find(table, daemon), nullptr);
  EXPECT_EQ(Find(table, planted), nullptr) << "another user's process that names this root";
  // Its own user sees it: it can fool nobody but its owner.
  EXPECT_TRUE(Holds(TableAs(kStranger), planted));
}

TEST_F(BSDRoot, ProcessTableRejectsOtherQueries) {
  // Each name differs from CTL_KERN, KERN_PROC, KERN_PROC_ALL in length or in one element, and
  // each fails with ENOENT.
  struct Case {
    std::vector<int> mib;
    int err;
  } cases[] = {
      {{bsd::CTL_KERN, bsd::KERN_PROC}, ENOENT},
      {{bsd::CTL_KERN, 1, bsd::KERN_PROC_ALL}, ENOENT},
      {{2, bsd::KERN_PROC, bsd::KERN_PROC_ALL}, ENOENT},
  };
  for (const auto& c : cases) {
    size_t size = 0;
    EXPECT_EQ(bsd::sysctl(c.mib.data(), static_cast<unsigned>(c.mib.size()), nullptr, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, c.err);
  }
}

TEST_F(BSDRoot, ProgramsReportSignedExitStatuses) {
  // exitwith exits with its argument, killself ends by SIGTERM, and notexecutable keeps the
  // default owner read/write mode.
  WriteHostFile("/bin/exitwith", "#!/bin/sh\nexit \"$1\"\n", fs::perms::owner_all);
  WriteHostFile("/bin/killself", "#!/bin/sh\nkill -TERM $$\n", fs::perms::owner_all);
  WriteHostFile("/bin/notexecutable", "#!/bin/sh\nexit 0\n");
  // Statuses above 127 are read as signed bytes: 255 becomes -1, 247 becomes 247 - 256 = -9, and
  // 71 stays 71. A start failure is reported in startError, with neither an exit nor a signal.
  struct Case {
    const char* path;
    const char* arg;
    int startError;
    bool exited;
    int status;
    int signal;
  } cases[] = {
      {"/bin/exitwith", "0", 0, true, 0, 0},
      {"/bin/exitwith", "255", 0, true, -1, 0},
      {"/bin/exitwith", "247", 0, true, -9, 0},
      {"/bin/exitwith", "253", 0, true, -3, 0},
      {"/bin/exitwith", "71", 0, true, 71, 0},
      {"/bin/killself", "", 0, false, 0, SIGTERM},
      {"/bin/nothere", "", ENOENT, false, 0, 0},
      {"/bin/notexecutable", "", EACCES, false, 0, 0},
  };
  for (const auto& c : cases) {
    // argv[0] is "tool"; killself and the start failures get an empty string as their one
    // argument.
    bsd::ProgramResult r = bsd::RunProgram(c.path, {"tool", c.arg});
    EXPECT_EQ(r.startError, c.startError) << c.path << " " << c.arg;
    EXPECT_EQ(r.exited, c.exited) << c.path << " " << c.arg;
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.arg;
    EXPECT_EQ(r.signal, c.signal) << c.path << " " << c.arg;
  }
}

TEST_F(BSDRoot, ForkedChildExecsMacPaths) {
  WriteHostFile("/sbin/exitwith", "#!/bin/sh\nexit \"$1\"\n", fs::perms::owner_all);
  // The child of a program that cannot be started exits with its own status (here -4).
  struct Case {
    const char* path;
    const char* arg;
    bool list;
    int status;
  } cases[] = {
      {"/sbin/exitwith", "250", false, -6},
      {"/sbin/exitwith", "0", true, 0},
      {"/sbin/nothere", "0", false, -4},
      {"/sbin/nothere", "0", true, -4},
  };
  for (const auto& c : cases) {
    // Each case forks a child that execs a Mac path, so exit 250 reads back as 250 - 256 = -6. A
    // failed exec falls through to _exit with (unsigned char)-4, which is 252 and reads back as
    // -4.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.list) {
        bsd::execl(c.path, "exitwith", c.arg, static_cast<char*>(nullptr));
      } else {
        char* argv[] = {const_cast<char*>("exitwith"), const_cast<char*>(c.arg), nullptr};
        bsd::execv(c.path, argv);
      }
      ::_exit(static_cast<unsigned char>(-4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(bsd::SignedExitStatus(status), c.status) << c.path << " " << c.arg;
  }
}

}  // namespace
