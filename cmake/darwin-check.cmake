# The Darwin check: a toolchain that configures the project's own CMake files as a Mac build
# (APPLE, the app bundle, ARC, the frameworks, src/platform/macos and src/shell/macos) and compiles
# every file of it on Linux, with clang for a Darwin target against libc++, nothing linked. The
# CMake preset darwin-check uses it; docs/tests.md says what it proves and what only a Mac can.
#
# What stands in for a Mac's SDK, in this order:
# - tests/compile_check: stand-ins for Apple headers Debian has nothing for (WebKit, CoreFoundation,
#   CFNetwork, Security, dispatch, ...) and supplements to GNUstep's AppKit, each with the SDK's
#   signatures; tests/compile_check/libc++ turns on libc++'s availability markup for Apple targets;
# - GNUstep's Foundation and AppKit headers, compiled for Apple's Objective-C runtime (the one with
#   ARC) rather than the GNU runtime they were built for (tests/compile_check/objc/runtime.h);
# - the GNU runtime's <objc/...> headers, then glibc's headers, after libc++'s and clang's own.
# Every Linux-only call, flag and header is an error (not_on_macos.h, not_on_macos/).
set(CMAKE_SYSTEM_NAME Darwin)
# macOS 11.
set(CMAKE_SYSTEM_VERSION 20.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(OI_DARWIN_CLANG NAMES clang++-16 REQUIRED)
set(CMAKE_CXX_COMPILER "${OI_DARWIN_CLANG}")
set(CMAKE_OBJCXX_COMPILER "${OI_DARWIN_CLANG}")
# glibc's headers are this machine's, x86_64's, so the check compiles one of the bundle's two
# architectures: the other differs in nothing the sources can see.
set(CMAKE_CXX_COMPILER_TARGET x86_64-apple-macos11)
set(CMAKE_OBJCXX_COMPILER_TARGET x86_64-apple-macos11)
set(CMAKE_OSX_ARCHITECTURES x86_64 CACHE STRING "The Darwin check compiles for x86_64 only" FORCE)
# No SDK: the headers below take its place.
set(CMAKE_OSX_SYSROOT "/" CACHE PATH "" FORCE)

# Nothing can be linked here. Archives and executables are empty files, so the bundle's layout
# (Info.plist, Contents/MacOS with the executable and 7z) is still made and can be looked at.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(lang CXX OBJCXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_CREATE_STATIC_LIBRARY "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_CREATE "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "${CMAKE_COMMAND} -E touch <TARGET>")
endforeach()
# Only an install would run it.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES true REQUIRED)

set(oi_stand_ins "${CMAKE_CURRENT_LIST_DIR}/../tests/compile_check")
cmake_path(NORMAL_PATH oi_stand_ins)
file(GLOB oi_gnu_objc_headers "/usr/lib/gcc/*/*/include/objc/objc.h")
if(NOT oi_gnu_objc_headers OR NOT IS_DIRECTORY /usr/include/GNUstep)
  message(FATAL_ERROR "the Darwin check needs GNUstep's headers and the GNU Objective-C runtime's (libgnustep-gui-dev)")
endif()
list(GET oi_gnu_objc_headers 0 oi_gnu_objc_header)
cmake_path(GET oi_gnu_objc_header PARENT_PATH oi_gnu_objc_dir)
cmake_path(GET oi_gnu_objc_dir PARENT_PATH oi_gnu_objc_include)
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE oi_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
# The libraries' CMake packages live under the multiarch folder, which CMake only searches for a
# Linux target.
set(CMAKE_LIBRARY_ARCHITECTURE "${oi_multiarch}")

set(oi_darwin_flags
    # A Mac's C library shows POSIX and BSD calls without being asked; glibc does so for these.
    -D_DEFAULT_SOURCE
    # glibc's <ctype.h> macros take its own locale type apart, where libc++ for Apple passes 0.
    -D__NO_CTYPE
    # clang predefines __nonnull for Apple targets as a nullability keyword; glibc's headers use
    # it as an attribute macro.
    -U__nonnull
    "-isystem ${oi_stand_ins}/libc++"
    "-isystem ${oi_stand_ins}"
    "-isystem /usr/include/GNUstep"
    "-idirafter ${oi_gnu_objc_include}"
    "-idirafter /usr/include/${oi_multiarch}"
    "-idirafter /usr/include"
    "-I${oi_stand_ins}/not_on_macos"
    "-include ${oi_stand_ins}/not_on_macos.h")
string(JOIN " " oi_darwin_flags ${oi_darwin_flags})
set(CMAKE_CXX_FLAGS_INIT "${oi_darwin_flags}")
set(CMAKE_OBJCXX_FLAGS_INIT "${oi_darwin_flags}")
