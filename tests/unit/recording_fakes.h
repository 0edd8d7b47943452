#pragma once

#include <deque>
#include <vector>

#include "recording/recorder.h"
#include "recording/recording_controls.h"
#include "server/api_client.h"

namespace qv::test {

// Holds every request until the test answers it.
class FakeTransport : public HttpTransport {
 public:
  struct Sent {
    ApiRequest request;
    std::function<void(HttpOutcome)> done;
  };
  void send(ApiRequest request, std::function<void(HttpOutcome)> done) override {
    sent.push_back({std::move(request), std::move(done)});
  }
  // Answers the oldest unanswered request.
  void reply(long status, std::string body) {
    for (auto& s : sent) {
      if (s.done) {
        auto done = std::move(s.done);
        s.done = nullptr;
        HttpOutcome outcome;
        outcome.status = status;
        outcome.body = std::move(body);
        done(std::move(outcome));
        return;
      }
    }
    ADD_FAILURE() << "no request to answer";
  }
  std::vector<Sent> sent;
};

class FakeUploads : public UploadQueue {
 public:
  void enqueue(ApiRequest request) override { requests.push_back(std::move(request)); }
  void drain(std::function<void()> done) override { drains.push_back(std::move(done)); }
  void finishDrains() {
    auto pending = std::move(drains);
    drains.clear();
    for (auto& done : pending) done();
  }
  std::vector<ApiRequest> requests;
  std::vector<std::function<void()>> drains;
};

class FakeCapture : public Capture {
 public:
  struct State {
    bool microphone = true;
    std::optional<ScreenArea> screen = ScreenArea{0, 0, 1920, 1080};
    std::string file;
    bool micRequested = false;
    Events events;
    std::function<void(std::optional<ApiError>)> startDone;
    int stops = 0;
  };
  explicit FakeCapture(State& state) : state_(state) {}
  bool microphoneAvailable() override { return state_.microphone; }
  std::optional<ScreenArea> screenUnderPointer() override { return state_.screen; }
  void start(const std::string& file, const ScreenArea&, bool microphone, PcmMixer&, Events events,
             std::function<void(std::optional<ApiError>)> done) override {
    state_.file = file;
    state_.micRequested = microphone;
    state_.events = std::move(events);
    state_.startDone = std::move(done);
  }
  void stop() override { ++state_.stops; }

 private:
  State& state_;
};

}  // namespace qv::test
