/*
 * Writes prefixed lines to stderr: errors unconditionally, notes only while the debug flag is on.
 */
#include "diagnostics.h"

#include <cstdio>

namespace kelvo {
namespace {
std::atomic<bool> g_debug{false};

void Print(const std::string& text) {
  // Joined first and written in one call, so lines from several threads do not mix.
  std::string line = "kelvo: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

void SetDebugDiagnostics(bool on) {
  g_debug.store(on, std::memory_order_relaxed);
}
bool DebugDiagnostics() {
  return g_debug.load(std::memory_order_relaxed);
}
void ReportError(const std::string& text) {
  Print(text);
}
void ReportNote(const std::string& text) {
  if (DebugDiagnostics()) Print(text);
}

}  // namespace kelvo
