#!/usr/bin/env bash
# Builds vaskel.exe alone (tools/build-windows.sh --release: no test program, the same
# bytes as the whole tree's build) and leaves the one file a Windows user drops into the
# project folder or a direct subfolder of it:
#
#   dist/vaskel.exe   the launcher with Tcl/Tk and their script libraries inside
#
# and ends with the file's SHA-256. Unsigned, it is the same for every build of one
# commit (with the same Debian packages), so that a copy can be checked against a build
# of its commit (tools/check-copy.sh).
#
# Signed (Authenticode, SHA-256) when these name a code-signing certificate:
#   VASKEL_SIGN_PKCS12         its PKCS#12 file (.p12 or .pfx) with the private key
#   VASKEL_SIGN_PASSWORD       that file's password (never passed as an argument)
#   VASKEL_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so that the
#                              signature stays valid after the certificate expires
# A certificate that cannot be read or used, or a time-stamp server that fails, stops
# the build; dist/vaskel.exe is then not there at all.
set -euo pipefail

# The password goes no further than this shell and a private file that only the signing
# tools read: not into the build's processes, nor onto any command line.
sign_pkcs12=${VASKEL_SIGN_PKCS12:+$(realpath -m -- "$VASKEL_SIGN_PKCS12")}
sign_password=${VASKEL_SIGN_PASSWORD-}
sign_timestamp_url=${VASKEL_SIGN_TIMESTAMP_URL-}
unset VASKEL_SIGN_PASSWORD
sign_work=
cd "$(dirname "$0")/.."
trap '[ -z "$sign_work" ] || rm -rf "$sign_work"; rm -f dist/vaskel.exe.tmp' EXIT

signing_failed() {
  echo "make-bundle: $*" >&2
  exit 1
}

# Whether the certificate can sign code, before the minutes of the build.
check_signing_certificate() {
  sign_work=$(mktemp -d)  # only its owner can enter it
  (umask 077 && printf '%s' "$sign_password" >"$sign_work/password")
  [ -f "$sign_pkcs12" ] && [ -r "$sign_pkcs12" ] ||
    signing_failed "cannot read the certificate $sign_pkcs12 (VASKEL_SIGN_PKCS12)"
  # Files exported by older Windows use ciphers that OpenSSL 3 keeps in its legacy set.
  openssl pkcs12 -in "$sign_pkcs12" -passin "file:$sign_work/password" -nokeys -clcerts \
    -out "$sign_work/signer.pem" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$sign_pkcs12" -passin "file:$sign_work/password" -nokeys \
      -clcerts -out "$sign_work/signer.pem" 2>/dev/null ||
    signing_failed "cannot open the certificate $sign_pkcs12: wrong password" \
      "(VASKEL_SIGN_PASSWORD), or not a PKCS#12 file"
  # Named as tools/check-copy.sh names a copy's signer (and osslsigncode does): /C=../CN=..,
  # a name's UTF-8 as its letters.
  sign_subject=$(openssl x509 -in "$sign_work/signer.pem" -noout -subject -nameopt compat \
    2>/dev/null | sed 's/^subject=//' | perl -pe 's/\\x([0-9A-F]{2})/chr hex $1/ge') ||
    signing_failed "the file $sign_pkcs12 holds no certificate of its own key"
  sign_issuer=$(openssl x509 -in "$sign_work/signer.pem" -noout -issuer -nameopt compat \
    2>/dev/null | sed 's/^issuer=//' | perl -pe 's/\\x([0-9A-F]{2})/chr hex $1/ge')
  local usage
  usage=$(openssl x509 -in "$sign_work/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null)
  grep -q 'Code Signing' <<<"$usage" ||
    signing_failed "the certificate $sign_pkcs12 ($sign_subject) is not for signing code:" \
      "its extended key usage does not include Code Signing"
}

# Signs $1 into $2 (which must not exist); the unsigned bytes stay as they are.
sign_exe() {
  local args=(sign -pkcs12 "$sign_pkcs12" -readpass "$sign_work/password" -h sha256
    -n Vaskel -in "$1" -out "$2")
  [ -z "$sign_timestamp_url" ] || args+=(-ts "$sign_timestamp_url")
  if ! osslsigncode "${args[@]}" >"$sign_work/sign.log" 2>&1; then
    rm -f "$2"
    sed 's/^/  /' "$sign_work/sign.log" >&2
    if [ -n "$sign_timestamp_url" ] && grep -q -i 'timestamp' "$sign_work/sign.log"; then
      signing_failed "the time-stamp server $sign_timestamp_url did not time-stamp the" \
        "signature (VASKEL_SIGN_TIMESTAMP_URL)"
    fi
    signing_failed "osslsigncode could not sign vaskel.exe with $sign_pkcs12"
  fi
}

mkdir -p dist
# dist/vaskel.exe is the result of this run or nothing: never an earlier build, which
# may be signed, beside a failure.
rm -f dist/vaskel.exe
# The folder and zip of earlier builds, which needed DLLs and lib\ beside the program.
rm -rf dist/vaskel-windows-x64 dist/vaskel-windows-x64.zip

if [ -n "$sign_pkcs12" ]; then
  tools/install-deps.sh osslsigncode openssl
  check_signing_certificate
fi

# One time stamp for the link and the strip below, which writes the PE header afresh.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
# What ships alone: the test programs are the test command's (tools/test-windows.sh).
tools/build-windows.sh --release

x86_64-w64-mingw32-strip -o dist/vaskel.exe.tmp build-win/vaskel.exe

# The signature goes last: every step above changes the bytes it covers.
if [ -n "$sign_pkcs12" ]; then
  echo "Unsigned: $(sha256sum <dist/vaskel.exe.tmp | cut -d' ' -f1), the same for every" \
    "build of this commit"
  sign_exe dist/vaskel.exe.tmp "$sign_work/vaskel.exe"
  # osslsigncode writes a new file with the umask's mode; the program stays executable.
  chmod --reference=dist/vaskel.exe.tmp "$sign_work/vaskel.exe"
  mv "$sign_work/vaskel.exe" dist/vaskel.exe.tmp
  echo "Signed by: $sign_subject"
  echo "  issued by: $sign_issuer"
  echo "  time-stamped by: ${sign_timestamp_url:-none (the signature ends with the certificate)}"
else
  echo "Not signed: VASKEL_SIGN_PKCS12 and VASKEL_SIGN_PASSWORD name no certificate"
fi
mv dist/vaskel.exe.tmp dist/vaskel.exe
echo "$PWD/dist/vaskel.exe"
sha256sum dist/vaskel.exe
