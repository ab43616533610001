/*
 * Reads what a disc holds with libblkid and returns it as a Disc. ProbeDisc opens the path,
 * accepts only a block device or a regular file, and reopens it read-only and non-blocking through
 * /proc/self/fd. It then runs ProbeOpenDisc on a detached thread through RunBounded. ProbeOpenDisc
 * reads the size and the partition list. Without a table it probes the whole disc as one Volume;
 * otherwise it bounds-checks each partition and probes that byte range with ProbeFileSystem. The
 * descriptor and the result are shared_ptrs, so a probe that outlives the time-out still owns
 * them.
 */
#include "BlockProbe.h"

#include <blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "RealMounts.h"
#include "platform/Clock.h"

namespace block {

namespace {

using simhost::UniqueFd;

// Lets Probe free the libblkid probe on every return path.
struct ProbeDeleter {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// Gives an empty string when the tag is absent or the lookup fails; libblkid's length bounds the
// copy.
std::string Value(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data) return {};
  return PrintableValue(data, length);
}

// The kernel's name for a partition's node: "sda" + "1", "loop3" + "p1".
std::string PartitionNode(const std::string& disc, int number) {
  // An empty disc name or a partition number of zero or less yields no node.
  if (disc.empty() || number <= 0) return {};
  // For example "/dev/sda" with 1 gives "/dev/sda1", while "/dev/loop3" ends in a digit and gives
  // "/dev/loop3p1".
  std::string node = disc + (std::isdigit(static_cast<unsigned char>(disc.back())) ? "p" : "") + std::to_string(number);
  struct stat st {};
  // Only a real node; a link or anything else planted under that name is not the partition.
  if (::lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return node;
}

// The file system (if any) in [offset, offset + size) of the open disc.
bool ProbeFileSystem(int fd, const std::string& name, Volume& io_volume, std::string& o_error) {
  // Limits the probe to the volume's range; for a whole disc that is offset 0 and the disc's size.
  Probe probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(io_volume.offset),
                                       static_cast<blkid_loff_t>(io_volume.size)) != 0) {
    o_error = name + ": cannot set up the probe";
    return false;
  }
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
  // Partition probing is off here, so only a file-system superblock in this range is looked for,
  // with just its type, label and UUID.
  blkid_probe_enable_partitions(probe.get(), 0);
  // blkid_do_safeprobe returns 0 when a file system is found, 1 when none is, -2 when signatures
  // conflict and -1 on error.
  int rc = blkid_do_safeprobe(probe.get());
  if (rc == -2) {
    o_error = name + ": more than one file system signature";
    return false;
  }
  if (rc < 0) {
    o_error = name + ": cannot be read";
    return false;
  }
  // A result of 1 falls through as success with type, label and UUID left empty.
  if (rc == 0) {
    io_volume.type = Value(probe.get(), "TYPE");
    io_volume.label = Value(probe.get(), "LABEL");
    io_volume.uuid = Value(probe.get(), "UUID");
  }
  return true;
}

bool ProbeOpenDisc(int fd, const std::string& device, bool isBlock, Disc& o_disc, std::string& o_error) {
  Probe probe(blkid_new_probe());
  // An offset and size of 0 let the probe cover the whole device.
  if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) {
    o_error = device + ": cannot set up the probe";
    return false;
  }
  blkid_loff_t size = blkid_probe_get_size(probe.get());
  if (size < 0) {
    o_error = device + ": cannot tell its size";
    return false;
  }
  o_disc.size = static_cast<uint64_t>(size);
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  int count = list ? blkid_partlist_numof_partitions(list) : 0;
  // A table over kMaxPartitions (256) is refused before any entry is read.
  if (count > kMaxPartitions) {
    o_error = device + ": " + std::to_string(count) + " partitions, more than " + std::to_string(kMaxPartitions);
    return false;
  }
  blkid_parttable table = list && count > 0 ? blkid_partlist_get_table(list) : nullptr;
  // No table, or one with no entries, gives a single Volume with partition 0 and offset 0 spanning
  // the disc.
  if (!table || count <= 0) {
    Volume whole;
    whole.size = o_disc.size;
    if (!ProbeFileSystem(fd, device, whole, o_error)) return false;
    o_disc.volumes.push_back(std::move(whole));
    return true;
  }
  const char* tableType = blkid_parttable_get_type(table);
  o_disc.partitionTable = tableType ? PrintableValue(tableType, std::strlen(tableType)) : "";
  for (int i = 0; i < count; ++i) {
    blkid_partition partition = blkid_partlist_get_partition(list, i);
    // A missing entry is skipped, so volumes can hold fewer entries than count.
    if (!partition) continue;
    Volume volume;
    volume.partition = blkid_partition_get_partno(partition);
    blkid_loff_t start = blkid_partition_get_start(partition);
    blkid_loff_t sectors = blkid_partition_get_size(partition);
    // Both in 512-byte sectors, whatever the disc's own sector size.
    constexpr uint64_t kSector = 512;
    // Checked in sectors without overflow: start is compared with size/512 first, so the
    // subtraction cannot wrap. A disc of 2048 sectors with start 2040 and 16 sectors is refused
    // because 16 > 8.
    if (start < 0 || sectors <= 0 || static_cast<uint64_t>(start) > o_disc.size / kSector ||
        static_cast<uint64_t>(sectors) > o_disc.size / kSector - static_cast<uint64_t>(start)) {
      o_error = device + ": partition " + std::to_string(volume.partition) + " lies past the end of the disc";
      return false;
    }
    // Neither product can overflow, since start plus sectors is at most size/512.
    volume.offset = static_cast<uint64_t>(start) * kSector;
    volume.size = static_cast<uint64_t>(sectors) * kSector;
    // Only a block device has partition nodes; for an image file, device stays empty.
    if (isBlock) volume.device = PartitionNode(device, volume.partition);
    // One partition that fails to probe fails the whole disc.
    if (!ProbeFileSystem(fd, device + " partition " + std::to_string(volume.partition), volume, o_error)) return false;
    o_disc.volumes.push_back(std::move(volume));
  }
  return true;
}

}  // namespace

// Stops at a NUL, at length or at kMaxValueLength characters; "A\tB" becomes "A?B". Bytes of 0x80
// and above are kept.
std::string PrintableValue(const char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && out.size() < kMaxValueLength; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  return out;
}

// The state is shared, so a thread that finishes after the caller has returned still has a mutex
// and flag to write to.
bool RunBounded(std::function<void()> work, double timeoutSeconds) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  // The thread is detached and never joined; work is moved into it, so it owns what it captured.
  std::thread([state, work = std::move(work)] {
    work();
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The flag is read under the mutex, so a finish signalled before the wait began is still seen.
  return platform::clock::WaitUntil(state->done, lock, platform::clock::Now() + timeoutSeconds,
                                    [&] { return state->finished; });
}

bool ProbeDisc(const std::string& device, Disc& o_disc, std::string& o_error, const ProbeOptions& options) {
  // Reset first, so a failure leaves an empty Disc.
  o_disc = Disc{};
  o_error.clear();
  if (device.empty() || device[0] != '/') {
    o_error = device + ": not an absolute path";
    return false;
  }
  // No link anywhere on the way, and nothing but a block device or a file is opened for reading:
  // a FIFO or a socket planted under the name is refused before it could block.
  UniqueFd path = simhost::OpenBeneath("/", device.substr(1), false);
  if (!path) {
    o_error = device + ": " + std::strerror(errno ? errno : ENOENT);
    return false;
  }
  struct stat st {};
  if (::fstat(path.get(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
    o_error = device + ": neither a block device nor an image file";
    return false;
  }
  std::string through = "/proc/self/fd/" + std::to_string(path.get());
  // The descriptor is shared with the probe thread and stays open until that thread ends, even
  // after a time-out. O_NONBLOCK keeps the open from waiting on the device.
  auto fd = std::make_shared<UniqueFd>(::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!*fd) {
    o_error = device + ": " + std::strerror(errno);
    return false;
  }
  struct Result {
    Disc disc;
    std::string error;
    bool ok = false;
  };
  // The result is shared with the probe thread, and device is copied into the lambda, so nothing
  // the thread touches belongs to this frame.
  auto result = std::make_shared<Result>();
  result->disc.device = device;
  bool isBlock = S_ISBLK(st.st_mode);
  bool finished = RunBounded(
      [fd, result, device, isBlock] {
        result->ok = ProbeOpenDisc(fd->get(), device, isBlock, result->disc, result->error);
      },
      options.timeoutSeconds);
  if (!finished) {
    // The time-out is cut to whole seconds in the message: 2.5 shows as "2 s".
    o_error = device + ": no answer within " + std::to_string(static_cast<long>(options.timeoutSeconds)) + " s";
    return false;
  }
  if (!result->ok) {
    o_error = result->error;
    return false;
  }
  // The probed Disc is moved out only when the probe finished and succeeded.
  o_disc = std::move(result->disc);
  return true;
}

}  // namespace block
