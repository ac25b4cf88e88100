/*
 * Parses JSON text under stricter rules than the library's own and converts the values into C++
 * types. json_parse follows the library's parse events with a stack of open containers, and turns
 * a broken rule or a syntax error into a failed Result. The json_read overloads, JsonRecord and
 * json_variant then take the value apart. JsonRecord and JsonVariant point into the Json they were
 * given, so it must outlive them.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace trelvo {

namespace {

// Thrown from the parse callback to end the parse with our own words.
struct ParseStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loops because several marks may stand in a row. Reported lines and columns count from the text
// after them.
std::string_view skip_boms(std::string_view t) {
  while (t.size() >= 3 && static_cast<unsigned char>(t[0]) == 0xEF &&
         static_cast<unsigned char>(t[1]) == 0xBB && static_cast<unsigned char>(t[2]) == 0xBF)
    t.remove_prefix(3);
  return t;
}

// Line and column (both from 1) of the byte the parser stopped at.
std::string position_text(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return fmt::format("line {}, column {}", line, end - line_start + 1);
}

// The library's message is "[json.exception.parse_error.N] parse error at ...: <reason>",
// where the reason may end in "; last read: '<the document's own text>'" (for a string
// token: the string, which may be a key). Only the fixed words before it are kept.
std::string syntax_reason(const Json::parse_error& e) {
  std::string_view w = e.what();
  const std::size_t colon = w.find(": ");
  std::string_view reason = colon == std::string_view::npos ? std::string_view() : w.substr(colon + 2);
  if (const std::size_t cut = reason.find("; last read"); cut != std::string_view::npos) reason = reason.substr(0, cut);
  if (reason.empty()) reason = "syntax error";
  return std::string(reason);
}

std::string exception_text(std::string_view text, const Json::exception& e) {
  if (const auto* pe = dynamic_cast<const Json::parse_error*>(&e))
    return fmt::format("{} at {}", syntax_reason(*pe), position_text(text, pe->byte));
  if (e.id == 406) return "a number is out of range";  // the library's text quotes the number
  return fmt::format("not a valid JSON document (error {})", e.id);
}

}  // namespace

// Plain means 1 to 40 ASCII letters, digits, `_`, `-` or spaces, but not digits alone:
// `max_loss_pct` is shown, `1234` is not.
std::string json_quoted_name(std::string_view name) {
  const bool plain = !name.empty() && name.size() <= 40 &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-' || c == ' ';
                     }) &&
                     !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return plain ? "`" + std::string(name) + "`" : std::string("(a name not shown)");
}

Result<Json> json_parse(std::string_view text) { return json_parse(text, nullptr); }

Result<Json> json_parse(std::string_view text, const JsonRepeatRule& repeat_allowed) {
  text = skip_boms(text);
  std::vector<JsonFrame> frames;
  std::vector<std::set<std::string>> keys;  // one per frame, empty for arrays
  // The newest key at any depth. open() uses it only when the parent is an object, where the key
  // comes right before its value.
  std::string last_key;
  auto open = [&](int depth, bool object) {
    // The library gives the outermost container depth 0, so 64 levels pass and the 65th stops the
    // parse.
    if (depth >= kJsonMaxDepth)
      throw ParseStop(fmt::format("containers are nested deeper than {} levels", kJsonMaxDepth));
    JsonFrame f;
    f.object = object;
    if (!frames.empty() && frames.back().object) f.key_in_parent = last_key;
    frames.push_back(std::move(f));
    keys.emplace_back();
  };
  auto close = [&] {
    if (!frames.empty()) frames.pop_back();
    if (!keys.empty()) keys.pop_back();
  };
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: open(depth, true); break;
      case Json::parse_event_t::array_start: open(depth, false); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: close(); break;
      case Json::parse_event_t::key:
        last_key = parsed.get<std::string>();
        // Each object has its own set, so `{"a":{"a":1}}` passes while `{"a":1,"a":2}` stops
        // unless the rule accepts it. The rule is tested first because calling an empty
        // std::function throws.
        if (!keys.empty() && !keys.back().insert(last_key).second && !(repeat_allowed && repeat_allowed(frames)))
          throw ParseStop("duplicate field " + json_quoted_name(last_key));
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const ParseStop& e) {
    // ParseStop is not a Json::exception, so our wording arrives here whole instead of being
    // reduced to an error id.
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(exception_text(text, e));
  }
}

// The replace handler writes invalid UTF-8 as U+FFFD, where the library's default handler would
// make dump throw.
std::string json_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string json_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

static Failure wrong_type(const Json& v, const char* expected) {
  return fail("invalid type: " + json_type_name(v) + ", expected " + expected);
}

// Like the overloads below, this writes `out` only after the type is accepted, so a failure leaves
// the caller's value alone.
Status json_read(const Json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status json_read(const Json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status json_read(const Json& v, double& out) {
  if (!v.is_number()) return wrong_type(v, "a number");
  out = v.get<double>();
  return {};
}

Status json_read(const Json& v, float& out) {
  double d = 0;
  auto r = json_read(v, d);
  if (!r) return r;
  out = static_cast<float>(d);
  return {};
}

// Gives the integer in signed and unsigned form; the json_read template keeps the one matching its
// type. For an 8-bit unsigned target (lo 0, hi 255), 300 fails in the first branch and -1 in the
// second, while `1.0` is a wrong type. `lo` must not be above zero, since the unsigned branch does
// not test it.
Status json_read_int(const Json& v, std::int64_t lo, std::uint64_t hi, std::int64_t& s, std::uint64_t& u) {
  // Has to come first: is_number_integer is true for unsigned values too, and the parser stores
  // integers without a minus sign as unsigned.
  if (v.is_number_unsigned()) {
    u = v.get<std::uint64_t>();
    if (u > hi) return fail("invalid value: integer `" + std::to_string(u) + "` out of range");
    s = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    s = v.get<std::int64_t>();
    // A negative value is compared with `lo` alone, because cast to unsigned it would become huge
    // and exceed `hi`.
    if (s < lo || (s >= 0 && static_cast<std::uint64_t>(s) > hi))
      return fail("invalid value: integer `" + std::to_string(s) + "` out of range");
    u = static_cast<std::uint64_t>(s);
    return {};
  }
  return wrong_type(v, "an integer");
}

Result<JsonRecord> JsonRecord::open(const Json& v, std::vector<std::string_view> keys,
                                    std::string_view expected) {
  if (!v.is_object() && !v.is_array())
    return fail("invalid type: " + json_type_name(v) + ", expected " + std::string(expected));
  if (v.is_array() && v.size() > keys.size())
    return fail("invalid length " + std::to_string(v.size()) + ", expected at most " +
                std::to_string(keys.size()) + " elements");
  JsonRecord r;
  r.value_ = &v;
  r.keys_ = std::move(keys);
  return r;
}

// A null pointer means the key is missing; a key holding null gives a pointer to that null. In
// array form the key's position in keys_ picks the element: with keys a, b, c and only two values,
// c is missing.
const Json* JsonRecord::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(std::string(key));
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < keys_.size() && i < value_->size(); ++i)
    if (keys_[i] == key) return &(*value_)[i];
  return nullptr;
}

// Each enclosing record puts its own key in front, so a nested failure reads from the outside in:
// "field `relays`: field `label`: invalid type: null".
Status JsonRecord::named(std::string_view key, Status s) {
  if (s) return s;
  return fail("field `" + std::string(key) + "`: " + s.error().message);
}

// `"A"` and `{"A":null}` both give the name A without data; `{"A":5}` gives A with a pointer to
// the 5 inside `v`. An object with no key or several fails.
Result<JsonVariant> json_variant(const Json& v) {
  if (v.is_string()) return JsonVariant{v.get<std::string>(), nullptr};
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    return JsonVariant{it.key(), it.value().is_null() ? nullptr : &it.value()};
  }
  return fail("invalid type: " + json_type_name(v) + ", expected a variant name or a one-key map");
}

Result<std::size_t> json_variant_index(const JsonVariant& v, const std::vector<JsonVariantSpec>& variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name != v.name) continue;
    if (variants[i].has_data && !v.data) return fail("invalid type: unit variant " + json_quoted_name(v.name) + ", expected data");
    if (!variants[i].has_data && v.data)
      return fail("invalid type: " + json_type_name(*v.data) + ", expected null for variant " + json_quoted_name(v.name));
    return i;
  }
  std::string names;
  for (const auto& s : variants) names += (names.empty() ? "`" : ", `") + std::string(s.name) + "`";
  return fail("unknown variant " + json_quoted_name(v.name) + ", expected one of " + names);
}

}  // namespace trelvo
