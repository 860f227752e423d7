// Operating-system services that differ in how they are reached
// (platform_win.cpp, platform_posix.cpp).
#pragma once

#include <cstdio>

// Opens `path` for writing in text mode, truncated ("w"), letting other
// processes read and write it meanwhile. Null on failure.
std::FILE* OpenSharedLogFile(const char* path);
