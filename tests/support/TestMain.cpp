// main of the test binaries that run a simulated host: a private mount namespace first (see
// MountNamespace.h), then GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>

#include "MountNamespace.h"

int main(int argc, char** argv) {
  std::string whyNot;
  // Said once per process on stderr, so that a skipped mount test's reason is also in the log.
  if (!shelvonx::test::EnterPrivateMountNamespace(whyNot)) std::fprintf(stderr, "real mounts off: %s\n", whyNot.c_str());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
