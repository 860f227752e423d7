// The one place where Texbridge's code differs by operating system: export
// and calling-convention macros, and where the Direct3D 11 declarations come
// from. Windows builds use the platform's own headers; everywhere else our
// small declarations of the same interfaces stand in, so the same plugin source
// builds and is tested against the software device.
#pragma once

#if defined(_WIN32)
#define TEXBRIDGE_EXPORT __declspec(dllexport)
#define TEXBRIDGE_IMPORT __declspec(dllimport)
#define TEXBRIDGE_CALL __stdcall
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <d3d11_1.h>
#include <dxgi.h>
#include <roapi.h>
#include <windows.h>
#ifdef __cplusplus
template <class T>
inline const IID& IidOf() {
  return __uuidof(T);
}
#endif
#else
#define TEXBRIDGE_EXPORT __attribute__((visibility("default")))
#define TEXBRIDGE_IMPORT
#define TEXBRIDGE_CALL
#include "texbridge/posix/d3d11_decl.h"
#endif

#if defined(__GNUC__)
#define TEXBRIDGE_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define TEXBRIDGE_PRINTF(fmt_index, first_arg)
#endif
