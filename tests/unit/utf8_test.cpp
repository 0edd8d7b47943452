/*
 * Checks that isValidUtf8() accepts one to four byte characters and refuses stray, overlong,
 * surrogate, out-of-range and cut-off sequences.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf8Test, RejectsMalformedText) {
  EXPECT_TRUE(isValidUtf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const char* bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv
