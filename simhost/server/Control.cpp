/*
 * Serves the machine's control commands. The kControl operation looks up the request's "command"
 * in the controls table, checks that the caller may run it, and calls its handler. Handlers read
 * fields such as "guid", "slot", "disc" and "knob" from the request dictionary, act on the Host or
 * on one ChangerHardware, and answer with a status dictionary. A failure comes back as text with a
 * kSim code. The clock commands keep the simulated clock in the file "/var/run/clock" under the
 * host root, and every clock reply is read back from that file. RegisterControlOps fills both
 * tables; the mode function picks, per request, whether the dispatcher runs inline or on its own
 * thread.
 */
#include "Operations.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <set>

#include "CFUtil.h"
#include "Server.h"
#include "platform/Clock.h"
#include "platform/HostProtocol.h"

namespace simhost {
namespace {

namespace key = platform::hostproto::key;
namespace op = platform::hostproto::op;


OpReply Ok() { return ReplyStatus(kSimSuccess); }

// Errors default to kSimBadArgument; callers pass another code for other failures.
OpReply Error(const std::string& text, int kr = kSimBadArgument) { return ReplyError(text, kr); }

// The changer a request names with "guid", or the only one when it names none.
ChangerHardware* ChangerArg(Host& host, CFDictionaryRef request, std::string& o_error) {
  auto text = cf::GetString(request, "guid");
  std::vector<ChangerHardware*> all = host.Changers();
  // Without a "guid", the request works only when exactly one changer is attached.
  if (!text) {
    if (all.size() == 1) return all.front();
    o_error = all.empty() ? "no changer is attached" : "several changers are attached: name one with --changer GUID";
    return nullptr;
  }
  uint64_t guid = 0;
  if (!ParseGUID(*text, guid)) {
    o_error = "\"" + *text + "\" is not a GUID (up to 16 hexadecimal digits)";
    return nullptr;
  }
  if (ChangerHardware* c = host.FindHardware(guid)) return c;
  o_error = "no changer with GUID " + FormatGUID(guid);
  return nullptr;
}

std::optional<int> SlotArg(CFDictionaryRef request) {
  auto slot = cf::GetInt(request, "slot");
  if (!slot) return std::nullopt;
  // Out of range stays out of range (refused), never wrapped onto another slot.
  return *slot < 0 || *slot > INT_MAX ? -1 : static_cast<int>(*slot);
}

// The node itself is always included. Unpublished children, together with their whole subtrees,
// are left out.
CFRef<CFDictionaryRef> TreeOf(Registry& reg, ServiceId id) {
  auto node = cf::Dict();
  cf::Set(node.get(), "id", static_cast<int64_t>(id));
  cf::Set(node.get(), "class", reg.ClassName(id));
  cf::Set(node.get(), "properties", reg.CopyProperties(id).get());
  auto children = cf::Array();
  for (ServiceId child : reg.Children(id))
    if (reg.IsPublished(child)) cf::Append(children.get(), TreeOf(reg, child).get());
  cf::Set(node.get(), "children", children.get());
  // The dictionary's reference moves from the mutable wrapper to the returned one.
  return CFRef<CFDictionaryRef>(node.release());
}

CFRef<CFMutableDictionaryRef> ClockReply(Host& host) {
  platform::clock::Published published;
  // No clock file means real time: the default rate of 1 is the answer then.
  (void)platform::clock::ReadClockFile(host.Root() + "/var/run/clock", published);
  auto reply = Ok();
  // "now" is the simulated time from Now(), not the wall clock.
  cf::Set(reply.get(), "now", cf::Double(platform::clock::Now()).get());
  cf::Set(reply.get(), "rate", cf::Double(published.rate).get());
  return reply;
}

CFRef<CFMutableDictionaryRef> Clock(Host& host, CFDictionaryRef request) {
  std::string path = host.Root() + "/var/run/clock";
  platform::clock::Published current;
  (void)platform::clock::ReadClockFile(path, current);  // none yet: the new clock starts at rate 1
  auto rate = cf::GetReal(request, "rate");
  auto advance = cf::GetReal(request, "advance");
  if (rate && (*rate < platform::clock::kMinRate || *rate > platform::clock::kMaxRate))
    return Error("the clock rate must be from 0.001 to 1000000");
  if (advance && *advance < 0) return Error("the clock only moves forward");
  // The test is written as "!(a <= b)" so that a NaN advance is refused as well as one past the
  // limit.
  if (advance && !(platform::clock::Now() + *advance <= platform::clock::kMaxSimSeconds))
    return Error("the clock cannot go beyond 1000000000000 seconds");
  if (rate || advance) {
    long long realNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The new record pairs the wall clock in nanoseconds with the simulated time plus the advance.
    // Its rate is the requested one, else the current one, else 1 when the current rate is not
    // positive. Example: advance 60 at simulated time 100 with rate 2 in effect gives {wall now,
    // 160, 2}.
    platform::clock::Published next{realNow, platform::clock::Now() + advance.value_or(0),
                                    rate.value_or(current.rate > 0 ? current.rate : 1)};
    if (!platform::clock::WriteClockFile(path, next)) return Error("cannot write " + path, kSimError);
  }
  // The reply is read back from the file, so it shows what was actually written.
  return ClockReply(host);
}

// The changer a control request acts on, or the reply that says why there is none.
bool WithChanger(Call& c, ChangerHardware*& o_changer, OpReply& o_refusal) {
  std::string error;
  o_changer = ChangerArg(c.host, c.request, error);
  if (!o_changer) o_refusal = Error(error);
  return o_changer != nullptr;
}

OpReply Status(Call& c) {
  auto reply = ClockReply(c.host);
  cf::Set(reply.get(), "root", c.host.Root());
  cf::Set(reply.get(), "pid", static_cast<int64_t>(::getpid()));
  // Only counts of changers and alerts are given here; the changers and alerts commands return the
  // full lists.
  cf::Set(reply.get(), "changers", static_cast<int64_t>(c.host.Changers().size()));
  cf::Set(reply.get(), "alerts", static_cast<int64_t>(c.host.Alerts().size()));
  auto clients = cf::Array();
  for (const ClientInfo& client : c.server.Clients()) {
    auto d = cf::Dict();
    cf::Set(d.get(), "pid", static_cast<int64_t>(client.pid));
    cf::Set(d.get(), "program", client.program);
    cf::Append(clients.get(), d.get());
  }
  cf::Set(reply.get(), "clients", clients.get());
  cf::Set(reply.get(), "knobs", c.host.HostKnobs().get());
  return reply;
}

OpReply Alerts(Call& c) {
  auto list = cf::Array();
  for (const Alert& a : c.host.Alerts()) {
    auto d = cf::Dict();
    cf::Set(d.get(), "time", cf::Double(a.time).get());
    cf::Set(d.get(), "pid", static_cast<int64_t>(a.pid));
    cf::Set(d.get(), "header", a.header);
    cf::Set(d.get(), "message", a.message);
    cf::Set(d.get(), "defaultButton", a.defaultButton);
    cf::Set(d.get(), "iconURL", a.iconURL);
    cf::Set(d.get(), "level", static_cast<int64_t>(a.level));
    cf::Append(list.get(), d.get());
  }
  auto reply = Ok();
  cf::Set(reply.get(), "alerts", list.get());
  return reply;
}

OpReply AddChangerCommand(Call& c) {
  CFDictionaryRef description = cf::GetDict(c.request, "description");
  if (!description) return Error("\"description\" must be a dictionary");
  ChangerSpec spec;
  std::string error;
  if (!ParseChangerDescription(description, cf::GetString(c.request, "baseDir").value_or(""), spec, error))
    return Error(error);
  uint64_t guid = spec.guid;
  if (!c.host.AddChanger(std::move(spec), error)) return Error(error);
  auto reply = Ok();
  cf::Set(reply.get(), "guid", FormatGUID(guid));
  return reply;
}

// Host knobs need no changer; the others name one (or the only one) and maybe a slot.
OpReply SetKnobCommand(Call& c) {
  auto name = cf::GetString(c.request, "knob");
  if (!name) return Error("set needs a knob name");
  std::string error;
  const KnobInfo* info = FindKnob(*name);
  // A host knob takes the host path only when the request names neither a changer nor a slot. An
  // unknown knob (info null), or a host knob with a guid or slot, goes to the changer, whose
  // SetKnob accepts or refuses it.
  if (info && info->scope == KnobScope::host && !cf::Get(c.request, "guid") && !cf::Get(c.request, "slot")) {
    if (!c.host.SetHostKnob(*name, cf::Get(c.request, "value"), error)) return Error(error);
    return Ok();
  }
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  if (!changer->SetKnob(SlotArg(c.request), *name, cf::Get(c.request, "value"), error)) return Error(error);
  return Ok();
}

OpReply Unplug(Call& c) {
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  if (!changer->IsPlugged()) return Error("changer " + FormatGUID(changer->Guid()) + " is not plugged in");
  changer->Unplug();
  return Ok();
}

OpReply Replug(Call& c) {
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  if (changer->IsPlugged()) return Error("changer " + FormatGUID(changer->Guid()) + " is plugged in");
  // Without "after", the delay is 0.
  changer->ReplugAfter(cf::GetReal(c.request, "after").value_or(0));
  return Ok();
}

// The request's "disc" (a description, resolved against "baseDir"); none describes an empty one.
bool DiscArg(Call& c, DiscSpec& o_disc, std::string& o_error) {
  CFDictionaryRef d = cf::GetDict(c.request, "disc");
  auto empty = cf::Dict();
  return ParseDiscDescription(d ? d : empty.get(), cf::GetString(c.request, "baseDir").value_or(""), o_disc, o_error);
}

OpReply Insert(Call& c) {
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  DiscSpec disc;
  std::string error;
  if (!DiscArg(c, disc, error)) return Error(error);
  int slot = -1;
  // SlotArg may be nullopt. On success, slot holds the slot the changer reports, which is returned
  // to the client.
  if (!changer->Insert(SlotArg(c.request), disc, slot, error)) return Error(error);
  auto reply = Ok();
  cf::Set(reply.get(), "slot", static_cast<int64_t>(slot));
  return reply;
}

OpReply AddDisk(Call& c) {
  DiscSpec disk;
  std::string error, bsd;
  if (!DiscArg(c, disk, error)) return Error(error);
  // "fixed" defaults to false, so PublishDisk is passed true unless the request says the disk is
  // fixed.
  if (!c.host.PublishDisk(disk, !cf::GetBool(c.request, "fixed").value_or(false), bsd, error)) return Error(error);
  auto reply = Ok();
  cf::Set(reply.get(), "disk", bsd);
  return reply;
}

OpReply RemoveDisk(Call& c) {
  std::string error;
  // A missing "disk" is passed on as an empty name. A failure is returned as kSimNoDevice rather
  // than kSimBadArgument.
  if (!c.host.UnpublishDisk(cf::GetString(c.request, "disk").value_or(""), error)) return Error(error, kSimNoDevice);
  return Ok();
}

OpReply Remove(Call& c) {
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  auto slot = SlotArg(c.request);
  if (!slot) return Error("remove needs a storage element");
  std::string error;
  if (!changer->Remove(*slot, error)) return Error(error);
  return Ok();
}

OpReply LoadEnd(Call& c) {
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  std::string error;
  if (!changer->EndLoad(error)) return Error(error);
  return Ok();
}

OpReply Message(Call& c) {
  ChangerHardware* changer = nullptr;
  OpReply refusal;
  if (!WithChanger(c, changer, refusal)) return refusal;
  auto type = cf::GetInt(c.request, "type");
  // The type must fit in 32 bits. The argument is not range-checked, so a negative "argument"
  // becomes a large uint64 value.
  if (!type || *type < 0 || *type > 0xFFFFFFFFLL) return Error("message needs a 32-bit message type");
  if (!changer->IsPlugged()) return Error("changer " + FormatGUID(changer->Guid()) + " is not plugged in");
  changer->SendMessage(static_cast<uint32_t>(*type), static_cast<uint64_t>(cf::GetInt(c.request, "argument").value_or(0)));
  return Ok();
}

// What every user of the machine may ask: looking at it, and what a program does by opening
// the entries of a changer volume. The rest changes the simulated hardware.
bool OpenToEveryone(const std::string& command, CFDictionaryRef request) {
  static const std::set<std::string> open = {"status",    "changers",    "tree",          "alerts",
                                             "mounts",    "disks",       "volumes",       "volume-ls",
                                             "volume-path", "volume-in-drive", "volume-open", "volume-use",
                                             "volume-hold", "volume-release"};
  // Reading the clock is open to everyone. The presence of "rate" or "advance", whatever its
  // value, makes the request a change.
  if (command == "clock") return !cf::Get(request, "rate") && !cf::Get(request, "advance");
  return open.count(command) != 0;
}

}  // namespace

void RegisterControlOps(OpTable& ops, OpTable& controls) {
  // A command that waits (a Disk Arbitration round) runs on a thread of its own, so that the
  // link that sent it keeps being served meanwhile.
  auto modeOf = [](const Server& server, CFDictionaryRef request) {
    const OpTable::Entry* entry = server.controls().Find(cf::GetString(request, key::kCommand).value_or(""));
    return entry ? entry->mode : OpMode::quick;
  };
  ops.Add(op::kControl, modeOf, [](Call& c) {
    std::string command = cf::GetString(c.request, key::kCommand).value_or("");
    const OpTable::Entry* entry = c.server.controls().Find(command);
    if (!entry) return Error("unknown control command \"" + command + "\"", kSimUnsupported);
    // The existence check comes first, so an unknown command gets kSimUnsupported even for a
    // caller who may not change the machine.
    if (!OpenToEveryone(command, c.request) && !MayChangeMachine(c.client.Info().uid)) return NotPermitted();
    return entry->handler(c);
  });
  using enum OpMode;
  // Every command registered in this function is quick and runs on the link's own thread.
  controls.Add("status", quick, Status);
  controls.Add("changers", quick, [](Call& c) {
    auto list = cf::Array();
    for (ChangerHardware* changer : c.host.Changers()) cf::Append(list.get(), changer->Describe().get());
    auto reply = Ok();
    cf::Set(reply.get(), "changers", list.get());
    return reply;
  });
  controls.Add("tree", quick, [](Call& c) {
    auto reply = Ok();
    cf::Set(reply.get(), "tree", TreeOf(c.host.registry(), c.host.registry().Root()).get());
    return reply;
  });
  controls.Add("add-changer", quick, AddChangerCommand);
  controls.Add("alerts", quick, Alerts);
  controls.Add("clock", quick, [](Call& c) { return Clock(c.host, c.request); });
  controls.Add("set", quick, SetKnobCommand);
  controls.Add("unplug", quick, Unplug);
  controls.Add("replug", quick, Replug);
  controls.Add("insert", quick, Insert);
  controls.Add("add-disk", quick, AddDisk);
  controls.Add("remove-disk", quick, RemoveDisk);
  controls.Add("remove", quick, Remove);
  controls.Add("load-end", quick, LoadEnd);
  controls.Add("message", quick, Message);
}

}  // namespace simhost
