#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clipboard/secret_clipboard.h"
#include "keychain/vault_keychain.h"
#include "server/server.h"
#include "util/task.h"

namespace qv {

// A message the page posted on the "qv" channel, with what the engine knows
// of the frame that posted it.
struct PageMessage {
  nlohmann::json body;
  bool mainFrame = false;
  std::string frameUri;
  // Evaluates a script in the view that posted the message (a pop-up's
  // calls are answered in the pop-up); none means the main view. Safe to
  // call after that view is gone.
  std::function<void(const std::string&)> replyToSender = nullptr;
};

// What the bridge drives in the window and the rest of the application.
class BridgeTarget {
 public:
  virtual ~BridgeTarget() = default;
  virtual void save(const std::string& name, const std::string& bytes) = 0;
  virtual void requestInstall() = 0;
  virtual void setAppIcon(const std::string& svg) = 0;
  virtual void setTitleTint(const std::optional<nlohmann::json>& bar, bool dark) = 0;
  // Evaluates a script in the main web view without waiting.
  virtual void evaluateInMainView(const std::string& script) = 0;
  // Tells the user something went wrong (an alert).
  virtual void alert(const std::string& title, const std::string& text) = 0;
};

// The outcome of a desktop call: a result (possibly null) or an error text.
struct CallOutcome {
  nlohmann::json result;
  std::optional<std::string> error;
};

// Sorts the page's messages by type, accepts desktop calls only from the
// server's own main frame, runs them and replies to the page.
class DesktopBridge {
 public:
  DesktopBridge(BridgeTarget& target, const Server& server, VaultKeychain& keychain,
                Authenticator& authenticator)
      : target_(target), server_(server), keychain_(keychain), authenticator_(authenticator) {}

  void receive(const PageMessage& message);
  // The clipboard of the "copy" and "clearClipboard" calls; none answers
  // "copy" with {copied: false}.
  void setClipboard(SecretClipboard* clipboard) { clipboard_ = clipboard; }

  // A message is accepted only from the main frame of a page whose origin is
  // the server's own: http, host 127.0.0.1, the server's port. (A blob
  // address carries the origin of the page that made it.)
  bool acceptsMessageFrom(const PageMessage& message) const;

  // Runs the desktop call `name`; an unknown name fails with a text that
  // names it. The arguments may hold a password being saved: they are wiped
  // once the call has run.
  Task<CallOutcome> call(std::string name, nlohmann::json args);

  static std::string replyScript(std::int64_t id, const nlohmann::json& result,
                                 const std::optional<std::string>& error);
  // A message body from its JSON text, read as the web's JSON readers do: a
  // lone UTF-16 surrogate escape and bytes that are not UTF-8 become U+FFFD
  // instead of making the whole message unreadable. Text that is still not
  // JSON gives a discarded value.
  static nlohmann::json parseBody(std::string_view text);
  // The dark flag of a "theme" message.
  static bool themeIsDark(const nlohmann::json& body);

 private:
  // A desktop call's handler: a task that answers with the call's reply.
  // The arguments outlive it.
  using Handler = Task<CallOutcome> (DesktopBridge::*)(const nlohmann::json& args);
  // The handler of each call the page may make; none for an unknown name.
  static Handler handlerOf(std::string_view name);

  Task<> runCall(std::int64_t id, std::string name, nlohmann::json args,
                 std::function<void(const std::string&)> replyTo);
  Task<CallOutcome> canUnlock(const nlohmann::json& args);
  Task<CallOutcome> unlock(const nlohmann::json& args);
  Task<CallOutcome> savePassword(const nlohmann::json& args);
  Task<CallOutcome> forgetPassword(const nlohmann::json& args);
  Task<CallOutcome> copy(const nlohmann::json& args);
  Task<CallOutcome> clearClipboard(const nlohmann::json& args);

  BridgeTarget& target_;
  const Server& server_;
  VaultKeychain& keychain_;
  Authenticator& authenticator_;
  SecretClipboard* clipboard_ = nullptr;
  TaskGroup tasks_;
};

}  // namespace qv
