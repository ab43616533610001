// Authorization rights: root and the members of group "admin" of the system root get a right,
// polkit decides for everyone else, and without polkit everyone else is refused; checked from
// credentials and for processes of other users, against a bus and polkitd of the test's own.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "PolkitWorld.h"
#include "TempRoot.h"
#include "platform/Log.h"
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
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // no polkit to ask
    // A user and group of no one's, with no supplementary groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0) _exit(2);
    _exit(AskForTheRight() == errAuthorizationDenied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: granted, 2: could not change user";
}

// Asks for the right from a process of that user, with that system bus: the status and the log.
std::string AskAs(uid_t uid, gid_t gid, const std::string& busAddress) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) _exit(2);
    std::string result;
    {
      platform::log::Capture capture;
      result = std::to_string(AskForTheRight()) + "\n";
      for (const std::string& line : capture.Lines()) result += line;
    }
    (void)!::write(fds[1], result.data(), result.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

class SecurityWithUsers : public Security {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Security::SetUp());
    if (::geteuid() != 0) GTEST_SKIP() << "becoming other users needs root";
    // "bin" is an administrator by name; the others read the root's group file.
    std::filesystem::create_directories(m_root + "/etc");
    std::ofstream(m_root + "/etc/group") << "admin:*:80:root,bin\n";
    std::filesystem::permissions(m_root, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
  }
  struct User {
    uid_t uid;
    gid_t gid;
  };
  // getpwnam's entry is overwritten by the next call: the ids are copied.
  static User Named(const char* name) {
    struct passwd* entryP = ::getpwnam(name);
    EXPECT_NE(entryP, nullptr) << name;
    return entryP != nullptr ? User{entryP->pw_uid, entryP->pw_gid} : User{0, 0};
  }
  static std::string Refused(uid_t uid, const std::string& why) {
    return std::to_string(errAuthorizationDenied) + "\nAuthorizationCopyRights: com.tavrin.shelvonx.formatdisk refused to user " +
           std::to_string(uid) + ": " + why + ".\n";
  }
};

TEST_F(SecurityWithUsers, PolkitDecidesForUsersOutsideAdmin) {
  shelvonx::test::PolkitWorld world;
  std::string whyNot;
  if (!world.Start(shelvonx::test::PolkitRulesGrantingOnly("daemon"), SHELVONX_SOURCE_DIR "/polkit/com.tavrin.shelvonx.policy",
                   true, &whyNot))
    GTEST_SKIP() << whyNot;
  User daemon = Named("daemon"), bin = Named("bin"), nobody = Named("nobody");
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::string answer;
  } cases[] = {
      // The rules refuse everyone but "daemon": root and admin are not asked about.
      {"root", 0, 0, "0\n"},
      {"a member of admin", bin.uid, bin.gid, "0\n"},
      {"a user polkit grants", daemon.uid, daemon.gid, "0\n"},
      {"a user polkit refuses", nobody.uid, nobody.gid, Refused(nobody.uid, "polkit refused it")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AskAs(c.uid, c.gid, world.Address()), c.answer);
  }
}

TEST_F(SecurityWithUsers, WithoutPolkitOnlyRootAndAdminHoldTheRight) {
  shelvonx::test::PolkitWorld busAlone;
  std::string whyNot;
  if (!busAlone.Start("", SHELVONX_SOURCE_DIR "/polkit/com.tavrin.shelvonx.policy", false, &whyNot))
    GTEST_SKIP() << whyNot;
  User daemon = Named("daemon"), bin = Named("bin");
  std::string noBus = "unix:path=" + m_root + "/no-bus";
  const std::string withoutPolkit = "only root and group admin hold it without polkit";
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::string bus;
    std::string answer;
  } cases[] = {
      {"root, no bus", 0, 0, noBus, "0\n"},
      {"a member of admin, no bus", bin.uid, bin.gid, noBus, "0\n"},
      {"another user, no bus", daemon.uid, daemon.gid, noBus,
       Refused(daemon.uid, withoutPolkit + " (no system bus)")},
      {"another user, a bus without polkitd", daemon.uid, daemon.gid, busAlone.Address(),
       Refused(daemon.uid, withoutPolkit + " (polkitd is not running)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AskAs(c.uid, c.gid, c.bus), c.answer);
  }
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
