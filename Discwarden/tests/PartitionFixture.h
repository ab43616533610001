// A changer of the simulated host on a root where `simhostd init` installed the host's programs
// and the file-system bundles with their utilities, so that the daemon mounts and formats disc
// partitions as it would on the machine. Disk Arbitration mounts nothing itself: the partitions
// are the daemon's.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CFUtil.h"
#include "DriverFixture.h"
#include "FileSystemUtil.h"
#include "Install.h"
#include "MountNamespace.h"
#include "platform/CFMachPort.h"
#include "platform/DiskArbitration.h"
#include "platform/Log.h"

namespace discwarden::test {

inline simhost::PartitionSpec Partition(int i_slice, const std::string& i_fileSystem, const std::string& i_name,
                                        bool i_writable = false, const std::string& i_content = "") {
  simhost::PartitionSpec partition;
  partition.slice = i_slice;
  partition.fileSystem = i_fileSystem;
  partition.volumeName = i_name;
  partition.writable = i_writable;
  partition.content = i_content;
  return partition;
}

inline simhost::DiscSpec DiscOf(const std::vector<simhost::PartitionSpec>& i_partitions, bool i_writable = false) {
  simhost::DiscSpec disc;
  disc.mediaType = i_writable ? "DVD-RAM" : "DVD-ROM";
  disc.writable = i_writable;
  disc.partitions = i_partitions;
  return disc;
}

// What Disk Arbitration told this process's client ("25 disk2 10 /Volumes/X").
struct AppearedLog {
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};
inline AppearedLog* g_appearedLogP = nullptr;

class PartitionFixture : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    std::vector<std::string> installed;
    std::string error;
    ASSERT_TRUE(simhost::InitRoot(m_root, SHELVONX_STAGE_DIR, SHELVONX_SOURCE_DIR, "10.3.9", installed, error)) << error;
    ASSERT_TRUE(m_host->SetHostKnob("da-no-automount", kCFBooleanTrue, error)) << error;
    // The knob logs each disc it keeps from Disk Arbitration, whenever the host gets to it: a
    // line of this fixture, not of the test.
    m_automountLines.emplace("knob \"da-no-automount\" fired ");
    for (const char* kext : {"/System/Library/Extensions/TavrinChangerFileSystem.kext",
                             "/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext"})
      ASSERT_TRUE(m_host->kernel().LoadExtension(kext, error)) << error;
  }
  void TearDown() override {
    ShutdownFileSystemUtil();
    if (m_daSourceRef) CFRunLoopRemoveSource(CFRunLoopGetCurrent(), m_daSourceRef.get(), kCFRunLoopDefaultMode);
    if (m_daPortRef) CFMachPortInvalidate(m_daPortRef.get());
    g_appearedLogP = nullptr;
    DriverFixture::TearDown();
    m_automountLines.reset();
  }

  // Puts the slot's disc into the drive and waits for its media; the BSD name of its whole disc.
  std::string LoadDisc(ChangerData* i_changerDataP, int i_storageElem) {
    SInt16 storageElem = static_cast<SInt16>(i_storageElem);
    CFRef<CFNumberRef> storageElemRef(CFNumberCreate(nullptr, kCFNumberSInt16Type, &storageElem));
    EXPECT_EQ(IORegistryEntrySetCFProperty(i_changerDataP->m_changerBlockSwitchService,
                                           CFSTR("Storage Element Mount Request"), storageElemRef.get()),
              0);
    std::string whole;
    simhost::Changer& changer = Driver(i_changerDataP->m_changerGUID);
    EXPECT_TRUE(RunUntil([&] {
      for (int n = 1; n < 16; ++n) {
        std::string name = "disk" + std::to_string(n);
        bool isWhole = false;
        if (changer.StorageElementForDisk(name, &isWhole) == i_storageElem && isWhole &&
            std::filesystem::exists(m_root + "/dev/" + name)) {
          whole = name;
          return true;
        }
      }
      return false;
    }));
    return whole;
  }

  // Disk Arbitration takes a disk's announcement once it has learnt of the disk itself, as the
  // daemon would have from its callbacks.
  bool DiskArbitrationKnows(const std::string& i_bsdName) {
    return RunUntil([&] {
      for (const simhost::DADisk& disk : m_host->diskArbitration().Disks())
        if (disk.bsdName == i_bsdName) return true;
      return false;
    }, 3000);
  }

  // The mount at the point, as "TYPE DEVICE" ("" when none).
  std::string TopMount(const std::string& i_mountPoint) {
    auto mount = m_host->kernel().TopMountAt(i_mountPoint);
    return mount ? mount->fsType + " " + mount->device : "";
  }
  std::vector<std::string> MountsAt(const std::string& i_mountPoint) {
    std::vector<std::string> found;
    for (const simhost::MountEntry& mount : m_host->kernel().Mounts())
      if (mount.mountPoint == i_mountPoint) found.push_back(mount.fsType + " " + mount.device);
    return found;
  }

  // A Disk Arbitration client in this process that records every disk appeared (25).
  void StartDiskArbitrationClient() {
    g_appearedLogP = &m_appeared;
    mach_port_t port = MACH_PORT_NULL;
    ASSERT_EQ(DiskArbStart(&port), 0);
    // A handler left by an earlier test of this process is replaced, and the new host told.
    ASSERT_EQ(DiskArbAddCallbackHandler(kDiskArbDiskAppearedCallback, OnDiskAppeared, 1), 0);
    ASSERT_EQ(DiskArbUpdateClientFlags(), 0);
    m_daPortRef.reset(CFMachPortCreateWithPort(nullptr, port, AnswerDiskArbMessage, nullptr, nullptr));
    m_daSourceRef.reset(CFMachPortCreateRunLoopSource(nullptr, m_daPortRef.get(), 0));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), m_daSourceRef.get(), kCFRunLoopDefaultMode);
  }
  std::string Appeared() {
    std::lock_guard lock(m_appeared.m_mutex);
    return testing::PrintToString(m_appeared.m_lines);
  }
  // Disk Arbitration probes every new disk with the utilities before it gets to an announcement:
  // a loaded machine is given a minute.
  bool SawAppeared(const std::string& i_line) {
    return RunUntil([&] {
      std::lock_guard lock(m_appeared.m_mutex);
      for (const std::string& line : m_appeared.m_lines)
        if (line == i_line) return true;
      return false;
    }, 3000);
  }

  static void OnDiskAppeared(const char* i_diskP, unsigned i_flags, const char* i_mountPointP, const char*,
                             const char*, unsigned, double, const char*, const char*) {
    if (g_appearedLogP == nullptr) return;
    std::lock_guard lock(g_appearedLogP->m_mutex);
    g_appearedLogP->m_lines.push_back(std::string("25 ") + i_diskP + " " + std::to_string(i_flags) + " " +
                                      (i_mountPointP != nullptr ? i_mountPointP : ""));
  }

  AppearedLog m_appeared;
  CFRef<CFMachPortRef> m_daPortRef;
  CFRef<CFRunLoopSourceRef> m_daSourceRef;
  std::optional<platform::log::CaptureExclusion> m_automountLines;
};

}  // namespace discwarden::test
