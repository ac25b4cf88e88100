/*
 * Waits on several descriptors and returns the positions in the span, not the descriptor numbers,
 * of those with any event, including hang-up or error.
 */
#include <poll.h>

#include "platform/sys.h"

namespace trelvo {

std::vector<std::size_t> poll_readable(std::span<const int> fds, int timeout_ms) {
  std::vector<pollfd> p(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  std::vector<std::size_t> ready;
  // A timeout and a failed poll both give an empty list.
  if (::poll(p.data(), p.size(), timeout_ms) < 1) return ready;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i].revents != 0) ready.push_back(i);
  return ready;
}

}  // namespace trelvo
