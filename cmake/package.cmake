# The binaries a game ships, for scripts/package: the two plugins with the
# libraries they load, and Kelvo's helpers (its programs and modules other
# than the library itself), which sit beside the game's executable.
# `orvex_package_binaries` builds them; package-binaries.txt lists them, one
# "plugin PATH" or "helper PATH" a line.

# Appends to `out` the executables and shared libraries defined in `dir` and
# below, test folders left out.
function(orvex_shipped_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found ${${out}})
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    get_filename_component(name ${child} NAME)
    if(NOT name STREQUAL "tests")
      orvex_shipped_targets(${child} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(orvex_plugins OrvexSDK Morwire Kelvo Texbridge)
set(orvex_helpers)
orvex_shipped_targets(${CMAKE_SOURCE_DIR}/Kelvo orvex_helpers)
list(REMOVE_ITEM orvex_helpers ${orvex_plugins})

set(lines)
foreach(target ${orvex_plugins})
  string(APPEND lines "plugin $<TARGET_FILE:${target}>\n")
endforeach()
foreach(target ${orvex_helpers})
  string(APPEND lines "helper $<TARGET_FILE:${target}>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package-binaries.txt CONTENT "${lines}")
add_custom_target(orvex_package_binaries DEPENDS ${orvex_plugins} ${orvex_helpers})
