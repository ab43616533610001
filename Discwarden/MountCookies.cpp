#include "MountCookies.h"

#include <cstdlib>
#include <cstring>

#include "ChangerData.h"
#include "LogMessage.h"

MountCookieRecord* g_mountCookieArrayP = nullptr;
UInt32 g_mountCookieAlloc = 0;
// Records allocated behind g_mountCookieAlloc. The table grows by k_mountCookieAllocQuanta
// records per cookie as far as anyone can see, but its memory doubles, so that a long run of
// requests costs O(1) per cookie instead of copying the whole table every time.
static UInt32 g_mountCookieCapacity = 0;

bool StartMountCookies() {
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
  for (UInt32 i = 0; i < g_mountCookieAlloc; ++i) free(g_mountCookieArrayP[i].m_deviceFileNameP);
  free(g_mountCookieArrayP);
  g_mountCookieArrayP = nullptr;
  g_mountCookieAlloc = 0;
  g_mountCookieCapacity = 0;
}

[[nodiscard]] static bool GrowMountCookieArray() {
  UInt32 newAlloc = g_mountCookieAlloc + k_mountCookieAllocQuanta;
  // The last index would be the "no cookie" answer.
  if (newAlloc > k_noMountCookie || newAlloc < g_mountCookieAlloc) return false;
  if (newAlloc > g_mountCookieCapacity) {
    UInt64 capacity = g_mountCookieCapacity < 16 ? 16 : static_cast<UInt64>(g_mountCookieCapacity) * 2;
    if (capacity > k_noMountCookie) capacity = k_noMountCookie;
    auto* arrayP = static_cast<MountCookieRecord*>(calloc(capacity, sizeof(MountCookieRecord)));
    if (arrayP == nullptr) return false;
    if (g_mountCookieAlloc != 0) memcpy(arrayP, g_mountCookieArrayP, g_mountCookieAlloc * sizeof(MountCookieRecord));
    free(g_mountCookieArrayP);
    g_mountCookieArrayP = arrayP;
    g_mountCookieCapacity = static_cast<UInt32>(capacity);
  }
  g_mountCookieAlloc = newAlloc;
  return true;
}

bool GetMountCookie(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, const char* i_deviceFileNameP,
                    MountCookie* o_cookieP) {
  *o_cookieP = k_noMountCookie;
  char* nameP = strdup(i_deviceFileNameP != nullptr ? i_deviceFileNameP : "");
  if (nameP == nullptr) {
    LogMessage("%s: unable to allocate space to store the device file name.\n", __func__);
    return false;
  }
  UInt32 firstNew = g_mountCookieAlloc;
  if (!GrowMountCookieArray()) {
    LogMessage("%s: unable to allocate a new, larger mount cookie list.\n", __func__);
    free(nameP);
    return false;
  }
  MountCookieRecord& record = g_mountCookieArrayP[firstNew];
  record.m_refCount = 1;
  record.m_changerGUID = i_changerGUID;
  record.m_storageElem = i_storageElem;
  record.m_device = i_device;
  record.m_deviceFileNameP = nameP;
  *o_cookieP = firstNew;
  return true;
}

bool LookupMountCookie(MountCookie i_cookie, UInt64* o_changerGUIDP, UInt16* o_storageElemP, UInt16* o_deviceP,
                       const char** o_deviceFileNamePP) {
  *o_changerGUIDP = 0;
  *o_storageElemP = 0;
  *o_deviceP = 0;
  if (o_deviceFileNamePP != nullptr) *o_deviceFileNamePP = nullptr;
  if (i_cookie >= g_mountCookieAlloc) return false;
  const MountCookieRecord& record = g_mountCookieArrayP[i_cookie];
  if (record.m_refCount == 0) {
    LogMessage("%s: refCount on requested cookie is zero.\n", __func__);
    return false;
  }
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(record.m_changerGUID, &changerDataP)) return false;
  *o_changerGUIDP = record.m_changerGUID;
  *o_storageElemP = record.m_storageElem;
  *o_deviceP = record.m_device;
  if (o_deviceFileNamePP != nullptr) *o_deviceFileNamePP = record.m_deviceFileNameP;
  return true;
}
