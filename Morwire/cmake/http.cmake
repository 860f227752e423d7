# HTTP backend of Morwire: libcurl's multi interface on Linux. The Windows
# build uses WinHTTP and links winhttp there.
if(NOT WIN32)
  find_package(CURL REQUIRED)
  target_link_libraries(Morwire PRIVATE CURL::libcurl)
endif()
