#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/BSD.h"
#include "platform/HostLink.h"
#include "platform/HostProtocol.h"
#include "platform/Log.h"
#include "platform/Security.h"

// The credentials are fixed when the ref is created, so later changes to the process's ids do not
// affect checks made with this ref.
struct AuthorizationOpaqueRef {
  platform::security::Credentials credentials;
};

namespace platform::security {

Credentials ProcessCredentials() {
  Credentials c;
  c.uid = ::geteuid();
  c.gid = ::getegid();
  // The first call returns the count. The second may return fewer if the groups changed in
  // between, or -1, in which case the list ends up empty.
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    c.groups.resize(static_cast<size_t>(count));
    count = ::getgroups(count, c.groups.data());
    c.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  return c;
}

bool IsAdministrator(const Credentials& credentials) {
  if (credentials.uid == 0) return true;
  // The admin group is read through bsd::getgrnam, so it comes from the root's group file; the
  // user name looked up below comes from the host's passwd database via ::getpwuid_r.
  struct group* groupP = bsd::getgrnam("admin");
  if (groupP == nullptr) return false;
  gid_t adminGID = groupP->gr_gid;
  std::vector<std::string> members;
  for (char** memberP = groupP->gr_mem; memberP != nullptr && *memberP != nullptr; ++memberP) members.push_back(*memberP);
  // The checks run in this order: primary gid, then supplementary groups, then the user's name
  // among the group's listed members.
  if (credentials.gid == adminGID) return true;
  if (std::find(credentials.groups.begin(), credentials.groups.end(), adminGID) != credentials.groups.end())
    return true;
  char buffer[1024];
  struct passwd entry {};
  struct passwd* entryP = nullptr;
  // A lookup error, including a record too large for the 1024-byte buffer, or an unknown uid means
  // the user is not an administrator.
  if (::getpwuid_r(credentials.uid, &entry, buffer, sizeof buffer, &entryP) != 0 || entryP == nullptr) return false;
  return std::find(members.begin(), members.end(), entryP->pw_name) != members.end();
}

namespace {

// The host refuses every right while its knob is set; a process without a host decides alone.
bool HostRefuses() {
  // Without a host link the decision is left entirely to Granted.
  if (!hostlink::Available()) return false;
  CFRef<CFMutableDictionaryRef> request = hostlink::NewRequest(hostproto::op::kAuthorize);
  CFRef<CFDictionaryRef> reply = hostlink::Call(request.get());
  // A reply without a status reads as -1, so a missing reply also refuses.
  return hostlink::ReplyStatus(reply.get(), -1) != 0;
}

// Root and group admin hold every right; anyone else holds one that polkit grants.
bool Granted(const Credentials& credentials, const char* right, bool allowInteraction) {
  if (IsAdministrator(credentials)) return true;
  std::string reason;
  PolkitAnswer answer = AskPolkit(right, ::getpid(), credentials.uid, allowInteraction, &reason);
  if (answer == PolkitAnswer::granted) return true;
  std::string text = std::string("AuthorizationCopyRights: ") + right + " refused to user " +
                     std::to_string(credentials.uid) + ": ";
  // unavailable means polkit could not be asked at all, which is different from a refusal, so the
  // message says who holds the right without it.
  if (answer == PolkitAnswer::unavailable)
    text += "only root and group admin hold it without polkit (" + reason + ").\n";
  else
    text += reason + ".\n";
  log::Write(LOG_NOTICE, text);
  return false;
}

bool ValidSet(const AuthorizationItemSet* set) {
  // A null set counts as an empty one. A non-empty set needs an items array and a non-null name in
  // every item.
  if (set == nullptr) return true;
  if (set->count > 0 && set->items == nullptr) return false;
  for (UInt32 i = 0; i < set->count; ++i)
    if (set->items[i].name == nullptr) return false;
  return true;
}

}  // namespace
}  // namespace platform::security

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  // The output is cleared first so that every failure leaves null in the caller's variable.
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  *authorization = nullptr;
  if (!platform::security::ValidSet(rights)) return errAuthorizationInvalidSet;
  auto* refP = new AuthorizationOpaqueRef{platform::security::ProcessCredentials()};
  // With no rights requested, the ref is made without any check.
  if (rights != nullptr && rights->count > 0) {
    OSStatus status = AuthorizationCopyRights(refP, rights, environment, flags, nullptr);
    if (status != errAuthorizationSuccess) {
      delete refP;
      return status;
    }
  }
  *authorization = refP;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* /*environment*/, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
  // Cleared first so that a caller never sees a stale set after a failure.
  if (authorizedRights != nullptr) *authorizedRights = nullptr;
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  // Unlike AuthorizationCreate, null rights is an error here.
  if (rights == nullptr || !platform::security::ValidSet(rights)) return errAuthorizationInvalidSet;
  // The host is asked once per call, before any right is checked, even when rights has no items.
  if (platform::security::HostRefuses()) return errAuthorizationDenied;
  bool allowInteraction = (flags & kAuthorizationFlagInteractionAllowed) != 0;
  // The check is all or nothing: the first refused right ends the call, and no partial set is
  // returned.
  for (UInt32 i = 0; i < rights->count; ++i)
    if (!platform::security::Granted(authorization->credentials, rights->items[i].name, allowInteraction))
      return errAuthorizationDenied;
  if (authorizedRights != nullptr) {
    // The returned set holds copies of the requested names only, with no values and zero flags.
    // The caller releases it with AuthorizationFreeItemSet.
    auto* setP = new AuthorizationItemSet{rights->count, nullptr};
    if (rights->count > 0) {
      setP->items = new AuthorizationItem[rights->count];
      for (UInt32 i = 0; i < rights->count; ++i) {
        size_t length = std::char_traits<char>::length(rights->items[i].name);
        char* nameP = new char[length + 1];
        std::copy_n(rights->items[i].name, length + 1, nameP);
        setP->items[i] = AuthorizationItem{nameP, 0, nullptr, 0};
      }
    }
    *authorizedRights = setP;
  }
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set) {
  if (set == nullptr) return errAuthorizationInvalidSet;
  // Releases the same pieces AuthorizationCopyRights allocates: each name, then the items array,
  // then the set.
  for (UInt32 i = 0; i < set->count; ++i) delete[] set->items[i].name;
  delete[] set->items;
  delete set;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags /*flags*/) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  delete authorization;
  return errAuthorizationSuccess;
}
