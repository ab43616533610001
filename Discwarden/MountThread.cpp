#include "MountThread.h"

#include "MountData.h"
#include "platform/BSD.h"

bool ResetGlobalUnmountTimer() {
  g_lastAccessTime = bsd::time(nullptr);
  return true;
}
