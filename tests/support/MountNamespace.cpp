/*
 * Enters a private mount namespace once and records the outcome in two globals that the Possible
 * queries read afterwards. EnterPrivateMountNamespace must run before the queries mean anything;
 * until it succeeds, they answer false with the stored reason. The FUSE and loop checks add, on
 * top of that, an attempt to open their device node for reading and writing, which is closed again
 * at once.
 */
#include "MountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shelvonx::test {

namespace {
bool g_entered = false;
// Kept until EnterPrivateMountNamespace runs, so a binary whose main never calls it still reports
// a reason.
std::string g_whyNot = "the test binary's main did not set up a private mount namespace";
}  // namespace

bool EnterPrivateMountNamespace(std::string& o_whyNot) {
  o_whyNot.clear();
  if (::geteuid() != 0) {
    g_whyNot = o_whyNot = "mounting needs root";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    g_whyNot = o_whyNot = std::string("no private mount namespace (unshare: ") + std::strerror(errno) + ")";
    return false;
  }
  // Private all the way down, so that nothing mounted here propagates back to the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_whyNot = o_whyNot = std::string("cannot make the mount namespace private: ") + std::strerror(errno);
    return false;
  }
  // The reason is cleared on success, so RealMountsPossible hands back an empty one.
  g_entered = true;
  g_whyNot.clear();
  return true;
}

bool RealMountsPossible(std::string* o_whyNot) {
  if (o_whyNot) *o_whyNot = g_whyNot;
  return g_entered;
}

// As RealMountsPossible, and the device can be opened for reading and writing.
static bool MountsWithDevicePossible(const char* i_deviceP, std::string* o_whyNot) {
  if (!RealMountsPossible(o_whyNot)) return false;
  int fd = ::open(i_deviceP, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (o_whyNot) *o_whyNot = std::string(i_deviceP) + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool FuseMountsPossible(std::string* o_whyNot) { return MountsWithDevicePossible("/dev/fuse", o_whyNot); }

bool LoopMountsPossible(std::string* o_whyNot) { return MountsWithDevicePossible("/dev/loop-control", o_whyNot); }

}  // namespace shelvonx::test
