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

// What is wrong with an existing file, or nothing when the video may go in.
std::optional<std::string> unfit(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_size != 0) return "the file already exists and is not empty";
  // Writing would change what the file's other names show too.
  if (info.st_nlink > 1) return "the file has other names (hard links)";
  return std::nullopt;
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

VideoFile openVideoFile(const std::string& path) {
  VideoFile file;
  auto refuse = [&](const std::string& why) {
    file.fd.reset();
    file.problem = "Quorvel will not write the recording into \"" + path + "\": " + why + ".";
    return std::move(file);
  };
  if (path.empty() || path.front() != '/') return refuse("it is not an absolute path");
  // The system would read such a name only up to its first zero byte.
  if (path.find('\0') != std::string::npos) return refuse("it holds a zero byte");
  // A first look before opening: opening some special files (a terminal, a
  // device) has effects of its own.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (auto why = unfit(info)) return refuse(*why);
  } else if (errno != ENOENT) {
    return refuse(openProblem(errno));
  }
  // O_NOFOLLOW refuses a link put there since the look; O_NONBLOCK keeps a
  // FIFO from blocking the open; fstat decides on what was really opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(openProblem(errno));
  file.fd = UniqueFd(fd);
  if (::fstat(fd, &info) != 0) return refuse(openProblem(errno));
  if (auto why = unfit(info)) return refuse(*why);
  return file;
}

}  // namespace qv
