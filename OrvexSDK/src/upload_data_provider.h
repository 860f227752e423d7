// The body of a POST, handed to the stack in the slices it asks for.
#ifndef ORVEX_SDK_UPLOAD_DATA_PROVIDER_H_
#define ORVEX_SDK_UPLOAD_DATA_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morwire/cronet_c.h"

// The stack calls its handlers on its network thread (no upload executor).
class TestUploadDataProvider {
 public:
  explicit TestUploadDataProvider(std::string body);
  virtual ~TestUploadDataProvider();
  virtual std::int64_t GetLength() const;
  virtual void Read(Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer);
  void Rewind(Cronet_UploadDataSinkPtr sink);

  std::vector<std::string> chunks;
  Cronet_ExecutorPtr executor = nullptr;  // never set: upload callbacks run on the stack's thread
  bool chunked = false;
  std::size_t readIndex = 0;
  std::size_t readOffset = 0;
};

// The stack's provider whose four handlers forward to `provider` (not owned;
// it must outlive the stack's provider). Owned by the caller.
Cronet_UploadDataProviderPtr CreateStackUploadProvider(TestUploadDataProvider* provider);

#endif  // ORVEX_SDK_UPLOAD_DATA_PROVIDER_H_
