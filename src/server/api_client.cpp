/*
 * Turns a method, a path and an optional body into a request, and a transport's outcome into a
 * JSON object or an error. ApiClient::call() joins the two halves: it builds the request at the
 * current base address, hands it to the transport and passes the outcome through readApiReply() to
 * the caller. Paths are encoded once, when an ApiPath is made, so url() only joins.
 */
#include "server/api_client.h"

#include <cmath>
#include <cstring>

#include "util/utf8.h"

namespace qv {

namespace {

bool allowedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's closing zero byte, so zero is ruled out separately. "%" is not
  // in the list: text already encoded as "%20" becomes "%2520".
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

// JSON has no NaN or infinity; a map holding one cannot be encoded.
bool allFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

std::optional<std::string> encodeJson(const nlohmann::json& json) {
  // dump() would write a NaN as null without an error, so such numbers are caught first.
  if (!allFinite(json)) return std::nullopt;
  try {
    return json.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

// The byte must be unsigned: shifting a negative char would index before the table. A blank (0x20)
// becomes "%20".
void percentEncode(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

std::string encodePathText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (allowedInPath(c)) {
      out += static_cast<char>(c);
    } else {
      percentEncode(out, c);
    }
  }
  return out;
}

std::string withoutLeadingSlashes(const std::string& text) {
  std::size_t start = text.find_first_not_of('/');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

ApiPath::ApiPath(const std::string& text) : encoded_(encodePathText(withoutLeadingSlashes(text))) {}

// Head "items/", segment "a/b" and tail "/x" give "items/a%2Fb/x"; the tail must bring its own
// slash.
std::optional<ApiPath> ApiPath::withSegment(const std::string& head, const std::string& segment,
                                            const std::string& tail) {
  // Dots are not encoded below, so "." and ".." would reach the address as they are.
  if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
  ApiPath path;
  path.encoded_ = encodePathText(withoutLeadingSlashes(head));
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      path.encoded_ += static_cast<char>(c);
    } else {
      percentEncode(path.encoded_, c);
    }
  }
  path.encoded_ += encodePathText(tail);
  return path;
}

std::string ApiPath::url(const std::string& base) const {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + '/' + encoded_;
}

std::string appendPath(const std::string& base, const std::string& path) {
  return ApiPath(path).url(base);
}

ApiRequest buildApiRequest(const std::string& base, const std::string& method, const ApiPath& path,
                           const std::optional<nlohmann::json>& json,
                           const std::optional<std::string>& bytes) {
  ApiRequest request;
  request.url = path.url(base);
  request.method = method;
  request.headers.emplace_back("X-Vault-Write", "1");
  request.idleTimeout = kApiTimeout;
  // The server is always on the loopback address.
  request.noProxy = true;
  if (json) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = encodeJson(*json);
  } else if (bytes) {
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.body = *bytes;
  }
  return request;
}

ApiResult readApiReply(HttpOutcome outcome) {
  if (!outcome.ok()) return outcome.error();
  HttpReply& reply = outcome.value();
  if (reply.isHttp && reply.status >= 200 && reply.status <= 299) {
    // With exceptions off, bad JSON comes back as discarded. A 2xx reply with an empty body, an
    // array or plain text still counts as success and gives an empty object.
    auto json = nlohmann::json::parse(reply.body, nullptr, false);
    if (!json.is_discarded() && json.is_object()) return json;
    return nlohmann::json::object();
  }
  long status = reply.isHttp ? reply.status : 0;
  // The body becomes the error text only when it is valid UTF-8; a binary body with status 500
  // gives "HTTP 500".
  std::string text =
      isValidUtf8(reply.body) ? std::move(reply.body) : "HTTP " + std::to_string(status);
  return ApiError{kApiDomain, status, std::move(text)};
}

void ApiClient::call(const std::string& method, const ApiPath& path,
                     const std::optional<nlohmann::json>& json,
                     std::function<void(ApiResult)> done) {
  // The callback holds only the caller's function, not this client, so the client may go before
  // the reply comes.
  transport_.send(request(method, path, json), [done = std::move(done)](HttpOutcome outcome) {
    done(readApiReply(std::move(outcome)));
  });
}

}  // namespace qv
