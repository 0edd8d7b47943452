#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/defaults.h"

namespace qv::screencast {

// What this program asks of the desktop's screen-cast portal
// (org.freedesktop.portal.ScreenCast) and what its answers mean, as plain
// values: the D-Bus side is the platform's.

// Bits of AvailableCursorModes and values of "cursor_mode".
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;
// The source type "monitor".
inline constexpr std::uint32_t kMonitor = 1;
// "persist_mode": until the user revokes it.
inline constexpr std::uint32_t kPersistUntilRevoked = 2;
// The first version of the interface that knows persist_mode and restore_token.
inline constexpr std::uint32_t kPersistenceVersion = 4;
// Where the last Start's restore token is kept.
inline constexpr const char* kRestoreTokenKey = "screenCastRestoreToken";
// Portals hand out a UUID; a longer token is refused, never kept or sent.
inline constexpr std::size_t kMaxRestoreTokenBytes = 4096;

// The pointer drawn into the frames when the portal offers that; else a mode
// it offers (hidden before metadata, which nothing here would draw); none
// when it offers none. A mode that was not offered is never asked for: the
// portal refuses the request.
std::optional<std::uint32_t> chooseCursorMode(std::uint32_t available);

// The options of SelectSources: one monitor, the cursor mode, and from
// version 4 on the persistence with the last restore token.
struct SourceOptions {
  std::uint32_t types = kMonitor;
  bool multiple = false;
  std::optional<std::uint32_t> cursorMode;
  std::optional<std::uint32_t> persistMode;
  std::optional<std::string> restoreToken;

  bool operator==(const SourceOptions&) const = default;
};
SourceOptions sourceOptions(std::uint32_t version, std::uint32_t cursorModes,
                            const std::optional<std::string>& restoreToken);

// A Request's Response code.
enum class Outcome { Granted, Cancelled, Failed };
Outcome outcome(std::uint32_t response);

// The object path of a request made with `token` by the connection
// `uniqueName` (":1.42"), known before the call, so that its Response can be
// subscribed to before the portal may send it.
std::string requestPath(const std::string& uniqueName, const std::string& token);
// A token for the next request or session of this process: letters, digits
// and underscores only, as an object path's element must be.
std::string nextHandleToken();

// The restore token to send, from the defaults.
std::optional<std::string> restoreToken(const Defaults& defaults);
// After a granted Start: a token is used up once sent, so the new one is kept,
// and without a new one none is. Portals before version 4 hand out none and
// are asked nothing, so the defaults stay as they are.
void keepRestoreToken(Defaults& defaults, std::uint32_t version,
                      const std::optional<std::string>& fromStart);

}  // namespace qv::screencast
