#!/usr/bin/env bash
# Checks a vaskel.exe against the source it claims to be built from, and says who signed
# it:
#
#   tools/check-copy.sh [--ca CA_FILE] [--repo REPOSITORY] /path/to/vaskel.exe
#
# 1. its signature, if any: the signer's certificate, the time stamp, and whether the
#    signature verifies against the system's certificate authorities (or CA_FILE);
# 2. the copy without its signature, which is the build as it left the compiler;
# 3. the commit its version names, checked out from REPOSITORY (by default the one this
#    script is in) into build-check/ and built there with tools/make-bundle.sh, unsigned;
# 4. the SHA-256 of both: the same, or the copy is not a build of that commit.
# Ends 0 when the bytes are the same and a signature, if there is one, verifies.
# build-check/ stays, so that checking another copy of a nearby commit is quick.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

ca=
repo=$ROOT
while [ $# -gt 1 ]; do
  case $1 in
    --ca) ca=$(realpath -m -- "$2"); shift 2 ;;
    --repo) repo=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { sed -n 's/^#   \(tools.*\)/usage: \1/p' "$0" >&2; exit 2; }
copy=$(realpath -m -- "$1")
[ -r "$copy" ] || { echo "check-copy: cannot read $1" >&2; exit 2; }
[ ! -d "$repo" ] || repo=$(realpath "$repo")
cd "$ROOT"

tools/install-deps.sh osslsigncode openssl git python3 >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ok=0

if osslsigncode extract-signature -in "$copy" -out "$work/signature" >/dev/null 2>&1; then
  osslsigncode verify ${ca:+-CAfile "$ca" -TSA-CAfile "$ca"} -in "$copy" >"$work/verify.log" 2>&1 && verified=1 ||
    verified=0
  # The first signer listed is the certificate that signed; the chain follows it.
  awk '/^Signer.s certificate:/ { s = 1 }
       s && /Subject:/ { sub(/.*Subject: /, ""); print "Signed by: " $0 }
       s && /Issuer :/ { sub(/.*Issuer : /, ""); print "  issued by: " $0; exit }' \
    "$work/verify.log" | perl -pe 's/\\x([0-9A-F]{2})/chr hex $1/ge'
  grep -m1 -E '^\s*Signing time:' "$work/verify.log" | sed 's/^\s*/  /' || true
  grep -E '^Timestamp is not available|Timestamp time:' "$work/verify.log" |
    sed 's/^\s*/  /' || true
  authorities=${ca:-"the system's certificate authorities"}
  if [ "$verified" = 1 ]; then
    echo "Signature: valid, against $authorities"
  else
    echo "Signature: NOT valid against $authorities:"
    grep -E 'Error|error|failed' "$work/verify.log" | sed 's/^/  /' | head -5
    ok=1
  fi
  osslsigncode remove-signature -in "$copy" -out "$work/unsigned.exe" >/dev/null
else
  echo "Signature: none"
  cp "$copy" "$work/unsigned.exe"
fi

version=$(python3 tools/exe_version.py "$copy" | sed -n 's/^ProductVersion: //p')
echo "Version: ${version:-none}"
commit=$(python3 tools/exe_version.py --commit "$copy") || exit 1

# The build of that commit, in a clone of its own: nothing of this working copy goes in.
mkdir -p build-check
if [ ! -d build-check/src/.git ]; then
  git clone -q --no-checkout "$repo" build-check/src
fi
git -C build-check/src fetch -q "$repo" '+refs/heads/*:refs/remotes/origin/*' 2>/dev/null || true
if ! full=$(git -C build-check/src rev-parse -q --verify "$commit^{commit}"); then
  echo "check-copy: commit $commit is not in $repo; name a repository that has it" \
    "with --repo" >&2
  exit 1
fi
git -C build-check/src checkout -q --force --detach "$full"
echo "Building commit $full in build-check/src ..."
(cd build-check/src &&
  env -u VASKEL_SIGN_PKCS12 -u VASKEL_SIGN_PASSWORD -u SOURCE_DATE_EPOCH \
    tools/make-bundle.sh >"$ROOT/build-check/make-bundle.log" 2>&1) || {
  echo "check-copy: the build failed; see build-check/make-bundle.log" >&2
  exit 1
}

copy_sum=$(sha256sum <"$work/unsigned.exe" | cut -d' ' -f1)
build_sum=$(sha256sum <build-check/src/dist/vaskel.exe | cut -d' ' -f1)
echo "Copy without signature: $copy_sum"
echo "Build of $commit:     $build_sum"
if [ "$copy_sum" = "$build_sum" ]; then
  echo "Same bytes: the copy is the build of commit $full"
else
  echo "DIFFERENT: the copy is not the build of commit $full"
  ok=1
fi
exit $ok
