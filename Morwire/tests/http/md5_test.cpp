/*
 * Compares ContentMd5, which returns a digest as Base64 text, with known values for generated
 * bodies, then checks the Base64 step alone on short inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "md5.h"

namespace {

// Bodies of (i * 7 + 3) mod 256; sizes around the 56- and 64-byte padding
// boundaries, where a digest goes wrong first.
TEST(ContentMd5, MatchesKnownDigests) {
  // A 55-byte body, the 0x80 marker and the 8-byte length fill one 64-byte block exactly; 56 bytes
  // need a second block.
  const struct {
    size_t size;
    const char* digest;
  } kCases[] = {
      {0, "1B2M2Y8AsgTpgAmY7PhCfg=="},   {1, "hmZoNQaqzZALvVp0rE7faA=="},
      {55, "UsDldOEZjeX+P48RRA3LGw=="},  {56, "RsmQf8kI7mix57jnEoalGA=="},
      {63, "pi9tWeg3hnaT8EL1uPWiNg=="},  {64, "cWC4+16eQCPVScOXH7rurQ=="},
      {65, "cL1mLnrvvahaD3JEFnt4lw=="},  {127, "rM4kdNbMgwISDQnIGNF+9w=="},
      {128, "ELLaGoLxbZmoGnID/p8Cyw=="}, {1000, "EARvB38ggqwZZ2uAefHLGg=="},
  };
  for (const auto& c : kCases) {
    std::string body(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>((i * 7 + 3) & 255);
    EXPECT_EQ(morwire::ContentMd5(body.data(), body.size()), c.digest) << "size " << c.size;
  }
}

// One byte left over gives two characters and "==", two give three and "=", and three give none.
TEST(ContentMd5, Base64PadsShortTails) {
  const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(morwire::Base64(bytes, 1), "Zg==");
  EXPECT_EQ(morwire::Base64(bytes, 2), "Zm8=");
  EXPECT_EQ(morwire::Base64(bytes, 3), "Zm9v");
  EXPECT_EQ(morwire::Base64(bytes, 6), "Zm9vYmFy");
}

}  // namespace
