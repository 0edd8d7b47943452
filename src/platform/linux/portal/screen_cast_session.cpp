/*
 * Drives the portal handshake as one coroutine: run() reads the portal's properties, then goes
 * through CreateSession, SelectSources, Start and OpenPipeWireRemote in that order, each step
 * waiting for the one before. call() sends a D-Bus method and turns its reply or error into a
 * Reply; request() builds on it for methods whose real answer arrives later as a Response signal,
 * tracked by a Pending in pending_. done_ is both the caller's callback and the sign that the
 * conversation is live: finish() and close() clear it, and run() checks it after each wait. Once
 * the cast is granted, closed_cb reports the desktop's end of it through closed_.
 */
#include "platform/linux/portal/screen_cast_session.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/glib/glib_callback.h"
#include "recording/screen_cast.h"
#include "util/log.h"

namespace qv::glib {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// Takes over a full reference and adds none, so callers pass values from getters that return one.
// The deleter tests for null because a shared_ptr built from a null pointer still runs its custom
// deleter.
std::shared_ptr<GVariant> own(GVariant* value) {
  return std::shared_ptr<GVariant>(value, [](GVariant* v) {
    if (v) g_variant_unref(v);
  });
}

// Frees the error as well, so the pointer must not be used afterwards. A null error gives "unknown
// error".
std::string takeMessage(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// A key that is absent and one whose value is not a uint32 both give nullopt, since the lookup
// fails on a type mismatch too.
std::optional<std::uint32_t> uintMember(GVariant* dict, const char* key) {
  guint32 value = 0;
  if (dict && g_variant_lookup(dict, key, "u", &value)) return value;
  return std::nullopt;
}

std::optional<std::string> stringMember(GVariant* dict, const char* key) {
  if (!dict) return std::nullopt;
  // Looked up without an expected type, because two types are accepted below; g_variant_get_string
  // reads both.
  auto value = own(g_variant_lookup_value(dict, key, nullptr));
  // The session handle is a string in the documented reply; a path is taken too.
  if (!value || !(g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
    return std::nullopt;
  }
  return std::string(g_variant_get_string(value.get(), nullptr));
}

// The name used in logs and failures: "Start" becomes "ScreenCast.Start".
std::string qualified(const char* method) { return std::string("ScreenCast.") + method; }

}  // namespace

// One request waiting for its Response. Owned by the session; its
// subscriptions end with it.
struct ScreenCastSession::Pending {
  // Used by the destructor to reach bus_, so the session must still hold its connection when a
  // Pending dies.
  ScreenCastSession* self;
  std::function<void(Answer)> done;
  std::string path;
  // Zero marks a free slot. The first is for the path predicted from the token, the second for a
  // different path the portal may return.
  guint watches[2] = {0, 0};

  ~Pending() {
    for (guint watch : watches) {
      if (watch) g_dbus_connection_signal_unsubscribe(self->bus_, watch);
    }
  }
  // Hands the raw `this` to GDBus, so a Pending must keep its address while subscribed; that is
  // why the list holds it by unique_ptr. There is room for two calls: one before the method is
  // sent, at most one after its reply.
  void watch(const std::string& at) {
    guint& slot = watches[0] ? watches[1] : watches[0];
    slot = g_dbus_connection_signal_subscribe(self->bus_, kPortal, "org.freedesktop.portal.Request",
                                              "Response", at.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, response_cb, this, nullptr);
  }
};

ScreenCastSession::ScreenCastSession(GDBusConnection* bus)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), cancellable_(g_cancellable_new()) {}

ScreenCastSession::~ScreenCastSession() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // Before the bus is released: each Pending unsubscribes through bus_ as it is destroyed.
  pending_.clear();
  if (closedWatch_) g_dbus_connection_signal_unsubscribe(bus_, closedWatch_);
  g_object_unref(bus_);
}

void ScreenCastSession::open(std::optional<std::string> restoreToken,
                             std::function<void(Outcome)> done, std::function<void()> closed) {
  // Must be set before the flow is spawned, because run() takes an empty done_ to mean the
  // conversation is over.
  done_ = std::move(done);
  closed_ = std::move(closed);
  tasks_.spawn(run(std::move(restoreToken)));
}

void ScreenCastSession::close(std::function<void()> done) {
  // Both callbacks go first, so neither a late reply nor a Closed signal reaches the caller; a
  // flow that resumes finds done_ empty and returns.
  done_ = nullptr;
  closed_ = nullptr;
  // Aborts the method calls in flight. The cancellable is not reset, so calls of a later open() on
  // this object would fail as cancelled.
  g_cancellable_cancel(cancellable_);
  std::vector<std::pair<std::string, const char*>> targets;
  // Closing a request ends its dialog; it answers no more.
  for (const auto& pending : pending_) {
    targets.emplace_back(pending->path, "org.freedesktop.portal.Request");
  }
  pending_.clear();
  if (!session_.empty()) targets.emplace_back(session_, "org.freedesktop.portal.Session");
  session_.clear();
  // Shared by all the Close calls as a countdown. Closing while the chooser is up gives two
  // targets, the Start request and the session, so left goes from 2 to 1 to 0 and `done` runs on
  // the second reply, whichever that is.
  auto left = std::make_shared<std::size_t>(targets.size());
  auto finished = std::make_shared<std::function<void()>>(std::move(done));
  if (targets.empty()) return (*finished)();
  for (const auto& [path, interface] : targets) {
    auto one = [left, finished] {
      if (--*left == 0 && *finished) (*finished)();
    };
    using One = decltype(one);
    // Sent without cancellable_, which is already cancelled and would abort it. The callback
    // captures only the shared counter and callback, not the session, so the replies may arrive
    // after the session is destroyed.
    g_dbus_connection_call(
        bus_, kPortal, path.c_str(), interface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto owned = fromUserData<One>(data);
          GError* error = nullptr;
          GVariant* value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (value) {
            g_variant_unref(value);
          } else {
            // A request that has just answered is gone already: not worth more.
            logDebug("The screen-cast portal did not close", {{"ERROR", takeMessage(error)}});
          }
          (*owned)();
        },
        toUserData(std::move(one)));
  }
}

void ScreenCastSession::finish(Outcome outcome) {
  // Moved out before it runs, so the callback may call back into this object, and a second
  // finish() finds nothing to call.
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(outcome));
}

void ScreenCastSession::fail(std::string call, std::string message) {
  logError("The screen-cast portal failed", {{"CALL", call}, {"ERROR", message}});
  Outcome outcome;
  outcome.failure.call = std::move(call);
  outcome.failure.message = std::move(message);
  finish(std::move(outcome));
}

// True means the conversation has already been finished with a failure and the caller must only
// return; false means granted. Callers test done_ first, so the aborted calls of a close() are not
// logged as portal failures.
bool ScreenCastSession::refused(const Answer& answer, const char* method) {
  std::string call = qualified(method);
  if (answer.error) {
    fail(call, "The screen-cast portal failed (" + std::string(method) + "): " + *answer.error);
    return true;
  }
  Outcome outcome;
  outcome.failure.call = call;
  outcome.failure.response = answer.response;
  switch (screencast::outcome(answer.response)) {
    case screencast::Outcome::Granted:
      return false;
    case screencast::Outcome::Cancelled:
      logInfo("The screen cast was cancelled in the desktop's dialog", {{"CALL", call}});
      outcome.failure.cancelled = true;
      outcome.failure.message = "Recording was cancelled";
      break;
    case screencast::Outcome::Failed:
      logError("The screen-cast portal refused",
               {{"CALL", call}, {"RESPONSE", std::to_string(answer.response)}});
      outcome.failure.message = "The desktop's screen-cast portal refused to share the screen (" +
                                std::string(method) + ")";
      break;
  }
  finish(std::move(outcome));
  return true;
}

Task<> ScreenCastSession::run(std::optional<std::string> restoreToken) {
  // What this portal offers: read at every cast, since the portal may have
  // been replaced by a newer one since the last.
  Reply offer = co_await awaitCallback<Reply>([this](std::function<void(Reply)> done) {
    call(kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
         g_variant_new("(s)", kScreenCast), "(a{sv})", std::move(done));
  });
  if (!done_) co_return;
  std::shared_ptr<GVariant> properties;
  // The reply is a tuple holding one dictionary, so child 0 is the property map. After an error it
  // stays null, and uintMember then finds no version.
  if (offer.value) properties = own(g_variant_get_child_value(offer.value.get(), 0));
  auto version = uintMember(properties.get(), "version");
  if (!version) {
    fail("Properties.GetAll", "The desktop offers no screen-cast portal" +
                                  (offer.error ? " (" + *offer.error + ")" : std::string()));
    co_return;
  }
  std::uint32_t cursorModes = uintMember(properties.get(), "AvailableCursorModes").value_or(0);

  std::string sessionToken = screencast::nextHandleToken();
  GVariantBuilder options;
  // request() adds its own token to this builder and ends it, so it is initialised again before
  // every step.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(sessionToken.c_str()));
  Answer created = co_await awaitCallback<Answer>([&](std::function<void(Answer)> done) {
    request("CreateSession", nullptr, &options, std::move(done));
  });
  if (!done_ || refused(created, "CreateSession")) co_return;
  auto session = stringMember(created.results.get(), "session_handle");
  // The handle comes from outside, and the subscription and the object-path arguments below need a
  // valid path.
  if (!session || !g_variant_is_object_path(session->c_str())) {
    fail(qualified("CreateSession"), "The screen-cast portal opened no session");
    co_return;
  }
  session_ = *session;
  // From here on the desktop may end the session at any moment.
  closedWatch_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, "org.freedesktop.portal.Session", "Closed", session_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, closed_cb, this, nullptr);

  auto chosen = screencast::sourceOptions(*version, cursorModes, restoreToken);
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(chosen.types));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(chosen.multiple));
  // The optional entries are left out altogether when sourceOptions() sets no value, rather than
  // sent with a default.
  if (chosen.cursorMode) {
    g_variant_builder_add(&options, "{sv}", "cursor_mode",
                          g_variant_new_uint32(*chosen.cursorMode));
  }
  if (chosen.persistMode) {
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(*chosen.persistMode));
  }
  if (chosen.restoreToken) {
    g_variant_builder_add(&options, "{sv}", "restore_token",
                          g_variant_new_string(chosen.restoreToken->c_str()));
  }
  Answer selected = co_await awaitCallback<Answer>([&](std::function<void(Answer)> done) {
    request("SelectSources", g_variant_new_object_path(session_.c_str()), &options,
            std::move(done));
  });
  if (!done_ || refused(selected, "SelectSources")) co_return;

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  Answer started = co_await awaitCallback<Answer>([&](std::function<void(Answer)> done) {
    // No parent window: the program's window is another process's, and the
    // chooser is the desktop's own dialog either way.
    request("Start", g_variant_new("(os)", session_.c_str(), ""), &options, std::move(done));
  });
  if (!done_ || refused(started, "Start")) co_return;
  // A "streams" entry of any other type counts as missing and ends in the failure below.
  auto streams = own(started.results ? g_variant_lookup_value(started.results.get(), "streams",
                                                              G_VARIANT_TYPE("a(ua{sv})"))
                                     : nullptr);
  if (!streams || g_variant_n_children(streams.get()) == 0) {
    // Nothing was shared: the token that was sent stays the one to keep.
    fail(qualified("Start"), "The screen-cast portal shared no screen");
    co_return;
  }
  Shared shared;
  shared.version = *version;
  shared.restoreToken = stringMember(started.results.get(), "restore_token");
  GVariant* props = nullptr;
  // Only the first stream is used. The "@" format hands over a reference to the properties, which
  // ownedProps releases.
  g_variant_get_child(streams.get(), 0, "(u@a{sv})", &shared.node, &props);
  auto ownedProps = own(props);
  g_variant_lookup(props, "position", "(ii)", &shared.area.x, &shared.area.y);
  // Both sides are replaced together: a size of (1920, 0) becomes 1 by 1, not 1920 by 1.
  if (!g_variant_lookup(props, "size", "(ii)", &shared.area.width, &shared.area.height) ||
      shared.area.width <= 0 || shared.area.height <= 0) {
    // The size is optional; the stream's format says it to the pipeline.
    shared.area.width = shared.area.height = 1;
  }

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Goes through call() rather than request(): this method answers directly with a descriptor and
  // has no Response to wait for.
  Reply remote = co_await awaitCallback<Reply>([&](std::function<void(Reply)> done) {
    call(kPortalPath, kScreenCast, "OpenPipeWireRemote",
         g_variant_new("(oa{sv})", session_.c_str(), &options), "(h)", std::move(done));
  });
  if (!done_) {
    // The conversation ended while the descriptor was on its way, and nobody else will take it.
    if (remote.fd >= 0) ::close(remote.fd);
    co_return;
  }
  if (remote.error) {
    fail(qualified("OpenPipeWireRemote"),
         "The screen-cast portal gave no PipeWire connection: " + *remote.error);
    co_return;
  }
  // From here the descriptor belongs to whoever receives the outcome.
  shared.remote = remote.fd;
  Outcome outcome;
  outcome.shared = shared;
  finish(std::move(outcome));
}

void ScreenCastSession::call(const char* path, const char* interface, const char* method,
                             GVariant* args, const char* replyType,
                             std::function<void(Reply)> done) {
  auto finish = lifetime_.guard(std::move(done));
  using Finish = decltype(finish);
  // The timeout of -1 is GDBus's default and covers only the method's reply. The user may take
  // longer in the chooser, since that answer comes as a signal. A reply that does not match
  // replyType arrives as an error, so callbacks may unpack a value without checking its type.
  g_dbus_connection_call_with_unix_fd_list(
      bus_, kPortal, path, interface, method, args, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto owned = fromUserData<Finish>(data);
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                          &fds, result, &error);
        Reply reply;
        if (!value) {
          reply.error = takeMessage(error);
        } else {
          reply.value = own(value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE("(h)"))) {
            // The reply's index into the descriptors it carried: outside
            // input, checked before GLib's own precondition would log.
            gint32 index = -1;
            g_variant_get(value, "(h)", &index);
            int count = fds ? g_unix_fd_list_get_length(fds) : 0;
            // With one descriptor carried, index 0 passes while 1 and -1 become errors.
            if (index < 0 || index >= count) {
              reply.error = "the reply's descriptor " + std::to_string(index) +
                            " is not among the " + std::to_string(count) + " it carried";
            } else {
              // Returns a duplicate that the caller must close, so the list can be released below.
              reply.fd = g_unix_fd_list_get(fds, index, &error);
              if (reply.fd < 0) reply.error = takeMessage(error);
            }
          }
        }
        if (fds) g_object_unref(fds);
        (*owned)(std::move(reply));
      },
      toUserData(std::move(finish)));
}

void ScreenCastSession::request(const char* method, GVariant* leading, GVariantBuilder* options,
                                std::function<void(Answer)> done) {
  std::string token = screencast::nextHandleToken();
  // The portal builds the request's object path from this token, which lets requestPath() predict
  // it before the call is made.
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto pending = std::make_unique<Pending>();
  pending->self = this;
  pending->done = std::move(done);
  pending->path = screencast::requestPath(g_dbus_connection_get_unique_name(bus_), token);
  // Subscribed before the call: the portal may answer before the call returns.
  pending->watch(pending->path);
  Pending* request = pending.get();
  pending_.push_back(std::move(pending));

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  if (leading) {
    // A tuple is unpacked so its members become separate arguments: Start's "(os)" gives
    // "(osa{sv})", not a nested tuple. A single value, as SelectSources passes, is added as it is.
    if (g_variant_is_of_type(leading, G_VARIANT_TYPE_TUPLE)) {
      GVariantIter iter;
      g_variant_iter_init(&iter, leading);
      while (GVariant* child = g_variant_iter_next_value(&iter)) {
        g_variant_builder_add_value(&args, child);
        g_variant_unref(child);
      }
      // The tuple itself was not handed to the builder and is still floating; sinking and then
      // unreferencing it frees it.
      g_variant_unref(g_variant_ref_sink(leading));
    } else {
      g_variant_builder_add_value(&args, leading);
    }
  }
  g_variant_builder_add_value(&args, g_variant_builder_end(options));
  call(kPortalPath, kScreenCast, method, g_variant_builder_end(&args), "(o)",
       [this, request](Reply reply) {
         // The Response may have come first and ended the request.
         auto found = std::find_if(pending_.begin(), pending_.end(),
                                   [request](const auto& p) { return p.get() == request; });
         // `request` may be freed by now, so it is only compared as an address and not
         // dereferenced until it is found in the list.
         if (found == pending_.end()) return;
         if (reply.error) {
           Answer answer;
           answer.error = reply.error;
           // Moved out before the erase frees the request, and run last, because it can resume
           // run(), which adds the next request to pending_.
           auto done = std::move(request->done);
           pending_.erase(found);
           if (done) done(std::move(answer));
           return;
         }
         const char* handle = nullptr;
         g_variant_get(reply.value.get(), "(&o)", &handle);
         // A portal older than the handle tokens makes a path of its own.
         if (handle && request->path != handle && request->done) request->watch(handle);
       });
}

void ScreenCastSession::response_cb(GDBusConnection*, const char*, const char*, const char*,
                                    const char*, GVariant* parameters, gpointer data) {
  auto* request = static_cast<Pending*>(data);
  // A signal of another shape is ignored, and the request stays pending.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  Answer answer;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer.response, &results);
  answer.results = own(results);
  // The callback and the session pointer are both copied out here, because the removal below
  // destroys the request that holds them.
  auto done = std::move(request->done);
  ScreenCastSession* self = request->self;
  // Frees `request` and its subscriptions.
  self->pending_.remove_if([request](const auto& p) { return p.get() == request; });
  if (done) done(std::move(answer));
}

void ScreenCastSession::closed_cb(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant*, gpointer data) {
  auto* self = static_cast<ScreenCastSession*>(data);
  logInfo("The desktop ended the screen cast", {{"SESSION", self->session_}});
  self->session_.clear();  // nothing left to close
  // A set done_ means the grant has not been reported yet, so the end is delivered as a failed
  // outcome and closed_ is not called. After the grant done_ is empty and closed_ runs instead;
  // after close() both are empty and nothing runs.
  if (self->done_) {
    // Before the cast was granted: the desktop's end is this conversation's.
    Outcome outcome;
    outcome.failure.call = "Session.Closed";
    outcome.failure.message = "The desktop ended the screen cast";
    self->finish(std::move(outcome));
    return;
  }
  // Moved to a local and cleared before the call, so it runs at most once and may safely be
  // replaced or dropped by the callback itself.
  if (auto closed = std::move(self->closed_)) {
    self->closed_ = nullptr;
    closed();
  }
}

}  // namespace qv::glib
