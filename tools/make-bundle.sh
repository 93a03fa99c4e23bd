#!/usr/bin/env bash
# Builds vaskel.exe (tools/build-windows.sh) and makes the folder a Windows user drops
# into the project, and its zip:
#
#   dist/vaskel-windows-x64/      vaskel.exe, tcl86.dll, tk86.dll, zlib1.dll,
#                                 lib/tcl8.6, lib/tk8.6 (flat: the exe finds lib/ beside it)
#   dist/vaskel-windows-x64.zip   the same folder, zipped
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh zip
tools/build-windows.sh

TCLTK=$(sed -n 's/^TCLTK_ROOT:PATH=//p' build-win/CMakeCache.txt)
name=vaskel-windows-x64
out=dist/$name
rm -rf "$out" "dist/$name.zip"
mkdir -p "$out/lib"
cp build-win/vaskel.exe "$out/"
cp "$TCLTK/bin/tcl86.dll" "$TCLTK/bin/tk86.dll" "$TCLTK/bin/zlib1.dll" "$out/"
cp -r "$TCLTK/lib/tcl8.6" "$TCLTK/lib/tk8.6" "$out/lib/"
rm -rf "$out/lib/tk8.6/demos"
x86_64-w64-mingw32-strip "$out/vaskel.exe"
# Fixed times and order make the zip the same from one run to the next.
find "$out" -exec touch -d '2000-01-01 00:00:00' {} +
(cd dist && find "$name" | LC_ALL=C sort | zip -q -X -@ "$name.zip")
echo "$PWD/$out"
