// MountThread: loading discs into drives and the mount threads; the global unmount timer.
#pragma once

// Sets g_lastAccessTime, the time of the last disc activity of any kind, to now. Always true.
[[nodiscard]] bool ResetGlobalUnmountTimer();
