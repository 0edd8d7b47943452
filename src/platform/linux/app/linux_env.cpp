/*
 * Answers questions about the machine the program runs on: environment variables, home folders,
 * files, the user's id and listening TCP sockets. LinuxEnv adds no fields, so its methods ask the
 * C library or the kernel again at each call. The socket query speaks netlink and hands back the
 * kernel's datagrams unparsed, joined in one string; the assertions before it tie the core's
 * parser to the kernel's layout at compile time. locateBundle stands apart and derives the
 * bundle's folders from the path of the running executable.
 */
#include "platform/linux/app/linux_env.h"

#include "server/socket_table.h"
#include "update/bundle_info.h"
#include "util/defaults.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace qv::posix {

std::optional<std::string> LinuxEnv::getenv(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  // An unset variable gives no value, but one set to nothing gives an empty string, so a caller
  // can tell the two apart.
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string LinuxEnv::homeDir() const {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // Reached when HOME is unset or empty. The C library may reuse the entry's storage at the next
  // lookup, so the folder is returned as a copy.
  if (auto* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::optional<std::string> LinuxEnv::homeDirOf(const std::string& user) const {
  auto* entry = getpwnam(user.c_str());
  if (!entry || !entry->pw_dir) return std::nullopt;
  return std::string(entry->pw_dir);
}

std::optional<std::string> LinuxEnv::readFile(const std::string& path, std::size_t maxBytes) const {
  return readRegularFile(path, maxBytes);
}

std::optional<SystemEnv::FileStamp> LinuxEnv::stamp(const std::string& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Widened to 64 bits before the multiplication: 5 s and 7 ns become 5000000007.
  auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

bool LinuxEnv::isFile(const std::string& path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint32_t LinuxEnv::userId() const { return ::getuid(); }

// The reader of the answer (in the core) knows the layout by these numbers.
static_assert(sizeof(nlmsghdr) == diag::kHeaderSize && sizeof(inet_diag_msg) == diag::kMessageSize);
// The source address sits at 8 because four one-byte fields and two 2-byte ports come before it.
static_assert(offsetof(inet_diag_msg, id.idiag_sport) == 4 &&
              offsetof(inet_diag_msg, id.idiag_src) == 8 &&
              offsetof(inet_diag_msg, idiag_uid) == 64);
static_assert(NLMSG_ERROR == diag::kError && NLMSG_DONE == diag::kDone &&
              SOCK_DIAG_BY_FAMILY == diag::kByFamily);
static_assert(AF_INET == diag::kInet && AF_INET6 == diag::kInet6 && TCP_LISTEN == diag::kListen);

std::optional<std::string> LinuxEnv::listeningSocketsDiag(bool ipv6, std::uint16_t port) const {
  // The kernel walks only its table of listening sockets for a dump of that
  // state alone, and skips the other ports.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A mask of states, not a state's number: TCP_LISTEN is 10, so the mask is 1024.
  message.request.idiag_states = 1u << TCP_LISTEN;
  message.request.id.idiag_sport = htons(port);

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel answers at once; a second is far beyond any answer.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
  std::string answer;
  std::vector<char> buffer(64 * 1024);
  bool whole = false;
  // The size is checked before each receive, so the answer can pass the limit by up to one buffer.
  while (!whole && answer.size() < kMaxAnswer) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A timeout also ends here, with `whole` still false.
    if (n <= 0) break;
    answer.append(buffer.data(), static_cast<std::size_t>(n));
    // The dump ends with a datagram that holds NLMSG_DONE (or an error).
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    // NLMSG_NEXT lowers `left` itself while it steps to the next message, so `left` must be a
    // variable.
    for (int left = static_cast<int>(n); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) whole = true;
    }
  }
  ::close(fd);
  // A dump cut short by a timeout or the size limit is dropped, as a partial list could pass for a
  // complete one.
  if (!whole) return std::nullopt;
  return answer;
}

Bundle locateBundle() {
  namespace fs = std::filesystem;
  Bundle bundle;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return bundle;
  bundle.executable = exe.string();
  fs::path bin = exe.parent_path();
  fs::path contents = bin.parent_path();
  // For /opt/Q/Contents/bin/quorvel the path becomes /opt/Q and the resources
  // /opt/Q/Contents/Resources. With other folder names just the executable is filled in.
  if (bin.filename() != "bin" || contents.filename() != "Contents") return bundle;
  bundle.path = contents.parent_path().string();
  bundle.resources = (contents / "Resources").string();
  bundle.info = readInfoPlist(contents / "Info.plist").value_or(nlohmann::json::object());
  return bundle;
}

}  // namespace qv::posix
