// The tray service on the session bus. Everything the bus calls runs on the "tray" thread (the
// objects are registered from it, so GDBus dispatches into its main context); the setters the
// GUI thread calls only swap data under a lock and emit change signals, which GDBus allows from
// any thread.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sys/stat.h>

#include "core/log.h"
#include "core/thread.h"
#include "icon_art/icon.h"
#include "ui/tray.h"

namespace trelvo {
namespace {

constexpr std::string_view kLog = "Trelvo::ui";
// The watcher is given only a bus name, and hosts then look for the item at this customary path.
// The menu's path is free to choose, as the item's Menu property names it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before item_call sees them, so the argument
// types here must agree with the format strings there, and the property types with what item_get
// returns.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/><property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/><property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/><signal name="NewToolTip"/><signal name="NewStatus"><arg type="s"/></signal>
</interface></node>)xml";

// The same contract for menu_call and menu_get: a changed signature here needs the matching
// g_variant_get and g_variant_new formats changed as well.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
<arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/>
<arg type="a(ia{sv})" direction="out"/></method>
<method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
<arg type="u" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
<method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/>
<arg type="ai" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
<signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
<property name="Version" type="u" access="read"/><property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/><property name="IconThemePath" type="as" access="read"/>
</interface></node>)xml";

// Menu ids on the bus; 0 is the root. The separator carries no event.
constexpr int kOpenId = 1, kToggleId = 2, kSeparatorId = 3, kQuitId = 4;

// One entry of the flat menu. The empty label is the only mark of a separator: item_props,
// menu_event and set_item_text all test for it.
struct MenuItem {
  int id;
  std::string label;  // empty for the separator
};

// Takes ownership of the error: the message is copied first, then the error is freed, so the
// caller must not use it again. Null gives the general text.
std::string error_text(GError* e) {
  std::string s = e != nullptr && e->message != nullptr ? e->message : "unknown error";
  if (e != nullptr) g_error_free(e);
  return s;
}

// Where the session bus is, without ever starting one (no autolaunch).
std::optional<std::string> session_bus_address() {
  // A variable that is set but empty counts as unset, and the runtime directory is tried next.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != 0) return std::string(a);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != 0) {
    std::string path = std::string(r) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
      return "unix:path=" + path;
  }
  return std::nullopt;
}

constexpr const char* kRootBus = "a window running as root cannot reach the user's session bus";

// A bus socket given by path must be root's own before a root window connects to it.
bool socket_path_is_roots(const std::string& address) {
  constexpr std::string_view kPath = "unix:path=";
  if (address.rfind(kPath, 0) != 0) return true;  // other transports: the peer check decides
  // Cuts the path at the first comma or semicolon: "unix:path=/run/bus,guid=1" gives "/run/bus".
  // With neither, the count is huge and substr stops at the end of the text.
  std::string path = address.substr(kPath.size(), address.find_first_of(",;") - kPath.size());
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path is refused even when it leads to
  // a socket of root's.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

// Owns the bus connection, its main context and the thread that serves both. start must succeed
// before a setter is called, since the setters send signals over conn_, which the tray thread
// creates. The GUI thread writes the icon, tooltip and labels under mu_, and the bus callbacks
// read them under the same lock. Callbacks hold a plain pointer to this object, so the destructor
// ends the thread before anything is released.
class SniTray final : public TrayIcon {
 public:
  explicit SniTray(std::function<void()> wake) : wake_(std::move(wake)) {
    items_ = {{kOpenId, "Open Trelvo"}, {kToggleId, "Turn ON"}, {kSeparatorId, ""}, {kQuitId, "Quit Trelvo"}};
  }

  ~SniTray() override {
    // Still null when start refused the icon or was never called; then there is no thread to stop
    // either.
    if (loop_ != nullptr) {
      // Quit from inside the loop: a quit sent before the loop runs would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; }, loop_,
          nullptr);
      // Attached to the tray's own context, so the quit runs on the tray thread once the loop
      // turns. When set-up failed the loop never runs, and the thread ends by itself.
      g_source_attach(quit, ctx_);
      g_source_unref(quit);
    }
    // Must come before the clean-up below: the thread may still be inside set-up or a callback
    // that uses conn_ and the members.
    if (thread_.joinable()) thread_.join();
    if (conn_ != nullptr) {
      if (name_watch_ != 0) g_dbus_connection_signal_unsubscribe(conn_, name_watch_);
      for (guint id : registrations_) g_dbus_connection_unregister_object(conn_, id);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (ctx_ != nullptr) g_main_context_unref(ctx_);
  }

  // Starts the thread and waits for it to be registered with the watcher (or to fail).
  Status start(std::vector<std::uint8_t> rgba, std::string tooltip) {
    // The icon and tooltip are stored before the thread starts, so the first host to read the
    // properties already gets them.
    if (auto st = store_icon(rgba, 32); !st) return st;
    tooltip_ = std::move(tooltip);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<Status> ready;
    auto result = ready.get_future();
    // The promise moves into the thread's function and lives there, so the thread can still fulfil
    // it after this method has given up waiting.
    thread_ = start_named_thread("tray", [this, ready = std::move(ready)]() mutable { run(ready); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The thread will still finish its set-up; the destructor stops it.
      return fail("the session bus did not answer");
    }
    return result.get();
  }

  Status set_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t size) override {
    // The new pixels are in place before the signal goes out, because a host answers NewIcon by
    // reading IconPixmap again.
    if (auto st = store_icon(rgba, size); !st) return st;
    return emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
  }

  Status set_tooltip(const std::string& text) override {
    {
      // Released before the signal is sent, so item_get can take the lock as soon as a host asks.
      std::lock_guard lock(mu_);
      tooltip_ = text;
    }
    return emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
  }

  // Takes the id as decimal text, the form kept in TrayState, so "2" is the toggle item. The new
  // text must not be empty, as the entry would then count as a separator.
  Status set_item_text(const std::string& item_id, const std::string& text) override {
    int id = 0;
    {
      std::lock_guard lock(mu_);
      MenuItem* item = find_item(item_id);
      if (item == nullptr || item->label.empty()) return fail("no such menu item: " + item_id);
      item->label = text;
      // The id is copied out under the lock; the signal is built and sent without it.
      id = item->id;
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(text.c_str()));
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Sends just the changed label, so hosts need not fetch the layout again. The list of removed
    // properties stays empty.
    g_variant_builder_add(&updated, "(ia{sv})", id, &props);
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    return emit(kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  }

  std::string bus_name() const override { return conn_ != nullptr ? g_dbus_connection_get_unique_name(conn_) : ""; }

 private:
  Status store_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t size) {
    // 32 by 32 pixels need 4096 bytes. Zero is tested separately because an empty image would pass
    // the length check, and the widening keeps the product from overflowing 32 bits.
    if (size == 0 || rgba.size() != std::size_t(size) * size * 4) return fail("the icon image has the wrong size");
    // The bus wants ARGB32 in network byte order: A, R, G, B per pixel.
    std::vector<std::uint8_t> argb(rgba.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      // A pixel R 10, G 20, B 30, A 255 becomes 255, 10, 20, 30.
      argb[i] = rgba[i + 3], argb[i + 1] = rgba[i], argb[i + 2] = rgba[i + 1], argb[i + 3] = rgba[i + 2];
    }
    // The conversion is done by now, so the lock covers only the hand-over. Pixels and size change
    // together, and a reader never sees one without the other.
    std::lock_guard lock(mu_);
    argb_ = std::move(argb);
    icon_size_ = size;
    return {};
  }

  // Broadcasts a signal, as no destination is named. Floating args are consumed by the call, so
  // callers do not free them.
  Status emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    GError* err = nullptr;
    if (!g_dbus_connection_emit_signal(conn_, nullptr, path, iface, signal, args, &err)) return fail(error_text(err));
    return {};
  }

  // Both lookups expect the caller to hold mu_. This one compares the exact text, so "02" finds
  // nothing.
  MenuItem* find_item(const std::string& id_text) {
    for (auto& item : items_)
      if (std::to_string(item.id) == id_text) return &item;
    return nullptr;
  }
  const MenuItem* find_item(int id) const {
    for (const auto& item : items_)
      if (item.id == id) return &item;
    return nullptr;
  }

  void run(std::promise<Status>& ready) {
    // GDBus delivers callbacks to the context that is the thread's default when an object is
    // registered or a signal subscribed, so this must come before connect_and_register.
    g_main_context_push_thread_default(ctx_);
    Status st = connect_and_register();
    // Read before the status is moved into the promise on the next line.
    bool ok = static_cast<bool>(st);
    // Releases start before the loop runs. Calls that arrive in between wait in the context and
    // are served when the loop starts.
    ready.set_value(std::move(st));
    if (ok) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  }

  // The order matters: the objects are registered before the name is taken, and the name before
  // the watcher hears of it, since a host may read the properties at once. A failure at any step
  // leaves what was made so far to the destructor.
  Status connect_and_register() {
    auto address = session_bus_address();
    if (!address) return fail("no session bus");
    const bool root = ::geteuid() == 0;
    if (root && !socket_path_is_roots(*address)) return fail(kRootBus);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) return fail("session bus: " + error_text(err));
    // With this on, GDBus would end the whole process when the bus connection closes.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    // A root window takes no messages from a user's processes: only a bus root runs is used.
    if (root && bus_peer_uid() != 0u) return fail(kRootBus);
    if (auto s = register_objects(); !s) return s;
    if (auto s = request_name(); !s) return s;
    // Without a watcher nothing would show the icon, so this ends the set-up as a failure and
    // create_tray gives no tray.
    if (auto s = register_with_watcher(); !s) return fail("no StatusNotifierWatcher on the session bus: " + s.error().message);
    watch_watcher();
    return {};
  }

  // Who runs the bus daemon, as the kernel tells it of the socket's other end.
  std::optional<std::uint32_t> bus_peer_uid() {
    GIOStream* stream = g_dbus_connection_get_stream(conn_);
    // Each unclear case returns an empty value, which compares unequal to 0, so a root window
    // turns down a bus whose owner cannot be told.
    if (!G_IS_SOCKET_CONNECTION(stream)) return std::nullopt;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    GCredentials* creds = g_socket_get_credentials(socket, nullptr);
    if (creds == nullptr) return std::nullopt;
    uid_t uid = g_credentials_get_unix_user(creds, nullptr);
    // The credentials belong to the caller and are freed here; the stream and socket are only
    // borrowed from the connection.
    g_object_unref(creds);
    if (uid == uid_t(-1)) return std::nullopt;
    return std::uint32_t(uid);
  }

  // Waits at most 5 seconds. Null stands for any failure, including a reply of another type, and
  // the error text is dropped. A reply belongs to the caller, who must unref it.
  GVariant* call_bus(const char* method, GVariant* args, const char* reply) {
    return g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
  }

  Status register_objects() {
    static const GDBusInterfaceVTable item_vt = {&SniTray::item_call, &SniTray::item_get, nullptr, {}};
    static const GDBusInterfaceVTable menu_vt = {&SniTray::menu_call, &SniTray::menu_get, nullptr, {}};
    for (auto [xml, path, vt] : {std::tuple{kItemXml, kItemPath, &item_vt}, std::tuple{kMenuXml, kMenuPath, &menu_vt}}) {
      GError* err = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &err);
      if (node == nullptr) return fail(error_text(err));
      // this is handed to the callbacks as user data, so the object must outlive the registration.
      // No setter is given, as the properties are read-only.
      guint id = g_dbus_connection_register_object(conn_, path, node->interfaces[0], vt, this, nullptr, &err);
      // The registration holds its own reference to the interface, so the parsed description can
      // go, whether registering worked or not.
      g_dbus_node_info_unref(node);
      if (id == 0) return fail(error_text(err));
      // Kept for the destructor; an object registered before a later step failed is removed there
      // too.
      registrations_.push_back(id);
    }
    return {};
  }

  Status request_name() {
    static std::atomic<unsigned> counter{0};
    // The counter keeps names apart when one process makes several trays: process 4211 gets
    // "org.kde.StatusNotifierItem-4211-1", then one ending in "-2".
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    GVariant* r = call_bus("RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), "(u)");
    if (r == nullptr) return fail("could not take a bus name");
    std::uint32_t code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    // The bus answers 1 when the caller now owns the name. With queueing ruled out, any other
    // answer means it does not.
    if (code != 1) return fail("could not take a bus name");
    return {};
  }

  // Used at set-up and again from the watcher's signal handler. Both run on the tray thread, which
  // is blocked for up to 5 seconds while the watcher answers.
  Status register_with_watcher() {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                              "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r == nullptr) return fail(error_text(err));
    g_variant_unref(r);
    return {};
  }

  // A panel that restarts brings a new watcher: register with it again.
  void watch_watcher() {
    // The watcher's name is the first-argument filter, so changes of other names do not reach the
    // handler. It runs on the tray thread, because the subscription is made there.
    name_watch_ = g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kWatcher,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer self) {
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          // The "&s" strings point into args and are not freed.
          g_variant_get(args, "(&s&s&s)", &name, &old_owner, &new_owner);
          // An empty new owner means the watcher has left; there is nothing to register with until
          // the next one appears.
          if (new_owner != nullptr && *new_owner != 0) {
            if (auto st = static_cast<SniTray*>(self)->register_with_watcher(); !st)
              log_warn(kLog, "tray icon: {}", st.error().message);
          }
        },
        this, nullptr);
  }

  // --- org.kde.StatusNotifierItem ---
  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<SniTray*>(user);
    std::string m = method;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
      gint x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      SniActivation which = m == "Activate"            ? SniActivation::Activate
                            : m == "SecondaryActivate" ? SniActivation::SecondaryActivate
                                                       : SniActivation::ContextMenu;
      // All three kinds are queued, though tray_action acts only on the left button. This thread
      // just queues and wakes; the GUI thread decides.
      on_tray_icon_event(self->wake_, on_sni_activation(which, x, y));
    }
    // Sent for each method, because the caller waits for an answer; replying also gives up the
    // invocation, so it must happen once.
    g_dbus_method_invocation_return_value(inv, nullptr);  // Scroll: nothing to do
  }

  static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer user) {
    auto* self = static_cast<SniTray*>(user);
    std::string p = prop;
    // One lock for all properties, as the icon and tooltip may be replaced meanwhile. The returned
    // values hold copies, so they stay valid after the lock is released.
    std::lock_guard lock(self->mu_);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("trelvo");
    if (p == "Title") return g_variant_new_string("Trelvo");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "IconPixmap") return self->pixmaps(true);
    // An empty list of the right type says that there is no such picture.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return self->pixmaps(false);
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(false), self->tooltip_.c_str(), "");
    return g_variant_new_string("");  // the icon names: none, the pixmap is the icon
  }

  // The caller must hold mu_, since size and pixels have to belong to the same icon.
  GVariant* pixmaps(bool with_icon) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (with_icon) {
      // Copies the pixels, so a later set_icon does not touch a reply already built.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", gint(icon_size_), gint(icon_size_), bytes);
    }
    return g_variant_builder_end(&b);
  }

  // --- com.canonical.dbusmenu ---
  GVariant* item_props(const MenuItem* item, GVariant* filter) const {
    // A null item stands for the root. The caller must hold mu_, because the label is read here.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto wanted = [filter](const char* name) {
      // No filter and an empty filter both mean every property.
      if (filter == nullptr || g_variant_n_children(filter) == 0) return true;
      for (gsize i = 0; i < g_variant_n_children(filter); ++i) {
        const gchar* f = nullptr;
        g_variant_get_child(filter, i, "&s", &f);
        if (std::string_view(f) == name) return true;
      }
      return false;
    };
    // An unwanted value is still floating and owned by nobody, so it is sunk and unreferenced;
    // skipping it would leak it.
    auto add = [&](const char* name, GVariant* v) {
      if (wanted(name)) g_variant_builder_add(&b, "{sv}", name, v);
      else g_variant_unref(g_variant_ref_sink(v));
    };
    // The root only announces that it has a submenu, a separator only its type, and a normal entry
    // its label and two flags.
    if (item == nullptr) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (item->label.empty()) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(item->label.c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout_node(int id, int depth, GVariant* filter) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children. A depth of -1 means no limit and never counts down to 0: root at
    // -1 lists all four entries, which are then built at -2 without children. Depth 0 gives the
    // bare root.
    if (id == 0 && depth != 0)
      for (const auto& item : items_)
        g_variant_builder_add(&children, "v", layout_node(item.id, depth - 1, filter));
    // An unknown id would get the root's properties, as find_item returns null for it too, so
    // callers check the id with known first.
    return g_variant_new("(i@a{sv}av)", id, item_props(id == 0 ? nullptr : find_item(id), filter), &children);
  }

  bool known(int id) const { return id == 0 || find_item(id) != nullptr; }

  bool menu_event(int id, const char* event_id) {
    bool chosen = false;
    {
      std::lock_guard lock(mu_);
      const MenuItem* item = find_item(id);
      if (item == nullptr) return false;
      // Other events, such as a hover, are accepted without effect, and so is a click on the
      // separator.
      chosen = std::string_view(event_id) == "clicked" && !item->label.empty();
    }
    // Runs after the lock is released, as it calls the outside wake function. The id goes out as
    // text, to match the ids in TrayState.
    if (chosen) on_tray_menu_event(wake_, std::to_string(id));
    return true;
  }

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<SniTray*>(user);
    std::string m = method;
    // Replying uses up the invocation, so each path that calls this returns straight after it.
    auto bad_id = [inv] { g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item"); };
    if (m == "GetLayout") {
      gint parent = 0, depth = 0;
      GVariant* filter = nullptr;
      // "@as" hands over a reference of its own, so both ways out of this branch must release the
      // filter.
      g_variant_get(params, "(ii@as)", &parent, &depth, &filter);
      std::unique_lock lock(self->mu_);
      if (!self->known(parent)) {
        lock.unlock();
        g_variant_unref(filter);
        return bad_id();
      }
      GVariant* node = self->layout_node(parent, depth, filter);
      lock.unlock();
      g_variant_unref(filter);
      // The revision stays 1 because entries are not added, removed or moved; label changes travel
      // by ItemsPropertiesUpdated.
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", 1u, node));
    }
    if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *filter = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &filter);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard lock(self->mu_);
        gsize n = 0;
        // The pointer leads into ids, so ids is released only after the loop. Unknown ids are left
        // out of the reply rather than failing the whole call.
        const gint32* v = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
        for (gsize i = 0; i < n; ++i)
          if (self->known(v[i]))
            g_variant_builder_add(&b, "(i@a{sv})", v[i], self->item_props(v[i] == 0 ? nullptr : self->find_item(v[i]), filter));
      }
      g_variant_unref(ids);
      g_variant_unref(filter);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    }
    if (m == "GetProperty") {
      gint id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      std::unique_lock lock(self->mu_);
      if (!self->known(id)) return lock.unlock(), bad_id();
      // Builds the full set without a filter and looks the name up in it, so a single property
      // cannot differ from what GetLayout reports.
      GVariant* props = self->item_props(id == 0 ? nullptr : self->find_item(id), nullptr);
      lock.unlock();
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
      // A property the item does not have, such as the label of the separator, gets the same error
      // as an unknown id.
      if (value == nullptr) return bad_id();
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    }
    if (m == "Event") {
      gint id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      g_variant_get(params, "(i&s@vu)", &id, &event_id, &data, &ts);
      // The event's data and time are not used, but the unpacked data is a reference that must be
      // released.
      g_variant_unref(data);
      if (!self->menu_event(id, event_id)) return bad_id();
      return g_dbus_method_invocation_return_value(inv, nullptr);
    }
    if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      // An unknown id does not stop the group: clicks on 2 and 9 queue the toggle and return 9 in
      // the error list.
      while (g_variant_iter_next(it, "(i&svu)", &id, &event_id, &data, &ts)) {
        g_variant_unref(data);
        if (!self->menu_event(id, event_id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(it);
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    }
    // No refresh is needed before the menu opens, as set_item_text announces changes when they
    // happen.
    if (m == "AboutToShow") return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    if (m == "AboutToShowGroup") {
      GVariantBuilder a, b;
      g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
      // The two empty lists say that no entry needs an update and no id was wrong.
      return g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &a, &b));
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }

  static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer) {
    std::string p = prop;
    // These values are constants, so unlike item_get this needs no lock.
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Called on the tray thread after an event is queued, so it must be fit to run outside the GUI
  // thread.
  std::function<void()> wake_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Set by the tray thread before it fulfils the promise, which makes it visible to the GUI thread
  // once start returns.
  GDBusConnection* conn_ = nullptr;
  std::vector<guint> registrations_;
  // 0 means there is no subscription to remove.
  guint name_watch_ = 0;
  // Kept after set-up, as a new watcher is told the same name.
  std::string name_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards what follows: read by the tray thread, written by the GUI thread
  std::vector<std::uint8_t> argb_;
  std::uint32_t icon_size_ = 0;
  std::string tooltip_;
  // In menu order: layout_node lists the children as they stand here.
  std::vector<MenuItem> items_;
};

}  // namespace

// Gives a tray only when the icon is drawn and the service is registered with a watcher; it blocks
// until start returns.
std::optional<TrayState> create_tray(std::function<void()> wake) {
  auto image = render_app_icon(32, IconOff, true);
  if (image.size() != 32u * 32u * 4u) return std::nullopt;
  auto tray = std::make_unique<SniTray>(std::move(wake));
  if (auto st = tray->start(std::move(image), "Trelvo · OFF"); !st) {
    log_warn(kLog, "tray icon: {}", st.error().message);
    // Leaving here destroys the tray object, which joins its thread and closes the connection if
    // there is one.
    return std::nullopt;
  }
  TrayState state;
  state.icon = std::move(tray);
  // The same decimal texts that menu_event sends, which is how tray_action recognises a chosen
  // entry.
  state.open_id = std::to_string(kOpenId);
  state.toggle_id = std::to_string(kToggleId);
  state.quit_id = std::to_string(kQuitId);
  // set_item_text takes this id to switch the label. tooltip and toggle_text stay empty, although
  // the service already shows its first texts.
  state.toggle_item = state.toggle_id;
  return state;
}

}  // namespace trelvo
