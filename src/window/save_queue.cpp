/*
 * Requests for a save location wait in one queue, and each answered dialog opens the next. A plain
 * save writes its bytes once a path arrives, while a download gets a temporary path and an entry
 * in a map under its id. The download's end then settles that entry: finishing moves the temporary
 * over the destination, cancelling or failing deletes it.
 */
#include "window/save_queue.h"

#include <filesystem>

#include "util/defaults.h"
#include "util/translate.h"
#include "window/navigation_policy.h"

namespace qv {

SaveQueue::SaveQueue(WindowView& view, Alert alert) : view_(view), alert_(std::move(alert)) {}

void SaveQueue::askSaveLocation(const std::string& name,
                                std::function<void(std::optional<std::string>)> answer) {
  saveQueue_.push_back({name, std::move(answer)});
  // While a dialog is open the request only waits; the callback in nextSaveDialog reaches it
  // later.
  if (!saveDialogOpen_) nextSaveDialog();
}

void SaveQueue::nextSaveDialog() {
  if (saveQueue_.empty()) {
    saveDialogOpen_ = false;
    return;
  }
  // The flag stays set from one dialog to the next, so a request made inside an answer is queued
  // instead of opening a second dialog.
  saveDialogOpen_ = true;
  SaveRequest request = std::move(saveQueue_.front());
  saveQueue_.pop_front();
  view_.chooseSaveLocation(request.name,
                           [this, answer = std::move(request.answer),
                            alive = lifetime_.token()](std::optional<std::string> path) {
                             answer(path);
                             // The answer may have destroyed this queue, so the token is tested
                             // after it and before any member is touched.
                             if (!alive.expired()) nextSaveDialog();
                           });
}

void SaveQueue::downloadNeedsDestination(std::uint64_t id, const std::string& suggestedName,
                                         std::function<void(std::optional<std::string>)> answer) {
  askSaveLocation(
      safeName(suggestedName), [this, id, answer = std::move(answer),
                                alive = lifetime_.token()](std::optional<std::string> path) {
        if (!path) return answer(std::nullopt);
        // The download goes to a temporary beside the chosen file and replaces
        // it only once complete, so a failed download keeps the old file.
        auto temporary = makeTemporaryIn(std::filesystem::path(*path).parent_path());
        if (!temporary.ok()) {
          // No entry is recorded here, so a later downloadFinished for this id returns early and
          // replaces nothing.
          answer(path);  // the download reports why it cannot write there
          return;
        }
        if (!alive.expired()) downloads_[id] = {*path, temporary.value().string()};
        answer(temporary.value().string());
      });
}

void SaveQueue::downloadFinished(std::uint64_t id) {
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return;
  // Copied because erasing the entry invalidates the iterator; by the time an alert shows,
  // runningDownloads no longer counts this download.
  Download download = it->second;
  downloads_.erase(it);
  auto replaced = replaceWithTemporary(download.temporary, download.destination);
  if (!replaced.ok()) alert_(tr("Could not save the file"), replaced.error().message);
}

void SaveQueue::downloadCancelled(std::uint64_t id) {
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return;
  std::error_code ignored;
  std::filesystem::remove(it->second.temporary, ignored);
  downloads_.erase(it);
}

void SaveQueue::downloadFailed(std::uint64_t id, const std::string& description) {
  // Does nothing for an id without an entry, but the alert still follows.
  downloadCancelled(id);
  alert_(tr("Could not save the file"), description);
}

void SaveQueue::save(const std::string& name, const std::string& bytes) {
  askSaveLocation(safeName(name), lifetime_.guard([this, bytes](std::optional<std::string> path) {
    if (!path) return;
    auto written = writeFileAtomically(*path, bytes);
    if (!written.ok()) {
      // TRANSLATORS: %s is the name of the file, e.g. "logins.csv".
      alert_(fillText(tr("Could not save %s"), {std::filesystem::path(*path).filename().string()}),
             written.error().message);
    }
  }));
}

}  // namespace qv
