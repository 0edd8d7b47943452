/*
 * Builds the text the window controller hands to its web view: two fixed HTML pages, small
 * scripts, and the address of the first load. The functions keep no state and never touch the
 * view, so each result depends on its arguments alone. Scripts that call a page hook test for it
 * first, so a page that has not defined it is left alone.
 */
#include "window/page_scripts.h"

#include "bridge/js_literal.h"
#include "util/url.h"

namespace qv {

// `text` must be a string literal, because adjacent literals are joined at compile time. It lands
// in the HTML unescaped.
#define QV_PLACEHOLDER(text)                                                                     \
  "<!doctype html>\n"                                                                            \
  "<html>\n"                                                                                     \
  "<head>\n"                                                                                     \
  "<meta name=\"color-scheme\" content=\"dark light\">\n"                                       \
  "<style>\n"                                                                                    \
  "html, body { margin: 0; height: 100%; font: 13px -apple-system, sans-serif; color: #8a8f98; " \
  "background: transparent; }\n"                                                                 \
  "body { display: grid; place-items: center; }\n"                                               \
  "</style>\n"                                                                                   \
  "</head>\n"                                                                                    \
  "<body><div>" text "</div></body>\n"                                                          \
  "</html>\n"

const char* const kPlaceholderHtml = QV_PLACEHOLDER("Starting Quorvel\u2026");
const char* const kStoppedHtml =
    QV_PLACEHOLDER("The page stopped unexpectedly. Reload or reopen the window to try again.");

#undef QV_PLACEHOLDER

// The script is a function called on the spot, whose boolean is what evaluateBool() receives. A
// page without the flag element counts as not dirty.
std::string busyScript(bool includeFocus) {
  std::string script =
      "(() => { const f = document.getElementById('dirty-flag');\n"
      "  if (f && !f.hidden) return true;\n"
      "  ";
  if (includeFocus) {
    script += "if (document.querySelector('dialog[open], textarea:focus')) return true;";
  }
  script += "\n  return false; })()";
  return script;
}

std::string navStateScript(bool back, bool forward) {
  return std::string("window.__qvNavState && window.__qvNavState(") + (back ? "true" : "false") +
         ", " + (forward ? "true" : "false") + ")";
}

// The top-level `return` needs callAsync(), which runs the text as a function body; it passes on
// the hook's promise, which tellSession() waits for.
std::string sessionEventScript(const std::string& event) {
  return "return window.__qvSessionEvent && window.__qvSessionEvent(" + js(event) + ");";
}

std::string routeScript(const std::string& route) {
  // The browser adds the "#" itself, so "#/a" and "/a" both set the hash to "/a".
  std::string hash = startsWith(route, "#") ? route.substr(1) : route;
  return "location.hash = " + js(hash);
}

namespace {

const char* phaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::download:
      return "download";
    case UpdatePhase::verify:
      return "verify";
    case UpdatePhase::ready:
      return "ready";
    case UpdatePhase::waiting:
      return "waiting";
    case UpdatePhase::install:
      return "install";
    case UpdatePhase::done:
      return "done";
    case UpdatePhase::failed:
      return "failed";
  }
  // Reached only by a value that no case lists.
  return "failed";
}

}  // namespace

nlohmann::json bannerState(const UpdateBanner& banner) {
  nlohmann::json state = nlohmann::json::object();
  if (banner.offer) {
    state["version"] = banner.offer->version;
    state["build"] = banner.offer->build;
    state["notes"] = banner.offer->notes;
  }
  // Must follow the offer: an explicit version replaces the offer's.
  if (banner.version) state["version"] = *banner.version;
  state["phase"] = phaseName(banner.phase);
  // Absent values leave their key out instead of sending null.
  if (banner.fraction) state["fraction"] = *banner.fraction;
  if (banner.error) state["error"] = *banner.error;
  return state;
}

// The default error handler would throw on broken UTF-8.
std::string bannerScript(const UpdateBanner& banner) {
  // Texts from the feed or the system may hold broken UTF-8: replaced, so
  // that the script is always valid.
  return "window.__qvBanner && window.__qvBanner(" +
         bannerState(banner).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

// A given route wins over the stored one, and is appended as it stands, so it brings its own "#".
// With an empty route, a stored "#/items" gives base + "/#/items"; a stored "items" is ignored and
// the root is loaded.
std::optional<std::string> firstLoadAddress(const std::string& base, const std::string& route,
                                            const std::optional<std::string>& lastRoute) {
  std::string chosen = route;
  if (chosen.empty() && lastRoute && startsWith(*lastRoute, "#/")) chosen = *lastRoute;
  std::string address = base + "/" + chosen;
  // A route from outside (a link, a stored value) may hold text that is not
  // part of an address; such an address is not loaded.
  if (!Url::parse(address)) return std::nullopt;
  return address;
}

}  // namespace qv
