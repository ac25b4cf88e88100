// The tray service against a private session bus and a watcher stand-in that plays the panel:
// it takes the watcher's name, accepts the item's registration, reads the icon, tooltip and
// menu back over the bus, and activates the icon and each menu item like a panel would.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/log_sink.h"
#include "icon_art/icon.h"
#include "ui/tray.h"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

// Keeps only the message text; level and category are dropped. The lock lets record run on one
// thread while a test empties the list from another.
struct CaptureSink : LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  void record(Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  // Swaps in an empty list, so each call returns just the lines logged since the one before. Tests
  // use it both to read the log and to throw away old lines.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};
// The first call creates the sink and installs it, so nothing logged earlier is captured. It is
// never deleted, which keeps the pointer held by the logger valid until the process ends.
CaptureSink& sink() {
  static CaptureSink* s = [] {
    auto* c = new CaptureSink;
    set_log_sink(c);
    return c;
  }();
  return *s;
}

// A dbus-daemon of our own, gone with the fixture.
class PrivateBus {
 public:
  // as_user: the daemon runs as nobody, as a user's own bus does for a root process.
  explicit PrivateBus(bool as_user = false) {
    // With --fork the launched command ends once the daemon is up, so pclose does not wait for the
    // daemon's whole life. The pid has to come from the printed output, because it is not that of
    // popen's child.
    std::string cmd = std::string(as_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                      "dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile";
    FILE* p = ::popen(cmd.c_str(), "r");
    // A failed start leaves address_ empty and pid_ at 0. Users of the class test the address to
    // notice it.
    if (p == nullptr) return;
    char addr[512] = {}, pid[32] = {};
    // The address comes on the first line and the pid on the second. Both must arrive before
    // either is stored, so a half-started daemon counts as no daemon.
    if (std::fgets(addr, sizeof addr, p) != nullptr && std::fgets(pid, sizeof pid, p) != nullptr) {
      address_ = addr;
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
      pid_ = std::atoi(pid);
    }
    ::pclose(p);
  }
  ~PrivateBus() {
    // kill with pid 0 would signal the whole process group, the test program included, so a daemon
    // that never started must be skipped.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = 0;
};

// The panel's side: org.kde.StatusNotifierWatcher plus a client of the item.
class WatcherStandIn {
 public:
  // The watcher needs a loop on its own thread: the test thread blocks inside create_tray and in
  // its own bus calls, and could not answer the item's registration meanwhile.
  explicit WatcherStandIn(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // The constructor waits on this promise, so conn_ and owned_ have their final values before
    // ok() or call() can read them.
    std::promise<void> up;
    auto ready = up.get_future();
    thread_ = std::thread([this, address, &up] {
      // GIO delivers an object's method calls to the context that was the thread default when the
      // object was registered. Without this push they would go to the global context, which
      // nothing here runs.
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      // A failed connection still fulfils the promise and enters the loop, so the constructor
      // returns and ok() reports the failure.
      if (conn_ != nullptr) serve();
      up.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ready.wait();
  }
  ~WatcherStandIn() {
    // The thread uses the loop and its context until g_main_loop_run returns, so the join has to
    // come before either is released. The connection is closed after it, when no handler can be
    // running on the loop.
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // A connection alone is not enough: without the watcher's name an item would have nobody to
  // register with.
  bool ok() const { return conn_ != nullptr && owned_; }

  // The first registration's service name and sender, waiting for it.
  std::optional<std::pair<std::string, std::string>> registration() {
    // Polls every 10 ms for at most 20 s and then gives nullopt. The lock covers only the look at
    // the list, so the handler can add an entry between two polls.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (!registered_.empty()) return registered_.front();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Blocks for up to 20 s. A failure, including an error reply from the item, gives null and puts
  // the message in error if the caller passed one. A floating args value is consumed by the call,
  // so callers build it in place.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
    // The text is copied here because err is freed on the next line.
    if (r == nullptr && error != nullptr) *error = err->message;
    if (err != nullptr) g_error_free(err);
    return r;
  }

  GVariant* property(const std::string& dest, const char* path, const char* iface, const char* name) {
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    // The reply of Get is a tuple holding a variant. Unpacking it gives the inner value a
    // reference of its own, so the reply can be released first and the caller unrefs what is
    // returned.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

 private:
  // Runs on the loop thread before the loop starts. The object is registered before the name is
  // requested, so an item that sees the name appear can find the object behind it.
  void serve() {
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/></interface></node>)xml";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          const gchar* service = nullptr;
          // "&s" borrows the text from params instead of copying it; emplace_back below makes the
          // lasting copy.
          g_variant_get(params, "(&s)", &service);
          auto* w = static_cast<WatcherStandIn*>(self);
          {
            // This handler runs on the loop thread while registration() reads the list from the
            // test thread.
            std::lock_guard lock(w->mu_);
            w->registered_.emplace_back(service, sender);
          }
          // The method has no return values, so the reply is empty. It is sent after the entry is
          // stored, so once the item has its answer the registration can already be seen.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          // The interface declares two readable properties, so a name other than ProtocolVersion
          // is the host flag. Answering TRUE tells the item that a panel is there to show it.
          return std::string_view(name) == "ProtocolVersion" ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
        },
        nullptr, {}};
    // The registration takes its own reference to the interface description, which is why node can
    // be released right after. The this pointer comes back to the handlers as self.
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vt, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
    if (r != nullptr) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      // In the D-Bus protocol, reply 1 means this connection is now the primary owner. Flag 4 asks
      // not to be queued, so a name that is already taken gives another code and ok() stays false.
      owned_ = code == 1;
      g_variant_unref(r);
    }
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  // Written on the loop thread before the promise is fulfilled and only read after that, so it
  // needs no lock.
  bool owned_ = false;
  std::thread thread_;
  // Guards registered_, the one member both threads use while the loop runs.
  std::mutex mu_;
  // Pairs of the service name the item passed and the unique bus name of the sender, in order of
  // arrival.
  std::vector<std::pair<std::string, std::string>> registered_;
};

// The environment the tray looks at, restored afterwards.
class BusEnv {
 public:
  // A null argument removes the variable instead of setting it. The environment belongs to the
  // whole process, so this must be built before create_tray. Declared ahead of the tray, it is
  // also destroyed after it.
  BusEnv(const char* address, const char* runtime_dir) {
    save("DBUS_SESSION_BUS_ADDRESS", address);
    save("XDG_RUNTIME_DIR", runtime_dir);
  }
  ~BusEnv() {
    for (auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  void save(const char* name, const char* value) {
    // The old value is copied into saved_ before setenv runs, since the pointer from getenv may
    // not survive the change.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // nullopt means the variable was not set, which differs from set but empty: the destructor
  // unsets the first and writes the second back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Collects until n events are there or 20 s have passed. It can return fewer on a timeout, or more
// when one take delivers several, so callers check the exact size.
std::vector<TrayEvent> wait_events(std::size_t n) {
  std::vector<TrayEvent> got;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    for (auto& e : take_tray_events()) got.push_back(std::move(e));
    if (got.size() < n) std::this_thread::sleep_for(10ms);
  }
  return got;
}

// The item sends each pixel as the bytes A, R, G, B, while the renderer gives R, G, B, A. The
// bytes 255, 10, 20, 30 become 10, 20, 30, 255. Bytes after the last whole pixel stay zero.
std::vector<std::uint8_t> rgba_of_argb(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 3 < n; i += 4)
    out[i] = p[i + 1], out[i + 1] = p[i + 2], out[i + 2] = p[i + 3], out[i + 3] = p[i];
  return out;
}

// The defaults mark a property that could not be read: size 0 by 0, no pixels, empty tooltip.
struct ShownIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::string tooltip;
};

// Asks the item for each property afresh over the bus, so the result is what the item serves now,
// not what the test last passed to it.
ShownIcon read_icon(WatcherStandIn& panel, const std::string& item) {
  ShownIcon shown;
  if (GVariant* pix = panel.property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap")) {
    // The property is a list that may hold several sizes. Exactly one is expected; any other count
    // leaves the defaults, and the comparisons in the test then fail.
    if (g_variant_n_children(pix) == 1) {
      GVariant* bytes = nullptr;
      g_variant_get_child(pix, 0, "(ii@ay)", &shown.width, &shown.height, &bytes);
      gsize n = 0;
      auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      // data points into bytes, so the conversion has to copy the pixels before bytes is released.
      shown.rgba = rgba_of_argb(data, n);
      g_variant_unref(bytes);
    }
    g_variant_unref(pix);
  }
  if (GVariant* tip = panel.property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip")) {
    const gchar* title = nullptr;
    // The icon name, the pixmaps and the last text are skipped with nullptr. title is borrowed
    // from tip and must be copied before the unref.
    g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    shown.tooltip = title;
    g_variant_unref(tip);
  }
  return shown;
}

// The menu as the panel would draw it: one label per item, "-" for a separator.
std::vector<std::pair<int, std::string>> read_menu(WatcherStandIn& panel, const std::string& item) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* none[] = {nullptr};
  // Parent 0 is the root of the menu, depth -1 asks for all levels, and the empty name list asks
  // for every property.
  GVariant* r = panel.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
  if (r == nullptr) return out;
  GVariant* children = nullptr;
  guint32 revision = 0;
  gint root = -1;
  g_variant_get(r, "(u(i@a{sv}@av))", &revision, &root, nullptr, &children);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each entry of the list is a variant around the item's own tuple, so it takes two steps to
    // reach the id and the properties, and both references are released below.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // The type is looked at first, as a separator needs no label. An item with neither is left
    // out, which shows as a wrong menu size in the test.
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
      out.emplace_back(id, "-");
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      out.emplace_back(id, label);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(r);
  return out;
}

// Each test gets a daemon of its own, so a watcher name or item from one test cannot be seen by
// the next.
class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log sink and the event queue outlive a single test, so what an earlier one left behind
    // is thrown away here. This call also installs the sink before the first tray is created.
    sink().take();
    take_tray_events();
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
    // address of bus_ again.
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  }
  PrivateBus bus_;
};

TEST_F(TrayBus, WithoutWatcherOrBusThereIsNoIconAndTheLogSaysSo) {
  struct Case {
    const char* what;
    bool use_bus;
    const char* log_part;
  } cases[] = {
      {"a bus without a watcher", true, "tray icon: no StatusNotifierWatcher on the session bus"},
      {"no session bus at all", false, "tray icon: no session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // XDG_RUNTIME_DIR is removed as well: GIO can find a session bus through that directory when
    // no address is set, and the second case would then reach the developer's real bus.
    BusEnv env(c.use_bus ? bus_.address().c_str() : nullptr, nullptr);
    auto tray = create_tray([] {});
    EXPECT_FALSE(tray.has_value());
    auto lines = sink().take();
    ASSERT_EQ(lines.size(), 1u);  // said once
    EXPECT_NE(lines[0].find(c.log_part), std::string::npos) << lines[0];
  }
}

TEST_F(TrayBus, ARootWindowLeavesAUsersBusAlone) {
  // Only root can start a daemon under another user id, and the refusal being tested depends on
  // the window running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the window must run as root beside a user's bus";
  // This second bus belongs to nobody. The fixture's own bus runs as the test's user and would not
  // trigger the refusal.
  PrivateBus users(true);
  ASSERT_FALSE(users.address().empty()) << "dbus-daemon did not start as nobody";
  BusEnv env(users.address().c_str(), nullptr);
  auto tray = create_tray([] {});
  EXPECT_FALSE(tray.has_value());
  auto lines = sink().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "tray icon: a window running as root cannot reach the user's session bus");
}

TEST_F(TrayBus, RegistersAndShowsEachStateAndDeliversEvents) {
  // Declaration order matters here: the watcher must own its name before create_tray looks for it,
  // and at the end the tray goes first, then the environment, then the panel.
  WatcherStandIn panel(bus_.address());
  ASSERT_TRUE(panel.ok());
  BusEnv env(bus_.address().c_str(), nullptr);
  // Atomic because the tray may call the wake function from a thread other than the test's.
  std::atomic<int> wakes{0};
  auto tray = create_tray([&] { ++wakes; });
  ASSERT_TRUE(tray.has_value()) << (sink().take().empty() ? "" : "see log");
  auto reg = panel.registration();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->second, tray->icon->bus_name());  // the registration came from the item itself
  const std::string item = reg->first;

  // At start: the OFF tile, "Trelvo · OFF" and the four entries.
  ShownIcon start = read_icon(panel, item);
  EXPECT_EQ(start.width, 32);
  EXPECT_EQ(start.height, 32);
  // Compares every pixel with a fresh rendering, so a swapped colour channel or a wrong row order
  // on the way over the bus would fail here.
  EXPECT_EQ(start.rgba, render_app_icon(32, IconOff, true));
  EXPECT_EQ(start.tooltip, "Trelvo · OFF");
  using Menu = std::vector<std::pair<int, std::string>>;
  Menu menu = read_menu(panel, item);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].second, "Open Trelvo");
  EXPECT_EQ(menu[1].second, "Turn ON");
  EXPECT_EQ(menu[2].second, "-");
  EXPECT_EQ(menu[3].second, "Quit Trelvo");
  // The bus uses numeric ids and the tray keeps them as decimal text. Events carry the text form,
  // so the two must agree. The separator at index 2 has no id in the tray state.
  EXPECT_EQ(std::to_string(menu[0].first), tray->open_id);
  EXPECT_EQ(std::to_string(menu[1].first), tray->toggle_id);
  EXPECT_EQ(std::to_string(menu[3].first), tray->quit_id);

  // Each state as the GUI thread would set it, read back as the panel sees it.
  using K = EngineStatus::Kind;
  // t is the time in seconds given to the blink. Connecting at 0.1 shows variant 1, at 0.7 variant
  // 2, and the launching row at 1.3 is back at 1. That row has the engine Off, so its menu still
  // offers "Turn ON".
  struct State {
    const char* name;
    K status;
    bool problem, last_error, launch;
    double t;
    std::uint8_t want_variant;
    const char* want_tooltip;
    const char* want_toggle;
  } states[] = {
      {"off", K::Off, false, false, false, 0, 2, "Trelvo · OFF", "Turn ON"},
      {"connecting", K::Connecting, false, false, false, 0.1, 1, "Trelvo · Connecting…", "Turn OFF"},
      {"connecting_blink", K::Connecting, false, false, false, 0.7, 2, "Trelvo · Connecting…", "Turn OFF"},
      {"launching", K::Off, false, false, true, 1.3, 1, "Trelvo · Connecting…", "Turn ON"},
      {"active", K::Active, false, false, false, 0, 0, "Trelvo · ON · Rift Arena", "Turn OFF"},
      {"problem", K::Off, true, false, false, 0, 3, "Trelvo · Problem, click to see", "Turn ON"},
      {"turning_off", K::Disconnecting, false, false, false, 0, 2, "Trelvo · Turning off…", "Turn OFF"},
  };
  std::filesystem::path shots = std::filesystem::path(TRELVO_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    // tray_look decides the text and the base variant. Only a look marked as working passes
    // through the blink; the others keep their variant whatever the time.
    TrayLook look = tray_look(s.status, s.problem, s.last_error, s.launch, "Rift Arena");
    std::uint8_t shown_variant = look.working ? tray_blink_variant(look.variant, s.t) : look.variant;
    ASSERT_TRUE(tray->icon->set_icon(render_app_icon(32, shown_variant, true), 32));
    ASSERT_TRUE(tray->icon->set_tooltip(look.tooltip));
    ASSERT_TRUE(tray->icon->set_item_text(tray->toggle_item, look.toggle_text));
    // Read back with no wait in between, so each setter must have taken effect by the time it
    // returns.
    ShownIcon shown = read_icon(panel, item);
    EXPECT_EQ(shown_variant, s.want_variant);
    EXPECT_EQ(shown.rgba, render_app_icon(32, s.want_variant, true));
    EXPECT_EQ(shown.tooltip, s.want_tooltip);
    // at() throws if the menu came back short, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(read_menu(panel, item).at(1).second, s.want_toggle);
    // Four times larger, so the saved picture can be looked at.
    std::vector<std::uint8_t> big(128 * 128 * 4);
    // Each source pixel fills a 4 by 4 block. Target x=5, y=9 takes source x=1, y=2, which starts
    // at byte (2*32+1)*4 = 260.
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x)
        for (int k = 0; k < 4; ++k) big[(y * 128 + x) * 4 + k] = shown.rgba[((y / 4) * 32 + x / 4) * 4 + k];
    std::string file = (shots / ("tray-" + std::string(s.name) + ".png")).string();
    EXPECT_NE(stbi_write_png(file.c_str(), 128, 128, 4, big.data(), 128 * 4), 0);
  }

  // The panel's clicks and menu choices arrive in order as tray events, each waking the window.
  int wakes_before = wakes.load();
  // All three calls must be answered, even though only Activate leads to an action below.
  for (const char* m : {"Activate", "SecondaryActivate", "ContextMenu"})
    ASSERT_NE(panel.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", m, g_variant_new("(ii)", 10, 20)),
              nullptr);
  // Uses the ids read from the bus, as a panel would, and leaves out the separator.
  for (const auto& [id, label] : {menu[0], menu[1], menu[3]})
    ASSERT_NE(panel.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)),
              nullptr);
  // Id 99 is not in the menu, so the item must answer with an error and queue nothing. A stray
  // event would make the count below differ from 6.
  std::string error;
  EXPECT_EQ(panel.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &error),
            nullptr);
  EXPECT_NE(error.find("unknown menu item"), std::string::npos) << error;

  // Three icon calls plus three menu choices.
  auto events = wait_events(6);
  ASSERT_EQ(events.size(), 6u);
  // At least six, because an additional wake does no harm while a missing one would leave an event
  // unhandled.
  EXPECT_GE(wakes.load() - wakes_before, 6);
  // In the order of the calls above: the secondary click and the context menu request are
  // delivered as events but ask nothing of the window.
  const TrayAction want[] = {TrayAction::ShowWindow, TrayAction::None,   TrayAction::None,
                             TrayAction::ShowWindow, TrayAction::Toggle, TrayAction::Quit};
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(tray_action(events[i], &*tray), want[i]) << i;
  const auto& first = std::get<TrayIconEvent>(events[0]);
  EXPECT_EQ(first.button, TrayButton::Left);
  EXPECT_EQ(first.position.x, 10);
  EXPECT_EQ(first.position.y, 20);
  EXPECT_EQ(std::get<TrayMenuEvent>(events[5]).id, tray->quit_id);
}

// The rows pin down which input wins. With the engine Off, a last error beats a launch in text and
// variant, though working stays true. While Connecting, an open problem is not shown.
TEST(TrayLogic, LookFollowsTheEngine) {
  using K = EngineStatus::Kind;
  struct Case {
    K status;
    bool problem, last_error, launch;
    const char* tooltip;
    std::uint8_t variant;
    bool working;
  } cases[] = {
      {K::Off, false, false, false, "Trelvo · OFF", 2, false},
      {K::Off, true, false, false, "Trelvo · Problem, click to see", 3, false},
      {K::Off, false, true, true, "Trelvo · Problem, click to see", 3, true},
      {K::Off, false, false, true, "Trelvo · Connecting…", 1, true},
      {K::Connecting, true, false, false, "Trelvo · Connecting…", 1, true},
      {K::Active, false, false, false, "Trelvo · ON · G", 0, false},
      {K::Disconnecting, false, false, false, "Trelvo · Turning off…", 2, false},
  };
  for (const auto& c : cases) {
    TrayLook look = tray_look(c.status, c.problem, c.last_error, c.launch, "G");
    EXPECT_EQ(look.tooltip, c.tooltip);
    EXPECT_EQ(look.variant, c.variant) << c.tooltip;
    EXPECT_EQ(look.working, c.working) << c.tooltip;
    // The toggle text depends on the engine status alone, so a launch that has not yet changed the
    // status still reads "Turn ON".
    EXPECT_EQ(look.toggle_text, c.status == K::Off ? "Turn ON" : "Turn OFF");
  }
  // The variant changes every 0.6 s: 0.59 still gives 1, 0.6 gives 2, 1.2 is back at 1 and 1.8
  // gives 2. A time before zero gives the base variant.
  struct Blink {
    double t;
    std::uint8_t want;
  } blinks[] = {{-3.0, 1}, {0.0, 1}, {0.59, 1}, {0.6, 2}, {1.19, 2}, {1.2, 1}, {1.8, 2}};
  for (const auto& b : blinks) EXPECT_EQ(tray_blink_variant(1, b.t), b.want) << b.t;
}

// Works on hand-made events and needs no bus. A left click counts on release only, so one press
// and release does not ask for the window twice.
TEST(TrayLogic, WhichEventsShowTheWindow) {
  using K = TrayIconEvent::Kind;
  TrayState tray;
  tray.open_id = "1", tray.toggle_id = "2", tray.quit_id = "4";
  // Wraps the icon event in TrayEvent, so that icon and menu events can share one table.
  auto icon = [](K kind, TrayButton b, TrayButtonState s) {
    TrayIconEvent e;
    e.kind = kind, e.button = b, e.state = s;
    return TrayEvent{e};
  };
  // A null tray stands for an icon that is gone. Icon events can still be judged without it, but a
  // menu choice needs its ids to be matched.
  struct Case {
    TrayEvent event;
    const TrayState* tray;
    TrayAction want;
  } cases[] = {
      {icon(K::Click, TrayButton::Left, TrayButtonState::Up), &tray, TrayAction::ShowWindow},
      {icon(K::Click, TrayButton::Left, TrayButtonState::Down), &tray, TrayAction::None},
      {icon(K::Click, TrayButton::Right, TrayButtonState::Up), &tray, TrayAction::None},
      {icon(K::DoubleClick, TrayButton::Right, TrayButtonState::Up), nullptr, TrayAction::ShowWindow},
      {icon(K::Enter, TrayButton::Left, TrayButtonState::Up), &tray, TrayAction::None},
      {TrayMenuEvent{"2"}, &tray, TrayAction::Toggle},
      {TrayMenuEvent{"4"}, nullptr, TrayAction::None},  // no tray: dropped
      {TrayMenuEvent{"9"}, &tray, TrayAction::None},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(tray_action(cases[i].event, cases[i].tray), cases[i].want) << i;
}

}  // namespace
}  // namespace trelvo
