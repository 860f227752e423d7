// Text helpers of Kelvo's Windows units and of kelvo_crash_handler.exe.
#ifndef KELVO_SRC_TEXT_WIN_H_
#define KELVO_SRC_TEXT_WIN_H_

#include <windows.h>

#include <string>

#include "orvex_common/text_win.h"

namespace kelvo {

using orvex_common::NarrowToUtf8;
using orvex_common::WidenUtf8;

// "<what>: <the system's text for err>" (platform_win.cpp).
std::string LastErrorText(const char* what, DWORD err);

}  // namespace kelvo

#endif  // KELVO_SRC_TEXT_WIN_H_
