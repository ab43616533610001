// Every fault knob changes what a client of the registry sees: each case runs once without its
// knobs and once with them, and both views are compared with the expected texts.
#include <set>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "HostFixture.h"
#include "Install.h"
#include "platform/Log.h"

namespace simhost::test {
namespace {

// The example changer's GUID. Find and the log texts below depend on it.
constexpr uint64_t kGUID = 0x00A0B1C2D3E4F501;

// A knob as a case writes it: a name and a string value, which is normalised to the knob's type
// when it is applied.
struct KnobSetting {
  int slot;  // -1: the whole changer
  const char* name;
  const char* value;
};

// One changer on a fresh host, with the helpers a case needs to act and to look.
class Bench {
 public:
  // The comma expression runs ForgetKeptState before m_host is built from root, so the new host
  // cannot read what an earlier run left behind. If inDescription is true, the knobs are written
  // into the spec before AddChanger and act from plug-in; otherwise SetKnob sets them afterwards.
  Bench(const std::string& root, const std::vector<KnobSetting>& knobs, bool inDescription)
      : m_host((ForgetKeptState(root), root)) {
    ChangerSpec spec = LoadExample("small-changer.plist");
    if (inDescription) Apply(spec, knobs);
    std::string error;
    EXPECT_TRUE(m_host.AddChanger(std::move(spec), error)) << error;
    m_changer = m_host.FindChanger(kGUID);
    if (!inDescription)
      for (const KnobSetting& k : knobs) {
        std::optional<int> slot;
        // A slot of -1 stays nullopt, which SetKnob takes to mean the whole changer.
        if (k.slot >= 0) slot = k.slot;
        EXPECT_TRUE(m_changer->SetKnob(slot, k.name, cf::Str(k.value).get(), error)) << error;
      }
  }

  // A fresh host finds the changer as its description has it, not as an earlier case left it.
  static void ForgetKeptState(const std::string& root) {
    std::error_code ec;
    // The error_code overload keeps a missing state folder from throwing.
    std::filesystem::remove_all(root + kStateDir, ec);
  }

  // Each name is looked up in the knob table and its string value normalised, then stored under
  // the knob's id in the slot's knobs or the changer's. An unknown name fails the ASSERT and
  // returns from Apply, so the knobs after it are never applied.
  static void Apply(ChangerSpec& spec, const std::vector<KnobSetting>& knobs) {
    for (const KnobSetting& k : knobs) {
      const KnobInfo* info = FindKnob(k.name);
      ASSERT_NE(info, nullptr) << k.name;
      CFRef<CFTypeRef> value;
      std::string error;
      EXPECT_TRUE(NormaliseKnob(*info, cf::Str(k.value).get(), value, error)) << error;
      (k.slot >= 0 ? spec.discs[k.slot].knobs : spec.knobs).Set(info->id, value);
    }
  }

  // Matches on class and on this changer's GUID. Class below matches on class alone, across every
  // changer.
  std::vector<ServiceId> Find(const char* cls) {
    auto m = cf::Dict();
    cf::Set(m.get(), "IOProviderClass", cls);
    cf::Set(m.get(), "GUID", static_cast<int64_t>(kGUID));
    return m_host.registry().Match(m.get());
  }
  std::vector<ServiceId> Class(const char* cls) {
    auto m = cf::Dict();
    cf::Set(m.get(), "IOProviderClass", cls);
    return m_host.registry().Match(m.get());
  }
  // at(0) throws if the service is missing, which fails the case instead of reading service 0.
  ServiceId Robotics() { return Find(cls::kRobotics).at(0); }
  ServiceId Switch() { return Find(cls::kBlockSwitch).at(0); }
  int Set(ServiceId s, const char* key, CFTypeRef v) { return m_host.registry().RequestSetProperty(s, key, v); }
  // The storage element number is sent to the block switch as a 16-bit number; the registry's
  // status is returned as it came.
  int Mount(int se) { return Set(Switch(), prop::kMountRequest, cf::Int16(static_cast<int16_t>(se)).get()); }
  // The manual clock is moved first, and the scheduler is then drained so that every timer now due
  // runs before the case looks.
  void Advance(double seconds) {
    platform::clock::Advance(seconds);
    m_host.scheduler().Drain();
  }
  // A property as a client would print it: absent, a string, a number, or a kind of value.
  std::string Show(ServiceId s, const std::string& key) {
    CFRef<CFTypeRef> v = m_host.registry().CopyValue(s, key);
    if (!v) return "absent";
    if (auto str = cf::ToString(v.get())) return "\"" + *str + "\"";
    if (auto n = cf::ToInt(v.get())) return std::to_string(*n);
    if (cf::IsDict(v.get())) {
      std::string keys;
      for (const auto& k : cf::Keys(static_cast<CFDictionaryRef>(v.get()))) keys += (keys.empty() ? "" : ",") + k;
      return "{" + keys + "}";
    }
    if (cf::IsArray(v.get())) {
      std::string items;
      auto a = static_cast<CFArrayRef>(v.get());
      for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
        auto n = cf::ToInt(CFArrayGetValueAtIndex(a, i));
        items += (i ? "," : "") + (n ? std::to_string(*n) : std::string("?"));
      }
      return "[" + items + "]";
    }
    return "other";
  }
  // The IOPropertyMatch dictionary restricts the match to disc services whose storage element
  // address equals se.
  std::vector<ServiceId> DiscServices(int se) {
    auto m = cf::Dict();
    cf::Set(m.get(), "IOProviderClass", cls::kDiscServices);
    auto pm = cf::Dict();
    cf::Set(pm.get(), prop::kStorageElementAddress, static_cast<int64_t>(se));
    cf::Set(m.get(), "IOPropertyMatch", pm.get());
    return m_host.registry().Match(m.get());
  }

  Host m_host;
  Changer* m_changer = nullptr;
};

// act runs on a freshly built Bench; observe returns the text that is compared with without or
// with, depending on the run.
struct Case {
  const char* what;
  std::vector<KnobSetting> knobs;
  bool inDescription;  // knobs that matter when the changer is plugged in
  std::function<void(Bench&)> act;
  std::function<std::string(Bench&)> observe;
  std::string without;
  std::string with;
};

// Joins the parts with single spaces: {"1","2"} gives "1 2".
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

class KnobsTest : public HostFixture {};

TEST_F(KnobsTest, EveryKnobChangesWhatAClientSees) {
  auto nothing = [](Bench&) {};
  // Mounts slot 1 and advances 4 seconds, which in the cases below is enough for the disc to reach
  // its drive and publish its media.
  auto mount1 = [](Bench& b) {
    EXPECT_EQ(b.Mount(1), kSimSuccess);
    b.Advance(4);
  };
  std::vector<Case> cases = {
      {"omit DVD Features", {{-1, "omit-properties", "DVD Features"}}, false, nothing,
       [](Bench& b) { return b.Show(b.Find(cls::kDrive).at(0), prop::kDVDFeatures); }, "8", "absent"},
      {"mistype DVD Features", {{-1, "mistype-properties", "DVD Features"}}, false, nothing,
       [](Bench& b) { return b.Show(b.Find(cls::kDrive).at(0), prop::kDVDFeatures); }, "8", "\"mistyped\""},
      {"partial element address assignments", {{-1, "omit-properties", "Number Of Data Transfer Elements"}}, false,
       nothing, [](Bench& b) { return b.Show(b.Robotics(), prop::kElementAddressAssignments); },
       "{Number Of Storage Elements,Number Of Data Transfer Elements}", "{Number Of Storage Elements}"},
      {"no element address assignments", {{-1, "omit-properties", "Element Address Assignments"}}, false, nothing,
       [](Bench& b) { return b.Show(b.Robotics(), prop::kElementAddressAssignments); },
       "{Number Of Storage Elements,Number Of Data Transfer Elements}", "absent"},
      {"loaded count missing or not an integer",
       {{-1, "omit-properties", "Loaded Storage Element Count"}, {-1, "mistype-properties", "Storage Element Info"}},
       false, nothing,
       [](Bench& b) {
         // Storage Element Info shows as [?,?,?,?] even without knobs, because its items are not
         // integers.
         return Join({b.Show(b.Robotics(), prop::kLoadedCount), b.Show(b.Robotics(), prop::kStorageElementInfo)});
       },
       "3 [?,?,?,?]", "absent \"mistyped\""},
      {"media without their BSD name, whole flag of another type",
       {{1, "omit-properties", "BSD Name"}, {1, "mistype-properties", "Whole"}}, false, mount1,
       [](Bench& b) {
         ServiceId first = b.Class(cls::kMedia).at(0);
         // Without knobs, "Whole" is a value that is neither a string nor a number, so it shows as
         // "other".
         return Join({b.Show(first, prop::kBSDName), b.Show(first, "Whole")});
       },
       "\"disk2\" other", "absent \"mistyped\""},
      {"current mounted missing", {{-1, "omit-properties", "Current Mounted Storage Elements"}}, false, mount1,
       [](Bench& b) { return b.Show(b.Switch(), prop::kCurrentMounted); }, "[1]", "absent"},
      {"disc service without its element, GUID not a number",
       {{1, "omit-properties", "Storage Element Address"}, {1, "mistype-properties", "GUID"}}, false, mount1,
       [](Bench& b) {
         ServiceId dvd = b.Class(cls::kDiscServices).at(0);
         // The third item checks that the robotics service is still found by GUID after the disc
         // service's GUID is mistyped.
         return Join({b.Show(dvd, prop::kStorageElementAddress), b.Show(dvd, prop::kGUID),
                      std::to_string(b.Find(cls::kRobotics).size())});
       },
       Join({"1", std::to_string(static_cast<int64_t>(kGUID)), "1"}), "absent \"mistyped\" 1"},
      {"mount refused for the changer", {{-1, "refuse-requests", "Storage Element Mount Request"}}, false,
       nothing, [](Bench& b) { return std::to_string(b.Mount(0)); }, "0", std::to_string(kSimError)},
      {"mount refused for one slot", {{1, "refuse-requests", "Storage Element Mount Request"}}, false, nothing,
       [](Bench& b) { return Join({std::to_string(b.Mount(0)), std::to_string(b.Mount(1))}); }, "0 0",
       "0 " + std::to_string(kSimError)},
      {"reset refused", {{-1, "refuse-reset", "true"}}, false, nothing,
       [](Bench& b) { return std::to_string(b.Set(b.Switch(), prop::kMountRequest, cf::Int32(0xFFFF).get())); }, "0",
       std::to_string(kSimError)},
      {"other requests refused",
       {{-1, "refuse-requests",
         "Set Storage Element Volume Tags,Instantiate Media Object,Storage Element Unload Request,"
         "Storage Element Force Eject Request Prop,Media Load Request,Add Disabled Mount Storage Element Request"}},
       false, nothing,
       [](Bench& b) {
         auto tags = cf::Dict();
         // The volume tags request carries storage element number 0. Each request comes back as
         // kSimError when its name is in the knob's list.
         cf::Set(tags.get(), prop::kStorageElementNumber, static_cast<int64_t>(0));
         return Join({std::to_string(b.Set(b.Robotics(), prop::kSetVolumeTags, tags.get())),
                      std::to_string(b.Set(b.Robotics(), prop::kInstantiateMediaObject, kCFBooleanTrue)),
                      std::to_string(b.Set(b.Robotics(), prop::kUnloadRequest, cf::Int16(0).get())),
                      std::to_string(b.Set(b.Switch(), prop::kForceEjectRequest, cf::Int16(0).get())),
                      std::to_string(b.Set(b.Robotics(), prop::kMediaLoadRequest, cf::Int16(0).get())),
                      std::to_string(b.Set(b.Switch(), prop::kDisabledMountRequest, cf::Int16(0).get()))});
       },
       Join({"0", "0", "0", "0", "0", "0"}),  // a load of 0 discs ends none: nothing runs
       Join({std::to_string(kSimError), std::to_string(kSimError), std::to_string(kSimError), std::to_string(kSimError),
             std::to_string(kSimError), std::to_string(kSimError)})},
      {"release time held at 0", {{1, "hold-release-time", "true"}}, false,
       [](Bench& b) {
         // Without the knob, the release time is 5 seconds after kStart; with it, the time stays
         // at 0 even after 30 seconds.
         b.Mount(1);
         b.Advance(30);
       },
       [](Bench& b) { return b.Show(b.DiscServices(1).at(0), prop::kLastReleaseTime); },
       std::to_string(static_cast<int64_t>(HostFixture::kStart) + 5), "0"},
      {"disc never comes online", {{1, "never-online", "true"}}, false, mount1,
       [](Bench& b) {
         // The disc reaches the drive either way, but under never-online it is not listed as
         // mounted and publishes no media.
         return Join({b.Show(b.Robotics(), prop::kDriveConfiguration), b.Show(b.Switch(), prop::kCurrentMounted),
                      std::to_string(b.Class(cls::kMedia).size())});
       },
       "[1,-1] [1] 3", "[1,-1] [] 0"},
      {"disc stuck in its drive", {{1, "stuck-in-drive", "true"}}, false,
       [](Bench& b) {
         b.Mount(1);
         b.Advance(4);
         // A force eject empties the drive; stuck-in-drive keeps the disc there ([1,-1]), and the
         // media count is 0 in both runs.
         EXPECT_EQ(b.Set(b.Switch(), prop::kForceEjectRequest, cf::Int16(1).get()), kSimSuccess);
         b.Advance(10);
       },
       [](Bench& b) {
         return Join({b.Show(b.Robotics(), prop::kDriveConfiguration), std::to_string(b.Class(cls::kMedia).size())});
       },
       "[-1,-1] 0", "[1,-1] 0"},
      {"duplicate disc services", {{1, "duplicate-disc-services", "true"}}, false, mount1,
       [](Bench& b) { return std::to_string(b.DiscServices(1).size()); }, "1", "2"},
      {"media without a disc service", {{1, "omit-disc-services", "true"}}, false, mount1,
       [](Bench& b) {
         ServiceId whole = 0;
         // The whole medium is the one whose "Whole" shows as "other" and whose parent is not
         // another IOMedia. The observe reports that parent's class, which omit-disc-services
         // changes from the disc services to the block switch.
         for (ServiceId m : b.Class(cls::kMedia))
           if (b.Show(m, "Whole") == "other" && b.m_host.registry().ClassName(b.m_host.registry().Parent(m)) != "IOMedia")
             whole = m;
         return Join({std::to_string(b.DiscServices(1).size()),
                      b.m_host.registry().ClassName(b.m_host.registry().Parent(whole))});
       },
       "1 TavrinChangerVirtualDVDServices", "0 TavrinChangerDVDBlockSwitch"},
      {"one more BSD client than media", {{1, "break-parity", "true"}}, false, mount1,
       [](Bench& b) {
         // break-parity adds a fourth BSD client while there are still three media.
         return Join({std::to_string(b.Class(cls::kMedia).size()), std::to_string(b.Class(cls::kBSDClient).size())});
       },
       "3 3", "3 4"},
      {"duplicate block switch", {{-1, "duplicate-block-switch", "true"}}, false, nothing,
       [](Bench& b) { return std::to_string(b.Find(cls::kBlockSwitch).size()); }, "1", "2"},
      {"duplicate media object", {{-1, "duplicate-media-object", "true"}}, false,
       [](Bench& b) {
         // The request is answered after 4 seconds; duplicate-media-object makes two changer media
         // objects appear instead of one.
         b.Set(b.Robotics(), prop::kInstantiateMediaObject, kCFBooleanTrue);
         b.Advance(4);
       },
       [](Bench& b) { return std::to_string(b.Find(cls::kChangerMedia).size()); }, "1", "2"},
      {"media object later than 15 s", {{-1, "media-object-delay", "20"}}, false,
       [](Bench& b) {
         // With a 20 s delay there is no media object at 15 s, and there is one 10 s later;
         // without the knob there is one at both reads.
         b.Set(b.Robotics(), prop::kInstantiateMediaObject, kCFBooleanTrue);
         b.Advance(15);
       },
       [](Bench& b) {
         std::string at15 = std::to_string(b.Find(cls::kChangerMedia).size());
         b.Advance(10);
         return at15 + " " + std::to_string(b.Find(cls::kChangerMedia).size());
       },
       "1 1", "0 1"},
      {"drives published late", {{-1, "drive-delay", "10"}}, true, nothing,
       [](Bench& b) {
         // drive-delay is written into the description, so it acts from plug-in: the counts at 0,
         // 10 and 20 s are 0, 1 and 2, against 2 at each read without it.
         std::string seen = std::to_string(b.Find(cls::kDrive).size());
         for (int i = 0; i < 2; ++i) {
           b.Advance(10);
           seen += " " + std::to_string(b.Find(cls::kDrive).size());
         }
         return seen;
       },
       "2 2 2", "0 1 2"},
      {"unload of a disc in a drive refused", {{-1, "unload-in-drive", "refuse"}}, false, mount1,
       [](Bench& b) { return std::to_string(b.Set(b.Robotics(), prop::kUnloadRequest, cf::Int16(1).get())); }, "0",
       std::to_string(static_cast<int>(0xE00002D5))},
      {"slower robot", {{-1, "robot-delay", "10"}}, false,
       [](Bench& b) {
         // With robot-delay 10 the drive is still empty 4 s after the mount and holds the disc 6 s
         // later; by default it holds the disc at 4 s.
         b.Mount(1);
         b.Advance(4);
       },
       [](Bench& b) {
         std::string at4 = b.Show(b.Robotics(), prop::kDriveConfiguration);
         b.Advance(6);
         return at4 + " " + b.Show(b.Robotics(), prop::kDriveConfiguration);
       },
       "[1,-1] [1,-1]", "[-1,-1] [1,-1]"},
      {"longer settle", {{-1, "settle-delay", "3"}}, false,
       [](Bench& b) {
         // With settle-delay 3 the release time is still 0 at 5 s and reads kStart+7 at 7 s;
         // without the knob it reads kStart+5 at both reads.
         b.Mount(1);
         b.Advance(5);
       },
       [](Bench& b) {
         std::string at1 = b.Show(b.DiscServices(1).at(0), prop::kLastReleaseTime);
         b.Advance(2);
         return at1 + " " + b.Show(b.DiscServices(1).at(0), prop::kLastReleaseTime);
       },
       Join({std::to_string(static_cast<int64_t>(HostFixture::kStart) + 5),
             std::to_string(static_cast<int64_t>(HostFixture::kStart) + 5)}),
       Join({"0", std::to_string(static_cast<int64_t>(HostFixture::kStart) + 7)})},
  };
  // The fixture's host is dropped because each Bench builds its own host on the same root.
  m_host.reset();  // each case builds its own
  for (const Case& c : cases) {
    for (bool withKnobs : {false, true}) {
      // Each run starts the manual clock at kStart again, so expected times like kStart+5 hold in
      // both runs. /dev is removed so that no node from the earlier run remains.
      platform::clock::UseManual(kStart);
      std::filesystem::remove_all(m_root + "/dev");
      std::vector<KnobSetting> none;
      Bench bench(m_root, withKnobs ? c.knobs : none, c.inDescription);
      c.act(bench);
      EXPECT_EQ(c.observe(bench), withKnobs ? c.with : c.without) << c.what << (withKnobs ? " (knobs set)" : "");
    }
  }
}

// The host's log names each knob set or cleared and each answer a knob changes, so that a run
// that fails under a fault says which one acted; an answer the knob leaves alone adds no line.
TEST_F(KnobsTest, SettingAKnobAndEachAnswerItChangesAreLogged) {
  // A Bench with no knobs. Each step below sets or uses them through the changer directly.
  Bench bench(m_root, {}, false);
  Changer& changer = *bench.m_changer;
  auto set = [&](std::optional<int> slot, const char* knob, const char* value) {
    std::string error;
    EXPECT_TRUE(changer.SetKnob(slot, knob, cf::Str(value).get(), error)) << error;
  };
  // reset is passed to Mount, which casts it to a 16-bit number and so sends 0xFFFF.
  const int reset = -1;  // 0xFFFF as the driver's 16-bit number
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> lines;
  } steps[] = {
      {"set on a slot", [&] { set(1, "refuse-requests", "Storage Element Mount Request"); },
       {"knob \"refuse-requests\" set to Storage Element Mount Request on changer 00A0B1C2D3E4F501 slot 1"}},
      {"an answer it leaves alone", [&] { EXPECT_EQ(bench.Mount(0), kSimSuccess); }, {}},
      {"an answer it changes", [&] { EXPECT_EQ(bench.Mount(1), kSimError); },
       {"knob \"refuse-requests\" fired on changer 00A0B1C2D3E4F501 slot 1: Storage Element Mount Request"}},
      {"cleared",
       [&] {
         set(1, "refuse-requests", "");
         // Once cleared, the same mount succeeds and adds only the "cleared" line.
         EXPECT_EQ(bench.Mount(1), kSimSuccess);
       },
       {"knob \"refuse-requests\" cleared on changer 00A0B1C2D3E4F501 slot 1"}},
      {"a whole changer's knob", [&] { set(std::nullopt, "robot-delay", "2.5"); },
       {"knob \"robot-delay\" set to 2.5 on changer 00A0B1C2D3E4F501"}},
      {"a whole changer's knob firing",
       [&] {
         set(std::nullopt, "refuse-reset", "true");
         // A refused reset logs the request with 0xFFFF, right after the line for setting the
         // knob.
         EXPECT_EQ(bench.Mount(reset), kSimError);
       },
       {"knob \"refuse-reset\" set to true on changer 00A0B1C2D3E4F501",
        "knob \"refuse-reset\" fired on changer 00A0B1C2D3E4F501: Storage Element Mount Request 0xFFFF"}},
      {"a host knob",
       [&] {
         std::string error;
         // The value "yes" is logged as "true", so the host knob is normalised before it is
         // logged.
         EXPECT_TRUE(bench.m_host.SetHostKnob("alerts-fail", cf::Str("yes").get(), error)) << error;
         Alert alert;
         alert.header = "Disc ejected";
         EXPECT_FALSE(bench.m_host.RecordAlert(alert));
       },
       {"knob \"alerts-fail\" set to true on the host",
        "knob \"alerts-fail\" fired on the host: user notification \"Disc ejected\""}},
  };
  for (const Step& step : steps) {
    // A new capture for each step, so each step is compared only with the lines it produced
    // itself.
    platform::log::Capture log;
    step.act();
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines())
      if (line.find("knob \"") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines, step.lines) << step.what;
  }
}

TEST_F(KnobsTest, KnobsAreCheckedByNameTypeAndScope) {
  // The lambda runs at once so that the reference binds to the changer that AddChanger just added
  // to the fixture's host.
  Changer& changer = *[&] {
    ChangerSpec spec = LoadExample("small-changer.plist");
    std::string error;
    EXPECT_TRUE(m_host->AddChanger(std::move(spec), error));
    return m_host->FindChanger(kGUID);
  }();
  struct Bad {
    std::optional<int> slot;
    const char* knob;
    const char* value;
    const char* error;
  } bad[] = {
      {std::nullopt, "no-such-knob", "true", "unknown knob \"no-such-knob\""},
      {std::nullopt, "alerts-fail", "true", "unknown knob \"alerts-fail\""},
      {1, "duplicate-block-switch", "true", "knob \"duplicate-block-switch\" applies to a whole changer, not to a slot"},
      {std::nullopt, "robot-delay", "soon", "knob \"robot-delay\" takes a number of seconds, 0 or more"},
      {std::nullopt, "never-online", "maybe", "knob \"never-online\" takes true or false"},
      {std::nullopt, "unload-in-drive", "drop", "knob \"unload-in-drive\" takes one of: eject-first|refuse"},
      {9, "never-online", "true", "changer 00A0B1C2D3E4F501 has no storage element 9"},
  };
  for (const Bad& b : bad) {
    std::string error;
    // The example changer has no storage element 9, so that setting fails on the slot, not on the
    // knob's name or value.
    EXPECT_FALSE(changer.SetKnob(b.slot, b.knob, cf::Str(b.value).get(), error)) << b.knob;
    EXPECT_EQ(error, b.error);
  }
  std::string error;
  EXPECT_FALSE(m_host->SetHostKnob("never-online", kCFBooleanTrue, error));
  EXPECT_EQ(error, "unknown host knob \"never-online\"");
}

}  // namespace
}  // namespace simhost::test

namespace simhost::test {
namespace {

// Each identifier has exactly one row and each name one identifier, so that InfoOf never fails
// and no two identifiers read the same setting.
TEST(KnobTableTest, IdentifiersAndNamesAreOneToOne) {
  std::set<Knob> ids;
  std::set<std::string> names;
  for (const KnobInfo& k : AllKnobs()) {
    // insert().second is false for a name or id seen before, which points the failure at the
    // repeated row.
    EXPECT_TRUE(ids.insert(k.id).second) << k.name;
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    // Looking a knob up by id and by name must give the same row, compared by address.
    EXPECT_EQ(&InfoOf(k.id), FindKnob(k.name)) << k.name;
  }
  // Every id is distinct, so this count equals the number of Knob values up to tcfsCookie only if
  // each value has a row.
  EXPECT_EQ(ids.size(), static_cast<size_t>(Knob::tcfsCookie) + 1) << "a Knob without a row";
}

}  // namespace
}  // namespace simhost::test
