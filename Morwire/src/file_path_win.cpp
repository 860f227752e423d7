// Windows: the narrow file functions would read the ANSI code page, so every
// path goes through its UTF-16 form.
#include <windows.h>

#include "file_path.h"
#include "orvex_common/text_win.h"

namespace morwire {

std::filesystem::path FilePath(const std::string& utf8) {
  return std::filesystem::path(orvex_common::WidenUtf8(utf8));
}

std::string Utf8Path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return orvex_common::NarrowToUtf8(wide.data(), wide.size());
}

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename() does not replace an existing file here; this does, in one step.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace morwire
