#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// What the server location reads from the machine: environment, home folders
// and files. A fake stands in for it in unit tests.
class SystemEnv {
 public:
  virtual ~SystemEnv() = default;
  virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  virtual std::string homeDir() const = 0;
  // The home folder of a named user, or none when there is no such user.
  virtual std::optional<std::string> homeDirOf(const std::string& user) const = 0;
  // The whole content of a regular file of at most `maxBytes` bytes; none
  // for anything else. Never blocks on a FIFO or a device.
  virtual std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) const = 0;
  virtual bool isFile(const std::string& path) const = 0;
  // What tells one version of a file from another, without reading it; none
  // when there is nothing at the path.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds; moves on every write, whatever the mtime says
    bool operator==(const FileStamp&) const = default;
  };
  virtual std::optional<FileStamp> stamp(const std::string& path) const = 0;
  // The user id that the program runs as.
  virtual std::uint32_t userId() const = 0;
  // The kernel's answer, as received, to a sock_diag dump of the listening
  // TCP sockets (IPv4 or IPv6) on `port`; none when it cannot be asked.
  virtual std::optional<std::string> listeningSocketsDiag(bool ipv6, std::uint16_t port) const = 0;
};

// The application bundle: a folder "Quorvel.app" holding "Contents/" with the
// information dictionary, the resources and the executable.
struct Bundle {
  std::string path;       // the bundle folder; empty when the program runs outside one
  std::string resources;  // "<path>/Contents/Resources"
  std::string executable;
  nlohmann::json info = nlohmann::json::object();  // the information dictionary

  // A string member of the information dictionary; another type counts as absent.
  std::optional<std::string> infoString(const std::string& key) const;
};

}  // namespace qv
