/*
 * Sorts addresses and responses into what stays inside the application, what leaves it, what
 * becomes a download and what is dropped. The functions keep no state: they compare an address's
 * scheme with short lists, or ask the server whether the address is its own or which port it uses.
 * The file name clean-up at the end prepares names for save dialogs.
 */
#include "window/navigation_policy.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "util/text.h"
#include "util/url.h"

namespace qv {
namespace {

constexpr std::array kKeptSchemes{"about", "blob", "data"};
constexpr std::array kSystemSchemes{"https", "http", "mailto", "tel", "sms", "facetime", "maps"};

std::string schemeOf(const std::string& uri) {
  auto url = Url::split(uri);
  return url ? url->scheme : std::string{};
}

template <typename List>
bool contains(const List& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool isHandedToSystem(const std::string& uri) {
  return contains(kSystemSchemes, toLower(schemeOf(uri)));
}

// The order decides: a download request wins before the address is examined. The system schemes
// are not checked here, so CancelAndOpenOutside can be returned for an address that
// isHandedToSystem rejects.
NavigationPolicy decideNavigation(const Server& server, const NavigationAction& action) {
  if (!action.uri) return NavigationPolicy::Cancel;
  if (action.download) return NavigationPolicy::Download;
  if (server.isOurs(*action.uri)) return NavigationPolicy::Allow;
  if (contains(kKeptSchemes, schemeOf(*action.uri))) return NavigationPolicy::Allow;
  // Embedded frames that load outside content by themselves open nothing.
  bool opensOutside = action.target != NavigationAction::Target::Subframe || action.linkActivated;
  return opensOutside ? NavigationPolicy::CancelAndOpenOutside : NavigationPolicy::Cancel;
}

bool responseIsDownload(bool isHttp, const std::optional<std::string>& contentDisposition,
                        bool canShowMimeType) {
  // The lower-cased prefix test also accepts "Attachment; filename=x"; the header counts for HTTP
  // responses only.
  if (isHttp && contentDisposition && startsWith(toLower(*contentDisposition), "attachment")) {
    return true;
  }
  return !canShowMimeType;
}

bool popupOpensInside(const Server& server, const std::optional<std::string>& uri) {
  if (!uri || uri->empty() || *uri == "about:blank") return true;
  return server.isOurs(*uri) || schemeOf(*uri) == "blob";
}

bool grantsMediaCapture(const Server& server, const std::string& origin) {
  auto url = Url::split(origin);
  if (!url || !url->host || (*url->host != "127.0.0.1" && *url->host != "localhost")) return false;
  // An origin that names no port is refused, as is another local program's port.
  return url->port && *url->port == server.port();
}

bool frameIsServers(const Server& server, const std::string& uri) {
  if (startsWith(uri, "about:")) return true;
  std::string address = startsWith(uri, "blob:") ? uri.substr(5) : uri;
  return grantsMediaCapture(server, address);
}

// For example, " a/b:c " becomes "a-b-c" and ".env" becomes "download.env".
std::string safeName(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '/', '-');
  std::replace(out.begin(), out.end(), ':', '-');
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(out.begin(), out.end(), blank);
  auto last = std::find_if_not(out.rbegin(), out.rend(), blank).base();
  // In a name of blanks only, first ends up past last; the test avoids an invalid range, and the
  // name becomes "download".
  out = first < last ? std::string(first, last) : std::string{};
  // The save dialog expands a leading "~" as a user's home folder, which
  // would put the file outside the folder the user looked at.
  if (out.empty() || out[0] == '.' || out[0] == '~') out = "download" + out;
  return out;
}

}  // namespace qv
