#pragma once

#include <optional>
#include <string>

#include "server/server.h"

namespace qv {

// What a web view asks before it navigates. Plain data, so that the decision
// is a plain function.
struct NavigationAction {
  enum class Target { NewWindow, MainFrame, Subframe };
  std::optional<std::string> uri;
  bool download = false;  // the action asks to be a download
  Target target = Target::MainFrame;
  bool linkActivated = false;
};

enum class NavigationPolicy { Allow, Cancel, CancelAndOpenOutside, Download };

// The server's pages and in-memory content load inside; ordinary outside
// links go to the user's own applications; anything else is dropped.
NavigationPolicy decideNavigation(const Server& server, const NavigationAction& action);

// Whether a response is saved as a download instead of shown.
bool responseIsDownload(bool isHttp, const std::optional<std::string>& contentDisposition,
                        bool canShowMimeType);

// Whether a pop-up for this address opens inside the application (otherwise
// the address goes to the user's own applications).
bool popupOpensInside(const Server& server, const std::optional<std::string>& uri);

// Whether an address may be handed to the desktop's default application.
bool isHandedToSystem(const std::string& uri);

// Camera and microphone: only for the server's own pages.
bool grantsMediaCapture(const Server& server, const std::string& origin);

// Whether a frame's document comes from the server: its own pages and their
// blob: addresses, and the about: documents that the embedding page writes.
bool frameIsServers(const Server& server, const std::string& uri);

// A file name that is safe to propose: no "/" or ":", no blanks at the ends,
// never empty, hidden or beginning with "~".
std::string safeName(const std::string& name);

}  // namespace qv
