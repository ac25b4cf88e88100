/*
 * Turns ping samples into a picture in stages: keep those of the last five minutes, derive a
 * vertical scale from the largest value, cut each series into runs at lost pings and pass the runs
 * to ImGui. draw_graph_card expects samples already selected in its view, then scales and paints
 * them. Both series share one scale and one clock, so they line up; the session is painted last
 * and lies on top.
 */
#include "ui/home/ping_plot.h"

#include <algorithm>
#include <fmt/format.h>

#include "ui/home/paint.h"
#include "ui/text.h"

namespace trelvo {

// Each row's limit is four times its step, so the fourth grid line lands on the limit. Above 2000
// the step is 1000 and the top 4000; plot_shapes draws higher pings at the top edge.
double plot_step(double m) {
  static constexpr std::pair<double, double> rows[] = {{80, 20},   {100, 25},  {200, 50},  {300, 75},   {400, 100},
                                                       {600, 150}, {800, 200}, {1000, 250}, {2000, 500}};
  for (auto [limit, step] : rows)
    if (m <= limit) return step;
  return 1000;
}

PlotScale plot_scale(const std::vector<PingSample>& a, const std::vector<PingSample>& b) {
  // Starting at 60 gives a top of at least 80 ms, even without samples. The 5 % is headroom: a
  // peak of 96 becomes 100.8, just past the 100 row, so the step is 50 and the top 200.
  double m = 60;
  for (const auto* series : {&a, &b})
    for (const auto& s : *series)
      if (s.rtt) m = std::max(m, *s.rtt);
  double step = plot_step(1.05 * m);
  return {step, 4 * step};
}

PlotSeries select_plot_samples(HomeState s, const std::vector<std::pair<double, std::optional<double>>>& history,
                               const std::vector<PingSample>& direct, double now) {
  PlotSeries out;
  if (s == HomeState::On && !history.empty()) {
    // Pins the newest history sample to now. With now at 1000 and the last sample at 40, the
    // offset is 960, which is also the session's start; a sample at 10 lands at 970.
    double offset = now - history.back().first;
    out.turned_on = offset;
    for (const auto& [t, rtt] : history)
      if (now - (t + offset) <= plot_window_s) out.session.push_back({t + offset, rtt});
  }
  // Direct samples from the session's start onwards are left out, so the two series do not overlap
  // in time.
  for (const auto& d : direct)
    if (now - d.t <= plot_window_s && (!out.turned_on || d.t < *out.turned_on)) out.baseline.push_back(d);
  return out;
}

PlotShapes plot_shapes(ImVec2 min, ImVec2 max, double now, double window, double top,
                       const std::vector<PingSample>& samples) {
  PlotShapes out;
  std::vector<ImVec2> run;
  auto close = [&] {
    if (run.size() >= 2) out.lines.push_back(run);
    run.clear();
  };
  for (const auto& s : samples) {
    if (!s.rtt) {
      close();
      continue;
    }
    // Age runs leftwards: in a 300 s window, a sample 75 s old sits a quarter of the width in from
    // the right edge.
    float x = static_cast<float>(max.x - (max.x - min.x) * (now - s.t) / window);
    float y = static_cast<float>(max.y - (max.y - min.y) * std::min(*s.rtt, top) / top);
    run.emplace_back(x, y);
  }
  // Must come before the last close, which empties the run. A single answer between two losses is
  // not drawn; only the final run can become a dot.
  if (run.size() == 1) out.dot = run.front();
  close();
  return out;
}

void draw_ping_plot(ImDrawList* dl, ImVec2 min, ImVec2 max, double now, double window, double top,
                    const std::vector<PingSample>& samples, Rgba colour, float width) {
  PlotShapes shapes = plot_shapes(min, max, now, window, top, samples);
  for (const auto& line : shapes.lines)
    dl->AddPolyline(line.data(), static_cast<int>(line.size()), to_imgui(colour), ImDrawFlags_None, width);
  if (shapes.dot) dl->AddCircleFilled(*shapes.dot, 2.5f, to_imgui(colour), 12);
}

// With x at 100, a width of 50 and the right edge at 150, the label would end at 156, so it starts
// at 44 instead.
float turned_on_label_left(float x, float text_width, float plot_right) {
  return x + 6 + text_width <= plot_right ? x + 6 : x - 6 - text_width;
}

void draw_graph_card(ImDrawList* dl, ImVec2 a, ImVec2 b, const GraphCardView& v) {
  dl->AddRectFilled(a, b, to_imgui(PANEL), 12);
  inner_outline(dl, a, b, LINE, 12);
  put_text(dl, {a.x + 16, a.y + 20}, Anchor::LeftCentre, "Ping, last 5 minutes", Family::Proportional, 12, TEXT_MUTED);
  if (v.live_shown)
    put_text(dl, {b.x - 16, a.y + 20}, Anchor::RightCentre, v.stability_word, Family::Proportional, 12, TEXT_MUTED);
  ImVec2 p0(a.x + 44, a.y + 38), p1(b.x - 16, b.y - 14);
  const auto& s = v.series;
  bool any_baseline = std::any_of(s.baseline.begin(), s.baseline.end(), [](const PingSample& x) { return x.rtt; });
  // A baseline of lost pings alone counts as empty, but one session sample, even a lost one,
  // brings up the grid.
  if (s.session.empty() && !any_baseline) {
    inner_outline(dl, {a.x + 2, p0.y}, {b.x - 2, p1.y}, LINE, 8);
    const char* text = v.state == HomeState::On ? "Measuring…" : "Live stats appear here when Trelvo is ON.";
    put_text(dl, {(a.x + b.x) / 2, (p0.y + p1.y) / 2}, Anchor::Centre, text, Family::Proportional, 13, TEXT_MUTED);
    return;
  }
  PlotScale scale = plot_scale(s.session, s.baseline);
  dl->AddLine({p0.x, p1.y}, {p1.x, p1.y}, to_imgui(LINE), 1);
  put_text(dl, {p0.x - 6, p1.y}, Anchor::RightCentre, "0", Family::Num, 10, TEXT_MUTED);
  for (int k = 1; k <= 4; ++k) {
    double value = k * scale.step;
    float y = static_cast<float>(p1.y - (p1.y - p0.y) * value / scale.top);
    for (float x = p0.x; x < p1.x; x += 7) dl->AddLine({x, y}, {std::min(x + 3, p1.x), y}, to_imgui(LINE), 1);
    put_text(dl, {p0.x - 6, y}, Anchor::RightCentre, fmt::format("{:.0f} ms", value), Family::Num, 10, TEXT_MUTED);
  }
  draw_ping_plot(dl, p0, p1, v.now, plot_window_s, scale.top, s.baseline, TEXT_MUTED, 1.6f);
  if (any_baseline && !s.turned_on)
    put_text(dl, {p1.x, p0.y + 2}, Anchor::RightTop, "Your normal ping", Family::Proportional, 11, TEXT_MUTED);
  if (s.turned_on && v.now - *s.turned_on <= plot_window_s) {
    float x = static_cast<float>(p1.x - (p1.x - p0.x) * (v.now - *s.turned_on) / plot_window_s);
    for (float y = p0.y; y < p1.y; y += 5) dl->AddLine({x, y}, {x, std::min(y + 2, p1.y)}, to_imgui(Rgba{40, 108, 128, 128}), 1);
    float left = turned_on_label_left(x, text_size("Turned ON", Family::Proportional, 11).x, p1.x);
    put_text(dl, {left, p0.y + 2}, Anchor::LeftTop, "Turned ON", Family::Proportional, 11, ACCENT);
  }
  draw_ping_plot(dl, p0, p1, v.now, plot_window_s, scale.top, s.session, ACCENT, 2.2f);
}

}  // namespace trelvo
