/*
 * Builds a masked WebSocket frame and sends it from the calling thread. Write draws a mask,
 * encodes into the reused buffer and tries one non-blocking send; only a partial send leads to
 * Finish, which waits for room. The buffer and the mask batch are shared state, so calls must not
 * overlap.
 */
#include "backends/beast/ws_frame_now_beast.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace morwire::ws::beast_session {

void FrameNow::Encode(std::string_view message, bool binary, const unsigned char (&mask)[4],
                      std::string& frame) {
  const std::size_t size = message.size();
  // A 300-byte message has a head of 8: two fixed bytes, two of length, four of mask. Write's
  // kLimit keeps the size within 16 bits.
  const std::size_t head = (size < 126 ? 2 : 4) + sizeof mask;
  frame.resize(head + size);
  char* out = frame.data();
  out[0] = static_cast<char>(0x80 | (binary ? 0x2 : 0x1));  // FIN, opcode
  if (size < 126) {
    out[1] = static_cast<char>(0x80 | size);  // masked, length
  } else {
    out[1] = static_cast<char>(0x80 | 126);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xff);
  }
  std::memcpy(out + head - sizeof mask, mask, sizeof mask);
  // Four bytes at a time: the mask repeats every four.
  uint32_t word_mask;
  std::memcpy(&word_mask, mask, sizeof word_mask);
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t word;
    std::memcpy(&word, message.data() + i, sizeof word);
    word ^= word_mask;
    std::memcpy(out + head + i, &word, sizeof word);
  }
  // i is a multiple of four here, so of 6 bytes the last two take mask[0] and mask[1].
  for (; i < size; ++i)
    out[head + i] = static_cast<char>(message[i] ^ static_cast<char>(mask[i & 3]));
}

bool FrameNow::Write(int fd, std::string_view message, bool binary) {
  unsigned char mask[4];
  if (message.size() > kLimit || !NextMask(mask)) return false;
  Encode(message, binary, mask, frame_);
  const ssize_t sent = ::send(fd, frame_.data(), frame_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return false;
  // Still true if Finish gives up: part of the frame is out, so the message must not be sent
  // again.
  if (static_cast<std::size_t>(sent) < frame_.size()) Finish(fd, static_cast<std::size_t>(sent));
  return true;
}

bool FrameNow::NextMask(unsigned char (&mask)[4]) {
  if (masks_used_ + sizeof mask > sizeof masks_) {
    if (RAND_bytes(masks_, sizeof masks_) != 1) return false;
    masks_used_ = 0;
  }
  std::memcpy(mask, masks_ + masks_used_, sizeof mask);
  masks_used_ += sizeof mask;
  return true;
}

// Nothing else may write before the frame is whole.
void FrameNow::Finish(int fd, std::size_t sent) {
  // One deadline for the whole remainder; progress does not extend it, and it is checked only when
  // a send takes nothing.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (sent < frame_.size()) {
    const ssize_t n =
        ::send(fd, frame_.data() + sent, frame_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
  }
  // On a stream cut mid-frame, the peer would read later bytes as this frame's payload.
  if (sent < frame_.size()) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace morwire::ws::beast_session
