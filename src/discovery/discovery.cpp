/*
 * Runs a kernel network trace and turns its UDP datagrams into per-server flows of the watched
 * processes. Starting builds a sink that owns the flow owners and shares the flow table and clock
 * with the Discovery; the trace hands it datagrams, and it finds the process behind each and
 * records the packet. Snapshots and changes of the watched set reach the same table from outside,
 * under its mutex. The watched set lives in the table and not in the trace, so it can be set
 * before a start and survives a stop.
 */
#include "discovery/discovery.h"

#include <cerrno>
#include <thread>

#include "core/log.h"
#include "platform/sys.h"

namespace trelvo {

namespace {

constexpr std::string_view target = "Trelvo::discovery";

// What the trace thread owns: the flow owners are used by that thread only.
struct TraceSink {
  std::shared_ptr<SharedFlowTable> table;
  std::shared_ptr<const Clock> clock;
  FlowOwners owners;

  void on_datagram(const UdpDatagram& d) {
    // Cheap checks first: most datagrams of the machine belong to no watched process.
    if (!table->watching.load(std::memory_order_relaxed) || is_ignored_remote(d.remote)) return;
    // The age is taken off so that the rate windows follow when the datagram passed, not when it
    // was handed over: one that is 300 ms old counts 300 ms earlier.
    const TimePoint now = clock->now() - d.age;
    const auto pid = owners.owner(UdpEnds{d.local, d.local_port, d.remote, d.remote_port},
                                  table->watched_generation.load(), now);
    if (!pid) return;
    // Locked only after the owner lookup: that lookup can call the `watched` callback, which takes
    // this same non-recursive mutex.
    std::lock_guard lock(table->mutex);
    record_flow_packet(table->table, *pid, d.remote, d.remote_port, d.size,
                       d.sent ? Direction::Sent : Direction::Received, now);
  }
};

std::string start_error(const Error& e) { return fmt::format("Discovery could not start: {}", e.message); }

// A start that succeeded only on the retry logs no start line.
void started(Discovery& d, std::unique_ptr<PacketTrace> trace, bool first_try) {
  if (auto pid = trace->recovered_from())
    log_info(target, "discovery: took over trace session {} left by process {}", d.session_name, *pid);
  d.trace = std::move(trace);
  d.error.reset();
  if (first_try) log_info(target, "discovery: kernel network trace started");
}

}  // namespace

Discovery::Discovery(std::string name, std::shared_ptr<const Clock> c)
    : session_name(std::move(name)),
      flow_table(std::make_shared<SharedFlowTable>()),
      clock(std::move(c)) {}

Discovery::~Discovery() { stop_discovery(*this); }

Discovery new_discovery(std::string session_name, std::shared_ptr<const Clock> clock) {
  return Discovery(std::move(session_name), std::move(clock));
}

Result<std::unique_ptr<PacketTrace>> start_kernel_trace(Discovery& d) {
  // Holds the table itself, not `d`: a Discovery can be moved while the trace runs.
  auto watched = [table = d.flow_table] {
    std::lock_guard lock(table->mutex);
    return table->table.watched_pids;
  };
  // The user is copied here, so a later change to d.user counts from the next start.
  auto build = [user = d.user](const std::set<std::uint32_t>& pids) { return GameSockets(pids, user); };
  FlowOwners owners(std::move(build), std::move(watched));
  auto sink = std::make_shared<TraceSink>(TraceSink{d.flow_table, d.clock, std::move(owners)});
  return PacketTrace::start(d.session_name, "etw", [sink](const UdpDatagram& u) { sink->on_datagram(u); });
}

void start_discovery(Discovery& d) {
  if (d.trace) return;
  if (!is_elevated()) {
    d.error = "Traffic discovery needs administrator rights.";
    return;
  }
  auto first = start_kernel_trace(d);
  if (first) return started(d, std::move(*first), true);
  // Only "already exists" is worth a second try; other errors are kept for the user at once.
  if (first.error().code != EEXIST) {
    log_warn(target, "discovery: {}", first.error().message);
    d.error = start_error(first.error());
    return;
  }
  // The holder may be a run that is ending right now; a killed one has already let go.
  log_info(target, "discovery: {}; trying once more", first.error().message);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto second = start_kernel_trace(d);
  if (second) return started(d, std::move(*second), false);
  log_warn(target, "discovery: {}", second.error().message);
  d.error = start_error(second.error());
}

void stop_discovery(Discovery& d) {
  if (!d.trace) return;
  auto trace = std::move(d.trace);
  trace->stop();
  log_info(target, "discovery: stopped");
}

void set_watched_pids(Discovery& d, std::set<std::uint32_t> pids) { set_watched_pids(*d.flow_table, std::move(pids)); }

DiscoverySnap discovery_snapshot(Discovery& d) {
  return build_discovery_snap(*d.flow_table, d.trace != nullptr, d.error, d.clock->now());
}

}  // namespace trelvo
