/*
 * Keeps the host's service tree in one mutex-guarded map keyed by service id, with pending publish
 * and terminate notifications and per-service interest subscriptions in two more maps. A service
 * is created invisible, becomes matchable once published, and on termination takes its whole
 * subtree with it. Matching goes from Match, AddNotification, Publish and TerminateLocked through
 * MatchesLocked to MatchesDictionary, which checks a service's class chain and properties against
 * a matching dictionary. Subscriber callbacks run synchronously while m_mutex is held. Owner calls
 * happen only after the lock has been released.
 */
#include "Registry.h"

#include <algorithm>
#include <functional>

#include "CFUtil.h"
#include "platform/ChangerDriverNames.h"

namespace simhost {
namespace {

// Superclass of every class the host publishes; anything else derives from IOService.
const std::map<std::string, std::string>& SuperClasses() {
  // Classes missing from this table fall back to IOService in ClassChainOf, so only classes with
  // another superclass strictly need an entry.
  static const std::map<std::string, std::string> table = {
      {"IOService", "IORegistryEntry"},
      {"IOStorage", "IOService"},
      {"IOMedia", "IOStorage"},
      {k_mediaBSDClientClass, "IOService"},
      {k_changerMediaClass, "IOMedia"},
      {k_changerRoboticsClass, "IOService"},
      {k_changerBlockSwitchClass, "IOService"},
      {k_changerDataTransferElemClass, "IOService"},
      {k_changerDiscServicesClass, "IOService"},
  };
  return table;
}

// A property the service lacks never equals the wanted value.
bool ValuesEqual(CFDictionaryRef properties, CFTypeRef key, CFTypeRef wanted) {
  CFTypeRef have = CFDictionaryGetValue(properties, key);
  return have && CFEqual(have, wanted);
}

// Every key/value pair of `table` must be present and CFEqual on the service, so an empty table
// matches anything.
bool PropertyMatch(CFDictionaryRef properties, CFDictionaryRef table) {
  CFIndex n = CFDictionaryGetCount(table);
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  CFDictionaryGetKeysAndValues(table, keys.data(), values.data());
  for (CFIndex i = 0; i < n; ++i)
    if (!ValuesEqual(properties, keys[static_cast<size_t>(i)], values[static_cast<size_t>(i)])) return false;
  return true;
}

}  // namespace

// Walks superclass links until IORegistryEntry. For example k_changerMediaClass gives
// {k_changerMediaClass, IOMedia, IOStorage, IOService, IORegistryEntry}, and an unlisted class
// gives {class, IOService, IORegistryEntry}.
std::vector<std::string> ClassChainOf(const std::string& className) {
  if (className == "IORegistryEntry") return {"IORegistryEntry"};
  std::vector<std::string> chain{className};
  const auto& supers = SuperClasses();
  std::string current = className;
  while (current != "IORegistryEntry") {
    auto it = supers.find(current);
    current = it == supers.end() ? std::string("IOService") : it->second;
    // A table entry that resolves a class to itself would repeat forever. The chain is then cut
    // off at IORegistryEntry.
    if (current == chain.back()) current = "IORegistryEntry";
    chain.push_back(current);
  }
  return chain;
}

bool MatchesDictionary(const std::vector<std::string>& classChain, CFDictionaryRef properties,
                       CFDictionaryRef matching) {
  // A null dictionary matches nothing, while an empty one matches every service because the loop
  // below never runs.
  if (!matching) return false;
  CFIndex n = CFDictionaryGetCount(matching);
  std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  CFDictionaryGetKeysAndValues(matching, keys.data(), values.data());
  for (CFIndex i = 0; i < n; ++i) {
    CFTypeRef key = keys[static_cast<size_t>(i)];
    CFTypeRef value = values[static_cast<size_t>(i)];
    auto name = cf::ToString(key);
    // Keys must be strings; any other key type rejects the service.
    if (!name) return false;
    if (*name == "IOProviderClass") {
      auto cls = cf::ToString(value);
      // The provider class must be a string found anywhere in the chain, so "IOService" matches
      // every service except the root.
      if (!cls || std::find(classChain.begin(), classChain.end(), *cls) == classChain.end()) return false;
    } else if (*name == "IOPropertyMatch") {
      if (cf::IsDict(value)) {
        if (!PropertyMatch(properties, static_cast<CFDictionaryRef>(value))) return false;
      } else if (cf::IsArray(value)) {
        auto array = static_cast<CFArrayRef>(value);
        bool any = false;
        for (CFIndex j = 0; j < CFArrayGetCount(array) && !any; ++j) {
          CFTypeRef entry = CFArrayGetValueAtIndex(array, j);
          any = cf::IsDict(entry) && PropertyMatch(properties, static_cast<CFDictionaryRef>(entry));
        }
        if (!any) return false;
      } else {
        // An IOPropertyMatch value that is neither a dictionary nor an array rejects the service.
        return false;
      }
    } else if (*name == "IOMatchCategory" || *name == "IOProbeScore") {
      continue;  // they rank drivers; they do not select services
    } else if (!ValuesEqual(properties, key, value)) {
      return false;
    }
  }
  return true;
}

// The root takes id 1 because m_nextService starts at 1, which is why Root() can return the
// constant. The root is published from the start and has parent 0.
Registry::Registry() {
  Service root;
  root.id = m_nextService++;
  root.classChain = ClassChainOf("IORegistryEntry");
  root.properties = cf::Dict();
  root.published = true;
  m_services.emplace(root.id, std::move(root));
}

ServiceId Registry::Create(const std::string& className, ServiceId parent, CFDictionaryRef properties,
                           ServiceOwner* owner) {
  platform::MutexLock lock(m_mutex);
  Service s;
  s.id = m_nextService++;
  s.classChain = ClassChainOf(className);
  // The caller's dictionary is copied into a mutable one, so later changes by either side stay
  // separate.
  s.properties = properties ? CFRef<CFMutableDictionaryRef>(CFDictionaryCreateMutableCopy(nullptr, 0, properties))
                            : cf::Dict();
  s.owner = owner;
  auto p = m_services.find(parent);
  // An unknown parent, such as 0, leaves the service detached with parent 0, so Ancestors and
  // Search stop at it.
  if (p != m_services.end()) {
    s.parent = parent;
    p->second.children.push_back(s.id);
  }
  ServiceId id = s.id;
  m_services.emplace(id, std::move(s));
  return id;
}

void Registry::Publish(ServiceId id) {
  platform::MutexLock lock(m_mutex);
  auto it = m_services.find(id);
  // Publishing happens at most once, and a terminated service can never be published.
  if (it == m_services.end() || it->second.published || it->second.terminated) return;
  it->second.published = true;
  // Publish notifications fire synchronously under the lock, in ascending notification id order.
  for (auto& [nid, n] : m_notifications)
    if (n.kind == NotificationKind::publish && MatchesLocked(it->second, n.matching.get()))
      n.subscriber->ServiceMatched(n.cookie, id);
}

void Registry::Terminate(ServiceId id) {
  platform::MutexLock lock(m_mutex);
  TerminateLocked(id);
}

// Walks the subtree children first, so the deepest services are marked terminated and announced
// before their parents.
void Registry::TerminateLocked(ServiceId id) {
  auto it = m_services.find(id);
  if (it == m_services.end() || it->second.terminated) return;
  // A copy is taken because each recursive call erases the child from this very vector at its end.
  std::vector<ServiceId> children = it->second.children;
  for (ServiceId child : children) TerminateLocked(child);
  Service& s = m_services.at(id);
  s.terminated = true;
  // Interest subscribers learn of the termination before terminate notifications fire. A service
  // that was never published fires no terminate notifications.
  for (auto& [iid, interest] : m_interests)
    if (interest.service == id) interest.subscriber->InterestMessage(interest.cookie, id, kMessageServiceIsTerminated, 0);
  if (s.published)
    for (auto& [nid, n] : m_notifications)
      if (n.kind == NotificationKind::terminate && MatchesLocked(s, n.matching.get()))
        n.subscriber->ServiceMatched(n.cookie, id);
  // Unlinking from the parent keeps Children limited to live services. The terminated entry itself
  // stays in m_services, so Exists still reports it.
  auto p = m_services.find(s.parent);
  if (p != m_services.end()) std::erase(p->second.children, id);
}

void Registry::SetValue(ServiceId id, const std::string& key, CFTypeRef value) {
  platform::MutexLock lock(m_mutex);
  auto it = m_services.find(id);
  // Nothing checks published or terminated here, so drivers may keep editing a terminated
  // service's properties.
  if (it != m_services.end()) cf::Set(it->second.properties.get(), key, value);
}

const Registry::Service* Registry::FindLocked(ServiceId id) const {
  auto it = m_services.find(id);
  return it == m_services.end() ? nullptr : &it->second;
}

bool Registry::Exists(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  return FindLocked(id) != nullptr;
}

bool Registry::IsTerminated(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  // An unknown id counts as terminated.
  return !s || s->terminated;
}

bool Registry::IsPublished(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  return s && s->published && !s->terminated;
}

std::string Registry::ClassName(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  return s ? s->classChain.front() : std::string();
}

std::vector<std::string> Registry::ClassChain(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  return s ? s->classChain : std::vector<std::string>{};
}

CFRef<CFTypeRef> Registry::CopyValue(ServiceId id, const std::string& key) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  if (!s) return {};
  return CFRef<CFTypeRef>::Retain(cf::Get(s->properties.get(), key));
}

CFRef<CFDictionaryRef> Registry::CopyProperties(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  if (!s) return {};
  return CFRef<CFDictionaryRef>(CFDictionaryCreateCopy(nullptr, s->properties.get()));
}

ServiceId Registry::Parent(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  return s ? s->parent : 0;
}

std::vector<ServiceId> Registry::Ancestors(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  std::vector<ServiceId> out;
  const Service* s = FindLocked(id);
  // Stops at the first service whose parent is 0, so the root appears last and a detached service
  // yields nothing.
  while (s && s->parent) {
    out.push_back(s->parent);
    s = FindLocked(s->parent);
  }
  return out;
}

std::vector<ServiceId> Registry::Children(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  return s ? s->children : std::vector<ServiceId>{};
}

std::vector<ServiceId> Registry::Descendants(ServiceId id) const {
  platform::MutexLock lock(m_mutex);
  std::vector<ServiceId> out;
  // Pre-order walk: each child is listed before its own descendants. AssertHeld satisfies the
  // thread-safety analysis inside the lambda.
  std::function<void(ServiceId)> walk = [&](ServiceId current) {
    m_mutex.AssertHeld();
    const Service* s = FindLocked(current);
    if (!s) return;
    for (ServiceId child : s->children) {
      out.push_back(child);
      walk(child);
    }
  };
  walk(id);
  return out;
}

CFRef<CFTypeRef> Registry::Search(ServiceId id, const std::string& key, bool parents) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  while (s) {
    if (CFTypeRef v = cf::Get(s->properties.get(), key)) return CFRef<CFTypeRef>::Retain(v);
    if (!parents) break;
    // Climbs one parent at a time and stops after the root, whose parent is 0.
    s = s->parent ? FindLocked(s->parent) : nullptr;
  }
  return {};
}

bool Registry::MatchesLocked(const Service& s, CFDictionaryRef matching) const {
  return MatchesDictionary(s.classChain, s.properties.get(), matching);
}

std::vector<ServiceId> Registry::Match(CFDictionaryRef matching) const {
  platform::MutexLock lock(m_mutex);
  std::vector<ServiceId> out;
  // The map iterates in ascending id, which is creation order.
  for (const auto& [id, s] : m_services)
    if (s.published && !s.terminated && MatchesLocked(s, matching)) out.push_back(id);
  return out;
}

bool Registry::MatchPropertyTable(ServiceId id, CFDictionaryRef table) const {
  platform::MutexLock lock(m_mutex);
  const Service* s = FindLocked(id);
  return s && MatchesLocked(*s, table);
}

int Registry::RequestSetProperty(ServiceId id, const std::string& key, CFTypeRef value) {
  ServiceOwner* owner = nullptr;
  {
    // The owner is fetched under the lock and called after the lock is released, because
    // SetProperty may block until a load completes.
    platform::MutexLock lock(m_mutex);
    const Service* s = FindLocked(id);
    if (!s) return kSimBadArgument;
    if (s->terminated) return kSimNoDevice;
    owner = s->owner;
  }
  if (!owner) return kSimUnsupported;
  return owner->SetProperty(id, key, value);
}

uint64_t Registry::AddNotification(NotificationKind kind, CFDictionaryRef matching, Subscriber* subscriber,
                                   uint64_t cookie, std::vector<ServiceId>& o_existing) {
  // Cleared even before locking, so callers never see stale ids.
  o_existing.clear();
  platform::MutexLock lock(m_mutex);
  // Notifications and interests draw ids from one counter, so the two kinds never share an id, and
  // 0 is never handed out.
  uint64_t id = m_nextNotification++;
  m_notifications.emplace(id, Notification{kind, CFRef<CFDictionaryRef>::Retain(matching), subscriber, cookie});
  // The notification is registered and existing matches are collected under the same lock, so no
  // publish can slip between them. Terminate notifications report no existing services.
  if (kind == NotificationKind::publish)
    for (const auto& [sid, s] : m_services)
      if (s.published && !s.terminated && MatchesLocked(s, matching)) o_existing.push_back(sid);
  return id;
}

void Registry::RemoveNotification(uint64_t id) {
  platform::MutexLock lock(m_mutex);
  m_notifications.erase(id);
}

uint64_t Registry::AddInterest(ServiceId service, Subscriber* subscriber, uint64_t cookie) {
  platform::MutexLock lock(m_mutex);
  // A terminated service sends no more messages: interest in it is refused, as the kernel does.
  const Service* s = FindLocked(service);
  // 0 tells the caller the subscription was refused, since real ids start at 1.
  if (!s || s->terminated) return 0;
  uint64_t id = m_nextNotification++;
  m_interests.emplace(id, Interest{service, subscriber, cookie});
  return id;
}

int Registry::RemoveInterest(uint64_t id) {
  ServiceOwner* owner = nullptr;
  ServiceId service = 0;
  {
    platform::MutexLock lock(m_mutex);
    auto it = m_interests.find(id);
    if (it == m_interests.end()) return kSimBadArgument;
    service = it->second.service;
    const Service* s = FindLocked(service);
    owner = s ? s->owner : nullptr;
  }
  // The owner is consulted without the lock. If the release fails, the interest stays registered.
  if (owner && owner->InterestReleaseFails(service)) return kSimError;
  platform::MutexLock lock(m_mutex);
  // If RemoveSubscriber already dropped this interest meanwhile, erase does nothing and the call
  // still succeeds.
  m_interests.erase(id);
  return kSimSuccess;
}

void Registry::RemoveSubscriber(Subscriber* subscriber) {
  platform::MutexLock lock(m_mutex);
  // Drops every notification and interest of that subscriber, so it receives no further callbacks
  // once this returns.
  std::erase_if(m_notifications, [&](const auto& e) { return e.second.subscriber == subscriber; });
  std::erase_if(m_interests, [&](const auto& e) { return e.second.subscriber == subscriber; });
}

void Registry::SendMessage(ServiceId service, uint32_t type, uint64_t argument) {
  platform::MutexLock lock(m_mutex);
  // Delivered under the lock in ascending interest id order.
  for (auto& [iid, interest] : m_interests)
    if (interest.service == service) interest.subscriber->InterestMessage(interest.cookie, service, type, argument);
}

}  // namespace simhost
