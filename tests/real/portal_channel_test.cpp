// The channel between the program and its portal helper, over a real socket
// pair: what crosses it whole, and what the receiving side refuses.
#include "platform/linux/portal/portal_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::glib {
namespace {

// Gives each test a fresh connected pair: the tests send on pair_[0] and receive on pair_[1].
// SOCK_SEQPACKET keeps message boundaries, so one send is one receive. The sockets are not made
// non-blocking, so the tests that expect "again" rely on the receive call itself not waiting.
class PortalChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
  }
  void TearDown() override {
    // A test that closes an end itself sets it to -1; closing the same number twice could hit a
    // descriptor opened since.
    for (int fd : pair_) {
      if (fd >= 0) close(fd);
    }
  }
  // Sends raw bytes with `fds` beside them.
  void sendRaw(const std::string& bytes, const std::vector<int>& fds = {}) {
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not. On 64-bit Linux one
    // descriptor gives a length of 20 in a buffer of 24.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(sendmsg(pair_[0], &header, 0), static_cast<ssize_t>(bytes.size()));
  }
  // The iterator's own descriptor is listed too, but equally in each count, so two counts can
  // still be compared.
  static std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
  }

  int pair_[2] = {-1, -1};
};

TEST_F(PortalChannelTest, AMessageAndItsDescriptorCrossWhole) {
  int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&fields, "{sv}", "node", g_variant_new_uint32(57));
  g_variant_builder_add(&fields, "{sv}", "restore_token", g_variant_new_string("a-token"));
  ASSERT_TRUE(sendChannelMessage(pair_[0], "ready", g_variant_builder_end(&fields), file));

  ChannelMessage message;
  ASSERT_EQ(receiveChannelMessage(pair_[1], message), Received::message);
  EXPECT_EQ(message.kind, "ready");
  guint32 node = 0;
  const char* token = nullptr;
  EXPECT_TRUE(g_variant_lookup(message.fields.get(), "node", "u", &node));
  // "&s" lends a pointer into the variant, so the token must be read before message is filled
  // again or destroyed.
  EXPECT_TRUE(g_variant_lookup(message.fields.get(), "restore_token", "&s", &token));
  EXPECT_EQ(node, 57u);
  EXPECT_STREQ(token, "a-token");
  struct stat sent {
  }, got{};
  ASSERT_EQ(fstat(file, &sent), 0);
  ASSERT_GE(message.fd, 0);
  ASSERT_EQ(fstat(message.fd, &got), 0);
  // The same inode under another number shows that a duplicate of the open file arrived, not just
  // the sender's integer.
  EXPECT_EQ(sent.st_ino, got.st_ino);
  EXPECT_NE(message.fd, file);
  // Close-on-exec belongs to a descriptor and does not travel with the file, so the receiving side
  // has to set it anew.
  EXPECT_EQ(fcntl(message.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(file);

  // An empty queue with the peer still open is "again"; only once the peer's end is closed does it
  // become "hungUp".
  EXPECT_EQ(receiveChannelMessage(pair_[1], message), Received::again);
  close(pair_[0]);
  pair_[0] = -1;
  EXPECT_EQ(receiveChannelMessage(pair_[1], message), Received::hungUp);
}

TEST_F(PortalChannelTest, AMessageBeyondTheBoundIsNotSent) {
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
  // The string alone is as long as the bound, so the kind and the framing around it push the
  // message over.
  std::string large(kMaxChannelMessage, 'x');
  g_variant_builder_add(&fields, "{sv}", "restore_token", g_variant_new_string(large.c_str()));
  EXPECT_FALSE(sendChannelMessage(pair_[0], "ready", g_variant_builder_end(&fields)));
  ChannelMessage message;
  // Shows that the refused send left nothing in the socket, not even a part.
  EXPECT_EQ(receiveChannelMessage(pair_[1], message), Received::again);
}

// What the other side may send that is not a message: refused, with every
// descriptor that came along closed.
TEST_F(PortalChannelTest, WhatIsNotAMessageIsRefusedAndItsDescriptorsClosed) {
  // Builds the wire form by hand, a string and a dictionary in one tuple, so that the cases below
  // can spoil its bytes.
  GVariant* good = g_variant_ref_sink(g_variant_new_parsed("('ready', @a{sv} {'node': <@u 3>})"));
  std::string goodBytes(g_variant_get_size(good), '\0');
  g_variant_store(good, goodBytes.data());
  g_variant_unref(good);
  struct Case {
    const char* name;
    std::string bytes;
    int descriptors;
  };
  // A string without its terminating zero is not in normal form.
  std::string unterminated = goodBytes;
  // The tuple starts with the text "ready" at offsets 0 to 4, so offset 5 is its terminating zero.
  unterminated[5] = 'X';
  const Case cases[] = {
      {"garbage", "not a message at all", 0},
      {"wrong type", std::string("\x01\x02\x03", 3), 1},
      {"not in normal form", unterminated, 1},
      {"larger than the bound", std::string(kMaxChannelMessage + 10, 'a'), 1},
      {"two descriptors", goodBytes, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the test opens any of its own. Sending duplicates the descriptors and the
    // test closes its originals, so any that remain after the receive were left open by the
    // receiver.
    std::size_t before = openDescriptors();
    std::vector<int> fds;
    for (int i = 0; i < c.descriptors; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    sendRaw(c.bytes, fds);
    for (int fd : fds) close(fd);
    ChannelMessage message;
    EXPECT_EQ(receiveChannelMessage(pair_[1], message), Received::malformed);
    EXPECT_EQ(message.fd, -1);
    EXPECT_EQ(openDescriptors(), before);
  }
  // The good bytes alone are a message.
  sendRaw(goodBytes);
  ChannelMessage message;
  // Proves that the two cases built on these bytes were refused for the changed byte and the
  // second descriptor, not for the rest of the content.
  EXPECT_EQ(receiveChannelMessage(pair_[1], message), Received::message);
  EXPECT_EQ(message.kind, "ready");
}

}  // namespace
}  // namespace qv::glib
