#include "util/translate.h"

#include <gtest/gtest.h>

#include "translation_fakes.h"

namespace qv {
namespace {

TEST(TranslateTest, FillTextTakesTheValuesInOrderOrByNumber) {
  struct Case {
    const char* pattern;
    std::initializer_list<std::string_view> values;
    std::string filled;
  };
  const Case cases[] = {
      {"Quorvel was updated to %s.", {"1.5"}, "Quorvel was updated to 1.5."},
      {"%s of %s", {"a", "b"}, "a of b"},
      // A translation may put the values in another order.
      {"%2$s von %1$s", {"a", "b"}, "b von a"},
      {"100%% %s", {"done"}, "100% done"},
      // A value is never read as a pattern.
      {"Could not save %s", {"%s%1$s%%"}, "Could not save %s%1$s%%"},
      // A placeholder without a value, or that is not ours, stays as it is.
      {"%s and %s", {"one"}, "one and %s"},
      {"%3$s", {"a"}, "%3$s"},
      {"%d %", {"a"}, "%d %"},
      {"", {"a"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fillText(c.pattern, c.values), c.filled) << c.pattern;
}

TEST(TranslateTest, TextsAreTheirOwnUntilATranslatorIsSet) {
  EXPECT_STREQ(tr("File"), "File");
  {
    test::MarkedTranslation marked;
    EXPECT_STREQ(tr("File"), "[File]");
    EXPECT_STREQ(tr(""), "") << "the empty text is gettext's catalogue header";
  }
  EXPECT_STREQ(tr("File"), "File");
}

}  // namespace
}  // namespace qv
