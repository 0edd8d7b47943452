#include "app/session_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"

namespace qv {
namespace {

// The page as the session events see it: what it was told, the answers it
// holds back, and every change of the sleep inhibitor.
struct SessionHostLog : SessionHost {
  void tellPage(SessionEvent event, std::function<void()> answered) override {
    told.push_back(sessionEventName(event));
    if (answersAtOnce) {
      answered();
    } else {
      answers.push_back(std::move(answered));
    }
  }
  void holdSleep(bool hold) override { holds.push_back(hold); }

  bool answersAtOnce = true;
  std::vector<std::string> told;
  std::vector<std::function<void()>> answers;
  std::vector<bool> holds;
};

using Texts = std::vector<std::string>;
using Holds = std::vector<bool>;

struct SessionEventsTest : ::testing::Test {
  test::ManualClock clock;
  SessionHostLog host;
  SessionEvents events{host, clock};
};

TEST_F(SessionEventsTest, EachChangeReachesThePageOnceWhateverReportsIt) {
  // A screen saver and the login manager both report the lock, and the
  // unlock; a repeated report (KDE sends on two paths) is no change.
  events.screenLocked(true);
  events.screenLocked(true);
  events.screenLocked(true);
  events.preparingForSleep(true);
  events.preparingForSleep(true);
  events.preparingForSleep(false);
  events.screenLocked(false);
  events.screenLocked(false);
  events.preparingForSleep(false);
  events.screenLocked(true);
  EXPECT_EQ(host.told, (Texts{"lock", "sleep", "resume", "unlock", "lock"}));
}

TEST_F(SessionEventsTest,
       TheInhibitorIsHeldWhileAPageIsShownAndLetGoOfOnceThePageAnsweredTheSleep) {
  events.preparingForSleep(true);
  events.preparingForSleep(false);
  EXPECT_TRUE(host.holds.empty()) << "no page, no vault: nothing to hold the sleep for";

  events.pageShown(true);
  EXPECT_EQ(host.holds, Holds{true});
  host.answersAtOnce = false;
  events.preparingForSleep(true);
  clock.advance(1.5);
  EXPECT_EQ(host.holds, Holds{true}) << "the page has not answered yet";
  host.answers.at(0)();
  EXPECT_EQ(host.holds, (Holds{true, false}));
  EXPECT_FALSE(events.holdsSleep());
  clock.advance(SessionEvents::kSleepAnswerBound);
  EXPECT_EQ(host.holds, (Holds{true, false})) << "the bound adds nothing after the answer";

  events.preparingForSleep(false);
  EXPECT_EQ(host.holds, (Holds{true, false, true})) << "taken again for the next sleep";

  // A page that goes while the machine sleeps holds no vault any more.
  events.preparingForSleep(true);
  events.pageShown(false);
  EXPECT_EQ(host.holds, (Holds{true, false, true, false}));
  events.preparingForSleep(false);
  EXPECT_EQ(host.holds, (Holds{true, false, true, false}));
}

TEST_F(SessionEventsTest, APageThatDoesNotAnswerHoldsTheSleepOnlyForTheBound) {
  events.pageShown(true);
  host.answersAtOnce = false;
  events.preparingForSleep(true);
  clock.advance(SessionEvents::kSleepAnswerBound - 0.01);
  EXPECT_TRUE(events.holdsSleep());
  clock.advance(0.01);
  EXPECT_EQ(host.holds, (Holds{true, false}));

  // Its late answer, even one that comes in the next sleep, settles nothing
  // of that next sleep.
  auto late = std::move(host.answers.at(0));
  events.preparingForSleep(false);
  events.preparingForSleep(true);
  late();
  EXPECT_TRUE(events.holdsSleep());
  host.answers.at(2)();
  EXPECT_FALSE(events.holdsSleep());
  EXPECT_EQ(host.told, (Texts{"sleep", "resume", "sleep"}));
}

TEST_F(SessionEventsTest, AnAnswerAfterTheSessionEventsAreGoneDoesNothing) {
  std::function<void()> late;
  {
    SessionHostLog quiet;
    quiet.answersAtOnce = false;
    SessionEvents gone{quiet, clock};
    gone.pageShown(true);
    gone.preparingForSleep(true);
    late = std::move(quiet.answers.at(0));
    EXPECT_EQ(clock.pending(), 1u);
  }
  EXPECT_EQ(clock.pending(), 0u) << "the bound went with them";
  late();
}

}  // namespace
}  // namespace qv
