// Which paths the forwarder sends WireGuard's replies to, under sources forged in a victim's
// name from a session id seen in clear. A victim may receive at most twice the bytes forged
// in its name, while the client keeps its replies.
#include "netns/stand_in_wireguard.h"

#include <functional>

namespace trelvo::forwarder_test {
namespace {

class ForwarderPaths : public Forwarder {
 protected:
  std::string id() const { return session_id(21); }
  std::vector<uint16_t> ports(std::size_t count) const { return {ports_.begin(), ports_.begin() + count}; }

  void pump() {
    for (Client* c : clients_) c->pump();
    for (Victim* v : victims_) v->pump();
  }
  // The client's initiation on every path (then `after`); waits for an answer on every path
  // and tells whether one came at all, which is all the client's WireGuard needs.
  bool handshake(Client& client, const std::string& sender, const std::function<void()>& after = {}) {
    std::vector<int> before;
    for (std::size_t i = 0; i < client.paths(); ++i) before.push_back(client.answers(i));
    client.send(initiation(sender));
    if (after) after();
    auto answered = [&] {
      std::size_t count = 0;
      for (std::size_t i = 0; i < client.paths(); ++i) count += client.answers(i) > before[i];
      return count;
    };
    test::wait_until([&] { return pump(), answered() == client.paths(); }, 2s);
    return answered() > 0;
  }
  // The client's game traffic: data messages `from` to `to`, one every 20 ms on every path,
  // each followed by `after`; then up to 2 s for the last replies.
  void play(Client& client, uint64_t from, uint64_t to, const std::function<void(uint64_t)>& after = {}) {
    for (uint64_t n = from; n < to; ++n) {
      client.send(client_data(n));
      if (after) after(n);
      std::this_thread::sleep_for(20ms);
      pump();
    }
    test::wait_until(
        [&] {
          pump();
          for (std::size_t i = 0; i < client.paths(); ++i)
            if (client.replies(i, from, to) < to - from) return false;
          return true;
        },
        2s);
  }
  // A burst of new forged paths may push a client path out of its session just before a reply.
  void expect_replies(const Client& client, uint64_t from, uint64_t to, double share) {
    for (std::size_t i = 0; i < client.paths(); ++i) {
      std::fprintf(stderr, "[ figures ] client path %zu: %zu of %llu replies\n", i, client.replies(i, from, to),
                   static_cast<unsigned long long>(to - from));
      EXPECT_GE(client.replies(i, from, to), share * (to - from)) << "client path " << i;
    }
  }
  void expect_at_most_twice_forged(Victim& victim) {
    std::this_thread::sleep_for(200ms);  // what is still on its way
    pump();
    std::fprintf(stderr, "[ figures ] forged %zu bytes from %zu sources, the victim received %zu bytes\n",
                 victim.forged(), victim.sources(), victim.received());
    EXPECT_LE(victim.received(), 2 * victim.forged());
  }

  StandInWireGuard wireguard_;
  std::vector<Client*> clients_;
  std::vector<Victim*> victims_;
};

TEST_F(ForwarderPaths, SpoofedSourcesReceiveAtMostTwiceWhatWasForged) {
  start(wireguard_.port());
  Client client(ports(3), id());
  Victim victims(id(), 40);
  clients_ = {&client};
  victims_ = {&victims};
  ASSERT_TRUE(handshake(client, "ABCD"));
  auto forge = [&](const std::string& payload) {
    for (std::size_t i = 0; i < victims.sources(); ++i) victims.forge(i, ports_[i % 3], payload);
  };
  forge("");
  forge(initiation("ABCD"));  // a replay of the answered initiation proves nothing
  play(client, 0, 100, [&](uint64_t n) {
    if (n == 50) forge("");  // keeps the forged paths alive
  });
  expect_replies(client, 0, 100, 0.9);
  expect_at_most_twice_forged(victims);
}

// Each datagram of the client, its initiation first, reaches the relay on one port and on the
// others only once WireGuard's reply to it is out, as from a port whose route is slower, or with
// WireGuard roaming between the ports: every port gets every reply from the handshake on.
TEST_F(ForwarderPaths, CopiesArrivingAfterTheReplyGetEveryReply) {
  start(wireguard_.port());
  const std::vector<std::pair<const char*, std::function<std::size_t(uint64_t)>>> cases = {
      {"the first port leads", [](uint64_t) { return 0; }},
      {"the leading port moves", [](uint64_t n) { return (n + 1) % 3; }},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].first);
    Client client(ports(3), session_id(30 + static_cast<int>(c)));
    clients_ = {&client};
    auto lead_then_rest = [&](std::size_t lead, const std::string& payload, const std::function<bool()>& answered) {
      client.send_on(lead, payload);
      ASSERT_TRUE(test::wait_until([&] { return pump(), answered(); }, 2s));
      for (std::size_t i = 0; i < client.paths(); ++i)
        if (i != lead) client.send_on(i, payload);
    };
    lead_then_rest(0, initiation("ABC" + std::to_string(c)), [&] { return client.answers(0) > 0; });
    const uint64_t from = 100 * c, to = from + 20;  // WireGuard answers each datagram once
    for (uint64_t n = from; n < to; ++n) {
      const std::size_t lead = cases[c].second(n - from);
      lead_then_rest(lead, client_data(n), [&] { return client.replies(lead, n, n + 1) == 1; });
    }
    test::wait_until(
        [&] {
          pump();
          for (std::size_t i = 0; i < client.paths(); ++i)
            if (client.replies(i, from, to) < to - from) return false;
          return true;
        },
        2s);
    expect_replies(client, from, to, 1.0);
  }
}

// The client's NAT gives it a new address and new ports while forged paths fill the session:
// its first genuine datagram moves WireGuard, and with it the replies, to the new paths.
TEST_F(ForwarderPaths, ANatMappingChangeMovesTheRepliesWithinTwoSeconds) {
  start(wireguard_.port());
  Client before(ports(3), id());
  Victim forgers(id(), 20);
  clients_ = {&before};
  victims_ = {&forgers};
  ASSERT_TRUE(handshake(before, "ABCD"));
  play(before, 0, 20);
  expect_replies(before, 0, 20, 1.0);
  auto forge = [&] {
    for (std::size_t i = 0; i < forgers.sources(); ++i) forgers.forge(i, ports_[i % 3], "");
  };
  forge();
  std::this_thread::sleep_for(200ms);  // the forged paths fill the session first

  Client after(ports(3), id(), INADDR_LOOPBACK + 3);
  clients_.push_back(&after);
  const auto moved = std::chrono::steady_clock::now();
  play(after, 20, 70, [&](uint64_t n) {
    if (n % 10 == 0) forge();
  });
  expect_replies(after, 20, 70, 0.9);
  for (std::size_t i = 0; i < after.paths(); ++i) {
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(after.first_reply(i) - moved);
    std::fprintf(stderr, "[ figures ] new path %zu: first reply %lld ms after the move\n", i,
                 static_cast<long long>(delay.count()));
    EXPECT_TRUE(after.replies(i, 20, 70) > 0 && delay <= 2s) << "new path " << i;
  }
  expect_at_most_twice_forged(forgers);
}

// Every port of the client carries a copy of each of its datagrams and gets the replies, a
// download five times its upload, beyond its share. Other ports of the client's address get
// at most twice what a stranger forged from them: five where he forges keep-alives, and one
// where he copies every third datagram of the client.
TEST_F(ForwarderPaths, OtherPortsOfTheClientsAddressGetNoMoreThanTwiceWhatWasForged) {
  StandInWireGuard wireguard(5 * framed(id(), client_data(0)).size());
  start(wireguard.port());
  Client client(ports(3), id());
  Victim neighbours(id(), 6, INADDR_LOOPBACK);
  constexpr std::size_t kCopier = 5;
  clients_ = {&client};
  victims_ = {&neighbours};
  ASSERT_TRUE(handshake(client, "ABCD"));
  auto forge = [&] {
    for (std::size_t i = 0; i < kCopier; ++i) neighbours.forge(i, ports_[i % 3], "");
  };
  forge();
  forge();
  play(client, 0, 100, [&](uint64_t n) {
    if (n == 50) forge();
    if (n % 3 == 0) neighbours.forge(kCopier, ports_[0], client_data(n));
  });
  expect_replies(client, 0, 100, 0.95);
  expect_at_most_twice_forged(neighbours);
}

// A neighbour on the client's address who saw its initiation sends it again and again once
// WireGuard answered it: each copy gets the answer, and all of them no more than one copy does.
TEST_F(ForwarderPaths, ANeighbourReplayingTheAnsweredInitiation) {
  start(wireguard_.port());
  Client client(ports(3), id());
  Victim neighbour(id(), 1, INADDR_LOOPBACK);
  clients_ = {&client};
  victims_ = {&neighbour};
  ASSERT_TRUE(handshake(client, "ABCD"));
  for (int i = 0; i < 32; ++i) neighbour.forge(0, ports_[0], initiation("ABCD"));
  play(client, 0, 100);
  expect_replies(client, 0, 100, 0.9);
  expect_at_most_twice_forged(neighbour);
}

// An attacker sends the client's first initiation from 16 forged sources just before the
// client's own copies arrive: WireGuard answers one of them, the client gets its answer all
// the same (a path pushed out by the forged ones meanwhile may miss it), and its first data
// message takes the replies back.
TEST_F(ForwarderPaths, AHeldBackHandshakeFromSixteenForgedSources) {
  start(wireguard_.port());
  Client client(ports(3), id());
  Victim victims(id(), 16);
  clients_ = {&client};
  victims_ = {&victims};
  for (std::size_t i = 0; i < victims.sources(); ++i) victims.forge(i, ports_[i % 3], initiation("ABCD"));
  ASSERT_TRUE(handshake(client, "ABCD"));
  play(client, 0, 100, [&](uint64_t n) {
    if (n % 25 == 0)  // keep-alives hold the forged paths open
      for (std::size_t i = 0; i < victims.sources(); ++i) victims.forge(i, ports_[i % 3], "");
  });
  expect_replies(client, 0, 100, 0.9);
  expect_at_most_twice_forged(victims);
}

// WireGuard under load sends a cookie reply before it authenticates anything: it goes only to
// the path whose initiation it answers, within that path's share, and proves nothing.
TEST_F(ForwarderPaths, ACookieReplyGoesOnlyToThePathItAnswers) {
  Udp wireguard;
  start(wireguard.port());
  Victim victim(id(), 8);
  victims_ = {&victim};
  victim.forge(0, ports_[0], initiation("ABCD"));
  auto handed = wireguard.receive();
  ASSERT_TRUE(handed);
  for (std::size_t i = 1; i < victim.sources(); ++i) victim.forge(i, ports_[i % 3], "");
  for (std::size_t i = 1; i < victim.sources(); ++i) ASSERT_TRUE(wireguard.receive());
  wireguard.send(handed->from_port, cookie_reply());
  expect_at_most_twice_forged(victim);
  EXPECT_EQ(victim.received(), cookie_reply().size());
}

// The three attacks below run with the client on two ports, sending 52-byte data messages
// every 20 ms, each answered by WireGuard with 1,000 bytes.

// An observer who only sees the traffic waits for the client to fall silent, then claims the
// session from a victim's address, moves that claim to another port of the victim and keeps
// it fresh, also copying the client's next initiation.
TEST_F(ForwarderPaths, IdleTakeoverByAnObserver) {
  start(wireguard_.port());
  Client client(ports(2), id());
  Victim victim(id(), 2);
  clients_ = {&client};
  victims_ = {&victim};
  ASSERT_TRUE(handshake(client, "ABCD"));
  play(client, 0, 50);
  std::this_thread::sleep_for(1500ms);  // the client is silent
  for (int port = 0; port < 2; ++port) victim.forge(0, ports_[port], "");
  std::this_thread::sleep_for(1200ms);
  auto claim = [&](const std::string& payload) {
    for (int port = 0; port < 2; ++port) victim.forge(1, ports_[port], payload);
  };
  claim("");
  play(client, 50, 150, [&](uint64_t n) {
    if (n % 25 == 0) claim("");
    if (n == 100) {  // the client's next handshake, and the observer's copy of it
      client.send(initiation("EFGH"));
      claim(initiation("EFGH"));
    }
  });
  expect_replies(client, 50, 150, 0.9);
  expect_at_most_twice_forged(victim);
}

// An attacker on the path holds the client's first initiation back by 50 ms and sends it
// first, once on each port, from the victim; then he holds nothing back and keeps the victim's
// paths fresh.
TEST_F(ForwarderPaths, AHeldBackFirstHandshakeWithOneForgedCopyPerPort) {
  start(wireguard_.port());
  Client client(ports(2), id());
  Victim victim(id(), 2);
  clients_ = {&client};
  victims_ = {&victim};
  for (int port = 0; port < 2; ++port) victim.forge(port, ports_[port], initiation("ABCD"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(handshake(client, "ABCD"));
  play(client, 0, 100, [&](uint64_t n) {
    if (n % 25 == 0)
      for (int port = 0; port < 2; ++port) victim.forge(port, ports_[port], "");
  });
  expect_replies(client, 0, 100, 0.9);
  expect_at_most_twice_forged(victim);
}

// An observer copies every datagram of the client from the victim's address as soon as he
// sees it, from the first handshake on and through a rekey, and keeps the victim's paths fresh.
TEST_F(ForwarderPaths, AnObserverCopyingEveryDatagramFromTheFirstHandshakeOn) {
  start(wireguard_.port());
  Client client(ports(2), id());
  Victim victim(id(), 2);
  clients_ = {&client};
  victims_ = {&victim};
  auto copy = [&](const std::string& payload) {
    for (int port = 0; port < 2; ++port) victim.forge(port, ports_[port], payload);
  };
  ASSERT_TRUE(handshake(client, "ABCD", [&] { copy(initiation("ABCD")); }));
  play(client, 0, 100, [&](uint64_t n) {
    copy(client_data(n));
    if (n % 25 == 0) copy("");
    if (n == 50) {
      client.send(initiation("EFGH"));
      copy(initiation("EFGH"));
    }
  });
  expect_replies(client, 0, 100, 0.9);
  expect_at_most_twice_forged(victim);
}

}  // namespace
}  // namespace trelvo::forwarder_test
