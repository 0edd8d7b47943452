#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

struct HttpRequest {
  std::string url;
  // The longest time without data before the request gives up, in seconds.
  double timeout = 30;
  // The longest time for the whole request, in seconds; 0: none.
  double totalTimeout = 0;
  // The request stops within a fraction of a second once this becomes true
  // (the updater is going away). Null: never.
  const std::atomic<bool>* cancel = nullptr;
  std::vector<std::string> headers;  // "Name: value"
  // Only https, redirects included; otherwise http and https.
  bool httpsOnly = false;
  // The most body bytes taken; a longer answer is abandoned as soon as it
  // announces or reaches more. 0: no limit.
  std::uint64_t maxBytes = 0;
};

struct HttpResponse {
  std::string error;  // a transport failure's description; empty when an answer came
  long status = 0;
  std::string body;       // only for get()
  bool tooLarge = false;  // abandoned at the request's maxBytes (error says so too)
  bool timedOut = false;  // a time-out of the request's (error says so too)
};

// Blocking HTTP GET on the calling thread. A fake stands in for it in unit
// tests; the program uses libcurl.
class Transport {
 public:
  // Bytes received so far and the total when known (else 0). Returning false
  // abandons the transfer.
  using Progress = std::function<bool(std::int64_t received, std::int64_t total)>;

  virtual ~Transport() = default;
  virtual HttpResponse get(const HttpRequest& request) = 0;
  // Writes the body into the open file `fd`.
  virtual HttpResponse download(const HttpRequest& request, int fd, const Progress& progress) = 0;
};

}  // namespace qv
