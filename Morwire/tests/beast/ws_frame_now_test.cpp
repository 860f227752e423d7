// The frames the fast path writes from the caller's thread, byte by byte, and
// what it does when the socket cannot take them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "backends/beast/ws_frame_now_beast.h"

namespace {

using morwire::ws::beast_session::FrameNow;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The payload of one masked client frame, unmasked; empty when `frame` is
// not exactly one final frame of `opcode`.
std::string Unmask(const std::string& frame, int opcode) {
  if (frame.size() < 6 || static_cast<unsigned char>(frame[0]) != (0x80 | opcode)) return {};
  std::size_t length = static_cast<unsigned char>(frame[1]) & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    length = static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]);
    at = 4;
  }
  if ((static_cast<unsigned char>(frame[1]) & 0x80) == 0 || frame.size() != at + 4 + length)
    return {};
  std::string payload = frame.substr(at + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= frame[at + (i & 3)];
  return payload;
}

TEST(FrameNow, EncodesOneMaskedFinalFrame) {
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  // The masked "Hello" of the protocol's own examples.
  FrameNow::Encode("Hello", false, mask, frame);
  EXPECT_EQ(frame, Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  FrameNow::Encode("", true, mask, frame);
  EXPECT_EQ(frame, Bytes({0x82, 0x80, 0x37, 0xfa, 0x21, 0x3d}));

  // Lengths on either side of the 7-bit form, and the largest message taken.
  for (std::size_t size :
       {std::size_t{125}, std::size_t{126}, std::size_t{127}, FrameNow::kLimit}) {
    std::string message(size, '\0');
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 7);
    FrameNow::Encode(message, true, mask, frame);
    EXPECT_EQ(frame.size(), (size < 126 ? 2 : 4) + 4 + size) << size;
    EXPECT_EQ(Unmask(frame, 0x2), message) << size;
  }
}

class FrameNowSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    const int small = 4096;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A read that never gets its bytes fails the test instead of hanging it.
    const timeval patience{10, 0};
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Fills the socket until it takes no more; returns how much went in.
  std::size_t Fill() {
    const std::string filler(512, 'f');
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::send(fds_[0], filler.data(), filler.size(), MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }

  std::string ReadAll(std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      const ssize_t n = ::read(fds_[1], buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(FrameNowSocket, MessagesArriveWholeEachWithItsOwnMask) {
  FrameNow writer;
  const std::string first(FrameNow::kLimit, 'a'), second = "b";
  // A nearly full socket, read by the peer as it comes: a frame that only
  // partly fits is finished rather than cut short.
  const std::size_t filled = Fill() - ReadAll(600).size();
  std::string received;
  std::thread reader(
      [&] { received = ReadAll(filled + (4 + 4 + first.size()) + (2 + 4 + second.size())); });
  EXPECT_TRUE(writer.Write(fds_[0], first, false));
  EXPECT_TRUE(writer.Write(fds_[0], second, true));
  reader.join();
  ASSERT_EQ(received.size(), filled + 4 + 4 + first.size() + 2 + 4 + second.size());
  const std::string frame1 = received.substr(filled, 8 + first.size());
  const std::string frame2 = received.substr(filled + frame1.size());
  EXPECT_EQ(Unmask(frame1, 0x1), first);
  EXPECT_EQ(Unmask(frame2, 0x2), second);
  EXPECT_NE(frame1.substr(4, 4), frame2.substr(2, 4));
}

TEST_F(FrameNowSocket, WritesNothingWhenTheSocketIsFullOrTheMessageTooLarge) {
  FrameNow writer;
  EXPECT_FALSE(writer.Write(fds_[0], std::string(FrameNow::kLimit + 1, 'x'), false));
  const std::size_t filled = Fill();
  EXPECT_FALSE(writer.Write(fds_[0], "late", false));
  // The peer finds the filler and nothing after it.
  ::shutdown(fds_[0], SHUT_WR);
  EXPECT_EQ(ReadAll(filled + 1).size(), filled);
}

}  // namespace
