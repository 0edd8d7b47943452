#include "util/task.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qv {
namespace {

Task<> waitAndRecord(Clock& clock, std::vector<std::string>& log) {
  log.push_back("start");
  co_await sleepFor(clock, 1);
  log.push_back("after 1 s");
  bool value = co_await awaitCallback<bool>([](auto done) { done(true); });  // answers at once
  log.push_back(value ? "sync true" : "sync false");
}

TEST(TaskTest, RunsStepsInOrderAndFreesItsFrame) {
  test::ManualClock clock;
  std::vector<std::string> log;
  TaskGroup group;
  group.spawn(waitAndRecord(clock, log));
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  EXPECT_EQ(group.size(), 1u);
  clock.advance(1);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "after 1 s", "sync true"}));
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskTest, DestroyingTheGroupCancelsSuspendedTasks) {
  test::ManualClock clock;
  std::vector<std::string> log;
  {
    TaskGroup group;
    group.spawn(waitAndRecord(clock, log));
  }
  clock.advance(2);  // the timer fires into a destroyed task: nothing happens
  EXPECT_EQ(log, std::vector<std::string>{"start"});
}

}  // namespace
}  // namespace qv
