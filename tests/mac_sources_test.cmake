# The Mac build compiles every source file of src/ but the Linux ones (src/platform/linux,
# src/shell/gtk, src/os/calls_linux.cpp): a new folder or file the Apple branch of CMakeLists.txt leaves out fails here.
# The Mac build is configured with the Darwin check's toolchain, not compiled; its compile
# commands say what it would compile.
# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DEMBED_ASSETS=<embed_assets> -P mac_sources_test.cmake
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G Ninja
          "-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/darwin-check.cmake" "-DOI_HOST_EMBED_ASSETS=${EMBED_ASSETS}"
          "-DOI_PAGE_DIR=${SOURCE_DIR}/tests/fixtures/asset_page" -DOI_UNITY_BUILD=OFF -DOI_PRECOMPILED_HEADERS=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Mac build does not configure:\n${output}")
endif()

file(GLOB_RECURSE expected RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.mm")
list(FILTER expected EXCLUDE REGEX "^src/(platform/linux|shell/gtk)/|^src/os/calls_linux\\.cpp$")
file(READ "${BINARY_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
set(compiled "")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON file GET "${commands}" ${index} file)
  cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${SOURCE_DIR}")
  if(file MATCHES "^src/")
    list(APPEND compiled "${file}")
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${compiled})
set(extra ${compiled})
list(REMOVE_ITEM extra ${expected})
list(REMOVE_DUPLICATES extra)
if(missing OR extra)
  message(FATAL_ERROR "the Mac build leaves out: ${missing}\nand compiles what only Linux should: ${extra}")
endif()
list(LENGTH expected files)
message(STATUS "the Mac build compiles all ${files} source files of src/ but the Linux ones")
