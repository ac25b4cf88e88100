// with-topo.sh leaves nothing behind: not after a normal exit, not after SIGTERM, and a run
// killed outright is swept by the next one, which leaves live runs alone.
#include "netns/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::read_text;

const std::string harness = std::string(TRELVO_SOURCE_DIR) + "/tests/netns/with-topo.sh";

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pipe) ::pclose(pipe);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces";
    char folder[] = "/tmp/topo-cleanup-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // A command for inside pc that records the topology id and every process of its namespaces.
  std::string record_then(const std::string& rest) const {
    return "echo $TOPO_ID >" + dir_ + "/id.tmp; "
           "for ns in $(ip netns list | awk '{print $1}' | grep \"^trelvo-$TOPO_ID-\"); do "
           "ip netns pids $ns; done >" + dir_ + "/pids; mv " + dir_ + "/id.tmp " + dir_ + "/id; " + rest;
  }

  // The topology's id once its command runs; a harness that ends first says so at once
  // (none: it has ended and been reaped).
  std::string wait_for_id(pid_t harness = 0) const {
    int status = -1;
    EXPECT_TRUE(test::wait_until([&] {
      if (exists(dir_ + "/id")) return true;
      status = harness > 0 ? test::wait_exit(harness, 0ms) : 0;
      return status != -1;
    }, 120s)) << "the harness set nothing up in two minutes";
    EXPECT_TRUE(exists(dir_ + "/id")) << "the harness ended (" << status << ") before its command ran";
    std::string id = read_text(dir_ + "/id");
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  void expect_clean(const std::string& id) const {
    ASSERT_EQ(id.size(), 6u);
    EXPECT_EQ(command_output("ip netns list | grep -c trelvo-" + id), "0\n");
    EXPECT_EQ(command_output("pgrep -f [t]w" + id + " | wc -l"), "0\n");
    EXPECT_FALSE(exists("/run/trelvo-topo/" + id));
    EXPECT_FALSE(exists("/etc/netns/trelvo-" + id + "-pc"));
    EXPECT_FALSE(exists("/var/run/wireguard/tw" + id + "r1.sock"));
    std::string pids = read_text(dir_ + "/pids");
    int count = 0;
    for (size_t at = 0; at < pids.size();) {
      size_t end = pids.find('\n', at);
      pid_t pid = std::atoi(pids.substr(at, end - at).c_str());
      if (pid > 0) {
        ++count;
        EXPECT_TRUE(test::wait_until([&] { return test::process_gone(pid); }, 2s)) << "pid " << pid;
      }
      at = end == std::string::npos ? pids.size() : end + 1;
    }
    EXPECT_GE(count, 3) << "expected wireguard-go, the forwarder and the DNS stub among:\n" << pids;
  }

  std::string dir_;
};

TEST_F(Cleanup, NormalExitReturnsTheStatusAndRemovesEverything) {
  pid_t pid = test::spawn({harness, "--relays", "2", "--", "sh", "-c", record_then("exit 5")});
  EXPECT_EQ(test::wait_exit(pid, 120s), 5);
  expect_clean(wait_for_id());
}

TEST_F(Cleanup, SigtermRemovesEverything) {
  pid_t pid = test::spawn({harness, "--", "sh", "-c", record_then("exec sleep 60")});
  std::string id = wait_for_id(pid);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test::wait_exit(pid, 60s), 143);
  expect_clean(id);
}

TEST_F(Cleanup, RunKilledOutrightIsSweptByTheNextRun) {
  pid_t pid = test::spawn({harness, "--", "sh", "-c", record_then("exec sleep 60")});
  std::string id = wait_for_id(pid);
  ::kill(pid, SIGKILL);
  test::wait_exit(pid, 5s);
  pid_t next = test::spawn({harness, "--relays", "0", "--", "true"});
  EXPECT_EQ(test::wait_exit(next, 120s), 0);
  expect_clean(id);
}

// A run in a process namespace of its own sees none of the other runs' pids: the topology in
// use keeps its relay all the same, and goes at its own end.
TEST_F(Cleanup, ARunInAnotherProcessNamespaceLeavesATopologyInUseAlone) {
  pid_t pid = test::spawn({harness, "--", "sh", "-c", record_then("exec sleep 60")});
  std::string id = wait_for_id(pid);
  ASSERT_EQ(id.size(), 6u);
  pid_t next = test::spawn({"unshare", "--pid", "--fork", "--mount-proc", harness, "--relays", "0", "--", "true"});
  EXPECT_EQ(test::wait_exit(next, 120s), 0);
  EXPECT_TRUE(exists("/var/run/wireguard/tw" + id + "r1.sock")) << "the relay's WireGuard went";
  EXPECT_EQ(command_output("ip netns list | grep -c trelvo-" + id + "-"), "3\n") << "the live topology lost its namespaces";
  EXPECT_TRUE(exists("/run/trelvo-topo/" + id + "/owner")) << "the live topology lost its state";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test::wait_exit(pid, 60s), 143);
  expect_clean(id);
}

TEST_F(Cleanup, NotRootSkips) {
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  if (std::system((as_nobody + "test -x " + harness).c_str()) != 0)
    GTEST_SKIP() << "the source tree is not readable by uid 65534";
  std::string out = command_output(as_nobody + harness +
                                   " -- true; echo status=$?");
  EXPECT_EQ(out, "SKIP: needs root and network namespaces\nstatus=77\n");
}

}  // namespace
}  // namespace trelvo
