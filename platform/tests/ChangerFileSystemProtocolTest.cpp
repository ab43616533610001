/*
 * Round-trips changer file system requests and replies through the encoder and decoder, checking
 * exact message sizes, field offsets and both byte orders. Make fills every request field, and
 * Fields lists only what each routine's layout carries, so a sent request can be compared with its
 * decoded copy. Malformed cases encode a valid message, damage one field in place, and expect the
 * decoder to fail with a specific error text and to reset its output. Replies are encoded against
 * a request header from RequestHeader, which supplies the port the reply goes to and the id that
 * the reply answers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ChangerFileSystemProtocol.h"

namespace {

namespace tcfs = platform::tcfs;
using tcfs::Reply;
using tcfs::Request;

constexpr uint64_t kGUID = 0x0123456789ABCDEFull;
// Thirty-one characters, so with its NUL it fills 32 bytes; that is the 32 in the expected size of
// request 1007 below.
const std::string kEntry = std::string("Disc A\x01") + "0123456789ABCDEF00030001";

// Reads a T at a byte offset through memcpy, so odd offsets such as 41 or 56 need no aligned
// pointer; the caller must keep offset plus sizeof(T) within the vector.
template <class T>
T At(const std::vector<uint8_t>& m, size_t offset) {
  T v;
  std::memcpy(&v, m.data() + offset, sizeof v);
  return v;
}

// Sets every field to a distinct nonzero value so that a field dropped or read from the wrong
// place by any layout shows up as a difference in Fields.
Request Make(mach_msg_id_t id) {
  Request r;
  r.id = id;
  r.changerGUID = kGUID;
  r.storageElem = 3;
  r.device = 1;
  r.cookie = 0x01020304;
  r.itemCNID = 0x11223344;
  r.parentCNID = 0x55667788;
  r.targetParentCNID = 0x99AABBCC;
  r.flag = 1;
  r.name = kEntry;
  r.newName = "new name";
  // Twelve bytes of entry data; request 1008 carries them after a count, which gives its size of
  // 56 + 12.
  r.dirent = {1, 0, 0, 0, 12, 0, 8, 1, 'a', 0, 0, 0};
  return r;
}

// What each routine's layout carries of a request; the rest must come back as defaults.
std::string Fields(const Request& r) {
  switch (r.id) {
    case 1000: return std::to_string(r.changerGUID) + "/" + std::to_string(r.storageElem) + "/" + std::to_string(r.device) + "/" + r.name;
    case 1001: case 1002: case 1003: return std::to_string(r.cookie);
    case 1004: return std::to_string(r.changerGUID) + "/" + std::to_string(r.storageElem) + "/" + std::to_string(r.device);
    case 1005: return std::to_string(r.flag) + "/" + r.name + "/" + r.newName;
    case 1006: case 1010: return std::to_string(r.changerGUID) + "/" + std::to_string(r.itemCNID);
    case 1007:
      return std::to_string(r.changerGUID) + "/" + std::to_string(r.storageElem) + "/" + std::to_string(r.device) +
             "/" + std::to_string(r.parentCNID) + "/" + r.name + "/" + std::to_string(r.flag);
    case 1008:
      return std::to_string(r.changerGUID) + "/" + std::to_string(r.parentCNID) + "/" + std::to_string(r.dirent.size());
    case 1009:
      return std::to_string(r.changerGUID) + "/" + std::to_string(r.parentCNID) + "/" + std::to_string(r.itemCNID) +
             "/" + r.name + "/" + std::to_string(r.targetParentCNID) + "/" + r.newName;
    case 1011: return r.name;
    // Ids outside 1000..1011 carry nothing, so any two such requests compare equal.
    default: return "";
  }
}

TEST(ChangerFileSystemProtocolTest, EveryRequestHasItsSizeAndReadsBackTheSameInEitherByteOrder) {
  // Expected byte sizes indexed by id - 1000. For 1007 this is 60 bytes of fixed fields, kEntry's
  // 32 bytes and a 4-byte flag; for 1008 it is 56 bytes plus the 12-byte dirent.
  const size_t sizes[] = {304, 36, 36, 36, 48, 548, 44, 60 + 32 + 4, 56 + 12, 564, 44, 288};
  for (mach_msg_id_t id = 1000; id <= 1011; ++id) {
    Request sent = Make(id);
    std::vector<uint8_t> native, foreign;
    ASSERT_TRUE(tcfs::EncodeRequest(sent, false, native)) << id;
    ASSERT_TRUE(tcfs::EncodeRequest(sent, true, foreign)) << id;
    EXPECT_EQ(native.size(), sizes[id - 1000]) << id;
    EXPECT_EQ(foreign.size(), native.size()) << id;
    // Offset 20 is msgh_id in the Mach header, and 28 is the integer-representation byte of the
    // NDR record; the foreign encoding must mark a different byte order there.
    EXPECT_EQ(At<mach_msg_id_t>(native, 20), id);
    EXPECT_EQ(native[28], NDR_record.int_rep) << id;
    EXPECT_NE(foreign[28], NDR_record.int_rep) << id;
    Request fromNative, fromForeign;
    std::string error;
    ASSERT_TRUE(tcfs::DecodeRequest(native.data(), native.size(), fromNative, error)) << id << ": " << error;
    ASSERT_TRUE(tcfs::DecodeRequest(foreign.data(), foreign.size(), fromForeign, error)) << id << ": " << error;
    // Comparing only the carried fields lets fields a routine does not carry decode as defaults
    // without failing the test.
    EXPECT_EQ(Fields(fromNative), Fields(sent)) << id;
    EXPECT_EQ(Fields(fromForeign), Fields(sent)) << id;
  }
  // The GUID travels as one 64-bit value: in the other order its bytes are reversed.
  std::vector<uint8_t> native, foreign;
  ASSERT_TRUE(tcfs::EncodeRequest(Make(1000), false, native));
  ASSERT_TRUE(tcfs::EncodeRequest(Make(1000), true, foreign));
  EXPECT_EQ(At<uint64_t>(native, 32), kGUID);
  // The 16-bit storage element sits at offset 40 and the name string at 48, where its characters
  // are the same in either byte order.
  EXPECT_EQ(At<uint64_t>(foreign, 32), __builtin_bswap64(kGUID));
  EXPECT_EQ(At<uint16_t>(foreign, 40), __builtin_bswap16(3));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(foreign.data()) + 48), kEntry);
}

TEST(ChangerFileSystemProtocolTest, ItemLookupPutsTheNewEntryFlagAfterThePaddedName) {
  Request r = Make(1007);
  r.name = "abcd";  // count 5, padded to 8
  std::vector<uint8_t> m;
  ASSERT_TRUE(tcfs::EncodeRequest(r, false, m));
  // The message has 60 bytes before the name, 8 for the padded name and 4 for the flag, so the
  // flag sits at 60 + 8 = 68 and the message ends at 72.
  EXPECT_EQ(m.size(), 72u);
  EXPECT_EQ(At<uint32_t>(m, 56), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 60), "abcd");
  EXPECT_EQ(m[68], 1);
  EXPECT_EQ(At<uint32_t>(m, 48), 0x55667788u);

  // Swapped first: a foreign count still finds the flag.
  std::vector<uint8_t> foreign;
  ASSERT_TRUE(tcfs::EncodeRequest(r, true, foreign));
  // The swapped count reads natively as 0x05000000, so the decoder must swap it before it can use
  // it.
  EXPECT_EQ(At<uint32_t>(foreign, 56), __builtin_bswap32(5));
  Request back;
  std::string error;
  ASSERT_TRUE(tcfs::DecodeRequest(foreign.data(), foreign.size(), back, error)) << error;
  EXPECT_EQ(back.name, "abcd");
  EXPECT_EQ(back.flag, 1);
}

TEST(ChangerFileSystemProtocolTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    mach_msg_id_t id;
    void (*spoil)(std::vector<uint8_t>&);
    const char* error;
  };
  // Each case damages a freshly encoded message. The error text is matched as a substring, so only
  // its distinguishing part is fixed here.
  Case cases[] = {
      {"short", 1000, [](std::vector<uint8_t>& m) { m.resize(300); }, "of 300 bytes, expected 304"},
      {"oversized", 1001, [](std::vector<uint8_t>& m) { m.resize(40); }, "of 40 bytes, expected 36"},
      {"header only", 1003, [](std::vector<uint8_t>& m) { m.resize(20); }, "shorter than its header"},
      {"unterminated file name", 1000, [](std::vector<uint8_t>& m) { std::memset(m.data() + 48, 'x', 256); },
       "i_deviceFileName is not terminated"},
      {"unterminated new name", 1005, [](std::vector<uint8_t>& m) { std::memset(m.data() + 292, 'x', 256); },
       "i_newFileName is not terminated"},
      {"unterminated device", 1011, [](std::vector<uint8_t>& m) { std::memset(m.data() + 32, 'x', 256); },
       "i_deviceP is not terminated"},
      {"name count beyond capacity", 1007,
       [](std::vector<uint8_t>& m) {
         uint32_t count = 300;
         std::memcpy(m.data() + 56, &count, 4);
       },
       "name count 300 outside 1..256"},
      {"name count beyond the message", 1007,
       [](std::vector<uint8_t>& m) {
         // With a count of 200 the decoder expects 60 + 200 + 4 = 264 bytes, while the message
         // holds 96.
         uint32_t count = 200;
         std::memcpy(m.data() + 56, &count, 4);
       },
       "expected 264"},
      {"name not terminated within its count", 1007, [](std::vector<uint8_t>& m) { m[60 + 31] = 'x'; },
       "i_filename is not terminated"},
      {"entry count beyond capacity", 1008,
       [](std::vector<uint8_t>& m) {
         uint32_t count = 10244;
         std::memcpy(m.data() + 52, &count, 4);
       },
       "entry count 10244 beyond 10240"},
      {"entry count beyond the message", 1008,
       [](std::vector<uint8_t>& m) {
         // With a count of 16 the decoder expects 56 + 16 = 72 bytes, while the message holds 68.
         uint32_t count = 16;
         std::memcpy(m.data() + 52, &count, 4);
       },
       "expected 72"},
      {"unknown id", 1012, [](std::vector<uint8_t>& m) { std::memcpy(m.data() + 20, "\xf4\x03\0\0", 4); }, "unknown request id"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m;
    ASSERT_TRUE(tcfs::EncodeRequest(Make(c.id), false, m)) << c.what;
    c.spoil(m);
    Request r;
    // Preset to a nonzero id so that the check below proves a failed decode resets the request.
    r.id = 77;
    std::string error;
    EXPECT_FALSE(tcfs::DecodeRequest(m.data(), m.size(), r, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(r.id, 0) << c.what;
  }
  std::vector<uint8_t> m;
  Request tooLong = Make(1000);
  // 256 characters leave no room for the NUL in a 256-byte field, so encoding must fail.
  tooLong.name = std::string(256, 'x');
  EXPECT_FALSE(tcfs::EncodeRequest(tooLong, false, m));
  Request tooManyEntries = Make(1008);
  // 10244 entries exceed the same 10240 limit that the decoder enforces.
  tooManyEntries.dirent.assign(10244, 0);
  EXPECT_FALSE(tcfs::EncodeRequest(tooManyEntries, false, m));
}

mach_msg_header_t RequestHeader(mach_msg_id_t id) {
  mach_msg_header_t h{};
  // The remote port 0x1203 is the one the reply is addressed to, as the bad-id test checks.
  h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND) | MACH_MSGH_BITS_COMPLEX;
  h.msgh_remote_port = 0x1203;
  h.msgh_local_port = 0x503;
  h.msgh_id = id;
  return h;
}

TEST(ChangerFileSystemProtocolTest, UnknownIdsGetTheBadIdReply) {
  // 999 and 1012 lie just outside the routines 1000..1011.
  for (mach_msg_id_t id : {999, 1012}) {
    Reply reply;
    reply.status = 3;
    std::vector<uint8_t> m;
    tcfs::EncodeReply(RequestHeader(id), reply, m);
    // A refusal is the 24-byte header, the 8-byte NDR record and the 4-byte return code only,
    // whatever the Reply holds.
    ASSERT_EQ(m.size(), 36u) << id;
    // Only the send-once disposition of the request's remote port survives, and the reply has no
    // local port.
    EXPECT_EQ(At<mach_msg_bits_t>(m, 0), static_cast<mach_msg_bits_t>(MACH_MSG_TYPE_PORT_SEND_ONCE));
    EXPECT_EQ(At<mach_msg_size_t>(m, 4), 36u);
    EXPECT_EQ(At<mach_port_t>(m, 8), 0x1203u);
    EXPECT_EQ(At<mach_port_t>(m, 12), MACH_PORT_NULL);
    // A reply id is the request id plus 100.
    EXPECT_EQ(At<mach_msg_id_t>(m, 20), id + 100);
    EXPECT_EQ(At<kern_return_t>(m, 32), MIG_BAD_ID);
    Reply back;
    std::string error;
    ASSERT_TRUE(tcfs::DecodeReply(m.data(), m.size(), id, back, error)) << error;
    EXPECT_EQ(back.retCode, MIG_BAD_ID);
  }
}

TEST(ChangerFileSystemProtocolTest, RepliesHaveTheirSizesAndReadBack) {
  Reply reply;
  reply.cookie = 7;
  reply.status = 2;
  reply.path = "/Volumes/Disc";  // 13 characters
  reply.itemCNID = 40;
  reply.parentCNID = 2;
  reply.dirent = {1, 2, 3, 4, 5};
  reply.isInDrive = true;
  struct Case {
    mach_msg_id_t id;
    size_t size;
    std::string (*fields)(const Reply&);
    std::string expected;
  };
  // Each size follows the fields that reply carries. For 1002 and 1006 it is 44 bytes plus the
  // 14-byte path padded to 16, which gives 60.
  Case cases[] = {
      {1000, 44, [](const Reply& r) { return std::to_string(r.cookie) + "/" + std::to_string(r.status); }, "7/2"},
      {1001, 40, [](const Reply& r) { return std::to_string(r.status); }, "2"},
      {1002, 60, [](const Reply& r) { return r.path; }, "/Volumes/Disc"},
      {1003, 36, [](const Reply&) { return std::string(); }, ""},
      {1006, 60, [](const Reply& r) { return r.path; }, "/Volumes/Disc"},
      {1007, 44, [](const Reply& r) { return std::to_string(r.itemCNID) + "/" + std::to_string(r.parentCNID); }, "40/2"},
      {1008, 48, [](const Reply& r) { return std::to_string(r.dirent.size()); }, "5"},
      {1011, 40, [](const Reply& r) { return std::to_string(r.isInDrive); }, "1"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m;
    tcfs::EncodeReply(RequestHeader(c.id), reply, m);
    EXPECT_EQ(m.size(), c.size) << c.id;
    EXPECT_EQ(At<mach_msg_size_t>(m, 4), c.size) << c.id;
    EXPECT_EQ(m[28], NDR_record.int_rep);
    Reply back;
    std::string error;
    ASSERT_TRUE(tcfs::DecodeReply(m.data(), m.size(), c.id, back, error)) << c.id << ": " << error;
    EXPECT_EQ(c.fields(back), c.expected) << c.id;
  }
  std::vector<uint8_t> m;
  tcfs::EncodeReply(RequestHeader(1002), reply, m);
  // The count at offset 40 includes the NUL: 13 characters + 1 = 14.
  EXPECT_EQ(At<uint32_t>(m, 40), 14u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()) + 44), "/Volumes/Disc");

  // A path longer than the capacity is cut, NUL included.
  reply.path = std::string(2000, 'p');
  tcfs::EncodeReply(RequestHeader(1002), reply, m);
  // The count is capped at 1024, which is already a multiple of four, so no padding follows.
  EXPECT_EQ(m.size(), 44u + 1024u);
  EXPECT_EQ(At<uint32_t>(m, 40), 1024u);
}

TEST(ChangerFileSystemProtocolTest, MalformedRepliesAreRefused) {
  // Builds a well-formed reply for the id; the path and dirent give variable-length replies
  // something to damage.
  auto reply = [](mach_msg_id_t id) {
    Reply r;
    r.path = "/Volumes/Disc";
    r.dirent = {1, 2, 3, 4};
    std::vector<uint8_t> m;
    tcfs::EncodeReply(RequestHeader(id), r, m);
    return m;
  };
  struct Case {
    const char* what;
    mach_msg_id_t id;
    void (*spoil)(std::vector<uint8_t>&);
    const char* error;
  };
  Case cases[] = {
      {"short", 1000, [](std::vector<uint8_t>& m) { m.resize(40); }, "of 40 bytes, expected 44"},
      {"oversized", 1001, [](std::vector<uint8_t>& m) { m.resize(44); }, "of 44 bytes, expected 40"},
      {"shorter than a code", 1003, [](std::vector<uint8_t>& m) { m.resize(32); }, "shorter than a return code"},
      {"wrong id", 1001, [](std::vector<uint8_t>& m) { m[20] = 0; }, "reply id"},
      {"path count beyond capacity", 1002,
       [](std::vector<uint8_t>& m) {
         uint32_t count = 1025;
         std::memcpy(m.data() + 40, &count, 4);
       },
       "path count 1025 outside 1..1024"},
      {"path count beyond the message", 1006,
       [](std::vector<uint8_t>& m) {
         // With a count of 100 the decoder expects 44 + 100 = 144 bytes, while the message holds
         // 60.
         uint32_t count = 100;
         std::memcpy(m.data() + 40, &count, 4);
       },
       "expected 144"},
      {"unterminated path", 1002, [](std::vector<uint8_t>& m) { m[44 + 13] = 'x'; }, "not terminated"},
      {"entry count beyond capacity", 1008,
       [](std::vector<uint8_t>& m) {
         uint32_t count = 20000;
         std::memcpy(m.data() + 36, &count, 4);
       },
       "entry count 20000 beyond 10240"},
      {"refusal with a body", 1000,
       [](std::vector<uint8_t>& m) {
         // A refusal code is accepted only in a bare 36-byte reply, so the 44-byte reply for 1000
         // is refused.
         kern_return_t code = MIG_BAD_ID;
         std::memcpy(m.data() + 32, &code, 4);
       },
       "refusal -303 of 44 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = reply(c.id);
    c.spoil(m);
    Reply r;
    // Nonzero so that a failed decode is seen to reset the Reply.
    r.status = 9;
    std::string error;
    EXPECT_FALSE(tcfs::DecodeReply(m.data(), m.size(), c.id, r, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(r.status, 0) << c.what;
  }
}

}  // namespace
