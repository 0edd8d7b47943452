#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

// The user ids of the listening TCP sockets, in one of the kernel's socket
// tables ("/proc/net/tcp" or "/proc/net/tcp6"), that a connection to
// 127.0.0.1:`port` may reach: those bound to 127.0.0.1 or to the IPv4
// wildcard, and IPv6 sockets bound to the wildcard (a dual-stack socket takes
// IPv4 connections too; the table does not say which are IPv6-only) or to an
// IPv4-mapped 127.0.0.1 or wildcard. Lines that do not read as a socket (the
// header, anything cut or malformed) are skipped.
std::vector<std::uint32_t> loopbackListeners(std::string_view table, std::uint16_t port);

// The same from the kernel's answer to a sock_diag dump of TCP sockets
// (NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY): its netlink messages as received,
// in the machine's byte order. None unless the answer is whole (it ends with
// NLMSG_DONE) and every message in it reads: an error answer, a cut or
// malformed one tells nothing.
std::optional<std::vector<std::uint32_t>> loopbackListenersOfDiag(std::string_view reply,
                                                                  std::uint16_t port);

// The netlink message types and sizes that the dump's answer uses.
namespace diag {
constexpr std::uint16_t kError = 2;              // NLMSG_ERROR
constexpr std::uint16_t kDone = 3;               // NLMSG_DONE
constexpr std::uint16_t kByFamily = 20;          // SOCK_DIAG_BY_FAMILY
constexpr std::size_t kHeaderSize = 16;          // struct nlmsghdr
constexpr std::size_t kMessageSize = 72;         // struct inet_diag_msg
constexpr unsigned char kInet = 2, kInet6 = 10;  // AF_INET, AF_INET6
constexpr unsigned char kListen = 10;            // TCP_LISTEN
}  // namespace diag

}  // namespace qv
