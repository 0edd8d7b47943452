/*
 * Asks polkit whether the user can be authenticated and has it do so, without blocking, as two
 * chains of GIO callbacks. The availability chain gets the authority, looks for the application's
 * action, then asks the fingerprint service on the system bus for its default reader and the
 * user's enrolled fingers. The authentication chain gets the authority and requests one
 * interactive check. Each chain carries a heap-allocated call object from callback to callback,
 * and its last step frees it after answering. The callbacks use only that object, not the
 * authenticator, because a cancelled operation still completes and may do so after the
 * authenticator is gone.
 */
#include "platform/linux/polkit_authenticator.h"

#include <polkit/polkit.h>
#include <unistd.h>

#include <memory>

namespace qv::gtk {
namespace {

// Applies to each of the two fingerprint calls, so together they can hold up the answer for about
// 4000 ms.
constexpr int kFprintTimeoutMs = 2000;

// Each call keeps its own reference to the owner's cancellable, which it
// passes to every step.
struct CallBase {
  explicit CallBase(GCancellable* c) : cancellable(G_CANCELLABLE(g_object_ref(c))) {}
  ~CallBase() { g_object_unref(cancellable); }
  CallBase(const CallBase&) = delete;
  CallBase& operator=(const CallBase&) = delete;
  GCancellable* cancellable;
};

struct AvailabilityCall : CallBase {
  AvailabilityCall(GCancellable* c, std::function<void(Authenticator::Availability)> d)
      : CallBase(c), done(std::move(d)) {}
  std::function<void(Authenticator::Availability)> done;
  // Filled in step by step; a step that fails leaves its field as it was, and the chain still
  // reports what it has learnt.
  Authenticator::Availability answer;
};

// Ends the availability chain: it takes ownership, answers and deletes the call. Every path must
// come here exactly once and not touch the call afterwards.
void finish(AvailabilityCall* call) {
  std::unique_ptr<AvailabilityCall> owned(call);
  owned->done(owned->answer);
}

void enrolled_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    GVariant* fingers = g_variant_get_child_value(reply, 0);
    // The reply is a tuple holding one array of finger names; two names give 2 > 0, so fingerprint
    // is true, and an empty array gives false.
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
  // "&o" borrows the path from the reply, so the reply is released only after the next call has
  // copied the path into its message.
  g_variant_get(reply, "(&o)", &device);
  g_dbus_connection_call(bus, "net.reactivated.Fprint", device, "net.reactivated.Fprint.Device",
                         "ListEnrolledFingers", g_variant_new("(s)", g_get_user_name()),
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kFprintTimeoutMs,
                         call->cancellable, enrolled_cb, call);
  g_variant_unref(reply);
}

void system_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    finish(call);
    return;
  }
  // Unlike the later finger query, this call lets the bus start the fingerprint service if it is
  // not running.
  g_dbus_connection_call(bus, "net.reactivated.Fprint", "/net/reactivated/Fprint/Manager",
                         "net.reactivated.Fprint.Manager", "GetDefaultDevice", nullptr,
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kFprintTimeoutMs,
                         call->cancellable, default_device_cb, call);
  // The pending call holds its own reference to the connection, so this one can go now.
  g_object_unref(bus);
}

void actions_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  GList* actions = polkit_authority_enumerate_actions_finish(POLKIT_AUTHORITY(source), result, nullptr);
  for (GList* it = actions; it; it = it->next) {
    auto* action = POLKIT_ACTION_DESCRIPTION(it->data);
    if (g_strcmp0(polkit_action_description_get_action_id(action), PolkitAuthenticator::kAction) == 0) {
      // Shows only that the action is registered with polkit, not that the user would be
      // authorized.
      call->answer.canEvaluate = true;
    }
  }
  g_list_free_full(actions, g_object_unref);
  // Goes on even when the action was not found or the listing failed, so the fingerprint answer
  // does not depend on canEvaluate.
  g_bus_get(G_BUS_TYPE_SYSTEM, call->cancellable, system_bus_cb, call);
}

void authority_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AvailabilityCall*>(data);
  PolkitAuthority* authority = polkit_authority_get_finish(result, nullptr);
  if (!authority) {
    finish(call);
    return;
  }
  polkit_authority_enumerate_actions(authority, call->cancellable, actions_cb, call);
  g_object_unref(authority);
}

struct AuthCall : CallBase {
  AuthCall(GCancellable* c, std::function<void(bool)> d) : CallBase(c), done(std::move(d)) {}
  std::function<void(bool)> done;
};

void authorization_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AuthCall> call(static_cast<AuthCall*>(data));
  PolkitAuthorizationResult* answer =
      polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), result, nullptr);
  // A dismissed prompt, a cancelled check and a polkit error all end up as false.
  bool authorized = answer && polkit_authorization_result_get_is_authorized(answer);
  if (answer) g_object_unref(answer);
  call->done(authorized);
}

void authority_for_auth_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<AuthCall*>(data);
  PolkitAuthority* authority = polkit_authority_get_finish(result, nullptr);
  if (!authority) {
    std::unique_ptr<AuthCall> owned(call);
    owned->done(false);
    return;
  }
  // The subject is this process under its real user ID; the start time 0 makes polkit look it up
  // itself. Without the interaction flag below, polkit would only report that authentication is
  // needed instead of asking the user.
  PolkitSubject* subject = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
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

PolkitAuthenticator::~PolkitAuthenticator() {
  // Cancelling makes pending steps fail, which still leads to their done callbacks. Those
  // callbacks may therefore run later and must not rely on the authenticator.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void PolkitAuthenticator::availability(std::function<void(Availability)> done) {
  // From here the callback chain owns the call, which finish deletes.
  auto* call = new AvailabilityCall(cancellable_, std::move(done));
  polkit_authority_get_async(call->cancellable, authority_cb, call);
}

void PolkitAuthenticator::authenticate(const std::string&, std::function<void(bool)> done) {
  auto* call = new AuthCall(cancellable_, std::move(done));
  polkit_authority_get_async(call->cancellable, authority_for_auth_cb, call);
}

}  // namespace qv::gtk
