// The host's dispatch tables. Each subsystem (registry, alerts, Disk Arbitration, kernel,
// control) registers the operations it answers once, when the server is made; a request is
// looked up by its "op", a control request by its "command".
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "platform/CoreFoundation.h"

namespace simhost {

class Host;
class Server;
struct ClientInfo;

// What a subsystem may know of the client that sent a request.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Unique for the server's life; never 0.
  virtual uint64_t LinkId() const = 0;
  virtual ClientInfo Info() = 0;
  // Queues an event dictionary (with "event") for the client; dropped once the client is gone.
  virtual void Push(CFDictionaryRef event) = 0;
};

struct Call {
  Server& server;
  Host& host;
  ClientLink& client;
  CFDictionaryRef request;
};

using OpReply = CFRef<CFMutableDictionaryRef>;
using OpHandler = std::function<OpReply(Call&)>;

enum class OpMode {
  quick,     // answered on the session's reader, in order with the client's other requests
  mayBlock,  // answered from a thread of its own (a load, an acknowledgement round)
};

class OpTable {
 public:
  // A name registered twice is a programming error and aborts.
  void Add(const char* name, OpMode mode, OpHandler handler);
  // An operation whose mode depends on the request (the control op: its command's mode).
  using ModeOf = std::function<OpMode(const Server& server, CFDictionaryRef request)>;
  void Add(const char* name, ModeOf modeOf, OpHandler handler);
  struct Entry {
    OpMode mode;
    OpHandler handler;
    ModeOf modeOf;  // when set, decides instead of `mode`
    OpMode ModeFor(const Server& server, CFDictionaryRef request) const {
      return modeOf ? modeOf(server, request) : mode;
    }
  };
  const Entry* Find(const std::string& name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Entry> m_entries;
};

// Replies: "kr" and, for an error, "error" saying what is wrong.
OpReply ReplyStatus(int kr);
OpReply ReplyError(const std::string& text, int kr);

// Every user's programs reach the host; changing the simulated machine (the driver's requests,
// mounts, Disk Arbitration's clients, the console's changes) is for root and the user running
// the host. The refusal says so, marked "notPermitted".
[[nodiscard]] bool MayChangeMachine(uid_t uid);
OpReply NotPermitted();

// Each subsystem's registration, called by the server's constructor.
void RegisterControlOps(OpTable& ops, OpTable& controls);
void RegisterKernelOps(OpTable& ops, OpTable& controls);
// The changer file system: getattrlist, and simhostctl's commands on a changer volume.
void RegisterChangerFileSystemOps(OpTable& ops, OpTable& controls);
// Disk Arbitration's client operations and control commands; it also follows clients that go.
void RegisterDiskArbOps(Server& server, OpTable& ops, OpTable& controls);

}  // namespace simhost
