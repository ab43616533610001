// Shows every changer volume the kernel takes (TChangerFS) as a real FUSE mount at its mount
// point, with the kernel's changer-volume model behind it: entries are the device files of the
// changer's "Root" under their display names; going into one runs the request protocol.
// simhostd makes one for its host; tests may too. Where FUSE mounts are not possible (not root,
// no /dev/fuse, or switched off), volumes stay recorded only and the host works as before.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ChangerFileSystem.h"
#include "ChangerVolumeFS.h"

namespace simhost {

class Host;

class ChangerVolumeMounts : public ChangerVolumeListener {
 public:
  // `real` false records volumes only (for hosts that must not mount).
  ChangerVolumeMounts(Host& host, bool real);
  ~ChangerVolumeMounts() override;  // unmounts every volume it mounted (lazily when busy)
  ChangerVolumeMounts(const ChangerVolumeMounts&) = delete;
  ChangerVolumeMounts& operator=(const ChangerVolumeMounts&) = delete;

  // Whether volumes become real mounts, and if not why.
  bool Real(std::string* o_whyNot = nullptr) const;

  int VolumeMounted(const ChangerVolumeInfo& volume) override;
  void VolumeUnmounted(const std::string& mountPoint) override;
  void EntriesChanged(const std::string& mountPoint) override;
  int EntryDetached(const std::string& mountPoint, const std::string& entry) override;

 private:
  struct Volume;
  Host& m_host;
  bool m_real = false;
  std::string m_whyNot;
  std::mutex m_mutex;  // guards m_volumes
  std::map<std::string, std::shared_ptr<Volume>> m_volumes;
};

}  // namespace simhost
