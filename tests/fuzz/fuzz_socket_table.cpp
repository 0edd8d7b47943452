// Who holds a loopback port, as the kernel says it: its socket tables
// (/proc/net/tcp, tcp6) and its sock_diag answer, read before the server's
// page is loaded and before a password is handed to it.
#include "fuzz_util.h"
#include "server/socket_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The port from the first two bytes, so that every port is tried; the
  // third picks the reader.
  auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  auto text = qv::fuzz::bytes(data + 3, size - 3);
  if (data[2] & 1) {
    (void)qv::loopbackListenersOfDiag(text, port);
  } else {
    (void)qv::loopbackListeners(text, port);
  }
  return 0;
}
