#!/usr/bin/env bash
# Keep-alive load through the core's HTTP and mixed ports to nginx that ends every connection
# after a few requests (keepalive_requests), so each kept-alive client connection meets an origin
# "Connection: close". ab -k stalls if the core holds the client connection after that answer.
# Usage: keepalive-ab.sh [CLASH_CORE] [REQUESTS] [CONCURRENCY]
set -euo pipefail
core=${1:-build/bin/clash-core}
n=${2:-5000}
c=${3:-8}
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

nport=$(free_port)
mkdir -p "$dir/www" "$dir/tmp"
head -c 1024 /dev/urandom | base64 >"$dir/www/index.html"
cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
    uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
    keepalive_requests 5;
    server { listen 127.0.0.1:$nport; root $dir/www; }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" &
pids+=($!)

hp=$(free_port); mp=$(free_port)
printf 'port: %s\nmixed-port: %s\nlog-level: warning\nrules: ["MATCH,DIRECT"]\n' "$hp" "$mp" >"$dir/config.yaml"
"$core" -d "$dir" -f "$dir/config.yaml" >"$dir/core.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$nport/" && curl -s -o /dev/null --max-time 1 -x "127.0.0.1:$mp" "http://127.0.0.1:$nport/" && break
    sleep 0.1
done

echo "nginx keepalive_requests 5; ab -k -n $n -c $c; timeout 60 s per run"
for label in http mixed; do
    port=$hp; [ $label = mixed ] && port=$mp
    start=$(date +%s.%N)
    if timeout 60 ab -q -k -n "$n" -c "$c" -s 30 -X "127.0.0.1:$port" "http://127.0.0.1:$nport/" >"$dir/ab-$label.txt" 2>&1; then
        end=$(date +%s.%N)
        printf '%-5s done in %.2f s: %s; %s; %s\n' "$label" "$(echo "$end - $start" | bc)" \
            "$(grep -m1 'Complete requests' "$dir/ab-$label.txt" | tr -s ' ')" \
            "$(grep -m1 'Failed requests' "$dir/ab-$label.txt" | tr -s ' ')" \
            "$(grep -m1 'Keep-Alive requests' "$dir/ab-$label.txt" | tr -s ' ')"
    else
        echo "$label STALLED or failed (exit $?): $(tail -2 "$dir/ab-$label.txt" | tr '\n' ' ')"
    fi
done
