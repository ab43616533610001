/*
 * Attaches disc images to loop devices as the emulator moves discs. The constructor installs
 * OnMove as the emulator's move hook and the destructor clears it. AddImage fills the tag-to-image
 * map, and OnMove takes the loop device away from a move's source drive and attaches the disc's
 * image for its destination drive. m_mutex guards the images and the loops; Device reads them.
 */
#include "EmulatedDrives.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "RealMounts.h"

namespace changerhost {

EmulatedDrives::EmulatedDrives(scsi::Emulator& emulator, int drives, Logger log)
    : m_emulator(emulator), m_log(std::move(log)), m_loops(static_cast<size_t>(drives > 0 ? drives : 0)) {
  m_emulator.SetOnMove([this](const scsi::MoveEvent& event) { OnMove(event); });
}

// Clearing the hook leaves the emulator holding no reference to this object.
EmulatedDrives::~EmulatedDrives() { m_emulator.SetOnMove({}); }

bool EmulatedDrives::AddImage(const std::string& tag, const std::string& image, bool writable, std::string& o_error) {
  if (tag.empty()) {
    o_error = "an image needs the volume tag of its disc";
    return false;
  }
  // Paths shorter than 2 characters are rejected, which includes "" and "/".
  if (image.size() < 2 || image[0] != '/') {
    o_error = "image \"" + image + "\" of disc \"" + tag + "\": not an absolute path";
    return false;
  }
  // The image is opened beneath "/" with its leading slash removed, and only a regular file passes
  // the check that follows.
  simhost::UniqueFd fd = simhost::OpenBeneath("/", image.substr(1), false);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    o_error = "image \"" + image + "\" of disc \"" + tag + "\": not a regular file reached without a link";
    return false;
  }
  std::lock_guard lock(m_mutex);
  // Adding the same tag again replaces the earlier image.
  m_images[tag] = Image{image, writable};
  return true;
}

std::string EmulatedDrives::Device(int drive) const {
  std::lock_guard lock(m_mutex);
  if (drive < 0 || static_cast<size_t>(drive) >= m_loops.size() || !m_loops[static_cast<size_t>(drive)]) return "";
  return m_loops[static_cast<size_t>(drive)]->path();
}

void EmulatedDrives::OnMove(const scsi::MoveEvent& event) {
  using scsi::ElementType;
  std::unique_ptr<block::LoopDevice> gone;  // detached outside the lock
  std::string line;
  {
    std::lock_guard lock(m_mutex);
    auto slotOf = [&](int drive) -> std::unique_ptr<block::LoopDevice>* {
      if (drive < 0 || static_cast<size_t>(drive) >= m_loops.size()) return nullptr;
      return &m_loops[static_cast<size_t>(drive)];
    };
    // Moving the pointer out leaves a null entry, so Device reports the source drive as empty at
    // once.
    if (event.sourceType == ElementType::kDataTransfer)
      if (auto* loop = slotOf(event.sourceIndex)) gone = std::move(*loop);
    if (event.destinationType == ElementType::kDataTransfer)
      if (auto* loop = slotOf(event.destinationIndex)) {
        const std::string drive = "drive " + std::to_string(event.destinationIndex + 1);
        auto image = m_images.find(event.tag);
        if (image == m_images.end()) {
          // A disc of no image reads as a drive without a medium, as a disc that cannot be read.
          line = drive + ": disc \"" + event.tag + "\" has no image: the drive stays empty";
        } else {
          std::string error;
          *loop = block::LoopDevice::Attach(image->second.path, image->second.writable, error);
          line = *loop ? drive + ": disc \"" + event.tag + "\" is " + (*loop)->path()
                       : drive + ": disc \"" + event.tag + "\": " + error;
        }
      }
  }
  gone.reset();
  // The line is logged after the lock is released, and only when a disc entered a drive within
  // range.
  if (!line.empty() && m_log) m_log(line);
}

}  // namespace changerhost
