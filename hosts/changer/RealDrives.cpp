/*
 * Runs SCSI commands on real drives, opening a fresh transport to the drive's device for each
 * command. Run checks the drive index, executes the command, and turns any status other than GOOD
 * into an error message, with decoded sense data when there is some. ReadyDevice and Eject are
 * both built on Run.
 */
#include "RealDrives.h"

#include "Commands.h"
#include "Sense.h"
#include "SgTransport.h"

namespace changerhost {

RealDrives::RealDrives(std::vector<std::string> devices, Logger log, Opener open)
    : m_devices(std::move(devices)), m_log(std::move(log)), m_open(std::move(open)) {
  // When no opener is given, each command goes through a new SgTransport on the drive's device.
  if (!m_open)
    m_open = [](const std::string& device, std::string& o_error) -> std::unique_ptr<scsi::Transport> {
      return scsi::SgTransport::Open(device, o_error);
    };
}

bool RealDrives::Run(int drive, const scsi::Command& command, std::string& o_error) {
  // A drive outside the list, or one with "", fails here. ReadyDevice then returns "" for it.
  if (drive < 0 || static_cast<size_t>(drive) >= m_devices.size() || m_devices[static_cast<size_t>(drive)].empty()) {
    o_error = "drive " + std::to_string(drive) + " has no block device";
    return false;
  }
  const std::string& device = m_devices[static_cast<size_t>(drive)];
  // The transport belongs to this call and is closed when the unique_ptr leaves scope.
  std::unique_ptr<scsi::Transport> transport = m_open(device, o_error);
  if (!transport) return false;
  scsi::Outcome out = transport->Execute(command);
  if (!out.delivered) {
    o_error = device + ": " + command.name + ": " + out.transportError;
    return false;
  }
  if (out.status == scsi::kStatusGood) return true;
  scsi::Sense sense;
  std::string error;
  // A CHECK CONDITION whose sense data decodes is described in words. Any other failure shows only
  // the raw status number.
  if (out.status == scsi::kStatusCheckCondition && scsi::DecodeSense(out.sense, sense, error))
    o_error = device + ": " + command.name + ": " + scsi::DescribeSense(sense);
  else
    o_error = device + ": " + command.name + ": status " + std::to_string(out.status);
  return false;
}

std::string RealDrives::ReadyDevice(int drive) {
  std::string error;
  // Not ready is the usual answer while a disc spins up: the caller asks again, nothing is logged.
  return Run(drive, scsi::TestUnitReady(), error) ? m_devices[static_cast<size_t>(drive)] : std::string();
}

bool RealDrives::Eject(int drive, std::string& o_error) {
  // A drive someone locked keeps its disc: allow removal first.
  if (!Run(drive, scsi::PreventAllowMediumRemoval(false), o_error)) return false;
  // The eject is tried only after removal was allowed. Whichever command fails, its error is
  // returned.
  return Run(drive, scsi::StartStopUnit(false, true), o_error);
}

}  // namespace changerhost
