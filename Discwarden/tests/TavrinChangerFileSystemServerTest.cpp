// The request-protocol server byte by byte: messages laid out by hand at the offsets of the
// protocol, handed to the dispatcher, and the reply's bytes read back at theirs. The handlers are
// replaced by ones that record their arguments, so that what the stubs pass is seen exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "TavrinChangerFileSystemServer.h"
#include "platform/Log.h"

namespace {

// The request header's remote port at offset 8; replies, refused ones included, must carry it back
// at their own offset 8.
constexpr mach_port_t k_replyPort = 0x1234;
constexpr mach_port_t k_serverPort = 0x5678;
// Every byte of the GUID differs, so a swapped or misplaced half shows in the handler's line; Hex
// prints it without the leading zero, as 123456789ABCDEF.
constexpr UInt64 k_guid = 0x0123456789ABCDEFull;

// A request laid out by hand: header, NDR record, then the body at explicit offsets, in this
// host's integer representation or the other one.
class Message {
 public:
  // Zero-fills i_size bytes, then writes the header words (bits at 0, size at 4, remote port at 8,
  // local port at 12, id at 20) in host order. The NDR record starts at 24.
  Message(mach_msg_id_t i_id, size_t i_size, bool i_foreign) : m_bytes(i_size, 0), m_foreign(i_foreign) {
    // The header is always the receiver's own.
    Put<UInt32>(0, MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, MACH_MSG_TYPE_COPY_SEND));
    // The declared size always equals the buffer's length here; Resized is how a test makes the
    // two disagree.
    Put<UInt32>(4, static_cast<UInt32>(i_size));
    Put<UInt32>(8, k_replyPort);
    Put<UInt32>(12, k_serverPort);
    Put<UInt32>(20, static_cast<UInt32>(i_id));
    // Byte 28 is the record's int_rep. 1 - int_rep turns 0 into 1 and 1 into 0, so a foreign
    // message claims the other integer representation and the server must swap its body.
    m_bytes[28] = i_foreign ? static_cast<UInt8>(1 - NDR_record.int_rep) : NDR_record.int_rep;
  }
  // A single byte has no order, so U8 is the same for both representations.
  Message& U8(size_t i_at, UInt8 i_value) {
    m_bytes.at(i_at) = i_value;
    return *this;
  }
  // For a foreign message the value is swapped before it is stored, so its bytes are laid out as
  // the other representation would lay them out.
  Message& U16(size_t i_at, UInt16 i_value) { return Put(i_at, m_foreign ? __builtin_bswap16(i_value) : i_value); }
  Message& U32(size_t i_at, UInt32 i_value) { return Put(i_at, m_foreign ? __builtin_bswap32(i_value) : i_value); }
  Message& U64(size_t i_at, UInt64 i_value) { return Put(i_at, m_foreign ? __builtin_bswap64(i_value) : i_value); }
  // Copies the characters only, without a NUL. The terminator comes from the zero-filled buffer
  // unless a later write or Filled overwrites it.
  Message& Str(size_t i_at, const std::string& i_text) {
    memcpy(&m_bytes.at(i_at), i_text.data(), i_text.size());
    return *this;
  }
  // Replaces the whole header bits word; the refusal test uses it to set MACH_MSGH_BITS_COMPLEX.
  Message& Bits(UInt32 i_bits) { return Put<UInt32>(0, i_bits); }
  std::vector<UInt8>& Bytes() { return m_bytes; }

 private:
  template <class T>
  Message& Put(size_t i_at, T i_value) {
    // at() is applied to the field's last byte, so a field running past the buffer throws instead
    // of writing beyond it. The pointer then steps back to i_at. For example, U32 at 32 in a
    // 36-byte message checks index 35.
    memcpy(&m_bytes.at(i_at + sizeof(T) - 1) - (sizeof(T) - 1), &i_value, sizeof i_value);
    return *this;
  }
  std::vector<UInt8> m_bytes;
  bool m_foreign;
};

// m_dispatched is the server function's result. m_bytes is the reply trimmed to the size its own
// header declares.
struct Reply {
  bool m_dispatched = false;
  std::vector<UInt8> m_bytes;
  UInt32 U32(size_t i_at) const {
    UInt32 value = 0;
    // Uses the same last-byte bounds check as Message::Put. Values are read in host order, because
    // replies are in the daemon's own representation.
    memcpy(&value, &m_bytes.at(i_at + 3) - 3, 4);
    return value;
  }
  UInt16 U16(size_t i_at) const {
    UInt16 value = 0;
    memcpy(&value, &m_bytes.at(i_at + 1) - 1, 2);
    return value;
  }
  // The return code follows the 24-byte header and the 8-byte NDR record.
  SInt32 RetCode() const { return static_cast<SInt32>(U32(32)); }
  // Reads up to the first NUL, so the tested field must hold a terminator inside the reply.
  std::string Str(size_t i_at) const { return std::string(reinterpret_cast<const char*>(&m_bytes.at(i_at))); }
};

// The buffers as the request thread has them: the request as received, the reply buffer left
// dirty by an earlier reply, so that a stale byte in a reply would show.
Reply Dispatch(std::vector<UInt8> i_request) {
  // The 0xEE fill stands for an earlier reply. Any byte the server fails to write, such as
  // padding, then shows as 0xEE instead of a lucky zero.
  std::vector<UInt8> reply(platform::tcfs::kMaxReplySize, 0xEE);
  Reply out;
  out.m_dispatched = TavrinChangerFileSystemServer_server(reinterpret_cast<mach_msg_header_t*>(i_request.data()),
                                                          reinterpret_cast<mach_msg_header_t*>(reply.data()));
  // The reply's own msgh_size at offset 4 decides how much is kept. std::min stops a bogus size
  // from growing the vector.
  UInt32 size = 0;
  memcpy(&size, reply.data() + 4, 4);
  reply.resize(std::min<size_t>(size, reply.size()));
  out.m_bytes = reply;
  return out;
}

// ---- Handlers that record what they were given, and answer with fixed values.

std::vector<std::string> g_calls;
// With its NUL the path counts 14. Rounded up to 16, that makes the 60-byte reply (44 + 16) that
// the mount-path test checks.
const std::string g_mountPath = "/Volumes/Abcd";  // 13 characters
// Set by the 1008 handler to *io_count as the handler receives it, before the handler overwrites
// it.
UInt32 g_direntCapacitySeen = 0;

// Uppercase hex without leading zeros: 0x0102 prints as "102" and 0x05060708 as "5060708", which
// is the form of the expected call strings.
std::string Hex(UInt64 i_value) {
  char text[24];
  snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(i_value));
  return text;
}

// Each handler appends a line made of its routine number and its arguments. It fills its outputs
// with fixed values that the reply tests look for at their offsets.
const STCFSServerHandlers k_recording = {
    [](mach_port_t i_server, UInt64 i_guid, UInt16 i_se, UInt16 i_dev, const char* i_nameP, UInt32* o_cookie,
       SInt16* o_status) -> kern_return_t {
      // Only this handler prints its server port, so the expected line begins "1000 5678".
      g_calls.push_back("1000 " + Hex(i_server) + " " + Hex(i_guid) + " " + Hex(i_se) + " " + Hex(i_dev) + " " + i_nameP);
      *o_cookie = 7;
      *o_status = 2;
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt32 i_cookie, SInt16* o_status) -> kern_return_t {
      g_calls.push_back("1001 " + Hex(i_cookie));
      *o_status = 3;
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt32 i_cookie, char* o_pathP, UInt32* io_count) -> kern_return_t {
      // The capacity is recorded before *io_count is overwritten, so the line shows what the
      // server offered (1024).
      g_calls.push_back("1002 " + Hex(i_cookie) + " capacity " + std::to_string(*io_count));
      strcpy(o_pathP, g_mountPath.c_str());
      *io_count = static_cast<UInt32>(g_mountPath.size() + 1);
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt32 i_cookie) -> kern_return_t {
      g_calls.push_back("1003 " + Hex(i_cookie));
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt64 i_guid, UInt16 i_se, UInt16 i_dev) -> kern_return_t {
      g_calls.push_back("1004 " + Hex(i_guid) + " " + Hex(i_se) + " " + Hex(i_dev));
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt8 i_moved, const char* i_oldP, const char* i_newP) -> kern_return_t {
      g_calls.push_back("1005 " + std::to_string(i_moved) + " " + i_oldP + " -> " + i_newP);
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt64 i_guid, UInt32 i_cnid, char* o_pathP, UInt32* io_count) -> kern_return_t {
      g_calls.push_back("1006 " + Hex(i_guid) + " " + Hex(i_cnid) + " capacity " + std::to_string(*io_count));
      // The path is 20 characters, so 21 with its NUL, which is the count the reply test expects
      // at offset 40.
      strcpy(o_pathP, "/Volumes/Changer/a/b");
      *io_count = 21;
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt64 i_guid, UInt16 i_se, UInt16 i_dev, UInt32 i_parent, const char* i_nameP, UInt32 i_count,
       UInt8 i_isNew, UInt32* o_item, UInt32* o_parent) -> kern_return_t {
      // The name is printed up to its NUL and the count separately, so a count larger than the
      // string shows.
      g_calls.push_back("1007 " + Hex(i_guid) + " " + Hex(i_se) + " " + Hex(i_dev) + " " + Hex(i_parent) + " " + i_nameP +
                        " count " + std::to_string(i_count) + " new " + std::to_string(i_isNew));
      *o_item = 0x11223344;
      *o_parent = i_parent;
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt64 i_guid, UInt16 i_se, UInt16 i_dev, UInt32 i_parent, const UInt8* i_entriesP, UInt32 i_count,
       UInt8* o_entriesP, UInt32* io_count) -> kern_return_t {
      // The entries are taken as i_count raw bytes with no NUL, and g_direntCapacitySeen keeps the
      // area's size as passed in.
      g_calls.push_back("1008 " + Hex(i_guid) + " " + Hex(i_se) + " " + Hex(i_dev) + " " + Hex(i_parent) + " entries " +
                        std::string(reinterpret_cast<const char*>(i_entriesP), i_count));
      g_direntCapacitySeen = *io_count;
      // Copies the input back and reports its length, so the reply carries six entry bytes with
      // count 6.
      memcpy(o_entriesP, i_entriesP, i_count);
      *io_count = i_count;
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt64 i_guid, UInt32 i_srcParent, UInt32 i_srcItem, const char* i_fromP, UInt32 i_toParent,
       const char* i_toP) -> kern_return_t {
      g_calls.push_back("1009 " + Hex(i_guid) + " " + Hex(i_srcParent) + "/" + Hex(i_srcItem) + " " + i_fromP + " -> " +
                        Hex(i_toParent) + "/" + i_toP);
      return KERN_SUCCESS;
    },
    [](mach_port_t, UInt64 i_guid, UInt32 i_cnid) -> kern_return_t {
      g_calls.push_back("1010 " + Hex(i_guid) + " " + Hex(i_cnid));
      return KERN_SUCCESS;
    },
    [](mach_port_t, const char* i_nameP, UInt8* o_inDrive) -> kern_return_t {
      g_calls.push_back(std::string("1011 ") + i_nameP);
      *o_inDrive = 1;
      return KERN_SUCCESS;
    },
};

// Swaps the global handler table for the recording one around each test and restores the real
// table afterwards. m_capture collects log lines.
class ServerBytes : public testing::Test {
 protected:
  void SetUp() override {
    // Installing the table before any Dispatch ensures no real handler ever runs.
    g_tcfsServerHandlers = k_recording;
    g_calls.clear();
  }
  void TearDown() override { g_tcfsServerHandlers = k_tcfsServerHandlers; }
  platform::log::Capture m_capture;
};

// Every routine's request, laid out by hand.
std::vector<UInt8> Request(mach_msg_id_t i_id, bool i_foreign) {
  // Fixed sizes follow the layout. 1000 is 32 + 8 GUID + 4 + 4 (two UInt16s, each padded to four)
  // + a 256-byte name = 304. 1007's name takes its count rounded up to four (5 gives 8), so its
  // flag lands at 68 and the total is 72.
  switch (i_id) {
    case 1000:
      return Message(1000, 304, i_foreign).U64(32, k_guid).U16(40, 0x0102).U16(44, 0x0304).Str(48, "Disc\x01X").Bytes();
    case 1001:
    case 1002:
    case 1003: return Message(i_id, 36, i_foreign).U32(32, 0xA1B2C3D4).Bytes();
    case 1004: return Message(1004, 48, i_foreign).U64(32, k_guid).U16(40, 0x0102).U16(44, 0x0304).Bytes();
    case 1005: return Message(1005, 548, i_foreign).U8(32, 1).Str(36, "Old\x01X").Str(292, "New\x01X").Bytes();
    case 1006:
    case 1010: return Message(i_id, 44, i_foreign).U64(32, k_guid).U32(40, 0x01020304).Bytes();
    case 1007:
      return Message(1007, 72, i_foreign)
          .U64(32, k_guid).U16(40, 0x0102).U16(44, 0x0304).U32(48, 0x05060708).U32(56, 5).Str(60, "abcd").U8(68, 1)
          .Bytes();
    case 1008:
      return Message(1008, 64, i_foreign)
          .U64(32, k_guid).U16(40, 0x0102).U16(44, 0x0304).U32(48, 0x05060708).U32(52, 6).Str(56, "ENTRYS").Bytes();
    case 1009:
      return Message(1009, 564, i_foreign)
          .U64(32, k_guid).U32(40, 0x0A0B0C0D).U32(44, 0x01020304).Str(48, "from").U32(304, 0x05060708).Str(308, "to")
          .Bytes();
    case 1011: return Message(1011, 288, i_foreign).Str(32, "Disc\x01X").Bytes();
    default: return Message(i_id, 32, i_foreign).Bytes();
  }
}

// ================================================================ dispatch

TEST_F(ServerBytes, AnIdOutsideTheSubsystemGetsA36ByteReplyWithBadIdAndReachesNoHandler) {
  // Covers just below and just above the range 1000–1011, zero, and the largest id.
  for (mach_msg_id_t id : {999, 1012, 0, INT_MAX}) {
    SCOPED_TRACE(id);
    Reply reply = Dispatch(Request(id, false));
    EXPECT_FALSE(reply.m_dispatched);
    // A refusal is 36 bytes: the 24-byte header, the NDR record and a 4-byte return code.
    ASSERT_EQ(reply.m_bytes.size(), 36u);
    EXPECT_EQ(reply.U32(0), static_cast<UInt32>(MACH_MSG_TYPE_MOVE_SEND_ONCE)) << "the request's remote disposition only";
    EXPECT_EQ(reply.U32(8), k_replyPort);
    EXPECT_EQ(reply.U32(12), static_cast<UInt32>(MACH_PORT_NULL));
    // The comparison is done in UInt32, so INT_MAX + 100 wraps to an unsigned value instead of
    // overflowing a signed int.
    EXPECT_EQ(reply.U32(20), static_cast<UInt32>(id) + 100u);
    EXPECT_EQ(memcmp(reply.m_bytes.data() + 24, &NDR_record, 8), 0);
    EXPECT_EQ(reply.RetCode(), MIG_BAD_ID);
  }
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  // The temporary request lives until the end of this full expression, so the pointer stays valid
  // for the call.
  EXPECT_EQ(TavrinChangerFileSystemServer_server_routine(reinterpret_cast<mach_msg_header_t*>(Request(1012, false).data())),
            nullptr);
}

TEST_F(ServerBytes, TheSubsystemListsTwelveStubsWithTheirLargestReplies) {
  const STavrinChangerFileSystemServerSubsystem& subsystem = TavrinChangerFileSystemServer_subsystem;
  EXPECT_EQ(subsystem.start, 1000);
  EXPECT_EQ(subsystem.end, 1012);
  // maxsize equals the largest entry of k_largest, the 1008 reply.
  EXPECT_EQ(subsystem.maxsize, 10280u);
  // Sizes of variable replies are at their largest: 1002 is 44 + 1024 path bytes = 1068, 1006 is
  // 44 + 4096 = 4140, and 1008 is 40 + 10240 entry bytes = 10280.
  const mach_msg_size_t k_largest[] = {44, 40, 1068, 36, 36, 36, 4140, 44, 10280, 36, 36, 40};
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(subsystem.routine[n].max_reply_msg, k_largest[n]) << 1000 + n;
    std::vector<UInt8> request = Request(1000 + n, false);
    // Routine n must be the stub for id 1000 + n.
    EXPECT_EQ(TavrinChangerFileSystemServer_server_routine(reinterpret_cast<mach_msg_header_t*>(request.data())),
              subsystem.routine[n].stub_routine);
  }
}

// ================================================================ replies

TEST_F(ServerBytes, EachRoutinesReplyHasItsSizeAndFieldsAtTheirOffsets) {
  struct Field {
    size_t offset;
    size_t width;  // 1, 2 or 4 bytes
    UInt32 value;
  };
  struct Case {
    mach_msg_id_t id;
    size_t size;
    std::vector<Field> fields;
  } cases[] = {
      {1000, 44, {{36, 4, 7}, {40, 2, 2}, {42, 2, 0}}},  // cookie, status, its pad
      {1001, 40, {{36, 2, 3}, {38, 2, 0}}},
      {1002, 60, {{40, 4, 14}}},
      {1003, 36, {}},
      {1004, 36, {}},
      {1005, 36, {}},
      {1006, 68, {{40, 4, 21}}},
      {1007, 44, {{36, 4, 0x11223344}, {40, 4, 0x05060708}}},
      {1008, 48, {{36, 4, 6}}},
      {1009, 36, {}},
      {1010, 36, {}},
      {1011, 40, {{36, 1, 1}, {37, 1, 0}, {38, 2, 0}}},  // i_isInDrive and its pad
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Reply reply = Dispatch(Request(c.id, false));
    EXPECT_TRUE(reply.m_dispatched);
    ASSERT_EQ(reply.m_bytes.size(), c.size);
    EXPECT_EQ(reply.U32(20), static_cast<UInt32>(c.id + 100));
    EXPECT_EQ(reply.RetCode(), 0);
    EXPECT_EQ(memcmp(reply.m_bytes.data() + 24, &NDR_record, 8), 0);
    for (const Field& f : c.fields) {
      // The width selects the reader; 2- and 4-byte fields are read in host order.
      UInt32 value = f.width == 4 ? reply.U32(f.offset) : f.width == 2 ? reply.U16(f.offset) : reply.m_bytes.at(f.offset);
      EXPECT_EQ(value, f.value) << "offset " << f.offset;
    }
  }
}

TEST_F(ServerBytes, AThirteenCharacterMountPathHasCountFourteenAndSizeSixty) {
  Reply reply = Dispatch(Request(1002, false));
  ASSERT_EQ(reply.m_bytes.size(), 60u);
  EXPECT_EQ(reply.U32(40), 14u);
  EXPECT_EQ(reply.Str(44), "/Volumes/Abcd");
  // The path ends at 56, so bytes 57–59 are its NUL and two rounding bytes. Had they been skipped,
  // the 0xEE fill would show here.
  EXPECT_EQ(std::vector<UInt8>(reply.m_bytes.begin() + 57, reply.m_bytes.end()), (std::vector<UInt8>{0, 0, 0}))
      << "the NUL and the rounding bytes are zeros";
  EXPECT_EQ(g_calls, std::vector<std::string>{"1002 A1B2C3D4 capacity 1024"});

  // The handler's word is not taken for the length: the path ends at its NUL.
  g_tcfsServerHandlers.m_requestMountPointFromServer = [](mach_port_t, UInt32, char* o_pathP, UInt32* io_count) -> kern_return_t {
    // Fills the whole 1024-byte capacity with no NUL and claims 5000. The reply keeps the count at
    // 1024 and holds 1023 'p's, so the field's last byte is a terminator.
    memset(o_pathP, 'p', *io_count);
    *io_count = 5000;
    return KERN_SUCCESS;
  };
  reply = Dispatch(Request(1002, false));
  ASSERT_EQ(reply.m_bytes.size(), 44u + 1024u);
  EXPECT_EQ(reply.U32(40), 1024u);
  EXPECT_EQ(reply.Str(44), std::string(1023, 'p'));
}

// The handler is offered the full 10240-byte area. The reply is 40 + 6 rounded up to 8 = 48, and
// its two pad bytes must be zeros.
TEST_F(ServerBytes, TheEntryAreaHasTheCapacityBeforeTheHandlerAndTheHandlersLengthAfter) {
  Reply reply = Dispatch(Request(1008, false));
  EXPECT_EQ(g_direntCapacitySeen, 10240u);
  ASSERT_EQ(reply.m_bytes.size(), 48u);
  EXPECT_EQ(reply.U32(36), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.m_bytes.data() + 40), 8), std::string("ENTRYS\0\0", 8));
}

// Count 5 rounds the name to 8 bytes (60–67), so the flag byte at 68 must reach the handler as
// "new 1".
TEST_F(ServerBytes, ANameCountOfFivePutsTheNewEntryFlagAtOffsetSixtyEight) {
  std::vector<UInt8> request = Request(1007, false);
  ASSERT_EQ(request.size(), 72u);
  Reply reply = Dispatch(request);
  EXPECT_EQ(reply.RetCode(), 0);
  EXPECT_EQ(g_calls, std::vector<std::string>{"1007 123456789ABCDEF 102 304 5060708 abcd count 5 new 1"});
}

// ================================================================ byte order

TEST_F(ServerBytes, ARequestInTheOtherByteOrderGivesTheHandlerTheSameArguments) {
  // For every routine, the native and the foreign request must produce identical handler lines and
  // byte-identical replies.
  for (mach_msg_id_t id = 1000; id <= 1011; ++id) {
    SCOPED_TRACE(id);
    g_calls.clear();
    Reply native = Dispatch(Request(id, false));
    Reply foreign = Dispatch(Request(id, true));
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], g_calls[1]);
    EXPECT_EQ(native.m_bytes, foreign.m_bytes) << "replies are in the daemon's own representation";
  }
  // What the native requests carried, field by field.
  g_calls.clear();
  // Only foreign requests are sent here; the expected lines spell out the arguments, with the 1006
  // path area offered as 4096 bytes.
  for (mach_msg_id_t id : {1000, 1004, 1005, 1006, 1009, 1011}) (void)Dispatch(Request(id, true));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"1000 5678 123456789ABCDEF 102 304 Disc\x01X",
                                              "1004 123456789ABCDEF 102 304", "1005 1 Old\x01X -> New\x01X",
                                              "1006 123456789ABCDEF 1020304 capacity 4096",
                                              "1009 123456789ABCDEF A0B0C0D/1020304 from -> 5060708/to",
                                              "1011 Disc\x01X"}));
  // Swapping a foreign request back is not treated as a fault and logs nothing.
  EXPECT_EQ(m_capture.Lines(), std::vector<std::string>{});
}

// ================================================================ hostile requests

std::vector<UInt8> Resized(std::vector<UInt8> i_request, size_t i_size) {
  // Grows with zeros or truncates, then rewrites msgh_size to match, so only the size check can
  // object.
  i_request.resize(i_size, 0);
  UInt32 size = static_cast<UInt32>(i_size);
  memcpy(i_request.data() + 4, &size, 4);
  return i_request;
}
std::vector<UInt8> Filled(std::vector<UInt8> i_request, size_t i_at, size_t i_length) {
  // Overwrites all 256 bytes of a name field, so no NUL remains inside it.
  memset(i_request.data() + i_at, 'x', i_length);
  return i_request;
}

// Each case must reach the routine's check and come back as a 36-byte MIG_BAD_ARGUMENTS reply with
// exactly one log line. No handler is called.
TEST_F(ServerBytes, AMalformedRequestIsRefusedWithBadArgumentsLoggedAndNeverHandled) {
  struct Case {
    const char* name;
    std::vector<UInt8> request;
    std::string line;
  } cases[] = {
      {"short", Resized(Request(1000, false), 300),
       "__MIG_check__Request__tcfs_requestDiskFromServer_t: refused a request of 300 bytes; its layout has 304.\n"},
      {"long", Resized(Request(1001, false), 40),
       "__MIG_check__Request__tcfs_requestStatusFromServer_t: refused a request of 40 bytes; its layout has 36.\n"},
      {"header only", Resized(Request(1010, false), 24),
       "__MIG_check__Request__tcfs_notifyDelete_t: refused a request of 24 bytes; its layout has 44.\n"},
      {"unterminated file name", Filled(Request(1000, false), 48, 256),
       "__MIG_check__Request__tcfs_requestDiskFromServer_t: refused a request whose i_deviceFileName is not terminated "
       "within its field.\n"},
      {"unterminated new name", Filled(Request(1005, false), 292, 256),
       "__MIG_check__Request__tcfs_notifyMountPointRename_t: refused a request whose i_newFileName is not terminated "
       "within its field.\n"},
      {"unterminated original name", Filled(Request(1009, false), 48, 256),
       "__MIG_check__Request__tcfs_notifyMoveRename_t: refused a request whose i_originalName is not terminated within "
       "its field.\n"},
      {"unterminated device", Filled(Request(1011, false), 32, 256),
       "__MIG_check__Request__tcfs_requestIsDiskInDrive_t: refused a request whose i_deviceP is not terminated within "
       "its field.\n"},
      {"name count beyond its field", Message(1007, 328, false).U32(56, 260).Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDForItem_t: refused a request whose i_filenameCnt of 260 exceeds its field "
       "of 256 bytes.\n"},
      {"name count beyond the message", Message(1007, 72, false).U32(56, 9).Str(60, "abcdefgh").Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDForItem_t: refused a request of 72 bytes; its layout has 76.\n"},
      {"name without its NUL", Message(1007, 72, false).U32(56, 5).Str(60, "abcde").Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDForItem_t: refused a request whose i_filename is not terminated within its "
       "field.\n"},
      {"empty name count", Message(1007, 64, false).U32(56, 0).Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDForItem_t: refused a request whose i_filename is not terminated within its "
       "field.\n"},
      {"item request without its flag", Message(1007, 60, false).Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDForItem_t: refused a request of 60 bytes; its layout has 64.\n"},
      {"entry count beyond its field", Message(1008, 56, false).U32(52, 0xFFFFFFF0u).Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDsForDirEnt_t: refused a request whose i_direntCnt of 4294967280 exceeds "
       "its field of 10240 bytes.\n"},
      {"entry count beyond the message", Message(1008, 60, false).U32(52, 6).Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDsForDirEnt_t: refused a request of 60 bytes; its layout has 64.\n"},
      {"foreign entry count beyond its field", Message(1008, 56, true).U32(52, 10244).Bytes(),
       "__MIG_check__Request__tcfs_requestCNIDsForDirEnt_t: refused a request whose i_direntCnt of 10244 exceeds its "
       "field of 10240 bytes.\n"},
      {"ports or memory", Message(1004, 48, false).Bits(MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_MOVE_SEND_ONCE).Bytes(),
       "__MIG_check__Request__tcfs_notifyMountPointUsed_t: refused a request that carries ports or memory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the capture per case, so each case's single line is compared alone.
    m_capture.Clear();
    Reply reply = Dispatch(c.request);
    // The id is in range, so the server still reports the message as dispatched even though it was
    // refused.
    EXPECT_TRUE(reply.m_dispatched);
    ASSERT_EQ(reply.m_bytes.size(), 36u);
    EXPECT_EQ(reply.RetCode(), MIG_BAD_ARGUMENTS);
    EXPECT_EQ(reply.U32(8), k_replyPort) << "the kernel is answered all the same";
    EXPECT_EQ(m_capture.Lines(), std::vector<std::string>{c.line});
  }
  // One check after the loop covers every case: none reached a handler.
  EXPECT_EQ(g_calls, std::vector<std::string>{});
}

}  // namespace
