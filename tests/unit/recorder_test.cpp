#include "recording/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fakes.h"
#include "recording_fakes.h"
#include "recording_log.h"

namespace qv {
namespace {

using json = nlohmann::json;
using namespace qv::test;

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : api([] { return std::string("http://127.0.0.1:7777"); }, transport) {
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    watch(*recorder);
  }

  void watch(Recorder& r) {
    r.setOnStop([this](RecordingEnd end) {
      ++stops;
      if (!end.finished.ok()) stopMessage = end.finished.error().message;
      stoppedEarly = end.stoppedEarly;
    });
  }

  // The start reply of a server that opens `id` with its video at `file`.
  void reply(const std::string& id, const std::string& file) {
    transport.reply(200, json{{"id", id}, {"file", file}}.dump());
  }

  void start() {
    recorder->start([this](Status started) {
      startDone = true;
      startError = started.ok() ? std::nullopt : std::optional<Error>(started.error());
    });
  }

  // Starts a recording through a server that opens "r1".
  void startRecording() {
    start();
    reply("r1", folder / "r1.mp4");
    ASSERT_TRUE(capture.startDone);
    capture.startDone({});
    clock.advance(0);
    ASSERT_TRUE(startDone && !startError);
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : transport.sent) out.push_back(s.request.method + " " + s.request.url);
    return out;
  }

  TempFolder folder;
  ManualClock clock;
  FakeTransport transport;
  ApiClient api;
  FakeUploads uploads;
  FakeCapture::State capture;
  std::unique_ptr<Recorder> recorder;
  bool startDone = false;
  std::optional<Error> startError;
  int stops = 0;
  std::optional<std::string> stopMessage;
  std::optional<std::string> stoppedEarly;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(RecorderTest, StartOpensTheRecordingAndCapturesIntoItsFile) {
  capture.microphone = std::nullopt;
  start();
  ASSERT_EQ(transport.sent.size(), 1u);
  const auto& request = transport.sent[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:7777/api/screen-recordings");
  EXPECT_EQ(json::parse(*request.body), (json{{"action", "start"},
                                              {"native", true},
                                              {"mimeType", "video/mp4"},
                                              {"transcribe", {{"mic", false}, {"system", true}}}}));
  const std::string file = folder / "r1.mp4";
  transport.reply(201, json{{"id", "r1"}, {"file", file}, {"other", 1}}.dump());
  // The capture writes through the descriptor of the file the server named.
  ASSERT_TRUE(capture.file);
  struct stat opened {
  }, named{};
  ASSERT_EQ(::fstat(capture.file.get(), &opened), 0);
  ASSERT_EQ(::stat(file.c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_FALSE(capture.micRequested);
  clock.advance(3);
  EXPECT_TRUE(uploads.requests.empty());  // no pump before capture runs
  capture.startDone({});
  EXPECT_FALSE(startDone);  // reported from the main loop, not from inside the flow
  clock.advance(0);
  EXPECT_TRUE(startDone);
  EXPECT_FALSE(startError);
  EXPECT_TRUE(recorder->recording());
  EXPECT_EQ(recorder->started(), clock.now());
  // The audio stream's clock starts with capture, not with the slow start:
  // the first chunk holds 1.5 s, not 4.5 s of which 3 s would be padding.
  clock.advance(2);
  ASSERT_EQ(uploads.requests.size(), 1u);
  EXPECT_EQ(uploads.requests[0].body->size(), 24000u * 4);
}

TEST_F(RecorderTest, StartFailures) {
  struct Case {
    const char* name;
    bool screen;
    std::optional<std::pair<long, std::string>> reply;
    std::optional<Error> captureError;
    Error expected;
    std::vector<std::string> requests;
  };
  const std::string open = "POST http://127.0.0.1:7777/api/screen-recordings";
  const Error captureError{"gstreamer", 3, "Could not open X display"};
  const Case cases[] = {
      {"no screen", false, {}, {}, {"recording", 1, "No screen to record"}, {}},
      {"server error", true, {{500, "no space"}}, {}, {"Quorvel", 500, "no space"}, {open}},
      {"id not a text",
       true,
       {{200, R"({"id":7,"file":"/tmp/x.mp4"})"}},
       {},
       {"recording", 2, "The server did not start a recording"},
       {open}},
      {"no file",
       true,
       {{200, R"({"id":"r1"})"}},
       {},
       {"recording", 2, "The server did not start a recording"},
       {open}},
      // An id that could not be one level of a path names nothing later.
      {"empty id",
       true,
       {{200, R"({"id":"","file":"/tmp/x.mp4"})"}},
       {},
       {"recording", 2, "The server did not start a recording"},
       {open}},
      {"id of dots",
       true,
       {{200, R"({"id":"..","file":"/tmp/x.mp4"})"}},
       {},
       {"recording", 2, "The server did not start a recording"},
       {open}},
      {"capture fails",
       true,
       {{200, json{{"id", "r 1"}, {"file", folder / "x.mp4"}}.dump()}},
       captureError,
       captureError,
       {open, "DELETE http://127.0.0.1:7777/api/screen-recordings/r%201"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.sent.clear();
    startDone = false;
    capture.screen =
        c.screen ? std::optional<ScreenArea>(ScreenArea{0, 0, 800, 600}) : std::nullopt;
    capture.startDone = nullptr;
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    watch(*recorder);
    start();
    if (c.reply) transport.reply(c.reply->first, c.reply->second);
    if (c.captureError) {
      capture.startDone(*c.captureError);
      clock.advance(0);
      EXPECT_FALSE(startDone);  // the server takes the DELETE first
      transport.reply(204, "");
    }
    clock.advance(0);
    ASSERT_TRUE(startDone);
    ASSERT_TRUE(startError);
    EXPECT_EQ(startError->domain, c.expected.domain);
    EXPECT_EQ(startError->code, c.expected.code);
    EXPECT_EQ(startError->message, c.expected.message);
    EXPECT_EQ(paths(), c.requests);
    EXPECT_FALSE(recorder->recording());
    // A stop after a failed start does nothing.
    recorder->stop();
    clock.advance(10);
    EXPECT_EQ(stops, 0);
  }
}

TEST_F(RecorderTest, PumpSendsChunksInOrderThenTheLastOneThenFinishes) {
  startRecording();  // at 0 s on the mixer's clock
  EXPECT_EQ(json::parse(*transport.sent[0].request.body)["transcribe"]["mic"], true);
  EXPECT_EQ(capture.micRequested, "mic-source");
  const std::string audio = "http://127.0.0.1:7777/api/screen-recordings/r1/audio";
  clock.advance(2);
  ASSERT_EQ(uploads.requests.size(), 1u);
  EXPECT_EQ(uploads.requests[0].method, "PUT");
  EXPECT_EQ(uploads.requests[0].url, audio);
  EXPECT_EQ(uploads.requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(uploads.requests[0].body->size(), 24000u * 4);  // half a second behind the clock
  clock.advance(2);
  clock.advance(2);
  ASSERT_EQ(uploads.requests.size(), 3u);
  EXPECT_EQ(uploads.requests[1].body->size(), 32000u * 4);
  EXPECT_EQ(uploads.requests[2].body->size(), 32000u * 4);

  std::vector<float> tail(4000, 0.25f);
  recorder->mixer().addMono(tail.data(), tail.size(), 1);
  clock.advance(0.25);  // nothing due yet: the samples run ahead of the stream
  clock.advance(0.75);  // 7 s
  recorder->stop();
  EXPECT_EQ(capture.stops, 1);
  EXPECT_FALSE(recorder->recording());
  clock.advance(4);  // the pump is off
  EXPECT_EQ(uploads.requests.size(), 3u);
  capture.events.fileClosed();
  ASSERT_EQ(uploads.requests.size(), 4u);
  // The last chunk holds what was queued, whatever the clock says.
  EXPECT_EQ(uploads.requests[3].body->size(), 4000u * 4);
  EXPECT_EQ(transport.sent.size(), 1u);  // no finish before the uploads are over

  uploads.finishDrains();
  ASSERT_EQ(transport.sent.size(), 2u);
  const auto& finish = transport.sent[1].request;
  EXPECT_EQ(finish.method, "POST");
  EXPECT_EQ(finish.url, "http://127.0.0.1:7777/api/screen-recordings/r1/finish");
  EXPECT_DOUBLE_EQ(json::parse(*finish.body)["duration"].get<double>(), 11.0);
  transport.reply(200, "");
  EXPECT_EQ(stops, 0);
  clock.advance(0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(stopMessage, std::nullopt);

  recorder->stop();  // a second stop does nothing
  clock.advance(10);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(uploads.requests.size(), 4u);
}

TEST_F(RecorderTest, StopWaitsForTheFileAtMostFiveSeconds) {
  startRecording();
  clock.advance(1);
  recorder->stop();
  clock.advance(4.9);
  EXPECT_TRUE(uploads.drains.empty());
  clock.advance(0.1);
  ASSERT_EQ(uploads.drains.size(), 1u);
  // A late end-of-file changes nothing.
  capture.events.fileClosed();
  EXPECT_EQ(uploads.drains.size(), 1u);
  uploads.finishDrains();
  transport.reply(500, "no such recording");
  clock.advance(0);
  EXPECT_EQ(stopMessage, "no such recording");
}

TEST_F(RecorderTest, EmptyTickStillUploads) {
  startRecording();
  // The clock is behind the emitted stream after a take of everything: the
  // next tick has nothing due and still sends its chunk.
  std::vector<float> ahead(80000, 0.1f);
  recorder->mixer().addMono(ahead.data(), ahead.size(), 0);
  recorder->mixer().take(true);
  clock.advance(2);
  ASSERT_EQ(uploads.requests.size(), 1u);
  EXPECT_EQ(uploads.requests[0].body, "");
}

// A capture that fails while recording (the sound server went away) ends it
// as a stop does: the file is closed, the last audio sent, the recording
// finished, and the owner learns why it stopped early.
TEST_F(RecorderTest, CaptureFailureEndsTheRecordingAsAStopDoes) {
  startRecording();
  clock.advance(3);
  const std::string reason = "The sound could not be recorded any more (Disconnected).";
  capture.events.ended(reason);
  EXPECT_FALSE(recorder->recording());
  EXPECT_EQ(capture.stops, 1);
  capture.events.ended("a second error");  // changes nothing
  EXPECT_EQ(capture.stops, 1);
  capture.events.fileClosed();
  uploads.finishDrains();
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[1].request.url, "http://127.0.0.1:7777/api/screen-recordings/r1/finish");
  EXPECT_DOUBLE_EQ(json::parse(*transport.sent[1].request.body)["duration"].get<double>(), 3.0);
  transport.reply(200, "{}");
  clock.advance(0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(stopMessage, std::nullopt);
  EXPECT_EQ(stoppedEarly, reason);
}

// The capture's consent comes before the server is asked: a user who
// declines, or a portal that fails, leaves nothing at the server.
TEST_F(RecorderTest, TheCaptureIsPreparedBeforeTheServerOpensTheRecording) {
  const Error cancelled{"recording", Recorder::kCancelled, "Recording was cancelled"};
  const Error failed{"screen-cast", 2, "The desktop's screen-cast portal refused"};
  for (const auto& refusal : {cancelled, failed}) {
    SCOPED_TRACE(refusal.message);
    capture.holdPrepare = true;
    capture.prepares = 0;
    startDone = false;
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    watch(*recorder);
    start();
    EXPECT_EQ(capture.prepares, 1);
    clock.advance(60);  // the user takes their time in the chooser
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_FALSE(startDone);
    capture.prepareDone(refusal);
    clock.advance(0);
    ASSERT_TRUE(startDone);
    ASSERT_TRUE(startError);
    EXPECT_EQ(startError->code, refusal.code);
    EXPECT_EQ(startError->message, refusal.message);
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(capture.starts, 0);
  }

  // Granted: then the server opens the recording and capture starts.
  recorder =
      std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
  watch(*recorder);
  start();
  capture.prepareDone({});
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(paths()[0], "POST http://127.0.0.1:7777/api/screen-recordings");
  reply("r1", folder / "r1.mp4");
  EXPECT_EQ(capture.starts, 1);
}

// A stop while the user has not answered the chooser withdraws it: the start
// ends cancelled and the server never hears of the recording. Once the
// recording runs, a stop no longer touches the consent.
TEST_F(RecorderTest, AStopBeforeConsentWithdrawsTheChooser) {
  capture.holdPrepare = true;
  start();
  recorder->stop();
  EXPECT_EQ(capture.cancelledPrepares, 1);
  clock.advance(0);
  ASSERT_TRUE(startDone);
  ASSERT_TRUE(startError);
  EXPECT_EQ(startError->code, Recorder::kCancelled);
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_EQ(capture.starts, 0);

  capture.holdPrepare = false;
  recorder =
      std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
  watch(*recorder);
  startRecording();
  recorder->stop();
  EXPECT_EQ(capture.cancelledPrepares, 1);
  EXPECT_EQ(capture.stops, 1);
}

// The desktop ending the capture (its "stop sharing") is a stop, not a
// failure: the file is finished and the recording kept with no reason given.
TEST_F(RecorderTest, TheDesktopEndingTheCaptureStopsTheRecordingAsTheUserWould) {
  startRecording();
  clock.advance(4.5);
  capture.events.stopped();
  EXPECT_FALSE(recorder->recording());
  EXPECT_EQ(capture.stops, 1);
  capture.events.stopped();  // a second signal changes nothing
  EXPECT_EQ(capture.stops, 1);
  capture.events.fileClosed();
  uploads.finishDrains();
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_DOUBLE_EQ(json::parse(*transport.sent[1].request.body)["duration"].get<double>(), 4.5);
  transport.reply(200, "{}");
  clock.advance(0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(stopMessage, std::nullopt);
  EXPECT_EQ(stoppedEarly, std::nullopt);
}

// With a server that never answers the uploads, a stop waits 20 s in all
// for the audio still queued, then drops it, says so in the log, and
// finishes.
TEST_F(RecorderTest, StopWaitsForQueuedUploadsAtMostTwentySecondsInAll) {
  RecordingLog log;
  startRecording();
  clock.advance(10);
  ASSERT_EQ(uploads.requests.size(), 5u);
  recorder->stop();
  capture.events.fileClosed();
  ASSERT_EQ(uploads.drains.size(), 1u);
  uploads.unsent = 6;
  clock.advance(19.9);
  EXPECT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(uploads.abandons, 0);
  clock.advance(0.1);
  EXPECT_EQ(uploads.abandons, 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("dropped 6 audio chunk"), std::string::npos) << log.lines()[0];
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[1].request.url, "http://127.0.0.1:7777/api/screen-recordings/r1/finish");
  // The drain that ends late finishes nothing a second time.
  uploads.finishDrains();
  EXPECT_EQ(transport.sent.size(), 2u);
  transport.reply(200, "{}");
  clock.advance(0);
  EXPECT_EQ(stops, 1);

  // Uploads that end in time cancel the wait: nothing is dropped.
  log.clear();
  recorder =
      std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
  watch(*recorder);
  transport.sent.clear();
  startRecording();
  recorder->stop();
  capture.events.fileClosed();
  clock.advance(5);
  uploads.finishDrains();
  clock.advance(30);
  EXPECT_EQ(uploads.abandons, 1);
  EXPECT_TRUE(log.lines().empty());
}

// The file the server names is outside input: the video goes only into a
// new file or an existing empty regular file at an absolute path whose last
// component is not a link. Anything else fails the start as a capture that
// does not start does (DELETE), and the file is left as it was.
TEST_F(RecorderTest, TheVideoGoesOnlyIntoANewOrEmptyRegularFile) {
  const std::string existing = folder / "notes.txt";
  std::ofstream(existing) << "my notes\n";
  const std::string link = folder / "link.mp4";
  ASSERT_EQ(::symlink(existing.c_str(), link.c_str()), 0);
  const std::string dangling = folder / "dangling.mp4";
  ASSERT_EQ(::symlink((folder / "nowhere.mp4").c_str(), dangling.c_str()), 0);
  const std::string fifo = folder / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = folder / "empty.mp4";
  std::ofstream(empty).close();
  const std::string hardLinked = folder / "hard.mp4";
  ASSERT_EQ(::link(empty.c_str(), hardLinked.c_str()), 0);
  const std::string fresh = folder / "fresh.mp4";

  struct Case {
    std::string file;
    const char* problem;  // empty: accepted
  };
  const Case cases[] = {
      {existing, "the file already exists and is not empty"},
      {link, "it is a symbolic link"},
      {dangling, "it is a symbolic link"},
      {"relative/r1.mp4", "it is not an absolute path"},
      {"", "it is not an absolute path"},
      {fresh + std::string("\0.txt", 5), "it holds a zero byte"},
      {fifo, "it is not a regular file"},
      {folder / "", "it is not a regular file"},
      {folder / "missing/r1.mp4", "No such file or directory"},
      {hardLinked, "the file has other names (hard links)"},
      {fresh, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    transport.sent.clear();
    startDone = false;
    capture.starts = 0;
    capture.file.reset();
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    start();
    reply("a/b", c.file);
    if (*c.problem == '\0') {
      EXPECT_EQ(capture.starts, 1);
      EXPECT_TRUE(capture.file);
      continue;
    }
    // A server that does not answer the DELETE holds the start's end only
    // this long.
    clock.advance(Recorder::kDeleteWait - 0.1);
    EXPECT_FALSE(startDone);
    clock.advance(0.1);
    EXPECT_EQ(capture.starts, 0);
    ASSERT_TRUE(startDone && startError);
    EXPECT_EQ(startError->code, Recorder::kRefusedFile);
    EXPECT_EQ(startError->message,
              "Quorvel will not write the recording into \"" + c.file + "\": " + c.problem + ".");
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[1].request.method + " " + transport.sent[1].request.url,
              "DELETE http://127.0.0.1:7777/api/screen-recordings/a%2Fb");
  }
  EXPECT_EQ(contents(existing), "my notes\n");
  struct stat info {};
  EXPECT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_NE(::lstat((folder / "nowhere.mp4").c_str(), &info), 0);  // not made through the link
  EXPECT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_NE(::lstat((folder / "relative").c_str(), &info), 0);

  // An existing empty file is taken as it is.
  recorder =
      std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
  capture.starts = 0;
  ASSERT_EQ(::unlink(hardLinked.c_str()), 0);
  start();
  reply("r2", empty);
  EXPECT_EQ(capture.starts, 1);
}

// No step of a start waits for ever: a chooser that gets no answer, or a
// capture that never sends its first picture, fails the start after its
// bound; what the server opened is deleted. An answer after the bound
// changes nothing.
TEST_F(RecorderTest, EveryStepOfTheStartHasABound) {
  struct Case {
    const char* name;
    bool holdPrepare;
    double bound;
    const char* message;
    std::vector<std::string> requests;
  };
  const std::string open = "POST http://127.0.0.1:7777/api/screen-recordings";
  const Case cases[] = {
      {"consent",
       true,
       Recorder::kConsentWait,
       "The desktop's screen-sharing dialog got no answer within 3 minutes.",
       {}},
      {"first picture",
       false,
       Recorder::kCaptureWait,
       "The screen capture sent no picture within 10 seconds.",
       {open, "DELETE http://127.0.0.1:7777/api/screen-recordings/r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.sent.clear();
    startDone = false;
    capture = {};
    capture.holdPrepare = c.holdPrepare;
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    watch(*recorder);
    start();
    if (!c.holdPrepare) reply("r1", folder / "r1.mp4");
    clock.advance(c.bound - 0.5);
    EXPECT_FALSE(startDone);
    EXPECT_EQ(capture.cancelledPrepares, 0);
    clock.advance(0.5);
    if (!c.requests.empty()) transport.reply(204, "");
    clock.advance(0);
    ASSERT_TRUE(startDone && startError);
    EXPECT_EQ(startError->code, Recorder::kTimedOut);
    EXPECT_EQ(startError->message, c.message);
    EXPECT_EQ(paths(), c.requests);
    // The chooser was withdrawn; a late answer of either step starts nothing.
    EXPECT_EQ(capture.cancelledPrepares, c.holdPrepare ? 1 : 0);
    if (capture.startDone) capture.startDone({});
    clock.advance(Recorder::kPumpInterval * 2);
    EXPECT_FALSE(recorder->recording());
    EXPECT_TRUE(uploads.requests.empty());
    EXPECT_EQ(capture.starts, c.holdPrepare ? 0 : 1);
  }
}

// A cancel ends the start wherever it is: in the chooser at once; while the
// server opens the recording, with its reply, after deleting what it opened;
// while the capture starts, at once after the DELETE. It ends cancelled, and
// nothing records after it.
TEST_F(RecorderTest, ACancelEndsTheStartWhereverItIs) {
  const std::string open = "POST http://127.0.0.1:7777/api/screen-recordings";
  const std::string remove = "DELETE http://127.0.0.1:7777/api/screen-recordings/r1";
  enum Step { Chooser, Server, CaptureStart };
  const std::pair<Step, std::vector<std::string>> cases[] = {
      {Chooser, {}}, {Server, {open, remove}}, {CaptureStart, {open, remove}}};
  for (const auto& [step, requests] : cases) {
    SCOPED_TRACE(step);
    transport.sent.clear();
    startDone = false;
    capture = {};
    capture.holdPrepare = step == Chooser;
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    watch(*recorder);
    start();
    if (step == CaptureStart) reply("r1", folder / "r1.mp4");
    recorder->cancel();
    recorder->cancel();  // a second one changes nothing
    clock.advance(0);
    if (step == Server) {
      EXPECT_FALSE(startDone);  // the reply decides whether there is something to delete
      reply("r1", folder / "r1.mp4");
      EXPECT_EQ(capture.starts, 0);
    }
    if (!requests.empty()) {
      EXPECT_FALSE(startDone);
      transport.reply(204, "");
    }
    clock.advance(0);
    ASSERT_TRUE(startDone && startError);
    EXPECT_EQ(startError->code, Recorder::kCancelled);
    EXPECT_EQ(paths(), requests);
    EXPECT_EQ(capture.cancelledPrepares, step == Chooser ? 1 : 0);
    if (capture.startDone) capture.startDone({});
    clock.advance(Recorder::kPumpInterval * 2);
    EXPECT_FALSE(recorder->recording());
    EXPECT_TRUE(uploads.requests.empty());
    recorder->stop();
    clock.advance(10);
    EXPECT_EQ(capture.stops, 0);
    EXPECT_EQ(stops, 0);
  }

  // Once the recording runs, a cancel does nothing: a stop ends it.
  capture = {};
  startDone = false;
  recorder =
      std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
  startRecording();
  recorder->cancel();
  EXPECT_TRUE(recorder->recording());
}

// The desktop ending the cast, or the capture failing, while the capture
// still starts fails the start: there is no video to keep, so the recording
// is deleted and the start says why.
TEST_F(RecorderTest, TheCaptureEndingWhileItStartsFailsTheStart) {
  const std::string reason = "The screen capture ended by itself.";
  for (bool byTheDesktop : {true, false}) {
    SCOPED_TRACE(byTheDesktop ? "stopped" : "ended");
    transport.sent.clear();
    startDone = false;
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    watch(*recorder);
    start();
    reply("r1", folder / "r1.mp4");
    if (byTheDesktop) {
      capture.events.stopped();
    } else {
      capture.events.ended(reason);
    }
    capture.events.fileClosed();
    ASSERT_EQ(paths().size(), 2u);
    EXPECT_EQ(paths()[1], "DELETE http://127.0.0.1:7777/api/screen-recordings/r1");
    transport.reply(204, "");
    clock.advance(0);
    ASSERT_TRUE(startDone && startError);
    EXPECT_EQ(startError->code, Recorder::kCaptureEnded);
    EXPECT_EQ(
        startError->message,
        byTheDesktop ? "The desktop ended the screen cast before the recording started." : reason);
    EXPECT_EQ(capture.stops, 0);
    EXPECT_EQ(stops, 0);
  }
}

// An id from the server goes into every later path as exactly one segment.
TEST_F(RecorderTest, AnIdStaysOneSegmentOfTheRecordingsPath) {
  start();
  reply("../../../escape", folder / "r.mp4");
  capture.startDone({});
  clock.advance(2);
  recorder->stop();
  capture.events.fileClosed();
  uploads.finishDrains();
  ASSERT_EQ(uploads.requests.size(), 1u);
  EXPECT_EQ(uploads.requests[0].url,
            "http://127.0.0.1:7777/api/screen-recordings/..%2F..%2F..%2Fescape/audio");
  ASSERT_EQ(transport.sent.size(), 2u);
  EXPECT_EQ(transport.sent[1].request.url,
            "http://127.0.0.1:7777/api/screen-recordings/..%2F..%2F..%2Fescape/finish");
}

}  // namespace
}  // namespace qv
