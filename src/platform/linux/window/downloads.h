#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <vector>

#include "platform/linux/window/web_view_binding.h"

namespace qv::gtk {

// The web context's downloads: each gets a number, asks the controller for
// its destination and reports how it ended. Handlers are disconnected from
// the context and from every download still running when this object goes.
class Downloads {
 public:
  Downloads(WebKitWebContext* context, WebViewHost& host);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

 private:
  struct Tracked {
    WebKitDownload* download;  // a reference held while it runs
    std::uint64_t id;
    bool failed = false;
  };
  static void started_cb(WebKitWebContext* context, WebKitDownload* download, gpointer self);
  static gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer self);
  static void finished_cb(WebKitDownload* download, gpointer self);
  static void failed_cb(WebKitDownload* download, GError* error, gpointer self);

  Tracked* find(WebKitDownload* download);

  WebKitWebContext* context_;
  WebViewHost& host_;
  gulong startedHandler_ = 0;
  std::uint64_t nextId_ = 1;
  std::vector<Tracked> running_;
};

}  // namespace qv::gtk
