/*
 * Gives the bridge tests a fixture that loads and unloads the plugin in a host, readers for its
 * log file, and shared textures filled with predictable bytes. Load sets a flag that TearDown
 * reads, so a test may unload the plugin itself. The bytes of a shared texture are kept beside it,
 * to compare with what a view or a copy shows.
 */
#include "texbridge_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace texbridge_test {

std::string LogFilePath() {
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir + "/Texbridge.log";
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LogFileTail::LogFileTail() : skip_(ReadLines(LogFilePath()).size()) {}

std::vector<std::string> LogFileTail::Lines() const {
  auto lines = ReadLines(LogFilePath());
  // The file may have been truncated since construction: with 5 lines to skip and 3 present, 3 are
  // erased and none returned.
  lines.erase(lines.begin(), lines.begin() + std::min(skip_, lines.size()));
  return lines;
}

void TexbridgeTest::Load(UnityGfxRenderer renderer, bool offerLog) {
  host.reset();
  host = std::make_unique<unity_host::UnityHost>(renderer, unityDevice, offerLog);
  host->LoadPlugin(UnityPluginLoad);
  loaded = true;
}

void TexbridgeTest::Unload() {
  host->UnloadPlugin(UnityPluginUnload);
  loaded = false;
}

void TexbridgeTest::TearDown() {
  // The proxy goes first, while host and devices still exist. The count comes last, when the
  // references held by the test body are gone as well.
  destroy();
  if (loaded) Unload();
  host.reset();
  unityDevice.reset();
  otherDevice.reset();
  EXPECT_EQ(soft_d3d11::LiveObjects(), 0) << "device objects leaked";
}

namespace {
SharedTexture MakeShared(ID3D11Device* device, uint32_t width, uint32_t height, uint8_t seed,
                         bool nt) {
  SharedTexture shared;
  shared.bytes.resize(size_t{width} * height * 4);
  // Steps of 7 modulo 256 repeat only after 256 bytes; seed 3 gives 3, 10, 17 and so on.
  for (size_t i = 0; i < shared.bytes.size(); ++i)
    shared.bytes[i] = static_cast<uint8_t>(seed + i * 7);
  shared.texture = soft_d3d11::CreateTexture(
      device, width, height, DXGI_FORMAT_B8G8R8A8_UNORM,
      nt ? D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX
         : D3D11_RESOURCE_MISC_SHARED,
      shared.bytes);
  // An NT handle is the caller's to close; a legacy handle is not closed.
  if (nt)
    soft_d3d11::CreateNtHandle(shared.texture.get(), &shared.handle);
  else
    shared.handle = soft_d3d11::LegacyHandle(shared.texture.get());
  return shared;
}
}  // namespace

SharedTexture MakeLegacyShared(ID3D11Device* device, uint32_t width, uint32_t height,
                               uint8_t seed) {
  return MakeShared(device, width, height, seed, false);
}
SharedTexture MakeNtShared(ID3D11Device* device, uint32_t width, uint32_t height, uint8_t seed) {
  return MakeShared(device, width, height, seed, true);
}

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

}  // namespace texbridge_test
