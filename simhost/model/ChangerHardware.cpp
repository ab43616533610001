/*
 * Builds the media entries a changer's disc or the changer itself presents, and the registry
 * property tables those entries carry. MediaOfDisc turns a disc description into a whole-disc
 * entry followed by any partition entries. MediumProperties turns one entry into its property
 * dictionary, taking the hint from ContentHintFor. CreateChangerMedia allocates a disk number,
 * writes the /dev nodes and creates the changer's own media object with its BSD client. The
 * default door, panel and knob methods all go through Refuse, which fills the error text and
 * returns false.
 */
#include "ChangerHardware.h"

#include "CFUtil.h"
#include "Host.h"

namespace simhost {

// Matches by exact, case-sensitive comparison; an unlisted type, including an empty one, yields an
// empty hint.
std::string ContentHintFor(const std::string& fileSystem) {
  if (fileSystem == "hfs") return "Apple_HFS";
  if (fileSystem == "cd9660") return "CD_ROM_Mode_1";
  if (fileSystem == "udf") return "UDF";
  if (fileSystem == "msdos") return "DOS_FAT_32";
  if (fileSystem == "ufs") return "Apple_UFS";
  // The file systems of discs in a real changer's drives that have no Mac name.
  for (const char* type : {"ext2", "ext3", "ext4", "erofs", "squashfs"})
    if (fileSystem == type) return std::string("Linux_") + type;
  return "";
}

// When the first partition has slice 0, the file system sits on the whole disc, so the whole entry
// takes that partition's file system, name and content and no partition entries follow. Otherwise
// each partition becomes its own entry, named by its slice. Example: whole "disk4" with partitions
// at slices 1 and 2 gives disk4, disk4s1, disk4s2; a slice-0 first partition gives disk4 alone.
std::vector<MediumInfo> MediaOfDisc(const DiscSpec& disc, const std::string& whole) {
  std::vector<MediumInfo> media;
  const auto& parts = disc.partitions;
  bool wholeCarriesFS = !parts.empty() && parts.front().slice == 0;
  MediumInfo w;
  w.bsdName = whole;
  w.whole = true;
  w.mediaType = disc.mediaType;
  w.writable = disc.writable;
  if (wholeCarriesFS) {
    w.fileSystem = parts.front().fileSystem;
    w.volumeName = parts.front().volumeName;
    // The whole medium is writable when either the disc or its slice-0 partition is.
    w.writable = parts.front().writable || disc.writable;
    w.content = parts.front().content;
  }
  media.push_back(w);
  // With a slice-0 first partition, no partition entry is made, so the result holds the whole disc
  // only.
  if (!wholeCarriesFS)
    for (const PartitionSpec& p : parts) {
      MediumInfo m;
      m.bsdName = whole + "s" + std::to_string(p.slice);
      m.slice = p.slice;
      m.mediaType = disc.mediaType;
      m.fileSystem = p.fileSystem;
      m.volumeName = p.volumeName;
      m.writable = p.writable;
      m.content = p.content;
      media.push_back(m);
    }
  return media;
}

// A medium is a leaf unless it is a whole disc with other media of its disc beneath it. Example:
// with mediaCount 3, the whole disc is not a leaf and gets the partition-scheme hint, and each
// partition is a leaf with its own file system's hint; with mediaCount 1 the whole disc is a leaf
// with its file system's hint.
CFRef<CFMutableDictionaryRef> MediumProperties(const MediumInfo& m, size_t mediaCount, bool removable) {
  auto props = cf::Dict();
  cf::Set(props.get(), prop::kBSDName, m.bsdName);
  cf::SetBool(props.get(), "Whole", m.whole);
  cf::SetBool(props.get(), "Writable", m.writable);
  cf::SetBool(props.get(), "Removable", removable);
  // Removable and Ejectable are set from the same flag.
  cf::SetBool(props.get(), "Ejectable", removable);
  bool leaf = !m.whole || mediaCount == 1;
  cf::SetBool(props.get(), "Leaf", leaf);
  std::string hint = m.whole && !leaf ? "Apple_partition_scheme" : ContentHintFor(m.fileSystem);
  cf::Set(props.get(), "Content Hint", hint);
  cf::Set(props.get(), "Content", hint);
  cf::Set(props.get(), "Preferred Block Size", cf::Int32(2048).get());
  // The media type is set only on a whole medium, and the partition ID, its slice number, only on
  // a partition.
  if (m.whole) cf::Set(props.get(), "Type", m.mediaType);
  if (!m.whole) cf::Set(props.get(), "Partition ID", cf::Int32(m.slice).get());
  return props;
}

// Returns false always, so a refusing method can return its result directly.
bool ChangerHardware::Refuse(const std::string& what, std::string& o_error) const {
  o_error = "changer " + FormatGUID(Guid()) + " cannot " + what + ": its hardware is real";
  return false;
}

bool ChangerHardware::Insert(std::optional<int>, const DiscSpec&, int& o_slot, std::string& o_error) {
  // The slot is set before the refusal so a caller never reads an unset value.
  o_slot = -1;
  return Refuse("take a disc through the door on request", o_error);
}

bool ChangerHardware::Remove(int, std::string& o_error) { return Refuse("hand a disc out on request", o_error); }

bool ChangerHardware::EndLoad(std::string& o_error) { return Refuse("end a load from its panel", o_error); }

bool ChangerHardware::SetKnob(std::optional<int>, const std::string& name, CFTypeRef, std::string& o_error) {
  return Refuse("set \"" + name + "\" (fault knobs are the simulation's)", o_error);
}

// The changer's own medium is a whole, writable, non-removable leaf whose number comes from the
// host's disk counter. It is created as a child of the robotics service, and its BSD client is
// then made as a child of that new media object, so this order is required.
MediumInfo CreateChangerMedia(Host& host, uint64_t guid, ServiceId robotics) {
  Registry& reg = host.registry();
  MediumInfo m;
  m.bsdName = "disk" + std::to_string(host.AllocateDiskNumber());
  m.whole = true;
  m.mediaType = "Changer";
  m.writable = true;
  host.WriteDevNodes(m, guid, -1);
  auto props = cf::Dict();
  cf::Set(props.get(), prop::kBSDName, m.bsdName);
  cf::SetBool(props.get(), "Whole", true);
  cf::SetBool(props.get(), "Leaf", true);
  cf::SetBool(props.get(), "Writable", true);
  cf::SetBool(props.get(), "Removable", false);
  cf::SetBool(props.get(), "Ejectable", false);
  cf::Set(props.get(), "Content Hint", kChangerMediaContentHint);
  cf::Set(props.get(), "Content", kChangerMediaContentHint);
  // Below the robotics service, never below a disc service.
  m.media = reg.Create(cls::kChangerMedia, robotics, props.get(), nullptr);
  m.client = reg.Create(cls::kBSDClient, m.media, nullptr, nullptr);
  return m;
}

}  // namespace simhost
