#include "server/socket_table.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace qv {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kListen = "0A";  // TCP_LISTEN, as the table writes it

std::string_view nextField(std::string_view& line) {
  auto start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  auto end = line.find_first_of(kBlanks);
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// A number in `base` that is the whole text: no sign, no prefix, no blanks.
std::optional<std::uint32_t> number(std::string_view text, int base) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> hexWord(std::string_view text) {
  if (text.size() > 8) return std::nullopt;
  return number(text, 16);
}

std::optional<std::uint32_t> decimal(std::string_view text) { return number(text, 10); }

// The address's bytes in network order. The kernel prints each 32-bit word
// of the address as it lies in memory, read as a host-order number ("%08X"):
// copying the number back into memory gives the bytes again, whatever the
// machine's byte order.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view hex,
                                                          std::size_t& length) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    auto value = hexWord(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  length = hex.size() / 2;
  return bytes;
}

bool reachesIpv4Loopback(const unsigned char* v4) {
  static constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char kAny[4] = {0, 0, 0, 0};
  return std::memcmp(v4, kLoopback, 4) == 0 || std::memcmp(v4, kAny, 4) == 0;
}

bool reachesLoopback(const std::array<unsigned char, 16>& bytes, std::size_t length) {
  if (length == 4) return reachesIpv4Loopback(bytes.data());
  static constexpr unsigned char kZeros[16] = {};
  if (std::memcmp(bytes.data(), kZeros, 16) == 0) return true;  // "::"
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMapped, 12) == 0 && reachesIpv4Loopback(bytes.data() + 12);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> loopbackListenersOfDiag(std::string_view reply,
                                                                  std::uint16_t port) {
  // struct nlmsghdr: length, type, flags, sequence, port id; each message
  // padded to 4 bytes. struct inet_diag_msg: family, state, timer,
  // retransmits, then the socket's id (source port and destination port in
  // network order, source and destination address as 16 bytes each,
  // interface, cookie), then expires, read and write queues, uid, inode.
  std::vector<std::uint32_t> uids;
  while (reply.size() >= diag::kHeaderSize) {
    std::uint32_t length;
    std::uint16_t type;
    std::memcpy(&length, reply.data(), 4);
    std::memcpy(&type, reply.data() + 4, 2);
    if (length < diag::kHeaderSize || length > reply.size()) return std::nullopt;
    if (type == diag::kDone) return uids;
    if (type != diag::kByFamily || length < diag::kHeaderSize + diag::kMessageSize)
      return std::nullopt;
    const auto* msg = reinterpret_cast<const unsigned char*>(reply.data()) + diag::kHeaderSize;
    unsigned char family = msg[0];
    unsigned sport = unsigned{msg[4]} << 8 | msg[5];
    std::uint32_t uid;
    std::memcpy(&uid, msg + 64, 4);
    if (msg[1] == diag::kListen && sport == port) {
      std::array<unsigned char, 16> bytes{};
      std::memcpy(bytes.data(), msg + 8, 16);
      if ((family == diag::kInet && reachesLoopback(bytes, 4)) ||
          (family == diag::kInet6 && reachesLoopback(bytes, 16)))
        uids.push_back(uid);
    }
    std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
    reply.remove_prefix(std::min(padded, reply.size()));
  }
  return std::nullopt;  // no NLMSG_DONE: cut short
}

std::vector<std::uint32_t> loopbackListeners(std::string_view table, std::uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
  std::vector<std::uint32_t> uids;
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

    std::string_view slot = nextField(line);
    if (slot.size() < 2 || slot.back() != ':' || !decimal(slot.substr(0, slot.size() - 1)))
      continue;
    std::string_view local = nextField(line);
    nextField(line);  // the remote address
    std::string_view state = nextField(line);
    nextField(line);  // the queues
    nextField(line);  // the timer
    nextField(line);  // the retransmits
    auto uid = decimal(nextField(line));
    if (!uid || state != kListen) continue;
    auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto localPort = hexWord(local.substr(colon + 1));
    if (!localPort || local.size() - colon - 1 != 4 || *localPort != port) continue;
    std::size_t length = 0;
    auto bytes = addressBytes(local.substr(0, colon), length);
    if (bytes && reachesLoopback(*bytes, length)) uids.push_back(*uid);
  }
  return uids;
}

}  // namespace qv
