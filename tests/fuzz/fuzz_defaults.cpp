// The user defaults file: read at start-up, then written again with one
// changed value, as the window does with the remembered route.
#include "fuzz_util.h"
#include "util/defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = qv::fuzz::scratch() / "defaults.json";
  qv::fuzz::writeFile(file, qv::fuzz::bytes(data, size));
  qv::FileDefaults defaults(file);
  (void)defaults.string("lastRoute");
  (void)defaults.get("QuorvelMain");
  defaults.set("lastRoute", "#/videos");
  // What was written must read back.
  qv::FileDefaults again(file);
  if (again.string("lastRoute") != "#/videos") __builtin_trap();
  return 0;
}
