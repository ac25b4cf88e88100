/*
 * Lets tests run code written against RouteSystem without touching the machine's own routes.
 * FakeRouteSystem notes each attempted change in ops, so a test can check the order, then applies
 * it in memory or fails as the refuse fields ask; lookups are answered from the same table.
 * test_home has to run before other code reads the home folder, because it sets TRELVOHQ_HOME and
 * then installs LogCapture as the log sink.
 */
#pragma once
// A route table in memory, a private home folder and a capture of the log, shared by
// the route and engine tests.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/home.h"
#include "core/log_sink.h"
#include "routes/route_journal.h"
#include "routes/route_system.h"

namespace trelvo::testing {

class LogCapture final : public LogSink {
 public:
  static LogCapture& get() {
    // The first call installs the sink. The object is never deleted, so code that logs while
    // statics are being destroyed still finds it alive.
    static LogCapture* log = [] {
      auto* l = new LogCapture;
      set_log_sink(l);
      return l;
    }();
    return *log;
  }
  void record(Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {}: {}", level_name(level), target, message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Empties the buffer, so the next take() returns just what was logged in between; grep()
    // leaves the lines in place.
    return std::exchange(lines_, {});
  }
  // The captured lines that contain `part`.
  std::vector<std::string> grep(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static const char* level_name(Level l) {
    switch (l) {
      case Level::Error: return "ERROR";
      case Level::Warn: return "WARN";
      case Level::Info: return "INFO";
      case Level::Debug: return "DEBUG";
      default: return "TRACE";
    }
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Points the home folder at a fresh folder before anything settles it.
inline const std::filesystem::path& test_home() {
  static const std::filesystem::path home = [] {
    // A child process of a test works in its parent's home folder.
    if (const char* given = std::getenv("TRELVO_TEST_SHARED_HOME")) {
      setenv("TRELVOHQ_HOME", given, 1);
      LogCapture::get();
      // Returning here skips the atexit handler below, so the child's exit doesn't delete the
      // folder its parent is still using.
      return std::filesystem::path(given);
    }
    char tmpl[] = "/tmp/trelvo-test-home-XXXXXX";
    std::filesystem::path p = mkdtemp(tmpl);
    setenv("TRELVOHQ_HOME", p.c_str(), 1);
    LogCapture::get();
    // atexit takes a plain function pointer, so the lambda can't capture p and reads the path back
    // from TRELVOHQ_HOME, which must still name this folder at exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("TRELVOHQ_HOME"), ec);
    });
    return p;
  }();
  EXPECT_EQ(home_dir(), home);
  return home;
}

inline void write_text_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text can be read back as soon
  // as the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

// The public fields set up a test and hold its results. A test that touches them while another
// thread uses the object has to lock mu itself, and must not call a locking method while holding
// it.
class FakeRouteSystem : public RouteSystem {
 public:
  Status add_route(std::uint64_t luid, const GameRoute& r) override {
    std::lock_guard lock(mu);
    // Logged ahead of the refusal check, so ops also shows attempts that failed.
    ops.push_back("add " + r.text());
    // One entry per add attempt: whether the journal file was already there before the route went
    // in.
    journal_at_add.push_back(std::filesystem::exists(route_journal_path()));
    if (refuse_add.count(r.text())) return fail(fmt::format("adding route {} failed (system error 17)", r.text()), 17);
    auto& t = table[luid];
    // Adding a route twice succeeds and leaves one entry.
    if (std::find(t.begin(), t.end(), masked(r)) == t.end()) t.push_back(masked(r));
    return {};
  }
  Status delete_route(std::uint64_t luid, const GameRoute& r) override {
    std::lock_guard lock(mu);
    ops.push_back("delete " + r.text());
    if (refuse_delete.count(r.text())) return fail(fmt::format("removing route {} failed (system error 1)", r.text()), 1);
    std::erase(table[luid], masked(r));
    return {};
  }
  std::optional<std::uint64_t> best_route_luid(std::uint32_t dst) override {
    std::lock_guard lock(mu);
    if (best_override) return *best_override;
    std::optional<std::uint64_t> best;
    int best_prefix = -1;
    for (const auto& [luid, routes] : table)
      for (const auto& r : routes)
        if (r.contains_address(dst) && r.prefix > best_prefix) best = luid, best_prefix = r.prefix;
    return best ? best : default_luid;
  }
  std::vector<AdapterInfo> list_adapters() override {
    std::lock_guard lock(mu);
    return adapters;
  }
  bool is_elevated() override { return elevated; }
  void remove_leftover_adapter() override {
    std::lock_guard lock(mu);
    ops.push_back("remove adapter");
  }
  std::optional<std::uint32_t> tunnel_in_use(std::uint32_t journal_pid) override {
    std::lock_guard lock(mu);
    if (live_pids.count(journal_pid)) return journal_pid;
    return holder;
  }

  Status add_translation(Ipv4 tunnel) override {
    std::lock_guard lock(mu);
    ops.push_back("translate to " + tunnel.text());
    if (refuse_translation) return fail("Could not process rule: No such file or directory", 2);
    translated = tunnel;
    return {};
  }
  void remove_translation(Ipv4 tunnel) override {
    std::lock_guard lock(mu);
    ops.push_back("untranslate " + tunnel.text());
    translated.reset();
  }
  void recover_translation(std::optional<Ipv4> address) override {
    std::lock_guard lock(mu);
    ops.push_back("recover translation to " + (address ? address->text() : std::string("none")));
  }
  std::vector<Ipv4Net> main_routes_within(const GameRoute& r) override {
    std::lock_guard lock(mu);
    // find() rather than [], so a query adds no empty entry to kept.
    auto it = kept.find(r.text());
    return it == kept.end() ? std::vector<Ipv4Net>{} : it->second;
  }
  void remove_stale_rules() override {
    std::lock_guard lock(mu);
    ops.push_back("remove rules");
  }
  void retrack_flows(const std::vector<GameRoute>& routes, Ipv4 tunnel) override {
    std::lock_guard lock(mu);
    std::string line = "retrack";
    for (const auto& r : routes) line += " " + r.text();
    ops.push_back(line + " from other than " + tunnel.text());
  }

  std::map<std::string, std::vector<Ipv4Net>> kept;  // the main table's more specific routes, per game route
  bool refuse_translation = false;  // a kernel without nftables translation
  std::optional<Ipv4> translated;

  std::set<std::uint32_t> live_pids;    // journal writers still running our executable
  std::optional<std::uint32_t> holder;  // another process holding the device

  std::set<std::string> routes_on(std::uint64_t luid) {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& r : table[luid]) out.insert(r.text());
    return out;
  }
  std::size_t route_count() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [luid, routes] : table) n += routes.size();
    return n;
  }

  static GameRoute masked(const GameRoute& r) { return GameRoute{ipv4_from_u32(r.network()), r.prefix}; }

  std::mutex mu;
  std::map<std::uint64_t, std::vector<GameRoute>> table;
  std::set<std::string> refuse_add, refuse_delete;
  // Unset means look in the table. Set to an inner nullopt, it makes best_route_luid() answer that
  // there is no route, without falling back to default_luid.
  std::optional<std::optional<std::uint64_t>> best_override;
  std::optional<std::uint64_t> default_luid = 2;  // the normal connection's interface
  std::vector<AdapterInfo> adapters;
  bool elevated = true;
  std::vector<std::string> ops;
  std::vector<bool> journal_at_add;
};

// The parse result is dereferenced unchecked, so text must be a valid CIDR.
inline GameRoute route(const char* text) { return *parse_route_cidr(text); }

inline std::vector<GameRoute> routes_of(std::initializer_list<const char*> texts) {
  std::vector<GameRoute> out;
  for (const char* t : texts) out.push_back(route(t));
  return out;
}

}  // namespace trelvo::testing
