// Tests that mount (bind mounts, FUSE) run in a mount namespace of their own, entered by the test
// binary's main before any thread starts: whatever a test mounts disappears with its process,
// even when it is killed, and nothing it mounts shows in the machine's own table.
#pragma once
#include <string>

namespace shelvonx::test {

// Called once from main. False (with the reason) when this process may not have a namespace of
// its own (not root, no CAP_SYS_ADMIN, a container that forbids it); mounting is then off.
bool EnterPrivateMountNamespace(std::string& o_whyNot);

// Whether this test process may make real mounts, and if not why: for GTEST_SKIP.
bool RealMountsPossible(std::string* o_whyNot = nullptr);

// As RealMountsPossible, and /dev/fuse can be opened.
bool FuseMountsPossible(std::string* o_whyNot = nullptr);

// As RealMountsPossible, and /dev/loop-control can be opened: loop devices can be made.
bool LoopMountsPossible(std::string* o_whyNot = nullptr);

}  // namespace shelvonx::test
