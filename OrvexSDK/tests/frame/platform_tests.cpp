// The platform unit's page faulting, which a fetch uses on a body block that
// already holds bytes of the response.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform.h"

namespace {

namespace platform = orvex::platform;

TEST(PlatformPrefault, KeepsEveryByteAndAnswersAsAvailabilitySays) {
  const std::size_t page = platform::PageSize();
  ASSERT_GE(page, 4096u);
  ASSERT_EQ(page & (page - 1), 0u) << "a page size is a power of two";

  // Eight pages, the middle four faulted in: both the touched and the
  // untouched bytes must survive.
  const std::size_t bytes = 8 * page;
  std::unique_ptr<unsigned char, decltype(&std::free)> block(
      static_cast<unsigned char*>(std::malloc(bytes + page)), &std::free);
  ASSERT_NE(block, nullptr);
  const auto address = reinterpret_cast<std::uintptr_t>(block.get());
  auto* pages = reinterpret_cast<unsigned char*>((address + page - 1) & ~(page - 1));
  for (std::size_t i = 0; i < bytes; ++i) pages[i] = static_cast<unsigned char>(i * 7 + 3);

  const bool available = platform::PrefaultAvailable();
  EXPECT_EQ(platform::PrefaultPages(pages + 2 * page, 4 * page), available);
  EXPECT_EQ(platform::PrefaultAvailable(), available) << "a success does not turn it off";

  for (std::size_t i = 0; i < bytes; ++i) {
    ASSERT_EQ(pages[i], static_cast<unsigned char>(i * 7 + 3)) << "byte " << i;
  }
}

}  // namespace
