// MountNotifications: the daemon's Disk Arbitration client. One thread (`g_diskArbRunLoop`) owns
// the client's port and runs every callback, one at a time; each announced disk is tied back to
// its changer and storage element through the registry and handed to the mount machinery. Owns
// `g_diskArbMutex` (Locks.h) and the reply buffer.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include "Locks.h"
#include "platform/CFMachPort.h"
#include "platform/CoreFoundation.h"
#include "platform/IOKit.h"

#define k_unidentifiedDiscName "<< UNIDENTIFIED DISC >>"

extern pthread_t g_diskArbRunLoop;

// ---- The client thread

[[nodiscard]] bool StartMountNotifications();
// The thread body; the argument is ignored. A failing set-up step is logged and ends the thread.
void* StartMountNotificationsLoop(void* i_argP);
// Ends the client thread and waits for it, then takes this client's callbacks back. The daemon
// never calls it (its client lives as long as the process); for tests that start the client.
void StopMountNotifications();
// True once the client is registered and its thread serves the port (for the same tests).
[[nodiscard]] bool MountNotificationsAreRunning();
void MountNotificationsHandleMachMessage(CFMachPortRef i_machPort, void* i_messageP, CFIndex i_size, void* i_infoP);

// ---- Callbacks (on the client thread). Each answers Disk Arbitration where an answer is due.

void DiskAppearedCallback(const char* i_diskIdentifier, unsigned i_flags, const char* i_mountpoint,
                          const char* i_ioContent, const char* i_deviceTreePath, unsigned i_sequenceNumber,
                          double i_timeAppeared, const char* i_fsType, const char* i_fsName);
void MountApprovalCallback(const char* i_diskIdentifier, const char* i_possibleMountpoint, const char* i_ioContent,
                           const char* i_deviceTreePath, unsigned i_diskType, int i_isWritable, int i_isRemovable,
                           int i_isWhole, const char* i_fsType);
void UnrecognizedDiskCallback(const char* i_diskIdentifier, int i_diskType, const char* i_fsType,
                              const char* i_deviceType, int i_isWritable, int i_isRemovable, int i_isWhole);
void PreUnmountCallback(const char* i_diskIdentifier, unsigned i_flags);
void PostUnmountCallback(const char* i_diskIdentifier, int i_errorCode, pid_t i_dissenter);
void PreEjectCallback(const char* i_diskIdentifier, unsigned i_flags);
void PostEjectCallback(const char* i_diskIdentifier, int i_errorCode, pid_t i_dissenter);

// The blank-disc utility's question, from any thread: *o_shouldHandleDisk is true when the
// disk belongs to a disc the daemon is waiting for (it then carries an unidentified device). A
// disk of no changer succeeds with false.
[[nodiscard]] bool HandleProbeOnUnrecognizedDisk(const char* i_deviceIdP, bool* o_shouldHandleDisk);

// ---- Locating a disc. Services handed out are retained for the caller.

// The one registry object whose "BSD Name" is the identifier.
[[nodiscard]] bool GetMediaServiceForDiskIdentifier(const char* i_diskIdentifier, io_service_t* o_mediaService);
// The nearest ancestor (above the service itself) of that class; success with 0 when none.
[[nodiscard]] bool FindAncestorByClassName(io_service_t i_service, const char* i_classNameStr,
                                           io_service_t* o_ancestorService);
// False, silently, for media that lie below no disc service: not a changer's disc.
[[nodiscard]] bool GetMediaStorageElem(io_service_t i_mediaService, UInt16* o_storageElem);
[[nodiscard]] bool GetChangerGUIDForMediaStorageElem(io_service_t i_mediaService, UInt64* o_GUID);
// The first object from the media up whose "Whole" is true gives the whole disc's BSD name and
// media type (both malloc'd, freed by the caller). Success with both null when there is none,
// and with a null media type when it has no "Type"; on failure both are null.
[[nodiscard]] bool GetWholeDiskInfo(io_service_t i_mediaService, char** o_wholeDiskIdentifierP, char** o_mediaTypeP);
