/*
 * Checks the contract of Result and Status: exactly one side is present, and asking for the other
 * throws BadResultAccess. The first test reads both sides of successes and failures, and the
 * second checks that moving a Result carries its value or its error along.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qv {
namespace {

Result<int> parseDigit(char c) {
  if (c < '0' || c > '9') return makeError(domain::kFile, 3, std::string("not a digit: ") + c);
  return c - '0';
}

TEST(ResultTest, AsksForTheWrongSideThrowInsteadOfReadingGarbage) {
  auto failed = parseDigit('x');
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (Error{"file", 3, "not a digit: x"}));
  EXPECT_THROW((void)failed.value(), BadResultAccess);
  // valueOr() is the way to read a failure without a throw: it gives the fallback, here -1.
  EXPECT_EQ(failed.valueOr(-1), -1);

  auto digit = parseDigit('7');
  ASSERT_TRUE(digit.ok());
  EXPECT_EQ(digit.value(), 7);
  EXPECT_THROW((void)digit.error(), BadResultAccess);

  // A Status made with no arguments is a success, and value() on it only checks.
  Status fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_NO_THROW(fine.value());
  EXPECT_THROW((void)fine.error(), BadResultAccess);
  Status broken = Error{"seal", 1, "removed: a"};
  EXPECT_FALSE(broken.ok());
  EXPECT_THROW(broken.value(), BadResultAccess);
  EXPECT_EQ(broken.error().message, "removed: a");
}

TEST(ResultTest, MovesItsValueOutWithoutCopying) {
  Result<std::unique_ptr<int>> owner = std::make_unique<int>(5);
  // A unique_ptr cannot be copied, so this line compiles only while value() on an expiring Result
  // hands out something that can be moved from.
  std::unique_ptr<int> taken = std::move(owner).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 5);

  // Made from what the value can be made of, and moved whole.
  Result<std::filesystem::path> path = std::string("/tmp/x");
  Result<std::filesystem::path> moved = std::move(path);
  EXPECT_EQ(moved.value(), std::filesystem::path("/tmp/x"));
  Result<std::string> failure = Error{"update", 2, "The download failed"};
  Result<std::string> movedFailure = std::move(failure);
  EXPECT_EQ(movedFailure.error().message, "The download failed");
}

}  // namespace
}  // namespace qv
