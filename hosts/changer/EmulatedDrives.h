// The drives of an emulated changer as loop devices: each disc is an image file, and a move that
// puts a disc into a drive attaches its image to a loop device, which is detached when the disc
// moves out again. The host then finds a real block device in the drive, as with real hardware.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriveAccess.h"
#include "Emulator.h"
#include "LoopDevice.h"

namespace changerhost {

class EmulatedDrives final : public DriveAccess {
 public:
  using Logger = std::function<void(const std::string&)>;

  // Takes over `emulator`'s on-move hook until destroyed; `emulator` must outlive this.
  EmulatedDrives(scsi::Emulator& emulator, int drives, Logger log);
  ~EmulatedDrives() override;
  EmulatedDrives(const EmulatedDrives&) = delete;
  EmulatedDrives& operator=(const EmulatedDrives&) = delete;

  // The image of the disc whose primary volume tag is `tag`: an absolute path to a regular file,
  // reached without a link. Discs are attached read-only unless `writable`.
  [[nodiscard]] bool AddImage(const std::string& tag, const std::string& image, bool writable, std::string& o_error);
  // Drive `drive`'s block device ("/dev/loopN") while it holds a disc whose image is attached;
  // "" while it is empty.
  std::string Device(int drive) const;

  // A loop device is ready once attached, and lets its disc go by itself when the disc moves out.
  std::string ReadyDevice(int drive) override { return Device(drive); }
  bool Eject(int, std::string&) override { return true; }

 private:
  struct Image {
    std::string path;
    bool writable = false;
  };
  void OnMove(const scsi::MoveEvent& event);

  scsi::Emulator& m_emulator;
  Logger m_log;
  mutable std::mutex m_mutex;
  std::map<std::string, Image> m_images;
  std::vector<std::unique_ptr<block::LoopDevice>> m_loops;  // by drive
};

}  // namespace changerhost
