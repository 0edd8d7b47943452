#include "update/curl_transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace qv {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  std::string writeError;
  const Transport::Progress* progress = nullptr;
  std::uint64_t maxBytes = 0;
  std::uint64_t received = 0;
  bool tooLarge = false;
};

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * count;
  // Counted as it arrives: an answer without a length, or one that lies
  // about it, is cut off here rather than held whole.
  sink->received += total;
  if (sink->maxBytes && sink->received > sink->maxBytes) {
    sink->tooLarge = true;
    return 0;
  }
  if (sink->body) {
    sink->body->append(data, total);
    return total;
  }
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->writeError = std::string("Cannot save the download: ") + std::strerror(errno);
      return 0;  // curl stops with a write error
    }
    done += static_cast<size_t>(n);
  }
  return total;
}

int progress_cb(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->progress && *sink->progress && !(*sink->progress)(dlnow, dltotal)) return 1;
  return 0;
}

HttpResponse perform(const HttpRequest& request, Sink& sink) {
  HttpResponse response;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.error = "The network library could not be started";
    return response;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& header : request.headers) {
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  char errors[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  const char* protocols = request.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Never from a cache: the feed must be asked afresh each time.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // The time-out counts the longest time without data, not the whole
  // transfer: a large archive on a slow line is fine while bytes arrive.
  long seconds = std::lround(std::ceil(request.timeout));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(seconds, CurlUpdateTransport::kConnectTimeout));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An answer that announces more than the limit is refused before its body.
  if (request.maxBytes) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  }
  sink.maxBytes = request.maxBytes;

  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_FILESIZE_EXCEEDED) sink.tooLarge = true;
  if (sink.tooLarge) {
    response.tooLarge = true;
    response.error = "The answer is larger than " + std::to_string(request.maxBytes) + " bytes";
    return response;
  }
  if (code != CURLE_OK) {
    if (!sink.writeError.empty()) {
      response.error = sink.writeError;
    } else {
      response.error = errors[0] ? errors : curl_easy_strerror(code);
    }
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

CurlUpdateTransport::CurlUpdateTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse CurlUpdateTransport::get(const HttpRequest& request) {
  std::string body;
  Sink sink;
  sink.body = &body;
  auto response = perform(request, sink);
  response.body = std::move(body);
  return response;
}

HttpResponse CurlUpdateTransport::download(const HttpRequest& request, int fd, const Progress& progress) {
  Sink sink;
  sink.fd = fd;
  sink.progress = &progress;
  return perform(request, sink);
}

}  // namespace qv
