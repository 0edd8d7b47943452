/*
 * Answers the application's questions about its Linux surroundings: environment variables, home
 * folders, file contents and file identity, and where its own bundle lies. Lookups that find
 * nothing return an empty optional or a fallback rather than throwing. The bundle search starts
 * from the running executable's path, checks the folder layout around it, then has the property
 * list parsed by libplist and converted recursively into JSON, so nothing outside this code holds
 * a plist node.
 */
#include "platform/linux/linux_env.h"

#include "util/defaults.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace qv::gtk {
namespace {

// Copies the tree recursively and leaves the node with its owner. Strings and dictionary keys come
// from libplist as allocated copies and are freed here, while child nodes are borrowed and must
// not be freed.
nlohmann::json plistToJson(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string value = text ? text : "";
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
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        array.push_back(plistToJson(plist_array_get_item(node, i)));
      }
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
        // A null key marks the end of the dictionary, so an empty one yields an empty object.
        if (!key) break;
        object[key] = plistToJson(value);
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

std::optional<std::string> LinuxEnv::getenv(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LinuxEnv::homeDir() const {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::optional<std::string> LinuxEnv::homeDirOf(const std::string& user) const {
  auto* entry = getpwnam(user.c_str());
  if (!entry || !entry->pw_dir) return std::nullopt;
  return std::string(entry->pw_dir);
}

std::optional<std::string> LinuxEnv::readFile(const std::string& path, std::size_t maxBytes) const {
  return readRegularFile(path, maxBytes);
}

std::optional<SystemEnv::FileStamp> LinuxEnv::stamp(const std::string& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Whole nanoseconds keep changes within one second apart: 2 s and 5 ns become 2000000005.
  auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

bool LinuxEnv::isFile(const std::string& path) const {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

nlohmann::json readInfoPlist(const std::string& path) {
  constexpr std::size_t kMaxInfoBytes = 1024 * 1024;
  auto text = LinuxEnv().readFile(path, kMaxInfoBytes);
  if (!text) return nlohmann::json::object();
  plist_t root = nullptr;
  plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &root);
  if (!root) return nlohmann::json::object();
  // A root that is not a dictionary gives an empty object, as an unreadable or malformed file
  // does, so callers always get an object to look keys up in.
  auto json = plist_get_node_type(root) == PLIST_DICT ? plistToJson(root) : nlohmann::json::object();
  plist_free(root);
  return json;
}

Bundle locateBundle() {
  namespace fs = std::filesystem;
  Bundle bundle;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return bundle;
  bundle.executable = exe.string();
  fs::path bin = exe.parent_path();
  fs::path contents = bin.parent_path();
  // For /opt/A.app/Contents/bin/a, bin is /opt/A.app/Contents/bin and the bundle path becomes
  // /opt/A.app. In any other layout only the executable is filled in.
  if (bin.filename() != "bin" || contents.filename() != "Contents") return bundle;
  bundle.path = contents.parent_path().string();
  bundle.resources = (contents / "Resources").string();
  bundle.info = readInfoPlist((contents / "Info.plist").string());
  return bundle;
}

}  // namespace qv::gtk
