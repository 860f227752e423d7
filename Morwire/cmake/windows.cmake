# Windows backends: WinHTTP for HTTP and WebSocket, the system's certificate
# functions for an engine's extra CA bundle. System DLLs only.
if(WIN32)
  target_link_libraries(Morwire PRIVATE winhttp crypt32 ws2_32)
endif()
