// What a peer's close frame may hold, and where the close frames are in the
// bytes a server sends. Shared by the backends; free of any I/O.
#ifndef MORWIRE_SRC_WS_CLOSE_FRAME_H_
#define MORWIRE_SRC_WS_CLOSE_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morwire::ws {

// Whether a peer may send `code` in a close frame: the codes of the protocol
// and its registry (1000-1003, 1007-1013; 1014 is refused as Beast refuses
// it) and the ranges kept for libraries and applications (3000-4999).
bool IsValidCloseCode(uint32_t code);

// Why a close frame fails the connection instead of being answered, and the
// close code that says so; code 0 when the frame is sound.
struct CloseVerdict {
  int32_t code = 0;
  std::string why;  // "a close frame with ...", for the error text
};

// Judges a close frame's payload: empty, or a valid code and a UTF-8 reason.
CloseVerdict JudgeClosePayload(std::string_view payload);

// Follows what a server sends on one connection (its opening handshake's
// answer, then frames) and holds back each close frame until it is whole, so
// that it can be judged before the WebSocket layer reads and answers it. A
// close frame that fails is replaced by one with the failing code and no
// reason, which the layer answers with that code. After the first close
// frame everything passes unlooked-at: a peer says nothing after it.
class CloseFrameScanner {
 public:
  // The next bytes from the peer. Returns how many of them pass on now;
  // when fewer than all, the rest start a close frame: give them to Hold.
  std::size_t Scan(std::string_view bytes);
  // Keeps bytes from the start of a close frame on, and judges the frame once
  // it is whole.
  void Hold(std::string_view bytes);

  // Whether a close frame is being held and needs more bytes.
  bool holding() const { return state_ == State::kHolding; }
  // Held bytes that may pass on now; Consume takes them off the front.
  std::string_view ready() const {
    return state_ == State::kHolding ? std::string_view() : std::string_view(held_);
  }
  void Consume(std::size_t n) { held_.erase(0, n); }
  // The failed close frame's verdict; code 0 while none failed.
  const CloseVerdict& verdict() const { return verdict_; }

 private:
  enum class State { kResponse, kFrames, kHolding, kPassing };

  std::size_t ScanResponse(std::string_view bytes);
  std::size_t ScanFrames(std::string_view bytes);
  void JudgeHeld();

  State state_ = State::kResponse;
  // The answer to the opening handshake: its first bytes, to see a 101, and
  // how much of the blank line that ends it was seen last.
  std::string status_line_;
  int header_end_seen_ = 0;
  // The frame header being read, and what is left of the frame's payload.
  unsigned char header_[14] = {};
  std::size_t header_size_ = 0;
  std::size_t header_need_ = 2;
  uint64_t payload_left_ = 0;
  std::string held_;  // from the close frame's first byte on
  CloseVerdict verdict_;
};

}  // namespace morwire::ws

#endif  // MORWIRE_SRC_WS_CLOSE_FRAME_H_
