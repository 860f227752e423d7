// What the demo hosts share: binding exports by name, as a game does, and
// finding the folder the host was started from.
#ifndef ORVEX_TOOLS_COMMON_DEMO_HOST_H_
#define ORVEX_TOOLS_COMMON_DEMO_HOST_H_

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace demo_host {

// Looks `name` up in `library`; says which export is missing when it is.
template <typename Fn>
bool Bind(const char* tool, void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  if (fn == nullptr) std::fprintf(stderr, "%s: export %s is missing\n", tool, name);
  return fn != nullptr;
}

// The directory of the running executable, where the build puts the libraries.
inline std::filesystem::path SelfDirectory() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace demo_host

#endif  // ORVEX_TOOLS_COMMON_DEMO_HOST_H_
