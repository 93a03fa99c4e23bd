#!/usr/bin/env bash
# Builds the Windows tree (tools/build-windows.sh) and dist/vaskel.exe
# (tools/make-bundle.sh) and tests them under Wine:
#   1. the Windows unit tests (build-win/tests/win/unit_tests.exe), that make-bundle says
#      at once that it waits for another builder of the Tcl/Tk cache, that vaskel.exe
#      imports only KnownDLLs and COMCTL32, that its load configuration keeps the DLLs
#      of its imports to System32, and that it is the same bytes from any build of
#      its commit: its PE time stamp is SOURCE_DATE_EPOCH (the commit's time, also
#      when tools/build-windows.sh runs alone) and it names no folder of the build;
#      the version tools/exe_version.py reads (tests/signing/version_checks.sh);
#   2. dist/vaskel.exe copied alone into a subfolder of a project whose folder name is
#      not ASCII: it must show its window "Vaskel", keep it for 3 s, and show no other
#      window (an error box would be one);
#   3. vaskel.exe end to end (tests/wine-e2e/launcher_wine_e2e.py), one check per
#      scenario: clicks on the real buttons of the real vaskel.exe, with stand-in
#      tools and server built into build-win/tests/win/wine-e2e/. The start scenario
#      leaves a screenshot of the running window in build-win/screenshot-wine-running.png
#      (docs/screenshot-wine.png is one);
#   3b. the fault table (tests/wine-e2e/fault_table.py): vaskel_faults.exe, the same
#      program with chosen Win32 and C runtime calls made to fail by rule, row by row,
#      each on a fresh project;
#   4. the window at display scales of 100, 125, 150 and 200 % (LogPixels 96 to 192):
#      it is at least 420x260 scaled and no text is cut; each leaves a screenshot in
#      build-win/screenshot-wine-DPI.png (docs/screenshot-wine-150.png is the one at 144);
#   5. the signed build (tests/signing/signing_checks.sh): signed with a throw-away CA's
#      certificate, verified, the same bytes as the unsigned build without its
#      signature, run under Wine; refused certificates and time-stamp server; and
#      tools/check-copy.sh on it, whose build of the commit in a clone (vaskel.exe
#      alone, as a release is made) must be the bytes of this one (the whole tree).
# Wine runs in a fresh prefix under build-win/, with its own Xvfb display; every run
# is bounded by timeout. Ends with "N passed, M failed" and fails if M > 0.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

tools/install-deps.sh wine64 xvfb xauth xdotool x11-utils imagemagick python3 osslsigncode \
  openssl git || exit 1
# The whole tree, as a developer builds it: without SOURCE_DATE_EPOCH, which
# tools/make-bundle.sh sets. Then dist/vaskel.exe, whose build finds nothing to do.
env -u SOURCE_DATE_EPOCH tools/build-windows.sh >&2 || { echo "0 passed, 1 failed"; exit 1; }
pe_time_stamp() {
  python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
print(struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x3c)[0] + 8)[0])' "$1"
}
build_windows_stamp=$(pe_time_stamp build-win/vaskel.exe)
tools/make-bundle.sh >&2 || { echo "0 passed, 1 failed"; exit 1; }

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=$ROOT/build-win/wine-prefix
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  timeout 30 "$WINESERVER" -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  # The prefix is made afresh by each run; 700 MB need not stay behind.
  rm -rf "$work" "$WINEPREFIX"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # name, then the command that must succeed
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}

# Another builder holds the Tcl/Tk cache's lock (a cache of this run's own, where
# Tcl/Tk is not built yet): make-bundle says at once that it waits, and for what.
says_it_waits_for_the_cache() {
  local cache=$work/tcltk-cache holder bundle said=1 started
  local lock=$cache/.tcltk-win64-static.lock
  mkdir -p "$cache"
  (exec 9>>"$lock" && flock 9 && exec sleep 300) &
  holder=$!
  for _ in $(seq 100); do ! flock -n "$lock" true && break; sleep 0.1; done
  cp dist/vaskel.exe "$work/bundle.exe"
  started=$(date +%s)
  VASKEL_CACHE=$cache setsid tools/make-bundle.sh >"$work/waits.out" 2>&1 &
  bundle=$!
  local line="waiting for the lock of the Tcl/Tk cache ($lock)"
  for _ in $(seq 200); do
    grep -qF "$line" "$work/waits.out" && break
    kill -0 "$bundle" 2>/dev/null || break
    sleep 0.1
  done
  ! grep -qF "$line" "$work/waits.out" || said=0
  if [ "$said" = 0 ]; then
    echo "make-bundle said it waits after $(( $(date +%s) - started )) s" >&2
  else
    sed 's/^/  /' "$work/waits.out" >&2
  fi
  kill -- -"$bundle" "$holder" 2>/dev/null
  wait "$bundle" "$holder" 2>/dev/null
  cp "$work/bundle.exe" dist/vaskel.exe
  return $said
}
check "make-bundle says within seconds that it waits for the Tcl/Tk cache's lock" \
  says_it_waits_for_the_cache

# A display of our own: the first number without a lock file.
display=90
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

started=$(date +%s)
rm -rf "$WINEPREFIX"
timeout 120 "$WINE" wineboot -i >/dev/null 2>&1
timeout 120 "$WINESERVER" -w
echo "Wine prefix ready ($(( $(date +%s) - started )) s)" >&2

# ShellExecuteW reaches the Linux side's xdg-open: a stand-in records the addresses.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$work/opened-urls.txt"
SH
chmod +x "$work/bin/xdg-open"

unit_tests() {
  (cd build-win/tests/win &&
    PATH="$work/bin:$PATH" VASKEL_TEST_OPENED_URLS="Z:${work//\//\\}\\opened-urls.txt" \
      timeout 300 "$WINE" unit_tests.exe)
}
started=$(date +%s)
check "Windows unit tests under Wine" unit_tests
echo "Unit tests: $(( $(date +%s) - started )) s" >&2

# A Portuguese Windows: OEM code page 850, where PowerShell's "Á" is the byte 0xB5.
oem_850_tests() {
  (cd build-win/tests/win &&
    LC_ALL=pt_BR.UTF-8 timeout 120 "$WINE" unit_tests.exe --gtest_filter='ProcessQueryWinTest.*')
}
check "Windows PowerShell lookups under OEM code page 850" oem_850_tests


# One file: nothing but the system's own DLLs may be needed beside it, and only those
# Windows never looks for beside it: its KnownDLLs, and COMCTL32, which the manifest
# binds to System32's side-by-side copy. The rest are imported on first use.
known_dlls_only() {
  local dll dlls bad=0
  dlls=$(x86_64-w64-mingw32-objdump -p dist/vaskel.exe | sed -n 's/^\s*DLL Name: //p')
  [ -n "$dlls" ] || return 1
  for dll in $dlls; do
    case "${dll,,}" in
      advapi32.dll | comctl32.dll | comdlg32.dll | gdi32.dll | imm32.dll | kernel32.dll | \
        msvcrt.dll | ole32.dll | oleaut32.dll | shell32.dll | user32.dll | ws2_32.dll) ;;
      *) echo "vaskel.exe imports $dll" >&2; bad=1 ;;
    esac
  done
  return $bad
}
check "vaskel.exe imports only KnownDLLs and COMCTL32" known_dlls_only

# Its load configuration asks Windows to take those imports, and the DLLs they import,
# from System32 only (DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32).
system32_load_config() {
  python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
optional = pe + 24
rva, size = struct.unpack_from("<II", data, optional + 112 + 8 * 10)
sections = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
for i in range(struct.unpack_from("<H", data, pe + 6)[0]):
    vsize, address, _, offset = struct.unpack_from("<8xIIII", data, sections + 40 * i)
    if rva and address <= rva < address + vsize:
        at = offset + rva - address
        stated = struct.unpack_from("<I", data, at)[0]
        flags = struct.unpack_from("<H", data, at + 0x4E)[0]
        print(f"load configuration: {size:#x} bytes, size field {stated:#x}, "
              f"DependentLoadFlags {flags:#x}")
        sys.exit(0 if size == stated >= 0x50 and flags == 0x800 else 1)
print(f"load configuration: none (data directory 10: {rva:#x}, {size:#x})")
sys.exit(1)' dist/vaskel.exe >&2
}
check "vaskel.exe's load configuration keeps its imports' DLLs to System32" system32_load_config

# The same bytes from any build of the commit.
stamped_with_commit_time() {
  local expected=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)} stamp
  stamp=$(pe_time_stamp dist/vaskel.exe)
  [ "$stamp" = "$expected" ] || { echo "PE time stamp $stamp, not $expected" >&2; return 1; }
}
check "vaskel.exe's PE time stamp is SOURCE_DATE_EPOCH" stamped_with_commit_time
build_windows_stamped_with_commit_time() {
  local expected
  expected=$(git log -1 --format=%ct)
  [ "$build_windows_stamp" = "$expected" ] ||
    { echo "PE time stamp $build_windows_stamp, not $expected" >&2; return 1; }
}
check "tools/build-windows.sh alone stamps vaskel.exe with the commit's time" \
  build_windows_stamped_with_commit_time
names_no_build_folder() {
  local folder bad=0 tcltk
  tcltk=$(sed -n 's/^TCLTK_ROOT:[A-Z]*=//p' build-win/CMakeCache.txt)
  for folder in "$ROOT" "$tcltk" "$(dirname "$tcltk")"; do
    if [ -z "$folder" ] || grep -qaF "$folder" dist/vaskel.exe; then
      echo "vaskel.exe names $folder" >&2
      bad=1
    fi
  done
  return $bad
}
check "vaskel.exe names no build folder" names_no_build_folder
# Explorer's version names the commit; the manifest has the same version numbers.
version_names_commit() {
  local info commit declared
  info=$(python3 tools/exe_version.py dist/vaskel.exe) || return 1
  commit=$(git rev-parse HEAD | cut -c1-12)
  [ -z "$(git status --porcelain --untracked-files=no)" ] || commit="$commit, modified"
  declared=$(sed -n 's/^project(vaskel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  echo "$info" >&2
  grep -qxF "ProductVersion: $declared (commit $commit)" <<<"$info" &&
    grep -qxF "FileVersion: $declared (commit $commit)" <<<"$info" &&
    grep -qx "FILEVERSION: $declared.0" <<<"$info" &&
    grep -qx "manifest version: $declared.0" <<<"$info"
}
check "vaskel.exe's version names its commit" version_names_commit

# vaskel.exe alone in a direct subfolder of a project.
project="$work/projeto ção"
mkdir -p "$project/vaskel"
printf 'print("stand-in server")\n' >"$project/run_prod.py"
printf 'FLASK_PORT=5123\n' >"$project/config.env"
cp dist/vaskel.exe "$project/vaskel/"
timeout 60 "$WINE" "$project/vaskel/vaskel.exe" >"$work/vaskel.out" 2>&1 &
vaskel_pid=$!

window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Vaskel$' 2>/dev/null | head -1)
check "vaskel.exe shows its window" test -n "$window"
sleep 3
check "vaskel.exe is still running after 3 s" kill -0 "$vaskel_pid"
visible=$(xdotool search --onlyvisible --name '.' 2>/dev/null | while read -r w; do
  xdotool getwindowname "$w"; done)
check "no window but the launcher's (visible: $(tr '\n' '|' <<<"$visible"))" \
  test "$visible" = "Vaskel"
import -display "$DISPLAY" -window root build-win/screenshot-wine.png
echo "Screenshot: build-win/screenshot-wine.png" >&2
kill "$vaskel_pid" 2>/dev/null
wait "$vaskel_pid" 2>/dev/null

for scenario in start stop other-means look-alikes other-program message-boxes close \
    early-exit unreadable-settings hung-powershell held-stop environment locale planted-dlls; do
  started=$(date +%s)
  check "Wine end to end: $scenario" timeout 180 python3 tests/wine-e2e/launcher_wine_e2e.py \
    --exe dist/vaskel.exe --helpers build-win/tests/win/wine-e2e --work "$work/e2e" \
    --screenshot build-win/screenshot-wine-running.png "$scenario"
  echo "Wine end to end, $scenario: $(( $(date +%s) - started )) s" >&2
done
# The machine failing the program's own calls, one fault a row.
started=$(date +%s)
check "Wine fault table" timeout 900 python3 tests/wine-e2e/fault_table.py \
  --exe build-win/tests/win/wine-e2e/vaskel_faults.exe --helpers build-win/tests/win/wine-e2e \
  --work "$work/faults"
echo "Wine fault table: $(( $(date +%s) - started )) s" >&2
# Scripts and encodings planted wherever Tcl and Tk would look outside the program,
# run as Windows runs programs, with no LANG or LC_*; Wine then opens no path beyond
# ASCII.
check "Wine end to end: planted, with LANG and LC_* unset" timeout 180 python3 \
  tests/wine-e2e/launcher_wine_e2e.py --exe dist/vaskel.exe \
  --helpers build-win/tests/win/wine-e2e --work "$work/e2e" --project-name projeto planted
# A project folder name beyond the Basic Multilingual Plane: started and stopped by
# clicks, and the message boxes that name the folder.
for scenario in stop message-boxes; do
  check "Wine end to end: $scenario, in a folder with an emoji" timeout 180 python3 \
    tests/wine-e2e/launcher_wine_e2e.py --exe dist/vaskel.exe \
    --helpers build-win/tests/win/wine-e2e --work "$work/e2e" --project-name "proj 🚀 ção" \
    "$scenario"
done

for dpi in 96 120 144 192; do
  check "Wine window fits at $dpi dpi" timeout 180 python3 tests/wine-e2e/launcher_wine_e2e.py \
    --exe dist/vaskel.exe --helpers build-win/tests/win/wine-e2e --work "$work/e2e" \
    --screenshot "build-win/screenshot-wine-$dpi.png" "window-fits-$dpi"
done

# The version tools/exe_version.py reads, on programs of its own.
. tests/signing/version_checks.sh
# Last: it builds dist/vaskel.exe signed and refused, and leaves the unsigned build.
. tests/signing/signing_checks.sh

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
