#include "platform/linux/dock/gtk_icon_painter.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>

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
  cairo_surface_t* icon = renderer_.renderAppIcon(svg, kLargest);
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
  setIconFile(file.string());
  iconFileOwned_ = true;
}

void GtkIconPainter::setIconFile(const std::string& file) {
  std::error_code error;
  if (iconFileOwned_ && !iconFile_.empty()) std::filesystem::remove(iconFile_, error);
  iconFileOwned_ = false;
  iconFile_ = file;
  if (onIconFile_) onIconFile_(iconFile_);
}

void GtkIconPainter::restoreBundleIcon() {
  // The pre-rendered picture needs no SVG renderer; it is also the tray's
  // file as it is, since it never changes under its name.
  std::string png = resources_ + "/quorvel.png";
  cairo_surface_t* icon = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(icon) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(icon) == kLargest && cairo_image_surface_get_height(icon) == kLargest) {
    setDefaultIcons(icon);
    cairo_surface_destroy(icon);
    setIconFile(png);
    return;
  }
  cairo_surface_destroy(icon);
  icon = nullptr;
  gchar* text = nullptr;
  gsize length = 0;
  if (g_file_get_contents((resources_ + "/quorvel.svg").c_str(), &text, &length, nullptr)) {
    icon = renderer_.renderPlainIcon(std::string(text, length), kLargest);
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
