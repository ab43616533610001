// Disk Arbitration on the host's socket: what a client answers and asks, and what a person
// does through simhostctl (which waits for the outcome, so clients may refuse it).
#include <future>

#include "CFUtil.h"
#include "DiskArbitration.h"
#include "Operations.h"
#include "Server.h"
#include "platform/HostProtocol.h"

namespace simhost {
namespace {

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;

// Shorthand for the host's one Disk Arbitration object, reached through the call rather than kept
// in a global.
DiskArbitration& DA(Call& c) { return c.host.diskArbitration(); }

// Handles all four acknowledgement ops: a disk name (which may be empty here) and a status are
// required. The client's link id is passed so Disk Arbitration can credit the answer to the
// session that sent it. Whatever Acknowledge returns becomes the reply's "kr".
OpReply Answer(Call& c, DiskArbitration::Answer kind) {
  auto disk = cf::GetString(c.request, key::kDADisk);
  auto status = cf::GetInt(c.request, key::kDAStatus);
  // The status arrives as a 64-bit integer; the bounds check refuses values such as 2147483648
  // that would not survive the narrowing to int.
  if (!disk || !status || *status < INT32_MIN || *status > INT32_MAX) {
    c.host.Log("Disk Arbitration: refused an answer without a disk and a status");
    return ReplyStatus(kSimBadArgument);
  }
  return ReplyStatus(DA(c).Acknowledge(c.client.LinkId(), kind, *disk, static_cast<int>(*status)));
}

// A request's disk and 32-bit flags, or a refusal that is logged.
bool DiskAndFlags(Call& c, std::string& o_disk, unsigned& o_flags) {
  auto disk = cf::GetString(c.request, key::kDADisk);
  auto flags = cf::GetInt(c.request, key::kFlags);
  if (!disk || disk->empty() || (flags && (*flags < 0 || *flags > UINT32_MAX))) {
    c.host.Log("Disk Arbitration: refused a request without a disk or with bad flags");
    return false;
  }
  o_disk = *disk;
  o_flags = static_cast<unsigned>(flags.value_or(0));
  return true;
}

// Runs `start` (a request taking a Done) and waits for its outcome.
OpReply Waited(const std::function<int(DiskArbitration::Done)>& start) {
  // The promise is held by a shared_ptr that the Done callback copies, so the promise stays alive
  // for as long as Disk Arbitration keeps the callback.
  auto promise = std::make_shared<std::promise<DAResult>>();
  std::future<DAResult> outcome = promise->get_future();
  // The start code is known at once: a nonzero code means the request never began, so nothing is
  // awaited.
  int kr = start([promise](const DAResult& r) { promise->set_value(r); });
  // Only kSimNoDevice gets its own wording; every other refusal points the person to the log that
  // Disk Arbitration writes.
  if (kr != kSimSuccess)
    return ReplyError(kr == kSimNoDevice ? "no such disk or volume" : "refused (the reason is in the system log)", kr);
  // Blocks this thread until Done runs, possibly after a full round of client acknowledgements.
  // This is why every control that uses Waited is registered as mayBlock.
  DAResult r = outcome.get();
  // A nonzero r.error gives an error reply carrying r.text; a dissenter id and a mount point are
  // added only when present, on failure and success alike.
  OpReply reply = r.error ? ReplyError(r.text, r.error) : ReplyStatus(kSimSuccess);
  if (r.dissenter) cf::Set(reply.get(), "dissenter", static_cast<int64_t>(r.dissenter));
  if (!r.mountPoint.empty()) cf::Set(reply.get(), "mountPoint", r.mountPoint);
  return reply;
}

// Snapshot of every disk Disk Arbitration knows, one dictionary per disk, for simhostctl's "disks"
// listing; it never waits, so it is quick.
OpReply Disks(Call& c) {
  auto list = cf::Array();
  for (const DADisk& d : DA(c).Disks()) {
    auto e = cf::Dict();
    cf::Set(e.get(), "disk", d.bsdName);
    cf::Set(e.get(), "whole", d.wholeName);
    cf::Set(e.get(), "mountPoint", d.mountPoint);
    cf::Set(e.get(), "fileSystem", d.fsType);
    cf::Set(e.get(), "volumeName", d.volumeName);
    cf::Set(e.get(), "claimedBy", d.claimedByName);
    cf::SetBool(e.get(), "recognised", d.recognised);
    cf::Append(list.get(), e.get());
  }
  auto reply = ReplyStatus(kSimSuccess);
  cf::Set(reply.get(), "disks", list.get());
  return reply;
}

}  // namespace

void RegisterDiskArbOps(Server& server, OpTable& ops, OpTable& controls) {
  using enum OpMode;
  // Every session that ends reports its link id through Server::ClientGone, so Disk Arbitration
  // can forget that client's registration. The handler captures the server by reference; it is
  // registered from the server's own constructor.
  server.OnClientGone([&server](uint64_t link) { server.host().diskArbitration().ClientGone(link); });

  // The pid and uid come from the session's ClientInfo, which prefers the kernel's peer
  // credentials. The endpoint is optional and becomes "" when absent.
  ops.Add(op::kDAStart, quick, [](Call& c) {
    ClientInfo info = c.client.Info();
    return ReplyStatus(DA(c).StartClient(c.client.LinkId(), info.pid, info.uid, info.program,
                                         cf::GetString(c.request, key::kDAEndpoint).value_or("")));
  });
  ops.Add(op::kDAClientFlags, quick, [](Call& c) {
    CFArrayRef list = cf::GetArray(c.request, key::kDACallbacks);
    std::set<int> types;
    // Each element must be an integer that fits in 32 bits. The first bad one sets list to null,
    // which both stops the loop and selects the refusal below. A missing array is also null and is
    // refused, while an empty array gives an empty set. Duplicate types collapse in the set.
    for (CFIndex i = 0; list && i < CFArrayGetCount(list); ++i) {
      auto t = cf::ToInt(CFArrayGetValueAtIndex(list, i));
      if (!t || *t < INT32_MIN || *t > INT32_MAX) list = nullptr;
      else types.insert(static_cast<int>(*t));
    }
    if (!list) {
      c.host.Log("Disk Arbitration: refused callback flags that are not a list of types");
      return ReplyStatus(kSimBadArgument);
    }
    return ReplyStatus(DA(c).SetClientCallbacks(c.client.LinkId(), types));
  });
  ops.Add(op::kDAHandlesUnrecognized, quick, [](Call& c) {
    auto mask = cf::GetInt(c.request, key::kDAMask);
    auto priority = cf::GetInt(c.request, key::kDAPriority);
    // The mask must fit unsigned 32 bits and the priority signed 32 bits; a missing one of either
    // is refused the same way.
    if (!mask || !priority || *mask < 0 || *mask > UINT32_MAX || *priority < INT32_MIN || *priority > INT32_MAX) {
      c.host.Log("Disk Arbitration: refused an unrecognised-disk claim without a mask and a priority");
      return ReplyStatus(kSimBadArgument);
    }
    return ReplyStatus(DA(c).SetHandlesUnrecognized(c.client.LinkId(), static_cast<uint32_t>(*mask),
                                                    static_cast<int>(*priority)));
  });
  // The four acknowledgement ops differ only in the Answer kind they pass on.
  ops.Add(op::kDAApprovalAck, quick, [](Call& c) { return Answer(c, DiskArbitration::Answer::approval); });
  ops.Add(op::kDAUnrecognizedAck, quick, [](Call& c) { return Answer(c, DiskArbitration::Answer::unrecognized); });
  ops.Add(op::kDAUnmountPreAck, quick, [](Call& c) { return Answer(c, DiskArbitration::Answer::unmountPre); });
  ops.Add(op::kDAEjectPreAck, quick, [](Call& c) { return Answer(c, DiskArbitration::Answer::ejectPre); });
  ops.Add(op::kDAAnnounce, quick, [](Call& c) {
    std::string disk;
    unsigned flags = 0;
    if (!DiskAndFlags(c, disk, flags)) return ReplyStatus(kSimBadArgument);
    // The mount point is optional; when absent, "" is passed.
    return ReplyStatus(DA(c).Announce(disk, flags, cf::GetString(c.request, key::kMountPoint).value_or("")));
  });
  ops.Add(op::kDAUnmountAndEject, quick, [](Call& c) {
    std::string disk;
    unsigned flags = 0;
    if (!DiskAndFlags(c, disk, flags)) return ReplyStatus(kSimBadArgument);
    // A client's request passes no Done: its reply carries only whether the request started, not
    // how it ended.
    return ReplyStatus(DA(c).UnmountAndEject(disk, flags, nullptr));
  });
  ops.Add(op::kDARequestMount, quick, [](Call& c) {
    std::string disk;
    unsigned flags = 0;
    if (!DiskAndFlags(c, disk, flags)) return ReplyStatus(kSimBadArgument);
    // Flags are still checked by DiskAndFlags; as with eject, the client is told only whether the
    // mount request began.
    return ReplyStatus(DA(c).RequestMount(disk, nullptr));
  });

  // simhostctl: these wait for the outcome; the control session is simhostctl's own.
  controls.Add("disks", quick, Disks);
  // A missing "disk" becomes "", and Disk Arbitration decides how to answer that. Capturing disk
  // and c by reference works because Waited calls start before it returns.
  controls.Add("eject", mayBlock, [](Call& c) {
    std::string disk = cf::GetString(c.request, "disk").value_or("");
    return Waited([&](DiskArbitration::Done done) { return DA(c).UnmountAndEject(disk, 0, std::move(done)); });
  });
  controls.Add("unmount", mayBlock, [](Call& c) {
    std::string volume = cf::GetString(c.request, "volume").value_or("");
    // Unmount names a volume, not a disk, and goes through DiskArbitration::Unmount instead of
    // UnmountAndEject.
    return Waited([&](DiskArbitration::Done done) { return DA(c).Unmount(volume, std::move(done)); });
  });
  controls.Add("rename-volume", mayBlock, [](Call& c) {
    std::string disk = cf::GetString(c.request, "disk").value_or("");
    auto name = cf::GetString(c.request, "name");
    // Only the new name is required; it is checked before anything starts, so a refusal never
    // waits.
    if (!name) return ReplyError("rename-volume needs a name", kSimBadArgument);
    return Waited([&](DiskArbitration::Done done) { return DA(c).Rename(disk, *name, std::move(done)); });
  });
  controls.Add("remount", mayBlock, [](Call& c) {
    std::string disk = cf::GetString(c.request, "disk").value_or("");
    // Remount is RequestMount with a Done, so simhostctl learns the outcome and the mount point
    // from the reply.
    return Waited([&](DiskArbitration::Done done) { return DA(c).RequestMount(disk, std::move(done)); });
  });
}

}  // namespace simhost
