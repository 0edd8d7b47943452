#include "platform/linux/modules/desktop_proxy.h"

#include <gio/gio.h>

#include <string_view>

namespace qv::glib {
namespace {

// The resolver's answer (a list of proxy URIs, best first) as libcurl takes
// it: the first entry unless it is "direct://"; "socks://" is SOCKS 5 first,
// as GIO tries it, with names resolved by the proxy.
std::optional<std::string> curlProxy(const char* const* answer) {
  if (!answer || !answer[0]) return std::nullopt;
  std::string_view first = answer[0];
  if (first.empty() || first == "direct://") return std::nullopt;
  constexpr std::string_view kSocks = "socks://";
  if (first.substr(0, kSocks.size()) == kSocks)
    return "socks5h://" + std::string(first.substr(kSocks.size()));
  return std::string(first);
}

}  // namespace

std::optional<std::string> desktopProxy(const std::string& url) {
  GError* error = nullptr;
  gchar** answer =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return std::nullopt;
  }
  auto proxy = curlProxy(answer);
  g_strfreev(answer);
  return proxy;
}

}  // namespace qv::glib
