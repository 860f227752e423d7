// The collected bytes of a response body, in one block for the game.
#include "response_body.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Growth below this size is left to doubling; a released block keeps at most
// this much slack before it is trimmed.
constexpr std::size_t kMinBodyGrowth = 64 * 1024;
// The block Anchor makes, before anything is collected into it.
constexpr std::size_t kAnchorBytes = 4096;

}  // namespace

ResponseBody::~ResponseBody() {
  std::free(data_);
}

ResponseBody::ResponseBody(ResponseBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      allocated_(std::exchange(other.allocated_, 0)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

bool ResponseBody::Anchor() {
  if (data_ == nullptr) {
    // Counted as no room: the reads still go to the spare buffer until the
    // body's size is known. Small blocks may come from a cache of blocks that
    // other threads made; one this large comes from the thread's own heap.
    data_ = static_cast<char*>(std::malloc(kAnchorBytes));
    allocated_ = data_ != nullptr ? kAnchorBytes - 1 : 0;
  }
  return data_ != nullptr;
}

bool ResponseBody::Reserve(std::size_t bytes) {
  if (bytes <= capacity_) {
    return true;
  }
  if (bytes <= allocated_) {
    // A small body fits the anchored block: shrinking it to the exact size
    // would cost more than the slack it gives back.
    capacity_ = bytes;
    return true;
  }
  if (bytes == SIZE_MAX) {
    return false;
  }
  // One byte more than asked, for the NUL the game's text needs.
  auto* grown = static_cast<char*>(std::realloc(data_, bytes + 1));
  if (grown == nullptr) {
    return false;
  }
  data_ = grown;
  capacity_ = bytes;
  allocated_ = bytes;
  return true;
}

bool ResponseBody::Append(const char* bytes, std::size_t count) {
  if (count == 0) {
    return true;
  }
  if (count > SIZE_MAX - 1 - size_) {
    return false;
  }
  const std::size_t needed = size_ + count;
  if (needed > capacity_) {
    // Doubling keeps an unannounced body at amortised linear cost; when the
    // doubled block is refused, the exact size may still fit.
    const std::size_t doubled = capacity_ > SIZE_MAX / 4 ? needed : capacity_ * 2;
    if (!Reserve(std::max({needed, doubled, kMinBodyGrowth})) && !Reserve(needed)) {
      return false;
    }
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ = needed;
  return true;
}

void ResponseBody::Commit(std::size_t count) {
  size_ += std::min(count, capacity_ - size_);
}

void ResponseBody::Clear() {
  std::free(std::exchange(data_, nullptr));
  size_ = 0;
  capacity_ = 0;
  allocated_ = 0;
}

char* ResponseBody::Release() {
  if (data_ == nullptr) {
    data_ = static_cast<char*>(std::malloc(1));
    if (data_ == nullptr) {
      return nullptr;
    }
  } else if (capacity_ == 0) {
    // An anchored block that never grew: the empty text needs one byte.
    if (auto* trimmed = static_cast<char*>(std::realloc(data_, 1))) {
      data_ = trimmed;
    }
  } else if (capacity_ - size_ > kMinBodyGrowth && capacity_ - size_ > size_ / 8) {
    // Give back the slack of the last doubling; keep the block if refused.
    if (auto* trimmed = static_cast<char*>(std::realloc(data_, size_ + 1))) {
      data_ = trimmed;
    }
  }
  data_[size_] = '\0';
  char* released = std::exchange(data_, nullptr);
  size_ = 0;
  capacity_ = 0;
  allocated_ = 0;
  return released;
}
