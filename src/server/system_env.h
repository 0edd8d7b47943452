#pragma once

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
  virtual std::optional<std::string> readFile(const std::string& path) const = 0;
  virtual bool isFile(const std::string& path) const = 0;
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
