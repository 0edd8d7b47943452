#include "util/defaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace qv {
namespace {

constexpr std::string_view kTemporaryPrefix = ".quorvel-";
constexpr std::size_t kTemporaryRandom = 6;  // mkstemp's "XXXXXX"

// The process that made a temporary of ours, from its name
// ".quorvel-<pid>-XXXXXX"; none for any other name.
std::optional<pid_t> temporaryOwner(const std::string& name) {
  if (name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0) return std::nullopt;
  std::size_t dash = name.find('-', kTemporaryPrefix.size());
  // At most nine digits, so that the number built below fits a 32-bit pid_t. In
  // ".quorvel-123-abcdef" the prefix is 9 long and the dash is at 12, so the whole name must be 12
  // + 1 + 6 = 19 long.
  if (dash == std::string::npos || dash == kTemporaryPrefix.size() || dash - kTemporaryPrefix.size() > 9) {
    return std::nullopt;
  }
  if (name.size() != dash + 1 + kTemporaryRandom) return std::nullopt;
  pid_t pid = 0;
  for (std::size_t i = kTemporaryPrefix.size(); i < dash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  return pid;
}

bool processIsGone(pid_t pid) {
  if (pid <= 0) return true;
  // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but
  // belongs to someone else, so only ESRCH counts as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Opens a new temporary in `folder`; -1 with errno set on failure.
// The failure that errno describes.
Error systemError(int code) { return Error{domain::kFile, code, std::strerror(code)}; }

int openTemporaryIn(const std::filesystem::path& folder, std::string& path) {
  removeStaleTemporaries(folder);
  // mkostemp writes the chosen characters over the X's in place, so `path` holds the real name
  // afterwards.
  path = (folder / (std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  return ::mkostemp(path.data(), O_CLOEXEC);
}

}  // namespace

std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  // One byte more than the size: a file that did not grow leaves room, so the next read returns 0
  // and ends the loop.
  text.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) {
      // The file grew while it was read: read on, up to the limit.
      if (text.size() > maxBytes) break;
      // Capped at one byte over the limit, enough to prove a file too large. With a limit of 10, a
      // 4-byte file starts with a buffer of 5, which grows to 11; an 11th byte read makes the
      // result none.
      text.resize(std::min(maxBytes + 1, text.size() * 2 + 1));
    }
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > maxBytes) return std::nullopt;
  text.resize(used);
  return text;
}

Status replaceWithTemporary(const std::filesystem::path& temporary,
                            const std::filesystem::path& file) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(temporary.c_str(), 0666 & ~mask);
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // Taken before unlink, which may overwrite errno.
    auto error = systemError(errno);
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

void removeStaleTemporaries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    auto owner = temporaryOwner(name);
    // A temporary of this process may belong to a download still running.
    if (!owner || *owner == ::getpid() || !processIsGone(*owner)) continue;
    struct stat info {};
    // lstat describes a link itself, not its target, so a link with a matching name fails the
    // regular-file test.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    ::unlink(it->path().c_str());
  }
}

// Only the name is handed back. The empty file stays, and the caller has to rename or delete it.
Result<std::filesystem::path> makeTemporaryIn(const std::filesystem::path& folder) {
  std::string path;
  int fd = openTemporaryIn(folder, path);
  if (fd < 0) return systemError(errno);
  ::close(fd);
  return std::filesystem::path(path);
}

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
  auto text = readRegularFile(file_, kMaxBytes);
  if (!text) return;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so
  // values_ stays empty.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

void FileDefaults::set(const std::string& key, nlohmann::json value) {
  std::size_t bytes = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  if (bytes > kMaxValueBytes) {
    logWarning("Setting not saved: its value is too large", {{"KEY", key}, {"BYTES", std::to_string(bytes)}});
    return;
  }
  std::optional<nlohmann::json> before = get(key);
  MemoryDefaults::set(key, std::move(value));
  if (write()) return;
  if (before) {
    MemoryDefaults::set(key, std::move(*before));
  } else {
    MemoryDefaults::remove(key);
  }
  logWarning("Setting not saved: the settings file would be too large",
             {{"KEY", key}, {"BYTES", std::to_string(bytes)}});
}

void FileDefaults::remove(const std::string& key) {
  // Removing an unknown key does not rewrite the file.
  if (!values_.contains(key)) return;
  MemoryDefaults::remove(key);
  write();
}

bool FileDefaults::write() const {
  std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (text.size() > kMaxBytes) return false;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // A failed write keeps the previous file; the values stay in memory.
  (void)writeFileAtomically(file_, text);
  return true;
}

Status writeFileAtomically(const std::filesystem::path& file, const std::string& bytes) {
  // A short name of our own: "." + a 255-byte name + a suffix would be too
  // long for the file system.
  std::string pattern;
  int fd = openTemporaryIn(file.parent_path(), pattern);
  if (fd < 0) return systemError(errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = systemError(errno);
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
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents. errno is saved at once because close may change it.
  bool synced = ::fsync(fd) == 0;
  int syncError = errno;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    auto error = systemError(synced ? errno : syncError);
    ::unlink(pattern.c_str());
    return error;
  }
  if (::rename(pattern.c_str(), file.c_str()) != 0) {
    auto error = systemError(errno);
    ::unlink(pattern.c_str());
    return error;
  }
  return {};
}

}  // namespace qv
