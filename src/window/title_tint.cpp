#include "window/title_tint.h"

namespace qv {
namespace {

double member(const nlohmann::json& bar, const char* key, double fallback) {
  auto it = bar.find(key);
  return it != bar.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

Rgba titleTint(const std::optional<nlohmann::json>& bar, bool dark) {
  if (bar && bar->is_object()) {
    return {member(*bar, "r", 0) / 255, member(*bar, "g", 0) / 255, member(*bar, "b", 0) / 255,
            member(*bar, "a", 1)};
  }
  if (dark) return {8.0 / 255, 8.0 / 255, 10.0 / 255, 0.72};
  return {0.97, 0.97, 0.97, 0.72};
}

}  // namespace qv
