#include "bridge/js_literal.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

namespace qv {
namespace {

// Evaluates the literal in a real JavaScript engine and returns its value.
std::string evaluate(const std::string& literal) {
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, literal.c_str(), static_cast<gssize>(literal.size()));
  EXPECT_TRUE(jsc_value_is_string(value)) << literal;
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  g_object_unref(value);
  g_object_unref(context);
  return out;
}

TEST(JsLiteralTest, EvaluatesBackToTheSameText) {
  const std::string texts[] = {
      "",
      "plain",
      "say \"hi\"",
      "it's",
      "back\\slash",
      "line\nbreak\r\ttab",
      "a/b",
      "</script><script>alert(1)</script>",
      "\xe2\x80\xa8 and \xe2\x80\xa9",  // U+2028, U+2029
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
      "\x01\x1f\x7f",
  };
  for (const auto& text : texts) {
    std::string literal = js(text);
    EXPECT_EQ(evaluate(literal), text) << literal;
    EXPECT_EQ(literal.find("</"), std::string::npos);
  }
}

TEST(JsLiteralTest, KeepsANulCharacter) {
  // The engine's C string would end at the NUL, so the page checks it itself.
  std::string literal = js(std::string("nul\0inside", 10));
  EXPECT_EQ(evaluate("(" + literal + ").length === 10 && (" + literal +
                     ").charCodeAt(3) === 0 ? 'yes' : 'no'"),
            "yes");
}

TEST(JsLiteralTest, RepairsInvalidUtf8) {
  EXPECT_EQ(evaluate(js("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(evaluate(js("\xc3")), "\xef\xbf\xbd");
  EXPECT_EQ(evaluate(js("\xed\xa0\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a lone surrogate
  // A cut-off sequence: one replacement for each of its bytes.
  EXPECT_EQ(evaluate(js("\xe2\x82!")), "\xef\xbf\xbd\xef\xbf\xbd!");
}

TEST(JsLiteralTest, RouteLiteralMatchesTheSerialiserForm) {
  EXPECT_EQ(js("/c/login?new=1"), "\"\\/c\\/login?new=1\"");
}

}  // namespace
}  // namespace qv
