// The changer commands of a file manager's contextual menu on a running root: simhostd serving a
// changer, the daemon started by it, the changer volume shown through FUSE, and changermenu run
// as a service menu runs it, with the paths of this machine and no system root in its
// environment. The volume is mounted here with the changer file system's initial-mount command
// and the daemon's request port, as the daemon itself will once it mounts its changers' volumes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MountNamespace.h"
#include "Scenario.h"
#include "platform/BSD.h"
#include "platform/ChangerFileSystem.h"
#include "platform/HostLink.h"
#include "platform/Mach.h"

namespace {

namespace fs = std::filesystem;
using scenario::Root;

const std::string k_guidText = "00C0FFEE0000C3A1";
const std::string k_volume = "/Volumes/Changer";

std::string ReadText(const std::string& i_path) {
  std::ifstream in(i_path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two slots; slot 1 holds a disc "Notes".
std::string WriteChanger(const std::string& i_dir) {
  fs::create_directories(i_dir + "/notes");
  std::ofstream(i_dir + "/notes/hello.txt") << "hello\n";
  std::string path = i_dir + "/changer.plist";
  std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>GUID</key><string>)" << k_guidText << R"(</string>
<key>Storage Elements</key><integer>2</integer>
<key>Robot Delay</key><real>4</real>
<key>Settle Delay</key><real>1</real>
<key>Drives</key><array><dict><key>DVD Features</key><integer>8</integer></dict></array>
<key>Discs</key><array><dict>
  <key>Storage Element</key><integer>1</integer>
  <key>Media Type</key><string>DVD-ROM</string>
  <key>Partitions</key><array><dict>
    <key>File System</key><string>hfs</string>
    <key>Volume Name</key><string>Notes</string>
    <key>Content</key><string>notes</string>
  </dict></array>
</dict></array>
</dict></plist>
)";
  return path;
}

pid_t DaemonPid(const Root& i_root) {
  std::string text = ReadText(i_root.Path() + "/var/run/Discwarden.pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// The daemon's request port among its receive rights: the one that answers an id outside the
// protocol with MIG_BAD_ID.
mach_port_t FindRequestPort(const Root& i_root, pid_t i_daemon) {
  std::string prefix = "mach." + std::to_string(i_daemon) + ".";
  for (const auto& e : fs::directory_iterator(i_root.Path() + "/var/run/ports")) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    mach_port_t server = platform::mach::SendRightForEndpoint("/var/run/ports/" + name);
    mach_port_t reply = MACH_PORT_NULL;
    if (server == MACH_PORT_NULL || mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply) != KERN_SUCCESS)
      continue;
    std::vector<uint8_t> message(sizeof(mig_reply_error_t) + 64, 0);
    auto* h = reinterpret_cast<mach_msg_header_t*>(message.data());
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    h->msgh_size = 32;
    h->msgh_remote_port = server;
    h->msgh_local_port = reply;
    h->msgh_id = 1012;
    memcpy(message.data() + 24, &NDR_record, 8);
    bool isRequestPort = false;
    if (mach_msg(h, MACH_SEND_MSG | MACH_SEND_TIMEOUT, 32, 0, MACH_PORT_NULL, 2000, MACH_PORT_NULL) == MACH_MSG_SUCCESS &&
        mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, static_cast<mach_msg_size_t>(message.size()), reply, 2000,
                 MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
      auto* r = reinterpret_cast<mig_reply_error_t*>(message.data());
      isRequestPort = r->Head.msgh_id == 1112 && r->RetCode == MIG_BAD_ID;
    }
    (void)mach_port_destroy(mach_task_self(), reply);
    if (isRequestPort) return server;
    (void)mach_port_deallocate(mach_task_self(), server);
  }
  return MACH_PORT_NULL;
}

// The slots that sit in a drive, as simhostctl shows them ("-" for an empty drive).
std::string DrivesHold(const Root& i_root) {
  std::istringstream lines(i_root.Ctl({"drives"}).out);
  std::string line, slots;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string drive, features, slot;
    if (words >> drive >> features >> slot && std::isdigit(static_cast<unsigned char>(drive[0]))) slots += slot + " ";
  }
  return slots;
}

// changermenu as a file manager starts it: the paths of this machine, no system root named.
scenario::Output ChangerMenu(const Root& i_root, std::vector<std::string> i_args) {
  i_args.insert(i_args.begin(), {"/usr/bin/env", "-u", "SHELVONX_SYSROOT", i_root.Path() + "/usr/bin/changermenu"});
  return scenario::RunProgram(i_args, i_root.Path());
}

TEST(ChangerMenuScenario, ADiscEntryOffersUnloadDiscAndRunningItUnloadsTheDisc) {
  std::string why;
  if (!shelvonx::test::FuseMountsPossible(&why)) GTEST_SKIP() << "needs FUSE: " << why;
  Root root;
  std::string description =
      WriteChanger((fs::temp_directory_path() / ("menu-changer-" + std::to_string(::getpid()))).string());
  ASSERT_EQ(root.Ctl({"add-changer", description, "--at-start"}).status, 0);
  ASSERT_TRUE(root.Start(50));
  scenario::UseRoot(root);

  // The daemon identifies the disc at its start and sends it back.
  const std::string rootDir = root.Path() + "/Library/Changers/" + k_guidText + "/Root";
  const std::string deviceFile = "Notes\x01" + k_guidText + "00010000";
  ASSERT_TRUE(scenario::WaitFor([&] { return fs::exists(rootDir + "/" + deviceFile); }, 120))
      << ReadText(root.Path() + "/var/log/system.log");
  ASSERT_TRUE(scenario::WaitFor([&] { return DrivesHold(root) == "- "; }, 120)) << root.Ctl({"drives"}).out;
  pid_t daemon = DaemonPid(root);
  ASSERT_GT(daemon, 0);
  mach_port_t server = FindRequestPort(root, daemon);
  ASSERT_NE(server, MACH_PORT_NULL) << "the daemon's request port";
  scenario::Output kextload = scenario::RunProgram(
      {root.Path() + "/sbin/kextload", "/System/Library/Extensions/TavrinChangerFileSystem.kext",
       "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext"},
      root.Path());
  ASSERT_EQ(kextload.status, 0) << kextload.out;
  fs::create_directories(root.Path() + k_volume);
  std::string source = "/Library/Changers/" + k_guidText + "/Root", name = "Changer", dev = "/dev/disk9";
  TavrinChangerFileSystem_args args{};
  args.command = eTCFSMountCommand_InitialMount;
  args.initialMount.changerGUID = std::stoull(k_guidText, nullptr, 16);
  args.initialMount.serverPort = server;
  args.initialMount.freeSpace = 4541927915ull;
  args.initialMount.totalSpace = 4541927915ull * 2;
  args.initialMount.changerName = name.data();
  args.initialMount.source = source.data();
  args.initialMount.dev = dev.data();
  ASSERT_EQ(bsd::mount("TChangerFS", k_volume.c_str(), 0, &args), 0) << strerror(errno);
  const std::string volume = root.Path() + k_volume, entry = volume + "/Notes";

  // What the menu offers: the load items on the volume, the disc items on its entry; asking
  // moves no disc.
  scenario::Output onVolume = ChangerMenu(root, {volume});
  EXPECT_EQ(onVolume.status, 0);
  EXPECT_EQ(onVolume.out, "1\t-\t(disabled)\n2\tLoad One Disc\n3\tBulk Load Discs\n");
  scenario::Output onDisc = ChangerMenu(root, {"--json", entry});
  EXPECT_EQ(onDisc.status, 0);
  EXPECT_EQ(onDisc.out,
            "{\"items\":[{\"index\":1,\"id\":104,\"title\":\"-\",\"enabled\":false},"
            "{\"index\":2,\"id\":100,\"title\":\"Unload Disc\",\"enabled\":true},"
            "{\"index\":3,\"id\":101,\"title\":\"Mount on Desktop\",\"enabled\":true}]}\n");
  EXPECT_EQ(DrivesHold(root), "- ");
  EXPECT_EQ(ChangerMenu(root, {"--run", "Load One Disc", entry}).status, 1) << "not offered for a disc";

  // Reading a file loads the disc; "Unload Disc" sends it back to its slot.
  EXPECT_EQ(ReadText(entry + "/hello.txt"), "hello\n");
  EXPECT_EQ(DrivesHold(root), "1 ");
  scenario::Output unload = ChangerMenu(root, {"--run", "Unload Disc", entry});
  EXPECT_EQ(unload.status, 0) << unload.out;
  EXPECT_TRUE(scenario::WaitFor([&] { return DrivesHold(root) == "- "; }, 60))
      << root.Ctl({"drives"}).out << ReadText(root.Path() + "/var/log/system.log");

  EXPECT_EQ(bsd::unmount(k_volume.c_str(), bsd::MNT_FORCE), 0);
  EXPECT_EQ(root.Stop(), 0);
  platform::hostlink::Disconnect();
  fs::remove_all(fs::path(description).parent_path());
}

}  // namespace
