// The body of a POST as the stack reads it.
#include "upload_data_provider.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Plain functions recover the provider from the client context and forward to it, so that context
// must be set before the stack calls a handler. Read walks the chunks with readIndex and
// readOffset, which carry over between calls.
TestUploadDataProvider* ProviderOf(Cronet_UploadDataProviderPtr self) {
  return static_cast<TestUploadDataProvider*>(Cronet_UploadDataProvider_GetClientContext(self));
}

std::int64_t UploadGetLength(Cronet_UploadDataProviderPtr self) {
  return ProviderOf(self)->GetLength();
}

void UploadRead(Cronet_UploadDataProviderPtr self, Cronet_UploadDataSinkPtr sink,
                Cronet_BufferPtr buffer) {
  ProviderOf(self)->Read(sink, buffer);
}

void UploadRewind(Cronet_UploadDataProviderPtr self, Cronet_UploadDataSinkPtr sink) {
  ProviderOf(self)->Rewind(sink);
}

void UploadClose(Cronet_UploadDataProviderPtr) {}

}  // namespace

Cronet_UploadDataProviderPtr CreateStackUploadProvider(TestUploadDataProvider* provider) {
  Cronet_UploadDataProviderPtr stackProvider = Cronet_UploadDataProvider_CreateWith(
      &UploadGetLength, &UploadRead, &UploadRewind, &UploadClose);
  Cronet_UploadDataProvider_SetClientContext(stackProvider, provider);
  return stackProvider;
}

TestUploadDataProvider::TestUploadDataProvider(std::string body) {
  chunks.push_back(std::move(body));
}

TestUploadDataProvider::~TestUploadDataProvider() = default;

std::int64_t TestUploadDataProvider::GetLength() const {
  // Tells Cronet the length is unknown, so the end has to come from Read's final-chunk flag.
  if (chunked) {
    return -1;
  }
  std::uint64_t length = 0;
  for (const std::string& chunk : chunks) {
    length += chunk.size();
  }
  return static_cast<std::int64_t>(length);
}

void TestUploadDataProvider::Read(Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer) {
  bool finalChunk = false;
  std::uint64_t count = 0;
  if (readIndex < chunks.size()) {
    const std::string& chunk = chunks[readIndex];
    // One call never crosses a chunk boundary: a 10-byte chunk read through a 4-byte buffer goes
    // out as 4, 4 and 2 bytes, and the third call moves on to the next chunk.
    count = std::min<std::uint64_t>(chunk.size() - readOffset, Cronet_Buffer_GetSize(buffer));
    if (count != 0) {
      std::memcpy(Cronet_Buffer_GetData(buffer), chunk.data() + readOffset, count);
    }
    readOffset += count;
    if (readOffset == chunk.size()) {
      ++readIndex;
      readOffset = 0;
      // Set along with the last chunk's final bytes; with a known length it stays false.
      finalChunk = chunked && readIndex == chunks.size();
    }
  }
  Cronet_UploadDataSink_OnReadSucceeded(sink, count, finalChunk);
}

void TestUploadDataProvider::Rewind(Cronet_UploadDataSinkPtr sink) {
  // Reading leaves the chunks intact, so resetting the position is enough to send the same body
  // again.
  readIndex = 0;
  readOffset = 0;
  Cronet_UploadDataSink_OnRewindSucceeded(sink);
}
