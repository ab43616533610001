// DetachedThread: the one way the daemon starts a thread that nobody joins (changer, mount,
// eject and client worker threads); each reports its outcome through its own record.
#pragma once
#include <pthread.h>

#include "LogMessage.h"

// Runs i_bodyP(i_argP) on a new detached thread. A failure is logged with i_failText, given the
// caller's name and the error number; the argument then stays the caller's to free.
[[nodiscard]] bool StartDetachedThread(const char* i_functionP, LogText<"s d"> i_failText, void* (*i_bodyP)(void*),
                                       void* i_argP, pthread_t* o_threadP = nullptr);
