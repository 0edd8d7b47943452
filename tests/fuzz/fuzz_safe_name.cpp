// The file name proposed in the save dialog, which the page (or a download's
// server) chooses.
#include <cctype>

#include "fuzz_util.h"
#include "window/navigation_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto name = qv::safeName(std::string(qv::fuzz::bytes(data, size)));
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (name.empty() || name[0] == '.' || name[0] == '~' || blank(name.front()) ||
      blank(name.back()) || name.find('/') != std::string::npos ||
      name.find(':') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
