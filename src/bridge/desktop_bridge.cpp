#include "bridge/desktop_bridge.h"

#include <utility>

#include "util/base64.h"
#include "util/json_member.h"
#include "util/log.h"
#include "util/secret_text.h"
#include "util/translate.h"
#include "bridge/js_literal.h"
#include "util/url.h"
#include "util/utf8.h"

namespace qv {
namespace {

using nlohmann::json;

// The secret store keeps names and passwords as C strings: a NUL would cut
// "victim\0evil" down to another vault's name, or a password short.
bool fitsTheStore(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// The page's password, read in place: a text member, or empty.
SecretText passwordMember(const json& args) {
  auto it = args.find("password");
  if (it == args.end() || !it->is_string()) return SecretText();
  return SecretText(it->get_ref<const std::string&>());
}

// An upper bound of a value's JSON text, so that the reply is written into
// one buffer that never grows (a grown string leaves its old buffer, password
// and all, unwiped in freed memory). Escaping makes a byte at most six.
std::size_t jsonTextBound(const json& value) {
  if (value.is_string()) return 2 + 6 * value.get_ref<const std::string&>().size();
  if (!value.is_structured()) return 32;
  std::size_t size = 2;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) size += 4 + 6 * key.size() + jsonTextBound(item);
  } else {
    for (const auto& item : value) size += 1 + jsonTextBound(item);
  }
  return size;
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

json DesktopBridge::parseBody(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t skip = 1;
      std::size_t length = utf8Sequence(text, i, skip);
      if (length > 0) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        out.append(kReplacement);
        i += skip;
      }
      continue;
    }
    if (inString && c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      auto unit = hex4(text, i + 2);
      if (unit && *unit >= 0xD800 && *unit <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' &&
          text[i + 7] == 'u') {
        auto second = hex4(text, i + 8);
        if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
          out.append(text.substr(i, 12));  // a proper pair
          i += 12;
          continue;
        }
      }
      if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
    }
    if (inString && c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) {
      out.append(text.substr(i, 2));  // an escaped quote or backslash stays in the string
      i += 2;
      continue;
    }
    if (c == '"') inString = !inString;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  json body = json::parse(out, nullptr, false);
  wipe(out);  // it may hold a password being saved
  return body;
}

bool DesktopBridge::acceptsMessageFrom(const PageMessage& message) const {
  if (!message.mainFrame) return false;
  std::string address = message.frameUri;
  if (startsWith(address, "blob:")) address = address.substr(5);
  auto url = Url::split(address);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1") return false;
  return url->port.value_or(80) == server_.port();
}

bool DesktopBridge::themeIsDark(const json& body) {
  if (auto it = body.find("dark"); it != body.end() && it->is_boolean()) return it->get<bool>();
  if (auto it = body.find("theme"); it != body.end() && it->is_string()) {
    return it->get<std::string>() != "ferrow-light";
  }
  return true;
}

void DesktopBridge::receive(const PageMessage& message) {
  const json& body = message.body;
  if (!body.is_object()) return;
  auto type = body.find("type");
  if (type == body.end() || !type->is_string()) return;
  // Whatever its type, a message from an embedded frame or another origin
  // reaches nothing: those pages are not the vault's.
  if (!acceptsMessageFrom(message)) return;

  if (*type == "call") {
    auto id = body.find("id");
    auto args = body.find("args");
    tasks_.spawn(runCall(id != body.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0,
                         textMember(body, "name").value_or(""),
                         args != body.end() && args->is_object() ? *args : json::object(),
                         message.replyToSender));
  } else if (*type == "save") {
    auto data = body.find("data");
    if (data == body.end() || !data->is_string()) return;
    auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) return;
    target_.save(textMember(body, "name").value_or("download"), *bytes);
  } else if (*type == "update-install") {
    target_.requestInstall();
  } else if (*type == "appIcon") {
    target_.setAppIcon(textMember(body, "svg").value_or(""));
  } else if (*type == "theme") {
    auto bar = body.find("bar");
    std::optional<json> colour;
    if (bar != body.end() && bar->is_object()) colour = *bar;
    target_.setTitleTint(colour, themeIsDark(body));
  }
}

Task<> DesktopBridge::runCall(std::int64_t id, std::string name, json args,
                              std::function<void(const std::string&)> replyTo) {
  CallOutcome outcome = co_await call(std::move(name), std::move(args));
  // Ids are counted per page: the reply goes to the page that asked. The
  // result may hold a password being unlocked: it does not outlive the reply.
  std::string script = replyScript(id, outcome.result, outcome.error);
  wipeStrings(outcome.result);
  if (replyTo) {
    replyTo(script);
  } else {
    target_.evaluateInMainView(script);
  }
  wipe(script);
}

DesktopBridge::Handler DesktopBridge::handlerOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"canUnlock", &DesktopBridge::canUnlock},
      {"unlock", &DesktopBridge::unlock},
      {"savePassword", &DesktopBridge::savePassword},
      {"forgetPassword", &DesktopBridge::forgetPassword},
      {"copy", &DesktopBridge::copy},
      {"clearClipboard", &DesktopBridge::clearClipboard},
  };
  for (const auto& [callName, handler] : kHandlers) {
    if (callName == name) return handler;
  }
  return nullptr;
}

Task<CallOutcome> DesktopBridge::call(std::string name, json args) {
  CallOutcome outcome;
  if (Handler handler = handlerOf(name)) {
    outcome = co_await (this->*handler)(args);
  } else {
    outcome.error = "Unknown desktop call: " + name;
  }
  wipeStrings(args);
  co_return std::move(outcome);
}

namespace {

// The vault a call names (empty when it names none). No vault's name holds
// a NUL: such a name gives none, and nothing is saved or forgotten under it.
std::optional<std::string> storableVault(const json& args) {
  std::string vault = textMember(args, "vault").value_or("");
  if (!fitsTheStore(vault)) return std::nullopt;
  return vault;
}

}  // namespace

Task<CallOutcome> DesktopBridge::canUnlock(const json& args) {
  // A name with a NUL has nothing saved.
  std::string vault = storableVault(args).value_or("");
  auto available = co_await awaitCallback<Authenticator::Availability>(
      [this](auto reply) { authenticator_.availability(std::move(reply)); });
  bool saved = false;
  if (!vault.empty()) {
    saved = co_await awaitCallback<bool>(
        [this, &vault](auto reply) { keychain_.has(vault, std::move(reply)); });
  }
  co_return CallOutcome{json{{"ok", available.canEvaluate},
                             {"biometry", available.fingerprint ? "touchid" : "password"},
                             {"saved", saved}},
                        std::nullopt};
}

Task<CallOutcome> DesktopBridge::unlock(const json& args) {
  const CallOutcome notFound{json{{"status", 404}}, std::nullopt};
  std::string vault = storableVault(args).value_or("");
  if (vault.empty()) co_return notFound;
  bool saved = co_await awaitCallback<bool>(
      [this, &vault](auto reply) { keychain_.has(vault, std::move(reply)); });
  if (!saved) co_return notFound;
  bool authenticated = co_await awaitCallback<bool>([this](auto reply) {
    authenticator_.authenticate(Authenticator::kUnlockReason, std::move(reply));
  });
  if (!authenticated) co_return CallOutcome{json{{"status", 401}}, std::nullopt};
  // The page that asked is trusted by its port; the password goes only to a
  // server of this user. Checked as late as it can be: the authentication
  // may have taken the user a while.
  if (auto holder = server_.portHolder(); holder.kind != Server::PortHolder::us) {
    logError("The server's port is not ours: no password is handed to its page",
             {{"SERVER", server_.base()}, {"HOLDER_UID", std::to_string(holder.uid)}});
    target_.alert(tr(Server::kNotOursTitle), server_.notOursText(holder));
    co_return CallOutcome{json{{"status", 403}}, std::nullopt};
  }
  auto password = co_await awaitCallback<std::optional<SecretText>>(
      [this, &vault](auto reply) { keychain_.read(vault, std::move(reply)); });
  if (!password) co_return notFound;
  // The reply's one copy, wiped once the reply script is written.
  co_return CallOutcome{json{{"status", 200}, {"password", std::string(password->view())}},
                        std::nullopt};
}

Task<CallOutcome> DesktopBridge::savePassword(const json& args) {
  auto vault = storableVault(args);
  SecretText password = passwordMember(args);
  if (!vault || vault->empty() || password.empty() || !fitsTheStore(password.view())) {
    co_return CallOutcome{false, std::nullopt};
  }
  bool ok = co_await awaitCallback<bool>(
      [this, &vault, &password](auto done) { keychain_.save(*vault, password, std::move(done)); });
  co_return CallOutcome{ok, std::nullopt};
}

Task<CallOutcome> DesktopBridge::forgetPassword(const json& args) {
  auto vault = storableVault(args);
  if (vault) {
    co_await awaitCallback<bool>(
        [this, &vault](auto done) { keychain_.remove(*vault, [done] { done(true); }); });
  }
  co_return CallOutcome{true, std::nullopt};
}

Task<CallOutcome> DesktopBridge::copy(const json& args) {
  auto text = args.find("text");
  if (text == args.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    co_return CallOutcome{nullptr, "copy needs a text"};
  }
  auto seconds = args.find("seconds");
  double kept = SecretClipboard::boundedSeconds(seconds == args.end() ? json() : *seconds);
  // The arguments are wiped once the call has run; the clipboard keeps its
  // own copy, wiped when it leaves the clipboard.
  if (!clipboard_ || !clipboard_->copy(SecretText(text->get_ref<const std::string&>()), kept)) {
    co_return CallOutcome{json{{"copied", false}}, std::nullopt};
  }
  co_return CallOutcome{json{{"copied", true},
                             {"seconds", kept},
                             {"clearWaitsForFocus", clipboard_->changesOnlyWithFocus()}},
                        std::nullopt};
}

Task<CallOutcome> DesktopBridge::clearClipboard(const json&) {
  static constexpr const char* kCleared[] = {"none", "now", "later"};
  auto cleared = clipboard_ ? clipboard_->clearNow() : SecretClipboard::Cleared::none;
  co_return CallOutcome{json{{"cleared", kCleared[static_cast<int>(cleared)]}}, std::nullopt};
}

std::string DesktopBridge::replyScript(std::int64_t id, const json& result,
                                       const std::optional<std::string>& error) {
  // The result may hold a password: its text is written once, into buffers
  // sized beforehand, and the intermediate one is wiped.
  const std::string head = "window.__qvReply && window.__qvReply(" + std::to_string(id) + ", ({\"v\":";
  const std::string tail = "}).v, " + (error ? js(*error) : std::string("null")) + ")";
  std::string text;
  text.reserve(jsonTextBound(result));
  // Text that is not valid UTF-8 is repaired rather than failing the reply.
  nlohmann::detail::serializer<json>(nlohmann::detail::output_adapter<char>(text), ' ',
                                     json::error_handler_t::replace)
      .dump(result, false, false, 0);
  std::string script;
  script.reserve(head.size() + text.size() + tail.size());
  script.append(head).append(text).append(tail);
  wipe(text);
  return script;
}

}  // namespace qv
