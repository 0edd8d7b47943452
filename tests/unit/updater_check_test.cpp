/*
 * Drives an Updater's check for a newer build from feed request to staged bundle, with fakes for
 * the network, the main loop and the install host, but real files in a temporary folder. A test
 * first sets the configuration and the answers to be served, then builds an updater, runs a check
 * and compares the result, the reports, the requests made and what lies in the staging folder.
 * Reports and callbacks wait in the fake main loop until it is drained, so a test has to drain
 * before it looks at them. The later part runs a table of failure cases through one parameterised
 * test, mostly on an updater that already holds a good update, to show that a failed check leaves
 * that update usable.
 */
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "recording_log.h"
#include "update_fixtures.h"
#include "util/base64.h"

namespace qv::test {
namespace {

using nlohmann::json;

constexpr const char* kFeed = "https://updates.test/feed.json";
constexpr const char* kArchive = "https://updates.test/q.zip";

// Holds everything an updater is given, so that a test can change one input and build another
// updater on the same folder. The running build is 41 here, and the releases offered are mostly
// build 42.
class CheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    info = {{"QVUpdateURL", kFeed},
            {"QVUpdatePublicKey", key.publicKey},
            {"CFBundleVersion", "41"},
            {"CFBundleShortVersionString", "1.4.1"},
            {"CFBundleIdentifier", kBundleId}};
    // The running bundle, in a folder the user owns: it may replace itself.
    makeBundle(dir / "apps/Quorvel.app", "41", "1.4.1");
  }

  // Copies info and limits into the setup, so a change to either takes effect only in an updater
  // built afterwards, while transport, host, main loop and events are shared by pointer and can be
  // changed under a living one. Each call destroys the updater before it, which leaves references
  // from earlier calls dangling.
  Updater& make(decltype(Updater::Setup::freeSpace) freeSpace = {}) {
    Updater::Setup setup;
    setup.freeSpace = std::move(freeSpace);
    setup.info = info;
    setup.bundle = dir / "apps/Quorvel.app";
    setup.staging = Updater::stagingIn(dir / "cache");
    setup.transport = &transport;
    setup.host = &host;
    setup.post = &main;
    setup.limits = limits;
    updater = std::make_unique<Updater>(std::move(setup));
    updater->setEvents(&events);
    return *updater;
  }

  // Replaces the answers for the feed and for one archive address and leaves answers under other
  // addresses in place. The url parameter only chooses where the archive is served; the feed's own
  // "url" field is not touched.
  void serve(const json& feed, const std::string& archive, const std::string& url = kArchive) {
    transport.answers[kFeed] = {"", 200, feed.dump()};
    transport.answers[url] = {"", 200, archive};
  }
  void serve(const Release& release) { serve(release.feed, readFile(release.archive)); }

  // Phases of everything reported so far, once the main loop has run.
  std::vector<std::string> phases() {
    // Reports are posted to the main loop, so without this drain the list could miss those still
    // queued.
    main.drain();
    std::vector<std::string> out;
    for (const auto& r : reports) {
      auto phase = r["phase"].get<std::string>();
      // Joins a run of download reports into one entry but keeps repeats of other phases. Reports
      // of download, download, verify, failed, failed give download, verify, failed, failed.
      if (out.empty() || out.back() != phase || phase != "download") out.push_back(phase);
    }
    return out;
  }
  fs::path staging() const { return dir / "cache/Quorvel/update"; }
  // The folders in the staging folder.
  std::vector<fs::path> stagingEntries() const {
    std::vector<fs::path> out;
    // With the error code a missing staging folder gives an empty list instead of an exception, so
    // tests can ask for "nothing staged" whether or not the folder was ever made.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging(), ec)) out.push_back(entry.path());
    return out;
  }

  // Members are destroyed in reverse order, so the updater goes before the transport, host, main
  // loop and events it points to. Moving it above them would let its worker use destroyed objects.
  TempDir dir;
  KeyPair key{dir / "secret"};
  FakeTransport transport;
  FakeMainLoop main;
  FakeInstallHost host;
  UnpackLimits limits;
  json info;
  RecordedEvents events;
  std::unique_ptr<Updater> updater;
  // Aliases into events, so clearing reports also clears what the recorder holds.
  std::vector<json>& reports = events.reports;
  std::vector<json>& readies = events.readies;
};

// An offer equal to the running build, 41 against 41, ends the check before the signature is
// looked at: "AAAA" would not pass as one, yet the answer is up to date.
TEST_F(CheckTest, SameBuildIsUpToDateWithoutAReport) {
  auto& u = make();
  serve({{"build", 41}, {"url", kArchive}, {"signature", "AAAA"}}, "");
  EXPECT_EQ(u.checkNow(), UpdateResult::upToDate());
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(u.busy());
  ASSERT_EQ(transport.requests.size(), 1u);
  const auto& query = transport.requests[0];
  // The running build goes along as a query parameter, and the User-Agent carries both the version
  // and the build.
  EXPECT_EQ(query.url, std::string(kFeed) + "?from=41");
  EXPECT_EQ(query.idleTimeout, 30);
  EXPECT_EQ(query.headers, (decltype(query.headers){{"User-Agent", "Quorvel/1.4.1 (41)"}}));
}

TEST_F(CheckTest, DisabledDoesNothing) {
  // Without a public key no update could be verified, so the check answers up to date and does not
  // even ask for the feed.
  info.erase("QVUpdatePublicKey");
  EXPECT_EQ(make().checkNow(), UpdateResult::upToDate());
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(CheckTest, NewerBuildIsDownloadedVerifiedAndStaged) {
  auto release = makeRelease(dir.path(), key, "42");
  release.feed["build"] = "42";  // text counts as the number
  serve(release);
  auto& u = make();
  EXPECT_EQ(u.checkNow(), UpdateResult::ready());

  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "verify", "ready"}));
  std::vector<double> fractions;
  for (const auto& r : reports) {
    // The ready report also has a fraction, 0, which would break the sorted order expected below,
    // so only download reports are collected.
    if (r["phase"] == "download") fractions.push_back(r["fraction"]);
  }
  // At most one report per whole percent, from 0 to 1, never backwards.
  EXPECT_EQ(fractions.front(), 0);
  EXPECT_EQ(fractions.back(), 1);
  // Whole percents from 0 to 100 give 101 values, so 102 leaves room for one extra report. The
  // lower bound of 50 shows that progress is reported along the way and not just at both ends.
  EXPECT_LE(fractions.size(), 102u);
  EXPECT_GT(fractions.size(), 50u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The ready event carries just these three fields; the last report has the same three plus its
  // phase and fraction.
  json record{{"version", "1.42"}, {"build", 42}, {"notes", "Notes 42"}};
  EXPECT_EQ(reports.back(), json({{"version", "1.42"}, {"build", 42}, {"notes", "Notes 42"}, {"phase", "ready"}, {"fraction", 0}}));
  EXPECT_EQ(readies, std::vector<json>{record});
  EXPECT_EQ(u.ready(), (UpdateOffer{"1.42", 42, "Notes 42"}));
  EXPECT_EQ(u.announced(), u.ready());
  // In a folder of the check's own, marked verified beside the bundle.
  auto staged = u.staged().value();
  ASSERT_EQ(stagingEntries().size(), 1u);
  fs::path folder = stagingEntries()[0];
  // The check's own folder holds the marker and, under x, the unpacked archive. The inner Quorvel
  // folder comes from the archive's entry names.
  EXPECT_EQ(staged, folder / "x/Quorvel/Quorvel.app");
  EXPECT_EQ(readFile(folder / "verified"), R"({"build":42})");
  EXPECT_FALSE(u.busy());
  EXPECT_EQ(readFile(staged / "Contents/bin/quorvel"), "#!/bin/sh\necho 1.42\n");
  // The archive is removed once unpacked, so a staged update does not take up its space twice.
  EXPECT_FALSE(fs::exists(folder / "update.zip"));

  ASSERT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(transport.requests[1].url, kArchive);
  EXPECT_EQ(transport.requests[1].idleTimeout, 900);
  EXPECT_TRUE(transport.requests[1].httpsOnly);
  EXPECT_TRUE(transport.requests[1].headers.empty());
  // The feed is held to https through its redirects and to 1 MiB; the
  // archive to what may be unpacked.
  EXPECT_TRUE(transport.requests[0].httpsOnly);
  // 1u << 20 is 1048576 bytes.
  EXPECT_EQ(transport.requests[0].maxBytes, 1u << 20);
  EXPECT_EQ(transport.requests[1].maxBytes, limits.maxBytes);

  // The same build again: ready at once, nothing fetched, nothing reported.
  reports.clear();
  EXPECT_EQ(u.checkNow(), UpdateResult::ready());
  // Two requests from the first check and one more for the feed: the offer has to be read again to
  // learn that it is still the staged build.
  EXPECT_EQ(transport.requests.size(), 3u);
  EXPECT_TRUE(phases().empty());
  // The ready events were not cleared with the reports, so the one counted here is from the first
  // check.
  EXPECT_EQ(readies.size(), 1u);
}

// Asked for while one runs, a check joins it: every asker gets the real
// answer, never an "up to date" made up on the spot.
TEST_F(CheckTest, ACheckAskedForWhileOneRunsJoinsItAndGetsItsAnswer) {
  auto& u = make();
  transport.answers[kFeed] = {"", 503, "{}"};
  std::vector<UpdateResult> answers;
  auto collect = [&](UpdateResult r) { answers.push_back(r); };
  bool asked = false;
  // The hook runs inside the request, which guarantees that the first check is still under way
  // when the next two are asked for.
  transport.onGet = [&] {
    // On the updater's thread, while the feed is being asked.
    if (std::exchange(asked, true)) return;
    u.check(collect);
    u.check(collect);
  };
  u.check(collect);
  // Callbacks arrive through the main loop, so it has to be pumped here until all three have been
  // answered.
  while (answers.size() < 3) {
    main.waitForPost();
    main.drain();
  }
  auto failed = failedAs(UpdateFailure::serverDidntAnswer, Updater::kServerDidntAnswer);
  // The 503 is what tells a joined check from a made-up answer: all three must carry the failure
  // of the one request.
  EXPECT_EQ(answers, std::vector<UpdateResult>(3, failed));
  EXPECT_EQ(transport.requests.size(), 1u) << "one check, one query";
  EXPECT_FALSE(u.busy());

  // Once it has ended, a check starts afresh.
  serve(makeRelease(dir.path(), key, "42"));
  EXPECT_EQ(u.checkNow(), UpdateResult::ready());
}

// The feed request has a bound for the whole of it, not only for the time
// without data, and both requests stop when the updater goes, so that the
// worker the destructor waits for ends at once.
TEST_F(CheckTest, TheFeedIsBoundWholeAndEveryRequestStopsWhenTheUpdaterGoes) {
  serve(makeRelease(dir.path(), key, "42"));
  auto& u = make();
  ASSERT_EQ(u.checkNow(), UpdateResult::ready());
  ASSERT_EQ(transport.requests.size(), 2u);
  // The idle timeout restarts with the data, so a server that sends a byte now and then would
  // never hit it. The total cap is what ends such a request.
  EXPECT_EQ(transport.requests[0].totalCap, Updater::kFeedTotalTimeout);
  EXPECT_EQ(transport.requests[0].idleTimeout, Updater::kFeedTimeout);
  // Both requests were handed a cancel flag, which lets the updater's destructor stop them.
  EXPECT_TRUE(transport.cancels[0] && transport.cancels[1]);

  // With the last field true the failure is reported as a server too slow, in the updater's words.
  // In the ATransportFailure case that field is left out and the transport's own text comes
  // through.
  transport.answers[kFeed] = {"Operation timed out after 60000 milliseconds with 3 bytes received", 0, "", true};
  EXPECT_EQ(make().checkNow(), failedAs(UpdateFailure::serverTooSlow, Updater::kServerTooSlow));

  // A feed that trickles on: the request runs until it is cancelled, as the
  // real one does.
  std::atomic<bool> asked{false}, cancelled{false};
  transport.onGet = [&] {
    // The flag of the request now running, the last one recorded. It may be null, which the loop
    // below checks before reading it.
    const std::atomic<bool>* cancel = transport.cancels.back();
    asked = true;
    // Bounds the wait, so an updater that never cancels makes the test fail after ten seconds
    // instead of hanging in the destructor.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cancel && !*cancel && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    cancelled = cancel && *cancel;
  };
  make().check([](UpdateResult) { ADD_FAILURE() << "nothing is answered once the updater is gone"; });
  while (!asked) std::this_thread::yield();
  // Only after the hook has set asked is the request known to be running; resetting earlier could
  // end the check before it got that far and test nothing.
  updater.reset();  // waits for the check
  EXPECT_TRUE(cancelled);
  // Runs whatever was posted before the end; the callback above fails the test if it is called.
  main.drain();
}

// A job that throws (out of memory) ends as a failed check, and the updater
// goes on: the staged update stays, and the next check runs.
TEST_F(CheckTest, AThrowingCheckEndsAsAFailure) {
  serve(makeRelease(dir.path(), key, "42"));
  auto& u = make();
  ASSERT_EQ(u.checkNow(), UpdateResult::ready());
  auto staged = u.staged().value();
  // Thrown on the thread that makes the request, where an exception that nobody catches would end
  // the process.
  transport.onGet = [] { throw std::bad_alloc(); };
  std::optional<UpdateResult> result;
  u.check([&](UpdateResult r) { result = r; });
  while (!result) {
    main.waitForPost();
    main.drain();
  }
  EXPECT_EQ(*result, failedAs(UpdateFailure::outOfMemory, Updater::kOutOfMemory));
  // The same failure through the waiting call, which must neither hang nor let the exception out.
  EXPECT_EQ(u.checkNow(), failedAs(UpdateFailure::outOfMemory, Updater::kOutOfMemory));
  EXPECT_FALSE(u.busy());
  EXPECT_EQ(u.staged(), staged);
  // Checks the files themselves and not just the updater's record of them: the bundle staged
  // earlier still passes its seal.
  EXPECT_TRUE(seal::verify(staged, key.publicBytes()).ok());
  transport.onGet = nullptr;
  EXPECT_EQ(u.checkNow(), UpdateResult::ready());
}

// Where the bundle cannot replace itself, a newer build is named and
// nothing is downloaded or staged.
TEST_F(CheckTest, ACopyThatCannotReplaceItselfDownloadsNothing) {
  // The folder holding the bundle is what counts, since replacing a bundle means changing entries
  // there. The flag has to be set before the check; the bundle's files stay as they are.
  host.readOnlyFs.insert((dir / "apps").string());
  serve(makeRelease(dir.path(), key, "42"));
  auto& u = make();
  EXPECT_EQ(u.checkNow(), UpdateResult::cantInstall("1.42"));
  // Asked twice to show that the first refusal leaves nothing behind that would change the second.
  EXPECT_EQ(u.checkNow(), UpdateResult::cantInstall("1.42"));
  EXPECT_EQ(transport.requests.size(), 2u) << "the feed, twice; never the archive";
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(u.ready());
  EXPECT_TRUE(stagingEntries().empty());
}

TEST_F(CheckTest, TooLittleFreeSpaceFailsBeforeTheDownload) {
  serve(makeRelease(dir.path(), key, "42"));
  // One byte below the margin, so it fails for an archive of any size.
  std::uint64_t free = Updater::kSpaceMargin - 1;
  // Captures free by reference, so the assignment further down changes what this same updater is
  // told.
  auto& u = make([&](const fs::path&) { return Result<std::uint64_t>(free); });
  auto result = u.checkNow();
  ASSERT_EQ(result.kind, UpdateResult::Kind::failed);
  EXPECT_NE(
      result.error.message.find("Not enough free space for the update in " + staging().string()),
      std::string::npos)
      << result.error.message;
  EXPECT_EQ(transport.requests.size(), 1u) << "nothing downloaded";
  // Room for the margin but not for the announced archive and its copy:
  // stopped as soon as the size is known.
  free = Updater::kSpaceMargin + 100;
  result = u.checkNow();
  ASSERT_EQ(result.kind, UpdateResult::Kind::failed);
  EXPECT_NE(result.error.message.find("Not enough free space"), std::string::npos)
      << result.error.message;
  // Nothing was drained between the two checks, so this list covers both. The first also reports a
  // download phase, although its request was never made.
  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "failed", "download", "failed"}));
  EXPECT_TRUE(stagingEntries().empty());
}

// The unpacked bundle is several times its archive: the room for it is
// what the archive's own index says it takes, checked before unpacking.
TEST_F(CheckTest, TooLittleFreeSpaceForTheUnpackedBundleFailsBeforeUnpacking) {
  auto release = makeRelease(dir.path(), key, "42");
  serve(release);
  auto archive = readFile(release.archive);
  std::uint64_t unpacked = unpackedSpace(archive);
  // Without this the test would prove nothing: an archive that unpacked to less than twice its
  // size would fit into the free space chosen below.
  ASSERT_GT(unpacked, 2 * archive.size());
  // Room for the archive and as much again, not for what it unpacks to.
  std::uint64_t free = 2 * archive.size() + Updater::kSpaceMargin;
  auto& u = make([&](const fs::path&) { return Result<std::uint64_t>(free); });
  auto result = u.checkNow();
  ASSERT_EQ(result.kind, UpdateResult::Kind::failed);
  // Position 0 means that the message begins with this text, not just that it contains it.
  EXPECT_EQ(result.error.message.find("Not enough free space for the update in " +
                                      staging().string() + ": it needs about"),
            0u)
      << result.error.message;
  // The failure comes after the verify phase, so the download itself had enough room.
  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "verify", "failed"}));
  EXPECT_TRUE(stagingEntries().empty());
  // Exactly the needed amount is enough: the limit is inclusive. It covers the download too, as
  // the unpacked size was shown to be more than twice the archive.
  free = unpacked + Updater::kSpaceMargin;
  EXPECT_EQ(u.checkNow(), UpdateResult::ready());
}

// The check empties the staging folder of what earlier checks left: a
// staging folder (or the folder of ours above it) that is not a real folder
// is refused, and what a link points to is left alone.
TEST_F(CheckTest, AStagingFolderThatIsNotARealFolderIsRefusedAndWhatItPointsToKept) {
  serve(makeRelease(dir.path(), key, "42"));
  fs::path documents = dir / "Documents";
  // The arrange step of each case builds the obstacle; why is the end of the expected message,
  // naming the path at fault, which is the parent folder in the second case.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string why;
  };
  const Case cases[] = {
      {"the staging folder is a link",
       [&] {
         fs::create_directories(staging().parent_path());
         fs::create_directory_symlink(documents, staging());
       },
       staging().string() + " for updates: it is a link, not a folder"},
      {"the folder above it is a link",
       [&] {
         fs::create_directories(dir / "cache");
         fs::create_directory_symlink(documents, staging().parent_path());
       },
       staging().parent_path().string() + " for updates: it is a link, not a folder"},
      {"the staging folder is a file",
       [&] {
         fs::create_directories(staging().parent_path());
         std::ofstream(staging()) << "x";
       },
       staging().string() + " for updates: it is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a folder tree deletes a link itself and does not follow it, so clearing the last
    // case's cache does not reach Documents.
    fs::remove_all(dir / "cache");
    fs::remove_all(documents);
    fs::create_directories(documents / "notes");
    std::ofstream(documents / "notes" / "letter.txt") << "Dear";
    std::ofstream(documents / "report.odt") << "draft";
    c.arrange();
    auto result = make().checkNow();
    EXPECT_TRUE(failedWith(result, "Cannot use " + c.why));
    EXPECT_EQ(readFile(documents / "notes" / "letter.txt"), "Dear");
    EXPECT_EQ(readFile(documents / "report.odt"), "draft");
    // Two entries, notes and report.odt: nothing was removed and nothing staged there through the
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(documents), fs::directory_iterator()), 2);
  }
}

TEST_F(CheckTest, AFeedOrArchiveBeyondItsLimitIsRefused) {
  auto release = makeRelease(dir.path(), key, "42");
  auto& u = make();
  // One byte more than the 1 MiB a feed may have.
  transport.answers[kFeed] = {"", 200, std::string((1 << 20) + 1, ' ')};
  EXPECT_EQ(u.checkNow(), failedAs(UpdateFailure::feedTooLarge, Updater::kFeedTooLarge));
  serve(release);
  // The first updater has its own copy of the limits, so a second one is built to work with the
  // smaller value.
  limits.maxBytes = 1 << 10;
  // Makes sure that the archive really is over the limit, since its size depends on the release
  // the fixtures make.
  ASSERT_GT(fs::file_size(release.archive), limits.maxBytes);
  auto& small = make();
  EXPECT_EQ(small.checkNow(), failedAs(UpdateFailure::archiveTooLarge,
                                       "The update is larger than 1024 bytes: not downloaded"));
  EXPECT_TRUE(stagingEntries().empty());
}

TEST_F(CheckTest, TransportFailureAnnouncesOnlyAfterAnEarlierDownload) {
  auto& u = make();
  transport.answers.clear();  // every request fails to resolve
  EXPECT_EQ(u.checkNow(), UpdateResult::failed(Error{"curl", 6, "Could not resolve host"}));
  // With no download behind it, a failed check is told to whoever asked but reported nowhere else.
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(u.busy());

  // A download that fails verification fills the record of this process...
  auto release = makeRelease(dir.path(), key, "42");
  // Four base64 characters stand for three bytes, so the text still decodes to the right length
  // and fails as a wrong signature, not as a malformed one.
  release.feed["signature"] = release.feed["signature"].get<std::string>().replace(0, 4, "AAAA");
  serve(release);
  EXPECT_TRUE(failedWith(u.checkNow(), Updater::kSignatureMismatch));
  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "verify", "failed"}));
  // ...so the next transport failure is announced, with the update's numbers.
  reports.clear();
  transport.answers.clear();
  EXPECT_EQ(u.checkNow(), UpdateResult::failed(Error{"curl", 6, "Could not resolve host"}));
  EXPECT_EQ(phases(), std::vector<std::string>{"failed"});
  EXPECT_EQ(reports.back()["error"], "Could not resolve host");
  EXPECT_EQ(reports.back()["build"], 42);
  // The event carries the transport's error whole, as the check's answer does.
  EXPECT_EQ(events.failures.back(), (Error{"curl", 6, "Could not resolve host"}));
  // The first failure event is the one from verification, which shows that the transport failure
  // at the start of the test raised none.
  EXPECT_EQ(events.failures.front().domain, domain::kArchive);
}

// Every failed check leaves one error record naming the stage it failed in.
TEST_F(CheckTest, AFailureIsLoggedWithItsStage) {
  // spoil makes one stage fail, and line is the whole log record expected for it.
  struct Case {
    std::string name;
    std::function<void(Release&)> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"feed", [this](Release&) { transport.answers.clear(); },
       "error: Update check failed (STAGE=feed, ERROR=Could not resolve host)"},
      {"download", [this](Release&) { transport.answers[kArchive] = {"", 404, ""}; },
       std::string("error: Update check failed (STAGE=download, ERROR=") + Updater::kDownloadFailed + ")"},
      {"verify",
       [](Release& r) {
         r.feed["signature"] = r.feed["signature"].get<std::string>().replace(0, 4, "AAAA");
       },
       std::string("error: Update check failed (STAGE=verify, ERROR=") + Updater::kSignatureMismatch + ")"},
  };
  for (const auto& c : cases) {
    // Gives each case a folder of its own, so that the releases do not get in each other's way.
    fs::create_directories(dir.path() / c.name);
    auto release = makeRelease(dir.path() / c.name, key, "42");
    serve(release);
    // The verify case changes the release, so it has to be served again afterwards. The others
    // change the answers themselves, and serving again would undo that.
    if (c.name == "verify") {
      c.spoil(release);
      serve(release);
    } else {
      c.spoil(release);
    }
    RecordingLog log;
    auto result = make().checkNow();
    EXPECT_EQ(result.kind, UpdateResult::Kind::failed) << c.name;
    // Compares all lines logged, so a second record of the same failure would be caught. The feed
    // case is logged although it is not announced.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST_F(CheckTest, AStagedUpdateLostFromDiskIsFetchedAgain) {
  auto good = makeRelease(dir.path(), key, "42");
  serve(good);
  auto& u = make();
  ASSERT_EQ(u.checkNow(), UpdateResult::ready());
  // The updater still remembers a staged update, so the next check has to look at the disk and not
  // rely on its memory.
  fs::remove_all(staging());  // the caches were cleared
  auto requests = transport.requests.size();
  EXPECT_EQ(u.checkNow(), UpdateResult::ready());
  // Two more requests, the feed and the archive, where an intact staged update would need just the
  // feed.
  EXPECT_EQ(transport.requests.size(), requests + 2);
  EXPECT_TRUE(fs::exists(u.staged().value() / "Contents/Info.plist"));
}

TEST_F(CheckTest, ResultAndReportsReachTheMainLoopInOrder) {
  serve(makeRelease(dir.path(), key, "42"));
  auto& u = make();
  std::optional<UpdateResult> result;
  u.check([&](UpdateResult r) {
    result = r;
    // Written to the same log as the reports, so that one list shows the order of both.
    events.log.push_back("done");
  });
  while (!result) {
    main.waitForPost();
    main.drain();
  }
  EXPECT_EQ(*result, UpdateResult::ready());
  auto& log = events.log;
  // Drops neighbouring repeats, so the many download entries count as one.
  log.erase(std::unique(log.begin(), log.end()), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"download", "verify", "ready", "done"}));
  EXPECT_EQ(readies.size(), 1u);
}

TEST_F(CheckTest, NothingIsDeliveredAfterTheUpdaterIsGone) {
  serve(makeRelease(dir.path(), key, "42"));
  auto& u = make();
  std::optional<UpdateResult> result;
  u.check([&](UpdateResult r) { result = r; });
  ASSERT_EQ(u.checkNow(), UpdateResult::ready());  // waits for that check
  // Something has to be waiting in the main loop, or draining it below would prove nothing.
  ASSERT_GT(main.pending(), 0u);
  updater.reset();
  // The posted work runs after its updater is gone, so it has to notice that and neither touch the
  // updater nor call back.
  main.drain();
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(result);
}

// --- Every way a check can fail, each with its message --------------------

std::string rawSignature(const std::string& message, const std::string& secret) {
  // An Ed25519 signature has 64 bytes. The secret has to be the raw 64-byte key, as libsodium
  // reads that many without checking the length of the string.
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret.data()));
  // Built with an explicit length, since a signature can contain zero bytes.
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

// A signed archive with hand-made entries.
void serveEntries(CheckTest& t, const std::function<void(publish::ZipWriter&)>& entries);

// One way a check can end. arrange runs before the updater exists, so it can change info and
// limits as well as the answers; afterwards runs last, for checks the shared test body doesn't
// make.
struct FailureCase {
  const char* name;
  std::function<void(CheckTest&)> arrange;
  std::string message;  // empty: the check succeeds
  std::function<void(CheckTest&)> afterwards = {};
  // Whether a good update is staged first; not where the case spoils the
  // configured key, under which nothing can be staged at all.
  bool stagedBefore = true;
};

// Each case runs on an updater that already holds a staged, verified update
// (build 41, the running one being 40) and offers build 42 or 43.
class CheckFailureTest : public CheckTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  void SetUp() override {
    CheckTest::SetUp();
    // Lowered from 41 so that build 41 counts as newer and can be staged first, still leaving room
    // for 42 above it.
    info["CFBundleVersion"] = "40";
    // Clears the build 41 bundle made by the base, so that none of its files mix with the new one.
    fs::remove_all(dir / "apps");
    makeBundle(dir / "apps/Quorvel.app", "40", "1.40");
  }
  Release release() { return makeRelease(dir.path(), key, "42"); }
};

// Packs the given entries and signs the result with the configured key, so that checksum and
// signature pass and the check gets as far as unpacking. The fixture has to be a CheckFailureTest,
// as the cast is not checked.
void serveEntries(CheckTest& base, const std::function<void(publish::ZipWriter&)>& entries) {
  auto& t = static_cast<CheckFailureTest&>(base);
  fs::path zip = t.dir / "hostile.zip";
  {
    publish::ZipWriter writer(zip);
    entries(writer);
    // The writer's calls return a value that is true on error, hence EXPECT_FALSE for success. The
    // archive is closed and its writer gone before the file is signed and read.
    EXPECT_FALSE(writer.close());
  }
  std::string feed;
  EXPECT_FALSE(publish::feed(zip, t.key.secretFile, {42, "1.42", "", kArchive}, feed));
  t.serve(json::parse(feed), readFile(zip));
}

// Arranges the case, stages build 41 if asked to, runs the check under test and then follows one
// of three paths: success, failure with a good update kept, or failure with nothing staged.
TEST_P(CheckFailureTest, Message) {
  const auto& c = GetParam();
  c.arrange(*this);
  auto& u = make();
  std::optional<fs::path> good;
  if (c.stagedBefore) {
    // Staging the good update overwrites the feed and archive answers, so those of the case are
    // set aside and put back. The limits of the case already apply here and have to be wide enough
    // for the good update.
    auto caseAnswers = transport.answers;
    serve(makeRelease(dir.path(), key, "41"));
    ASSERT_EQ(u.checkNow(), UpdateResult::ready());
    good = u.staged();
    transport.answers = caseAnswers;
    transport.requests.clear();
    // Draining comes before clearing; reports still queued from the good update would otherwise
    // turn up among those of the case.
    main.drain();
    reports.clear();
  }
  auto result = u.checkNow();
  EXPECT_FALSE(u.busy());
  if (c.message.empty()) {
    EXPECT_EQ(result, UpdateResult::ready());
    EXPECT_EQ(u.ready().value().build, 42);
    EXPECT_EQ(stagingEntries().size(), 1u) << "the update it replaced is gone";
  } else if (good) {
    EXPECT_TRUE(failedWith(result, c.message));
    // The update staged before is intact, still offered, and installs.
    EXPECT_EQ(u.ready().value().build, 41);
    EXPECT_EQ(u.staged(), good);
    EXPECT_TRUE(seal::verify(*good, key.publicBytes()).ok());
    // Nothing of the failed check is left: no second folder, nothing
    // unverified where the staged one is.
    EXPECT_EQ(stagingEntries(), std::vector<fs::path>{good->parent_path().parent_path().parent_path()});
    EXPECT_TRUE(u.installInPlace());
    // The text of the script tells the builds apart: 1.41 is the staged one, neither the running
    // 1.40 nor the refused offer.
    EXPECT_EQ(readFile(dir / "apps/Quorvel.app/Contents/bin/quorvel"), "#!/bin/sh\necho 1.41\n");
  } else {
    EXPECT_TRUE(failedWith(result, c.message));
    EXPECT_FALSE(u.ready());
    EXPECT_FALSE(u.staged());
    EXPECT_TRUE(stagingEntries().empty());
  }
  if (c.afterwards) c.afterwards(*this);
}

// Gives the table's functions access to the derived fixture. It holds only for tests run as
// CheckFailureTest, as the cast is not checked.
CheckFailureTest& self(CheckTest& t) { return static_cast<CheckFailureTest&>(t); }

// Flips one bit and keeps the length, so that a size check would not notice. The string must not
// be empty.
void flipByte(std::string& bytes) { bytes[bytes.size() / 2] ^= 0x01; }

std::string toUpperHex(const json& hex) {
  std::string text = hex;
  // Goes through unsigned char because toupper is undefined for negative values. Digits stay as
  // they are: "0af3" becomes "0AF3".
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The cases follow the check roughly from feed to seal. Most spoil one thing and keep the steps
// before it valid, so that the expected message shows which step refused.
const FailureCase kFailures[] = {
    {"FeedNot200", [](CheckTest& t) { self(t).transport.answers[kFeed] = {"", 503, "{}"}; },
     Updater::kServerDidntAnswer},
    {"FeedNotJson", [](CheckTest& t) { self(t).transport.answers[kFeed] = {"", 200, "<html>"}; },
     Updater::kServerDidntAnswer},
    {"FeedNotAnObject", [](CheckTest& t) { self(t).transport.answers[kFeed] = {"", 200, "[42]"}; },
     Updater::kServerDidntAnswer},
    {"HttpArchive",
     [](CheckTest& t) {
       auto r = self(t).release();
       r.feed["url"] = "http://updates.test/q.zip";
       // The archive is really served at the http address, so a download would succeed; the
       // refusal can come only from the address itself.
       self(t).serve(r.feed, readFile(r.archive), "http://updates.test/q.zip");
     },
     Updater::kMissingSignature,
     [](CheckTest& t) {
       EXPECT_EQ(self(t).transport.requests.size(), 1u);  // nothing downloaded
       EXPECT_TRUE(self(t).reports.empty());
     }},
    {"NoUrl",
     [](CheckTest& t) {
       auto r = self(t).release();
       r.feed.erase("url");
       self(t).serve(r.feed, "");
     },
     Updater::kMissingSignature},
    {"SignatureNotBase64",
     [](CheckTest& t) {
       auto r = self(t).release();
       auto sig = r.feed["signature"].get<std::string>();
       // A line break in the middle, which a lenient decoder would skip; here it makes the
       // signature count as missing.
       r.feed["signature"] = sig.substr(0, 40) + "\n" + sig.substr(40);
       self(t).serve(r.feed, readFile(r.archive));
     },
     Updater::kMissingSignature},
    {"PublicKeyNotBase64",
     [](CheckTest& t) {
       self(t).serve(self(t).release());
       self(t).info["QVUpdatePublicKey"] = "not*base64";
     },
     Updater::kMissingSignature, {}, false},
    {"PublicKeyOfTheWrongLength",
     [](CheckTest& t) {
       self(t).serve(self(t).release());
       // Valid base64 this time, but four characters decode to three bytes, so the failure is the
       // key's length and has its own message.
       self(t).info["QVUpdatePublicKey"] = "AAAA";
     },
     "The update public key is not a valid Ed25519 key (3 bytes instead of 32)", {}, false},
    {"RelativeAddressResolved",
     [](CheckTest& t) {
       auto r = self(t).release();
       r.feed["url"] = "files/../q.zip";
       self(t).serve(r);
     },
     "",
     [](CheckTest& t) { EXPECT_EQ(self(t).transport.requests.back().url, kArchive); }},
    {"ArchiveNot200",
     [](CheckTest& t) {
       self(t).serve(self(t).release());
       // The body is still the good archive, so the status alone has to stop it.
       self(t).transport.answers[kArchive].status = 404;
     },
     Updater::kDownloadFailed},
    {"FlippedByte",
     [](CheckTest& t) {
       auto r = self(t).release();
       auto bytes = readFile(r.archive);
       flipByte(bytes);
       // The feed keeps the checksum of the unchanged archive, which is compared before the
       // signature and so decides the message.
       self(t).serve(r.feed, bytes);
     },
     Updater::kChecksumMismatch},
    {"FlippedByteWithoutChecksum",
     [](CheckTest& t) {
       auto r = self(t).release();
       // With no checksum to catch the changed byte, the signature has to.
       r.feed.erase("sha256");
       auto bytes = readFile(r.archive);
       flipByte(bytes);
       self(t).serve(r.feed, bytes);
     },
     Updater::kSignatureMismatch},
    {"UpperCaseChecksumThatMatches",
     [](CheckTest& t) {
       auto r = self(t).release();
       r.feed["sha256"] = toUpperHex(r.feed["sha256"]);
       self(t).serve(r);
     },
     ""},
    {"NoChecksum",
     [](CheckTest& t) {
       auto r = self(t).release();
       // The checksum is optional in a feed; a good signature is enough.
       r.feed.erase("sha256");
       self(t).serve(r);
     },
     ""},
    {"AnotherKey",
     [](CheckTest& t) {
       // Archive and feed agree with each other, but the signature is by a key other than the one
       // in the bundle's configuration.
       KeyPair other(self(t).dir / "other");
       self(t).serve(makeRelease(self(t).dir.path(), other, "42"));
     },
     Updater::kSignatureMismatch},
    {"SignatureOverTheDigest",
     [](CheckTest& t) {
       auto r = self(t).release();
       auto bytes = readFile(r.archive);
       unsigned char digest[SHA256_DIGEST_LENGTH];
       SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
       // A genuine signature by the right key, but over the 32-byte SHA-256 digest. It must not
       // pass for one over the archive's bytes.
       r.feed["signature"] = encodeBase64(rawSignature(std::string(reinterpret_cast<char*>(digest), 32), self(t).key.secret));
       self(t).serve(r);
     },
     Updater::kSignatureMismatch},
    {"NonCanonicalSignature",
     [](CheckTest& t) {
       // S + L is the same signature to a lax verifier; a strict one refuses it.
       auto r = self(t).release();
       auto sig = rawSignature(readFile(r.archive), self(t).key.secret);
       static const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
       // Adds L to S, which fills bytes 32 to 63 with the lowest byte first, carrying from byte to
       // byte: a sum of 0x10d stores 0x0d and carries 1. S is below L, so the total still fits in
       // 32 bytes and no carry is left over.
       unsigned carry = 0;
       for (int i = 0; i < 32; ++i) {
         unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kOrder[i] + carry;
         sig[32 + i] = static_cast<char>(sum & 0xFF);
         carry = sum >> 8;
       }
       r.feed["signature"] = encodeBase64(sig);
       self(t).serve(r);
     },
     Updater::kSignatureMismatch},
    {"SmallOrderPublicKey",
     [](CheckTest& t) {
       // The neutral point as the key and (R = neutral point, S = 0) as the
       // signature satisfy the verification equation for any message.
       std::string identity(32, '\0');
       // The neutral point has y = 1, stored lowest byte first, so just the first byte is set.
       identity[0] = 1;
       auto r = self(t).release();
       // The first 32 bytes are R and the zeros after them are S.
       r.feed["signature"] = encodeBase64(identity + std::string(32, '\0'));
       self(t).serve(r);
       self(t).info["QVUpdatePublicKey"] = encodeBase64(identity);
     },
     Updater::kSignatureMismatch, {}, false},
    {"FeedBuildAboveTheBundlesBuild",
     [](CheckTest& t) {
       auto r = self(t).release();
       std::string feed;
       // Signs the same archive again under a higher number: the signature holds, but the bundle
       // inside says 42 and the feed 43.
       EXPECT_FALSE(publish::feed(r.archive, self(t).key.secretFile, {43, "1.43", "", kArchive}, feed));
       self(t).serve(json::parse(feed), readFile(r.archive));
     },
     Updater::kNotTheApp},
    {"AnOlderSignedReleaseOfferedAsNewer",
     [](CheckTest& t) {
       // Genuine and signed, but older than what runs: the offer lies about it.
       auto old = makeRelease(self(t).dir.path(), self(t).key, "39");
       std::string feed;
       EXPECT_FALSE(publish::feed(old.archive, self(t).key.secretFile, {43, "1.43", "", kArchive}, feed));
       self(t).serve(json::parse(feed), readFile(old.archive));
     },
     Updater::kNotTheApp},
    {"ATransportFailure",
     [](CheckTest& t) { self(t).transport.answers[kFeed] = {"Could not resolve host", 0, ""}; },
     "Could not resolve host"},
    {"AnotherBundleIdentifier",
     [](CheckTest& t) { self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive, {}, "org.example.Other")); },
     Updater::kNotTheApp},
    {"NoBundleInside",
     [](CheckTest& t) {
       serveEntries(t, [](publish::ZipWriter& z) { EXPECT_FALSE(z.file("Quorvel/readme.txt", "hi")); });
     },
     Updater::kNotTheApp},
    {"DotDotEntry",
     [](CheckTest& t) {
       serveEntries(t, [](publish::ZipWriter& z) {
         EXPECT_FALSE(z.file("Quorvel/../../../escaped.txt", "gotcha"));
       });
     },
     Updater::kCouldntUnpack,
     [](CheckTest& t) {
       EXPECT_FALSE(fs::exists(self(t).dir / "cache/Quorvel/escaped.txt"));
       EXPECT_FALSE(fs::exists(self(t).dir / "cache/escaped.txt"));
       EXPECT_FALSE(fs::exists(self(t).dir / "escaped.txt"));
     }},
    {"AbsoluteEntry",
     [](CheckTest& t) {
       // An absolute path inside the test's own temporary folder, so an entry that did get written
       // would land there and be found.
       auto target = (self(t).dir / "absolute.txt").string();
       serveEntries(t, [target](publish::ZipWriter& z) { EXPECT_FALSE(z.file(target, "gotcha")); });
     },
     Updater::kCouldntUnpack,
     [](CheckTest& t) { EXPECT_FALSE(fs::exists(self(t).dir / "absolute.txt")); }},
    {"LinkOutOfTheFolderThenAWriteThroughIt",
     [](CheckTest& t) {
       fs::create_directories(self(t).dir / "victim");
       auto victim = (self(t).dir / "victim").string();
       serveEntries(t, [victim](publish::ZipWriter& z) {
         EXPECT_FALSE(z.folder("Quorvel/"));
         // The order matters: the link comes first, so that the file after it would be written
         // through it into the victim folder.
         EXPECT_FALSE(z.link("Quorvel/out", victim));
         EXPECT_FALSE(z.file("Quorvel/out/pwned.txt", "gotcha"));
       });
     },
     Updater::kCouldntUnpack,
     [](CheckTest& t) { EXPECT_TRUE(fs::is_empty(self(t).dir / "victim")); }},
    {"RelativeLinkOutOfTheFolder",
     [](CheckTest& t) {
       serveEntries(t, [](publish::ZipWriter& z) {
         // A link's target counts from the folder holding it, so four steps up from Quorvel leave
         // the folder being unpacked into.
         EXPECT_FALSE(z.link("Quorvel/up", "../../../.."));
         EXPECT_FALSE(z.file("Quorvel/up/pwned.txt", "gotcha"));
       });
     },
     Updater::kCouldntUnpack,
     [](CheckTest& t) { EXPECT_FALSE(fs::exists(self(t).dir / "pwned.txt")); }},
    {"LinkOutThroughAnotherLink",
     [](CheckTest& t) {
       // Each target reads as inside on its own; together they climb out.
       serveEntries(t, [](publish::ZipWriter& z) {
         EXPECT_FALSE(z.folder("Quorvel/"));
         EXPECT_FALSE(z.folder("Quorvel/a/"));
         EXPECT_FALSE(z.link("Quorvel/here", "."));
         // Read as text from Quorvel/a, the target comes to the unpacking folder itself: up to
         // Quorvel, into here, and two steps back. Followed on disk, here leads to Quorvel again,
         // so the same two steps end one level above the unpacking folder.
         EXPECT_FALSE(z.link("Quorvel/a/out", "../here/../.."));
       });
     },
     Updater::kCouldntUnpack},
    {"ZipBomb",
     [](CheckTest& t) {
       self(t).limits.maxBytes = 1 << 20;
       // Three MiB of zeros pack down to well under the 1 MiB limit, so the download passes and
       // the unpacked size is what has to be refused.
       serveEntries(t, [](publish::ZipWriter& z) { EXPECT_FALSE(z.file("Quorvel/zeros", std::string(3 << 20, '\0'))); });
     },
     Updater::kCouldntUnpack},
    {"TooManyEntries",
     [](CheckTest& t) {
       self(t).limits.maxEntries = 50;
       serveEntries(t, [](publish::ZipWriter& z) {
         // Sixty entries against a limit of fifty, all empty, so the size limit plays no part.
         for (int i = 0; i < 60; ++i) EXPECT_FALSE(z.file("Quorvel/f" + std::to_string(i), ""));
       });
     },
     Updater::kCouldntUnpack},
    {"TruncatedZip",
     [](CheckTest& t) {
       auto r = self(t).release();
       auto bytes = readFile(r.archive);
       // Cuts off the last third. A zip keeps its index at the end, so that is lost.
       bytes.resize(bytes.size() * 2 / 3);
       writeFile(r.archive, bytes);
       std::string feed;
       // Signs the shortened file, so that checksum and signature hold and the damage is left for
       // the unpacking to find.
       EXPECT_FALSE(publish::feed(r.archive, self(t).key.secretFile, {42, "1.42", "", kArchive}, feed));
       self(t).serve(json::parse(feed), bytes);
     },
     Updater::kCouldntUnpack},
    {"SealWithAChangedFile",
     [](CheckTest& t) {
       // The function changes the bundle after it was sealed and before the archive is signed. The
       // archive's signature therefore holds, and only the seal inside can show the change.
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive, [](const fs::path& app) {
         writeFile(app / "Contents/bin/quorvel", "#!/bin/sh\necho evil\n", fs::perms(0755));
       }));
     },
     Updater::kSealBroken},
    {"SealWithAChangedMode",
     [](CheckTest& t) {
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive, [](const fs::path& app) {
         // The contents stay the same, so this passes unless the seal covers file modes too.
         fs::permissions(app / "Contents/Resources/launch.sh", fs::perms(0777));
       }));
     },
     Updater::kSealBroken},
    {"SealWithAnAddedFile",
     [](CheckTest& t) {
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive, [](const fs::path& app) {
         // All the files listed in the seal are still right; the extra one has to be noticed by
         // itself.
         writeFile(app / "Contents/lib/extra.so", "more");
       }));
     },
     Updater::kSealBroken},
    {"SealWithARemovedFile",
     [](CheckTest& t) {
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive,
                                 [](const fs::path& app) { fs::remove(app / "Contents/Resources/launch.sh"); }));
     },
     Updater::kSealBroken},
    {"SealWithARetargetedLink",
     [](CheckTest& t) {
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive, [](const fs::path& app) {
         // The old link has to go first, as creating one over an existing name fails. The new
         // target is inside the bundle, so only the comparison with the seal can refuse it.
         fs::remove(app / "Contents/current");
         fs::create_directory_symlink("Resources", app / "Contents/current");
       }));
     },
     Updater::kSealBroken},
    {"SealWithALinkOutOfTheBundle",
     [](CheckTest& t) {
       // Inside the unpacking folder, so unpacking lets it be; outside the bundle.
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive, [](const fs::path& app) {
         // Counted from Contents, one step up is the bundle and two steps are the Quorvel folder
         // around it.
         fs::create_directory_symlink("../..", app / "Contents/escape");
       }));
     },
     Updater::kSealBroken},
    {"SealSignedByAnotherKey",
     [](CheckTest& t) {
       KeyPair other(self(t).dir / "other");
       self(t).serve(makeRelease(
           self(t).dir.path(), self(t).key, "42", kArchive,
           [&other](const fs::path& app) { EXPECT_TRUE(seal::write(app, other.secret).ok()); }));
     },
     Updater::kSealBroken},
    {"NoSeal",
     [](CheckTest& t) {
       self(t).serve(makeRelease(self(t).dir.path(), self(t).key, "42", kArchive,
                                 [](const fs::path& app) { fs::remove_all(app / seal::kFolder); }));
     },
     Updater::kSealBroken},
};

// Uses the case names as test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Updater, CheckFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
