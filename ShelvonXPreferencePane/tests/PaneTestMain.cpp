// main of the pane's tests: a private mount namespace as for every test of a simulated host (see
// MountNamespace.h), an offscreen application, then GoogleTest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdio>

#include "MountNamespace.h"

// Under the leak checker: what the toolkit and the font library keep for the life of the process
// (caches, the platform plug-in) is not this system's leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6Core.so\nleak:libQt6Gui.so\nleak:libQt6Widgets.so\nleak:libglib-2.0.so\n";
}

int main(int argc, char** argv) {
  std::string whyNot;
  if (!shelvonx::test::EnterPrivateMountNamespace(whyNot)) std::fprintf(stderr, "real mounts off: %s\n", whyNot.c_str());
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
