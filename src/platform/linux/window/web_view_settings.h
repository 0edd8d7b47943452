#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace qv::gtk {

// How the web view is set up: where it keeps its persistent data, and the
// page bridge's two halves.
struct WebSetup {
  std::string dataDir;        // cookies, local storage: "$XDG_DATA_HOME/quorvel"
  std::string cacheDir;       // "$XDG_CACHE_HOME/quorvel"
  std::string extensionsDir;  // the bundle's web process extension
  std::string shim;           // the page script injected at document start
};

// Every choice the program makes about its web views lives in these
// functions; WebKitGTK's own defaults differ from what the pages expect.

// The context of all views: persistent website data, the web process
// extension, spell checking.
WebKitWebContext* makeWebContext(const WebSetup& setup);
// Cookies kept on disk like local storage, in `file` (cookieFile below), so a
// signed-in session survives a restart (WebKitGTK keeps them in memory unless
// told). Called before the first network load and not sooner: it starts the
// network process at once, and the web process's start waits for that.
void keepCookies(WebKitWebContext* context, const std::string& file);
// The settings of the main view (pop-ups share them).
WebKitSettings* makeWebViewSettings();
// The page shim, injected at document start in the top frame.
WebKitUserContentManager* makeContentManager(const WebSetup& setup);
// The dark or light appearance of the program's GTK windows and of the
// pages' prefers-color-scheme, which WebKitGTK takes from the same setting.
void preferDarkAppearance(bool dark);

// The spell-checking dictionaries for the user's locale names, most
// preferred first ("de_CH.UTF-8" gives "de_CH"; "C" and "POSIX" give none).
std::vector<std::string> spellingLanguages(const std::vector<std::string>& localeNames);

// The file that keeps the cookies between runs.
std::string cookieFile(const WebSetup& setup);

// The web engine the program runs on, as the library loaded at run time
// reports it ("WebKitGTK 2.50.6"): the About dialog and the log name it, since
// which release's security fixes a user has depends on it, not on the build.
std::string webEngineName();

}  // namespace qv::gtk
