#include "app/build_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/build_id.h"

namespace qv {
namespace {

const std::string kOwn(64, 'a');
const std::string kOther(64, 'b');

std::string stamped(const std::string& id) { return std::string(kBuildStampPrefix) + id + '\0'; }

TEST(BuildIdTest, ReadsTheStampFromAPartsBytes) {
  const std::string junk =
      "\x7f"
      "ELF\0\0 some code ";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {junk + stamped(kOwn) + junk, kOwn},
      // The same stamp twice (the data and its debugging record) is one.
      {stamped(kOwn) + junk + stamped(kOwn), kOwn},
      // The reader's own prefix, with no identifier after it, is no stamp.
      {std::string(kBuildStampPrefix) + '\0' + junk + stamped(kOwn), kOwn},
      // Two builds in one file are not a part of either.
      {stamped(kOwn) + stamped(kOther), std::nullopt},
      {junk, std::nullopt},
      // Short, too long, upper-case or unterminated identifiers.
      {std::string(kBuildStampPrefix) + kOwn.substr(1) + '\0', std::nullopt},
      {std::string(kBuildStampPrefix) + kOwn + "a" + '\0', std::nullopt},
      {std::string(kBuildStampPrefix) + std::string(64, 'A') + '\0', std::nullopt},
      {std::string(kBuildStampPrefix) + kOwn, std::nullopt},
  };
  for (const auto& [bytes, id] : cases) EXPECT_EQ(findBuildId(bytes), id) << bytes;
}

TEST(BuildIdTest, ReadsTheBundlesStampFile) {
  EXPECT_EQ(readBuildStamp(kOwn + "\n"), kOwn);
  EXPECT_EQ(readBuildStamp(kOwn), kOwn);
  EXPECT_EQ(readBuildStamp(""), std::nullopt);
  EXPECT_EQ(readBuildStamp(kOwn.substr(0, 40)), std::nullopt);  // cut short while written
  EXPECT_EQ(readBuildStamp(kOwn + "\n\n"), std::nullopt);
  EXPECT_EQ(readBuildStamp("<html>" + kOwn), std::nullopt);
}

struct Notices : Notifier {
  void notify(const Notice& notice) override { sent.push_back(notice); }
  void withdraw(const std::string&) override {}
  std::vector<Notice> sent;
};

struct BuildWatchTest : ::testing::Test {
  Notices notices;
  std::optional<std::string> stamp = kOwn;
  BuildWatch watch{kOwn, [this] { return stamp; }, notices};
  const Notice updated{BuildWatch::kNotice, BuildWatch::kUpdatedText, "",
                       BuildWatch::kRestartAction};
};

TEST_F(BuildWatchTest, AStampOfAnotherBuildTellsOnceWithTheRestart) {
  watch.check();
  EXPECT_TRUE(notices.sent.empty());
  EXPECT_FALSE(watch.updated());
  // Between the two moves of a swap there is no stamp: nothing to say yet.
  stamp.reset();
  watch.check();
  EXPECT_TRUE(notices.sent.empty());
  stamp = kOther;
  watch.check();
  watch.check();
  watch.partRefused();
  EXPECT_EQ(notices.sent, std::vector<Notice>{updated});
  EXPECT_TRUE(watch.updated());
  EXPECT_EQ(std::string(BuildWatch::kUpdatedText),
            "Quorvel was updated. Restart it to use the new version.");
}

TEST_F(BuildWatchTest, APartOfAnotherBuildTellsOnceEvenWithTheStampUnchanged) {
  watch.partRefused();
  watch.partRefused();
  stamp = kOther;
  watch.check();
  EXPECT_EQ(notices.sent, std::vector<Notice>{updated});
}

}  // namespace
}  // namespace qv
