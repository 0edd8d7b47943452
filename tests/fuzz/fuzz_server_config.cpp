// The server's "config.json", which the server (another program) writes.
#include "fuzz_util.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The port is passed on as the file gives it (the unit tests say which
  // values); only reading it must hold up.
  (void)qv::Server::portFromConfig(std::string(qv::fuzz::bytes(data, size)));
  return 0;
}
