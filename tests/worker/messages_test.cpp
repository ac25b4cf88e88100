// The pipe messages: exact lines, round trips and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "worker/messages.h"
#include "worker/worker_process.h"

namespace trelvo {
namespace {

// Holds the JSON lines between window and helper to exact text and checks what the readers accept
// and refuse. States and commands are written, compared with literal text and read back, then
// altered or malformed JSON is fed in and a piece of the error message is looked for. Its inputs
// are built by a few helpers: this one dereferences the parse result unchecked, so give it only
// text that parses. The tests share no state and can run in any order. The last one turns to the
// worker's argument list and token.
GameRoute route(const char* text) { return *parse_wire_route(text); }

// Gives many fields a value other than their default, so a writer or reader that drops one of
// these leaves the default behind and the equality check in the round trip fails. A new state
// field needs a value here to get the same cover.
EngineState full_state() {
  EngineState s;
  // The quotes must be escaped in JSON while the accented letter must pass through as it is; the
  // round-trip test looks for exactly that text.
  s.status = EngineStatus::connecting("Preparing \"é\"");
  s.message = "Connected";
  s.game = "Counter-Strike 2";
  s.region = "eu-west";
  s.relay_label = "Frankfurt";
  s.relay_endpoint = "10.77.1.2:51820";
  s.backups = {"Paris"};
  s.routes = {"203.0.113.0/24"};
  // Every third entry, from index 0, has no second value: 200 of the 600 are empty and 400 hold
  // 0.25, so both forms of the pair are covered in one long list.
  for (int i = 0; i < 600; ++i) s.history.emplace_back(10.5 + i, i % 3 ? std::optional<double>(0.25) : std::nullopt);
  s.live = ProbeStats{10, 9, 12.5, 20.25, 1.5, 10.0};
  s.handshake_age_s = 3;
  s.handshake_rtt_ms = 17;
  s.game_tx_pps = 64.0;
  // 0.1 has no exact binary form, so the line must carry enough digits to give back the same
  // double. Values such as 0.25 or 20.5 would not show a loss.
  s.game_rx_pps = 0.1;
  // 18446744073709551615 lies far above 2^53, so passing it through a double on either side would
  // change it.
  s.game_tx_total = std::numeric_limits<std::uint64_t>::max();
  s.down_loss_pct = 0.5;
  s.route_install_ms = 12;
  s.connected_at = 1765000000;
  s.failovers = 2;
  // The first result has stats and a handshake time but no failure text, the second the reverse,
  // so each optional is seen both filled and empty.
  s.tests = {RouteTest{"Frankfurt", "eu-west", "10.77.1.2:51820", ProbeStats{4, 4, 1, 2, 0.5, 0}, 3.25, std::nullopt},
             RouteTest{"Paris", "eu-west", "", std::nullopt, std::nullopt, "unreachable"}};
  s.testing = true;
  s.mtu = 1400;
  s.copies = 3;
  s.connects = 4;
  for (int i = 0; i < 200; ++i) s.events.push_back("12:00:00 event " + std::to_string(i));
  return s;
}

TEST(PipeMessages, FreshStateLineIsExactAndReadsBack) {
  DiscoverySnap snap;
  std::string line = from_worker_line(EngineState{}, snap);
  // Comparing whole text fixes the key order and the number style too: doubles print as 0.0,
  // counts as 0, and empty optionals as null rather than being left out. Reordering or renaming a
  // field breaks this test.
  EXPECT_EQ(line,
            R"({"state":{"status":"Off","message":"Ready","game":"","region":"","relay_label":"","relay_endpoint":"",)"
            R"("backups":[],"routes":[],"history":[],"live":{"sent":0,"received":0,"median_ms":0.0,"p95_ms":0.0,)"
            R"("jitter_ms":0.0,"loss_pct":0.0},"handshake_age_s":null,"handshake_rtt_ms":null,"game_tx_pps":0.0,)"
            R"("game_rx_pps":0.0,"game_tx_total":0,"game_rx_total":0,"down_loss_pct":null,"down_packets_30s":0,)"
            R"("down_lost_total":0,"down_packets_total":0,"route_install_ms":null,"connected_at":null,"failovers":0,)"
            R"("tests":[],"testing":false,"wintun_version":null,"mtu":null,"copies":0,"events":[],"connects":0},)"
            R"("discovery":{"running":false,"error":null,"phase":"Idle","flows":[],"match_servers":[],"top_servers":[]}})");
  auto back = deserialize_from_worker(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->state, EngineState{});
  EXPECT_EQ(back->discovery, snap);
}

TEST(PipeMessages, FullStateRoundTripsByteForByte) {
  DiscoverySnap snap;
  snap.running = true;
  snap.error = "none";
  snap.phase = DiscoveryPhase::Match;
  for (int i = 0; i < 50; ++i) snap.flows.push_back(SnapFlow{*Ipv4::parse("203.0.113." + std::to_string(i)), 27015, 20.5});
  snap.match_servers = {*Ipv4::parse("203.0.113.1")};
  snap.top_servers = {*Ipv4::parse("203.0.113.1"), *Ipv4::parse("203.0.113.2")};
  const EngineState s = full_state();
  std::string line = from_worker_line(s, snap);
  // Inside the raw literal a backslash and a quote are two characters, so this expects the escaped
  // form on the wire. A status with text is an object, while a plain one such as Off is a bare
  // string.
  EXPECT_NE(line.find(R"("status":{"Connecting":"Preparing \"é\""})"), std::string::npos);
  auto back = deserialize_from_worker(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->state, s);
  EXPECT_EQ(back->discovery, snap);
  // Writing the values just read must give the same bytes, which also catches differences in text
  // form that value equality cannot show.
  EXPECT_EQ(from_worker_line(back->state, back->discovery), line);
}

// JSON has no NaN or infinity. The writer must put a number in place of a required double, because
// the reader refuses null there (see game_rx_pps in the reading rules); an optional one can simply
// become empty. So the history pair {nan, inf} comes back as {0.0, empty}.
TEST(PipeMessages, NonFiniteFloatsNeverSpoilTheLine) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EngineState s;
  s.game_tx_pps = nan;
  s.live.p95_ms = inf;
  s.history = {{nan, inf}};
  s.down_loss_pct = nan;
  s.tests = {RouteTest{"a", "b", "c", ProbeStats{1, 0, nan, 0, 0, 100}, inf, std::nullopt}};
  DiscoverySnap snap;
  snap.flows = {SnapFlow{*Ipv4::parse("203.0.113.7"), 27015, nan}};
  auto back = deserialize_from_worker(from_worker_line(s, snap));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->state.game_tx_pps, 0.0);
  EXPECT_EQ(back->state.live.p95_ms, 0.0);
  EXPECT_EQ(back->state.history.at(0), (std::pair<double, std::optional<double>>{0.0, std::nullopt}));
  EXPECT_FALSE(back->state.down_loss_pct);
  EXPECT_EQ(back->state.tests.at(0).stats->median_ms, 0.0);
  EXPECT_FALSE(back->state.tests.at(0).handshake_ms);
  EXPECT_EQ(back->discovery.flows.at(0).pps, 0.0);
}

// Edits one key of a fresh state's object and reads it back.
Result<EngineState> state_with(const std::function<void(Json&)>& edit) {
  // Starting from a complete, valid object leaves the edit as the only possible reason for a
  // refusal.
  Json j = serialize_engine_state(EngineState{});
  edit(j);
  return deserialize_engine_state(j);
}

TEST(PipeMessages, EngineStateReadingRules) {
  // Some keys may be missing: copies then reads as 0 and wintun_version as empty. Others, such as
  // events in the table below, are required.
  EXPECT_EQ(state_with([](Json& j) { j.erase("copies"); })->copies, 0u);
  EXPECT_FALSE(state_with([](Json& j) { j.erase("wintun_version"); })->wintun_version);
  EXPECT_TRUE(state_with([](Json& j) { j["unknown"] = Json::array({1, 2}); }));
  // An integer is accepted where a double is expected, but not the other way round: 5.0 for
  // game_tx_total is refused below.
  EXPECT_EQ(state_with([](Json& j) { j["game_tx_pps"] = 5; })->game_tx_pps, 5.0);
  // A status without text may also arrive as an object with a null value, and means the same as
  // the bare string.
  EXPECT_EQ(state_with([](Json& j) { j["status"] = {{"Active", nullptr}}; })->status, EngineStatus::active());
  // error_part must occur in the message, which shows that the refusal came from the edited field
  // and not from something else.
  struct Bad {
    const char* what;
    std::function<void(Json&)> edit;
    const char* error_part;
  };
  // 4294967296 is 2^32, one more than 32 bits hold, so it must be refused rather than wrap to 0.
  // Likewise -1 must not turn into a huge unsigned value.
  const Bad bad[] = {
      {"no events", [](Json& j) { j.erase("events"); }, "events"},
      {"total as a float", [](Json& j) { j["game_tx_total"] = 5.0; }, "game_tx_total"},
      {"negative mtu", [](Json& j) { j["mtu"] = -1; }, "mtu"},
      {"mtu past 32 bits", [](Json& j) { j["mtu"] = 4294967296ULL; }, "mtu"},
      {"required float null", [](Json& j) { j["game_rx_pps"] = nullptr; }, "game_rx_pps"},
      {"status in lower case", [](Json& j) { j["status"] = "active"; }, "status"},
      {"bare Connecting", [](Json& j) { j["status"] = "Connecting"; }, "status"},
      {"history pair of three", [](Json& j) { j["history"] = Json::array({Json::array({1.0, 2.0, 3.0})}); }, "history"},
      {"test without endpoint", [](Json& j) { j["tests"] = Json::array({{{"label", "a"}, {"region", "b"}}}); }, "endpoint"},
  };
  for (const auto& b : bad) {
    auto r = state_with(b.edit);
    // Has to be an ASSERT, since the next line reads error(), which exists only after a refusal.
    ASSERT_FALSE(r) << b.what;
    EXPECT_NE(r.error().message.find(b.error_part), std::string::npos) << b.what << ": " << r.error().message;
  }
  // All three optionals are empty here; missing stats must stay missing and not come back as a
  // block of zeros.
  Json test = serialize_route_test(RouteTest{"a", "b", "c", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(deserialize_route_test(test)->stats);
  EXPECT_FALSE(deserialize_from_worker(R"({"state":{},"discovery":{}})"));
  EXPECT_FALSE(deserialize_from_worker("[1]"));
}

// Each text is used in both directions, so a change made to writer and reader alike still fails
// against the literal.
TEST(PipeMessages, CommandLinesAreExact) {
  // The configuration text holds real line breaks. On the wire they must become the two characters
  // backslash and n, since a raw line break would end the message early.
  RelayProfile relay{"Frankfurt", "eu-west", "[Interface]\nPrivateKey = x\n", "", {443}};
  Cmd::Connect connect{"Game", "Region", {relay}, {route("10.0.0.1/24")}, StabilityLimits{20.0, 250.0, 30.5}};
  // A command without data is a bare string; one with data is an object whose single key is its
  // name. Engine commands nest the same way inside Engine, so Quit becomes {"Engine":"Quit"}.
  const std::pair<ToWorker, const char*> cases[] = {
      {ToWorker::Hello{"t0k"}, R"({"Hello":{"token":"t0k"}})"},
      {ToWorker::Engine{Cmd::Quit{}}, R"({"Engine":"Quit"})"},
      {ToWorker::Engine{Cmd::Disconnect{}}, R"({"Engine":"Disconnect"})"},
      {ToWorker::Engine{Cmd::AddRoutes{{route("203.0.113.9/32")}}}, R"({"Engine":{"AddRoutes":["203.0.113.9/32"]}})"},
      {ToWorker::Engine{Cmd::TestRoutes{{relay}}},
       R"({"Engine":{"TestRoutes":{"relays":[{"label":"Frankfurt","region":"eu-west","conf":"[Interface]\nPrivateKey = x\n","probe_ip":"","multipath":[443]}]}}})"},
      {ToWorker::Engine{connect},
       R"({"Engine":{"Connect":{"game":"Game","region":"Region","relays":[{"label":"Frankfurt","region":"eu-west","conf":"[Interface]\nPrivateKey = x\n","probe_ip":"","multipath":[443]}],"routes":["10.0.0.1/24"],"limits":{"max_loss_pct":20.0,"max_p95_ms":250.0,"max_jitter_ms":30.5}}}})"},
      {ToWorker::SetPids{{5, 7}}, R"({"SetPids":[5,7]})"},
      {ToWorker::StartDiscovery{}, R"("StartDiscovery")"},
      {ToWorker::StopDiscovery{}, R"("StopDiscovery")"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(to_worker_line(msg), text);
    auto back = deserialize_to_worker_line(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, msg) << text;
  }
}

TEST(PipeMessages, CommandReadingRules) {
  // Other spellings the reader takes for the same message: null in place of no data, free white
  // space, fields given by position in an array, and unknown extra keys.
  const std::pair<const char*, ToWorker> same[] = {
      {R"({"StartDiscovery":null})", ToWorker::StartDiscovery{}},
      {R"({"Engine":{"Disconnect":null}})", ToWorker::Engine{Cmd::Disconnect{}}},
      {R"({"Engine":{"Quit":null}})", ToWorker::Engine{Cmd::Quit{}}},
      {R"( { "SetPids" : [ ] } )", ToWorker::SetPids{}},
      {R"({"Hello":["abc"]})", ToWorker::Hello{"abc"}},
      {R"({"Hello":{"token":"abc","extra":1}})", ToWorker::Hello{"abc"}},
  };
  for (const auto& [text, msg] : same) {
    auto r = deserialize_to_worker_line(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(*r, msg) << text;
  }
  // Complete limits, with integers for doubles, so that the repeated "game" key is what gets its
  // case refused.
  const char* limits = R"("limits":{"max_loss_pct":1,"max_p95_ms":2,"max_jitter_ms":3})";
  // The second item is text the error must contain. Among the edges: two keys in one message, 2^32
  // as a process id, a route without a prefix length, a prefix above 32, an octet with a leading
  // zero, and text after the closing brace.
  const std::pair<std::string, const char*> refused[] = {
      {R"({"StartDiscovery":1})", "StartDiscovery"},
      {R"({"Engine":"Connect"})", "Connect"},
      {R"({"Engine":"AddRoutes"})", "AddRoutes"},
      {R"("quit")", "quit"},
      {R"({"Engine":"quit"})", "quit"},
      {R"({"Hello":{"token":"a"},"Engine":"Quit"})", "variant"},
      {R"({"SetPids":[-1]})", "-1"},
      {R"({"SetPids":[4294967296]})", "range"},
      {R"({"Engine":{"AddRoutes":["10.0.0.1"]}})", "10.0.0.1"},
      {R"({"Engine":{"AddRoutes":["10.0.0.0/33"]}})", "10.0.0.0/33"},
      {R"({"Engine":{"AddRoutes":["010.0.0.0/8"]}})", "010.0.0.0/8"},
      {R"({"Engine":{"Connect":{"game":"g","region":"r","relays":[],"routes":[]}}})", "limits"},
      {std::string(R"({"Engine":{"Connect":{"game":"g","game":"h","region":"r","relays":[],"routes":[],)") + limits + "}}}",
       "game"},
      {R"({"Hello":{"token":"abc"}} x)", "syntax error"},
      {"hello", "syntax error"},
      {"7", "variant"},
  };
  for (const auto& [text, part] : refused) {
    auto r = deserialize_to_worker_line(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(part), std::string::npos) << text << ": " << r.error().message;
  }
  auto extra = deserialize_to_worker_line(
      std::string(R"({"Engine":{"Connect":{"game":"g","region":"r","relays":[],"routes":["10.0.0.1/24"],"more":1,)") +
      limits + "}}}");
  ASSERT_TRUE(extra) << extra.error().message;
  // Unwraps two layers, the message and then the engine command. std::get throws on the wrong
  // alternative, which fails the test.
  auto& c = std::get<Cmd::Connect>(std::get<ToWorker::Engine>(extra->value).cmd.value);
  EXPECT_EQ(route_wire_text(c.routes.at(0)), "10.0.0.1/24");  // host bits stay as written
}

TEST(PipeMessages, ParseErrorsCarryNoInputText) {
  const std::string secret = "s3cr3t-token-value-that-must-not-be-logged";
  // The invalid escape \q comes right after the secret, so the parser has already read the whole
  // token when it fails and its own message could quote it.
  auto r = deserialize_to_worker_line(R"({"Hello":{"token":")" + secret + "\\q\"}}");
  ASSERT_FALSE(r);
  // The promise holds for the output of printable_parse_error, not for the raw message, so pass
  // parse errors through it before logging them.
  EXPECT_EQ(printable_parse_error(r.error().message).find(secret), std::string::npos);
  // Rules out meeting the check above by returning nothing at all.
  EXPECT_FALSE(printable_parse_error(r.error().message).empty());
}

TEST(WorkerArgs, ChecksInOrder) {
  const std::string token(32, 'a');
  // Puts the program path and --worker in front, as in a real argument list.
  auto args = [](std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/trelvo", "--worker"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto ok = parse_worker_args(args({"--pipe", "TrelvoHQ-1-abc", "--sid", "S-1-22-1-1000"}), token);
  ASSERT_TRUE(ok);
  // The user id is the last part of the sid: S-1-22-1-1000 gives 1000.
  EXPECT_EQ(ok->uid, 1000u);
  // The first entry repeats the accepted arguments with a token of 31 characters instead of 32.
  // The others keep the good token and spoil the arguments: a lower-case sid, a space in it, an
  // underscore or dot in the pipe name, a missing flag or value, a sid of another kind, and an
  // unknown flag.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {args({"--pipe", "TrelvoHQ-1-abc", "--sid", "S-1-22-1-1000"}), std::string(31, 'a')},
      {args({"--pipe", "TrelvoHQ-1-abc", "--sid", "s-1-22-1-1000"}), token},
      {args({"--pipe", "TrelvoHQ-1-abc", "--sid", "S-1-22-1 1000"}), token},
      {args({"--pipe", "Trelvo_HQ", "--sid", "S-1-22-1-1000"}), token},
      {args({"--pipe", "Trelvo.HQ", "--sid", "S-1-22-1-1000"}), token},
      {args({"--sid", "S-1-22-1-1000"}), token},
      {args({"--sid", "S-1-22-1-1000", "--pipe"}), token},
      {args({"--pipe", "p", "--sid", "S-1-5-21-1000"}), token},
      {args({"--pipe", "p", "--sid", "S-1-22-1-1000", "--token", token}), token},
  };
  for (const auto& [a, t] : bad) EXPECT_FALSE(parse_worker_args(a, t)) << a.back();
}

}  // namespace
}  // namespace trelvo
