// Plug-in factories: registrations read from bundles' Info.plists, executables loaded with dlopen,
// instance counts per factory. One process-wide registry under one lock; the factory function
// itself is called without it, so that it may count its instance.
#include "platform/CFPlugIn.h"

#include <dlfcn.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CFInternal.h"
#include "platform/CFRef.h"
#include "platform/SysRoot.h"
#include "platform/ThreadAnnotations.h"

const CFStringRef kCFPlugInFactoriesKey = CFSTR("CFPlugInFactories");
const CFStringRef kCFPlugInTypesKey = CFSTR("CFPlugInTypes");

namespace {

// One registered factory: the bundle that declared it, the name of its factory function in that
// bundle's executable, and the type UUIDs it may make, as canonical strings.
struct Factory {
  CFRef<CFBundleRef> bundle;  // kept: a factory outlives the caller's reference to its plug-in
  std::string functionName;
  std::set<std::string> types;
};

struct Registry {
  platform::Mutex mutex;
  std::map<std::string, Factory> factories GUARDED_BY(mutex);  // by factory UUID string
  // Live instance counts by factory UUID string; an entry exists only while its count is positive.
  std::map<std::string, long> instances GUARDED_BY(mutex);
  std::map<std::string, void*> loaded GUARDED_BY(mutex);  // executables by host path, never closed
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: instances may be released during exit
  return *r;
}

// Message for the last CFPlugInInstanceCreate failure on this thread; cleared when a new creation
// starts.
thread_local std::string t_lastError;

// The key form of a UUID object is its CFUUIDCreateString text; null and objects that are not
// UUIDs give an empty key.
std::string UUIDKey(CFUUIDRef uuid) {
  if (!uuid || CFGetTypeID(uuid) != CFUUIDGetTypeID()) return "";
  CFRef<CFStringRef> text(CFUUIDCreateString(nullptr, uuid));
  return text ? CFStringUTF8(text.get()) : "";
}

// The canonical text of a UUID written in an Info.plist, "" when it does not parse.
std::string CanonicalUUID(CFTypeRef text) {
  // Parsing and printing again gives two spellings of one UUID the same key.
  if (!text || CFGetTypeID(text) != CFStringGetTypeID()) return "";
  CFRef<CFUUIDRef> uuid(CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(text)));
  return UUIDKey(uuid.get());
}

CFDictionaryRef DictionaryValue(CFDictionaryRef dict, CFStringRef key) {
  CFTypeRef value = dict ? CFDictionaryGetValue(dict, key) : nullptr;
  return value && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value) : nullptr;
}

// Reads the bundle's factories dictionary (factory UUID to function name) and its types dictionary
// (type UUID to an array of factory UUIDs); entries whose keys do not parse or whose values have
// the wrong type are skipped.
void RegisterFactories(CFBundleRef bundle) {
  CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
  CFDictionaryRef factories = DictionaryValue(info, kCFPlugInFactoriesKey);
  CFDictionaryRef types = DictionaryValue(info, kCFPlugInTypesKey);
  if (!factories) return;
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mutex);
  CFIndex count = CFDictionaryGetCount(factories);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(factories, keys.data(), values.data());
  for (CFIndex i = 0; i < count; ++i) {
    std::string id = CanonicalUUID(keys[static_cast<size_t>(i)]);
    CFTypeRef name = values[static_cast<size_t>(i)];
    if (id.empty() || !name || CFGetTypeID(name) != CFStringGetTypeID()) continue;
    // Registering a factory UUID again, from this bundle or another, replaces its bundle and
    // function and clears its types, which the types pass below then rebuilds.
    Factory& f = r.factories[id];
    f.bundle.reset(static_cast<CFBundleRef>(const_cast<void*>(CFRetain(bundle))));
    f.functionName = CFStringUTF8(static_cast<CFStringRef>(name));
    f.types.clear();
  }
  // Without a types dictionary the factories stay registered, but no type lookup or instance
  // creation will find them.
  if (!types) return;
  count = CFDictionaryGetCount(types);
  keys.assign(static_cast<size_t>(count), nullptr);
  values.assign(static_cast<size_t>(count), nullptr);
  CFDictionaryGetKeysAndValues(types, keys.data(), values.data());
  for (CFIndex i = 0; i < count; ++i) {
    std::string type = CanonicalUUID(keys[static_cast<size_t>(i)]);
    CFTypeRef list = values[static_cast<size_t>(i)];
    if (type.empty() || !list || CFGetTypeID(list) != CFArrayGetTypeID()) continue;
    auto array = static_cast<CFArrayRef>(list);
    for (CFIndex j = 0; j < CFArrayGetCount(array); ++j) {
      auto it = r.factories.find(CanonicalUUID(CFArrayGetValueAtIndex(array, j)));
      // Only this bundle's own factories take its type registrations.
      if (it != r.factories.end() && it->second.bundle.get() == bundle) it->second.types.insert(type);
    }
  }
}

}  // namespace

// A plug-in is its bundle: the returned reference is the CFBundle itself, and each successful
// create reads its registrations again.
CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef plugInURL) {
  CFBundleRef bundle = CFBundleCreate(allocator, plugInURL);
  if (bundle) RegisterFactories(bundle);
  return bundle;
}

CFBundleRef CFPlugInGetBundle(CFPlugInRef plugIn) { return plugIn; }

// Returns a new array even when there is no match, a bad type UUID or a null plug-in; the UUIDs
// are rebuilt from the registry's key strings.
CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn) {
  CFMutableArrayRef found = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  std::string type = UUIDKey(typeUUID);
  if (type.empty() || !plugIn) return found;
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mutex);
  for (const auto& [id, factory] : r.factories) {
    if (factory.bundle.get() != plugIn || !factory.types.count(type)) continue;
    CFRef<CFStringRef> text(CFStringCreateWithCString(nullptr, id.c_str(), kCFStringEncodingUTF8));
    CFRef<CFUUIDRef> uuid(CFUUIDCreateFromString(nullptr, text.get()));
    if (uuid) CFArrayAppendValue(found, uuid.get());
  }
  return found;
}

// On failure it returns nullptr with a message in t_lastError; the factory's bundle is retained
// locally so it stays alive while the executable is found and loaded outside the lock.
void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID) {
  t_lastError.clear();
  std::string id = UUIDKey(factoryUUID), type = UUIDKey(typeUUID);
  CFRef<CFBundleRef> bundle;
  std::string functionName;
  {
    Registry& r = TheRegistry();
    platform::MutexLock lock(r.mutex);
    auto it = r.factories.find(id);
    if (id.empty() || it == r.factories.end()) {
      t_lastError = "no factory " + id + " is registered";
      return nullptr;
    }
    if (!it->second.types.count(type)) {
      t_lastError = "factory " + id + " is not registered for type " + type;
      return nullptr;
    }
    bundle.reset(static_cast<CFBundleRef>(const_cast<void*>(CFRetain(it->second.bundle.get()))));
    functionName = it->second.functionName;
  }
  CFRef<CFURLRef> executable(CFBundleCopyExecutableURL(bundle.get()));
  // A 4096-byte buffer for the executable's path; a longer path fails as if there were no
  // executable.
  UInt8 path[4096];
  if (!executable || !CFURLGetFileSystemRepresentation(executable.get(), true, path, sizeof path)) {
    t_lastError = "the plug-in has no executable";
    return nullptr;
  }
  // The path is translated with platform::MacToHost before dlopen.
  std::string hostPath = platform::MacToHost(reinterpret_cast<const char*>(path));
  void* handle = nullptr;
  {
    Registry& r = TheRegistry();
    platform::MutexLock lock(r.mutex);
    // Inserts an empty slot for a new path; a failed dlopen erases it again so a later call
    // retries the load, while a loaded handle is reused and never closed.
    void*& loaded = r.loaded[hostPath];
    if (!loaded) loaded = ::dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    handle = loaded;
    if (!handle) {
      const char* why = ::dlerror();
      t_lastError = "cannot load " + hostPath + ": " + (why ? why : "unknown error");
      r.loaded.erase(hostPath);
      return nullptr;
    }
  }
  // Looked up on every call; the function then runs outside the lock, with the caller's allocator
  // and type UUID.
  auto function = reinterpret_cast<CFPlugInFactoryFunction>(::dlsym(handle, functionName.c_str()));
  if (!function) {
    t_lastError = "the plug-in has no function " + functionName;
    return nullptr;
  }
  void* instance = function(allocator, typeUUID);
  if (!instance) t_lastError = "the factory made no instance";
  return instance;
}

void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID) {
  std::string id = UUIDKey(factoryID);
  if (id.empty()) return;
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mutex);
  ++r.instances[id];
}

void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID) {
  std::string id = UUIDKey(factoryID);
  if (id.empty()) return;
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mutex);
  auto it = r.instances.find(id);
  // Removing more than was added only erases the entry, so no count below one is ever stored.
  if (it != r.instances.end() && --it->second <= 0) r.instances.erase(it);
}

// 0 for a factory with no live instances, an unknown one, or a null or non-UUID argument.
long platform::PlugInInstanceCount(CFUUIDRef factoryID) {
  std::string id = UUIDKey(factoryID);
  Registry& r = TheRegistry();
  platform::MutexLock lock(r.mutex);
  auto it = r.instances.find(id);
  return it == r.instances.end() ? 0 : it->second;
}

std::string platform::PlugInLastError() { return t_lastError; }
