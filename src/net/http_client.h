#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The program's one HTTP client, over libcurl. Everything that speaks HTTP
// (the API client, the upload worker, the updater) goes through here, so the
// time-outs, redirects, proxies and size limits are set up in one place.
namespace qv::net {

struct Request {
  std::string url;
  // Empty: GET (or POST when there is a body), as libcurl chooses.
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::optional<std::string> body;

  // The longest time without sending or receiving anything, in seconds: a long
  // but steady transfer is never cut off.
  double idleTimeout = 30;
  // The longest time to connect; 0: the idle time-out.
  double connectTimeout = 0;
  // The longest time for the whole request (blocking mode only); 0: none.
  double totalCap = 0;

  // Follow redirects (at most 10).
  bool followRedirects = false;
  // Only https, redirects included; otherwise http and https.
  bool httpsOnly = false;
  // Never through a proxy, whatever the environment says.
  bool noProxy = false;
  // Through this proxy ("http://host:port", "socks5://host:port"); empty:
  // the one the environment names, if any (http_proxy, https_proxy,
  // no_proxy as libcurl reads them).
  std::string proxy;
  // A new connection rather than one kept from an earlier request.
  bool freshConnection = false;
  // The most body bytes taken; a longer answer is abandoned as soon as it
  // announces or reaches more. 0: no limit.
  std::uint64_t maxBytes = 0;
};

// The domain callers report the client's errors in.
inline constexpr const char* kErrorDomain = "curl";

// libcurl's code and message.
struct Error {
  // The handle could not be made: nothing was sent.
  static constexpr long kSetupFailed = 2;  // CURLE_FAILED_INIT
  static constexpr long kTimedOut = 28;    // CURLE_OPERATION_TIMEDOUT
  static constexpr long kTooLarge = 63;    // CURLE_FILESIZE_EXCEEDED: abandoned at maxBytes
  long code = 0;
  std::string message;
};

struct Response {
  std::optional<Error> error;  // a transport failure; empty when an answer came
  long status = 0;             // 0 when the peer did not answer in HTTP
  std::string body;            // empty when downloaded into a file
  bool tooLarge = false;       // abandoned at maxBytes (error says so too)
};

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
