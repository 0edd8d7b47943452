#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/request.h"
#include "util/result.h"

namespace qv {

// One request to the server's HTTP API: the HTTP client's own request, as
// buildApiRequest() makes it.
using ApiRequest = net::Request;
// The longest time an API request may go without sending or receiving data.
inline constexpr double kApiTimeout = 20;

// An error with a domain, a code and the text shown to the user: the
// server's status in kApiDomain, or the transport's own ("curl").
using ApiError = Error;
inline constexpr const char* kApiDomain = "Quorvel";

// A reply as it came: its status and whole body.
struct HttpReply {
  bool isHttp = true;  // false when the peer answered with something that is not HTTP
  long status = 0;
  std::string body;
};
// What a transport reports: the reply, or the error that came before any
// (connection refused, time-out), in the transport's own domain ("curl").
using HttpOutcome = Result<HttpReply>;

// The result of one call: the reply's JSON object (empty when the reply held
// none), or the error.
using ApiResult = Result<nlohmann::json>;

// Sends requests off the main thread. `done` runs once, on the main loop,
// whatever happens to the request.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual void send(ApiRequest request, std::function<void(HttpOutcome)> done) = 0;
};

// `base` (no trailing slash) with `path` appended as one path component:
// exactly one slash between, and every character that has a meaning in an
// address besides a path (such as "?", "#", "%" or a blank) percent-encoded, so
// that text spliced into a path never becomes a query or a fragment.
std::string appendPath(const std::string& base, const std::string& path);

// A request's path, kept in the form the address carries it. Fixed paths are
// written as text and encoded as appendPath() does; text from outside that
// must stay one level of the path (an id from a reply) goes in through
// withSegment(), which encodes it whole, "/" included.
class ApiPath {
 public:
  ApiPath(
      const std::string& text);  // NOLINT(google-explicit-constructor): paths are written as text
  ApiPath(const char* text) : ApiPath(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  // `head`, then `segment` as exactly one level (every byte but letters,
  // digits and "-._~" percent-encoded), then `tail`. None for "", "." and
  // "..", which would name no level, this one, or the one above.
  static std::optional<ApiPath> withSegment(const std::string& head, const std::string& segment,
                                            const std::string& tail);

  // The address of this path below `base`, with exactly one slash between.
  std::string url(const std::string& base) const;

 private:
  ApiPath() = default;
  std::string encoded_;  // without leading slashes
};

// Builds a request: "X-Vault-Write: 1" always; a JSON map wins over raw bytes.
// A map that cannot be encoded (text that is not UTF-8, a number that is not
// finite) leaves the JSON content type without a body.
ApiRequest buildApiRequest(const std::string& base, const std::string& method, const ApiPath& path,
                           const std::optional<nlohmann::json>& json,
                           const std::optional<std::string>& bytes = std::nullopt);

// Maps a transport's outcome to the result of a call.
ApiResult readApiReply(HttpOutcome outcome);


// Builds, sends and reads API calls against the server at the current base
// address. Holds no state of its own; calls are independent.
class ApiClient {
 public:
  ApiClient(std::function<std::string()> base, HttpTransport& transport)
      : base_(std::move(base)), transport_(transport) {}

  ApiRequest request(const std::string& method, const ApiPath& path,
                     const std::optional<nlohmann::json>& json,
                     const std::optional<std::string>& bytes = std::nullopt) const {
    return buildApiRequest(base_(), method, path, json, bytes);
  }

  // `done` runs on the main loop with the result.
  void call(const std::string& method, const ApiPath& path,
            const std::optional<nlohmann::json>& json, std::function<void(ApiResult)> done);

  HttpTransport& transport() { return transport_; }

 private:
  std::function<std::string()> base_;
  HttpTransport& transport_;
};

}  // namespace qv
