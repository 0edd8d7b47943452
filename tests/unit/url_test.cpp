/*
 * Pins down how addresses are cut into parts. Url::parse() also judges the characters,
 * Url::split() takes them as they come but still refuses a bad port and empty text, and hostOf()
 * gives an empty string where there is no host.
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UrlTest, SplitsTheParts) {
  auto url = Url::parse("http://user:pw@127.0.0.1:7777/a/b?x=1#/c/login?new=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->authority, "user:pw@127.0.0.1:7777");
  // The host leaves out the login and the port, while the authority keeps both.
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 7777);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "/c/login?new=1");
}

TEST(UrlTest, HostOfLinks) {
  // A host needs "//" with a name behind it; brackets around an IPv6 address are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"quorvel://new-login", "new-login"},
      {"quorvel://record/extra?x#y", "record"},
      {"quorvel:new-login", ""},  // a path, no host
      {"quorvel:///new-login", ""},
      {"new-login", ""},
      {"not a url", ""},
      {"", ""},
      {"http://[::1]:80/", "[::1]"},
  };
  for (const auto& [link, host] : cases) EXPECT_EQ(hostOf(link), host) << link;
}

TEST(UrlTest, SplitsWhatTheEngineReportsWithoutJudgingItsCharacters) {
  auto url = Url::split("http://127.0.0.1:7777/p|q?s={x}^`#/search?q=a|b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 7777);
  EXPECT_EQ(url->path, "/p|q");
  EXPECT_EQ(url->query, "s={x}^`");
  EXPECT_EQ(url->fragment, "/search?q=a|b");
  EXPECT_FALSE(Url::split("http://x:7a/"));
  EXPECT_FALSE(Url::split(""));
}

TEST(UrlTest, RejectsTextThatIsNotAnAddress) {
  for (const char* text : {"http://x/a b", "http://x:7a/", "http://[::1/", "http://x/\xc3\xa9",
                           "http://x/a|b", "http://x/<b>", "http://x/#\"", "http://x/?\\"}) {
    // The last two texts show that a quote or backslash is refused even in a fragment or query.
    EXPECT_FALSE(Url::parse(text)) << text;
  }
  // Queries and fragments may hold what the engine leaves raw there.
  EXPECT_TRUE(Url::parse("http://x/?q={a|b}^`#/s?q=a|b"));
  auto noFragment = Url::parse("http://127.0.0.1:7777/");
  ASSERT_TRUE(noFragment);
  // A missing fragment and an empty one are kept apart: no "#" gives no value, a bare "#" gives an
  // empty string.
  EXPECT_FALSE(noFragment->fragment);
  auto emptyFragment = Url::parse("http://127.0.0.1:7777/#");
  ASSERT_TRUE(emptyFragment);
  EXPECT_EQ(emptyFragment->fragment, "");
}

}  // namespace
}  // namespace qv
