/*
 * Passes requests to the asynchronous client and carries each reply to the main loop, already
 * turned into the API's own outcome.
 */
#include "server/http/curl_transport.h"

namespace qv {

namespace {

HttpOutcome toOutcome(net::Response response) {
  if (response.error) return ApiError{net::kErrorDomain, response.error->code, std::move(response.error->message)};
  // Status 0 is taken to mean that the peer did not answer in HTTP.
  return HttpReply{response.status != 0, response.status, std::move(response.body)};
}

}  // namespace

void CurlTransport::send(ApiRequest request, std::function<void(HttpOutcome)> done) {
  client_.send(std::move(request), [this, done = std::move(done)](net::Response response) mutable {
    poster_.post([done = std::move(done), outcome = toOutcome(std::move(response))]() mutable {
      done(std::move(outcome));
    });
  });
}

}  // namespace qv
