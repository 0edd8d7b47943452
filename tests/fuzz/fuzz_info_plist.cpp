// A bundle's Info.plist as the updater reads it from a staged bundle (and the
// program from its own), then the update settings taken from it.
#include "fuzz_util.h"
#include "update/bundle_info.h"
#include "update/update_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = qv::fuzz::scratch() / "Info.plist";
  qv::fuzz::writeFile(file, qv::fuzz::bytes(data, size));
  auto info = qv::readInfoPlist(file);
  if (!info) return 0;
  (void)qv::UpdateSettings::feed(*info);
  (void)qv::UpdateSettings::publicKey(*info);
  (void)qv::UpdateSettings::build(*info);
  (void)qv::UpdateSettings::version(*info);
  (void)qv::textMember(*info, qv::UpdateSettings::kIdentifierKey);
  // Text in the file need not be UTF-8; the program writes such values out
  // only with replacement characters.
  (void)info->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
