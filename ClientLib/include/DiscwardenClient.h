// The client command library: finds the daemon, sends it one command and takes the reply, and
// wraps the commands in the changer and disc dictionaries that the user interfaces work with.
// Every client links this one library. Each call finds the daemon's process again and uses a
// remote port of its own, so calls may run in parallel and a restarted daemon is found at once.
// Failures are logged with the function's name (SetDiscwardenClientLog) and return false.
#pragma once
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>

#include "DiscwardenProtocol.h"
#include "platform/CFBase.h"
#include "platform/CFMessagePort.h"
#include "platform/CFTypes.h"

// Where the library's messages go; the default sends them to the system log at LOG_ALERT.
typedef void (*DiscwardenClientLogFunction)(const char* i_formatP, va_list i_args);
void SetDiscwardenClientLog(DiscwardenClientLogFunction i_logP);
// Whether finding the daemon's port says why it failed ("unable to get PID for Discwarden", ...).
// Off by default, as the preference pane wants it; the menu plug-in, the file-system utilities
// and the mount tool turn it on for their process.
void SetDiscwardenClientLookupMessages(bool i_on);

// Seconds.
constexpr CFTimeInterval k_discwardenSendTimeout = 600;
constexpr CFTimeInterval k_discwardenReplyTimeout = 600;

// ---- Process and port

// The first process in the kernel's table whose command name contains "Discwarden".
[[nodiscard]] bool GetDiscwardenPID(pid_t* o_pidP);
[[nodiscard]] bool GetDiscwardenMessagePortName(CFStringRef* o_nameRefP);
[[nodiscard]] bool GetDiscwardenMessagePortRef(CFMessagePortRef* o_portRefP);
// The reply (or null) is the caller's. i_dataRef may be null; o_replyRefP may be null.
[[nodiscard]] bool SendCommandToDiscwarden(SInt32 i_messageId, CFDataRef i_dataRef, CFDataRef* o_replyRefP);
// Whether the daemon refused this thread's last command because its sender is neither root nor
// in group "admin".
[[nodiscard]] bool DiscwardenRefusedLastCommand();

// ---- Requests

[[nodiscard]] bool SendDataArgCommandToDiscwarden(SInt32 i_messageId, const void* i_bytesP, size_t i_length,
                                                  CFDataRef* o_replyRefP);
[[nodiscard]] bool IssueChangerGUIDCommand(SInt32 i_messageId, CFDictionaryRef i_changerDictRef);
[[nodiscard]] bool GetChangerGUIDList(UInt32 i_maxCount, UInt64* o_guidArr, UInt32* o_countP);
// The changer dictionary ("Changer GUID", "Mount State", ...) of a gtcd reply.
[[nodiscard]] bool GetChangerDataAsDict(const UInt8* i_bytesP, size_t i_length, CFMutableDictionaryRef* o_dictRefP);
[[nodiscard]] bool GetInfoForChangerGUID(UInt64 i_changerGUID, CFMutableDictionaryRef* o_dictRefP);
// Every changer the daemon lists, in its order; all or nothing.
[[nodiscard]] bool GetChangerList(CFArrayRef* o_changerArrRefP);
[[nodiscard]] bool GetEmptyStorageElems(CFDictionaryRef i_changerDictRef, UInt16* o_emptyCountP);
[[nodiscard]] bool IssueBulkLoadDiscs(CFDictionaryRef i_changerDictRef);
[[nodiscard]] bool IssueLoadOneDisc(CFDictionaryRef i_changerDictRef);
[[nodiscard]] bool IssueMountChanger(CFDictionaryRef i_changerDictRef);
// *o_isDoneP: 1 no load running, 0 a load runs. Gives up after k_loadDoneQueryAttempts failures in a row.
[[nodiscard]] bool CheckForDiscLoadComplete(UInt32* o_isDoneP);
[[nodiscard]] bool WaitForDiscLoadCompletion();
[[nodiscard]] bool IssueRenameChanger(CFDictionaryRef i_changerDictRef, CFStringRef i_newNameRef);
[[nodiscard]] bool IssueSetChangerOpts(CFDictionaryRef i_changerDictRef, bool i_dontAutoMountFileSystem,
                                       bool i_doPassiveMediaProbes);
// Disc dictionaries carry "Storage Element" counted from 1 (and "Device Number" for formats).
[[nodiscard]] bool IssueUnloadDisc(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef);
[[nodiscard]] bool IssueMountDiscOnDesktop(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef);
// Succeeds when the format ended with a status; *o_formatSucceededP tells whether it worked.
[[nodiscard]] bool IssueFormatDisc(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef,
                                   CFStringRef i_volumeNameRef, bool i_appendDiscNum, bool* o_formatSucceededP);
[[nodiscard]] bool WaitForFormattingCompletion(CFDataRef i_requestRef, bool* o_formatSucceededP);
[[nodiscard]] bool IssueIdentifyDisc(CFDictionaryRef i_changerDictRef, CFArrayRef i_discDictArrRef);
[[nodiscard]] bool IssueDiscMaintenance(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef);
[[nodiscard]] bool WaitForDiscMaintenanceCompletion(CFDataRef i_requestRef);

// ---- Dictionary helpers

[[nodiscard]] bool SaveDataIntoDict(CFTypeRef i_valueRef, CFMutableDictionaryRef io_dictRef, const char* i_keyP);
[[nodiscard]] bool SaveStringIntoDict(const char* i_stringP, CFMutableDictionaryRef io_dictRef, const char* i_keyP);
[[nodiscard]] bool SaveIntIntoDict(const void* i_numberP, CFNumberType i_numberType, CFMutableDictionaryRef io_dictRef,
                                   const char* i_keyP);
[[nodiscard]] bool SaveBoolIntoDict(bool i_flag, CFMutableDictionaryRef io_dictRef, const char* i_keyP);

// The waits' pauses (seconds, on the platform clock) and give-up counts.
constexpr unsigned k_loadDonePollInterval = 1;
constexpr unsigned k_loadDoneQueryAttempts = 11;
constexpr unsigned k_formatDonePollInterval = 3;
constexpr unsigned k_formatDoneQueryFailures = 16;
constexpr unsigned k_maintenanceDonePollInterval = 3;

// ---- What a command did, as the driver and the kernel show it (the daemon replies to few)

// Whether the changer's storage element (from 0) holds a disc, as the changer's driver reports it.
[[nodiscard]] bool GetStorageElemHoldsDisc(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_holdsDiscP);
// Whether a partition of the disc of that storage element is mounted anywhere (a disc in use).
[[nodiscard]] bool GetDiscIsMounted(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_isMountedP);
// Parses a device file name (volume name, 0x01, 24 hexadecimal digits) into its disc.
[[nodiscard]] bool GetDiscFromDeviceFileName(const char* i_nameP, UInt64* o_changerGUIDP, UInt16* o_storageElemP,
                                             UInt16* o_deviceP);
