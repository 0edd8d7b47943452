#include "net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"

namespace qv::net {
namespace {

using test::TestHttpServer;

Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.idleTimeout = 5;
  return request;
}

// The request goes as given: the method, the headers in their order, the
// body, and none of libcurl's own additions (a form content type, an
// "Expect: 100-continue" round trip).
TEST(HttpClientTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    TestHttpServer::reply(fd, r.method == "PUT" ? 201 : 500, "stored " + r.body);
  });
  Request request = get(server.base() + "/a/b?c=d");
  request.method = "PUT";
  request.headers = {{"X-First", "1"}, {"X-Second", "two words"}};
  request.body = std::string(70000, 'x');
  Response response = perform(request);
  ASSERT_FALSE(response.error) << response.error->message;
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "stored " + std::string(70000, 'x'));

  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].target, "/a/b?c=d");
  EXPECT_EQ(received[0].headers["x-first"], "1");
  EXPECT_EQ(received[0].headers["x-second"], "two words");
  EXPECT_FALSE(received[0].headers.count("content-type"));
  EXPECT_FALSE(received[0].headers.count("expect"));
}

// An answer over the byte cap is abandoned, whether it announces its length
// or not; one at the cap is taken whole.
TEST(HttpClientTest, AnAnswerOverTheCapIsAbandoned) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    std::string body(r.target == "/at" ? 1000 : 1001, 'b');
    if (r.target == "/unannounced") {
      TestHttpServer::write(fd, "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body);
    } else {
      TestHttpServer::reply(fd, 200, body);
    }
  });
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    Request request = get(server.base() + path);
    request.maxBytes = 1000;
    Response response = perform(request);
    EXPECT_TRUE(response.tooLarge);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->message, "The answer is larger than 1000 bytes");
    EXPECT_TRUE(response.body.empty());
  }
  Request request = get(server.base() + "/at");
  request.maxBytes = 1000;
  Response response = perform(request);
  EXPECT_FALSE(response.error);
  EXPECT_EQ(response.body.size(), 1000u);
}

// Redirects are followed only when asked; an https-only request sends
// nothing to an http address, also one that a redirect names.
TEST(HttpClientTest, RedirectsAndHttpsOnly) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    if (r.target == "/moved") {
      TestHttpServer::write(fd,
                            "HTTP/1.1 302 X\r\nLocation: /here\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
    } else {
      TestHttpServer::reply(fd, 200, r.target);
    }
  });
  Response stays = perform(get(server.base() + "/moved"));
  EXPECT_EQ(stays.status, 302);

  Request follow = get(server.base() + "/moved");
  follow.followRedirects = true;
  Response followed = perform(follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "/here");
  EXPECT_EQ(server.received().size(), 3u);

  Request secure = follow;
  secure.httpsOnly = true;
  Response refused = perform(secure);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(server.received().size(), 3u);
}

// The environment's proxy is used unless the request says no proxy; a
// request's own proxy is used whatever the environment says.
TEST(HttpClientTest, ProxiesFromTheEnvironmentOrTheRequest) {
  TestHttpServer target(
      [](int fd, const TestHttpServer::Received&) { TestHttpServer::reply(fd, 200, "direct"); });
  TestHttpServer proxy([](int fd, const TestHttpServer::Received& r) {
    TestHttpServer::reply(fd, 200, "proxied " + r.target);
  });
  // An address where nothing answers (a documentation network): only a
  // proxy can answer for it.
  const std::string outside = "http://192.0.2.1:9/feed";
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.base().c_str(), 1);
  Response viaEnvironment = perform(get(outside));
  EXPECT_EQ(viaEnvironment.body, "proxied " + outside);

  Request direct = get(target.base() + "/feed");
  direct.noProxy = true;
  EXPECT_EQ(perform(direct).body, "direct");
  ::unsetenv("http_proxy");

  Request own = get(outside);
  own.proxy = proxy.base();
  EXPECT_EQ(perform(own).body, "proxied " + outside);
}

// A download goes into the file as it comes, with its progress; a progress
// callback that says no abandons it.
TEST(HttpClientTest, DownloadsIntoAFileAndStopsWhenTheProgressSaysSo) {
  const std::string body(256 * 1024, 'd');
  TestHttpServer server(
      [&](int fd, const TestHttpServer::Received&) { TestHttpServer::reply(fd, 200, body); });
  FILE* file = std::tmpfile();
  ASSERT_TRUE(file);
  std::int64_t seen = 0;
  std::int64_t total = 0;
  Response whole = download(get(server.base() + "/archive"), fileno(file),
                            [&](std::int64_t received, std::int64_t length) {
                              seen = received;
                              total = length;
                              return true;
                            });
  ASSERT_FALSE(whole.error) << whole.error->message;
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(seen, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
  std::string written(body.size() + 1, '\0');
  EXPECT_EQ(::pread(fileno(file), written.data(), written.size(), 0),
            static_cast<ssize_t>(body.size()));
  std::fclose(file);

  file = std::tmpfile();
  Response stopped = download(get(server.base() + "/archive"), fileno(file),
                              [](std::int64_t, std::int64_t) { return false; });
  EXPECT_TRUE(stopped.error);
  std::fclose(file);
}

TEST(HttpClientTest, BlockingPerformStopsAtItsCap) {
  TestHttpServer server([](int fd, const TestHttpServer::Received&) { TestHttpServer::stall(fd); });
  Request request = get(server.base() + "/a");
  request.method = "PUT";
  request.body = "pcm";
  request.totalCap = 0.5;
  auto before = std::chrono::steady_clock::now();
  Response response = perform(request);
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->code, Error::kTimedOut);
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A blocking request stops soon after it is cancelled, whether the peer
// stalls the handshake (the client's hello is never answered) or the answer.
TEST(HttpClientTest, BlockingPerformStopsSoonAfterACancelInEveryPhase) {
  TestHttpServer server([](int fd, const TestHttpServer::Received&) { TestHttpServer::stall(fd); });
  for (const char* scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    Request request;
    request.url = std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/feed";
    request.idleTimeout = 30;
    std::atomic<bool> cancel{false};
    std::optional<Response> response;
    std::thread client([&] { response = perform(request, &cancel); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cancelled = std::chrono::steady_clock::now();
    cancel = true;
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    ASSERT_TRUE(response && response->error);
  }
}

// The asynchronous client answers each request on its worker thread, a
// stalled one holding back none of the others; dropping it with a request in
// flight runs no callback of that request.
TEST(HttpClientTest, AsyncRequestsAnswerApartAndADroppedClientCallsNothing) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    if (r.target == "/stall") return TestHttpServer::stall(fd);
    TestHttpServer::reply(fd, 200, r.target);
  });
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> bodies;
  std::atomic<bool> stalledAnswered{false};
  {
    AsyncClient client;
    client.send(get(server.base() + "/stall"), [&](Response) { stalledAnswered = true; });
    for (const char* path : {"/1", "/2", "/3"}) {
      client.send(get(server.base() + path), [&](Response response) {
        std::lock_guard lock(mutex);
        bodies.push_back(response.body);
        answered.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        answered.wait_for(lock, std::chrono::seconds(10), [&] { return bodies.size() == 3; }));
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"/1", "/2", "/3"}));
  EXPECT_FALSE(stalledAnswered);
}

}  // namespace
}  // namespace qv::net
