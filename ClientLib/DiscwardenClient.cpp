/*
 * Lets a client find the disc-changer daemon by scanning the process table for its name, then send
 * it numbered commands over a CFMessagePort named from its pid. A kept remote port and the last
 * daemon pid are shared, so most commands skip the process-table walk; a port found invalid sends
 * the command through a fresh look-up, once. Request helpers pack changer GUIDs, storage elements
 * and names into byte records, parse the daemon's changer-data reply into a dictionary, and poll
 * the daemon until loads, formats or maintenance finish. Other helpers read the IOKit registry and
 * the mount table to check what a command did to a slot or disc. Failures are logged through a
 * replaceable log function.
 */
#include "DiscwardenClient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/BSD.h"
#include "platform/CFRef.h"
#include "platform/ChangerDriverNames.h"
#include "platform/IOKit.h"
#include "platform/Syslog.h"
#include "platform/SysRoot.h"

// ================================================================ logging

__attribute__((format(printf, 1, 0))) static void LogToSystemLog(const char* i_formatP, va_list i_args) { bsd::vsyslog(LOG_ALERT, i_formatP, i_args); }

// The function every message goes through; it starts as the system log at alert level and can be
// swapped from any thread.
static std::atomic<DiscwardenClientLogFunction> g_clientLogP{LogToSystemLog};

void SetDiscwardenClientLog(DiscwardenClientLogFunction i_logP) {
  // Passing null puts back the system-log default, so the pointer called in LogClientMessage is
  // never null.
  g_clientLogP = i_logP != nullptr ? i_logP : LogToSystemLog;
}

// Gates only the "daemon not found" messages; every other failure is always logged.
static std::atomic<bool> g_lookupMessages{false};

void SetDiscwardenClientLookupMessages(bool i_on) { g_lookupMessages = i_on; }

__attribute__((format(printf, 1, 2))) static void LogClientMessage(const char* i_formatP, ...) {
  va_list args;
  va_start(args, i_formatP);
  // The pointer is loaded once per message, so a concurrent SetDiscwardenClientLog cannot change
  // the function partway through a call.
  g_clientLogP.load()(i_formatP, args);
  va_end(args);
}

// ================================================================ process and port

bool GetDiscwardenPID(pid_t* o_pidP) {
  *o_pidP = 0;
  // Asks the kernel for all processes; the trailing 0 is the unused argument of KERN_PROC_ALL.
  int mib[] = {bsd::CTL_KERN, bsd::KERN_PROC, bsd::KERN_PROC_ALL, 0};
  std::vector<bsd::kinfo_proc> table;
  int err = 0;
  // Measure, allocate, fetch. A fetch that fails with ENOMEM means more processes appeared between
  // the two calls, so the loop measures again; any other errno ends the walk.
  for (;;) {
    size_t size = 0;
    if (bsd::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) {
      err = errno;
      break;
    }
    // The measured byte size becomes a count of whole entries, and the byte size passed on is
    // recomputed from that count.
    table.resize(size / sizeof(bsd::kinfo_proc));
    size = table.size() * sizeof(bsd::kinfo_proc);
    if (bsd::sysctl(mib, 4, table.data(), &size, nullptr, 0) == 0) {
      // The kernel reports how many bytes it filled, which can be fewer than were measured; the
      // table shrinks to match.
      table.resize(size / sizeof(bsd::kinfo_proc));
      break;
    }
    // The table grew since it was measured: measure again.
    if (errno != ENOMEM) {
      err = errno;
      break;
    }
  }
  if (err != 0) {
    LogClientMessage("%s: unable to get BSD process list (err = %ld).\n", __func__, static_cast<long>(err));
    return false;
  }
  for (const bsd::kinfo_proc& entry : table) {
    // The first entry whose short command name contains the daemon name as a substring is taken.
    // There is no check that only one process matches.
    if (strstr(entry.kp_proc.p_comm, k_discwardenProcessName) != nullptr) {
      *o_pidP = entry.kp_proc.p_pid;
      return true;
    }
  }
  // No match is not logged here. The pid stays 0 and callers decide whether to report it.
  return false;
}

// The port name of the daemon with that pid.
static CFStringRef CreatePortName(pid_t i_pid) {
  char nameBuffer[100];
  // Names longer than 99 characters are cut off by snprintf, and the result is always
  // NUL-terminated.
  snprintf(nameBuffer, sizeof nameBuffer, k_discwardenPortNameFormat, static_cast<int>(i_pid));
  return CFStringCreateWithCString(kCFAllocatorDefault, nameBuffer, kCFStringEncodingUTF8);
}

// On success the caller owns the created string and must release it.
bool GetDiscwardenMessagePortName(CFStringRef* o_nameRefP) {
  *o_nameRefP = nullptr;
  pid_t pid = 0;
  if (!GetDiscwardenPID(&pid)) {
    if (g_lookupMessages) LogClientMessage("%s: unable to get PID for Discwarden.\n", __func__);
    return false;
  }
  *o_nameRefP = CreatePortName(pid);
  if (*o_nameRefP == nullptr) {
    LogClientMessage("%s: unable to create a CFString with the message port name.\n", __func__);
    return false;
  }
  return true;
}

// The daemon found by the last look-up. Walking the process table costs far more than a
// command, so the next command first tries this daemon's port; a port nobody listens on any
// more (the daemon ended or was restarted) sends it back to the walk.
static std::atomic<pid_t> g_lastDaemonPID{0};

bool GetDiscwardenMessagePortRef(CFMessagePortRef* o_portRefP) {
  *o_portRefP = nullptr;
  // Fast path: rebuild the port name from the remembered pid and use it if something still listens
  // there, with no process-table walk.
  if (pid_t lastPID = g_lastDaemonPID; lastPID != 0) {
    CFRef<CFStringRef> name(CreatePortName(lastPID));
    CFRef<CFMessagePortRef> port(name ? CFMessagePortCreateRemote(kCFAllocatorDefault, name.get()) : nullptr);
    // An invalid or missing port is released by its CFRef on scope exit, and the code falls
    // through to a full look-up.
    if (port && CFMessagePortIsValid(port.get())) {
      *o_portRefP = port.release();
      return true;
    }
  }
  pid_t pid = 0;
  if (!GetDiscwardenPID(&pid)) {
    // The port-name step of the look-up, as the clients that ask for these messages know it.
    if (g_lookupMessages) {
      LogClientMessage("%s: unable to get PID for Discwarden.\n", "GetDiscwardenMessagePortName");
      LogClientMessage("%s: unable to get name for Discwarden CFMessagePort.\n", __func__);
    }
    return false;
  }
  CFRef<CFStringRef> name(CreatePortName(pid));
  if (!name) {
    LogClientMessage("%s: unable to create a CFString with the message port name.\n", "GetDiscwardenMessagePortName");
    return false;
  }
  CFRef<CFMessagePortRef> port(CFMessagePortCreateRemote(kCFAllocatorDefault, name.get()));
  if (!port) {
    LogClientMessage("%s: unable to CFMessagePortCreateRemote.\n", __func__);
    return false;
  }
  if (!CFMessagePortIsValid(port.get())) {
    LogClientMessage("%s: CFMessagePort is invalid!\n", __func__);
    return false;
  }
  // The pid is remembered only after its port proved valid, so the fast path never starts from a
  // pid that failed.
  g_lastDaemonPID = pid;
  *o_portRefP = port.release();
  return true;
}

// Per thread, so DiscwardenRefusedLastCommand describes the calling thread's own last command even
// while other threads send.
static thread_local bool t_lastCommandRefused = false;

bool DiscwardenRefusedLastCommand() { return t_lastCommandRefused; }

// Whether the reply is the daemon's refusal of a command the sender may not send.
static bool IsNotPermittedReply(SInt32 i_messageId, CFDataRef i_replyRef) {
  // A refusal is a reply of exactly four bytes. Only the six commands listed below can be refused,
  // so the same four-byte value from any other command is passed through as its normal result.
  if (i_replyRef == nullptr || CFDataGetLength(i_replyRef) != sizeof(UInt32)) return false;
  switch (i_messageId) {
    case k_formatDiscCmd:
    case k_formatDiscWithNameCmd:
    case k_discMaintenanceCmd:
    case k_renameChangerCmd:
    case k_setChangerOptsCmd:
    case k_fsUtilMountCmd: break;
    default: return false;
  }
  UInt32 value = 0;
  // Copied out rather than cast, since the reply's bytes need not be aligned for a UInt32.
  memcpy(&value, CFDataGetBytePtr(i_replyRef), sizeof value);
  return value == k_commandNotPermittedReply;
}

// The port of the last command, kept for the next: a new remote port knocks at the daemon's
// port (a connection the daemon must take and drop) and looks the ports folder over, which
// costs more than the command. Kept per system root, since tests move between roots.
struct KeptPort {
  // Guards both fields; CopyKeptPort and KeepPort hold it for their whole body.
  std::mutex mutex;
  // The owned reference to the last port that accepted a command.
  CFRef<CFMessagePortRef> port;
  // The system-root prefix in force when the port was kept. A port kept under another root is
  // never handed out.
  std::string root;
};

static KeptPort& Kept() {
  static KeptPort* kept = new KeptPort;  // never destroyed: a command may run during exit
  return *kept;
}

static CFRef<CFMessagePortRef> CopyKeptPort() {
  KeptPort& kept = Kept();
  std::lock_guard lock(kept.mutex);
  // Nothing is returned when no port is kept, when the root changed since it was kept, or when the
  // port has gone invalid. Otherwise the caller gets its own retained reference, so the kept one
  // can be replaced meanwhile.
  if (!kept.port || kept.root != platform::SysRootHostPrefix() || !CFMessagePortIsValid(kept.port.get())) return {};
  return CFRef<CFMessagePortRef>::Retain(kept.port.get());
}

static void KeepPort(CFMessagePortRef i_portRef) {
  KeptPort& kept = Kept();
  std::lock_guard lock(kept.mutex);
  // Keeping the same port again changes nothing, and its recorded root is left as it was.
  if (kept.port.get() == i_portRef) return;
  // Null clears the kept port, so the next CopyKeptPort returns nothing until a send succeeds
  // again.
  kept.port = i_portRef != nullptr ? CFRef<CFMessagePortRef>::Retain(i_portRef) : CFRef<CFMessagePortRef>();
  kept.root = platform::SysRootHostPrefix();
}

bool SendCommandToDiscwarden(SInt32 i_messageId, CFDataRef i_dataRef, CFDataRef* o_replyRefP) {
  if (o_replyRefP != nullptr) *o_replyRefP = nullptr;
  t_lastCommandRefused = false;
  // Both send attempts share one request, timeouts and run-loop mode, and differ only in the port.
  auto send = [&](CFMessagePortRef i_portRef, CFDataRef* o_sentReplyRefP) {
    return CFMessagePortSendRequest(i_portRef, i_messageId, i_dataRef, k_discwardenSendTimeout,
                                    k_discwardenReplyTimeout, kCFRunLoopDefaultMode, o_sentReplyRefP);
  };
  CFDataRef replyRef = nullptr;
  // Starting at "invalid" makes the no-kept-port case take the same look-up branch as a kept port
  // that went stale.
  SInt32 status = kCFMessagePortIsInvalid;
  CFRef<CFMessagePortRef> port = CopyKeptPort();
  // The reply pointer is only written on success, so a failed first send leaves it null for the
  // second.
  if (port) status = send(port.get(), &replyRef);
  // An invalid port took nothing (its daemon ended or was started again): the command goes to
  // the daemon found afresh, once.
  if (status == kCFMessagePortIsInvalid) {
    // The stale port is dropped before the look-up, so a look-up that fails leaves nothing kept.
    KeepPort(nullptr);
    CFMessagePortRef portRef = nullptr;
    if (!GetDiscwardenMessagePortRef(&portRef)) {
      if (g_lookupMessages) LogClientMessage("%s: unable to get Discwarden message port reference.\n", __func__);
      return false;
    }
    // The CFRef takes over the reference that GetDiscwardenMessagePortRef created.
    port.reset(portRef);
    status = send(port.get(), &replyRef);
  }
  // Only an invalid port is retried. A timeout or other send error returns here and leaves
  // whatever port was kept untouched.
  if (status != kCFMessagePortSuccess) {
    LogClientMessage("%s: unable to CFMessagePortSendRequest (err = %ld).\n", __func__, static_cast<long>(status));
    return false;
  }
  // The port that carried this command is kept for the next one, whether it came from the cache or
  // the look-up.
  KeepPort(port.get());
  CFRef<CFDataRef> reply(replyRef);
  // A refusal returns false without logging. Callers tell it apart from a lost send through
  // DiscwardenRefusedLastCommand, and the refusal reply is released here rather than handed out.
  if (IsNotPermittedReply(i_messageId, reply.get())) {
    t_lastCommandRefused = true;
    return false;
  }
  // On success the caller owns the reply. It stays null when the daemon sent no data.
  if (o_replyRefP != nullptr) *o_replyRefP = reply.release();
  return true;
}

// ================================================================ requests

bool SendDataArgCommandToDiscwarden(SInt32 i_messageId, const void* i_bytesP, size_t i_length, CFDataRef* o_replyRefP) {
  if (o_replyRefP != nullptr) *o_replyRefP = nullptr;
  // CFDataCreate copies the bytes, so the caller's buffer may be reused as soon as this returns.
  CFRef<CFDataRef> data(
      CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(i_bytesP), static_cast<CFIndex>(i_length)));
  if (!data) {
    LogClientMessage("%s: unable to create CFDataRef containing the data argument.\n", __func__);
    return false;
  }
  if (!SendCommandToDiscwarden(i_messageId, data.get(), o_replyRefP)) {
    LogClientMessage("%s unable to send command to Discwarden.\n", __func__);
    return false;
  }
  return true;
}

// The changer's GUID, logged under the caller's name when it is missing or not a UInt64.
[[nodiscard]] static bool GetChangerGUID(const char* i_functionP, CFDictionaryRef i_changerDictRef, UInt64* o_guidP) {
  *o_guidP = 0;
  // This is the key GetChangerDataAsDict writes, so dictionaries from GetChangerList can be passed
  // straight back to the command helpers.
  CFTypeRef valueRef = i_changerDictRef != nullptr ? CFDictionaryGetValue(i_changerDictRef, CFSTR("Changer GUID")) : nullptr;
  if (valueRef == nullptr || CFGetTypeID(valueRef) != CFNumberGetTypeID()) {
    LogClientMessage("%s: unable to get the changer's GUID.\n", i_functionP);
    return false;
  }
  SInt64 guid = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(valueRef), kCFNumberSInt64Type, &guid)) {
    LogClientMessage("%s: unable to get the GUID as a UInt64.\n", i_functionP);
    return false;
  }
  *o_guidP = static_cast<UInt64>(guid);
  return true;
}

// The request body is the 8-byte GUID in host byte order; any reply is discarded.
bool IssueChangerGUIDCommand(SInt32 i_messageId, CFDictionaryRef i_changerDictRef) {
  if (i_changerDictRef == nullptr) return false;
  UInt64 guid = 0;
  if (!GetChangerGUID(__func__, i_changerDictRef, &guid)) return false;
  CFDataRef replyRef = nullptr;
  if (!SendDataArgCommandToDiscwarden(i_messageId, &guid, sizeof guid, &replyRef)) {
    LogClientMessage("%s: unable to send command to Discwarden.\n", __func__);
    return false;
  }
  if (replyRef != nullptr) CFRelease(replyRef);
  return true;
}

bool GetChangerGUIDList(UInt32 i_maxCount, UInt64* o_guidArr, UInt32* o_countP) {
  *o_countP = 0;
  CFDataRef replyRef = nullptr;
  // A missing reply counts as failure. An empty reply gets through and yields a count of 0.
  if (!SendCommandToDiscwarden(k_getGUIDListCmd, nullptr, &replyRef) || replyRef == nullptr) {
    LogClientMessage("%s: unable to SendCommandToDiscwarden.\n", __func__);
    return false;
  }
  CFRef<CFDataRef> reply(replyRef);
  size_t length = static_cast<size_t>(CFDataGetLength(reply.get()));
  // The reply is a packed array of UInt64 GUIDs, so its length must divide evenly by 8.
  if (length % sizeof(UInt64) != 0) {
    LogClientMessage("%s: GUID list retrieved from Discwarden is not a multiple of sizeof(GUID).\n", __func__);
    return false;
  }
  // Extra GUIDs are dropped silently. For example, a 40-byte reply holds 5 GUIDs; with i_maxCount
  // 3, the first 3 are copied and the count is 3.
  UInt32 count = static_cast<UInt32>(std::min<size_t>(length / sizeof(UInt64), i_maxCount));
  if (count != 0) memcpy(o_guidArr, CFDataGetBytePtr(reply.get()), count * sizeof(UInt64));
  *o_countP = count;
  return true;
}

// ================================================================ dictionary helpers

bool SaveDataIntoDict(CFTypeRef i_valueRef, CFMutableDictionaryRef io_dictRef, const char* i_keyP) {
  // The key is built from the C string; a string that is not valid UTF-8 fails here.
  CFRef<CFStringRef> key(CFStringCreateWithCString(kCFAllocatorDefault, i_keyP, kCFStringEncodingUTF8));
  if (!key) {
    LogClientMessage("%s: unable to create a CFStringRef from the key string.\n", __func__);
    return false;
  }
  // An existing value under the same key is replaced.
  CFDictionarySetValue(io_dictRef, key.get(), i_valueRef);
  return true;
}

bool SaveStringIntoDict(const char* i_stringP, CFMutableDictionaryRef io_dictRef, const char* i_keyP) {
  CFRef<CFStringRef> value(CFStringCreateWithCString(kCFAllocatorDefault, i_stringP, kCFStringEncodingUTF8));
  if (!value) {
    LogClientMessage("%s: unable to create a CFStringRef from the value string.\n", __func__);
    return false;
  }
  if (!SaveDataIntoDict(value.get(), io_dictRef, i_keyP)) {
    LogClientMessage("%s: unable to add the string reference to the dictionary.\n", __func__);
    return false;
  }
  return true;
}

bool SaveIntIntoDict(const void* i_numberP, CFNumberType i_numberType, CFMutableDictionaryRef io_dictRef,
                     const char* i_keyP) {
  // The number is read from i_numberP according to i_numberType, so the pointer must point at a
  // value of exactly that type.
  CFRef<CFNumberRef> value(CFNumberCreate(kCFAllocatorDefault, i_numberType, i_numberP));
  if (!value) {
    LogClientMessage("%s: unable to create a CFNumberRef from the value number.\n", __func__);
    return false;
  }
  if (!SaveDataIntoDict(value.get(), io_dictRef, i_keyP)) {
    LogClientMessage("%s: unable to add the number reference to the dictionary.\n", __func__);
    return false;
  }
  return true;
}

bool SaveBoolIntoDict(bool i_flag, CFMutableDictionaryRef io_dictRef, const char* i_keyP) {
  // The shared boolean constants are stored, so no object is created or released.
  if (!SaveDataIntoDict(i_flag ? kCFBooleanTrue : kCFBooleanFalse, io_dictRef, i_keyP)) {
    LogClientMessage("%s: unable to add the boolean to the dictionary.\n", __func__);
    return false;
  }
  return true;
}

// ================================================================ changer data

// The string at the offset, which must start inside the reply and end there with its NUL.
[[nodiscard]] static bool ReadReplyString(const UInt8* i_bytesP, size_t i_length, UInt32 i_offset, const char** o_textP) {
  *o_textP = nullptr;
  // The string must start past the fixed header and inside the reply. For example, with a 200-byte
  // reply, an offset of 200 or more is rejected at once.
  if (i_offset < sizeof(ChangerClientChangerData) || i_offset >= i_length) return false;
  // A NUL must occur before the reply ends, so the returned pointer never leads a reader past the
  // reply's bytes.
  if (memchr(i_bytesP + i_offset, 0, i_length - i_offset) == nullptr) return false;
  *o_textP = reinterpret_cast<const char*>(i_bytesP + i_offset);
  return true;
}

// The reply is a ChangerClientChangerData header followed by NUL-terminated strings that the
// header locates by byte offset from the start of the reply.
bool GetChangerDataAsDict(const UInt8* i_bytesP, size_t i_length, CFMutableDictionaryRef* o_dictRefP) {
  *o_dictRefP = nullptr;
  if (i_bytesP == nullptr || i_length < sizeof(ChangerClientChangerData)) return false;
  ChangerClientChangerData head{};
  // The header is copied out because the reply's bytes need not be aligned for the struct.
  memcpy(&head, i_bytesP, sizeof head);
  CFRef<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 14, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!dict) {
    LogClientMessage("%s: unable to allocate changer dictionary.\n", __func__);
    return false;
  }
  // Stored as SInt64 so GetChangerGUID can read it back bit for bit.
  SInt64 guid = static_cast<SInt64>(head.m_changerGUID);
  if (!SaveIntIntoDict(&guid, kCFNumberSInt64Type, dict.get(), "Changer GUID")) {
    LogClientMessage("%s: unable to save the changer GUID into the changer dictionary.\n", __func__);
    return false;
  }
  struct Number {
    UInt32 m_value;
    const char* m_keyP;
    const char* m_failTextP;
  } numbers[] = {
      {head.m_mountState, "Mount State", "the changer mounted state"},
      {head.m_numDataTransferElems, "Number Of Data Transfer Elements", "the number of data transfer elements"},
      {head.m_numStorageElems, "Number Of Storage Elements", "the number of storage elements"},
      {head.m_numEmptyStorageElems, "Number Of Empty Storage Elements", "the number of empty storage elements"},
  };
  for (const Number& number : numbers) {
    // Each UInt32 count is stored as an SInt32. A value above INT32_MAX would read back negative.
    SInt32 value = static_cast<SInt32>(number.m_value);
    if (!SaveIntIntoDict(&value, kCFNumberSInt32Type, dict.get(), number.m_keyP)) {
      LogClientMessage("%s: unable to save %s into the changer dictionary.\n", __func__, number.m_failTextP);
      return false;
    }
  }
  struct String {
    UInt32 m_offset;
    const char* m_keyP;
    const char* m_failTextP;
  } strings[] = {
      {head.m_deviceIdOffset, "Device Id", "the device id string"},
      {head.m_changerTypeOffset, "Changer Type", "the changer type string"},
      {head.m_changerNameOffset, "Changer Name", "the changer name string"},
      {head.m_changerMountPathOffset, "Changer Mount Path", "the changer mount path string"},
      {head.m_changerDirPathOffset, "Changer Directory Path", "the changer directory path string"},
      {head.m_changerMediaDirPathOffset, "Changer Media Directory Path", "the changer media directory path string"},
      {head.m_changerDevicesDirPathOffset, "Changer Devices Directory Path",
       "the changer devices directory path string"},
  };
  for (const String& string : strings) {
    const char* textP = nullptr;
    // One bad offset, or a string missing its NUL, fails the whole dictionary; no partial
    // dictionary is returned.
    if (!ReadReplyString(i_bytesP, i_length, string.m_offset, &textP) ||
        !SaveStringIntoDict(textP, dict.get(), string.m_keyP)) {
      LogClientMessage("%s: unable to save %s into the changer dictionary.\n", __func__, string.m_failTextP);
      return false;
    }
  }
  if (!SaveBoolIntoDict(head.m_dontAutoMountFileSystem != 0, dict.get(), "Dont Auto Mount File System")) {
    LogClientMessage("%s: unable to save the don't automount file system boolean into the changer dictionary.\n",
                     __func__);
    return false;
  }
  if (!SaveBoolIntoDict(head.m_doPassiveMediaProbes != 0, dict.get(), "Do Passive Media Probes")) {
    LogClientMessage("%s: unable to save the do passive mounts boolean into the changer dictionary.\n", __func__);
    return false;
  }
  *o_dictRefP = dict.release();
  return true;
}

bool GetInfoForChangerGUID(UInt64 i_changerGUID, CFMutableDictionaryRef* o_dictRefP) {
  *o_dictRefP = nullptr;
  CFDataRef replyRef = nullptr;
  // The request body is the changer's 8-byte GUID.
  if (!SendDataArgCommandToDiscwarden(k_getChangerDataCmd, &i_changerGUID, sizeof i_changerGUID, &replyRef)) {
    LogClientMessage("%s: unable to send get changer info command to Discwarden.\n", __func__);
    return false;
  }
  CFRef<CFDataRef> reply(replyRef);
  // A missing or empty reply is treated as failure before any parsing.
  if (!reply || CFDataGetLength(reply.get()) == 0) {
    LogClientMessage("%s: unable to get CFData byte pointer for changer data.\n", __func__);
    return false;
  }
  if (!GetChangerDataAsDict(CFDataGetBytePtr(reply.get()), static_cast<size_t>(CFDataGetLength(reply.get())),
                            o_dictRefP)) {
    LogClientMessage("%s: unable to get changer data as dictionary.\n", __func__);
    return false;
  }
  return true;
}

bool GetChangerList(CFArrayRef* o_changerArrRefP) {
  *o_changerArrRefP = nullptr;
  // Fixed stack space. GUIDs beyond k_maxChangerGUIDCount are dropped by GetChangerGUIDList.
  UInt64 guidList[k_maxChangerGUIDCount];
  UInt32 guidCount = 0;
  if (!GetChangerGUIDList(k_maxChangerGUIDCount, guidList, &guidCount)) {
    LogClientMessage("%s: unable to GetChangerGUIDList.\n", __func__);
    return false;
  }
  CFRef<CFMutableArrayRef> changers(CFArrayCreateMutable(kCFAllocatorDefault, guidCount, &kCFTypeArrayCallBacks));
  if (!changers) {
    LogClientMessage("%s: unable to create the changer array.\n", __func__);
    return false;
  }
  for (UInt32 i = 0; i < guidCount; ++i) {
    CFMutableDictionaryRef dictRef = nullptr;
    // One changer that cannot be read fails the whole list. The array built so far is released by
    // its CFRef.
    if (!GetInfoForChangerGUID(guidList[i], &dictRef)) {
      LogClientMessage("%s: unable to get changer information for changer GUID %016llX.\n", __func__,
                       static_cast<unsigned long long>(guidList[i]));
      return false;
    }
    // The array retains the dictionary, and this CFRef drops the reference GetInfoForChangerGUID
    // handed over.
    CFRef<CFMutableDictionaryRef> dict(dictRef);
    CFArrayAppendValue(changers.get(), dict.get());
  }
  *o_changerArrRefP = changers.release();
  return true;
}

// The count comes from a fresh query to the daemon, not from the possibly stale dictionary passed
// in; that dictionary only supplies the GUID.
bool GetEmptyStorageElems(CFDictionaryRef i_changerDictRef, UInt16* o_emptyCountP) {
  *o_emptyCountP = 0;
  UInt64 guid = 0;
  if (!GetChangerGUID(__func__, i_changerDictRef, &guid)) return false;
  CFMutableDictionaryRef dictRef = nullptr;
  if (!GetInfoForChangerGUID(guid, &dictRef)) {
    LogClientMessage("%s: can't get info for changer %016llX.\n", __func__, static_cast<unsigned long long>(guid));
    return false;
  }
  CFRef<CFMutableDictionaryRef> dict(dictRef);
  CFTypeRef valueRef = CFDictionaryGetValue(dict.get(), CFSTR("Number Of Empty Storage Elements"));
  if (valueRef == nullptr || CFGetTypeID(valueRef) != CFNumberGetTypeID()) {
    LogClientMessage("%s: changer dictionary does not contain a count of empty storage elements.\n", __func__);
    return false;
  }
  SInt16 count = 0;
  // CFNumberGetValue fails when the value does not fit an SInt16 exactly, and negative counts are
  // rejected too. So only 0 to 32767 empty elements are reported.
  if (!CFNumberGetValue(static_cast<CFNumberRef>(valueRef), kCFNumberSInt16Type, &count) || count < 0) {
    LogClientMessage("%s: error converting empty storage elems to UInt16.\n", __func__);
    return false;
  }
  *o_emptyCountP = static_cast<UInt16>(count);
  return true;
}

bool IssueBulkLoadDiscs(CFDictionaryRef i_changerDictRef) {
  // Each of these three wrappers sends only the changer's GUID and adds its own log line on
  // failure.
  if (IssueChangerGUIDCommand(k_bulkLoadDiscsAsyncCmd, i_changerDictRef)) return true;
  LogClientMessage("%s: unable to issue bulk load discs command to Discwarden.\n", __func__);
  return false;
}

bool IssueLoadOneDisc(CFDictionaryRef i_changerDictRef) {
  if (IssueChangerGUIDCommand(k_loadOneDiscAsyncCmd, i_changerDictRef)) return true;
  LogClientMessage("%s: unable to issue load one disc command to Discwarden.\n", __func__);
  return false;
}

bool IssueMountChanger(CFDictionaryRef i_changerDictRef) {
  if (IssueChangerGUIDCommand(k_mountChangerCmd, i_changerDictRef)) return true;
  LogClientMessage("%s: unable to issue mount changer command to Discwarden.\n", __func__);
  return false;
}

// A UInt32 reply; a missing or short one counts as a failed send.
[[nodiscard]] static bool SendForUInt32(SInt32 i_messageId, CFDataRef i_requestRef, UInt32* o_valueP) {
  CFDataRef replyRef = nullptr;
  if (!SendCommandToDiscwarden(i_messageId, i_requestRef, &replyRef)) return false;
  CFRef<CFDataRef> reply(replyRef);
  // Anything but exactly four bytes is treated like a failed send.
  if (!reply || CFDataGetLength(reply.get()) != sizeof(UInt32)) return false;
  memcpy(o_valueP, CFDataGetBytePtr(reply.get()), sizeof(UInt32));
  return true;
}

bool CheckForDiscLoadComplete(UInt32* o_isDoneP) {
  *o_isDoneP = 1;
  // Up to k_loadDoneQueryAttempts queries, with a pause between them but none after the last. A
  // failure here means the daemon could not be asked, not that loading failed.
  for (unsigned failures = 0;;) {
    UInt32 isDone = 0;
    if (SendForUInt32(k_loadDiscsAsyncDoneCmd, nullptr, &isDone)) {
      *o_isDoneP = isDone;
      return true;
    }
    LogClientMessage("%s: unable to ask discwarden if it is done loading discs.\n", __func__);
    if (++failures >= k_loadDoneQueryAttempts) return false;
    bsd::sleep(k_loadDonePollInterval);
  }
}

// Waits with no time limit while the daemon keeps answering "not done". It returns false only once
// a check has used up all its attempts.
bool WaitForDiscLoadCompletion() {
  for (;;) {
    UInt32 isDone = 0;
    if (!CheckForDiscLoadComplete(&isDone)) {
      LogClientMessage("%s: unable to check for disc load complete.\n", __func__);
      return false;
    }
    if (isDone != 0) return true;
    bsd::sleep(k_loadDonePollInterval);
  }
}

// A buffer of i_headSize bytes followed by the name in UTF-8 and its NUL.
[[nodiscard]] static bool AppendNameToCommand(const char* i_functionP, CFStringRef i_nameRef, size_t i_headSize,
                                              std::vector<UInt8>* io_bufferP) {
  // The buffer has room for the worst-case UTF-8 size plus a NUL. A null name reserves only the
  // NUL and then fails below.
  CFIndex maxSize = CFStringGetMaximumSizeForEncoding(i_nameRef != nullptr ? CFStringGetLength(i_nameRef) : 0,
                                                      kCFStringEncodingUTF8) + 1;
  // The whole buffer is zero-filled. The caller must copy its header in after this call, since the
  // header bytes are cleared here.
  io_bufferP->assign(i_headSize + static_cast<size_t>(maxSize), 0);
  if (i_nameRef == nullptr ||
      !CFStringGetCString(i_nameRef, reinterpret_cast<char*>(io_bufferP->data() + i_headSize), maxSize,
                          kCFStringEncodingUTF8)) {
    LogClientMessage("%s: unable to save the new changer name into the command data.\n", i_functionP);
    return false;
  }
  // Only the name and its NUL are sent.
  io_bufferP->resize(i_headSize + strlen(reinterpret_cast<const char*>(io_bufferP->data() + i_headSize)) + 1);
  return true;
}

bool IssueRenameChanger(CFDictionaryRef i_changerDictRef, CFStringRef i_newNameRef) {
  if (i_changerDictRef == nullptr) return false;
  ChangerClientRenameChangerData head{};
  if (!GetChangerGUID(__func__, i_changerDictRef, &head.m_changerGUID)) return false;
  // The name starts right after the fixed header, which is where AppendNameToCommand writes it.
  head.m_newChangerNameOffset = sizeof head;
  std::vector<UInt8> buffer;
  if (!AppendNameToCommand(__func__, i_newNameRef, sizeof head, &buffer)) return false;
  // The header goes in last because AppendNameToCommand zero-filled the buffer.
  memcpy(buffer.data(), &head, sizeof head);
  if (!SendDataArgCommandToDiscwarden(k_renameChangerCmd, buffer.data(), buffer.size(), nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  return true;
}

bool IssueSetChangerOpts(CFDictionaryRef i_changerDictRef, bool i_dontAutoMountFileSystem, bool i_doPassiveMediaProbes) {
  ChangerClientSetChangerOptsData opts{};
  if (!GetChangerGUID(__func__, i_changerDictRef, &opts.m_changerGUID)) return false;
  opts.m_dontAutoMountFileSystem = i_dontAutoMountFileSystem ? 1 : 0;
  opts.m_doPassiveMediaProbes = i_doPassiveMediaProbes ? 1 : 0;
  if (!SendDataArgCommandToDiscwarden(k_setChangerOptsCmd, &opts, sizeof opts, nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  return true;
}

// A number of the disc dictionary, logged under the caller's texts.
[[nodiscard]] static bool GetDiscNumber(const char* i_functionP, CFDictionaryRef i_discDictRef, CFStringRef i_keyRef,
                                        const char* i_missingTextP, const char* i_badTextP, SInt32* o_valueP) {
  *o_valueP = 0;
  // A missing dictionary is reported just like a missing key.
  CFTypeRef valueRef = i_discDictRef != nullptr ? CFDictionaryGetValue(i_discDictRef, i_keyRef) : nullptr;
  if (valueRef == nullptr || CFGetTypeID(valueRef) != CFNumberGetTypeID()) {
    LogClientMessage("%s: %s\n", i_functionP, i_missingTextP);
    return false;
  }
  // CFNumberGetValue fails when the number does not fit an SInt32 exactly, and that case gets the
  // second message.
  if (!CFNumberGetValue(static_cast<CFNumberRef>(valueRef), kCFNumberSInt32Type, o_valueP)) {
    LogClientMessage("%s: %s\n", i_functionP, i_badTextP);
    return false;
  }
  return true;
}

// The disc record: the changer's GUID and the disc's storage element counted from 0.
[[nodiscard]] static bool MakeDiscData(const char* i_functionP, CFDictionaryRef i_changerDictRef,
                                       CFDictionaryRef i_discDictRef, ChangerClientDiscData* o_discDataP) {
  *o_discDataP = {};
  if (!GetChangerGUID(i_functionP, i_changerDictRef, &o_discDataP->m_changerGUID)) return false;
  SInt32 storageElem = 0;
  if (!GetDiscNumber(i_functionP, i_discDictRef, CFSTR("Storage Element"),
                     "unable to get the media storage element number.", "unable to get the storage element as a UInt16.",
                     &storageElem))
    return false;
  // Dictionary storage elements count from 1. The accepted range 1 to 65536 maps to 0 to 0xFFFF;
  // for example, 1 becomes 0 and 65536 becomes 0xFFFF.
  if (storageElem < 1 || storageElem > 0x10000) {
    LogClientMessage("%s: unable to get the storage element as a UInt16.\n", i_functionP);
    return false;
  }
  o_discDataP->m_storageElem = static_cast<UInt32>(storageElem - 1);
  return true;
}

bool IssueUnloadDisc(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef) {
  ChangerClientUnloadDiscData unloadData{};
  // MakeDiscData fills the GUID and the 0-based storage element in place; the other disc commands
  // below build their record the same way.
  if (!MakeDiscData(__func__, i_changerDictRef, i_discDictRef, &unloadData)) return false;
  if (!SendDataArgCommandToDiscwarden(k_unloadDiscNumCmd, &unloadData, sizeof unloadData, nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  return true;
}

bool IssueMountDiscOnDesktop(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef) {
  ChangerClientMountDiscOnDesktopData mountData{};
  if (!MakeDiscData(__func__, i_changerDictRef, i_discDictRef, &mountData)) return false;
  if (!SendDataArgCommandToDiscwarden(k_mountDiscOnDesktopCmd, &mountData, sizeof mountData, nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  return true;
}

bool IssueFormatDisc(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef, CFStringRef i_volumeNameRef,
                     bool i_appendDiscNum, bool* o_formatSucceededP) {
  *o_formatSucceededP = false;
  ChangerClientDiscData discData{};
  if (!MakeDiscData(__func__, i_changerDictRef, i_discDictRef, &discData)) return false;
  SInt32 device = 0;
  if (!GetDiscNumber(__func__, i_discDictRef, CFSTR("Device Number"), "unable to get the device number.",
                     "unable to get the device as a UInt16.", &device))
    return false;
  ChangerClientFormatDiscWithNameData head{};
  head.m_changerGUID = discData.m_changerGUID;
  head.m_storageElem = discData.m_storageElem;
  // Only the low 16 bits of the device number are kept; for example, 0x10002 becomes 2.
  head.m_device = static_cast<UInt32>(device) & 0xFFFF;
  head.m_appendDiscNum = i_appendDiscNum ? 1 : 0;
  // The volume name follows the header directly, as in IssueRenameChanger.
  head.m_discNameOffset = sizeof head;
  std::vector<UInt8> buffer;
  if (!AppendNameToCommand(__func__, i_volumeNameRef, sizeof head, &buffer)) return false;
  memcpy(buffer.data(), &head, sizeof head);
  if (!SendDataArgCommandToDiscwarden(k_formatDiscWithNameCmd, buffer.data(), buffer.size(), nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  // The same bytes that started the format identify the job when its status is polled.
  CFRef<CFDataRef> request(CFDataCreate(kCFAllocatorDefault, buffer.data(), static_cast<CFIndex>(buffer.size())));
  if (!request || !WaitForFormattingCompletion(request.get(), o_formatSucceededP)) {
    LogClientMessage("%s: unable to wait for formatting completion.\n", __func__);
    return false;
  }
  return true;
}

// Counts consecutive failed queries only, since a good reply resets the count. Any status other
// than "running" ends the wait, and success is reported only for the "succeeded" status.
bool WaitForFormattingCompletion(CFDataRef i_requestRef, bool* o_formatSucceededP) {
  *o_formatSucceededP = false;
  for (unsigned failures = 0;;) {
    UInt32 status = 0;
    if (!SendForUInt32(k_formatDiscDoneCmd, i_requestRef, &status)) {
      LogClientMessage("%s: unable to ask discwarden if it is done formatting.\n", __func__);
      if (++failures >= k_formatDoneQueryFailures) {
        LogClientMessage("%s: too many contiguous failures trying to contact Discwarden.\n", __func__);
        return false;
      }
    } else {
      failures = 0;
      if (status != k_formatStatusRunning) {
        *o_formatSucceededP = status == k_formatStatusSucceeded;
        return true;
      }
    }
    bsd::sleep(k_formatDonePollInterval);
  }
}

bool IssueIdentifyDisc(CFDictionaryRef i_changerDictRef, CFArrayRef i_discDictArrRef) {
  // A null array is treated as no discs. The GUID is still required, and the command is then sent
  // with an empty body.
  CFIndex discCount = i_discDictArrRef != nullptr ? CFArrayGetCount(i_discDictArrRef) : 0;
  std::vector<ChangerClientIdentifyDiscData> records(static_cast<size_t>(discCount));
  UInt64 guid = 0;
  if (!GetChangerGUID(__func__, i_changerDictRef, &guid)) return false;
  for (CFIndex i = 0; i < discCount; ++i) {
    // Each element must be a dictionary, or the whole command is abandoned before anything is
    // sent.
    CFTypeRef discRef = CFArrayGetValueAtIndex(i_discDictArrRef, i);
    if (discRef == nullptr || CFGetTypeID(discRef) != CFDictionaryGetTypeID()) {
      LogClientMessage("%s: unable to get the media dictionary at array index %d.\n", __func__, static_cast<int>(i));
      return false;
    }
    SInt32 storageElem = 0;
    if (!GetDiscNumber(__func__, static_cast<CFDictionaryRef>(discRef), CFSTR("Storage Element"),
                       "unable to get the media storage element number.",
                       "unable to get storage element number as a UInt32.", &storageElem))
      return false;
    records[static_cast<size_t>(i)].m_changerGUID = guid;
    // The dictionary's 1-based storage element is turned into the daemon's 0-based one.
    records[static_cast<size_t>(i)].m_storageElem = static_cast<UInt32>(storageElem - 1);
  }
  // All records go in one request, back to back, in array order.
  if (!SendDataArgCommandToDiscwarden(k_identifyDiscCmd, records.data(),
                                      records.size() * sizeof(ChangerClientIdentifyDiscData), nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  return true;
}

bool IssueDiscMaintenance(CFDictionaryRef i_changerDictRef, CFDictionaryRef i_discDictRef) {
  ChangerClientDiscMaintenanceData maintenanceData{};
  if (!MakeDiscData(__func__, i_changerDictRef, i_discDictRef, &maintenanceData)) return false;
  if (!SendDataArgCommandToDiscwarden(k_discMaintenanceCmd, &maintenanceData, sizeof maintenanceData, nullptr)) {
    LogClientMessage("%s: unable to send data arg command to discwarden.\n", __func__);
    return false;
  }
  // The maintenance record is sent again as the key for polling its status.
  CFRef<CFDataRef> request(
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&maintenanceData), sizeof maintenanceData));
  if (!request || !WaitForDiscMaintenanceCompletion(request.get())) {
    LogClientMessage("%s: unable to wait for formatting completion.\n", __func__);
    return false;
  }
  return true;
}

// Unlike the load wait, a single failed query ends the wait with false.
bool WaitForDiscMaintenanceCompletion(CFDataRef i_requestRef) {
  for (;;) {
    UInt32 isDone = 0;
    if (!SendForUInt32(k_discMaintenanceDoneCmd, i_requestRef, &isDone)) {
      LogClientMessage("%s: unable to ask discwarden if it is done formatting.\n", __func__);
      return false;
    }
    if (isDone != 0) return true;
    bsd::sleep(k_maintenanceDonePollInterval);
  }
}

// ================================================================ what a command did

static bool GetSInt64Property(io_registry_entry_t i_entry, CFStringRef i_keyRef, IOOptionBits i_options, SInt64* o_valueP) {
  // The options decide whether the search stays on this entry or climbs its parents;
  // GetDiscIsMounted passes recursive parent iteration.
  CFRef<CFTypeRef> valueRef(IORegistryEntrySearchCFProperty(i_entry, kIOServicePlane, i_keyRef, nullptr, i_options));
  return valueRef && CFGetTypeID(valueRef.get()) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(valueRef.get()), kCFNumberSInt64Type, o_valueP);
}

bool GetStorageElemHoldsDisc(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_holdsDiscP) {
  *o_holdsDiscP = false;
  io_iterator_t iterator = 0;
  // IOServiceGetMatchingServices consumes the matching dictionary, so it is not released here.
  if (IOServiceGetMatchingServices(0, IOServiceMatching(k_changerRoboticsClass), &iterator) != KERN_SUCCESS) {
    LogClientMessage("%s: unable to look for the changer's robotics device.\n", __func__);
    return false;
  }
  bool isFound = false;
  // Each service is released in the loop's increment step, including the one that matched. The
  // loop stops at the first changer whose slot could be read.
  for (io_object_t service; !isFound && (service = IOIteratorNext(iterator)) != 0; IOObjectRelease(service)) {
    SInt64 guid = 0;
    if (!GetSInt64Property(service, CFSTR(k_GUIDProp), 0, &guid) || static_cast<UInt64>(guid) != i_changerGUID) continue;
    CFRef<CFTypeRef> infoRef(IORegistryEntryCreateCFProperty(service, CFSTR(k_storageElemInfoProp), nullptr, 0));
    if (!infoRef || CFGetTypeID(infoRef.get()) != CFArrayGetTypeID()) continue;
    CFArrayRef info = static_cast<CFArrayRef>(infoRef.get());
    // The storage element is used directly as a 0-based index into the slot array; an index past
    // the end skips this changer.
    if (i_storageElem >= CFArrayGetCount(info)) continue;
    const void* slotRef = CFArrayGetValueAtIndex(info, i_storageElem);
    if (slotRef == nullptr || CFGetTypeID(slotRef) != CFDictionaryGetTypeID()) continue;
    *o_holdsDiscP = CFDictionaryGetValue(static_cast<CFDictionaryRef>(slotRef), CFSTR(k_mediaInStorageElemProp)) ==
                    kCFBooleanTrue;
    isFound = true;
  }
  IOObjectRelease(iterator);
  // Both "no such changer" and "no readable slot" end up here as false.
  if (!isFound)
    LogClientMessage("%s: no slot information for changer %016llX, storage element %u.\n", __func__,
                     static_cast<unsigned long long>(i_changerGUID), static_cast<unsigned>(i_storageElem));
  return isFound;
}

bool GetDiscIsMounted(UInt64 i_changerGUID, UInt16 i_storageElem, bool* o_isMountedP) {
  *o_isMountedP = false;
  // The disc's media objects (one per partition) hang below the service of its slot.
  std::vector<std::string> devices;
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(0, IOServiceMatching("IOMedia"), &iterator) != KERN_SUCCESS) {
    LogClientMessage("%s: unable to look for the disc's media.\n", __func__);
    return false;
  }
  // Walks up from each media object, so the slot's address and GUID, set on an ancestor service,
  // can be found.
  const IOOptionBits k_parents = kIORegistryIterateRecursively | kIORegistryIterateParents;
  for (io_object_t media; (media = IOIteratorNext(iterator)) != 0; IOObjectRelease(media)) {
    SInt64 guid = 0, storageElem = 0;
    // A media object must match both the storage element and the changer GUID to count as part of
    // this disc.
    if (!GetSInt64Property(media, CFSTR(k_storageElemAddressProp), k_parents, &storageElem) ||
        storageElem != i_storageElem || !GetSInt64Property(media, CFSTR(k_GUIDProp), k_parents, &guid) ||
        static_cast<UInt64>(guid) != i_changerGUID)
      continue;
    CFRef<CFTypeRef> nameRef(IORegistryEntryCreateCFProperty(media, CFSTR("BSD Name"), nullptr, 0));
    // BSD names longer than 63 bytes do not convert and are skipped.
    char name[64];
    if (nameRef && CFGetTypeID(nameRef.get()) == CFStringGetTypeID() &&
        CFStringGetCString(static_cast<CFStringRef>(nameRef.get()), name, sizeof name, kCFStringEncodingUTF8))
      devices.push_back(std::string("/dev/") + name);
  }
  IOObjectRelease(iterator);
  // No media objects means the disc is in no drive. That counts as a successful "not mounted", not
  // an error.
  if (devices.empty()) return true;  // not in a drive
  // The first call only counts the mounted file systems.
  int count = bsd::getfsstat(nullptr, 0, bsd::MNT_NOWAIT);
  if (count < 0) {
    LogClientMessage("%s: unable to read the mount table (err = %d).\n", __func__, errno);
    return false;
  }
  // Eight spare entries absorb mounts added between the two calls; getfsstat fills only what fits
  // and returns that count.
  std::vector<bsd::statfs> mounts(static_cast<size_t>(count) + 8);
  count = bsd::getfsstat(mounts.data(), static_cast<int>(mounts.size() * sizeof(bsd::statfs)), bsd::MNT_NOWAIT);
  if (count < 0) {
    LogClientMessage("%s: unable to read the mount table (err = %d).\n", __func__, errno);
    return false;
  }
  // Each mount's source device is compared with the disc's /dev paths, stopping at the first
  // match.
  for (int i = 0; i < count && !*o_isMountedP; ++i)
    *o_isMountedP = std::find(devices.begin(), devices.end(), mounts[static_cast<size_t>(i)].f_mntfromname) != devices.end();
  return true;
}

bool GetDiscFromDeviceFileName(const char* i_nameP, UInt64* o_changerGUIDP, UInt16* o_storageElemP, UInt16* o_deviceP) {
  *o_changerGUIDP = 0;
  *o_storageElemP = 0;
  *o_deviceP = 0;
  // The suffix after the last \x01 must be exactly 24 uppercase hex digits: 16 for the GUID, then
  // 4 for the storage element, then 4 for the device.
  const char* separatorP = i_nameP != nullptr ? strrchr(i_nameP, '\x01') : nullptr;
  if (separatorP == nullptr || strlen(separatorP + 1) != 24 ||
      strspn(separatorP + 1, "0123456789ABCDEF") != 24)
    return false;
  // For example, the suffix "00000000000000AB00030001" gives GUID 0xAB, storage element 3 and
  // device 1.
  std::string digits(separatorP + 1);
  *o_changerGUIDP = strtoull(digits.substr(0, 16).c_str(), nullptr, 16);
  *o_storageElemP = static_cast<UInt16>(strtoul(digits.substr(16, 4).c_str(), nullptr, 16));
  *o_deviceP = static_cast<UInt16>(strtoul(digits.substr(20, 4).c_str(), nullptr, 16));
  return true;
}
