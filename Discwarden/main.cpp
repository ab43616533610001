// Discwarden: the root daemon that runs the changers. Starts its services in a fixed order,
// then serves the main thread's run loop for the rest of its life. Every end is status 0.
#include "CNIDTables.h"
#include "ChangerInfoFiles.h"
#include "ChangerNotifications.h"
#include "ClientEventNotifications.h"
#include "EjectManager.h"
#include "FileSystemNotifications.h"
#include "FileSystemUtil.h"
#include "LogMessage.h"
#include "MountCookies.h"
#include "MountData.h"
#include "MountNotifications.h"
#include "MountThread.h"
#include "Startup.h"
#include "platform/CFRunLoop.h"

// A failed start step: its own messages are logged already; one line from main, then the end.
[[noreturn]] static void FailStart(LogText<"s"> i_formatStrP) {
  LogMessage(i_formatStrP, "main");
  ExitDaemon();
}

int main(int /*i_argc*/, char** /*i_argvArr*/) {
  LogMessage("Discwarden started (" k_productVersion ").\n");
  if (!AssertSystemCompatibility()) FailStart("%s: Discwarden is not compatible with this system.\n");
  if (!StartSignalHandler()) FailStart("%s: unable to start signal handler.\n");
  if (!g_runningOnTiger && StartFileSystemUtil() != 0) FailStart("%s: error loading filesystem util file list.\n");
  if (!SetupChangerFileHandling()) FailStart("%s: unable to set up changer file handling.\n");
  if (!StartMountCookies()) FailStart("%s: unable to start mount cookies.\n");
  if (!InitializeCNIDTables()) FailStart("%s: unable to initialize the CNID tables.\n");
  if (!StartMountLists()) FailStart("%s: unable to start mount lists.\n");
  if (!StartChangerNotifications()) FailStart("%s: unable to start changer notifications.\n");
  if (!StartMountNotifications()) FailStart("%s: unable to start mount notifications.\n");
  if (!StartClientEventNotifications()) FailStart("%s: unable to start client notifications.\n");
  if (!StartFileSystemNotification()) FailStart("%s: unable to start file system notifications.\n");
  if (!StartEjectManagerThread()) FailStart("%s: unable to start eject thread.\n");
  CFRunLoopRun();
  ExitDaemon();
}
