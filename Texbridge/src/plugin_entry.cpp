#include "plugin_entry.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "platform.h"
#include "render_copies.h"
#include "texbridge/texbridge.h"

// A guard on the toolchain, not an OS difference: the Windows toolchains'
// std::mutex (mingw's threads library) has no constant initialiser. A DLL's
// static initialisation still runs before any of its exports can be called.
#if defined(_WIN32)
PluginRecord PluginState;
#else
constinit PluginRecord PluginState;
#endif

// ---- Unity entry points ----

extern "C" TEXBRIDGE_EXPORT void UNITY_INTERFACE_API
UnityPluginLoad(IUnityInterfaces* unityInterfaces) {
  auto& state = PluginState;
  state.unityInterfaces = unityInterfaces;
  IUnityGraphics* graphics =
      static_cast<IUnityGraphics*>(unityInterfaces->GetInterface(kIUnityGraphicsGuid));
  state.graphics = graphics;
  graphics->RegisterDeviceEventCallback(OnGraphicsDeviceEvent);
  // A device that exists already when the plugin loads is taken up at once.
  OnGraphicsDeviceEvent(kUnityGfxDeviceEventInitialize);
}

extern "C" TEXBRIDGE_EXPORT void UNITY_INTERFACE_API UnityPluginUnload() {
  auto& state = PluginState;
  state.device = nullptr;
  if (IUnityGraphics* graphics = state.graphics.load())
    graphics->UnregisterDeviceEventCallback(OnGraphicsDeviceEvent);
  state.unityLog = nullptr;
  state.graphics = nullptr;
  state.unityInterfaces = nullptr;
  RenderCopies().Clear();
}

void UNITY_INTERFACE_API OnGraphicsDeviceEvent(UnityGfxDeviceEventType eventType) {
  auto& state = PluginState;
  switch (eventType) {
    case kUnityGfxDeviceEventInitialize: {
      const int32_t renderer = state.graphics.load()->GetRenderer();
      state.renderer = renderer;
      if (renderer == kUnityGfxRendererD3D11) {
        IUnityInterfaces* interfaces = state.unityInterfaces.load();
        auto* d3d11 =
            static_cast<IUnityGraphicsD3D11*>(interfaces->GetInterface(kIUnityGraphicsD3D11Guid));
        state.device = d3d11->GetDevice();
        state.unityLog = static_cast<IUnityLog*>(interfaces->GetInterface(kIUnityLogGuid));
      }
      break;
    }
    case kUnityGfxDeviceEventShutdown:
      state.renderer = kUnityGfxRendererNull;
      // No render event follows for copies on the ending device; their
      // references would keep its textures alive.
      RenderCopies().Clear();
      break;
    default:
      break;
  }
}

extern "C" TEXBRIDGE_EXPORT void UNITY_INTERFACE_API DoRenderEvent(int) {}

extern "C" TEXBRIDGE_EXPORT UnityRenderingEvent UNITY_INTERFACE_API GetRenderEventFunc() {
  return DoRenderEvent;
}

extern "C" TEXBRIDGE_EXPORT UnityRenderingEventAndData UNITY_INTERFACE_API
GetRenderEventAndDataFunc() {
  return DoRenderEventAndData;
}

// ---- Logging ----

namespace {

constexpr size_t kMessageBufferSize = 1024;  // at most 1023 characters and the zero
constexpr DWORD kTempPathBufferSize = 260;

// Formats into `buffer`; a longer message is cut at the buffer's end. (Not
// named FormatMessage: windows.h makes that a macro.)
void FormatLogMessage(char (&buffer)[kMessageBufferSize], const char* format, va_list args) {
  buffer[0] = '\0';
  // A runtime that answers a cut message with -1 and no terminating zero still
  // leaves the cut text: keep it, terminated.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  buffer[sizeof buffer - 1] = '\0';
}

}  // namespace

// The log file, open from the first message that reached it until unload.
class FileLogger {
 public:
  explicit FileLogger(const std::string& path) : file_(OpenSharedLogFile(path.c_str())) {}
  ~FileLogger() {
    if (file_) std::fclose(file_);
  }
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // One line, flushed so it is in the file when the call returns. A file that
  // could not be opened drops every line.
  void WriteLine(const char* text) {
    if (!file_) return;
    std::fputs(text, file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

namespace {

struct FileSink {
  std::mutex mutex;
  std::shared_ptr<FileLogger> fileLogger;  // guarded by mutex; filled once
};

FileSink& GetFileSink() {
  // Destroyed at unload (static destruction), which closes the file.
  static FileSink sink;
  return sink;
}

void WriteFileLogV(const char* format, va_list args) {
  char message[kMessageBufferSize];
  FormatLogMessage(message, format, args);

  // A log call never throws: a line that cannot be written is dropped.
  try {
    FileSink& sink = GetFileSink();
    // One lock around creating the logger and writing, so lines from several
    // threads never interleave and the file is opened once.
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (!sink.fileLogger) {
      char tempPath[kTempPathBufferSize];
      const DWORD length = GetTempPathA(kTempPathBufferSize, tempPath);
      // No directory, or one too long for the buffer: drop, retry next time.
      if (length == 0 || length > kTempPathBufferSize) return;
      sink.fileLogger =
          std::make_shared<FileLogger>(std::string(tempPath, length) + "/Texbridge.log");
    }
    sink.fileLogger->WriteLine(message);
  } catch (...) {
  }
}

}  // namespace

void WriteFileLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFileLogV(format, args);
  va_end(args);
}

void PluginLog(int32_t type, const char* sourceFile, int sourceLine, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (IUnityLog* unityLog = PluginState.unityLog.load()) {
    char message[kMessageBufferSize];
    FormatLogMessage(message, format, args);
    unityLog->Log(static_cast<UnityLogType>(type), message, sourceFile, sourceLine);
  } else {
    WriteFileLogV(format, args);
  }
  va_end(args);
}
