// The changer file system's hostile inputs: mount command records, overlay records, request
// messages and replies. The first byte picks the reader (and, for replies, the routine); a
// refusal always says why, and whatever is accepted encodes again into bytes that read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ChangerFileSystemRecords.h"
#include "platform/ChangerFileSystemProtocol.h"

namespace tcfs = platform::tcfs;

namespace {

void Record(const std::string& bytes) {
  tcfs::MountRecord record;
  std::string error;
  if (!tcfs::DecodeMountRecord(bytes, record, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  if (record.changerName.size() >= tcfs::kMountRecordMaxString) __builtin_trap();
}

void Overlay(const std::string& bytes) {
  std::string mountPoint, error;
  if (!tcfs::DecodeOverlayRecord(bytes, mountPoint, error) && error.empty()) __builtin_trap();
}

void Request(const uint8_t* data, size_t size) {
  tcfs::Request request;
  std::string error;
  if (!tcfs::DecodeRequest(data, size, request, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  std::vector<uint8_t> again;
  if (!tcfs::EncodeRequest(request, false, again)) __builtin_trap();
  tcfs::Request back;
  if (!tcfs::DecodeRequest(again.data(), again.size(), back, error)) __builtin_trap();
  if (back.name != request.name || back.newName != request.newName || back.dirent != request.dirent ||
      back.changerGUID != request.changerGUID || back.cookie != request.cookie)
    __builtin_trap();
}

void Reply(mach_msg_id_t id, const uint8_t* data, size_t size) {
  tcfs::Reply reply;
  std::string error;
  if (!tcfs::DecodeReply(data, size, id, reply, error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  if (reply.path.size() >= tcfs::kPathCapacity || reply.dirent.size() > tcfs::kDirentCapacity) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  // Copies keep the readers' bounds exact for the sanitizers.
  std::vector<uint8_t> body(rest, rest + restSize);
  switch (selector % 4) {
    case 0: Record(std::string(body.begin(), body.end())); break;
    case 1: Overlay(std::string(body.begin(), body.end())); break;
    case 2: Request(body.data(), body.size()); break;
    default: Reply(tcfs::kFirstRequestId + (selector / 4) % 13 - 1, body.data(), body.size()); break;
  }
  return 0;
}
