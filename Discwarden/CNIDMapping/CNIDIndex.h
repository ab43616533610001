// CNIDIndex: what the CNID tables keep in memory so that a lookup in a large folder does not walk
// its child list. Per folder looked up, the hashes of its children's names; the CNID tables
// build it from the mapped records and keep it exact under their own changes. It holds CNIDs and
// hashes only, never pointers into the mappings, which move when a file grows.
#pragma once
#include <stddef.h>
#include <sys/stat.h>

#include <unordered_map>
#include <vector>

#include "platform/CFBase.h"

// Over the bytes a name comparison looks at: at most 255.
UInt32 CNIDNameHash(const char* i_nameP);

// Name hash -> CNID, open addressing with linear probing. Several CNIDs may share a hash (and
// even a name: a rename may give an item the name of a sibling).
class CNIDFolderIndex {
 public:
  void Insert(UInt32 i_hash, UInt32 i_CNID);
  // False when the pair is not there.
  bool Remove(UInt32 i_hash, UInt32 i_CNID);
  // Calls i_visit(cnid) for each CNID filed under the hash until it returns false.
  template <class Visit>
  void ForEach(UInt32 i_hash, Visit&& i_visit) const {
    if (m_slots.empty()) return;
    size_t mask = m_slots.size() - 1;
    for (size_t i = i_hash & mask; m_slots[i].m_CNID != 0; i = (i + 1) & mask)
      if (m_slots[i].m_hash == i_hash && !i_visit(m_slots[i].m_CNID)) return;
  }
  size_t Size() const { return m_count; }

 private:
  struct Slot {
    UInt32 m_hash;
    UInt32 m_CNID;  // 0: free
  };
  void Grow();
  std::vector<Slot> m_slots;
  size_t m_count = 0;
};

struct CNIDIndexedFolder {
  // A child list that could not be indexed exactly (damaged, or shared with another folder):
  // lookups walk it, as they would without an index.
  bool m_walkOnly = false;
  CNIDFolderIndex m_names;
};

// What the two files looked like when the index was last known to match them.
struct CNIDFileStamp {
  dev_t m_device = 0;
  ino_t m_inode = 0;
  off_t m_size = 0;
  nlink_t m_links = 0;
  struct timespec m_modified {};
  struct timespec m_changed {};
};
bool operator==(const CNIDFileStamp& i_a, const CNIDFileStamp& i_b);

struct CNIDIndex {
  // Folders with an index or known to be walked; folders with few children have no entry.
  std::unordered_map<UInt32, CNIDIndexedFolder> m_folders;
  // The header words of both files and the mapped sizes after this table's last own change:
  // anyone else who adds, grows or repairs changes them.
  UInt32 m_header[6] = {};
  size_t m_mappedSizes[2] = {};
  // The files' status, looked at now and then: a rewrite in place changes it.
  CNIDFileStamp m_stamps[2];
  double m_stampTime = 0;
  bool m_hasStamp = false;
  // The table wrote to its files since the stamp: a changed stamp may be its own doing.
  bool m_wroteSinceStamp = false;
  // Off: every lookup walks (the measurements compare both ways).
  bool m_isUsed = true;
};
