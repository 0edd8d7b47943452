/*
 * Draws small SVG texts into cairo surfaces and checks the pixels that come out. The first two
 * tests call the renderer directly and look at where the artwork and its shadow fall, or at the
 * null it gives for text it cannot draw. The last test draws the same SVG a second time through a
 * module loaded by path and compares the two surfaces byte for byte. Surfaces returned by either
 * way belong to the test, which destroys them after its last read.
 */
#include "platform/linux/dock/icon_renderer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/linux/modules/icon_module.h"

namespace qv::rsvg {
namespace {

std::uint8_t alphaAt(cairo_surface_t* surface, int x, int y) {
  // The stride counts bytes, so the row is found on the byte pointer before it is read as 32-bit
  // pixels. The shift takes the top byte of a native word, where cairo's ARGB32 format keeps alpha
  // on either byte order.
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  return static_cast<std::uint8_t>(reinterpret_cast<const std::uint32_t*>(row)[x] >> 24);
}

// The box that holds every pixel at least this opaque.
struct Box {
  // Starts inside out, so the first pixel found sets all four edges; if none is found, left stays
  // greater than right.
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
Box opaqueBox(cairo_surface_t* surface, std::uint8_t threshold) {
  Box box;
  // The width serves for both axes, so the surface must be square.
  int size = cairo_image_surface_get_width(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (alphaAt(surface, x, y) < threshold) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      // The right and bottom edges are exclusive: a last opaque column of 923 gives 924.
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  return box;
}

TEST(IconRendererTest, ArtworkOfAnySizeFillsTheInsetSquare) {
  for (const char* svg :
       {"<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' fill='red'/></svg>",
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 300 300'><rect width='300' height='300' fill='red'/></svg>",
        // Not square: stretched to the square.
        "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='50'><rect width='200' height='50' fill='red'/></svg>"}) {
    cairo_surface_t* icon = renderAppIcon(svg, 1024);
    ASSERT_NE(icon, nullptr) << svg;
    // The high threshold keeps the faint shadow out of the box, so the box measures the artwork
    // alone: 924 - 100 = 824 pixels wide and 916 - 92 = 824 high.
    Box box = opaqueBox(icon, 250);
    EXPECT_EQ(box.left, 100) << svg;
    EXPECT_EQ(box.right, 924) << svg;
    EXPECT_EQ(box.top, 92) << svg;  // 8 above the centre
    EXPECT_EQ(box.bottom, 916) << svg;
    // A soft shadow below the artwork, none above it.
    EXPECT_GT(alphaAt(icon, 512, 925), 10);
    EXPECT_LT(alphaAt(icon, 512, 925), 80);
    EXPECT_EQ(alphaAt(icon, 512, 60), 0);
    EXPECT_EQ(alphaAt(icon, 0, 0), 0);
    cairo_surface_destroy(icon);
  }
}

TEST(IconRendererTest, TextThatIsNotSvgRendersNothing) {
  for (const char* text : {"", "not svg", "<svg", "<html><body/></html>"}) {
    cairo_surface_t* icon = renderAppIcon(text, 64);
    EXPECT_EQ(icon, nullptr) << text;
    if (icon) cairo_surface_destroy(icon);
  }
}

// The program draws through the module it loads on first use: the same
// pixels as the renderer itself, and nothing (no crash) where the module is
// missing or the text is no SVG.
TEST(IconModuleTest, DrawsWhatTheRendererDrawsAndNothingWithoutTheModule) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><circle cx='8' cy='8' r='6' fill='red'/></svg>";
  gtk::IconModule module(QV_ICON_MODULE);
  for (bool app : {true, false}) {
    cairo_surface_t* direct = app ? renderAppIcon(svg, 64) : renderPlainIcon(svg, 64);
    cairo_surface_t* loaded = app ? module.renderAppIcon(svg, 64) : module.renderPlainIcon(svg, 64);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(loaded, nullptr) << "the module at " << QV_ICON_MODULE;
    // Cairo asks for a flush before a surface's memory is read directly, as memcmp does below.
    cairo_surface_flush(direct);
    cairo_surface_flush(loaded);
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(direct), cairo_image_surface_get_data(loaded),
                          static_cast<std::size_t>(cairo_image_surface_get_stride(direct)) * 64),
              0)
        << (app ? "app icon" : "plain icon");
    cairo_surface_destroy(direct);
    cairo_surface_destroy(loaded);
  }
  // The module has just drawn the valid SVG, so a null here comes from the text and not from a
  // failed load.
  EXPECT_EQ(module.renderAppIcon("<svg", 64), nullptr);

  gtk::IconModule missing("/nonexistent/libquorvel-icons.so");
  EXPECT_EQ(missing.renderAppIcon(svg, 64), nullptr);
  EXPECT_EQ(missing.renderPlainIcon(svg, 64), nullptr);
}

}  // namespace
}  // namespace qv::rsvg
