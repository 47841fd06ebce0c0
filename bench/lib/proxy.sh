# Sourced by the benchmark scripts that put a proxy of bench/lib in front of
# nginx (after nginx.sh).
#
# start_nginx_with_proxy NAME    start_nginx NAME; on exit a running proxy is
#                                stopped as well. Sets nginx_port.
# start_proxy SCRIPT ARGS...     runs bench/lib/SCRIPT LISTEN_PORT ARGS... on a
#                                free loopback port until it prints "ready";
#                                sets `port` and `proxy_pid`.
# stop_proxy                     stops it.
proxy_pid=

stop_proxy() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  proxy_pid=
}

start_nginx_with_proxy() {
  start_nginx "$1"
  trap 'stop_proxy; stop_nginx' EXIT
  nginx_port=${nginx_base##*:}
}

start_proxy() {
  local script=$1
  shift
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 "$root/bench/lib/$script" "$port" "$@" >"$dir/proxy.out" &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q ready "$dir/proxy.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$dir/proxy.out" || fail "$script did not start"
}
