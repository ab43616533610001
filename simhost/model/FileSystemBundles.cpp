/*
 * Scans the file-system bundles directory under a host root for names ending in ".fs" and reads
 * each one's Info.plist into a dictionary. Every entry of its "FSMediaTypes" dictionary that names
 * a probe executable present as a regular file becomes a FileSystemEntry. Names are sorted first,
 * so entries come out in bundle then key order. A stable sort by probe order then puts the ordered
 * entries first. Each rejected bundle or entry adds one reason line to the optional skipped list.
 */
#include "FileSystemBundles.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CFUtil.h"
#include "platform/PlistCodec.h"

namespace simhost {

namespace {

constexpr const char* kFilesystems = "/System/Library/Filesystems";
// A 1 MiB cap on an Info.plist; a larger file is treated as unreadable.
constexpr size_t kMaxInfoPlist = 1 << 20;

// Returns an empty reference for anything but a readable regular file that decodes to a
// dictionary; callers only test it for null.
CFRef<CFDictionaryRef> ReadDictionary(const std::string& hostPath) {
  struct stat st {};
  // A planted FIFO or device would block or never end: only a regular file of sane size is read.
  if (::stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxInfoPlist)
    return {};
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string data = bytes.str();
  CFRef<CFPropertyListRef> p(platform::plist::Decode(data.data(), data.size(), kCFPropertyListImmutable, nullptr));
  if (!cf::IsDict(p.get())) return {};
  // release hands the decoded object's ownership to the returned reference without an extra
  // retain.
  return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(p.release()));
}

}  // namespace

bool IsFileSystemBundleName(const std::string& name) {
  // Only the first ".fs" counts. For "a.fsx.fs" find gives 1, and 1 + 3 != 8, so the name is
  // rejected even though it ends in ".fs".
  size_t at = name.find(".fs");
  return at != std::string::npos && at + 3 == name.size();
}

std::vector<FileSystemEntry> ReadFileSystemBundles(const std::string& root, std::vector<std::string>* o_skipped) {
  std::vector<FileSystemEntry> out;
  auto skip = [&](const std::string& why) {
    if (o_skipped) o_skipped->push_back(why);
  };
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable directory sets ec and yields no entries, so the result is empty rather
  // than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(root + kFilesystems, ec)) {
    std::string name = entry.path().filename().string();
    if (IsFileSystemBundleName(name)) names.push_back(name);
  }
  // Directory order is unspecified; sorting here fixes the tie order that the final stable sort
  // keeps.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The path as seen inside the root. The root is prepended only for host access; this form goes
    // into skip lines and utilityPath.
    std::string bundleMac = std::string(kFilesystems) + "/" + name;
    CFRef<CFDictionaryRef> info = ReadDictionary(root + bundleMac + "/Contents/Info.plist");
    if (!info) {
      skip(bundleMac + ": no readable Info.plist");
      continue;
    }
    CFDictionaryRef types = cf::GetDict(info.get(), "FSMediaTypes");
    if (!types) {
      skip(bundleMac + ": no \"FSMediaTypes\" dictionary");
      continue;
    }
    for (const std::string& key : cf::Keys(types)) {
      CFDictionaryRef e = cf::GetDict(types, key);
      CFDictionaryRef props = e ? cf::GetDict(e, "FSMediaProperties") : nullptr;
      auto executable = e ? cf::GetString(e, "FSProbeExecutable") : std::nullopt;
      // Rejecting any ".." keeps the executable's name from climbing out of Contents/Resources.
      if (!props || !executable || executable->empty() || executable->find("..") != std::string::npos) {
        skip(bundleMac + " \"" + key + "\": no media properties or probe executable");
        continue;
      }
      std::string utility = bundleMac + "/Contents/Resources/" + *executable;
      struct stat st {};
      // lstat does not follow a link, so a symlink named as the utility fails S_ISREG and the
      // entry is skipped.
      if (::lstat((root + utility).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        skip(bundleMac + " \"" + key + "\": no utility " + utility);
        continue;
      }
      FileSystemEntry fe;
      fe.bundle = name;
      // The name passed the filter and ends in ".fs", so dropping three characters turns "hfs.fs"
      // into "hfs".
      fe.fsType = name.substr(0, name.size() - 3);
      fe.key = key;
      // Retained because props is borrowed from info, which is released when the loop moves to the
      // next bundle.
      fe.mediaProperties = CFRef<CFDictionaryRef>::Retain(props);
      if (auto order = cf::GetInt(e, "FSProbeOrder")) {
        fe.hasOrder = true;
        fe.probeOrder = *order;
      }
      fe.utilityPath = utility;
      out.push_back(std::move(fe));
    }
  }
  // Ordered entries precede unordered ones, and among ordered ones the smaller FSProbeOrder comes
  // first. Two unordered entries compare equal, so they keep their bundle and key order. Example:
  // orders 3, none, 1 become 1, 3, none.
  std::stable_sort(out.begin(), out.end(), [](const FileSystemEntry& a, const FileSystemEntry& b) {
    if (a.hasOrder != b.hasOrder) return a.hasOrder;
    return a.hasOrder && a.probeOrder < b.probeOrder;
  });
  return out;
}

}  // namespace simhost
