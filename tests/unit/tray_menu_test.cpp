/*
 * Checks the tray menu's model, which turns a list of entries into numbered items for a dbusmenu
 * host. Each set() compares the new list with the one before and reports either a new layout, with
 * a higher revision and new ids, or the properties that changed under the ids already given. The
 * host then uses those ids to read properties and to report clicks, so an id must never come to
 * mean another entry.
 */
#include "dock/tray_menu.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Props = TrayMenu::Properties;

// An empty optional at the end makes the entry a plain one, without any toggle properties.
TrayItem entry(const std::string& title, const std::string& action = "run", bool enabled = true,
               const std::string& tooltip = "") {
  return {false, title, action, enabled, tooltip, std::nullopt};
}
// The optional holds a value even when unchecked, and that is what makes the entry checkable.
TrayItem checkable(const std::string& title, bool checked) {
  return {false, title, "toggle", true, "", checked};
}
TrayItem separator() { return {true, "", "", true, "", std::nullopt}; }

TEST(TrayMenuTest, ANewShapeIsANewLayoutWithNewIdsAndTheSameShapeKeepsThem) {
  TrayMenu menu;
  EXPECT_EQ(menu.revision(), 0u);
  EXPECT_TRUE(menu.ids().empty());
  // The root can be asked for even in an empty menu, though ids() does not list it.
  EXPECT_TRUE(menu.known(TrayMenu::kRoot));

  // A new layout comes with no property updates, even though every entry is new.
  EXPECT_EQ(menu.set({entry("Open"), separator(), entry("Quit", "quit")}),
            (TrayMenu::Change{true, {}}));
  EXPECT_EQ(menu.revision(), 1u);
  auto first = menu.ids();
  // Separators get an id as well.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(menu.clickAction(first[2]), "quit");

  // The same menu again: nothing to tell.
  EXPECT_EQ(menu.set({entry("Open"), separator(), entry("Quit", "quit")}), (TrayMenu::Change{}));
  EXPECT_EQ(menu.ids(), first);

  // A separator moved: the same number of entries, another shape. The old
  // ids are gone, so a click meant for the old layout runs nothing.
  EXPECT_TRUE(menu.set({entry("Open"), entry("Quit", "quit"), separator()}).layout);
  EXPECT_EQ(menu.revision(), 2u);
  // Were ids given by position, a late click on the old separator, second in the list, would now
  // run "quit".
  for (int old : first) {
    EXPECT_FALSE(menu.known(old));
    EXPECT_EQ(menu.clickAction(old), "");
    EXPECT_EQ(menu.properties(old), std::nullopt);
  }
  EXPECT_TRUE(menu.set({entry("Open")}).layout);
  // Three new shapes make revision 3; the repeated set in between did not count.
  EXPECT_EQ(menu.revision(), 3u);
}

TEST(TrayMenuTest, TheSameShapeTellsOnlyThePropertiesThatChanged) {
  struct Case {
    const char* what;
    TrayItem before;
    TrayItem after;
    // An update holds the id, the properties with their new values, and the names of those
    // removed.
    std::vector<TrayMenu::Update> updates;  // id 1 is the entry, 2 a separator after it
  };
  const std::vector<Case> cases = {
      {"a new title",
       entry("Record"),
       entry("Stop (0:01)"),
       {{1, {{"label", std::string("Stop (0:01)")}}, {}}}},
      {"disabled", entry("Record"), entry("Record", "run", false), {{1, {{"enabled", false}}, {}}}},
      {"no action is disabled",
       entry("Record"),
       entry("Record", ""),
       {{1, {{"enabled", false}}, {}}}},
      {"enabled again",
       entry("Saving", "", false),
       entry("Record"),
       {{1, {{"label", std::string("Record")}, {"enabled", true}}, {}}}},
      {"a tooltip comes",
       entry("Starting"),
       entry("Starting", "run", true, "Cancels"),
       {{1, {{"accessible-desc", std::string("Cancels")}}, {}}}},
      {"a tooltip goes",
       entry("Starting", "run", true, "Cancels"),
       entry("Record"),
       {{1, {{"label", std::string("Record")}}, {"accessible-desc"}}}},
      {"another action alone changes no property", entry("Record", "a"), entry("Record", "b"), {}},
      {"a check is set in place", checkable("Open at Login", false), checkable("Open at Login", true),
       {{1, {{"toggle-state", 1}}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrayMenu menu;
    // A fresh menu for each case, so its ids start at 1. The separator stays the same and must not
    // turn up in the updates.
    menu.set({c.before, separator()});
    ASSERT_EQ(menu.ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(menu.set({c.after, separator()}), (TrayMenu::Change{false, c.updates}));
    EXPECT_EQ(menu.ids(), (std::vector<int>{1, 2}));
    // The revision counts layouts, so it stays at the 1 of the first set.
    EXPECT_EQ(menu.revision(), 1u);
  }
}

TEST(TrayMenuTest, PropertiesAndClicksAsAHostSeesThem) {
  TrayMenu menu;
  // The fourth entry has an action but is disabled, to show that the action alone does not make a
  // click run.
  menu.set({entry("Open_Now", "open-vault"), separator(), entry("Saving\u2026", "", false),
            entry("Off", "run", false), entry("Starting", "toggle", true, "Cancels"), checkable("At Login", false)});
  const auto& ids = menu.ids();
  EXPECT_EQ(menu.properties(TrayMenu::kRoot),
            (Props{{"children-display", std::string("submenu")}}));
  // '_' is dbusmenu's mnemonic mark: a plain one is doubled.
  EXPECT_EQ(menu.properties(ids[0]),
            (Props{{"label", std::string("Open__Now")}, {"enabled", true}}));
  // A separator has its type and nothing else, neither a label nor an enabled state.
  EXPECT_EQ(menu.properties(ids[1]), (Props{{"type", std::string("separator")}}));
  EXPECT_EQ(menu.properties(ids[2]),
            (Props{{"label", std::string("Saving\u2026")}, {"enabled", false}}));
  EXPECT_EQ(menu.properties(ids[4]), (Props{{"label", std::string("Starting")},
                                            {"enabled", true},
                                            {"accessible-desc", std::string("Cancels")}}));
  // A checkable entry is a dbusmenu check mark, its state a number.
  EXPECT_EQ(menu.properties(ids[5]), (Props{{"label", std::string("At Login")},
                                            {"enabled", true},
                                            {"toggle-type", std::string("checkmark")},
                                            {"toggle-state", 0}}));
  EXPECT_EQ(menu.clickAction(ids[0]), "open-vault");
  EXPECT_EQ(menu.clickAction(ids[1]), "");  // a separator
  EXPECT_EQ(menu.clickAction(ids[3]), "");  // disabled
  EXPECT_EQ(menu.clickAction(ids[4]), "toggle");
  // The root and an unknown id answer like a disabled entry, with an empty action.
  EXPECT_EQ(menu.clickAction(TrayMenu::kRoot), "");
  EXPECT_EQ(menu.clickAction(-1), "");
  EXPECT_FALSE(menu.known(99));
  // Each mark is doubled on its own: two in a row become four, the last one two.
  EXPECT_EQ(TrayMenu::label("a__b_"), "a____b__");
}

}  // namespace
}  // namespace qv
