#pragma once

#include <functional>
#include <optional>
#include <string>

#include "update/transport.h"

namespace qv {

// The updater's transport: the one HTTP client (net/) in its blocking modes,
// redirects followed, each request on a fresh connection.
class CurlUpdateTransport : public Transport {
 public:
  static constexpr double kConnectTimeout = 30;

  // The proxy for an address as the desktop's settings give it, asked
  // before each request on the calling thread; none (or no function): the
  // environment's, as libcurl reads it.
  using ProxyFor = std::function<std::optional<std::string>(const std::string& url)>;
  CurlUpdateTransport() = default;
  explicit CurlUpdateTransport(ProxyFor proxyFor) : proxyFor_(std::move(proxyFor)) {}

  Result<HttpReply> get(const net::Request& request, const std::atomic<bool>* cancel) override;
  Result<HttpReply> download(const net::Request& request, int fd, const Progress& progress,
                             const std::atomic<bool>* cancel) override;

 private:
  net::Request connected(net::Request request) const;

  ProxyFor proxyFor_;
};

}  // namespace qv
