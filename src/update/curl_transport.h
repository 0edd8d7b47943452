#pragma once

#include "update/transport.h"

namespace qv {

// libcurl with the system's certificate store and full verification of the
// peer and its name; there is deliberately no way to weaken either.
class CurlUpdateTransport : public Transport {
 public:
  static constexpr long kConnectTimeout = 30;

  CurlUpdateTransport();
  HttpResponse get(const HttpRequest& request) override;
  HttpResponse download(const HttpRequest& request, int fd, const Progress& progress) override;
};

}  // namespace qv
