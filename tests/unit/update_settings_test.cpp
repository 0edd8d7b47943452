/*
 * Checks the pure functions an update check is built from: reading settings out of a bundle's
 * property list, parsing a feed entry, and building or resolving addresses. Most tests run a table
 * of inputs through one function and print the failing row's input. Malformed input is expected to
 * give a neutral value (0, empty text, false or no value) rather than an exception, so callers
 * must treat those as "not given". The bundle tests work on real files in a temporary folder,
 * since file size and file kind matter there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/address.h"
#include "update/bundle_info.h"
#include "update/feed.h"
#include "update/update_settings.h"
#include "update_fixtures.h"

namespace qv {
namespace {

using nlohmann::json;

// The whole text must be one ASCII decimal number with at most one sign, and it must fit 64 bits.
// Nothing is trimmed or clamped: "42 " gives 0, not 42, and 9223372036854775808, one above
// INT64_MAX, gives 0, not INT64_MAX.
TEST(UpdateSettingsTest, BuildNumbers) {
  struct Case {
    json value;
    std::int64_t build;
  };
  const Case cases[] = {
      {"41", 41},
      {"+42", 42},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
      {"42 ", 0},
      {" 42", 0},
      {"4.2", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-3", 0},
      {"0x10", 0},
      {"٣", 0},  // a digit, but not an ASCII one
      {42, 0},    // not text
  };
  for (const auto& c : cases) {
    json info{{"CFBundleVersion", c.value}};
    EXPECT_EQ(UpdateSettings::build(info), c.build) << c.value.dump();
  }
  // A missing version reads the same as a malformed one.
  EXPECT_EQ(UpdateSettings::build(json::object()), 0);
}

TEST(UpdateSettingsTest, EnabledNeedsAFeedAndAKey) {
  struct Case {
    json info;
    bool enabled;
    bool feed;
  };
  const Case cases[] = {
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", "AAAA"}}, true, true},
      // A key that is not Base64 still enables updates; the check fails later.
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", "not base64!"}}, true, true},
      {{{"QVUpdateURL", ""}, {"QVUpdatePublicKey", "AAAA"}}, false, false},
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", ""}}, false, true},
      {{{"QVUpdateURL", "https://u.test/feed"}}, false, true},
      {{{"QVUpdateURL", "not an address"}, {"QVUpdatePublicKey", "AAAA"}}, false, false},
      {{{"QVUpdateURL", 7}, {"QVUpdatePublicKey", "AAAA"}}, false, false},
      // The package manager owns the bundle: off whatever the feed and key say.
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", "AAAA"}, {"QVUpdatesByPackageManager", true}},
       false,
       true},
      // Only the boolean true marks it; false or a look-alike leaves updates on.
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", "AAAA"}, {"QVUpdatesByPackageManager", false}},
       true,
       true},
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", "AAAA"}, {"QVUpdatesByPackageManager", "true"}},
       true,
       true},
      {{{"QVUpdateURL", "https://u.test/feed"}, {"QVUpdatePublicKey", "AAAA"}, {"QVUpdatesByPackageManager", 1}},
       true,
       true},
  };
  // The two answers are checked apart because they can differ: with an empty key the feed address
  // is still there, yet updates are off.
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateSettings::enabled(c.info), c.enabled) << c.info.dump();
    EXPECT_EQ(UpdateSettings::feed(c.info).has_value(), c.feed) << c.info.dump();
  }
  EXPECT_TRUE(UpdateSettings::packageManaged({{"QVUpdatesByPackageManager", true}}));
  EXPECT_FALSE(UpdateSettings::packageManaged({{"QVUpdatesByPackageManager", "true"}}));
  EXPECT_FALSE(UpdateSettings::packageManaged(json::object()));
  // A property list's root can be an array; looking up a key in it must give false, although the
  // JSON library throws for a keyed lookup on an array.
  EXPECT_FALSE(UpdateSettings::packageManaged(json::array()));
  EXPECT_EQ(UpdateSettings::version(json::object()), "");
  EXPECT_EQ(UpdateSettings::version({{"CFBundleShortVersionString", "1.4.2"}}), "1.4.2");
}

TEST(FeedTest, Members) {
  struct Case {
    json build;
    std::int64_t expected;
  };
  // A feed's build may be a number as well as text, unlike the bundle's. Fractions are cut towards
  // zero (42.9 gives 42, -2.5 gives -2), but the text "4.2" gives 0. 1e30 doesn't fit 64 bits, so
  // it must be caught before the conversion, which would be undefined.
  const Case cases[] = {
      {42, 42},      {"42", 42}, {42.9, 42}, {-2.5, -2}, {"4.2", 0}, {true, 0},
      {1e30, 0},     {nullptr, 0}, {json::array({42}), 0}, {"+7", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeedEntry::parse({{"build", c.build}}).build, c.expected) << c.build.dump();
  }
  // A member of the wrong type counts as absent and doesn't spoil the others: the version 3
  // becomes empty text while the notes are still read. Unknown members are ignored.
  auto entry = FeedEntry::parse({{"version", 3}, {"notes", "n"}, {"url", false}, {"signature", "s"}, {"extra", 1}});
  EXPECT_EQ(entry.build, 0);
  EXPECT_EQ(entry.version, "");
  EXPECT_EQ(entry.notes, "n");
  EXPECT_FALSE(entry.url);
  EXPECT_EQ(entry.signature, "s");
  EXPECT_FALSE(entry.sha256);
}

TEST(FeedTest, QueryKeepsTheFeedsItemsAndAppendsFrom) {
  struct Case {
    const char* feed;
    const char* query;
  };
  // The new item goes after the existing query and before the fragment. An existing "from" is
  // kept, so 9 and 41 are both sent, and an empty query gets no leading "&".
  const Case cases[] = {
      {"https://u.test/feed.json", "https://u.test/feed.json?from=41"},
      {"https://u.test/feed?channel=beta", "https://u.test/feed?channel=beta&from=41"},
      {"https://u.test/feed?a=1&from=9", "https://u.test/feed?a=1&from=9&from=41"},
      {"https://u.test/feed?", "https://u.test/feed?from=41"},
      {"https://u.test/feed?x=1#top", "https://u.test/feed?x=1&from=41#top"},
  };
  for (const auto& c : cases) EXPECT_EQ(withFromItem(c.feed, 41), c.query) << c.feed;
  // A raw space makes the address invalid; it isn't escaped.
  EXPECT_FALSE(withFromItem("https://u.test/a b", 41));
  EXPECT_EQ(userAgent("1.4.2", 41), "Quorvel/1.4.2 (41)");
  EXPECT_EQ(userAgent("", -1), "Quorvel/ (-1)");
}

TEST(FeedTest, ArchiveAddressesResolveAgainstTheFeed) {
  // The base has a folder and a query so the rows can show what survives: "q.zip" replaces
  // "feed.json" and drops the query, "?v=2" replaces only the query, and an empty reference keeps
  // both.
  const char* base = "https://u.test/channel/feed.json?from=1";
  struct Case {
    const char* reference;
    const char* resolved;
  };
  // Steps above the root are dropped: from "/channel/", the first ".." of "../../../q.zip" reaches
  // the root and the other two do nothing.
  const Case cases[] = {
      {"q.zip", "https://u.test/channel/q.zip"},
      {"../q.zip", "https://u.test/q.zip"},
      {"/dl/q.zip", "https://u.test/dl/q.zip"},
      {"//cdn.test/q.zip", "https://cdn.test/q.zip"},
      {"http://other.test/q.zip", "http://other.test/q.zip"},
      {"?v=2", "https://u.test/channel/feed.json?v=2"},
      {"a/./b/../q.zip", "https://u.test/channel/a/q.zip"},
      {"../../../q.zip", "https://u.test/q.zip"},
      {"//me@cdn.test:8443/q.zip", "https://me@cdn.test:8443/q.zip"},
      {"", "https://u.test/channel/feed.json?from=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAddress(base, c.reference), c.resolved) << c.reference;
  EXPECT_FALSE(resolveAddress(base, "q 1.zip"));
}

// The program's own bundle and an unpacked update are read the same way; a
// FIFO in place of the file must not hang the reader.
TEST(BundleInfoTest, ReadsTheDictionaryAndRefusesOddFiles) {
  using test::TempDir;
  using test::writeFile;
  TempDir dir;
  writeFile(dir / "a.app/Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>org.example.q</string>
  <key>Build</key><integer>41</integer>
  <key>Ratio</key><real>1.5</real>
  <key>On</key><true/>
  <key>List</key><array><string>x</string><dict><key>k</key><false/></dict></array>
</dict></plist>)");
  EXPECT_EQ(readBundleInfo(dir / "a.app"), json::parse(R"({"CFBundleIdentifier": "org.example.q", "Build": 41,
      "Ratio": 1.5, "On": true, "List": ["x", {"k": false}]})"));

  // Well-formed, but its root is no dictionary.
  writeFile(dir / "array.plist", R"(<plist version="1.0"><array/></plist>)");
  writeFile(dir / "broken.plist", "<plist><dict><key>");
  // Valid apart from its size: the padding alone is 1 MiB, so the tags push it just over.
  writeFile(dir / "large.plist", "<plist version=\"1.0\"><dict>" + std::string(1024 * 1024, ' ') + "</dict></plist>");
  // Found by fuzzing: a raw NUL inside a string made libplist abort.
  writeFile(dir / "nul.plist", std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>lo") +
                                   std::string(3, '\0') + "q</string></dict></plist>");
  // Opening a FIFO that has no writer blocks a plain read. The assertion matters because, without
  // the FIFO, the name would merely be a missing file and the row would pass untested.
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  for (const char* name : {"array.plist", "broken.plist", "large.plist", "nul.plist", "fifo.plist", "missing.plist"}) {
    EXPECT_EQ(readInfoPlist(dir / name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace qv
