// The test binaries' own mount namespace: a mount made here is not in the machine's table.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MountNamespace.h"

namespace {

std::string MountsOf(const std::string& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(MountNamespaceTest, AMountMadeByATestStaysInsideItsProcess) {
  std::string whyNot;
  if (!shelvonx::test::RealMountsPossible(&whyNot)) GTEST_SKIP() << whyNot;
  auto dir = std::filesystem::temp_directory_path() / ("shelvonx-ns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mount("shelvonx-test", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
  EXPECT_NE(MountsOf("/proc/self/mounts").find(dir.string()), std::string::npos);
  // pid 1 lives in the machine's namespace.
  EXPECT_EQ(MountsOf("/proc/1/mounts").find(dir.string()), std::string::npos);
  EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
  std::filesystem::remove(dir);
}

}  // namespace
