// Request-path costs of the CNID tables: run by hand (build target cnid_bench), not by ctest.
// A table of 100 000 items in 100 folders of 1 000 entries, a 10 240-byte directory block, and
// paths at depth 10. The curve: folders of 1 000 to 100 000 items, looked up and listed with the
// folder index (second argument 1) and by walking the child lists (0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CNIDTables.h"
#include "ChangerData.h"
#include "MountData.h"
#include "platform/SysRoot.h"

namespace {

constexpr UInt64 k_GUID = 0x00A0B0C0D0E0F001ULL;
constexpr int k_folders = 100;
constexpr int k_entriesPerFolder = 1000;

std::string ItemName(int i) { return "item-" + std::to_string(i) + ".dat"; }

// A table that could not be built would time failure paths.
void Require(bool i_ok, const char* i_whatP) {
  if (i_ok) return;
  fprintf(stderr, "cnid_bench: unable to %s.\n", i_whatP);
  exit(1);
}

struct Table {
  Table() {
    char templ[] = "/tmp/cnidbench.XXXXXX";
    root = mkdtemp(templ);
    setenv("SHELVONX_SYSROOT", root.c_str(), 1);
    platform::ResetSysRoot();
    std::filesystem::create_directories(root + "/Library/Changers/bench");
    Require(StartMountLists(), "start the mount lists");
    Require(InitializeCNIDTables(), "initialise the CNID tables");
    changer = new ChangerData();
    changer->m_changerGUID = k_GUID;
    changer->m_changerMountPathP = mountPath;
    (void)FSPathMakeRef(reinterpret_cast<const UInt8*>("/Library/Changers/bench"), &changer->m_changerDir, nullptr);  // the timed calls fail visibly without it
    Require(AddChangerDataToList(changer), "list the changer");
    Require(InitializeCNIDTable(changer), "set up the CNID table");
    for (int f = 0; f < k_folders; ++f) {
      folders.push_back(Lookup(k_rootCNID, ("folder " + std::to_string(f)).c_str()));
      for (int i = 0; i < k_entriesPerFolder; ++i) Lookup(folders.back(), ItemName(i).c_str());
    }
    deep = k_rootCNID;
    for (int d = 0; d < 10; ++d) deep = Lookup(deep, ("level " + std::to_string(d)).c_str());
  }
  ~Table() {
    (void)RemoveChangerDataFromList(changer);  // the process ends next; its log says why
    changer->m_changerMountPathP = nullptr;
    delete changer;
    std::filesystem::remove_all(root);
  }
  CNID Lookup(CNID parent, const char* name) {
    CNID cnid = 0, parentCNID = 0;
    Require(LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, parent, name, false, &cnid, &parentCNID),
            "add an item");
    return cnid;
  }
  std::string root;
  char mountPath[32] = "/Volumes/Changer";
  ChangerData* changer = nullptr;
  std::vector<CNID> folders;
  CNID deep = 0;
};

Table& TheTable() {
  static Table table;
  return table;
}

void BM_LookupInFolderOf1000(benchmark::State& state) {
  Table& table = TheTable();
  std::mt19937 random(1);
  for (auto _ : state) {
    CNID cnid = table.Lookup(table.folders[random() % k_folders], ItemName(int(random() % k_entriesPerFolder)).c_str());
    benchmark::DoNotOptimize(cnid);
  }
}
BENCHMARK(BM_LookupInFolderOf1000);

void BM_LookupLastOfFolderOf1000(benchmark::State& state) {
  Table& table = TheTable();
  // The first item added is the last of its child list: the longest walk.
  std::string name = ItemName(0);
  for (auto _ : state) benchmark::DoNotOptimize(table.Lookup(table.folders[7], name.c_str()));
}
BENCHMARK(BM_LookupLastOfFolderOf1000);

void BM_LookupCNIDsForDirEnt10240(benchmark::State& state) {
  Table& table = TheTable();
  std::vector<UInt8> block;
  int entries = 0;
  for (int i = 0;; i += 2, ++entries) {
    std::string name = ItemName(i);
    UInt16 length = UInt16((8 + name.size() + 1 + 3) & ~3u);
    if (block.size() + length > k_dirEntBlockSize) break;
    std::vector<UInt8> record(length, 0);
    std::memcpy(record.data() + 4, &length, 2);
    record[7] = UInt8(name.size());
    std::memcpy(record.data() + 8, name.c_str(), name.size());
    block.insert(block.end(), record.begin(), record.end());
  }
  std::vector<UInt8> out(k_dirEntBlockSize);
  for (auto _ : state) {
    if (!LookupCNIDsForDirEnt(k_GUID, 0, 0, table.folders[3], block.data(), out.data(), UInt32(block.size()))) {
      state.SkipWithError("LookupCNIDsForDirEnt failed");
      break;
    }
  }
  state.counters["entries"] = entries;
}
BENCHMARK(BM_LookupCNIDsForDirEnt10240);

void BM_PathFromCNIDDepth10(benchmark::State& state) {
  Table& table = TheTable();
  for (auto _ : state) {
    char* path = nullptr;
    if (!PathFromCNID(k_GUID, table.deep, &path, nullptr)) {
      state.SkipWithError("PathFromCNID failed");
      break;
    }
    free(path);
  }
}
BENCHMARK(BM_PathFromCNIDDepth10);

const int k_curveSizes[] = {1000, 3000, 10000, 30000, 100000};

// One folder per size, in the same table, made once (with the index: walking would take minutes).
CNID CurveFolder(int i_size) {
  static std::vector<std::pair<int, CNID>> s_folders;
  for (const auto& [size, folder] : s_folders)
    if (size == i_size) return folder;
  Table& table = TheTable();
  CNID folder = table.Lookup(k_rootCNID, ("curve " + std::to_string(i_size)).c_str());
  for (int i = 0; i < i_size; ++i) table.Lookup(folder, ItemName(i).c_str());
  s_folders.push_back({i_size, folder});
  return folder;
}

void UseIndex(benchmark::State& state) {
  Require(SetCNIDFolderIndexUse(k_GUID, state.range(1) != 0), "switch the folder index");
}

// An item of the folder, at random: the walk goes half the list on average.
void BM_LookupInFolder(benchmark::State& state) {
  int size = int(state.range(0));
  CNID folder = CurveFolder(size);
  Table& table = TheTable();
  UseIndex(state);
  std::mt19937 random(2);
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) names.push_back(ItemName(int(random() % unsigned(size))));
  size_t next = 0;
  table.Lookup(folder, names[0].c_str());  // builds the index outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(table.Lookup(folder, names[next++ % names.size()].c_str()));
  Require(SetCNIDFolderIndexUse(k_GUID, true), "switch the folder index back on");
}

// Every item of the folder through the directory-entry request, block by block, as a listing
// of the changer volume asks for them.
void BM_ListFolderCNIDs(benchmark::State& state) {
  int size = int(state.range(0));
  CNID folder = CurveFolder(size);
  UseIndex(state);
  std::vector<std::vector<UInt8>> blocks(1);
  for (int i = 0; i < size; ++i) {
    std::string name = ItemName(i);
    UInt16 length = UInt16((8 + name.size() + 1 + 3) & ~3u);
    if (blocks.back().size() + length > k_dirEntBlockSize) blocks.emplace_back();
    std::vector<UInt8> record(length, 0);
    std::memcpy(record.data() + 4, &length, 2);
    record[7] = UInt8(name.size());
    std::memcpy(record.data() + 8, name.c_str(), name.size());
    blocks.back().insert(blocks.back().end(), record.begin(), record.end());
  }
  std::vector<UInt8> out(k_dirEntBlockSize);
  for (auto _ : state) {
    for (const std::vector<UInt8>& block : blocks) {
      if (!LookupCNIDsForDirEnt(k_GUID, 0, 0, folder, block.data(), out.data(), UInt32(block.size()))) {
        state.SkipWithError("LookupCNIDsForDirEnt failed");
        break;
      }
    }
  }
  state.counters["blocks"] = double(blocks.size());
  Require(SetCNIDFolderIndexUse(k_GUID, true), "switch the folder index back on");
}

void CurveArgs(benchmark::internal::Benchmark* b, bool i_listing) {
  for (int indexed : {0, 1})
    for (int size : k_curveSizes)
      // Listing 100 000 items by walking takes minutes; the curve to 30 000 shows its growth.
      if (!(i_listing && !indexed && size > 30000)) b->Args({size, indexed});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_LookupInFolder)->Apply([](benchmark::internal::Benchmark* b) { CurveArgs(b, false); });
BENCHMARK(BM_ListFolderCNIDs)->Apply([](benchmark::internal::Benchmark* b) { CurveArgs(b, true); });

}  // namespace

BENCHMARK_MAIN();
