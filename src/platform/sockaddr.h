/*
 * Converts addresses in both directions. Ports are in host order in SocketAddress and in network
 * order in the system's structures, while address bytes have the same order in both and are copied
 * as they are.
 */
#pragma once
// Conversions between SocketAddress and the system's socket addresses. Internal.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "platform/net.h"

namespace trelvo {

// Returns the length of the structure really filled, 4 address bytes for IPv4 or 16 for IPv6, for
// the system call that takes it.
inline socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!a.v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  s->sin6_scope_id = a.scope_id;
  std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// Any family but AF_INET6 is read as IPv4, so ss must already hold one of the two.
inline SocketAddress from_sockaddr(const sockaddr_storage& ss) {
  SocketAddress a;
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.bytes.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

// "{system message} (system error {errno})".
std::string errno_text(int err);

}  // namespace trelvo
