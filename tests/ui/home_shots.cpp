// Draws the Home page from fixed data in each of its states in a real window and saves one
// PNG per state; then repaints the ON page every 33 ms for a while and prints its CPU cost.
// With --bench-on SECONDS it only repaints the ON page, and also times the page's drawing
// apart from the GL work (bench/home_on_cpu.sh).
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <stb/stb_image_write.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brand/theme.h"
#include "ui/home/home_panel.h"
#include "ui/pages.h"
#include "ui/present.h"
#include "ui/text.h"

using namespace trelvo;

namespace {

constexpr int kW = 1240, kH = 860;

struct Fixture {
  EngineState engine;
  std::map<std::string, CardMotion> motion;
  std::set<std::string> requested;
  std::map<std::string, GameArt> art;
  bool all_open = false;
  std::optional<std::string> toast;  // drawn over the page as in a window this many points high
  float toast_window_height = 0;
  double now = 1'800'000'000;
  HomeView view;

  Fixture() {
    view.picker.games = {{"cs2", "Counter-Strike 2"}, {"valorant", "VALORANT"}, {"lol", "League of Legends"},
                         {"dota2", "Dota 2"},         {"apex", "Apex Legends"}, {"rl", "Rocket League"}};
    view.picker.recent = {"cs2", "valorant", "dota2"};
    view.picker.card_motion = &motion;
    view.picker.art_requested = &requested;
    view.picker.art = &art;
    view.picker.all_games_open = &all_open;
    view.engine = &engine;
    view.now = now;
    for (int i = 0; i < 200; ++i) {  // a direct-ping ring reaching back 400 s, two a second lost
      double t = now - 400 + 2 * i;
      std::optional<double> rtt = i % 37 == 5 ? std::nullopt : std::optional<double>(38 + 6 * std::sin(i / 5.0));
      view.direct.push_back({t, rtt});
    }
    select("cs2");
  }
  void select(const std::string& id) {
    view.game = view.picker.game = id;
    for (const auto& g : view.picker.games)
      if (g.id == id) view.game_name = g.name;
    view.region_name = view.picker.region_name = "Europe West";
  }
  void state(HomeState s, HomeFlags f = {}) {
    view.state = s;
    view.flags = f;
    engine = EngineState{};
    if (s != HomeState::On) return;
    engine.status = EngineStatus::active();
    engine.relay_label = "Frankfurt 2";
    engine.connected_at = static_cast<std::uint64_t>(now) - 3723;
    engine.live = ProbeStats{60, 59, 27.6, 35, 1.8, 1.67};
    engine.down_loss_pct = 0.34;
    for (int i = 0; i <= 200; ++i) {
      bool lost = i == 120 || i == 121 || i == 160 || i == 162;
      engine.history.emplace_back(i, lost ? std::nullopt : std::optional<double>(24 + 4 * std::sin(i / 7.0) + (i % 50 == 0 ? 30 : 0)));
    }
  }
};

struct Split {  // where one frame's time goes, filled only when asked
  double build = 0, raster = 0;
  int vertices = 0, indices = 0;
  long pixels = 0;  // repainted
};

WindowPresenter* g_presenter = nullptr;  // as the window puts its frames on screen

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Draws and shows one frame as the window does; true when it differed from the one before.
bool frame(GLFWwindow*, Fixture& f, float dt, Split* split = nullptr) {
  double t0 = split ? now_s() : 0;
  if (refresh_fonts()) g_presenter->invalidate();  // as the window does
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::GetIO().DeltaTime = dt;  // fixed steps: the glide lands at the same place every run
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize({static_cast<float>(kW), static_cast<float>(kH)});
  ImGui::PushStyleColor(ImGuiCol_WindowBg, imcol(BG));
  ImGui::Begin("home", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  HomeEffects e = draw_home_panel(f.view, {24, 24}, {kW - 24.0f, kH - 24.0f});
  ImGui::End();
  if (f.toast) draw_toast_box(*f.toast, {static_cast<float>(kW), f.toast_window_height}, e.cards_bottom);
  ImGui::Render();
  double t1 = split ? now_s() : 0;
  bool changed = g_presenter->present(ImGui::GetDrawData(), Rgba{0, 0, 0, 255});
  if (split == nullptr) return changed;
  glFinish();
  split->build += t1 - t0;
  split->raster += now_s() - t1;
  split->vertices += ImGui::GetDrawData()->TotalVtxCount;
  split->indices += ImGui::GetDrawData()->TotalIdxCount;
  split->pixels += g_presenter->last_pixels();
  return changed;
}

std::vector<unsigned char> g_shot;  // the last saved picture, top row first, RGBA

bool save(const std::string& path) {
  std::vector<unsigned char> px(kW * kH * 4), flipped(px.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  for (int y = 0; y < kH; ++y)
    std::copy_n(&px[(kH - 1 - y) * kW * 4], kW * 4, &flipped[y * kW * 4]);
  for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
  g_shot = flipped;
  return stbi_write_png(path.c_str(), kW, kH, 4, flipped.data(), kW * 4) != 0;
}

Rgba pixel(int x, int y) {
  const unsigned char* p = &g_shot[(static_cast<std::size_t>(y) * kW + x) * 4];
  return {p[0], p[1], p[2], 255};
}

bool near(Rgba a, Rgba b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

int expect_pixel(const char* what, float fx, float fy, Rgba want) {
  int x = static_cast<int>(std::lround(fx)), y = static_cast<int>(std::lround(fy));
  Rgba got = pixel(x, y);
  if (near(got, want)) return 0;
  std::printf("%s at (%d, %d) is #%02x%02x%02x, expected #%02x%02x%02x\n", what, x, y, got.r, got.g, got.b, want.r,
              want.g, want.b);
  return 1;
}

HomeLayout layout() { return home_layout(24, 24, kW - 48.0f, kH - 48.0f); }

// The 1-pt outlines land on whole pixels at full strength: the game card's, the statistics
// card's and the graph card's left edges (an edge between pixels goes to the nearer one).
int check_outlines(Rgba card_edge) {
  HomeLayout l = layout();
  float top = l.y0 + 350;
  return expect_pixel("the game card's left edge", l.x0, l.card_centre, card_edge) +
         expect_pixel("the statistics card's left edge", l.x0, top + 40, LINE) +
         expect_pixel("the graph card's left edge", l.stats_right + 14, top + l.lower_height / 2, LINE);
}

bool accent(Rgba p) { return p.r < 140 && p.g > 150 && p.b > 200; }

// The current game's ON pill is as wide as its 11-pt text plus 8 pt a side, and the text's ink
// sits in its middle.
int check_on_pill(const Fixture& f) {
  HomeLayout l = layout();
  std::vector<GameCard> strip = strip_cards(build_game_cards(f.view.picker.games, f.view.game, f.view.picker.recent));
  CardSlot slot = strip_layout(l.x0, l.x1 - l.x0, strip, f.view.game).front();
  int right_edge = static_cast<int>(slot.x + slot.width), cy = static_cast<int>(l.y0 + 30);
  int left = -1, right = -1;
  for (int x = right_edge - 90; x < right_edge - 4; ++x)
    if (accent(pixel(x, cy))) right = x, left = left < 0 ? x : left;
  int ink_min = kW, ink_max = -1;
  for (int y = cy - 7; y <= cy + 7; ++y)
    for (int x = left + 3; x <= right - 3; ++x)  // inside the pill's soft edges
      if (pixel(x, y).r < 60 && pixel(x, y).b < 150) ink_min = std::min(ink_min, x), ink_max = std::max(ink_max, x);
  float want = font(Family::Rx700, 11)->CalcTextSizeA(11, 1e9f, 0, "ON").x + 16;
  int width = right - left + 1, margin_l = ink_min - left, margin_r = right - ink_max;
  std::printf("ON pill: %d px wide (text 11 pt + 16: %.1f), ink margins %d and %d\n", width, want, margin_l, margin_r);
  if (left < 0 || ink_max < 0) return std::puts("no ON pill found"), 1;
  int bad = std::abs(width - want) > 1.5f ? 1 : 0;
  if (std::abs(margin_l - margin_r) > 1) ++bad, std::puts("the ON text is off the pill's centre");
  return bad;
}

// A toast whose usual place would put the lower cards' bottom border 3 pt above its own bottom
// edge (as in a 720-pt window) leaves that border whole and sits above it.
int check_toast_clear() {
  HomeLayout l = layout();
  float border = l.y0 + 350 + l.lower_height - 1;
  int x = kW / 2, raised = 0;
  for (int y = static_cast<int>(border) - 60; y < border; ++y) raised += near(pixel(x, y), PANEL_RAISED) ? 1 : 0;
  if (raised < 10) return std::puts("no toast above the cards' bottom border"), 1;
  return expect_pixel("the graph card's bottom border under the toast", x, border, LINE);
}

// Spinner and text together sit in the middle of the content column.
int check_loading_centred() {
  HomeLayout l = layout();
  int lo = kW, hi = -1, mid_y = kH / 2;
  for (int y = mid_y - 12; y <= mid_y + 12; ++y)
    for (int x = static_cast<int>(l.x0); x < static_cast<int>(l.x1); ++x)
      if (!near(pixel(x, y), BG, 6)) lo = std::min(lo, x), hi = std::max(hi, x);
  float centre = (lo + hi) / 2.0f, want = (l.x0 + l.x1) / 2;
  std::printf("loading view: drawn from x %d to %d, centre %.1f (column centre %.1f)\n", lo, hi, centre, want);
  return hi < 0 || std::abs(centre - want) > 2 ? 1 : 0;
}

std::vector<unsigned char> read_pixels() {
  std::vector<unsigned char> px(kW * kH * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  return px;
}

// Every frame the presenter puts on screen, drawn only where it changed, has the pixels of the
// same frame drawn whole. The whole frame is drawn into the back buffer the presenter keeps
// (another buffer's format could round differently), so the next frame goes on from it.
int check_presenter(GLFWwindow* w, Fixture& f) {
  int failures = 0;
  auto run = [&](const char* what, int frames, float dt = 0.033f) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      frame(w, f, dt);
      std::vector<unsigned char> shown = read_pixels();
      glViewport(0, 0, kW, kH);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      std::vector<unsigned char> whole = read_pixels();
      long differ = 0;
      int x0 = kW, y0 = kH, x1 = -1, y1 = -1, most = 0;
      for (std::size_t k = 0; k < shown.size(); k += 4) {
        if (std::memcmp(&shown[k], &whole[k], 3) == 0) continue;
        ++differ;
        int x = static_cast<int>(k / 4 % kW), y = kH - 1 - static_cast<int>(k / 4 / kW);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(shown[k + c] - whole[k + c]));
      }
      if (differ > 0)
        ++failures, std::printf("%s, frame %d: %ld pixels differ from the whole frame, within (%d, %d)-(%d, %d), "
                                "by up to %d\n", what, i, differ, x0, y0, x1, y1, most);
    }
  };
  f.state(HomeState::Off);
  run("OFF", 3);
  f.state(HomeState::On);
  run("ON, a whole pulse of the glow", 62, 0.1f);  // larger steps than the window's, for a loaded machine
  f.state(HomeState::Connecting, {true, false, false, {}});
  run("connecting", 6);
  f.state(HomeState::On);
  run("ON again", 10);
  f.toast = "Learned 2 new route(s) from live game traffic.";
  f.toast_window_height = kH;
  run("ON with a toast", 10);
  f.toast.reset();
  run("the toast gone", 10);
  std::printf("presenter: %s\n", failures == 0 ? "every frame as drawn whole" : "frames differ");
  return failures;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Repaints ON every 33 ms: first as the window does, for the CPU per second of the process; then
// with a glFinish after each frame, so the page's drawing and the GL work can be timed apart.
int bench_on(GLFWwindow* w, double seconds) {
  Fixture f;
  f.state(HomeState::On);
  for (int i = 0; i < 24; ++i) frame(w, f, 0.033f);  // art warm-up
  auto run = [&](Split* split) {
    double c0 = cpu_seconds(), t0 = now_s();
    int n = 0;
    while (now_s() - t0 < seconds) {
      glfwPollEvents();
      frame(w, f, 0.033f, split);
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    double wall = now_s() - t0;
    std::printf("ON at 33 ms%s: %d frames in %.1f s, %.1f frames/s, CPU %.3f s per second\n",
                split ? " (glFinish per frame)" : "", n, wall, n / wall, (cpu_seconds() - c0) / wall);
    return n;
  };
  run(nullptr);
  Split sp;
  int n = run(&sp);
  std::printf("per frame: page drawing (ImGui vertices) %.2f ms, GL and showing until finished %.2f ms; "
              "%d vertices, %d indices, %ld pixels repainted\n",
              1000 * sp.build / n, 1000 * sp.raster / n, sp.vertices / n, sp.indices / n,
              sp.pixels / n);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  double bench = dir == "--bench-on" && argc > 2 ? std::atof(argv[2]) : 0;
  std::optional<OneRasterThread> one_raster_thread(std::in_place);  // as the window starts
  if (!glfwInit()) return std::puts("no window system"), 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* w = glfwCreateWindow(kW, kH, "home", nullptr, nullptr);
  if (w == nullptr) return std::puts("no window"), 1;
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  std::printf("renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  one_raster_thread.reset();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  if (!install_fonts().ok()) return std::puts("no fonts"), 1;
  apply_theme();
  apply_text_styles();
  ImGui_ImplGlfw_InitForOpenGL(w, false);
  ImGui_ImplOpenGL3_Init("#version 130");

  std::optional<WindowPresenter> presenter;
  g_presenter = &presenter.emplace(w);
  if (bench > 0) {
    int rc = bench_on(w, bench);
    presenter.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(w);
    glfwTerminate();
    return rc;
  }
  Fixture f;
  int failures = 0;
  auto shot = [&](const char* name, const std::function<void()>& setup, int frames,
                  const std::function<int()>& check = nullptr) {
    setup();
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      frame(w, f, 0.034f);
    }
    std::string path = dir + "/home-" + name + ".png";
    if (!save(path)) ++failures, std::printf("could not write %s\n", path.c_str());
    else if (check) failures += check();
  };
  // Enough frames for the art warm-up (one game a frame) to finish.
  shot("off", [&] { f.state(HomeState::Off); }, 24, [&] { return check_outlines(LINE); });
  shot("waiting", [&] { f.state(HomeState::WaitingForPermission, {false, true, false, {}}); }, 3);
  shot("connecting", [&] { f.state(HomeState::Connecting, {true, false, false, {}}); }, 3);
  shot("on", [&] { f.state(HomeState::On); }, 3, [&] { return check_outlines(ACCENT) + check_on_pill(f); });
  shot("turning-off", [&] { f.state(HomeState::TurningOff); }, 3);
  shot("problem", [&] { f.state(HomeState::Problem, {false, false, true, "No relay answered. Check your connection."}); }, 3);
  setenv("TRELVOHQ_TEST_SLOW", "1", 1);
  shot("picker-glide", [&] { f.state(HomeState::Off); f.select("dota2"); f.view.picker.recent = {"dota2", "cs2", "valorant"}; }, 30);
  unsetenv("TRELVOHQ_TEST_SLOW");
  shot("all-games", [&] { f.all_open = true; }, 4);
  // The game's name in its picture as on its card (the built-in catalog spells it so).
  shot("valorant", [&] { f.all_open = false; f.state(HomeState::On); f.select("valorant"); }, 24);
  f.select("cs2");
  auto games = f.view.picker.games;
  shot("loading", [&] { f.all_open = false; f.view.picker.games.clear(); }, 3, check_loading_centred);
  // Outside names in other scripts: Cyrillic in the big title, Greek, Han and symbols in the region.
  shot("scripts", [&] {
    f.view.picker.games = {{"tanki", "Танки Онлайн"}, {"genshin", "原神 Ελληνικά"}, {"cs2", "Counter-Strike 2"}};
    f.view.picker.recent = {"tanki", "genshin"};
    f.state(HomeState::Off);
    f.select("tanki");
    f.view.region_name = f.view.picker.region_name = "Αθήνα → 北京 ✓ Łódź";
  }, 4);
  // Han in the big title and the letter icon, sizes at which no Han is baked.
  shot("scripts-han-title", [&] { f.select("genshin"); }, 40);
  f.view.picker.games = games;
  f.view.picker.recent = {"cs2", "valorant", "dota2"};
  f.select("cs2");
  shot("toast", [&] {
    f.state(HomeState::On);
    f.toast = "Learned 2 new route(s) from live game traffic.";
    HomeLayout l = layout();
    f.toast_window_height = l.y0 + 350 + l.lower_height + 27;
  }, 4, check_toast_clear);
  f.toast.reset();
  failures += check_presenter(w, f);

  // ON, repainting every 33 ms as the page asks.
  f.all_open = false;
  f.state(HomeState::On);
  double c0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
    glfwPollEvents();
    frame(w, f, 0.033f);
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ON at 33 ms: %d frames, CPU %.0f ms per second\n", n, 1000 * (cpu_seconds() - c0) / wall);

  presenter.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(w);
  glfwTerminate();
  return failures == 0 ? 0 : 1;
}
