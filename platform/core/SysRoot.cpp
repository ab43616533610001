/*
 * Maps paths between the simulated system and the host file system by adding or removing a root
 * prefix taken from the SHELVONX_SYSROOT environment variable. The prefix is read once and
 * published through an atomic pointer, so lookups take no lock; a reset swaps in a new string and
 * keeps the old one alive. Also offers purely lexical path normalisation.
 */
#include "platform/SysRoot.h"
#include "platform/ThreadAnnotations.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Lock-free so that a child between fork and exec can still map paths. A reset (tests only)
// keeps the old prefix alive: another thread may still be reading it.
std::atomic<const std::string*> g_prefix{nullptr};

// Trailing slashes are trimmed, so "/tmp/root//" becomes "/tmp/root". An unset variable gives an
// empty prefix, which turns mapping off.
const std::string* NewPrefixFromEnvironment() {
  const char* env = std::getenv("SHELVONX_SYSROOT");
  auto* root = new std::string(env ? env : "");
  while (!root->empty() && root->back() == '/') root->pop_back();
  return root;
}

}  // namespace

const std::string& SysRootHostPrefix() {
  const std::string* p = g_prefix.load(std::memory_order_acquire);
  if (p) return *p;
  const std::string* fresh = NewPrefixFromEnvironment();
  // When two threads race to initialise, the loser frees its string and uses the winner's, which
  // compare_exchange_strong has loaded into p.
  if (g_prefix.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *p;
}

void ResetSysRoot() {
  static platform::Mutex retiredMutex;
  static std::vector<std::unique_ptr<const std::string>> retired GUARDED_BY(retiredMutex);
  // The old string goes into a list that is never emptied, because a reference returned earlier
  // may still be in use.
  const std::string* old = g_prefix.exchange(NewPrefixFromEnvironment(), std::memory_order_acq_rel);
  platform::MutexLock lock(retiredMutex);
  if (old) retired.emplace_back(old);
}

std::string MacToHost(const std::string& macPath) {
  const std::string& prefix = SysRootHostPrefix();
  // Relative paths and an empty prefix pass through unchanged.
  if (prefix.empty() || macPath.empty() || macPath[0] != '/') return macPath;
  // Already mapped (a path handed back in by code that got it from the host side).
  if (macPath.compare(0, prefix.size(), prefix) == 0 &&
      (macPath.size() == prefix.size() || macPath[prefix.size()] == '/'))
    return macPath;
  // Example with prefix "/r": "/r/var" and "/r" are already mapped and come back as they are;
  // "/rx" is not, and becomes "/r/rx".
  return prefix + macPath;
}

std::string HostToMac(const std::string& hostPath) {
  const std::string& prefix = SysRootHostPrefix();
  if (prefix.empty()) return hostPath;
  if (hostPath.compare(0, prefix.size(), prefix) != 0) return hostPath;
  // Example with prefix "/r": "/r" maps to "/", "/r/etc" to "/etc", and "/rx" is left unchanged
  // because it only shares characters with the prefix.
  if (hostPath.size() == prefix.size()) return "/";
  if (hostPath[prefix.size()] != '/') return hostPath;
  return hostPath.substr(prefix.size());
}

// Needs an absolute path and returns "" otherwise. Collapses repeated slashes and ".", applies
// ".." without touching the file system, and drops ".." at the root. Example: "/a/./b/../c//"
// gives "/a/c", and "/.." gives "/".
std::string LexicallyNormalPath(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return "";
  std::vector<std::string> parts;
  size_t start = 1;
  // The <= lets the segment after the last slash be handled; a trailing slash yields an empty
  // segment that is skipped.
  while (start <= absolutePath.size()) {
    size_t slash = absolutePath.find('/', start);
    if (slash == std::string::npos) slash = absolutePath.size();
    std::string part = absolutePath.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace platform
