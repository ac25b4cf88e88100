#pragma once
// The one strict JSON reader of every document and pipe message, and the writers' value type.
//
// Reading rules: keys in any order, unknown keys skipped, a key repeated in one
// object fails the whole text, a missing required key, a wrong type or null where a
// value is required fails, integers must be whole numbers in range, a record may
// also be read from an array of its values in key order, leading byte-order marks
// are skipped. Writers build an ordered Json, so keys come out in declaration order.
#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace trelvo {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this fail the text (a deep enough one would
// exhaust the stack of whatever walks it).
inline constexpr int kJsonMaxDepth = 64;

// Parses one document; whitespace may follow it, nothing else. An error names the
// reason and, for a syntax error, the line and column; never the document's text.
Result<Json> json_parse(std::string_view text);

// One open container while parsing: an object or an array, and the key it sits
// under when its parent is an object (empty otherwise).
struct JsonFrame {
  bool object = false;
  std::string key_in_parent;
};

// Decides, for a key repeated in the innermost object of `open` (outermost first),
// whether the last value wins instead of the text failing.
using JsonRepeatRule = std::function<bool(const std::vector<JsonFrame>& open)>;

// The same reader with exceptions to the repeated-key rule.
Result<Json> json_parse(std::string_view text, const JsonRepeatRule& repeat_allowed);

// A name taken from a document, fit for an error text: shown only when it looks
// like a field or variant name, so a pasted key or token never reaches a log.
std::string json_quoted_name(std::string_view name);

// Pretty form of documents (two-space indent) and the compact form of pipe lines.
std::string json_pretty(const Json& v);
std::string json_compact(const Json& v);

// A float that reads back as the same value; null when not finite.
inline Json json_float(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

std::string json_type_name(const Json& v);

// ---- Converting one value ----------------------------------------------------

Status json_read(const Json& v, bool& out);
Status json_read(const Json& v, std::string& out);
Status json_read(const Json& v, double& out);
Status json_read(const Json& v, float& out);
Status json_read_int(const Json& v, std::int64_t lo, std::uint64_t hi, std::int64_t& s, std::uint64_t& u);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Status json_read(const Json& v, T& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  auto r = json_read_int(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                         static_cast<std::uint64_t>(std::numeric_limits<T>::max()), s, u);
  if (!r) return r;
  out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

// Types of our own read themselves: `static Result<T> from_json(const Json&)`.
template <class T>
concept JsonRecordType = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
};

template <JsonRecordType T>
Status json_read(const Json& v, T& out) {
  auto r = T::from_json(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

template <class T>
Status json_read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  auto r = json_read(v, tmp);
  if (!r) return r;
  out = std::move(tmp);
  return {};
}

template <class T>
Status json_read(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return fail("invalid type: " + json_type_name(v) + ", expected a sequence");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T tmp{};
    auto r = json_read(e, tmp);
    if (!r) return r;
    items.push_back(std::move(tmp));
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<T> json_get(const Json& v) {
  T out{};
  auto r = json_read(v, out);
  if (!r) return fail(r.error());
  return out;
}

// ---- Reading one record -------------------------------------------------------

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// A record given as an object, or as an array of its values in the order of `keys`.
class JsonRecord {
 public:
  // `expected` names the record in a type error, e.g. "struct StabilityLimits".
  static Result<JsonRecord> open(const Json& v, std::vector<std::string_view> keys,
                                 std::string_view expected = "a map");

  // Missing, null or of the wrong type: a failure naming the key.
  template <class T>
  Status required(std::string_view key, T& out) const {
    const Json* f = find(key);
    if (!f) return fail("missing field `" + std::string(key) + "`");
    if (f->is_null() && !detail::is_optional<T>) return fail("field `" + std::string(key) + "`: invalid type: null");
    return named(key, json_read(*f, out));
  }

  // Missing: `out` keeps its default. Present: read strictly (null only into an optional).
  template <class T>
  Status optional(std::string_view key, T& out) const {
    const Json* f = find(key);
    if (!f) return {};
    if (f->is_null() && !detail::is_optional<T>) return fail("field `" + std::string(key) + "`: invalid type: null");
    return named(key, json_read(*f, out));
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;

 private:
  static Status named(std::string_view key, Status s);

  const Json* value_ = nullptr;
  std::vector<std::string_view> keys_;
};

// Enums: a variant without data is its name as a string (or a one-key object whose
// value is null); a variant with data is a one-key object. Gives the variant name
// and, for data variants, the data.
struct JsonVariant {
  std::string name;
  const Json* data = nullptr;  // null for a variant without data
};
Result<JsonVariant> json_variant(const Json& v);

// One accepted variant of an enum: its exact name and whether it carries data.
struct JsonVariantSpec {
  std::string_view name;
  bool has_data = false;
};

// The position of `v` in `variants`. A name outside the list fails listing the
// accepted names; a data variant without data, or a plain variant with data, fails.
Result<std::size_t> json_variant_index(const JsonVariant& v, const std::vector<JsonVariantSpec>& variants);

}  // namespace trelvo
