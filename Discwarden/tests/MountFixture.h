// Changer records made the way their thread makes them (but without a thread), a stand-in for the
// daemon's Disk Arbitration side that reports the discs the driver brings online, and looks at
// the mount lists.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChangerDriver.h"
#include "ChangerInfoFiles.h"
#include "ChangerNotifications.h"
#include "DiscoveryFixture.h"
#include "DriverFixture.h"
#include "EjectManager.h"
#include "MountData.h"
#include "MountThread.h"
#include "platform/IOObjectRef.h"

namespace discwarden::test {

// Reports every medium of a disc that comes online, in the order the driver publishes them, as
// the daemon's Disk Arbitration callbacks would: a medium with a file system as an identified
// partition, one without as an unidentified disc. With i_countIOKitMedia it also counts each
// medium as the IOKit notification thread does (one BSD client per medium), for tests that do
// not run that thread. Reports are made on a thread of its own, never on the host's.
class DiscReporter : public simhost::DriverObserver {
 public:
  // With i_reportPartitionMaps, the whole medium of a partitioned disc is reported too, as an
  // unidentified disc, as Disk Arbitration offers it to the daemon when no file system takes it.
  DiscReporter(simhost::Host& i_host, bool i_countIOKitMedia, bool i_reportPartitionMaps = false)
      : m_host(i_host), m_countIOKitMedia(i_countIOKitMedia), m_reportPartitionMaps(i_reportPartitionMaps) {
    m_thread = std::thread([this] { Run(); });
    m_host.AddObserver(this);
  }
  // Stop() must have been called while the host was there.
  ~DiscReporter() override = default;
  // A report the host was already making when it forgot the observer finds it stopped; the
  // object itself outlives the host.
  void Stop() {
    if (!m_thread.joinable()) return;
    m_host.RemoveObserver(this);
    {
      std::lock_guard lock(m_mutex);
      m_isStopping = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  DiscReporter(const DiscReporter&) = delete;
  DiscReporter& operator=(const DiscReporter&) = delete;

  void DiscOnline(uint64_t i_guid, int i_storageElem, const std::vector<simhost::MediumInfo>& i_media) override {
    {
      std::lock_guard lock(m_mutex);
      if (m_isStopping) return;
      m_queue.push_back({i_guid, i_storageElem, i_media});
    }
    m_cv.notify_all();
  }
  void DiscOffline(uint64_t, int, const std::vector<simhost::MediumInfo>&) override {}
  void ChangerMediaOnline(uint64_t, const simhost::MediumInfo&) override {}
  void ChangerMediaOffline(uint64_t, const simhost::MediumInfo&) override {}

  // The next i_discs discs that come online are published (and counted) but never announced, as
  // while Disk Arbitration is held by another disk's utility.
  void HoldDiskArbitration(int i_discs) { m_heldDiscs = i_discs; }

  // Media reported so far, and the decisions: BSD name → approved.
  std::map<std::string, bool> Decisions() const {
    std::lock_guard lock(m_mutex);
    return m_decisions;
  }

 private:
  struct Report {
    uint64_t m_guid;
    int m_storageElem;
    std::vector<simhost::MediumInfo> m_media;
  };

  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [this] { return m_isStopping || !m_queue.empty(); });
      if (m_isStopping) return;
      Report report = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      bool isHeld = m_heldDiscs > 0;
      if (isHeld) --m_heldDiscs;
      std::string whole = report.m_media.empty() ? std::string() : report.m_media.front().bsdName;
      std::string mediaType = report.m_media.empty() ? std::string() : report.m_media.front().mediaType;
      for (const simhost::MediumInfo& medium : report.m_media) {
        UInt16 storageElem = static_cast<UInt16>(report.m_storageElem);
        if (m_countIOKitMedia) (void)IncrementIOKitDetectedMediaCount(report.m_guid, storageElem);  // logged
        if (isHeld) continue;
        // A whole disc that holds partitions is not a volume.
        if (medium.whole && report.m_media.size() > 1 && !m_reportPartitionMaps) continue;
        bool isIdentified = !medium.fileSystem.empty();
        bool shouldApprove = true;
        (void)AddDeviceForChangerStorageElem(whole.c_str(), mediaType.c_str(), medium.bsdName.c_str(),
                                             isIdentified ? medium.volumeName.c_str() : "<< UNIDENTIFIED DISC >>",
                                             medium.writable, medium.whole, isIdentified, report.m_guid, storageElem,
                                             &shouldApprove);  // logged
        std::lock_guard decisionLock(m_mutex);
        m_decisions[medium.bsdName] = shouldApprove;
      }
      lock.lock();
    }
  }

  simhost::Host& m_host;
  const bool m_countIOKitMedia;
  const bool m_reportPartitionMaps;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Report> m_queue;
  std::map<std::string, bool> m_decisions;
  bool m_isStopping = false;
  std::atomic<int> m_heldDiscs{0};
  std::thread m_thread;
};

class ChangerRecordFixture : public DiscoveryFixture {
 public:
  void TearDown() override {
    if (m_reporter) m_reporter->Stop();
    for (ChangerData* changerDataP : m_unlisted) {
      (void)RemoveAllMountDataForChanger(changerDataP->m_changerGUID);  // whatever a test left
      delete changerDataP;
    }
    m_unlisted.clear();
    for (ChangerData* changerDataP : m_records) {
      // Mount threads leave once their changer is gone; the records go after them.
      changerDataP->m_shouldTerminate = true;
      WaitForMountThreads(changerDataP);
      (void)RemoveAllMountDataForChanger(changerDataP->m_changerGUID);  // a test may have done it already
      (void)RemoveChangerDataFromList(changerDataP);
      DisposeChangerData(changerDataP);
    }
    m_records.clear();
    DiscoveryFixture::TearDown();
  }

  // A changer that is not registered: enough for a record's GUID and counts.
  ChangerData* UnlistedChanger(UInt64 i_guid) {
    ChangerData* changerDataP = new ChangerData{};
    changerDataP->m_changerGUID = i_guid;
    m_unlisted.push_back(changerDataP);
    return changerDataP;
  }

  // The changer plugged in and its record set up by the initialisation steps, as its thread
  // would have it on reaching the disc-info state, but without a thread.
  ChangerData* MakeRecord(simhost::ChangerSpec i_spec) {
    UInt64 guid = i_spec.guid;
    Plug(std::move(i_spec));
    IOObjectRef roboticsRef(IOServiceGetMatchingService(kIOMasterPortDefault, [&] {
      CFMutableDictionaryRef matchingRef = IOServiceMatching(k_changerRoboticsClass);
      CFRef<CFNumberRef> guidRef(simhost::cf::Int64(static_cast<int64_t>(guid)));
      CFDictionarySetValue(matchingRef, CFSTR("GUID"), guidRef.get());
      return matchingRef;
    }()));
    ChangerData* changerDataP = nullptr;
    EXPECT_TRUE(CreateNewChangerData(roboticsRef.get(), &changerDataP));
    if (changerDataP == nullptr) return nullptr;
    m_records.push_back(changerDataP);
    EXPECT_TRUE(PrecacheChangerInfo(changerDataP));
    EXPECT_TRUE(LookForChangerServices(changerDataP));
    EXPECT_TRUE(LocateChangerInfoFiles(changerDataP));
    EXPECT_TRUE(BuildMediaInfoArray(changerDataP));
    return changerDataP;
  }

  // Every slot of the changer, discs in those listed, one drive per entry of i_dvdFeatures.
  ChangerData* MakeRecordWithDiscs(UInt64 i_guid, int i_slots, std::vector<int> i_full,
                                   std::vector<int32_t> i_dvdFeatures = {0x0, 0x0}) {
    std::map<int, simhost::DiscSpec> discs;
    for (int slot : i_full) discs[slot] = DiscNamed("Disc " + std::to_string(slot));
    return MakeRecord(ChangerWith(i_guid, i_slots, std::move(i_dvdFeatures), discs));
  }

  void SetStorageElemInfo(ChangerData* i_changerDataP, CFTypeRef i_valueRef) {
    simhost::ServiceId robotics = Find(simhost::cls::kRobotics, i_changerDataP->m_changerGUID).at(0);
    m_host->registry().SetValue(robotics, "Storage Element Info", i_valueRef);
  }

  void StartReporting(bool i_countIOKitMedia) { m_reporter = std::make_unique<DiscReporter>(*m_host, i_countIOKitMedia); }

  // The storage elements in the changer's drives, -1 for an empty drive.
  static std::vector<int> DriveConfiguration(ChangerData* i_changerDataP) {
    std::vector<int> storageElems;
    CFRef<CFTypeRef> configurationRef(
        CopyDriverProperty(i_changerDataP->m_changerRoboticsService, CFSTR(k_dataTransferElemConfigurationProp)));
    if (!configurationRef || CFGetTypeID(configurationRef.get()) != CFArrayGetTypeID()) return storageElems;
    CFArrayRef configurationArr = static_cast<CFArrayRef>(configurationRef.get());
    for (CFIndex i = 0; i < CFArrayGetCount(configurationArr); ++i) {
      int value = -2;
      CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(configurationArr, i)), kCFNumberIntType, &value);
      storageElems.push_back(value);
    }
    return storageElems;
  }
  static bool IsInDrive(ChangerData* i_changerDataP, int i_storageElem) {
    std::vector<int> drives = DriveConfiguration(i_changerDataP);
    return std::find(drives.begin(), drives.end(), i_storageElem) != drives.end();
  }

  // The storage elements of a list's records of the changer, in list order.
  static std::vector<int> StorageElemsIn(MountList* const& i_listP, ChangerData* i_changerDataP) {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    EXPECT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
    std::vector<int> storageElems;
    for (MountList* nodeP = i_listP; nodeP != nullptr; nodeP = nodeP->m_nextP)
      if (nodeP->m_mountDataP->m_changerDataP == i_changerDataP) storageElems.push_back(nodeP->m_mountDataP->m_storageElem);
    return storageElems;
  }

  // Reads what the lock guards (records' fields) under it.
  template <class T>
  static T Read(const std::function<T()>& i_read) {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    EXPECT_TRUE(lock.ReadLock("%s: (err = %d).\n"));
    return i_read();
  }

  // Puts a record the test made on a list.
  static void List(MountList** io_listP, MountData* i_mountDataP) {
    ScopedRWLock lock(g_listRWLock, "test", "%s: (err = %d).\n");
    ASSERT_TRUE(lock.WriteLock("%s: (err = %d).\n"));
    ASSERT_TRUE(AddMountDataToList(io_listP, i_mountDataP));
  }

  // The BSD name of the whole disc the slot's disc is published as, or "" while it is not.
  std::string WholeDiskOf(UInt64 i_guid, int i_storageElem) {
    simhost::Changer* changerP = m_host->FindChanger(i_guid);
    for (int n = 1; changerP != nullptr && n < 64; ++n) {
      std::string name = "disk" + std::to_string(n);
      bool isWhole = false;
      if (changerP->StorageElementForDisk(name, &isWhole) == i_storageElem && isWhole) return name;
    }
    return std::string();
  }

  // Asks the driver to bring the slot's disc into a drive, as the mount thread does, and waits
  // until it is there.
  void LoadIntoDrive(ChangerData* i_changerDataP, UInt16 i_storageElem) {
    CFRef<CFNumberRef> storageElemRef(CreateStorageElemNumber(i_storageElem));
    ASSERT_EQ(SetDriverRequest(i_changerDataP->m_changerBlockSwitchService, CFSTR(k_storageElemMountRequestProp),
                               storageElemRef.get()),
              KERN_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return IsInDrive(i_changerDataP, i_storageElem); }));
  }

  // The saved media info file of a slot, or null.
  static CFRef<CFMutableDictionaryRef> MediaInfoFile(ChangerData* i_changerDataP, UInt16 i_storageElem) {
    CFRef<CFMutableDictionaryRef> mediaDictRef;
    EXPECT_TRUE(ReadMediaInfoFile(&i_changerDataP->m_changerMediaDir, i_storageElem, mediaDictRef.out()));
    return mediaDictRef;
  }
  // The "partition name" values of a media info file's partitions.
  static std::vector<std::string> PartitionNames(CFDictionaryRef i_mediaDictRef) {
    std::vector<std::string> names;
    CFTypeRef partitionsRef = i_mediaDictRef ? CFDictionaryGetValue(i_mediaDictRef, CFSTR("partitions")) : nullptr;
    if (partitionsRef == nullptr || CFGetTypeID(partitionsRef) != CFDictionaryGetTypeID()) return names;
    CFDictionaryRef partitionsDictRef = static_cast<CFDictionaryRef>(partitionsRef);
    std::vector<const void*> values(static_cast<size_t>(CFDictionaryGetCount(partitionsDictRef)));
    CFDictionaryGetKeysAndValues(partitionsDictRef, nullptr, values.data());
    for (const void* valueP : values)
      names.push_back(StringValue(static_cast<CFDictionaryRef>(valueP), "partition name"));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<ChangerData*> m_records;
  std::vector<ChangerData*> m_unlisted;  // UnlistedChanger's, freed at the end
  std::unique_ptr<DiscReporter> m_reporter;
};

// The numbers of an array of CFNumbers (a probe array, a drive configuration).
inline std::vector<int> Numbers(CFArrayRef i_arrayRef) {
  std::vector<int> numbers;
  for (CFIndex i = 0; i_arrayRef != nullptr && i < CFArrayGetCount(i_arrayRef); ++i) {
    int value = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(i_arrayRef, i)), kCFNumberIntType, &value);
    numbers.push_back(value);
  }
  return numbers;
}

}  // namespace discwarden::test
