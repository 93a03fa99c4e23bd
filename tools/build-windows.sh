#!/usr/bin/env bash
# Cross-builds vaskel.exe and the Windows unit tests into build-win/ with mingw-w64,
# against Tcl/Tk 8.6 built as static libraries (once, cached) by
# tools/build-tcltk-win.sh. Installs the Debian packages it needs (as root, or through
# sudo). Safe to run again: only what changed is rebuilt.
#
# The programs' PE time stamp is SOURCE_DATE_EPOCH, by default the time of the commit
# checked out, so that two builds of one commit give the same bytes.
#
#   tools/build-windows.sh            # build-win/vaskel.exe, build-win/tests/win/*.exe
#   tools/build-windows.sh --release  # build-win/vaskel.exe alone, the same bytes
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
case ${1-} in
  --release) targets=(--target vaskel) ;;
  '') ;;
  *) sed -n 's/^#   \(tools.*\)/usage: \1/p' "$0" >&2; exit 2 ;;
esac

tools/install-deps.sh g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake ninja-build \
  googletest python3

started=$(date +%s)
TCLTK=$(tools/build-tcltk-win.sh --static | tail -1)
echo "Tcl/Tk for Windows: $TCLTK ($(( $(date +%s) - started )) s)" >&2

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
started=$(date +%s)
# The tool chain is the build folder's for good once configured; named again, CMake
# would warn that the project does not use it.
toolchain=()
[ -f build-win/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
cmake -S . -B build-win -G Ninja "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DTCLTK_ROOT="$TCLTK" -DVASKEL_WERROR=ON \
  -DVASKEL_SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" >/dev/null
cmake --build build-win "${targets[@]}"
echo "Windows build${targets:+ (vaskel.exe alone)}: $(( $(date +%s) - started )) s" >&2
