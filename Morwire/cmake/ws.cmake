# WebSocket backend: Boost.Beast (header-only) over Asio with OpenSSL on
# Linux; Windows uses WinHTTP from the system.
if(NOT WIN32)
  find_package(Boost 1.74 REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(Morwire PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(Morwire PRIVATE BOOST_ASIO_NO_DEPRECATED)
endif()
