/*
 * Checks that a secret lives in one buffer and that wiping clears this buffer for good. The first
 * part covers SecretText and its moves, the rest wipe() on plain strings and wipeStrings() on
 * JSON. The wiping tests note a buffer's address and capacity beforehand and then read the raw
 * bytes, since an empty string alone would not show that the old text is gone.
 */
#include "util/secret_text.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace qv {
namespace {

using nlohmann::json;
using namespace std::string_literals;

static_assert(!std::is_copy_constructible_v<SecretText> && !std::is_copy_assignable_v<SecretText>,
              "a secret is never copied");
static_assert(std::is_nothrow_move_constructible_v<SecretText>);

bool allZero(const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(SecretTextTest, HoldsTheTextWholeAndMovesWithoutACopy) {
  // The s suffix keeps all nine characters. As a plain C string the literal would end after
  // "pass".
  SecretText text("pass\0word"s);
  EXPECT_EQ(text.view(), "pass\0word"s) << "a NUL inside stays (the store refuses it later)";
  EXPECT_EQ(text.c_str()[text.size()], '\0');
  const char* buffer = text.c_str();

  SecretText moved(std::move(text));
  EXPECT_EQ(moved.c_str(), buffer) << "moving hands over the one buffer";
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_STREQ(text.c_str(), "");

  SecretText other("other");
  // Assigning over a secret that already holds text must replace it whole.
  other = std::move(moved);
  EXPECT_EQ(other.view(), "pass\0word"s);
  EXPECT_TRUE(SecretText().empty());
  EXPECT_STREQ(SecretText().c_str(), "");
  EXPECT_STREQ(SecretText("").c_str(), "");
}

// Wiping zeroes the buffer the string keeps, spare capacity and the short
// buffer inside the object included.
TEST(SecretTextTest, WipeZeroesTheWholeBufferOfShortAndLongStrings) {
  for (std::string text : {"hunter2"s, std::string(300, 'x')}) {
    // For "hunter2" this reserves 47 characters and the append uses 11, so at least 36 spare ones
    // are checked too.
    text.reserve(text.size() + 40);
    text.append("tail");
    const char* buffer = text.data();
    std::size_t capacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer) << "clear() keeps the buffer, so it can be looked at";
    EXPECT_TRUE(allZero(buffer, capacity));
  }
}

TEST(SecretTextTest, WipeStringsReachesNestedStringsAndLeavesTheRest) {
  std::string longPassword(100, 'p');
  json body{
      {"type", "call"},
      {"id", 7},
      {"args", {{"vault", "v1"}, {"password", longPassword}, {"list", {"a", longPassword, true}}}}};
  // References into the document, not copies: the addresses taken from them are the buffers that
  // wipeStrings() has to clear.
  std::string& inArgs = body["args"]["password"].get_ref<std::string&>();
  std::string& inList = body["args"]["list"][1].get_ref<std::string&>();
  const char* argsBuffer = inArgs.data();
  const char* listBuffer = inList.data();
  std::size_t argsCapacity = inArgs.capacity();
  std::size_t listCapacity = inList.capacity();

  wipeStrings(body);

  EXPECT_TRUE(allZero(argsBuffer, argsCapacity));
  EXPECT_TRUE(allZero(listBuffer, listCapacity));
  // String values are emptied wherever they stand, "call" and "v1" as well as the passwords, while
  // keys, numbers and booleans stay.
  EXPECT_EQ(body, (json{{"type", ""},
                        {"id", 7},
                        {"args", {{"vault", ""}, {"password", ""}, {"list", {"", "", true}}}}}));
}

}  // namespace
}  // namespace qv
