/*
 * Exercises the CNID tables of a changer through their public calls and checks the two backing
 * files, "CNIDs" and "file names", byte by byte. The mapping file is a 16-byte header (used,
 * capacity, next CNID, highest CNID, big-endian) followed by 20-byte records. Each record holds a
 * word of two 16-bit values, the name's offset into the soup, the parent, the next sibling and the
 * first child. The soup is an 8-byte header (used, capacity) followed by NUL-terminated names.
 * Tests create items with Lookup, run an operation, then read the files back or capture the log;
 * damage tests edit the files in Reopen's callback so the table is opened on the edited bytes.
 */
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "CNIDTestSupport.h"
#include "MountNamespace.h"
#include "platform/Log.h"

namespace {

using namespace cnidtest;
using Lines = std::vector<std::string>;

// Hex text of a byte range, for readable byte comparisons.
std::string Hex(const std::vector<UInt8>& bytes, size_t offset, size_t length) {
  // Emits uppercase hex, two digits per byte, high nibble first. The bound on bytes.size() turns a
  // range running past a short file into shorter text instead of an out-of-range read, so a
  // truncated file shows up as a plain mismatch.
  static const char* const k_digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = offset; i < offset + length && i < bytes.size(); ++i) {
    text += k_digits[bytes[i] >> 4];
    text += k_digits[bytes[i] & 15];
  }
  return text;
}

// Record n starts after the 16-byte header, at 16 + 20 * n, so RecordHex(map, 17) covers bytes 356
// to 375 as 40 hex digits; a freed record reads as 40 zeros.
std::string RecordHex(const std::vector<UInt8>& mapBytes, CNID cnid) { return Hex(mapBytes, 16 + 20 * cnid, 20); }

// An empty subclass so these tests get their own suite name while sharing ChangerFixture; the
// first test shows the fixture starts from a newly created table.
class CNIDTables : public ChangerFixture {};

TEST_F(CNIDTables, NewTableFilesAreByteExact) {
  // Written out from the layout: header, records 1 and 2, then zeros; the soup with two zero bytes.
  std::vector<UInt8> expectedMap(616, 0);
  // A capacity of 30 records gives 16 + 20 * 30 = 616 bytes, hence the vector size. Records 1 and
  // 2 both have name offset 1 and parent 1, and record 1 names record 2 as its first child.
  const char* const headerAndRecords =
      "00000010" "0000001E" "00000010" "00000010"          // used 16, capacity 30, next 16, highest 16
      "0000000000000000000000000000000000000000"          // record 0
      "FFFFFFFF" "00000001" "00000001" "00000000" "00000002"  // record 1
      "FFFFFFFF" "00000001" "00000001" "00000000" "00000000";  // record 2
  // Parses the text two hex digits at a time until its NUL, so the header and three records fill
  // the first 16 + 3 * 20 = 76 bytes and the rest stays zero.
  for (size_t i = 0; headerAndRecords[2 * i] != 0; ++i)
    expectedMap[i] = UInt8(std::stoul(std::string(headerAndRecords + 2 * i, 2), nullptr, 16));
  // 8 header bytes plus the 10000-byte capacity; the 2 used bytes are both zero.
  std::vector<UInt8> expectedSoup(10008, 0);
  expectedSoup[3] = 2;                       // used 2
  expectedSoup[6] = 0x27, expectedSoup[7] = 0x10;  // capacity 10000

  // Whole-file comparison also checks the sizes, 616 and 10008.
  EXPECT_EQ(ReadBytes(MapFile()), expectedMap);
  EXPECT_EQ(ReadBytes(SoupFile()), expectedSoup);
  struct stat info;
  ASSERT_EQ(stat(MapFile().c_str(), &info), 0);
  // Masks off the file-type bits, so only permission and set-id bits are compared: owner read and
  // write only.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(SoupFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(CNIDTables, ItemsAreNumberedFrom16AndTheFourteenthGrowsTheMapping) {
  // The first item gets CNID 16, and its record's first word carries the two 16-bit values passed
  // in, 0x0102 and 0x0304.
  EXPECT_EQ(Lookup(k_rootCNID, "a", 0x0102, 0x0304), 16u);
  std::vector<UInt8> map = ReadBytes(MapFile());
  EXPECT_EQ(BE32At(map, 0), 17u);
  // Name offset 2 points just past the soup's two leading zero bytes, where "a" was stored; parent
  // 2 is the root.
  EXPECT_EQ(RecordHex(map, 16), "01020304" "00000002" "00000002" "00000000" "00000000");
  EXPECT_EQ(Lookup(k_rootCNID, "bc"), 17u);
  map = ReadBytes(MapFile());
  EXPECT_EQ(BE32At(map, 0), 18u);
  // Newest first: the root's child is 17, whose sibling is 16.
  EXPECT_EQ(RecordHex(map, 2), "FFFFFFFF" "00000001" "00000001" "00000000" "00000011");
  // "bc" sits at soup offset 4, after "a" and its NUL at 2 and 3; its sibling field 0x10 links to
  // item 16.
  EXPECT_EQ(RecordHex(map, 17), "00030001" "00000004" "00000002" "00000010" "00000000");
  // Used is 7: the 2 leading zero bytes, "a" with its NUL (2) and "bc" with its NUL (3). Capacity
  // 0x2710 is 10000.
  EXPECT_EQ(Hex(ReadBytes(SoupFile()), 0, 15), "00000007" "00002710" "0000" "6100" "626300");

  const char* const names[] = {"c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};  // CNIDs 18..28
  // Items 18 to 28 fill records up to 28 of the 30, and the file is still 616 bytes.
  for (const char* name : names) Lookup(k_rootCNID, name);
  EXPECT_EQ(ReadBytes(MapFile()).size(), 616u);
  // CNID 29 is the first creation that grows the table. Capacity goes from 30 to 60 records
  // (0x3C), so the file becomes 16 + 20 * 60 = 1216 bytes, and the header reads used 30, next 30,
  // highest 29.
  EXPECT_EQ(Lookup(k_rootCNID, "n"), 29u);
  map = ReadBytes(MapFile());
  EXPECT_EQ(map.size(), 1216u);
  EXPECT_EQ(Hex(map, 0, 16), "0000001E" "0000003C" "0000001E" "0000001D");
}

TEST_F(CNIDTables, FullNameSoupGrowsOnceBy10000Bytes) {
  // 2 bytes used; 39 names of 255 bytes (256 with the NUL) bring it to 9986.
  std::string longName(255, 'x');
  // Each name differs in its first letter ('A' onward), so every lookup creates a new item instead
  // of finding the previous one. Each name costs 256 soup bytes.
  for (int i = 0; i < 39; ++i) {
    longName[0] = char('A' + i);
    Lookup(k_rootCNID, longName.c_str());
  }
  struct Step {
    std::string name;
    UInt32 used;
    size_t fileSize;
  };
  // A 13-byte name takes 14 bytes with its NUL: 9986 + 14 = 10000, exactly the capacity, so no
  // growth. "y" then needs 2 bytes that do not remain, so the capacity rises to 20000 and the file
  // to 20008; "z" fits in the grown soup.
  const Step steps[] = {
      {std::string(13, 'f'), 10000, 10008},  // 9986 + 13 stays below 10000: fills the soup exactly
      {"y", 10002, 20008},                   // full: one growth
      {"z", 10004, 20008},
  };
  for (const Step& step : steps) {
    Lookup(k_rootCNID, step.name.c_str());
    std::vector<UInt8> soup = ReadBytes(SoupFile());
    EXPECT_EQ(BE32At(soup, 0), step.used) << step.name;
    EXPECT_EQ(soup.size(), step.fileSize) << step.name;
    // The soup's capacity word equals the file size minus the 8-byte header at every step, before
    // and after growth.
    EXPECT_EQ(BE32At(soup, 4), step.fileSize - 8) << step.name;
  }
}

TEST_F(CNIDTables, LookupEdgeCases) {
  // foo, folder and inner become consecutive CNIDs, so the items the cases below create are inner
  // + 1 and inner + 2.
  CNID foo = Lookup(k_rootCNID, "Foo");
  CNID folder = Lookup(k_rootCNID, "folder");
  CNID inner = Lookup(folder, "inner");
  struct Case {
    CNID parent;
    const char* name;
    CNID cnid;
    CNID parentCNID;
  };
  // "." and ".." resolve without creating anything: ".." of the root gives CNID 1, whose own
  // parent is also 1.
  const Case cases[] = {
      {k_rootCNID, ".", k_rootCNID, k_rootParentCNID},
      {k_rootCNID, "..", k_rootParentCNID, k_rootParentCNID},
      {folder, ".", folder, k_rootCNID},
      {folder, "..", k_rootCNID, k_rootParentCNID},
      {k_rootCNID, "Foo", foo, k_rootCNID},  // same name again: same CNID
      {k_rootCNID, "foo", inner + 1, k_rootCNID},  // letter case matters: a new item
      {folder, "inner", inner, folder},
      {folder, "Foo", inner + 2, folder},  // the same name in another folder is another item
  };
  for (const Case& c : cases) {
    CNID cnid = 0, parentCNID = 0;
    // Every case must succeed. Missing names are created, which is why "foo" (case differs) and
    // "Foo" under folder come out as new CNIDs.
    ASSERT_TRUE(LookupCNIDByParentCNIDAndName(k_GUID, 1, 0, true, c.parent, c.name, false, &cnid, &parentCNID))
        << c.name;
    EXPECT_EQ(cnid, c.cnid) << c.parent << "/" << c.name;
    EXPECT_EQ(parentCNID, c.parentCNID) << c.parent << "/" << c.name;
  }
}

TEST_F(CNIDTables, RenameWritesInPlaceOrAppends) {
  CNID item = Lookup(k_rootCNID, "ab");  // soup: 00 00 'ab' 00, used 5
  // "abcd" needs 5 bytes where "ab" had 3. It is appended at offset 5, used grows from 5 to 10,
  // and the old three bytes are zeroed, as the expected soup shows.
  ASSERT_TRUE(MoveRenameCNID(k_GUID, k_rootCNID, item, "ab", k_rootCNID, "abcd"));
  std::vector<UInt8> soup = ReadBytes(SoupFile());
  EXPECT_EQ(Hex(soup, 0, 18), "0000000A" "00002710" "0000" "000000" "6162636400");
  // Field +4 of the record is the name offset, now 5.
  EXPECT_EQ(BE32At(ReadBytes(MapFile()), 16 + 20 * item + 4), 5u);
  // "xy" with its NUL fits the 5 bytes at offset 5. It is written in place, the tail is zeroed,
  // and used stays 10 (0x0A).
  ASSERT_TRUE(MoveRenameCNID(k_GUID, k_rootCNID, item, "abcd", k_rootCNID, "xy"));
  soup = ReadBytes(SoupFile());
  EXPECT_EQ(Hex(soup, 0, 18), "0000000A" "00002710" "0000" "000000" "7879000000");
  EXPECT_EQ(Path(item), "/Volumes/Changer/xy");
  CNID again = 0, parentCNID = 0;
  // The lookup by the new name finds the renamed item instead of creating one, so the soup and the
  // record agree.
  ASSERT_TRUE(LookupCNIDByParentCNIDAndName(k_GUID, 1, 0, true, k_rootCNID, "xy", false, &again, &parentCNID));
  EXPECT_EQ(again, item);
}

TEST_F(CNIDTables, MoveTakesChildrenAlongToTheHeadOfTheNewParent) {
  CNID a = Lookup(k_rootCNID, "a");
  CNID b = Lookup(k_rootCNID, "b");
  CNID existing = Lookup(b, "existing");
  CNID moved = Lookup(a, "moved");
  CNID child = Lookup(moved, "child");
  // Moving to b puts moved at the head of b's child list (field +16) and links its sibling field
  // (+12) to the previous head. It also rewrites its parent field (+8), and a's list becomes
  // empty.
  ASSERT_TRUE(MoveRenameCNID(k_GUID, a, moved, "moved", b, "moved"));
  std::vector<UInt8> map = ReadBytes(MapFile());
  EXPECT_EQ(BE32At(map, 16 + 20 * b + 16), moved);         // head of b's list
  EXPECT_EQ(BE32At(map, 16 + 20 * moved + 12), existing);  // followed by the old head
  EXPECT_EQ(BE32At(map, 16 + 20 * moved + 8), b);
  EXPECT_EQ(BE32At(map, 16 + 20 * a + 16), 0u);
  // child's own record is not touched; its path follows the new parent.
  EXPECT_EQ(Path(child), "/Volumes/Changer/b/moved/child");
  // Moving a folder below its own child would cut the tree loose: refused, nothing changes.
  platform::log::Capture capture;
  // child lies below moved, so making it the new parent would form a cycle. The call fails, logs
  // one line, and the map matches the snapshot taken before.
  EXPECT_FALSE(MoveRenameCNID(k_GUID, b, moved, "moved", child, "x"));
  EXPECT_EQ(capture.Lines(), Lines{"MoveRenameCNID: CNID " + std::to_string(moved) + " cannot move below itself.\n"});
  EXPECT_EQ(ReadBytes(MapFile()), map);
}

TEST_F(CNIDTables, DeleteCNIDKeepsChildrenDeleteCNIDTreeRemovesThem) {
  struct Case {
    bool tree;
    bool childrenKept;
  };
  // Runs once with DeleteCNID and once with DeleteCNIDTree. The second pass finds "before" and
  // "after" again and creates a new folder named "tree".
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    CNID before = Lookup(k_rootCNID, "before");
    CNID folder = Lookup(k_rootCNID, c.tree ? "tree" : "single");
    CNID child = Lookup(folder, "child");
    CNID grandChild = Lookup(child, "grandchild");
    CNID sibling = Lookup(folder, "sibling");
    CNID after = Lookup(k_rootCNID, "after");
    // In the first pass, folder lies between after and before on the root's newest-first list, so
    // the delete must splice after's sibling field to before. In the second pass it is the list's
    // head.
    ASSERT_TRUE(c.tree ? DeleteCNIDTree(k_GUID, folder, false) : DeleteCNID(k_GUID, folder));
    std::vector<UInt8> map = ReadBytes(MapFile());
    // Deleted records read as all zeros. DeleteCNID leaves the children's records non-zero;
    // DeleteCNIDTree zeroes the whole subtree.
    EXPECT_EQ(RecordHex(map, folder), std::string(40, '0'));
    for (CNID kept : {child, grandChild, sibling})
      EXPECT_EQ(RecordHex(map, kept) == std::string(40, '0'), !c.childrenKept) << kept;
    // The folder's siblings stay linked: after -> before.
    EXPECT_EQ(BE32At(map, 16 + 20 * after + 12), before);
    EXPECT_EQ(Path(before), "/Volumes/Changer/before");
    EXPECT_EQ(Path(after), "/Volumes/Changer/after");
    // Deleted names are zeroed: a lookup creates the folder anew.
    EXPECT_GT(Lookup(k_rootCNID, c.tree ? "tree" : "single"), after);
  }
  // Reads the highest CNID from header offset 12, so the expected log line matches whatever the
  // two passes produced.
  const std::string highest = std::to_string(BE32At(ReadBytes(MapFile()), 12));
  platform::log::Capture capture;
  // 40000 is above the highest CNID, and 17 was the first pass's "single", now a freed record. The
  // root, CNID 2, may not be deleted. Each failure logs exactly one line.
  EXPECT_FALSE(DeleteCNID(k_GUID, 40000));
  EXPECT_FALSE(DeleteCNIDTree(k_GUID, 17, false));
  EXPECT_FALSE(DeleteCNID(k_GUID, k_rootCNID));
  EXPECT_EQ(capture.Lines(), (Lines{
                                 "DeleteCNID: request to delete CNID that is out of range (CNID: 40000 Highest CNID: " + highest + ")\n",
                                 "DeleteCNIDTree: request to delete invalid CNID 17\n",
                                 "DeleteCNID: request to delete invalid CNID 2\n",
                             }));
}

TEST_F(CNIDTables, PathFromCNIDGivesTheMountPathAndTheNames) {
  CNID a = Lookup(k_rootCNID, "a");
  CNID b = Lookup(a, "b");
  char* path = nullptr;
  UInt16 length = 0;
  // The path is heap memory the caller frees. length counts characters without the NUL: 20 for
  // "/Volumes/Changer/a/b".
  ASSERT_TRUE(PathFromCNID(k_GUID, b, &path, &length));
  EXPECT_STREQ(path, "/Volumes/Changer/a/b");
  EXPECT_EQ(length, 20);
  free(path);
  ASSERT_TRUE(PathFromCNID(k_GUID, k_rootCNID, &path, &length));
  EXPECT_STREQ(path, "/Volumes/Changer");
  EXPECT_EQ(length, 16);
  free(path);
  platform::log::Capture capture;
  // An unknown GUID fails before any path is built, leaving path null, and logs a line with no
  // trailing newline.
  EXPECT_FALSE(PathFromCNID(0x1234, b, &path, &length));
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(capture.Lines(), Lines{"PathFromCNID: changer is not in the list!"});
}

TEST_F(CNIDTables, TheLastCNIDIsHandedOutOnceThenCreationsFail) {
  // A table one CNID short of the ceiling: 20 000 000 records, sparse.
  const UInt32 capacity = 20000000;
  Reopen([&] {
    std::vector<UInt8> map = ReadBytes(MapFile());  // still the new table's 616 bytes
    PutBE32(map, 4, capacity);
    PutBE32(map, 8, k_lastAssignableCNID);
    WriteBytes(MapFile(), map);
    ASSERT_EQ(truncate(MapFile().c_str(), 16 + 20 * off_t(capacity)), 0);
  });
  // The single remaining CNID is handed out normally and gets a working path.
  EXPECT_EQ(Lookup(k_rootCNID, "last"), CNID(k_lastAssignableCNID));
  EXPECT_EQ(Path(k_lastAssignableCNID), "/Volumes/Changer/last");
  platform::log::Capture capture;
  for (const char* name : {"one more", "another"}) {
    // cnid starts at 1, so the check below shows that a failed call resets it to 0.
    CNID cnid = 1, parentCNID = 1;
    EXPECT_FALSE(LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, k_rootCNID, name, false, &cnid, &parentCNID));
    EXPECT_EQ(cnid, 0u);
  }
  // Each refused creation logs these three lines, from GetNextNewCNID up through its callers, so
  // two attempts give six.
  const Lines refusal = {"GetNextNewCNID: out of CNIDs.\n", "AddCNIDEntry: out of CNID's!\n",
                         "LookupCNIDByParentCNIDAndName: error creating new CNID record.\n"};
  Lines expected = refusal;
  expected.insert(expected.end(), refusal.begin(), refusal.end());
  EXPECT_EQ(capture.Lines(), expected);
  // Reads only the 16-byte header, not the 400 MB file. next sits one past the last CNID and stays
  // there after both failures.
  std::vector<UInt8> header = ReadBytes(MapFile(), 16);
  EXPECT_EQ(BE32At(header, 8), k_lastAssignableCNID + 1u);
  EXPECT_EQ(BE32At(header, 12), CNID(k_lastAssignableCNID));
}

TEST_F(CNIDTables, ParentChainsThatNeverReachTheRootEndWithFailure) {
  CNID a = Lookup(k_rootCNID, "a");
  CNID b = Lookup(a, "b");
  CNID c = Lookup(b, "c");
  struct Case {
    const char* what;
    CNID parentOfA;
  };
  // Two ways for a's parent link to miss the root: point at its own descendant c, closing a loop,
  // or at CNID 1, skipping the root.
  for (const Case& kase : {Case{"cycle", c}, Case{"reaches CNID 1", k_rootParentCNID}}) {
    Reopen([&] {
      std::vector<UInt8> map = ReadBytes(MapFile());
      PutBE32(map, 16 + 20 * a + 8, kase.parentOfA);
      WriteBytes(MapFile(), map);
    });
    platform::log::Capture capture;
    EXPECT_EQ(Path(c), "<none>") << kase.what;
    EXPECT_EQ(capture.Lines(), Lines{"PathFromCNID: the parent chain of CNID " + std::to_string(c) +
                                     " does not reach the root.\n"})
        << kase.what;
  }
}

TEST_F(CNIDTables, TablesSurviveReopeningAndAreFoundByGUID) {
  CNID a = Lookup(k_rootCNID, "a");
  CNID b = Lookup(a, "b");
  // After reopening from the files, the existing item is found again and the next new CNID
  // continues from b + 1, so the next CNID was kept on disk.
  Reopen();
  EXPECT_EQ(Lookup(a, "b"), b);
  EXPECT_EQ(Lookup(k_rootCNID, "c"), b + 1);
  // Disposed: the GUID is no longer listed.
  ASSERT_TRUE(DisposeCNIDTable(m_changer));
  EXPECT_EQ(m_changer->m_CNIDTableP, nullptr);
  platform::log::Capture capture;
  CNID cnid = 0, parentCNID = 0;
  EXPECT_FALSE(LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, k_rootCNID, "a", false, &cnid, &parentCNID));
  EXPECT_EQ(capture.Lines(),
            (Lines{"LookupCNIDTableForChanger: CNIDTable-for-changer mapping table didn't contain the GUID "
                   "0x00A0B0C0D0E0F001.\n",
                   "LookupCNIDByParentCNIDAndName: unable to lookup CNID table for changer 0x00A0B0C0D0E0F001.\n"}));
  EXPECT_EQ(g_CNIDTableForChangerListP, nullptr);
}

TEST_F(CNIDTables, SetUpFailsCleanlyWhenAFileCannotBeMapped) {
  // Disposes first, so each case's InitializeCNIDTable starts with no table attached.
  ASSERT_TRUE(DisposeCNIDTable(m_changer));
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Lines expected;
  };
  const std::string dir = k_changerDir;
  const Case cases[] = {
      {"CNIDs is a folder",
       [&] {
         std::filesystem::remove(MapFile());
         std::filesystem::create_directory(MapFile());
       },
       {"MMapCNIDMappingFile: unable to open the file.\n",
        "InitializeCNIDTable: uanble to memory map the CNID mapping table file.\n"}},
      {"file names is a folder",
       [&] {
         std::filesystem::remove(SoupFile());
         std::filesystem::create_directory(SoupFile());
       },
       {"MMapNameSoupFile: unable to open the file.\n", "InitializeCNIDTable: uanble to memory map the name soup file.\n"}},
      // The changer folder is writable by group admin: a planted link is never followed.
      {"CNIDs is a link",
       [&] {
         // A symlink at the map's path leads to /victim. Opening through it is refused, and the
         // check after the call shows the target kept its four bytes.
         std::filesystem::remove(MapFile());
         WriteBytes(Host("/victim"), {'k', 'e', 'e', 'p'});
         std::filesystem::create_symlink(Host("/victim"), MapFile());
       },
       {"MMapCNIDMappingFile: unable to open the file.\n",
        "InitializeCNIDTable: uanble to memory map the CNID mapping table file.\n"}},
      {"file names is a FIFO",
       [&] {
         // The FIFO gets past the open, so the failure comes from MMapFile's regular-file check,
         // and three lines are logged instead of two.
         std::filesystem::remove(SoupFile());
         ASSERT_EQ(mkfifo(SoupFile().c_str(), 0600), 0);
       },
       {"MMapFile: the file is not a regular file.\n",
        "MMapNameSoupFile: unable to memory map the file " + dir + "/file names.\n",
        "InitializeCNIDTable: uanble to memory map the name soup file.\n"}},
  };
  for (const Case& c : cases) {
    // Snapshots both files before each case to write back afterwards. remove_all is needed because
    // a case may have put a folder where a file was.
    std::vector<UInt8> map = ReadBytes(MapFile()), soup = ReadBytes(SoupFile());
    c.prepare();
    {
      platform::log::Capture capture;
      EXPECT_FALSE(InitializeCNIDTable(m_changer)) << c.what;
      EXPECT_EQ(capture.Lines(), c.expected) << c.what;
    }
    // A failed setup leaves no table on the changer and no entry in the global list.
    EXPECT_EQ(m_changer->m_CNIDTableP, nullptr) << c.what;
    EXPECT_EQ(g_CNIDTableForChangerListP, nullptr) << c.what;
    if (std::filesystem::exists(Host("/victim"))) {
      EXPECT_EQ(ReadBytes(Host("/victim")), (std::vector<UInt8>{'k', 'e', 'e', 'p'})) << c.what;
    }
    std::filesystem::remove_all(MapFile());
    std::filesystem::remove_all(SoupFile());
    WriteBytes(MapFile(), map);
    WriteBytes(SoupFile(), soup);
  }
  // Set up again: the same table, and a second call keeps it.
  ASSERT_TRUE(InitializeCNIDTable(m_changer));
  CNIDTable* table = m_changer->m_CNIDTableP;
  ASSERT_TRUE(InitializeCNIDTable(m_changer));
  EXPECT_EQ(m_changer->m_CNIDTableP, table);
  EXPECT_EQ(g_CNIDTableForChangerListP->m_linkP, nullptr);
}

TEST_F(CNIDTables, DirectoryEntryBlocksGetTheirCNIDs) {
  CNID known = Lookup(k_rootCNID, "known");
  // Records of odd lengths, so that some are not aligned.
  struct Entry {
    const char* name;
    UInt16 recordLength;
  };
  // Lengths 13, 15, 17 and 19 place the records at offsets 0, 13, 28 and 45, so three start at odd
  // offsets; the block is 64 bytes.
  const Entry entries[] = {{".", 13}, {"..", 15}, {"known", 17}, {"new one", 19}};
  std::vector<UInt8> block;
  for (const Entry& e : entries) {
    // Each record is a 4-byte file number and a 2-byte length in host byte order, then a byte 4,
    // the name length and the name, zero-padded to its length. File number 7777 is what the call
    // must replace.
    std::vector<UInt8> record(e.recordLength, 0);
    UInt32 fileNumber = 7777;
    std::memcpy(record.data(), &fileNumber, 4);
    std::memcpy(record.data() + 4, &e.recordLength, 2);
    record[6] = 4;
    record[7] = UInt8(std::strlen(e.name));
    std::memcpy(record.data() + 8, e.name, std::strlen(e.name));
    block.insert(block.end(), record.begin(), record.end());
  }
  // Prefilled with 0xEE, so any byte the call leaves unwritten shows up.
  std::vector<UInt8> out(k_dirEntBlockSize, 0xEE);
  ASSERT_TRUE(LookupCNIDsForDirEnt(k_GUID, 5, 2, k_rootCNID, block.data(), out.data(), UInt32(block.size())));
  // "." becomes the given parent and ".." its parent. "known" keeps its existing CNID, and "new
  // one" gets a new CNID right after it.
  const CNID expected[] = {k_rootCNID, k_rootParentCNID, known, known + 1};
  size_t offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    UInt32 fileNumber = 0;
    std::memcpy(&fileNumber, out.data() + offset, 4);
    EXPECT_EQ(fileNumber, expected[i]) << entries[i].name;
    // Every byte after the file number is copied unchanged from the input record.
    EXPECT_EQ(std::memcmp(out.data() + offset + 4, block.data() + offset + 4, entries[i].recordLength - 4), 0);
    offset += entries[i].recordLength;
  }
  // Past the 64 bytes of records, the rest of the output block is zero-filled, not left at 0xEE.
  EXPECT_EQ(std::count(out.begin() + long(offset), out.end(), 0), long(k_dirEntBlockSize - offset));
  // The created item's first word holds the 5 and 2 passed to the call.
  EXPECT_EQ(RecordHex(ReadBytes(MapFile()), known + 1).substr(0, 8), "00050002");

  // A record that claims more than the block holds ends the walk; the ones before it count.
  std::vector<UInt8> bad(block.begin(), block.begin() + 13);
  for (int byte : {1, 0, 0, 0, 200, 0, 4, 1, int('x'), 0}) bad.push_back(UInt8(byte));
  platform::log::Capture capture;
  // The call still succeeds: the first record is translated, and the output at offset 13, where
  // the bad record begins, reads 0.
  ASSERT_TRUE(LookupCNIDsForDirEnt(k_GUID, 5, 2, k_rootCNID, bad.data(), out.data(), UInt32(bad.size())));
  UInt32 fileNumber = 0;
  std::memcpy(&fileNumber, out.data(), 4);
  EXPECT_EQ(fileNumber, CNID(k_rootCNID));
  EXPECT_EQ(out[13], 0);
  EXPECT_EQ(capture.Lines(), Lines{"LookupCNIDsForDirEnt: the directory entry at offset 13 does not fit the block.\n"});
}

TEST_F(CNIDTables, DeleteCNIDTreeByDeviceFileFindsTheFileInRoot) {
  // The name is a leading part, a 0x01 byte and a suffix. The file sits in Root/Folder, matching
  // the item Folder/Photos the call must find and delete.
  const std::string deviceFile = "Photos\x01" "00A0B0C0D0E0F001000C0002";
  std::filesystem::create_directories(Host(std::string(k_changerDir) + "/Root/Folder"));
  WriteBytes(Host(std::string(k_changerDir) + "/Root/Folder/" + deviceFile), {});
  CNID folder = Lookup(k_rootCNID, "Folder");
  CNID photos = Lookup(folder, "Photos");
  CNID dcim = Lookup(photos, "DCIM");
  CNID other = Lookup(folder, "Other");
  // Deleting Photos removes it and DCIM. Other, created after Photos and so the head of folder's
  // list, stays as folder's first child.
  ASSERT_TRUE(DeleteCNIDTreeByDeviceFile(k_GUID, deviceFile.c_str(), false));
  std::vector<UInt8> map = ReadBytes(MapFile());
  for (CNID gone : {photos, dcim}) EXPECT_EQ(RecordHex(map, gone), std::string(40, '0')) << gone;
  EXPECT_EQ(Path(other), "/Volumes/Changer/Folder/Other");
  EXPECT_EQ(BE32At(map, 16 + 20 * folder + 16), other);

  struct Case {
    const char* what;
    std::string fileName;
    std::string logged;
  };
  const Case cases[] = {
      {"no such file", "Missing\x01" "00A0B0C0D0E0F001000C0009",
       "DeleteCNIDTreeByDeviceFile: error finding FSRef for device file.\n"},
      {"no separator", "plain", "DeleteCNIDTreeByDeviceFile: no proper device file at end of path chain.\n"},
  };
  // A file named "plain" in Root lets the second case get past the file search and fail on its
  // missing separator.
  WriteBytes(Host(std::string(k_changerDir) + "/Root/plain"), {});
  for (const Case& c : cases) {
    platform::log::Capture capture;
    EXPECT_FALSE(DeleteCNIDTreeByDeviceFile(k_GUID, c.fileName.c_str(), false)) << c.what;
    EXPECT_TRUE(capture.Contains(c.logged)) << c.what;
  }
  // Already deleted: the walk finds no item, which fails without a message.
  platform::log::Capture capture;
  // The device file still exists but its item is gone, so the call returns false and logs nothing.
  EXPECT_FALSE(DeleteCNIDTreeByDeviceFile(k_GUID, deviceFile.c_str(), false));
  EXPECT_EQ(capture.Lines(), Lines{});
}

// Damaged files: every operation checks what it reads against what is mapped, refuses, logs,
// and writes nothing.
TEST_F(CNIDTables, DamagedFilesAreRefusedWithoutTouchingThem) {
  CNID a = Lookup(k_rootCNID, "a");
  CNID b = Lookup(a, "b");
  ASSERT_EQ(a, 16u);
  ASSERT_EQ(b, 17u);
  // Returns a callable, so each case builds its operation from a parent CNID. Looking up the new
  // name "x" would create an item, which the damage must prevent.
  auto lookupX = [](CNID parent) {
    return [parent] {
      CNID cnid = 0, parentCNID = 0;
      return LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, parent, "x", false, &cnid, &parentCNID);
    };
  };
  auto pathOfB = [] {
    char* path = nullptr;
    return PathFromCNID(k_GUID, 17, &path, nullptr);
  };
  auto renameB = [] { return MoveRenameCNID(k_GUID, 16, 17, "b", 2, "a longer name"); };
  auto deleteA = [] { return DeleteCNIDTree(k_GUID, 16, false); };
  using Bytes = std::vector<UInt8>;
  struct Case {
    const char* what;
    std::function<void(Bytes& map, Bytes& soup)> damage;
    std::function<bool()> operation;
    Lines expected;
  };
  const std::string mapDamaged = "LookupCNIDByParentCNIDAndName: the CNID mapping file is damaged ";
  // Each case breaks one rule. 615 is a byte short of 16 + 20 * 30, and capacity 31 needs 636
  // bytes. Highest 30 is no record below capacity 30, and 8 bytes cannot hold the header. Soup
  // capacity 10001 exceeds 10008 - 8. Names sit at 2 and 4 with used 6, so 9000 lies outside, and
  // used 5 cuts "b". Links 500 and 99 exceed highest 17. A sibling field naming itself loops the
  // root's list, and a zeroed child field hides a.
  const Case cases[] = {
      {"cut by one byte", [](Bytes& map, Bytes&) { map.resize(615); }, lookupX(k_rootCNID),
       {mapDamaged + "(file size = 615, capacity = 30, next CNID = 18, highest CNID = 17).\n"}},
      {"capacity beyond the file", [](Bytes& map, Bytes&) { PutBE32(map, 4, 31); }, lookupX(k_rootCNID),
       {mapDamaged + "(file size = 616, capacity = 31, next CNID = 18, highest CNID = 17).\n"}},
      {"highest beyond the capacity", [](Bytes& map, Bytes&) { PutBE32(map, 12, 30); }, lookupX(k_rootCNID),
       {mapDamaged + "(file size = 616, capacity = 30, next CNID = 18, highest CNID = 30).\n"}},
      {"shorter than its header", [](Bytes& map, Bytes&) { map.resize(8); }, lookupX(k_rootCNID),
       {mapDamaged + "(file size = 8).\n"}},
      {"soup capacity beyond the file", [](Bytes&, Bytes& soup) { PutBE32(soup, 4, 10001); }, renameB,
       {"MoveRenameCNID: the name soup file is damaged (file size = 10008, used = 6, capacity = 10001).\n"}},
      {"name offset past the used soup", [](Bytes& map, Bytes&) { PutBE32(map, 16 + 20 * 17 + 4, 9000); }, pathOfB,
       {"GetNameForCNIDEntry: the name of CNID 17 lies outside the name soup (offset = 9000, used = 6).\n",
        "PathFromCNID: CNID 17 has no name.\n"}},
      {"name running past the used soup", [](Bytes&, Bytes& soup) { PutBE32(soup, 0, 5); }, pathOfB,
       {"GetNameForCNIDEntry: the name of CNID 17 lies outside the name soup (offset = 4, used = 5).\n",
        "PathFromCNID: CNID 17 has no name.\n"}},
      {"child link above the highest", [](Bytes& map, Bytes&) { PutBE32(map, 16 + 20 * 16 + 16, 500); }, lookupX(16),
       {"FindCNIDFromParentCNIDAndName: CNID 16 links to CNID 500, outside the table (highest CNID 17).\n"}},
      {"parent link above the highest", [](Bytes& map, Bytes&) { PutBE32(map, 16 + 20 * 17 + 8, 99); }, pathOfB,
       {"PathFromCNID: CNID 17 links to CNID 99, outside the table (highest CNID 17).\n"}},
      {"sibling loop", [](Bytes& map, Bytes&) { PutBE32(map, 16 + 20 * 16 + 12, 16); }, lookupX(k_rootCNID),
       {"FindCNIDFromParentCNIDAndName: the child list of CNID 2 does not end.\n"}},
      {"item missing from its parent's list", [](Bytes& map, Bytes&) { PutBE32(map, 16 + 20 * 2 + 16, 0); }, deleteA,
       {"FindLinkingCNID: CNID Table is inconsistant.\n", "DeleteCNIDTree: could not find linking CNID.\n"}},
  };
  for (const Case& c : cases) {
    Bytes map, soup;
    // The damage goes to copies, so map and soup keep the sound bytes for the restore after the
    // case.
    Reopen([&] {
      map = ReadBytes(MapFile());
      soup = ReadBytes(SoupFile());
      Bytes damagedMap = map, damagedSoup = soup;
      c.damage(damagedMap, damagedSoup);
      WriteBytes(MapFile(), damagedMap);
      WriteBytes(SoupFile(), damagedSoup);
    });
    // Reads back what was written, so the checks after the operation show the refusal changed
    // nothing.
    Bytes damagedMap = ReadBytes(MapFile()), damagedSoup = ReadBytes(SoupFile());
    {
      platform::log::Capture capture;
      EXPECT_FALSE(c.operation()) << c.what;
      EXPECT_EQ(capture.Lines(), c.expected) << c.what;
    }
    EXPECT_EQ(ReadBytes(MapFile()), damagedMap) << c.what;
    EXPECT_EQ(ReadBytes(SoupFile()), damagedSoup) << c.what;
    Reopen([&] {
      WriteBytes(MapFile(), map);
      WriteBytes(SoupFile(), soup);
    });
  }
  // After all cases, the restored table works again.
  EXPECT_EQ(Path(b), "/Volumes/Changer/a/b");
}

// Items a (16), b (17) and c (18) below the root; the table is closed for the test to damage.
class DamagedCNIDTables : public ChangerFixture {
 protected:
  // Creates a, b and c with fixed CNIDs 16, 17 and 18. It then closes the table and keeps both
  // files' bytes as the sound copies every case starts from.
  void SetUp() override {
    ChangerFixture::SetUp();
    ASSERT_EQ(Lookup(k_rootCNID, "a"), 16u);
    ASSERT_EQ(Lookup(k_rootCNID, "b"), 17u);
    ASSERT_EQ(Lookup(16, "c"), 18u);
    ASSERT_TRUE(DisposeCNIDTable(m_changer));
    m_map = ReadBytes(MapFile());
    m_soup = ReadBytes(SoupFile());
  }

  // Writes the damaged files, opens the table and returns what the opening logged.
  Lines Open(const std::vector<UInt8>& map, const std::vector<UInt8>* soup) {
    WriteBytes(MapFile(), map);
    if (soup != nullptr)
      WriteBytes(SoupFile(), *soup);
    else
      std::filesystem::remove(SoupFile());
    platform::log::Capture capture;
    EXPECT_TRUE(InitializeCNIDTable(m_changer));
    return capture.Lines();
  }

  void Close() {
    ASSERT_TRUE(DisposeCNIDTable(m_changer));
  }

  std::vector<UInt8> m_map, m_soup;
};

// A next CNID that is not above every CNID in use would hand out a live record again.
TEST_F(DamagedCNIDTables, NextCNIDInUseIsRaisedAboveItAfterALogLine) {
  struct Case {
    const char* what;
    UInt32 next, highest;
    Lines logged;
    std::string header;  // after one more item was added
  };
  // In the first two cases CNID 18 is live at or above next, so opening raises next to 19, one
  // past the highest live record. All three cases then end at used 20, next 20, highest 19 once
  // "new" is added as 19.
  const Case cases[] = {
      {"next names a live record", 17, 18,
       {"RepairNextCNID: CNID 18 is in use at or above the next CNID 17; the next CNID is now 19.\n"},
       "00000014" "0000001E" "00000014" "00000013"},
      {"live records above the highest", 16, 16,
       {"RepairNextCNID: CNID 18 is in use at or above the next CNID 16; the next CNID is now 19.\n"},
       "00000014" "0000001E" "00000014" "00000013"},
      {"sound", 19, 18, {}, "00000014" "0000001E" "00000014" "00000013"},
  };
  for (const Case& c : cases) {
    std::vector<UInt8> map = m_map;
    PutBE32(map, 8, c.next);
    PutBE32(map, 12, c.highest);
    EXPECT_EQ(Open(map, &m_soup), c.logged) << c.what;
    EXPECT_EQ(Lookup(k_rootCNID, "new"), 19u) << c.what;
    // No existing record was overwritten by the new item.
    for (CNID cnid : {16u, 17u, 18u, 19u}) EXPECT_NE(Path(cnid), "<none>") << c.what << " " << cnid;
    EXPECT_EQ(Path(18), "/Volumes/Changer/a/c") << c.what;
    EXPECT_EQ(Hex(ReadBytes(MapFile()), 0, 16), c.header) << c.what;
    Close();
  }
  // Should the next CNID come to name a live record while the table is open, it is refused.
  Open(m_map, &m_soup);
  // Sets the next CNID through the live mapping, so the check at creation, not the repair at
  // opening, must catch it.
  CNIDSet32(*m_changer->m_CNIDTableP->m_nextCNIDAssignmentP, 17);
  std::vector<UInt8> before = ReadBytes(MapFile());
  platform::log::Capture capture;
  CNID cnid = 0, parentCNID = 0;
  EXPECT_FALSE(LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, k_rootCNID, "x", false, &cnid, &parentCNID));
  EXPECT_EQ(capture.Lines(), (Lines{"AddCNIDEntry: CNID 17 is already in use.\n",
                                    "LookupCNIDByParentCNIDAndName: error creating new CNID record.\n"}));
  EXPECT_EQ(ReadBytes(MapFile()), before);
  EXPECT_EQ(Path(17), "/Volumes/Changer/b");
}

// A zeroed "CNIDs" header with records behind it: the records stay, the header is rebuilt from
// them. A file of zeros only is a table whose creation stopped: it is written anew, silently.
TEST_F(DamagedCNIDTables, ZeroedHeaderIsRebuiltFromTheRecords) {
  struct Case {
    const char* what;
    UInt32 capacity;
    bool recordsKept;
    Lines logged;
  };
  const std::string rebuilt =
      "RebuildCNIDMappingHeader: the header of the CNID mapping file is zeroed but its records are not; "
      "rebuilt for 30 records, next CNID 19.\n";
  // Capacity 0 is rebuilt as 30, which matches (616 - 16) / 20. Next 19 is one past the highest
  // live record 18, giving header 0x13, 0x1E, 0x13, 0x12.
  const Case cases[] = {
      {"zeroed header", 0, true, {rebuilt}},
      {"zeroed header but the capacity", 30, true, {rebuilt}},
      {"zeros only", 30, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<UInt8> map = m_map;
    std::fill(map.begin(), map.begin() + 16, 0);
    // With the records zeroed too, only a capacity remains, and the file is rewritten as a new
    // table whose first item is 16.
    if (!c.recordsKept) std::fill(map.begin(), map.end(), 0);
    PutBE32(map, 4, c.capacity);
    EXPECT_EQ(Open(map, &m_soup), c.logged) << c.what;
    if (c.recordsKept) {
      EXPECT_EQ(Hex(ReadBytes(MapFile()), 0, 16), "00000013" "0000001E" "00000013" "00000012") << c.what;
      EXPECT_EQ(Path(18), "/Volumes/Changer/a/c") << c.what;
      EXPECT_EQ(Lookup(16, "c"), 18u) << c.what;
      EXPECT_EQ(Lookup(k_rootCNID, "new"), 19u) << c.what;
    } else {
      EXPECT_EQ(Hex(ReadBytes(MapFile()), 0, 16), "00000010" "0000001E" "00000010" "00000010") << c.what;
      EXPECT_EQ(Lookup(k_rootCNID, "new"), 16u) << c.what;
    }
    Close();
  }
}

// With "file names" gone or empty the records' names are lost; new names must never land at
// offset 0 (a free record) nor at offsets old records still point to.
TEST_F(DamagedCNIDTables, EmptyNameSoupIsDamage) {
  std::vector<UInt8> emptySoup;
  std::vector<UInt8> zeroedHeader = m_soup;
  std::fill(zeroedHeader.begin(), zeroedHeader.begin() + 8, 0);
  std::vector<UInt8> zeroedSoup(m_soup.size(), 0);
  struct Case {
    const char* what;
    const std::vector<UInt8>* soup;
    bool namesKept;
    Lines logged;
  };
  const std::string cleared =
      "ClearNamelessCNIDRecords: the name soup file is empty but the CNID mapping file holds items; "
      "their records are cleared, the next CNID stays 19.\n";
  // Missing, empty or zeroed soups lose every name: records 16 to 18 are cleared and next stays
  // 19. A soup with only its header zeroed is rebuilt with used 8: two leading zero bytes plus
  // "a", "b" and "c" with NULs. Its capacity is 10008 - 8.
  const Case cases[] = {
      {"file names missing", nullptr, false, {cleared}},
      {"file names empty", &emptySoup, false, {cleared}},
      {"file names zeroed", &zeroedSoup, false, {cleared}},
      {"file names header zeroed", &zeroedHeader, true,
       {"RebuildNameSoupHeader: the header of the name soup file is zeroed but its names are not; rebuilt "
        "(used = 8, capacity = 10000).\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(m_map, c.soup), c.logged) << c.what;
    CNID fresh = Lookup(k_rootCNID, "fresh");
    EXPECT_EQ(fresh, 19u) << c.what;
    std::vector<UInt8> map = ReadBytes(MapFile());
    // The new name's offset is at least 2, past the two leading zero bytes, whatever state the
    // soup was in.
    EXPECT_GE(BE32At(map, 16 + 20 * fresh + 4), 2u) << c.what;
    EXPECT_EQ(Path(fresh), "/Volumes/Changer/fresh") << c.what;
    if (c.namesKept) {
      EXPECT_EQ(Path(18), "/Volumes/Changer/a/c") << c.what;
      EXPECT_EQ(Lookup(k_rootCNID, "b"), 17u) << c.what;
    } else {
      for (CNID gone : {16u, 17u, 18u}) EXPECT_EQ(RecordHex(map, gone), std::string(40, '0')) << c.what << gone;
      // With the names gone, "b" is not found and becomes a new item, 20.
      EXPECT_EQ(Lookup(k_rootCNID, "b"), 20u) << c.what;
    }
    Close();
  }
  // And a table found with such a soup while open is refused, not written.
  Open(m_map, &m_soup);
  CNIDTable* table = m_changer->m_CNIDTableP;
  // Zeroes the soup's used count in the live mapping, so the check before creating must refuse.
  CNIDSet32(*table->m_nameSoupUsedP, 0);
  std::vector<UInt8> before = ReadBytes(MapFile());
  platform::log::Capture capture;
  CNID cnid = 0, parentCNID = 0;
  EXPECT_FALSE(LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, k_rootCNID, "x", false, &cnid, &parentCNID));
  EXPECT_EQ(capture.Lines(),
            Lines{"LookupCNIDByParentCNIDAndName: the name soup file is damaged (file size = 10008, used = 0, "
                  "capacity = 10000).\n"});
  EXPECT_EQ(ReadBytes(MapFile()), before);
}

// A path is cut at what the reply to the file system can carry: 4096 bytes with its NUL. A
// parent cycle ends there, not after as many segments as the table has CNIDs.
TEST_F(CNIDTables, PathsEndAtTheLongestAReplyCanCarry) {
  const std::string name255(255, 'n');
  CNID parent = k_rootCNID;
  // The mount path is 16 bytes, and each level adds a slash and 255 name bytes.
  for (int i = 0; i < 15; ++i) parent = Lookup(parent, name255.c_str());  // 16 + 15 x 256 = 3856 bytes
  CNID fits = Lookup(parent, std::string(238, 'f').c_str());             // 3856 + 239 = 4095
  CNID over = Lookup(parent, std::string(239, 'o').c_str());             // 4096: no room for the NUL
  char* path = nullptr;
  UInt16 length = 0;
  ASSERT_TRUE(PathFromCNID(k_GUID, fits, &path, &length));
  // 4095 characters plus the NUL fill the 4096-byte reply exactly.
  EXPECT_EQ(length, 4095);
  EXPECT_EQ(strlen(path), 4095u);
  free(path);
  platform::log::Capture capture;
  // One more byte leaves no room for the NUL: the call fails, returns no path and logs once.
  EXPECT_FALSE(PathFromCNID(k_GUID, over, &path, &length));
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(capture.Lines(), Lines{"PathFromCNID: the path of CNID " + std::to_string(over) +
                                   " is longer than a reply can carry.\n"});

  // A parent cycle in a table of 200 000 CNIDs.
  CNID x = Lookup(k_rootCNID, name255.c_str());
  CNID y = Lookup(x, name255.c_str());
  Reopen([&] {
    std::vector<UInt8> map = ReadBytes(MapFile());
    PutBE32(map, 16 + 20 * x + 8, y);
    PutBE32(map, 4, 200000);
    PutBE32(map, 12, 199999);
    WriteBytes(MapFile(), map);
    ASSERT_EQ(truncate(MapFile().c_str(), 16 + 20 * off_t(200000)), 0);
  });
  // Clears the earlier line, so only the cycle's log is compared.
  capture.Clear();
  EXPECT_FALSE(PathFromCNID(k_GUID, y, &path, &length));
  EXPECT_EQ(capture.Lines(), Lines{"PathFromCNID: the path of CNID " + std::to_string(y) +
                                   " is longer than a reply can carry.\n"});
}

// A sibling cycle in a large table: a failed walk logs what it met once, not at every pass
// round the cycle (a walk may take as many steps as the table has CNIDs).
TEST_F(CNIDTables, SiblingCycleLogsOncePerFailedWalk) {
  CNID folder = Lookup(k_rootCNID, "folder");
  CNID first = Lookup(folder, "first");
  CNID second = Lookup(folder, "second");
  // "stray" names the folder as its parent but is on no list of it.
  CNID stray = Lookup(k_rootCNID, "stray");
  Reopen([&] {
    std::vector<UInt8> map = ReadBytes(MapFile());
    // folder's list runs second, then first, since lists are newest first. Pointing first's
    // sibling at second closes a loop, and offset 9000 makes first's name unreadable on every lap.
    PutBE32(map, 16 + 20 * first + 12, second);
    PutBE32(map, 16 + 20 * first + 4, 9000);
    // stray is on the root's list but claims folder as its parent, so a delete searches folder's
    // looping list for it.
    PutBE32(map, 16 + 20 * stray + 8, folder);
    PutBE32(map, 4, 200000);
    PutBE32(map, 12, 199999);
    WriteBytes(MapFile(), map);
    ASSERT_EQ(truncate(MapFile().c_str(), 16 + 20 * off_t(200000)), 0);
  });
  const std::string soupUsed = std::to_string(BE32At(ReadBytes(SoupFile()), 0));
  const Lines walkFailed = {
      "GetNameForCNIDEntry: the name of CNID " + std::to_string(first) + " lies outside the name soup (offset = 9000, used = " +
          soupUsed + ").\n",
      "FindCNIDFromParentCNIDAndName: the child list of CNID " + std::to_string(folder) + " does not end.\n"};
  {
    platform::log::Capture capture;
    CNID cnid = 0, parentCNID = 0;
    // The unreadable name and the endless list are each logged once, though the walk meets first
    // on every lap.
    EXPECT_FALSE(LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, folder, "missing", false, &cnid, &parentCNID));
    EXPECT_EQ(capture.Lines(), walkFailed);
  }
  {
    platform::log::Capture capture;
    // The search for the record linking to stray fails on the loop and logs one line; DeleteCNID
    // then adds its own.
    EXPECT_FALSE(DeleteCNID(k_GUID, stray));
    EXPECT_EQ(capture.Lines(), (Lines{"FindLinkingCNID: CNID Table is inconsistant.\n",
                                      "DeleteCNID: error finding linking CNID.\n"}));
  }
}

TEST_F(CNIDTables, FailedGrowthKeepsTheTableAtItsSizeAndGivesTheCNIDBack) {
  // Thirteen items take CNIDs 16 to 28; the next creation, CNID 29, is the one that grows the map.
  for (const char* name : {"c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}) Lookup(k_rootCNID, name);
  // No file of this process may grow past its size now.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // 616 is the map's current size, so its growth to 1216 bytes cannot happen.
  limited.rlim_cur = 616;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  platform::log::Capture capture;
  CNID cnid = 0, parentCNID = 0;
  bool added = LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, k_rootCNID, "p", false, &cnid, &parentCNID);
  // Restores the limit before any check, so a failed assertion cannot leave later file writes
  // limited.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_FALSE(added);
  EXPECT_EQ(capture.Lines(), (Lines{"GrowAMappingFile: unable to extend the file (err = " + std::to_string(EFBIG) + ").\n",
                                    "AddCNIDEntry: could not grow CNID mapping file.\n",
                                    "LookupCNIDByParentCNIDAndName: error creating new CNID record.\n"}));
  std::vector<UInt8> map = ReadBytes(MapFile());
  EXPECT_EQ(map.size(), 616u);
  // The header still reads used 29, capacity 30, next 29, highest 28: the CNID taken for "p" was
  // given back.
  EXPECT_EQ(Hex(map, 0, 16), "0000001D" "0000001E" "0000001D" "0000001C");
  // With the limit lifted, the same name gets CNID 29 and the file grows to 1216 bytes.
  EXPECT_EQ(Lookup(k_rootCNID, "p"), 29u);
  EXPECT_EQ(ReadBytes(MapFile()).size(), 1216u);
}

// The table's files on a small file system that fills up: a growth the file system cannot hold
// fails (it used to fault on the first touch of the new pages), the table stays whole at its
// size, and it grows once there is space again.
class CNIDTablesOnAFullDisk : public ChangerFixture {
 protected:
  // Skips when real mounts are not possible. Otherwise it mounts a 64 KiB tmpfs over the changer
  // folder inside Reopen and recreates Root, which the mount hides; the first test expects a new
  // 616-byte map there.
  void SetUp() override {
    ChangerFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string whyNot;
    if (!shelvonx::test::RealMountsPossible(&whyNot)) GTEST_SKIP() << "needs a small tmpfs of its own: " << whyNot;
    Reopen([&] {
      ASSERT_EQ(::mount("tmpfs", Host(k_changerDir).c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
      m_isMounted = true;
      std::filesystem::create_directories(Host(k_changerDir) + "/Root");
    });
  }
  void TearDown() override {
    // Lazily: the table's mappings stay valid until the fixture disposes of it.
    if (m_isMounted) {
      EXPECT_EQ(::umount2(Host(k_changerDir).c_str(), MNT_DETACH), 0) << strerror(errno);
    }
    ChangerFixture::TearDown();
  }
  // Fills the file system with a file of its own.
  void Fill() {
    // Writes 4096-byte blocks until a write fails; that failure must be ENOSPC, a full file
    // system.
    int fd = ::open(FillerFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> block(4096, 'x');
    int err = 0;
    while (err == 0)
      if (::write(fd, block.data(), block.size()) < 0) err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }
  std::string FillerFile() const { return Host(std::string(k_changerDir) + "/filler"); }
  bool m_isMounted = false;
};

TEST_F(CNIDTablesOnAFullDisk, GrowthFailsWholeAndSucceedsOnceSpaceReturns) {
  ASSERT_EQ(ReadBytes(MapFile()).size(), 616u);
  Fill();
  // Growths within the pages the file has need no room; the first past them does.
  std::string failedName;
  size_t sizeBefore = 0;
  std::vector<std::string> lines;
  // Adds items until one fails, up to 400, recording the map's size just before each attempt.
  for (int i = 0; i < 400 && failedName.empty(); ++i) {
    std::string name = "n" + std::to_string(i);
    sizeBefore = ReadBytes(MapFile()).size();
    platform::log::Capture capture;
    CNID cnid = 0, parentCNID = 0;
    if (!LookupCNIDByParentCNIDAndName(k_GUID, 0, 0, true, k_rootCNID, name.c_str(), false, &cnid, &parentCNID)) {
      failedName = name;
      lines = capture.Lines();
    }
  }
  ASSERT_FALSE(failedName.empty()) << "the table never outgrew its pages";
  EXPECT_EQ(lines, (Lines{"GrowAMappingFile: unable to extend the file (err = " + std::to_string(ENOSPC) + ").\n",
                          "AddCNIDEntry: could not grow CNID mapping file.\n",
                          "LookupCNIDByParentCNIDAndName: error creating new CNID record.\n"}));
  // The failed growth leaves the file at the size it had.
  EXPECT_EQ(ReadBytes(MapFile()).size(), sizeBefore);
  // Space returns: the same request now grows the table.
  ASSERT_TRUE(std::filesystem::remove(FillerFile()));
  CNID cnid = Lookup(k_rootCNID, failedName.c_str(), 0, 0);
  EXPECT_NE(cnid, 0u);
  // One growth adds 30 records, 600 bytes, the same step as 616 to 1216.
  EXPECT_EQ(ReadBytes(MapFile()).size(), sizeBefore + 600);
  EXPECT_EQ(Path(cnid), "/Volumes/Changer/" + failedName);
}

}  // namespace
