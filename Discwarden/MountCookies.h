// MountCookies: the table through which the changer file system refers to a disc request while
// it polls. A cookie is an index into `g_mountCookieArrayP`; records are never given back, so a
// cookie is never reused and the record at index 0 is never handed out. Used only on the
// file-system request thread, so the table has no lock.
#pragma once
#include "Locks.h"
#include "platform/CFBase.h"

typedef UInt32 MountCookie;

struct MountCookieRecord {
  UInt32 m_refCount;  // 1 for a handed-out record, 0 for a free one
  UInt64 m_changerGUID;
  UInt16 m_storageElem;
  UInt16 m_device;
  char* m_deviceFileNameP;  // owned copy of the name the kernel sent
};

constexpr UInt32 k_mountCookieAllocQuanta = 1;
// Never handed out: the changer file system reads it as "no cookie".
constexpr MountCookie k_noMountCookie = 0xFFFFFFFF;

extern MountCookieRecord* g_mountCookieArrayP;
extern UInt32 g_mountCookieAlloc;

// Run once at start-up, before the mount lists. On failure the table is left empty.
[[nodiscard]] bool StartMountCookies();
// Every call hands out a new record; the first cookie after start-up is 1. On failure nothing is
// handed out and *o_cookieP is k_noMountCookie.
[[nodiscard]] bool GetMountCookie(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                  const char* i_deviceFileNameP, MountCookie* o_cookieP);
// Fails for a cookie never handed out and for one whose changer is no longer registered (the
// registry is searched without taking the lock again). o_deviceFileNamePP may
// be null; the name returned belongs to the table.
[[nodiscard]] bool LookupMountCookie(MountCookie i_cookie, UInt64* o_changerGUIDP, UInt16* o_storageElemP,
                                     UInt16* o_deviceP, const char** o_deviceFileNamePP)
    REQUIRES_SHARED(g_listRWLock);
// Frees the table (tests, which start it again).
void DisposeMountCookies();
