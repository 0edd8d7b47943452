#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/request.h"

// The program's one HTTP client, over libcurl. Everything that speaks HTTP
// (the API client, the upload worker, the updater) goes through here, so the
// time-outs, redirects, proxies and size limits are set up in one place.
namespace qv::net {

// Bytes received so far and the total when known (else 0). Returning false
// abandons the transfer.
using Progress = std::function<bool(std::int64_t received, std::int64_t total)>;

// Blocking: performs the request on the calling thread. It stops within a
// fraction of a second once `cancel` becomes true, in whatever phase it is
// (resolving, connecting, the handshake, waiting for data).
Response perform(const Request& request, const std::atomic<bool>* cancel = nullptr);

// Blocking, the body written into the open file `fd` instead of kept; stops
// as perform() does.
Response download(const Request& request, int fd, const Progress& progress,
                  const std::atomic<bool>* cancel = nullptr);

// Asynchronous: one worker thread drives every request in flight at once from
// one multi handle, so a slow or hung peer delays nothing but its own
// requests. `done` runs on the worker thread.
class AsyncClient {
 public:
  AsyncClient();
  // Aborts the requests in flight; their callbacks do not run.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  void send(Request request, std::function<void(Response)> done);

 private:
  struct Transfer;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Transfer>> pending_;  // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  void* multi_ = nullptr;  // CURLM*, used only by the worker apart from wake-ups
  std::thread worker_;
};

}  // namespace qv::net
