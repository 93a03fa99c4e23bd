#!/usr/bin/env bash
# Build Tcl/Tk 8.6 for Windows x86_64 (mingw-w64 cross compiler) from
# Debian's own source packages tcl8.6 and tk8.6, and cache the result
# outside the repository:
#
#   ${VASKEL_CACHE:-$HOME/.cache/vaskel}/tcltk-win64-<key>
#
# where the key names the versions of both source packages and of the compiler's
# Debian package (tcl<v>-tk<v>-gcc<v>), so that an update of any of them builds
# afresh. The folder is only rebuilt when it is missing (no .complete marker).
# The last (and only) line written to stdout is the folder's path:
#
#   TCLTK=$(tools/build-tcltk-win.sh)
#
# With --static the same sources are built as static libraries instead (zlib
# compiled into Tcl), for a program that carries Tcl and Tk inside it, cached in
#
#   ${VASKEL_CACHE:-$HOME/.cache/vaskel}/tcltk-win64-static-<key>
#
# with lib/libtcl86.a lib/libtk86.a, include/, the script libraries as above, and
# rc/ (Tk's win/rc: tk_base.rc and the cursors it names, for the program's
# resources). The DLL build stays what wish86.exe and the benchmark use. The static
# libraries name no folder of this machine: they are configured for a fixed prefix
# that exists nowhere (Tcl keeps it only in tcl::pkgconfig) and compiled with the
# temporary build folder mapped to a fixed name, so a program linking them is the
# same bytes wherever it is built.
#
# Layout of the folder:
#   bin/      tcl86.dll tk86.dll zlib1.dll tclsh86.exe wish86.exe
#   lib/      libtcl86.dll.a libtk86.dll.a libtclstub86.a libtkstub86.a
#             tcl8.6/ tk8.6/ (script libraries; tk8.6/demos removed)
#   include/  tcl.h tk.h ...
#
# zlib1.dll (imported by tcl86.dll) is built here from the zlib sources
# bundled in Tcl's compat/zlib instead of using the prebuilt DLL in the
# tarball.
#
# Needs root (or sudo) only for apt: a deb-src entry derived from the
# machine's own Debian apt entries, apt-get update and missing packages.
set -euo pipefail

# Everything goes to stderr except the final path (fd 3 = real stdout).
exec 3>&1 1>&2

STATIC=0
if [ "${1:-}" = --static ]; then STATIC=1; fi
KIND=tcltk-win64
[ "$STATIC" -eq 1 ] && KIND=tcltk-win64-static

HOST=x86_64-w64-mingw32
CACHE_ROOT=${VASKEL_CACHE:-$HOME/.cache/vaskel}
JOBS=$(nproc 2>/dev/null || echo 2)
REQUIRED_PKGS=(g++-mingw-w64-x86-64 mingw-w64-tools binutils-mingw-w64-x86-64
               dpkg-dev make tar gzip xz-utils tcl)
SRC_LIST_BASE=/etc/apt/sources.list.d/vaskel-src

log() { printf '[build-tcltk-win] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        die "need root for: $*"
    fi
}

# ---------------------------------------------------------------------------
# deb-src entries derived from the machine's Debian "deb" entries.
# An entry is taken as Debian's when it is signed with a debian-archive
# keyring or, lacking a Signed-By keyring file, when its URI path is
# Debian's archive path (/debian, /debian-security, optionally followed by
# a snapshot stamp).
# ---------------------------------------------------------------------------

# deb822 (*.sources): emit one "Types: deb-src" stanza per Debian stanza
# whose Types has "deb" but not "deb-src". All other fields are copied
# verbatim (including multi-line ones such as an inline Signed-By key).
derive_deb822() {
    awk '
    function is_debian(   u, n, i, parts) {
        if (signed ~ /debian-archive/) return 1
        if (signed ~ /^[ \t]*\//) return 0   # some other keyring file
        n = split(uris, parts, /[ \t]+/)
        for (i = 1; i <= n; i++) {
            u = parts[i]
            sub(/^[a-z+]+:\/\/[^\/]*/, "", u)
            if (u ~ /^\/debian(-security)?(\/[0-9]+T[0-9]+Z)?\/?$/) return 1
        }
        return 0
    }
    function flush(   i) {
        if (nf > 0 && types ~ /(^|[ \t])deb([ \t]|$)/ &&
            types !~ /deb-src/ && tolower(enabled) !~ /^(no|false|0)$/ &&
            is_debian()) {
            print "Types: deb-src"
            for (i = 1; i <= nf; i++)
                if (key[i] != "types" && key[i] != "enabled") print text[i]
            print ""
        }
        nf = 0; types = ""; uris = ""; signed = ""; enabled = ""; cur = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (nf > 0) { text[nf] = text[nf] "\n" $0
                             if (cur == "signed-by") signed = signed " " $0 }
               next }
    {
        k = $0; sub(/:.*/, "", k); k = tolower(k)
        v = $0; sub(/^[^:]*:[ \t]*/, "", v)
        nf++; key[nf] = k; text[nf] = $0; cur = k
        if (k == "types") types = v
        else if (k == "uris") uris = v
        else if (k == "signed-by") signed = v
        else if (k == "enabled") enabled = v
    }
    END { flush() }
    ' "$@"
}

# One-line format (*.list, sources.list): "deb [opts] uri suite comps..."
derive_oneline() {
    awk '
    /^[ \t]*deb[ \t]/ {
        line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
        opts = ""
        if (line ~ /^\[/) {
            opts = line; sub(/\].*/, "]", opts)
            sub(/^\[[^]]*\][ \t]*/, "", line)
        }
        split(line, f, /[ \t]+/)
        u = f[1]; sub(/^[a-z+]+:\/\/[^\/]*/, "", u)
        if (opts ~ /signed-by=[^] ]*debian-archive/ ||
            (opts !~ /signed-by=/ &&
             u ~ /^\/debian(-security)?(\/[0-9]+T[0-9]+Z)?\/?$/)) {
            print "deb-src " (opts != "" ? opts " " : "") line
        }
    }
    ' "$@"
}

# Writes/updates/removes $1 with content $2; returns 0 when it changed.
sync_file() {
    local path=$1 content=$2
    if [ -z "$content" ]; then
        [ -e "$path" ] || return 1
        as_root rm -f "$path"
        return 0
    fi
    if [ -f "$path" ] && [ "$(cat "$path")" = "$content" ]; then
        return 1
    fi
    printf '%s\n' "$content" | as_root tee "$path" >/dev/null
    return 0
}

# Returns 0 when the apt configuration changed (apt-get update needed).
ensure_deb_src() {
    local f deb822_files=() oneline_files=() d822="" d1="" changed=1
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$SRC_LIST_BASE.sources" ] && deb822_files+=("$f")
    done
    [ -f /etc/apt/sources.list ] && oneline_files+=(/etc/apt/sources.list)
    for f in /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && [ "$f" != "$SRC_LIST_BASE.list" ] && oneline_files+=("$f")
    done
    if [ ${#deb822_files[@]} -gt 0 ]; then
        d822=$(derive_deb822 "${deb822_files[@]}")
    fi
    if [ ${#oneline_files[@]} -gt 0 ]; then
        d1=$(derive_oneline "${oneline_files[@]}")
    fi
    if [ -n "$d822" ]; then
        d822="# Generated by vaskel tools/build-tcltk-win.sh from this machine's
# Debian apt entries, for apt-get source tcl8.6 tk8.6.
$d822"
    fi
    if [ -n "$d1" ]; then
        d1="# Generated by vaskel tools/build-tcltk-win.sh (see vaskel-src.sources).
$d1"
    fi
    if sync_file "$SRC_LIST_BASE.sources" "$d822"; then changed=0; fi
    if sync_file "$SRC_LIST_BASE.list" "$d1"; then changed=0; fi
    if [ -z "$d822" ] && [ -z "$d1" ]; then
        log "warning: no Debian apt entry found to derive a deb-src entry from"
    fi
    return $changed
}

APT_UPDATED=0
apt_update() {
    if [ "$APT_UPDATED" -eq 0 ]; then
        log "apt-get update"
        as_root apt-get update -qq >&2
        APT_UPDATED=1
    fi
}

# Highest version of source package $1 known to apt (empty if none).
src_version() {
    local v best=""
    while read -r v; do
        [ -n "$v" ] || continue
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
            best=$v
        fi
    done < <(apt-cache showsrc --only-source "$1" 2>/dev/null \
                 | awk '/^Version:/ { print $2 }' || true)
    printf '%s' "$best"
}

ensure_packages() {
    local p missing=()
    for p in "${REQUIRED_PKGS[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null \
                | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt_update
        log "apt-get install ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
    fi
}

# ---------------------------------------------------------------------------
# 1. Versions (and the fast path when the cache is already complete).
# ---------------------------------------------------------------------------
if ensure_deb_src; then
    apt_update
fi
TCL_VER=$(src_version tcl8.6)
TK_VER=$(src_version tk8.6)
if [ -z "$TCL_VER" ] || [ -z "$TK_VER" ]; then
    apt_update
    TCL_VER=$(src_version tcl8.6)
    TK_VER=$(src_version tk8.6)
fi
[ -n "$TCL_VER" ] || die "apt knows no source package tcl8.6 (deb-src entry missing?)"
[ -n "$TK_VER" ] || die "apt knows no source package tk8.6 (deb-src entry missing?)"

# The Debian package (and its version) of the C compiler the Tcl/Tk builds use.
compiler_package() {
    local cc package
    cc=$(command -v "$HOST-gcc") || return 0
    package=$(dpkg -S "$(realpath "$cc")" 2>/dev/null | cut -d: -f1) || return 0
    [ -n "$package" ] && dpkg-query -W -f='${Version}' "$package" 2>/dev/null
}
ensure_packages
CC_VER=$(compiler_package)
[ -n "$CC_VER" ] || die "cannot tell the version of $HOST-gcc's Debian package"
KEY="tcl$TCL_VER-tk$TK_VER-gcc$CC_VER"
FINAL="$CACHE_ROOT/$KIND-$KEY"
if [ -f "$FINAL/.complete" ]; then
    printf '%s\n' "$FINAL" >&3
    exit 0
fi

mkdir -p "$CACHE_ROOT"
CACHE_ROOT=$(cd "$CACHE_ROOT" && pwd -P)
FINAL="$CACHE_ROOT/$KIND-$KEY"

# One builder at a time; re-check after getting the lock. The builder holding it writes
# into the lock file who it is and where its build is, so that one waiting can say so.
LOCK="$CACHE_ROOT/.$KIND.lock"
exec 9>>"$LOCK"
holder() {
    local pid what
    read -r pid what <"$LOCK" 2>/dev/null || true
    if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != $$ ] &&
            tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q build-tcltk-win; then
        printf 'process %s, %s' "$pid" "$what"
    else
        printf 'a process that does not say which'
    fi
}
if ! flock -n 9; then
    WAIT_START=$(date +%s)
    log "waiting for the lock of the Tcl/Tk cache ($LOCK): another build of the same" \
        "Tcl/Tk holds it, $(holder)"
    until flock -w 30 9; do
        log "still waiting ($(( $(date +%s) - WAIT_START )) s) for $(holder)"
    done
    log "waited $(( $(date +%s) - WAIT_START )) s for the lock of the Tcl/Tk cache"
fi
phase() {   # the build's step, for the log and for a builder waiting for the lock
    local now
    now=$(date +%s)
    log "$* (at $(( now - START )) s)"
    printf '%s run from %s, at "%s" since %s\n' $$ "$PWD" "$*" "$(date +%T)" >"$LOCK" \
        2>/dev/null || true
}
if [ -f "$FINAL/.complete" ]; then
    printf '%s\n' "$FINAL" >&3
    exit 0
fi

# ---------------------------------------------------------------------------
# 2. Sources (the tools were checked above, for the compiler's version).
# ---------------------------------------------------------------------------
# Left over by a builder that was killed (we hold the lock, so none runs).
rm -rf "$CACHE_ROOT"/.tmp-"$KIND"-[0-9]*

START=$(date +%s)
WORK=$(mktemp -d "$CACHE_ROOT/.tmp-$KIND-$KEY.XXXXXX")
LOG="$CACHE_ROOT/$KIND-$KEY.build.log"
: >"$LOG"
CHILD=""
cleanup() {
    if [ -n "$CHILD" ]; then
        kill -TERM -- "-$CHILD" 2>/dev/null || true
        wait "$CHILD" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# Runs "$@" in directory $1, output to the log, as a job in its own process
# group, so that a signal to this script stops the whole step at once.
run_step() {
    local dir=$1 rc=0
    shift
    set -m
    (cd "$dir" && exec "$@") >>"$LOG" 2>&1 </dev/null &
    CHILD=$!
    set +m
    wait "$CHILD" || rc=$?
    CHILD=""
    return "$rc"
}
on_error() {
    log "build failed; last lines of $LOG:"
    tail -n 40 "$LOG" >&2 || true
}
trap on_error ERR

log "Tcl $TCL_VER, Tk $TK_VER -> $FINAL (log: $LOG)"

DL="$WORK/dl"
mkdir -p "$DL"
# apt downloads as _apt when it can write there (avoids a warning).
if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    chown _apt "$DL"
fi
phase "downloading the sources: apt-get source tcl8.6=$TCL_VER tk8.6=$TK_VER"
run_step "$DL" apt-get source -qq --download-only \
    "tcl8.6=$TCL_VER" "tk8.6=$TK_VER"

# Debian's patches only touch the Unix build; the pristine (+dfsg)
# upstream tarballs are what is built here.
extract_orig() {   # $1 = source package, $2 = destination
    local tarballs=("$DL/$1"_*.orig.tar.*)
    [ ${#tarballs[@]} -eq 1 ] && [ -f "${tarballs[0]}" ] \
        || die "expected one $1 orig tarball in $DL"
    mkdir -p "$2"
    tar -xf "${tarballs[0]}" -C "$2" --strip-components=1
}
SRC="$WORK/src"
extract_orig tcl8.6 "$SRC/tcl"
extract_orig tk8.6 "$SRC/tk"
[ -x "$SRC/tcl/win/configure" ] || die "no win/configure in the Tcl sources"
[ -x "$SRC/tk/win/configure" ] || die "no win/configure in the Tk sources"

# ---------------------------------------------------------------------------
# 3. zlib1.dll from Tcl's bundled zlib sources (replaces the prebuilt
#    compat/zlib/win64/{zlib1.dll,libz.dll.a} that the Tcl build links
#    against and installs).
# ---------------------------------------------------------------------------
if [ "$STATIC" -eq 0 ]; then
    phase "building zlib1.dll"
    cp -a "$SRC/tcl/compat/zlib" "$WORK/zlib"
    run_step "$WORK/zlib" make -f win32/Makefile.gcc -j"$JOBS" \
        PREFIX="$HOST-" zlib1.dll libz.dll.a
    mkdir -p "$SRC/tcl/compat/zlib/win64"
    cp "$WORK/zlib/zlib1.dll" "$WORK/zlib/libz.dll.a" "$SRC/tcl/compat/zlib/win64/"
fi

# ---------------------------------------------------------------------------
# 4. Tcl and Tk, installed under INSTALL_ROOT, then moved. The DLL build's
#    prefix is the final folder (so tclConfig.sh/tkConfig.sh are right after
#    the move); the static build's is a fixed one, named in what goes into the
#    program instead of this machine's cache folder, and __FILE__ and the debug
#    information name the temporary folder by a fixed name as well.
# ---------------------------------------------------------------------------
ROOT="$WORK/root"
mkdir -p "$WORK/build-tcl" "$WORK/build-tk" "$ROOT"

SHARED=()
INSTALL_PREFIX=$FINAL
if [ "$STATIC" -eq 1 ]; then
    SHARED=(--disable-shared)
    INSTALL_PREFIX=/vaskel-tcltk
fi
export CFLAGS="-ffile-prefix-map=$WORK=/vaskel-tcltk-build"

phase "Tcl: configure"
run_step "$WORK/build-tcl" "$SRC/tcl/win/configure" --host="$HOST" \
    --enable-64bit --prefix="$INSTALL_PREFIX" "${SHARED[@]}"
phase "Tcl: make -j$JOBS"
run_step "$WORK/build-tcl" make -j"$JOBS"
phase "Tcl: make install"
run_step "$WORK/build-tcl" make install INSTALL_ROOT="$ROOT"

phase "Tk: configure"
run_step "$WORK/build-tk" "$SRC/tk/win/configure" --host="$HOST" \
    --enable-64bit --prefix="$INSTALL_PREFIX" --with-tcl="$WORK/build-tcl" "${SHARED[@]}"
phase "Tk: make -j$JOBS"
run_step "$WORK/build-tk" make -j"$JOBS"
phase "Tk: make install"
run_step "$WORK/build-tk" make install INSTALL_ROOT="$ROOT"
phase "checking the result"

STAGE="$ROOT$INSTALL_PREFIX"
rm -rf "$STAGE/lib/tk8.6/demos"
if [ "$STATIC" -eq 1 ]; then
    cp -r "$SRC/tk/win/rc" "$STAGE/rc"
fi

# tclConfig.sh/tkConfig.sh name the (deleted) build and source trees in
# their *_BUILD_* and *_SRC_DIR values; point those at the final folder.
for f in "$STAGE/lib/tclConfig.sh" "$STAGE/lib/tkConfig.sh"; do
    c=$(cat "$f")
    c=${c//"$WORK/build-tcl"/"$FINAL/lib"}
    c=${c//"$WORK/build-tk"/"$FINAL/lib"}
    c=${c//"$WORK/src/tcl"/"$FINAL"}
    c=${c//"$WORK/src/tk"/"$FINAL"}
    [ "$INSTALL_PREFIX" = "$FINAL" ] || c=${c//"$INSTALL_PREFIX"/"$FINAL"}
    printf '%s\n' "$c" >"$f"
done
if grep -rlF "$WORK" "$STAGE" >&2; then
    log "warning: the files above still name the temporary build folder"
fi
if [ "$STATIC" -eq 1 ] && grep -lF -e "$WORK" -e "$CACHE_ROOT" "$STAGE"/lib/*.a >&2; then
    die "the static libraries above name a folder of this machine"
fi

# ---------------------------------------------------------------------------
# 5. Check the result before it is marked complete.
# ---------------------------------------------------------------------------
if [ "$STATIC" -eq 1 ]; then
    BUILT=(lib/libtcl86.a lib/libtk86.a rc/tk_base.rc)
else
    BUILT=(bin/tcl86.dll bin/tk86.dll bin/zlib1.dll lib/libtcl86.dll.a lib/libtk86.dll.a)
fi
for f in "${BUILT[@]}" \
         lib/libtclstub86.a lib/libtkstub86.a \
         include/tcl.h include/tk.h \
         lib/tcl8.6/init.tcl lib/tk8.6/tk.tcl; do
    [ -f "$STAGE/$f" ] || die "missing from the build: $f"
done
for f in "$STAGE"/bin/*.dll "$STAGE"/bin/*.exe; do
    [ -f "$f" ] || continue
    if "$HOST-objdump" -p "$f" | grep -i 'DLL Name' \
            | grep -q -i -E 'libgcc|libwinpthread|libstdc\+\+'; then
        die "$(basename "$f") needs a mingw runtime DLL"
    fi
done

{
    echo "tcl8.6 $TCL_VER"
    echo "tk8.6 $TK_VER"
    echo "host $HOST"
    echo "compiler $CC_VER"
} >"$STAGE/.complete"

# Atomic commit: the final folder either does not exist or is complete.
rm -rf "$FINAL"
mv "$STAGE" "$FINAL"
trap - ERR

log "done in $(( $(date +%s) - START )) s: $FINAL"
printf '%s\n' "$FINAL" >&3
