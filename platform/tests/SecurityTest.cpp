// Authorization rights: root and the members of group "admin" of the system root get a right,
// everyone else is refused, checked both from credentials and for a process of another user.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "TempRoot.h"
#include "platform/Security.h"

namespace {

class Security : public platform_test::TempRootTest {
 protected:
  Security() : TempRootTest("security") {}
};

OSStatus AskForTheRight() {
  AuthorizationRef authRef = nullptr;
  OSStatus err = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authRef);
  if (err != errAuthorizationSuccess) return err;
  AuthorizationItem right = {"com.tavrin.shelvonx.formatdisk", 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  err = AuthorizationCopyRights(authRef, &rights, nullptr, 19, nullptr);
  (void)AuthorizationFree(authRef, kAuthorizationFlagDefaults);
  return err;
}

TEST_F(Security, RootAndMembersOfAdminAreAdministratorsAndNobodyElse) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::filesystem::create_directories(m_root + "/etc");
  std::ofstream(m_root + "/etc/group") << "wheel:*:0:root\nadmin:*:80:root,alice," << nobody->pw_name << "\nstaff:*:20:\n";
  uid_t stranger = 54321;  // no passwd entry
  struct Case {
    const char* what;
    platform::security::Credentials credentials;
    bool admin;
  } cases[] = {
      {"root", {0, 0, {}}, true},
      {"primary group admin", {stranger, 80, {}}, true},
      {"supplementary group admin", {stranger, 20, {20, 80}}, true},
      {"named in admin's member list", {nobody->pw_uid, nobody->pw_gid, {}}, true},
      {"staff only", {stranger, 20, {20}}, false},
      {"wheel is not admin", {stranger, 0, {0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::security::IsAdministrator(c.credentials), c.admin);
  }
  // Without group "admin" in the root only root is one.
  std::ofstream(m_root + "/etc/group") << "staff:*:20:\n";
  EXPECT_FALSE(platform::security::IsAdministrator({stranger, 80, {80}}));
  EXPECT_TRUE(platform::security::IsAdministrator({0, 0, {}}));
}

TEST_F(Security, AProcessOfAUserOutsideAdminIsRefusedTheRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  std::filesystem::create_directories(m_root + "/etc");
  std::ofstream(m_root + "/etc/group") << "admin:*:80:root\n";
  // The other user must be able to read the root's group file, so that it is refused for not
  // being in the group rather than for not finding it.
  std::filesystem::permissions(m_root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  EXPECT_EQ(AskForTheRight(), errAuthorizationSuccess);  // root
  pid_t child = ::fork();
  if (child == 0) {
    // A user and group of no one's, with no supplementary groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0) _exit(2);
    _exit(AskForTheRight() == errAuthorizationDenied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: granted, 2: could not change user";
}

TEST_F(Security, MalformedRequestsAreRefused) {
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, nullptr), errAuthorizationInvalidRef);
  AuthorizationRef authRef = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &authRef), errAuthorizationSuccess);
  AuthorizationRights noItems = {1, nullptr};
  EXPECT_EQ(AuthorizationCopyRights(authRef, &noItems, nullptr, 0, nullptr), errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(authRef, nullptr, nullptr, 0, nullptr), errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(nullptr, &noItems, nullptr, 0, nullptr), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationFree(authRef, 0), errAuthorizationSuccess);
}

}  // namespace
