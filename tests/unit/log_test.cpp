/*
 * Checks that the limiter bounds what reaches the log: first the size of a single record, then the
 * volume one source may write in a time window, then the total when every message is a new source.
 * The fixture owns both the limiter and the clock it reads, so a test moves time by changing a
 * number and never sleeps. Records that `admit` refuses come back empty, and `flood` adds up the
 * bytes of the rest.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace qv {
namespace {

struct LogLimiterTest : ::testing::Test {
  double now = 100;
  // Declared after `now`, so the clock it reads is already initialised.
  LogLimiter limiter{[this] { return now; }};

  // Admits `count` records of `message` with a value of `size` bytes; the
  // bytes that passed.
  std::size_t flood(const std::string& message, std::size_t size, int count) {
    std::size_t passed = 0;
    for (int i = 0; i < count; ++i) {
      if (auto record = limiter.admit(message, {{"OUTPUT", std::string(size, 'x')}}))
        passed += record->message.size() + record->fields[0].value.size();
    }
    return passed;
  }
};

TEST_F(LogLimiterTest, EachRecordIsCutToItsBoundsAtACharacter) {
  std::string line(60 * 1024 * 1024, 'y');
  auto record = limiter.admit(line, {{"OUTPUT", line}, {"SHORT", "kept"}});
  ASSERT_TRUE(record);
  EXPECT_LT(record->message.size(), LogLimiter::kMaxText + 64);
  // The count is exact because 'y' is one byte: the cut need not step back.
  EXPECT_NE(record->message.find("(" + std::to_string(line.size() - LogLimiter::kMaxText) +
                                 " more bytes"),
            std::string::npos);
  EXPECT_LT(record->fields[0].value.size(), LogLimiter::kMaxValue + 64);
  EXPECT_EQ(record->fields[1].value, "kept");

  // A cut never splits a character: "é" is two bytes, "€" three.
  for (std::string unit : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    // Shifts 0 to 3 put byte 20 at different places within a character; three-byte units at shift
    // 0 must be cut back to 18.
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::string text = std::string(shift, 'a');
      while (text.size() < 40) text += unit;
      std::string out = LogLimiter::cut(text, 20);
      EXPECT_TRUE(isValidUtf8(out)) << out;
      // A missing ellipsis fails too, since `npos` exceeds 20.
      EXPECT_LE(out.find("\xe2\x80\xa6"), 20u);
    }
  }
  EXPECT_EQ(LogLimiter::cut("short", 20), "short");
}

TEST_F(LogLimiterTest, EachSourceHasAVolumePerMinuteAndHearsWhatWasDropped) {
  // 20 MB of one program's output in records of 8 KiB.
  std::size_t passed = flood("launch.sh failed", 8000, 2500);
  EXPECT_LE(passed, LogLimiter::kSourceBytesPerWindow);
  EXPECT_GT(passed, LogLimiter::kSourceBytesPerWindow / 2);
  // Another source is not held back by it.
  EXPECT_TRUE(limiter.admit("Update check failed", {{"STAGE", "feed"}}));

  now += LogLimiter::kWindowSeconds;
  auto record = limiter.admit("launch.sh failed", {});
  ASSERT_TRUE(record);
  ASSERT_EQ(record->fields.size(), 1u);
  EXPECT_EQ(record->fields[0].key, "DROPPED_RECORDS");
  // Fewer than 500 of the 2500 records, about 4 MB, may have passed.
  EXPECT_GT(std::stoi(record->fields[0].value), 2000);
  EXPECT_TRUE(limiter.admit("launch.sh failed", {})->fields.empty()) << "said once";
}

TEST_F(LogLimiterTest, RecordsWithEverNewTextShareOneVolumeBeyondTheSourcesKeptApart) {
  std::size_t passed = 0;
  for (int i = 0; i < 20000; ++i) {
    auto message = "Cannot start program-" + std::to_string(i);
    if (auto record = limiter.admit(message, {{"OUTPUT", std::string(1000, 'x')}})) passed += 1000;
  }
  // One record for each source kept apart, plus one shared volume for all others.
  EXPECT_LE(passed, LogLimiter::kMaxSources * 1000 + LogLimiter::kSourceBytesPerWindow);
}

}  // namespace
}  // namespace qv
