# Sourced by the benchmark scripts: a static nginx on a free loopback port.
#
# start_nginx NAME [PREFIX:RATE:CHUNK...] makes a work directory under
# ${TMPDIR:-/tmp} (set as `dir`), serves dir/www and sets nginx_base
# ("http://127.0.0.1:PORT"). On exit nginx is stopped and the work directory
# removed.
#
# Each PREFIX:RATE:CHUNK also serves dir/www under /PREFIX/, each response sent
# at no more than RATE bytes per second (nginx sizes: 100m is 100 MiB/s).
# nginx paces a response by sending up to CHUNK bytes and then waiting as long
# as they take at RATE, in whole milliseconds; a CHUNK worth 5 ms at RATE keeps
# that wait exact and the pace smooth. The first CHUNK of every response goes
# out at once.
start_nginx() {
  local port location prefix rate chunk locations=""
  dir=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  shift
  for location in "$@"; do
    IFS=: read -r prefix rate chunk <<<"$location"
    locations+="    location /$prefix/ { alias $dir/www/; limit_rate $rate; sendfile_max_chunk $chunk; }
"
  done
  nginx_pid=
  trap stop_nginx EXIT
  # nginx's workers drop to an unprivileged user when started as root: the
  # served tree must be readable by anyone.
  chmod 755 "$dir"
  mkdir -p "$dir/www" "$dir/temp"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
$locations  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  nginx_base="http://127.0.0.1:$port"
}

stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
