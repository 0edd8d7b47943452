/*
 * Exercises an updater that is built late: until the first check its answers come from the info
 * and the defaults, and from then on from the object its factory returned. The fixture's factory
 * counts its runs and either hands out a shared fake or refuses with a reason. Failures are read
 * after draining the fake main loop, because they are posted there.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/deferred_updater.h"
#include "fakes.h"
#include "update/update_settings.h"

namespace qv {
namespace {

// The updater is declared last because its initializer uses info, defaults and loop; it is also
// destroyed before them.
struct DeferredUpdaterTest : ::testing::Test {
  // Counts the attempt before looking at available, so a refused attempt shows in makes as well.
  DeferredUpdater::Made make() {
    ++makes;
    if (!available) return {nullptr, unavailable};
    return {fake, {}};
  }

  nlohmann::json info = {{UpdateSettings::kFeedKey, "https://updates.example/feed.json"},
                         {UpdateSettings::kPublicKeyKey, "a2V5"},
                         {UpdateSettings::kVersionKey, "1.4"}};
  MemoryDefaults defaults;
  test::FakeMainLoop loop;
  // Shared, so the test can still steer and read the fake after the updater has received it.
  std::shared_ptr<test::FakeUpdater> fake = std::make_shared<test::FakeUpdater>();
  bool available = true;
  std::string unavailable;  // why it cannot be made; empty: the default text
  int makes = 0;
  DeferredUpdater updater{info, &defaults, loop, [this] { return make(); }};
};

// Stands for the update flow: records what the updater tells it.
struct Events : UpdateEvents {
  void downloadProgressed(const UpdateOffer&, double) override {}
  void verificationStarted(const UpdateOffer&) override {}
  void checkFailed(const UpdateOffer&, const Error&) override {}
  void updateReady(const UpdateOffer&) override {}
};

TEST_F(DeferredUpdaterTest, TheStartAsksNothingOfTheUpdaterAndTheFirstCheckMakesIt) {
  Events events;
  updater.setEvents(&events);
  defaults.set(UpdateSettings::kUpdatedFromKey, "1.3");

  // Everything a start and a quit without a check ask for.
  EXPECT_TRUE(updater.enabled());
  EXPECT_FALSE(updater.packageManaged());
  EXPECT_EQ(updater.version(), "1.4");
  EXPECT_EQ(updater.takeUpdatedFrom(), "1.3");
  EXPECT_EQ(updater.takeUpdatedFrom(), std::nullopt);  // answered once
  EXPECT_EQ(updater.ready(), std::nullopt);
  EXPECT_EQ(updater.announced(), std::nullopt);
  EXPECT_FALSE(updater.installing());
  EXPECT_FALSE(updater.installAfterQuit());
  // The answers above came from the settings: the fake would have said false to enabled(), since
  // its on flag is off.
  EXPECT_EQ(makes, 0);

  std::optional<UpdateResult> result;
  updater.check([&](UpdateResult r) { result = r; });
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(fake->events, &events);  // the receiver set before it was made
  fake->record = UpdateOffer{"1.5", 15, "Faster"};
  fake->answerCheck(UpdateResult::ready());
  EXPECT_EQ(result, UpdateResult::ready());

  // From now on every question goes to it: an installation in place changes
  // the running version.
  fake->runningVersion = "1.5";
  EXPECT_EQ(updater.version(), "1.5");
  EXPECT_EQ(updater.ready(), fake->record);
  EXPECT_EQ(updater.announced(), fake->offer);
  EXPECT_TRUE(updater.canInstall());
  // The defaults entry was used up above, so this answer can come from the fake alone.
  fake->updatedFrom = "1.2";
  EXPECT_EQ(updater.takeUpdatedFrom(), "1.2");
  EXPECT_TRUE(updater.installAfterQuit());
  EXPECT_EQ(fake->installsAfterQuit, 1);
  // An empty callback must be accepted, and a second check must reuse the updater already made.
  updater.check(nullptr);
  EXPECT_EQ(makes, 1);
}

TEST_F(DeferredUpdaterTest, AnUpdaterThatCannotBeMadeForItsOwnReasonSaysIt) {
  available = false;
  unavailable = "Quorvel was updated. Restart it to check for updates.";
  std::optional<UpdateResult> result;
  updater.check([&](UpdateResult r) { result = r; });
  loop.drain();
  EXPECT_EQ(result, UpdateResult::failed(updateError(UpdateFailure::unavailable, unavailable)));
}

TEST_F(DeferredUpdaterTest, AnUpdaterThatCannotBeMadeFailsOnTheMainLoopAndIsNotTriedAgain) {
  available = false;
  std::optional<UpdateResult> result;
  updater.check([&](UpdateResult r) { result = r; });
  EXPECT_EQ(result, std::nullopt);  // never from inside the call
  loop.drain();
  EXPECT_EQ(result, UpdateResult::failed(
                        updateError(UpdateFailure::unavailable, DeferredUpdater::kUnavailable)));

  std::optional<bool> installed;
  updater.installInPlace([&](bool ok) { installed = ok; });
  loop.drain();
  EXPECT_EQ(installed, false);
  EXPECT_FALSE(updater.canInstall());
  updater.check(nullptr);
  loop.drain();
  // Two checks and an installation asked for an updater, yet the factory ran once: its refusal is
  // remembered.
  EXPECT_EQ(makes, 1);
}

}  // namespace
}  // namespace qv
