#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// The program's small key-value store that survives restarts.
class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, nlohmann::json value) = 0;
  virtual void remove(const std::string& key) = 0;

  // A value of another type counts as missing.
  std::optional<std::string> string(const std::string& key) const;
};

// Kept in memory only.
class MemoryDefaults : public Defaults {
 public:
  std::optional<nlohmann::json> get(const std::string& key) const override;
  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;

 protected:
  nlohmann::json values_ = nlohmann::json::object();
};

// One JSON object in a file of the program's own. Every change rewrites the
// file through a temporary file and a rename, so a crash leaves either the old
// or the new content; a file that cannot be read or parsed counts as empty.
class FileDefaults : public MemoryDefaults {
 public:
  explicit FileDefaults(std::filesystem::path file);

  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;

 private:
  void write() const;
  std::filesystem::path file_;
};

// Writes bytes to a file atomically (temporary file in the same folder, then
// rename). Returns an empty text on success, or a description of the failure.
std::string writeFileAtomically(const std::filesystem::path& file, const std::string& bytes);

}  // namespace qv
