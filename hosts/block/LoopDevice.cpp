/*
 * Attaches a disc image to a loop device. Attach opens the path, requires a regular file, and
 * reopens it through /proc/self/fd read-write or read-only. It then makes up to 16 tries: each
 * asks /dev/loop-control for a free number and configures that device with LOOP_CONFIGURE, with
 * autoclear, partition scanning and, unless writable, read-only set. Only EBUSY leads to another
 * try. The object owns the loop descriptor and its path; the destructor asks the kernel to clear
 * the device.
 */
#include "LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace block {

using simhost::UniqueFd;

std::unique_ptr<LoopDevice> LoopDevice::Attach(const std::string& image, bool writable, std::string& o_error) {
  o_error.clear();
  if (image.size() < 2 || image[0] != '/') {
    o_error = image + ": not an absolute path";
    return nullptr;
  }
  UniqueFd path = simhost::OpenBeneath("/", image.substr(1), false);
  struct stat st {};
  if (!path || ::fstat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    o_error = image + ": not an image file";
    return nullptr;
  }
  UniqueFd file(::open(("/proc/self/fd/" + std::to_string(path.get())).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!file) {
    o_error = image + ": " + std::strerror(errno);
    return nullptr;
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    o_error = std::string("/dev/loop-control: ") + std::strerror(errno);
    return nullptr;
  }
  // Another process may take the free device between asking for it and configuring it.
  int lastError = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      o_error = std::string("no free loop device: ") + std::strerror(errno);
      return nullptr;
    }
    std::string node = "/dev/loop" + std::to_string(number);
    UniqueFd loop(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    // A device that cannot be opened is skipped and its errno kept for the final message.
    if (!loop) {
      lastError = errno;
      continue;
    }
    loop_config config{};
    // Only this configuration holds the image after Attach returns, since `file` is closed on
    // return.
    config.fd = static_cast<unsigned>(file.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN | (writable ? 0 : LO_FLAGS_READ_ONLY);
    // Cut to LO_NAME_SIZE - 1 bytes; the zeroed config keeps the name NUL-terminated.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return std::unique_ptr<LoopDevice>(new LoopDevice(std::move(loop), node));
    lastError = errno;
    // Any error other than EBUSY ends the tries at once.
    if (lastError != EBUSY) break;
  }
  // After 16 failed tries, the message carries the last errno seen.
  o_error = image + ": cannot attach to a loop device: " + std::strerror(lastError);
  return nullptr;
}

LoopDevice::~LoopDevice() {
  // Deferred by the kernel while a mount still holds the device; autoclear finishes it then.
  (void)::ioctl(m_fd.get(), LOOP_CLR_FD, 0);
}

}  // namespace block
