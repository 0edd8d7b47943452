/*
 * Carries one GVariant message per datagram over a socket, with an optional descriptor beside it.
 * Receiving checks size, descriptor count and normal form before it fills the caller's message,
 * and closes the descriptors that arrived when it refuses one. A received descriptor then belongs
 * to the ChannelMessage, whose destructor closes it unless takeFd() handed it on.
 */
#include "platform/linux/portal/portal_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace qv::glib {

// Leaving -1 in the source keeps two destructors from closing the same descriptor.
ChannelMessage::ChannelMessage(ChannelMessage&& other) noexcept
    : kind(std::move(other.kind)),
      fields(std::move(other.fields)),
      fd(std::exchange(other.fd, -1)) {}

ChannelMessage& ChannelMessage::operator=(ChannelMessage&& other) noexcept {
  // A self-move would otherwise close the descriptor and keep its stale number.
  if (this != &other) {
    if (fd >= 0) close(fd);
    kind = std::move(other.kind);
    fields = std::move(other.fields);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

ChannelMessage::~ChannelMessage() {
  if (fd >= 0) close(fd);
}

int ChannelMessage::takeFd() { return std::exchange(fd, -1); }

bool sendChannelMessage(int socket, const char* kind, GVariant* fields, int fd) {
  // The tuple takes over a floating `fields`, so the size failure below frees it too.
  GVariant* message = g_variant_ref_sink(g_variant_new("(s@a{sv})", kind, fields));
  gsize size = g_variant_get_size(message);
  if (size > kMaxChannelMessage) {
    g_variant_unref(message);
    errno = EMSGSIZE;
    return false;
  }
  std::vector<char> bytes(size);
  g_variant_store(message, bytes.data());
  g_variant_unref(message);

  iovec data{bytes.data(), bytes.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The kernel duplicates the descriptor for the receiver; the caller still owns `fd` and closes
  // it.
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* passed = CMSG_FIRSTHDR(&header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &fd, sizeof(int));
  }
  ssize_t sent;
  do {
    // A closed peer gives EPIPE here instead of raising SIGPIPE.
    sent = sendmsg(socket, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

Received receiveChannelMessage(int socket, ChannelMessage& out) {
  // One byte more than the largest message: a longer one shows as truncated
  // even where the kernel would not say so.
  std::vector<char> bytes(kMaxChannelMessage + 1);
  iovec data{bytes.data(), bytes.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  // Room for more descriptors than a message may carry, so that extra ones
  // arrive (and are closed) rather than leave the control data cut short.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::again : Received::hungUp;

  // Collected before any check: these descriptors are already open in this process and would leak
  // on an early return.
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: on 64-bit Linux, 24 bytes less 16 leave 8, so two
    // descriptors.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  auto refuse = [&fds] {
    for (int fd : fds) close(fd);
    return Received::malformed;
  };
  // An empty read without descriptors is taken as the peer's end of file.
  if (got == 0 && fds.empty()) return Received::hungUp;
  // 65536 bytes pass; 65537 fill the buffer and are refused.
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
      static_cast<std::size_t>(got) > kMaxChannelMessage || fds.size() > 1) {
    return refuse();
  }
  GBytes* owned = g_bytes_new(bytes.data(), static_cast<gsize>(got));
  GVariant* message =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(sa{sv})"), owned, FALSE));
  g_bytes_unref(owned);
  // Bytes that are not in normal form may hold anything; GVariant reads
  // them safely, but only the normal form says the sender meant this shape.
  if (!g_variant_is_normal_form(message)) {
    g_variant_unref(message);
    return refuse();
  }
  const char* kind = nullptr;
  GVariant* fields = nullptr;
  g_variant_get(message, "(&s@a{sv})", &kind, &fields);
  // Assigning an empty message closes a descriptor `out` still held.
  out = ChannelMessage();
  // `kind` points into `message`, so it is copied before the unref; `fields` is a reference of its
  // own.
  out.kind = kind;
  out.fields = std::shared_ptr<GVariant>(fields, g_variant_unref);
  out.fd = fds.empty() ? -1 : fds[0];
  g_variant_unref(message);
  return Received::message;
}

}  // namespace qv::glib
