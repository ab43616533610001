// FileSystemNotifications: the file-system request thread and its port `g_tcfsPort`, to which
// the kernel changer file system sends the requests of TavrinChangerFileSystemServer.h; the
// handlers behind them; and the state machine that answers a disc request from the mount lists
// (MountData.h), starting a load when needed. Requests are served one at a time, in arrival
// order, on that one thread. The handlers take g_listRWLock themselves.
#pragma once
#include <atomic>

#include "Locks.h"
#include "MountCookies.h"
#include "platform/CFBase.h"
#include "platform/CFMachPort.h"
#include "platform/Mach.h"

// EDiskRequestStatus, sent as a signed 16-bit mountStatus.
enum EDiskRequestStatus : SInt16 {
  eDiskRequestStatus_statusUnknown = -1,  // internal only; sent as 0
  eDiskRequestStatus_diskUnavailable = 0,
  eDiskRequestStatus_mountDiskStarting = 1,
  eDiskRequestStatus_mountDiskInProgress = 2,
  eDiskRequestStatus_diskReady = 3,
  eDiskRequestStatus_diskMounted = 4,
};

// A receive right with a send right added; MACH_PORT_NULL until the thread has made it.
extern std::atomic<mach_port_t> g_tcfsPort;

// Starts the request thread and returns once its port exists (the changer volume's mount hands
// it to the kernel): false, logged, when the thread cannot start or cannot make its port.
[[nodiscard]] bool StartFileSystemNotification();
void* StartFileSystemLoop(void* i_argP);
// Ends the thread's loop, which releases the port and the reply buffer (for tests).
void StopFileSystemNotification();
// The run-loop source's callback: passes the message to the dispatcher and always sends the reply.
void FSNotificationHandleMachMessage(CFMachPortRef i_machPort, void* i_messageP, CFIndex i_size, void* i_infoP);

// ---- Disc requests. Each takes g_listRWLock itself.

// *o_cookieP is k_noMountCookie unless a load or mount is under way for the request.
[[nodiscard]] bool HandleDeviceRequest(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                       const char* i_deviceFileNameP, MountCookie* o_cookieP, SInt16* o_statusP);
// A poll never starts a load and never answers 1.
[[nodiscard]] bool GetDeviceStatus(MountCookie i_cookie, SInt16* o_statusP);
// Copies the device's full mount point (i_capacity bytes with its NUL at most).
[[nodiscard]] bool GetMountPointFromDevice(MountCookie i_cookie, size_t i_capacity, char* o_pathP);
[[nodiscard]] bool FinishDeviceMount(MountCookie i_cookie);
// The user renamed a device file in the changer volume (the file has its new name already).
// The new name must name the same device as the old one.
[[nodiscard]] bool DeviceFileRenamed(const char* i_oldDeviceFileNameP, const char* i_newDeviceFileNameP);
[[nodiscard]] bool CheckForDeviceInDataTransferElem(const char* i_deviceFileNameP, bool* o_isInDataTransferElemP);

// ---- The status steps, with the lock held for writing; each sets *o_statusP to
// eDiskRequestStatus_statusUnknown first and leaves it there when it has no answer.

[[nodiscard]] bool HandleMountedDevice(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                       const char* i_deviceFileNameP, bool i_isPassive, SInt16* o_statusP)
    REQUIRES(g_listRWLock);
[[nodiscard]] bool HandleReadyDevice(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device, SInt16* o_statusP)
    REQUIRES(g_listRWLock);
[[nodiscard]] bool HandleDeviceMountInProgress(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                               bool i_isPassive, SInt16* o_statusP) REQUIRES(g_listRWLock);
[[nodiscard]] bool HandleNewDeviceMount(UInt64 i_changerGUID, UInt16 i_storageElem, UInt16 i_device,
                                        SInt16* o_statusP) REQUIRES(g_listRWLock);
