// The changer volume as a real FUSE mount: the top level lists one directory per entry of the
// kernel's changer volume (a partition's device file in the changer's "Root"); going into an
// entry has the backend load the disc and from then on passes every call through to the
// partition's own mount. The volume knows nothing of the request protocol: the backend does.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/BSD.h"

namespace simhost::fuse {

// What the volume needs from the kernel's changer volume. Every call may come from any of the
// volume's threads at once, never with a lock of the volume held (so a call may call the volume
// back); the backend must outlive the mounted volume.
class ChangerVolumeBackend {
 public:
  virtual ~ChangerVolumeBackend() = default;

  struct Entry {
    std::string name;            // the name shown at the top level of the volume
    struct stat attributes = {};  // permissions, owner and times of the entry (its type is ignored:
                                  // every entry shows as a directory)
    std::string deviceFileName;   // the device file the entry stands for
  };
  // The entries as they are now. Never moves a disc; called for listings and look-ups at the top
  // level (the volume keeps the answer for a second, or until InvalidateEntries).
  virtual std::vector<Entry> ListEntries() = 0;

  // Has the disc of entry `name` loaded and its partition mounted (request, poll, mount point,
  // finished). 0 with o_hostMountPath set to the host path of the partition's mount, or an errno
  // (EIO when the disc cannot come). It may block as long as the daemon's own waits last, but it
  // must return eventually: the volume's destructor waits for calls in progress. The volume gives
  // up waiting after Options::openTimeOutSeconds and fails the caller's operation with EIO.
  virtual int OpenEntry(const std::string& name, std::string& o_hostMountPath) = 0;

  // The entry was used (read, written, listed...). The volume calls it at most once per
  // Options::useReportIntervalSeconds per entry, from a thread of its own.
  virtual void ReportUse(const std::string& name) = 0;

  // Renames an entry at the top level: the backend renames the device file and tells the daemon.
  // 0 or an errno, returned to the caller as is.
  virtual int RenameEntry(const std::string& from, const std::string& to) = 0;

  // An item inside entry `entryName` was moved or renamed (paths relative to the entry's root,
  // "dir/a" to "other/b"), or deleted. Called after the real operation succeeded, so that the
  // daemon's catalog follows; the caller has its result already.
  virtual void MoveItem(const std::string& entryName, const std::string& fromPath, const std::string& toPath) = 0;
  virtual void DeleteItem(const std::string& entryName, const std::string& path) = 0;

  // The private attribute of entry `entryName` ("" asks for the volume root's): the bytes as the
  // changer file system answers them, "" for none. Never moves a disc.
  virtual std::string PrivateAttribute(const std::string& entryName) = 0;
};

// The extended attribute that carries the private attribute on entries and on the volume root.
inline constexpr const char* kPrivateAttributeName = bsd::kChangerItemXattrName;

struct Options {
  // Shown as the mount's source in the mount table.
  std::string fsName = "TChangerFS";
  // A backstop above the daemon's longest waits for a disc (simulated seconds).
  double openTimeOutSeconds = 600;
  // At most one use report per entry per this many simulated seconds.
  double useReportIntervalSeconds = 1;
  // How long the top-level listing is kept (simulated seconds).
  double listingLifetimeSeconds = 1;
  // Where the volume logs its failures (one line each, no newline); stderr when empty.
  std::function<void(const std::string&)> log;
};

class MountedChangerVolume {
 public:
  virtual ~MountedChangerVolume() = default;  // unmounts (lazily when busy) and joins its threads
  virtual const std::string& MountPoint() const = 0;
  // The backend's entries changed (data update, rename, dispose): the next look-up asks again.
  virtual void InvalidateEntries() = 0;
  // Gives up the partition of `name` (the daemon takes the disc back): the next access opens it
  // again. EBUSY while a file or folder of it is open; 0 otherwise (also for an entry never opened).
  virtual int DetachEntry(const std::string& name) = 0;
};

// Mounts the changer volume at `hostMountPoint` (an existing directory) and serves it on threads
// of its own. Null with o_error saying why when the mount cannot be made.
std::unique_ptr<MountedChangerVolume> Mount(const std::string& hostMountPoint, ChangerVolumeBackend& backend,
                                            const Options& options, std::string& o_error);

}  // namespace simhost::fuse
