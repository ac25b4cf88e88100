/*
 * Runs one connect session from the first checks to the removal of its routes. After a successful
 * start it alternates between waiting for a command and taking a turn, which pings the relay,
 * reads the tunnel's counters, publishes figures and judges whether the relay is lost. A lost
 * relay leads to a reconnect in place or to a failover through the other relays. All of it happens
 * on the calling thread; the shared state is locked only to exchange data with readers. Routes are
 * removed before the tunnel that carries them.
 */
#include "engine/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>

#include "core/log.h"
#include "engine/bring_up.h"
#include "routes/install.h"
#include "routes/route_journal.h"

namespace trelvo {
namespace {

constexpr std::string_view target = "Trelvo::engine";
using Seconds = std::chrono::duration<double>;

// This and the ring size count turns, not seconds; a command also brings on a turn, so turns are
// not evenly spaced.
constexpr std::size_t live_window = 30;
constexpr std::size_t loss_ring_size = 300;
// Misses in a row; one answered ping on a working tunnel sets the count back to 0.
constexpr std::uint32_t misses_to_fail = 8;
constexpr std::uint32_t in_place_tries = 3;
constexpr auto handshake_too_old = std::chrono::seconds(180);

// Stops at 0, since an unsigned difference would wrap to a huge number when a counter is behind
// its earlier reading.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::vector<std::string> texts(const std::vector<GameRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.text());
  return out;
}

std::vector<std::string> labels(const std::vector<RelayProfile>& relays) {
  std::vector<std::string> out;
  for (const auto& r : relays) out.push_back(r.label);
  return out;
}

// Exact repeats within one list go; the first of each stays, in order.
std::vector<GameRoute> without_repeats(std::vector<GameRoute> routes) {
  std::vector<GameRoute> out;
  for (auto& r : routes)
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

// Packets expected and lost in one turn, or the sum over several turns.
struct LossEntry {
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
};

// After start() succeeds, up_.tunnel is set whenever a command or turn is handled. The paths that
// leave it empty also end run().
class Session {
 public:
  Session(Receiver<Cmd>& commands, SharedEngineState& state, EngineSystem& sys, Cmd::Connect connect,
          const SessionTiming& timing)
      : commands_(commands), state_(state), sys_(sys), connect_(std::move(connect)), timing_(timing) {}

  // True tells the caller to end the engine as well: a Quit or a closed channel. A Disconnect, a
  // refused start and a failover without a relay give false, and the engine waits for the next
  // command.
  bool run() {
    if (!start()) return false;
    for (;;) {
      Cmd cmd;
      switch (commands_.recv_timeout(timing_.turn_wait, cmd)) {
        case RecvStatus::Disconnected: return turn_off(true);
        case RecvStatus::Ok:
          if (std::holds_alternative<Cmd::Disconnect>(cmd.value)) return turn_off(false);
          if (std::holds_alternative<Cmd::Quit>(cmd.value)) return turn_off(true);
          handle(cmd);
          break;
        case RecvStatus::Timeout: break;
      }
      // Follows a handled command as well as a timeout, so a stream of commands cannot keep the
      // relay from being watched.
      if (!turn()) return false;
    }
  }

 private:
  // ---- Start -----------------------------------------------------------------------

  bool start() {
    routes_ = admissible_routes(connect_.routes);
    {
      std::lock_guard lock(state_.mu);
      // Done before the checks, so a refusal appears with this Connect's game and region and not
      // the last session's.
      reset_for_connect(state_.state, connect_.game, connect_.region, texts(routes_));
    }
    if (routes_.empty())
      return off("No game routes for this game and region yet. Use Learn routes while playing, or add ranges in Games.");
    if (connect_.relays.empty()) return off("No relay set up for this region. Add your WireGuard relay in Relays.");
    if (!sys_.routes().is_elevated()) return off("Administrator rights are needed to create the tunnel adapter.");
    // Must come before any tunnel or route is touched, because the other process's setup has to
    // stay intact.
    if (auto taken = tunnel_taken(sys_)) return off(*taken);
    warn_other_vpns();

    auto driver = sys_.load_driver();
    if (!driver) return off(driver.error().message);
    driver_ = *driver;
    {
      std::lock_guard lock(state_.mu);
      state_.state.wintun_version = wintun_driver_version(*driver_);
    }
    auto icmp = sys_.open_icmp();
    if (!icmp) {
      release();
      return off(icmp.error().message);
    }
    icmp_ = std::move(*icmp);
    order_relays();

    auto up = bring_up_relay(state_, sys_, *driver_, order_, routes_, connect_.limits, *icmp_,
                             timing_.stability_pause);
    if (!up) {
      release();
      log_event_status_off(state_, fmt::format("Stayed on your normal connection, so gameplay is not disrupted.\n{}",
                                               up.error().message));
      return false;
    }
    // The tunnel stays in the local result until its routes are in. On failure it is dropped here
    // and up_ is still empty.
    auto ms = install_session_routes(state_, sys_, *up->tunnel, routes_);
    if (!ms) {
      up->tunnel->drop();
      release();
      log_event_status_off(state_, fmt::format("Could not install game routes: {}", ms.error().message));
      return false;
    }
    up_ = std::move(*up);
    log_event(state_, fmt::format("Trelvo ON: {} game route(s) via {} (routes installed in {} ms)", routes_.size(),
                                  up_.profile.label, *ms));
    {
      std::lock_guard lock(state_.mu);
      mark_session_active(state_.state, up_.profile.label, up_.tunnel->endpoint().text(), labels(order_));
      state_.state.connected_at = unix_now_secs();
    }
    // One reading starts all three clocks, so the first turn's rates cover the time since this
    // point.
    session_start_ = last_turn_ = minute_start_ = sys_.now();
    const auto c = up_.tunnel->counters();
    // Pings sent while the relay was being brought up are left out of the first minute's log.
    prev_minute_ = {c.pings_sent, c.pings_answered, c.refused_by_windows, c.foreign_source_drops};
    return true;
  }

  bool off(const std::string& text) {
    log_event_status_off(state_, text);
    return false;
  }

  // Only warns; the start goes on whatever is found.
  void warn_other_vpns() {
    std::vector<std::string> others;
    for (const auto& a : sys_.routes().list_adapters())
      if (auto d = describe_other_vpn_adapter(a)) others.push_back(*d);
    if (!others.empty())
      log_event(state_, fmt::format("Warning: other VPN/tunnel adapters are active: {}. Disable them if routing "
                                    "misbehaves.",
                                    fmt::join(others, ", ")));
  }

  // Sorts on a copy of the last route test, so the lock is not held meanwhile. The sort is stable:
  // scores of 45, none and 30 give 30, 45, none, and relays without a score keep the user's order.
  void order_relays() {
    std::vector<RouteTest> tests;
    {
      std::lock_guard lock(state_.mu);
      tests = state_.state.tests;
    }
    order_ = connect_.relays;
    std::stable_sort(order_.begin(), order_.end(), [&](const RelayProfile& a, const RelayProfile& b) {
      return relay_score_order(tests, a.label, b.label);
    });
  }

  // Called once no tunnel is running, so the driver is not let go from under one.
  void release() {
    icmp_.reset();
    driver_.reset();
  }

  // ---- Commands ----------------------------------------------------------------------

  void handle(const Cmd& cmd) {
    // A second Connect does not replace the running session, whatever game or region it names.
    if (std::holds_alternative<Cmd::Connect>(cmd.value)) log_event_text(state_, "Already connected.");
    else if (std::holds_alternative<Cmd::TestRoutes>(cmd.value))
      log_event_text(state_, "Disconnect before running a route test.");
    else if (auto* add = std::get_if<Cmd::AddRoutes>(&cmd.value))
      add_learned(add->routes);
  }

  void add_learned(const std::vector<GameRoute>& sent) {
    auto& t = *up_.tunnel;
    // Repeats go first, then the routes are filtered against those of the live session and the
    // relay's own address.
    const auto fresh = drop_covered_routes(without_repeats(admissible_routes(sent)), routes_, t.endpoint().ip);
    if (fresh.empty()) return;
    auto all = routes_;
    all.insert(all.end(), fresh.begin(), fresh.end());
    // The journal gets the full list before the first route goes in, so no added route is ever
    // missing from it. If it cannot be written, nothing is added. It may name a route that then
    // fails to install.
    if (auto saved = save_route_journal(make_route_journal(t.luid(), all, t.address())); !saved) {
      log_warn(target, "learned routes not added: could not write the route journal: {}", saved.error().message);
      return;
    }
    std::vector<GameRoute> added;
    for (const auto& r : fresh) {
      // One refused route is skipped and the rest still go in; only those that went in join
      // routes_.
      if (auto ok = sys_.routes().add_route(t.luid(), r); !ok) {
        log_warn(target, "{}", ok.error().message);
        continue;
      }
      routes_.push_back(r);
      added.push_back(r);
    }
    t.add_routes(fresh);
    sys_.routes().retrack_flows(added, t.address());
    {
      std::lock_guard lock(state_.mu);
      state_.state.routes = texts(routes_);
    }
    log_event(state_, fmt::format("Added {} learned game route(s) to the live session.", added.size()));
  }

  // ---- One turn ------------------------------------------------------------------------

  // False when the session ended in a failover that found no relay.
  bool turn() {
    // The order matters: the ping result and counter differences go into the windows first, then
    // the minute log and the published figures use them, and the verdict comes last.
    auto& t = *up_.tunnel;
    const auto rtt = t.ping(timing_.ping_timeout);
    // Pings bypass the packet threads: a tunnel whose tun-out or tun-in ended answers
    // them while no game packet passes.
    const auto ended = t.thread_ended();
    if (ended && !ended_reported_) {
      ended_reported_ = true;
      log_warn(target, "relay {}: {}; the tunnel is lost", up_.profile.label, *ended);
    }
    // An answered ping on a tunnel with an ended thread still counts as a miss.
    if (rtt && !ended) {
      misses_ = 0;
      if (tries_ > 0) {
        log_info(target, "relay answering again after an in-place reconnect");
        tries_ = 0;
      }
    } else {
      ++misses_;
    }
    // A missed ping goes in as an empty sample, so the live figures include it as loss.
    live_.push_back(rtt);
    if (live_.size() > live_window) live_.pop_front();

    const auto c = t.counters();
    const auto now = sys_.now();
    // The floor keeps the packet rates from being divided by zero when two turns fall on the same
    // instant.
    const double dt = std::max(0.001, Seconds(now - last_turn_).count());
    last_turn_ = now;
    // Gaps less late arrivals: 10 gaps of which 3 came late are 7 lost.
    const std::uint64_t net_loss = minus(c.down_gaps, c.down_late);
    const LossEntry entry{minus(c.down_expected, prev_expected_), minus(net_loss, prev_net_loss_)};
    // If net loss falls from 7 to 5, this turn lost 0 and 2 are taken back. It runs before this
    // turn's entry is added, so the correction lands on earlier turns.
    const std::uint64_t taken_back = take_back_loss(minus(prev_net_loss_, net_loss));
    prev_expected_ = c.down_expected;
    prev_net_loss_ = net_loss;
    ring_.push_back(entry);
    if (ring_.size() > loss_ring_size) ring_.pop_front();

    minute_.packets += entry.packets;
    minute_.lost += entry.lost;
    ++minute_pings_;
    if (!rtt) ++minute_pings_lost_;
    // The log comes before the reset because it reports these sums. Its packet rates are those
    // published on the turn before, as publish() runs later.
    if (now - minute_start_ >= std::chrono::seconds(60)) {
      minute_log();
      minute_ = {};
      minute_pings_ = minute_pings_lost_ = 0;
      minute_start_ = now;
    }
    const auto age = publish(now, rtt, c, dt, entry, taken_back);

    // A tunnel that reports no handshake age at all counts as failed, like one whose handshake is
    // too old.
    const bool failed = ended || !age || *age > handshake_too_old || misses_ >= misses_to_fail;
    if (!failed) return true;
    auto others = others_than(up_.profile.label);
    // Reconnecting in place is only for a session with no other relay label. While the handshake
    // stays fresh, a silent relay gets 8 misses before each of 3 tries and 8 more after the last,
    // so failover comes on the 32nd silent turn.
    if (others.empty() && tries_ < in_place_tries) {
      ++tries_;
      if (ended)
        log_warn(target, "relay {}: tunnel lost; reconnecting in place, game route kept (try {}/3)", up_.profile.label,
                 tries_);
      else
        log_warn(target, "relay {} quiet for {} s; reconnecting in place, game route kept (try {}/3)",
                 up_.profile.label, misses_, tries_);
      t.force_handshake();
      // Gives the new handshake a full run of misses before the next verdict.
      misses_ = 0;
      return true;
    }
    return failover(std::move(others));
  }

  // Datagrams that arrived late, after the turn that counted them lost, are no loss: their
  // loss comes off the newest turns that hold any. Returns what was taken back.
  std::uint64_t take_back_loss(std::uint64_t late) {
    // With 3 late and newest turns holding 1 and 4 lost, it takes 1 and then 2, leaving 0 and 2.
    // Late packets beyond what the ring holds are not counted in the result.
    std::uint64_t taken = 0;
    for (auto it = ring_.rbegin(); it != ring_.rend() && taken < late; ++it) {
      const std::uint64_t k = std::min(late - taken, it->lost);
      it->lost -= k;
      taken += k;
    }
    // Part of the loss may belong to the minute before, so no more comes off than this minute
    // holds.
    minute_.lost -= std::min(minute_.lost, taken);
    return taken;
  }

  // Goes back from the newest turn until it has both 30 turns and 300 packets. At 20 packets a
  // turn that is 30 turns, at 5 a turn it is 60. A quieter session uses the whole ring.
  LossEntry loss_window() const {
    LossEntry sum;
    std::size_t taken = 0;
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
      sum.packets += it->packets;
      sum.lost += it->lost;
      if (++taken >= 30 && sum.packets >= 300) break;
    }
    return sum;
  }

  ProbeStats live_stats() const {
    std::vector<ProbeSample> samples(live_.begin(), live_.end());
    return probe_stats_from_samples(samples);
  }

  // Writes one turn's figures under a single lock, so a reader never sees half of them. The
  // handshake age is returned so that the verdict in turn() rests on the very value shown. This
  // turn must already be in ring_ and live_.
  std::optional<std::chrono::nanoseconds> publish(Clock::time_point now, std::optional<double> rtt,
                                                  const TunnelReading& c, double dt, const LossEntry& entry,
                                                  std::uint64_t taken_back) {
    const LossEntry window = loss_window();
    // The tunnel's counters are cumulative, so only the growth since the last turn is added;
    // totals therefore carry on across a failover.
    const std::uint64_t tx = minus(c.game_tx_packets, prev_tx_), rx = minus(c.game_rx_packets, prev_rx_);
    prev_tx_ = c.game_tx_packets;
    prev_rx_ = c.game_rx_packets;
    std::lock_guard lock(state_.mu);
    auto& s = state_.state;
    s.history.emplace_back(Seconds(now - session_start_).count(), rtt);
    if (s.history.size() > max_history_entries) s.history.erase(s.history.begin());
    s.live = live_stats();
    const auto age = up_.tunnel->time_since_handshake();
    s.handshake_age_s.reset();
    if (age) s.handshake_age_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*age).count());
    s.handshake_rtt_ms = up_.tunnel->handshake_rtt();
    s.game_tx_pps = static_cast<double>(tx) / dt;
    s.game_rx_pps = static_cast<double>(rx) / dt;
    s.game_tx_total += tx;
    s.game_rx_total += rx;
    s.down_packets_30s = window.packets;
    s.down_loss_pct.reset();
    // A turn that heard nothing from the relay and lost its ping: the counters see a gap
    // only once packets flow again, so the window would still show the loss from before
    // the silence. The figure stays absent and the pings' loss is shown instead.
    const bool silent = entry.packets == 0 && !rtt;
    // Below 20 packets a single loss would swing the figure too far: 1 of 5 would already read as
    // 20%.
    if (window.packets >= 20 && !silent)
      s.down_loss_pct = static_cast<double>(window.lost) * 100.0 / static_cast<double>(window.packets);
    s.down_packets_total += entry.packets;
    // Added before the subtraction, so that the floor at 0 applies to the final sum only.
    s.down_lost_total = minus(s.down_lost_total + entry.lost, taken_back);
    return age;
  }

  // Reports growth since the last minute's reading, then makes the current reading the new
  // baseline.
  void minute_log() {
    auto& t = *up_.tunnel;
    const auto c = t.counters();
    const std::uint64_t sent = minus(c.pings_sent, prev_minute_.pings_sent);
    const std::uint64_t answered = minus(c.pings_answered, prev_minute_.pings_answered);
    const std::uint64_t refused = minus(c.refused_by_windows, prev_minute_.refused);
    const std::uint64_t foreign = minus(c.foreign_source_drops, prev_minute_.foreign);
    prev_minute_ = {c.pings_sent, c.pings_answered, c.refused_by_windows, c.foreign_source_drops};
    if (refused > 0) log_warn(target, "{} packet(s) from the relay were refused by the system in the last minute", refused);
    if (foreign > 0)
      log_warn(target, "{} packet(s) from the relay came from outside the game routes and were dropped in the last minute",
               foreign);
    log_debug(target, "probes/min: {} sent, {} answered", sent, answered);
    if (t.multipath()) {
      std::vector<std::string> parts;
      // Taking the counters sets them to 0, so another caller in between would make this minute's
      // figures too small.
      for (const auto& p : t.take_path_counters()) {
        const std::uint64_t total = p.received + p.lost;
        // With 198 received and 2 lost this gives 1.00% (2/200); an idle path gives 0 instead of
        // dividing by zero.
        const double pct = total ? static_cast<double>(p.lost) * 100.0 / static_cast<double>(total) : 0.0;
        parts.push_back(fmt::format("{}: {:.2f}% ({}/{})", p.port, pct, p.lost, total));
      }
      log_info(target, "paths/min: {}", fmt::join(parts, ", "));
    }
    double tx_pps = 0, rx_pps = 0;
    {
      std::lock_guard lock(state_.mu);
      tx_pps = state_.state.game_tx_pps;
      rx_pps = state_.state.game_rx_pps;
    }
    const double pct =
        minute_.packets ? static_cast<double>(minute_.lost) * 100.0 / static_cast<double>(minute_.packets) : 0.0;
    log_info(target, "loss/min: relay->pc {:.2f}% ({} of {} packets), ping {}/{} lost, game {:.0f}/{:.0f} pps, ping {}",
             pct, minute_.lost, minute_.packets, minute_pings_lost_, minute_pings_, tx_pps, rx_pps,
             fmt_probe_stats(live_stats()));
  }

  // ---- Failover and turn-off -------------------------------------------------------------

  std::vector<RelayProfile> others_than(const std::string& label) const {
    // Compares labels only, so another relay with the same label is left out too.
    std::vector<RelayProfile> out;
    for (const auto& r : order_)
      if (r.label != label) out.push_back(r);
    return out;
  }

  // Routes go first, since their removal needs the interface id and address read from the live
  // tunnel. Afterwards up_.tunnel is empty and must not be used until failover() stores a new one.
  void drop_current() {
    remove_game_routes(sys_.routes(), up_.tunnel->luid(), up_.tunnel->address(), routes_);
    remove_route_journal();
    up_.tunnel->stop();
    up_.tunnel->drop();
    up_.tunnel.reset();
  }

  bool failover(std::vector<RelayProfile> candidates) {
    tries_ = 0;
    const std::string failed = up_.profile.label;
    log_event(state_, fmt::format("Relay {} stopped answering; switching...", failed));
    // From here until new routes are installed, game traffic takes the normal connection.
    drop_current();
    // The failed relay gets another chance, but last: if A of A and B fails, the order is B, A.
    for (const auto& r : order_)
      if (r.label == failed) candidates.push_back(r);

    auto up = bring_up_relay(state_, sys_, *driver_, candidates, routes_, connect_.limits, *icmp_,
                             timing_.stability_pause);
    if (!up) return all_failed(up.error().message);
    auto ms = install_session_routes(state_, sys_, *up->tunnel, routes_);
    if (!ms) {
      up->tunnel->drop();
      return all_failed(ms.error().message);
    }
    // Replaced only once its routes are in; the resets below then start the new relay with a clean
    // record.
    up_ = std::move(*up);
    misses_ = 0;
    ended_reported_ = false;
    live_.clear();
    ring_.clear();
    // The new tunnel has its own counters. Kept from the old one, these would hold the differences
    // at 0 until the new counts caught up.
    prev_tx_ = prev_rx_ = prev_expected_ = prev_net_loss_ = 0;
    prev_minute_ = {};
    {
      std::lock_guard lock(state_.mu);
      ++state_.state.failovers;
      mark_session_active(state_.state, up_.profile.label, up_.tunnel->endpoint().text(), labels(order_));
    }
    log_event(state_, fmt::format("Trelvo ON: switched to {}", up_.profile.label));
    return true;
  }

  // Has no routes or tunnel to remove: drop_current() took the old ones away, and the new tunnel,
  // if there was one, is already dropped.
  bool all_failed(const std::string& why) {
    {
      std::lock_guard lock(state_.mu);
      state_.state.connected_at.reset();
    }
    log_event_status_off(state_, fmt::format("All relays failed; back on your normal connection.\n{}", why));
    release();
    return false;
  }

  // Passes quit through as the result of run(), which decides whether the engine ends too.
  bool turn_off(bool quit) {
    {
      std::lock_guard lock(state_.mu);
      state_.state.status = EngineStatus::disconnecting();
    }
    log_event_text(state_, "Disconnecting: removing game routes...");
    remove_game_routes(sys_.routes(), up_.tunnel->luid(), up_.tunnel->address(), routes_);
    up_.tunnel->drop();
    up_.tunnel.reset();
    // Goes last, so the journal still lists the routes until they and the tunnel are gone.
    remove_route_journal();
    {
      std::lock_guard lock(state_.mu);
      state_.state.connected_at.reset();
    }
    // The event before the status: whoever sees Off sees why, and a Connect sent then is
    // never taken for an answer by this Off.
    log_event_status_off(state_, "Trelvo OFF: all routes removed, normal connection.");
    release();
    return quit;
  }

  Receiver<Cmd>& commands_;
  SharedEngineState& state_;
  EngineSystem& sys_;
  Cmd::Connect connect_;
  SessionTiming timing_;

  // What is removed at the end, so learned routes must be added here once installed.
  std::vector<GameRoute> routes_;
  // Sorted once at the start; failover and the list of backups both follow this order.
  std::vector<RelayProfile> order_;
  std::shared_ptr<TunnelDriver> driver_;
  std::unique_ptr<EchoProbe> icmp_;
  UpRelay up_;

  std::uint32_t misses_ = 0;
  // In-place reconnects since the relay last answered.
  std::uint32_t tries_ = 0;
  std::deque<ProbeSample> live_;
  std::deque<LossEntry> ring_;
  Clock::time_point session_start_, last_turn_, minute_start_;
  // Last turn's cumulative readings, which this turn's growth is measured against.
  std::uint64_t prev_tx_ = 0, prev_rx_ = 0, prev_expected_ = 0, prev_net_loss_ = 0;
  LossEntry minute_;
  std::uint32_t minute_pings_ = 0, minute_pings_lost_ = 0;
  bool ended_reported_ = false;
  struct {
    std::uint64_t pings_sent = 0, pings_answered = 0, refused = 0, foreign = 0;
  } prev_minute_;
};

}  // namespace

bool run_session(Receiver<Cmd>& commands, SharedEngineState& state, EngineSystem& sys, Cmd::Connect connect,
                 const SessionTiming& timing) {
  return Session(commands, state, sys, std::move(connect), timing).run();
}

}  // namespace trelvo
