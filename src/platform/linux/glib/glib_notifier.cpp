#include "platform/linux/glib/glib_notifier.h"

#include <utility>

#include "platform/linux/glib/desktop_entry.h"
#include "util/log.h"

namespace qv::glib {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kDefaultKey = "default";
constexpr const char* kButtonKey = "button-";
// An answer to Notify later than this counts as none; the notice may still
// come up, and a withdrawal waits for the answer as long.
constexpr int kNotifyTimeoutMs = 30000;

bool nameHasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A call's way back to its notifier, which may be gone by then: the
// notifier's cancellable is cancelled first.
struct Call {
  GlibNotifier* notifier;
  std::string id;
};

}  // namespace

GlibNotifier::GlibNotifier(GApplication* app, std::string name, std::string icon,
                           std::function<void(const std::string&)> useActivationToken)
    : app_(app),
      name_(std::move(name)),
      icon_(std::move(icon)),
      useActivationToken_(std::move(useActivationToken)),
      cancellable_(g_cancellable_new()) {}

GlibNotifier::~GlibNotifier() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (bus_) {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    // The withdrawals of the last moment leave before the program does.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

bool GlibNotifier::throughGApplication() const {
  // In a sandbox GLib speaks to the notification portal, which knows the
  // sandbox's application.
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return true;
  // A copy's own entry may be newer than the shell's list of applications,
  // which would drop the notice unseen: a copy's notices take the other way.
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  if (!nameHasOwner(bus, "org.gtk.Notifications")) return false;
  auto entry = installedDesktopEntry(g_application_get_application_id(app_));
  return entry.found && !entry.copys;
}

void GlibNotifier::notify(const Notice& notice) {
  // The desktop matches a notification to the application by its id, and
  // activating it reaches the application over the session bus: without an
  // id or a registration there is nothing to send it for.
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  if (!g_application_get_is_registered(app_) || !g_application_get_application_id(app_) || !bus) {
    logDebug("Notification not sent: the application has no id on the session bus",
             {{"NOTICE", notice.id}});
    return;
  }
  if (!sent_.contains(notice.id) && throughGApplication()) {
    sendGApplication(notice);
    throughGApplication_.insert(notice.id);
    return;
  }
  if (throughGApplication_.erase(notice.id)) g_application_withdraw_notification(app_, notice.id.c_str());
  subscribe(bus);
  Sent& sent = sent_[notice.id];
  sent.wanted = notice;
  flush(notice.id);
}

void GlibNotifier::sendGApplication(const Notice& notice) {
  GNotification* note = g_notification_new(notice.title.c_str());
  if (!notice.body.empty()) g_notification_set_body(note, notice.body.c_str());
  if (!notice.action.empty()) {
    g_notification_set_default_action(note, ("app." + notice.action).c_str());
  }
  for (const auto& button : notice.buttons) {
    std::string action = "app." + button.action;
    g_notification_add_button_with_target_value(
        note, button.label.c_str(), action.c_str(),
        button.target ? g_variant_new_string(button.target->c_str()) : nullptr);
  }
  if (notice.ongoing) g_notification_set_priority(note, G_NOTIFICATION_PRIORITY_HIGH);
  g_application_send_notification(app_, notice.id.c_str(), note);
  g_object_unref(note);
  logDebug("Notification sent", {{"NOTICE", notice.id}, {"THROUGH", "GApplication"}});
}

void GlibNotifier::withdraw(const std::string& id) {
  if (throughGApplication_.erase(id)) {
    g_application_withdraw_notification(app_, id.c_str());
    return;
  }
  auto it = sent_.find(id);
  if (it == sent_.end()) return;
  it->second.wanted.reset();
  flush(id);
}

void GlibNotifier::subscribe(GDBusConnection* bus) {
  if (bus_) return;
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Signals of the server only: another program on the bus cannot click a
  // notice: the bus matches the name against its owner.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kService, kService, nullptr, kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, signal_cb, this, nullptr);
}

void GlibNotifier::flush(const std::string& id) {
  auto it = sent_.find(id);
  if (it == sent_.end()) return;
  Sent& sent = it->second;
  if (sent.inFlight) {
    // Its answer brings the server's id, which the next step needs.
    sent.changed = true;
    return;
  }
  if (!sent.wanted) {
    if (sent.serverId) {
      g_dbus_connection_call(bus_, kService, kPath, kService, "CloseNotification",
                             g_variant_new("(u)", sent.serverId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             nullptr, nullptr);
    }
    sent_.erase(it);
    return;
  }
  const Notice& notice = *sent.wanted;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!notice.action.empty()) {
    g_variant_builder_add(&actions, "s", kDefaultKey);
    g_variant_builder_add(&actions, "s", "");
  }
  for (std::size_t i = 0; i < notice.buttons.size(); ++i) {
    g_variant_builder_add(&actions, "s", (kButtonKey + std::to_string(i)).c_str());
    g_variant_builder_add(&actions, "s", notice.buttons[i].label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(g_application_get_application_id(app_)));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // An ongoing notice stays until it is withdrawn; the others as the server likes.
  gint32 timeout = notice.ongoing ? 0 : -1;
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", name_.c_str(), sent.serverId, icon_.c_str(),
                                       notice.title.c_str(), notice.body.c_str(), &actions, &hints, timeout),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, cancellable_, notify_cb,
                         new Call{this, id});
  sent.shown = notice;
  sent.inFlight = true;
  sent.changed = false;
}

void GlibNotifier::notify_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Cancelled: the notifier is gone.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) call->notifier->answered(call->id, reply, error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  delete call;
}

void GlibNotifier::answered(const std::string& id, GVariant* reply, const GError* error) {
  auto it = sent_.find(id);
  if (it == sent_.end()) return;
  Sent& sent = it->second;
  sent.inFlight = false;
  if (reply) {
    g_variant_get(reply, "(u)", &sent.serverId);
    logDebug("Notification sent", {{"NOTICE", id}, {"THROUGH", kService}});
  } else {
    // No server, or one that refuses: the notice is lost, never the program's work.
    logWarning("Notification not shown", {{"NOTICE", id}, {"ERROR", error ? error->message : ""}});
    sent.shown.reset();
  }
  if (sent.changed || !sent.wanted) {
    flush(id);
  } else if (!reply) {
    sent_.erase(it);
  }
}

GlibNotifier::Sent* GlibNotifier::byServerId(std::uint32_t serverId, std::string* id) {
  if (serverId == 0) return nullptr;
  for (auto& [kind, sent] : sent_) {
    if (sent.serverId != serverId) continue;
    if (id) *id = kind;
    return &sent;
  }
  return nullptr;
}

void GlibNotifier::signal_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters, gpointer data) {
  auto* self = static_cast<GlibNotifier*>(data);
  guint32 serverId = 0;
  const gchar* text = nullptr;
  if (g_str_equal(signal, "ActionInvoked") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &serverId, &text);
    self->invoked(serverId, text);
  } else if (g_str_equal(signal, "ActivationToken") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &serverId, &text);
    self->token_.emplace(serverId, text);
  } else if (g_str_equal(signal, "NotificationClosed") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &serverId, &reason);
    self->closed(serverId);
  }
}

void GlibNotifier::invoked(std::uint32_t serverId, const std::string& key) {
  std::optional<std::string> token;
  if (token_ && token_->first == serverId) token = std::move(token_->second);
  token_.reset();
  Sent* sent = byServerId(serverId);
  // A click on a notice that is withdrawn, or whose withdrawal is on its
  // way, does nothing: its action belonged to a state that is over.
  if (!sent || !sent->wanted || !sent->shown) return;
  std::string action;
  GVariant* target = nullptr;
  if (key == kDefaultKey) {
    action = sent->shown->action;
  } else if (key.rfind(kButtonKey, 0) == 0) {
    const auto& buttons = sent->shown->buttons;
    std::string index = key.substr(std::string(kButtonKey).size());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (index != std::to_string(i)) continue;
      action = buttons[i].action;
      if (buttons[i].target) target = g_variant_new_string(buttons[i].target->c_str());
    }
  }
  if (target) g_variant_ref_sink(target);
  // Our own actions, but checked all the same: GIO answers an action that
  // is missing, or a target of another type, with a critical.
  gboolean enabled = FALSE;
  const GVariantType* takes = nullptr;
  auto* group = G_ACTION_GROUP(app_);
  if (!action.empty() && g_action_group_query_action(group, action.c_str(), &enabled, &takes, nullptr, nullptr, nullptr) &&
      enabled && (takes && target ? g_variant_is_of_type(target, takes) : !takes && !target)) {
    if (token && useActivationToken_) useActivationToken_(*token);
    g_action_group_activate_action(group, action.c_str(), target);
  }
  if (target) g_variant_unref(target);
}

void GlibNotifier::closed(std::uint32_t serverId) {
  std::string id;
  Sent* sent = byServerId(serverId, &id);
  if (!sent) return;
  // The user dismissed it, or it expired: nothing is left to withdraw, and
  // its buttons are gone.
  sent->serverId = 0;
  sent->shown.reset();
  if (!sent->inFlight) sent_.erase(id);
}

}  // namespace qv::glib
