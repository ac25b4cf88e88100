/*
 * Checks how the network document, its regions, games, relays and links, is read from JSON,
 * written back and kept on disk. kFull is the fixed point: reading and writing it must give the
 * same bytes, and the file tests save it and expect those bytes in the file. Two tables hold
 * compact texts, one with the pretty form each must turn into, one with texts to be refused as a
 * whole. The file tests share one network.json in a temporary home and one log for the process, so
 * they drain the log before the call they look at. The first of them expects no file at its start,
 * and the second clears the path before and after itself.
 */
#include "access/network.h"

#include <gtest/gtest.h>

#include "access/test_env.h"
#include "core/store.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_text;
using testing::write_text;

// Registered before main, so the temporary home is set up before a test writes to network_path().
// Googletest owns the object.
testing::TempHome* g_home = static_cast<testing::TempHome*>(
    ::testing::AddGlobalTestEnvironment(new testing::TempHome));

// Laid out just as the writer does it: two spaces of indent, fixed key order, empty lists on one
// line, no line break at the end. It also holds values that must pass unchanged: the largest
// 32-bit version, two regions with one id, a relay whose region is not listed and whose key is no
// real key. The second relay has no multipath key because an empty list is not written.
constexpr const char* kFull = R"({
  "version": 4294967295,
  "updated": "2025-06-01 week 22",
  "regions": [
    {
      "id": "eu-west",
      "name": "Europe West"
    },
    {
      "id": "eu-west",
      "name": "Again"
    }
  ],
  "games": [
    {
      "id": "cs2",
      "name": "Counter-Strike 2",
      "processes": [
        "cs2.exe"
      ],
      "connect_when": "anytime",
      "routes": {
        "eu-west": [
          "155.133.248.0/24",
          "1.2.3.4"
        ],
        "na-east": []
      },
      "notes": "Valve",
      "valve_appid": 730
    },
    {
      "id": "lol",
      "name": "League of Legends",
      "processes": [],
      "connect_when": "lobby",
      "routes": {},
      "notes": "",
      "valve_appid": null
    }
  ],
  "relays": [
    {
      "label": "Frankfurt 1",
      "region": "eu-central",
      "endpoint": "203.0.113.5:51820",
      "server_public": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "probe_ip": "10.66.0.1",
      "multipath": [
        51005,
        443,
        4500
      ]
    },
    {
      "label": "Nowhere",
      "region": "zz",
      "endpoint": "relay.example:51820",
      "server_public": "key",
      "probe_ip": ""
    }
  ],
  "update_url": "https://updates.example/manifest.json",
  "discord_url": ""
})";

TEST(NetworkDocument, RoundTripsByteForByte) {
  auto net = deserialize_network(kFull);
  ASSERT_TRUE(net.ok()) << net.error().message;
  EXPECT_EQ(serialize_network(*net), kFull);
  // The ports keep the order of the document; sorting them would put 443 first.
  EXPECT_EQ(net->relays[0].multipath, (std::vector<std::uint16_t>{51005, 443, 4500}));
  // null reads as no value, and is written as null again.
  EXPECT_FALSE(net->games[1].valve_appid);
}

// Compact input -> the pretty document written back.
struct Rewrite {
  const char* name;
  const char* in;
  const char* out;
};

TEST(NetworkDocument, DefaultsAndOmissionsOnRewrite) {
  // Missing optional keys take defaults, and most are then written out: probe_ip as "",
  // connect_when as "lobby", valve_appid as null. An empty multipath is left out. In the last case
  // region "b" comes twice: the second list wins, and the regions are written sorted, "a" before
  // "b". Its byte-order marks stand in a literal of their own because a raw string does not read
  // \x escapes.
  const Rewrite cases[] = {
      {"relay without probe_ip and multipath, no links",
       R"({"version":1,"updated":"u","regions":[],"games":[],"relays":[{"label":"a","region":"r","endpoint":"e:1","server_public":"k"}]})",
       R"({
  "version": 1,
  "updated": "u",
  "regions": [],
  "games": [],
  "relays": [
    {
      "label": "a",
      "region": "r",
      "endpoint": "e:1",
      "server_public": "k",
      "probe_ip": ""
    }
  ],
  "update_url": "",
  "discord_url": ""
})"},
      {"empty multipath list and unknown keys dropped, keys in any order",
       R"({"relays":[{"multipath":[],"x":1,"server_public":"k","endpoint":"e","region":"r","label":"a","probe_ip":"p"}],"extra":{"a":[1]},"games":[],"regions":[{"name":"N","id":"i","more":null}],"updated":"","version":0,"discord_url":"d"})",
       R"({
  "version": 0,
  "updated": "",
  "regions": [
    {
      "id": "i",
      "name": "N"
    }
  ],
  "games": [],
  "relays": [
    {
      "label": "a",
      "region": "r",
      "endpoint": "e",
      "server_public": "k",
      "probe_ip": "p"
    }
  ],
  "update_url": "",
  "discord_url": "d"
})"},
      {"game defaults; a repeated region key in routes keeps the last list; byte-order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       R"({"version":2,"updated":"u","regions":[],"relays":[],"games":[{"id":"g","name":"G","processes":["g.exe"],"routes":{"b":["2.2.2.2"],"a":["1.1.1.1"],"b":["3.3.3.3"]}}]})",
       R"({
  "version": 2,
  "updated": "u",
  "regions": [],
  "games": [
    {
      "id": "g",
      "name": "G",
      "processes": [
        "g.exe"
      ],
      "connect_when": "lobby",
      "routes": {
        "a": [
          "1.1.1.1"
        ],
        "b": [
          "3.3.3.3"
        ]
      },
      "notes": "",
      "valve_appid": null
    }
  ],
  "relays": [],
  "update_url": "",
  "discord_url": ""
})"},
  };
  for (const auto& c : cases) {
    auto net = deserialize_network(c.in);
    ASSERT_TRUE(net.ok()) << c.name << ": " << net.error().message;
    EXPECT_EQ(serialize_network(*net), c.out) << c.name;
  }
}

TEST(NetworkDocument, RefusesTheWholeDocument) {
  // head ends in a comma and tail closes the document, so head + tail is whole and each case built
  // from them breaks one thing.
  const std::string head = R"({"version":1,"updated":"u","regions":[],"games":[],)";
  const std::string relay = R"({"label":"a","region":"r","endpoint":"e","server_public":"k"})";
  // One case cuts the last character, the closing brace, to append a second "relays" key.
  const std::string tail = R"("relays":[)" + relay + "]}";
  // Optional keys may be missing, but null does not stand for missing: probe_ip, multipath, routes
  // and update_url refuse it. A version has to be written as an integer, so 2.0 and 1e0 fail
  // despite their whole values, and 4294967296 is one past the 32-bit range. One bad relay among
  // good ones (the 7) refuses the document too. The last case is the array form with eight values
  // for seven fields.
  const std::string cases[] = {
      R"({"version":1,"updated":"u","regions":[],"games":[]})",  // no relays
      head + tail.substr(0, tail.size() - 1) + R"(,"relays":[]})",  // two relays keys
      R"({"version":2.5,"updated":"u","regions":[],"games":[],)" + tail,
      R"({"version":-1,"updated":"u","regions":[],"games":[],)" + tail,
      R"({"version":4294967296,"updated":"u","regions":[],"games":[],)" + tail,
      R"({"version":2.0,"updated":"u","regions":[],"games":[],)" + tail,
      R"({"version":1e0,"updated":"u","regions":[],"games":[],)" + tail,
      R"({"version":"1","updated":"u","regions":[],"games":[],)" + tail,
      R"({"updated":"u","regions":[],"games":[],)" + tail,
      R"({"version":1,"regions":[],"games":[],)" + tail,
      R"({"version":1,"updated":"u","games":[],)" + tail,
      R"({"version":1,"updated":"u","regions":[],)" + tail,
      head + R"("relays":[{"label":"a","region":"r","endpoint":"e","server_public":"k","multipath":[70000]}]})",
      head + R"("relays":[{"label":"a","region":"r","endpoint":"e","server_public":"k","multipath":[-1]}]})",
      head + R"("relays":[{"label":"a","region":"r","endpoint":"e","server_public":"k","multipath":null}]})",
      head + R"("relays":[{"label":"a","region":"r","endpoint":"e","server_public":"k","probe_ip":null}]})",
      head + R"("relays":[{"label":"a","region":"r","endpoint":"e"}]})",
      head + R"("relays":[{"label":"a","label":"b","region":"r","endpoint":"e","server_public":"k"}]})",
      head + R"("relays":[)" + relay + R"(,7]})",
      head + R"("update_url":null,)" + tail,
      head + R"("discord_url":5,)" + tail,
      R"({"version":1,"updated":"u","regions":[{"id":"x"}],"games":[],)" + tail,
      R"({"version":1,"updated":null,"regions":[],"games":[],)" + tail,
      R"({"version":1,"updated":"u","regions":[],"games":[{"id":"g","name":"G"}],)" + tail,
      R"({"version":1,"updated":"u","regions":[],"games":[{"id":"g","name":"G","processes":[],"routes":null}],)" + tail,
      R"({"version":1,"updated":"u","regions":[],"games":[{"id":"g","name":"G","processes":[],"routes":{"a":[1]}}],)" + tail,
      R"({"version":1,"updated":"u","regions":[],"games":[{"id":"g","name":"G","processes":[],"routes":{"a":null}}],)" + tail,
      R"({"version":1,"updated":"u","regions":[],"games":[{"id":"g","name":"G","processes":[],"valve_appid":-5}],)" + tail,
      R"({"version":1,"updated":"u","regions":[],"games":[{"id":"g","id":"h","name":"G","processes":[]}],)" + tail,
      head + tail + " x",
      "[1,\"u\",[],[],[],\"\",\"\",\"too many\"]",
  };
  for (const auto& text : cases) EXPECT_FALSE(deserialize_network(text).ok()) << text;
}

// In the first text the repeat sits under the unknown key "x", whose value would otherwise be
// dropped: the check covers ignored parts as well, and the name "routes" alone does not earn the
// exception.
TEST(NetworkDocument, RepeatedRoutesKeyOutsideAGameIsStillRefused) {
  // Only a game's region map tolerates a repeated key.
  EXPECT_FALSE(deserialize_network(
                   R"({"version":1,"updated":"u","regions":[],"games":[],"relays":[],"x":{"routes":{"a":1,"a":2}}})")
                   .ok());
  // Inside a game but outside its region map, a repeated key is refused like elsewhere.
  EXPECT_FALSE(deserialize_network(
                   R"({"version":1,"updated":"u","regions":[],"relays":[],"games":[{"id":"g","name":"G","processes":[],"notes":"a","notes":"b"}]})")
                   .ok());
}

TEST(NetworkDocument, ReadsAnAlreadyParsedValueAndAnArrayForm) {
  // Arrays stand for objects with the fields in order: a region is id, name; a relay is label,
  // region, endpoint, server_public, probe_ip, multipath. Reordering the fields would change what
  // such a document means.
  auto value = Json::parse(R"({"version":7,"updated":"u","regions":[["eu-west","Europe West"]],"games":[],
      "relays":[["a","eu-west","1.2.3.4:51820","k","",[443]]]})");
  auto net = network_from_value(value);
  ASSERT_TRUE(net.ok()) << net.error().message;
  EXPECT_EQ(net->version, 7u);
  EXPECT_EQ(net->regions[0].name, "Europe West");
  EXPECT_EQ(net->relays[0].multipath, std::vector<std::uint16_t>{443});
}

TEST(NetworkFile, SaveLoadAndBadFiles) {
  const fs::path path = network_path();
  // Stops the test before it writes if the path is not in the temporary home, so a real
  // network.json is not overwritten.
  ASSERT_EQ(path.parent_path(), g_home->root() / "home");
  CapturedLog::get().take();
  // A missing file is an ordinary state: no network, and no line in the log. A file that cannot be
  // parsed gives the same result to the caller but leaves a warning trail, as checked below.
  EXPECT_FALSE(load_network());
  EXPECT_TRUE(CapturedLog::get().take().empty());

  auto net = *deserialize_network(kFull);
  save_network(net);
  EXPECT_EQ(read_text(path), kFull);
  auto back = load_network();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, net);

  // Well-formed apart from the repeated "relays" key, so a reader that quietly kept the last value
  // would accept it.
  const std::string damaged = R"({"version":1,"updated":"u","regions":[],"games":[],"relays":[],"relays":[]})";
  write_text(path, damaged);
  EXPECT_FALSE(load_network());
  auto logged = CapturedLog::get().take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "Trelvo::store");
  // Compares the start only; the reader's own reason follows the colon.
  EXPECT_EQ(logged[0].message.rfind("could not parse " + path.string() + ": ", 0), 0u) << logged[0].message;
  // The unreadable file stays as it was, so its content can still be looked at or mended.
  EXPECT_EQ(read_text(path), damaged);
}

TEST(NetworkFile, FailedSaveIsLoggedAndLeavesTheTarget) {
  const fs::path path = network_path();
  // The previous test leaves a regular file here, and create_directories could not make a folder
  // in its place.
  fs::remove(path);
  fs::create_directories(path / "blocker");  // a folder in the way makes the rename fail
  CapturedLog::get().take();
  // The caller gets no error from a failed save; the log entry is the one trace this test can
  // check.
  save_network(*deserialize_network(kFull));
  auto logged = CapturedLog::get().take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, Level::Warn);
  EXPECT_EQ(logged[0].target, "Trelvo::access");
  EXPECT_EQ(logged[0].message.rfind("saving network.json: ", 0), 0u) << logged[0].message;
  EXPECT_TRUE(fs::is_directory(path / "blocker"));
  // Clears the folder away so that a test run later in this process finds the path free.
  fs::remove_all(path);
}

}  // namespace
}  // namespace trelvo
