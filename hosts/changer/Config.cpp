/*
 * Reads a changer host's configuration. LoadConfig opens the file and checks its kind, owner,
 * permissions and size, then hands the text to ParseConfig, which validates it line by line. A
 * real changer is described by one changer line and numbered drive lines naming devices under
 * /dev. An emulated one is described by a single emulate line followed by image lines that place
 * image files into slots under unique volume tags. The two forms cannot be mixed, and each failure
 * sets o_error to the file name, the line number where known, and the reason.
 */
#include "Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

namespace changerhost {
namespace {

constexpr size_t kMaxFile = 64 * 1024;
constexpr size_t kMaxLine = 1024;

// Components of an absolute path, false when one is empty, "." or "..".
bool Components(const std::string& path, size_t from, std::vector<std::string>& o_parts) {
  o_parts.clear();
  std::string part;
  std::istringstream in(path.substr(from));
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    o_parts.push_back(part);
  }
  // getline yields no empty token after a trailing '/', so "/dev/sr0/" would split to {"sr0"};
  // checking the last character refuses it.
  return !o_parts.empty() && path.back() != '/';
}

bool Number(const std::string& text, int low, int high, int& o_value) {
  // Only digits and at most six of them, so stoi cannot overflow and signs or spaces are refused;
  // leading zeros are allowed.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  o_value = std::stoi(text);
  return o_value >= low && o_value <= high;
}

bool ImagePath(const std::string& path) {
  std::vector<std::string> parts;
  return path.size() > 1 && path[0] == '/' && path.size() <= 4096 && Components(path, 1, parts);
}

bool VolumeTag(const std::string& tag) {
  if (tag.empty() || tag.size() > kMaxVolumeTag) return false;
  // Whether char is signed or not, bytes of 0x80 and above fail one of the two tests, so only '!'
  // through '~' pass.
  for (char c : tag)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

bool DevicePath(const std::string& path) {
  // Empty components, "." and ".." are refused by Components; every other character must be a
  // letter, a digit, '.', '_' or '-'.
  if (path.size() > 255 || path.compare(0, 5, "/dev/") != 0) return false;
  std::vector<std::string> parts;
  if (!Components(path, 5, parts)) return false;
  for (const std::string& part : parts)
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool ParseConfig(const std::string& text, const std::string& name, HostConfig& o_config, std::string& o_error) {
  // o_config is reset first, so a failed parse leaves a partly filled config rather than the
  // caller's old one.
  o_config = HostConfig{};
  std::set<std::string> tags;
  std::set<int> slots;
  bool changerSeen = false;
  int number = 0;
  std::istringstream in(text);
  std::string line;
  // Every error carries the file name and the current line number, counted from 1.
  auto fail = [&](const std::string& why) {
    o_error = name + ":" + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.size() > kMaxLine) return fail("the line is longer than 1024 bytes");
    // Tab is the only control byte allowed; DEL and bytes of 0x80 and above are refused.
    for (char c : line)
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || static_cast<unsigned char>(c) >= 0x7F)
        return fail("the line holds a byte that is not printable ASCII");
    std::vector<std::string> words;
    std::istringstream fields(line);
    for (std::string w; fields >> w;) words.push_back(w);
    // Blank lines and lines whose first word starts with '#' are skipped; a '#' later in a line is
    // just another word and changes the word count.
    if (words.empty() || words[0][0] == '#') continue;
    const std::string& key = words[0];
    if (key == "changer") {
      if (words.size() != 2) return fail("changer takes one device");
      if (changerSeen) return fail("a second changer line");
      if (!DevicePath(words[1])) return fail("\"" + words[1] + "\" is not a device under /dev");
      o_config.changer = words[1];
      changerSeen = true;
    } else if (key == "drive") {
      int drive = 0;
      if (words.size() != 3) return fail("drive takes a drive number and a device");
      if (!Number(words[1], 1, kMaxDrives, drive)) return fail("\"" + words[1] + "\" is not a drive number from 1 to 64");
      if (!DevicePath(words[2])) return fail("\"" + words[2] + "\" is not a device under /dev");
      // emplace leaves the map unchanged when the drive number already exists, which marks a
      // duplicate.
      if (!o_config.drives.emplace(drive, words[2]).second) return fail("drive " + words[1] + " is named twice");
    } else if (key == "emulate") {
      Emulation e;
      if (words.size() != 3 && words.size() != 4)
        return fail("emulate takes the number of slots, of drives and maybe of import/export elements");
      if (o_config.emulate) return fail("a second emulate line");
      if (!Number(words[1], 1, kMaxSlots, e.slots)) return fail("\"" + words[1] + "\" is not a slot count from 1 to 1000");
      if (!Number(words[2], 1, kMaxDrives, e.drives)) return fail("\"" + words[2] + "\" is not a drive count from 1 to 64");
      // With no fourth word, importExports keeps Emulation's default.
      if (words.size() == 4 && !Number(words[3], 0, kMaxImportExports, e.importExports))
        return fail("\"" + words[3] + "\" is not an import/export element count from 0 to 16");
      o_config.emulate = e;
    } else if (key == "image") {
      EmulatedDisc disc;
      if (words.size() != 4 && !(words.size() == 5 && words[4] == "writable"))
        return fail("image takes a slot, a volume tag, an image file and maybe \"writable\"");
      // The slot range comes from the emulate line, so that line must come first.
      if (!o_config.emulate) return fail("image comes after an emulate line");
      if (!Number(words[1], 1, o_config.emulate->slots, disc.slot))
        return fail("\"" + words[1] + "\" is not a slot from 1 to " + std::to_string(o_config.emulate->slots));
      if (!VolumeTag(words[2])) return fail("\"" + words[2] + "\" is not a volume tag (1 to 32 printable characters)");
      if (!ImagePath(words[3])) return fail("\"" + words[3] + "\" is not an absolute path without \".\" or \"..\"");
      // The slot and tag sets catch a second disc in the same slot or under the same tag anywhere
      // in the file.
      if (!slots.insert(disc.slot).second) return fail("slot " + words[1] + " holds a disc already");
      if (!tags.insert(words[2]).second) return fail("volume tag " + words[2] + " is taken");
      disc.tag = words[2];
      disc.image = words[3];
      disc.writable = words.size() == 5;
      o_config.emulate->discs.push_back(disc);
    } else {
      return fail("unknown key \"" + key + "\"");
    }
  }
  // Checked after all lines, so the order of emulate and changer or drive lines makes no
  // difference; this error has no line number.
  if (o_config.emulate && (changerSeen || !o_config.drives.empty())) {
    o_error = name + ": an emulated changer takes no changer or drive lines: its drives are loop devices";
    return false;
  }
  o_error.clear();
  return true;
}

bool LoadConfig(const std::string& path, HostConfig& o_config, std::string& o_error) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps a FIFO from
  // blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    o_error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    why = "owned by user " + std::to_string(st.st_uid) + ", neither root nor this user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "writable by others than its owner";
  } else if (static_cast<size_t>(st.st_size) > kMaxFile) {
    why = "longer than 64 KiB";
  }
  std::string text;
  if (why.empty()) {
    // Reading up to one byte past the limit catches a file that grew after fstat.
    text.resize(kMaxFile + 1);
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      // EINTR retries the read; end of file or any other error ends it with the bytes read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (got > kMaxFile) why = "longer than 64 KiB";
  }
  ::close(fd);
  if (!why.empty()) {
    o_error = path + ": " + why;
    return false;
  }
  return ParseConfig(text, path, o_config, o_error);
}

}  // namespace changerhost
