// What is on a disc: its partitions and their file systems (type, label, UUID), read with libblkid.
// The disc is hostile input: its path is opened without following any link, only a block device
// or an image file is read, every value it gives is bounded and made printable, and the whole
// probe has a time-out, so that a drive that never answers costs the caller that much and no more.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace block {

struct Volume {
  int partition = 0;       // 0: the whole disc; else the partition's number in its table
  std::string device;      // the partition's own node ("/dev/loop3p1"); empty when it has none
  uint64_t offset = 0;     // bytes from the disc's start
  uint64_t size = 0;       // bytes
  std::string type;        // "ext2", "iso9660", ...; empty when no file system was recognised
  std::string label;
  std::string uuid;
};

struct Disc {
  std::string device;
  uint64_t size = 0;
  std::string partitionTable;  // "dos", "gpt", ...; empty when the disc has none
  std::vector<Volume> volumes;  // the whole disc's file system, or one entry per partition
};

// Longest label or UUID kept; what a disc says beyond it is cut.
inline constexpr size_t kMaxValueLength = 255;
// A table with more partitions than this is refused rather than walked.
inline constexpr int kMaxPartitions = 256;

struct ProbeOptions {
  double timeoutSeconds = 60;  // on the platform clock; a drive spinning up takes some seconds
};

// Probes the absolute path `device` (a block device or an image file). False with o_error when the
// path cannot be opened safely, is something else, the probe fails, its answer is inconsistent
// (two file-system signatures, a partition past the disc's end) or it does not finish in time.
bool ProbeDisc(const std::string& device, Disc& o_disc, std::string& o_error, const ProbeOptions& options = {});

// Runs `work` on a thread of its own and waits up to `timeoutSeconds` on the platform clock.
// False when it has not finished by then; the thread then finishes on its own, so `work` must
// own whatever it touches.
bool RunBounded(std::function<void()> work, double timeoutSeconds);

// `text` with every control byte replaced by '?' and cut to kMaxValueLength: a label goes into
// log lines and replies.
std::string PrintableValue(const char* text, size_t length);

}  // namespace block
