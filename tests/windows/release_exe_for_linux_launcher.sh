#!/usr/bin/env bash
# qz-release.exe under Wine builds a release from a game folder whose names
# are not ASCII; the Linux launcher (trusting the test key) installs it from
# a static nginx on 127.0.0.1, every file byte for byte. Skipped when the
# Linux build or nginx is missing (scripts/test makes both first).
# Usage: release_exe_for_linux_launcher.sh QZ_RELEASE_EXE LINUX_LAUNCHER
set -euo pipefail
tool_exe=$1
launcher=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
PATH=$PATH:/usr/sbin
if [ ! -x "$launcher" ]; then
  echo "the Linux launcher $launcher is missing (build the Linux tree first, as scripts/test does)"
  exit 77
fi
if ! command -v nginx >/dev/null; then
  echo "nginx is missing (scripts/setup installs nginx-light)"
  exit 77
fi
. "$root/bench/lib/nginx.sh"
start_nginx qz-release-exe
work=$dir/work
mkdir -p "$work"
fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/install/launcher.log" ] && cat "$work/install/launcher.log" >&2
  exit 1
}
wine() { /usr/lib/wine/wine64 "$@"; }

# The test key, owner-only: Wine derives the access list from the mode.
cp "$root/tests/fixtures/keys/test_release.pem" "$work/key.pem"
chmod 600 "$work/key.pem"
game=$work/game
mkdir -p "$game/bin" "$game/Ärger" "$game/データ/ß"
printf '#!/bin/sh\nexit 0\n' >"$game/bin/game.exe"
printf 'umlaut\n' >"$game/Ärger/größe.txt"
printf 'kana\n' >"$game/データ/ß/日本語.txt"
head -c 70000 /dev/urandom >"$game/データ/ß/ünïcode.pak"

# Relative paths: Wine's working directory is this one, on its Z: drive.
(cd "$work" && wine "$tool_exe" build --from game --version 1.0 --game bin/game.exe \
  --key key.pem --out release >build.out 2>build.err) || fail "build: $(cat "$work/build.err")"
grep -q '^release 1.0: 4 files, ' "$work/build.out" || fail "build said: $(cat "$work/build.out")"
(cd "$work" && wine "$tool_exe" verify --pubkey "$(head -c 64 "$root/tests/fixtures/keys/test_release.pub")" \
  --dir release >/dev/null) || fail "verify of the release under Wine"

# Files first, then the signature, the manifest last.
www=$dir/www/rel
mkdir -p "$www"
(cd "$work/release" && tar cf - --exclude=./manifest.json --exclude=./manifest.json.sig .) |
  tar xf - -C "$www"
cp "$work/release/manifest.json.sig" "$work/release/manifest.json" "$www/"
chmod -R a+rX "$dir/www"

install=$work/install
mkdir -p "$install"
cp "$launcher" "$install/qz-launcher"
(cd "$work" && QZ_RELEASES_URL=$nginx_base/rel/manifest.json "$install/qz-launcher") ||
  fail "the launcher exited with $?"
[ "$(tail -n 1 "$install/launcher.log")" = "release 1.0 ready" ] || fail "1.0 was not installed"
for path in bin/game.exe "Ärger/größe.txt" "データ/ß/日本語.txt" "データ/ß/ünïcode.pak"; do
  cmp -s "$game/$path" "$install/$path" || fail "$path installed differs from the game folder"
done
echo "qz-release.exe release installed by the Linux launcher: ok"
