#include "recording/recorder.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "recording_fakes.h"

namespace qv {
namespace {

using json = nlohmann::json;
using namespace qv::test;

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : api([] { return std::string("http://127.0.0.1:7777"); }, transport) {
    recorder =
        std::make_unique<Recorder>(clock, api, uploads, std::make_unique<FakeCapture>(capture));
    recorder->setOnStop([this](std::optional<std::string> message) {
      ++stops;
      stopMessage = message;
    });
  }

  void start() {
    recorder->start([this](std::optional<ApiError> error) {
      startDone = true;
      startError = error;
    });
  }

  // Starts a recording through a server that opens "r1".
  void startRecording() {
    start();
    transport.reply(200, R"({"id":"r1","file":"/tmp/r1.mp4"})");
    ASSERT_TRUE(capture.startDone);
    capture.startDone(std::nullopt);
    clock.advance(0);
    ASSERT_TRUE(startDone && !startError);
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : transport.sent) out.push_back(s.request.method + " " + s.request.url);
    return out;
  }

  ManualClock clock;
  FakeTransport transport;
  ApiClient api;
  FakeUploads uploads;
  FakeCapture::State capture;
  std::unique_ptr<Recorder> recorder;
  bool startDone = false;
  std::optional<ApiError> startError;
  int stops = 0;
  std::optional<std::string> stopMessage;
};

TEST_F(RecorderTest, StartOpensTheRecordingAndCapturesIntoItsFile) {
  capture.microphone = false;
  start();
  ASSERT_EQ(transport.sent.size(), 1u);
  const auto& request = transport.sent[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:7777/api/screen-recordings");
  EXPECT_EQ(json::parse(*request.body), (json{{"action", "start"},
                                              {"native", true},
                                              {"mimeType", "video/mp4"},
                                              {"transcribe", {{"mic", false}, {"system", true}}}}));
  transport.reply(201, R"({"id":"r1","file":"/tmp/r1.mp4","other":1})");
  EXPECT_EQ(capture.file, "/tmp/r1.mp4");
  EXPECT_FALSE(capture.micRequested);
  clock.advance(3);
  EXPECT_TRUE(uploads.requests.empty());  // no pump before capture runs
  capture.startDone(std::nullopt);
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
    std::optional<ApiError> captureError;
    ApiError expected;
    std::vector<std::string> requests;
  };
  const std::string open = "POST http://127.0.0.1:7777/api/screen-recordings";
  const ApiError captureError{"gstreamer", 3, "Could not open X display"};
  const Case cases[] = {
      {"no screen", false, {}, {}, {"Quorvel", 1, "No screen to record"}, {}},
      {"server error", true, {{500, "no space"}}, {}, {"Quorvel", 500, "no space"}, {open}},
      {"id not a text",
       true,
       {{200, R"({"id":7,"file":"/tmp/x.mp4"})"}},
       {},
       {"Quorvel", 2, "The server did not start a recording"},
       {open}},
      {"no file",
       true,
       {{200, R"({"id":"r1"})"}},
       {},
       {"Quorvel", 2, "The server did not start a recording"},
       {open}},
      {"capture fails",
       true,
       {{200, R"({"id":"r 1","file":"/tmp/x.mp4"})"}},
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
    start();
    if (c.reply) transport.reply(c.reply->first, c.reply->second);
    if (c.captureError) capture.startDone(c.captureError);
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

TEST_F(RecorderTest, EmptyTickStillUploadsAndCaptureEndingStops) {
  startRecording();
  // The clock is behind the emitted stream after a take of everything: the
  // next tick has nothing due and still sends its chunk.
  std::vector<float> ahead(80000, 0.1f);
  recorder->mixer().addMono(ahead.data(), ahead.size(), 0);
  recorder->mixer().take(true);
  clock.advance(2);
  ASSERT_EQ(uploads.requests.size(), 1u);
  EXPECT_EQ(uploads.requests[0].body, "");

  capture.events.ended();
  EXPECT_FALSE(recorder->recording());
  EXPECT_EQ(capture.stops, 1);
}

}  // namespace
}  // namespace qv
