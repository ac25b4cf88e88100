/*
 * Checks the game catalog from its built-in contents through its JSON form to the file on disk,
 * then the route and process lookups on single games. The file tests share one pattern: write a
 * text to the test's own folder, load it, then compare the returned catalog, the text now on disk,
 * any copies kept aside and sometimes the log. The temporary home and the captured log are shared
 * by the whole program, so log counts hold only after a take() has emptied earlier entries. Helper
 * functions build compact JSON from the built-in catalog, so stored data can be complete or
 * deliberately partial.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include "access/test_env.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_text;
using testing::write_text;

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may free it. The cast restores the concrete type, which root()
// needs.
testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

class CatalogFile : public ::testing::Test {
 protected:
  // The folder is named after the running test, so tests in this fixture do not see each other's
  // files. Taking the log here discards entries left by earlier tests.
  void SetUp() override {
    dir_ = g_home->root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    CapturedLog::get().take();
  }
  fs::path path() const { return dir_ / "user-games.json"; }
  // Finds entries whose name starts with the prefix, since rfind at position 0 can match only
  // there. Folders count as well as files, which the unreadable-file test relies on. Directory
  // order is unspecified, so callers index the result only when it holds one entry.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("user-games.json.damaged-", 0) == 0) out.push_back(e.path());
    return out;
  }
  fs::path dir_;
};

// Returns the first match, or null if there is none. The pointer refers into the catalog passed
// in, so that catalog must outlive it and its games must not be changed meanwhile.
const Game* find_game(const Catalog& c, const std::string& id) {
  for (const auto& g : c.games)
    if (g.id == id) return &g;
  return nullptr;
}

// Joins ids in stored order with a space after each one, so a single comparison catches missing,
// extra, duplicate and reordered games.
std::string ids(const Catalog& c) {
  std::string s;
  for (const auto& g : c.games) s += g.id + " ";
  return s;
}

std::string region_ids(const Catalog& c) {
  std::string s;
  for (const auto& r : c.regions) s += r.id + " ";
  return s;
}

// Both lists end in a space because the joining helpers add one after the last id too. The order
// matters: merging appends missing entries in this order.
constexpr const char* kAllBuiltinIds = "cs2 valorant fortnite apex lol dota2 rl ow2 r6 cod rivals deadlock ";
constexpr const char* kBuiltinRegions = "eu-west eu-central na-east na-west me asia sa oce af ";

TEST(BuiltinCatalog, RegionsAndGamesInOrder) {
  const Catalog c = builtin_catalog();
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(region_ids(c), kBuiltinRegions);
  EXPECT_EQ(c.regions[3].name, "North America West");
  EXPECT_EQ(c.regions[4].name, "Middle East");
  EXPECT_EQ(ids(c), kAllBuiltinIds);
  struct Row {
    const char* id;
    const char* name;
    std::vector<std::string> processes;
    const char* when;
    std::optional<std::uint32_t> appid;
  };
  // Seven of the twelve games are checked in full; for the rest this test covers only id and
  // position.
  const Row rows[] = {
      {"cs2", "Counter-Strike 2", {"cs2.exe"}, "anytime", 730},
      {"apex", "Apex Legends", {"r5apex.exe", "r5apex_dx12.exe"}, "lobby", std::nullopt},
      {"lol", "League of Legends", {"League of Legends.exe"}, "lobby", std::nullopt},
      {"dota2", "Dota 2", {"dota2.exe"}, "anytime", 570},
      {"r6", "Rainbow Six Siege", {"RainbowSix.exe", "RainbowSix_Vulkan.exe", "RainbowSix_DX12.exe"}, "lobby",
       std::nullopt},
      {"rivals", "Marvel Rivals", {"Marvel-Win64-Shipping.exe"}, "lobby", std::nullopt},
      {"deadlock", "Deadlock", {"deadlock.exe"}, "anytime", 1422450},
  };
  for (const auto& row : rows) {
    const Game* g = find_game(c, row.id);
    // Stops the test on a missing game, since the lines below dereference the pointer.
    ASSERT_TRUE(g) << row.id;
    EXPECT_EQ(g->name, row.name);
    EXPECT_EQ(g->processes, row.processes);
    EXPECT_EQ(g->connect_when, row.when);
    EXPECT_EQ(g->valve_appid, row.appid) << row.id;
    EXPECT_TRUE(g->routes.empty());
    EXPECT_TRUE(g->notes.empty());
  }
  EXPECT_EQ(new_builtin_game("x", "X", {}, "lobby").valve_appid, std::nullopt);
}

constexpr const char* kCatalogText = R"({
  "version": 2,
  "regions": [
    {
      "id": "eu-west",
      "name": "Europe West"
    }
  ],
  "games": [
    {
      "id": "cs2",
      "name": "CS",
      "processes": [
        "cs2.exe"
      ],
      "connect_when": "anytime",
      "routes": {
        "asia": [
          "9.9.9.9/32"
        ],
        "eu-west": [
          "155.133.0.0/16",
          "1.2.3.4"
        ]
      },
      "notes": "n",
      "valve_appid": 730
    },
    {
      "id": "x",
      "name": "X",
      "processes": [],
      "connect_when": "lobby",
      "routes": {},
      "notes": "",
      "valve_appid": null
    }
  ]
})";

TEST(CatalogDocument, RoundTripsAndRefuses) {
  auto doc = json_parse(kCatalogText);
  ASSERT_TRUE(doc.ok());
  auto c = Catalog::from_json(*doc);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(json_pretty(c->to_json()), kCatalogText);

  // The first three each lack one required key: version, regions, games. A version of 2.0 or -2 is
  // refused because an unsigned integer is needed, and 4294967296 is one more than 32 bits can
  // hold. A null connect_when is refused, although leaving the key out is accepted and reads as
  // "lobby".
  const char* refused[] = {
      R"({"regions":[],"games":[]})",
      R"({"version":2,"games":[]})",
      R"({"version":2,"regions":[]})",
      R"({"version":2.0,"regions":[],"games":[]})",
      R"({"version":-2,"regions":[],"games":[]})",
      R"({"version":2,"regions":[],"games":null})",
      R"({"version":2,"regions":[],"games":[{"id":"g","name":"G","processes":[],"valve_appid":1.5}]})",
      R"({"version":2,"regions":[],"games":[{"id":"g","name":"G","processes":[],"valve_appid":4294967296}]})",
      R"({"version":2,"regions":[],"games":[{"id":"g","name":"G","processes":[],"connect_when":null}]})",
      R"({"version":2,"regions":[],"games":[{"id":"g","name":"G","processes":[],"routes":[]}]})",
  };
  for (const char* text : refused) {
    auto v = json_parse(text);
    // Refusal by either the parser or the catalog reader passes, so the test does not fix which of
    // them rejects a text.
    EXPECT_TRUE(!v.ok() || !Catalog::from_json(*v).ok()) << text;
  }
}

// A stored game in compact JSON.
std::string game_json(const std::string& id, const std::string& extra = "") {
  // The extra text must bring its own leading comma, as it lands straight after the processes
  // list. The "Stored " name differs from the built-in one, so a test can see which of the two
  // survived a merge.
  return R"({"id":")" + id + R"(","name":"Stored )" + id + R"(","processes":["s.exe"])" + extra + "}";
}

// Stores every built-in game with its appid, so a merge has nothing to fill in. Without the appids
// a load would add them and rewrite the file, breaking the cases that expect it untouched.
std::string all_builtin_games(const std::string& lol_extra) {
  std::string games;
  for (const auto& g : builtin_catalog().games) {
    std::string extra = g.valve_appid ? R"(,"valve_appid":)" + std::to_string(*g.valve_appid) : "";
    if (g.id == "lol") extra += lol_extra;
    games += (games.empty() ? "" : ",") + game_json(g.id, extra);
  }
  return games;
}

// Lists every built-in region id under a "Mine " name, so no region needs adding and the names
// show that stored regions are kept.
std::string all_builtin_regions() {
  std::string out;
  for (const auto& r : builtin_catalog().regions)
    out += (out.empty() ? "" : ",") + (R"({"id":")" + r.id + R"(","name":"Mine )" + r.name + "\"}");
  return out;
}

TEST_F(CatalogFile, MissingFileGivesTheBuiltinCatalogAndWritesIt) {
  Catalog c = load_game_catalog(path());
  EXPECT_EQ(c, builtin_catalog());
  EXPECT_EQ(read_text(path()), json_pretty(builtin_catalog().to_json()));
  EXPECT_TRUE(kept_aside().empty());
}

// With no games stored, the file is not merged but replaced: even the user's own region "mine" is
// gone afterwards.
TEST_F(CatalogFile, EmptyGamesListIsReplacedWholeWithItsRegions) {
  write_text(path(), R"({"version":2,"regions":[{"id":"mine","name":"Mine"}],"games":[]})");
  EXPECT_EQ(load_game_catalog(path()), builtin_catalog());
  EXPECT_EQ(read_text(path()), json_pretty(builtin_catalog().to_json()));
}

struct MigrationCase {
  const char* name;
  std::string text;
  std::uint32_t version;
  std::vector<std::string> lol_when;  // connect_when of each "lol", in order
  // When false, the file must still equal the input text exactly. The input is compact JSON, so
  // any save in the pretty form would show up.
  bool rewritten;
};

TEST_F(CatalogFile, MigrationAndMergeCases) {
  const std::string regions = all_builtin_regions();
  auto doc = [&](int version, const std::string& games) {
    return R"({"version":)" + std::to_string(version) + R"(,"regions":[)" + regions + R"(],"games":[)" + games + "]}";
  };
  // Versions below 2, including 0, are raised to 2, and "before_launch" becomes "lobby" on the
  // first "lol" only. With "anytime" first and "before_launch" second, both stay, and the third
  // entry, which has no value, reads as "lobby". Versions 2 and 3 keep both their number and their
  // values.
  const MigrationCase cases[] = {
      {"v1 before_launch becomes lobby", doc(1, all_builtin_games(R"(,"connect_when":"before_launch")")), 2, {"lobby"},
       true},
      {"v1 anytime is kept", doc(1, all_builtin_games(R"(,"connect_when":"anytime")")), 2, {"anytime"}, true},
      {"v2 before_launch is kept", doc(2, all_builtin_games(R"(,"connect_when":"before_launch")")), 2,
       {"before_launch"}, false},
      {"v3 keeps its version and value", doc(3, all_builtin_games(R"(,"connect_when":"before_launch")")), 3,
       {"before_launch"}, false},
      {"v1 second lol is not looked at",
       doc(1, game_json("lol", R"(,"connect_when":"anytime")") + "," +
                  game_json("lol", R"(,"connect_when":"before_launch")") + "," + all_builtin_games("")),
       2, {"anytime", "before_launch", "lobby"}, true},
      {"v1 first lol migrated, second kept",
       doc(0, game_json("lol", R"(,"connect_when":"before_launch")") + "," +
                  game_json("lol", R"(,"connect_when":"before_launch")")),
       2, {"lobby", "before_launch"}, true},
      {"v2 missing connect_when reads as lobby", doc(2, all_builtin_games("")), 2, {"lobby"}, false},
  };
  for (const auto& c : cases) {
    write_text(path(), c.text);
    Catalog got = load_game_catalog(path());
    EXPECT_EQ(got.version, c.version) << c.name;
    // Collects every "lol" instead of using find_game, because some cases store duplicates and the
    // later ones must be checked too.
    std::vector<std::string> whens;
    for (const auto& g : got.games)
      if (g.id == "lol") whens.push_back(g.connect_when);
    EXPECT_EQ(whens, c.lol_when) << c.name;
    EXPECT_EQ(read_text(path()), c.rewritten ? json_pretty(got.to_json()) : c.text) << c.name;
    EXPECT_EQ(region_ids(got), kBuiltinRegions) << c.name;
    EXPECT_EQ(got.regions[0].name, "Mine Europe West") << c.name;
  }
}

TEST_F(CatalogFile, BuiltinsAreMergedIntoAStoredCatalog) {
  write_text(path(), R"({"version":2,"regions":[{"id":"zz","name":"Mine"},{"id":"eu-west","name":"EU!"}],"games":[)" +
                         game_json("mine") + "," +
                         game_json("cs2", R"(,"routes":{"eu-west":["1.2.3.0/24"]},"notes":"kept")") + "," +
                         game_json("dota2", R"(,"valve_appid":999)") + "]}");
  Catalog c = load_game_catalog(path());
  // Stored entries keep their place and the missing built-ins follow: two stored regions gain
  // eight, and three stored games gain ten.
  EXPECT_EQ(region_ids(c), "zz eu-west eu-central na-east na-west me asia sa oce af ");
  EXPECT_EQ(c.regions[1].name, "EU!");
  EXPECT_EQ(c.regions.back().name, "Africa");
  EXPECT_EQ(ids(c), "mine cs2 dota2 valorant fortnite apex lol rl ow2 r6 cod rivals deadlock ");
  const Game* cs2 = find_game(c, "cs2");
  // An absent appid is filled from the built-in game, while the name, processes, routes and notes
  // stay as stored. A stored appid wins, so "dota2" keeps 999, and "mine" has no built-in
  // counterpart to take one from.
  EXPECT_EQ(cs2->valve_appid, 730u);
  EXPECT_EQ(cs2->name, "Stored cs2");
  EXPECT_EQ(cs2->processes, std::vector<std::string>{"s.exe"});
  EXPECT_EQ(cs2->routes.at("eu-west"), std::vector<std::string>{"1.2.3.0/24"});
  EXPECT_EQ(cs2->notes, "kept");
  EXPECT_EQ(find_game(c, "dota2")->valve_appid, 999u);
  EXPECT_FALSE(find_game(c, "mine")->valve_appid);
  EXPECT_EQ(find_game(c, "valorant")->name, "VALORANT");
  EXPECT_EQ(read_text(path()), json_pretty(c.to_json()));
  EXPECT_EQ(store_load_catalog(path()), c);
}

TEST_F(CatalogFile, UnparsableFileIsKeptAsideBeforeTheBuiltinIsWritten) {
  // Ends in a comma with the outer object still open, so it cannot be parsed. It holds a user
  // route, which would be lost if the built-in catalog simply overwrote the file.
  const std::string damaged =
      R"({"version":2,"regions":[],"games":[{"id":"cs2","name":"CS","processes":[],"routes":{"eu-west":["5.6.7.0/24"]}}],)";
  write_text(path(), damaged);
  EXPECT_FALSE(store_load_catalog(path()));  // the plain store read leaves it alone
  EXPECT_EQ(read_text(path()), damaged);
  // Drops whatever the plain read logged, so that the two entries counted below come from the full
  // load alone.
  CapturedLog::get().take();

  EXPECT_EQ(load_game_catalog(path()), builtin_catalog());
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), damaged);
  EXPECT_EQ(read_text(path()), json_pretty(builtin_catalog().to_json()));
  auto logged = CapturedLog::get().take();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message.rfind("could not parse " + path().string() + ": ", 0), 0u);
  EXPECT_EQ(logged[1].target, "Trelvo::catalog");
  EXPECT_NE(logged[1].message.find(aside[0].string()), std::string::npos) << logged[1].message;

  // A second damaged file on the same second gets its own name.
  write_text(path(), "not json");
  // Unlike the full load, this call moves the damaged file aside without writing a replacement, so
  // the path is left empty.
  EXPECT_FALSE(read_user_games(path()));
  EXPECT_EQ(kept_aside().size(), 2u);
  EXPECT_FALSE(fs::exists(path()));
}

// Notes are free text: a user may have pasted anything there.
TEST_F(CatalogFile, TheWarningsAboutADamagedFileCarryNoneOfItsText) {
  const std::string key = "Y2F0YWxvZy1zZWNyZXQta2V5LTAwMDAwMDAwMDAwMDA=";
  // The three texts break in or next to the key: a string that never closes, a raw line break
  // inside the string, and the key unquoted as a value. These are the places where a parse error
  // could quote its input.
  for (const std::string& damaged : {
           R"({"version":2,"regions":[],"games":[{"id":"x","notes":")" + key,
           R"({"version":2,"regions":[],"games":[{"id":"x","notes":")" + key + "\n\"}]}",
           R"({"version":2,"regions":[],"games":[{"id":"x","notes":")" + key + R"(","name":)" + key + "}]}",
       }) {
    write_text(path(), damaged);
    CapturedLog::get().take();
    EXPECT_EQ(load_game_catalog(path()), builtin_catalog());
    const auto logged = CapturedLog::get().take();
    // Requires both warnings to be present, as the loop below would pass on an empty log.
    ASSERT_EQ(logged.size(), 2u) << damaged;
    // Searches for the first ten characters only, so a shortened quotation of the key is caught as
    // well.
    for (const auto& l : logged) EXPECT_EQ(l.message.find(key.substr(0, 10)), std::string::npos) << l.message;
  }
}

TEST_F(CatalogFile, UnreadableFileIsKeptAside) {
  fs::create_directories(path() / "inside");  // a folder cannot be read as a file
  EXPECT_EQ(load_game_catalog(path()), builtin_catalog());
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  // The folder is moved with its contents, which frees the name for the built-in file.
  EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
  EXPECT_EQ(read_text(path()), json_pretty(builtin_catalog().to_json()));
}

TEST_F(CatalogFile, UnusableFileThatCannotBeKeptAsideIsLeftAsItIs) {
  // The name leaves no room for the aside suffix, so the move fails.
  const fs::path long_name = dir_ / (std::string(250, 'g') + ".json");
  write_text(long_name, "not json");
  EXPECT_EQ(load_game_catalog(long_name), builtin_catalog());
  // The caller still gets the built-in catalog, but it is not saved, because writing it would
  // destroy the only copy of the user's text.
  EXPECT_EQ(read_text(long_name), "not json");
  auto logged = CapturedLog::get().take();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[1].message.find("could not be kept aside"), std::string::npos) << logged[1].message;
}

TEST(CatalogRoutes, RoutesForRegion) {
  Game g = new_builtin_game("g", "G", {}, "lobby");
  g.routes["eu-west"] = {"1.2.3.0/24", "1.2.3.4", "10.0.0.1", "5.0.0.0/7", "9.9.9.9", "x"};
  g.routes["asia"] = {};
  auto none = game_routes_for_region(g, "na-east");
  EXPECT_TRUE(none.routes.empty());
  EXPECT_TRUE(none.errors.empty());
  EXPECT_TRUE(game_routes_for_region(g, "asia").routes.empty());
  // Region ids are matched with case, unlike process names, and an unknown region gives an empty
  // result, not an error.
  EXPECT_TRUE(game_routes_for_region(g, "EU-WEST").routes.empty());

  auto eu = game_routes_for_region(g, "eu-west");
  std::vector<std::string> texts;
  for (const auto& r : eu.routes) texts.push_back(r.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"1.2.3.0/24", "9.9.9.9/32"}));
  EXPECT_EQ(eu.errors, (std::vector<std::string>{"10.0.0.1: private, local or reserved range",
                                                 "5.0.0.0/7: prefix shorter than /8 is too broad",
                                                 "x: not an IPv4 address"}));
}

// The whole name must match: a path, a leading space or a missing extension fails. "Ärger.EXE"
// matches because only ASCII letters differ, while "ärger.exe" fails because its first letter is
// outside ASCII.
TEST(CatalogRoutes, ProcessMatchIgnoresOnlyAsciiCase) {
  Game g = new_builtin_game("cs2", "CS", {"cs2.exe", "Ärger.exe"}, "anytime");
  struct {
    const char* name;
    bool match;
  } cases[] = {{"CS2.EXE", true}, {"cs2.exe", true}, {"cs2", false},        {"C:\\Games\\cs2.exe", false},
               {" cs2.exe", false}, {"ärger.exe", false}, {"Ärger.EXE", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(game_has_process(g, c.name), c.match) << c.name;
  EXPECT_FALSE(game_has_process(new_builtin_game("e", "E", {}, "lobby"), ""));
}

}  // namespace
}  // namespace trelvo
