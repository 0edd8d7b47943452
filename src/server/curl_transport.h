#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/api_client.h"
#include "util/poster.h"

namespace qv {

// The API's HTTP client over libcurl. One worker thread drives every request
// in flight at once, so a slow or hung server delays nothing but its own
// requests; results are posted to the main loop. A request fails with a
// time-out once it has gone `timeout` seconds without sending or receiving
// anything (so a long but steady reply is never cut off), and never goes
// through a proxy: the server is always on the loopback address.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(MainLoopPoster& poster);
  // Aborts the requests in flight; their callbacks do not run.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  void send(ApiRequest request, std::function<void(HttpOutcome)> done) override;

  // Performs one request on the calling thread and blocks until it is done,
  // it has taken `totalCap` seconds (when above 0), or `cancel` becomes true.
  // For worker threads that must not wait longer than a fixed time.
  static HttpOutcome perform(const ApiRequest& request, double totalCap = 0,
                             const std::atomic<bool>* cancel = nullptr);

 private:
  struct Transfer;
  void loop();

  MainLoopPoster& poster_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Transfer>> pending_;  // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  void* multi_ = nullptr;  // CURLM*, used only by the worker apart from wake-ups
  std::thread worker_;
};

}  // namespace qv
