// MountCookies: the table through which the changer file system refers to a disc request while
// it polls. Cookie numbers rise from 1 and are never reused; a record is given back once its
// request has ended (finished, failed, or its changer gone), and at most
// k_mountCookieMaxLive requests hold one at a time, so a long life of requests leaves a small
// table and a stale cookie is answered as unknown, never as another request's. Used only on the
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
  MountCookie m_cookie;     // the number handed out with the record
};

constexpr UInt32 k_mountCookieAllocQuanta = 1;
// Requests under way at once; the kernel polls each for a few minutes at most.
constexpr UInt32 k_mountCookieMaxLive = 1024;
// Never handed out: the changer file system reads it as "no cookie".
constexpr MountCookie k_noMountCookie = 0xFFFFFFFF;

extern MountCookieRecord* g_mountCookieArrayP;
extern UInt32 g_mountCookieAlloc;
// Handed-out records in the table.
extern UInt32 g_mountCookieLiveCount;

// Run once at start-up, before the mount lists. On failure the table is left empty.
[[nodiscard]] bool StartMountCookies();
// Every call hands out a new number, one more than the last; the first after start-up is 1. On
// failure (the table full, no memory) nothing is handed out and *o_cookieP is k_noMountCookie.
[[nodiscard]] bool GetMountCookie(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                  const char* i_deviceFileNameP, MountCookie* o_cookieP);
// Fails for a cookie not handed out or already given back, and for one whose changer is no
// longer registered, whose record is then given back (the registry is searched without taking
// the lock again). o_deviceFileNamePP may be null; the name returned belongs to the table and
// lasts until the cookie is given back.
[[nodiscard]] bool LookupMountCookie(MountCookie i_cookie, UInt64* o_changerGUIDP, UInt16* o_storageElemP,
                                     UInt16* o_deviceP, const char** o_deviceFileNamePP)
    REQUIRES_SHARED(g_listRWLock);
// Gives the record of an ended request back; a cookie not handed out is ignored.
void FreeMountCookie(MountCookie i_cookie);
// True when GetMountCookie has a record to hand out. When the table is full, first gives back
// the records of changers no longer registered and those for which i_hasEndedP is true.
[[nodiscard]] bool MountCookieIsFree(bool (*i_hasEndedP)(const MountCookieRecord& i_record)) REQUIRES(g_listRWLock);
// Frees the table (tests, which start it again).
void DisposeMountCookies();
