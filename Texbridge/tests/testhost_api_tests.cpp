// The C API that managed tests use: Texbridge loaded by path into the host,
// its exports found by name, as a P/Invoke caller finds them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unity_host/texbridge_testhost.h"

namespace {

// Tests the host's C API from the outside: a host is started, the plugin is loaded from the
// running binary's directory, and a texture made on a second device passes through the plugin's
// exports into a Unity texture whose bytes are read back. The exports are pointers into the
// library, so destroy has to run before dlclose. Both tests end by counting live objects after
// TestHost_Stop.
std::string BinaryDir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminator, so its count sets the length; a failure (-1) becomes an empty
  // path.
  std::string path(self, n > 0 ? n : 0);
  return path.substr(0, path.rfind('/') + 1);
}

TEST(TestHostApiTest, DrivesThePluginLoadedByPath) {
  const std::string plugin = BinaryDir() + "libTexbridge.so";
  ASSERT_EQ(TestHost_Start(2, 1, 1), 1);
  ASSERT_EQ(TestHost_LoadPlugin(plugin.c_str()), 1);
  void* library = dlopen(plugin.c_str(), RTLD_NOW);
  ASSERT_NE(library, nullptr);
  auto setSharedHandle = reinterpret_cast<void* (*)(void*, int32_t*, int32_t*, int32_t*)>(
      dlsym(library, "setSharedHandle"));
  auto updateTexture =
      reinterpret_cast<bool (*)(void*, void*, void*)>(dlsym(library, "updateTexture"));
  auto destroy = reinterpret_cast<void (*)()>(dlsym(library, "destroy"));
  ASSERT_TRUE(setSharedHandle && updateTexture && destroy);

  std::vector<uint8_t> bytes(4 * 2 * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  for (int nt : {0, 1}) {
    SCOPED_TRACE(nt);
    void* handle = TestHost_CreateSharedTextureOnSecondDevice(4, 2, 87, bytes.data(),
                                                              int32_t(bytes.size()), nt);
    ASSERT_NE(handle, nullptr);
    int32_t width = 0, height = 0, format = 0;
    void* view = setSharedHandle(handle, &width, &height, &format);
    ASSERT_NE(view, nullptr);
    // One number checks both sizes and their order: 4 * 100 + 2 is 402, while swapped sizes would
    // give 204.
    EXPECT_EQ(width * 100 + height, 402);
    EXPECT_EQ(format, 87);
    void* target = TestHost_CreateUnityTexture(4, 2, 87);
    ASSERT_TRUE(updateTexture(handle, view, target));
    std::vector<uint8_t> copied(bytes.size());
    EXPECT_EQ(TestHost_ReadTexture(target, copied.data(), int32_t(copied.size())),
              int32_t(bytes.size()));
    EXPECT_EQ(copied, bytes);
  }

  ASSERT_GT(TestHost_LogCount(), 0);
  char message[64];
  int32_t type = -1, line = 0;
  // The result is the message's length without its terminator, 32 characters here, so the 64-byte
  // buffer holds it whole.
  EXPECT_EQ(TestHost_LogEntry(0, &type, message, sizeof message, &line), 32);
  EXPECT_STREQ(message, "init PlaybackProxy, original = 0");
  EXPECT_EQ(type, 3);
  EXPECT_EQ(TestHost_LogEntry(100000, &type, message, sizeof message, &line), -1);

  destroy();
  TestHost_Stop();
  dlclose(library);
  EXPECT_EQ(TestHost_LiveObjects(), 0);
}

TEST(TestHostApiTest, RefusesWhatItCannotDo) {
  EXPECT_EQ(TestHost_LoadPlugin("/nonexistent/libTexbridge.so"), 0);
  ASSERT_EQ(TestHost_Start(2, 1, 1), 1);
  EXPECT_EQ(TestHost_CreateSharedTextureOnSecondDevice(0, 4, 87, nullptr, 0, 0), nullptr);
  // 4 x 4 pixels of four bytes take 64 bytes, so a count of 3 cannot describe them.
  EXPECT_EQ(TestHost_CreateSharedTextureOnSecondDevice(4, 4, 87, nullptr, 3, 0), nullptr);
  EXPECT_EQ(TestHost_ReadTexture(nullptr, nullptr, 0), -1);
  EXPECT_EQ(TestHost_ReadSharedTexture(reinterpret_cast<void*>(0x1), nullptr, 0), -1);
  TestHost_Stop();
  EXPECT_EQ(TestHost_LiveObjects(), 0);
}

}  // namespace
