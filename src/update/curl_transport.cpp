/*
 * Runs the updater's requests through the blocking net/ client, giving each the same connection
 * settings first and turning each response into a reply or an error.
 */
#include "update/curl_transport.h"

#include <algorithm>

namespace qv {
namespace {

// Only a transport error becomes an Error; an HTTP status such as 404 comes back as a reply, so
// callers must check it.
Result<HttpReply> toReply(net::Response response) {
  if (response.error) {
    std::string message = response.error->code == net::Error::kSetupFailed
                              ? "The network library could not be started"
                              : std::move(response.error->message);
    return Error{net::kErrorDomain, response.error->code, std::move(message)};
  }
  return HttpReply{response.status, std::move(response.body)};
}

}  // namespace

net::Request CurlUpdateTransport::connected(net::Request request) const {
  // The smaller limit wins: an idle timeout of 10 gives 10, one of 60 gives 30.
  request.connectTimeout = std::min(request.idleTimeout, kConnectTimeout);
  request.followRedirects = true;
  request.freshConnection = true;
  if (proxyFor_) {
    // Without an answer, the proxy already in the request stays.
    if (auto proxy = proxyFor_(request.url)) request.proxy = *proxy;
  }
  return request;
}

Result<HttpReply> CurlUpdateTransport::get(const net::Request& request,
                                           const std::atomic<bool>* cancel) {
  return toReply(net::perform(connected(request), cancel));
}

Result<HttpReply> CurlUpdateTransport::download(const net::Request& request, int fd,
                                                const Progress& progress,
                                                const std::atomic<bool>* cancel) {
  return toReply(net::download(connected(request), fd, progress, cancel));
}

}  // namespace qv
