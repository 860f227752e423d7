# WebSocket backend: Boost.Beast (header-only) over Asio with OpenSSL on
# Linux; Windows uses WinHTTP from the system.
if(NOT WIN32)
  find_package(Boost 1.74 REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(Morwire PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(Morwire PRIVATE BOOST_ASIO_NO_DEPRECATED)
  # With sanitizers, optimising and fully describing Beast's composed
  # operations costs the compiler a quarter of an hour per unit; unoptimised
  # code with line tables keeps the checks and readable reports.
  if(ORVEX_SANITIZE)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/backends/beast/ws_session_beast.cpp
                                PROPERTIES COMPILE_OPTIONS "-O0;-g1")
  endif()
endif()
