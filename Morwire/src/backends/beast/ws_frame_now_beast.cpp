#include "backends/beast/ws_frame_now_beast.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace morwire::ws::beast_session {

void FrameNow::Encode(std::string_view message, bool binary, const unsigned char (&mask)[4],
                      std::string& frame) {
  frame.clear();
  frame.push_back(static_cast<char>(0x80 | (binary ? 0x2 : 0x1)));  // FIN, opcode
  const std::size_t size = message.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));  // masked, length
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
  const std::size_t head = frame.size();
  frame.resize(head + size);
  for (std::size_t i = 0; i < size; ++i) {
    frame[head + i] = static_cast<char>(message[i] ^ static_cast<char>(mask[i & 3]));
  }
}

bool FrameNow::Write(int fd, std::string_view message, bool binary) {
  unsigned char mask[4];
  if (message.size() > kLimit || !NextMask(mask)) return false;
  Encode(message, binary, mask, frame_);
  const ssize_t sent = ::send(fd, frame_.data(), frame_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return false;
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
  if (sent < frame_.size()) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace morwire::ws::beast_session
