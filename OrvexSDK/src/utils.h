// The HTTP methods a fetch accepts and their method texts, and the pause of a
// bounded spin-wait.
#ifndef ORVEX_SDK_UTILS_H_
#define ORVEX_SDK_UTILS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class MethodType : std::int32_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  DELETE = 3,
  OPTIONS = 4,
  HEAD = 5,
};

// The method text of `type`. A value outside the enumeration is a Fatal line.
std::string MethodTypeToString(MethodType type);

// The method whose text equals `text` byte for byte (case matters); none for
// any other text.
std::optional<MethodType> MethodTypeFromText(std::string_view text);

#endif  // ORVEX_SDK_UTILS_H_
