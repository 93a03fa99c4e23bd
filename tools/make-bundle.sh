#!/usr/bin/env bash
# Builds vaskel.exe (tools/build-windows.sh) and leaves the one file a Windows user drops
# into the project folder or a direct subfolder of it:
#
#   dist/vaskel.exe   the launcher with Tcl/Tk and their script libraries inside
#
# and ends with the file's SHA-256, the same for every build of one commit (with the
# same Debian packages), so that a copy can be checked against a build of its commit.
set -euo pipefail
cd "$(dirname "$0")/.."

# One time stamp for the link and the strip below, which writes the PE header afresh.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
tools/build-windows.sh

mkdir -p dist
# The folder and zip of earlier builds, which needed DLLs and lib\ beside the program.
rm -rf dist/vaskel-windows-x64 dist/vaskel-windows-x64.zip
x86_64-w64-mingw32-strip -o dist/vaskel.exe.tmp build-win/vaskel.exe
mv dist/vaskel.exe.tmp dist/vaskel.exe
echo "$PWD/dist/vaskel.exe"
sha256sum dist/vaskel.exe
