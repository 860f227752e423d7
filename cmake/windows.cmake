# Windows build settings shared by every area. Included by the top level;
# does nothing on other systems.
if(NOT WIN32)
  return()
endif()

# Windows 10 API level; the windows.h min/max macros would break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

# A game loads OrvexSDK.dll and Texbridge.dll by these names; mingw's default
# "lib" prefix would break that.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

if(MINGW)
  # Exports keep their plain C names (no @N suffixes), as Unity and P/Invoke
  # look them up.
  add_link_options(-Wl,--kill-at)
endif()

# Debian's googletest source is built for the target when cross-building; the
# host's prebuilt libraries are Linux objects. FindGTest in cmake/mingw then
# reports these targets to the top level's find_package(GTest).
if(ORVEX_BUILD_TESTS AND CMAKE_CROSSCOMPILING)
  set(ORVEX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
  if(NOT EXISTS ${ORVEX_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${ORVEX_GTEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${ORVEX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    # Third-party code: its warnings are not ours to fail on.
    target_compile_options(${t} PRIVATE $<IF:$<CXX_COMPILER_ID:MSVC>,/w,-w>)
  endforeach()
  list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/mingw)
endif()

# Header-only Boost (Asio in the test servers) is portable: the host's copy
# serves the target too. Only the boost/ folder is exposed, never the host's
# other headers.
if(CMAKE_CROSSCOMPILING AND EXISTS /usr/include/boost/version.hpp)
  set(ORVEX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${ORVEX_HOST_HEADERS})
  if(NOT EXISTS ${ORVEX_HOST_HEADERS}/boost)
    file(CREATE_LINK /usr/include/boost ${ORVEX_HOST_HEADERS}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${ORVEX_HOST_HEADERS} CACHE PATH "Boost headers for the target" FORCE)
  set(Boost_NO_BOOST_CMAKE ON)
endif()
