#!/usr/bin/env bash
# The publisher figure: `qz-release build` over a game folder of 2 GiB in 300
# files (page cache warm) against the reference tools doing the same work in
# the same run: `sha256sum` of the files plus `cp -r` of the folder, and
# `openssl dgst -sha256` plus `cp -r`. The build hashes on every core and
# copies in the same pass, so it should beat both (target: below 1.0x). The
# hash-only times are printed for comparison. Best of a few interleaved
# rounds, since the machine is shared.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/resources.sh"
mib=2048
files=300
rounds=3

parent="${TMPDIR:-/tmp}"
need_kib=$(((3 * mib + 256) * 1024))
require_free_space release "$need_kib"
warn_low_memory release $(((mib + 1024) * 1024))

dir=$(mktemp -d "$parent/qz-release-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
game=$dir/game
"$generator" "$game" "$mib" "$files" "$seed" >/dev/null ||
  fail "release_bench failed"
# The generator publishes a release; its folder without the manifest is the game.
rm "$game/manifest.json" "$game/manifest.json.sig"
owner_only_key
mapfile -t paths < <(cd "$game" && find . -type f | sed 's|^\./||' | sort)
[ "${#paths[@]}" -eq "$files" ] || fail "the game folder has ${#paths[@]} files, not $files"
hash_args=()
for path in "${paths[@]}"; do hash_args+=("$game/$path"); done

# Runs a command and sets `seconds` to its wall time; it must succeed.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>"$dir/err" || { cat "$dir/err" >&2; fail "$1 failed"; }
  end=$(date +%s%N)
  seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", (e - s) / 1e9 }')
}
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
below_one_line() {  # name, tool seconds, reference seconds
  awk -v n="$1" -v l="$2" -v r="$3" 'BEGIN {
    printf "  %-44s %.2fx (target < 1.0x: %s)\n", n, l / r, (l / r < 1 ? "met" : "NOT met")
  }'
}

build_once() {
  rm -rf "$dir/out"
  timed "$tool" build --from "$game" --version bench --game bin/game --key "$key" --out "$dir/out"
  build_s=$seconds
  [ -f "$dir/out/manifest.json" ] || fail "no manifest was written"
  rm -rf "$dir/out"
}
copy_once() {
  rm -rf "$dir/copy"
  timed cp -r "$game" "$dir/copy"
  copy_s=$seconds
  rm -rf "$dir/copy"
}

echo "release: build over $mib MiB in $files files ($(nproc) cores)"
# Warm-up: the files in the page cache, and the figures checked once.
build_once
timed sha256sum "${hash_args[@]}"
timed openssl dgst -sha256 "${hash_args[@]}"
copy_once
best_build= best_sha= best_openssl= best_copy= best_sha_copy= best_openssl_copy=
for round in $(seq "$rounds"); do
  build_once
  timed sha256sum "${hash_args[@]}"; sha_s=$seconds
  timed openssl dgst -sha256 "${hash_args[@]}"; openssl_s=$seconds
  copy_once
  printf '  round %d: build %.3f s   sha256sum %.3f s   openssl dgst %.3f s   cp -r %.3f s\n' \
    "$round" "$build_s" "$sha_s" "$openssl_s" "$copy_s"
  best_build=$(min "$best_build" "$build_s")
  best_sha=$(min "$best_sha" "$sha_s")
  best_openssl=$(min "$best_openssl" "$openssl_s")
  best_copy=$(min "$best_copy" "$copy_s")
  best_sha_copy=$(min "$best_sha_copy" "$(sum "$sha_s" "$copy_s")")
  best_openssl_copy=$(min "$best_openssl_copy" "$(sum "$openssl_s" "$copy_s")")
done
printf '  best: build %.3f s   sha256sum %.3f s   openssl dgst %.3f s   cp -r %.3f s\n' \
  "$best_build" "$best_sha" "$best_openssl" "$best_copy"
below_one_line "build / (sha256sum + cp -r):" "$best_build" "$best_sha_copy"
below_one_line "build / (openssl dgst -sha256 + cp -r):" "$best_build" "$best_openssl_copy"
awk -v b="$best_build" -v s="$best_sha" -v o="$best_openssl" 'BEGIN {
  printf "  for comparison, hashing alone: build / sha256sum %.2fx, build / openssl dgst %.2fx\n", b / s, b / o
}'
