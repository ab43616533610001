/*
 * Runs SCSI commands on a Linux SCSI generic device, one SG_IO ioctl each. Open checks that the
 * path is a character device whose sg driver reports version 30000 or later, and the object then
 * owns the descriptor until destruction. Execute points an sg_io_hdr_t at buffers local to the
 * call. A failed ioctl, a time-out or a nonzero host status becomes transportError. Anything else
 * returns the status, the sense written and, for reads, the data received.
 */
#include "SgTransport.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace scsi {

std::unique_ptr<SgTransport> SgTransport::Open(const std::string& path, std::string& o_error) {
  o_error.clear();
  // O_NONBLOCK keeps open(2) from waiting on a device another opener holds exclusively;
  // SG_IO itself still blocks until the command completes.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    o_error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  int version = 0;
  // Each failed check closes the descriptor before returning null, so a rejected path leaves
  // nothing open.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || ::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 ||
      version < 30000) {
    o_error = path + ": not an SCSI generic device";
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SgTransport>(new SgTransport(fd, path));
}

SgTransport::~SgTransport() { ::close(m_fd); }

Outcome SgTransport::Execute(const Command& command) {
  Outcome out;
  // Rejects an empty block or one over 16 bytes before any ioctl, which also keeps cmd_len within
  // an unsigned char.
  if (command.cdb.empty() || command.cdb.size() > 16) {
    out.transportError = std::string(command.name) + ": a command block of " + std::to_string(command.cdb.size()) +
                         " bytes";
    return out;
  }
  // The block is copied because cmdp and dxferp take non-const pointers while command is const.
  std::vector<uint8_t> cdb = command.cdb;
  std::vector<uint8_t> data;
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = static_cast<unsigned char>(cdb.size());
  io.cmdp = cdb.data();
  std::vector<uint8_t> sense(kMaxSenseLength);
  io.mx_sb_len = static_cast<unsigned char>(sense.size());
  io.sbp = sense.data();
  switch (command.direction) {
    case Direction::kNone:
      io.dxfer_direction = SG_DXFER_NONE;
      break;
    case Direction::kFromDevice:
      // The read buffer is zero-filled to transferLength, and residue trimming below cuts it back
      // to what arrived.
      data.assign(command.transferLength, 0);
      io.dxfer_direction = SG_DXFER_FROM_DEV;
      io.dxferp = data.data();
      io.dxfer_len = static_cast<unsigned int>(data.size());
      break;
    case Direction::kToDevice:
      // The write length comes from dataOut itself; transferLength is not consulted in this
      // direction.
      data = command.dataOut;
      io.dxfer_direction = SG_DXFER_TO_DEV;
      io.dxferp = data.data();
      io.dxfer_len = static_cast<unsigned int>(data.size());
      break;
  }
  // Worked cases: 30 s gives 30000 ms, 1.2345 s rounds up to 1235 ms, and zero or a negative value
  // is raised to 1 ms. Anything above 4e9 ms is clamped so the cast to unsigned int cannot
  // overflow.
  double ms = std::ceil(std::max(command.timeoutSeconds, 0.001) * 1000);
  io.timeout = ms > 4e9 ? 4000000000u : static_cast<unsigned int>(ms);
  if (::ioctl(m_fd, SG_IO, &io) != 0) {
    out.transportError = std::string(command.name) + " on " + m_path + ": " + std::strerror(errno);
    return out;
  }
  // A time-out or a lost device shows in the host and driver status, not in the SCSI status.
  constexpr unsigned kDidTimeOut = 0x03, kDriverTimeout = 0x06;
  // Time-outs are tested before the general host status so they get their own message.
  if (io.host_status == kDidTimeOut || (io.driver_status & 0x0F) == kDriverTimeout) {
    out.transportError = std::string(command.name) + " on " + m_path + ": timed out";
    return out;
  }
  if (io.host_status != 0) {
    out.transportError = std::string(command.name) + " on " + m_path + ": adapter status " +
                         std::to_string(io.host_status);
    return out;
  }
  out.delivered = true;
  out.status = io.status;
  // Clamping sb_len_wr to the buffer stops a larger count from reading past it.
  size_t written = std::min<size_t>(io.sb_len_wr, sense.size());
  out.sense.assign(sense.begin(), sense.begin() + static_cast<std::ptrdiff_t>(written));
  if (command.direction == Direction::kFromDevice) {
    // The residue is the driver's word; keep it within what was asked for.
    size_t resid = io.resid > 0 ? static_cast<size_t>(io.resid) : 0;
    // Example: with 1000 bytes asked and resid 200, 800 remain. A negative resid counts as 0, and
    // one above the size leaves nothing.
    data.resize(data.size() - std::min(resid, data.size()));
    out.data = std::move(data);
  }
  return out;
}

}  // namespace scsi
