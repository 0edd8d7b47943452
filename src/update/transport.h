#pragma once

#include <atomic>
#include <string>

#include "net/http_client.h"
#include "util/result.h"

namespace qv {

// What an answered request got back: its status and, from get(), its body.
struct HttpReply {
  long status = 0;
  std::string body;
};

// Blocking HTTP GET on the calling thread, of the HTTP client's requests: the
// caller sets the address, the headers, the time-outs, https only and the
// size limit; the transport adds how it connects (redirects, proxy, fresh
// connections). A failure before any answer is the client's error in
// net::kErrorDomain, its code libcurl's (net::Error::kTimedOut when a
// time-out of the request's struck, net::Error::kTooLarge when the answer
// was abandoned at its maxBytes). A request stops within a fraction of a
// second once `cancel` becomes true (the updater is going away); null: never.
// A fake stands in for it in unit tests; the program uses libcurl.
class Transport {
 public:
  using Progress = net::Progress;

  virtual ~Transport() = default;
  virtual Result<HttpReply> get(const net::Request& request, const std::atomic<bool>* cancel) = 0;
  // Writes the body into the open file `fd`.
  virtual Result<HttpReply> download(const net::Request& request, int fd, const Progress& progress,
                                     const std::atomic<bool>* cancel) = 0;
};

}  // namespace qv
