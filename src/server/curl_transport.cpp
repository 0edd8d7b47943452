/*
 * Runs HTTP requests through libcurl in two ways that share the Transfer type: send() queues a
 * prepared transfer for the worker thread, and perform() runs one on the calling thread. The
 * worker moves queued transfers into its own list, drives them through one multi handle and posts
 * each finished outcome to the main loop. Idle time-outs and cancelling both work through
 * progress_cb(), which aborts the transfer from inside libcurl. mutex_ guards the queue and the
 * stop flag; the active list belongs to the worker alone and needs no lock.
 */
#include "server/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCurlDomain = "curl";
// How often a request in flight is looked at for its idle time-out.
constexpr int kPollMs = 200;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up, so 0.0004 seconds becomes 1 ms. A negative time becomes 0, which libcurl takes as its
// default rather than as no wait, hence the callers' minimum of 1.
long toMs(double seconds) { return static_cast<long>(std::ceil(std::max(0.0, seconds) * 1000)); }

}  // namespace

// libcurl keeps raw pointers to this object, its error buffer and its body, so a transfer must
// stay at one address from setup() until its handle is cleaned up. That is why it cannot be copied
// and the queue holds it by pointer.
struct CurlTransport::Transfer {
  ApiRequest request;
  std::function<void(HttpOutcome)> done;
  const std::atomic<bool>* cancel = nullptr;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string response;
  char error[CURL_ERROR_SIZE] = {};
  SteadyClock::time_point lastActivity = SteadyClock::now();
  curl_off_t seenDown = 0;
  curl_off_t seenUp = 0;
  bool idleTimedOut = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The handle goes first because it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->response.append(data, size * count);
    self->lastActivity = SteadyClock::now();
    return size * count;
  }

  static size_t header_cb(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->lastActivity = SteadyClock::now();
    return size * count;
  }

  // Called by libcurl during the transfer, and about once a second or at each
  // poll while nothing moves: the place where the idle time is measured.
  static int progress_cb(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<Transfer*>(user);
    auto now = SteadyClock::now();
    if (down != self->seenDown || up != self->seenUp) {
      self->seenDown = down;
      self->seenUp = up;
      self->lastActivity = now;
    }
    if (self->cancel && self->cancel->load()) return 1;
    if (std::chrono::duration<double>(now - self->lastActivity).count() >= self->request.timeout) {
      // libcurl reports this abort as one made by a callback; the flag lets outcome() tell a
      // time-out from a cancel.
      self->idleTimedOut = true;
      return 1;
    }
    return 0;
  }

  bool setup(double totalCap) {
    easy = curl_easy_init();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    if (request.body) {
      // The size is given explicitly because the body may hold zero bytes. libcurl does not copy
      // the data, so request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    // With HEAD set only as a custom method name, libcurl would wait for a body that never comes.
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // Setting a body switched libcurl to POST; this replaces the method name alone, so a PUT
      // with a body still sends it.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    bool hasType = false;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
      if (toLowerAscii(name) == "content-type") hasType = true;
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
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, toMs(request.timeout)));
    if (totalCap > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, toMs(totalCap)));
    lastActivity = SteadyClock::now();
    return true;
  }

  HttpOutcome outcome(CURLcode code) {
    HttpOutcome out;
    if (idleTimedOut) {
      out.transportError = ApiError{kCurlDomain, CURLE_OPERATION_TIMEDOUT,
                                    curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
    } else if (code != CURLE_OK) {
      out.transportError =
          ApiError{kCurlDomain, code, error[0] ? std::string(error) : curl_easy_strerror(code)};
    } else {
      // A 404 or 500 arrives here too: libcurl counts a complete reply as success unless told
      // otherwise.
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      out.isHttp = status != 0;
      out.status = status;
      out.body = std::move(response);
    }
    return out;
  }

  static std::string toLowerAscii(std::string text) {
    for (auto& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
};

namespace {

HttpOutcome setupFailure() {
  return HttpOutcome{
      ApiError{kCurlDomain, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)}, true, 0, {}};
}

}  // namespace

CurlTransport::CurlTransport(MainLoopPoster& poster) : poster_(poster) {
  initCurlOnce();
  multi_ = curl_multi_init();
  worker_ = std::thread([this] { loop(); });
}

CurlTransport::~CurlTransport() {
  {
    // Set under the lock, or the worker could test the flag, miss the wake-up and sleep for good.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  worker_.join();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void CurlTransport::send(ApiRequest request, std::function<void(HttpOutcome)> done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  if (!multi_ || !transfer->setup(0)) {
    // Posted like any other result, not called directly from send().
    poster_.post([done = std::move(transfer->done)] { done(setupFailure()); });
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(transfer));
  }
  // The worker sleeps on the condition variable when idle and in curl_multi_poll() when busy, so
  // both are woken.
  wake_.notify_all();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlTransport::loop() {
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
      // Copied now, because the message is no longer valid once its handle is removed.
      CURLcode code = message->data.result;
      auto transfer = std::move(*it);
      active.erase(it);
      curl_multi_remove_handle(multi, transfer->easy);
      poster_.post([done = std::move(transfer->done), outcome = transfer->outcome(code)]() mutable {
        done(std::move(outcome));
      });
    }
    // Waits at most 200 ms before the transfers are driven again. This gets progress_cb() called
    // on a silent connection too, so a 20-second idle limit is noticed roughly 0.2 seconds late at
    // worst.
    if (!active.empty()) curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // Handles must leave the multi handle before the transfers clean them up and the destructor
  // frees it.
  for (auto& transfer : active) curl_multi_remove_handle(multi, transfer->easy);
}

HttpOutcome CurlTransport::perform(const ApiRequest& request, double totalCap,
                                   const std::atomic<bool>* cancel) {
  initCurlOnce();
  Transfer transfer;
  transfer.request = request;
  transfer.cancel = cancel;
  if (!transfer.setup(totalCap)) return setupFailure();
  return transfer.outcome(curl_easy_perform(transfer.easy));
}

}  // namespace qv
