#include "util/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv {

std::optional<std::string> Defaults::string(const std::string& key) const {
  auto value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<nlohmann::json> MemoryDefaults::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void MemoryDefaults::set(const std::string& key, nlohmann::json value) {
  values_[key] = std::move(value);
}

void MemoryDefaults::remove(const std::string& key) { values_.erase(key); }

FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

void FileDefaults::set(const std::string& key, nlohmann::json value) {
  MemoryDefaults::set(key, std::move(value));
  write();
}

void FileDefaults::remove(const std::string& key) {
  if (!values_.contains(key)) return;
  MemoryDefaults::remove(key);
  write();
}

void FileDefaults::write() const {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // A failed write keeps the previous file; the values stay in memory.
  writeFileAtomically(file_, values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string writeFileAtomically(const std::filesystem::path& file, const std::string& bytes) {
  std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) return std::strerror(errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return error;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Files saved for the user get the usual permissions, not mkstemp's 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool synced = ::fsync(fd) == 0;
  int syncError = errno;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    std::string error = std::strerror(synced ? errno : syncError);
    ::unlink(pattern.c_str());
    return error;
  }
  if (::rename(pattern.c_str(), file.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(pattern.c_str());
    return error;
  }
  return {};
}

}  // namespace qv
