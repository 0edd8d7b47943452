#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The HTTP client's request, answer and error as plain values: the one
// request type of everything that speaks HTTP, also of code that builds
// requests without linking the client (the API client in the core).
namespace qv::net {

struct Request {
  std::string url;
  // Empty: GET (or POST when there is a body), as libcurl chooses.
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::optional<std::string> body;

  // The longest time without sending or receiving anything, in seconds: a long
  // but steady transfer is never cut off.
  double idleTimeout = 30;
  // The longest time to connect; 0: the idle time-out.
  double connectTimeout = 0;
  // The longest time for the whole request (blocking mode only); 0: none.
  double totalCap = 0;

  // Follow redirects (at most 10).
  bool followRedirects = false;
  // Only https, redirects included; otherwise http and https.
  bool httpsOnly = false;
  // Never through a proxy, whatever the environment says.
  bool noProxy = false;
  // Through this proxy ("http://host:port", "socks5://host:port"); empty:
  // the one the environment names, if any (http_proxy, https_proxy,
  // no_proxy as libcurl reads them).
  std::string proxy;
  // A new connection rather than one kept from an earlier request.
  bool freshConnection = false;
  // The most body bytes taken; a longer answer is abandoned as soon as it
  // announces or reaches more. 0: no limit.
  std::uint64_t maxBytes = 0;

  // The first header of that name (in any case); none when there is none.
  std::optional<std::string> header(const std::string& name) const {
    auto same = [](const std::string& a, const std::string& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    };
    for (const auto& [key, value] : headers) {
      if (same(key, name)) return value;
    }
    return std::nullopt;
  }
};

// The domain callers report the client's errors in.
inline constexpr const char* kErrorDomain = "curl";

// libcurl's code and message.
struct Error {
  // The handle could not be made: nothing was sent.
  static constexpr long kSetupFailed = 2;  // CURLE_FAILED_INIT
  static constexpr long kTimedOut = 28;    // CURLE_OPERATION_TIMEDOUT
  static constexpr long kTooLarge = 63;    // CURLE_FILESIZE_EXCEEDED: abandoned at maxBytes
  long code = 0;
  std::string message;
};

struct Response {
  std::optional<Error> error;  // a transport failure; empty when an answer came
  long status = 0;             // 0 when the peer did not answer in HTTP
  std::string body;            // empty when downloaded into a file
  bool tooLarge = false;       // abandoned at maxBytes (error says so too)
};

}  // namespace qv::net
