// A process whose log file behaviour the tests look at from outside:
//   texbridge_log_probe N      logs N lines (no Unity host, so each refused
//                              init goes to the log file)
//   texbridge_log_probe unity  logs through a host's IUnityLog only
#include <cstdlib>
#include <cstring>

#include "soft_d3d11/soft_d3d11.h"
#include "texbridge/texbridge.h"
#include "unity_host/unity_host.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "unity") == 0) {
    unity_host::UnityHost host(kUnityGfxRendererD3D11, soft_d3d11::CreateDevice());
    host.LoadPlugin(UnityPluginLoad);
    init(nullptr);
    destroy();
    const bool logged = host.Logs().size() == 2;
    host.UnloadPlugin(UnityPluginUnload);
    return logged ? 0 : 3;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int i = 0; i < count; ++i) init(nullptr);
  return 0;
}
