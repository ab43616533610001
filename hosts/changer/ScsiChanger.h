// A SCSI medium changer as the host's changer hardware: its identity and inventory, read through
// the changer layer, published as the driver family's services and properties, and volume tags
// written with SEND VOLUME TAG (kept by the host alone where the changer does not take it).
// Moving discs into drives and back is not taken on here yet: those requests are refused
// (unsupported), each logged, so a client never takes one for done.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChangerHardware.h"
#include "MediumChanger.h"

namespace simhost {
class Host;
}

namespace changerhost {

class ScsiChanger final : public simhost::ChangerHardware {
 public:
  // Opens the changer behind `transport` (which must outlive the object): waits for it, identifies
  // it and reads its inventory. Null with o_error when that fails. Attach it with
  // Host::AttachChanger to publish it.
  static std::unique_ptr<ScsiChanger> Open(simhost::Host& host, scsi::Transport& transport, std::string& o_error,
                                           scsi::RetryPolicy retry = {});
  ~ScsiChanger() override;

  uint64_t Guid() const override { return m_guid; }
  bool IsPlugged() const override;
  uint64_t Moves() const override { return 0; }
  void Plug() override;
  void Unplug() override;
  void ReplugAfter(double seconds) override;
  void SendMessage(uint32_t type, uint64_t argument) override;
  bool IsRoboticsService(simhost::ServiceId service) const override;
  void AbortLoad() override {}
  int EjectDisc(int storageElement) override;
  int RewriteMedium(const std::string& bsdName, const std::string& fileSystem, const std::string& volumeName,
                    std::string& o_error) override;
  int RenameMedium(const std::string& bsdName, const std::string& volumeName, std::string& o_error) override;
  CFRef<CFDictionaryRef> Describe() const override;
  int StorageElementForDisk(const std::string&, bool*) const override { return -1; }
  int SetProperty(simhost::ServiceId service, const std::string& key, CFTypeRef value) override;

 private:
  ScsiChanger(simhost::Host& host, scsi::Transport& transport, scsi::RetryPolicy retry);
  // Tags the host keeps override the changer's: alternate ones always (the changer is never sent
  // them), primary ones where the changer does not take SEND VOLUME TAG.
  struct Tags {
    std::optional<std::string> primary, alternate;
    int16_t primarySequence = 0, alternateSequence = 0;
  };
  void Log(const std::string& text) const;
  // The driver's properties from the changer's model; m_mutex held.
  void SyncLocked();
  int SetTagsLocked(CFTypeRef value);

  static constexpr size_t kMaxTag = 32;

  simhost::Host& m_host;
  mutable std::mutex m_mutex;
  scsi::MediumChanger m_changer;  // one command at a time: used with m_mutex held
  uint64_t m_guid = 0;
  std::vector<Tags> m_tags;  // by slot: what the host keeps beside the changer's own primary tags
  bool m_plugged = false;
  simhost::ServiceId m_robotics = 0, m_blockSwitch = 0;
  std::vector<simhost::ServiceId> m_drives;
};

}  // namespace changerhost
