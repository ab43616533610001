// ClientEventNotifications: the daemon's command port and its handlers' shared state.
#pragma once
#include <atomic>

#include "platform/CFBase.h"

// The result of the last format: 0 running, 1 succeeded, 2 failed or refused (2 at start).
extern std::atomic<UInt16> g_diskFormatStatus;
