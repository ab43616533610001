/*
 * Keeps a table of cookie records, each tying a number handed out by GetMountCookie to a changer
 * GUID, a storage element, a device and an owned copy of a device file name. A slot is live while
 * its m_refCount is nonzero, and g_mountCookieLiveCount counts the live slots. GetMountCookie
 * reuses a free slot or grows the table one slot at a time, over storage that doubles up to
 * k_mountCookieMaxLive. LookupMountCookie reads a live record and gives it back once its changer
 * is gone, and FreeMountCookie and the sweep in MountCookieIsFree also give records back.
 * StartMountCookies must run before any other call, and DisposeMountCookies resets everything,
 * including the number sequence.
 */
#include "MountCookies.h"

#include <cstdlib>
#include <cstring>

#include "ChangerData.h"
#include "LogMessage.h"

MountCookieRecord* g_mountCookieArrayP = nullptr;
// Slots in use as the table, live or free; never more than g_mountCookieCapacity or
// k_mountCookieMaxLive.
UInt32 g_mountCookieAlloc = 0;
UInt32 g_mountCookieLiveCount = 0;
// The number the next record gets; 0 is never handed out.
static MountCookie g_nextMountCookie = 1;
// Records allocated behind g_mountCookieAlloc: the table's memory doubles up to its bound
// rather than being copied for every new record.
static UInt32 g_mountCookieCapacity = 0;

bool StartMountCookies() {
  // Starting again frees any earlier table first, so a second call does not leak it.
  DisposeMountCookies();
  g_mountCookieArrayP = static_cast<MountCookieRecord*>(calloc(k_mountCookieAllocQuanta, sizeof(MountCookieRecord)));
  if (g_mountCookieArrayP == nullptr) {
    LogMessage("%s: unable to allocate mount cookie record\n", __func__);
    return false;
  }
  g_mountCookieAlloc = k_mountCookieAllocQuanta;
  g_mountCookieCapacity = k_mountCookieAllocQuanta;
  return true;
}

void DisposeMountCookies() {
  // Free slots hold a null name (zeroed by calloc or by ClearMountCookieRecord), so freeing the
  // name of every slot is enough.
  for (UInt32 i = 0; i < g_mountCookieAlloc; ++i) free(g_mountCookieArrayP[i].m_deviceFileNameP);
  free(g_mountCookieArrayP);
  g_mountCookieArrayP = nullptr;
  g_mountCookieAlloc = 0;
  g_mountCookieCapacity = 0;
  g_mountCookieLiveCount = 0;
  g_nextMountCookie = 1;
}

// Callers pass only live records; clearing a free one would lower g_mountCookieLiveCount below the
// real number of live slots.
static void ClearMountCookieRecord(MountCookieRecord& io_record) {
  free(io_record.m_deviceFileNameP);
  // The value-initialised record has m_refCount 0, which is what marks the slot free.
  io_record = MountCookieRecord{};
  --g_mountCookieLiveCount;
}

static MountCookieRecord* FindMountCookieRecord(MountCookie i_cookie) {
  for (UInt32 i = 0; i < g_mountCookieAlloc; ++i) {
    MountCookieRecord& record = g_mountCookieArrayP[i];
    // A free slot also has m_cookie 0, so the refCount test keeps a lookup of cookie 0 from
    // matching it.
    if (record.m_refCount != 0 && record.m_cookie == i_cookie) return &record;
  }
  return nullptr;
}

// A free record, the table grown when it has none and may still grow; null otherwise.
static MountCookieRecord* FreeMountCookieRecord() {
  // The table is scanned only when a live count below the slot count guarantees a free slot.
  if (g_mountCookieLiveCount < g_mountCookieAlloc) {
    for (UInt32 i = 0; i < g_mountCookieAlloc; ++i)
      if (g_mountCookieArrayP[i].m_refCount == 0) return &g_mountCookieArrayP[i];
  }
  UInt32 newAlloc = g_mountCookieAlloc + k_mountCookieAllocQuanta;
  if (newAlloc > k_mountCookieMaxLive) return nullptr;
  if (newAlloc > g_mountCookieCapacity) {
    // Example: from capacity 1 after start-up, the first growth asks for 16 slots, then 32, 64 and
    // so on, with the last step cut to 1024 by k_mountCookieMaxLive.
    UInt32 capacity = g_mountCookieCapacity < 16 ? 16 : g_mountCookieCapacity * 2;
    if (capacity > k_mountCookieMaxLive) capacity = k_mountCookieMaxLive;
    auto* arrayP = static_cast<MountCookieRecord*>(calloc(capacity, sizeof(MountCookieRecord)));
    if (arrayP == nullptr) return nullptr;
    // Slots past g_mountCookieAlloc are still zero from calloc, so the returned last slot needs no
    // clearing.
    if (g_mountCookieAlloc != 0) memcpy(arrayP, g_mountCookieArrayP, g_mountCookieAlloc * sizeof(MountCookieRecord));
    free(g_mountCookieArrayP);
    g_mountCookieArrayP = arrayP;
    g_mountCookieCapacity = capacity;
  }
  g_mountCookieAlloc = newAlloc;
  return &g_mountCookieArrayP[newAlloc - 1];
}

bool GetMountCookie(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, const char* i_deviceFileNameP,
                    MountCookie* o_cookieP) {
  *o_cookieP = k_noMountCookie;
  // The last number would be the "no cookie" answer, and numbers are never used twice.
  if (g_nextMountCookie == k_noMountCookie) {
    LogMessage("%s: every mount cookie number has been handed out.\n", __func__);
    return false;
  }
  // The name is copied before a slot is taken, so a failed copy leaves the table untouched; a null
  // name is stored as an empty string.
  char* nameP = strdup(i_deviceFileNameP != nullptr ? i_deviceFileNameP : "");
  if (nameP == nullptr) {
    LogMessage("%s: unable to allocate space to store the device file name.\n", __func__);
    return false;
  }
  // Growing may move the array, but each name lives in its own allocation, so name pointers
  // returned by LookupMountCookie stay valid.
  MountCookieRecord* recordP = FreeMountCookieRecord();
  if (recordP == nullptr) {
    LogMessage("%s: unable to allocate a new, larger mount cookie list.\n", __func__);
    free(nameP);
    return false;
  }
  recordP->m_refCount = 1;
  recordP->m_changerGUID = i_changerGUID;
  recordP->m_storageElem = i_storageElem;
  recordP->m_device = i_device;
  recordP->m_deviceFileNameP = nameP;
  // Example: once cookies 1 to 3 have been handed out and 2 given back, this record gets 4, and 2
  // is never used again.
  recordP->m_cookie = g_nextMountCookie++;
  ++g_mountCookieLiveCount;
  *o_cookieP = recordP->m_cookie;
  return true;
}

bool LookupMountCookie(MountCookie i_cookie, UInt64* o_changerGUIDP, UInt16* o_storageElemP, UInt16* o_deviceP,
                       const char** o_deviceFileNamePP) {
  *o_changerGUIDP = 0;
  *o_storageElemP = 0;
  *o_deviceP = 0;
  if (o_deviceFileNamePP != nullptr) *o_deviceFileNamePP = nullptr;
  MountCookieRecord* recordP = FindMountCookieRecord(i_cookie);
  if (recordP == nullptr) {
    // A number handed out once (or 0) is a record given back; a larger one was never handed out.
    if (i_cookie < g_nextMountCookie) LogMessage("%s: refCount on requested cookie is zero.\n", __func__);
    return false;
  }
  ChangerData* changerDataP = nullptr;
  // Only whether the changer is still registered matters here; the ChangerData found is not used.
  if (!GetChangerData(recordP->m_changerGUID, &changerDataP)) {
    ClearMountCookieRecord(*recordP);
    return false;
  }
  *o_changerGUIDP = recordP->m_changerGUID;
  *o_storageElemP = recordP->m_storageElem;
  *o_deviceP = recordP->m_device;
  if (o_deviceFileNamePP != nullptr) *o_deviceFileNamePP = recordP->m_deviceFileNameP;
  return true;
}

void FreeMountCookie(MountCookie i_cookie) {
  MountCookieRecord* recordP = FindMountCookieRecord(i_cookie);
  if (recordP != nullptr) ClearMountCookieRecord(*recordP);
}

bool MountCookieIsFree(bool (*i_hasEndedP)(const MountCookieRecord& i_record)) {
  // Below the bound a record can be had, from a free slot or by growing (memory allowing), so no
  // sweep is made.
  if (g_mountCookieLiveCount < k_mountCookieMaxLive) return true;
  for (UInt32 i = 0; i < g_mountCookieAlloc; ++i) {
    MountCookieRecord& record = g_mountCookieArrayP[i];
    if (record.m_refCount == 0) continue;
    ChangerData* changerDataP = nullptr;
    // The || stops at an unregistered changer, so i_hasEndedP only sees records whose changer is
    // still registered.
    if (!GetChangerData(record.m_changerGUID, &changerDataP) || i_hasEndedP(record)) ClearMountCookieRecord(record);
  }
  return g_mountCookieLiveCount < k_mountCookieMaxLive;
}
