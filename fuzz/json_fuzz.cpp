// The strict reader: never crashes, never recurses without bound, and what it
// accepts the writers write back in a form it accepts again, unchanged.
#include "core/json.h"
#include "fuzz_input.h"

using namespace trelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = json_parse(text);
  auto lenient = json_parse(text, [](const std::vector<JsonFrame>&) { return true; });
  if (strict) fuzz::require(lenient && *lenient == *strict);
  if (!strict) {
    fuzz::require(strict.error().message.size() < 300);  // reason and place, no text
    return 0;
  }
  for (const std::string& written : {json_pretty(*strict), json_compact(*strict)}) {
    auto again = json_parse(written);
    fuzz::require(again && *again == *strict);
  }
  // The record and variant helpers on whatever came out.
  std::vector<std::int16_t> ints;
  (void)json_read(*strict, ints);
  std::optional<std::string> s;
  (void)json_read(*strict, s);
  if (auto v = json_variant(*strict)) (void)json_variant_index(*v, {{"Idle"}, {"Data", true}});
  if (auto rec = JsonRecord::open(*strict, {"a", "b"})) {
    std::uint64_t a = 0;
    double b = 0;
    (void)rec->optional("a", a);
    (void)rec->required("b", b);
  }
  return 0;
}
