/*
 * Checks the mount record codec in three ways: DecodeMountRecord on records laid out by hand with
 * HandRecord, its refusal of malformed records, and EncodeMountRecord and the overlay codec
 * producing those same bytes. HandRecord places integers and string references at fixed offsets,
 * so each expected record spells out the layout for its command. A failed decode is expected to
 * clear the output record. The encoder test allocates a real Mach receive right, so the endpoint
 * stored in the record can be turned back into a send right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TCFSHandRecord.h"
#include "TempRoot.h"
#include "platform/ChangerFileSystemRecords.h"
#include "platform/Mach.h"

namespace {

using platform::tcfs::DecodeMountRecord;
using platform::tcfs::EncodeMountRecord;
using platform::tcfs::MountRecord;

using shelvonx::test::HandRecord;

constexpr uint64_t kGUID = 0x0123456789ABCDEFull;
constexpr uint64_t kFree = 4541927915ull;
const std::string kEntry = std::string("Disc A\x01") + "0123456789ABCDEF00030000";
// Differs from kEntry only in the text before the \x01, so the rename case shows which name lands
// in which field.
const std::string kRenamed = std::string("Disc B\x01") + "0123456789ABCDEF00030000";

// The fixed part holds the command, GUID, port, free space and total space in offsets 0..32,
// followed by string references at 32, 36 and 40; the icon reference at 44 is written only when
// withIcon is true.
HandRecord InitialMount(bool withIcon) {
  HandRecord r;
  r.U32(0, 1).U64(4, kGUID).U32(12, 0x1234).U64(16, kFree).U64(24, kFree * 200);
  r.Str(32, "Jukebox").Str(36, "/Library/Changers/0123456789ABCDEF/Root").Str(40, "/dev/disk2");
  if (withIcon) r.Str(44, "/Library/Discwarden.bundle/Contents/Resources/CD.rsrc");
  return r;
}

TEST(ChangerFileSystemRecordsTest, RecordsBuiltFromTheLayoutAreRead) {
  struct Case {
    const char* what;
    HandRecord record;
    ETCFSMountCommand command;
    std::string (*field)(const MountRecord&);
    std::string expected;
  };
  HandRecord dataUpdate;
  dataUpdate.U32(0, 4).U64(4, kGUID).U32(12, 0x1234).U64(16, 7).U64(24, 700).Str(32, "Renamed");
  HandRecord rename;
  rename.U32(0, 5).U64(4, kGUID).Str(12, kEntry).Str(16, kRenamed);
  HandRecord detach;
  detach.U32(0, 3).Str(4, kEntry);
  HandRecord dispose;
  dispose.U32(0, 6).Str(4, kEntry);
  // The expected numbers are the decimal forms of kGUID, 0x1234, kFree and kFree * 200.
  Case cases[] = {
      {"initial mount", InitialMount(true), eTCFSMountCommand_InitialMount,
       [](const MountRecord& r) {
         return r.changerName + "|" + r.source + "|" + r.dev + "|" + r.icon + "|" + std::to_string(r.hasIcon) + "|" +
                std::to_string(r.changerGUID) + "|" + std::to_string(r.serverPort) + "|" + std::to_string(r.freeSpace) +
                "|" + std::to_string(r.totalSpace);
       },
       "Jukebox|/Library/Changers/0123456789ABCDEF/Root|/dev/disk2|/Library/Discwarden.bundle/Contents/Resources/"
       "CD.rsrc|1|81985529216486895|4660|4541927915|908385583000"},
      {"initial mount without icon", InitialMount(false), eTCFSMountCommand_InitialMount,
       [](const MountRecord& r) { return r.icon + "|" + std::to_string(r.hasIcon); }, "|0"},
      {"data update", dataUpdate, eTCFSMountCommand_DataUpdate,
       [](const MountRecord& r) {
         // A data update carries no source, so that field decodes empty.
         return r.changerName + "|" + std::to_string(r.freeSpace) + "|" + std::to_string(r.totalSpace) + "|" + r.source;
       },
       "Renamed|7|700|"},
      {"entry rename", rename, eTCFSMountCommand_MountPointNameUpdate,
       [](const MountRecord& r) { return std::to_string(r.changerGUID) + "|" + r.oldDeviceName + "|" + r.newDeviceName; },
       "81985529216486895|" + kEntry + "|" + kRenamed},
      {"secondary unmount", detach, eTCFSMountCommand_SecondaryUnmount,
       [](const MountRecord& r) { return r.entryName; }, kEntry},
      {"dispose", dispose, eTCFSMountCommand_DisposeGUIDFile, [](const MountRecord& r) { return r.entryName; },
       kEntry},
  };
  for (const Case& c : cases) {
    MountRecord record;
    std::string error;
    ASSERT_TRUE(DecodeMountRecord(c.record.bytes, record, error)) << c.what << ": " << error;
    EXPECT_EQ(record.command, c.command) << c.what;
    EXPECT_EQ(c.field(record), c.expected) << c.what;
  }
}

TEST(ChangerFileSystemRecordsTest, MalformedRecordsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  HandRecord unterminated = InitialMount(false);
  // Dropping the last byte removes the final string's NUL.
  unterminated.bytes.pop_back();
  HandRecord insideFixedPart = InitialMount(false);
  // Offset 50 points inside the fixed fields rather than into the string area that follows them.
  insideFixedPart.U32(36, 50);
  HandRecord beyondEnd = InitialMount(false);
  // An offset equal to the record size starts past the last byte.
  beyondEnd.U32(40, static_cast<uint32_t>(beyondEnd.bytes.size()));
  HandRecord nullName = InitialMount(false);
  // Offset 0 marks the changer name as null, which the initial mount refuses.
  nullName.U32(32, 0);
  HandRecord unknownCommand;
  unknownCommand.U32(0, 7);
  HandRecord nullEntry;
  nullEntry.U32(0, 3);
  HandRecord tooLong;
  // 5000 characters exceed the allowed string length, although the record stays well under the
  // maximum size.
  tooLong.U32(0, 6).Str(4, std::string(5000, 'x'));
  Case cases[] = {
      {"short", std::string(111, '\0'), "record of 111 bytes"},
      {"oversized", std::string(platform::tcfs::kMountRecordMaxSize + 1, '\0'), "record of 32881 bytes"},
      {"unterminated string", unterminated.bytes, "is not terminated"},
      {"offset into the fixed part", insideFixedPart.bytes, "lies outside the string area"},
      {"offset past the end", beyondEnd.bytes, "lies outside the string area"},
      {"required string null", nullName.bytes, "is null"},
      {"unknown command", unknownCommand.bytes, "unknown command 7"},
      {"entry name null", nullEntry.bytes, "is null"},
      {"string too long", tooLong.bytes, "too long"},
  };
  for (const Case& c : cases) {
    MountRecord record;
    // Preset so that the check below proves a failed decode clears the record.
    record.changerName = "left over";
    std::string error;
    EXPECT_FALSE(DecodeMountRecord(c.bytes, record, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(record.changerName, "") << c.what;
  }
}

class ChangerFileSystemEncoderTest : public platform_test::TempRootTest {
 protected:
  ChangerFileSystemEncoderTest() : TempRootTest("tcfsrec") {}
};

// The encoder writes the layout above, and the port becomes the endpoint the kernel sends to.
TEST_F(ChangerFileSystemEncoderTest, InitialMountEncodesTheLayoutAndThePortsEndpoint) {
  mach_port_name_t port = MACH_PORT_NULL;
  ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
  std::string name = "Jukebox", source = "/Library/Changers/0123456789ABCDEF/Root", dev = "/dev/disk2";
  TavrinChangerFileSystem_args args;
  // Zeroing leaves the icon null, which is why the expected record is InitialMount(false).
  std::memset(&args, 0, sizeof args);
  args.command = eTCFSMountCommand_InitialMount;
  args.initialMount.changerGUID = kGUID;
  args.initialMount.serverPort = port;
  args.initialMount.freeSpace = kFree;
  args.initialMount.totalSpace = kFree * 200;
  args.initialMount.changerName = name.data();
  args.initialMount.source = source.data();
  args.initialMount.dev = dev.data();
  std::string bytes;
  ASSERT_TRUE(EncodeMountRecord(args, bytes));

  HandRecord expected = InitialMount(false);
  // The allocated port name replaces 0x1234, and the endpoint string is referenced from offset
  // 108.
  expected.U32(12, port);
  std::string endpoint = platform::mach::EndpointForPort(port);
  ASSERT_FALSE(endpoint.empty());
  expected.Str(108, endpoint);
  EXPECT_EQ(bytes, expected.bytes);

  MountRecord record;
  std::string error;
  ASSERT_TRUE(DecodeMountRecord(bytes, record, error)) << error;
  EXPECT_EQ(record.serverEndpoint, endpoint);
  // A send right must be obtainable for the endpoint while the receive right still exists; the
  // port is destroyed only after that check.
  EXPECT_EQ(platform::mach::SendRightForEndpoint(record.serverEndpoint) != MACH_PORT_NULL, true);
  EXPECT_EQ(mach_port_destroy(mach_task_self(), port), KERN_SUCCESS);
}

TEST_F(ChangerFileSystemEncoderTest, UpdateCommandsRoundTripAndIncompleteOnesAreRefused) {
  std::string oldName = kEntry, newName = kRenamed;
  TavrinChangerFileSystem_args args;
  std::memset(&args, 0, sizeof args);
  args.command = eTCFSMountCommand_MountPointNameUpdate;
  args.mountPointNameUpdate.changerGUID = kGUID;
  args.mountPointNameUpdate.oldDeviceNameP = oldName.data();
  args.mountPointNameUpdate.newDeviceNameP = newName.data();
  std::string bytes;
  ASSERT_TRUE(EncodeMountRecord(args, bytes));
  HandRecord expected;
  expected.U32(0, 5).U64(4, kGUID).Str(12, kEntry).Str(16, kRenamed);
  EXPECT_EQ(bytes, expected.bytes);

  // A missing new name fails and leaves bytes empty instead of holding the previous record.
  args.mountPointNameUpdate.newDeviceNameP = nullptr;
  EXPECT_FALSE(EncodeMountRecord(args, bytes));
  EXPECT_TRUE(bytes.empty());
  // 9 is not a command the encoder accepts.
  args.command = static_cast<ETCFSMountCommand>(9);
  EXPECT_FALSE(EncodeMountRecord(args, bytes));

  std::string mountPoint = "/Volumes/Disc A";
  TavrinChangerOverlayFileSystem_args overlay{mountPoint.data()};
  ASSERT_TRUE(platform::tcfs::EncodeOverlayRecord(overlay, bytes));
  // Four leading bytes, the 15-character mount point and its NUL make the 20 bytes.
  EXPECT_EQ(bytes, std::string("\0\0\0\4/Volumes/Disc A\0", 20));
  std::string decoded, error;
  ASSERT_TRUE(platform::tcfs::DecodeOverlayRecord(bytes, decoded, error)) << error;
  EXPECT_EQ(decoded, mountPoint);
  // Without the trailing NUL the string is unterminated, and the failed decode empties its output.
  bytes.pop_back();
  EXPECT_FALSE(platform::tcfs::DecodeOverlayRecord(bytes, decoded, error));
  EXPECT_EQ(decoded, "");
}

}  // namespace
