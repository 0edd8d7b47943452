// Who holds a loopback port, asked of the real kernel: its sock_diag answer
// and its socket tables, read by the program's own readers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/app/linux_env.h"
#include "server/server.h"
#include "server/socket_table.h"

namespace qv {
namespace {

// A listening socket on a free port of `address` (IPv4 or IPv6 text).
struct Listener {
  // A colon in the text selects IPv6. EXPECT is used for the checks because gtest's ASSERT macros
  // return from the function, which a constructor does not allow.
  explicit Listener(const char* address) {
    bool v6 = std::string(address).find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed storage leaves the port at 0, which makes bind pick a free one; getsockname reads
    // it back afterwards.
    sockaddr_storage storage{};
    socklen_t size;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &in6->sin6_addr);
      size = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, address, &in->sin_addr);
      size = sizeof *in;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), size), 0);
    // Only a listening socket counts as a holder here, so binding alone would not be enough.
    EXPECT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Asks once for each address family and joins the owners, IPv4 first. Repeats are kept, so
// comparing with a list of one uid also shows that the socket was not reported twice.
std::vector<std::uint32_t> byDiag(const posix::LinuxEnv& env, std::uint16_t port) {
  std::vector<std::uint32_t> uids;
  for (bool v6 : {false, true}) {
    auto reply = env.listeningSocketsDiag(v6, port);
    EXPECT_TRUE(reply) << "the kernel answers sock_diag";
    auto found = loopbackListenersOfDiag(reply.value_or(""), port);
    EXPECT_TRUE(found) << "its answer reads";
    if (found) uids.insert(uids.end(), found->begin(), found->end());
  }
  return uids;
}

// Gives the owners in the same form and order as byDiag, so both can be compared with one expected
// list. A table that yields no text counts as empty.
std::vector<std::uint32_t> byTable(const posix::LinuxEnv& env, std::uint16_t port) {
  auto uids = loopbackListeners(
      env.readFile("/proc/net/tcp", Server::kMaxSocketTableBytes).value_or(""), port);
  auto v6 = loopbackListeners(
      env.readFile("/proc/net/tcp6", Server::kMaxSocketTableBytes).value_or(""), port);
  uids.insert(uids.end(), v6.begin(), v6.end());
  return uids;
}

TEST(PortHolderTest, TheKernelsAnswerAndItsTablesNameTheListenersOwner) {
  posix::LinuxEnv env;
  const std::vector<std::uint32_t> me{env.userId()};
  // The last address is IPv4 loopback written as an IPv6 one: its socket is an AF_INET6 socket,
  // yet it takes connections made to 127.0.0.1.
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    // Closed at the end of each round, so every address gets a socket and port of its own.
    Listener listener(address);
    EXPECT_EQ(byDiag(env, listener.port), me) << address;
    EXPECT_EQ(byTable(env, listener.port), me) << address;
  }
  // Addresses that a connection to 127.0.0.1 never reaches.
  for (const char* address : {"::1", "127.0.0.2"}) {
    Listener listener(address);
    EXPECT_TRUE(byDiag(env, listener.port).empty()) << address;
    EXPECT_TRUE(byTable(env, listener.port).empty()) << address;
  }
}

// A forked child becomes uid 65534, listens and sends its port through the pipe, then sleeps to
// keep the socket open while the parent looks it up. The parent kills and reaps it at the end.
TEST(PortHolderTest, ASocketOfAnotherUserIsSeenAsHis) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket as another user needs root";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child gives up its group before its user, since after setuid it would no longer have the
  // right to change the group.
  if (child == 0) {
    // The socket is made after the user changed: its owner is that user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    Listener listener("127.0.0.1");
    (void)!::write(ready[1], &listener.port, sizeof listener.port);
    ::pause();
    // Leaves without returning into gtest, which would otherwise run on in the child as a second
    // copy.
    _exit(0);
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  // The port is written after listen, so this read also waits until the socket is ready. If the
  // child exits early, no write end is left open and the read returns 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  posix::LinuxEnv env;
  EXPECT_EQ(byDiag(env, port), std::vector<std::uint32_t>{65534});
  EXPECT_EQ(byTable(env, port), std::vector<std::uint32_t>{65534});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qv
