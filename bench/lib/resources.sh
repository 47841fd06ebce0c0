# Sourced by the benchmark scripts: what a benchmark needs of the machine.
#
# require_free_space NAME NEED_KIB ends the script with status 0 and a
# "skipped" line when ${TMPDIR:-/tmp} has less than NEED_KIB free: a full
# disk is no finding.
require_free_space() {
  local parent="${TMPDIR:-/tmp}" free_kib
  free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
  if [ "$free_kib" -lt "$2" ]; then
    echo "$1: skipped, needs $(($2 / 1024)) MiB free in $parent, has $((free_kib / 1024)) MiB"
    exit 0
  fi
}

# warn_low_memory NAME NEED_KIB warns when less than NEED_KIB of memory is
# available: the figures are meant with the files in the page cache.
warn_low_memory() {
  local avail_kib
  avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  if [ "$avail_kib" -lt "$2" ]; then
    echo "$1: warning, only $((avail_kib / 1024)) MiB of memory available; the cache may not stay warm"
  fi
}
