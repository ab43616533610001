// ClientEventNotifications: the daemon's command port and its handlers' shared state.
#pragma once
#include <atomic>

#include "platform/CFBase.h"

// The result of the last format: 0 running, 1 succeeded, 2 failed or refused (2 at start).
extern std::atomic<UInt16> g_diskFormatStatus;

// The one disc maintenance mount being waited for: set by the maintenance command, cleared when
// a device of that disc arrives (MountThread.h). The GUID and storage element are written
// before the flag is set.
extern std::atomic<bool> g_discMaintenanceMountInProgress;
extern std::atomic<UInt64> g_discMaintenanceMountChangerGUID;
extern std::atomic<UInt16> g_discMaintenanceMountStorageElem;
