/*
 * Starts and ends a tunnel session at the service. start_session sends this PC's public key, turns
 * the address in the reply into a WireGuard profile for each usable relay, and succeeds only once
 * one of those relays has answered a handshake. The private key stays out of the request body and
 * goes into the profiles. The order matters: a relay can be probed only with a profile that
 * carries the address the service gave.
 */
#include "account/tunnel_session.h"

#include <thread>

#include "account/device.h"
#include "account/service.h"
#include "core/log.h"
#include "tunnel/handshake_probe.h"

namespace trelvo {

namespace {

constexpr const char* kNoRelay = "Our server didn't answer. Try again in a minute.";

// A prefix that is missing, negative or text gives 16.
std::uint8_t reply_prefix(const Json& reply) {
  auto it = reply.find("prefix");
  if (it == reply.end() || !it->is_number_unsigned()) return 16;
  return static_cast<std::uint8_t>(it->get<std::uint64_t>() & 0xFF);
}

}  // namespace

HandshakeProbe default_handshake_probe() {
  return [](const WgConf& conf, const SocketAddrV4& endpoint, std::chrono::milliseconds wait) {
    const auto& o = endpoint.ip;
    return probe_handshake(conf, SocketAddress::from_v4(Ipv4::of(o[0], o[1], o[2], o[3]), endpoint.port), wait);
  };
}

std::vector<RelayProfile> relay_profiles_for_session(const std::vector<NetRelay>& relays,
                                                     const std::string& private_key, const std::string& tunnel_ip,
                                                     std::uint8_t prefix) {
  std::vector<RelayProfile> out;
  out.reserve(relays.size());
  for (const auto& r : relays) {
    WgConfText t;
    t.private_key = private_key;
    t.address = tunnel_ip + "/" + std::to_string(prefix);
    t.mtu = 1420;
    t.public_key = r.server_public;
    t.endpoint = r.endpoint;
    t.keepalive = 25;
    auto conf = checked_wg_conf_text(t);
    // A relay whose data makes no valid config costs only that relay, so the result may be shorter
    // than `relays` but keeps its order.
    if (!conf) {
      log_warn("Trelvo::account", "relay {} left out: {}", r.label, conf.error().message);
      continue;
    }
    out.push_back(RelayProfile{r.label, r.region, std::move(*conf), r.probe_ip, r.multipath});
  }
  return out;
}

// Tries the profiles in order, round after round, until one answers. The deadline is checked only
// between rounds: three relays that each use up the default 1500 ms make a 5 s round with the
// pause, so rounds begin at 0, 5, 10, 15 and 20 s. The last probe error goes to the log; the
// caller gets one fixed sentence.
Status wait_for_relay(const std::vector<RelayProfile>& profiles, const SessionWait& w) {
  const auto clock = w.clock ? w.clock : system_clock();
  const auto sleep = w.sleep ? w.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const HandshakeProbe probe = w.probe ? w.probe : default_handshake_probe();
  const auto deadline = clock->now() + w.deadline;
  std::string last_error = kNoRelay;
  while (clock->now() < deadline) {
    for (const auto& p : profiles) {
      auto conf = parse_wg_conf(p.conf);
      if (!conf) continue;
      auto addr = resolve_endpoint_v4(*conf);
      if (!addr) continue;
      auto rtt = probe(*conf, *addr, w.probe_wait);
      if (rtt) {
        log_info("Trelvo::account", "relay {} accepted this PC after {:.0f} ms", p.label, *rtt);
        return {};
      }
      last_error = rtt.error().message;
    }
    sleep(w.pause);
  }
  log_warn("Trelvo::account", "relay did not accept this PC in time: {}", last_error);
  return fail(kNoRelay);
}

Result<StartedSession> start_session(Auth& session, const Network& network, const SessionWait& wait) {
  // One key for the whole start: the service learns it and the profiles carry it.
  const DeviceKeyPair key = load_or_create_device_key();
  Json body = Json::object();
  body["p_public_key"] = key.public_key;
  body["p_device"] = device_name();
  auto reply = call_rpc(session, "start_session", std::move(body));
  if (!reply) return fail(reply.error());
  if (!reply->is_object()) return fail(kSomethingWrong);
  auto ip = reply->find("tunnel_ip");
  if (ip == reply->end() || !ip->is_string()) return fail(kSomethingWrong);
  // The address becomes part of each profile's text, so anything but an IPv4 address stops the
  // start here.
  if (!parse_ipv4_text(ip->get<std::string>())) {
    log_warn("Trelvo::account", "start_session reply: tunnel_ip is not an IPv4 address");
    return fail(kSomethingWrong);
  }
  StartedSession started{
      relay_profiles_for_session(network.relays, key.private_key, ip->get<std::string>(), reply_prefix(*reply))};
  TRELVO_TRY(wait_for_relay(started.relays, wait));
  return started;
}

void end_session(Auth& session) {
  // The public key tells the service whose session ends; a failed call is ignored.
  const DeviceKeyPair key = load_or_create_device_key();
  (void)call_rpc(session, "end_session", Json{{"p_public_key", key.public_key}});
}

}  // namespace trelvo
