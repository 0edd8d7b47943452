#pragma once

#include "update/transport.h"

namespace qv {

// The updater's transport: the one HTTP client (net/) in its blocking modes,
// redirects followed, each request on a fresh connection.
class CurlUpdateTransport : public Transport {
 public:
  static constexpr double kConnectTimeout = 30;

  HttpResponse get(const HttpRequest& request) override;
  HttpResponse download(const HttpRequest& request, int fd, const Progress& progress) override;
};

}  // namespace qv
