// Two engines talking to each other in memory, on a manual clock.
#include <gtest/gtest.h>

#include "wg_test_util.h"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kA = 0x0a420002, kB = 0x0a420001;

// Gives the same key at each call, so two ends can be given it separately. Byte i is 7i + 1: 1, 8,
// 15 and so on up to 218, which still fits a byte.
WgKey some_psk() {
  WgKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// The receiver's index in a data message, little-endian at bytes 4 to 7: 01 02 0b 00 reads as
// 0x000b0201. The last byte is widened to unsigned before the shift, so it cannot run into an
// int's sign bit. In an initiation the same bytes hold the sender's index.
std::uint32_t receiver_index(const Bytes& data) {
  return data[4] | data[5] << 8 | data[6] << 16 | std::uint32_t(data[7]) << 24;
}

// responder_starts makes the pair's b end send the first initiation; the data checks are the same
// in each case.
struct HandshakeCase {
  const char* name;
  bool psk;
  bool responder_starts;
};

class HandshakeBothWays : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeBothWays, CarriesDataEachWay) {
  const auto& c = GetParam();
  Pair p(c.psk ? std::optional(some_psk()) : std::nullopt);
  WgState& from = c.responder_starts ? *p.b : *p.a;
  WgState& with = c.responder_starts ? *p.a : *p.b;
  p.handshake(from, with);
  // Exactly zero, because the manual clock moves only when a test advances it.
  EXPECT_EQ(from.time_since_last_handshake(), 0ns);
  EXPECT_EQ(with.time_since_last_handshake(), 0ns);

  const Bytes up = ipv4_packet(kA, kB, 61);
  const Bytes sealed = copy(p.a->encapsulate(up, p.buf));
  // The 61 bytes are padded to 64, and with a 16-byte header and a 16-byte tag that makes 96 on
  // the wire. The comparison with the original below shows that the padding is taken off again.
  EXPECT_EQ(sealed.size(), 16u + 64 + 16) << "padded to 16 plus header and tag";
  const WgResult got = p.to(*p.b, sealed);
  ASSERT_EQ(got.op, WgOp::ToTunnelV4);
  EXPECT_EQ(got.source_v4, kA);
  EXPECT_EQ(copy(got), up);

  const Bytes down = ipv4_packet(kB, kA, 1420, 0x5c);
  const WgResult back = p.to(*p.a, copy(p.b->encapsulate(down, p.buf)));
  ASSERT_EQ(back.op, WgOp::ToTunnelV4);
  EXPECT_EQ(back.source_v4, kB);
  EXPECT_EQ(copy(back), down);

  // The smallest IPv6 packet the check needs: a 40-byte header with version 6 in the top half of
  // byte 0, and a payload length of 8 in byte 5. Together they make 48 bytes, so the stated length
  // and the real one agree.
  Bytes v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  const WgResult six = p.to(*p.b, copy(p.a->encapsulate(v6, p.buf)));
  EXPECT_EQ(six.op, WgOp::ToTunnelV6);
  EXPECT_EQ(copy(six), v6);
}

INSTANTIATE_TEST_SUITE_P(Wg, HandshakeBothWays,
                         ::testing::Values(HandshakeCase{"InitiatorStarts", false, false},
                                           HandshakeCase{"ResponderStarts", false, true},
                                           HandshakeCase{"InitiatorStartsPsk", true, false},
                                           HandshakeCase{"ResponderStartsPsk", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WgPair, PacketsBeforeTheSessionAreQueuedAndReleasedInOrder) {
  Pair p;
  // The packet itself is not sent yet: it waits in a's queue while the caller gets an initiation
  // to send. The last argument marks each packet so that its place can be checked later.
  const WgResult first = p.a->encapsulate(ipv4_packet(kA, kB, 40, 1), p.buf);
  ASSERT_EQ(first.op, WgOp::ToNetwork);
  const Bytes init = copy(first);
  ASSERT_EQ(init.size(), kWgInitiationSize);
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(kA, kB, 40, 2), p.buf).op, WgOp::Done)
      << "one initiation in flight is enough";
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(kA, kB, 40, 3), p.buf).op, WgOp::Done);

  const Bytes resp = copy(p.to(*p.b, init));
  EXPECT_EQ(p.to(*p.b, {}).op, WgOp::Done) << "the responder has no confirmed session yet";
  // The response releases the first queued packet at once, and each empty call after it releases
  // one more. Any of these also confirms the session to b, so no separate keepalive is needed.
  std::vector<Bytes> wire{copy(p.to(*p.a, resp))};
  for (WgResult r = p.to(*p.a, {}); r.op == WgOp::ToNetwork; r = p.to(*p.a, {})) wire.push_back(copy(r));
  ASSERT_EQ(wire.size(), 3u) << "the queue replaces the keepalive";
  for (std::uint8_t i = 0; i < 3; ++i) {
    const WgResult r = p.to(*p.b, wire[i]);
    ASSERT_EQ(r.op, WgOp::ToTunnelV4);
    // Byte 30 lies past the 20-byte IP header and holds the packet's mark, so 1, 2, 3 in turn
    // proves the order.
    EXPECT_EQ(r.data[30], i + 1);
  }
}

// Both initiations are made before either is delivered, so each engine is initiator of one
// handshake and responder in the other. Both handshakes are then completed, and data must pass
// whichever session each end picks.
TEST(WgPair, SimultaneousInitiationsStillCarryDataBothWays) {
  Pair p;
  const Bytes init_a = copy(p.a->format_handshake_initiation(p.buf, true));
  const Bytes init_b = copy(p.b->format_handshake_initiation(p.buf, true));
  const Bytes resp_to_b = copy(p.to(*p.a, init_b));
  const Bytes resp_to_a = copy(p.to(*p.b, init_a));
  const Bytes confirm_a = copy(p.to(*p.a, resp_to_a));
  const Bytes confirm_b = copy(p.to(*p.b, resp_to_b));
  EXPECT_EQ(p.to(*p.b, confirm_a).op, WgOp::Done);
  EXPECT_EQ(p.to(*p.a, confirm_b).op, WgOp::Done);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.to(*p.b, copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf))).op, WgOp::ToTunnelV4);
    EXPECT_EQ(p.to(*p.a, copy(p.b->encapsulate(ipv4_packet(kB, kA, 40), p.buf))).op, WgOp::ToTunnelV4);
  }
}

TEST(WgPair, RekeysAfter120SecondsAndKeepsThePreviousSession) {
  Pair p;
  p.handshake(*p.a, *p.b);
  // One second short of the rekey age: data still flows and the timers ask for nothing.
  p.advance(119s);
  EXPECT_EQ(p.to(*p.b, copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf))).op, WgOp::ToTunnelV4);
  EXPECT_EQ(p.a->update_timers(p.buf).op, WgOp::Done);

  p.advance(2s);
  // Sealed at 121 s with the old keys and held back, to arrive after the new session is in place.
  // At that age the timers also start the new handshake.
  const Bytes old_session = copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf));
  const Bytes init = copy(p.a->update_timers(p.buf));
  ASSERT_EQ(init.size(), kWgInitiationSize);
  const Bytes resp = copy(p.to(*p.b, init));
  const Bytes keepalive = copy(p.to(*p.a, resp));
  // The responder takes up the new session only when the first message sealed with it arrives, and
  // this keepalive is that message.
  ASSERT_EQ(p.to(*p.b, keepalive).op, WgOp::Done);
  EXPECT_EQ(p.b->time_since_last_handshake(), 0ns);

  const Bytes new_session = copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf));
  // A different index at the receiver shows that a now seals with the new session, not merely that
  // some packet got through.
  EXPECT_NE(receiver_index(new_session), receiver_index(old_session));
  EXPECT_EQ(p.to(*p.b, new_session).op, WgOp::ToTunnelV4);
  EXPECT_EQ(p.to(*p.b, old_session).op, WgOp::ToTunnelV4) << "late packet of the previous session";
  EXPECT_EQ(p.to(*p.a, copy(p.b->encapsulate(ipv4_packet(kB, kA, 40), p.buf))).op, WgOp::ToTunnelV4);
}

TEST(WgPair, SessionIsRejectedAfter180Seconds) {
  Pair p;
  p.handshake(*p.a, *p.b);
  const Bytes held = copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf));
  p.advance(179s);
  // Sealed in the last second in which a may still use the session, and delivered only after it
  // has expired.
  const Bytes late = copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf));
  p.advance(1s);
  // The limit is inclusive: at exactly 180 s the packet is refused for age, while b still has the
  // keys. The timer call that follows drops them, so the next packet finds no session at all.
  // Swapping the two steps would change the first error.
  EXPECT_EQ(p.to(*p.b, held).error, WgError::ConnectionExpired);
  EXPECT_EQ(p.b->update_timers(p.buf).op, WgOp::Done);
  EXPECT_EQ(p.to(*p.b, late).error, WgError::NoCurrentSession) << "expired keys are gone";

  // The timers have not run at a, so encapsulate() itself has to notice the age. The packet marked
  // 9 waits in the queue and leaves as soon as the response arrives.
  const WgResult r = p.a->encapsulate(ipv4_packet(kA, kB, 40, 9), p.buf);
  ASSERT_EQ(r.op, WgOp::ToNetwork);
  EXPECT_EQ(r.data.size(), kWgInitiationSize) << "an expired session queues and starts a handshake";
  const Bytes resp = copy(p.to(*p.b, copy(r)));
  const WgResult queued = p.to(*p.a, resp);
  const WgResult delivered = p.to(*p.b, copy(queued));
  ASSERT_EQ(delivered.op, WgOp::ToTunnelV4);
  EXPECT_EQ(delivered.data[30], 9);
}

TEST(WgPair, HandshakeRetriesEveryFiveSecondsAndGivesUpAfter90) {
  Pair p;
  ASSERT_EQ(p.a->format_handshake_initiation(p.buf, false).op, WgOp::ToNetwork);
  // Unforced, so the pending initiation is left alone and nothing new is made.
  EXPECT_EQ(p.a->format_handshake_initiation(p.buf, false).op, WgOp::Done);
  int retries = 0;
  std::optional<WgError> end;
  // At 100 ms a tick this covers 100 s, enough to pass the 90 s limit, and it stops a broken
  // engine from looping for ever.
  for (int tick = 1; tick <= 1000 && !end; ++tick) {
    p.advance(100ms);
    const WgResult r = p.a->update_timers(p.buf);
    if (r.op == WgOp::ToNetwork) {
      EXPECT_EQ(r.data.size(), kWgInitiationSize);
      ++retries;
    }
    if (r.op == WgOp::Error) {
      end = r.error;
      EXPECT_EQ(tick, 900) << "gives up after 90 s";
    }
  }
  EXPECT_EQ(end, WgError::ConnectionExpired);
  // Retries exactly 5 s apart fall at 5, 10 and so on to 85 s, which is 17; at 90 s the engine
  // gives up instead. The wait has some random extra, and at 5.4 s each only 16 fit, the last at
  // 86.4 s.
  EXPECT_GE(retries, 16);
  EXPECT_LE(retries, 17);
  p.advance(10s);
  EXPECT_EQ(p.a->update_timers(p.buf).op, WgOp::Done) << "nothing more until asked again";
}

TEST(WgPair, ReplayedAndTooOldCountersAreRefused) {
  Pair p;
  p.handshake(*p.a, *p.b);
  std::vector<Bytes> msgs;
  // All are sealed first, in counter order, so that the test can deliver them in any order it
  // likes.
  for (int i = 0; i < 4200; ++i) msgs.push_back(copy(p.a->encapsulate(ipv4_packet(kA, kB, 28), p.buf)));
  EXPECT_EQ(p.to(*p.b, msgs[1]).op, WgOp::ToTunnelV4);
  EXPECT_EQ(p.to(*p.b, msgs[1]).error, WgError::DuplicateCounter);
  EXPECT_EQ(p.to(*p.b, msgs[0]).op, WgOp::ToTunnelV4) << "out of order inside the window";
  EXPECT_EQ(p.to(*p.b, msgs[0]).error, WgError::DuplicateCounter);
  EXPECT_EQ(p.to(*p.b, msgs[4199]).op, WgOp::ToTunnelV4);
  // Message 4199 has moved the window forward, and 4199 - 2199 is 2,000 places back.
  EXPECT_EQ(p.to(*p.b, msgs[2199]).op, WgOp::ToTunnelV4) << "2,000 behind is still inside the window";
  // 4,194 places back. It was never delivered, so the refusal is for its age and not for being a
  // repeat.
  EXPECT_EQ(p.to(*p.b, msgs[5]).error, WgError::InvalidCounter);
  EXPECT_EQ(p.to(*p.b, msgs[4199]).error, WgError::DuplicateCounter);
}

// Each flag spoils one setting of an otherwise matching pair, and error is what the end that
// notices must report.
struct WrongKeyCase {
  const char* name;
  bool responder_expects_other_peer;
  bool initiator_targets_other_key;
  bool other_psk;
  bool responder_fails;  // else the initiator refuses the response
  WgError error;
};

class WrongKeys : public ::testing::TestWithParam<WrongKeyCase> {};

TEST_P(WrongKeys, AreRefusedWithoutASession) {
  const auto& c = GetParam();
  Pair p(some_psk());
  const KeyPair other;
  WgKey other_psk = some_psk();
  // One bit of difference is enough for the derived keys to disagree.
  other_psk[0] ^= 1;
  // The pair lends only its keys, clock and buffer; its own two engines take no part.
  auto a = p.make(p.a_keys.priv, c.initiator_targets_other_key ? other.pub : p.b_keys.pub, some_psk(),
                  0x77, std::nullopt, nullptr);
  auto b = p.make(p.b_keys.priv, c.responder_expects_other_peer ? other.pub : p.a_keys.pub,
                  c.other_psk ? other_psk : some_psk(), 0x78, std::nullopt, nullptr);
  const Bytes init = copy(a->format_handshake_initiation(p.buf, true));
  const WgResult at_b = p.to(*b, init);
  if (c.responder_fails) {
    ASSERT_EQ(at_b.op, WgOp::Error);
    EXPECT_EQ(at_b.error, c.error);
  } else {
    ASSERT_EQ(at_b.op, WgOp::ToNetwork);
    const WgResult at_a = p.to(*a, copy(at_b));
    ASSERT_EQ(at_a.op, WgOp::Error);
    EXPECT_EQ(at_a.error, c.error);
  }
  // Neither end may count the failed attempt as a handshake. At a the initiation is still pending,
  // so the packet below is only queued and gives Done, not data to send.
  EXPECT_FALSE(a->time_since_last_handshake());
  EXPECT_FALSE(b->time_since_last_handshake());
  EXPECT_EQ(a->encapsulate(ipv4_packet(kA, kB, 40), p.buf).op, WgOp::Done) << "still no session";
}

// The error depends on where the mismatch shows. The initiation carries the initiator's public
// key, so b sees a stranger. mac1 is keyed with the responder's public key, so a wrong target
// fails there first. The preshared key is mixed in only with the response, so b answers normally
// and a cannot open the answer.
INSTANTIATE_TEST_SUITE_P(
    Wg, WrongKeys,
    ::testing::Values(WrongKeyCase{"UnknownPeer", true, false, false, true, WgError::WrongKey},
                      WrongKeyCase{"WrongResponderKey", false, true, false, true, WgError::InvalidMac},
                      WrongKeyCase{"OtherPresharedKey", false, false, true, false, WgError::InvalidAeadTag}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WgPair, ResponderUnderLoadAnswersWithACookieFirst) {
  Pair p;
  // A limit of 0 puts the responder under load from the first message on. Its keys are those of
  // the engine it replaces, so a needs no change.
  auto limiter = std::make_shared<WgRateLimiter>(0, p.clock);
  p.b = p.make(p.b_keys.priv, p.a_keys.pub, std::nullopt, 0x000b02, std::nullopt, limiter);

  const Bytes init = copy(p.a->format_handshake_initiation(p.buf, true));
  const Bytes cookie = copy(p.to(*p.b, init));
  ASSERT_EQ(cookie.size(), kWgCookieReplySize);
  EXPECT_EQ(cookie[0], 3);
  EXPECT_FALSE(p.b->time_since_last_handshake());

  // Byte 40 lies in the encrypted cookie, which starts at byte 32. The forgery goes in before the
  // genuine reply, to show that a refused one does not spoil the pending handshake for the real
  // one.
  Bytes forged = cookie;
  forged[40] ^= 1;
  EXPECT_EQ(p.to(*p.a, forged).error, WgError::InvalidAeadTag);
  EXPECT_EQ(p.to(*p.a, cookie).op, WgOp::Done);
  EXPECT_EQ(p.to(*p.a, cookie).op, WgOp::Done) << "a repeated cookie reply is harmless";

  // The cookie itself triggers no resend: it is used when the normal retry falls due, 5 s plus a
  // random part that the 400 ms allow for.
  p.advance(5s + 400ms);
  const Bytes retry = copy(p.a->update_timers(p.buf));
  ASSERT_EQ(retry.size(), kWgInitiationSize);
  const Bytes resp = copy(p.to(*p.b, retry));
  ASSERT_EQ(resp.size(), kWgResponseSize) << "mac2 with the cookie gets through";
  const Bytes keepalive = copy(p.to(*p.a, resp));
  EXPECT_EQ(p.to(*p.b, keepalive).op, WgOp::Done);
  EXPECT_TRUE(p.b->time_since_last_handshake());
}

TEST(WgPair, InitiationsAreTakenOncePer20MsAndOnlyWithNewerTimestamps) {
  Pair p;
  const Bytes first = copy(p.a->format_handshake_initiation(p.buf, true));
  ASSERT_EQ(p.to(*p.b, first).op, WgOp::ToNetwork);
  // The same instant would also break the rate limit, so this error shows that the timestamp is
  // checked first.
  EXPECT_EQ(p.to(*p.b, first).error, WgError::StaleTimestamp);

  const Bytes second = copy(p.a->format_handshake_initiation(p.buf, true));
  // The clock has not moved, yet this initiation carries a newer timestamp than the first, so only
  // the rate can be the reason. The refusal must not record that timestamp, or the same message
  // could not be accepted 20 ms later.
  EXPECT_EQ(p.to(*p.b, second).error, WgError::RateLimited);
  p.advance(20ms);
  EXPECT_EQ(p.to(*p.b, second).op, WgOp::ToNetwork) << "the refusal above changed nothing";

  // Another state with the same private key, as a probe beside a tunnel.
  auto twin = p.make(p.a_keys.priv, p.b_keys.pub, std::nullopt, 0x0c, std::nullopt, nullptr);
  // Made 20 ms after the second one, so its timestamp is newer. That matters because b remembers
  // one latest timestamp for the key, whichever state used it.
  const Bytes from_twin = copy(twin->format_handshake_initiation(p.buf, true));
  p.advance(20ms);
  const Bytes resp = copy(p.to(*p.b, from_twin));
  ASSERT_EQ(resp.size(), kWgResponseSize);
  EXPECT_EQ(p.to(*twin, resp).op, WgOp::ToNetwork);
  EXPECT_TRUE(twin->time_since_last_handshake());
}

TEST(WgPair, KeepaliveTimers) {
  Pair p(std::nullopt, 25);
  p.handshake(*p.a, *p.b);
  // Each timer here is tested 100 ms before it is due and again at the moment it is, so both an
  // early and a late one fail.
  p.advance(24'900ms);
  EXPECT_EQ(p.a->update_timers(p.buf).op, WgOp::Done);
  p.advance(100ms);
  const WgResult persistent = p.a->update_timers(p.buf);
  ASSERT_EQ(persistent.op, WgOp::ToNetwork);
  EXPECT_EQ(persistent.data.size(), kWgKeepaliveSize);

  // The responder answers received data with a keepalive when it has sent nothing for 10 s.
  EXPECT_EQ(p.to(*p.b, copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf))).op, WgOp::ToTunnelV4);
  p.advance(9'900ms);
  EXPECT_EQ(p.b->update_timers(p.buf).op, WgOp::Done);
  p.advance(100ms);
  const Bytes passive = copy(p.b->update_timers(p.buf));
  ASSERT_EQ(passive.size(), kWgKeepaliveSize);
  EXPECT_EQ(p.to(*p.a, passive).op, WgOp::Done);
  p.advance(10s);
  EXPECT_EQ(p.b->update_timers(p.buf).op, WgOp::Done) << "one keepalive per received burst";

  // Data sent with no answer for 15 s means a new handshake.
  ASSERT_EQ(p.b->encapsulate(ipv4_packet(kB, kA, 40), p.buf).op, WgOp::ToNetwork);
  p.advance(14'900ms);
  EXPECT_EQ(p.b->update_timers(p.buf).op, WgOp::Done);
  p.advance(100ms);
  EXPECT_EQ(p.b->update_timers(p.buf).data.size(), kWgInitiationSize);
}

// Each kind of bad datagram is refused with its own error kind, which the tunnel uses to
// decide what it logs.
TEST(WgPair, BadDatagramsGetTheirErrorKind) {
  Pair p;
  p.handshake(*p.a, *p.b);
  // Kept undelivered until the end, where it must still be accepted after all the refusals.
  const Bytes data = copy(p.a->encapsulate(ipv4_packet(kA, kB, 40), p.buf));
  p.advance(20ms);  // past the responder's initiation rate
  const Bytes init = copy(p.a->format_handshake_initiation(p.buf, true));  // stays pending at a
  const Bytes resp = copy(p.to(*p.b, init));
  ASSERT_EQ(resp.size(), kWgResponseSize);
  // The helpers take the datagram by value, so each case spoils its own copy and the genuine
  // messages stay usable.
  auto changed = [](Bytes d, std::size_t at, std::uint8_t x) { d.at(at) ^= x; return d; };
  auto cut = [](Bytes d, std::size_t n) { d.resize(n); return d; };
  auto last_counter = [](Bytes d) { std::fill(d.begin() + 8, d.begin() + 16, 0xff); return d; };
  // A made-up cookie reply addressed to the index found at the given offset of another message.
  // With the sender index of a's pending initiation it gets past the index checks and fails only
  // at decryption.
  auto cookie_to = [](const Bytes& index_from, std::size_t at) {
    Bytes c(kWgCookieReplySize, 0x33);
    c[0] = 3, c[1] = c[2] = c[3] = 0;
    std::copy(index_from.begin() + at, index_from.begin() + at + 4, c.begin() + 4);
    return c;
  };
  // The cases depend on how an index is laid out. Its upper three bytes carry the state's 24-bit
  // local index, so a change in its last byte on the wire means another state. Its lowest byte,
  // first on the wire, tells one state's sessions and handshakes apart, so a change there means
  // the right state but no matching keys or initiation.
  struct Case {
    const char* name;
    bool to_a;
    Bytes datagram;
    WgError error;
  } cases[] = {
      {"shorter than a type", false, {1, 0, 0}, WgError::InvalidPacket},
      {"unknown type", false, Bytes(64, 9), WgError::InvalidPacket},
      {"reserved bytes set", false, changed(init, 2, 1), WgError::InvalidPacket},
      {"initiation of the wrong length", false, cut(init, kWgInitiationSize - 1), WgError::InvalidPacket},
      {"initiation failing mac1", false, changed(init, 60, 1), WgError::InvalidMac},
      {"data shorter than a keepalive", false, cut(data, kWgKeepaliveSize - 1), WgError::InvalidPacket},
      {"data for another state's index", false, changed(data, 7, 0x40), WgError::WrongIndex},
      {"data for an index with no keys", false, changed(data, 4, 0x80), WgError::NoCurrentSession},
      {"data failing decryption", false, changed(data, data.size() - 1, 1), WgError::InvalidAeadTag},
      {"data past the counter limit", false, last_counter(data), WgError::InvalidCounter},
      {"response for another state's index", true, changed(resp, 11, 0x40), WgError::WrongIndex},
      {"response to no initiation of ours", true, changed(resp, 8, 0x80), WgError::UnexpectedPacket},
      {"response failing mac1", true, changed(resp, 20, 1), WgError::InvalidMac},
      {"cookie reply for another state's index", true, changed(cookie_to(init, 4), 7, 0x40), WgError::WrongIndex},
      {"cookie reply failing decryption", true, cookie_to(init, 4), WgError::InvalidAeadTag},
  };
  for (const auto& c : cases) {
    const WgResult r = p.to(c.to_a ? *p.a : *p.b, c.datagram);
    EXPECT_EQ(r.op, WgOp::Error) << c.name;
    // Compared by name, so that a failure prints readable errors.
    EXPECT_EQ(wg_error_name(r.error), wg_error_name(c.error)) << c.name;
  }
  // Last on purpose: the genuine packet passing now shows that no refusal used up its counter or
  // dropped the session.
  EXPECT_EQ(p.to(*p.b, data).op, WgOp::ToTunnelV4);
  EXPECT_EQ(p.to(*p.b, data).error, WgError::DuplicateCounter);
  EXPECT_EQ(p.to(*p.a, resp).op, WgOp::ToNetwork) << "the pending handshake is still answered";
}

TEST(WgPair, CreateRefusesBadSettings) {
  WgConfig c;
  c.private_key = wg_generate_private_key();
  c.peer_public = wg_public_key(wg_generate_private_key());
  // The first value too wide; 0xffffff is the largest that fits. The keys are good at this point
  // and the index is put right before the key is spoiled, so each refusal has a single cause.
  c.local_index = 1u << 24;
  auto wide = WgState::create(c);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message, "the local index does not fit in 24 bits");
  c.local_index = 5;
  c.peer_public = WgKey{};  // a low-order point: no shared secret
  auto low = WgState::create(c);
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().message, "the peer public key is not a usable X25519 key");
}

}  // namespace
}  // namespace trelvo::test
