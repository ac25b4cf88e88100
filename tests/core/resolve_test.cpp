// Name lookups run in a network namespace of their own, so no query leaves this
// machine: only /etc/hosts answers, and a real name fails at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/private_mounts.h"
#include "core/wg_conf.h"

namespace trelvo {
namespace {

std::string in_fresh_netns(const std::vector<std::string>& endpoints) {
  return test::in_child([] { return unshare(CLONE_NEWNET) == 0; }, "unshare failed", [&] {
    std::string out;
    for (const auto& e : endpoints) {
      auto r = resolve_endpoint_v4(e);
      out += (r ? r->text() : r.error().message) + "\n";
    }
    return out;
  });
}

TEST(WgEndpoint, NamesGoThroughTheSystemResolver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  std::string out = in_fresh_netns({"localhost:51820", "no-such-host.invalid:1"});
  ASSERT_NE(out, "unshare failed");
  auto nl = out.find('\n');
  EXPECT_EQ(out.substr(0, nl), "127.0.0.1:51820");
  EXPECT_EQ(out.substr(nl + 1).rfind("cannot resolve no-such-host.invalid:1: ", 0), 0u) << out;
}

}  // namespace
}  // namespace trelvo
