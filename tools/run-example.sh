#!/usr/bin/env bash
# Builds the launcher, places it in the example project's launcher/ subfolder and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh $(cat tools/linux-packages.txt)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASKEL_TESTS=OFF >/dev/null
cmake --build build --target vaskel
cp build/vaskel example/launcher/vaskel
if [ -z "${DISPLAY:-}" ]; then
  echo "No display (DISPLAY is not set): start example/launcher/vaskel from a desktop session." >&2
  exit 1
fi
exec example/launcher/vaskel
