// What the SCSI changer needs of its drives, whatever they are: real optical drives, or the
// emulated changer's loop devices.
#pragma once
#include <string>

namespace changerhost {

// The changer's drives as block devices, whatever they are (real drives, or loop devices behind
// the emulator). Called on the changer's robot thread, never with the changer's lock held.
class DriveAccess {
 public:
  virtual ~DriveAccess() = default;
  // The drive's block device ("/dev/sr0") while it holds a medium that is ready; "" otherwise.
  virtual std::string ReadyDevice(int drive) = 0;
  // Lets the disc in `drive` go before the robot takes it (allow removal, eject). False with
  // o_error when the drive refuses.
  [[nodiscard]] virtual bool Eject(int drive, std::string& o_error) = 0;
};

}  // namespace changerhost
