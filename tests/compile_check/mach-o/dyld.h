// The one declaration the macOS platform file uses from <mach-o/dyld.h>, as the macOS SDK
// declares it, so that file compiles on Linux and its mistakes show before a Mac build.
#pragma once

#include <cstdint>

extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);
