// The self-test and the path check, elevated and holding the lock: they may build tunnels
// and routes, so each run gets a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_run.h"

namespace trelvo {
namespace {

using test::AppHome;
using test::slurp;

test::RunOptions in_own_network() {
  test::RunOptions o;
  o.own_network = true;
  return o;
}

TEST(LockedModes, SelfTestReportFileLogAndBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the elevated self-test and a network namespace";
  const std::string text = "This build does not include the end-to-end self-test yet.";
  {
    AppHome home;  // with "--path-check" as well: only the self-test runs
    const auto ended = home.trelvo({"--path-check", "--e2e"}, in_own_network());
    EXPECT_EQ(ended.code, 1) << ended.output;
    EXPECT_EQ(slurp(home.file("e2e-result.txt")), text);
    EXPECT_FALSE(std::filesystem::exists(home.file("path-check.txt")));
    EXPECT_NE(home.log().find("e2e result:\n" + text), std::string::npos);
    EXPECT_NE(ended.output.find("End-to-end test FAILED\n\n" + text + "\n\nSaved to " +
                                home.file("e2e-result.txt").string() + "\n"),
              std::string::npos)
        << ended.output;
  }
  {
    AppHome home;
    const auto ended = home.trelvo({"--e2e", "--quiet"}, in_own_network());
    EXPECT_EQ(ended.code, 1);
    EXPECT_EQ(ended.output.find("End-to-end test"), std::string::npos) << ended.output;
  }
}

TEST(LockedModes, PathCheckReportFileAndLogWithoutBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the elevated path check and a network namespace";
  const std::string text = "This build does not include the path check yet.";
  AppHome home;
  const auto ended = home.trelvo({"--path-check"}, in_own_network());
  EXPECT_EQ(ended.code, 1) << ended.output;
  EXPECT_EQ(slurp(home.file("path-check.txt")), text);
  EXPECT_NE(home.log().find("path check:\n" + text), std::string::npos);
  EXPECT_EQ(ended.output.find("Saved to"), std::string::npos) << ended.output;
}

}  // namespace
}  // namespace trelvo
