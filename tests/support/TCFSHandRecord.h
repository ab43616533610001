// A changer file system's mount record laid out by hand, byte by byte, for the tests of both
// sides of mount(2): the platform's encoder and the kernel's reader.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ChangerFileSystemRecords.h"

namespace shelvonx::test {

// A record laid out by hand: 32-bit big-endian fields from 0, the endpoint word at 108, strings
// from 112.
struct HandRecord {
  std::string bytes = std::string(112, '\0');
  HandRecord& U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
    return *this;
  }
  HandRecord& U64(size_t at, uint64_t v) {
    U32(at, static_cast<uint32_t>(v >> 32));
    return U32(at + 4, static_cast<uint32_t>(v));
  }
  HandRecord& Str(size_t field, const std::string& s) {
    U32(field, static_cast<uint32_t>(bytes.size()));
    bytes += s;
    bytes.push_back('\0');
    return *this;
  }
  platform::tcfs::MountRecord Read() const {
    platform::tcfs::MountRecord r;
    std::string error;
    EXPECT_TRUE(platform::tcfs::DecodeMountRecord(bytes, r, error)) << error;
    return r;
  }
};

}  // namespace shelvonx::test
