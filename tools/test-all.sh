#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build (warnings as errors), the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine. Ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh $(cat tools/linux-packages.txt) || exit 1

passed=0
failed=0
# Adds the counts of a CTest log's "N% tests passed, F tests failed out of T" line.
count_ctest() {
  local line t f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
}

# ctest names a skipped test but not why: the reason is in the test's own output, which
# it keeps in its log (GoogleTest's "Skipped" and the line after it; the scripts' "skip"
# lines).
print_skip_reasons() {
  [ -f "$1" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /: Skipped$/ { getline reason; print "skipped " name ": " reason }
       /^skip / { print "skipped " name ": " substr($0, 6) }' "$1" >&2
}

run_linux() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2
  shift 2
  echo "== $name" >&2
  if ! cmake -S . -B "$dir" -G Ninja -DVASKEL_WERROR=ON "$@" >/dev/null ||
     ! cmake --build "$dir"; then
    echo "$name: build failed" >&2
    failed=$((failed + 1))
    return
  fi
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x1024x24" \
      ctest --output-on-failure -j2 --timeout 180) 2>&1 | tee "$dir/ctest.log"
  count_ctest "$dir/ctest.log"
  print_skip_reasons "$dir/Testing/Temporary/LastTest.log"
}

run_linux "Linux" build -DCMAKE_BUILD_TYPE=Debug

# The optimiser warns about things the debug build never sees; the launcher as
# tools/run-example.sh builds it must stay free of them.
echo "== Linux Release build" >&2
if cmake -S . -B build-release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASKEL_TESTS=OFF \
     -DVASKEL_WERROR=ON >/dev/null && cmake --build build-release-check --target vaskel; then
  passed=$((passed + 1))
else
  echo "Linux Release build: failed" >&2
  failed=$((failed + 1))
fi
# UBSan's vptr check looks at memory through a pipe of its own; at the descriptor limit,
# where the fault table runs the launcher, that pipe fails and the check reports a sound
# object as of the wrong type. The launcher has no class hierarchy for it to check.
sanitize="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  run_linux "Linux with sanitizers" build-asan -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=$sanitize" -DVASKEL_STATIC_CXX_RUNTIME=OFF

if [ -x tools/test-windows.sh ]; then
  echo "== Windows under Wine" >&2
  tools/test-windows.sh 2>&1 | tee build-win-test.log
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' build-win-test.log | tail -1)
  if [ -n "$line" ]; then
    passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
    failed=$((failed + $(cut -d' ' -f3 <<<"$line")))
  else
    failed=$((failed + 1))
  fi
fi

echo "Summary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
