#include "ScsiChanger.h"

#include <algorithm>
#include <cerrno>

#include "CFUtil.h"
#include "Host.h"

namespace changerhost {

using simhost::ServiceId;
namespace cf = simhost::cf;
namespace prop = simhost::prop;
namespace cls = simhost::cls;

ScsiChanger::ScsiChanger(simhost::Host& host, scsi::Transport& transport, scsi::RetryPolicy retry)
    : m_host(host), m_changer(transport, [&host](const std::string& line) { host.Log(line); }, retry) {}

ScsiChanger::~ScsiChanger() { Unplug(); }

std::unique_ptr<ScsiChanger> ScsiChanger::Open(simhost::Host& host, scsi::Transport& transport, std::string& o_error,
                                               scsi::RetryPolicy retry) {
  std::unique_ptr<ScsiChanger> changer(new ScsiChanger(host, transport, retry));
  std::lock_guard lock(changer->m_mutex);
  if (!changer->m_changer.Open(o_error)) return nullptr;
  changer->m_guid = changer->m_changer.Identity().guid;
  changer->m_tags.resize(changer->m_changer.Model().slots.size());
  return changer;
}

void ScsiChanger::Log(const std::string& text) const { m_host.Log("changer " + simhost::FormatGUID(m_guid) + ": " + text); }

bool ScsiChanger::IsPlugged() const {
  std::lock_guard lock(m_mutex);
  return m_plugged;
}

void ScsiChanger::Plug() {
  std::lock_guard lock(m_mutex);
  if (m_plugged) return;
  simhost::Registry& reg = m_host.registry();
  m_plugged = true;
  m_robotics = reg.Create(cls::kRobotics, reg.Root(), nullptr, this);
  m_blockSwitch = reg.Create(cls::kBlockSwitch, m_robotics, nullptr, this);
  m_drives.clear();
  for (size_t i = 0; i < m_changer.Model().drives.size(); ++i)
    m_drives.push_back(reg.Create(cls::kDrive, m_robotics, nullptr, this));
  SyncLocked();
  reg.Publish(m_blockSwitch);
  for (ServiceId drive : m_drives) reg.Publish(drive);
  // The robotics service last: whoever reacts to it finds the rest already there.
  reg.Publish(m_robotics);
  m_host.Log("changer " + simhost::FormatGUID(m_guid) + " plugged in");
}

void ScsiChanger::Unplug() {
  ServiceId robotics = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!m_plugged) return;
    m_plugged = false;
    robotics = std::exchange(m_robotics, 0);
    m_blockSwitch = 0;
    m_drives.clear();
  }
  m_host.registry().Terminate(robotics);
  m_host.Log("changer " + simhost::FormatGUID(m_guid) + " unplugged");
}

void ScsiChanger::ReplugAfter(double seconds) {
  m_host.scheduler().After(seconds, [this] {
    std::string error;
    {
      std::lock_guard lock(m_mutex);
      if (m_plugged) return;
      // What changed while it was away: read the inventory again before publishing it.
      if (!m_changer.Refresh(error)) return;
    }
    Plug();
  });
}

void ScsiChanger::SendMessage(uint32_t type, uint64_t argument) {
  std::lock_guard lock(m_mutex);
  if (m_plugged) m_host.registry().SendMessage(m_robotics, type, argument);
}

bool ScsiChanger::IsRoboticsService(ServiceId service) const {
  std::lock_guard lock(m_mutex);
  return service != 0 && service == m_robotics;
}

int ScsiChanger::EjectDisc(int) { return simhost::kSimNoDevice; }

int ScsiChanger::RewriteMedium(const std::string& bsdName, const std::string&, const std::string&, std::string& o_error) {
  o_error = "no disc medium /dev/" + bsdName;
  return ENOENT;
}

int ScsiChanger::RenameMedium(const std::string& bsdName, const std::string&, std::string& o_error) {
  o_error = "no disc medium /dev/" + bsdName;
  return ENOENT;
}

void ScsiChanger::SyncLocked() {
  if (!m_plugged) return;
  simhost::Registry& reg = m_host.registry();
  const scsi::ChangerModel& model = m_changer.Model();
  auto guid = cf::Int64(static_cast<int64_t>(m_guid));
  auto assignments = cf::Dict();
  cf::Set(assignments.get(), prop::kNumberOfStorageElements, cf::Int16(static_cast<int16_t>(model.slots.size())).get());
  cf::Set(assignments.get(), prop::kNumberOfDataTransferElements, cf::Int16(static_cast<int16_t>(model.drives.size())).get());
  auto info = cf::Array();
  int loaded = 0;
  for (size_t i = 0; i < model.slots.size(); ++i) {
    const scsi::ElementState& slot = model.slots[i];
    const Tags& tags = m_tags[i];
    loaded += slot.full;
    // Exactly these five keys: the daemon compares entries with its own by deep equality.
    auto entry = cf::Dict();
    cf::Set(entry.get(), prop::kMediaInStorageElement, cf::Bool(slot.full));
    cf::Set(entry.get(), prop::kPrimaryVolumeTag,
            slot.full ? tags.primary.value_or(slot.primaryTag) : std::string());
    cf::Set(entry.get(), prop::kAlternateVolumeTag,
            slot.full ? tags.alternate.value_or(slot.alternateTag) : std::string());
    cf::Set(entry.get(), prop::kPrimaryVolumeSequence, cf::Int16(slot.full ? tags.primarySequence : 0).get());
    cf::Set(entry.get(), prop::kAlternateVolumeSequence, cf::Int16(slot.full ? tags.alternateSequence : 0).get());
    cf::Append(info.get(), entry.get());
  }
  auto configuration = cf::Array();
  for (const scsi::ElementState& drive : model.drives) {
    int slot = -1;
    if (drive.full && drive.source && model.slots.size() > 0) {
      uint16_t first = m_changer.Assignment().firstStorage;
      if (*drive.source >= first && *drive.source - first < static_cast<int>(model.slots.size())) slot = *drive.source - first;
    }
    cf::Append(configuration.get(), cf::Int16(static_cast<int16_t>(slot)).get());
  }
  reg.SetValue(m_robotics, prop::kGUID, guid.get());
  reg.SetValue(m_robotics, prop::kElementAddressAssignments, assignments.get());
  reg.SetValue(m_robotics, prop::kStorageElementInfo, info.get());
  reg.SetValue(m_robotics, prop::kDriveConfiguration, configuration.get());
  reg.SetValue(m_robotics, prop::kLoadedCount, cf::Int16(static_cast<int16_t>(loaded)).get());
  reg.SetValue(m_blockSwitch, prop::kGUID, guid.get());
  reg.SetValue(m_blockSwitch, prop::kCurrentMounted, cf::Array().get());
  for (ServiceId drive : m_drives) {
    reg.SetValue(drive, prop::kGUID, guid.get());
    reg.SetValue(drive, prop::kDVDFeatures, cf::Int32(0).get());
  }
}

int ScsiChanger::SetProperty(ServiceId service, const std::string& key, CFTypeRef value) {
  std::lock_guard lock(m_mutex);
  if (!m_plugged) return simhost::kSimNoDevice;
  if (service == m_robotics && key == prop::kSetVolumeTags) return SetTagsLocked(value);
  Log("\"" + key + "\" is not taken by this changer's host yet");
  return simhost::kSimUnsupported;
}

int ScsiChanger::SetTagsLocked(CFTypeRef value) {
  if (!cf::IsDict(value)) return simhost::kSimBadArgument;
  auto dict = static_cast<CFDictionaryRef>(value);
  auto number = cf::ToInt(cf::Get(dict, prop::kStorageElementNumber));
  const auto& slots = m_changer.Model().slots;
  if (!number || *number < 0 || *number >= static_cast<int64_t>(slots.size())) return simhost::kSimBadArgument;
  size_t se = static_cast<size_t>(*number);
  if (!slots[se].full) return simhost::kSimNoMedia;
  // Check everything first: a bad value changes nothing.
  CFTypeRef primary = cf::Get(dict, prop::kPrimaryVolumeTag);
  CFTypeRef alternate = cf::Get(dict, prop::kAlternateVolumeTag);
  for (CFTypeRef tag : {primary, alternate})
    if (tag && !cf::IsString(tag)) return simhost::kSimBadArgument;
  Tags tags = m_tags[se];
  CFTypeRef sequences[2] = {cf::Get(dict, prop::kPrimaryVolumeSequence), cf::Get(dict, prop::kAlternateVolumeSequence)};
  int16_t* into[2] = {&tags.primarySequence, &tags.alternateSequence};
  for (int i = 0; i < 2; ++i) {
    if (!sequences[i]) continue;
    if (!cf::IsNumber(sequences[i]) ||
        !CFNumberGetValue(static_cast<CFNumberRef>(sequences[i]), kCFNumberSInt16Type, into[i]))
      return simhost::kSimBadArgument;
  }
  if (alternate) tags.alternate = *cf::ToString(alternate);
  if (primary) {
    std::string text = *cf::ToString(primary);
    if (text.size() > kMaxTag) return simhost::kSimBadArgument;
    bool supported = true;
    std::string error;
    if (!m_changer.SetVolumeTag(static_cast<int>(se), text, supported, error)) {
      if (supported) return simhost::kSimError;  // the layer logged why
      tags.primary = text;                        // the changer keeps none: the host does
    } else {
      tags.primary.reset();
    }
  }
  m_tags[se] = tags;
  SyncLocked();
  return simhost::kSimSuccess;
}

CFRef<CFDictionaryRef> ScsiChanger::Describe() const {
  std::lock_guard lock(m_mutex);
  const scsi::ChangerModel& model = m_changer.Model();
  auto d = cf::Dict();
  cf::Set(d.get(), "GUID", simhost::FormatGUID(m_guid));
  cf::SetBool(d.get(), "Plugged", m_plugged);
  cf::Set(d.get(), "Vendor", m_changer.Identity().vendor);
  cf::Set(d.get(), "Product", m_changer.Identity().product);
  cf::Set(d.get(), "Serial", m_changer.Identity().serial);
  cf::Set(d.get(), "Storage Elements", static_cast<int64_t>(model.slots.size()));
  int loaded = 0;
  auto slots = cf::Array();
  for (size_t i = 0; i < model.slots.size(); ++i) {
    loaded += model.slots[i].full;
    auto e = cf::Dict();
    cf::Set(e.get(), "Storage Element", static_cast<int64_t>(i));
    cf::SetBool(e.get(), "Full", model.slots[i].full);
    cf::Set(e.get(), "Primary Volume Tag", m_tags[i].primary.value_or(model.slots[i].primaryTag));
    cf::Append(slots.get(), e.get());
  }
  cf::Set(d.get(), "Loaded", static_cast<int64_t>(loaded));
  cf::Set(d.get(), "Slots", slots.get());
  auto drives = cf::Array();
  for (size_t i = 0; i < model.drives.size(); ++i) {
    auto e = cf::Dict();
    cf::Set(e.get(), "Drive", static_cast<int64_t>(i));
    cf::SetBool(e.get(), "Full", model.drives[i].full);
    cf::Set(e.get(), "Device Identifier", model.drives[i].deviceId);
    cf::Append(drives.get(), e.get());
  }
  cf::Set(d.get(), "Drives", drives.get());
  return CFRef<CFDictionaryRef>(d.release());
}

}  // namespace changerhost
