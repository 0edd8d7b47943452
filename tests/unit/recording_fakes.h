#pragma once

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "recording/recorder.h"
#include "recording/recording_controls.h"
#include "server/api_client.h"

namespace qv::test {

// A temporary folder removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string and not a
    // literal.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-recording-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error_code a failed removal is not thrown; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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
        // The callback is taken out and cleared before it runs, so the entry already counts as
        // answered if the callback sends again. Such a send may reallocate the vector, which is
        // why s is not touched after the call.
        auto done = std::move(s.done);
        s.done = nullptr;
        done(HttpReply{true, status, std::move(body)});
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
  std::size_t abandon() override {
    ++abandons;
    return unsent;
  }
  void finishDrains() {
    // The list is moved away first: a drain requested from inside a callback waits for the next
    // finishDrains() and does not disturb this loop.
    auto pending = std::move(drains);
    drains.clear();
    for (auto& done : pending) done();
  }
  std::vector<ApiRequest> requests;
  std::vector<std::function<void()>> drains;
  int abandons = 0;
  std::size_t unsent = 0;  // what abandon() answers
};

class FakeCapture : public Capture {
 public:
  struct State {
    std::optional<std::string> microphone = "mic-source";
    std::optional<ScreenArea> screen = ScreenArea{0, 0, 1920, 1080};
    UniqueFd file;
    std::optional<std::string> micRequested;
    Events events;
    std::function<void(Status)> startDone;
    int starts = 0;
    int stops = 0;
    // With holdPrepare, prepare() waits for the test to call prepareDone.
    bool holdPrepare = false;
    int prepares = 0;
    int cancelledPrepares = 0;
    // cancelPrepare() takes a non-empty value to mean that a prepare is still waiting.
    std::function<void(Status)> prepareDone;
  };
  explicit FakeCapture(State& state) : state_(state) {}
  void prepare(std::function<void(Status)> done) override {
    ++state_.prepares;
    if (state_.holdPrepare) {
      state_.prepareDone = std::move(done);
    } else {
      done({});
    }
  }
  void cancelPrepare() override {
    if (!state_.prepareDone) return;
    ++state_.cancelledPrepares;
    // Emptied before the call, so a second cancel finds nothing to answer.
    std::exchange(state_.prepareDone, nullptr)(Recorder::cancelled());
  }
  std::optional<std::string> findMicrophone() override { return state_.microphone; }
  std::optional<ScreenArea> screenUnderPointer() override { return state_.screen; }
  void start(UniqueFd file, const ScreenArea&, const std::optional<std::string>& microphone,
             PcmMixer&, Events events, std::function<void(Status)> done) override {
    ++state_.starts;
    state_.file = std::move(file);
    state_.micRequested = microphone;
    state_.events = std::move(events);
    state_.startDone = std::move(done);
  }
  void stop() override { ++state_.stops; }

 private:
  State& state_;
};

}  // namespace qv::test
