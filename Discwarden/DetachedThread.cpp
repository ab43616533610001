/*
 * Starts a thread created already detached, so nobody has to join it. On failure it logs the
 * caller's name and the error number, returns false, and leaves *o_threadP unset.
 */
#include "DetachedThread.h"

bool StartDetachedThread(const char* i_functionP, LogText<"s d"> i_failText, void* (*i_bodyP)(void*), void* i_argP,
                         pthread_t* o_threadP) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attributes, i_bodyP, i_argP);
  pthread_attr_destroy(&attributes);
  if (err != 0) {
    LogMessage(i_failText, i_functionP, err);
    return false;
  }
  if (o_threadP != nullptr) *o_threadP = thread;
  return true;
}
