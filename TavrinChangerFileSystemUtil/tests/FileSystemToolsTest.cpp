// The changer file system's utility, its mount tool, the blank-disc utility and the exit stub, run
// as processes where `simhostd init` installs them, with no daemon running: every usage line,
// flag error and exit status that does not need the daemon's answer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "HostFixture.h"
#include "Install.h"

namespace {

// Each program is named by its Mac path: Start runs the file at m_root plus this path but passes
// the path itself as argv[0], which is why the expected usage and error texts below quote these
// strings.
const char* const k_util = "/System/Library/Filesystems/TavrinChangerFileSystem.fs/Contents/Resources/TavrinChangerFileSystemUtil";
const char* const k_blank = "/System/Library/Filesystems/TavrinChangerBlankDisk.fs/Contents/Resources/TavrinChangerBlankDiskUtil";
const char* const k_exitstub = "/System/Library/Filesystems/TavrinChangerBlankDisk.fs/Contents/Resources/exitstub";
const char* const k_mountTool = "/sbin/mount_TavrinChangerFileSystem";

// status stays -1 unless the child exited normally, so a signal or a failed waitpid never matches
// an expected exit code.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string Slurp(const std::string& i_path) {
  std::ifstream in(i_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FileSystemTools : public simhost::test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    std::vector<std::string> installed;
    std::string error;
    // Installs the programs under m_root as `simhost init` would, for the system version "10.3.9";
    // the list of installed files is not checked here.
    ASSERT_TRUE(simhost::InitRoot(m_root, SHELVONX_STAGE_DIR, SHELVONX_SOURCE_DIR, "10.3.9", installed, error)) << error;
    // Empty /dev/disk3 and /dev/rdisk3 let the utilities' stat of the raw device succeed for
    // "disk3", while any other disc name, such as disk99 or disk7, fails with "No such file or
    // directory".
    for (const char* device : {"/dev/disk3", "/dev/rdisk3"}) std::ofstream(m_root + device) << "";
  }
  // Runs the program at its Mac place with argv[0] its Mac path, as Disk Arbitration does.
  ToolRun Start(const char* i_macPathP, const std::vector<std::string>& i_args) {
    // Output goes to files in the root rather than pipes, so it is read back only after waitpid;
    // each run overwrites the files of the one before.
    std::string outPath = m_root + "/tmp-out", errPath = m_root + "/tmp-err";
    pid_t pid = ::fork();
    if (pid == 0) {
      FILE* out = std::freopen(outPath.c_str(), "w", stdout);
      FILE* err = std::freopen(errPath.c_str(), "w", stderr);
      // 127 marks a failed redirection here and a failed execv below, a status no case expects, so
      // either failure shows as a mismatch.
      if (out == nullptr || err == nullptr) ::_exit(127);
      // The const_cast only meets execv's signature: the argument strings are not written, and
      // they outlive the call because i_args is held by the parent frame.
      std::vector<char*> argv{const_cast<char*>(i_macPathP)};
      for (const std::string& arg : i_args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv((m_root + i_macPathP).c_str(), argv.data());
      ::_exit(127);
    }
    ToolRun run;
    int waitStatus = 0;
    // Only a normal exit fills run.status; output is read whatever the outcome.
    if (pid > 0 && ::waitpid(pid, &waitStatus, 0) == pid && WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    return run;
  }
  // The lines a program wrote to the system log, without their time and process prefix.
  std::vector<std::string> LogTexts(const std::string& i_programName) const {
    // A line such as "... mount_TavrinChangerFileSystem[42]: main: invalid device path specified."
    // yields "main: invalid device path specified.".
    std::ifstream in(m_root + "/var/log/system.log");
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
      size_t tool = line.find(" " + i_programName + "[");
      // When the program's name is absent, tool is npos and a find from npos also returns npos, so
      // lines of other programs are dropped.
      size_t text = line.find("]: ", tool);
      if (tool != std::string::npos && text != std::string::npos) texts.push_back(line.substr(text + 3));
    }
    return texts;
  }
};

// Rebuilds the utilities' usage text character for character, including the space after "Force
// Mount"; i_allActions adds the -m and -u lines, which the blank-disc utility leaves out.
std::string UtilUsage(const std::string& i_program, bool i_allActions) {
  std::string usage = "usage: " + i_program + " action_arg device_arg [mount_point_arg] [Flags]\naction_arg:\n"
                      "       -p (Probe)\n";
  if (i_allActions) usage += "       -m (Mount)\n       -u (Unmount)\n";
  usage += "       -n name\n"
           "device_arg:\n       device we are acting upon (for example, 'disk0s2')\n"
           "mount_point_arg:\n       required for Mount and Force Mount \n"
           "Flags:\n       required for Mount, Force Mount and Probe\n"
           "       indicates removable or fixed (for example 'fixed')\n"
           "       indicates readonly or writable (for example 'readonly')\n"
           "Examples:\n\t\t" + i_program + " -p disk0s2 fixed writable\n\t\t" + i_program +
           " -m disk0s2 /my/hfs removable readonly\n";
  return usage;
}

// Status 250 marks every argument or flag error, 254 a probe that recognises nothing, and 252 a
// mount that fails.
TEST_F(FileSystemTools, ChangerUtilityArgumentsAndStatuses) {
  std::string usage = UtilUsage(k_util, true);
  // "/dev/r" followed by 2000 characters is longer than a path may be, so stat fails with "File
  // name too long".
  std::string longName(2000, 'd');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 250, "", usage},
      {{"-p"}, 250, "", usage},
      {{"-p", "disk3", "removable"}, 250, "", usage},
      {{"-D", "-p", "disk3", "removable"}, 250, "", usage},
      {{"p", "disk3", "removable", "writable"}, 250, "", usage},
      {{"-x", "disk3", "removable", "writable"}, 250, "", usage},
      {{"-m", "disk3"}, 250, "", usage},
      {{"-n", "disk3", "x"}, 250, "", usage},
      {{"-m", "disk3", "/Volumes/C", "removable", "readonly", "suid", "maybe"}, 250,
       std::string(k_util) + ": ERROR: unrecognized flag (dev/nodev), argv[6]='maybe'\n", usage},
      {{"-m", "disk3", "/Volumes/C", "loose", "readonly", "suid", "dev"}, 250,
       std::string(k_util) + ": ERROR: unrecognized flag (removable/fixed), argv[3]='loose'\n", usage},
      {{"-m", "disk3", "/Volumes/C", "fixed", "readonly", "suid"}, 250, "", usage},
      {{"-p", "disk99", "fixed", "readonly"}, 250, "",
       std::string(k_util) + ": stat /dev/rdisk99 failed, No such file or directory\n"},
      {{"-p", "../rdisk3", "fixed", "readonly"}, 250, "", usage},
      {{"-p", "..", "fixed", "readonly"}, 250, "", usage},
      {{"-p", "", "fixed", "readonly"}, 250, "", usage},
      {{"-p", longName, "fixed", "readonly"}, 250, "",
       std::string(k_util) + ": stat /dev/r" + longName + " failed, File name too long\n"},
      // No daemon: a probe is not recognised, a mount fails.
      {{"-D", "-p", "disk3", "removable", "writable"}, 254, "", ""},
      {{"-m", "disk3", "/Volumes/C", "removable", "readonly", "nosuid", "nodev"}, 252,
       "kextload: /System/Library/Extensions/TavrinChangerFileSystem.kext loaded successfully\n"
       "kextload: /System/Library/Extensions/TavrinChangerOverlayFileSystem.kext loaded successfully\n",
       ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Arguments over 40 characters appear as "<long>", keeping the trace of the longName case
    // readable.
    for (const std::string& arg : c.args) trace += (arg.size() > 40 ? "<long>" : arg) + " ";
    SCOPED_TRACE(trace);
    ToolRun run = Start(k_util, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // None of the cases above recognises a disc, so the file system bundle must still hold no label
  // file.
  EXPECT_FALSE(std::filesystem::exists(m_root + "/System/Library/Filesystems/TavrinChangerFileSystem.fs/"
                                                "TavrinChangerFileSystem.label"))
      << "only a recognising probe writes the label";
}

TEST_F(FileSystemTools, ChangerUtilityLoadsExtensionsOnceAndStopsWhenTheyFail) {
  // A failing load ends the utility before anything is sent.
  std::string error;
  // With this knob the host's kextload fails, exiting with status 71.
  ASSERT_TRUE(m_host->SetHostKnob("kextload-fails", kCFBooleanTrue, error)) << error;
  ToolRun failed = Start(k_util, {"-m", "disk3", "/Volumes/C", "removable", "readonly", "suid", "dev"});
  EXPECT_EQ(failed.status, 252);
  std::string failure = std::string(k_util) + ": /sbin/kextload command failed, exit status 71, " + std::strerror(71) + "\n";
  // The size check comes first so that substr cannot throw when stderr is shorter than the
  // expected tail.
  ASSERT_GE(failed.err.size(), failure.size()) << failed.err;
  EXPECT_EQ(failed.err.substr(failed.err.size() - failure.size()), failure) << "after kextload's own complaint";
  // An empty log shows the utility stopped before any attempt to reach the daemon.
  EXPECT_EQ(LogTexts("TavrinChangerFileSystemUtil"), std::vector<std::string>{});
  // The mount tool ends with the loader's status, 71, when the load fails.
  ToolRun tool = Start(k_mountTool, {"/dev/disk3", "/Volumes"});
  EXPECT_EQ(tool.status, 71);

  ASSERT_TRUE(m_host->SetHostKnob("kextload-fails", kCFBooleanFalse, error)) << error;
  ToolRun loaded = Start(k_util, {"-m", "disk3", "/Volumes/C", "removable", "readonly", "suid", "dev"});
  EXPECT_EQ(loaded.status, 252) << "no daemon answers the mount";
  EXPECT_EQ(loaded.err, "");
  // kextload's success lines go to stdout, so stderr stays empty.
  EXPECT_NE(loaded.out.find("kextload"), std::string::npos) << "the loader ran: " << loaded.out;
  // Both types known now: no second load.
  ToolRun again = Start(k_util, {"-m", "disk3", "/Volumes/C", "removable", "readonly", "suid", "dev"});
  EXPECT_EQ(again.status, 252);
  // An empty stdout shows kextload did not run a second time.
  EXPECT_EQ(again.out, "");
}

// Status 64 marks usage and mount-point errors, 71 a bad device path or a mount that cannot be
// sent.
TEST_F(FileSystemTools, MountToolArgumentsAndStatuses) {
  std::string usage =
      std::string("usage: ") + k_mountTool + " [-o options] [-u user] [-g group] [-m mask] device-path mount-point\n";
  // A regular file under /Volumes gives the "not a directory" case.
  std::ofstream(m_root + "/Volumes/file") << "x";
  // A component of 1100 characters is longer than a file name may be.
  std::string longPath = "/Volumes/" + std::string(1100, 'v');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> log;
  } cases[] = {
      {{}, 64, usage, {}},
      {{"/dev/disk3"}, 64, usage, {}},
      {{"/dev/disk3", "/Volumes", "extra"}, 64, usage, {}},
      {{"-x", "/dev/disk3", "/Volumes"}, 64, usage, {}},
      {{"-o"}, 64, usage, {}},
      // Options end at the first operand, as the system's mount tools read them.
      {{"/dev/disk3", "/Volumes", "-o", "ro"}, 64, usage, {}},
      {{"-u", "me", "-g", "staff", "-m", "755", "/dev/disk3"}, 64, usage, {}},
      {{"/dev/disk3", "/Volumes/file"}, 64, "/Volumes/file: not a directory\n", {}},
      {{"/dev/disk3", "/Volumes/none"}, 64, "/Volumes/none: No such file or directory\n", {}},
      {{"/dev/disk3", longPath}, 64, longPath + ": File name too long\n", {}},
      {{"disk3", "/Volumes"}, 71, "", {"main: invalid device path specified."}},
      {{"/dev/..", "/Volumes"}, 71, "", {"main: invalid device path specified."}},
      // No daemon answers.
      {{"-o", "nodev,noexec,rdonly,quota=5,nosuchoption", "//dev//disk3/", "/Volumes"}, 71, "",
       {"fs_mount: unable to send mount command to Discwarden.", "main: unable to mount the file system."}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += (arg.size() > 40 ? "<long>" : arg) + " ";
    SCOPED_TRACE(trace);
    // The log is removed before each run so that LogTexts sees only this run's lines.
    std::filesystem::remove(m_root + "/var/log/system.log");
    ToolRun run = Start(k_mountTool, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> log = LogTexts("mount_TavrinChangerFileSystem");
    // The client library may say first why it found no daemon; the tool's own lines end the log.
    ASSERT_GE(log.size(), c.log.size());
    // Only the tail is compared; for a case that expects no lines, both sides are empty vectors.
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(c.log.size()), log.end()), c.log);
  }
}

TEST_F(FileSystemTools, WithoutADaemonEachToolLogsWhyItFoundNone) {
  const std::vector<std::string> lookup = {
      "GetDiscwardenMessagePortName: unable to get PID for Discwarden.",
      "GetDiscwardenMessagePortRef: unable to get name for Discwarden CFMessagePort.",
      "SendCommandToDiscwarden: unable to get Discwarden message port reference.",
  };
  // Puts the three lines of the failed daemon lookup before each tool's own lines.
  auto then = [&](std::vector<std::string> i_tail) {
    std::vector<std::string> lines = lookup;
    lines.insert(lines.end(), i_tail.begin(), i_tail.end());
    return lines;
  };
  struct Case {
    const char* program;
    std::string logName;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> log;
  } cases[] = {
      {k_util, "TavrinChangerFileSystemUtil", {"-p", "disk3", "removable", "writable"}, 254,
       then({"fs_probe: unable to send probe command to discwarden."})},
      {k_util, "TavrinChangerFileSystemUtil", {"-m", "disk3", "/Volumes/C", "removable", "readonly", "suid", "dev"}, 252,
       then({"fs_mount: unable to send mount command to Discwarden."})},
      {k_mountTool, "mount_TavrinChangerFileSystem", {"/dev/disk3", "/Volumes"}, 71,
       then({"fs_mount: unable to send mount command to Discwarden.", "main: unable to mount the file system."})},
      {k_blank, "TavrinChangerBlankDiskUtil", {"-p", "disk3", "fixed", "readonly"}, 254,
       then({"fs_probe: unable to send probe command to discwarden."})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logName + " " + c.args.front());
    std::filesystem::remove(m_root + "/var/log/system.log");
    ToolRun run = Start(c.program, c.args);
    EXPECT_EQ(run.status, c.status);
    // Here the whole log must match, lookup lines included, unlike the tail-only comparison of the
    // mount tool test.
    EXPECT_EQ(LogTexts(c.logName), c.log);
  }
}

TEST_F(FileSystemTools, BlankDiscUtilityOnlyProbes) {
  std::string usage = UtilUsage(k_blank, false);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-m", "disk3", "/Volumes/C", "removable", "readonly", "suid", "dev"}, 250, usage},
      {{"-u", "disk3", "/Volumes/C"}, 250, usage},
      {{"-p", "disk3", "removable"}, 250, usage},
      {{"-p", "disk3/../disk3", "fixed", "readonly"}, 250, usage},
      {{"-p", "disk7", "fixed", "readonly"}, 250,
       std::string(k_blank) + ": stat /dev/rdisk7 failed, No such file or directory\n"},
      {{"-D", "-p", "disk3", "fixed", "readonly"}, 254, ""},
  };
  for (const Case& c : cases) {
    // Several cases share their first argument, so the argument count is added to tell them apart.
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
    ToolRun run = Start(k_blank, c.args);
    EXPECT_EQ(run.status, c.status);
    // The blank-disc utility never writes to stdout in these cases.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(FileSystemTools, ExitStubEndsWith71) {
  // The stub ends with 71 and prints nothing, whether or not it gets arguments.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-p", "disk3", "fixed", "readonly"}}) {
    ToolRun run = Start(k_exitstub, args);
    EXPECT_EQ(run.status, 71);
    EXPECT_EQ(run.out + run.err, "");
  }
}

}  // namespace
