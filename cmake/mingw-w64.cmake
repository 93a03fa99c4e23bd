# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTCLTK_ROOT=...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
# The -posix compilers have std::thread and std::mutex; the default -win32 ones do not.
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program carries its C++ runtime and winpthread, so that none needs a mingw
# DLL beside it. -static makes the linker take the archives; the system's own import
# libraries are archives too, and Tcl/Tk's import libraries are named by full path,
# so those DLLs stay imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# -O2 rather than CMake's -O3: GCC 12 at -O3 reports false -Wrestrict overlaps inside
# std::string concatenation (GCC bug 105329), which -Werror turns into failures.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
