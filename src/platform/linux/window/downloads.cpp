/*
 * Follows a web context's downloads from start to end and passes their events to the host's
 * SaveQueue. A started download is entered in running_ with a reference and an id; later signals
 * look it up there by pointer and hand the queue only the id. A failure marks the entry, and the
 * finish that follows removes it. The queue is fetched from the host at each signal, as it may be
 * null.
 */
#include "platform/linux/window/downloads.h"

#include <algorithm>

namespace qv::gtk {

Downloads::Downloads(WebKitWebContext* context, WebViewHost& host) : context_(context), host_(host) {
  startedHandler_ = g_signal_connect(context_, "download-started", G_CALLBACK(started_cb), this);
}

Downloads::~Downloads() {
  g_signal_handler_disconnect(context_, startedHandler_);
  for (Tracked& tracked : running_) {
    // Matching by data removes all three handlers at once, as started_cb connected each with this
    // object as its data.
    g_signal_handlers_disconnect_by_data(tracked.download, this);
    g_object_unref(tracked.download);
  }
}

Downloads::Tracked* Downloads::find(WebKitDownload* download) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [download](const Tracked& tracked) { return tracked.download == download; });
  // Points into the vector, so it holds only until running_ next grows or shrinks.
  return it == running_.end() ? nullptr : &*it;
}

void Downloads::started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  self->running_.push_back(Tracked{WEBKIT_DOWNLOAD(g_object_ref(download)), self->nextId_++});
  // Without this WebKit fails a download whose destination already exists.
  webkit_download_set_allow_overwrite(download, TRUE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), self);
  g_signal_connect(download, "finished", G_CALLBACK(finished_cb), self);
  g_signal_connect(download, "failed", G_CALLBACK(failed_cb), self);
}

gboolean Downloads::decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  SaveQueue* saves = self->host_.saves();
  Tracked* tracked = self->find(download);
  if (!saves || !tracked) return FALSE;
  // The answer holds the download, not this object: it may come late.
  g_object_ref(download);
  saves->downloadNeedsDestination(tracked->id, suggested ? suggested : "",
                                  [download](std::optional<std::string> path) {
                                    if (path) {
                                      webkit_download_set_destination(download, path->c_str());
                                    } else {
                                      webkit_download_cancel(download);
                                    }
                                    g_object_unref(download);
                                  });
  // TRUE tells WebKit that the destination is being handled here, even if the path is set after
  // this handler returns.
  return TRUE;
}

void Downloads::finished_cb(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  Tracked* tracked = self->find(download);
  if (!tracked) return;
  // Copied out first: the erase below leaves `tracked` dangling.
  std::uint64_t id = tracked->id;
  bool failed = tracked->failed;
  g_signal_handlers_disconnect_by_data(download, self);
  std::erase_if(self->running_, [download](const Tracked& t) { return t.download == download; });
  g_object_unref(download);
  // WebKit also reports "finished" after a failure, which was reported then.
  if (failed) return;
  if (SaveQueue* saves = self->host_.saves()) saves->downloadFinished(id);
}

void Downloads::failed_cb(WebKitDownload* download, GError* error, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  Tracked* tracked = self->find(download);
  if (!tracked) return;
  // Set before the queue is checked, so that finished_cb stays silent about this download even if
  // there is no queue now.
  tracked->failed = true;
  SaveQueue* saves = self->host_.saves();
  if (!saves) return;
  // Cancelled (the save dialog was cancelled, or the application stopped
  // it): nothing to report, and nothing may replace the chosen file.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    saves->downloadCancelled(tracked->id);
  } else {
    saves->downloadFailed(tracked->id, error ? error->message : "");
  }
}

}  // namespace qv::gtk
