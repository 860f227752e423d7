// The bytes of a response body as a fetch collects them.
#ifndef ORVEX_SDK_RESPONSE_BODY_H_
#define ORVEX_SDK_RESPONSE_BODY_H_

#include <cstddef>

// Body bytes in a malloc block with room for one more byte, so the block can
// be handed to the game as a text without a second copy.
class ResponseBody {
 public:
  ResponseBody() = default;
  ~ResponseBody();
  ResponseBody(ResponseBody&& other) noexcept;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  std::size_t size() const { return size_; }
  // Bytes that fit without growing.
  std::size_t capacity() const { return capacity_; }
  const char* data() const { return data_; }
  // The free end of the block, capacity() - size() bytes, where bytes may be
  // written in place and then counted by Commit.
  char* end() { return data_ + size_; }
  // Counts `count` bytes written at end() as collected; at most the room left.
  void Commit(std::size_t count);

  // Makes the block now, still empty, on the calling thread, when there is
  // none yet. The allocator keeps a block, and every later growth of it, in
  // the heap of the thread that made it, whichever thread grows it; a block
  // that the same thread makes and frees again and again stays in memory
  // that is already faulted in. A body announced to fit the block is then
  // collected into it as it is. False when the allocator refuses (nothing
  // changed; the body still grows as usual).
  bool Anchor();
  // Grows the block to hold `bytes` bytes; false (nothing changed) when the
  // allocator refuses.
  bool Reserve(std::size_t bytes);
  // False (nothing appended) when the block cannot grow.
  bool Append(const char* bytes, std::size_t count);
  // Frees the bytes collected so far.
  void Clear();
  // Hands out the block, NUL-terminated, and leaves this body empty. Null only
  // when a block for an empty body cannot be allocated.
  char* Release();

 private:
  char* data_ = nullptr;  // owned; malloc block of allocated_ + 1 bytes
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;   // at most allocated_
  std::size_t allocated_ = 0;  // beyond capacity_ only while anchored
};

#endif  // ORVEX_SDK_RESPONSE_BODY_H_
