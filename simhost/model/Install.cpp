/*
 * Builds a system root. A fixed table maps staged build products to paths inside the root, each
 * with an optional Info.plist source and resources folder. InitRoot creates the root's folder tree
 * and base files, then installs that table. InstallItems copies each staged program to its place,
 * bringing bundle metadata along. A program not built yet gets only its Info.plist, so bundle
 * scans still find the bundle. A second table lists further file system bundles, which callers
 * install through InstallItems themselves. The first failed folder creation, base file write,
 * program copy or lone Info.plist copy ends the run with o_error.
 */
#include "Install.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CFUtil.h"
#include "platform/PlistCodec.h"

namespace simhost {

namespace fs = std::filesystem;

const std::vector<InstallItem>& InstallTable() {
  static const std::vector<InstallItem> table = {
      // Staged as a whole bundle: its Info.plist and resources come along (see InitRoot).
      {"Discwarden.bundle/Contents/MacOS/Discwarden", kDaemonPath, "", ""},
      {"TavrinChangerFileSystemUtil",
       "/System/Library/Filesystems/TavrinChangerFileSystem.fs/Contents/Resources/TavrinChangerFileSystemUtil",
       "TavrinChangerFileSystemUtil/Info.plist", ""},
      {"TavrinChangerBlankDiskUtil",
       "/System/Library/Filesystems/TavrinChangerBlankDisk.fs/Contents/Resources/TavrinChangerBlankDiskUtil",
       "TavrinChangerBlankDiskUtil/Info.plist", ""},
      {"exitstub", "/System/Library/Filesystems/TavrinChangerBlankDisk.fs/Contents/Resources/exitstub", "", ""},
      {"mount_TavrinChangerFileSystem", "/sbin/mount_TavrinChangerFileSystem", "", ""},
      {"cnidverify", "/usr/sbin/cnidverify", "", ""},
      {"fixchangernames", "/usr/sbin/fixchangernames", "", ""},
      {"changerscan", "/usr/sbin/changerscan", "", ""},
      {"shelvonx", "/usr/bin/shelvonx", "", ""},
      {"TavrinChangerCM.plugin/Contents/MacOS/TavrinChangerCM",
       "/Library/Contextual Menu Items/TavrinChangerCM.plugin/Contents/MacOS/TavrinChangerCM",
       "TavrinChangerCM/Info.plist", ""},
      {"changermenu", "/usr/bin/changermenu", "", ""},
      // The host's own stand-ins for the machine's programs.
      {"mount", "/sbin/mount", "", ""},
      {"umount", "/sbin/umount", "", ""},
      {"newfs_hfs", "/sbin/newfs_hfs", "", ""},
      {"newfs", "/sbin/newfs", "", ""},
      {"newfs_msdos", "/sbin/newfs_msdos", "", ""},
      {"kextload", "/sbin/kextload", "", ""},
      {"cp", "/bin/cp", "", ""},
      // The disc file systems' bundles, the decoy that a bundle scan must filter out, and one
      // whose utility is never built (its entry must drop out of every table read from them).
      {"hfs.util", "/System/Library/Filesystems/hfs.fs/Contents/Resources/hfs.util",
       "simhost/bundles/hfs.fs/Contents/Info.plist", ""},
      {"cd9660.util", "/System/Library/Filesystems/cd9660.fs/Contents/Resources/cd9660.util",
       "simhost/bundles/cd9660.fs/Contents/Info.plist", ""},
      {"udf.util", "/System/Library/Filesystems/udf.fs/Contents/Resources/udf.util",
       "simhost/bundles/udf.fs/Contents/Info.plist", ""},
      {"msdos.util", "/System/Library/Filesystems/msdos.fs/Contents/Resources/msdos.util",
       "simhost/bundles/msdos.fs/Contents/Info.plist", ""},
      {"fsx.util", "/System/Library/Filesystems/a.fsx.fs/Contents/Resources/fsx.util",
       "simhost/bundles/a.fsx.fs/Contents/Info.plist", ""},
      {"ufs.util", "/System/Library/Filesystems/ufs.fs/Contents/Resources/ufs.util",
       "simhost/bundles/ufs.fs/Contents/Info.plist", ""},
  };
  return table;
}

// Not part of InstallTable, so InitRoot never installs these; a caller passes them to
// InstallItems.
const std::vector<InstallItem>& LinuxFileSystemBundles() {
  static const std::vector<InstallItem> table = {
      {"ext2.util", "/System/Library/Filesystems/ext2.fs/Contents/Resources/ext2.util",
       "simhost/bundles/ext2.fs/Contents/Info.plist", ""},
      {"ext3.util", "/System/Library/Filesystems/ext3.fs/Contents/Resources/ext3.util",
       "simhost/bundles/ext3.fs/Contents/Info.plist", ""},
      {"ext4.util", "/System/Library/Filesystems/ext4.fs/Contents/Resources/ext4.util",
       "simhost/bundles/ext4.fs/Contents/Info.plist", ""},
      {"erofs.util", "/System/Library/Filesystems/erofs.fs/Contents/Resources/erofs.util",
       "simhost/bundles/erofs.fs/Contents/Info.plist", ""},
      {"squashfs.util", "/System/Library/Filesystems/squashfs.fs/Contents/Resources/squashfs.util",
       "simhost/bundles/squashfs.fs/Contents/Info.plist", ""},
  };
  return table;
}

namespace {

// Truncates any existing file. A stream that failed to open stays failed, so the flush check
// covers open failures too.
bool WriteFile(const fs::path& path, const std::string& bytes, std::string& o_error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) {
    o_error = "cannot write " + path.string();
    return false;
  }
  return true;
}

// Lines in the group-file form name:password:gid:members.
std::string GroupFile() {
  // "admin" holds the user running the system, so that its files can be given to the group.
  std::string user = "root";
  // When the uid has no passwd entry, the name stays "root".
  if (passwd* pw = ::getpwuid(::getuid())) user = pw->pw_name;
  // Avoids listing root twice: running as root gives "admin:*:80:root", and running as user u
  // gives "root,u".
  std::string members = user == "root" ? "root" : "root," + user;
  return "wheel:*:0:root\n"
         "daemon:*:1:root\n"
         "staff:*:20:root\n"
         "admin:*:80:" + members + "\n"
         "nobody:*:-2:\n";
}

}  // namespace

bool InitRoot(const std::string& root, const std::string& stageDir, const std::string& sourceDir,
              const std::string& productVersion, std::vector<std::string>& o_installed, std::string& o_error) {
  o_installed.clear();
  o_error.clear();
  std::error_code ec;
  fs::path r(root);
  // create_directories succeeds on folders that already exist, so an existing root can be
  // initialised again.
  for (const char* dir : {"Library/StartupItems", "Volumes", "dev", "etc", "tmp", "bin", "sbin",
                          "usr/sbin", "var/run/ports", "var/log", "var/db/simhost/changers",
                          "System/Library/CoreServices", "System/Library/Filesystems", "System/Library/Extensions"}) {
    fs::create_directories(r / dir, ec);
    if (ec) {
      o_error = "cannot create " + (r / dir).string() + ": " + ec.message();
      return false;
    }
  }
  auto version = cf::Dict();
  cf::Set(version.get(), "ProductName", "Mac OS X");
  cf::Set(version.get(), "ProductVersion", productVersion);
  // The version file is rewritten on every call, so productVersion always applies; the group file
  // and log are written only when absent, which keeps an existing root's.
  if (!WriteFile(r / "System/Library/CoreServices/SystemVersion.plist", platform::plist::EncodeXML(version.get()),
                 o_error))
    return false;
  if (!fs::exists(r / "etc/group") && !WriteFile(r / "etc/group", GroupFile(), o_error)) return false;
  if (!fs::exists(r / "var/log/system.log") && !WriteFile(r / "var/log/system.log", "", o_error)) return false;
  // The changer file systems' kernel extensions, for kextload.
  for (const char* kext : {"System/Library/Extensions/TavrinChangerFileSystem.kext",
                           "System/Library/Extensions/TavrinChangerOverlayFileSystem.kext"}) {
    fs::create_directories(r / kext, ec);
    if (ec) {
      o_error = "cannot create " + (r / kext).string() + ": " + ec.message();
      return false;
    }
  }

  // Programs go in last, after the tree they go into exists.
  return InstallItems(root, stageDir, sourceDir, InstallTable(), o_installed, o_error);
}

bool InstallItems(const std::string& root, const std::string& stageDir, const std::string& sourceDir,
                  const std::vector<InstallItem>& items, std::vector<std::string>& o_installed, std::string& o_error) {
  std::error_code ec;
  fs::path r(root);
  for (const InstallItem& item : items) {
    // relative_path drops macPath's leading '/', so the path joins under the root instead of
    // replacing it.
    fs::path built = fs::path(stageDir) / item.stageName;
    fs::path target = r / fs::path(item.macPath).relative_path();
    // Two levels above the program: for ".../X.fs/Contents/Resources/X.util" this is
    // ".../X.fs/Contents", where Info.plist belongs.
    fs::path contents = target.parent_path().parent_path();
    // When the staged program is missing, only a listed Info.plist that exists is installed, and
    // nothing is added to o_installed.
    if (!fs::is_regular_file(built)) {
      // A bundle whose program is not built yet is installed with its Info.plist alone.
      if (*item.infoPlistSource && fs::exists(fs::path(sourceDir) / item.infoPlistSource)) {
        fs::create_directories(contents, ec);
        fs::copy_file(fs::path(sourceDir) / item.infoPlistSource, contents / "Info.plist",
                      fs::copy_options::overwrite_existing, ec);
        if (ec) {
          o_error = "cannot install " + (contents / "Info.plist").string() + ": " + ec.message();
          return false;
        }
      }
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    // A link there (an older root linked /bin/cp to the machine's own) is replaced, never written through.
    if (fs::is_symlink(target)) fs::remove(target, ec);
    // A copy, not a link: a program finds its bundle from its own path, which must be in the root.
    fs::copy_file(built, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      o_error = "cannot install " + target.string() + ": " + ec.message();
      return false;
    }
    if (*item.infoPlistSource && fs::exists(fs::path(sourceDir) / item.infoPlistSource))
      fs::copy_file(fs::path(sourceDir) / item.infoPlistSource, contents / "Info.plist",
                    fs::copy_options::overwrite_existing, ec);
    // Resources are merged recursively, overwriting same-named files; files already there but
    // absent from the source stay.
    if (*item.resourcesSource && fs::is_directory(fs::path(sourceDir) / item.resourcesSource)) {
      fs::create_directories(contents / "Resources", ec);
      fs::copy(fs::path(sourceDir) / item.resourcesSource, contents / "Resources",
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    // A program staged inside a bundle brings the bundle's Info.plist and Resources along.
    fs::path stagedContents = built.parent_path().parent_path();
    // Copied after the listed Info.plist, so a staged bundle's own Info.plist replaces it. For a
    // staged "X.bundle/Contents/MacOS/X", stagedContents is "X.bundle/Contents".
    if (stagedContents.filename() == "Contents") {
      if (fs::is_regular_file(stagedContents / "Info.plist"))
        fs::copy_file(stagedContents / "Info.plist", contents / "Info.plist", fs::copy_options::overwrite_existing, ec);
      if (fs::is_directory(stagedContents / "Resources")) {
        fs::create_directories(contents / "Resources", ec);
        fs::copy(stagedContents / "Resources", contents / "Resources",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      }
    }
    // One line per installed program, in the form "stage -> macPath".
    o_installed.push_back(std::string(item.stageName) + " -> " + item.macPath);
  }
  return true;
}

}  // namespace simhost
