// Loads the Nautilus extensions of $XDG_DATA_HOME/nautilus-python/extensions as Nautilus does:
// through the nautilus-python module, which starts Python and registers each extension's class as
// a type. Then runs a Python script (in that interpreter) that asks them for their menu items.
//   nautilus_menu_host MODULE SCRIPT [PATH...]
// The script finds the types in NAUTILUS_HOST_TYPES and the paths in NAUTILUS_HOST_PATHS.
// Exit 77 when the module cannot be loaded here.
#include <dlfcn.h>
#include <glib-object.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

gboolean LoadModule(GTypeModule*) { return TRUE; }
void UnloadModule(GTypeModule*) {}

void InitModuleClass(gpointer classP, gpointer) {
  auto* moduleClassP = G_TYPE_MODULE_CLASS(classP);
  moduleClassP->load = LoadModule;
  moduleClassP->unload = UnloadModule;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nautilus_menu_host MODULE SCRIPT [PATH...]\n");
    return 64;
  }
  void* moduleP = ::dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (moduleP == nullptr) {
    std::printf("cannot load %s: %s\n", argv[1], ::dlerror());
    return 77;
  }
  using Initialize = void (*)(GTypeModule*);
  using ListTypes = void (*)(const GType**, int*);
  using RunString = int (*)(const char*);
  auto initialize = reinterpret_cast<Initialize>(::dlsym(moduleP, "nautilus_module_initialize"));
  auto listTypes = reinterpret_cast<ListTypes>(::dlsym(moduleP, "nautilus_module_list_types"));
  auto runString = reinterpret_cast<RunString>(::dlsym(moduleP, "PyRun_SimpleString"));
  if (initialize == nullptr || listTypes == nullptr || runString == nullptr) {
    std::printf("%s is not a nautilus-python module\n", argv[1]);
    return 77;
  }
  std::string paths;
  for (int i = 3; i < argc; ++i) paths += std::string(argv[i]) + "\n";
  ::setenv("NAUTILUS_HOST_PATHS", paths.c_str(), 1);  // before Python starts and copies the environment
  GType hostModuleType = g_type_register_static_simple(G_TYPE_TYPE_MODULE, "ShelvonXTestModule", sizeof(GTypeModuleClass),
                                                       InitModuleClass, sizeof(GTypeModule), nullptr, GTypeFlags(0));
  auto* typeModuleP = G_TYPE_MODULE(g_object_new(hostModuleType, nullptr));
  (void)g_type_module_use(typeModuleP);
  initialize(typeModuleP);
  const GType* typesP = nullptr;
  int count = 0;
  listTypes(&typesP, &count);
  std::string names;
  for (int i = 0; i < count; ++i) names += std::string(i ? " " : "") + g_type_name(typesP[i]);
  // Type names are identifiers with '+': safe inside a Python string.
  std::stringstream script;
  script << "import os\nos.environ['NAUTILUS_HOST_TYPES'] = '" << names << "'\n";
  std::ifstream in(argv[2]);
  script << in.rdbuf();
  return runString(script.str().c_str()) == 0 ? 0 : 1;
}
