// The method-name table of a fetch.
//
// Method texts come from managed code and are matched exactly: same length,
// same bytes. A lower-case "get" is refused rather than mended, so that what
// goes on the wire is always one of the six texts below, written as the game
// wrote it. The enumeration values are part of the interface with the game
// side's mirror of this table, which is why the table is kept in value order.
#include "utils.h"

#include <array>
#include <cstddef>
#include <utility>

#include "logging.h"

namespace {

struct MethodEntry {
  MethodType type;
  std::string_view text;
};

// In enumeration order: entry i holds the value i.
constexpr std::array<MethodEntry, 6> kMethodTexts{{
    {MethodType::GET, "GET"},
    {MethodType::POST, "POST"},
    {MethodType::PUT, "PUT"},
    {MethodType::DELETE, "DELETE"},
    {MethodType::OPTIONS, "OPTIONS"},
    {MethodType::HEAD, "HEAD"},
}};

static_assert(static_cast<int>(MethodType::HEAD) + 1 == kMethodTexts.size(),
              "one entry per method");

}  // namespace

std::optional<MethodType> MethodTypeFromText(std::string_view text) {
  for (const MethodEntry& entry : kMethodTexts) {
    if (text == entry.text) {
      return entry.type;
    }
  }
  return std::nullopt;
}

// The text of one method, from the same table that maps texts in, so the two
// directions cannot drift apart.
std::string MethodTypeToString(MethodType type) {
  const auto index = static_cast<std::size_t>(static_cast<std::int32_t>(type));
  if (index < kMethodTexts.size()) {
    return std::string(kMethodTexts[index].text);
  }
  // A value cast in from outside the enumeration (negative ones wrap to a
  // large index). Sending a made-up method would be worse than stopping, so
  // the process ends here.
  ORVEX_LOG_FATAL << "Should not reached" << "Invalid MethodType.";
  return {};
}
