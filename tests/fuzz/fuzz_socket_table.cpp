// The kernel's socket tables (/proc/net/tcp, tcp6), read before the server's
// page is loaded and before a password is handed to it.
#include "fuzz_util.h"
#include "server/socket_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qv::fuzz::bytes(data, size);
  // The port from the input's first two bytes, so that every port is tried.
  std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 8123;
  (void)qv::loopbackListeners(text, port);
  return 0;
}
