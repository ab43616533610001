// A real changer's drives: optical drives whose block devices ("/dev/srN") also take SCSI commands
// through SG_IO. A drive is ready when TEST UNIT READY says so; a disc leaves it after PREVENT
// ALLOW MEDIUM REMOVAL (allow) and START STOP UNIT (eject).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DriveAccess.h"
#include "Transport.h"

namespace changerhost {

class RealDrives final : public DriveAccess {
 public:
  using Logger = std::function<void(const std::string&)>;
  // Opens a transport to a drive's device; null with o_error when it cannot.
  using Opener = std::function<std::unique_ptr<scsi::Transport>(const std::string& device, std::string& o_error)>;

  // `devices` by drive (from 0; "" for a drive with no block device, which is never ready).
  // Without `open`, devices are opened with SG_IO (SgTransport).
  RealDrives(std::vector<std::string> devices, Logger log, Opener open = {});

  std::string ReadyDevice(int drive) override;
  bool Eject(int drive, std::string& o_error) override;

 private:
  // Runs `command` on the drive's device: false with o_error unless it completed with GOOD status.
  bool Run(int drive, const scsi::Command& command, std::string& o_error);

  const std::vector<std::string> m_devices;
  Logger m_log;
  Opener m_open;
};

}  // namespace changerhost
