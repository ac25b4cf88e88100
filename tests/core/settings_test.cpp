/*
 * Checks the stored form of settings, relay profiles and stability limits: what is written, read
 * back and refused. Text tests pair a serialize function with its deserialize partner; others
 * start from parsed JSON values or a file in a temporary folder. Settings fills absent keys with
 * defaults, RelayProfile requires three of its keys, and StabilityLimits requires all of its own.
 * One bad value refuses the whole document, which old_settings_relays and store_load_settings turn
 * into an empty result.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/capture_log.h"
#include "core/temp_dir.h"

namespace trelvo {
namespace {

// Just the label and the ports vary, so two profiles differ in nothing else. An empty port list
// keeps `multipath` out of the written text.
RelayProfile profile(std::string label, std::vector<std::uint16_t> ports = {}) {
  return {std::move(label), "eu-west", "[Interface]\n", "10.66.0.1", std::move(ports)};
}

TEST(Settings, DefaultsAreWrittenInFullInDeclarationOrder) {
  EXPECT_EQ(serialize_settings(default_settings()),
            "{\n"
            "  \"relays\": [],\n"
            "  \"last_game\": \"cs2\",\n"
            "  \"recent_games\": [],\n"
            "  \"last_region\": \"eu-west\",\n"
            "  \"close_to_tray\": true,\n"
            "  \"auto_discovery\": true,\n"
            "  \"max_loss_pct\": 20.0,\n"
            "  \"max_p95_ms\": 250.0,\n"
            "  \"max_jitter_ms\": 30.0,\n"
            "  \"welcome_done\": false,\n"
            "  \"auto_learn\": true,\n"
            "  \"valve_auto_import\": true,\n"
            "  \"update_url\": \"\",\n"
            "  \"duplicate\": true\n"
            "}");
  // An empty object has to give the same settings, which ties the reader's fallback values to the
  // text above.
  EXPECT_EQ(deserialize_settings("{}").value(), default_settings());
}

TEST(Settings, RoundTripsEveryField) {
  // Each value differs from its default, so a field lost in writing or reading falls back and
  // breaks the equality. The spaces around update_url must survive, as must fractions such as 0.1.
  Settings s;
  s.relays = {profile("A", {443, 51005}), profile("B")};
  s.last_game = "valorant";
  s.recent_games = {"valorant", "cs2"};
  s.last_region = "us-east";
  s.close_to_tray = false;
  s.auto_discovery = false;
  s.max_loss_pct = 5.5;
  s.max_p95_ms = 0.1;
  s.max_jitter_ms = 1e-3;
  s.welcome_done = true;
  s.auto_learn = false;
  s.valve_auto_import = false;
  s.update_url = " https://example.invalid/m.json ";
  s.duplicate = false;
  EXPECT_EQ(deserialize_settings(serialize_settings(s)).value(), s);
}

TEST(Settings, ReadingRules) {
  // A fault inside one relay refuses the settings as a whole, as with port 70000, which does not
  // fit 16 bits. The last row passes because `Duplicate` with a capital is just an unknown key,
  // and the integer 100 will do for a floating-point field.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"last_game":"a","last_game":"b"})", false},
      {R"({"close_to_tray":"true"})", false},
      {R"({"close_to_tray":null})", false},
      {R"({"max_loss_pct":null})", false},
      {R"({"max_loss_pct":"20"})", false},
      {R"({"update_url":null})", false},
      {R"({"recent_games":["a",1]})", false},
      {R"({"recent_games":null})", false},
      {R"({"relays":[{"label":"a","region":"r"}]})", false},
      {R"({"relays":[{"label":"a","region":"r","conf":"c","multipath":[70000]}]})", false},
      {R"({"relays":{}})", false},
      {R"([])", false},  // the document is an object
      {R"("x")", false},
      {R"({"Duplicate":false,"old_key":{"x":[1]},"max_p95_ms":100})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_settings(c.text).ok(), c.ok) << c.text;
}

TEST(Settings, MissingKeysKeepDefaultsAndUnknownKeysAreNotWrittenBack) {
  // The integer 20 is read as a double and comes back out as 20.0.
  auto s = deserialize_settings(R"({"max_loss_pct":20,"duplicate":false,"from_old_version":1})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->duplicate);
  EXPECT_EQ(s->max_loss_pct, 20.0);
  EXPECT_EQ(s->last_region, "eu-west");
  const std::string out = serialize_settings(*s);
  EXPECT_NE(out.find("\"max_loss_pct\": 20.0,"), std::string::npos);
  EXPECT_EQ(out.find("from_old_version"), std::string::npos);

  // to_json yields a full document, so erasing one key tests its default while the others are
  // present; the changed close_to_tray shows that the rest is still read.
  Json every = default_settings().to_json();
  every.erase("duplicate");
  every["close_to_tray"] = false;
  auto without_duplicate = Settings::from_json(every);
  ASSERT_TRUE(without_duplicate.ok());
  EXPECT_TRUE(without_duplicate->duplicate);
  EXPECT_FALSE(without_duplicate->close_to_tray);
}

TEST(RelayProfile, Forms) {
  EXPECT_EQ(serialize_relay_profile_compact(profile("A")),
            R"({"label":"A","region":"eu-west","conf":"[Interface]\n","probe_ip":"10.66.0.1"})");
  EXPECT_EQ(serialize_relay_profile_compact(profile("A", {443, 4500})),
            R"({"label":"A","region":"eu-west","conf":"[Interface]\n","probe_ip":"10.66.0.1","multipath":[443,4500]})");
  // An empty probe_ip is still written as "", whereas an empty multipath is left out.
  RelayProfile empty_probe = profile("A");
  empty_probe.probe_ip.clear();
  EXPECT_EQ(serialize_relay_profile(empty_probe).dump(),
            R"({"label":"A","region":"eu-west","conf":"[Interface]\n","probe_ip":""})");
  for (const auto& p : {profile("A"), profile("B", {1, 65535})})
    EXPECT_EQ(deserialize_relay_profile(serialize_relay_profile_compact(p)).value(), p);
}

TEST(RelayProfile, ReadingRules) {
  // The array form takes label, region, conf, probe_ip and multipath in that order: three elements
  // are the least, since those fields are required, and six are one too many. Port 0 is in range;
  // 70000 and -1 are not.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"label":"a","region":"r","conf":"c"})", true},
      {R"({"label":"a","region":"r","conf":"c","multipath":[0,65535],"x":1})", true},
      {R"({"label":"a","region":"r"})", false},
      {R"({"region":"r","conf":"c"})", false},
      {R"({"label":"a","region":"r","conf":"c","multipath":[70000]})", false},
      {R"({"label":"a","region":"r","conf":"c","multipath":[-1]})", false},
      {R"({"label":"a","region":"r","conf":"c","multipath":[1.5]})", false},
      {R"({"label":"a","region":"r","conf":"c","probe_ip":null})", false},
      {R"({"label":"a","label":"a","region":"r","conf":"c"})", false},
      {R"(["a","r","c"])", true},
      {R"(["a","r","c","1.1.1.1",[443]])", true},
      {R"(["a","r"])", false},
      {R"(["a","r","c","",[],6])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_relay_profile(c.text).ok(), c.ok) << c.text;
  auto p = deserialize_relay_profile(R"({"label":"a","region":"r","conf":"c"})");
  EXPECT_EQ(p->probe_ip, "");
  EXPECT_TRUE(p->multipath.empty());
  EXPECT_EQ(deserialize_relay_profile(R"({"label":"a","region":"r"})").error().message, "missing field `conf`");
}

TEST(RelayProfile, ListsAreWholeOrNothing) {
  auto two = json_parse(R"([{"label":"a","region":"r","conf":"c"},{"label":"b","region":"r","conf":"d"}])");
  // The second entry lacks `conf`; its valid neighbour must not come back alone.
  auto broken = json_parse(R"([{"label":"a","region":"r","conf":"c"},{"label":"b","region":"r"}])");
  EXPECT_EQ(relay_profiles_from_value(*two).value().size(), 2u);
  EXPECT_EQ(relay_profiles_from_value(*two)->at(1).conf, "d");
  EXPECT_FALSE(relay_profiles_from_value(*broken).ok());
  EXPECT_FALSE(relay_profiles_from_value(Json::object()).ok());

  EXPECT_EQ(old_settings_relays(Json::object({{"relays", *two}, {"other", 1}})).size(), 2u);
  // No document, an array, a missing `relays` key, a number in its place and a broken list give
  // the same empty result, with no error to tell them apart.
  for (const auto& doc : {std::optional<Json>(), std::optional<Json>(Json::array()),
                          std::optional<Json>(Json::object()), std::optional<Json>(Json::object({{"relays", 5}})),
                          std::optional<Json>(Json::object({{"relays", *broken}}))})
    EXPECT_TRUE(old_settings_relays(doc).empty());
}

TEST(StabilityLimits, AllKeysRequiredAndErrorsNameTheStruct) {
  StabilityLimits l{20.0, 250.0, 30.0};
  EXPECT_EQ(json_compact(serialize_stability_limits(l)),
            R"({"max_loss_pct":20.0,"max_p95_ms":250.0,"max_jitter_ms":30.0})");
  EXPECT_EQ(deserialize_stability_limits(serialize_stability_limits(l)).value(), l);
  // The array form goes by position, loss, p95, jitter, and takes whole numbers.
  EXPECT_EQ(deserialize_stability_limits(*json_parse(R"([1,2,3])")).value(), (StabilityLimits{1, 2, 3}));
  EXPECT_FALSE(deserialize_stability_limits(*json_parse(R"({"max_loss_pct":1,"max_p95_ms":2})")).ok());
  EXPECT_FALSE(deserialize_stability_limits(*json_parse(R"({"max_loss_pct":1,"max_p95_ms":2,"max_jitter_ms":null})")).ok());
  EXPECT_EQ(deserialize_stability_limits(Json("x")).error().message,
            "invalid type: string, expected struct StabilityLimits");
  // Two limits keep the Settings defaults of 20 and 250; the third follows the changed field.
  Settings s;
  s.max_jitter_ms = 12.5;
  EXPECT_EQ(stability_limits(s), (StabilityLimits{20.0, 250.0, 12.5}));
}

TEST(Settings, StoredPrivatelyAndADamagedFileIsAbsentAndUntouched) {
  test::TempDir dir;
  const auto path = dir / "user-settings.json";
  Settings s;
  s.relays = {profile("A")};
  ASSERT_TRUE(store_save_settings(path, s).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store_load_settings(path).value(), s);

  // Empties the capture first, so that the single record counted below comes from the failed load.
  test::capture_log().take();
  // Valid JSON with null where a bool belongs, so the refusal comes from the settings reader and
  // not from the parser.
  test::write_file(path, R"({"close_to_tray":null})");
  EXPECT_FALSE(store_load_settings(path));
  EXPECT_EQ(test::capture_log().take().size(), 1u);
  EXPECT_EQ(test::read_file(path), R"({"close_to_tray":null})");
  EXPECT_FALSE(store_load_settings(dir / "absent.json"));
}

}  // namespace
}  // namespace trelvo
