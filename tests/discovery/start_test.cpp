/*
 * Checks that discovery started without rights stays stopped and reports why; under root the
 * verdict comes back as a child's exit code, 2 meaning the rights could not be dropped.
 */
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "platform/sys.h"

namespace trelvo {
namespace {

bool refused_without_rights() {
  auto d = new_discovery("TrelvoDiscoveryTest-unelevated");
  start_discovery(d);
  auto s = discovery_snapshot(d);
  return !s.running && s.error == "Traffic discovery needs administrator rights.";
}

TEST(StartDiscovery, WithoutAdministratorRightsTheSnapshotCarriesTheReason) {
  if (!is_elevated()) {
    EXPECT_TRUE(refused_without_rights());
    return;
  }
  // As root, in a child that has given root up for good.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user id last, because a process that has dropped root may no longer
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    ::_exit(refused_without_rights() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trelvo
