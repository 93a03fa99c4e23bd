#!/usr/bin/env bash
# Builds the launcher, places it in the example project's launcher/ subfolder and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh $(cat tools/linux-packages.txt)
# A build folder of its own, so that the test builds' settings never carry over here.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASKEL_TESTS=OFF \
  -DVASKEL_WERROR=OFF >/dev/null
cmake --build build-release --target vaskel
# A new file rather than a rewrite: a launcher started earlier may still run the old one.
cp --remove-destination build-release/vaskel example/launcher/vaskel
if [ -z "${DISPLAY:-}" ]; then
  echo "No display (DISPLAY is not set): start example/launcher/vaskel from a desktop session." >&2
  exit 1
fi
exec example/launcher/vaskel
