/*
 * A loopback server whose constructor binds, listens and starts an accepting thread, so a client
 * can connect as soon as the object exists. That thread hands each connection to a new one, which
 * reads a single request, records it and then runs the test's handler on the same socket. One
 * mutex guards the stop flag, the client sockets and the recorded requests, which several threads
 * share. Destruction unblocks and joins the threads before it closes the client sockets.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace qv::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests of the real HTTP client.
// Each connection is served on its own thread by the test's handler, which
// writes whatever reply (or none) the test needs.
class TestHttpServer {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  using Handler = std::function<void(int fd, const Received&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero here, so the kernel picks a free one and getsockname reads it back;
    // parallel tests don't collide on a fixed number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    {
      // The shutdown wakes threads blocked in recv on these sockets. The lock is released before
      // the joins, because serve() needs it to record its request and a join under it could hang.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The acceptor goes first: it is the one that adds to threads_ and clients_, so both lists are
    // final once it has ended.
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
    for (int fd : clients_) ::close(fd);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  static void write(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take just part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished client
      // into an error return instead of a SIGPIPE.
      auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static void reply(int fd, int status, const std::string& body) {
    write(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  // Keeps the connection open without answering until the client gives up.
  static void stall(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      clients_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Received request;
    std::string head = data.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    request.method = line.substr(0, line.find(' '));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is 6 - 3 - 1 = 2 characters
    // from position 4: "/a".
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    // The index stands on the CRLF before a field, so the field's text starts two further on; a
    // repeated name keeps its last value.
    for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string field =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      at = next;
    }
    request.body = data.substr(end + 4);
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      length = std::stoul(it->second);
    while (request.body.size() < length) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler replies, so a test that has its answer finds the request in
      // received().
      std::lock_guard lock(mutex_);
      received_.push_back(request);
    }
    handler_(fd, request);
    ::shutdown(fd, SHUT_WR);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
};

}  // namespace qv::test
