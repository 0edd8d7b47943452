#include "update/curl_transport.h"

#include <algorithm>

#include "net/http_client.h"

namespace qv {
namespace {

net::Request plainRequest(const HttpRequest& request) {
  net::Request out;
  out.url = request.url;
  for (const auto& line : request.headers) {
    auto colon = line.find(':');
    auto value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.headers.emplace_back(line.substr(0, colon), value);
  }
  out.idleTimeout = request.timeout;
  out.totalCap = request.totalTimeout;
  out.connectTimeout = std::min(request.timeout, CurlUpdateTransport::kConnectTimeout);
  out.followRedirects = true;
  out.httpsOnly = request.httpsOnly;
  out.freshConnection = true;
  out.maxBytes = request.maxBytes;
  return out;
}

HttpResponse toResponse(net::Response response) {
  HttpResponse out;
  out.tooLarge = response.tooLarge;
  if (response.error) {
    out.timedOut = response.error->code == net::Error::kTimedOut;
    out.error = response.error->code == net::Error::kSetupFailed
                    ? "The network library could not be started"
                    : std::move(response.error->message);
    return out;
  }
  out.status = response.status;
  out.body = std::move(response.body);
  return out;
}

}  // namespace

net::Request CurlUpdateTransport::toNet(const HttpRequest& request) const {
  net::Request out = plainRequest(request);
  if (proxyFor_) {
    if (auto proxy = proxyFor_(request.url)) out.proxy = *proxy;
  }
  return out;
}

HttpResponse CurlUpdateTransport::get(const HttpRequest& request) {
  return toResponse(net::perform(toNet(request), request.cancel));
}

HttpResponse CurlUpdateTransport::download(const HttpRequest& request, int fd,
                                           const Progress& progress) {
  return toResponse(net::download(toNet(request), fd, progress, request.cancel));
}

}  // namespace qv
