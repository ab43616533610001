// The changer file system's operations: getattrlist of the private attribute for any client, and
// simhostctl's commands on a changer volume (what the kernel does when a person browses it).
#include <cerrno>
#include <climits>
#include <cstring>

#include "CFUtil.h"
#include "Server.h"
#include "platform/HostProtocol.h"

namespace simhost {
namespace {

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;

// Every operation here reaches the changer file system through the call's host.
ChangerFileSystem& CFS(Call& c) { return c.host.changerFileSystem(); }

// The reply carries the message text and also the number under kErrno, so a client can act on the
// errno.
OpReply Failed(const std::string& what, int err) {
  OpReply reply = ReplyError(what + ": " + std::strerror(err), kSimError);
  cf::Set(reply.get(), key::kErrno, static_cast<int64_t>(err));
  return reply;
}

// The volume a command names with "volume" (its mount point), or the only one.
bool VolumeArg(Call& c, std::string& o_mountPoint, OpReply& o_refusal) {
  // A named volume must be one that is mounted now. Without "volume", the request works only when
  // exactly one changer volume is mounted.
  if (auto named = cf::GetString(c.request, "volume")) {
    if (!CFS(c).Volume(*named)) {
      o_refusal = ReplyError("no changer volume is mounted at " + *named, kSimBadArgument);
      return false;
    }
    o_mountPoint = *named;
    return true;
  }
  std::vector<ChangerVolumeInfo> all = CFS(c).Volumes();
  if (all.size() != 1) {
    o_refusal = ReplyError(all.empty() ? "no changer volume is mounted"
                                       : "several changer volumes are mounted: name one with --volume PATH",
                           kSimBadArgument);
    return false;
  }
  o_mountPoint = all.front().mountPoint;
  return true;
}

bool EntryArg(Call& c, std::string& o_mountPoint, std::string& o_entry, OpReply& o_refusal) {
  if (!VolumeArg(c, o_mountPoint, o_refusal)) return false;
  auto entry = cf::GetString(c.request, "entry");
  // An empty entry name is refused in the same way as a missing one.
  if (!entry || entry->empty()) {
    o_refusal = ReplyError("name an entry of the volume", kSimBadArgument);
    return false;
  }
  o_entry = *entry;
  return true;
}

// The daemon names no item with that CNID (its answer to an unknown one is an empty path).
OpReply NoSuchCNID(const std::string& mountPoint, uint32_t cnid) {
  return ReplyError("no item has CNID " + std::to_string(cnid) + " in " + mountPoint, kSimBadArgument);
}

bool CNIDArg(Call& c, uint32_t& o_cnid, OpReply& o_refusal) {
  auto cnid = cf::GetInt(c.request, "cnid");
  // The range is checked on the 64-bit value before the cast, so 0, a negative number and
  // 4294967296 are refused instead of wrapping; 4294967296 would otherwise become 0.
  if (!cnid || *cnid <= 0 || *cnid > UINT32_MAX) {
    o_refusal = ReplyError("a CNID is a number from 1 to 4294967295", kSimBadArgument);
    return false;
  }
  o_cnid = static_cast<uint32_t>(*cnid);
  return true;
}

OpReply GetAttrList(Call& c) {
  auto path = cf::GetString(c.request, key::kPath);
  auto attributes = cf::GetInt(c.request, key::kAttributes);
  if (!path || !attributes) return ReplyError("getattrlist needs \"path\" and \"attributes\"", kSimBadArgument);
  // The status is success even when the attribute lookup fails. The outcome is under kErrno:
  // EINVAL for any attribute other than kChangerItemAttribute, otherwise PrivateAttribute's
  // result. kValue is present only when kErrno is 0.
  OpReply reply = ReplyStatus(kSimSuccess);
  if (*attributes != kChangerItemAttribute) {
    cf::Set(reply.get(), key::kErrno, static_cast<int64_t>(EINVAL));
    return reply;
  }
  std::vector<uint8_t> answer;
  int err = CFS(c).PrivateAttribute(*path, answer);
  cf::Set(reply.get(), key::kErrno, static_cast<int64_t>(err));
  if (!err) {
    // The answer bytes are copied into a CFData; an empty answer gives empty data.
    CFRef<CFDataRef> data(CFDataCreate(nullptr, answer.data(), static_cast<CFIndex>(answer.size())));
    cf::Set(reply.get(), key::kValue, data.get());
  }
  return reply;
}

OpReply Volumes(Call& c) {
  auto list = cf::Array();
  for (const ChangerVolumeInfo& v : CFS(c).Volumes()) {
    auto d = cf::Dict();
    cf::Set(d.get(), "mountPoint", v.mountPoint);
    cf::Set(d.get(), "guid", FormatGUID(v.guid));
    cf::Set(d.get(), "name", v.name);
    cf::Set(d.get(), "source", v.source);
    cf::Set(d.get(), "dev", v.dev);
    cf::Set(d.get(), "totalSpace", static_cast<int64_t>(v.totalSpace));
    cf::Set(d.get(), "freeSpace", static_cast<int64_t>(v.freeSpace));
    cf::Append(list.get(), d.get());
  }
  OpReply reply = ReplyStatus(kSimSuccess);
  cf::Set(reply.get(), "volumes", list.get());
  return reply;
}

OpReply List(Call& c) {
  std::string mountPoint;
  OpReply refusal;
  if (!VolumeArg(c, mountPoint, refusal)) return refusal;
  std::vector<std::string> names;
  std::string error;
  if (!CFS(c).ListEntries(mountPoint, names, error)) return ReplyError(error, kSimError);
  auto list = cf::Array();
  for (const std::string& name : names) {
    auto d = cf::Dict();
    cf::Set(d.get(), "entry", name);
    // A name listed with no entry info gets neither "holds" nor "partitionMount".
    if (auto info = CFS(c).Entry(mountPoint, name)) {
      cf::Set(d.get(), "holds", static_cast<int64_t>(info->holds));
      cf::Set(d.get(), "partitionMount", info->partitionMount);
    }
    cf::Append(list.get(), d.get());
  }
  OpReply reply = ReplyStatus(kSimSuccess);
  cf::Set(reply.get(), "volume", mountPoint);
  cf::Set(reply.get(), "entries", list.get());
  return reply;
}

OpReply Open(Call& c) {
  std::string mountPoint, entry;
  OpReply refusal;
  if (!EntryArg(c, mountPoint, entry, refusal)) return refusal;
  std::string partition;
  OpenTrace trace;
  int err = CFS(c).OpenEntry(mountPoint, entry, partition, &trace);
  // steps, cookie and partitionMount are set on success and on failure alike, so a failed open
  // still shows the trace it reached.
  OpReply reply = err ? Failed("open " + entry, err) : ReplyStatus(kSimSuccess);
  auto steps = cf::Array();
  for (const std::string& step : trace.steps) cf::Append(steps.get(), cf::Str(step).get());
  cf::Set(reply.get(), "steps", steps.get());
  cf::Set(reply.get(), "cookie", static_cast<int64_t>(trace.cookie));
  cf::Set(reply.get(), "partitionMount", partition);
  return reply;
}

// action returns 0 for success or an errno. The volume and entry are checked before action runs,
// so a refused request never reaches the file system.
template <typename Action>
OpReply OnEntry(Call& c, const char* what, Action action) {
  std::string mountPoint, entry;
  OpReply refusal;
  if (!EntryArg(c, mountPoint, entry, refusal)) return refusal;
  if (int err = action(mountPoint, entry)) return Failed(std::string(what) + " " + entry, err);
  return ReplyStatus(kSimSuccess);
}

}  // namespace

void RegisterChangerFileSystemOps(OpTable& ops, OpTable& controls) {
  using enum OpMode;
  // getattrlist goes in the ops table, where any client may call it. The commands below go through
  // the kControl dispatcher and its permission check.
  ops.Add(op::kGetAttrList, quick, GetAttrList);

  controls.Add("volumes", quick, Volumes);
  controls.Add("volume-ls", quick, List);
  // The protocol waits on the daemon: these run on threads of their own.
  controls.Add("volume-open", mayBlock, Open);
  controls.Add("volume-use", mayBlock, [](Call& c) {
    bool sent = false;
    OpReply reply = OnEntry(c, "use", [&](const std::string& mp, const std::string& e) {
      return CFS(c).ReportUse(mp, e, &sent);
    });
    // sent is false when the request was refused before ReportUse ran.
    cf::SetBool(reply.get(), "sent", sent);
    return reply;
  });
  // Hold and release are registered as quick, so they run inline on the link's thread.
  controls.Add("volume-hold", quick, [](Call& c) {
    return OnEntry(c, "hold", [&](const std::string& mp, const std::string& e) { return CFS(c).Hold(mp, e); });
  });
  controls.Add("volume-release", quick, [](Call& c) {
    return OnEntry(c, "release", [&](const std::string& mp, const std::string& e) { return CFS(c).Release(mp, e); });
  });
  controls.Add("volume-mv", mayBlock, [](Call& c) {
    auto name = cf::GetString(c.request, "name");
    // The new name is required before the volume and entry are checked. An empty name is not
    // refused here.
    if (!name) return ReplyError("mv needs the new name", kSimBadArgument);
    return OnEntry(c, "rename", [&](const std::string& mp, const std::string& e) {
      return CFS(c).RenameEntry(mp, e, *name);
    });
  });
  controls.Add("volume-in-drive", mayBlock, [](Call& c) {
    bool inDrive = false;
    OpReply reply = OnEntry(c, "in-drive", [&](const std::string& mp, const std::string& e) {
      return CFS(c).IsInDrive(mp, e, inDrive);
    });
    cf::SetBool(reply.get(), "inDrive", inDrive);
    return reply;
  });
  controls.Add("volume-rm", mayBlock, [](Call& c) {
    std::string mountPoint;
    uint32_t cnid = 0;
    OpReply refusal;
    // VolumeArg and CNIDArg short-circuit, so refusal holds the first problem found: the CNID is
    // checked only once a volume is known.
    if (!VolumeArg(c, mountPoint, refusal) || !CNIDArg(c, cnid, refusal)) return refusal;
    // The daemon answers a delete with nothing to tell; an item it cannot name is not there.
    std::string path;
    if (int err = CFS(c).PathForCNID(mountPoint, cnid, path)) return Failed("delete CNID " + std::to_string(cnid), err);
    if (path.empty()) return NoSuchCNID(mountPoint, cnid);
    // The delete runs only after PathForCNID returned a non-empty path.
    if (int err = CFS(c).DeleteItem(mountPoint, cnid)) return Failed("delete CNID " + std::to_string(cnid), err);
    return ReplyStatus(kSimSuccess);
  });
  controls.Add("volume-path", mayBlock, [](Call& c) {
    std::string mountPoint;
    uint32_t cnid = 0;
    OpReply refusal;
    if (!VolumeArg(c, mountPoint, refusal) || !CNIDArg(c, cnid, refusal)) return refusal;
    std::string path;
    if (int err = CFS(c).PathForCNID(mountPoint, cnid, path)) return Failed("path of CNID " + std::to_string(cnid), err);
    if (path.empty()) return NoSuchCNID(mountPoint, cnid);
    OpReply reply = ReplyStatus(kSimSuccess);
    cf::Set(reply.get(), key::kPath, path);
    return reply;
  });
}

}  // namespace simhost
