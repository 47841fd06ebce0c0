#!/usr/bin/env bash
# HTTPS through the launcher's agent as Windows runs it (libcurl on Schannel)
# under Wine: a server on 127.0.0.1 presents a certificate for localhost
# issued by a test authority, and the Windows fetch probe must get the body.
# Wine's Schannel does not check certificates, so this proves that TLS works
# with the launcher's settings (revocation checks included), not that a bad
# certificate is refused; refusal is tested on Linux.
# Usage: https_under_wine.sh FETCH_PROBE_EXE   (WINEPREFIX as for the other tests)
set -euo pipefail
probe=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-https.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

new_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 -days 2 -subj "/CN=qz test authority" "${new_key[@]}" \
  -keyout authority.key -out authority.pem 2>/dev/null
openssl req -new -subj /CN=localhost "${new_key[@]}" -keyout server.key -out server.csr 2>/dev/null
printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
  extendedKeyUsage=serverAuth subjectAltName=DNS:localhost > server.ext
openssl x509 -req -days 2 -in server.csr -CA authority.pem -CAkey authority.key -set_serial 2 \
  -extfile server.ext -out server.pem 2>/dev/null

mkdir root
printf 'release bytes over tls' > root/manifest.json
python3 - <<'PY' &
import http.server, os, ssl
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
os.chdir("root")
server = http.server.HTTPServer(("127.0.0.1", 0), Quiet)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("../server.pem", "../server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open("../port.tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename("../port.tmp", "../port")
server.serve_forever()
PY
server=$!
for _ in $(seq 1 200); do
  [ -f port ] && break
  sleep 0.05
done
[ -f port ] || { echo "the https server did not start"; exit 1; }
port=$(cat port)

# The probe writes text-mode lines: CR LF.
output=$(/usr/lib/wine/wine64 "$probe" "https://localhost:$port/manifest.json" | tr -d '\r')
expected="body: release bytes over tls"
if [ "$output" != "$expected" ]; then
  echo "expected: $expected"
  echo "got:      $output"
  exit 1
fi
echo "$output"
