// The file-system bundles of "/System/Library/Filesystems" as Disk Arbitration reads them: every
// entry of each bundle's "FSMediaTypes" whose utility exists, in "FSProbeOrder".
#pragma once
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"

namespace simhost {

struct FileSystemEntry {
  std::string bundle;       // "hfs.fs"
  std::string fsType;       // the bundle's name without ".fs": "hfs"
  std::string key;          // the entry's key in "FSMediaTypes"
  CFRef<CFDictionaryRef> mediaProperties;  // "FSMediaProperties"
  bool hasOrder = false;
  long long probeOrder = 0;  // "FSProbeOrder"
  std::string utilityPath;   // Mac path: "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util"
};

// True when the first ".fs" in `name` ends it ("cd9660.fs" yes, "a.fsx.fs" no).
[[nodiscard]] bool IsFileSystemBundleName(const std::string& name);

// Reads the bundles under the host directory `root`. Skipped and listed in o_skipped (one line
// each, for the log): names failing the filter are skipped silently; bundles whose Info.plist
// cannot be read or has no "FSMediaTypes" dictionary; entries without a dictionary of media
// properties or an executable; entries whose utility is not a regular file. Sorted by
// "FSProbeOrder" (entries without one last), ties in bundle and key order. Never follows a link
// out of the bundles' directory for the utility: the utility must be a regular file itself.
std::vector<FileSystemEntry> ReadFileSystemBundles(const std::string& root, std::vector<std::string>* o_skipped);

}  // namespace simhost
