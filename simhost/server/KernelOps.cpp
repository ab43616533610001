// The kernel's operations: mount(2) and unmount(2), the mount table, the file-system type table,
// kernel extensions (kextload) and the formatters' rewrite of a medium (newfs_*).
#include <cstdint>

#include "CFUtil.h"
#include "Operations.h"
#include "Server.h"
#include "platform/HostProtocol.h"

namespace simhost {
namespace {

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;

// For the kernel ops, "kr" stays success even when the operation failed; the outcome travels as an
// errno-style number under its own key, where 0 means it worked.
OpReply ErrnoReply(int err) {
  OpReply reply = ReplyStatus(kSimSuccess);
  cf::Set(reply.get(), key::kErrno, static_cast<int64_t>(err));
  return reply;
}

// fsType and mountPoint are required; device is optional and becomes "". The 32-bit flags default
// to 0. The owner pid and uid come from the session, so the mount table shows who mounted it.
OpReply Mount(Call& c) {
  auto type = cf::GetString(c.request, key::kFSType);
  auto point = cf::GetString(c.request, key::kMountPoint);
  auto flags = cf::GetInt(c.request, key::kFlags);
  if (!type || !point || (flags && (*flags < INT32_MIN || *flags > INT32_MAX)))
    return ReplyError("mount needs \"fsType\", \"mountPoint\" and 32-bit \"flags\"", kSimBadArgument);
  MountEntry entry;
  entry.fsType = *type;
  entry.mountPoint = *point;
  entry.device = cf::GetString(c.request, key::kDevice).value_or("");
  entry.flags = static_cast<int>(flags.value_or(0));
  entry.ownerPid = c.client.Info().pid;
  entry.ownerUid = c.client.Info().uid;
  // A "record" key is optional. When absent, the kernel mounts without one; when present, it must
  // be CFData.
  CFTypeRef record = CFDictionaryGetValue(c.request, cf::Str(key::kRecord).get());
  if (!record) return ErrnoReply(c.host.kernel().Mount(entry));
  if (CFGetTypeID(record) != CFDataGetTypeID())
    return ReplyError("\"record\" is the bytes of a command record", kSimBadArgument);
  auto data = static_cast<CFDataRef>(record);
  // The string is built from pointer and length, so embedded zero bytes in the record are kept.
  std::string bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
  return ErrnoReply(c.host.kernel().Mount(entry, &bytes));
}

OpReply Unmount(Call& c) {
  auto point = cf::GetString(c.request, key::kMountPoint);
  auto flags = cf::GetInt(c.request, key::kFlags);
  if (!point || (flags && (*flags < INT32_MIN || *flags > INT32_MAX)))
    return ReplyError("unmount needs \"mountPoint\" and 32-bit \"flags\"", kSimBadArgument);
  // Unmount is keyed by mount point alone. Flags default to 0 and must fit in 32 bits.
  return ErrnoReply(c.host.kernel().Unmount(*point, static_cast<int>(flags.value_or(0))));
}

OpReply Mounts(Call& c) {
  auto list = cf::Array();
  // One dictionary per mount entry, in the order the kernel returns them; the owner's pid is
  // reported but not its uid.
  for (const MountEntry& m : c.host.kernel().Mounts()) {
    auto d = cf::Dict();
    cf::Set(d.get(), key::kFSType, m.fsType);
    cf::Set(d.get(), key::kMountPoint, m.mountPoint);
    cf::Set(d.get(), key::kDevice, m.device);
    cf::Set(d.get(), key::kFlags, static_cast<int64_t>(m.flags));
    cf::Set(d.get(), key::kPid, static_cast<int64_t>(m.ownerPid));
    cf::Append(list.get(), d.get());
  }
  OpReply reply = ReplyStatus(kSimSuccess);
  cf::Set(reply.get(), key::kMountTable, list.get());
  return reply;
}

OpReply FileSystemTypes(Call& c) {
  auto list = cf::Array();
  // Each type name the kernel knows becomes a string in the "types" array.
  for (const std::string& t : c.host.kernel().FileSystemTypes()) cf::Append(list.get(), cf::Str(t).get());
  OpReply reply = ReplyStatus(kSimSuccess);
  cf::Set(reply.get(), key::kTypes, list.get());
  return reply;
}

OpReply LoadExtension(Call& c) {
  auto path = cf::GetString(c.request, key::kPath);
  if (!path) return ReplyError("loadExtension needs \"path\"", kSimBadArgument);
  std::string error;
  // Unlike mount, a failed load is a kSimError with the kernel's text, not an errno-style reply.
  if (!c.host.kernel().LoadExtension(*path, error)) return ReplyError(error, kSimError);
  return ReplyStatus(kSimSuccess);
}

OpReply FormatMedium(Call& c) {
  auto bsd = cf::GetString(c.request, key::kBSD);
  auto fileSystem = cf::GetString(c.request, key::kFileSystem);
  auto name = cf::GetString(c.request, key::kVolumeName);
  if (!bsd || !fileSystem || !name)
    return ReplyError("formatMedium needs \"bsd\", \"fileSystem\" and \"volumeName\"", kSimBadArgument);
  std::string error;
  int err = c.host.kernel().FormatMedium(*bsd, *fileSystem, *name, error);
  // The text the kernel filled in is attached only when err is nonzero; on success the reply
  // carries errno 0 alone.
  OpReply reply = ErrnoReply(err);
  if (err) cf::Set(reply.get(), key::kError, error);
  return reply;
}

}  // namespace

void RegisterKernelOps(OpTable& ops, OpTable& controls) {
  using enum OpMode;
  ops.Add(op::kMount, quick, Mount);
  ops.Add(op::kUnmount, quick, Unmount);
  ops.Add(op::kMounts, quick, Mounts);
  ops.Add(op::kFileSystemTypes, quick, FileSystemTypes);
  ops.Add(op::kLoadExtension, quick, LoadExtension);
  ops.Add(op::kFormatMedium, quick, FormatMedium);
  // The same Mounts handler answers both the client op and simhostctl's "mounts" command.
  controls.Add("mounts", quick, Mounts);
}

}  // namespace simhost
