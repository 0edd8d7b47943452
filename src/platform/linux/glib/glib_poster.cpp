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

}  // namespace

void GlibPoster::post(std::function<void()> fn) {
  // g_idle_add_full is safe from any thread; the source frees the work after it ran.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_cb, toUserData(std::move(fn)),
                  [](gpointer data) { fromUserData<Work>(data); });
}

}  // namespace qv::glib
