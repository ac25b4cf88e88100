#include "core/json.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

struct Point {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  static Result<Point> from_json(const Json& v) {
    auto rec = JsonRecord::open(v, {"name", "port", "note"});
    if (!rec) return fail(rec.error());
    Point p;
    TRELVO_TRY(rec->required("name", p.name));
    TRELVO_TRY(rec->optional("port", p.port));
    TRELVO_TRY(rec->optional("note", p.note));
    return p;
  }
};

TEST(StrictJson, Cases) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"a","port":5})", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"a\"}", true},
      {R"({"name":"a","name":"b"})", false},
      {R"({"name":"a","port":"5"})", false},
      {R"({"name":null})", false},
      {R"({"port":5})", false},
      {R"({"name":"a","port":5.5})", false},
      {R"({"name":"a","port":70000})", false},
      {R"({"name":"a","port":-1})", false},
      {R"({"name":"a","zzz":[1,2]})", true},
      {R"({"name":"a","note":null})", true},
      {R"(["a", 7])", true},
      {R"(["a", 7, null, 9])", false},
      {"{\"name\":\"a\"}  \n", true},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a"}{})", false},
  };
  for (const auto& c : cases) {
    auto doc = json_parse(c.text);
    bool ok = doc.ok() && Point::from_json(*doc).ok();
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(StrictJson, RecordFromArrayReadsInKeyOrder) {
  auto p = Point::from_json(*json_parse(R"(["x", 443])"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "x");
  EXPECT_EQ(p->port, 443);
}

TEST(StrictJson, DuplicateKeyInNestedObjectFails) {
  EXPECT_FALSE(json_parse(R"({"a":{"b":1,"b":2}})").ok());
  EXPECT_TRUE(json_parse(R"({"a":{"b":1},"c":{"b":2}})").ok());
}

TEST(StrictJson, WritersKeepDeclarationOrder) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  EXPECT_EQ(json_compact(j), R"({"zeta":1,"alpha":2})");
  EXPECT_EQ(json_pretty(Json::object({{"a", Json::array()}})), "{\n  \"a\": []\n}");
}

}  // namespace
}  // namespace trelvo
