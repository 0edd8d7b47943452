/*
 * Checks object, key and type in turn, so get() never meets a value that isn't text.
 */
#include "util/json_member.h"

namespace qv {

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qv
