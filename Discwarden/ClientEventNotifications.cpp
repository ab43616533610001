#include "ClientEventNotifications.h"

std::atomic<UInt16> g_diskFormatStatus{2};
std::atomic<bool> g_discMaintenanceMountInProgress{false};
std::atomic<UInt64> g_discMaintenanceMountChangerGUID{0};
std::atomic<UInt16> g_discMaintenanceMountStorageElem{0};
