#include "ClientEventNotifications.h"

std::atomic<UInt16> g_diskFormatStatus{2};
