#pragma once

#include <cstdint>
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

}  // namespace qv
