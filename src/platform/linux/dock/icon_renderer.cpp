/*
 * Renders SVG text into a square ARGB32 cairo surface with librsvg. Both entry points parse with
 * decode and paint with drawStretched, and return nullptr when either fails. The plain icon fills
 * the whole square; the application icon leaves a margin, and its own alpha, shifted and blurred,
 * becomes the shadow painted underneath. No state is kept between calls.
 */
#include "platform/linux/dock/icon_renderer.h"

#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::rsvg {
namespace {

// Lengths in canvas units, scaled by size / 1024: at 256 pixels the artwork is 206 pixels wide, 25
// from the left and 23 from the top.
constexpr double kCanvas = 1024;
constexpr double kArtwork = 824;
constexpr double kArtworkLeft = 100;
constexpr double kArtworkTop = kCanvas - 108 - kArtwork;  // 108 from the bottom
constexpr double kShadowOpacity = 0.28;
constexpr double kShadowBlur = 18;
constexpr double kShadowDrop = 12;

RsvgHandle* decode(const std::string& svg) {
  if (svg.empty()) return nullptr;
  return rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), nullptr);
}

// Draws the document stretched to fill the rectangle exactly.
bool drawStretched(RsvgHandle* handle, cairo_t* cr, double x, double y, double w, double h) {
  gdouble width = 0;
  gdouble height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
    // Only a viewBox: its size is the drawing's natural size.
    gboolean hasViewBox = FALSE;
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &hasViewBox,
                                         &viewBox);
    // With no viewBox either, the target's own size gives a scale of 1.
    width = hasViewBox ? viewBox.width : w;
    height = hasViewBox ? viewBox.height : h;
  }
  if (width <= 0 || height <= 0) return false;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Each axis has its own scale, so proportions are not kept: a 48 by 24 drawing in a 256 square
  // is scaled by 5.33 across and 10.67 down.
  cairo_scale(cr, w / width, h / height);
  RsvgRectangle viewport{0, 0, width, height};
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, nullptr);
  cairo_restore(cr);
  return ok;
}

// Three box blurs in a row come close to a Gaussian blur.
void blurAlpha(std::vector<float>& alpha, int size, double radius) {
  if (radius < 0.5) return;
  double sigma = radius / 2;
  // Three boxes of width w have a variance of (w * w - 1) / 4, which solved for w gives this root.
  // A radius of 4.5 gives sigma 2.25, a root of 4.61 and so a box of 5; an even box acts as the
  // next odd one, as the window is 2 * half + 1.
  int box = std::max(1, static_cast<int>(std::lround(std::sqrt(4 * sigma * sigma + 1))));
  int half = box / 2;
  std::vector<float> line(static_cast<std::size_t>(size));
  auto pass = [&](bool horizontal) {
    for (int row = 0; row < size; ++row) {
      auto at = [&](int i) -> float& {
        return horizontal ? alpha[static_cast<std::size_t>(row * size + i)]
                          : alpha[static_cast<std::size_t>(i * size + row)];
      };
      double sum = 0;
      // Pixels beyond the edge count as transparent.
      for (int i = -half; i <= half; ++i) sum += (i >= 0 && i < size) ? at(i) : 0;
      for (int i = 0; i < size; ++i) {
        // The sum slides along, one sample leaving and one entering. Results go to line first,
        // since at(out) must still read the value from before this pass.
        line[static_cast<std::size_t>(i)] = static_cast<float>(sum / (2 * half + 1));
        int out = i - half;
        int in = i + half + 1;
        if (out >= 0) sum -= at(out);
        if (in < size) sum += at(in);
      }
      for (int i = 0; i < size; ++i) at(i) = line[static_cast<std::size_t>(i)];
    }
  };
  for (int k = 0; k < 3; ++k) {
    pass(true);
    pass(false);
  }
}

}  // namespace

cairo_surface_t* renderAppIcon(const std::string& svg, int size) {
  RsvgHandle* handle = decode(svg);
  if (!handle) return nullptr;
  double scale = size / kCanvas;
  cairo_surface_t* art = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(art);
  bool drawn = drawStretched(handle, cr, kArtworkLeft * scale, kArtworkTop * scale,
                             kArtwork * scale, kArtwork * scale);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn) {
    cairo_surface_destroy(art);
    return nullptr;
  }

  // The shadow: the artwork's coverage, moved down, blurred, in black.
  cairo_surface_flush(art);
  int stride = cairo_image_surface_get_stride(art);
  const unsigned char* pixels = cairo_image_surface_get_data(art);
  int drop = static_cast<int>(std::lround(kShadowDrop * scale));
  std::vector<float> alpha(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), 0.f);
  // Rows moved past the bottom are dropped, and the top rows stay at zero. At 256 pixels the drop
  // is 3, at 16 it rounds to 0.
  for (int y = 0; y + drop < size; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + y * stride);
    for (int x = 0; x < size; ++x) {
      alpha[static_cast<std::size_t>((y + drop) * size + x)] = static_cast<float>(row[x] >> 24) / 255.f;
    }
  }
  blurAlpha(alpha, size, kShadowBlur * scale);

  cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  int iconStride = cairo_image_surface_get_stride(icon);
  unsigned char* out = cairo_image_surface_get_data(icon);
  for (int y = 0; y < size; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(out + y * iconStride);
    for (int x = 0; x < size; ++x) {
      // Full coverage gives 0.28 * 255 = 71.4, so an alpha of 71.
      auto a = static_cast<uint32_t>(std::lround(alpha[static_cast<std::size_t>(y * size + x)] * kShadowOpacity * 255));
      row[x] = a << 24;  // premultiplied black
    }
  }
  // Cairo has to be told that the pixels were written directly, before it draws over them.
  cairo_surface_mark_dirty(icon);
  cr = cairo_create(icon);
  cairo_set_source_surface(cr, art, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(art);
  return icon;
}

cairo_surface_t* renderPlainIcon(const std::string& svg, int size) {
  RsvgHandle* handle = decode(svg);
  if (!handle) return nullptr;
  cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(icon);
  bool drawn = drawStretched(handle, cr, 0, 0, size, size);
  cairo_destroy(cr);
  g_object_unref(handle);
  // A partly drawn picture is not handed out.
  if (!drawn) {
    cairo_surface_destroy(icon);
    return nullptr;
  }
  return icon;
}

}  // namespace qv::rsvg
