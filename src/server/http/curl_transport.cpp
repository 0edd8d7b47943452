#include "server/http/curl_transport.h"

namespace qv {

namespace {

constexpr const char* kCurlDomain = "curl";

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
  client_.send(std::move(request), [this, done = std::move(done)](net::Response response) mutable {
    poster_.post([done = std::move(done), outcome = toOutcome(std::move(response))]() mutable {
      done(std::move(outcome));
    });
  });
}

}  // namespace qv
