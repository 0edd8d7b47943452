#include "recording/video_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

Error refused(const std::string& path, const std::string& why) {
  return Error{domain::kRecording, kRefusedVideoFile,
               "Quorvel will not write the recording into \"" + path + "\": " + why + "."};
}

// Whether the video may go into an existing file.
Status fit(const std::string& path, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return refused(path, "it is a symbolic link");
  if (!S_ISREG(info.st_mode)) return refused(path, "it is not a regular file");
  if (info.st_size != 0) return refused(path, "the file already exists and is not empty");
  // Writing would change what the file's other names show too.
  if (info.st_nlink > 1) return refused(path, "the file has other names (hard links)");
  return {};
}

std::string openProblem(int error) {
  switch (error) {
    case ELOOP:
      return "it is a symbolic link";
    case ENXIO:  // a FIFO that nobody reads
    case EISDIR:
      return "it is not a regular file";
    case EACCES:
    case EPERM:
      return "Quorvel may not write there";
    default:
      return std::strerror(error);
  }
}

}  // namespace

Result<UniqueFd> openVideoFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return refused(path, "it is not an absolute path");
  // The system would read such a name only up to its first zero byte.
  if (path.find('\0') != std::string::npos) return refused(path, "it holds a zero byte");
  // A first look before opening: opening some special files (a terminal, a
  // device) has effects of its own.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (auto looked = fit(path, info); !looked.ok()) return looked.error();
  } else if (errno != ENOENT) {
    return refused(path, openProblem(errno));
  }
  // O_NOFOLLOW refuses a link put there since the look; O_NONBLOCK keeps a
  // FIFO from blocking the open; fstat decides on what was really opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return refused(path, openProblem(errno));
  UniqueFd file(fd);
  if (::fstat(fd, &info) != 0) return refused(path, openProblem(errno));
  if (auto opened = fit(path, info); !opened.ok()) return opened.error();
  return file;
}

}  // namespace qv
