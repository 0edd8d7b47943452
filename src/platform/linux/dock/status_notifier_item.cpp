/*
 * Exports a tray item and its menu on the application's D-Bus connection and announces the item to
 * the desktop's watcher. Construction exports both objects, then requests a bus name and starts
 * watching for the watcher; the two results arrive in either order and meet in registerItem(),
 * which needs both. From then on the setters store new state and emit a signal, and hosts read
 * that state back through the property and menu handlers. Clicks arrive as method calls and end in
 * activate(), which runs an application action. Those calls are answered before the action runs,
 * since the action may destroy the item.
 */
#include "platform/linux/dock/status_notifier_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <atomic>

#include "util/log.h"

namespace qv::glib {
namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kThemeIcon = "quorvel";

// What hosts read: the item as KDE's and Ayatana's hosts know it (the label
// next to the icon is Ayatana's), and the menu in dbusmenu's version 3.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg type="s"/><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/>
      <arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// Null when kXml does not parse, which the constructor treats like a missing bus. GDBus passes on
// only what kXml declares, so a new method or property needs an entry there as well as a branch in
// its handler.
GDBusNodeInfo* nodeInfo() {
  // Parsed once, kept for the process's life as the module is.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  return info;
}

// The bus names of this process's items: KDE's own items are named so.
std::string newBusName() {
  // The counter keeps names apart within the process, also when an item is replaced while the old
  // name's release is still on its way. In process 4321 the first item is
  // org.kde.StatusNotifierItem-4321-1 and the next ends in -2.
  static std::atomic<unsigned> count{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// An empty a(iiay) as a floating reference: the caller sinks it or hands it to a call that does.
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon at each of kPixmapSizes as ARGB32 in network byte order, as the
// item's IconPixmap carries it; null (with `error`) when the file does not
// decode.
GVariant* pixmapsOf(const std::string& file, GError** error) {
  GdkPixbuf* source = gdk_pixbuf_new_from_file(file.c_str(), error);
  if (!source) return nullptr;
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (int size : StatusNotifierItem::kPixmapSizes) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    // A size that cannot be allocated is left out; the others are still offered.
    if (!scaled) continue;
    // Scaling gives 8-bit RGB(A) samples.
    int channels = gdk_pixbuf_get_n_channels(scaled);
    bool alpha = gdk_pixbuf_get_has_alpha(scaled);
    // Rows may be padded, so a source row starts at y * stride and not at y * size * channels. The
    // output has no padding.
    int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    auto* argb = static_cast<guchar*>(g_malloc(static_cast<gsize>(size) * size * 4));
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // For size 22, the pixel at x = 3, y = 1 goes to byte (1 * 22 + 3) * 4 = 100 of the
        // output. Alpha comes first there, while the source has it last or not at all; without it
        // the pixel is opaque (0xff).
        const guchar* in = pixels + y * stride + x * channels;
        guchar* out = argb + (static_cast<gsize>(y) * size + x) * 4;
        out[0] = alpha ? in[3] : 0xff;
        out[1] = in[0];
        out[2] = in[1];
        out[3] = in[2];
      }
    }
    // The variant takes over the buffer and frees it with g_free, so it is not freed here. The six
    // sizes together come to 8740 pixels, or 34960 bytes.
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, argb, static_cast<gsize>(size) * size * 4, TRUE, g_free, argb);
    g_variant_builder_add(&pixmaps, "(ii@ay)", size, size, bytes);
    g_object_unref(scaled);
  }
  g_object_unref(source);
  return g_variant_builder_end(&pixmaps);
}

// Gives a floating reference, which the builders and g_variant_new() it is passed to take over. A
// further type in TrayMenu::Value needs its own line here: the last one takes for granted that the
// value is a string, and std::get throws otherwise.
GVariant* toVariant(const TrayMenu::Value& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return g_variant_new_boolean(*flag);
  if (const int* number = std::get_if<int>(&value)) return g_variant_new_int32(*number);
  return g_variant_new_string(std::get<std::string>(value).c_str());
}

// A list of property names as a set; empty: all of them.
std::set<std::string> nameSet(GVariantIter* names) {
  std::set<std::string> out;
  // "&s" lends a pointer into the message instead of copying. The set makes its own copies, so
  // callers may free the iterator as soon as this returns.
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) out.insert(name);
  return out;
}

// Answers the call with an error and so uses up `invocation`: the caller has to return without a
// second answer.
void unknownId(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "The menu has no item %d", id);
}

}  // namespace

// pixmaps_ starts as an empty array and not as null because setIcon() releases the old value
// before it stores the new one. The early returns below leave an item that goes on storing what
// the setters give it but is never registered; the destructor copes with each of these stages.
StatusNotifierItem::StatusNotifierItem(const StatusNotifierSetup& setup)
    : app_(setup.app),
      id_(setup.id),
      title_(setup.title),
      textDirection_(setup.rightToLeft ? "rtl" : "ltr"),
      windowId_(static_cast<std::int32_t>(setup.windowId)),
      pixmaps_(g_variant_ref_sink(noPixmaps())),
      menuOpens_(setup.menuOpens) {
  // bus_ is still null here, so emit() drops the NewIcon signal. Nothing is lost: no host knows
  // the item yet.
  setIcon(setup.icon);
  // The application's own connection: it is on the session bus by now, and
  // getting it asks the bus nothing.
  GDBusConnection* bus = app_ ? g_application_get_dbus_connection(app_) : nullptr;
  if (!bus || !nodeInfo()) {
    logWarning("The tray item has no session bus");
    return;
  }
  // A reference of the item's own, as the destructor still unregisters and releases the name
  // through this connection.
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  cancellable_ = g_cancellable_new();
  // The null entry is the property setter: kXml declares every property as read-only.
  static const GDBusInterfaceVTable itemTable{itemCall_cb, itemProperty_cb, nullptr, {}};
  static const GDBusInterfaceVTable menuTable{menuCall_cb, menuProperty_cb, nullptr, {}};
  GError* error = nullptr;
  itemObject_ = g_dbus_connection_register_object(
      bus_, kItemPath, g_dbus_node_info_lookup_interface(nodeInfo(), kItemInterface), &itemTable,
      this, nullptr, &error);
  // The menu is tried only once the item is exported, because `error` can take one failure and
  // must be null when passed on. menuObject_ is thus 0 when either export failed, and the check
  // below covers both.
  if (itemObject_) {
    menuObject_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(nodeInfo(), kMenuInterface), &menuTable,
        this, nullptr, &error);
  }
  if (!menuObject_) {
    // Another part of the process holds the path: no item.
    failed("export the item", error);
    g_error_free(error);
    return;
  }
  // Set only after both exports: a host that hears the name finds the objects in place. The
  // destructor takes a non-empty name as the sign that one was requested and has to be released.
  busName_ = newBusName();
  // Asked directly, not through g_bus_own_name(), whose release on the way
  // out waits for the bus's answer.
  g_dbus_connection_call(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, nameRequested_cb, this);
  // Reports the present owner as well as later ones, so a watcher that was running before the
  // program is found too. The callbacks come from the main loop, after the constructor has
  // returned.
  watch_ =
      g_bus_watch_name_on_connection(bus_, TrayHostWatch::kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     watcherAppeared_cb, watcherVanished_cb, this, nullptr);
}

// First stops the sources of callbacks that carry `this`, then withdraws the objects, then gives
// the name back; the connection goes last because the steps before it use it. The checks are for
// items whose construction ended early.
StatusNotifierItem::~StatusNotifierItem() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (cancellable_) {
    // A pending RequestName or RegisterStatusNotifierItem still gets its callback, after this
    // object is gone. It then finishes with G_IO_ERROR_CANCELLED, on which those callbacks leave
    // `data` alone. A new asynchronous call that passes `this` needs the same cancellable and the
    // same check.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
  if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
  if (!busName_.empty()) {
    // No answer is awaited; the bus handles it after the request, if that is
    // still on its way.
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }
  if (bus_) g_object_unref(bus_);
  g_variant_unref(pixmaps_);
}

// Logs the first failure for each `call` text and drops later ones, so a watcher that keeps
// refusing the item does not fill the log. emit() passes the signal's name, which counts each
// signal separately. `error` may be null and stays the caller's to free.
void StatusNotifierItem::failed(const std::string& call, const GError* error) {
  if (!failedCalls_.insert(call).second) return;
  logWarning("The tray item's D-Bus call failed",
             {{"CALL", call}, {"ERROR", error ? error->message : ""}});
}

void StatusNotifierItem::nameRequested_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // The item is gone; `data` with it.
    g_error_free(error);
    return;
  }
  // Valid only past the cancellation check above: on any other outcome the item still exists.
  auto* self = static_cast<StatusNotifierItem*>(data);
  if (!reply) {
    self->failed("RequestName", error);
    g_error_free(error);
    return;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // With DO_NOT_QUEUE the bus does not put the item in line for a name that is taken, so no later
  // answer can make it the owner. nameOwned_ then stays false and registerItem() never sends
  // anything.
  if (answer != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    logWarning("The tray item's D-Bus call failed",
               {{"CALL", "RequestName"}, {"ERROR", "the name " + self->busName_ + " is taken"}});
    return;
  }
  self->nameOwned_ = true;
  self->registerItem();
}

void StatusNotifierItem::watcherAppeared_cb(GDBusConnection*, const gchar*, const gchar* owner,
                                            gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // The owner is the connection's unique name, such as :1.42, and not the well-known one.
  // registerItem() addresses its call to it.
  self->watcher_ = owner;
  self->registerItem();
}

// GDBus also calls this at the start when there is no watcher yet. The bus name stays owned, so
// the next owner to appear is enough for registering again.
void StatusNotifierItem::watcherVanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->watcher_.clear();
}

// Called when the name is granted and each time a watcher appears; whichever comes first returns
// here, and the second sends the call. If the watcher is there before RequestName is answered,
// watcherAppeared_cb only stores the owner and nameRequested_cb registers.
void StatusNotifierItem::registerItem() {
  if (!nameOwned_ || watcher_.empty()) return;
  // Sent to the owner that appeared: a watcher that comes back is another
  // owner, and hears of the item again.
  g_dbus_connection_call(bus_, watcher_.c_str(), kWatcherPath, TrayHostWatch::kWatcher,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", busName_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, registered_cb, this);
}

// `data` is touched only for a failure other than cancellation, as the item may be gone in that
// case. A failed registration is not repeated until another owner appears.
void StatusNotifierItem::registered_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    logDebug("The tray item is registered");
    return;
  }
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    static_cast<StatusNotifierItem*>(data)->failed("RegisterStatusNotifierItem", error);
  }
  g_error_free(error);
}

// Takes over `parameters`, normally a fresh floating variant, on both paths:
// g_dbus_connection_emit_signal() consumes it, and without a bus it is sunk and released here so
// that it does not leak. Null means a signal without arguments. The null destination makes it a
// broadcast. An error tells of a failure to send, not of hosts that did not listen.
void StatusNotifierItem::emit(const char* path, const char* iface, const char* signal,
                              GVariant* parameters) {
  if (!bus_) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus_, nullptr, path, iface, signal, parameters, &error)) {
    failed(signal, error);
    g_error_free(error);
  }
}

// TrayMenu compares the new entries with the old and decides which signal is sent, if any. A
// changed layout makes hosts fetch the menu again with GetLayout, which brings the properties too,
// so the single updates are then not sent.
void StatusNotifierItem::setMenu(std::vector<TrayItem> items) {
  TrayMenu::Change change = menu_.set(std::move(items));
  if (change.layout) {
    emit(kMenuPath, kMenuInterface, "LayoutUpdated",
         g_variant_new("(ui)", menu_.revision(), TrayMenu::kRoot));
    return;
  }
  if (change.updates.empty()) return;
  GVariantBuilder updated;
  GVariantBuilder removed;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  // One update can go into both lists. If item 3 has a new value for one property and has lost
  // another, `updated` gets (3, {name: value}) and `removed` gets (3, [name]). An item without
  // removals adds nothing to `removed`, which may go out empty.
  for (const auto& update : change.updates) {
    if (!update.changed.empty()) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      for (const auto& [name, value] : update.changed)
        g_variant_builder_add(&props, "{sv}", name.c_str(), toVariant(value));
      g_variant_builder_add(&updated, "(ia{sv})", update.id, &props);
    }
    if (!update.removed.empty()) {
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      for (const auto& name : update.removed) g_variant_builder_add(&names, "s", name.c_str());
      g_variant_builder_add(&removed, "(ias)", update.id, &names);
    }
  }
  // Both builders are used up here and need no clearing.
  emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
       g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
}

// Hosts get either pixmaps or a name: a file that decodes leaves iconName_ empty, and a theme name
// leaves pixmaps_ empty. Only an absolute path counts as a file; a relative one is taken for a
// theme name.
void StatusNotifierItem::setIcon(const std::string& icon) {
  GVariant* pixmaps = nullptr;
  std::string name;
  if (g_path_is_absolute(icon.c_str())) {
    GError* error = nullptr;
    pixmaps = pixmapsOf(icon, &error);
    if (!pixmaps) {
      // The theme's icon of the installed package (the desktop entry's), if
      // there is one.
      logWarning("The tray icon does not load",
                 {{"FILE", icon}, {"ERROR", error ? error->message : ""}});
      g_clear_error(&error);
      name = kThemeIcon;
    }
  } else {
    name = icon;
  }
  g_variant_unref(pixmaps_);
  // Sinking makes this the item's own reference. itemProperty_cb hands the same array to each host
  // that asks, so the file is decoded once per setIcon() and not once per read.
  pixmaps_ = g_variant_ref_sink(pixmaps ? pixmaps : noPixmaps());
  iconName_ = name;
  emit(kItemPath, kItemInterface, "NewIcon", nullptr);
}

void StatusNotifierItem::setLabel(const std::string& label, const std::string& guide) {
  // An unchanged text sends nothing, so callers can set the label as often as they like without
  // making panels redraw.
  if (label == label_ && guide == guide_) return;
  label_ = label;
  guide_ = guide;
  emit(kItemPath, kItemInterface, "XAyatanaNewLabel",
       g_variant_new("(ss)", label_.c_str(), guide_.c_str()));
  // Hosts that show no label show the tooltip.
  emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

// Ignores an empty name, which is what an entry without a click action gives, and a name the
// application does not have. app_ is not null here: without it nothing was exported, so no call
// can arrive. The action may destroy this object, so callers must not touch members afterwards.
void StatusNotifierItem::activate(const std::string& action) {
  if (action.empty() || !g_action_group_has_action(G_ACTION_GROUP(app_), action.c_str())) return;
  g_action_group_activate_action(G_ACTION_GROUP(app_), action.c_str(), nullptr);
}

void StatusNotifierItem::itemCall_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* method, GVariant*,
                                     GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // Answered first: the action may end the item (a quit).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_str_equal(method, "Activate")) {
    // A left click: the menu's first action, which opens the window.
    for (int id : self->menu_.ids()) {
      std::string action = self->menu_.clickAction(id);
      if (!action.empty()) return self->activate(action);
    }
  }
  // SecondaryActivate, ContextMenu (the host shows the menu itself) and
  // Scroll do nothing.
}

// GDBus takes over the returned value, whether floating or a full reference. A null result must
// come with `error` set.
GVariant* StatusNotifierItem::itemProperty_cb(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* property, GError** error,
                                              gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->id_.c_str());
  if (name == "Title") return g_variant_new_string(self->title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(self->windowId_);
  if (name == "IconName") return g_variant_new_string(self->iconName_.c_str());
  // The added reference is the one GDBus releases; without it the first read would free the item's
  // own array.
  if (name == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return noPixmaps();
  if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  // Icon name, icon pixmaps, heading and text, in this order. The label is the text, which is why
  // setLabel() announces a new tooltip as well.
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), self->title_.c_str(),
                         self->label_.c_str());
  }
  // False tells hosts that a plain click has a use of its own, so they send Activate instead of
  // opening the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "XAyatanaLabel") return g_variant_new_string(self->label_.c_str());
  if (name == "XAyatanaLabelGuide") return g_variant_new_string(self->guide_.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// These values stay the same for the item's life, so no signal goes with them.
GVariant* StatusNotifierItem::menuProperty_cb(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* property, GError** error,
                                              gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string(self->textDirection_.c_str());
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// An empty `names` selects every property, as in dbusmenu. An id the menu does not have gives an
// empty dictionary and not an error; callers that must refuse it check known() first.
GVariant* StatusNotifierItem::properties(int id, const std::set<std::string>& names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (auto all = menu_.properties(id)) {
    for (const auto& [name, value] : *all) {
      if (names.empty() || names.contains(name))
        g_variant_builder_add(&props, "{sv}", name.c_str(), toVariant(value));
    }
  }
  return g_variant_builder_end(&props);
}

// Builds the (ia{sv}av) of one item, with the children each wrapped in a variant. With depth 1 the
// root's entries are built with depth 0; with -1 they get -2, which still means no limit.
// menu_.ids() must not contain the root, or an unlimited request would recurse without end.
GVariant* StatusNotifierItem::node(int id, int depth, const std::set<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; a depth of 0 asks for the node alone, a
  // negative one for all of it.
  if (id == TrayMenu::kRoot && depth != 0) {
    for (int child : menu_.ids())
      g_variant_builder_add(&children, "v", node(child, depth - 1, names));
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

void StatusNotifierItem::menuCall_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->menuCall(method, parameters, invocation);
}

// Each branch has to answer `invocation` exactly once, errors included, as the answer uses it up.
// GDBus has already compared the arguments with the signatures in kXml, so the formats given to
// g_variant_get() must be changed together with it.
void StatusNotifierItem::menuCall(const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation) {
  std::string name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariantIter* names = nullptr;
    g_variant_get(parameters, "(iias)", &parent, &depth, &names);
    std::set<std::string> wanted = nameSet(names);
    g_variant_iter_free(names);
    if (!menu_.known(parent)) return unknownId(invocation, parent);
    // The revision is the number LayoutUpdated carries, so a host can tell whether the layout it
    // holds is out of date.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu_.revision(), node(parent, depth, wanted)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    GVariantIter* names = nullptr;
    g_variant_get(parameters, "(aias)", &ids, &names);
    std::set<std::string> wanted = nameSet(names);
    g_variant_iter_free(names);
    std::vector<int> asked;
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) asked.push_back(id);
    g_variant_iter_free(ids);
    // None asked: all of them. Unknown ids are left out.
    if (asked.empty()) asked = menu_.ids();
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    // An id that is asked for twice is answered twice, in the order of the request.
    for (int item : asked) {
      if (menu_.known(item))
        g_variant_builder_add(&out, "(i@a{sv})", item, properties(item, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    auto props = menu_.properties(id);
    if (!props) return unknownId(invocation, id);
    auto found = props->find(property);
    // The item exists but does not carry this property. The error names both, unlike the one for
    // an unknown id.
    if (found == props->end()) {
      return g_dbus_method_invocation_return_error(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
          "The menu's item %d has no property %s", id, property);
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", toVariant(found->second)));
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* kind = nullptr;
    // The nulls skip the event's data and timestamp, which are not used.
    g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
    if (!menu_.known(id)) return unknownId(invocation, id);
    bool click = g_str_equal(kind, "clicked");
    // Answered first: the action may end the item (a quit). "closed" and
    // "hovered" need nothing; the root "opened" is a host that does not ask
    // AboutToShow first.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click) activate(menu_.clickAction(id));
    if (id == TrayMenu::kRoot && g_str_equal(kind, "opened") && menuOpens_) menuOpens_();
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // The kinds are copied into strings because they are read again after the answer, when the
    // message they point into may have been freed with the invocation.
    std::vector<std::pair<int, std::string>> known;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* kind = nullptr;
    bool any = false;
    while (g_variant_iter_next(events, "(i&svu)", &id, &kind, nullptr, nullptr)) {
      any = true;
      if (menu_.known(id)) {
        known.emplace_back(id, kind);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    // `any` separates an empty request from one where no id is known. With only item 1 in the
    // menu, events for 1 and 99 are answered with [99], events for 99 alone with an error, and no
    // events with an empty list.
    if (any && known.empty()) {
      // No variant is made from the builder on this path, so its memory has to be released by
      // hand.
      g_variant_builder_clear(&errors);
      return g_dbus_method_invocation_return_error(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "The menu has none of these items");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // The first click runs: it may end the item, and a host sends one.
    for (const auto& [item, what] : known) {
      if (what == "clicked") return activate(menu_.clickAction(item));
    }
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!menu_.known(id)) return unknownId(invocation, id);
    // What changes meanwhile goes out as ItemsPropertiesUpdated, before
    // this answer: no update is needed.
    if (id == TrayMenu::kRoot && menuOpens_) menuOpens_();
    // FALSE tells the host that it need not fetch the layout again on account of this answer.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are collected and do not fail the call: for 1 and 99 with only 1 in the menu,
      // the second list is [99].
      if (!menu_.known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    // The null stands for an empty array, which GVariant accepts for a fixed element type: no item
    // is reported as needing an update.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, &errors));
  }
}

}  // namespace qv::glib
