// What a person waits for on a changer volume, side by side in one run: a long listing of 200
// entries (which must load no disc), and a 100 MB file read directly from the partition's folder
// and through the volume, with the page caches warm, the volume's dropped, and both dropped. Run by hand as
// root; the volume lives in a mount namespace of the process's own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChangerVolumeFS.h"
#include "MountNamespace.h"
#include "platform/Clock.h"

namespace {

namespace fs = std::filesystem;
using simhost::fuse::ChangerVolumeBackend;

constexpr int k_entries = 200;
constexpr size_t k_bigSize = 100u << 20;
constexpr size_t k_readSize = 1u << 20;

// Entries "Disc 001".."Disc 199" over small folders, and "Big" over the folder of the big file.
class Backend : public ChangerVolumeBackend {
 public:
  explicit Backend(std::string base) : m_base(std::move(base)) {}
  std::vector<Entry> ListEntries() override {
    std::vector<Entry> entries;
    for (int i = 1; i < k_entries; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "Disc %03d", i);
      Entry e;
      e.name = name;
      e.attributes.st_mode = 0755;
      entries.push_back(e);
    }
    Entry big;
    big.name = "Big";
    big.attributes.st_mode = 0755;
    entries.push_back(big);
    return entries;
  }
  int OpenEntry(const std::string& name, std::string& o_hostMountPath) override {
    ++opens;
    o_hostMountPath = m_base + (name == "Big" ? "/big" : "/small");
    return 0;
  }
  void ReportUse(const std::string&) override {}
  int RenameEntry(const std::string&, const std::string&) override { return EPERM; }
  void MoveItem(const std::string&, const std::string&, const std::string&) override {}
  void DeleteItem(const std::string&, const std::string&) override {}
  std::string PrivateAttribute(const std::string&) override { return ""; }

  std::atomic<int> opens{0};

 private:
  std::string m_base;
};

std::string g_base;
std::string g_mountPoint;
std::unique_ptr<Backend> g_backend;
std::unique_ptr<simhost::fuse::MountedChangerVolume> g_volume;

void LongListing(benchmark::State& state) {
  int before = g_backend->opens;
  for (auto _ : state) {
    DIR* dir = ::opendir(g_mountPoint.c_str());
    int count = 0;
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.') continue;
      struct stat st;
      if (::lstat((g_mountPoint + "/" + d->d_name).c_str(), &st) != 0) state.SkipWithError("lstat failed");
      ++count;
    }
    ::closedir(dir);
    if (count != k_entries) state.SkipWithError("wrong entry count");
  }
  state.counters["OpenEntry calls"] = g_backend->opens - before;
}

// Drops the pages of `path` from the page cache (of the volume, for a path in it).
void DropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // a cache that stays only makes the figure kinder
  ::close(fd);
}

bool ReadAll(const std::string& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  return total == k_bigSize;
}

// `drop` lists the files whose cached pages go before each read (outside the timing).
void ReadBig(benchmark::State& state, const std::string& path, const std::vector<std::string>& drop) {
  std::vector<char> buffer(k_readSize);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& file : drop) DropCache(file);
    state.ResumeTiming();
    if (!ReadAll(path, buffer)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_bigSize));
}

std::string Direct() { return g_base + "/big/file"; }
std::string ThroughVolume() { return g_mountPoint + "/Big/file"; }

// Both caches warm: memory against memory.
void ReadDirect(benchmark::State& state) { ReadBig(state, Direct(), {}); }
void ReadThroughVolumeWarm(benchmark::State& state) { ReadBig(state, ThroughVolume(), {}); }
// The volume's cache dropped, the partition's warm: the cost of the pass-through itself.
void ReadThroughVolumeCold(benchmark::State& state) { ReadBig(state, ThroughVolume(), {ThroughVolume()}); }
// Every cache dropped: the file comes from the disk, as a disc's content would.
void ReadDirectFromDisk(benchmark::State& state) { ReadBig(state, Direct(), {Direct()}); }
void ReadThroughVolumeFromDisk(benchmark::State& state) {
  ReadBig(state, ThroughVolume(), {ThroughVolume(), Direct()});
}

bool SetUp() {
  std::string why;
  if (!shelvonx::test::EnterPrivateMountNamespace(why) || !shelvonx::test::FuseMountsPossible(&why)) {
    std::fprintf(stderr, "changervolume_bench: no FUSE mounts: %s\n", why.c_str());
    return false;
  }
  std::string pattern = (fs::temp_directory_path() / "changervolume-bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return false;
  g_base = pattern;
  g_mountPoint = g_base + "/Changer";
  fs::create_directories(g_mountPoint);
  fs::create_directories(g_base + "/small");
  fs::create_directories(g_base + "/big");
  std::vector<char> chunk(k_readSize);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  FILE* file = std::fopen((g_base + "/big/file").c_str(), "wb");
  if (!file) return false;
  for (size_t written = 0; written < k_bigSize; written += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), file);
  std::fclose(file);
  platform::clock::UseScaled(1);
  g_backend = std::make_unique<Backend>(g_base);
  simhost::fuse::Options options;
  std::string error;
  g_volume = simhost::fuse::Mount(g_mountPoint, *g_backend, options, error);
  if (!g_volume) {
    std::fprintf(stderr, "changervolume_bench: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

BENCHMARK(LongListing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadThroughVolumeWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadThroughVolumeCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadDirectFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadThroughVolumeFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool ready = SetUp();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  g_volume.reset();
  if (!g_base.empty()) fs::remove_all(g_base);
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
