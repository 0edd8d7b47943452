/*
 * Works out, as plain values, what to ask of the screen-cast portal and how to read its answer.
 * The restore token goes in a circle: restoreToken() reads it, sourceOptions() puts it into the
 * request, and keepRestoreToken() replaces or removes it after a granted Start. The token counter
 * is the only state held here.
 */
#include "recording/screen_cast.h"

#include <atomic>

namespace qv::screencast {

// The list order is the preference: an offer of 5 (hidden and metadata) gives 1, 6 gives 2, and 0
// gives none.
std::optional<std::uint32_t> chooseCursorMode(std::uint32_t available) {
  for (std::uint32_t mode : {kCursorEmbedded, kCursorHidden, kCursorMetadata}) {
    if (available & mode) return mode;
  }
  return std::nullopt;
}

SourceOptions sourceOptions(std::uint32_t version, std::uint32_t cursorModes,
                            const std::optional<std::string>& restoreToken) {
  SourceOptions options;
  options.cursorMode = chooseCursorMode(cursorModes);
  if (version >= kPersistenceVersion) {
    options.persistMode = kPersistUntilRevoked;
    if (restoreToken && !restoreToken->empty()) options.restoreToken = restoreToken;
  }
  return options;
}

Outcome outcome(std::uint32_t response) {
  switch (response) {
    case 0:
      return Outcome::Granted;
    case 1:
      return Outcome::Cancelled;
    default:
      return Outcome::Failed;
  }
}

std::string requestPath(const std::string& uniqueName, const std::string& token) {
  std::string sender = uniqueName;
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  // An object path's element allows no dots: ":1.42" with "quorvel1" ends in "/1_42/quorvel1".
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

std::string nextHandleToken() {
  // Atomic, so that calls from several threads get different tokens; the first is "quorvel1".
  static std::atomic<unsigned> counter{0};
  return "quorvel" + std::to_string(++counter);
}

std::optional<std::string> restoreToken(const Defaults& defaults) {
  auto token = defaults.string(kRestoreTokenKey);
  if (token && (token->empty() || token->size() > kMaxRestoreTokenBytes)) return std::nullopt;
  return token;
}

void keepRestoreToken(Defaults& defaults, std::uint32_t version,
                      const std::optional<std::string>& fromStart) {
  if (version < kPersistenceVersion) return;
  // An empty or oversized new token also leads to removal, since the stored one is already spent.
  if (fromStart && !fromStart->empty() && fromStart->size() <= kMaxRestoreTokenBytes) {
    defaults.set(kRestoreTokenKey, *fromStart);
  } else {
    defaults.remove(kRestoreTokenKey);
  }
}

}  // namespace qv::screencast
