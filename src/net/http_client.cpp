#include "net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "util/text.h"

namespace qv::net {

static_assert(Error::kSetupFailed == CURLE_FAILED_INIT);
static_assert(Error::kTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(Error::kTooLarge == CURLE_FILESIZE_EXCEEDED);

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the worker looks at a request in flight for its idle time-out.
constexpr int kPollMs = 200;

// Once for the process, before the first handle: libcurl's global set-up is
// not thread-safe, and every client reaches it through here.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long toMs(double seconds) { return static_cast<long>(std::ceil(std::max(0.0, seconds) * 1000)); }

Response setupFailure() {
  Response out;
  out.error = Error{Error::kSetupFailed, curl_easy_strerror(CURLE_FAILED_INIT)};
  return out;
}

}  // namespace

// One easy handle with its buffers and the state its callbacks keep.
struct Transfer {
  Request request;
  const std::atomic<bool>* cancel = nullptr;
  const Progress* progress = nullptr;
  int fd = -1;  // when downloading into a file; else the body is kept

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  SteadyClock::time_point lastActivity = SteadyClock::now();
  curl_off_t seenDown = 0;
  curl_off_t seenUp = 0;
  std::uint64_t received = 0;
  bool idleTimedOut = false;
  bool tooLarge = false;
  std::string writeError;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t total = size * count;
    self->lastActivity = SteadyClock::now();
    // Counted as it arrives: an answer without a length, or one that lies
    // about it, is cut off here rather than held whole.
    self->received += total;
    if (self->request.maxBytes && self->received > self->request.maxBytes) {
      self->tooLarge = true;
      return 0;
    }
    if (self->fd < 0) {
      self->body.append(data, total);
      return total;
    }
    size_t done = 0;
    while (done < total) {
      ssize_t n = ::write(self->fd, data + done, total - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        self->writeError = std::string("Cannot save the download: ") + std::strerror(errno);
        return 0;  // libcurl stops with a write error
      }
      done += static_cast<size_t>(n);
    }
    return total;
  }

  static size_t header_cb(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->lastActivity = SteadyClock::now();
    return size * count;
  }

  // Called by libcurl during the transfer, and about once a second or at each
  // poll while nothing moves: the one place where the idle time is measured.
  // libcurl's own time-outs count the whole request, and its low-speed limit
  // an average, not the longest time without data.
  static int progress_cb(void* user, curl_off_t downTotal, curl_off_t down, curl_off_t,
                         curl_off_t up) {
    auto* self = static_cast<Transfer*>(user);
    auto now = SteadyClock::now();
    if (down != self->seenDown || up != self->seenUp) {
      self->seenDown = down;
      self->seenUp = up;
      self->lastActivity = now;
    }
    if (self->cancel && self->cancel->load()) return 1;
    if (self->progress && *self->progress && !(*self->progress)(down, downTotal)) return 1;
    if (std::chrono::duration<double>(now - self->lastActivity).count() >=
        self->request.idleTimeout) {
      self->idleTimedOut = true;
      return 1;
    }
    return 0;
  }

  bool setup() {
    initCurlOnce();
    easy = curl_easy_init();
    if (!easy) return false;
    const char* protocols = request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    if (request.followRedirects) {
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    }
    if (request.noProxy) {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    } else if (!request.proxy.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
    }
    // Never from a cache or an earlier connection when asked: a feed must be
    // asked afresh each time.
    if (request.freshConnection) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    // The system's certificate store with full verification of the peer and
    // its name; there is deliberately no way to weaken either.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A request given up while a name is being resolved leaves the
    // resolver's thread to end on its own rather than waiting for it: a
    // cancel (a quit) must not wait for a slow name server.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!request.method.empty()) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    bool hasType = false;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
      if (toLower(name) == "content-type") hasType = true;
    }
    // libcurl would add a form content type to every body, and an
    // "Expect: 100-continue" round trip to large ones.
    if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    double connect = request.connectTimeout > 0 ? request.connectTimeout : request.idleTimeout;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, toMs(connect)));
    if (request.totalCap > 0) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, toMs(request.totalCap)));
    }
    // An answer that announces more than the limit is refused before its body.
    if (request.maxBytes) {
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    }
    lastActivity = SteadyClock::now();
    return true;
  }

  Response outcome(CURLcode code) {
    Response out;
    if (code == CURLE_FILESIZE_EXCEEDED) tooLarge = true;
    if (tooLarge) {
      out.tooLarge = true;
      out.error = Error{CURLE_FILESIZE_EXCEEDED,
                        "The answer is larger than " + std::to_string(request.maxBytes) + " bytes"};
    } else if (idleTimedOut) {
      out.error = Error{CURLE_OPERATION_TIMEDOUT, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
    } else if (code != CURLE_OK) {
      std::string message = !writeError.empty() ? writeError
                            : error[0]          ? std::string(error)
                                                : curl_easy_strerror(code);
      out.error = Error{code, std::move(message)};
    } else {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
      out.body = std::move(body);
    }
    return out;
  }
};

namespace {

// One blocking transfer on a multi handle of its own, which is what
// curl_easy_perform() does too, but woken every kPollMs to look at `cancel`
// whatever phase the transfer is in: libcurl's progress callback comes only
// about once a second while nothing moves (a cancel during a stalled
// handshake took 0.9 s that way).
CURLcode runBlocking(Transfer& transfer) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  if (curl_multi_add_handle(multi, transfer.easy) == CURLM_OK) {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      if (transfer.cancel && transfer.cancel->load()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    curl_multi_remove_handle(multi, transfer.easy);
  }
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

Response perform(const Request& request, const std::atomic<bool>* cancel) {
  Transfer transfer;
  transfer.request = request;
  transfer.cancel = cancel;
  if (!transfer.setup()) return setupFailure();
  return transfer.outcome(runBlocking(transfer));
}

Response download(const Request& request, int fd, const Progress& progress,
                  const std::atomic<bool>* cancel) {
  Transfer transfer;
  transfer.request = request;
  transfer.fd = fd;
  transfer.progress = &progress;
  transfer.cancel = cancel;
  if (!transfer.setup()) return setupFailure();
  return transfer.outcome(runBlocking(transfer));
}

struct AsyncClient::Transfer : net::Transfer {
  std::function<void(Response)> done;
};

AsyncClient::AsyncClient() {
  initCurlOnce();
  multi_ = curl_multi_init();
  worker_ = std::thread([this] { loop(); });
}

AsyncClient::~AsyncClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  worker_.join();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void AsyncClient::send(Request request, std::function<void(Response)> done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  // The multi handle has no total cap: callers that need one block instead.
  transfer->request.totalCap = 0;
  transfer->done = std::move(done);
  if (!multi_ || !transfer->setup()) {
    transfer->done(setupFailure());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(transfer));
  }
  wake_.notify_all();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void AsyncClient::loop() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::vector<std::unique_ptr<Transfer>> active;
  while (multi) {
    {
      std::unique_lock lock(mutex_);
      // With nothing in flight the worker sleeps until there is work.
      if (active.empty()) wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) break;
      for (auto& transfer : pending_) {
        curl_multi_add_handle(multi, transfer->easy);
        active.push_back(std::move(transfer));
      }
      pending_.clear();
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it =
          std::find_if(active.begin(), active.end(),
                       [easy = message->easy_handle](const auto& t) { return t->easy == easy; });
      if (it == active.end()) continue;
      CURLcode code = message->data.result;
      auto transfer = std::move(*it);
      active.erase(it);
      curl_multi_remove_handle(multi, transfer->easy);
      transfer->done(transfer->outcome(code));
    }
    if (!active.empty()) curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  for (auto& transfer : active) curl_multi_remove_handle(multi, transfer->easy);
}

}  // namespace qv::net
