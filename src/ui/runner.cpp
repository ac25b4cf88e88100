#include "ui/runner.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib names its int type as our result type

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "brand/palette.h"
#include "brand/toggle.h"
#include "core/log.h"
#include "platform/sys.h"
#include "ui/cursors.h"
#include "ui/keys.h"
#include "ui/present.h"
#include "ui/text.h"
#include "ui/ui_state.h"

namespace trelvo {
namespace {

// The toolkit's layout as text, written through our own file functions.
void save_layout(const std::filesystem::path& path) {
  std::size_t size = 0;
  const char* text = ImGui::SaveIniSettingsToMemory(&size);
  save_ui_state(path, std::string_view(text, size));
}

std::string& last_glfw_error() {
  static std::string text;
  return text;
}

std::atomic<unsigned> g_input_events{0};
bool g_pixels_lost = false;  // the window system asked for the window to be drawn again

// Presses of the primary button, for double clicks (GUI thread only: GLFW calls back from
// its event functions).
struct Presses {
  double last_time = -1;
  double last_x = 0, last_y = 0;
  double pointer_x = 0, pointer_y = 0;  // the last motion event's position
  bool double_pending = false;
};
Presses g_presses;
constexpr double kDoubleClickTime = 0.4, kDoubleClickDistance = 6;
constexpr double kNever = 1e30;
constexpr int kSettleFrames = 3;

// Set by wake_toolkit: the tray, the engine link or a job has news the frame may show.
std::atomic<bool> g_woken{false};
std::atomic<bool> g_running{false};  // between glfwInit and glfwTerminate: jobs may end after

// Whether the running window manager offers an EWMH feature (none runs under a bare X server).
bool wm_supports(Display* dpy, const char* name) {
  Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", True), want = XInternAtom(dpy, name, True);
  if (supported == None || want == None) return false;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success && data != nullptr) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    found = std::find(atoms, atoms + count, want) != atoms + count;
    XFree(data);
  }
  return found;
}

// EWMH direction numbers of _NET_WM_MOVERESIZE.
long ewmh_direction(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::NorthWest: return 0;
    case ResizeDirection::North: return 1;
    case ResizeDirection::NorthEast: return 2;
    case ResizeDirection::East: return 3;
    case ResizeDirection::SouthEast: return 4;
    case ResizeDirection::South: return 5;
    case ResizeDirection::SouthWest: return 6;
    case ResizeDirection::West: return 7;
  }
  return 8;
}

class GlfwWindow final : public WindowControl {
 public:
  GlfwWindow(GLFWwindow* w, const WindowOptions& o) : w_(w), min_w_(o.min_width), min_h_(o.min_height) {
    Display* dpy = glfwGetX11Display();
    wm_moveresize_ = wm_supports(dpy, "_NET_WM_MOVERESIZE");
    wm_maximise_ = wm_supports(dpy, "_NET_WM_STATE_MAXIMIZED_VERT");
    log_info("Trelvo::ui", "window manager: {} moving, {} maximising", wm_moveresize_ ? "its own" : "our own",
             wm_maximise_ ? "its own" : "our own");
  }

  // A press in the resize band also lands on the drag strip along the top edge: the resize
  // wins for the whole press.
  void start_drag() override {
    if (!resizing_press_) begin(Grab::Move, ResizeDirection::North);
  }
  void begin_resize(ResizeDirection d) override {
    resizing_press_ = true;
    begin(Grab::Resize, d);
  }

  void set_minimised(bool on) override {
    if (on) {
      glfwIconifyWindow(w_);
    } else if (glfwGetWindowAttrib(w_, GLFW_ICONIFIED)) {
      glfwRestoreWindow(w_);
    }
  }

  void set_maximised(bool on) override {
    if (wm_maximise_) {
      on ? glfwMaximizeWindow(w_) : glfwRestoreWindow(w_);
      return;
    }
    // Without a window manager the window fills the monitor's work area itself.
    if (on == manual_max_) return;
    if (on) {
      glfwGetWindowPos(w_, &saved_[0], &saved_[1]);
      glfwGetWindowSize(w_, &saved_[2], &saved_[3]);
      int x, y, w, h;
      glfwGetMonitorWorkarea(glfwGetPrimaryMonitor(), &x, &y, &w, &h);
      glfwSetWindowPos(w_, x, y);
      glfwSetWindowSize(w_, w, h);
    } else {
      glfwSetWindowPos(w_, saved_[0], saved_[1]);
      glfwSetWindowSize(w_, saved_[2], saved_[3]);
    }
    manual_max_ = on;
  }

  bool double_clicked() const override { return double_clicked_; }
  void take_double_click() { double_clicked_ = std::exchange(g_presses.double_pending, false); }
  bool maximised() const override { return wm_maximise_ ? glfwGetWindowAttrib(w_, GLFW_MAXIMIZED) != 0 : manual_max_; }
  void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }
  bool close_requested() const override { return glfwWindowShouldClose(w_) != 0; }
  void cancel_close() override { glfwSetWindowShouldClose(w_, GLFW_FALSE); }
  void set_visible(bool on) override { on ? glfwShowWindow(w_) : glfwHideWindow(w_); }
  void focus() override { glfwFocusWindow(w_); }
  void request_repaint(double s) override { repaint_ = std::min(repaint_, std::max(0.0, s)); }
  void request_logic(double s) override { logic_ = std::min(logic_, std::max(0.0, s)); }

  // The frame and logic deadlines asked for since the last take, as times of glfwGetTime.
  void take_requests(double now, double& frame_at, double& logic_at) {
    if (repaint_ < kNever) frame_at = std::min(frame_at, now + repaint_);
    if (logic_ < kNever) logic_at = std::min(logic_at, now + logic_);
    repaint_ = logic_ = kNever;
  }
  bool grabbing() const { return grab_ != Grab::Idle; }

  // Moves or resizes the window after the pointer while the button is held (our own moving).
  void follow_pointer() {
    bool released = glfwGetMouseButton(w_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS;
    if (released) resizing_press_ = false;
    if (grab_ == Grab::Idle) return;
    // A slow frame may see the last motion and the release together: the window still goes
    // where the pointer was let go.
    if (released) {
      apply_grab();
      grab_ = Grab::Idle;
      return;
    }
    apply_grab();
  }

 private:
  void apply_grab() {
    double gx, gy;
    global_cursor(gx, gy);
    int dx = static_cast<int>(std::lround(gx - ax_)), dy = static_cast<int>(std::lround(gy - ay_));
    if (grab_ == Grab::Move) {
      glfwSetWindowPos(w_, r_[0] + dx, r_[1] + dy);
      return;
    }
    int l = r_[0], t = r_[1], r = r_[0] + r_[2], b = r_[1] + r_[3];
    bool west = dir_ == ResizeDirection::West || dir_ == ResizeDirection::NorthWest || dir_ == ResizeDirection::SouthWest;
    bool east = dir_ == ResizeDirection::East || dir_ == ResizeDirection::NorthEast || dir_ == ResizeDirection::SouthEast;
    bool north = dir_ == ResizeDirection::North || dir_ == ResizeDirection::NorthWest || dir_ == ResizeDirection::NorthEast;
    bool south = dir_ == ResizeDirection::South || dir_ == ResizeDirection::SouthWest || dir_ == ResizeDirection::SouthEast;
    if (west) l = std::min(l + dx, r - min_w_);
    if (east) r = std::max(r + dx, l + min_w_);
    if (north) t = std::min(t + dy, b - min_h_);
    if (south) b = std::max(b + dy, t + min_h_);
    // One request for both, so the far edges stay where they are.
    XMoveResizeWindow(glfwGetX11Display(), glfwGetX11Window(w_), l, t, static_cast<unsigned>(r - l),
                      static_cast<unsigned>(b - t));
    XFlush(glfwGetX11Display());
  }

  enum class Grab { Idle, Move, Resize };

  void global_cursor(double& x, double& y) const {
    int wx, wy;
    glfwGetWindowPos(w_, &wx, &wy);
    glfwGetCursorPos(w_, &x, &y);
    x += wx;
    y += wy;
  }

  void begin(Grab g, ResizeDirection d) {
    double gx, gy;
    global_cursor(gx, gy);
    if (wm_moveresize_) {
      Display* dpy = glfwGetX11Display();
      XUngrabPointer(dpy, CurrentTime);
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = glfwGetX11Window(w_);
      ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(gx);
      ev.xclient.data.l[1] = static_cast<long>(gy);
      ev.xclient.data.l[2] = g == Grab::Move ? 8 : ewmh_direction(d);
      ev.xclient.data.l[3] = 1;  // the primary button
      ev.xclient.data.l[4] = 1;  // a normal application
      XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      XFlush(dpy);
      return;
    }
    if (maximised()) return;
    grab_ = g;
    dir_ = d;
    // The window follows the pointer from where the button went down, not from where the
    // drag threshold was passed.
    int wx, wy;
    glfwGetWindowPos(w_, &wx, &wy);
    ax_ = wx + g_presses.last_x;
    ay_ = wy + g_presses.last_y;
    glfwGetWindowPos(w_, &r_[0], &r_[1]);
    glfwGetWindowSize(w_, &r_[2], &r_[3]);
  }

  GLFWwindow* w_;
  int min_w_, min_h_;
  bool wm_moveresize_ = false, wm_maximise_ = false, manual_max_ = false, double_clicked_ = false;
  bool resizing_press_ = false;
  int saved_[4] = {0, 0, 0, 0};
  double repaint_ = 0, logic_ = kNever;
  Grab grab_ = Grab::Idle;
  ResizeDirection dir_ = ResizeDirection::North;
  double ax_ = 0, ay_ = 0;
  int r_[4] = {0, 0, 0, 0};
};

void count_input() { g_input_events.fetch_add(1, std::memory_order_relaxed); }

void install_input_counters(GLFWwindow* w) {
  // Set before the toolkit's backend, which chains to them.
  glfwSetCursorPosCallback(w, [](GLFWwindow*, double x, double y) {
    count_input();
    g_presses.pointer_x = x;
    g_presses.pointer_y = y;
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow*, int button, int action, int) {
    count_input();
    queue_button_event(button, action == GLFW_PRESS,
                       ImVec2(static_cast<float>(g_presses.pointer_x), static_cast<float>(g_presses.pointer_y)));
    if (button != GLFW_MOUSE_BUTTON_LEFT || action != GLFW_PRESS) return;
    Presses& p = g_presses;
    // Where the pointer was when the button went down, in event order: asking the server now
    // would give where it has gone since, on a slow frame.
    double now = glfwGetTime(), x = p.pointer_x, y = p.pointer_y;
    bool near = std::abs(x - p.last_x) <= kDoubleClickDistance && std::abs(y - p.last_y) <= kDoubleClickDistance;
    if (p.last_time >= 0 && now - p.last_time <= kDoubleClickTime && near) {
      p.double_pending = true;
      p.last_time = -1;  // a third press starts afresh
    } else {
      p.last_time = now;
    }
    p.last_x = x;
    p.last_y = y;
  });
  glfwSetKeyCallback(w, [](GLFWwindow*, int key, int, int action, int) {
    count_input();
    if (action != GLFW_REPEAT) queue_key_event(key, action == GLFW_PRESS);
  });
  glfwSetCharCallback(w, [](GLFWwindow*, unsigned) { count_input(); });
  glfwSetScrollCallback(w, [](GLFWwindow*, double, double) { count_input(); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow*, int) { count_input(); });
  glfwSetWindowSizeCallback(w, [](GLFWwindow*, int, int) { count_input(); });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow*) {
    count_input();
    g_pixels_lost = true;
  });
}

// Draws the toolkit's frame and puts it on screen; false when it showed nothing new.
bool render(WindowPresenter& presenter) {
  ImGui::Render();
  // BG: the central panel draws no fill of its own (see app_ui).
  return presenter.present(ImGui::GetDrawData(), BG);
}

// Nothing is drawn for a window that is hidden or minimised.
bool drawable(GLFWwindow* w) { return glfwGetWindowAttrib(w, GLFW_VISIBLE) && !glfwGetWindowAttrib(w, GLFW_ICONIFIED); }

}  // namespace

void wake_toolkit() {
  g_woken.store(true);
  if (g_running.load()) glfwPostEmptyEvent();
}

Status run_toolkit(const WindowOptions& o, const CreateApp& create_app) {
  glfwSetErrorCallback([](int, const char* text) { last_glfw_error() = text != nullptr ? text : "unknown error"; });
  std::optional<OneRasterThread> one_raster_thread(std::in_place);
  if (!glfwInit()) return fail(last_glfw_error().empty() ? "the window system could not start" : last_glfw_error());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_name.c_str());
  GLFWwindow* w = glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
  if (w == nullptr) {
    std::string why = last_glfw_error().empty() ? "the window could not be created" : last_glfw_error();
    glfwTerminate();
    return fail(why);
  }
  g_running.store(true);
  glfwSetWindowSizeLimits(w, o.min_width, o.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (o.icon_size > 0) {
    GLFWimage icon{o.icon_size, o.icon_size, const_cast<unsigned char*>(o.icon.data())};
    glfwSetWindowIcon(w, 1, &icon);
  }
  glfwMakeContextCurrent(w);
  glfwSwapInterval(1);
  log_debug("Trelvo::ui", "renderer: {}", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  one_raster_thread.reset();

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // The toolkit's own file access follows links; the layout goes through ours, and a root
  // window keeps none.
  io.IniFilename = nullptr;
  io.IniSavingRate = 30;
  const bool keep_layout = !o.persistence.empty() && !is_elevated();
  if (keep_layout) {
    const std::string layout = load_ui_state(o.persistence);
    ImGui::LoadIniSettingsFromMemory(layout.data(), layout.size());
  }
  io.MouseDoubleClickTime = kDoubleClickTime;
  io.ConfigInputTextCursorBlink = false;  // a still screen needs no frames to blink a caret
  install_input_counters(w);
  ImGui_ImplGlfw_InitForOpenGL(w, true);
  // In place of the backend's: typed characters reach the toolkit in their order among the keys.
  glfwSetCharCallback(w, [](GLFWwindow*, unsigned c) {
    count_input();
    queue_char_event(c);
  });
  ImGui_ImplOpenGL3_Init("#version 130");
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;  // MouseCursors sets them, diagonals included

  Status result;
  {
    auto app = create_app();
    if (!app) {
      result = fail(app.error());
    } else {
      GlfwWindow control(w, o);
      MouseCursors cursors(w);
      (*app)->window = &control;
      glfwShowWindow(w);
      glfwFocusWindow(w);
      unsigned seen = g_input_events.load();
      unsigned long frames = 0, drawn = 0, hidden_steps = 0;
      // Frames still owed after input: a press and its release that came in one batch, as on
      // a loaded machine, take a frame each, and what the click asked for takes one more.
      int extra = kSettleFrames;
      bool shown = true;
      // Deadlines in glfwGetTime seconds: the next frame, the next logic step without one.
      double frame_at = 0, logic_at = kNever;
      WindowPresenter presenter(w);
      while (true) {
        control.take_requests(glfwGetTime(), frame_at, logic_at);
        if (control.grabbing()) frame_at = std::min(frame_at, glfwGetTime() + 0.016);
        if (extra > 0) frame_at = 0;
        const double wait = std::min(frame_at, logic_at) - glfwGetTime();
        if (wait <= 0) {
          glfwPollEvents();
        } else if (wait >= kNever / 2) {
          glfwWaitEvents();
        } else {
          glfwWaitEventsTimeout(wait);
        }
        unsigned now = g_input_events.load();
        const bool input = now != seen;
        extra = input ? kSettleFrames : std::max(extra - 1, 0);
        seen = now;
        const double t = glfwGetTime();
        const bool news = g_woken.exchange(false);
        const bool frame_due = input || news || t >= frame_at;
        if (t >= logic_at) logic_at = kNever;
        // The logic keeps its cadence while the window is hidden; the frame is built and drawn
        // only for a window on screen, and only when input, news or a request asks for one.
        app_logic(**app);
        if (glfwWindowShouldClose(w) && (*app)->closing) break;
        if (!drawable(w)) {
          if (std::exchange(shown, false)) log_debug("Trelvo::ui", "window hidden: drawing stops after frame {}", drawn);
          ++hidden_steps;
          frame_at = kNever;
          continue;
        }
        if (!std::exchange(shown, true)) {
          log_debug("Trelvo::ui", "window shown: drawing again after frame {} ({} logic steps while hidden)", drawn,
                    std::exchange(hidden_steps, 0));
          presenter.invalidate();
        } else if (!frame_due && !g_pixels_lost) {
          continue;  // a logic step alone
        }
        frame_at = kNever;
        if (std::exchange(g_pixels_lost, false)) presenter.invalidate();
        control.follow_pointer();
        control.take_double_click();
        std::vector<int> held = hold_quick_keys();
        const double fonts_from = glfwGetTime();
        const bool fonts_rebuilt = refresh_fonts();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        hold_queued_buttons();
        if (fonts_rebuilt) {
          presenter.invalidate();
          // A rebuild takes up to a second. A key whose release came meanwhile was not held that
          // long: counted, it would repeat (a second paste).
          io.DeltaTime = std::max(io.DeltaTime - static_cast<float>(glfwGetTime() - fonts_from), 1e-4f);
        }
        enter_presses_like_space();
        ImGui::NewFrame();
        app_ui(**app);
        cursors.apply();
        if (take_animation_running()) control.request_repaint(0.016);
        if (render(presenter)) ++drawn;
        ++frames;
        if (io.WantSaveIniSettings && keep_layout) save_layout(o.persistence);
        release_held_keys(held);
        if (!held.empty() || key_events_waiting()) extra = std::max(extra, 1);  // the release, or the next stroke
        if (glfwWindowShouldClose(w) && (*app)->closing) break;
      }
      if (keep_layout) save_layout(o.persistence);
      log_info("Trelvo::ui", "window closed after {} frames ({} drawn)", frames, drawn);
      glfwHideWindow(w);
      app_on_exit(**app);
    }
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  g_running.store(false);
  glfwDestroyWindow(w);
  glfwTerminate();
  return result;
}

}  // namespace trelvo
