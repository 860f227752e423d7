# HTTP backend of Morwire: libcurl's multi interface on Linux. The Windows
# build uses WinHTTP and links winhttp there.
if(NOT WIN32)
  find_package(CURL REQUIRED)
  # Bodies are decoded by the backend itself (content_decoder_curl.cpp).
  find_package(ZLIB REQUIRED)
  target_link_libraries(Morwire PRIVATE CURL::libcurl ZLIB::ZLIB)
endif()
