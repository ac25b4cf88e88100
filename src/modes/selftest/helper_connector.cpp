// The helper checks speak to their own network helper through the window's worker client.
#include "modes/selftest/selftest.h"
#include "worker/client.h"

namespace trelvo {
namespace {

// Lets the helper checks drive a WorkerClient through the HelperClient interface: engine commands
// are wrapped for the worker, and the state is read as a copy.
class WorkerHelperClient : public HelperClient {
 public:
  explicit WorkerHelperClient(std::unique_ptr<WorkerClient> c) : client_(std::move(c)) {}
  Status send_engine(const Cmd& cmd) override { return send_to_worker(*client_, ToWorker::Engine{cmd}); }
  EngineState engine_state() override { return client_->state->copy(); }

 private:
  std::unique_ptr<WorkerClient> client_;  // its destructor closes both pipes
};

class WorkerHelperConnector : public HelperConnector {
 public:
  Result<std::unique_ptr<HelperClient>> connect(const std::string& pipe, const std::string& token,
                                                std::chrono::milliseconds timeout) override {
    auto c = connect_worker(pipe, token, timeout);
    if (!c) {
      const std::string& why = c.error().message;
      // Gives every connection error the same opening without doubling it: a message that already
      // starts with the prefix passes unchanged, any other gets it put in front. The error code is
      // kept either way.
      const std::string prefix = "could not reach the network helper: ";
      return fail(why.rfind(prefix, 0) == 0 ? why : prefix + why, c.error().code);
    }
    return std::unique_ptr<HelperClient>(std::make_unique<WorkerHelperClient>(std::move(*c)));
  }
};

}  // namespace

std::unique_ptr<HelperConnector> default_helper_connector() { return std::make_unique<WorkerHelperConnector>(); }

}  // namespace trelvo
