#pragma once
// The ping history plot: sample selection, scale and the runs a series is drawn as.
#include <imgui.h>

#include <optional>
#include <utility>
#include <vector>

#include "brand/palette.h"
#include "ui/home/home_state.h"

namespace trelvo {

struct PingSample {
  double t;                   // seconds
  std::optional<double> rtt;  // milliseconds; none when lost
};

inline constexpr double plot_window_s = 300;

// The grid step for the largest value m (already raised by 5 %).
double plot_step(double m);
struct PlotScale {
  double step, top;
};
PlotScale plot_scale(const std::vector<PingSample>& a, const std::vector<PingSample>& b);

struct PlotSeries {
  std::vector<PingSample> session, baseline;
  std::optional<double> turned_on;  // wall-clock time the connection turned on
};
// `history` counts seconds from the session start; `direct` holds Unix times.
PlotSeries select_plot_samples(HomeState s, const std::vector<std::pair<double, std::optional<double>>>& history,
                               const std::vector<PingSample>& direct, double now);

// What a series is drawn as: open polylines (two or more points) and at most one dot.
struct PlotShapes {
  std::vector<std::vector<ImVec2>> lines;
  std::optional<ImVec2> dot;
};
PlotShapes plot_shapes(ImVec2 min, ImVec2 max, double now, double window, double top,
                       const std::vector<PingSample>& samples);
void draw_ping_plot(ImDrawList* dl, ImVec2 min, ImVec2 max, double now, double window, double top,
                    const std::vector<PingSample>& samples, Rgba colour, float width);

// Left edge of the "Turned ON" label, `text_width` wide, beside the marker at `x`: right of it,
// or left of it when it would run past the plot's right edge (the first seconds after ON).
float turned_on_label_left(float x, float text_width, float plot_right);

struct GraphCardView {
  HomeState state = HomeState::Off;
  bool live_shown = false;
  const char* stability_word = "";
  PlotSeries series;
  double now = 0;
};
void draw_graph_card(ImDrawList* dl, ImVec2 min, ImVec2 max, const GraphCardView& v);

}  // namespace trelvo
