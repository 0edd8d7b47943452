#include "recording/screen_cast.h"

#include <gtest/gtest.h>

namespace qv::screencast {
namespace {

TEST(ScreenCastTest, TheCursorModeIsEmbeddedWhenOfferedAndNeverOneNotOffered) {
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
      {kCursorHidden | kCursorEmbedded | kCursorMetadata, kCursorEmbedded},
      {kCursorEmbedded, kCursorEmbedded},
      {kCursorHidden | kCursorMetadata, kCursorHidden},
      {kCursorMetadata, kCursorMetadata},
      {kCursorHidden, kCursorHidden},
      {0, std::nullopt},
      {8, std::nullopt},  // a mode this program does not know
  };
  for (auto [offered, chosen] : cases) {
    SCOPED_TRACE(offered);
    EXPECT_EQ(chooseCursorMode(offered), chosen);
  }
}

TEST(ScreenCastTest, SourcesAreOneMonitorWithPersistenceFromVersionFour) {
  const std::optional<std::string> token = "t-1";
  struct Case {
    const char* name;
    std::uint32_t version;
    std::optional<std::string> token;
    SourceOptions expected;
  };
  const Case cases[] = {
      {"version 4 with a token", 4, token, {kMonitor, false, kCursorEmbedded, 2, "t-1"}},
      {"version 5, first time", 5, std::nullopt, {kMonitor, false, kCursorEmbedded, 2, {}}},
      {"an empty token is none", 4, "", {kMonitor, false, kCursorEmbedded, 2, {}}},
      // An older portal knows neither option: asked every time.
      {"version 3", 3, token, {kMonitor, false, kCursorEmbedded, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sourceOptions(c.version, kCursorHidden | kCursorEmbedded, c.token), c.expected);
  }
  EXPECT_EQ(sourceOptions(4, 0, token).cursorMode, std::nullopt);
}

TEST(ScreenCastTest, ResponsesAndRequestPaths) {
  EXPECT_EQ(outcome(0), Outcome::Granted);
  EXPECT_EQ(outcome(1), Outcome::Cancelled);
  EXPECT_EQ(outcome(2), Outcome::Failed);
  EXPECT_EQ(outcome(7), Outcome::Failed);
  EXPECT_EQ(requestPath(":1.42", "quorvel3"),
            "/org/freedesktop/portal/desktop/request/1_42/quorvel3");
  std::string a = nextHandleToken(), b = nextHandleToken();
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << a;
}

// A token is good for one Start: each Start's token replaces it, and a Start
// that hands out none leaves none behind to be sent again.
TEST(ScreenCastTest, EachStartsTokenReplacesTheLastOne) {
  MemoryDefaults defaults;
  EXPECT_EQ(restoreToken(defaults), std::nullopt);
  keepRestoreToken(defaults, 4, "first");
  EXPECT_EQ(restoreToken(defaults), "first");
  keepRestoreToken(defaults, 4, "second");
  EXPECT_EQ(restoreToken(defaults), "second");
  keepRestoreToken(defaults, 4, std::nullopt);
  EXPECT_EQ(restoreToken(defaults), std::nullopt);
  keepRestoreToken(defaults, 4, "third");
  keepRestoreToken(defaults, 3, std::nullopt);  // an older portal asked nothing of it
  EXPECT_EQ(restoreToken(defaults), "third");
  defaults.set(kRestoreTokenKey, 7);  // not a text: none
  EXPECT_EQ(restoreToken(defaults), std::nullopt);
}

// A token from the portal of any size is kept only when it is of a token's
// size; one stored by an older run that is larger is never sent.
TEST(ScreenCastTest, AnOversizedTokenIsNeitherKeptNorSent) {
  MemoryDefaults defaults;
  const std::string huge(9 * 1024 * 1024, 't');
  keepRestoreToken(defaults, 4, huge);
  EXPECT_FALSE(defaults.get(kRestoreTokenKey));
  defaults.set(kRestoreTokenKey, std::string(kMaxRestoreTokenBytes + 1, 't'));
  EXPECT_EQ(restoreToken(defaults), std::nullopt);
}

}  // namespace
}  // namespace qv::screencast
