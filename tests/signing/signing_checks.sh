# The signed build, sourced by tools/test-windows.sh (which gives check, $work and the
# Wine prefix and display): tools/make-bundle.sh with a throw-away CA's code-signing
# certificate, as a builder with a real one runs it, and with certificates it must
# refuse; tools/check-copy.sh on the signed copy and on a copy changed by one byte.
# dist/vaskel.exe is the unsigned build again at the end.

pki=$work/pki
mkdir -p "$pki"
# A password the shell would split or expand if it ever reached a command line.
password='pass word $HOME "q" '"'"'x'"'"' 1'
(
  cd "$pki" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 \
      -subj "/CN=Vaskel Test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign" &&
    for use in codeSigning serverAuth; do
      openssl req -newkey rsa:2048 -nodes -keyout "$use.key" -out "$use.csr" -utf8 \
        -subj "/O=Organização de Teste/CN=Vaskel Test Signer ($use)" &&
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' \
          "$use" >"$use.ext" &&
        openssl x509 -req -in "$use.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
          -extfile "$use.ext" -out "$use.crt" &&
        openssl pkcs12 -export -inkey "$use.key" -in "$use.crt" -certfile ca.crt \
          -out "$use.p12" -passout "fd:3" 3<<<"$password" || exit 1
    done &&
    openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=Vaskel Test TSA" &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext &&
    openssl x509 -req -in tsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile tsa.ext -out tsa.crt &&
    printf '%s\n' '[tsa]' 'default_tsa = tsa_config' '[tsa_config]' 'serial = ./tsa-serial' \
      'signer_digest = sha256' 'default_policy = 1.2.3.4.1' 'digests = sha256' \
      'accuracy = secs:1' 'ess_cert_id_alg = sha256' >tsa.cnf
) >/dev/null 2>&1
check "a throw-away CA, code-signing and time-stamping certificates" test -s "$pki/tsa.cnf"
# The CA's time-stamp server.
python3 tests/signing/tsa_stand_in.py "$pki" >"$pki/tsa-port" &
tsa_pid=$!
tsa_url=
for _ in $(seq 100); do
  [ -s "$pki/tsa-port" ] && tsa_url=http://127.0.0.1:$(cat "$pki/tsa-port") && break
  sleep 0.1
done

# The real openssl and osslsigncode, behind stand-ins that record their arguments.
mkdir -p "$work/signing-bin"
for tool in openssl osslsigncode; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/arguments.txt"\nexec /usr/bin/%s "$@"\n' \
    "$work/signing-bin" "$tool" >"$work/signing-bin/$tool"
  chmod +x "$work/signing-bin/$tool"
done
bundle() {  # environment assignments for tools/make-bundle.sh; its output in $work/bundle.out
  env PATH="$work/signing-bin:$PATH" "$@" tools/make-bundle.sh >"$work/bundle.out" 2>&1
}
password_kept() {  # in no output and on no command line
  ! grep -qF "$password" "$work/bundle.out" "$work/signing-bin/arguments.txt"
}
signed_files_in_dist() {
  local f
  for f in dist/*; do
    [ -f "$f" ] && osslsigncode extract-signature -in "$f" -out /dev/null >/dev/null 2>&1 &&
      echo "$f"
  done
}

cp dist/vaskel.exe "$work/unsigned.exe"
signer="/O=Organização de Teste/CN=Vaskel Test Signer (codeSigning)"
signed_build() {
  bundle VASKEL_SIGN_PKCS12="$pki/codeSigning.p12" VASKEL_SIGN_PASSWORD="$password" \
    VASKEL_SIGN_TIMESTAMP_URL="$tsa_url" &&
    grep -qxF "Signed by: $signer" "$work/bundle.out" &&
    grep -qxF "  time-stamped by: $tsa_url" "$work/bundle.out" &&
    [ "$(stat -c %a dist/vaskel.exe)" = "$(stat -c %a "$work/unsigned.exe")" ] &&
    [ -x dist/vaskel.exe ] &&
    cp dist/vaskel.exe "$work/signed.exe" && cp "$work/bundle.out" "$work/signed-bundle.out"
}
check "make-bundle signs vaskel.exe with a PKCS#12 certificate, executable as the unsigned build" \
  signed_build
check "the password is in no output and on no command line" password_kept
verified_with_time_stamp() {
  osslsigncode verify -CAfile "$pki/ca.crt" -TSA-CAfile "$pki/ca.crt" -in "$work/signed.exe" \
    >"$work/verify.out" 2>&1 &&
    grep -q 'Timestamp Server Signature verification: ok' "$work/verify.out"
}
check "the signature and its time stamp verify against the CA (osslsigncode verify)" \
  verified_with_time_stamp
kill "$tsa_pid"
without_signature_is_the_unsigned_build() {
  osslsigncode remove-signature -in "$work/signed.exe" -out "$work/removed.exe" >/dev/null &&
    cmp "$work/removed.exe" "$work/unsigned.exe"
}
check "without its signature it is the unsigned build, byte for byte" \
  without_signature_is_the_unsigned_build
check "Wine end to end: the signed vaskel.exe opens" timeout 180 python3 \
  tests/wine-e2e/launcher_wine_e2e.py --exe "$work/signed.exe" \
  --helpers build-win/tests/win/wine-e2e --work "$work/e2e" opens

# Each stops the build with its message and leaves no signed file in dist/. The port of
# the time-stamp server is one that was just free.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
while IFS='|' read -r name pkcs12 pass url message; do
  refused() {
    if bundle VASKEL_SIGN_PKCS12="$pkcs12" VASKEL_SIGN_PASSWORD="$pass" \
      VASKEL_SIGN_TIMESTAMP_URL="$url"; then
      echo "make-bundle succeeded" >&2
      return 1
    fi
    grep -qF "$message" "$work/bundle.out" ||
      { sed 's/^/  /' "$work/bundle.out" | tail -5 >&2; return 1; }
    [ ! -e dist/vaskel.exe ] && [ -z "$(signed_files_in_dist)" ] && password_kept
  }
  check "make-bundle refuses $name" refused
done <<ROWS
a missing certificate|$pki/missing.p12|$password||make-bundle: cannot read the certificate $pki/missing.p12
a wrong password|$pki/codeSigning.p12|not the password||wrong password (VASKEL_SIGN_PASSWORD)
a certificate without Code Signing|$pki/serverAuth.p12|$password||is not for signing code
a failing time-stamp server|$pki/codeSigning.p12|$password|http://127.0.0.1:$closed_port|the time-stamp server http://127.0.0.1:$closed_port did not
ROWS

# Who signed it, and the same bytes as a build of its commit, in a clone of its own:
# the build a release makes (vaskel.exe alone) against the test command's (the whole
# tree). The clone's test programs of earlier runs go first, so that none is there
# unless this build made it.
rm -rf build-check/src/build-win/tests
copy_checked() {
  tools/check-copy.sh --ca "$pki/ca.crt" "$work/signed.exe" >"$work/check.out" 2>&1
  local status=$?
  cat "$work/check.out" >&2
  [ $status -eq 0 ] && grep -qxF "Signed by: $signer" "$work/check.out" &&
    grep -q '^  Timestamp time:' "$work/check.out" && grep -q '^Same bytes' "$work/check.out"
}
check "check-copy names the signer and finds the build of its commit" copy_checked
signer_named_alike() {
  diff <(grep -A1 '^Signed by:' "$work/signed-bundle.out") \
    <(grep -A1 '^Signed by:' "$work/check.out") >&2
}
check "make-bundle and check-copy name the signer and its issuer alike" signer_named_alike
release_build_alone() {
  local programs
  programs=$(cd build-check/src && find build-win -name '*.exe' -not -path '*/CMakeFiles/*')
  [ -f build-check/src/dist/vaskel.exe ] && [ "$programs" = build-win/vaskel.exe ] ||
    { echo "dist/vaskel.exe and, in build-win/: $programs" >&2; return 1; }
}
check "make-bundle in a fresh clone leaves dist/vaskel.exe and builds no test program" \
  release_build_alone
# Signed by an authority the system does not trust: the bytes are the build's, the
# signature is not valid, and that alone fails the check. A second build in the clone,
# which must not warn of a CMake setting it no longer uses.
untrusted_signature_refused() {
  ! tools/check-copy.sh "$work/signed.exe" >"$work/check.out" 2>&1 &&
    grep -q "^Signature: NOT valid against the system's certificate authorities" \
      "$work/check.out" && grep -q '^Same bytes' "$work/check.out"
}
check "check-copy without --ca fails a copy signed by an authority the system does not trust" \
  untrusted_signature_refused
rebuilt_without_warning() {
  ! grep -A4 'CMake Warning' build-check/make-bundle.log >&2
}
check "make-bundle run again in the clone prints no warning" rebuilt_without_warning
changed_copy_differs() {
  cp "$work/unsigned.exe" "$work/changed.exe"
  # One byte of the program's text, far from the headers and resources.
  printf '\x90' | dd of="$work/changed.exe" bs=1 seek=8192 conv=notrunc 2>/dev/null
  ! tools/check-copy.sh "$work/changed.exe" >"$work/check.out" 2>&1 &&
    grep -q '^Signature: none' "$work/check.out" && grep -q '^DIFFERENT' "$work/check.out"
}
check "check-copy tells a copy changed by one byte" changed_copy_differs

tools/make-bundle.sh >/dev/null 2>&1
check "dist/vaskel.exe is the unsigned build again" cmp dist/vaskel.exe "$work/unsigned.exe"
