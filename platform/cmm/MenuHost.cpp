// The contextual-menu host: the clicked items as a context, the plug-in's command records read
// back as menu items, and the plug-in's life from its factory to its last release.
#include <algorithm>
#include <cstring>

#include "platform/ContextualMenu.h"

namespace platform::cmm {

// Builds a plain list of typeFileURL descriptors, each holding a path's bytes without a
// terminating NUL. On any failure the partial list is disposed, so the caller owns nothing.
OSErr BuildContext(const std::vector<std::string>& macPaths, AEDescList* o_context) {
  if (OSErr err = AECreateList(nullptr, 0, false, o_context); err != noErr) return err;
  for (const std::string& path : macPaths) {
    AEDesc item;
    OSErr err = AECreateDesc(typeFileURL, path.data(), static_cast<Size>(path.size()), &item);
    if (err == noErr) err = AEPutDesc(o_context, 0, &item);
    AEDisposeDesc(&item);
    if (err != noErr) {
      AEDisposeDesc(o_context);
      return err;
    }
  }
  return noErr;
}

// Items that fail to fetch, lack a name, or lack a full 4-byte command ID are skipped; a missing
// or mis-sized attributes value becomes 0.
std::vector<MenuItem> ReadCommandList(const AEDescList* commands) {
  std::vector<MenuItem> items;
  long count = 0;
  if (AECountItems(commands, &count) != noErr) return items;
  for (long i = 1; i <= count; ++i) {
    AEDesc record;
    // Since AEGetNthDesc only copies on an exact type match, only items stored as typeAERecord get
    // through.
    if (AEGetNthDesc(commands, i, typeAERecord, nullptr, &record) != noErr) continue;
    MenuItem item;
    char text[256] = {};
    Size textSize = 0;
    SInt32 id = 0;
    UInt32 attributes = 0;
    Size idSize = 0, attributesSize = 0;
    // Needs a typeChar value exactly; a name of any other type makes the record skipped.
    bool named = AEGetKeyPtr(&record, keyAEName, typeChar, nullptr, text, sizeof text, &textSize) == noErr;
    bool numbered = AEGetKeyPtr(&record, keyContextualMenuCommandID, typeSInt32, nullptr, &id, sizeof id, &idSize) == noErr &&
                    idSize == sizeof id;
    if (AEGetKeyPtr(&record, keyContextualMenuAttributes, typeSInt32, nullptr, &attributes, sizeof attributes,
                    &attributesSize) != noErr ||
        attributesSize != sizeof attributes)
      attributes = 0;
    // Disposed before the skip check, so every fetched record is freed.
    AEDisposeDesc(&record);
    if (!named || !numbered) continue;
    // textSize is the full stored size, hence the clamp: a 300-byte name yields its first 256
    // bytes.
    item.text.assign(text, static_cast<size_t>(std::min<Size>(textSize, sizeof text)));
    item.commandID = id;
    item.attributes = attributes;
    items.push_back(std::move(item));
  }
  return items;
}

// Loads the bundle, takes the first factory registered for the contextual-menu type, and queries
// the instance for the interface. Each failure returns null with o_error describing it.
std::unique_ptr<PlugIn> PlugIn::Load(const std::string& macBundlePath, std::string& o_error) {
  o_error.clear();
  std::unique_ptr<PlugIn> plugIn(new PlugIn());
  CFRef<CFStringRef> path(CFStringCreateWithCString(nullptr, macBundlePath.c_str(), kCFStringEncodingUTF8));
  CFRef<CFURLRef> url(path ? CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true) : nullptr);
  plugIn->m_plugIn.reset(url ? CFPlugInCreate(nullptr, url.get()) : nullptr);
  if (!plugIn->m_plugIn) {
    o_error = "no plug-in bundle at " + macBundlePath;
    return nullptr;
  }
  CFRef<CFArrayRef> factories(CFPlugInFindFactoriesForPlugInTypeInPlugIn(kContextualMenuTypeID, plugIn->m_plugIn.get()));
  if (!factories || CFArrayGetCount(factories.get()) == 0) {
    o_error = macBundlePath + " registers no contextual-menu factory";
    return nullptr;
  }
  auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories.get(), 0));
  auto unknown = static_cast<IUnknownVTbl**>(CFPlugInInstanceCreate(nullptr, factory, kContextualMenuTypeID));
  if (!unknown) {
    o_error = macBundlePath + ": " + PlugInLastError();
    return nullptr;
  }
  LPVOID interface = nullptr;
  // The IUnknown is released right after the query, because a successful QueryInterface hands back
  // its own reference.
  HRESULT result = (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kContextualMenuInterfaceID), &interface);
  (*unknown)->Release(unknown);
  if (result != S_OK || !interface) {
    o_error = macBundlePath + " does not offer the contextual-menu interface";
    return nullptr;
  }
  plugIn->m_interface = static_cast<ContextualMenuInterfaceStruct**>(interface);
  return plugIn;
}

// Runs before the members are destroyed, so the interface is released while the plug-in reference
// is still held.
PlugIn::~PlugIn() {
  if (m_interface) (*m_interface)->Release(m_interface);
}

// The plug-in fills the commands list; the items are read back even when it returns a nonzero
// status, and both lists are disposed afterwards.
OSStatus PlugIn::Examine(const std::vector<std::string>& macPaths, std::vector<MenuItem>& o_items) {
  o_items.clear();
  AEDescList context, commands;
  if (OSErr err = BuildContext(macPaths, &context); err != noErr) return err;
  if (OSErr err = AECreateList(nullptr, 0, false, &commands); err != noErr) {
    AEDisposeDesc(&context);
    return err;
  }
  OSStatus status = (*m_interface)->ExamineContext(m_interface, &context, &commands);
  o_items = ReadCommandList(&commands);
  AEDisposeDesc(&commands);
  AEDisposeDesc(&context);
  return status;
}

OSStatus PlugIn::Select(const std::vector<std::string>& macPaths, SInt32 commandID) {
  AEDescList context;
  if (OSErr err = BuildContext(macPaths, &context); err != noErr) return err;
  OSStatus status = (*m_interface)->HandleSelection(m_interface, &context, commandID);
  AEDisposeDesc(&context);
  return status;
}

// Needs a PlugIn that Load returned, since m_interface is only set on success.
void PlugIn::Cleanup() { (*m_interface)->PostMenuCleanup(m_interface); }

}  // namespace platform::cmm
