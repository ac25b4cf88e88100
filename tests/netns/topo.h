// The topology that tests/netns/with-topo.sh built around this test program, read from its
// TOPO_* environment variables, and a way to run commands in its namespaces.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace trelvo {

struct TopoRelay {
  std::string ns;         // namespace name
  std::string ip;         // the relay's address on its link to isp
  std::string endpoint;   // ip:51820, the plain WireGuard port
  std::string public_key; // the relay's WireGuard public key (Base64)
  std::string tunnel_ip;  // 10.66.0.1
  std::string wg;         // the relay's WireGuard interface name
};

struct Topo {
  std::string id;
  std::string pc;  // namespace the test runs in
  std::string isp; // namespace of the "internet" (1.1.1.1, 8.8.8.8, 9.9.9.9, 203.0.113.0/24)
  std::string pc_if, pc_ip, pc_gateway;
  std::vector<TopoRelay> relays;
  std::string client_private, client_public, client_address;                  // client A
  std::string client2_private, client2_public, client2_psk, client2_address;  // client B
  std::string netns_dir;  // tests/netns, for the helper scripts
  std::string state_dir;  // this run's private folder (logs of the relay processes)
};

namespace topo_detail {
inline std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
}  // namespace topo_detail

// The topology this process runs in, or none when it was not started by with-topo.sh.
inline std::optional<Topo> topo_from_env() {
  using topo_detail::env;
  if (env("TOPO_ID").empty()) return std::nullopt;
  Topo t;
  t.id = env("TOPO_ID");
  t.pc = env("TOPO_PC");
  t.isp = env("TOPO_ISP");
  t.pc_if = env("TOPO_PC_IF");
  t.pc_ip = env("TOPO_PC_IP");
  t.pc_gateway = env("TOPO_PC_GATEWAY");
  int count = std::atoi(env("TOPO_RELAYS").c_str());
  for (int k = 1; k <= count; ++k) {
    std::string p = "TOPO_RELAY" + std::to_string(k);
    t.relays.push_back({env(p), env(p + "_IP"), env(p + "_ENDPOINT"), env(p + "_PUBLIC"),
                        env(p + "_TUNNEL_IP"), env(p + "_WG")});
  }
  t.client_private = env("TOPO_CLIENT_PRIVATE");
  t.client_public = env("TOPO_CLIENT_PUBLIC");
  t.client_address = env("TOPO_CLIENT_ADDRESS");
  t.client2_private = env("TOPO_CLIENT2_PRIVATE");
  t.client2_public = env("TOPO_CLIENT2_PUBLIC");
  t.client2_psk = env("TOPO_CLIENT2_PSK");
  t.client2_address = env("TOPO_CLIENT2_ADDRESS");
  t.netns_dir = env("TOPO_NETNS_DIR");
  t.state_dir = env("TOPO_STATE_DIR");
  return t;
}

// Runs `ip netns exec ns sh -c command`; returns its exit status (128 + signal when killed,
// -1 when it could not be started). Standard output goes to *output when given.
inline int ns_run(const std::string& ns, const std::string& command, std::string* output = nullptr) {
  using topo_detail::shell_quote;
  std::string line = "ip netns exec " + shell_quote(ns) + " sh -c " + shell_quote(command);
  if (!output) line += " >&2";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    if (output) output->append(buffer.data(), n);
  }
  int status = ::pclose(pipe);
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace trelvo

// Declares `const trelvo::Topo& name` or skips the test when no topology is present.
#define TRELVO_NEED_TOPO(name)                                                            \
  const auto name##_from_env = ::trelvo::topo_from_env();                                 \
  if (!name##_from_env)                                                                   \
    GTEST_SKIP() << "no network topology: run this test through tests/netns/with-topo.sh " \
                    "(CTest does, as root)";                                              \
  [[maybe_unused]] const ::trelvo::Topo& name = *name##_from_env
