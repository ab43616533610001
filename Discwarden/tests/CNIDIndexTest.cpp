// The folder index of the CNID tables: lookups through it must give what walking the child list
// gives, whatever happened to the table before.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "CNIDTestSupport.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace {

using namespace cnidtest;

struct Answer {
  bool ok = false;
  bool found = false;
  CNID cnid = 0;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "ok" : "failed") << " found=" << a.found << " cnid=" << a.cnid;
}

Answer Find(CNID parent, const std::string& name, bool useIndex) {
  Answer a;
  a.ok = FindCNIDInFolder(k_GUID, parent, name.c_str(), useIndex, &a.cnid, &a.found);
  return a;
}

// The index is checked against the files on the system's clock: the tests move it by hand.
class CNIDIndexedLookups : public ChangerFixture {
 protected:
  void SetUp() override {
    platform::clock::UseManual(1000);
    ChangerFixture::SetUp();
  }
  void TearDown() override {
    ChangerFixture::TearDown();
    platform::clock::UseRootClock();
  }

  // A folder of `count` items "i0".."i<count-1>"; the last one added heads its list.
  std::vector<CNID> Fill(CNID folder, int count, const std::string& prefix = "i") {
    std::vector<CNID> items;
    for (int i = 0; i < count; ++i) items.push_back(Lookup(folder, (prefix + std::to_string(i)).c_str()));
    return items;
  }

  // Writes 4 big-endian bytes into "CNIDs" as another process would, past the mapping.
  void PokeMapFile(size_t offset, UInt32 value) {
    int fd = open(MapFile().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<UInt8> bytes(4);
    PutBE32(bytes, 0, value);
    ASSERT_EQ(pwrite(fd, bytes.data(), 4, off_t(offset)), 4);
    close(fd);
  }
};

TEST_F(CNIDIndexedLookups, RandomOperationsLookTheSameIndexedAndWalked) {
  unsigned seed = std::random_device{}();
  if (const char* fixed = getenv("CNID_INDEX_SEED")) seed = unsigned(std::stoul(fixed));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (CNID_INDEX_SEED reruns it)");
  std::mt19937 random(seed);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  // Few names, so that lookups hit, miss and meet children that share a name after a rename.
  auto name = [&] { return "n" + std::to_string(pick(180)); };

  std::vector<CNID> folders = {k_rootCNID};
  for (int i = 0; i < 4; ++i) folders.push_back(Lookup(k_rootCNID, ("folder" + std::to_string(i)).c_str()));
  std::vector<CNID> items;  // everything created; some are gone again
  enum { insert, rename, move, remove, removeTree, reopen, timePasses, kinds };
  std::map<int, int> done;
  platform::log::Capture capture;  // refusals (moves below themselves, gone items) are expected
  for (int step = 0; step < 4000; ++step) {
    int kind = int(pick(100));
    kind = kind < 45 ? insert : kind < 60 ? rename : kind < 72 ? move : kind < 82 ? remove : kind < 85 ? removeTree
         : kind < 87 ? reopen : kind < 89 ? timePasses : insert;
    bool ok = false;
    // The folder and name the step touched, before and after: looked up right after it.
    std::vector<std::pair<CNID, std::string>> touched;
    CNIDTable* table = m_changer->m_CNIDTableP;
    auto parentOf = [&](CNID item) { return CNIDGet32(table->m_CNIDMappingTableP[item].m_parentCNID); };
    auto nameOf = [&](CNID item) {
      UInt32 offset = CNIDGet32(table->m_CNIDMappingTableP[item].m_nameOffset);
      return std::string(offset == 0 ? "" : table->m_nameSoupP + offset);
    };
    switch (kind) {
      case insert: {
        CNID cnid = 0, parentCNID = 0;
        ok = LookupCNIDByParentCNIDAndName(k_GUID, 1, 0, true, folders[pick(folders.size())], name().c_str(), false,
                                           &cnid, &parentCNID);
        if (ok) items.push_back(cnid);
        if (ok && folders.size() < 12 && pick(20) == 0) folders.push_back(cnid);
        break;
      }
      case rename:
      case move:
        if (!items.empty()) {
          CNID item = items[pick(items.size())];
          // Renamed in the folder its record names (0 when it is gone: refused).
          CNID to = kind == move ? folders[pick(folders.size())] : parentOf(item);
          std::string toName = kind == move && pick(2) == 0 ? nameOf(item) : name();
          touched = {{parentOf(item), nameOf(item)}, {to, nameOf(item)}, {parentOf(item), toName}, {to, toName}};
          ok = MoveRenameCNID(k_GUID, 0, item, "", to, toName.c_str());
        }
        break;
      case remove:
      case removeTree:
        if (!items.empty()) {
          CNID item = items[pick(items.size())];
          touched = {{parentOf(item), nameOf(item)}};
          ok = kind == remove ? DeleteCNID(k_GUID, item) : DeleteCNIDTree(k_GUID, item, false);
        }
        break;
      case reopen:
        Reopen();
        ok = true;
        break;
      case timePasses:
        platform::clock::Advance(pick(2) == 0 ? 0.05 : 1.0);
        ok = true;
        break;
    }
    done[kind] += ok;
    for (const auto& [folder, query] : touched) {
      if (folder == 0 || query.empty()) continue;
      Answer walked = Find(folder, query, false);
      ASSERT_EQ(Find(folder, query, true), walked) << "step " << step << " folder " << folder << " " << query;
    }
    // A few names in a few folders after every step; every name of every folder now and then.
    bool full = step % 500 == 499;
    for (size_t f = 0; f < folders.size(); ++f) {
      if (!full && pick(3) != 0) continue;
      for (int q = 0; q < (full ? 180 : 4); ++q) {
        std::string query = full ? "n" + std::to_string(q) : name();
        Answer walked = Find(folders[f], query, false);
        ASSERT_EQ(Find(folders[f], query, true), walked) << "step " << step << " folder " << folders[f] << " " << query;
      }
    }
  }
  // The run did exercise each kind of change, and a folder large enough to be indexed (64 children).
  for (int kind : {insert, rename, move, remove, removeTree, reopen}) EXPECT_GT(done[kind], 10) << kind;
  size_t largest = 0;
  for (CNID f : folders) {
    size_t n = 0;
    for (int q = 0; q < 180; ++q) n += Find(f, "n" + std::to_string(q), false).found;
    largest = std::max(largest, n);
  }
  EXPECT_GE(largest, 80u);
}

// A rename may give an item the name of a sibling: the lookup answers the one nearer the head
// of the list, as the walk does.
TEST_F(CNIDIndexedLookups, ChildrenSharingANameGiveTheOneNearerTheHead) {
  CNID folder = Lookup(k_rootCNID, "folder");
  std::vector<CNID> items = Fill(folder, 100);  // i99 heads the list
  ASSERT_EQ(Find(folder, "i5", true).cnid, items[5]);  // the index is built
  struct Case {
    int renamed;
    std::string toName;
    std::string query;
    int expected;  // index into items, -1: not found
  };
  const Case cases[] = {
      {10, "i50", "i50", 50},  // i50 is nearer the head than i10
      {60, "i50", "i50", 60},  // now i60 is
      {60, "other", "i50", 50},
      {50, "gone", "i50", 10},
      {10, "x", "i50", -1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(MoveRenameCNID(k_GUID, folder, items[c.renamed], "", folder, c.toName.c_str()));
    Answer indexed = Find(folder, c.query, true);
    EXPECT_EQ(indexed, Find(folder, c.query, false)) << c.renamed << " -> " << c.toName;
    EXPECT_EQ(indexed.found, c.expected >= 0) << c.renamed << " -> " << c.toName;
    // The request answers the same and creates no second item.
    if (c.expected >= 0) {
      EXPECT_EQ(indexed.cnid, items[c.expected]) << c.renamed << " -> " << c.toName;
      EXPECT_EQ(Lookup(folder, c.query.c_str()), items[c.expected]) << c.renamed << " -> " << c.toName;
    }
  }
}

// Another process rewrites the files while the table is open. A change to a header is seen at
// once; one that leaves both headers alone once the files' status has been looked at again.
TEST_F(CNIDIndexedLookups, ChangesUnderTheTableAreSeen) {
  CNID from = Lookup(k_rootCNID, "from");
  CNID to = Lookup(k_rootCNID, "to");
  std::vector<CNID> fromItems = Fill(from, 100, "f");
  std::vector<CNID> toItems = Fill(to, 100, "t");
  // Both indexed, and stamped afresh after the writes above.
  platform::clock::Advance(1);
  ASSERT_EQ(Find(from, "f0", true).cnid, fromItems[0]);
  ASSERT_EQ(Find(to, "t0", true).cnid, toItems[0]);

  // f99 (head of "from") moves to the head of "to"; no header changes.
  CNID moved = fromItems[99];
  PokeMapFile(16 + 20 * size_t(from) + 16, fromItems[98]);
  PokeMapFile(16 + 20 * size_t(moved) + 8, to);
  PokeMapFile(16 + 20 * size_t(moved) + 12, toItems[99]);
  PokeMapFile(16 + 20 * size_t(to) + 16, moved);
  platform::clock::Advance(1);
  struct Case {
    CNID folder;
    std::string name;
    bool found;
    CNID cnid;
  };
  const Case afterMove[] = {
      {from, "f99", false, 0}, {to, "f99", true, moved}, {from, "f98", true, fromItems[98]}, {to, "t99", true, toItems[99]}};
  for (const Case& c : afterMove) {
    Answer indexed = Find(c.folder, c.name, true);
    EXPECT_EQ(indexed, Find(c.folder, c.name, false)) << c.name;
    EXPECT_EQ(indexed, (Answer{true, c.found, c.cnid})) << c.name;
  }

  // Now a header: the next CNID goes up by one, as when another process added an item.
  CNIDTable* table = m_changer->m_CNIDTableP;
  UInt32 next = CNIDGet32(*table->m_nextCNIDAssignmentP);
  UInt32 highest = CNIDGet32(*table->m_highestCNIDP);
  PokeMapFile(16 + 20 * size_t(next) + 0, 0x00030001);
  PokeMapFile(16 + 20 * size_t(next) + 4, CNIDGet32(table->m_CNIDMappingTableP[fromItems[0]].m_nameOffset));
  PokeMapFile(16 + 20 * size_t(next) + 8, from);
  PokeMapFile(16 + 20 * size_t(next) + 12, fromItems[98]);
  PokeMapFile(16 + 20 * size_t(from) + 16, next);
  PokeMapFile(8, next + 1);
  PokeMapFile(12, next > highest ? next : highest);
  // "f0" now names two items of "from": the newcomer heads the list, no time has passed.
  Answer indexed = Find(from, "f0", true);
  EXPECT_EQ(indexed, Find(from, "f0", false));
  EXPECT_EQ(indexed, (Answer{true, true, next}));
}

// Runs under ThreadSanitizer too (label tsan): the index is changed and read by several
// request threads at once, under the table's lock.
class CNIDIndexConcurrency : public CNIDIndexedLookups {};

TEST_F(CNIDIndexConcurrency, LookupsRenamesAndDeletesInOneLargeFolder) {
  CNID folder = Lookup(k_rootCNID, "folder");
  std::vector<CNID> items = Fill(folder, 300);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Items 0..99 keep their names and are looked up; 100..199 are renamed back and forth;
  // 200..299 are deleted while new ones are added.
  std::thread renamer([&] {
    for (int round = 0; round < 20; ++round)
      for (int i = 100; i < 200; ++i) {
        std::string from = (round % 2 ? "r" : "i") + std::to_string(i);
        std::string to = (round % 2 ? "i" : "r") + std::to_string(i);
        if (!MoveRenameCNID(k_GUID, folder, items[size_t(i)], from.c_str(), folder, to.c_str())) ++failures;
      }
  });
  std::thread changer([&] {
    for (int i = 200; i < 300; ++i) {
      CNID cnid = 0, parentCNID = 0;
      if (!DeleteCNID(k_GUID, items[size_t(i)]) ||
          !LookupCNIDByParentCNIDAndName(k_GUID, 1, 0, true, folder, ("new" + std::to_string(i)).c_str(), false, &cnid,
                                         &parentCNID))
        ++failures;
    }
  });
  std::vector<std::thread> lookers;
  for (int t = 0; t < 2; ++t)
    lookers.emplace_back([&, t] {
      for (int n = 0; !done; ++n) {
        int i = (n * 7 + t) % 100;
        CNID cnid = 0;
        bool found = false;
        if (!FindCNIDInFolder(k_GUID, folder, ("i" + std::to_string(i)).c_str(), true, &cnid, &found) || !found ||
            cnid != items[size_t(i)])
          ++failures;
      }
    });
  renamer.join();
  changer.join();
  done = true;
  for (std::thread& t : lookers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string prefix : {"i", "r", "new"})
    for (int i = 0; i < 300; ++i) {
      std::string name = prefix + std::to_string(i);
      Answer indexed = Find(folder, name, true);
      EXPECT_EQ(indexed, Find(folder, name, false)) << name;
      EXPECT_EQ(indexed.found, prefix == "i" ? i < 200 : prefix == "new" ? i >= 200 : false) << name;
    }
}

}  // namespace
