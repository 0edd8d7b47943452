#include "platform/linux/window/web_view_settings.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/linux/glib/glib_callback.h"
#include "platform/linux/window/engine_drawing.h"

#include "platform/linux/modules/program_module.h"
#include "util/build_id.h"

namespace qv::gtk {
namespace {

// An extension of another build installed nothing in its web process and
// says so: the bundle on disk was updated under the running program.
gboolean context_message_cb(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), "qv-other-build") != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const char* theirs = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(parameters, nullptr)
                           : "none";
  posix::reportOtherBuild(static_cast<const char*>(data), "Web process extension", theirs);
  return TRUE;
}

}  // namespace

std::string cookieFile(const WebSetup& setup) { return setup.dataDir + "/cookies.sqlite"; }

std::string webEngineName() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
         "." + std::to_string(webkit_get_micro_version());
}

std::vector<std::string> spellingLanguages(const std::vector<std::string>& localeNames) {
  std::vector<std::string> languages;
  for (const std::string& name : localeNames) {
    // language[_territory][.codeset][@modifier]: dictionaries are named by
    // the first two.
    std::string language = name.substr(0, name.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") continue;
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) {
      languages.push_back(language);
    }
  }
  return languages;
}

namespace {

// The server is on the loopback address: nothing for it goes through a proxy.
const gchar* const kLoopback[] = {"127.0.0.1", "localhost", "::1", nullptr};

// What the desktop's proxy resolver answered for an outside address of each
// scheme (empty: a direct connection), for the views' data manager, held
// until both answers are in.
struct DesktopProxies {
  explicit DesktopProxies(WebKitWebsiteDataManager* m)
      : manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(m))) {}
  ~DesktopProxies() { g_object_unref(manager); }
  DesktopProxies(const DesktopProxies&) = delete;
  DesktopProxies& operator=(const DesktopProxies&) = delete;

  WebKitWebsiteDataManager* manager;
  std::string http;
  std::string https;
  int pending = 2;
};

// The given proxies for outside addresses, none for the loopback ones.
void useProxies(WebKitWebsiteDataManager* manager, const std::string& http,
                const std::string& https) {
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, kLoopback);
  if (!http.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", http.c_str());
  if (!https.empty())
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", https.c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

using ProxyAnswer = std::function<void(GAsyncResult*)>;

void proxy_answered_cb(GObject*, GAsyncResult* result, gpointer data) {
  (*glib::fromUserData<ProxyAnswer>(data))(result);
}

void proxyAnswered(DesktopProxies& proxies, bool https, GAsyncResult* result) {
  gchar** answer = g_proxy_resolver_lookup_finish(g_proxy_resolver_get_default(), result, nullptr);
  if (answer && answer[0] && g_strcmp0(answer[0], "direct://") != 0) {
    (https ? proxies.https : proxies.http) = answer[0];
  }
  g_strfreev(answer);
  if (--proxies.pending == 0 && (!proxies.http.empty() || !proxies.https.empty())) {
    useProxies(proxies.manager, proxies.http, proxies.https);
  }
}

gboolean askDesktopProxies(gpointer manager) {
  auto proxies = std::make_shared<DesktopProxies>(WEBKIT_WEBSITE_DATA_MANAGER(manager));
  for (bool https : {false, true}) {
    const char* outside = https ? "https://www.example.com/" : "http://www.example.com/";
    g_proxy_resolver_lookup_async(
        g_proxy_resolver_get_default(), outside, nullptr, proxy_answered_cb,
        glib::toUserData(ProxyAnswer(
            [proxies, https](GAsyncResult* result) { proxyAnswered(*proxies, https, result); })));
  }
  return G_SOURCE_REMOVE;
}

// WebKit's default ("the system's proxy") sends the loopback server through
// the proxy too wherever the desktop's settings or the environment do not
// leave the loopback addresses out (measured: http_proxy pointing at a
// closed port left the window blank for good), and WebKit has no way to add
// exceptions to the default. So the views take the desktop's proxies
// themselves, for an outside address of each scheme, with the loopback
// addresses left out. Asked once the main loop is idle, since the resolver
// loads its modules on first use (about 3 ms); until the answer everything is
// direct. A proxy auto-configuration script counts with its answer for that
// one outside address, the user's own exceptions are not carried over (the
// views show only the loopback server's pages), and a change of the
// settings takes effect at the next start.
void followDesktopProxies(WebKitWebsiteDataManager* manager) {
  useProxies(manager, {}, {});
  g_idle_add_full(G_PRIORITY_LOW, askDesktopProxies, g_object_ref(manager), g_object_unref);
}

}  // namespace

WebKitWebContext* makeWebContext(const WebSetup& setup) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", setup.dataDir.c_str(), "base-cache-directory",
      setup.cacheDir.c_str(), nullptr);
  followDesktopProxies(manager);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The page's message channel, with the frame that posted each message;
  // each web process's extension compares its build with the program's.
  webkit_web_context_set_web_extensions_directory(context, setup.extensionsDir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(buildId()));
  g_signal_connect_data(context, "user-message-received", G_CALLBACK(context_message_cb),
                        g_strdup((setup.extensionsDir + "/libquorvel-webext.so").c_str()),
                        [](gpointer path, GClosure*) { g_free(path); }, static_cast<GConnectFlags>(0));
  // Spell checking in the user's own languages, as text fields elsewhere
  // on the desktop have it.
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
  std::vector<std::string> languages = spellingLanguages(names);
  std::vector<const gchar*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, !languages.empty());
  if (!languages.empty()) webkit_web_context_set_spell_checking_languages(context, list.data());
  return context;
}

void keepCookies(WebKitWebContext* context, const std::string& file) {
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context)),
      file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

WebKitSettings* makeWebViewSettings() {
  WebKitSettings* settings = webkit_settings_new();
  // Composited drawing goes through OpenGL in the web process. Without a
  // GPU that the user may open (engine_drawing.h) Mesa draws it in software:
  // the web process then runs the software rasteriser and its compiler
  // (measured: 205 MB of PSS instead of 99 MB once the page settled) and the
  // first page shows some 30 ms later, for no gain over drawing without
  // OpenGL. With a GPU the engine's default stays: scrolling and the
  // players' video are composited on it.
  if (!userHasGpu()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The web application uses element full screen for its players.
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  // Camera and microphone requests reach the permission handler only with
  // media streams on.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // No Inspect Element and no Back/Forward/Reload in the page's context
  // menu: that Back would skip the rule that back goes to server pages only.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Pages open windows from scripts too (after a fetch, in a timer); the
  // pop-up rules decide what each one becomes.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  return settings;
}

void preferDarkAppearance(bool dark) {
  // GTK 3 has one dark or light preference per application, and WebKitGTK
  // answers the page's prefers-color-scheme from it (2.50 and 2.54 alike,
  // also when it changes under a loaded page): one setting makes the window
  // and the page agree. Each setting reloads the whole theme, even to the
  // value it has: only a change is set.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if (static_cast<bool>(current) != dark) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
}

WebKitUserContentManager* makeContentManager(const WebSetup& setup) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* shim = webkit_user_script_new(
      setup.shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, shim);
  webkit_user_script_unref(shim);
  return manager;
}

}  // namespace qv::gtk
