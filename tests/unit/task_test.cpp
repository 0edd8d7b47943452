/*
 * Runs coroutine tasks against a manual clock, so that a suspended step goes on only when the test
 * advances the time. A TaskGroup starts and owns tasks without a value, while test::Awaited takes
 * the value of a task that has one. The coroutines append to a shared log, which shows the order
 * of their steps and of their frames' destruction. They hold clock and log by reference, so both
 * are declared before the group and outlive it.
 */
#include "util/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "fakes.h"

namespace qv {
namespace {

Task<> waitAndRecord(Clock& clock, std::vector<std::string>& log) {
  log.push_back("start");
  co_await sleepFor(clock, 1);
  log.push_back("after 1 s");
  // The callback is called inside the awaited call itself, so this step needs no timer: both last
  // entries appear in the same advance of the clock.
  bool value = co_await awaitCallback<bool>([](auto done) { done(true); });  // answers at once
  log.push_back(value ? "sync true" : "sync false");
}

TEST(TaskTest, RunsStepsInOrderAndFreesItsFrame) {
  test::ManualClock clock;
  std::vector<std::string> log;
  TaskGroup group;
  group.spawn(waitAndRecord(clock, log));
  // spawn runs the task up to its first suspension, so "start" is there before the clock moves.
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  EXPECT_EQ(group.size(), 1u);
  clock.advance(1);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "after 1 s", "sync true"}));
  // The group lets go of a finished task by itself; nothing here asks it to.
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

// Steps that return a value, at once or later on the clock.
Task<std::string> atOnce(std::string text) { co_return text; }

// The text is taken by value, so it lives in the frame across the sleep, even when the caller
// passed a temporary.
Task<std::string> later(Clock& clock, double seconds, std::string text) {
  co_await sleepFor(clock, seconds);
  co_return text;
}

// Only the second step waits, so the whole takes 1 s: "a" at once, then "b", joined to "ab".
Task<std::string> twoSteps(Clock& clock) {
  std::string first = co_await atOnce("a");
  std::string second = co_await later(clock, 1, "b");
  co_return first + second;
}

Task<std::string> nested(Clock& clock) {
  std::string inner = co_await twoSteps(clock);
  co_return "(" + inner + ")";
}

Task<> pause(Clock& clock, double seconds) { co_await sleepFor(clock, seconds); }

Task<std::unique_ptr<int>> owned(int value) { co_return std::make_unique<int>(value); }

TEST(TaskTest, AnAwaitedTaskHandsItsValueToTheTaskThatAwaitsIt) {
  using Make = Task<std::string> (*)(Clock&);
  struct Case {
    const char* what;
    Make make;
    double seconds;  // until the answer
    std::string answer;
  };
  const Case cases[] = {
      {"a value at once", [](Clock&) { return atOnce("now"); }, 0, "now"},
      {"a value later", [](Clock& clock) { return later(clock, 2, "later"); }, 2, "later"},
      {"one step after another", twoSteps, 1, "ab"},
      {"a task that awaits tasks", nested, 1, "(ab)"},
      {"after a task without a value",
       [](Clock& clock) -> Task<std::string> {
         co_await pause(clock, 3);
         co_return "paused";
       },
       3, "paused"},
      {"a value that can only move",
       [](Clock&) -> Task<std::string> {
         // The result must be moved out of the awaited task; a copy of a unique_ptr would not
         // compile.
         std::unique_ptr<int> value = co_await owned(7);
         co_return std::to_string(*value);
       },
       0, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualClock clock;
    test::Awaited<std::string> answer(c.make(clock));
    // A case of 0 seconds must have its answer without any advance. The others are checked half a
    // second early: for 2 s, nothing at 1.5 and the answer at 2.
    if (c.seconds > 0) {
      EXPECT_FALSE(answer) << "answered before its time";
      clock.advance(c.seconds - 0.5);
      EXPECT_FALSE(answer) << "answered before its time";
      clock.advance(0.5);
    }
    EXPECT_EQ(answer.result(), c.answer);
    EXPECT_EQ(clock.pending(), 0u);
  }
}

// Notes in the log when its frame is destroyed.
struct FrameMark {
  std::vector<std::string>& log;
  std::string name;
  ~FrameMark() { log.push_back(name + " gone"); }
};

Task<int> innermost(Clock& clock, std::vector<std::string>& log) {
  // Declared before the await, so it outlives the temporaries of later statements and notes the
  // end of the frame itself.
  FrameMark mark{log, "innermost"};
  co_await sleepFor(clock, 1);
  log.push_back("innermost resumed");
  co_return 1;
}

Task<int> middle(Clock& clock, std::vector<std::string>& log) {
  FrameMark mark{log, "middle"};
  // The awaited task is a temporary of this statement, so its frame goes at the end of it:
  // "innermost gone" comes before "middle resumed".
  int value = co_await innermost(clock, log);
  log.push_back("middle resumed");
  co_return value;
}

Task<> outer(Clock& clock, std::vector<std::string>& log) {
  FrameMark mark{log, "outer"};
  co_await middle(clock, log);
  log.push_back("outer resumed");
}

TEST(TaskTest, WhenTheAwaitingTasksGroupGoesTheAwaitedTasksGoWithItAndNothingResumes) {
  test::ManualClock clock;
  std::vector<std::string> log;
  // Held by pointer so that the test can end the group at a chosen point and still read the log
  // afterwards.
  auto group = std::make_unique<TaskGroup>();
  // Runs down through all three tasks to the innermost sleep; none of them logs anything on the
  // way.
  group->spawn(outer(clock, log));
  EXPECT_TRUE(log.empty());
  group.reset();
  // Each awaited task goes with the frame that awaits it, before the
  // locals that were there first.
  EXPECT_EQ(log, (std::vector<std::string>{"innermost gone", "middle gone", "outer gone"}));
  clock.advance(2);  // the timer fires into a destroyed task: nothing happens
  EXPECT_EQ(log.size(), 3u);
}

TEST(TaskTest, AFinishedTaskResumesItsAwaiterAndEveryFrameGoes) {
  test::ManualClock clock;
  std::vector<std::string> log;
  TaskGroup group;
  group.spawn(outer(clock, log));
  clock.advance(1);
  EXPECT_EQ(log, (std::vector<std::string>{"innermost resumed", "innermost gone", "middle resumed",
                                           "middle gone", "outer resumed", "outer gone"}));
  EXPECT_EQ(group.size(), 0u);
}

// The frame holds its own copy of the pointer, so the use count tells whether the frame still
// exists.
Task<int> holds(std::shared_ptr<int> held, std::vector<std::string>& log) {
  log.push_back("ran");
  co_return *held;
}

TEST(TaskTest, ATaskThatIsNeverAwaitedDoesNotRunAndFreesItsFrame) {
  std::vector<std::string> log;
  auto held = std::make_shared<int>(1);
  { auto unused = holds(held, log); }
  // A task starts only when it is awaited or spawned, so "ran" is missing.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(held.use_count(), 1) << "the frame's copy went with it";
}

Task<int> throws() {
  throw std::runtime_error("a fault");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // plain call, before there was a task to escape from.
  co_return 0;
}

// Failures travel by value (Status, Result, an answer); an exception that
// escapes a task is a fault of the program, which ends rather than resume
// the awaiting task with no value.
TEST(TaskDeathTest, AnExceptionThatEscapesATaskEndsTheProgram) {
  // The statement runs in a child process, so the test program survives. The empty pattern accepts
  // whatever the child prints.
  EXPECT_DEATH(
      {
        TaskGroup group;
        group.spawn([]() -> Task<> { co_await throws(); }());
      },
      "");
}

}  // namespace
}  // namespace qv
