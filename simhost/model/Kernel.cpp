#include "Kernel.h"

#include <sys/stat.h>

#include <cerrno>

#include "Host.h"

namespace simhost {

namespace {

struct Extension {
  const char* macPath;
  const char* fsType;
};
constexpr Extension kExtensions[] = {
    {"/System/Library/Extensions/TavrinChangerFileSystem.kext", "TChangerFS"},
    {"/System/Library/Extensions/TavrinChangerOverlayFileSystem.kext", "TCOverlayFS"},
};

}  // namespace

Kernel::Kernel(Host& host) : m_host(host), m_types{"ufs", "nfs", "hfs", "cd9660", "udf", "msdos"} {}

int Kernel::Mount(const MountEntry& entry) {
  struct stat st;
  if (entry.mountPoint.empty() || entry.mountPoint[0] != '/' ||
      ::lstat((m_host.Root() + entry.mountPoint).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return ENOENT;
  Observer observer;
  {
    std::lock_guard lock(m_mutex);
    bool known = false;
    for (const auto& t : m_types) known = known || t == entry.fsType;
    if (!known) return ENODEV;
    auto top = m_mounts.rend();
    for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
      if (it->mountPoint == entry.mountPoint) {
        top = it;
        break;
      }
    if (entry.flags & kMntUpdate) {
      if (top == m_mounts.rend() || top->fsType != entry.fsType) return EINVAL;
      top->flags = entry.flags & ~kMntUpdate;
      return 0;
    }
    // An overlay goes over the mount it covers; anything else needs a free mount point.
    if (top != m_mounts.rend() && entry.fsType != "TCOverlayFS") return EBUSY;
    m_mounts.push_back(entry);
    observer = m_observer;
  }
  if (observer) observer(entry, true);
  return 0;
}

int Kernel::Unmount(const std::string& mountPoint, int /*flags*/) {
  MountEntry gone;
  Observer observer;
  {
    std::lock_guard lock(m_mutex);
    auto top = m_mounts.end();
    for (auto it = m_mounts.begin(); it != m_mounts.end(); ++it)
      if (it->mountPoint == mountPoint) top = it;
    if (top == m_mounts.end()) return EINVAL;
    gone = *top;
    m_mounts.erase(top);
    observer = m_observer;
  }
  if (observer) observer(gone, false);
  return 0;
}

std::vector<MountEntry> Kernel::Mounts() const {
  std::lock_guard lock(m_mutex);
  return m_mounts;
}

std::vector<MountEntry> Kernel::MountsOfDevice(const std::string& device) const {
  std::lock_guard lock(m_mutex);
  std::vector<MountEntry> out;
  for (const auto& m : m_mounts)
    if (m.device == device) out.push_back(m);
  return out;
}

std::optional<MountEntry> Kernel::TopMountAt(const std::string& mountPoint) const {
  std::lock_guard lock(m_mutex);
  for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
    if (it->mountPoint == mountPoint) return *it;
  return std::nullopt;
}

std::vector<std::string> Kernel::FileSystemTypes() const {
  std::lock_guard lock(m_mutex);
  return m_types;
}

bool Kernel::LoadExtension(const std::string& kextMacPath, std::string& o_error) {
  for (const Extension& e : kExtensions) {
    if (kextMacPath != e.macPath) continue;
    std::lock_guard lock(m_mutex);
    for (const auto& t : m_types)
      if (t == e.fsType) return true;
    m_types.push_back(e.fsType);
    return true;
  }
  o_error = "no kernel extension at " + kextMacPath;
  return false;
}

void Kernel::SetObserver(Observer observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

}  // namespace simhost
