#include "platform/linux/app/linux_env.h"

#include "update/bundle_info.h"
#include "util/defaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace qv::posix {

std::optional<std::string> LinuxEnv::getenv(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LinuxEnv::homeDir() const {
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
  auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

bool LinuxEnv::isFile(const std::string& path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint32_t LinuxEnv::userId() const { return ::getuid(); }

Bundle locateBundle() {
  namespace fs = std::filesystem;
  Bundle bundle;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return bundle;
  bundle.executable = exe.string();
  fs::path bin = exe.parent_path();
  fs::path contents = bin.parent_path();
  if (bin.filename() != "bin" || contents.filename() != "Contents") return bundle;
  bundle.path = contents.parent_path().string();
  bundle.resources = (contents / "Resources").string();
  bundle.info = readInfoPlist(contents / "Info.plist").value_or(nlohmann::json::object());
  return bundle;
}

}  // namespace qv::posix
