// The small program that stands in for the running executable in the update tests. A copy
// of it in a temporary folder updates itself; the copy the update starts again reports
// through the marker file named by UPDATE_TEST_MARKER.
//   fake_app update MANIFEST_URL    check, download, install, relaunch, then quit slowly
//   fake_app --wait-instance        (the relaunched copy) note whether the lock was free
//   fake_app download URL SHA256 SIGNATURE    download only; prints the peak resident memory
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/channel.h"
#include "platform/instance_lock.h"
#include "platform/spawn.h"
#include "update/update.h"

namespace {

using namespace trelvo;

void note(const std::string& line) {
  const char* marker = getenv("UPDATE_TEST_MARKER");
  if (!marker) return;
  int fd = ::open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string text = line + "\n";
  if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) perror("marker");
  if (fd >= 0) ::close(fd);
}

long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int update(const std::string& manifest_url) {
  auto lock = acquire_single_instance(false);
  if (!lock) return note("old: no lock"), 3;
  auto [tx, rx] = make_channel<UiMsg>();
  check_for_update(tx, manifest_url);
  auto checked = std::get<UiMsg::UpdateCheck>(rx.try_recv().value().value).result;
  if (!checked || !*checked) return note("old: check " + (checked ? "no update" : checked.error().message)), 4;
  download_update(tx, **checked);
  auto path = std::get<UiMsg::UpdateInstalled>(rx.try_recv().value().value).result;
  if (!path) return note("old: download " + path.error().message), 5;
  if (auto s = install_update(*path); !s) return note("old: install " + s.error().message), 6;
  relaunch_after_update();
  // The window's quit takes a while; the new copy must not start before it is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  note("old: exit");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--wait-instance" && argc == 2) {
    auto lock = acquire_single_instance(false);
    auto exe = own_executable();
    note("new: lock " + std::string(lock ? "free" : "held") + " exe " + (exe ? exe->string() : "?"));
    // Started by the update's helper, it stays up like a window until the helper has seen it
    // hold the lock and gone; the previous build put back is the helper itself.
    const pid_t starter = ::getppid();
    for (int i = 0; i < 500 && ::getsid(0) != ::getpid() && ::getppid() == starter; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  if (mode == "update" && argc == 3) return update(argv[2]);
  if (mode == "download" && argc == 5) {
    long before = peak_rss_kb();
    auto got = download_verified(Manifest{"1.0", argv[2], argv[3], "", argv[4]});
    std::printf("%s %ld %ld\n", got ? "ok" : got.error().message.c_str(), before, peak_rss_kb());
    return got ? 0 : 1;
  }
  std::fprintf(stderr, "usage: fake_app update URL | --wait-instance | download URL SHA256 SIGNATURE\n");
  return 2;
}
