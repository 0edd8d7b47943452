/*
 * Checks how requests are built, how replies become results, and how both fare over curl and the
 * upload worker. The first tests are plain tables that need no network. The later ones talk to a
 * local HTTP server whose handler decides per request whether to answer, trickle or stall.
 * Callbacks are awaited by running the fake main loop, so a test has to call runUntil before it
 * looks at a result. Time limits are checked against the steady clock with some slack.
 */
#include "server/api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes.h"
#include "http_test_server.h"
#include "net/http_client.h"
#include "server/http/curl_transport.h"
#include "server/http/upload_worker.h"

namespace qv {
namespace {

using test::FakeMainLoop;
using test::TestHttpServer;
using json = nlohmann::json;

TEST(ApiRequestTest, AddressHasOneSlashAndEscapesWhatWouldLeaveThePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // One slash joins the two parts whether the base, the path or neither brings it. The path counts
  // as unescaped text, so its percent sign is escaped as well: "b%20" becomes "b%2520". Slashes
  // and the punctuation of the last row stay as they are.
  const Case cases[] = {
      {"http://127.0.0.1:7777", "/api/screen-recordings",
       "http://127.0.0.1:7777/api/screen-recordings"},
      {"http://127.0.0.1:7777/", "/api/x", "http://127.0.0.1:7777/api/x"},
      {"http://127.0.0.1:7777", "api/x", "http://127.0.0.1:7777/api/x"},
      // An id spliced into a path stays in the path.
      {"http://127.0.0.1:1", "/api/screen-recordings/a?b#c/audio",
       "http://127.0.0.1:1/api/screen-recordings/a%3Fb%23c/audio"},
      {"http://127.0.0.1:1", "/r/a b%20\xC3\xA9", "http://127.0.0.1:1/r/a%20b%2520%C3%A9"},
      {"http://127.0.0.1:1",
       "/r/id-1_2.3~:@!$&'()*+,;=", "http://127.0.0.1:1/r/id-1_2.3~:@!$&'()*+,;="},
  };
  for (const auto& c : cases) EXPECT_EQ(appendPath(c.base, c.path), c.expected) << c.path;
}

// Text from outside (a recording's id) is one level of the path whatever it
// holds; "", "." and ".." name no level of their own and are refused.
TEST(ApiRequestTest, ASegmentFromOutsideStaysOneLevel) {
  // Unlike in a whole path, a slash is escaped here: "../../../escape" becomes
  // "..%2F..%2F..%2Fescape", which has no separator left to climb with. Three dots are an ordinary
  // name and pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"rec-1_2.3~", "http://127.0.0.1:1/api/screen-recordings/rec-1_2.3~/audio"},
      {"../../../escape", "http://127.0.0.1:1/api/screen-recordings/..%2F..%2F..%2Fescape/audio"},
      {"a/b", "http://127.0.0.1:1/api/screen-recordings/a%2Fb/audio"},
      {"a?b#c d%2F", "http://127.0.0.1:1/api/screen-recordings/a%3Fb%23c%20d%252F/audio"},
      {"...", "http://127.0.0.1:1/api/screen-recordings/.../audio"},
      {"\xC3\xA9", "http://127.0.0.1:1/api/screen-recordings/%C3%A9/audio"},
  };
  for (auto [segment, expected] : cases) {
    auto path = ApiPath::withSegment("/api/screen-recordings/", segment, "/audio");
    ASSERT_TRUE(path) << segment;
    // The base ends in a slash here and has none in the next check; both must give the same
    // address.
    EXPECT_EQ(path->url("http://127.0.0.1:1/"), expected);
    EXPECT_EQ(buildApiRequest("http://127.0.0.1:1", "PUT", *path, std::nullopt, "").url, expected);
  }
  for (const char* refused : {"", ".", ".."}) {
    EXPECT_FALSE(ApiPath::withSegment("/api/screen-recordings/", refused, "/audio")) << refused;
  }
}

TEST(ApiRequestTest, HeadersAndBodies) {
  // With neither JSON nor raw bytes there is no body at all, and so no content type.
  auto del =
      buildApiRequest("http://127.0.0.1:7777", "DELETE", "/api/screen-recordings/7", std::nullopt);
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.header("X-Vault-Write"), "1");
  EXPECT_EQ(del.header("Content-Type"), std::nullopt);
  EXPECT_EQ(del.body, std::nullopt);
  EXPECT_EQ(del.idleTimeout, 20);
  EXPECT_TRUE(del.noProxy);  // the server is on the loopback address

  auto finish = buildApiRequest("http://127.0.0.1:7777", "POST", "/f", json{{"duration", 12.5}});
  // Looked up in lower case on purpose: header names match whatever their case.
  EXPECT_EQ(finish.header("content-type"), "application/json");
  EXPECT_EQ(finish.body, R"({"duration":12.5})");

  // The length is given because the data starts with a zero byte; built from the bare literal, the
  // string would be empty.
  auto bytes =
      buildApiRequest("http://127.0.0.1:7777", "PUT", "/a", std::nullopt, std::string("\0\1", 2));
  EXPECT_EQ(bytes.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\1", 2));

  // When both kinds of body are given, the JSON wins and the raw bytes are dropped.
  auto both =
      buildApiRequest("http://127.0.0.1:7777", "PUT", "/a", json{{"a", 1}}, std::string("raw"));
  EXPECT_EQ(both.header("Content-Type"), "application/json");
  EXPECT_EQ(both.body, R"({"a":1})");

  // A map that JSON cannot carry: the content type stays, the body goes.
  for (const json& bad :
       {json{{"t", "\xFF"}}, json{{"d", std::nan("")}}, json{{"l", {1.0, INFINITY}}}}) {
    // The byte 0xFF is not valid UTF-8, and JSON has no number for NaN or infinity. nlohmann's
    // dump would throw on the first but write null for the others, so a body of null would show up
    // here.
    auto request = buildApiRequest("http://127.0.0.1:7777", "POST", "/f", bad);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, std::nullopt);
  }
}

// Covers the three outcomes of reading a reply: a JSON object, an error made from the reply, and a
// transport error handed on.
TEST(ApiReplyTest, ReplyTable) {
  struct Case {
    long status;
    std::string body;
    bool isHttp;
    json value;                // on success
    std::optional<long> code;  // on failure
    std::string message;
  };
  // Any 2xx status succeeds, and a body that is not a JSON object, such as "[1,2]" or "not json",
  // yields an empty object. Other statuses fail with the status as code and the body as message,
  // left as it is even when it is JSON or empty. Only a body that is not valid UTF-8 is replaced,
  // by "HTTP 502" for status 502. A reply that is not HTTP fails with code 0 even if its status
  // says 200.
  const Case cases[] = {
      {200,
       R"({"id":"r1","file":"/tmp/r1.mp4"})",
       true,
       json{{"id", "r1"}, {"file", "/tmp/r1.mp4"}},
       {},
       ""},
      {201, "", true, json::object(), {}, ""},
      {204, "not json", true, json::object(), {}, ""},
      {200, "[1,2]", true, json::object(), {}, ""},
      {299, "42", true, json::object(), {}, ""},
      {500, "no such recording", true, {}, 500, "no such recording"},
      {404, "", true, {}, 404, ""},
      {502, "\xFF\xFE", true, {}, 502, "HTTP 502"},
      {400, R"({"error":"bad"})", true, {}, 400, R"({"error":"bad"})"},
      {302, "moved", true, {}, 302, "moved"},
      {200, "{}", false, {}, 0, "{}"},
      {200, "\xC0\xAF", false, {}, 0, "HTTP 0"},
  };
  for (const auto& c : cases) {
    auto result = readApiReply(HttpReply{c.isHttp, c.status, c.body});
    // Whether a code is expected decides which half of the row applies.
    if (c.code) {
      ASSERT_FALSE(result.ok()) << c.status << " " << c.body;
      EXPECT_EQ(result.error().domain, "Quorvel");
      EXPECT_EQ(result.error().code, *c.code);
      EXPECT_EQ(result.error().message, c.message);
    } else {
      ASSERT_TRUE(result.ok()) << c.status << " " << c.body;
      EXPECT_EQ(result.value(), c.value);
    }
  }

  // An error from the transport keeps its own domain and code, so callers can tell it from an
  // answer of the server.
  auto result = readApiReply(ApiError{"curl", 7, "Couldn't connect to server"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().domain, "curl");
  EXPECT_EQ(result.error().code, 7);
}

// The client against a real server on the loopback address.
class ApiClientTest : public ::testing::Test {
 protected:
  // Sends the call and runs the loop until the callback has stored a result. An empty return means
  // that nothing came within the time, which differs from a result holding an error; callers
  // therefore check both.
  std::optional<ApiResult> callAndWait(ApiClient& client, const std::string& method,
                                       const std::string& path, const std::optional<json>& body,
                                       double seconds = 10) {
    std::optional<ApiResult> result;
    client.call(method, path, body, [&](ApiResult r) { result = std::move(r); });
    poster.runUntil([&] { return result.has_value(); }, seconds);
    return result;
  }

  // Lives in the fixture, so it outlasts the transports that the test bodies build on it.
  FakeMainLoop poster;
};

TEST_F(ApiClientTest, SendsTheRequestAsBuiltAndReadsTheReply) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    if (r.method == "POST") {
      TestHttpServer::reply(fd, 200, R"({"id":"r1","file":"/tmp/r1.mp4","extra":[1]})");
    } else if (r.method == "PUT") {
      TestHttpServer::reply(fd, 201, "");
    } else {
      TestHttpServer::reply(fd, 500, "no such recording");
    }
  });
  CurlTransport transport(poster);
  ApiClient client([&] { return server.base(); }, transport);

  auto started = callAndWait(client, "POST", "/api/screen-recordings", json{{"duration", 12.5}});
  ASSERT_TRUE(started && started->ok());
  EXPECT_EQ(started->value()["id"], "r1");

  auto deleted = callAndWait(client, "DELETE", "/api/screen-recordings/r1", std::nullopt);
  ASSERT_TRUE(deleted && !deleted->ok());
  EXPECT_EQ(deleted->error().domain, "Quorvel");
  EXPECT_EQ(deleted->error().code, 500);
  EXPECT_EQ(deleted->error().message, "no such recording");

  // A raw chunk with every byte value goes through unchanged.
  std::string chunk;
  // 256 x 40 = 10240 bytes, each value 40 times, zero bytes included; anything that treated the
  // chunk as a C string would cut it at the first byte.
  for (int i = 0; i < 256 * 40; ++i) chunk += static_cast<char>(i & 0xFF);
  std::optional<HttpOutcome> put;
  // Goes straight to the transport, since callAndWait takes only JSON bodies; the outcome is
  // therefore the bare reply with its status.
  transport.send(client.request("PUT", "/api/screen-recordings/r1/audio", std::nullopt, chunk),
                 [&](HttpOutcome o) { put = std::move(o); });
  ASSERT_TRUE(poster.runUntil([&] { return put.has_value(); }));
  ASSERT_TRUE(put->ok());
  EXPECT_EQ(put->value().status, 201);

  // Each request was finished before the next was sent, so the order of arrival is fixed.
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/screen-recordings");
  EXPECT_EQ(seen[0].headers["x-vault-write"], "1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"duration":12.5})");
  // curl can add "Expect: 100-continue" to a request with a body and then hold the body back for
  // the server's go-ahead; this header must not appear.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);

  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/api/screen-recordings/r1");
  EXPECT_EQ(seen[1].headers["x-vault-write"], "1");
  // A request without a body announces neither a type nor a length.
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[1].headers.count("content-length"), 0u);
  EXPECT_EQ(seen[1].body, "");

  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(seen[2].body, chunk);
}

TEST_F(ApiClientTest, EmptyChunkIsSentWithLengthZero) {
  TestHttpServer server(
      [](int fd, const TestHttpServer::Received&) { TestHttpServer::reply(fd, 204, ""); });
  CurlTransport transport(poster);
  ApiClient client([&] { return server.base(); }, transport);
  std::optional<HttpOutcome> put;
  // An empty string is still a body, unlike nullopt: it must go out with a content type and a
  // length of zero.
  transport.send(client.request("PUT", "/a", std::nullopt, std::string()),
                 [&](HttpOutcome o) { put = std::move(o); });
  ASSERT_TRUE(poster.runUntil([&] { return put.has_value(); }));
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["content-length"], "0");
  EXPECT_EQ(seen[0].headers["content-type"], "application/octet-stream");
}

TEST_F(ApiClientTest, ServerNotRunningGivesTheTransportError) {
  int port;
  {
    // Exists only to obtain a port; once the block ends nothing listens there, and the connection
    // is refused.
    TestHttpServer gone([](int, const TestHttpServer::Received&) {});
    port = gone.port();
  }
  CurlTransport transport(poster);
  ApiClient client([&] { return "http://127.0.0.1:" + std::to_string(port); }, transport);
  auto result = callAndWait(client, "DELETE", "/api/x", std::nullopt);
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().domain, "curl");
  EXPECT_EQ(result->error().code, 7);  // could not connect
}

// The time-out is the longest time without data, not a limit on the whole
// request: a reply that trickles in slowly but steadily is read in full.
TEST_F(ApiClientTest, TimeOutCountsOnlyTimeWithoutData) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    if (r.target == "/hang") return TestHttpServer::stall(fd);
    // The length of 8 is the seven characters of the object plus the trailing space, which JSON
    // allows. At 150 ms a character the body takes 8 x 0.15 = 1.2 s, twice the time-out set below.
    TestHttpServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
    for (char c : std::string(R"({"a":1})"
                              " ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      TestHttpServer::write(fd, std::string(1, c));
    }
  });
  CurlTransport transport(poster);
  ApiClient client([&] { return server.base(); }, transport);

  auto slow = client.request("GET", "/slow", std::nullopt);
  slow.idleTimeout = 0.6;  // the reply takes 1.2 s, but no gap is longer than 0.15 s
  std::optional<HttpOutcome> steady;
  transport.send(slow, [&](HttpOutcome o) { steady = std::move(o); });

  auto hang = client.request("GET", "/hang", std::nullopt);
  hang.idleTimeout = 0.6;
  std::optional<HttpOutcome> hung;
  auto sent = std::chrono::steady_clock::now();
  // Sent while the slow request is still running, so both time-outs are counted side by side.
  transport.send(hang, [&](HttpOutcome o) { hung = std::move(o); });

  ASSERT_TRUE(poster.runUntil([&] { return steady && hung; }));
  ASSERT_TRUE(steady->ok()) << steady->error().message;
  EXPECT_EQ(readApiReply(*steady).value(), (json{{"a", 1}}));
  ASSERT_FALSE(hung->ok());
  EXPECT_EQ(hung->error().code, 28);  // timed out
  // The lower bound shows that the request really waited for its time-out; 550 ms instead of 600
  // leaves room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(550));
}

// A hung request holds back neither other requests nor the loop that posts
// results, and dropping the client with it in flight does not wait for it.
TEST_F(ApiClientTest, HungServerBlocksNothing) {
  TestHttpServer server([](int fd, const TestHttpServer::Received& r) {
    if (r.target == "/hang") return TestHttpServer::stall(fd);
    TestHttpServer::reply(fd, 200, R"({"ok":true})");
  });
  // Declared outside the block, so a callback that came after the transport had gone would still
  // have a variable to set.
  bool hungCalled = false;
  {
    // Held by pointer so that it can be destroyed, and the destruction timed, in the middle of the
    // block.
    auto transport = std::make_unique<CurlTransport>(poster);
    ApiClient client([&] { return server.base(); }, *transport);
    client.call("POST", "/hang", json::object(), [&](ApiResult) { hungCalled = true; });
    // Has 5 s to complete while the first request is stalled; if requests ran one after another,
    // this would fail.
    auto quick = callAndWait(client, "POST", "/quick", json::object(), 5);
    ASSERT_TRUE(quick && quick->ok());
    EXPECT_EQ(quick->value()["ok"], true);

    auto before = std::chrono::steady_clock::now();
    transport.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  }
  // The condition is never true, so the loop runs the full 0.2 s and a late callback would get its
  // chance to arrive.
  poster.runUntil([] { return false; }, 0.2);
  EXPECT_FALSE(hungCalled);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Uploads go one at a time, in order; one that hangs is given up after the
// cap and the next goes on; a drain waits for all of them.
TEST(UploadWorkerTest, OneAtATimeInOrderEachCapped) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals;
  TestHttpServer server([&](int fd, const TestHttpServer::Received& r) {
    {
      // The handler notes each arrival before it stalls or replies, so the hanging upload is
      // recorded too. The lock guards the list against the test body, which reads it later.
      std::lock_guard lock(mutex);
      arrivals.emplace_back(r.body, std::chrono::steady_clock::now());
    }
    if (r.body == "hang") return TestHttpServer::stall(fd);
    TestHttpServer::reply(fd, 204, "");
  });
  FakeMainLoop poster;
  // The cap of 0.5 s applies to each upload, and the checks below are measured against it.
  UploadWorker uploads(poster, 0.5);
  auto chunk = [&](const std::string& body) {
    return buildApiRequest(server.base(), "PUT", "/api/screen-recordings/r1/audio", std::nullopt,
                           body);
  };
  auto begin = std::chrono::steady_clock::now();
  uploads.enqueue(chunk("one"));
  uploads.enqueue(chunk("hang"));
  uploads.enqueue(chunk("three"));
  bool drained = false;
  // Queued last, so its callback also shows that the upload that hung did not keep the queue from
  // emptying.
  uploads.drain([&] { drained = true; });
  ASSERT_TRUE(poster.runUntil([&] { return drained; }));

  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[0].first, "one");
  EXPECT_EQ(arrivals[1].first, "hang");
  EXPECT_EQ(arrivals[2].first, "three");
  // The third upload may not arrive until the second has been given up after 0.5 s. The bound is
  // 50 ms lower because the second one's time starts before the server notes its arrival.
  EXPECT_GE(arrivals[2].second - arrivals[1].second, std::chrono::milliseconds(450));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// Abandoning gives up the upload in flight at once and drops the queued
// ones, counting both; a drain queued behind them still runs.
TEST(UploadWorkerTest, AbandonDropsTheQueueAndEndsTheUploadInFlight) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> arrivals;
  TestHttpServer server([&](int fd, const TestHttpServer::Received& r) {
    {
      std::lock_guard lock(mutex);
      arrivals.push_back(r.body);
    }
    arrived.notify_all();
    TestHttpServer::stall(fd);
  });
  FakeMainLoop poster;
  // A cap of 30 s is far beyond the limits below, so an early end can only come from abandoning.
  UploadWorker uploads(poster, 30);
  for (const char* body : {"one", "two", "three"}) {
    uploads.enqueue(buildApiRequest(server.base(), "PUT", "/api/screen-recordings/r1/audio",
                                    std::nullopt, std::string(body)));
  }
  bool drained = false;
  uploads.drain([&] { drained = true; });
  {
    // Waits until the server has the first upload; only then is one in flight with two queued
    // behind it, which the count relies on.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !arrivals.empty(); }));
  }
  auto before = std::chrono::steady_clock::now();
  // One in flight plus two queued makes 3.
  EXPECT_EQ(uploads.abandon(), 3u);
  ASSERT_TRUE(poster.runUntil([&] { return drained; }, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  std::lock_guard lock(mutex);
  // The two queued uploads must never have reached the server.
  EXPECT_EQ(arrivals, std::vector<std::string>{"one"});
  EXPECT_EQ(uploads.abandon(), 0u);  // nothing left
}

}  // namespace
}  // namespace qv
