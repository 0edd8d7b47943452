/*
 * Reads an XML property list into JSON that no longer depends on libplist's memory. readBundleInfo
 * picks the path, readInfoPlist loads and parses the file, and toJson copies the node tree depth
 * first. The tree is freed only after that copy is complete.
 */
#include "update/bundle_info.h"

#include <plist/plist.h>

#include <cstdlib>

#include "util/defaults.h"

namespace qv {
namespace {

// Calls itself for the members of arrays and dictionaries. A node of an unhandled type becomes
// null, so its key or array position stays in the result.
nlohmann::json toJson(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string value = text ? text : "";
      // libplist allocates the string for the caller, so it is copied and then freed.
      std::free(text);
      return value;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return value;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_ARRAY: {
      auto array = nlohmann::json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) array.push_back(toJson(plist_array_get_item(node, i)));
      return array;
    }
    case PLIST_DICT: {
      auto object = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null key is how the iterator reports the end of the dictionary.
        if (!key) break;
        object[key] = toJson(value);
        std::free(key);
      }
      std::free(it);
      return object;
    }
    default:
      return nullptr;  // dates and data are not used by the application
  }
}

}  // namespace

std::optional<nlohmann::json> readInfoPlist(const std::filesystem::path& file) {
  constexpr std::size_t kMaxInfoBytes = 1024 * 1024;
  auto text = readRegularFile(file, kMaxInfoBytes);
  // XML holds no NUL character; libplist would read one into a string and
  // then abort on it (an assertion in plist_get_string_val).
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  plist_t root = nullptr;
  // The size limit above keeps the cast to 32 bits from cutting anything off.
  plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &root);
  if (!root) return std::nullopt;
  std::optional<nlohmann::json> info;
  // Another top-level type leaves info empty, yet still reaches the plist_free below.
  if (plist_get_node_type(root) == PLIST_DICT) info = toJson(root);
  plist_free(root);
  return info;
}

std::optional<nlohmann::json> readBundleInfo(const std::filesystem::path& bundle) {
  return readInfoPlist(bundle / "Contents" / "Info.plist");
}

}  // namespace qv
