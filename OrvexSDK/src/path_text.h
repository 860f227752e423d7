// Paths as the UTF-8 text that the network stack and the reporter take.
#ifndef ORVEX_SDK_PATH_TEXT_H_
#define ORVEX_SDK_PATH_TEXT_H_

#include <filesystem>
#include <string>

namespace orvex {

// The path's UTF-8 form (converted from the wide native form on Windows).
inline std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orvex

#endif  // ORVEX_SDK_PATH_TEXT_H_
