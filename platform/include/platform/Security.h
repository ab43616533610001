// Authorization rights: a right is granted to root and to members of group "admin" of the system
// root (its /etc/group) without asking; anyone else gets it only when polkit grants the action of
// the right's name, with the desktop's authentication agent prompting when interaction is allowed.
// Without polkit (no system bus, no polkitd) everyone else is refused, and the log says why. All
// are refused while the host's "authorization-refused" knob is set.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/CFBase.h"

typedef SInt32 OSStatus;
typedef UInt32 AuthorizationFlags;
typedef struct AuthorizationOpaqueRef* AuthorizationRef;

enum : AuthorizationFlags {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1 << 0,
  kAuthorizationFlagExtendRights = 1 << 1,
  kAuthorizationFlagPartialRights = 1 << 2,
  kAuthorizationFlagDestroyRights = 1 << 3,
  kAuthorizationFlagPreAuthorize = 1 << 4,
};

enum : OSStatus {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationDenied = -60005,
  errAuthorizationInternal = -60008,
};

struct AuthorizationItem {
  const char* name;
  size_t valueLength;
  void* value;
  UInt32 flags;
};
struct AuthorizationItemSet {
  UInt32 count;
  AuthorizationItem* items;
};
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

// A reference for this process's user. Rights passed here are asked for as by CopyRights.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
// errAuthorizationSuccess when every right is granted, errAuthorizationDenied otherwise (logged,
// with the reason). kAuthorizationFlagInteractionAllowed lets polkit's agent prompt. With
// authorizedRights non-null a copy of the granted set is handed out (AuthorizationFreeItemSet).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);
OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

namespace platform::security {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// This process's effective user and groups.
Credentials ProcessCredentials();
// Root, or a member of group "admin" of the system root: by primary group, supplementary group
// or by name in the group's member list.
[[nodiscard]] bool IsAdministrator(const Credentials& credentials);

enum class PolkitAnswer { granted, refused, unavailable };
// Asks polkit whether the process `pid` of user `uid` may do `action`, letting the authentication
// agent prompt when `allowInteraction`. Not granted: `o_reason` says why, for a log line ("no
// system bus", "polkitd is not running", polkit's own error, or why polkit refused).
PolkitAnswer AskPolkit(const char* action, pid_t pid, uid_t uid, bool allowInteraction, std::string* o_reason);

}  // namespace platform::security
