// changerscan: answers through its exit status whether any changer is connected: 1 when the
// registry holds a changer's robotics device, 0 otherwise and on every failure. Arguments are
// ignored, except -h/--help and --version; nothing else is printed.
#include <cstdarg>

#include "platform/ChangerDriverNames.h"
#include "platform/IOKit.h"
#include "platform/IOObjectRef.h"
#include "platform/NoArgumentsCommandLine.h"
#include "platform/Syslog.h"

// The format attribute lets the compiler check each call's arguments against its format string.
static void LogMessage(const char* i_formatStrP, ...) __attribute__((format(printf, 1, 2)));
static void LogMessage(const char* i_formatStrP, ...) {
  va_list args;
  va_start(args, i_formatStrP);
  bsd::vsyslog(LOG_ALERT, i_formatStrP, args);
  va_end(args);
}

// True only when at least one registry service matches the changer robotics class; every failure
// gives false, which main turns into exit status 0.
[[nodiscard]] static bool AreChangersConnected() {
  mach_port_t masterPort = MACH_PORT_NULL;
  if (IOMasterPort(MACH_PORT_NULL, &masterPort) != KERN_SUCCESS || masterPort == MACH_PORT_NULL) {
    LogMessage("%s: unable to get the IOKit master port.\n", __func__);
    return false;
  }
  // IOServiceGetMatchingServices consumes this dictionary's reference, so the code never releases
  // it.
  CFMutableDictionaryRef matchingRef = IOServiceMatching(k_changerRoboticsClass);
  if (matchingRef == nullptr) {
    LogMessage("%s: unable to build a matching dictionary for the " k_changerRoboticsClass ".\n", __func__);
    return false;
  }
  io_iterator_t iterator = 0;
  kern_return_t kr = IOServiceGetMatchingServices(masterPort, matchingRef, &iterator);
  IOObjectRef iteratorRef(iterator);
  if (kr != KERN_SUCCESS || iterator == 0 || !IOIteratorIsValid(iterator)) return false;
  // Only the first match is taken: its presence alone decides the answer.
  IOObjectRef changerRef(IOIteratorNext(iterator));
  return static_cast<bool>(changerRef);
}

int main(int i_argc, char** i_argvArr) {
  int status = 0;
  // When this returns true, main exits with the status it set and the registry is not read.
  if (platform::AnswerNoArgumentsCommandLine(i_argc, i_argvArr, "changerscan",
                                             "Exits 1 when a changer is connected, 0 when none is (or the registry "
                                             "cannot be read). Prints nothing.",
                                             &status))
    return status;
  return AreChangersConnected() ? 1 : 0;
}
