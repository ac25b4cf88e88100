// What the account service, Valve and a sign-in link hand us: any bytes give an
// answer or a refusal, never a crash; error texts for the user are fixed sentences.
#include "access/network.h"
#include "account/jobs.h"
#include "account/link.h"
#include "account/service.h"
#include "account/session.h"
#include "catalog/valve.h"
#include "fuzz_input.h"

using namespace trelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t kind = in.byte();
  const std::uint16_t status = in.u16();
  const std::string body(fuzz::text(in.rest()));
  switch (kind % 5) {
    case 0: {
      const std::string said = describe_api_error(ApiFailure{status % 700, body});
      fuzz::require(!said.empty() && said.size() < 120);
      break;
    }
    case 1:
      if (auto v = json_parse(body)) {
        if (auto s = session_from_token_reply(*v, "typed@e.mail")) fuzz::require(s->expires_at >= unix_now());
        (void)links_from_value(*v);
        (void)network_from_value(*v);
      }
      break;
    case 2:
      if (auto r = valve_routes_from_reply(body))
        for (const auto& [region, texts] : *r) fuzz::require(!texts.empty());
      break;
    default:
      (void)sign_in_link_params(body);
      break;
  }
  return 0;
}
