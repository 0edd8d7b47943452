#pragma once

#include "net/http_client.h"
#include "server/api_client.h"
#include "util/poster.h"

namespace qv {

// The API client's transport: the one HTTP client (net/) in its asynchronous
// mode, results posted to the main loop. A request fails with a time-out once
// it has gone its idle time-out without sending or receiving anything (so a
// long but steady reply is never cut off); buildApiRequest() sends none
// through a proxy: the server is always on the loopback address.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(MainLoopPoster& poster) : poster_(poster) {}
  // Aborts the requests in flight; their callbacks do not run.
  ~CurlTransport() override = default;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  void send(ApiRequest request, std::function<void(HttpOutcome)> done) override;

 private:
  MainLoopPoster& poster_;
  // Last, so that it stops (and no callback runs) before the rest goes.
  net::AsyncClient client_;
};

}  // namespace qv
