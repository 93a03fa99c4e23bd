# The version a copy says it is (tools/exe_version.py) and tools/check-copy.sh's refusal
# of a build no commit makes, sourced by tools/test-windows.sh (which gives check and
# $work). Needs nothing built: the programs read here are small ones made here with a
# version resource and a manifest of their own. Each number must be read in its place,
# and the commit only of a build that was committed.

versioned_exe() {  # file, version numbers a.b.c.d, version text
  local dir=$work/versioned
  mkdir -p "$dir"
  printf '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"><assemblyIdentity type="win32" name="Versioned" version="%s"/></assembly>\n' \
    "$2" >"$dir/versioned.manifest"
  cat >"$dir/versioned.rc" <<RC
#include <winver.h>
1 24 "versioned.manifest"
VS_VERSION_INFO VERSIONINFO
FILEVERSION ${2//./,}
PRODUCTVERSION ${2//./,}
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "FileVersion", "$3"
      VALUE "ProductVersion", "$3"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
  printf 'int main(void) { return 0; }\n' >"$dir/main.c"
  (cd "$dir" && x86_64-w64-mingw32-windres versioned.rc -O coff -o versioned.o &&
    x86_64-w64-mingw32-gcc -o "$1" main.c versioned.o)
}
head12=$(git rev-parse HEAD | cut -c1-12)
row=0
while IFS='|' read -r numbers text commit; do
  row=$((row + 1))
  version_read() {
    local exe=$work/versioned/$row.exe info
    versioned_exe "$exe" "$numbers" "$text" || return 1
    info=$(python3 tools/exe_version.py "$exe") || return 1
    echo "$info" >&2
    grep -qxF "FILEVERSION: $numbers" <<<"$info" &&
      grep -qxF "manifest version: $numbers" <<<"$info" &&
      grep -qxF "ProductVersion: $text" <<<"$info" || return 1
    if [ "${commit:0:1}" = '!' ]; then
      ! python3 tools/exe_version.py --commit "$exe" >"$work/version.out" 2>&1 &&
        grep -qF "${commit:1}" "$work/version.out"
    else
      [ "$(python3 tools/exe_version.py --commit "$exe")" = "$commit" ]
    fi
  }
  check "exe_version reads $numbers, \"$text\"" version_read
done <<ROWS
1.2.3.4|1.2.3.4 (commit 0123456789ab)|0123456789ab
65535.256.1.40000|65535.256.1.40000 (commit $head12)|$head12
0.1.0.0|0.1.0 (commit $head12, modified)|!changes to commit $head12 that were never committed
0.1.0.0|0.1.0|!its version names no commit
ROWS
# A build of changes never committed: no commit builds it, so check-copy builds none.
# (Its commit is none of this repository's, so that a check-copy that went on would
# stop before building.)
modified_build_refused() {
  ! tools/check-copy.sh "$work/versioned/modified.exe" >"$work/check.out" 2>&1 &&
    grep -qF "changes to commit 0123456789ab that were never committed" "$work/check.out" &&
    ! grep -q '^Building' "$work/check.out"
}
versioned_exe "$work/versioned/modified.exe" 0.1.0.0 "0.1.0 (commit 0123456789ab, modified)"
check "check-copy refuses a build of changes never committed" modified_build_refused

