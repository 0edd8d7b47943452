#pragma once

#include "server/system_env.h"

namespace qv::posix {

class LinuxEnv : public SystemEnv {
 public:
  std::optional<std::string> getenv(const std::string& name) const override;
  std::string homeDir() const override;
  std::optional<std::string> homeDirOf(const std::string& user) const override;
  std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) const override;
  bool isFile(const std::string& path) const override;
  std::optional<FileStamp> stamp(const std::string& path) const override;
  std::uint32_t userId() const override;
  std::optional<std::string> listeningSocketsDiag(bool ipv6, std::uint16_t port) const override;
};

// Finds the bundle that holds the running executable ("<bundle>/Contents/bin/
// quorvel") and reads its information dictionary. A program that runs outside
// a bundle gets a bundle with an empty path and an empty dictionary.
Bundle locateBundle();

}  // namespace qv::posix
