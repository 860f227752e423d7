# Checks what a game would load from the Windows build's bin/ folder:
# - every DLL and program imports only system DLLs and DLLs of this build
#   (the C++ runtime is linked in statically),
# - Texbridge imports no graphics library (it uses the device Unity gives it),
# - the exports of OrvexSDK and Texbridge carry their plain C names, and
#   kelvo_crash_wer.dll exports the three callbacks the system's error
#   reporting looks up by name.
# Run with: cmake -DBIN=<bin dir> -DOBJDUMP=<objdump> -P check-binaries.cmake
cmake_minimum_required(VERSION 3.20)
set(system_dlls
  kernel32 msvcrt ucrtbase user32 advapi32 ws2_32 winhttp ole32 oleaut32 shell32 shlwapi
  dbghelp combase bcrypt crypt32 iphlpapi userenv gdi32 ntdll rpcrt4 secur32 version psapi mswsock
  d3d11 dxgi)
set(orvex_exports SetConfigDir OrvexSetConfigDirUtf8 InitAppInfo OrvexWriteLog OrvexWriteLogRecord OrvexDestroy
  OrvexFetchSync OrvexDeleteResponse OrvexFetchStart OrvexFetchCancel OrvexFetchSyncWithOptions
  OrvexCreateWSClient OrvexWS_SendMessage OrvexWS_Close
  OrvexWS_Destroy)
set(texbridge_exports UnityPluginLoad UnityPluginUnload GetRenderEventFunc DoRenderEvent
  GetRenderEventAndDataFunc init destroy createSharedTexture setSharedHandle removeUnusedHandle
  updateTexture queueUpdateTexture testRawString)
set(fail_fast_exports OutOfProcessExceptionEventCallback OutOfProcessExceptionEventSignatureCallback
  OutOfProcessExceptionEventDebuggerLaunchCallback)

file(GLOB dlls RELATIVE ${BIN} ${BIN}/*.dll)
file(GLOB programs RELATIVE ${BIN} ${BIN}/*.exe)
set(own "")
foreach(d ${dlls})
  string(TOLOWER "${d}" d)
  list(APPEND own "${d}")
endforeach()

if(NOT dlls)
  message(FATAL_ERROR "no DLLs in ${BIN}: nothing was built for Windows")
endif()
if(NOT EXISTS ${BIN}/kelvo_crash_wer.dll)
  message(FATAL_ERROR "kelvo_crash_wer.dll is missing from ${BIN}: it ships beside kelvo_crash_handler.exe")
endif()
set(failures "")
foreach(f ${dlls} ${programs})
  execute_process(COMMAND ${OBJDUMP} -p ${BIN}/${f} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${f}: objdump failed")
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(line ${imports})
    string(REGEX REPLACE "DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    string(REGEX REPLACE "\\.dll$" "" base "${lower}")
    if(lower IN_LIST own OR base IN_LIST system_dlls OR lower MATCHES "^api-ms-win-")
      if(f STREQUAL "Texbridge.dll" AND base MATCHES "^(d3d11|dxgi|opengl32|d3d9)$")
        list(APPEND failures "${f} links the graphics library ${name}")
      endif()
    else()
      list(APPEND failures "${f} imports ${name}, which a game does not ship")
    endif()
  endforeach()

  set(wanted "")
  if(f STREQUAL "OrvexSDK.dll")
    set(wanted ${orvex_exports})
  elseif(f STREQUAL "Texbridge.dll")
    set(wanted ${texbridge_exports})
  elseif(f STREQUAL "kelvo_crash_wer.dll")
    set(wanted ${fail_fast_exports})
  endif()
  foreach(sym ${wanted})
    # objdump lists exports as "[ordinal] name" lines in the export table.
    if(NOT dump MATCHES "\\][ \t]+${sym}[\r\n]")
      list(APPEND failures "${f} does not export ${sym} under its plain name")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Windows binaries:\n  ${text}")
endif()
list(LENGTH dlls n_dlls)
list(LENGTH programs n_programs)
message(STATUS "checked ${n_dlls} DLLs and ${n_programs} programs")
