// WorkSignal: ends a polling thread's pause as soon as its work is ready, so that the poll's
// period is an upper bound rather than the usual wait. One thread waits on a signal; any may
// signal it. Its mutex is a leaf: held for a few statements and around no other lock.
#pragma once
#include <condition_variable>
#include <mutex>

#include "platform/Clock.h"

struct WorkSignal {
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_isSignalled = false;
};

inline void SignalWork(WorkSignal* io_signalP) {
  {
    std::lock_guard<std::mutex> lock(io_signalP->m_mutex);
    io_signalP->m_isSignalled = true;
  }
  io_signalP->m_cv.notify_all();
}

// Pauses until the signal, i_shouldStop() or the clock time i_deadline, and takes the signal: one
// given while the waiter was at work ends its next pause at once. True when signalled or stopped.
template <class Stop>
bool WaitForWork(WorkSignal* io_signalP, double i_deadline, Stop i_shouldStop) {
  std::unique_lock<std::mutex> lock(io_signalP->m_mutex);
  bool isWoken = platform::clock::WaitUntil(io_signalP->m_cv, lock, i_deadline,
                                            [&] { return io_signalP->m_isSignalled || i_shouldStop(); });
  io_signalP->m_isSignalled = false;
  return isWoken;
}
