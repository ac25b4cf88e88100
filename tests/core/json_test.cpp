/*
 * Pins down how strictly JSON text becomes typed values and how values are written back. Text goes
 * through json_parse, which refuses bad syntax, repeated keys and deep nesting; JsonRecord,
 * json_read, json_get or the variant helpers then judge types and ranges. Point is a sample record
 * that drives the record rules. Both stages report through Result, so once a parse has succeeded,
 * a later refusal must come from the reader. Error texts are checked too, for what they say and
 * for what they leave out.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace trelvo {
namespace {

// One field for each reading rule: `name` must be present, `port` keeps 0 when absent, `note` also
// takes null, and `deltas` has the range of its elements checked.
struct Point {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::vector<std::int8_t> deltas;
  static Result<Point> from_json(const Json& v) {
    // The key list also gives the positions used when the record comes as an array, so ["a", 7] is
    // name, then port. Reordering it changes what the array form means.
    auto rec = JsonRecord::open(v, {"name", "port", "note", "deltas"}, "struct Point");
    if (!rec) return fail(rec.error());
    Point p;
    TRELVO_TRY(rec->required("name", p.name));
    TRELVO_TRY(rec->optional("port", p.port));
    TRELVO_TRY(rec->optional("note", p.note));
    TRELVO_TRY(rec->optional("deltas", p.deltas));
    return p;
  }
};

// Parse and record errors come out of one Result, so the table below need not say which stage
// refuses a text.
Result<Point> read_point(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return fail(doc.error());
  return Point::from_json(*doc);
}

TEST(StrictJson, RecordCases) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"a","port":5})", true},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF {\"name\":\"a\"}", true},
      {"\xEF\xBB{\"name\":\"a\"}", false},              // half a byte-order mark
      {"{\"name\":\"a\"}\xEF\xBB\xBF", false},          // a mark after the document
      {R"({"name":"a","name":"b"})", false},
      {R"({"name":"a","zzz":1,"zzz":2})", false},       // repeated unknown key
      {R"({"name":"a","zzz":{"k":1},"q":{"k":1}})", true},
      {R"({"name":"a","zzz":{"k":1,"k":1}})", false},  // repeated key nested in an unknown value
      {R"({"name":"a","zzz":[{"k":1},{"k":1}]})", true},
      {R"({"name":"a","zzz":[{"k":1,"k":2}]})", false},
      {R"({"zzz":{"name":1},"name":"a"})", true},       // same key at another depth
      {R"({"name":"a","zzz":{"x":1},"name":"b"})", false},
      {R"({"name":"a","port":"5"})", false},
      {R"({"name":5})", false},
      {R"({"name":null})", false},
      {R"({"name":"a","port":null})", false},  // null for a plain optional field
      {R"({"port":5})", false},
      {R"({"name":"a","port":5.5})", false},
      {R"({"name":"a","port":5.0})", false},
      {R"({"name":"a","port":1e2})", false},
      {R"({"name":"a","port":70000})", false},
      {R"({"name":"a","port":-1})", false},
      {R"({"name":"a","zzz":[1,{"x":null}],"yyy":null})", true},
      {R"({"name":"a","note":null})", true},
      {R"({"name":"a","note":7})", false},
      {R"({"name":"a","deltas":[-128,127]})", true},
      {R"({"name":"a","deltas":[128]})", false},
      {R"({"name":"a","deltas":[1,null]})", false},
      {R"({"name":"a","deltas":{}})", false},
      {R"(["a", 7])", true},
      {R"(["a"])", true},
      {R"([])", false},
      {R"([null])", false},
      {R"(["a", 7, null, [], 9])", false},
      {R"("a")", false},
      {R"(null)", false},
      {"{\"name\":\"a\"}  \n\t\r\n", true},
      {R"({"name":"a"} x)", false},
      {R"({"name":"a"}{})", false},
      {R"({"name":"a")", false},
      {"", false},
      {"{\"name\":\"\xff\"}", false},  // not UTF-8
      {R"({"name":"a",})", false},
      {R"({"name":"a"} // note)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_point(c.text).ok(), c.ok) << c.text;
}

TEST(StrictJson, ErrorsNameTheFieldAndTheRecord) {
  EXPECT_EQ(read_point(R"({"name":"a","port":70000})").error().message,
            "field `port`: invalid value: integer `70000` out of range");
  EXPECT_EQ(read_point(R"({"port":1})").error().message, "missing field `name`");
  EXPECT_EQ(read_point(R"({"name":"a","name":"b"})").error().message, "duplicate field `name`");
  EXPECT_EQ(read_point("true").error().message, "invalid type: boolean, expected struct Point");
  EXPECT_NE(read_point(R"({"name":"a")").error().message.find("line 1, column"), std::string::npos);
}

// A document's own text never reaches an error: the errors end up in the log.
TEST(StrictJson, ParseErrorsNameReasonAndPlaceButNeverTheText) {
  const std::string key = "aGVsbG8tcHJpdmF0ZS1rZXktbm90LXJlYWwtMDAwMDA=";
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2Vu.sig";
  // The doubled backslash leaves a backslash and an n in the text, a valid JSON escape, so this
  // string is faulty only where it is cut off.
  const std::string conf = "[Interface]\\nPrivateKey = " + key;
  // Columns count from 1 and point at the offending character. In the first row the text up to the
  // opening quote takes 10 columns and [Interface] 11, so the line break sits in column 22. In the
  // second row the text ends in column 81 and the error names 82, one past the end.
  struct Case {
    std::string text;
    const char* place;  // expected "line L, column C", or nullptr when the reason has none
  } cases[] = {
      {"{\"conf\": \"[Interface]\nPrivateKey = " + key + "\"}", "line 1, column 22"},  // a raw line break
      {"{\n  \"conf\": \"" + conf, "line 2, column 82"},                                  // cut off inside
      {"{\"access_token\": \"" + token + "\", \"x\": " + token + "}", "line 1, column 68"},
      {"{\"refresh_token\": \"" + token + "\\q\"}", "line 1, column 62"},                 // a bad escape
      {"{\"" + key + "\": 1, \"" + key + "\": 2}", nullptr},                              // a repeated key
      {"{\"n\": 1" + std::string(400, '9') + "}", nullptr},                               // a number too large
      {"[\"" + token + "\"] " + token, "line 1, column 47"},
  };
  for (const auto& c : cases) {
    auto r = json_parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& m = r.error().message;
    // Twelve characters are enough to catch a message that quotes the key or token in shortened
    // form.
    EXPECT_EQ(m.find(key.substr(0, 12)), std::string::npos) << m;
    EXPECT_EQ(m.find(token.substr(0, 12)), std::string::npos) << m;
    EXPECT_EQ(m.find("PrivateKey"), std::string::npos) << m;
    // nlohmann's own parse errors quote the input after these words.
    EXPECT_EQ(m.find("last read"), std::string::npos) << m;
    // The number row has 401 digits, so a message that quoted it whole would break this bound.
    EXPECT_LT(m.size(), 200u) << m;
    if (c.place) {
      EXPECT_NE(m.find(c.place), std::string::npos) << m;
    }
  }
  // A short key is still named, unlike the 44-character one in the table.
  EXPECT_EQ(json_parse(R"({"a":1,"a":2})").error().message, "duplicate field `a`");
  // An unknown variant name comes from the document as well, so a token standing in its place must
  // not be quoted.
  auto bad_variant = json_variant_index(JsonVariant{token, nullptr}, {{"Idle"}});
  EXPECT_EQ(bad_variant.error().message.find(token.substr(0, 12)), std::string::npos);
}

// Each level costs whatever walks the value a stack frame: a deep enough document
// would crash every loader at every start.
TEST(StrictJson, NestingBeyondTheLimitFails) {
  // The outer object is one level, so depth - 1 arrays go inside it: 63 at the limit of 64. The
  // `b` after them makes the parser come back to the outer level.
  auto nested = [](int depth, char open, char close) {
    return R"({"a":)" + std::string(static_cast<std::size_t>(depth - 1), open) +
           std::string(static_cast<std::size_t>(depth - 1), close) + R"(,"b":1})";
  };
  EXPECT_TRUE(json_parse(nested(kJsonMaxDepth, '[', ']')).ok());
  for (int depth : {kJsonMaxDepth + 1, 50000}) {
    auto r = json_parse(nested(depth, '[', ']'));
    ASSERT_FALSE(r.ok()) << depth;
    EXPECT_EQ(r.error().message, "containers are nested deeper than 64 levels");
  }
  // Objects count towards the limit just as arrays do: 70 of them are six too many.
  std::string objects;
  for (int i = 0; i < 70; ++i) objects += R"({"k":)";
  objects += "1" + std::string(70, '}');
  EXPECT_FALSE(json_parse(objects).ok());
  // A callback that answers true to everything does not lift the limit.
  EXPECT_FALSE(json_parse(nested(kJsonMaxDepth + 1, '[', ']'), [](const auto&) { return true; }).ok());
}

TEST(StrictJson, RecordFromArrayReadsInKeyOrder) {
  auto p = read_point(R"(["x", 443, null, [-1]])");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "x");
  EXPECT_EQ(p->port, 443);
  EXPECT_FALSE(p->note);
  EXPECT_EQ(p->deltas, std::vector<std::int8_t>{-1});
}

// Keeps the outcome and drops the value; the caller names T because the accepted range depends on
// it.
template <class T>
bool reads(const Json& v) {
  T out{};
  return json_read(v, out).ok();
}

// The rows sit on both sides of the type limits: 127 fits i8 and 128 does not, 255 fits u8 and 256
// does not. Values below zero fail for the unsigned types, while -0 reads as 0. A fraction, an
// exponent or quotes fail for all widths, whatever the value.
TEST(StrictJson, IntegersAreWholeAndInRangeForEachWidth) {
  struct Case {
    const char* text;
    bool u8, i8, u16, i16, u32, i32, u64, i64;
  } cases[] = {
      {"0", 1, 1, 1, 1, 1, 1, 1, 1},
      {"-0", 1, 1, 1, 1, 1, 1, 1, 1},
      {"127", 1, 1, 1, 1, 1, 1, 1, 1},
      {"128", 1, 0, 1, 1, 1, 1, 1, 1},
      {"255", 1, 0, 1, 1, 1, 1, 1, 1},
      {"256", 0, 0, 1, 1, 1, 1, 1, 1},
      {"-1", 0, 1, 0, 1, 0, 1, 0, 1},
      {"-128", 0, 1, 0, 1, 0, 1, 0, 1},
      {"-129", 0, 0, 0, 1, 0, 1, 0, 1},
      {"32768", 0, 0, 1, 0, 1, 1, 1, 1},
      {"65535", 0, 0, 1, 0, 1, 1, 1, 1},
      {"65536", 0, 0, 0, 0, 1, 1, 1, 1},
      {"-32768", 0, 0, 0, 1, 0, 1, 0, 1},
      {"-32769", 0, 0, 0, 0, 0, 1, 0, 1},
      {"2147483648", 0, 0, 0, 0, 1, 0, 1, 1},
      {"4294967295", 0, 0, 0, 0, 1, 0, 1, 1},
      {"4294967296", 0, 0, 0, 0, 0, 0, 1, 1},
      {"-2147483648", 0, 0, 0, 0, 0, 1, 0, 1},
      {"-2147483649", 0, 0, 0, 0, 0, 0, 0, 1},
      {"9223372036854775807", 0, 0, 0, 0, 0, 0, 1, 1},
      {"9223372036854775808", 0, 0, 0, 0, 0, 0, 1, 0},
      {"18446744073709551615", 0, 0, 0, 0, 0, 0, 1, 0},
      {"-9223372036854775808", 0, 0, 0, 0, 0, 0, 0, 1},
      {"18446744073709551616", 0, 0, 0, 0, 0, 0, 0, 0},
      {"-9223372036854775809", 0, 0, 0, 0, 0, 0, 0, 0},
      {"1.0", 0, 0, 0, 0, 0, 0, 0, 0},
      {"1.5", 0, 0, 0, 0, 0, 0, 0, 0},
      {"1e0", 0, 0, 0, 0, 0, 0, 0, 0},
      {"\"1\"", 0, 0, 0, 0, 0, 0, 0, 0},
      {"true", 0, 0, 0, 0, 0, 0, 0, 0},
      {"null", 0, 0, 0, 0, 0, 0, 0, 0},
      {"[1]", 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = json_parse(c.text);
    // Parsing has to succeed even for 18446744073709551616, one past the largest u64; refusing it
    // is left to the reader.
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(reads<std::uint8_t>(*v), c.u8) << c.text << " u8";
    EXPECT_EQ(reads<std::int8_t>(*v), c.i8) << c.text << " i8";
    EXPECT_EQ(reads<std::uint16_t>(*v), c.u16) << c.text << " u16";
    EXPECT_EQ(reads<std::int16_t>(*v), c.i16) << c.text << " i16";
    EXPECT_EQ(reads<std::uint32_t>(*v), c.u32) << c.text << " u32";
    EXPECT_EQ(reads<std::int32_t>(*v), c.i32) << c.text << " i32";
    EXPECT_EQ(reads<std::uint64_t>(*v), c.u64) << c.text << " u64";
    EXPECT_EQ(reads<std::int64_t>(*v), c.i64) << c.text << " i64";
  }
  // Compares exact values at the ends of the range: a double cannot hold UINT64_MAX, so a detour
  // through one would show.
  EXPECT_EQ(json_get<std::int64_t>(*json_parse("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(json_get<std::uint64_t>(*json_parse("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(json_get<std::int8_t>(*json_parse("-128")).value(), -128);
}

TEST(StrictJson, OtherScalarsAreStrict) {
  struct Case {
    const char* text;
    bool boolean, string, number;
  } cases[] = {
      {"true", 1, 0, 0}, {"\"x\"", 0, 1, 0}, {"5", 0, 0, 1},    {"-5.25", 0, 0, 1},
      {"null", 0, 0, 0}, {"0", 0, 0, 1},     {"\"5\"", 0, 1, 0}, {"[]", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = json_parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(reads<bool>(*v), c.boolean) << c.text;
    EXPECT_EQ(reads<std::string>(*v), c.string) << c.text;
    // A double also takes integer literals such as 5, but not a number in quotes.
    EXPECT_EQ(reads<double>(*v), c.number) << c.text;
  }
  // Too large for a double, and refused by the parser itself, unlike the oversized integers in the
  // table of widths.
  EXPECT_FALSE(json_parse("1e400").ok());
  EXPECT_EQ(json_get<double>(*json_parse("20")).value(), 20.0);
}

TEST(StrictJson, Variants) {
  const std::vector<JsonVariantSpec> status = {{"Off"}, {"Connecting", true}, {"Active"}};
  struct Case {
    const char* text;
    int index;  // -1: refused
  } cases[] = {
      {R"("Off")", 0},
      {R"({"Off":null})", 0},
      {R"({"Connecting":"Preparing"})", 1},
      {R"({"Connecting":{"x":1}})", 1},
      {R"("Connecting")", -1},           // a data variant needs its data
      {R"({"Connecting":null})", -1},
      {R"({"Off":5})", -1},              // a plain variant takes only null
      {R"("off")", -1},                  // names are exact
      {R"("Gone")", -1},
      {R"({"Off":null,"Active":null})", -1},
      {R"({})", -1},
      {R"(3)", -1},
      {R"(null)", -1},
      {R"(["Off"])", -1},
  };
  for (const auto& c : cases) {
    auto v = json_parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    // json_variant splits the value into a name and its data, then json_variant_index finds the
    // name among the specs. A failure in either step counts as -1, so the table does not tell them
    // apart.
    auto var = json_variant(*v);
    Result<std::size_t> idx = var ? json_variant_index(*var, status) : Result<std::size_t>(fail(var.error()));
    EXPECT_EQ(idx.ok() ? static_cast<int>(*idx) : -1, c.index) << c.text;
  }
  const Json doc = *json_parse(R"({"Connecting":"Preparing"})");
  auto data = json_variant(doc);
  ASSERT_TRUE(data.ok() && data->data);
  EXPECT_EQ(*data->data, "Preparing");
  auto unknown = json_variant_index(*json_variant(*json_parse(R"("Gone")")), status);
  EXPECT_EQ(unknown.error().message, "unknown variant `Gone`, expected one of `Off`, `Connecting`, `Active`");
}

TEST(StrictJson, WritersKeepDeclarationOrderAndFloatsReadBack) {
  Json j;
  // `zeta` goes in first and must come out first, as keys keep their insertion order. json_float
  // keeps the .0 of 20.0, and NaN, which JSON cannot express, becomes null.
  j["zeta"] = 1;
  j["alpha"] = json_float(20.0);
  j["nan"] = json_float(std::nan(""));
  EXPECT_EQ(json_compact(j), R"({"zeta":1,"alpha":20.0,"nan":null})");
  EXPECT_EQ(json_pretty(Json::object({{"a", Json::array()}, {"b", Json::object()}})),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
  // Each value must read back as the same double, so a writer that cuts digits fails on 1.0 / 3.0.
  for (double d : {0.1, 1.0 / 3.0, 1e-300, 123456789.123456789, -0.0})
    EXPECT_EQ(json_get<double>(*json_parse(json_compact(json_float(d)))).value(), d);
}

}  // namespace
}  // namespace trelvo
