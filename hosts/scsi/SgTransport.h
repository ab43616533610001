// The Linux SCSI generic transport: one SG_IO ioctl per command on an open /dev/sgN.
#pragma once
#include <memory>
#include <string>

#include "Transport.h"

namespace scsi {

class SgTransport final : public Transport {
 public:
  // Opens `path` read-write and checks that it is an SCSI generic device (sg version 3 or
  // later). Null with o_error on failure; nothing stays open then.
  static std::unique_ptr<SgTransport> Open(const std::string& path, std::string& o_error);
  ~SgTransport() override;
  SgTransport(const SgTransport&) = delete;
  SgTransport& operator=(const SgTransport&) = delete;

  // Several threads may call it: the driver keeps each SG_IO to its own caller.
  Outcome Execute(const Command& command) override;

 private:
  SgTransport(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  int m_fd;
  std::string m_path;
};

}  // namespace scsi
