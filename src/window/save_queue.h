#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/lifetime.h"
#include "window/window_view.h"

namespace qv {

// The files the page hands over: save dialogs, one at a time in the order
// they were asked for, and the temporaries that downloads write into until
// they complete. Runs on the main thread only.
class SaveQueue {
 public:
  // Tells the user why a file could not be saved.
  using Alert = std::function<void(const std::string& title, const std::string& text)>;

  SaveQueue(WindowView& view, Alert alert);

  // Asks where to save `bytes`, then writes them there atomically.
  void save(const std::string& name, const std::string& bytes);
  // Downloads, identified by a number the view gives them (the web view's
  // downloads come here straight from the view). Asks where a download goes
  // and answers with a temporary beside the chosen file (or nothing when the
  // user cancels).
  void downloadNeedsDestination(std::uint64_t id, const std::string& suggestedName,
                                std::function<void(std::optional<std::string>)> answer);
  void downloadFinished(std::uint64_t id);
  // Stopped before it was complete, by the user or the application.
  void downloadCancelled(std::uint64_t id);
  void downloadFailed(std::uint64_t id, const std::string& description);
  std::size_t runningDownloads() const { return downloads_.size(); }

 private:
  void askSaveLocation(const std::string& name,
                       std::function<void(std::optional<std::string>)> answer);
  void nextSaveDialog();

  struct SaveRequest {
    std::string name;
    std::function<void(std::optional<std::string>)> answer;
  };
  struct Download {
    std::string destination;
    std::string temporary;
  };

  WindowView& view_;
  Alert alert_;
  std::map<std::uint64_t, Download> downloads_;
  std::deque<SaveRequest> saveQueue_;
  bool saveDialogOpen_ = false;
  Lifetime lifetime_;
};

}  // namespace qv
