/*
 * Tests how long a copied secret stays on the clipboard, using a clock moved by hand and a fake
 * desktop. The tests copy, then move the clock or change the desktop's state, and check what is
 * held, how often it was withdrawn and whether a timer is left. Two calls bring news from the
 * desktop: lost() says that the copy is no longer ours, changeAllowed() that a waiting clear may
 * be tried again.
 */
#include "clipboard/secret_clipboard.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qv {
namespace {

using nlohmann::json;

// The clipboard is declared last because it is built from the other two, which therefore also
// outlive it.
struct SecretClipboardTest : ::testing::Test {
  test::ManualClock clock;
  test::FakeClipboardDesktop desktop;
  SecretClipboard clipboard{clock, desktop};

  bool copy(const char* text, double seconds) { return clipboard.copy(SecretText(text), seconds); }
};

TEST_F(SecretClipboardTest, TheCopyLeavesTheClipboardAtItsTimeAndNotBefore) {
  ASSERT_TRUE(copy("pw", 30));
  EXPECT_EQ(desktop.held, "pw");
  clock.advance(29.9);
  EXPECT_EQ(desktop.held, "pw");
  clock.advance(0.1);
  EXPECT_EQ(desktop.held, std::nullopt);
  EXPECT_EQ(desktop.withdrawals, 1);
  EXPECT_FALSE(clipboard.holdsCopy());
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(SecretClipboardTest, AnotherProgramsCopyMadeMeanwhileIsNeverCleared) {
  ASSERT_TRUE(copy("pw", 30));
  clock.advance(10);
  desktop.held = "the user's own";
  // Replacing the text alone tells the clipboard nothing; lost() is what makes it give up its
  // claim, so the 30 second mark passes without a withdrawal.
  clipboard.lost();
  clock.advance(60);
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::none);
  EXPECT_EQ(desktop.held, "the user's own");
  EXPECT_EQ(desktop.withdrawals, 0);
}

TEST_F(SecretClipboardTest, ANewCopyTakesTheTimeOfItsOwn) {
  ASSERT_TRUE(copy("first", 10));
  clock.advance(5);
  ASSERT_TRUE(copy("second", 10));
  clock.advance(5);  // the first one's time
  EXPECT_EQ(desktop.held, "second");
  // The second copy was made at 5 seconds with 10 to live, so it goes at 15, not at the first
  // one's 10.
  clock.advance(5);
  EXPECT_EQ(desktop.held, std::nullopt);
  EXPECT_EQ(desktop.withdrawals, 1);
}

TEST_F(SecretClipboardTest, ClearNowTakesOnlyItsOwnCopyOff) {
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::none);
  ASSERT_TRUE(copy("pw", 600));
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::now);
  EXPECT_EQ(desktop.held, std::nullopt);
  EXPECT_EQ(clock.pending(), 0u);  // nothing fires later
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::none);
  EXPECT_EQ(desktop.withdrawals, 1);
}

TEST_F(SecretClipboardTest, WithoutTheFocusWhereTheDesktopNeedsItTheClearWaitsForTheFocus) {
  desktop.onlyWithFocus = true;
  ASSERT_TRUE(copy("pw", 30));
  desktop.focused = false;
  clock.advance(30);  // its time comes while the window has no focus
  EXPECT_EQ(desktop.held, "pw");
  EXPECT_TRUE(clipboard.clearWaits());
  // The secret is still on the clipboard, so the answer is later and not none.
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::later);  // a lock meanwhile
  desktop.focused = true;
  clipboard.changeAllowed();
  EXPECT_EQ(desktop.held, std::nullopt);
  EXPECT_FALSE(clipboard.clearWaits());
  // A further notice must not withdraw again, or it could wipe what was copied since.
  clipboard.changeAllowed();
  EXPECT_EQ(desktop.withdrawals, 1);
}

TEST_F(SecretClipboardTest, AWaitingClearIsDroppedWhenSomethingElseIsCopiedBeforeTheFocus) {
  desktop.onlyWithFocus = true;
  ASSERT_TRUE(copy("pw", 30));
  desktop.focused = false;
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::later);
  clipboard.lost();
  desktop.focused = true;
  clipboard.changeAllowed();
  EXPECT_EQ(desktop.withdrawals, 0);
}

TEST_F(SecretClipboardTest, ACopyTheDesktopCannotTakeIsRefusedAndLeavesNoTimer) {
  desktop.onlyWithFocus = true;
  desktop.focused = false;
  EXPECT_FALSE(copy("pw", 30));
  desktop.onlyWithFocus = false;
  desktop.available = false;
  EXPECT_FALSE(copy("pw", 30));
  EXPECT_FALSE(clipboard.holdsCopy());
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clipboard.clearNow(), SecretClipboard::Cleared::none);
}

TEST_F(SecretClipboardTest, TheTimeIsBounded) {
  // Anything but a number gives the default of 30. Numbers are held between 1 and 600: 0 and -3
  // become 1, 1e300 becomes 600, and 5.5 keeps its fraction.
  const std::pair<json, double> cases[] = {
      {json(), 30},   {json("5"), 30}, {json(true), 30},   {json::array({5}), 30}, {json(0), 1},
      {json(-3), 1},  {json(5.5), 5.5}, {json(600), 600},  {json(1e300), 600},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(SecretClipboard::boundedSeconds(value), seconds) << value.dump();
  }
  // The copy holds its own bound, whatever the caller passed.
  ASSERT_TRUE(copy("pw", 1e9));
  clock.advance(600);
  EXPECT_EQ(desktop.held, std::nullopt);
}

TEST_F(SecretClipboardTest, GoingCancelsItsTimer) {
  {
    // It goes with its 30 seconds still running; a timer left behind would fire for an object that
    // no longer exists.
    SecretClipboard other(clock, desktop);
    ASSERT_TRUE(other.copy(SecretText("pw"), 30));
  }
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace qv
