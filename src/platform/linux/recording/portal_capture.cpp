/*
 * Asks the desktop's screen-cast portal over D-Bus for a screen, then hands the PipeWire stream it
 * grants to `capture_`, which does the recording. prepare() starts a coroutine that reads what the
 * portal offers, opens a session, selects sources, starts the cast and fetches the PipeWire
 * descriptor; start() relies on the `node_` and `remote_` this leaves behind. Session steps are
 * answered by a Response signal rather than by the method's reply, so a Pending entry ties each
 * signal to the waiting coroutine. A set `prepareDone_` means the preparation is still awaited:
 * success, failure, cancelling and a closed session all report through finishPrepare(), and the
 * first one wins.
 */
#include "platform/linux/recording/portal_capture.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/glib/glib_callback.h"
#include "recording/screen_cast.h"
#include "util/log.h"

namespace qv::glib {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kDomain = "ScreenCast";

// Takes over one reference that the caller already holds, without adding another. Null is
// accepted: a shared_ptr built from a null pointer with a deleter still runs that deleter, hence
// the check inside it.
std::shared_ptr<GVariant> own(GVariant* value) {
  return std::shared_ptr<GVariant>(value, [](GVariant* v) {
    if (v) g_variant_unref(v);
  });
}

// Consumes `error`: it is freed here, so the caller must not use it afterwards. The text is copied
// out before the free.
std::string takeMessage(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// A null dictionary, a missing key and a value of a type other than uint32 all give nullopt, so
// callers need no separate check for a failed reply.
std::optional<std::uint32_t> uintMember(GVariant* dict, const char* key) {
  guint32 value = 0;
  if (dict && g_variant_lookup(dict, key, "u", &value)) return value;
  return std::nullopt;
}

std::optional<std::string> stringMember(GVariant* dict, const char* key) {
  if (!dict) return std::nullopt;
  // Looked up without an expected type because two types are acceptable; the check below then
  // rejects the others before g_variant_get_string, which handles only string-like values.
  auto value = own(g_variant_lookup_value(dict, key, nullptr));
  // The session handle is a string in the documented reply; a path is taken too.
  if (!value || !(g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
    return std::nullopt;
  }
  return std::string(g_variant_get_string(value.get(), nullptr));
}

}  // namespace

bool portalCaptureWanted() {
  if (const char* path = std::getenv("QUORVEL_SCREEN_CAPTURE");
      path && !std::strcmp(path, "portal")) {
    return true;
  }
  // A sandbox lets the program see no display server's screen directly.
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return true;
  // With no display at all the answer is false, as it is for an X11 display; another kind, such as
  // Wayland, gives true.
  GdkDisplay* display = gdk_display_get_default();
  return display && !GDK_IS_X11_DISPLAY(display);
}

// One request waiting for its Response. Owned by the capture; its
// subscriptions end with it.
struct PortalCapture::Pending {
  PortalCapture* self;
  std::function<void(Answer)> done;
  std::string path;
  // Zero marks a free slot. The first holds the path worked out before the call, the second a
  // different path if the portal's reply names one.
  guint watches[2] = {0, 0};

  // The subscriptions carry a raw pointer to this object, so they have to go before it does. This
  // uses the capture's `bus_`, which must therefore still be held.
  ~Pending() {
    for (guint watch : watches) {
      if (watch) g_dbus_connection_signal_unsubscribe(self->bus_, watch);
    }
  }
  // There is room for two calls: request() makes one before sending, and its reply handler makes
  // at most one more.
  void watch(const std::string& at) {
    guint& slot = watches[0] ? watches[1] : watches[0];
    slot = g_dbus_connection_signal_subscribe(self->bus_, kPortal, "org.freedesktop.portal.Request",
                                              "Response", at.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, response_cb, this, nullptr);
  }
};

// A failed connection is only logged here; prepare() turns the null `bus_` into an error for its
// caller.
PortalCapture::PortalCapture(Defaults& defaults)
    : defaults_(defaults), cancellable_(g_cancellable_new()) {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) logError("No session bus for the screen-cast portal", {{"ERROR", takeMessage(error)}});
}

// The order matters: calls in flight are cancelled first, then everything that needs the
// connection is undone (pending requests, the Closed subscription, the open session), and the
// reference to the bus is dropped last.
PortalCapture::~PortalCapture() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  pending_.clear();
  if (bus_ && closedWatch_) g_dbus_connection_signal_unsubscribe(bus_, closedWatch_);
  if (bus_ && sessionOpen_) {
    // The cast ends with the recording; nothing waits for the answer.
    g_dbus_connection_call(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }
  if (bus_) g_object_unref(bus_);
}

void PortalCapture::prepare(std::function<void(std::optional<ApiError>)> done) {
  // Stored before the bus check, since finishPrepare() takes the callback from this member.
  prepareDone_ = std::move(done);
  if (!bus_) {
    return finishPrepare(ApiError{kDomain, 1,
                                  "There is no session bus to reach the desktop's "
                                  "screen-cast portal"});
  }
  tasks_.spawn(runPrepare());
}

// Does nothing once the preparation has finished. Otherwise the caller hears of the cancellation
// at once, without waiting for the portal. If a plain call such as GetAll is under way there is no
// request to close, and the coroutine ends at its next check of `prepareDone_`.
void PortalCapture::cancelPrepare() {
  if (!prepareDone_) return;
  // Closing a request ends its dialog and it answers no more; the flow that
  // waits on it stays suspended until this capture goes. The session, if
  // one was opened, closes with the capture.
  for (const auto& pending : pending_) {
    g_dbus_connection_call(bus_, kPortal, pending->path.c_str(), "org.freedesktop.portal.Request",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }
  finishPrepare(ApiError{kApiDomain, Recorder::kCancelled, "Recording was cancelled"});
}

// Reports at most once. The callback is moved out and the member cleared before it runs, so a
// later call finds nothing to do and the callback sees the preparation as over. The explicit null
// is needed because a moved-from std::function has an unspecified state.
void PortalCapture::finishPrepare(std::optional<ApiError> error) {
  auto done = std::move(prepareDone_);
  prepareDone_ = nullptr;
  if (done) done(error);
}

// Returns nullopt when the step was granted and the flow may go on. A failed call gets code 1, a
// dismissed dialog the same error as cancelPrepare(), and any other refusal the portal's own
// number: a response of 2 classed as Failed gives an error with code 2.
std::optional<ApiError> PortalCapture::refused(const Answer& answer, const char* step) {
  if (answer.error) {
    return ApiError{kDomain, 1,
                    std::string("The screen-cast portal failed (") + step + "): " + *answer.error};
  }
  switch (screencast::outcome(answer.response)) {
    case screencast::Outcome::Granted:
      return std::nullopt;
    case screencast::Outcome::Cancelled:
      return ApiError{kApiDomain, Recorder::kCancelled, "Recording was cancelled"};
    case screencast::Outcome::Failed:
      break;
  }
  return ApiError{
      kDomain, static_cast<long>(answer.response),
      std::string("The desktop's screen-cast portal refused to share the screen (") + step + ")"};
}

// The steps run strictly in turn, each using what the one before returned. After every wait
// `prepareDone_` is checked first, because cancelPrepare() or closed() may have reported a result
// meanwhile; going on would open dialogs for a recording nobody awaits.
Task PortalCapture::runPrepare() {
  // What this portal offers: read at every recording, since the portal may
  // have been replaced by a newer one since the last.
  Reply offer = co_await awaitCallback<Reply>([this](std::function<void(Reply)> done) {
    call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kScreenCast), "(a{sv})",
         std::move(done));
  });
  if (!prepareDone_) co_return;
  std::shared_ptr<GVariant> properties;
  // GetAll answers with a tuple holding one dictionary, so child 0 is the dictionary itself.
  if (offer.value) properties = own(g_variant_get_child_value(offer.value.get(), 0));
  auto version = uintMember(properties.get(), "version");
  // A failed call and a reply without a version both end here; only the former adds its message to
  // the text.
  if (!version) {
    finishPrepare(ApiError{kDomain, 1,
                           "The desktop offers no screen-cast portal" +
                               (offer.error ? " (" + *offer.error + ")" : std::string())});
    co_return;
  }
  std::uint32_t cursorModes = uintMember(properties.get(), "AvailableCursorModes").value_or(0);

  std::string sessionToken = screencast::nextHandleToken();
  // One builder serves all the requests. request() adds the handle token and ends it, which
  // empties it, so it has to be initialised again before each further step.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(sessionToken.c_str()));
  Answer created = co_await awaitCallback<Answer>([&](std::function<void(Answer)> done) {
    request("CreateSession", nullptr, &options, std::move(done));
  });
  if (!prepareDone_) co_return;
  if (auto why = refused(created, "CreateSession")) {
    finishPrepare(why);
    co_return;
  }
  auto session = stringMember(created.results.get(), "session_handle");
  // The handle may have come as a plain string, and it is used below as an object path, which GLib
  // requires to be well formed.
  if (!session || !g_variant_is_object_path(session->c_str())) {
    finishPrepare(ApiError{kDomain, 1, "The screen-cast portal opened no session"});
    co_return;
  }
  session_ = *session;
  // Set before any further step, so that a later failure or cancellation still has the destructor
  // close the session.
  sessionOpen_ = true;
  closedWatch_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, "org.freedesktop.portal.Session", "Closed", session_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, closed_cb, this, nullptr);

  auto chosen =
      screencast::sourceOptions(*version, cursorModes, screencast::restoreToken(defaults_));
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(chosen.types));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(chosen.multiple));
  // Options without a value are left out of the dictionary altogether rather than sent with a
  // default.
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
  if (!prepareDone_) co_return;
  if (auto why = refused(selected, "SelectSources")) {
    finishPrepare(why);
    co_return;
  }

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  Answer started = co_await awaitCallback<Answer>([&](std::function<void(Answer)> done) {
    // No parent window: a Wayland one would need an exported handle, and the
    // chooser is the desktop's own dialog either way.
    request("Start", g_variant_new("(os)", session_.c_str(), ""), &options, std::move(done));
  });
  if (!prepareDone_) co_return;
  if (auto why = refused(started, "Start")) {
    finishPrepare(why);
    co_return;
  }
  // The token sent has been used up; the one handed out now is the next one.
  screencast::keepRestoreToken(defaults_, *version,
                               stringMember(started.results.get(), "restore_token"));
  GVariant* streams = started.results ? g_variant_lookup_value(started.results.get(), "streams",
                                                               G_VARIANT_TYPE("a(ua{sv})"))
                                      : nullptr;
  // Holds the reference for the rest of the coroutine; `streams` is only a borrowed view of it,
  // and may be null.
  auto ownedStreams = own(streams);
  if (!streams || g_variant_n_children(streams) == 0) {
    finishPrepare(ApiError{kDomain, 1, "The screen-cast portal shared no screen"});
    co_return;
  }
  GVariant* props = nullptr;
  // Only the first stream is used. The "@" yields the properties as a new reference, which
  // `ownedProps` releases.
  g_variant_get_child(streams, 0, "(u@a{sv})", &node_, &props);
  auto ownedProps = own(props);
  ScreenArea area;
  // A missing position leaves x and y as ScreenArea initialises them, since a failed lookup does
  // not write to its outputs.
  g_variant_lookup(props, "position", "(ii)", &area.x, &area.y);
  if (!g_variant_lookup(props, "size", "(ii)", &area.width, &area.height)) {
    // The size is optional; the stream's format says it to the pipeline.
    area.width = area.height = 1;
  }
  area_ = area;

  Reply remote = co_await awaitCallback<Reply>(
      [this](std::function<void(Reply)> done) { openRemote(std::move(done)); });
  if (!prepareDone_) co_return;
  if (remote.error) {
    finishPrepare(ApiError{kDomain, 1,
                           "The screen-cast portal gave no PipeWire connection: " + *remote.error});
    co_return;
  }
  finishPrepare(std::nullopt);
}

// Makes one call on the portal's main object and passes `done` either a value or an error. A
// floating `args` is consumed, and a reply that does not match `replyType` arrives as an error, so
// callers can unpack a value without checking its type.
void PortalCapture::call(const char* interface, const char* method, GVariant* args,
                         const char* replyType, std::function<void(Reply)> done) {
  auto finish = lifetime_.guard(std::move(done));
  using Finish = decltype(finish);
  g_dbus_connection_call(
      bus_, kPortal, kPortalPath, interface, method, args, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // GIO runs this callback once per call, on failure and cancellation too, so what
        // toUserData() handed over is always taken back.
        auto owned = fromUserData<Finish>(data);
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        Reply reply;
        if (value) {
          reply.value = own(value);
        } else {
          reply.error = takeMessage(error);
        }
        (*owned)(std::move(reply));
      },
      toUserData(std::move(finish)));
}

// Sends a portal method whose result comes later as a Response signal on a request object. The
// object's path follows from the caller's bus name and the token: by the portal's convention,
// sender :1.42 with token abc gets a path ending in request/1_42/abc. `options` must be an open
// dictionary builder and is used up here.
void PortalCapture::request(const char* method, GVariant* leading, GVariantBuilder* options,
                            std::function<void(Answer)> done) {
  std::string token = screencast::nextHandleToken();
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
  // The leading arguments are flattened so the options always come last: none gives (a{sv}) for
  // CreateSession, a single path gives (oa{sv}) for SelectSources, and the tuple (os) gives
  // (osa{sv}) for Start.
  if (leading) {
    if (g_variant_is_of_type(leading, G_VARIANT_TYPE_TUPLE)) {
      GVariantIter iter;
      g_variant_iter_init(&iter, leading);
      while (GVariant* child = g_variant_iter_next_value(&iter)) {
        g_variant_builder_add_value(&args, child);
        g_variant_unref(child);
      }
      // The tuple's children now belong to the new arguments, but the tuple itself was never
      // handed to anyone. Sinking its floating reference and dropping it frees it.
      g_variant_unref(g_variant_ref_sink(leading));
    } else {
      g_variant_builder_add_value(&args, leading);
    }
  }
  g_variant_builder_add_value(&args, g_variant_builder_end(options));
  call(kScreenCast, method, g_variant_builder_end(&args), "(o)", [this, request](Reply reply) {
    // The Response may have come first and ended the request.
    auto found = std::find_if(pending_.begin(), pending_.end(),
                              [request](const auto& p) { return p.get() == request; });
    if (found == pending_.end()) return;
    // The call itself failed, so no Response is to be expected and the waiting step is answered
    // from here. `done` is moved out first because erasing the entry frees `request`.
    if (reply.error) {
      Answer answer;
      answer.error = reply.error;
      auto done = std::move(request->done);
      pending_.erase(found);
      if (done) done(std::move(answer));
      return;
    }
    // Borrowed from `reply.value`, so it is valid only inside this handler; watch() passes it on
    // as a string of its own.
    const char* handle = nullptr;
    g_variant_get(reply.value.get(), "(&o)", &handle);
    // A portal older than the handle tokens makes a path of its own.
    if (handle && request->path != handle && request->done) request->watch(handle);
  });
}

void PortalCapture::response_cb(GDBusConnection*, const char*, const char*, const char*,
                                const char*, GVariant* parameters, gpointer data) {
  auto* request = static_cast<Pending*>(data);
  // A signal of another shape is ignored and the request goes on waiting.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  Answer answer;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer.response, &results);
  answer.results = own(results);
  // Everything still needed is taken out of `request` before it is freed. `done` runs last, with
  // the list already updated, because it may resume the coroutine, which then adds its next
  // request to the same list.
  auto done = std::move(request->done);
  PortalCapture* self = request->self;
  // Frees `request` and its subscriptions.
  self->pending_.remove_if([request](const auto& p) { return p.get() == request; });
  if (done) done(std::move(answer));
}

// Separate from call() because the descriptor travels beside the message, in a list that only this
// variant of the D-Bus call returns. On success `remote_` holds the descriptor; either way `done`
// gets the reply, with its error set if no descriptor could be taken.
void PortalCapture::openRemote(std::function<void(Reply)> done) {
  auto finish = lifetime_.guard([this, done = std::move(done)](GUnixFDList* fds, Reply reply) {
    if (!reply.error) {
      gint32 index = -1;
      // The "h" value is an index into the descriptor list, not a descriptor: 0 means the list's
      // first entry.
      g_variant_get(reply.value.get(), "(h)", &index);
      GError* error = nullptr;
      // This returns a duplicate, which `remote_` then owns, so releasing the list afterwards does
      // not close it.
      int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
      if (fd < 0) {
        reply.error = fds ? takeMessage(error) : "no descriptor was passed";
      } else {
        remote_ = UniqueFd(fd);
      }
    }
    done(std::move(reply));
  });
  using Finish = decltype(finish);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_call_with_unix_fd_list(
      bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session_.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto owned = fromUserData<Finish>(data);
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                          &fds, result, &error);
        Reply reply;
        if (value) {
          reply.value = own(value);
        } else {
          reply.error = takeMessage(error);
        }
        (*owned)(fds, std::move(reply));
        if (fds) g_object_unref(fds);
      },
      toUserData(std::move(finish)));
}

// To be called after prepare() has succeeded, since the node and the connection come from there.
// The descriptor is only lent to `capture_`; `remote_` keeps owning it and must stay open while
// the capture runs.
void PortalCapture::start(UniqueFd file, const ScreenArea& area,
                          const std::optional<std::string>& microphone, PcmMixer& mixer,
                          Events events, std::function<void(std::optional<ApiError>)> done) {
  capture_.usePipeWire(remote_.get(), node_);
  // Copied before `events` is moved away below, so that closed() can report a cast that the
  // desktop ended.
  onStopped_ = events.stopped;
  capturing_ = true;
  capture_.start(std::move(file), area, microphone, mixer, std::move(events), std::move(done));
}

void PortalCapture::closed_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant*, gpointer self) {
  static_cast<PortalCapture*>(self)->closed();
}

void PortalCapture::closed() {
  // The session is already gone, so the destructor must not send it a Close.
  sessionOpen_ = false;
  if (prepareDone_) {
    finishPrepare(ApiError{kDomain, 1, "The desktop ended the screen cast"});
    return;
  }
  // Ended by the desktop, not by a fault: the recording is kept as after a
  // stop. A copy: the recorder may drop this capture from inside.
  capture_.sourceGone();
  // Between a finished preparation and start(), `capturing_` is still false and nothing is
  // reported here; the capture has merely been told that its source is gone.
  if (auto stopped = onStopped_; capturing_ && stopped) stopped();
}

}  // namespace qv::glib
