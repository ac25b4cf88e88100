#include "core/json.h"

#include <set>
#include <stdexcept>

namespace trelvo {

namespace {

struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string_view skip_boms(std::string_view t) {
  while (t.size() >= 3 && static_cast<unsigned char>(t[0]) == 0xEF &&
         static_cast<unsigned char>(t[1]) == 0xBB && static_cast<unsigned char>(t[2]) == 0xBF)
    t.remove_prefix(3);
  return t;
}

}  // namespace

Result<Json> json_parse(std::string_view text) {
  text = skip_boms(text);
  std::vector<std::set<std::string>> open_objects;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second)
          throw DuplicateKey("duplicate field `" + key + "`");
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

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

Status json_read_int(const Json& v, std::int64_t lo, std::uint64_t hi, std::int64_t& s, std::uint64_t& u) {
  if (v.is_number_unsigned()) {
    u = v.get<std::uint64_t>();
    if (u > hi) return fail("invalid value: integer `" + std::to_string(u) + "` out of range");
    s = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    s = v.get<std::int64_t>();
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

const Json* JsonRecord::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(std::string(key));
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < keys_.size() && i < value_->size(); ++i)
    if (keys_[i] == key) return &(*value_)[i];
  return nullptr;
}

Status JsonRecord::named(std::string_view key, Status s) {
  if (s) return s;
  return fail("field `" + std::string(key) + "`: " + s.error().message);
}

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
    if (variants[i].has_data && !v.data) return fail("invalid type: unit variant `" + v.name + "`, expected data");
    if (!variants[i].has_data && v.data)
      return fail("invalid type: " + json_type_name(*v.data) + ", expected null for variant `" + v.name + "`");
    return i;
  }
  std::string names;
  for (const auto& s : variants) names += (names.empty() ? "`" : ", `") + std::string(s.name) + "`";
  return fail("unknown variant `" + v.name + "`, expected one of " + names);
}

}  // namespace trelvo
