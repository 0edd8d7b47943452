#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>
#include <string>

namespace qv::glib {

// The messages between the program and its portal helper (quorvel-portal)
// over a SOCK_SEQPACKET socket pair: one datagram per message, its bytes a
// serialized GVariant "(sa{sv})" (the kind and its named fields), with at
// most one descriptor passed beside it (SCM_RIGHTS). Each side treats the
// other's bytes as outside input: a message of another shape, a truncated
// one or more than one descriptor ends the conversation.
//
// The program sends "begin" (restore_token: s, optional); the helper answers
// "ready" (node: u, x, y, width, height: i, version: u, restore_token: s
// optional; the PipeWire remote as the descriptor) or "failed" (call: s,
// message: s, response: u, cancelled: b), and "closed" once the desktop
// ended the session after "ready". Closing its end of the socket is how
// either side says it is done.

// The helper's end of the pair, as its descriptor 3.
inline constexpr int kChannelFd = 3;
// The largest message either side sends or reads.
inline constexpr std::size_t kMaxChannelMessage = 64 * 1024;

struct ChannelMessage {
  std::string kind;
  std::shared_ptr<GVariant> fields;  // a{sv}
  int fd = -1;                       // owned: take it with takeFd()

  ChannelMessage() = default;
  ChannelMessage(ChannelMessage&& other) noexcept;
  ChannelMessage& operator=(ChannelMessage&& other) noexcept;
  ChannelMessage(const ChannelMessage&) = delete;
  ChannelMessage& operator=(const ChannelMessage&) = delete;
  ~ChannelMessage();
  int takeFd();
};

// Sends one message; `fields` (an a{sv}, may be floating) is consumed. False
// with errno set when it could not be sent whole.
bool sendChannelMessage(int socket, const char* kind, GVariant* fields, int fd = -1);

enum class Received {
  message,    // `out` holds it
  again,      // nothing waiting now (the socket is non-blocking)
  hungUp,     // the other side closed its end
  malformed,  // not a message of this channel: the conversation ends
};
Received receiveChannelMessage(int socket, ChannelMessage& out);

}  // namespace qv::glib
