/*
 * Follows the incoming bytes of a WebSocket connection, first the HTTP 101 response and then the
 * frame headers, to check the first close frame before it is passed on. Scan returns how many
 * leading bytes may pass; when it stops at a close frame, the rest goes to Hold until the frame is
 * complete. An invalid payload is swapped for a short close frame and the verdict is kept. State
 * lives across calls, so input may be split anywhere.
 */
#include "ws/ws_close_frame.h"

#include <algorithm>

#include "ws/ws_transport.h"

namespace morwire::ws {

namespace {

constexpr unsigned char kFinClose = 0x88;  // FIN, no extension bits, opcode 8
constexpr unsigned char kOpcodeClose = 0x8;
constexpr std::string_view kSwitching = "HTTP/1.1 101";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr int32_t kProtocolError = 1002;
constexpr int32_t kInvalidData = 1007;

}  // namespace

// Leaves out 1004 to 1006, 1014 to 2999 and everything from 5000 up.
bool IsValidCloseCode(uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

CloseVerdict JudgeClosePayload(std::string_view payload) {
  if (payload.empty()) return {};
  if (payload.size() == 1) return {kProtocolError, "a close frame with a 1-byte payload"};
  // Big-endian: bytes 0x03 0xE8 give 1000. The casts keep a signed char from extending its sign.
  const uint32_t code =
      (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  if (!IsValidCloseCode(code)) {
    return {kProtocolError, "a close frame with the invalid code " + std::to_string(code)};
  }
  if (!IsUtf8(payload.substr(2))) return {kInvalidData, "a close frame whose reason is not UTF-8"};
  return {};
}

std::size_t CloseFrameScanner::Scan(std::string_view bytes) {
  switch (state_) {
    case State::kResponse:
      return ScanResponse(bytes);
    case State::kFrames:
      return ScanFrames(bytes);
    case State::kHolding:
      return 0;
    case State::kPassing:
      break;
  }
  return bytes.size();
}

std::size_t CloseFrameScanner::ScanResponse(std::string_view bytes) {
  std::size_t i = 0;
  for (; i < bytes.size(); ++i) {
    if (status_line_.size() < kSwitching.size()) {
      status_line_ += bytes[i];
      // Compared as each byte arrives, so "HTTP/1.1 200" is given up at its tenth byte.
      if (kSwitching.substr(0, status_line_.size()) != status_line_) {
        // A refusal (its body is no frame) or no HTTP at all: not ours to read.
        state_ = State::kPassing;
        return bytes.size();
      }
    }
    if (bytes[i] == kHeaderEnd[header_end_seen_]) {
      if (++header_end_seen_ == static_cast<int>(kHeaderEnd.size())) {
        state_ = State::kFrames;
        ++i;
        return i + ScanFrames(bytes.substr(i));
      }
    } else {
      // A mismatching CR may itself start the blank line, so it counts as the first match.
      header_end_seen_ = bytes[i] == kHeaderEnd[0] ? 1 : 0;
    }
  }
  return i;
}

std::size_t CloseFrameScanner::ScanFrames(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (payload_left_ > 0) {
      const auto skip = static_cast<std::size_t>(
          std::min<uint64_t>(payload_left_, static_cast<uint64_t>(bytes.size() - i)));
      i += skip;
      payload_left_ -= skip;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Tested only on a frame's first byte, which stays unconsumed so that Hold receives the whole
    // frame.
    if (header_size_ == 0 && (byte & 0x0f) == kOpcodeClose) {
      state_ = State::kHolding;
      return i;
    }
    header_[header_size_++] = byte;
    ++i;
    if (header_size_ == 2) {
      const unsigned length7 = header_[1] & 0x7f;
      // Second byte 0xFE: 2 + 2 length bytes + 4 mask bytes = 8.
      header_need_ = 2 +
                     (length7 == 126   ? 2
                      : length7 == 127 ? 8
                                       : 0) +
                     (header_[1] & 0x80 ? 4 : 0);
    }
    if (header_size_ >= 2 && header_size_ == header_need_) {
      const unsigned length7 = header_[1] & 0x7f;
      uint64_t length = length7;
      if (length7 >= 126) {
        length = 0;
        const std::size_t bytes_of_length = length7 == 126 ? 2 : 8;
        // Length bytes 0x01 0x00 give 256.
        for (std::size_t k = 0; k < bytes_of_length; ++k) length = (length << 8) | header_[2 + k];
      }
      payload_left_ = length;
      header_size_ = 0;
      header_need_ = 2;
    }
  }
  return i;
}

void CloseFrameScanner::Hold(std::string_view bytes) {
  held_.append(bytes.data(), bytes.size());
  if (state_ == State::kHolding) JudgeHeld();
}

void CloseFrameScanner::JudgeHeld() {
  if (held_.size() < 2) return;
  const auto first = static_cast<unsigned char>(held_[0]);
  const auto second = static_cast<unsigned char>(held_[1]);
  const std::size_t length = second & 0x7f;
  // A fragmented, masked, extended or oversized close frame breaks the
  // framing rules, which the WebSocket layer enforces itself.
  if (first != kFinClose || (second & 0x80) != 0 || length > 125) {
    state_ = State::kPassing;
    return;
  }
  // Waits for the rest of the payload; each Hold call tries again.
  if (held_.size() < 2 + length) return;
  state_ = State::kPassing;
  CloseVerdict verdict = JudgeClosePayload(std::string_view(held_).substr(2, length));
  if (verdict.code == 0) return;
  // For 1002 the frame is 88 02 03 EA. Bytes held after the original frame stay behind it.
  const char replacement[] = {static_cast<char>(kFinClose), 2, static_cast<char>(verdict.code >> 8),
                              static_cast<char>(verdict.code & 0xff)};
  held_.replace(0, 2 + length, replacement, sizeof replacement);
  verdict_ = std::move(verdict);
}

}  // namespace morwire::ws
