#include "platform/linux/dock/gtk_icon_painter.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>

#include "platform/linux/dock/icon_renderer.h"

namespace qv::gtk {
namespace {

constexpr int kLargest = 256;
constexpr int kSizes[] = {128, 64, 48, 32, 16};

// New windows take the default icon; windows that exist already are told.
void applyIcons(GList* icons) {
  gtk_window_set_default_icon_list(icons);
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) gtk_window_set_icon_list(GTK_WINDOW(it->data), icons);
  g_list_free(windows);
}

// Sets the rendered image, and smaller copies of it, as every window's icon.
void setDefaultIcons(cairo_surface_t* largest) {
  GdkPixbuf* big = gdk_pixbuf_get_from_surface(largest, 0, 0, kLargest, kLargest);
  GList* icons = g_list_append(nullptr, big);
  for (int size : kSizes) {
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(big, size, size, GDK_INTERP_HYPER));
  }
  applyIcons(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

bool GtkIconPainter::paint(const std::string& svg) {
  cairo_surface_t* icon = rsvg::renderAppIcon(svg, kLargest);
  if (!icon) return false;
  setDefaultIcons(icon);
  writeIconFile(icon);
  cairo_surface_destroy(icon);
  return true;
}

void GtkIconPainter::writeIconFile(void* surface) {
  auto folder = std::filesystem::path(g_get_user_cache_dir()) / "quorvel";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // A new name each time: the indicator's host caches images by file name.
  static unsigned serial = 0;
  auto file = folder / ("app-icon-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".png");
  auto temp = file;
  temp += ".tmp";
  if (cairo_surface_write_to_png(static_cast<cairo_surface_t*>(surface), temp.c_str()) != CAIRO_STATUS_SUCCESS) return;
  std::filesystem::rename(temp, file, error);
  if (error) return;
  if (!iconFile_.empty()) std::filesystem::remove(iconFile_, error);
  iconFile_ = file.string();
  if (onIconFile_) onIconFile_(iconFile_);
}

void GtkIconPainter::restoreBundleIcon() {
  gchar* text = nullptr;
  gsize length = 0;
  cairo_surface_t* icon = nullptr;
  if (g_file_get_contents(bundleIconPath_.c_str(), &text, &length, nullptr)) {
    icon = rsvg::renderPlainIcon(std::string(text, length), kLargest);
    g_free(text);
  }
  if (!icon) {
    applyIcons(nullptr);
    return;
  }
  setDefaultIcons(icon);
  writeIconFile(icon);
  cairo_surface_destroy(icon);
}

}  // namespace qv::gtk
