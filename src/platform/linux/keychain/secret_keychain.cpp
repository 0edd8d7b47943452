#include "platform/linux/keychain/secret_keychain.h"

#include <libsecret/secret.h>

#include "platform/linux/glib/glib_callback.h"
#include "util/log.h"

namespace qv::secret {
namespace {

// Items are matched by their attributes alone, whatever schema name another
// client stored them with.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "local.quorvel.Quorvel.MasterPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// libsecret takes C strings: a name or password with a NUL would be cut
// short and reach another vault's item, so it reaches none.
bool fitsCString(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// The Secret Service's error (never an item's value) and what was asked.
void logFailure(const char* operation, GError*& error) {
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    logWarning(std::string("Keyring: ") + operation + " failed", {{"OPERATION", operation}, {"ERROR", error->message}});
  g_clear_error(&error);
}

}  // namespace

SecretKeychain::~SecretKeychain() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void SecretKeychain::has(const std::string& account, std::function<void(bool)> done) {
  using Done = std::function<void(bool)>;
  if (!fitsCString(account)) return done(false);
  // A search that does not unlock: an item in a locked keyring does not count.
  secret_password_search(
      schema(), SECRET_SEARCH_ALL, cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto done = glib::fromUserData<Done>(data);
        GError* error = nullptr;
        GList* items = secret_password_search_finish(result, &error);
        logFailure("search", error);
        bool found = false;
        for (GList* it = items; it; it = it->next) {
          if (SECRET_IS_ITEM(it->data) && !secret_item_get_locked(SECRET_ITEM(it->data))) found = true;
        }
        g_list_free_full(items, g_object_unref);
        (*done)(found);
      },
      glib::toUserData(Done(std::move(done))), "service", kService, "account", account.c_str(),
      nullptr);
}

void SecretKeychain::read(const std::string& account,
                          std::function<void(std::optional<SecretText>)> done) {
  using Done = std::function<void(std::optional<SecretText>)>;
  if (!fitsCString(account)) return done(std::nullopt);
  // The non-pageable lookup keeps the value in libsecret's locked memory
  // instead of an ordinary heap copy; secret_password_free wipes it.
  secret_password_lookup(
      schema(), cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto done = glib::fromUserData<Done>(data);
        GError* error = nullptr;
        gchar* password = secret_password_lookup_nonpageable_finish(result, &error);
        logFailure("read", error);
        std::optional<SecretText> value;
        if (password && g_utf8_validate(password, -1, nullptr)) value.emplace(password);
        secret_password_free(password);  // wipes the copy
        (*done)(std::move(value));
      },
      glib::toUserData(Done(std::move(done))), "service", kService, "account", account.c_str(),
      nullptr);
}

void SecretKeychain::save(const std::string& account, const SecretText& password,
                          std::function<void(bool)> done) {
  using Done = std::function<void(bool)>;
  if (!fitsCString(account) || !fitsCString(password.view())) return done(false);
  // Storing replaces an item with the same attributes, so a vault never has
  // two; otherwise a new item goes into the default collection. libsecret
  // copies the text at once into its own non-pageable value, so the caller's
  // buffer may go before the answer comes.
  secret_password_store(
      schema(), SECRET_COLLECTION_DEFAULT, kLabel, password.c_str(), cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto done = glib::fromUserData<Done>(data);
        GError* error = nullptr;
        bool stored = secret_password_store_finish(result, &error);
        logFailure("store", error);
        (*done)(stored);
      },
      glib::toUserData(Done(std::move(done))), "service", kService, "account", account.c_str(),
      nullptr);
}

void SecretKeychain::remove(const std::string& account, std::function<void()> done) {
  using Done = std::function<void()>;
  if (!fitsCString(account)) return done();
  secret_password_clear(
      schema(), cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto done = glib::fromUserData<Done>(data);
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);
        logFailure("clear", error);
        (*done)();
      },
      glib::toUserData(Done(std::move(done))), "service", kService, "account", account.c_str(),
      nullptr);
}

}  // namespace qv::secret
