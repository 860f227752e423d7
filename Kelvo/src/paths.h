// Paths cross the interface as UTF-8 text; these convert without relying on
// the narrow code page (which differs on Windows).
#ifndef KELVO_SRC_PATHS_H_
#define KELVO_SRC_PATHS_H_

#include <filesystem>
#include <string>

namespace kelvo {

inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::string JoinPath(const std::string& dir, const std::string& name) {
  return Utf8FromPath(PathFromUtf8(dir) / PathFromUtf8(name));
}

}  // namespace kelvo

#endif  // KELVO_SRC_PATHS_H_
