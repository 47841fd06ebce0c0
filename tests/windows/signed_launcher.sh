#!/usr/bin/env bash
# Authenticode: the built launcher signed with osslsigncode by a throw-away
# code-signing certificate from a test authority made here with openssl, the
# signature verified with that authority as the one trusted, and the signed
# launcher run under Wine, where it must start and log as usual. Shows that
# nothing in how the launcher is built (static, GUI subsystem) keeps a
# publisher from signing it.
# Usage: signed_launcher.sh QZ_LAUNCHER_EXE
set -euo pipefail
launcher=$1
if ! command -v osslsigncode >/dev/null; then
  echo "osslsigncode is missing (scripts/windows/setup.sh installs it)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-signed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
  echo "FAILED: $*" >&2
  [ -f install/launcher.log ] && cat install/launcher.log >&2
  exit 1
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=qz test code signing authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
  -subj "/CN=qz test publisher" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile signer.ext -out signer.pem 2>/dev/null

mkdir install
osslsigncode sign -certs signer.pem -key signer.key -n "Brassvale launcher" -h sha256 \
  -in "$launcher" -out install/qz-launcher.exe >sign.out 2>&1 || fail "sign: $(cat sign.out)"
osslsigncode verify -CAfile ca.pem -in install/qz-launcher.exe >verify.out 2>&1 ||
  fail "verify: $(cat verify.out)"
grep -q '^Signature verification: ok' verify.out || fail "verify said: $(cat verify.out)"
# Another authority's trust does not verify it: the check is real.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 \
  -subj "/CN=another authority" 2>/dev/null
if osslsigncode verify -CAfile other.pem -in install/qz-launcher.exe >/dev/null 2>&1; then
  fail "verified under an authority that did not issue the certificate"
fi

# The signed launcher starts, finds no server (a closed port on loopback)
# and no game, and says so in its log.
status=0
QZ_RELEASES_URL=http://127.0.0.1:9/manifest.json /usr/lib/wine/wine64 install/qz-launcher.exe \
  </dev/null >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the signed launcher exited with $status, not 1 (no game)"
grep -q '^no update, starting what is installed: network error: http://127.0.0.1:9/manifest.json: ' \
  install/launcher.log || fail "no update line in the log"
grep -q '^nothing is installed yet$' install/launcher.log ||
  fail "no line saying that nothing is installed"
echo "signed launcher: verified and started"
