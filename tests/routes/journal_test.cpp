/*
 * Checks the journal that lets a later start clean up routes: its text form, what the reader
 * accepts or refuses, and how a new one is filled in. Most of it goes through the real file,
 * saved, loaded and removed in a home set by test_home(). The table of reading rules calls the
 * parser directly, so a refusal can be tied to the field named in its message.
 */
#include <gtest/gtest.h>

#include "routes/route_fakes.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

using testing::test_home;

TEST(RouteJournal, WritesKeysInOrderAndReadsBack) {
  test_home();
  // The fields after the creation time stay unset, so the text below must not mention them.
  RouteJournal j{4242, "TrelvoHQ", 17, {"203.0.113.0/24", "1.2.3.4/32"}, "2026-01-02 03:04:05Z"};
  ASSERT_TRUE(save_route_journal(j));
  const std::string text = serialize_route_journal(j);
  // The whole text is compared, so key order, two-space indent and the missing final newline are
  // part of the format.
  EXPECT_EQ(text,
            "{\n  \"pid\": 4242,\n  \"adapter_name\": \"TrelvoHQ\",\n  \"adapter_luid\": 17,\n  \"routes\": [\n"
            "    \"203.0.113.0/24\",\n    \"1.2.3.4/32\"\n  ],\n  \"created\": \"2026-01-02 03:04:05Z\"\n}");
  // Loading gives an optional, and an empty one never equals a journal, so this also proves that
  // the file could be read.
  EXPECT_EQ(load_route_journal(), j);
  j.nat_table = "trelvo";
  j.nat_address = "10.66.0.2";
  j.route_table = 21586;
  j.rule_priority = 21586;
  // Once set, the four optional keys follow "created"; the keys before them keep their places.
  EXPECT_TRUE(serialize_route_journal(j).ends_with(
      "\"created\": \"2026-01-02 03:04:05Z\",\n  \"nat_table\": \"trelvo\",\n  \"nat_address\": \"10.66.0.2\",\n"
      "  \"route_table\": 21586,\n  \"rule_priority\": 21586\n}"));
  ASSERT_TRUE(save_route_journal(j));
  EXPECT_EQ(load_route_journal(), j);
  remove_route_journal();
  EXPECT_FALSE(load_route_journal());
  remove_route_journal();  // a missing file is fine
}

struct ReadCase {
  const char* json;
  bool ok;
  // Text that the refusal must contain, here the name of the field at fault. It is not looked at
  // for accepted input.
  const char* error_part;
};

TEST(RouteJournal, ReadingRules) {
  // Unknown keys are ignored, and a plain array is read by position with the later fields optional
  // at its end. A missing required key, a repeated key, a negative pid or a wrong type refuses the
  // whole journal. An optional key of the wrong type refuses it as well and is not treated as
  // absent.
  const ReadCase cases[] = {
      {R"({"pid":1,"adapter_name":"TrelvoHQ","adapter_luid":5,"routes":[],"created":"x","extra":[1]})", true, ""},
      {R"([1,"TrelvoHQ",5,["1.2.3.0/24"],"x"])", true, ""},
      {R"({"pid":1,"adapter_name":"TrelvoHQ","routes":[],"created":"x"})", false, "adapter_luid"},
      {R"({"pid":1,"pid":1,"adapter_name":"TrelvoHQ","adapter_luid":5,"routes":[],"created":"x"})", false, "pid"},
      {R"({"pid":-1,"adapter_name":"TrelvoHQ","adapter_luid":5,"routes":[],"created":"x"})", false, "pid"},
      {R"({"pid":1,"adapter_name":"TrelvoHQ","adapter_luid":5,"routes":[7],"created":"x"})", false, "routes"},
      {R"({"pid":1,"adapter_name":null,"adapter_luid":5,"routes":[],"created":"x"})", false, "adapter_name"},
      {R"([1,"TrelvoHQ",5,[],"x","trelvo","10.66.0.2"])", true, ""},
      {R"([1,"TrelvoHQ",5,[],"x","trelvo","10.66.0.2",21586,21586])", true, ""},
      {R"({"pid":1,"adapter_name":"TrelvoHQ","adapter_luid":5,"routes":[],"created":"x","route_table":"x"})", false,
       "route_table"},
      {R"({"pid":1,"adapter_name":"TrelvoHQ","adapter_luid":5,"routes":[],"created":"x","nat_table":7})", false,
       "nat_table"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_route_journal(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

TEST(RouteJournal, DamagedFileIsNoJournalAndStays) {
  test_home();
  testing::LogCapture::get().take();
  // The adapter_luid key is missing, which makes this valid JSON but not a valid journal.
  testing::write_text_file(route_journal_path(), R"({"pid":1,"adapter_name":"TrelvoHQ","routes":[],"created":"x"})");
  EXPECT_FALSE(load_route_journal());
  EXPECT_TRUE(std::filesystem::exists(route_journal_path()));
  EXPECT_EQ(testing::LogCapture::get().grep("could not parse").size(), 1u);
  // Loading leaves the damaged file in place, so the test has to remove it.
  remove_route_journal();
}

TEST(RouteJournal, MadeForThisProcessAndAdapter) {
  auto j = make_route_journal(9, testing::routes_of({"5.6.7.0/24", "1.2.3.4"}));
  EXPECT_EQ(j.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(j.adapter_name, "TrelvoHQ");
  EXPECT_EQ(j.adapter_luid, 9u);
  EXPECT_EQ(j.routes, (std::vector<std::string>{"5.6.7.0/24", "1.2.3.4/32"}));
  // A time such as "2026-01-02 03:04:05Z" has 20 characters: 10 for the date, a space, 8 for the
  // time and the Z.
  EXPECT_EQ(j.created.size(), 20u);
  // Without an address no translation is recorded, while the table and the rule priority are
  // filled in regardless.
  EXPECT_FALSE(j.nat_table);
  EXPECT_EQ(j.route_table, own_route_table);
  EXPECT_EQ(j.rule_priority, own_rule_priority);
  j = make_route_journal(9, {}, Ipv4::of(10, 66, 0, 3));
  EXPECT_EQ(j.nat_table, "trelvo");
  EXPECT_EQ(j.nat_address, "10.66.0.3");
}

}  // namespace
}  // namespace trelvo
