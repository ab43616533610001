/*
 * Runs a Mach request server on its own thread with a CFRunLoop, through which clients ask for
 * discs from changers, poll their progress, fetch mount points and look up or update CNIDs.
 * StartFileSystemNotification and StopFileSystemNotification hand a mutex-guarded thread state
 * back and forth with the thread, so a start returns only once the port is live or has failed, and
 * a stop returns only after teardown. Each message goes through
 * TavrinChangerFileSystemServer_server into one of the tcfs_* routines, which report failure
 * inside the reply and return KERN_SUCCESS. Disc requests run a fixed chain of status steps over
 * the mounted, eject and pending lists under g_listRWLock. A mount cookie follows each load until
 * the kernel finishes the mount or gives it up.
 */
#include "FileSystemNotifications.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CNIDTables.h"
#include "ChangerData.h"
#include "ChangerInfoFiles.h"
#include "EjectManager.h"
#include "LogMessage.h"
#include "MountData.h"
#include "MountThread.h"
#include "TavrinChangerFileSystemServer.h"
#include "platform/CFRef.h"
#include "platform/CFRunLoop.h"

// The request port, holding both a receive and a send right. It is set only while the run loop
// runs and is MACH_PORT_NULL otherwise, so other threads can read it without taking a lock.
std::atomic<mach_port_t> g_tcfsPort{MACH_PORT_NULL};
// Published while CFRunLoopRun is under way, so StopFileSystemNotification can stop that run loop
// from another thread.
static std::atomic<CFRunLoopRef> g_tcfsRunLoop{nullptr};
static mach_msg_header_t* gFSMsgSendBufPtr = nullptr;  // the one reply buffer, of the thread's own

// These format strings go to ScopedRWLock; the %s is the calling function and the %d is the lock
// error.
static constexpr LockFailText k_lockListText = "%s: unable to get read lock on list r/w lock (err = %d).\n";
static constexpr LockFailText k_releaseListText = "%s: unable to release read-write lock on list mutex (err = %d).\n";

// Divides a device file name into the volume name before it and the device digits after it.
static const char k_deviceFileSeparator = 0x01;

// ================================================================ the request thread

// The start waits for the thread's port; the stop for the thread's end.
static platform::Mutex g_tcfsThreadMutex;
static std::condition_variable g_tcfsThreadChanged;
// Start sets Starting before it creates the thread. The thread then answers Running or Failed.
// Stopped is set once the thread has ended.
enum ETCFSThreadState { tcfsThreadStopped, tcfsThreadStarting, tcfsThreadRunning, tcfsThreadFailed };
static ETCFSThreadState g_tcfsThreadState GUARDED_BY(g_tcfsThreadMutex) = tcfsThreadStopped;
// Valid from a successful pthread_create until the join in Start or Stop.
static pthread_t g_tcfsThread;

// Notifies while holding the mutex, so a waiter in Start or Stop sees the new state before it
// re-checks its predicate.
static void SetThreadState(ETCFSThreadState i_state) {
  platform::MutexLock lock(g_tcfsThreadMutex);
  g_tcfsThreadState = i_state;
  g_tcfsThreadChanged.notify_all();
}

// Starting is set before the thread exists, so the wait cannot miss the thread's answer: if the
// thread reaches Running first, the predicate is already true. The function returns true only for
// Running. On Failed it joins the thread, which has already returned, and resets the state to
// Stopped so that a later start can try again.
bool StartFileSystemNotification() {
  {
    platform::MutexLock lock(g_tcfsThreadMutex);
    g_tcfsThreadState = tcfsThreadStarting;
  }
  int err = pthread_create(&g_tcfsThread, nullptr, StartFileSystemLoop, nullptr);
  if (err != 0) {
    LogMessage("%s: unable to start file system notfication thread (err = %d)\n", __func__, err);
    // Back to Stopped so a later Stop finds no thread to wait for.
    SetThreadState(tcfsThreadStopped);
    return false;
  }
  platform::MutexLock lock(g_tcfsThreadMutex);
  // The predicate absorbs spurious wakeups; the wait ends only when the thread has moved past
  // Starting.
  g_tcfsThreadChanged.wait(lock.Native(), [] {
    g_tcfsThreadMutex.AssertHeld();
    return g_tcfsThreadState != tcfsThreadStarting;
  });
  if (g_tcfsThreadState == tcfsThreadRunning) return true;
  // Released before the join and before SetThreadState, which takes the same mutex again.
  lock.Unlock();
  pthread_join(g_tcfsThread, nullptr);
  SetThreadState(tcfsThreadStopped);
  return false;
}

// Does nothing unless the state is Running, so a stop with no thread, or during a start, returns
// at once.
void StopFileSystemNotification() {
  {
    platform::MutexLock lock(g_tcfsThreadMutex);
    if (g_tcfsThreadState != tcfsThreadRunning) return;
  }
  // A stop sent before the loop runs ends its first run at once.
  for (;;) {
    {
      platform::MutexLock lock(g_tcfsThreadMutex);
      // The thread sets Stopped only after its cleanup, so leaving this loop means the port and
      // buffer are already gone. Each round waits at most 1 ms and then sends another stop, so a
      // stop that did not end the run is repeated a millisecond later.
      if (g_tcfsThreadChanged.wait_for(lock.Native(), std::chrono::milliseconds(1), [] {
            g_tcfsThreadMutex.AssertHeld();
            return g_tcfsThreadState != tcfsThreadRunning;
          }))
        break;
    }
    // Loaded once, so the null check and the call use the same value; the thread clears the
    // pointer once CFRunLoopRun returns.
    if (CFRunLoopRef runLoopRef = g_tcfsRunLoop.load()) CFRunLoopStop(runLoopRef);
  }
  pthread_join(g_tcfsThread, nullptr);
  SetThreadState(tcfsThreadStopped);
}

// Every failure before the loop sets Failed and releases what was already made, in reverse order.
// The run loop and port are published before Running, so Start's caller and Stop find them. After
// the run they are unpublished before any teardown.
void* StartFileSystemLoop(void* /*i_argP*/) {
  mach_port_t port = MACH_PORT_NULL;
  kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: mach_port_allocate(): %s\n", __func__, mach_error_string(kr));
    SetThreadState(tcfsThreadFailed);
    return nullptr;
  }
  // Makes a send right under the receive right's own name, so the single name in g_tcfsPort serves
  // both to receive and to send.
  kr = mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND);
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: mach_port_insert_right(): %s\n", __func__, mach_error_string(kr));
    (void)mach_port_destroy(mach_task_self(), port);  // the port was never handed out
    SetThreadState(tcfsThreadFailed);
    return nullptr;
  }
  // Holds every reply the handler builds. It has to exist before the source joins the run loop and
  // must outlive the port wrapper.
  gFSMsgSendBufPtr = static_cast<mach_msg_header_t*>(calloc(1, platform::tcfs::kMaxReplySize));
  // Creates the port wrapper only if the buffer was allocated, and null otherwise, so that the
  // single check below catches either failure.
  CFRef<CFMachPortRef> machPortRef(gFSMsgSendBufPtr != nullptr
                                       ? CFMachPortCreateWithPort(kCFAllocatorDefault, port,
                                                                  FSNotificationHandleMachMessage, nullptr, nullptr)
                                       : nullptr);
  // Likewise, the source exists only if the wrapper does, so one null check covers all three
  // allocations.
  CFRef<CFRunLoopSourceRef> sourceRef(machPortRef ? CFMachPortCreateRunLoopSource(kCFAllocatorDefault, machPortRef.get(), 0)
                                                  : nullptr);
  if (!sourceRef) {
    LogMessage("%s: unable to create a run loop source for the file system request port.\n", __func__);
    free(gFSMsgSendBufPtr);
    gFSMsgSendBufPtr = nullptr;
    (void)mach_port_destroy(mach_task_self(), port);  // the port was never handed out
    SetThreadState(tcfsThreadFailed);
    return nullptr;
  }
  // This thread's own run loop, so every request is handled on this thread and the single reply
  // buffer is never used by two requests at once.
  CFRunLoopRef runLoopRef = CFRunLoopGetCurrent();
  CFRunLoopAddSource(runLoopRef, sourceRef.get(), kCFRunLoopDefaultMode);
  g_tcfsRunLoop = runLoopRef;
  g_tcfsPort = port;
  SetThreadState(tcfsThreadRunning);
  // Returns after a CFRunLoopStop sent by StopFileSystemNotification.
  CFRunLoopRun();
  // Unpublished first, so no other thread picks up the run loop or the port while they are torn
  // down.
  g_tcfsRunLoop = nullptr;
  g_tcfsPort = MACH_PORT_NULL;
  CFRunLoopRemoveSource(runLoopRef, sourceRef.get(), kCFRunLoopDefaultMode);
  // Invalidating the wrapper ends message delivery to the handler before the reply buffer it
  // writes to is freed below.
  CFMachPortInvalidate(machPortRef.get());
  sourceRef.reset();
  machPortRef.reset();
  free(gFSMsgSendBufPtr);
  gFSMsgSendBufPtr = nullptr;
  (void)mach_port_destroy(mach_task_self(), port);  // nothing is left to tell of a failure
  // Set last: Stop's wait ends only here, once nothing of the server is left.
  SetThreadState(tcfsThreadStopped);
  return nullptr;
}

// How long a reply may wait for room at its port, in milliseconds. A sender that never reads its
// replies must not stop the requests of everyone else.
static const mach_msg_timeout_t k_replySendTimeout = 5000;

// Decodes one request with the generated demux, which calls a tcfs_* routine and builds the reply
// in gFSMsgSendBufPtr. It then sends that reply with a 5-second timeout. Because it runs only on
// the request thread, the single buffer is enough.
void FSNotificationHandleMachMessage(CFMachPortRef /*i_machPort*/, void* i_messageP, CFIndex i_size,
                                     void* /*i_infoP*/) {
  auto* requestP = static_cast<mach_msg_header_t*>(i_messageP);
  // With fewer bytes than a header, there is nothing to decode.
  if (requestP == nullptr || i_size < static_cast<CFIndex>(sizeof(mach_msg_header_t))) return;
  // The header's own size must not claim more than arrived.
  if (requestP->msgh_size > static_cast<mach_msg_size_t>(i_size)) requestP->msgh_size = static_cast<mach_msg_size_t>(i_size);
  (void)TavrinChangerFileSystemServer_server(requestP, gFSMsgSendBufPtr);  // its reply says what happened
  // If the reply's remote port is not valid, there is no one to answer, so nothing is sent.
  if (!MACH_PORT_VALID(gFSMsgSendBufPtr->msgh_remote_port)) return;
  // Nobody to tell when the sender has gone or never reads its replies; the right to its reply
  // port, which a sent reply spends, goes all the same.
  if (mach_msg(gFSMsgSendBufPtr, MACH_SEND_MSG | MACH_SEND_TIMEOUT, gFSMsgSendBufPtr->msgh_size, 0, MACH_PORT_NULL,
               k_replySendTimeout, MACH_PORT_NULL) != MACH_MSG_SUCCESS)
    (void)mach_port_deallocate(mach_task_self(), gFSMsgSendBufPtr->msgh_remote_port);
}

// ================================================================ the status steps

// The device record when the device is in the disc's record on the list; null otherwise.
static DeviceData* FindDevice(MountList* i_listP, UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device)
    REQUIRES_SHARED(g_listRWLock) {
  // On a miss, the output pointer keeps its null value, and the ternary returns null.
  DeviceData* deviceDataP = nullptr;
  return FindDeviceInList(i_listP, i_changerGUID, i_storageElem, i_device, &deviceDataP) ? deviceDataP : nullptr;
}

// True for any node holding that disc, whatever device it carries.
static bool IsOnList(MountList* i_listP, UInt64 i_changerGUID, UInt16 i_storageElem) REQUIRES_SHARED(g_listRWLock) {
  MountList* nodeP = nullptr;
  return FindMountNodeInList(i_listP, i_changerGUID, i_storageElem, &nodeP);
}

// Leaves the status Unknown whenever this step cannot decide. For a device on the mounted list: a
// failed mount gives Unavailable, an unfinished mount gives Unknown, and a finished one saves the
// file name and gives Mounted. An active request also takes back a finished, successful device
// from the eject list. Returns false only when a move or a save fails.
bool HandleMountedDevice(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, const char* i_deviceFileNameP,
                         bool i_isPassive, SInt16* o_statusP) {
  *o_statusP = eDiskRequestStatus_statusUnknown;
  if (DeviceData* deviceDataP = FindDevice(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device)) {
    if (!deviceDataP->m_mountSucceeded) {
      *o_statusP = eDiskRequestStatus_diskUnavailable;
      return true;
    }
    // Still mounting: the ready and in-progress steps decide.
    if (deviceDataP->m_finishedState != deviceFinishedStateIsFinished) return true;
    if (!SaveDeviceMountPointName(deviceDataP, i_deviceFileNameP)) {
      LogMessage("%s: unable to save device mount name.\n", __func__);
      return false;
    }
    *o_statusP = eDiskRequestStatus_diskMounted;
    return true;
  }
  // Passive callers, which are status polls, never move records between lists.
  if (i_isPassive) return true;
  DeviceData* deviceDataP = FindDevice(g_ejectListP, i_changerGUID, i_storageElem, i_device);
  if (deviceDataP == nullptr || deviceDataP->m_finishedState != deviceFinishedStateIsFinished ||
      !deviceDataP->m_mountSucceeded)
    return true;
  // Taken off the eject list, so a disc on its way back stays mounted for this request.
  if (!MoveMountDataFromEjectToMountedList(i_changerGUID, i_storageElem)) {
    LogMessage("%s: unable to move the mount data from the eject list to the mount list.\n", __func__);
    return false;
  }
  if (!SaveDeviceMountPointName(deviceDataP, i_deviceFileNameP)) {
    LogMessage("%s: unable to save device mount name.\n", __func__);
    return false;
  }
  *o_statusP = eDiskRequestStatus_diskMounted;
  return true;
}

// Ready means the mount succeeded but FinishDeviceMount has not yet marked the device finished.
// This step never fails.
bool HandleReadyDevice(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, SInt16* o_statusP) {
  *o_statusP = eDiskRequestStatus_statusUnknown;
  DeviceData* deviceDataP = FindDevice(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device);
  if (deviceDataP != nullptr && deviceDataP->m_finishedState != deviceFinishedStateIsFinished &&
      deviceDataP->m_mountSucceeded)
    *o_statusP = eDiskRequestStatus_diskReady;
  return true;
}

// Checks three things in order: the changer's completed mount is this slot, the disc is on the
// pending list, or the device is finishing on the mounted list. Any one of them gives In Progress;
// if none holds, the status stays Unknown.
bool HandleDeviceMountInProgress(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, bool i_isPassive,
                                 SInt16* o_statusP) {
  *o_statusP = eDiskRequestStatus_statusUnknown;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get changer data for GUID %llX.\n", __func__, static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  MountData* completedP = changerDataP->m_completedMountDataP;
  // Only the slot is compared, since the changer was already chosen by its GUID.
  if (completedP != nullptr && completedP->m_storageElem == i_storageElem) {
    *o_statusP = eDiskRequestStatus_mountDiskInProgress;
    return true;
  }
  MountList* nodeP = nullptr;
  if (FindMountNodeInList(g_pendingMediaListP, i_changerGUID, i_storageElem, &nodeP)) {
    MountData* mountDataP = nodeP->m_mountDataP;
    // A probe asked for by a user stays mounted instead of going back after identification.
    if (!i_isPassive) ConvertProbeToNormalMount(mountDataP);
    *o_statusP = eDiskRequestStatus_mountDiskInProgress;
    return true;
  }
  DeviceData* deviceDataP = FindDevice(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device);
  if (deviceDataP != nullptr && deviceDataP->m_finishedState == deviceFinishedStateFinishInProgress)
    *o_statusP = eDiskRequestStatus_mountDiskInProgress;
  return true;
}

// A NotFinished device on the mounted list moves to FinishInProgress and answers Starting. A
// NotFinished record on the eject list is first moved back to the mounted list. Otherwise a new
// load starts and joins the pending list. Any other state leaves the status Unknown.
bool HandleNewDeviceMount(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, SInt16* o_statusP) {
  *o_statusP = eDiskRequestStatus_statusUnknown;
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get changer data for GUID %llX.\n", __func__, static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  if (DeviceData* deviceDataP = FindDevice(g_mountedMediaListP, i_changerGUID, i_storageElem, i_device)) {
    // Only NotFinished advances; a device already finishing or finished keeps its state and gives
    // Unknown.
    if (deviceDataP->m_finishedState == deviceFinishedStateNotFinished) {
      deviceDataP->m_finishedState = deviceFinishedStateFinishInProgress;
      *o_statusP = eDiskRequestStatus_mountDiskStarting;
    }
    return true;
  }
  if (DeviceData* deviceDataP = FindDevice(g_ejectListP, i_changerGUID, i_storageElem, i_device)) {
    if (deviceDataP->m_finishedState != deviceFinishedStateNotFinished) return true;
    if (!MoveMountDataFromEjectToMountedList(i_changerGUID, i_storageElem)) {
      LogMessage("%s: unable to move the mount data from the eject list to the mount list.\n", __func__);
      return false;
    }
    deviceDataP->m_finishedState = deviceFinishedStateFinishInProgress;
    *o_statusP = eDiskRequestStatus_mountDiskStarting;
    return true;
  }
  // A disc that is mounted, or waits to go back, without the device asked for: a second mount of
  // it would have the driver load a disc that is already in a drive.
  if (IsOnList(g_mountedMediaListP, i_changerGUID, i_storageElem) || IsOnList(g_ejectListP, i_changerGUID, i_storageElem)) {
    LogMessage("%s: changer GUID %llX, storage element %d has no device %d to mount.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem, i_device);
    return true;
  }
  MountData* mountDataP = nullptr;
  // Starts the load; its record comes back in mountDataP.
  if (!MountMedia(changerDataP, i_storageElem, 0, &mountDataP)) {
    LogMessage("%s: unable to start mount for changer GUID %llX, storage element %d.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem);
    return false;
  }
  // On the pending list, later polls find it through HandleDeviceMountInProgress.
  if (!AddMountDataToList(&g_pendingMediaListP, mountDataP)) {
    LogMessage("%s: unable to add mount data to the wait-for-mount list.\n", __func__);
    // Its mount thread sees the record given up and leaves the disc in its slot.
    (void)DisposeMountData(mountDataP);  // never fails for a record
    return false;
  }
  *o_statusP = eDiskRequestStatus_mountDiskStarting;
  return true;
}

// ================================================================ disc requests

// A request whose poll would answer that the disc cannot be provided: the kernel has given it up.
[[nodiscard]] static bool MountCookieRequestHasEnded(const MountCookieRecord& i_record) REQUIRES(g_listRWLock) {
  // Runs the same passive chain as a status poll. A step that fails counts as not ended, so the
  // request keeps its cookie.
  SInt16 status = eDiskRequestStatus_statusUnknown;
  if (!HandleMountedDevice(i_record.m_changerGUID, i_record.m_storageElem, i_record.m_device,
                           i_record.m_deviceFileNameP, true, &status))
    return false;
  if (status == eDiskRequestStatus_statusUnknown &&
      !HandleReadyDevice(i_record.m_changerGUID, i_record.m_storageElem, i_record.m_device, &status))
    return false;
  if (status == eDiskRequestStatus_statusUnknown &&
      !HandleDeviceMountInProgress(i_record.m_changerGUID, i_record.m_storageElem, i_record.m_device, true, &status))
    return false;
  // A disc on no list at all gives Unknown, so its request has ended; Mounted, Ready or In
  // Progress keep it live.
  return status == eDiskRequestStatus_statusUnknown || status == eDiskRequestStatus_diskUnavailable;
}

// Checks the slot number, then the mounted step, then whether a cookie is free, then the
// in-progress and new-mount steps. A cookie is handed out only when one of the last two steps
// gives a known status.
[[nodiscard]] static bool HandleDeviceRequestLocked(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                                    const char* i_deviceFileNameP, MountCookie* o_cookieP,
                                                    SInt16* o_statusP) REQUIRES(g_listRWLock) {
  const char* const functionP = "HandleDeviceRequest";
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(i_changerGUID, &changerDataP)) {
    LogMessage("%s: could not get changerData for changer 0x%016llX\n", functionP,
               static_cast<unsigned long long>(i_changerGUID));
    return false;
  }
  // No slot of the changer has that number: there is nothing to load.
  if (i_storageElem >= changerDataP->m_changerStorageElemCount) {
    LogMessage("%s: changer GUID %llX has no storage element %d.\n", functionP,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem);
    *o_statusP = eDiskRequestStatus_diskUnavailable;
    return true;
  }
  if (!HandleMountedDevice(i_changerGUID, i_storageElem, i_device, i_deviceFileNameP, false, o_statusP)) {
    LogMessage("%s: unable to handle mounted device.\n", functionP);
    return false;
  }
  // Any answer from the mounted step ends the request here without a cookie: Mounted, or
  // Unavailable after a failed mount. The disc was just asked for, so both unmount timers start
  // over.
  if (*o_statusP != eDiskRequestStatus_statusUnknown) {
    if (!ResetUnmountTimer(i_changerGUID, i_storageElem)) {
      LogMessage("%s: unable to reset the unmount timer.\n", functionP);
      return false;
    }
    if (!ResetGlobalUnmountTimer()) {
      LogMessage("%s: unable to reset the global unmount timer.\n", functionP);
      return false;
    }
    return true;
  }
  // Refused before a load starts that no cookie could follow.
  if (!MountCookieIsFree(MountCookieRequestHasEnded)) {
    LogMessage("%s: %u disc requests are under way; changer GUID %llX, storage element %d must wait.\n", functionP,
               k_mountCookieMaxLive, static_cast<unsigned long long>(i_changerGUID), i_storageElem);
    return false;
  }
  if (!HandleDeviceMountInProgress(i_changerGUID, i_storageElem, i_device, false, o_statusP)) {
    LogMessage("%s: unable to handle device mount in progress.\n", functionP);
    return false;
  }
  if (*o_statusP == eDiskRequestStatus_statusUnknown &&
      !HandleNewDeviceMount(i_changerGUID, i_storageElem, i_device, o_statusP)) {
    LogMessage("%s: unable to handle a new device mount.\n", functionP);
    return false;
  }
  // Still Unknown here, for example a disc on a list without the requested device: no cookie, and
  // the caller turns it into Unavailable.
  if (*o_statusP == eDiskRequestStatus_statusUnknown) return true;
  if (!GetMountCookie(i_changerGUID, i_storageElem, i_device, i_deviceFileNameP, o_cookieP)) {
    LogMessage("%s: unable to get a mount cookie for changer GUID %llX, storage element %d, device %d.\n", functionP,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem, i_device);
    return false;
  }
  return true;
}

// Takes the write lock because the steps move records and change device states. On return the
// status is always a definite answer, and the cookie stays k_noMountCookie unless the locked part
// obtained one.
bool HandleDeviceRequest(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, const char* i_deviceFileNameP,
                         MountCookie* o_cookieP, SInt16* o_statusP) {
  *o_cookieP = k_noMountCookie;
  *o_statusP = eDiskRequestStatus_statusUnknown;
  bool succeeded = false;
  {
    ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
    if (!lock.WriteLock(k_lockListText)) {
      *o_statusP = eDiskRequestStatus_diskUnavailable;
      return false;
    }
    succeeded = HandleDeviceRequestLocked(i_changerGUID, i_storageElem, i_device, i_deviceFileNameP, o_cookieP, o_statusP);
  }
  // Unknown becomes Unavailable only after the lock is released, so the client never sees Unknown.
  if (*o_statusP == eDiskRequestStatus_statusUnknown) *o_statusP = eDiskRequestStatus_diskUnavailable;
  return succeeded;
}

// The cookie gives back the request's disc and device. The chain is passive, so a poll never
// starts a load or moves a record.
[[nodiscard]] static bool GetDeviceStatusLocked(MountCookie i_cookie, SInt16* o_statusP) REQUIRES(g_listRWLock) {
  const char* const functionP = "GetDeviceStatus";
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0, device = 0;
  const char* deviceFileNameP = nullptr;
  if (!LookupMountCookie(i_cookie, &changerGUID, &storageElem, &device, &deviceFileNameP)) {
    LogMessage("%s: unable to lookup mount cookie %uld.\n", functionP, i_cookie);
    return false;
  }
  if (!HandleMountedDevice(changerGUID, storageElem, device, deviceFileNameP, true, o_statusP)) {
    LogMessage("%s: unable to handle mounted device.\n", functionP);
    return false;
  }
  if (*o_statusP == eDiskRequestStatus_statusUnknown && !HandleReadyDevice(changerGUID, storageElem, device, o_statusP)) {
    LogMessage("%s: unable to handle ready device.\n", functionP);
    return false;
  }
  if (*o_statusP == eDiskRequestStatus_statusUnknown &&
      !HandleDeviceMountInProgress(changerGUID, storageElem, device, true, o_statusP)) {
    LogMessage("%s: unable to handle device mount in progress.\n", functionP);
    return false;
  }
  return true;
}

// Takes the write lock even though the steps are passive, because the mounted step saves the
// device file name into the record.
bool GetDeviceStatus(MountCookie i_cookie, SInt16* o_statusP) {
  *o_statusP = eDiskRequestStatus_statusUnknown;
  bool succeeded = false;
  {
    ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
    if (!lock.WriteLock(k_lockListText)) {
      *o_statusP = eDiskRequestStatus_diskUnavailable;
      return false;
    }
    succeeded = GetDeviceStatusLocked(i_cookie, o_statusP);
  }
  if (*o_statusP == eDiskRequestStatus_statusUnknown) *o_statusP = eDiskRequestStatus_diskUnavailable;
  // The kernel gives the request up on this answer.
  if (*o_statusP == eDiskRequestStatus_diskUnavailable) FreeMountCookie(i_cookie);
  return succeeded;
}

// The device of a handed-out cookie on the mounted media list; null, logged, otherwise.
static DeviceData* DeviceForCookie(const char* i_functionP, MountCookie i_cookie) REQUIRES_SHARED(g_listRWLock) {
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0, device = 0;
  if (!LookupMountCookie(i_cookie, &changerGUID, &storageElem, &device, nullptr)) {
    LogMessage("%s: unable to lookup mount cookie %uld.\n", i_functionP, i_cookie);
    return nullptr;
  }
  DeviceData* deviceDataP = FindDevice(g_mountedMediaListP, changerGUID, storageElem, device);
  if (deviceDataP == nullptr) LogMessage("%s: unable to find the device in the mounted media list.\n", i_functionP);
  return deviceDataP;
}

bool GetMountPointFromDevice(MountCookie i_cookie, size_t i_capacity, char* o_pathP) {
  // Emptied first, so that on any failure the reply carries an empty string.
  if (i_capacity > 0) o_pathP[0] = 0;
  ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
  if (!lock.ReadLock(k_lockListText)) return false;
  DeviceData* deviceDataP = DeviceForCookie(__func__, i_cookie);
  if (deviceDataP == nullptr) return false;
  const char* mountPointP = deviceDataP->m_deviceFullMountPointP;
  if (mountPointP == nullptr) {
    LogMessage("%s: device is not mounted.\n", __func__);
    return false;
  }
  // A path cut short would send the kernel to another directory.
  size_t length = strlen(mountPointP);
  // With a capacity of 16, a 16-character path is refused, because it needs 17 bytes including the
  // terminator.
  if (length >= i_capacity) {
    LogMessage("%s: mount point %s does not fit the reply.\n", __func__, mountPointP);
    return false;
  }
  memcpy(o_pathP, mountPointP, length + 1);
  return true;
}

// Takes the write lock because it changes the device's state.
bool FinishDeviceMount(MountCookie i_cookie) {
  ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
  if (!lock.WriteLock(k_lockListText)) return false;
  DeviceData* deviceDataP = DeviceForCookie(__func__, i_cookie);
  // The kernel's last word on the request, whatever came of it.
  FreeMountCookie(i_cookie);
  if (deviceDataP == nullptr) return false;
  // From now on, HandleMountedDevice answers Mounted for this device instead of Ready.
  deviceDataP->m_finishedState = deviceFinishedStateIsFinished;
  return true;
}

// ================================================================ renames and drives

bool DeviceFileRenamed(const char* i_oldDeviceFileNameP, const char* i_newDeviceFileNameP) {
  // Parses the changer, slot and device from the old name and requires the new name to keep the
  // same device tail. It records the new name in the store. For device 0 it then carries the new
  // volume tag into the changer, the media info file, the mount info array and the mounted list's
  // record.
  ScopedRWLock lock(g_listRWLock, __func__, k_releaseListText);
  if (!lock.WriteLock(k_lockListText)) return false;
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0, device = 0;
  if (!GetDeviceInfoFromName(i_oldDeviceFileNameP, &changerGUID, &storageElem, &device)) {
    LogMessage("%s: unable to get device information from the old device name (\"%s\").\n", __func__,
               i_oldDeviceFileNameP);
    return false;
  }
  ChangerData* changerDataP = nullptr;
  if (!GetChangerData(changerGUID, &changerDataP)) {
    LogMessage("%s: unable to get the changer data.\n", __func__);
    return false;
  }
  // Null when the disc is not mounted; the name update further down is then skipped.
  DeviceData* deviceDataP = FindDevice(g_mountedMediaListP, changerGUID, storageElem, device);

  char* newNameP = strdup(i_newDeviceFileNameP);
  if (newNameP == nullptr) {
    LogMessage("%s: unable to allocate temporary copy of new name.\n", __func__);
    return false;
  }
  std::unique_ptr<char, decltype(&free)> newNameHolder(newNameP, free);
  char* separatorP = strrchr(newNameP, k_deviceFileSeparator);
  // The digits after the separator name the device; a rename may change only the volume name
  // before it, or the store would file the device under another slot's number.
  const char* oldSeparatorP = strrchr(i_oldDeviceFileNameP, k_deviceFileSeparator);
  // Comparing from each name's last separator to its end checks both the separator and every digit
  // after it in one step.
  if (separatorP == nullptr || strcmp(separatorP, oldSeparatorP) != 0) {
    LogMessage("%s: new device name string \"%s\" is invalid.\n", __func__, i_newDeviceFileNameP);
    return false;
  }
  *separatorP = 0;
  const char* newVolumeNameP = newNameP;

  if (!SetDeviceMountPointName(deviceDataP, i_oldDeviceFileNameP, i_newDeviceFileNameP, false)) {
    LogMessage("%s: unable to rename device file %s to %s.\n", __func__, i_oldDeviceFileNameP, i_newDeviceFileNameP);
    // The volume renamed the device file already, and its record could not follow (a full disk):
    // the file takes its old name back, so that file and record never disagree.
    if (!RenameDeviceMountPointFile(changerDataP, deviceDataP, i_newDeviceFileNameP, i_oldDeviceFileNameP))
      LogMessage("%s: unable to give device file %s its old name back.\n", __func__, i_newDeviceFileNameP);
    else
      LogMessage("%s: device file %s has its old name again.\n", __func__, i_oldDeviceFileNameP);
    return false;
  }
  char* volTagP = nullptr;
  // The tag is allocated here and freed by volTagHolder on every return path.
  if (!ComputeVolTagFromDeviceName(newVolumeNameP, &volTagP)) {
    LogMessage("%s: unable to compute the new primary volume tag from the device name.\n", __func__);
    return false;
  }
  std::unique_ptr<char, decltype(&free)> volTagHolder(volTagP, free);
  // Only device 0 carries the slot's primary volume tag.
  if (device == 0) {
    if (!SetPrimaryVolTag(changerDataP, storageElem, volTagP)) {
      LogMessage("%s: unable to set the primary volume tag on the changer.\n", __func__);
      return false;
    }
    if (!SetStrValueInMediaInfoFile(changerDataP, storageElem, "primary volume tag", volTagP)) {
      LogMessage("%s: unable to set the volume tag field in the media info file.\n", __func__);
      return false;
    }
    if (!UpdateMountInfoArr(changerDataP, storageElem)) {
      LogMessage("%s: unable to update the mount info array.\n", __func__);
      return false;
    }
  }
  if (deviceDataP != nullptr) {
    char* mountPointNameP = strdup(i_newDeviceFileNameP);
    if (mountPointNameP == nullptr) {
      LogMessage("%s: unable to allocate storage for the device mount point name.\n", __func__);
      return false;
    }
    // The old name string is freed and replaced by the new copy.
    free(deviceDataP->m_deviceMountPointNameP);
    deviceDataP->m_deviceMountPointNameP = mountPointNameP;
  }
  MountList* nodeP = nullptr;
  if (device == 0 && FindMountNodeInList(g_mountedMediaListP, changerGUID, storageElem, &nodeP)) {
    char* primaryVolTagP = strdup(volTagP);
    if (primaryVolTagP == nullptr) {
      LogMessage("%s: unable to allocate storage for the new primary volume tag.\n", __func__);
      return false;
    }
    free(nodeP->m_mountDataP->m_primaryVolTagP);
    nodeP->m_mountDataP->m_primaryVolTagP = primaryVolTagP;
  }
  return true;
}

bool CheckForDeviceInDataTransferElem(const char* i_deviceFileNameP, bool* o_isInDataTransferElemP) {
  *o_isInDataTransferElemP = false;
  UInt64 changerGUID = 0;
  UInt16 storageElem = 0, device = 0;
  if (!GetDeviceInfoFromName(i_deviceFileNameP, &changerGUID, &storageElem, &device)) {
    LogMessage("%s: unable to get the device information from mount point name %s.\n", __func__, i_deviceFileNameP);
    return false;
  }
  if (!CheckForStorageElemInDataTransferElem(changerGUID, storageElem, o_isInDataTransferElemP)) {
    LogMessage("%s: unable to check if storage element %d is in a data transfer element.\n", __func__, storageElem);
    return false;
  }
  return true;
}

// ================================================================ the routines' handlers

kern_return_t tcfs_requestDiskFromServer(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt16 i_storageElem,
                                         UInt16 i_device, const char* i_deviceFileName, UInt32* o_cookie,
                                         SInt16* o_status) {
  // Every routine returns KERN_SUCCESS so the reply is always sent, and any failure travels inside
  // the reply fields.
  if (!HandleDeviceRequest(i_changerGUID, i_storageElem, i_device, i_deviceFileName, o_cookie, o_status)) {
    LogMessage("%s: unable to handle disk request.\n", __func__);
    *o_cookie = k_noMountCookie;
    *o_status = eDiskRequestStatus_diskUnavailable;
  }
  return KERN_SUCCESS;
}

kern_return_t tcfs_requestStatusFromServer(mach_port_t /*i_server*/, UInt32 i_cookie, SInt16* o_status) {
  if (!GetDeviceStatus(i_cookie, o_status)) {
    LogMessage("%s: unable to get status for cookie %lu.\n", __func__, static_cast<unsigned long>(i_cookie));
    *o_status = eDiskRequestStatus_diskUnavailable;
  }
  return KERN_SUCCESS;
}

kern_return_t tcfs_requestMountPointFromServer(mach_port_t /*i_server*/, UInt32 i_cookie, char* o_mountPath,
                                               UInt32* io_mountPathCnt) {
  // On entry, the count is the room in the reply. On exit, it is the path length plus the
  // terminator: "/a" gives 3, and an empty path gives 1.
  if (!GetMountPointFromDevice(i_cookie, *io_mountPathCnt, o_mountPath)) {
    LogMessage("%s: unable to get mount point for device cookie %lu.\n", __func__, static_cast<unsigned long>(i_cookie));
    o_mountPath[0] = 0;
  }
  *io_mountPathCnt = static_cast<UInt32>(strlen(o_mountPath) + 1);
  return KERN_SUCCESS;
}

kern_return_t tcfs_notifyMountPointFinished(mach_port_t /*i_server*/, UInt32 i_cookie) {
  if (!FinishDeviceMount(i_cookie))
    LogMessage("%s: unable to finish device mount for device cookie %lu.\n", __func__,
               static_cast<unsigned long>(i_cookie));
  return KERN_SUCCESS;
}

kern_return_t tcfs_notifyMountPointUsed(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt16 i_storageElem,
                                        UInt16 i_device) {
  // Only logs: the notification has no reply fields to report a failure in.
  if (!DeviceUsedNotification(i_changerGUID, i_storageElem, i_device))
    LogMessage("%s: unable to send device used notification for %016llX%04X%04X.\n", __func__,
               static_cast<unsigned long long>(i_changerGUID), i_storageElem, i_device);
  return KERN_SUCCESS;
}

kern_return_t tcfs_notifyMountPointRename(mach_port_t /*i_server*/, UInt8 /*i_moved*/, const char* i_oldFileName,
                                          const char* i_newFileName) {
  // The volume spells the names its own way.
  if (!DeviceFileRenamed(StoreDeviceFileName(i_oldFileName).c_str(), StoreDeviceFileName(i_newFileName).c_str()))
    LogMessage("%s: unable to handle device file rename from %s to %s.\n", __func__, i_oldFileName, i_newFileName);
  return KERN_SUCCESS;
}

kern_return_t tcfs_requestPathForCNID(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt32 i_itemCNID, char* i_path,
                                      UInt32* io_pathCnt) {
  size_t capacity = *io_pathCnt;
  // The buffer is zeroed and at most capacity - 1 bytes are copied, so the path is always
  // terminated. With a capacity of 8 and a 10-character path, the first 7 characters are sent and
  // the count becomes 8.
  memset(i_path, 0, capacity);
  char* pathP = nullptr;
  UInt16 pathLength = 0;
  if (PathFromCNID(i_changerGUID, i_itemCNID, &pathP, &pathLength) && pathP != nullptr) {
    size_t length = strnlen(pathP, capacity - 1);
    memcpy(i_path, pathP, length);
  }
  // Freed on every path; free of a null pointer does nothing.
  free(pathP);
  *io_pathCnt = static_cast<UInt32>(strlen(i_path) + 1);
  return KERN_SUCCESS;
}

kern_return_t tcfs_requestCNIDForItem(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt16 i_storageElem,
                                      UInt16 i_device, UInt32 i_parentCNID, const char* i_filename,
                                      UInt32 /*i_filenameCnt*/, UInt8 i_isNewEntry, UInt32* o_itemCNID,
                                      UInt32* o_parentCNID) {
  *o_itemCNID = k_noCNID;
  *o_parentCNID = k_noCNID;
  // On failure, both outputs are reset to k_noCNID.
  if (!LookupCNIDByParentCNIDAndName(i_changerGUID, i_storageElem, i_device, true, i_parentCNID, i_filename,
                                     i_isNewEntry != 0, o_itemCNID, o_parentCNID)) {
    LogMessage("%s: could not get CNID for CNID/Name pair (%ld / %s).\n", __func__, static_cast<long>(i_parentCNID),
               i_filename);
    *o_itemCNID = k_noCNID;
    *o_parentCNID = k_noCNID;
  }
  return KERN_SUCCESS;
}

kern_return_t tcfs_requestCNIDsForDirEnt(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt16 i_storageElem,
                                         UInt16 i_device, UInt32 i_parentCNID, const UInt8* i_dirent,
                                         UInt32 i_direntCnt, UInt8* o_dirent, UInt32* io_direntCnt) {
  // Refuses input larger than the output room before any lookup. On success, the output count
  // equals the input count.
  if (i_direntCnt > *io_direntCnt ||
      !LookupCNIDsForDirEnt(i_changerGUID, i_storageElem, i_device, i_parentCNID, i_dirent, o_dirent, i_direntCnt)) {
    LogMessage("%s: error looking up CNIDs for VOP_READDIR().\n", __func__);
    // No entries rather than entries without their CNIDs, or whatever the buffer held.
    *io_direntCnt = 0;
    return KERN_SUCCESS;
  }
  *io_direntCnt = i_direntCnt;
  return KERN_SUCCESS;
}

kern_return_t tcfs_notifyMoveRename(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt32 i_sourceParentCNID,
                                    UInt32 i_sourceItemCNID, const char* i_originalName, UInt32 i_targetParentCNID,
                                    const char* i_newName) {
  // Only logs; the notification has no reply to report a failure in.
  if (!MoveRenameCNID(i_changerGUID, i_sourceParentCNID, i_sourceItemCNID, i_originalName, i_targetParentCNID,
                      i_newName))
    LogMessage("%s: error calling MoveRenameCNID.\n", __func__);
  return KERN_SUCCESS;
}

kern_return_t tcfs_notifyDelete(mach_port_t /*i_server*/, UInt64 i_changerGUID, UInt32 i_itemCNID) {
  // Only logs; the notification has no reply to report a failure in.
  if (!DeleteCNID(i_changerGUID, i_itemCNID)) LogMessage("%s: error deleteing CNID %ld\n", __func__, static_cast<long>(i_itemCNID));
  return KERN_SUCCESS;
}

kern_return_t tcfs_requestIsDiskInDrive(mach_port_t /*i_server*/, const char* i_deviceP, UInt8* i_isInDrive) {
  bool isInDrive = false;
  // A failed check reads as not in a drive, sent as 0; true is sent as 1.
  if (!CheckForDeviceInDataTransferElem(i_deviceP, &isInDrive)) {
    LogMessage("%s: unable to check if device %s is in a data transfer element.\n", __func__, i_deviceP);
    isInDrive = false;
  }
  *i_isInDrive = isInDrive ? 1 : 0;
  return KERN_SUCCESS;
}
