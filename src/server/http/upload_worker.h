#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "server/upload_queue.h"
#include "util/poster.h"

namespace qv {

// The upload queue on one worker thread over the HTTP client. A request that takes
// longer than `cap` seconds is given up, so a hung server delays each later
// upload by at most that much and never blocks the caller.
class UploadWorker : public UploadQueue {
 public:
  static constexpr double kCap = 20;

  explicit UploadWorker(MainLoopPoster& poster, double cap = kCap);
  // Gives up the request in flight; queued ones and drains are dropped.
  ~UploadWorker() override;
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  void enqueue(ApiRequest request) override;
  void drain(std::function<void()> done) override;
  std::size_t abandon() override;

 private:
  struct Item {
    std::optional<ApiRequest> request;
    std::function<void()> drained;
  };
  void loop();

  MainLoopPoster& poster_;
  const double cap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  bool inFlight_ = false;   // guarded by mutex_
  // Ends the request in flight; set with mutex_ held, cleared by the worker
  // (also with it held) before each request.
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace qv
