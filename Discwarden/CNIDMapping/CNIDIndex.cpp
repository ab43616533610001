/*
 * Hashes child names and files them in a per-folder table that lookups probe instead of walking a
 * child list. Slots are found by hash masked to a power-of-two size, with linear probing. A free
 * slot (CNID 0) ends every probe, so Grow and Remove keep runs unbroken.
 */
#include "CNIDIndex.h"

#include <string.h>

UInt32 CNIDNameHash(const char* i_nameP) {
  // Only the first 255 bytes count, so longer names hash as their prefix.
  size_t length = strnlen(i_nameP, 255);
  // FNV-1a, then a final mix so that the low bits (the slot) depend on every byte.
  UInt64 hash = 14695981039346656037ULL;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<UInt8>(i_nameP[i]);
    hash *= 1099511628211ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 33;
  return static_cast<UInt32>(hash);
}

void CNIDFolderIndex::Grow() {
  std::vector<Slot> old;
  old.swap(m_slots);
  // Sizes run 16, 32, 64 and so on, so mask = size - 1 picks a slot; every entry is re-homed by
  // its hash.
  m_slots.assign(old.empty() ? 16 : old.size() * 2, Slot{0, 0});
  size_t mask = m_slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.m_CNID == 0) continue;
    size_t i = slot.m_hash & mask;
    while (m_slots[i].m_CNID != 0) i = (i + 1) & mask;
    m_slots[i] = slot;
  }
}

void CNIDFolderIndex::Insert(UInt32 i_hash, UInt32 i_CNID) {
  // Keeps the load at or below 3/4, so a free slot always exists. With 16 slots and 12 used,
  // (12+1)*4 = 52 > 48, so it grows to 32.
  if ((m_count + 1) * 4 > m_slots.size() * 3) Grow();
  size_t mask = m_slots.size() - 1;
  size_t i = i_hash & mask;
  while (m_slots[i].m_CNID != 0) i = (i + 1) & mask;
  m_slots[i] = Slot{i_hash, i_CNID};
  ++m_count;
}

bool CNIDFolderIndex::Remove(UInt32 i_hash, UInt32 i_CNID) {
  if (m_slots.empty()) return false;
  size_t mask = m_slots.size() - 1;
  size_t hole = i_hash & mask;
  while (m_slots[hole].m_CNID != 0 && !(m_slots[hole].m_hash == i_hash && m_slots[hole].m_CNID == i_CNID))
    hole = (hole + 1) & mask;
  if (m_slots[hole].m_CNID == 0) return false;
  // Backward shift: later slots of the run move into the hole unless that would put them
  // before their home slot, so that no probe ever stops early.
  for (size_t next = (hole + 1) & mask; m_slots[next].m_CNID != 0; next = (next + 1) & mask) {
    size_t home = m_slots[next].m_hash & mask;
    // Hole 5, next 7: home 6 lies in (5,7] and stays; home 4 moves into 5. When next has wrapped
    // below hole, the range wraps too.
    bool homeInRange = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (homeInRange) continue;
    m_slots[hole] = m_slots[next];
    hole = next;
  }
  m_slots[hole] = Slot{0, 0};
  --m_count;
  return true;
}

bool operator==(const CNIDFileStamp& i_a, const CNIDFileStamp& i_b) {
  return i_a.m_device == i_b.m_device && i_a.m_inode == i_b.m_inode && i_a.m_size == i_b.m_size &&
         i_a.m_links == i_b.m_links && i_a.m_modified.tv_sec == i_b.m_modified.tv_sec &&
         i_a.m_modified.tv_nsec == i_b.m_modified.tv_nsec && i_a.m_changed.tv_sec == i_b.m_changed.tv_sec &&
         i_a.m_changed.tv_nsec == i_b.m_changed.tv_nsec;
}
