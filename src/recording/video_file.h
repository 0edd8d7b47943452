#pragma once

#include <optional>
#include <string>
#include <utility>

#include "util/result.h"

namespace qv {

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens the path that the server named for the video, which is outside
// input: only an absolute path whose last component is not a link, naming a
// new file or an existing empty regular file. Nothing blocks (a FIFO is
// refused, never waited on) and a refused path is left as it was. The file
// is written through its descriptor only; a refusal is an error of
// domain::kRecording with kRefusedVideoFile (Recorder::kRefusedFile), and
// why in words for the user.
inline constexpr long kRefusedVideoFile = 3;
Result<UniqueFd> openVideoFile(const std::string& path);

}  // namespace qv
