/*
 * Runs a thread that registers with Disk Arbitration, receives its Mach messages on a run loop and
 * answers its callbacks, and places each disk it reports in the IOKit registry to tie it to a
 * changer and a slot. StartMountNotifications spawns the thread and StopMountNotifications stops
 * its run loop, joins it and unregisters the callbacks; the three atomics below carry that
 * hand-off between the two threads. The approval, unrecognised-disk and probe callbacks locate the
 * disc and offer the partition to the pending mount, whose decision becomes the reply to the host.
 * The unmount and eject notifications pass the disc on to the eject and changer code.
 */
#include "MountNotifications.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ChangerData.h"
#include "ChangerDriver.h"
#include "ChangerInfoFiles.h"
#include "DesktopMounts.h"
#include "EjectManager.h"
#include "LogMessage.h"
#include "MountData.h"
#include "MountThread.h"
#include "platform/DiskArbitration.h"
#include "platform/IOObjectRef.h"

// Handle of the notification thread, joined only by StopMountNotifications.
pthread_t g_diskArbRunLoop;
platform::Mutex g_diskArbMutex;
// Reply buffer that DiskArbHandleMsg fills and mach_msg sends for every message; it is allocated
// once and kept across restarts of the thread.
static mach_msg_header_t* g_machMessageSendBufP = nullptr;

// What StopMountNotifications needs to end the thread.
static std::atomic<bool> g_diskArbThreadStarted{false};
// Set on every exit path of the thread, including early failures, so StopMountNotifications stops
// polling even when the run loop never ran.
static std::atomic<bool> g_diskArbThreadDone{false};
// Published only after the run loop has been retained; StopMountNotifications stops it and drops
// that retain.
static std::atomic<CFRunLoopRef> g_diskArbRunLoopRef{nullptr};

// ================================================================ the client thread

bool StartMountNotifications() {
  // Both are cleared before the thread exists, so a restart does not see the done flag or the run
  // loop left by an earlier run.
  g_diskArbThreadDone = false;
  g_diskArbRunLoopRef = nullptr;
  int err = pthread_create(&g_diskArbRunLoop, nullptr, StartMountNotificationsLoop, nullptr);
  if (err != 0) {
    LogMessage("%s: unable to start file system notfication thread (err = %d)\n", __func__, err);
    return false;
  }
  // Set only after a successful create, so StopMountNotifications does nothing when the thread
  // never started.
  g_diskArbThreadStarted = true;
  return true;
}

// Shared exit for every return of the thread function, so the done flag can never be left unset.
static void* EndMountNotificationsThread() {
  g_diskArbThreadDone = true;
  return nullptr;
}

void* StartMountNotificationsLoop(void* /*i_argP*/) {
  // g_diskArbMutex is ready before any thread runs: there is nothing left to set up for it.
  mach_port_t diskArbPort = MACH_PORT_NULL;
  // Opens the client connection and yields the port whose messages are fed to
  // MountNotificationsHandleMachMessage below.
  kern_return_t kr = DiskArbStart(&diskArbPort);
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: unable to start disk arbitration (err = %d).\n", __func__, kr);
    return EndMountNotificationsThread();
  }
  // Each registration also tells the host; the flags update at the end repeats all of it, so a
  // refused one in between costs nothing.
  (void)DiskArbAddCallbackHandler(kDiskArbDiskAppearedCallback, DiskAppearedCallback, 1);
  (void)DiskArbAddCallbackHandler(kDiskArbMountApprovalCallback, MountApprovalCallback, 1);
  // A failure is only logged: the thread still goes on to register its handlers and run.
  kr = DiskArbClientHandlesUnrecognizedDisks(0xFFFF, 1000);
  if (kr != KERN_SUCCESS) LogMessage("%s: DiskArbClientHandlesUnrecognizedDisks returned %d\n", __func__, kr);
  (void)DiskArbAddCallbackHandler(kDiskArbUnrecognizedDiskCallback, UnrecognizedDiskCallback, 1);
  DiskArbRegisterCallback_UnmountPreNotification(PreUnmountCallback);
  DiskArbRegisterCallback_UnmountPostNotification(PostUnmountCallback);
  DiskArbRegisterCallback_EjectPreNotification(PreEjectCallback);
  DiskArbRegisterCallback_EjectPostNotification(PostEjectCallback);
  (void)DiskArbUpdateClientFlags();

  // Kept from an earlier run of the thread when one has already allocated it.
  if (g_machMessageSendBufP == nullptr)
    g_machMessageSendBufP = static_cast<mach_msg_header_t*>(calloc(1, kDiskArbReplySize));
  if (g_machMessageSendBufP == nullptr) {
    LogMessage("%s: unable to allocate space for the mach send buffer.\n", __func__);
    return EndMountNotificationsThread();
  }
  CFRef<CFMachPortRef> machPortRef(
      CFMachPortCreateWithPort(kCFAllocatorDefault, diskArbPort, MountNotificationsHandleMachMessage, nullptr, nullptr));
  if (!machPortRef) {
    LogMessage("%s: unable to create mach port with disk arbitration port.\n", __func__);
    return EndMountNotificationsThread();
  }
  CFRef<CFRunLoopSourceRef> sourceRef(CFMachPortCreateRunLoopSource(kCFAllocatorDefault, machPortRef.get(), 0));
  if (!sourceRef) {
    LogMessage("%s: unable to create a run loop source for the mach port.\n", __func__);
    CFMachPortInvalidate(machPortRef.get());
    return EndMountNotificationsThread();
  }
  // Blocks in CFRunLoopRun below until StopMountNotifications stops this loop; the teardown that
  // follows runs on this thread before the done flag is set.
  CFRunLoopRef runLoopRef = CFRunLoopGetCurrent();
  // Retained for StopMountNotifications, which may still stop it as this thread ends.
  CFRetain(runLoopRef);
  g_diskArbRunLoopRef = runLoopRef;
  CFRunLoopAddSource(runLoopRef, sourceRef.get(), kCFRunLoopDefaultMode);
  CFRunLoopRun();
  CFRunLoopRemoveSource(runLoopRef, sourceRef.get(), kCFRunLoopDefaultMode);
  CFMachPortInvalidate(machPortRef.get());
  return EndMountNotificationsThread();
}

void StopMountNotifications() {
  // The exchange lets only the first of several stop calls do the work.
  if (!g_diskArbThreadStarted.exchange(false)) return;
  // A stop sent before the loop runs ends its first run at once.
  while (!g_diskArbThreadDone) {
    if (CFRunLoopRef runLoopRef = g_diskArbRunLoopRef) CFRunLoopStop(runLoopRef);
    usleep(1000);
  }
  pthread_join(g_diskArbRunLoop, nullptr);
  // Drops the retain taken by the thread; the exchange keeps a second release from happening.
  if (CFRunLoopRef runLoopRef = g_diskArbRunLoopRef.exchange(nullptr)) CFRelease(runLoopRef);
  (void)DiskArbAddCallbackHandler(kDiskArbDiskAppearedCallback, static_cast<DiskArbCallback_DiskAppeared_t>(nullptr), 1);
  (void)DiskArbAddCallbackHandler(kDiskArbMountApprovalCallback, static_cast<DiskArbCallback_MountApproval_t>(nullptr),
                                  1);
  (void)DiskArbAddCallbackHandler(kDiskArbUnrecognizedDiskCallback,
                                  static_cast<DiskArbCallback_UnrecognizedDisk_t>(nullptr), 1);
  // The callbacks are unregistered only after the join, so none of them can still be running on
  // the notification thread.
  DiskArbRegisterCallback_UnmountPreNotification(nullptr);
  DiskArbRegisterCallback_UnmountPostNotification(nullptr);
  DiskArbRegisterCallback_EjectPreNotification(nullptr);
  DiskArbRegisterCallback_EjectPostNotification(nullptr);
  (void)DiskArbUpdateClientFlags();  // a host that has gone has forgotten the client anyway
}

// False before the thread has published its run loop and after it has ended.
bool MountNotificationsAreRunning() { return g_diskArbRunLoopRef.load() != nullptr && !g_diskArbThreadDone; }

void MountNotificationsHandleMachMessage(CFMachPortRef /*i_machPort*/, void* i_messageP, CFIndex i_size,
                                         void* /*i_infoP*/) {
  auto* messageP = static_cast<mach_msg_header_t*>(i_messageP);
  // The header's own size must not claim more than arrived.
  bool isWhole = messageP != nullptr && i_size >= static_cast<CFIndex>(sizeof(mach_msg_header_t)) &&
                 static_cast<CFIndex>(messageP->msgh_size) <= i_size;
  // DiskArbHandleMsg dispatches the message to the registered callbacks and writes the reply into
  // the shared send buffer.
  if (!isWhole || !DiskArbHandleMsg(messageP, g_machMessageSendBufP)) {
    LogMessage("%s: DiskArbHandleMsg failed.\n", __func__);
    return;
  }
  // Disk Arbitration counts a reply that never comes as consent once it has waited: nothing to add.
  (void)mach_msg(g_machMessageSendBufP, MACH_SEND_MSG, g_machMessageSendBufP->msgh_size, 0, MACH_PORT_NULL,
                 MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
}

// ================================================================ locating a disc

bool GetMediaServiceForDiskIdentifier(const char* i_diskIdentifier, io_service_t* o_mediaService) {
  *o_mediaService = 0;
  // Returns true with a retained service only when exactly one registry entry carries the BSD
  // name; on any failure *o_mediaService stays 0.
  mach_port_t masterPort = MACH_PORT_NULL;
  kern_return_t kr = IOMasterPort(MACH_PORT_NULL, &masterPort);
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: unable to get IOKit master port (err = %d).\n", __func__, kr);
    return false;
  }
  CFMutableDictionaryRef matchingRef = IOBSDNameMatching(masterPort, 0, i_diskIdentifier);
  if (matchingRef == nullptr) {
    LogMessage("%s: unable to generate matching dictory for BSD Name = %s.\n", __func__, i_diskIdentifier);
    return false;
  }
  io_iterator_t iterator = 0;
  // The matching dictionary is consumed by this call whether or not it succeeds, so it is not
  // released here.
  if (IOServiceGetMatchingServices(masterPort, matchingRef, &iterator) != KERN_SUCCESS) {
    LogMessage("%s: unable to locate disc with BSD Name = %s in the IORegistry.\n", __func__, i_diskIdentifier);
    return false;
  }
  IOObjectRef iteratorRef(iterator);
  IOObjectRef serviceRef(IOIteratorNext(iterator));
  if (!serviceRef) {
    LogMessage("%s: iterator of services matching BSD name = %s is empty.\n", __func__, i_diskIdentifier);
    return false;
  }
  // A second match makes the name ambiguous, so no service is returned; both references are
  // released when the function leaves.
  IOObjectRef otherRef(IOIteratorNext(iterator));
  if (otherRef) {
    LogMessage("%s: more than one service was found matching BSD name = %s.\n", __func__, i_diskIdentifier);
    return false;
  }
  *o_mediaService = serviceRef.release();
  return true;
}

// Starts at the parent of i_service, so the service's own class is never matched. It returns true
// with a null ancestor when the top of the plane is reached without a match, so callers must test
// the result as well as the return value.
bool FindAncestorByClassName(io_service_t i_service, const char* i_classNameStr, io_service_t* o_ancestorService) {
  *o_ancestorService = 0;
  IOObjectRef ancestorRef;
  kern_return_t kr = IORegistryEntryGetParentEntry(i_service, kIOServicePlane, ancestorRef.out());
  if (kr != KERN_SUCCESS) {
    LogMessage("%s: service has no parent entry (err = %d).\n", __func__, kr);
    return false;
  }
  while (ancestorRef) {
    io_name_t className = {};
    if (IOObjectGetClass(ancestorRef.get(), className) != KERN_SUCCESS) {
      LogMessage("%s: unable to get service's class name.\n", __func__);
      return false;
    }
    // Compares at most the size of io_name_t less one; for shorter names this is exact equality,
    // because strncmp stops at the terminating null.
    if (strncmp(className, i_classNameStr, sizeof className - 1) == 0) {
      *o_ancestorService = ancestorRef.release();
      return true;
    }
    // Past the top of the plane there is no parent: the class is not above the service.
    IOObjectRef parentRef;
    if (IORegistryEntryGetParentEntry(ancestorRef.get(), kIOServicePlane, parentRef.out()) != KERN_SUCCESS) break;
    ancestorRef = std::move(parentRef);
  }
  return true;
}

bool GetMediaStorageElem(io_service_t i_mediaService, UInt16* o_storageElem) {
  *o_storageElem = 0;
  IOObjectRef discServicesRef;
  // A missing ancestor and a failed search are treated the same, and LocateChangerDisc takes
  // either as a disk that does not belong to a changer.
  if (!FindAncestorByClassName(i_mediaService, k_changerDiscServicesClass, discServicesRef.out()) || !discServicesRef)
    return false;
  CFRef<CFTypeRef> storageElemRef(
      IORegistryEntryCreateCFProperty(discServicesRef.get(), CFSTR(k_storageElemAddressProp), kCFAllocatorDefault, 0));
  if (!storageElemRef) {
    LogMessage("%s: TavrinChangerVirtualDVDServices object doesn't have a storage element number.\n", __func__);
    return false;
  }
  // A slot number that cannot be read is no slot: taking it as slot 0 would hand the disc's
  // partitions to whatever waits there.
  if (!GetDriverUInt16(storageElemRef.get(), o_storageElem)) {
    LogMessage("%s: unable to convert storage element number to an integer.\n", __func__);
    return false;
  }
  return true;
}

bool GetChangerGUIDForMediaStorageElem(io_service_t i_mediaService, UInt64* o_GUID) {
  *o_GUID = 0;
  // The GUID comes from the block-switch ancestor, while the slot comes from the disc-services
  // ancestor found by GetMediaStorageElem.
  IOObjectRef blockSwitchRef;
  if (!FindAncestorByClassName(i_mediaService, k_changerBlockSwitchClass, blockSwitchRef.out()) || !blockSwitchRef ||
      !GetGUIDFromService(blockSwitchRef.get(), o_GUID)) {
    LogMessage("%s: unable to get GUID from block switch service.\n", __func__);
    return false;
  }
  return true;
}

// Reads the whole disc's two strings; false (logged) when one cannot be had.
[[nodiscard]] static bool ReadWholeDiskStrings(io_registry_entry_t i_wholeDisk, char** o_wholeDiskIdentifierP,
                                               char** o_mediaTypeP) {
  // Uses a fixed function name in its logs, so messages read as coming from GetWholeDiskInfo.
  CFRef<CFTypeRef> bsdNameRef(IORegistryEntryCreateCFProperty(i_wholeDisk, CFSTR(kIOBSDNameKey), kCFAllocatorDefault, 0));
  if (!bsdNameRef || CFGetTypeID(bsdNameRef.get()) != CFStringGetTypeID()) {
    LogMessage("%s: unable to get BSD name for service.\n", "GetWholeDiskInfo");
    return false;
  }
  *o_wholeDiskIdentifierP = AllocCStringFromCFString(static_cast<CFStringRef>(bsdNameRef.get()), kCFStringEncodingASCII);
  if (*o_wholeDiskIdentifierP == nullptr) {
    LogMessage("%s: unable to get the whole device identifier as an ASCII encoded string.\n", "GetWholeDiskInfo");
    return false;
  }
  CFRef<CFTypeRef> typeRef(IORegistryEntryCreateCFProperty(i_wholeDisk, CFSTR("Type"), kCFAllocatorDefault, 0));
  // An entry with no Type is still a success: the identifier is kept and the media type stays
  // null.
  if (!typeRef) {
    LogMessage("%s: unable to get type for service.\n", "GetWholeDiskInfo");
    return true;
  }
  if (CFGetTypeID(typeRef.get()) == CFStringGetTypeID())
    *o_mediaTypeP = AllocCStringFromCFString(static_cast<CFStringRef>(typeRef.get()), kCFStringEncodingUTF8);
  // Reached with a null type both when the Type value is not a string and when converting it
  // fails.
  if (*o_mediaTypeP == nullptr) {
    LogMessage("%s: unable to get the media type as a UTF-8 encoded string.\n", "GetWholeDiskInfo");
    return false;
  }
  return true;
}

// Walks up from the media service itself to the first entry whose Whole property is true. It
// returns true with both strings null when no such entry exists, and false with both freed and
// nulled when that entry's strings cannot be read.
bool GetWholeDiskInfo(io_service_t i_mediaService, char** o_wholeDiskIdentifierP, char** o_mediaTypeP) {
  *o_wholeDiskIdentifierP = nullptr;
  *o_mediaTypeP = nullptr;
  // The IOObjectRef below releases whatever it holds, so the caller's service is retained first to
  // leave the caller's own reference untouched.
  IOObjectRetain(i_mediaService);
  IOObjectRef entryRef(i_mediaService);
  while (entryRef) {
    CFRef<CFTypeRef> wholeRef(IORegistryEntryCreateCFProperty(entryRef.get(), CFSTR("Whole"), kCFAllocatorDefault, 0));
    if (wholeRef.get() == kCFBooleanTrue) {
      if (ReadWholeDiskStrings(entryRef.get(), o_wholeDiskIdentifierP, o_mediaTypeP)) return true;
      free(*o_wholeDiskIdentifierP);
      free(*o_mediaTypeP);
      *o_wholeDiskIdentifierP = nullptr;
      *o_mediaTypeP = nullptr;
      return false;
    }
    IOObjectRef parentRef;
    if (IORegistryEntryGetParentEntry(entryRef.get(), kIOServicePlane, parentRef.out()) != KERN_SUCCESS) break;
    entryRef = std::move(parentRef);
  }
  return true;
}

// ================================================================ the callbacks' common steps

namespace {

// Where a disk stands once located.
enum ELocatedDisk { locatedNotChangerDisc, locatedChangerDisc, locatedFailed };

// Owns the two strings that GetWholeDiskInfo allocates; copying is deleted so each string is freed
// exactly once, by the destructor.
struct LocatedDisc {
  UInt64 m_changerGUID = 0;
  UInt16 m_storageElem = 0;
  char* m_wholeDiskIdentifierP = nullptr;
  char* m_mediaTypeP = nullptr;
  LocatedDisc() = default;
  LocatedDisc(const LocatedDisc&) = delete;
  LocatedDisc& operator=(const LocatedDisc&) = delete;
  ~LocatedDisc() {
    free(m_wholeDiskIdentifierP);
    free(m_mediaTypeP);
  }
};

}  // namespace

// The changer and slot of a disk (and, when asked, its whole disc), with the callers' texts.
[[nodiscard]] static ELocatedDisk LocateChangerDisc(const char* i_functionP, const char* i_diskIdentifier,
                                                    bool i_withWholeDisk, LocatedDisc* o_discP) {
  // Returns locatedNotChangerDisc only when no slot number can be found, which is how a disk that
  // is not in a changer is told apart from a failure.
  IOObjectRef mediaRef;
  if (!GetMediaServiceForDiskIdentifier(i_diskIdentifier, mediaRef.out())) {
    LogMessage("%s: unable to get a service for the disk identifier.\n", i_functionP);
    return locatedFailed;
  }
  if (!GetMediaStorageElem(mediaRef.get(), &o_discP->m_storageElem)) return locatedNotChangerDisc;
  if (!GetChangerGUIDForMediaStorageElem(mediaRef.get(), &o_discP->m_changerGUID)) {
    LogMessage("%s: unable to get GUID for the media's changer.\n", i_functionP);
    return locatedFailed;
  }
  // The whole-disk strings may still be null after a success, for example when no Whole entry is
  // found above the media.
  if (i_withWholeDisk && !GetWholeDiskInfo(mediaRef.get(), &o_discP->m_wholeDiskIdentifierP, &o_discP->m_mediaTypeP)) {
    LogMessage("%s: unable to get whole disk identifier for media.\n", i_functionP);
    return locatedFailed;
  }
  return locatedChangerDisc;
}

// Mount approval and unrecognised disks: the partition is offered to the disc's pending mount.
// *io_shouldApproveP is changed only by a decision of the mount machinery.
static void AddChangerDevice(const char* i_functionP, const char* i_diskIdentifier, const char* i_deviceNameP,
                             bool i_writable, bool i_isWhole, bool i_isIdentified, bool* io_shouldApproveP) {
  // Ownership of the disc's strings stays with this local; AddDeviceForChangerStorageElem gets
  // only the pointers.
  LocatedDisc disc;
  if (LocateChangerDisc(i_functionP, i_diskIdentifier, true, &disc) != locatedChangerDisc) return;
  // Starts at true so that a failed add never turns into a refusal.
  bool shouldApprove = true;
  if (!AddDeviceForChangerStorageElem(disc.m_wholeDiskIdentifierP, disc.m_mediaTypeP, i_diskIdentifier, i_deviceNameP,
                                      i_writable, i_isWhole, i_isIdentified, disc.m_changerGUID, disc.m_storageElem,
                                      &shouldApprove)) {
    LogMessage("%s: unable to add device for the changer & storage element.\n", i_functionP);
    return;
  }
  *io_shouldApproveP = shouldApprove;
}

// ================================================================ the callbacks

void DiskAppearedCallback(const char* i_diskIdentifier, unsigned /*i_flags*/, const char* i_mountpoint,
                          const char* /*i_ioContent*/, const char* /*i_deviceTreePath*/, unsigned /*i_sequenceNumber*/,
                          double /*i_timeAppeared*/, const char* /*i_fsType*/, const char* i_fsName) {
  // Resets the timer for every disk that appears, before it is known whether the disk belongs to a
  // changer.
  if (!ResetChangerMountTimer()) LogMessage("%s: unable to handle resetting the changer mount counter.\n", __func__);
  LocatedDisc disc;
  if (LocateChangerDisc(__func__, i_diskIdentifier, false, &disc) != locatedChangerDisc) return;
  // The three handlers run in order, and a failure in either of the first two stops the ones after
  // it.
  if (!HandleNewDeviceMountedOnDesktop(i_diskIdentifier, i_fsName, i_mountpoint, disc.m_changerGUID,
                                       disc.m_storageElem)) {
    LogMessage("%s: unable to handle mounting the device on the desktop.\n", __func__);
    return;
  }
  if (!HandleNewDeviceOnEjectList(i_diskIdentifier, i_fsName, i_mountpoint, disc.m_changerGUID, disc.m_storageElem)) {
    LogMessage("%s: unable to handle the new device on the eject list.\n", __func__);
    return;
  }
  if (!HandleChangedDeviceName(i_diskIdentifier, i_fsName, disc.m_changerGUID, disc.m_storageElem))
    LogMessage("%s: unable to handle the changed disk name.\n", __func__);
}

// The proposed mount point is passed on as the device name; the partition counts as identified,
// unlike in the unrecognised-disk path.
void MountApprovalCallback(const char* i_diskIdentifier, const char* i_possibleMountpoint, const char* /*i_ioContent*/,
                           const char* /*i_deviceTreePath*/, unsigned /*i_diskType*/, int i_isWritable,
                           int /*i_isRemovable*/, int i_isWhole, const char* /*i_fsType*/) {
  // Stays true for disks outside any changer and on any failure, so only the mount code's own
  // decision can refuse a mount.
  bool shouldApprove = true;
  AddChangerDevice(__func__, i_diskIdentifier, i_possibleMountpoint, i_isWritable != 0, i_isWhole != 0, true,
                   &shouldApprove);
  // The host logs an answer it refuses; there is no second answer to give.
  (void)DiskArbDiskApprovedAck_auto(i_diskIdentifier, shouldApprove ? kDiskArbApprove : kDiskArbRefuse);
}

// Registers the partition under k_unidentifiedDiscName as an unidentified device.
void UnrecognizedDiskCallback(const char* i_diskIdentifier, int /*i_diskType*/, const char* /*i_fsType*/,
                              const char* /*i_deviceType*/, int i_isWritable, int /*i_isRemovable*/, int i_isWhole) {
  // Approval here means the client leaves the disk alone, and refusal means the client claims it;
  // that is why the mapping below is inverted.
  bool shouldApprove = true;
  AddChangerDevice(__func__, i_diskIdentifier, k_unidentifiedDiscName, i_isWritable != 0, i_isWhole != 0, false,
                   &shouldApprove);
  (void)DiskArbClientWillHandleUnrecognizedDisk(i_diskIdentifier,
                                                shouldApprove ? kDiskArbWillNotHandleDisk : kDiskArbWillHandleDisk);
}

// A disk outside any changer returns true without being handled; only a failure to locate it
// returns false.
bool HandleProbeOnUnrecognizedDisk(const char* i_deviceIdP, bool* o_shouldHandleDisk) {
  *o_shouldHandleDisk = false;
  LocatedDisc disc;
  switch (LocateChangerDisc(__func__, i_deviceIdP, true, &disc)) {
    case locatedNotChangerDisc:
      return true;
    case locatedFailed:
      return false;
    case locatedChangerDisc:
      break;
  }
  // A device is whole when its own BSD name equals the whole disk's; for example "disk3s2" against
  // "disk3" is a partition. A null whole-disk name makes every device a partition.
  bool isWhole = disc.m_wholeDiskIdentifierP != nullptr && strcmp(disc.m_wholeDiskIdentifierP, i_deviceIdP) == 0;
  bool shouldApprove = true;
  // The device is always added as read-only and unidentified, whatever the medium really is.
  if (!AddDeviceForChangerStorageElem(disc.m_wholeDiskIdentifierP, disc.m_mediaTypeP, i_deviceIdP,
                                      k_unidentifiedDiscName, false, isWhole, false, disc.m_changerGUID,
                                      disc.m_storageElem, &shouldApprove)) {
    LogMessage("%s: unable to add device for the changer & storage element.\n", __func__);
    return false;
  }
  *o_shouldHandleDisk = !shouldApprove;
  return true;
}

// Checks run in order and stop at the first that decides: wait for pending mounts, detach the
// in-use mount (which may ask for a refusal), then apply the changer's own unmount policy. A
// failure at any step allows the unmount.
void PreUnmountCallback(const char* i_diskIdentifier, unsigned /*i_flags*/) {
  bool shouldRefuse = false;
  // May block this thread, and with it every other callback, while pending mounts finish.
  if (!WaitForPendingMedia(i_diskIdentifier)) {
    LogMessage("%s: unable to wait for pending media for %s.\n", __func__, i_diskIdentifier);
  } else if (bool refuse = false; !UnfinishMountForDevice(i_diskIdentifier, &refuse)) {
    LogMessage("%s: unable to unfinish the mount for device %s.\n", __func__, i_diskIdentifier);
  } else if (refuse) {
    shouldRefuse = true;
  } else if (ChangerData* changerDataP = nullptr; GetChangerDataForDeviceId(i_diskIdentifier, &changerDataP)) {
    UInt64 changerGUID = changerDataP->m_changerGUID;
    bool refuseChangerUnmount = false;
    if (!IsChangerUnmountAllowed(changerGUID, &refuseChangerUnmount))
      LogMessage("%s: unable to determine if a changer unmount should be allowed for changer %016llX.\n", __func__,
                 static_cast<unsigned long long>(changerGUID));
    else
      shouldRefuse = refuseChangerUnmount;
  }
  (void)DiskArbUnmountPreNotifyAck_async_auto(i_diskIdentifier, shouldRefuse ? 1 : 0);
}

void PostUnmountCallback(const char* i_diskIdentifier, int i_errorCode, pid_t /*i_dissenter*/) {
  // A refused or failed unmount left everything mounted.
  if (i_errorCode != 0) return;
  // Runs for every successful unmount; the changer-wide steps below run only when the device maps
  // to a changer.
  if (!EjectUnmountedDisk(i_diskIdentifier)) LogMessage("%s: EjectUnmountedDisk failed.\n", __func__);
  ChangerData* changerDataP = nullptr;
  if (!GetChangerDataForDeviceId(i_diskIdentifier, &changerDataP)) return;
  UInt64 changerGUID = changerDataP->m_changerGUID;
  // Marking the changer unmounted is skipped when its mounts could not all be sent to eject.
  if (!EjectAllMountsForChanger(changerGUID)) {
    LogMessage("%s: unable to get eject all mounts for changer GUID %016llX.\n", __func__,
               static_cast<unsigned long long>(changerGUID));
    return;
  }
  if (!MarkChangerAsUnmounted(changerGUID))
    LogMessage("%s: unable to mark changer GUID %016llX as unmounted.\n", __func__,
               static_cast<unsigned long long>(changerGUID));
}

// Every eject is allowed without any check.
void PreEjectCallback(const char* i_diskIdentifier, unsigned /*i_flags*/) {
  (void)DiskArbEjectPreNotifyAck_async_auto(i_diskIdentifier, 0);
}

// The error code is ignored, so a failed eject also marks the pending eject complete.
void PostEjectCallback(const char* i_diskIdentifier, int /*i_errorCode*/, pid_t /*i_dissenter*/) {
  // Logged where it fails; the eject manager's time-out forces an eject that is never marked.
  (void)SetPendingEjectCompleteForDisk(i_diskIdentifier);
}
