#include "platform/linux/keychain/polkit_authenticator.h"

#include "util/log.h"

#include <polkit/polkit.h>
#include <unistd.h>

#include <memory>

namespace qv::polkit {

// The authority and the system bus, kept once obtained: asking for them
// again while a reference lives costs nothing, where a first connection
// costs a round of authentication with the bus.
struct PolkitAuthenticator::Kept {
  ~Kept() {
    if (authority) g_object_unref(authority);
    if (bus) g_object_unref(bus);
  }
  PolkitAuthority* authority = nullptr;
  GDBusConnection* bus = nullptr;
};

namespace {

constexpr int kFprintTimeoutMs = 2000;
constexpr int kPolkitTimeoutMs = 5000;
constexpr const char* kAgentProbePath = "/local/quorvel/Quorvel/AgentProbe";

// Each call keeps its own reference to the owner's cancellable, which it
// passes to every step, and shares what the owner keeps.
struct CallBase {
  CallBase(GCancellable* c, std::shared_ptr<PolkitAuthenticator::Kept> k)
      : cancellable(G_CANCELLABLE(g_object_ref(c))), kept(std::move(k)) {}
  ~CallBase() {
    g_object_unref(cancellable);
    if (subject) g_object_unref(subject);
  }
  CallBase(const CallBase&) = delete;
  CallBase& operator=(const CallBase&) = delete;
  GCancellable* cancellable;
  std::shared_ptr<PolkitAuthenticator::Kept> kept;
  PolkitSubject* subject = nullptr;
};

struct AvailabilityCall : CallBase {
  AvailabilityCall(GCancellable* c, std::shared_ptr<PolkitAuthenticator::Kept> k,
                   std::function<void(Authenticator::Availability)> d)
      : CallBase(c, std::move(k)), done(std::move(d)) {}
  std::function<void(Authenticator::Availability)> done;
  Authenticator::Availability answer;
};

struct AuthCall : CallBase {
  AuthCall(GCancellable* c, std::shared_ptr<PolkitAuthenticator::Kept> k, std::function<void(bool)> d)
      : CallBase(c, std::move(k)), done(std::move(d)) {}
  std::function<void(bool)> done;
};

PolkitSubject* ownProcess() { return polkit_unix_process_new_for_owner(getpid(), 0, getuid()); }

// Logs a failed call to polkit (not a cancelled one) and frees the error.
void logFailure(const char* stage, GError*& error) {
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    logWarning(std::string("polkit: ") + stage + " failed",
               {{"STAGE", stage}, {"ACTION", PolkitAuthenticator::kAction}, {"ERROR", error->message}});
  }
  g_clear_error(&error);
}

void finish(AvailabilityCall* call) {
  std::unique_ptr<AvailabilityCall> owned(call);
  owned->done(owned->answer);
}

// --- fingerprint: the last step of every availability question ----------

void enrolled_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    GVariant* fingers = g_variant_get_child_value(reply, 0);
    call->answer.fingerprint = g_variant_n_children(fingers) > 0;
    g_variant_unref(fingers);
    g_variant_unref(reply);
  }
  finish(call);
}

void default_device_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  auto* bus = G_DBUS_CONNECTION(source);
  GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
  if (!reply) {
    finish(call);  // no fingerprint service or no reader: password
    return;
  }
  const char* device = nullptr;
  g_variant_get(reply, "(&o)", &device);
  g_dbus_connection_call(bus, "net.reactivated.Fprint", device, "net.reactivated.Fprint.Device",
                         "ListEnrolledFingers", g_variant_new("(s)", g_get_user_name()),
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kFprintTimeoutMs,
                         call->cancellable, enrolled_cb, call);
  g_variant_unref(reply);
}

void askFingerprint(AvailabilityCall* call) {
  g_dbus_connection_call(call->kept->bus, "net.reactivated.Fprint", "/net/reactivated/Fprint/Manager",
                         "net.reactivated.Fprint.Manager", "GetDefaultDevice", nullptr,
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kFprintTimeoutMs,
                         call->cancellable, default_device_cb, call);
}

void system_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    call->answer.canEvaluate = false;  // nothing to ask an agent through either
    finish(call);
    return;
  }
  if (!call->kept->bus) call->kept->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  g_object_unref(bus);
  askFingerprint(call);
}

void withBus(AvailabilityCall* call) {
  if (call->kept->bus && !g_dbus_connection_is_closed(call->kept->bus)) {
    askFingerprint(call);
  } else {
    g_bus_get(G_BUS_TYPE_SYSTEM, call->cancellable, system_bus_cb, call);
  }
}

// --- is there an authentication agent to ask the user? -----------------
//
// polkit has no question for this. An agent registers for a session, and a
// second registration for the same session is refused; so a registration
// for our own session that is refused means an agent is there, and one that
// succeeds means none is (it is taken back at once). Without a session no
// agent can answer for this process.

// A session as polkit's D-Bus interface writes a subject.
GVariant* sessionSubject(PolkitSubject* session) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&details, "{sv}", "session-id",
                        g_variant_new_string(polkit_unix_session_get_session_id(POLKIT_UNIX_SESSION(session))));
  return g_variant_new("(sa{sv})", "unix-session", &details);
}

void unregistered_cb(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) g_variant_unref(reply);
}

void agent_probe_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    // Registered: there was no agent. Take it back before anything asks it.
    g_variant_unref(reply);
    g_dbus_connection_call(G_DBUS_CONNECTION(source), "org.freedesktop.PolicyKit1",
                           "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
                           "UnregisterAuthenticationAgent",
                           g_variant_new("(@(sa{sv})s)", sessionSubject(call->subject),
                                         kAgentProbePath),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kPolkitTimeoutMs, nullptr, unregistered_cb,
                           nullptr);
    call->answer.canEvaluate = false;
  } else {
    // Refused because one exists, or not answered: only a plain "no agent"
    // takes the answer away.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled) {
      finish(call);
      return;
    }
  }
  withBus(call);
}

void probeAgent(AvailabilityCall* call, GDBusConnection* bus) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "fallback", g_variant_new_boolean(TRUE));
  const char* locale = g_getenv("LANG");
  g_dbus_connection_call(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                         "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgentWithOptions",
                         g_variant_new("(@(sa{sv})ssa{sv})", sessionSubject(call->subject),
                                       locale ? locale : "C", kAgentProbePath, &options),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kPolkitTimeoutMs, call->cancellable,
                         agent_probe_cb, call);
}

void probe_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    call->answer.canEvaluate = false;
    finish(call);
    return;
  }
  if (!call->kept->bus) call->kept->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  probeAgent(call, bus);
  g_object_unref(bus);
}

void session_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  PolkitSubject* session = polkit_unix_session_new_for_process_finish(result, nullptr);
  if (!session) {
    call->answer.canEvaluate = false;  // no session, so no agent for it
    withBus(call);
    return;
  }
  call->subject = session;
  if (call->kept->bus && !g_dbus_connection_is_closed(call->kept->bus)) {
    probeAgent(call, call->kept->bus);
  } else {
    g_bus_get(G_BUS_TYPE_SYSTEM, call->cancellable, probe_bus_cb, call);
  }
}

// --- may the user be asked at all? --------------------------------------

void check_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GError* error = nullptr;
  PolkitAuthorizationResult* answer =
      polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), result, &error);
  logFailure("checking the authorization without asking", error);
  // Only a check that would need the user's answer needs an agent; one the
  // rules decide alone (yes or no) does not.
  bool needsAgent = answer && polkit_authorization_result_get_is_challenge(answer);
  if (answer) g_object_unref(answer);
  if (!needsAgent) {
    withBus(call);
    return;
  }
  polkit_unix_session_new_for_process(getpid(), call->cancellable, session_cb, call);
}

void actions_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GError* error = nullptr;
  GList* actions = polkit_authority_enumerate_actions_finish(POLKIT_AUTHORITY(source), result, &error);
  logFailure("listing the actions", error);
  for (GList* it = actions; it; it = it->next) {
    auto* action = POLKIT_ACTION_DESCRIPTION(it->data);
    if (g_strcmp0(polkit_action_description_get_action_id(action), PolkitAuthenticator::kAction) == 0) {
      call->answer.canEvaluate = true;
    }
  }
  g_list_free_full(actions, g_object_unref);
  if (!call->answer.canEvaluate) {
    withBus(call);
    return;
  }
  // Without user interaction: this never shows anything.
  PolkitSubject* process = ownProcess();
  polkit_authority_check_authorization(POLKIT_AUTHORITY(source), process, PolkitAuthenticator::kAction,
                                       nullptr, POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE, call->cancellable,
                                       check_cb, call);
  g_object_unref(process);
}

void authority_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GError* error = nullptr;
  PolkitAuthority* authority = polkit_authority_get_finish(result, &error);
  logFailure("reaching the authority", error);
  if (!authority) {
    finish(call);
    return;
  }
  if (!call->kept->authority) call->kept->authority = POLKIT_AUTHORITY(g_object_ref(authority));
  polkit_authority_enumerate_actions(authority, call->cancellable, actions_cb, call);
  g_object_unref(authority);
}

// --- authentication -----------------------------------------------------

void authorization_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AuthCall> call(static_cast<AuthCall*>(data));
  GError* error = nullptr;
  PolkitAuthorizationResult* answer =
      polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), result, &error);
  logFailure("authenticating the user", error);
  bool authorized = answer && polkit_authorization_result_get_is_authorized(answer);
  if (answer && !authorized) logInfo("polkit: the user was not authenticated", {{"ACTION", PolkitAuthenticator::kAction}});
  if (answer) g_object_unref(answer);
  call->done(authorized);
}

void authority_for_auth_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AuthCall*>(data);
  GError* error = nullptr;
  PolkitAuthority* authority = polkit_authority_get_finish(result, &error);
  logFailure("reaching the authority", error);
  if (!authority) {
    std::unique_ptr<AuthCall> owned(call);
    owned->done(false);
    return;
  }
  if (!call->kept->authority) call->kept->authority = POLKIT_AUTHORITY(g_object_ref(authority));
  PolkitSubject* subject = ownProcess();
  // polkitd takes details (such as a message of the caller's own) only from
  // root or the action's owner; the agent shows the action's own message,
  // which carries the reason.
  polkit_authority_check_authorization(authority, subject, PolkitAuthenticator::kAction, nullptr,
                                       POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION,
                                       call->cancellable, authorization_cb, call);
  g_object_unref(subject);
  g_object_unref(authority);
}

}  // namespace

PolkitAuthenticator::PolkitAuthenticator()
    : cancellable_(g_cancellable_new()), kept_(std::make_shared<Kept>()) {}

PolkitAuthenticator::~PolkitAuthenticator() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void PolkitAuthenticator::availability(std::function<void(Availability)> done) {
  auto* call = new AvailabilityCall(cancellable_, kept_, std::move(done));
  polkit_authority_get_async(call->cancellable, authority_cb, call);
}

void PolkitAuthenticator::authenticate(const std::string&, std::function<void(bool)> done) {
  auto* call = new AuthCall(cancellable_, kept_, std::move(done));
  polkit_authority_get_async(call->cancellable, authority_for_auth_cb, call);
}

}  // namespace qv::polkit
