#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// What the window needs to know of the updater to show its banner.
class UpdaterStatus {
 public:
  virtual ~UpdaterStatus() = default;
  // The running version.
  virtual std::string version() const = 0;
  // An update is downloaded, verified and waits to be installed.
  virtual bool hasReadyUpdate() const = 0;
  // The last banner state the updater reported, if any.
  virtual std::optional<nlohmann::json> lastProgress() const = 0;
  // The banner state for a phase.
  virtual nlohmann::json progress(const std::string& phase, double fraction,
                                  const std::optional<std::string>& error) const = 0;
};

}  // namespace qv
