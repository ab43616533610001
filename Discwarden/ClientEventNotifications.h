// ClientEventNotifications: the daemon's command port "Discwarden-%d" on the main run loop, its
// pid file, the dispatcher and the command handlers, and the state that the format, maintenance
// and load commands share with the mount machinery. Requests and replies are laid out in
// DiscwardenProtocol.h.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "DiscwardenProtocol.h"
#include "platform/CFBase.h"
#include "platform/CFMessagePort.h"
#include "platform/CFTypes.h"

// The result of the last format: a k_formatStatus value (failed at start, and when refused).
extern std::atomic<UInt16> g_diskFormatStatus;

// The one disc maintenance mount being waited for: set by the maintenance command, cleared when
// a device of that disc arrives (MountThread.h). The GUID and storage element are written
// before the flag is set.
extern std::atomic<bool> g_discMaintenanceMountInProgress;
extern std::atomic<UInt64> g_discMaintenanceMountChangerGUID;
extern std::atomic<UInt16> g_discMaintenanceMountStorageElem;

// Client-started disc loads that have not ended. A count rather than a flag: with two loads
// running, the first to end must not report that no load runs.
extern std::atomic<UInt32> g_loadDiscsInProgress;

// ---- Port and pid file

// Set once the port is open and the pid file written: a changer volume's probe asks the daemon
// through the port, so no changer volume is mounted before (ChangerMount.h).
extern std::atomic<bool> g_clientPortIsOpen;

// Creates the port on the current thread's run loop and writes the pid file last.
[[nodiscard]] bool StartClientEventNotifications();
// Removes the pid file (the port stays until the process ends).
void CleanupClientEventNotifications();
// A new string "Discwarden-<pid>", released by the caller; null on failure.
[[nodiscard]] bool GetMessagePortName(CFStringRef* o_portNameRefP);
[[nodiscard]] bool SaveDiscwardenPIDFile();

// The port's callout: one command, its reply or none.
CFDataRef ClientEventNotification(CFMessagePortRef i_portRef, SInt32 i_messageId, CFDataRef i_dataRef, void* i_infoP);

// The dispatcher without the port, for callers that already know who sent the request; a null
// sender is taken as one without the right to change stored state or media.
CFDataRef DispatchClientCommand(SInt32 i_messageId, CFDataRef i_dataRef, const platform::MessagePortSender* i_senderP);

// Whether the command changes stored state or media, so that only root and group "admin" may send it.
[[nodiscard]] bool CommandNeedsAdministrator(SInt32 i_messageId);
// Whether the sender is root or a member of group "admin" (its primary or a supplementary group,
// or named in the group's member list).
[[nodiscard]] bool SenderIsAdministrator(const platform::MessagePortSender& i_sender);
// Whether the sender may send a command that needs an administrator: an administrator, or a
// process polkit grants the format-disk right. When not, o_whyNotP says why, for the log.
[[nodiscard]] bool SenderMaySendAdministratorCommand(const platform::MessagePortSender* i_senderP,
                                                     std::string* o_whyNotP);

// ---- Data helpers

// Copies i_dataLen bytes from i_dataOffset; fails when the range is not inside the data.
[[nodiscard]] bool GetDataFromCFData(CFDataRef i_dataRef, size_t i_dataOffset, size_t i_dataLen, void* o_dataP);
[[nodiscard]] bool GetUInt64FromCFData(CFDataRef i_dataRef, size_t i_dataOffset, UInt64* o_uint64P);
// Copies the NUL-terminated string at i_strOffset into i_itemStrMaxLen bytes, cut to one less and
// never read past the data's end; empty when nothing can be read. Fails when there are no bytes.
[[nodiscard]] bool GetStringFromCFData(CFDataRef i_dataRef, size_t i_strOffset, size_t i_itemStrMaxLen, char* o_strP);
[[nodiscard]] bool GetCFDataFromUInt32(UInt32 i_int, CFDataRef* o_dataRefP);
[[nodiscard]] bool GetCFDataFromString(const char* i_strP, CFDataRef* o_dataRefP);

// ---- Handlers: each reads its request and, where the command has one, makes the reply.

[[nodiscard]] bool HandleGetGUIDListCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleGetChangerDataCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleUnloadDiscCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleUnloadDiscNumCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleBulkUnloadDiscCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleMountDiscOnDesktopCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleBulkMountDiscOnDesktopCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleFormatDiscCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleFormatDiscWithNameCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleFormatDiscDoneCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleDiscMaintenanceCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleDiscMaintenanceDoneCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleIdentifyDiscCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleLoadOneDiscCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleLoadOneDiscAsyncCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleBulkLoadDiscsCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleBulkLoadDiscsAsyncCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleLoadDiscsAsyncDoneCommand(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleEndLoadDiscsCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleMountChangerCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleRenameChangerCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleSetChangerOptsCommand(CFDataRef i_dataRef);
[[nodiscard]] bool HandleFSUtilProbeCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleFSUtilMountCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleBDUtilProbeCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP);
[[nodiscard]] bool HandleGetVersionCmd(CFDataRef i_dataRef, CFDataRef* o_replyRefP);

struct ChangerData;
// The gtcd reply for the changer.
[[nodiscard]] bool ConvertChangerDataToCFData(ChangerData* i_changerDataP, CFDataRef* o_dataRefP);
// The bulk workers' walk over a list of device file names (also run in-line by tests): ends at
// the empty string, the end of the data or the first failure.
[[nodiscard]] bool UnloadBulkList(const UInt8* i_bulkDataP, size_t i_bulkDataLen);
[[nodiscard]] bool MountBulkListOnDesktop(const UInt8* i_bulkDataP, size_t i_bulkDataLen);
