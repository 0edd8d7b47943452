#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.h"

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
  // Larger files are not read.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  // Values come from outside too (the page, the desktop's portal). A value
  // larger than this, or one that would make the file larger than kMaxBytes,
  // is refused alone and logged: its key keeps its earlier value, in memory
  // and in the file, and every other value is saved as before. Kept in
  // memory, it would be sent back and make every later write of the run fail.
  static constexpr std::size_t kMaxValueBytes = 1024 * 1024;

  explicit FileDefaults(std::filesystem::path file);

  void set(const std::string& key, nlohmann::json value) override;
  void remove(const std::string& key) override;

 private:
  // False when the values are too large for the file; nothing is written then.
  bool write() const;
  std::filesystem::path file_;
};

// Reads a whole regular file of at most `maxBytes` bytes. A missing or
// unreadable file, anything that is not a regular file (a FIFO, a device, a
// folder) and a larger file all give none; opening never blocks.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

// Writes bytes to a file atomically (temporary file in the same folder, then
// rename). A failure is in the file domain with errno as its code and the
// system's description as its text. Temporaries that a killed writer left in
// that folder are removed first.
Status writeFileAtomically(const std::filesystem::path& file, const std::string& bytes);

// A new, empty temporary file in `folder` with a short name of the program's
// own (".quorvel-<pid>-XXXXXX"), whatever the length of the file it stands in
// for; stale temporaries of earlier processes are removed first. Returns its
// path, or the error as writeFileAtomically() gives it.
Result<std::filesystem::path> makeTemporaryIn(const std::filesystem::path& folder);

// Gives a finished temporary the usual permissions of a new file and renames
// it over `file` in one step. On a failure, given as writeFileAtomically()
// gives it, the temporary is removed.
Status replaceWithTemporary(const std::filesystem::path& temporary,
                            const std::filesystem::path& file);

// Removes temporaries made by makeTemporaryIn() in `folder` whose process is
// gone: regular files of this user only, never links.
void removeStaleTemporaries(const std::filesystem::path& folder);

}  // namespace qv
