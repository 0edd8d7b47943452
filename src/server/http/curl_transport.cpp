/*
 * Fits the shared HTTP client to the API's transport interface by copying fields: ApiRequest to
 * net::Request on the way out, net::Response to HttpOutcome on the way back. send() and perform()
 * share both conversions, so they report errors and replies alike.
 */
#include "server/http/curl_transport.h"

namespace qv {

namespace {

constexpr const char* kCurlDomain = "curl";

net::Request toNet(const ApiRequest& request, double totalCap) {
  net::Request out;
  out.url = request.url;
  out.method = request.method;
  out.headers = request.headers;
  out.body = request.body;
  out.idleTimeout = request.timeout;
  out.totalCap = totalCap;
  out.noProxy = true;
  return out;
}

HttpOutcome toOutcome(net::Response response) {
  HttpOutcome out;
  if (response.error) {
    out.transportError =
        ApiError{kCurlDomain, response.error->code, std::move(response.error->message)};
    return out;
  }
  out.isHttp = response.status != 0;
  out.status = response.status;
  out.body = std::move(response.body);
  return out;
}

}  // namespace

void CurlTransport::send(ApiRequest request, std::function<void(HttpOutcome)> done) {
  client_.send(toNet(request, 0), [this, done = std::move(done)](net::Response response) mutable {
    // Two hops: the client's callback converts the reply, then the poster brings `done` to the
    // main loop.
    poster_.post([done = std::move(done), outcome = toOutcome(std::move(response))]() mutable {
      done(std::move(outcome));
    });
  });
}

HttpOutcome CurlTransport::perform(const ApiRequest& request, double totalCap,
                                   const std::atomic<bool>* cancel) {
  return toOutcome(net::perform(toNet(request, totalCap), cancel));
}

}  // namespace qv
