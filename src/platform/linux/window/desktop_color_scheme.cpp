/*
 * Follows the desktop's colour scheme and reports its changes through one callback. The portal is
 * asked first, with its change signal already subscribed; an error or an unusable value switches
 * to GNOME's setting and GTK's theme. Once the portal has given a usable value, portalAnswered_
 * keeps the fallback out. start() and gtkStarted() may come in either order, since each picks up
 * what the other left, and every result passes through set().
 */
#include "platform/linux/window/desktop_color_scheme.h"

#include <optional>
#include <string>

#include "util/log.h"

namespace qv::gtk {
namespace {

constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";

// The setting's value: ReadOne hands it in one variant, Read (portals before
// version 2 of Settings) in a second one around it, the signal in one.
std::optional<std::uint32_t> schemeValue(GVariant* value) {
  // A reference of its own lets each round release the layer it leaves. ReadOne's answer arrives
  // as a bare uint32 and skips the loop; Read's is a variant around one and takes one round.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> found;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) found = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return found;
}

}  // namespace

DesktopColorScheme::DesktopColorScheme(std::function<void(ColorScheme)> changed)
    : changed_(std::move(changed)) {}

DesktopColorScheme::~DesktopColorScheme() {
  changed_ = nullptr;
  if (pending_) {
    // The cancelled call still ends in read_cb later, which then must not touch this object.
    g_cancellable_cancel(pending_);
    g_clear_object(&pending_);
  }
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_clear_object(&bus_);
  if (gnome_) {
    g_signal_handlers_disconnect_by_data(gnome_, this);
    g_clear_object(&gnome_);
  }
  // GTK owns its settings object, so only the handlers are removed and no reference is dropped.
  if (gtk_) g_signal_handlers_disconnect_by_data(gtk_, this);
}

void DesktopColorScheme::start(GDBusConnection* bus) {
  if (bus_) return;
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Subscribed before the read, so that no change falls between the two.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, kSettings, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      signal_cb, this, nullptr);
  read("ReadOne");
}

void DesktopColorScheme::read(const char* method) {
  // Keeps the bare pointer, so `method` must outlive the call; both callers pass literals.
  method_ = method;
  pending_ = g_cancellable_new();
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, pending_, read_cb, this);
}

void DesktopColorScheme::read_cb(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // Cancelled by the destructor: `data` is gone.
    g_error_free(error);
    return;
  }
  static_cast<DesktopColorScheme*>(data)->answered(reply, error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

void DesktopColorScheme::answered(GVariant* reply, GError* error) {
  // Cleared first, because the second read() below stores a new cancellable here.
  g_clear_object(&pending_);
  logStartStep(std::string("desktop portal answered Settings.") + method_);
  std::string call = std::string("Settings.") + method_;
  if (error) {
    // The method check ends the retries: when Read is unknown too, GTK's settings take over.
    if (g_str_equal(method_, "ReadOne") &&
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      read("Read");  // a portal before version 2 of Settings
      return;
    }
    logInfo("The desktop portal gave no colour scheme; GTK's settings decide",
            {{"CALL", call}, {"ERROR", error->message}});
    useGtkSettings();
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  auto scheme = schemeValue(value);
  if (!scheme) {
    logInfo("The desktop portal's colour scheme is no number; GTK's settings decide",
            {{"CALL", call},
             {"ERROR", std::string("a value of type ") + g_variant_get_type_string(value)}});
  }
  g_variant_unref(value);
  if (!scheme) {
    useGtkSettings();
    return;
  }
  // A change the signal reported while the read was under way is newer.
  if (portalAnswered_) return;
  portalAnswered_ = true;
  set(colorSchemeOfPortal(*scheme));
}

void DesktopColorScheme::signal_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<DesktopColorScheme*>(data);
  // g_variant_get() needs a matching type, so a signal of another shape is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from `parameters`; only `value` is a new reference to release.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  std::optional<std::uint32_t> scheme;
  // The subscription filters by namespace alone, so other keys of it arrive here too.
  if (g_str_equal(space, kNamespace) && g_str_equal(key, kKey)) scheme = schemeValue(value);
  g_variant_unref(value);
  if (!scheme) return;
  // Set even while a read is under way, which makes answered() drop the older value.
  self->portalAnswered_ = true;
  self->set(colorSchemeOfPortal(*scheme));
}

void DesktopColorScheme::useGtkSettings() {
  // Runs once at most, so no handler is connected twice, and not at all after a portal value.
  if (fallback_ || portalAnswered_) return;
  fallback_ = true;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kGnomeSchema, TRUE) : nullptr;
  // GSettings aborts the program on a missing schema or key, so both are looked up first.
  if (schema && g_settings_schema_has_key(schema, kKey)) {
    gnome_ = g_settings_new_full(schema, nullptr, nullptr);
    g_signal_connect(gnome_, "changed::color-scheme", G_CALLBACK(settings_changed_cb), this);
  }
  if (schema) g_settings_schema_unref(schema);
  if (gtk_) g_signal_connect(gtk_, "notify::gtk-theme-name", G_CALLBACK(settings_changed_cb), this);
  set(fallbackScheme());
}

void DesktopColorScheme::gtkStarted() {
  if (gtk_) return;
  gtk_ = gtk_settings_get_default();
  if (!gtk_) return;  // no display
  gboolean dark = FALSE;
  g_object_get(gtk_, "gtk-application-prefer-dark-theme", &dark, nullptr);
  // Read once; later fallbacks combine this stored value with the current theme name.
  gtkPrefersDark_ = dark;
  if (fallback_) {
    g_signal_connect(gtk_, "notify::gtk-theme-name", G_CALLBACK(settings_changed_cb), this);
    set(fallbackScheme());
  }
}

ColorScheme DesktopColorScheme::fallbackScheme() const {
  if (gnome_) {
    gchar* value = g_settings_get_string(gnome_, kKey);
    ColorScheme scheme = colorSchemeOfGnome(value);
    g_free(value);
    // GNOME's "default" is no choice: GTK's settings may hold one (a desktop
    // other than GNOME with GNOME's schemas installed).
    if (scheme != ColorScheme::noPreference) return scheme;
  }
  if (!gtk_) return ColorScheme::noPreference;
  gchar* theme = nullptr;
  g_object_get(gtk_, "gtk-theme-name", &theme, nullptr);
  ColorScheme scheme = colorSchemeOfGtk(gtkPrefersDark_, theme ? theme : "");
  g_free(theme);
  return scheme;
}

// Serves both "changed" and "notify", whose handlers take three pointers alike. The handlers stay
// connected after a late portal value, hence the check.
void DesktopColorScheme::settings_changed_cb(gpointer, gpointer, gpointer data) {
  auto* self = static_cast<DesktopColorScheme*>(data);
  if (!self->portalAnswered_) self->set(self->fallbackScheme());
}

void DesktopColorScheme::set(ColorScheme scheme) {
  // A signal and a fallback that bring the same scheme cause one report, not two.
  if (scheme == current_) return;
  current_ = scheme;
  if (changed_) changed_(scheme);
}

}  // namespace qv::gtk
