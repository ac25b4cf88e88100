// WireGuard configuration texts: a text that parses is written back by our own writer
// to a text that parses to the same configuration.
#include "core/wg_conf.h"
#include "fuzz_input.h"

using namespace trelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_wg_key(text, "PublicKey");
  (void)wg_public_from_private(text);
  auto conf = parse_wg_conf(text);
  if (!conf) return 0;
  auto again = parse_wg_conf(wg_conf_text(wg_conf_text_of(*conf)));
  fuzz::require(again.ok() && *again == *conf);
  return 0;
}
