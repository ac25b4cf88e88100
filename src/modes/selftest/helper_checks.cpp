/*
 * Tests the network helper by running this same executable as a worker process and talking to it
 * over a named pipe. The first worker is given a different token from the client's and has to turn
 * it away; the second shares a random token, carries a real session and must clean up once the
 * client is gone. The route and adapter checks come last, after the second worker has exited or
 * been killed, because they look at what it left behind.
 */
#include "modes/selftest/selftest.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

#include "core/text.h"
#include "platform/sys.h"
#include "probe/icmp.h"
#include "routes/route_journal.h"
#include "wg/crypto.h"

namespace trelvo {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kNotIncluded = "network helper not included in this build";

constexpr const char* kEnv = "/usr/bin/env";

// The user's SID in the worker's form (S-1-22-1-<uid>).
std::string selftest_user_sid() { return fmt::format("S-1-22-1-{}", ::getuid()); }

// 32 random bytes become 64 hex digits, the same length as the fixed tokens in check_refusal.
std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  wg_crypto::random_bytes(bytes);
  return hex_lower(bytes);
}

// Compares only the start of the name, so any adapter whose name begins with own_adapter_name
// counts, whichever process created it.
bool own_adapter_left() {
  const auto adapters = list_ipv4_adapters();
  return std::any_of(adapters.begin(), adapters.end(),
                     [](const AdapterInfo& a) { return a.name.rfind(own_adapter_name, 0) == 0; });
}

std::string pipe_name(char which) { return fmt::format("TrelvoE2E-{}-{}", ::getpid(), which); }

// Passes only if the pipe connection is made and the worker then exits by itself with code 6
// within 10 seconds. A failed connection, another exit code or a timeout, where the empty optional
// does not equal 6, fails the check, and the worker is killed.
void check_refusal(CheckLog& log, HelperConnector& connector) {
  constexpr const char* name = "network helper refuses a wrong secret";
  const std::string worker_token(64, 'w'), client_token(64, 'c');
  auto child = spawn_test_worker(pipe_name('a'), worker_token);
  if (!child) {
    record_check(log, name, false, child.error().message);
    return;
  }
  bool pass = false;
  if (auto client = connector.connect(pipe_name('a'), client_token, 10s)) {
    auto code = wait_child_timeout(*child, 10);
    // Released only after the wait, so the worker's exit cannot be a reaction to the client
    // closing its pipes.
    client->reset();
    pass = code == 6;
  }
  if (!pass) child->kill();
  record_check(log, name, pass, "");
}

void check_session(CheckLog& log, HelperClient& client, const std::string& conf) {
  Cmd::Connect connect;
  connect.game = "E2E helper";
  connect.region = "test";
  connect.relays = {RelayProfile{"e2e-helper", "test", conf, "", {}}};
  connect.routes = {*parse_route_cidr("203.0.113.0/25")};
  connect.limits = StabilityLimits{20.0, 250.0, 30.0};
  (void)client.send_engine(std::move(connect));
  const auto sent = Steady::now();
  EngineState s = client.engine_state();
  while (s.status.kind != EngineStatus::Kind::Active && Steady::now() - sent < 30s) {
    std::this_thread::sleep_for(100ms);
    s = client.engine_state();
  }
  const bool active = s.status.kind == EngineStatus::Kind::Active;
  record_check(log, "session through the helper", active, s.message);
  // Without an active session the ping is left out and gets no line of its own; the failure above
  // already decides the result.
  if (!active) return;
  auto icmp = open_icmp();
  if (!icmp) {
    record_check(log, "ping through the helper's tunnel", false, icmp.error().message);
    return;
  }
  const ProbeStats p = ping_series(*icmp, Ipv4::of(203, 0, 113, 9), 5, 100ms, 1s);
  record_check(log, "ping through the helper's tunnel", p.received >= 4, fmt_probe_stats(p));
  close_icmp(*icmp);
}

}  // namespace

Result<Child> spawn_test_worker(const std::string& pipe, const std::string& token) {
  auto exe = own_executable();
  if (!exe) return fail(exe.error());
  SpawnOptions opts;
  // The token travels over standard input, so the command line, which other processes can list,
  // shows the pipe name and the SID but not the secret.
  opts.stdin_text = token + "\n";
  opts.output = ChildOutput::Inherit;
  // The test helper serves this process, not the user who elevated it: without the variables
  // that name that user (pkexec's, sudo's) it would refuse this process as its client.
  return Child::start({kEnv, "-u", "PKEXEC_UID", "-u", "SUDO_UID", exe->string(), "--worker", "--pipe", pipe, "--sid",
                       selftest_user_sid()},
                      opts);
}

std::optional<int> wait_child_timeout(Child& child, std::uint32_t seconds) {
  return child.wait_for(std::chrono::seconds(seconds));
}

void run_helper_checks(CheckLog& log, const std::string& conf, BestRouteSnapshot before) {
  auto connector = default_helper_connector();
  run_helper_checks(log, conf, before, connector.get());
}

// A null connector is recorded as two failed checks and not skipped, so the self-test cannot
// report success without having tested the helper.
void run_helper_checks(CheckLog& log, const std::string& conf, BestRouteSnapshot before, HelperConnector* connector) {
  if (!connector) {
    record_check(log, "network helper refuses a wrong secret", false, kNotIncluded);
    record_check(log, "network helper connects", false, kNotIncluded);
    return;
  }
  check_refusal(log, *connector);

  const std::string token = random_token();
  auto child = spawn_test_worker(pipe_name('b'), token);
  if (!child) {
    record_check(log, "network helper connects", false, child.error().message);
    return;
  }
  auto client = connector->connect(pipe_name('b'), token, 10s);
  if (!client) {
    child->kill();
    record_check(log, "network helper connects", false, client.error().message);
    return;
  }
  record_check(log, "network helper connects (pipe ACL, exe check, token)", true, "");
  check_session(log, **client, conf);

  client->reset();  // both pipes close: to the helper, its window died
  const auto code = wait_child_timeout(*child, 20);
  record_check(log, "helper cleans up and exits when the window dies", code == 0,
               fmt::format("exit code {}", code ? fmt::format("Some({})", *code) : std::string("None")));
  // A worker that did not exit in time is ended before the snapshot below, so it cannot change
  // routes while they are compared.
  if (!code) child->kill();
  const BestRouteSnapshot after = best_route_snapshot();
  record_check(log, "no route left behind by the helper", after == before,
               fmt::format("before {}, after {}", fmt_optional(before), fmt_optional(after)));
  record_check(log, "helper's adapter removed", !own_adapter_left(), "");
}

}  // namespace trelvo
