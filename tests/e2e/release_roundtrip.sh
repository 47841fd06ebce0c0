#!/usr/bin/env bash
# The publisher tool and the real launcher against a static nginx on
# 127.0.0.1: a release built with qz-release installs; a second release with
# one file changed and one dropped makes the launcher download exactly what
# `build --against` and `diff` predicted; a served file that no longer
# matches is named by `verify` and refused by the launcher; a large file
# changed in its middle is patched over nginx's ranges from its block index,
# which `verify` checks.
# Usage: release_roundtrip.sh QZ_RELEASE LAUNCHER_TRUSTING_THE_TEST_KEY
set -euo pipefail
tool=$1
launcher=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
# Debian installs nginx into sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin

if ! command -v nginx >/dev/null; then
  echo "nginx is missing (scripts/setup installs nginx-light)"
  exit 77
fi
. "$root/bench/lib/nginx.sh"
start_nginx qz-roundtrip
work=$dir/work
mkdir -p "$work"

fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/install/launcher.log "$dir/error.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

key=$work/key.pem
cp "$root/tests/fixtures/keys/test_release.pem" "$key"
chmod 600 "$key"
pubkey=$(tr -d '\n' <"$root/tests/fixtures/keys/test_release.pub")
[ "$("$tool" pubkey --key "$key")" = "$pubkey" ] || fail "pubkey does not print the test key"

# The game folder of release 1.0.
game=$work/game
mkdir -p "$game/bin" "$game/data/maps"
printf '#!/bin/sh\nexit 0\n' >"$game/bin/game.exe"
chmod 755 "$game/bin/game.exe"
printf 'level one\n' >"$game/data/maps/level 1.map"
head -c 300000 /dev/urandom >"$game/data/textures.pak"
printf 'soon gone\n' >"$game/data/old.txt"

# Uploads a built release the safe way round: files first, then the
# signature, the manifest last.
upload() {
  local out=$1 www=$dir/www/rel
  mkdir -p "$www"
  (cd "$out" && tar cf - --exclude=./manifest.json --exclude=./manifest.json.sig .) |
    tar xf - -C "$www"
  cp "$out/manifest.json.sig" "$www/"
  cp "$out/manifest.json" "$www/"
  chmod -R a+rX "$dir/www"
}
url=$nginx_base/rel/manifest.json

"$tool" build --from "$game" --version 1.0 --game bin/game.exe --key "$key" --out "$work/r1" \
  >"$work/build1.out" || fail "build 1.0"
upload "$work/r1"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$url" 2>/dev/null && break
  sleep 0.05
done
"$tool" verify --pubkey "$pubkey" --url "$url" >/dev/null || fail "verify of the served 1.0"

install=$work/install
mkdir -p "$install"
cp "$launcher" "$install/qz-launcher"
run_launcher() {
  rm -f "$install/launcher.log"
  (cd "$work" && QZ_RELEASES_URL=$url "$install/qz-launcher") || fail "the launcher exited with $?"
}

run_launcher
[ "$(tail -n 1 "$install/launcher.log")" = "release 1.0 ready" ] || fail "1.0 was not installed"
for path in bin/game.exe "data/maps/level 1.map" data/textures.pak data/old.txt; do
  cmp -s "$game/$path" "$install/$path" || fail "$path installed differs from the game folder"
done
cmp -s "$work/r1/manifest.json" "$install/installed.json" || fail "installed.json is not the manifest"

# Release 1.1: one file changed, one dropped, one added.
printf 'level one, revised\n' >"$game/data/maps/level 1.map"
rm "$game/data/old.txt"
printf 'new\n' >"$game/data/new.txt"
"$tool" build --from "$game" --version 1.1 --game bin/game.exe --key "$key" --out "$work/r2" \
  --against "$url" >"$work/build2.out" || fail "build 1.1"
"$tool" diff "$work/r1" "$work/r2" >"$work/diff.out" || fail "diff"
grep -v '^release \|^signed with' "$work/build2.out" | cmp -s - "$work/diff.out" ||
  fail "build --against and diff disagree: $(cat "$work/build2.out" "$work/diff.out")"
grep -qx 'from 1.0 to 1.1: a player fetches 2 of 4 files, 23 of 300040 bytes; 1 file is dropped' \
  "$work/diff.out" || fail "unexpected diff summary: $(head -n 1 "$work/diff.out")"
grep -qx 'drop data/old.txt' "$work/diff.out" || fail "diff does not name the dropped file"

upload "$work/r2"
run_launcher
[ "$(tail -n 1 "$install/launcher.log")" = "release 1.1 ready" ] || fail "1.1 was not installed"
predicted=$(sed -n 's/^fetch /downloading /p' "$work/diff.out")
downloaded=$(grep '^downloading ' "$install/launcher.log")
[ "$predicted" = "$downloaded" ] ||
  fail "the launcher downloaded \"$downloaded\", diff predicted \"$predicted\""
cmp -s "$game/data/maps/level 1.map" "$install/data/maps/level 1.map" || fail "level 1 not updated"

# Release 1.2, whose served texture pack is then replaced (a stale or broken
# copy on the server).
head -c 1000 /dev/urandom >"$game/data/new.txt"
"$tool" build --from "$game" --version 1.2 --game bin/game.exe --key "$key" --out "$work/r3" \
  >/dev/null || fail "build 1.2"
upload "$work/r3"
head -c 300000 /dev/urandom >"$dir/www/rel/data/textures.pak"
printf 'x' >>"$dir/www/rel/data/new.txt"
status=0
"$tool" verify --pubkey "$pubkey" --url "$url" >"$work/verify.out" 2>"$work/verify.err" || status=$?
[ "$status" -eq 1 ] || fail "verify of a tampered release exited with $status"
grep -qx 'qz-release: download does not match the manifest: data/textures.pak (the SHA-256 digest differs)' \
  "$work/verify.err" || fail "verify does not name the tampered file: $(cat "$work/verify.err")"
grep -q '^qz-release: download does not match the manifest: data/new.txt (' "$work/verify.err" ||
  fail "verify stopped at the first problem: $(cat "$work/verify.err")"
status=0
"$tool" verify --pubkey "$pubkey" --dir "$work/r3" >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "verify of the built 1.2 directory failed"

run_launcher
grep -q '^no update, starting what is installed: download does not match the manifest: ' \
  "$install/launcher.log" || fail "the launcher did not refuse the tampered release"
cmp -s "$work/r2/manifest.json" "$install/installed.json" || fail "1.1 is no longer installed"
# Release 1.3 brings a pack large enough for a block index; 1.4 changes
# 64 KiB in its middle, which is all a patch fetches, give or take a chunk.
head -c 1572864 /dev/urandom >"$game/data/big.pak"
"$tool" build --from "$game" --version 1.3 --game bin/game.exe --key "$key" --out "$work/r4" \
  >/dev/null || fail "build 1.3"
big_sha=$(sha256sum "$game/data/big.pak" | cut -d' ' -f1)
[ -f "$work/r4/.blocks/$big_sha" ] || fail "build 1.3 wrote no block index of data/big.pak"
upload "$work/r4"
run_launcher
[ "$(tail -n 1 "$install/launcher.log")" = "release 1.3 ready" ] || fail "1.3 was not installed"
head -c 65536 /dev/urandom | dd of="$game/data/big.pak" bs=1 seek=700000 conv=notrunc status=none
"$tool" build --from "$game" --version 1.4 --game bin/game.exe --key "$key" --out "$work/r5" \
  >/dev/null || fail "build 1.4"
upload "$work/r5"
"$tool" verify --pubkey "$pubkey" --url "$url" >/dev/null || fail "verify of the served 1.4"
run_launcher
[ "$(tail -n 1 "$install/launcher.log")" = "release 1.4 ready" ] || fail "1.4 was not installed"
cmp -s "$game/data/big.pak" "$install/data/big.pak" || fail "data/big.pak not patched right"
fetched=$(sed -n 's/^patching data\/big.pak: \([0-9]*\) of 1572864 bytes$/\1/p' "$install/launcher.log")
[ -n "$fetched" ] && [ "$fetched" -ge 65536 ] && [ "$fetched" -le 196608 ] ||
  fail "data/big.pak was not patched with about 64 KiB fetched"

# A served index that does not describe its file is named by verify.
big_sha=$(sha256sum "$game/data/big.pak" | cut -d' ' -f1)
printf 'x' | dd of="$dir/www/rel/.blocks/$big_sha" bs=1 seek=100 conv=notrunc status=none
status=0
"$tool" verify --pubkey "$pubkey" --url "$url" >/dev/null 2>"$work/verify.err" || status=$?
[ "$status" -eq 1 ] && grep -q "data/big.pak: its block index .blocks/$big_sha" "$work/verify.err" ||
  fail "verify does not name the wrong block index: $(cat "$work/verify.err")"

# No release file may lie where the block indexes do.
mkdir -p "$game/.blocks"
printf 'x' >"$game/.blocks/file"
status=0
"$tool" build --from "$game" --version 1.5 --game bin/game.exe --key "$key" --out "$work/r6" \
  >/dev/null 2>"$work/build6.err" || status=$?
[ "$status" -ne 0 ] && grep -q '.blocks is the name of' "$work/build6.err" ||
  fail "build took a file under .blocks: $(cat "$work/build6.err")"
echo "release round trip: ok"
