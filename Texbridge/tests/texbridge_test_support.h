// Shared pieces of Texbridge's tests: a Unity host with a software device,
// the log file in the tests' temporary directory, and the leak check that
// every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soft_d3d11/soft_d3d11.h"
#include "texbridge/texbridge.h"
#include "unity_host/unity_host.h"

namespace texbridge_test {

// "<TMPDIR>//Texbridge.log", as the plugin forms it.
std::string LogFilePath();
std::vector<std::string> ReadLines(const std::string& path);

// Lines appended to the log file since construction.
class LogFileTail {
 public:
  LogFileTail();
  std::vector<std::string> Lines() const;

 private:
  size_t skip_;
};

// Every test starts with no proxy and no plugin loaded, and ends with the
// plugin unloaded, the proxy destroyed and no live device object.
class TexbridgeTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Loads the plugin into a new host; with `renderer` D3D11 the host hands out
  // `unityDevice` (created here when empty).
  void Load(UnityGfxRenderer renderer = kUnityGfxRendererD3D11, bool offerLog = true);
  void Unload();
  std::vector<std::string> UnityMessages() const { return host->Messages(); }
  // The messages so far; the host's log starts empty again.
  std::vector<std::string> TakeMessages() {
    auto messages = UnityMessages();
    host->ClearLogs();
    return messages;
  }

  ComRef<ID3D11Device> unityDevice = soft_d3d11::CreateDevice();
  ComRef<ID3D11Device> otherDevice = soft_d3d11::CreateDevice();
  std::unique_ptr<unity_host::UnityHost> host;
  bool loaded = false;
};

// A texture made on `device` with the legacy sharing flag and given bytes.
struct SharedTexture {
  ComRef<ID3D11Texture2D> texture;
  HANDLE handle = nullptr;
  std::vector<uint8_t> bytes;
};
SharedTexture MakeLegacyShared(ID3D11Device* device, uint32_t width, uint32_t height, uint8_t seed);
// Same with an NT-style handle; close it with soft_d3d11::CloseNtHandle.
SharedTexture MakeNtShared(ID3D11Device* device, uint32_t width, uint32_t height, uint8_t seed);

std::string Hex(const void* p);  // %llx of a pointer

}  // namespace texbridge_test
