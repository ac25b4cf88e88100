// One document parser per build (FUZZ_DOC_*): whatever text it accepts, its writer
// writes back in a form the parser accepts again, to the same document.
#include "access/document.h"
#include "access/network.h"
#include "account/auth.h"
#include "account/device.h"
#include "account/messages.h"
#include "catalog/catalog.h"
#include "core/settings.h"
#include "fuzz_input.h"
#include "routes/route_journal.h"

using namespace trelvo;

namespace {

// Parses the text, writes the result with json_pretty and parses that output with the same parser.
// Text refused the first time ends the run quietly, since refusal is a valid answer; a refusal the
// second time aborts, because the writer produced something its own reader rejects.
template <class T, class Parse>
void round_trip(std::string_view text, Parse parse) {
  Result<T> doc = parse(text);
  if (!doc) return;
  const std::string written = json_pretty(doc->to_json());
  Result<T> again = parse(written);
  fuzz::require(again.ok());
  // A type without operator== gets only the acceptance check above.
  if constexpr (std::equality_comparable<T>) fuzz::require(*again == *doc);
}

// Gives types that have just a from_json the text-to-Result shape that round_trip calls.
template <class T>
Result<T> strict(std::string_view text) {
  auto v = json_parse(text);
  if (!v) return fail(v.error());
  return T::from_json(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
#if defined(FUZZ_DOC_SETTINGS)
  // The kind byte must be taken before rest(), which empties the input. A first byte of 7 gives 7
  // % 3 = 1, a RelayProfile; empty input reads as 0, so Settings gets an empty text.
  const std::uint8_t kind = in.byte();
  const std::string_view text = fuzz::text(in.rest());
  if (kind % 3 == 0) round_trip<Settings>(text, deserialize_settings);
  if (kind % 3 == 1) round_trip<RelayProfile>(text, deserialize_relay_profile);
  if (kind % 3 == 2) round_trip<StabilityLimits>(text, strict<StabilityLimits>);
#elif defined(FUZZ_DOC_NETWORK)
  round_trip<Network>(fuzz::text(in.rest()), deserialize_network);
#elif defined(FUZZ_DOC_CATALOG)
  round_trip<Catalog>(fuzz::text(in.rest()), [](std::string_view t) -> Result<Catalog> {
    auto v = json_parse_games_document(t);
    if (!v) return fail(v.error());
    return Catalog::from_json(*v);
  });
#elif defined(FUZZ_DOC_ROUTE_JOURNAL)
  round_trip<RouteJournal>(fuzz::text(in.rest()), deserialize_route_journal);
#elif defined(FUZZ_DOC_ACCOUNT_DOCS)
  const std::uint8_t kind = in.byte();
  const std::string_view text = fuzz::text(in.rest());
  if (kind % 3 == 0) round_trip<Auth>(text, strict<Auth>);
  if (kind % 3 == 1) round_trip<DeviceKey>(text, strict<DeviceKey>);
  if (kind % 3 == 2) round_trip<Links>(text, strict<Links>);
#else
#error "build with one FUZZ_DOC_* definition"
#endif
  return 0;
}
