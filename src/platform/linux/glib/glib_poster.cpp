#include "platform/linux/glib/glib_poster.h"

#include <glib.h>

#include "platform/linux/glib/glib_callback.h"

namespace qv::glib {

namespace {

using Work = std::function<void()>;

gboolean run_posted_cb(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted_cb(gpointer data) { fromUserData<Work>(data); }

}  // namespace

void GlibPoster::post(std::function<void()> fn) {
  // g_idle_add_full is safe from any thread. Idle sources of one priority are
  // dispatched in the order they were attached, which keeps posted work in
  // order. The source owns the work: its destroy notify frees it after it
  // ran, or without running it when the loop ends first.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_cb, toUserData(std::move(fn)), free_posted_cb);
}

}  // namespace qv::glib
