/*
 * Points the test program at a throwaway home folder before main runs, then gives the tests one
 * shared service, a clock they can set and the log's text.
 */
#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "account/session.h"
#include "core/home.h"
#include "core/logger.h"

namespace trelvo::testing {

namespace {

// Settled before main, once per process, and removed at its end (it holds a device key).
struct PrivateHome {
  std::filesystem::path dir;
  PrivateHome() {
    char tmpl[] = "/tmp/trelvo-account-home-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("TRELVOHQ_HOME", dir.c_str(), 1);
    unsetenv("TRELVOHQ_SERVICE_URL");
    unsetenv("TRELVOHQ_SERVICE_KEY");
    unsetenv("TRELVOHQ_SERVICE_CA");
    // Comes after the home variable is set, because log_text() looks for the log under home_dir().
    install_logger();
  }
  ~PrivateHome() {
    // With an error code a failed removal does not throw, which in a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
[[maybe_unused]] const PrivateHome g_home;

}  // namespace

FakeService& service() {
  static FakeService s;
  return s;
}

std::string log_text() {
  log_flush();
  std::ifstream in(home_dir() / "trelvo.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void fix_clock(std::uint64_t now) {
  set_unix_now_source([now] { return now; });
}

void reset_clock() { set_unix_now_source({}); }

void clear_home() {
  std::error_code ec;
  for (const char* f : {"account.json", "pending-login.json", "device-key.json", "network.json", "link-asked.json"})
    std::filesystem::remove(home_dir() / f, ec);
}

}  // namespace trelvo::testing
