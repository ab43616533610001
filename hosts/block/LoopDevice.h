// A disc image attached to a free loop device, for as long as the object lives. The device clears
// itself once the last user is gone (autoclear), so a process killed with it attached leaves no
// loop device behind once its mounts are gone too.
#pragma once
#include <memory>
#include <string>

#include "RealMounts.h"

namespace block {

class LoopDevice {
 public:
  // Attaches the image file at the absolute path `image` (reached without a link; a regular file),
  // read-only unless `writable`, with its partitions scanned. Null with o_error on failure.
  static std::unique_ptr<LoopDevice> Attach(const std::string& image, bool writable, std::string& o_error);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return m_path; }  // "/dev/loopN"

 private:
  LoopDevice(simhost::UniqueFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
  simhost::UniqueFd m_fd;
  std::string m_path;
};

}  // namespace block
