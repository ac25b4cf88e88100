// The self-test and the path check, elevated and holding the lock: they may build tunnels
// and routes, so each run gets a network namespace of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_run.h"
#include "core/logger.h"

namespace trelvo {
namespace {

using test::AppHome;
using test::slurp;

test::RunOptions in_own_network() {
  test::RunOptions o;
  o.own_network = true;
  return o;
}

// Whether the self-test passes here depends on the namespace (its loopback is down); what
// start-up does with the report does not.
TEST(LockedModes, SelfTestReportFileLogAndBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the elevated self-test and a network namespace";
  {
    AppHome home;  // with "--path-check" as well: only the self-test runs
    const auto ended = home.trelvo({"--path-check", "--e2e"}, in_own_network());
    const std::string text = slurp(home.file("e2e-result.txt"));
    ASSERT_NE(text.find("RESULT: "), std::string::npos) << ended.output;
    const bool passed = text.find("RESULT: ALL PASSED") != std::string::npos;
    EXPECT_EQ(ended.code, passed ? 0 : 1) << ended.output;
    EXPECT_FALSE(std::filesystem::exists(home.file("path-check.txt")));
    EXPECT_NE(home.log().find("e2e result:\\n" + escape_log_text(text)), std::string::npos);
    EXPECT_NE(ended.output.find(fmt::format("End-to-end test {}\n\n{}\n\nSaved to {}\n", passed ? "PASSED" : "FAILED",
                                            text, home.file("e2e-result.txt").string())),
              std::string::npos)
        << ended.output;
  }
  {
    AppHome home;
    const auto ended = home.trelvo({"--e2e", "--quiet"}, in_own_network());
    EXPECT_TRUE(ended.code == 0 || ended.code == 1) << ended.output;
    EXPECT_TRUE(std::filesystem::exists(home.file("e2e-result.txt")));
    EXPECT_EQ(ended.output.find("End-to-end test"), std::string::npos) << ended.output;
  }
}

TEST(LockedModes, PathCheckReportFileAndLogWithoutBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the elevated path check and a network namespace";
  AppHome home;
  const auto ended = home.trelvo({"--path-check"}, in_own_network());
  EXPECT_EQ(ended.code, 1) << ended.output;  // no relay saved
  const std::string text = slurp(home.file("path-check.txt"));
  EXPECT_FALSE(text.empty());
  EXPECT_NE(home.log().find("path check:\\n" + escape_log_text(text)), std::string::npos);
  EXPECT_EQ(ended.output.find("Saved to"), std::string::npos) << ended.output;
  EXPECT_EQ(ended.output.find("Report written to"), std::string::npos) << "not a terminal: " << ended.output;

  // Started from a terminal (script(1) gives it one), it says where the report went.
  const auto typed = home.run({"/usr/bin/script", "-q", "-e", "-c", test::trelvo_exe() + " --path-check", "/dev/null"},
                              in_own_network());
  EXPECT_NE(typed.output.find("Report written to " + home.file("path-check.txt").string()), std::string::npos)
      << typed.output;
}

}  // namespace
}  // namespace trelvo
