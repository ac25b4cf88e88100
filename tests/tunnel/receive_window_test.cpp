#include "tunnel/receive_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelvo {
namespace {

std::vector<std::uint8_t> data_msg(std::uint64_t counter, std::uint32_t index = 7, std::size_t size = 32,
                                   std::uint32_t type = 4) {
  std::vector<std::uint8_t> d(size, 0);
  for (int i = 0; i < 4 && i < int(size); ++i) d[i] = std::uint8_t(type >> (8 * i));
  for (int i = 0; i < 4 && 4 + i < int(size); ++i) d[4 + i] = std::uint8_t(index >> (8 * i));
  for (int i = 0; i < 8 && 8 + i < int(size); ++i) d[8 + i] = std::uint8_t(counter >> (8 * i));
  return d;
}

struct Step {
  std::uint64_t counter;
  std::uint32_t index;
  WindowVerdict expect;
};

TEST(ReceiveWindow, VerdictSequences) {
  const std::vector<std::vector<Step>> sequences = {
      // in order, a gap, a late arrival, a repeat
      {{5, 7, {1, 0, 0}}, {6, 7, {1, 0, 0}}, {7, 7, {1, 0, 0}}, {10, 7, {1, 2, 0}}, {8, 7, {1, 0, 1}},
       {8, 7, {0, 0, 0}}, {10, 7, {0, 0, 0}}},
      // a long jump is capped
      {{0, 7, {1, 0, 0}}, {20'001, 7, {1, 10'000, 0}}},
      // more than 4095 behind is refused although never seen; exactly 4095 is late
      {{0, 7, {1, 0, 0}}, {5000, 7, {1, 4999, 0}}, {5001 - 4096, 7, {0, 0, 0}}, {5001 - 4095, 7, {1, 0, 1}}},
      // a new receiver index restarts the window without a gap
      {{100, 7, {1, 0, 0}}, {3, 9, {1, 0, 0}}, {4, 9, {1, 0, 0}}, {101, 7, {1, 0, 0}}},
      // after a jump beyond the bitmap, old bits do not haunt the new range
      {{1, 7, {1, 0, 0}}, {4197, 7, {1, 4195, 0}}, {4097, 7, {1, 0, 1}}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    ReceiveWindow w;
    for (std::size_t i = 0; i < sequences[s].size(); ++i) {
      const auto& st = sequences[s][i];
      EXPECT_EQ(update_receive_window(w, data_msg(st.counter, st.index)), st.expect)
          << "sequence " << s << " step " << i << " counter " << st.counter;
    }
  }
}

TEST(ReceiveWindow, OtherDatagramsLeaveItUntouched) {
  ReceiveWindow w;
  update_receive_window(w, data_msg(5));
  const ReceiveWindow before = w;
  for (auto d : {data_msg(6, 7, 31), data_msg(6, 7, 148, 1), data_msg(6, 7, 92, 2), data_msg(6, 7, 64, 3)}) {
    EXPECT_EQ(update_receive_window(w, d), (WindowVerdict{}));
    EXPECT_FALSE(is_transport_data(d));
  }
  EXPECT_EQ(w.next, before.next);
  EXPECT_EQ(w.bitmap, before.bitmap);
}

TEST(ReceiveWindow, CheckDoesNotCommit) {
  ReceiveWindow w;
  update_receive_window(w, data_msg(5));
  // A datagram with a far-ahead counter is only checked (it failed authentication).
  EXPECT_EQ(check_receive_window(w, data_msg(1'000'000)), (WindowVerdict{1, 10'000, 0}));
  EXPECT_EQ(check_receive_window(w, data_msg(1, 99)), (WindowVerdict{1, 0, 0}));
  EXPECT_EQ(update_receive_window(w, data_msg(6)), (WindowVerdict{1, 0, 0}));
  EXPECT_TRUE(receive_window_has_seen(w, data_msg(6)));
  EXPECT_FALSE(receive_window_has_seen(w, data_msg(7)));
  EXPECT_FALSE(receive_window_has_seen(w, data_msg(6, 99)));
}

}  // namespace
}  // namespace trelvo
