// Windows: the module file name, the registry's machine GUID, the code page
// of narrow file names, the page size, and the library's load and unload
// notifications.
#include <locale.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "orvex_common/text_win.h"
#include "platform.h"

namespace orvex::platform {
namespace {

std::atomic<bool> g_library_detaching{false};

// UTF-8 when the C runtime's locale uses it, else the ANSI code page, or the
// OEM code page when the file functions are set to it: the rule the
// standard path type applies to narrow strings.
UINT NarrowFileNameCodePage() {
  if (___lc_codepage_func() == CP_UTF8) return CP_UTF8;
  return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

}  // namespace

std::filesystem::path ExecutablePath() noexcept {
  try {
    wchar_t buffer[260] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 260);
    if (length == 0) return {};
    return std::filesystem::path(std::wstring(buffer, length));
  } catch (...) {
    return {};
  }
}

std::string MachineId() noexcept {
  try {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return {};
    }
    char buffer[39] = {};
    DWORD size = sizeof(buffer);
    const LONG result = RegQueryValueExA(key, "MachineGuid", nullptr, nullptr,
                                         reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return {};
    return std::string(buffer, strnlen(buffer, sizeof(buffer)));
  } catch (...) {
    return {};
  }
}

std::uint64_t CurrentThreadId() noexcept {
  return GetCurrentThreadId();
}

std::uint32_t CurrentProcessId() noexcept {
  return GetCurrentProcessId();
}

std::optional<std::filesystem::path> NarrowToPath(const char* text) noexcept {
  try {
    if (text == nullptr || *text == '\0') return std::filesystem::path();
    const UINT code_page = NarrowFileNameCodePage();
    const int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length) !=
        length) {
      return std::nullopt;
    }
    wide.resize(static_cast<size_t>(length - 1));  // the converted NUL
    return std::filesystem::path(std::move(wide));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> Utf8ToPath(const char* text) noexcept {
  try {
    if (text == nullptr || *text == '\0') return std::filesystem::path();
    std::wstring wide = orvex_common::WidenUtf8(text);
    if (wide.empty()) return std::nullopt;
    return std::filesystem::path(std::move(wide));
  } catch (...) {
    return std::nullopt;
  }
}

std::string PathToNarrow(const std::filesystem::path& path) noexcept {
  try {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const UINT code_page = NarrowFileNameCodePage();
    const int wide_length = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(code_page, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), wide_length, narrow.data(), length, nullptr,
                        nullptr);
    return narrow;
  } catch (...) {
    return {};
  }
}

bool LibraryIsDetaching() noexcept {
  return g_library_detaching.load();
}

std::size_t PageSize() noexcept {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// No call here makes pages present ahead of the writes: a fetch's body takes
// the plain faults of its copies.
bool PrefaultAvailable() noexcept {
  return false;
}

bool PrefaultPages(void* /*start*/, std::size_t /*bytes*/) noexcept {
  return false;
}

}  // namespace orvex::platform

// The library's threads (the reporter's upload worker, the network engine's
// thread) run its code until the process ends, and none of them can be
// waited for inside an unload notification: a thread's own exit needs the
// loader lock that the notification holds. So the library pins itself at
// load and is never unloaded before the process ends; at that point the
// system has already ended every other thread, and the only safe cleanup is
// none (the release registered at creation sees this flag and leaves the
// reporter to the system).
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(instance), &self);
  } else if (reason == DLL_PROCESS_DETACH) {
    orvex::platform::g_library_detaching.store(true);
  }
  return TRUE;
}
