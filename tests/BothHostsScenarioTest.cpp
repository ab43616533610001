// The daemon and its clients, unchanged, against either host: the same steps pass on the
// simulation and on the host for real changers (an emulated changer whose drives are loop
// devices). What only one host has is in that host's own scenario test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Json.h"
#include "Scenario.h"

namespace {

using scenario::Json;
using scenario::Root;
using scenario::ScenarioDisc;
using scenario::ScenarioHost;

struct HostRow {
  const char* name;
  std::function<std::unique_ptr<ScenarioHost>()> make;
};

void PrintTo(const HostRow& row, std::ostream* out) { *out << row.name; }

class BothHosts : public testing::TestWithParam<HostRow> {};

constexpr int kSlots = 20;

TEST_P(BothHosts, TheDaemonIdentifiesLoadsAndReturnsDiscsAndTheClientsWork) {
  std::unique_ptr<ScenarioHost> host = GetParam().make();
  if (std::string why = host->WhyNot(); !why.empty()) GTEST_SKIP() << host->Program() << ": " << why;
  Root root;
  std::string dir = root.Path() + "-discs";
  std::filesystem::create_directories(dir);
  // Two kinds without a label on the real host: each still goes through a drive.
  const std::vector<ScenarioDisc> discs = {
      {0, "ONE", "DISC_ONE", "ext2"},
      {1, "TWO", "DISC_TWO", "ext2"},
      {4, "EROFS", "", "erofs"},
      {6, "SQUASH", "", "squashfs"},
      {12, "THIRTEEN", "DISC_13", "ext2"},
  };
  std::string guid, skip, error;
  if (!host->Start(root, dir, kSlots, discs, guid, skip, error)) {
    std::filesystem::remove_all(dir);
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << error;
  }
  auto shelvonx = [&](std::vector<std::string> args) {
    args.insert(args.begin(), root.Path() + "/usr/bin/shelvonx");
    return scenario::RunProgram(args, root.Path());
  };
  auto hostLog = [&] { return scenario::LogTexts(root, host->Program()); };
  auto count = [&](const std::string& prefix) {
    std::vector<std::string> texts = hostLog();
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
  };
  const std::string changer = "changer " + guid + ": ";
  EXPECT_TRUE(scenario::Logged(root, host->Program(), "kernel: disc mounts are " + host->DiscMountsAre()))
      << testing::PrintToString(hostLog());

  // Every disc goes through a drive once; the labelled ones are known by their labels.
  std::set<std::string> names;
  ASSERT_TRUE(scenario::WaitFor(
      [&] {
        Json rows = Json::parse(shelvonx({"--json", "discs", guid}).out, nullptr, false);
        if (!rows.is_array() || rows.size() < discs.size()) return false;
        names.clear();
        for (const Json& row : rows) names.insert(scenario::Str(row["volumeName"]));
        return names.count("DISC_ONE") && names.count("DISC_TWO") && names.count("DISC_13");
      },
      240))
      << shelvonx({"discs", guid}).out << root.Ctl({"log", "-n", "60"}).out;
  for (const ScenarioDisc& disc : discs)
    EXPECT_GE(count(changer + "storage element " + std::to_string(disc.slot) + " loaded into drive "), 1)
        << disc.tag << " went through a drive";

  // The changer volume lists them, and a file read through it loads its disc.
  std::string volume;
  ASSERT_TRUE(scenario::WaitFor([&] { return !(volume = scenario::ChangerVolume(root)).empty(); }, 120));
  std::set<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path() + volume))
    listed.insert(entry.path().filename().string());
  for (const char* name : {"DISC_ONE", "DISC_TWO", "DISC_13"})
    EXPECT_TRUE(listed.count(name)) << name << " in " << testing::PrintToString(listed);
  ASSERT_TRUE(scenario::WaitFor([&] { return scenario::DrivesHold(root) == "- - "; }, 120))
      << "every disc back in its slot first: " << root.Ctl({"drives"}).out;
  const std::string loaded = changer + "storage element 1 loaded into drive ";
  const std::string returned = changer + "storage element 1 returned from drive ";
  auto loadsBefore = count(loaded), returnsBefore = count(returned);
  EXPECT_EQ(scenario::ReadText(root.Path() + volume + "/DISC_TWO/hello.txt"), "hello from TWO\n");
  EXPECT_EQ(count(loaded), loadsBefore + 1) << "the read moved its disc into a drive";
  // Back to its slot once the disc has been idle.
  EXPECT_TRUE(scenario::WaitFor([&] { return count(returned) == returnsBefore + 1; }, 240))
      << root.Ctl({"log", "-n", "40"}).out;

  // The clients see the same changer on either host.
  scenario::Output list = shelvonx({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(guid), std::string::npos) << list.out;
  Json listed2 = Json::parse(shelvonx({"--json", "list"}).out, nullptr, false);
  ASSERT_TRUE(listed2.is_array() && listed2.size() == 1) << listed2.dump();
  EXPECT_EQ(scenario::Str(listed2[0]["guid"]), guid);
  EXPECT_EQ(scenario::Num(listed2[0]["slots"]), kSlots);
  EXPECT_EQ(scenario::Num(listed2[0]["emptySlots"]), kSlots - static_cast<int>(discs.size()));
  EXPECT_EQ(scenario::Num(listed2[0]["drives"]), 2);
  // One line per slot that holds a disc, counted from 1.
  scenario::Output slotNames = shelvonx({"names", guid});
  EXPECT_EQ(slotNames.status, 0);
  for (const auto& [line, disc] : {std::pair{"1\tDISC_ONE", "ONE"}, {"2\tDISC_TWO", "TWO"}, {"13\tDISC_13", "13"}})
    EXPECT_NE(slotNames.out.find(std::string(line)), std::string::npos) << disc << ":\n" << slotNames.out;
  scenario::Output info = shelvonx({"info", guid});
  EXPECT_EQ(info.status, 0) << info.out;

  // A disc handed out of the changer leaves its slot empty.
  scenario::Output unload = shelvonx({"unload", guid, "13"});
  EXPECT_EQ(unload.status, 0) << unload.out << root.Ctl({"log", "-n", "40"}).out;
  Json after = Json::parse(shelvonx({"--json", "list"}).out, nullptr, false);
  ASSERT_TRUE(after.is_array() && after.size() == 1) << after.dump();
  EXPECT_EQ(scenario::Num(after[0]["emptySlots"]), kSlots - static_cast<int>(discs.size()) + 1);
  EXPECT_EQ(shelvonx({"names", guid}).out.find("13\t"), std::string::npos) << shelvonx({"names", guid}).out;

  EXPECT_EQ(root.Stop(), 0);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Hosts, BothHosts,
                         testing::Values(HostRow{"Simulated", [] { return std::make_unique<scenario::SimScenarioHost>(); }},
                                         HostRow{"Real", [] { return std::make_unique<scenario::RealScenarioHost>(); }}),
                         [](const testing::TestParamInfo<HostRow>& row) { return std::string(row.param.name); });

}  // namespace
