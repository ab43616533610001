// Disc images made at test time with the system's own tools, in a folder removed afterwards.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace block::test {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// The tool's full path in the usual program folders, or empty.
std::string FindTool(const std::string& name);
// Runs argv (argv[0] a full path) without a shell, its output discarded; true when it exits 0.
bool RunTool(const std::vector<std::string>& argv);

// A file of `size` zero bytes.
void MakeZeroFile(const std::string& path, uint64_t size);
// Writes one MBR partition entry (number 1..4, type byte, start and length in 512-byte sectors)
// and the table's signature.
void WriteMbrPartition(const std::string& path, int number, uint8_t type, uint32_t start, uint32_t sectors);

// One kind of disc image the tests make, and what a probe must find on it.
struct ImageKind {
  const char* name;
  const char* tool;            // the program that makes it
  const char* partitionTable;  // expected; "" for a disc without one
  int partition;               // the volume that holds the file system (0: the whole disc)
  const char* type;
  const char* label;
  const char* uuid;
  bool holdsFile;  // whether the tool put "hello.txt" on it
};
const std::vector<ImageKind>& ImageKinds();
// Test names and failures show the kind by its name.
inline void PrintTo(const ImageKind& kind, std::ostream* os) { *os << kind.name; }

// Makes `kind` at `image`, holding (where its tool can) the file "hello.txt" that says
// "hello from <name>\n". False with
// o_whyNot when its tool is not installed or fails.
bool MakeImage(const ImageKind& kind, const std::string& folder, const std::string& image, std::string& o_whyNot);

}  // namespace block::test
