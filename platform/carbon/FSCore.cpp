/*
 * Maps Mac file references onto host paths for the Carbon file manager. Each Mac path is interned
 * once in a process-wide table. Its index becomes the id inside an FSRef, guarded by a magic and a
 * check word, and, offset by kFirstNodeID, the node ID. Volumes get vRefNums from a second table
 * in first-seen order, and both tables only grow under their own mutexes. The helpers swap ':' and
 * '/' between Unicode and disk names, map errno to OSErr, find volume roots by device number, and
 * fill FSCatalogInfo and FSSpec records from stat data.
 */
#include "carbon/FSCore.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cf/CFInternal.h"
#include "platform/SysRoot.h"
#include "platform/ThreadAnnotations.h"

namespace platform::carbon {
namespace {

// PathOfRef rejects any FSRef whose first word is not this value.
constexpr UInt32 kRefMagic = 0x46535266;  // "FSRf"
// Node IDs are intern ids plus this offset, so the first interned path gets node 101.
constexpr UInt32 kFirstNodeID = 100;      // below are the Mac's reserved folder IDs
constexpr long long kMacEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01, in seconds

// Interned Mac paths: id i is m_paths[i - 1]. Entries are never removed, so an id stays valid.
struct PathTable {
  platform::Mutex mutex;
  // Maps each path to its id, so interning the same path twice returns the same id.
  std::unordered_map<std::string, UInt64> ids GUARDED_BY(mutex);
  // Entry paths[i-1] is the inverse of ids, and the vector's size is the last id handed out.
  std::vector<std::string> paths GUARDED_BY(mutex);
};

PathTable& Paths() {
  static PathTable t;
  return t;
}

UInt64 InternPath(const std::string& macPath) {
  PathTable& t = Paths();
  platform::MutexLock lock(t.mutex);
  // emplace inserts only a new path and proposes size()+1 as its id. With two paths stored, a new
  // path gets id 3, while a known path keeps its id and the proposal is discarded.
  auto [it, inserted] = t.ids.emplace(macPath, t.paths.size() + 1);
  if (inserted) t.paths.push_back(macPath);
  return it->second;
}

[[nodiscard]] bool PathOfID(UInt64 id, std::string& o_path) {
  PathTable& t = Paths();
  platform::MutexLock lock(t.mutex);
  // Id 0 is never issued, so zero and ids beyond the table are rejected.
  if (id == 0 || id > t.paths.size()) return false;
  o_path = t.paths[id - 1];
  return true;
}

struct RefBytes {
  UInt32 magic;
  UInt32 check;
  UInt64 id;
};
// Keeps the layout written by MakeRef within the opaque FSRef bytes.
static_assert(sizeof(RefBytes) <= sizeof(FSRef));

// Multiplies the id in 64 bits, keeps the high 32 bits and xors the magic, so the check word
// differs from id to id.
UInt32 CheckOf(UInt64 id) { return static_cast<UInt32>(id * 0x9E3779B97F4A7C15ull >> 32) ^ kRefMagic; }

// Volumes in the order they were first seen; vRefNum -100 is the first.
struct VolumeTable {
  platform::Mutex mutex;
  // Index i is vRefNum -100 - i, and '/' is placed at index 0 on first use.
  std::vector<std::string> roots GUARDED_BY(mutex);
};

VolumeTable& Volumes() {
  static VolumeTable t;
  return t;
}

UTCDateTime MacDate(const struct timespec& ts) {
  long long seconds = static_cast<long long>(ts.tv_sec) + kMacEpochOffset;
  // Times before the Mac epoch clamp to 0.
  if (seconds < 0) seconds = 0;
  UTCDateTime d{};
  // The seconds are split into 16 high bits and 32 low bits. The fraction is in units of 1/65536
  // second, so 500,000,000 ns becomes 32768.
  d.highSeconds = static_cast<UInt16>(static_cast<unsigned long long>(seconds) >> 32);
  d.lowSeconds = static_cast<UInt32>(seconds & 0xFFFFFFFF);
  d.fraction = static_cast<UInt16>(static_cast<long long>(ts.tv_nsec) * 65536 / 1000000000LL);
  return d;
}

UInt32 CountItems(const std::string& hostDir) {
  DIR* dir = ::opendir(hostDir.c_str());
  // An unreadable folder reports 0 items rather than an error, and '.' and '..' are not counted.
  if (!dir) return 0;
  UInt32 n = 0;
  while (struct dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  ::closedir(dir);
  return n;
}

// The FSSpec form of a name: Mac OS Roman, '/' allowed and ':' not, at most 63 bytes.
bool FSSpecNameBytes(const std::u16string& name, std::string& o_bytes) {
  std::string utf8;
  if (!UTF16ToUTF8(name, utf8)) return false;
  // The 63-byte limit is checked on the encoded bytes, because the FSSpec name counts bytes, not
  // characters.
  return CFStringEncode(utf8, kCFStringEncodingMacRoman, o_bytes) && o_bytes.size() <= 63 &&
         o_bytes.find(':') == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- references

void MakeRef(const std::string& macPath, FSRef* o_ref) {
  // Unused bytes are zeroed, so two refs to the same path compare equal byte for byte.
  std::memset(o_ref, 0, sizeof *o_ref);
  RefBytes b{kRefMagic, 0, InternPath(macPath)};
  b.check = CheckOf(b.id);
  std::memcpy(o_ref->hidden, &b, sizeof b);
}

OSErr PathOfRef(const FSRef* ref, std::string& o_macPath) {
  o_macPath.clear();
  if (!ref) return paramErr;
  RefBytes b;
  std::memcpy(&b, ref->hidden, sizeof b);
  // A wrong magic, a wrong check word, or an id not in the table all give nsvErr, so a zeroed
  // FSRef is refused.
  if (b.magic != kRefMagic || b.check != CheckOf(b.id) || !PathOfID(b.id, o_macPath)) return nsvErr;
  return noErr;
}

OSErr ExistingPathOfRef(const FSRef* ref, std::string& o_macPath, struct stat* o_st) {
  OSErr err = PathOfRef(ref, o_macPath);
  if (err != noErr) return err;
  struct stat st {};
  // lstat makes a symbolic link count as existing even when its target is missing. Failures are
  // translated by OSErrFromErrno.
  if (::lstat(MacToHost(o_macPath).c_str(), &st) != 0) return OSErrFromErrno(errno);
  if (o_st) *o_st = st;
  return noErr;
}

OSErr FolderPathOfRef(const FSRef* ref, std::string& o_macPath) {
  struct stat st {};
  OSErr err = ExistingPathOfRef(ref, o_macPath, &st);
  if (err != noErr) return err;
  // A link to a folder is followed, as a folder alias would be.
  if (!S_ISDIR(st.st_mode) && (!S_ISLNK(st.st_mode) || ::stat(MacToHost(o_macPath).c_str(), &st) != 0 ||
                               !S_ISDIR(st.st_mode)))
    return errFSNotAFolder;
  return noErr;
}

// ---------------------------------------------------------------- paths

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Avoids a double slash at the root: ("/", "a") gives "/a" and ("/b", "a") gives "/b/a".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string ParentPath(const std::string& macPath) {
  size_t slash = macPath.rfind('/');
  // A top-level item and a path without a slash both have '/' as parent, so "/a" gives "/" and
  // "/a/b" gives "/a".
  if (slash == std::string::npos || slash == 0) return "/";
  return macPath.substr(0, slash);
}

std::string LeafName(const std::string& macPath) {
  size_t slash = macPath.rfind('/');
  // The root "/" has the empty string as its leaf.
  return slash == std::string::npos ? macPath : macPath.substr(slash + 1);
}

std::string CleanPath(const std::string& macPath) {
  std::string path = macPath;
  // A relative path is anchored at the working directory in Mac form, or at '/' when getcwd fails,
  // and is then passed through LexicallyNormalPath.
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    std::string base = ::getcwd(cwd, sizeof cwd) ? HostToMac(cwd) : "/";
    path = base + "/" + path;
  }
  return LexicallyNormalPath(path);
}

// ---------------------------------------------------------------- names

OSErr UnicodeToDiskName(const UniChar* name, size_t length, std::string& o_diskName) {
  o_diskName.clear();
  // Null or empty names and names over 255 UTF-16 units fail before conversion. NUL and ':' are
  // refused because on disk a ':' is what a Mac '/' becomes.
  if (!name || length == 0) return bdNamErr;
  if (length > 255) return errFSNameTooLong;
  std::u16string u(reinterpret_cast<const char16_t*>(name), length);
  for (char16_t c : u)
    if (c == 0 || c == u':') return bdNamErr;
  std::string utf8;
  if (!UTF16ToUTF8(u, utf8)) return bdNamErr;
  // A '/' in the Mac name becomes ':' on disk, since '/' separates host path components: "A/B" is
  // stored as "A:B".
  for (char& c : utf8)
    if (c == '/') c = ':';
  if (utf8 == "." || utf8 == "..") return bdNamErr;
  // NAME_MAX applies to UTF-8 bytes, so a name of 255 non-ASCII characters can still be too long.
  if (utf8.size() > NAME_MAX) return errFSNameTooLong;
  o_diskName = std::move(utf8);
  return noErr;
}

std::u16string DiskNameToUnicode(const std::string& diskName) {
  std::string utf8;
  if (IsValidUTF8(diskName)) {
    utf8 = diskName;
  } else {
    // Keep the valid sequences; each bad byte becomes U+FFFD.
    for (size_t i = 0; i < diskName.size();) {
      size_t len = 1;
      unsigned char c = diskName[i];
      // The lead byte sets the expected length. A sequence cut short by the end of the string, or
      // one failing validation, emits U+FFFD and advances one byte, so the next byte is retried as
      // a lead.
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      std::string seq = diskName.substr(i, len);
      if (c >= 0x80 && (seq.size() != len || !IsValidUTF8(seq))) {
        utf8 += "\xEF\xBF\xBD";
        i += 1;
      } else {
        utf8 += seq;
        i += len;
      }
    }
  }
  // Reverses the swap made by UnicodeToDiskName: a ':' on disk is shown as '/'.
  for (char& c : utf8)
    if (c == ':') c = '/';
  return UTF8ToUTF16(utf8);
}

void FillUniStr255(const std::u16string& name, HFSUniStr255* o_name) {
  std::memset(o_name, 0, sizeof *o_name);
  // Names longer than 255 UTF-16 units are truncated to fit HFSUniStr255.
  size_t n = name.size() < 255 ? name.size() : 255;
  o_name->length = static_cast<UInt16>(n);
  std::memcpy(o_name->unicode, name.data(), n * sizeof(UniChar));
}

OSErr OSErrFromErrno(int err) {
  switch (err) {
    case 0: return noErr;
    case ENOENT: return fnfErr;
    case ENOTDIR: return dirNFErr;
    case EEXIST: return dupFNErr;
    // ENOTEMPTY and EBUSY both map to fBsyErr, and any errno not listed becomes ioErr.
    case ENOTEMPTY: return fBsyErr;
    case EBUSY: return fBsyErr;
    case EPERM: return permErr;
    case EACCES: return afpAccessDenied;
    case EROFS: return wPrErr;
    case ENOSPC:
    case EDQUOT: return dskFulErr;
    case ENAMETOOLONG: return errFSNameTooLong;
    case EINVAL: return paramErr;
    case EXDEV: return badMovErr;
    case ENOMEM: return memFullErr;
    case EMFILE:
    case ENFILE: return tmfoErr;
    case EISDIR: return errFSNotAFolder;
    default: return ioErr;
  }
}

// ---------------------------------------------------------------- volumes and node IDs

std::string VolumeRootOf(const std::string& macPath) {
  // The path is cleaned first, so relative and dotted forms of a path map to the same root.
  std::string path = CleanPath(macPath);
  if (path == "/") return path;
  // A folder directly in /Volumes is a mount point, whether or not the host mounted anything.
  if (path.compare(0, 9, "/Volumes/") == 0) {
    // Nine is the length of "/Volumes/": "/Volumes/Disk/a/b" gives "/Volumes/Disk", and
    // "/Volumes/Disk" gives itself.
    size_t slash = path.find('/', 9);
    return slash == std::string::npos ? path : path.substr(0, slash);
  }
  std::string found = "/";
  struct stat st {}, parentSt {};
  // Walks upward and returns the first directory whose device differs from its parent's. Levels
  // that cannot be stat'd are skipped, and reaching '/' means the root volume.
  for (std::string p = path; p != "/"; p = ParentPath(p)) {
    if (::stat(MacToHost(p).c_str(), &st) != 0 || ::stat(MacToHost(ParentPath(p)).c_str(), &parentSt) != 0)
      continue;
    if (st.st_dev != parentSt.st_dev) {
      found = p;
      break;
    }
  }
  return found;
}

FSVolumeRefNum VolumeRefNumOf(const std::string& volumeRoot) {
  VolumeTable& t = Volumes();
  platform::MutexLock lock(t.mutex);
  // '/' is seeded here and in VolumeRootOfRefNum, whichever runs first, so it always receives
  // -100.
  if (t.roots.empty()) t.roots.push_back("/");
  size_t i = 0;
  while (i < t.roots.size() && t.roots[i] != volumeRoot) ++i;
  if (i == t.roots.size()) t.roots.push_back(volumeRoot);
  // Linear search: '/' is -100 and the next new root is -101. Roots are never removed, so a number
  // stays valid.
  return static_cast<FSVolumeRefNum>(-100 - static_cast<int>(i));
}

bool VolumeRootOfRefNum(FSVolumeRefNum vRefNum, std::string& o_root) {
  VolumeTable& t = Volumes();
  platform::MutexLock lock(t.mutex);
  if (t.roots.empty()) t.roots.push_back("/");
  // Inverts the numbering: -101 gives index 1, and numbers above -100 give negative indexes and
  // fail.
  int i = -100 - vRefNum;
  if (i < 0 || static_cast<size_t>(i) >= t.roots.size()) return false;
  o_root = t.roots[static_cast<size_t>(i)];
  return true;
}

std::string VolumeName(const std::string& volumeRoot) {
  if (volumeRoot != "/") return LeafName(volumeRoot);
  std::string prefix = SysRootHostPrefix();
  // The root volume is named after the last component of the system root's host prefix, or
  // "System" when the prefix is empty.
  return prefix.empty() ? "System" : LeafName(prefix);
}

UInt32 NodeIDOf(const std::string& macPath) {
  // A volume root always gets fsRtDirID. Any other path gets its intern id plus kFirstNodeID,
  // truncated to 32 bits.
  if (VolumeRootOf(macPath) == macPath) return fsRtDirID;
  return static_cast<UInt32>(InternPath(macPath) + kFirstNodeID);
}

bool PathOfNodeID(FSVolumeRefNum vRefNum, UInt32 nodeID, std::string& o_macPath) {
  std::string root;
  if (!VolumeRootOfRefNum(vRefNum, root)) return false;
  if (nodeID == static_cast<UInt32>(fsRtDirID)) {
    o_macPath = root;
    return true;
  }
  if (nodeID < kFirstNodeID || !PathOfID(nodeID - kFirstNodeID, o_macPath)) return false;
  // A node ID whose path lies on another volume is refused, so a valid ID asked with the wrong
  // vRefNum fails.
  return VolumeRootOf(o_macPath) == root;
}

// ---------------------------------------------------------------- catalog information

void FillCatalogInfo(const std::string& macPath, const struct stat& st, FSCatalogInfoBitmap whichInfo,
                     FSCatalogInfo* o_info) {
  std::memset(o_info, 0, sizeof *o_info);
  const bool isDir = S_ISDIR(st.st_mode);
  if (whichInfo & kFSCatInfoNodeFlags) o_info->nodeFlags = isDir ? kFSNodeIsDirectoryMask : 0;
  // VolumeRootOf may stat every level up the tree, so it runs only once, and only when a volume,
  // node or parent ID is asked for. A root's parent is fsRtParID.
  if (whichInfo & (kFSCatInfoVolume | kFSCatInfoParentDirID | kFSCatInfoNodeID)) {
    std::string root = VolumeRootOf(macPath);
    if (whichInfo & kFSCatInfoVolume) o_info->volume = VolumeRefNumOf(root);
    if (whichInfo & kFSCatInfoNodeID) o_info->nodeID = NodeIDOf(macPath);
    if (whichInfo & kFSCatInfoParentDirID)
      o_info->parentDirID = root == macPath ? static_cast<UInt32>(fsRtParID) : NodeIDOf(ParentPath(macPath));
  }
  // Linux keeps no creation time that every file system has; the last change of the content is
  // the closest thing.
  if (whichInfo & kFSCatInfoCreateDate) o_info->createDate = MacDate(st.st_mtim);
  if (whichInfo & kFSCatInfoContentMod) o_info->contentModDate = MacDate(st.st_mtim);
  if (whichInfo & kFSCatInfoAttrMod) o_info->attributeModDate = MacDate(st.st_ctim);
  if (whichInfo & kFSCatInfoAccessDate) o_info->accessDate = MacDate(st.st_atim);
  if (whichInfo & (kFSCatInfoPermissions | kFSCatInfoUserAccess)) {
    o_info->permissions.userID = st.st_uid;
    o_info->permissions.groupID = st.st_gid;
    // Only the low 16 bits of st_mode are kept; they hold the type and permission bits.
    o_info->permissions.mode = static_cast<UInt16>(st.st_mode);
    std::string host = MacToHost(macPath);
    UInt8 access = 0;
    // AT_EACCESS tests with the effective ids. The bits 4, 2 and 1 stand for read, write and
    // execute, so a readable, searchable, unwritable folder gives 5.
    if (::faccessat(AT_FDCWD, host.c_str(), R_OK, AT_EACCESS) == 0) access |= 4;
    if (::faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS) == 0) access |= 2;
    if (::faccessat(AT_FDCWD, host.c_str(), X_OK, AT_EACCESS) == 0) access |= 1;
    o_info->permissions.userAccess = access;
  }
  // Valence is filled only for folders and data sizes only for files. The physical size counts the
  // 512-byte blocks that stat reports.
  if (whichInfo & kFSCatInfoValence && isDir) o_info->valence = CountItems(MacToHost(macPath));
  if (whichInfo & kFSCatInfoDataSizes && !isDir) {
    o_info->dataLogicalSize = static_cast<UInt64>(st.st_size);
    o_info->dataPhysicalSize = static_cast<UInt64>(st.st_blocks) * 512;
  }
}

std::u16string ShownName(const std::string& macPath) {
  // A volume root is shown by its volume name rather than its leaf, so "/" shows the system root's
  // name.
  if (VolumeRootOf(macPath) == macPath) return DiskNameToUnicode(VolumeName(macPath));
  return DiskNameToUnicode(LeafName(macPath));
}

void FillFSSpec(const std::string& macPath, FSSpec* o_fsSpec) {
  std::memset(o_fsSpec, 0, sizeof *o_fsSpec);
  std::string root = VolumeRootOf(macPath);
  o_fsSpec->vRefNum = VolumeRefNumOf(root);
  o_fsSpec->parID = root == macPath ? fsRtParID : static_cast<SInt32>(NodeIDOf(ParentPath(macPath)));
  std::u16string name = ShownName(macPath);
  std::string bytes;
  if (!FSSpecNameBytes(name, bytes)) {
    // Too long, or not Mac OS Roman: the start of the name that fits, '#' and the node ID, which
    // FSpMakeFSRef resolves.
    char id[16];
    std::snprintf(id, sizeof id, "#%X", static_cast<unsigned>(NodeIDOf(macPath)));
    std::string head;
    // Tries prefixes of at most 31 UTF-16 units, shortening until one encodes. A 40-character name
    // at node 0x1F4 becomes its first 31 characters plus "#1F4". When no prefix encodes, the name
    // is just '#' and the ID.
    for (size_t n = std::min<size_t>(name.size(), 31); n > 0 && head.empty(); --n)
      if (!FSSpecNameBytes(name.substr(0, n), head)) head.clear();
    bytes = head + id;
  }
  // Writes a length byte followed by the bytes. Both branches stay within 63 bytes.
  o_fsSpec->name[0] = static_cast<unsigned char>(bytes.size());
  std::memcpy(o_fsSpec->name + 1, bytes.data(), bytes.size());
}

}  // namespace platform::carbon
