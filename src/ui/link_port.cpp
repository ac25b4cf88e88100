/*
 * Adapts an EngineLink to the LinkPort interface by forwarding to the link's free functions and
 * fields, so callers depend on the interface alone.
 */
#include "ui/link_port.h"

#include "worker/engine_link.h"

namespace trelvo {
namespace {

// Owns the link and destroys it along with itself.
class RealLink final : public LinkPort {
 public:
  explicit RealLink(std::unique_ptr<EngineLink> link) : link_(std::move(link)) {}
  void poll_launch(bool auto_discovery) override { poll_worker_launch(*link_, auto_discovery); }
  EngineState engine_state() override { return current_engine_state(*link_); }
  DiscoverySnap discovery() override { return current_discovery_snap(*link_); }
  // The exchange empties the field, so an error is handed out once.
  std::optional<std::string> take_error() override { return std::exchange(link_->last_error, std::nullopt); }
  void send(Cmd cmd) override { send_engine_command(*link_, std::move(cmd)); }
  // The qualifier is needed: inside the class, the member of the same name hides the free
  // function.
  void start_worker_launch() override { trelvo::start_worker_launch(*link_); }
  void shutdown() override { shutdown_engine_link(*link_); }
  bool finished() override {
    // A zero timeout makes this a poll; the flags are read after it, as in wait_finished.
    wait_engine_link_shutdown(*link_, std::chrono::milliseconds(0));
    return link_->engine_done && !link_->worker_connected();
  }
  bool wait_finished(std::chrono::milliseconds timeout) override {
    wait_engine_link_shutdown(*link_, timeout);
    return link_->engine_done && !link_->worker_connected();
  }
  bool elevated() const override { return link_->elevated; }
  bool worker_connected() const override { return link_->worker_connected(); }
  bool launch_pending() const override { return link_->launch.has_value(); }
  bool prompt_open() const override { return link_->prompt_open(); }
  void set_pids(std::set<std::uint32_t> pids) override { set_discovery_pids(*link_, std::move(pids)); }

 private:
  std::unique_ptr<EngineLink> link_;
};

}  // namespace

// Takes ownership. The link must not be null, since the methods dereference it without checking.
std::unique_ptr<LinkPort> wrap_engine_link(std::unique_ptr<EngineLink> link) {
  return std::make_unique<RealLink>(std::move(link));
}

}  // namespace trelvo
