/*
 * Checks how a page's icon is stored in the defaults, painted and restored. The bundle's icon
 * shows when nothing is stored or the painter refuses the artwork; the fake painter refuses text
 * without an svg tag.
 */
#include "dock/dock_icon.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qv {
namespace {

TEST(DockIconTest, KeepsThePagesIconAndFallsBackToTheBundles) {
  MemoryDefaults defaults;
  test::FakeIconPainter painter;
  DockIcon icon(defaults, painter);
  icon.restore();
  EXPECT_EQ(painter.shown, "bundle");

  icon.set("<svg>a</svg>");
  EXPECT_EQ(painter.shown, "<svg>a</svg>");
  EXPECT_EQ(defaults.string(DockIcon::kKey), "<svg>a</svg>");

  icon.set("not svg");  // kept, but the bundle's icon shows
  EXPECT_EQ(painter.shown, "bundle");
  EXPECT_EQ(defaults.string(DockIcon::kKey), "not svg");
  // Emptied so that the next expectation proves restore() painted again.
  painter.shown.clear();
  icon.restore();
  EXPECT_EQ(painter.shown, "bundle");

  // Empty artwork removes the stored key instead of storing an empty text.
  icon.set("");
  EXPECT_EQ(painter.shown, "bundle");
  EXPECT_FALSE(defaults.get(DockIcon::kKey));
}

// The page may send the same icon thousands of times: the defaults file is
// written and the icon painted only when the artwork changes.
TEST(DockIconTest, TheSameArtworkAgainWritesAndPaintsNothing) {
  struct CountingDefaults : MemoryDefaults {
    void set(const std::string& key, nlohmann::json value) override {
      ++writes;
      MemoryDefaults::set(key, std::move(value));
    }
    void remove(const std::string& key) override {
      ++writes;
      MemoryDefaults::remove(key);
    }
    int writes = 0;
  } defaults;
  struct CountingPainter : test::FakeIconPainter {
    bool paint(const std::string& svg) override {
      ++paints;
      return FakeIconPainter::paint(svg);
    }
    int paints = 0;
  } painter;
  // The qualified call bypasses the counting override, so writes is still 0 with an icon stored.
  defaults.MemoryDefaults::set(DockIcon::kKey, "<svg>a</svg>");
  DockIcon icon(defaults, painter);
  icon.restore();
  for (int i = 0; i < 100; ++i) icon.set("<svg>a</svg>");
  EXPECT_EQ(defaults.writes, 0);
  // The single paint is the one by restore(); the hundred equal icons add none.
  EXPECT_EQ(painter.paints, 1);
  for (int i = 0; i < 100; ++i) icon.set("<svg>b</svg>");
  // The first of the new icons writes and paints, and the other 99 match it.
  EXPECT_EQ(defaults.writes, 1);
  EXPECT_EQ(painter.paints, 2);
  EXPECT_EQ(painter.shown, "<svg>b</svg>");
}

}  // namespace
}  // namespace qv
