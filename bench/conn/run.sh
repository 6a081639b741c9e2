#!/usr/bin/env bash
# Cost per connection: our core beside microsocks (SOCKS5 -> DIRECT) and ss-local (Shadowsocks, same
# ss-server), each proxy pinned to the same CPU set, in one run, rounds in rotated order.
#   bench/conn/run.sh                       request rate, CPU and context switches per request
#   TP=1 bench/conn/run.sh                  also a bulk download per path (CPU s/GiB, MiB/s); RR=0 skips
#                                           the request rate
# Knobs: PROXY_CPUS (2), ORIGIN_CPUS (10-11), CLIENT_CPUS (12-13), SERVER_CPUS (14), ROUNDS (5),
#   SECS (5), CONC (8), PATHS (subset of the names below), BIN (our clash-core), BIG_MIB (256),
#   CIPHER (aes-128-gcm), OUT (results folder), BIN_BEFORE (an older clash-core measured beside BIN:
#   paths before-socks, before-socks-name, before-ss). Needs nginx-light microsocks shadowsocks-libev gcc.
# Everything listens on 127.0.0.1 on ports the OS hands out; only processes started here are stopped.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin/clash-core}
PROXY_CPUS=${PROXY_CPUS:-2} ORIGIN_CPUS=${ORIGIN_CPUS:-10-11} CLIENT_CPUS=${CLIENT_CPUS:-12-13} SERVER_CPUS=${SERVER_CPUS:-14}
ROUNDS=${ROUNDS:-5} SECS=${SECS:-5} CONC=${CONC:-8} TP=${TP:-0} RR=${RR:-1} BIG_MIB=${BIG_MIB:-256} CIPHER=${CIPHER:-aes-128-gcm}
PATHS=${PATHS:-microsocks ours-socks ours-socks-name microsocks-name ss-local ours-ss}
OUT=${OUT:-$HERE/results/$(date -u +%Y%m%dT%H%M%SZ)}
W=$(mktemp -d /tmp/pm-conn.XXXXXX)
mkdir -p "$OUT" "$W/www" "$W/logs"
chmod 755 "$W" "$W/www"   # nginx workers run as another user
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

STARTED=()
cleanup() {
    local p
    for p in "${STARTED[@]}"; do kill "$p" 2>/dev/null; done
    sleep 0.3
    for p in "${STARTED[@]}"; do kill -0 "$p" 2>/dev/null && kill -9 "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
declare -A PID
start() { # start NAME CPUS CMD...
    local name=$1 cpus=$2; shift 2
    taskset -c "$cpus" "$@" >"$W/logs/$name.log" 2>&1 &
    PID[$name]=$!
    STARTED+=("$!")
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    local i
    for ((i = 0; i < 100; i++)); do
        [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ] && return 0
        sleep 0.05
    done
    echo "nothing listens on $1" >&2
    return 1
}
ticks() { # utime+stime of the processes (dead threads included), clock ticks
    local t=0 p s f
    for p in "$@"; do
        s=$(cat /proc/"$p"/stat 2>/dev/null) || continue
        s=${s##*) }
        read -r -a f <<<"$s"
        t=$((t + f[11] + f[12]))
    done
    echo "$t"
}
switches() { # voluntary + involuntary context switches over the live threads
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'
}
HZ=$(getconf CLK_TCK)

gcc -O2 -Wall -pthread -o "$W/rrbench" "$HERE/rrbench.c" || exit 1
head -c 1024 /dev/urandom >"$W/www/1k.bin"; chmod 644 "$W/www/1k.bin"
[ "$TP" = 1 ] && head -c $((BIG_MIB << 20)) /dev/urandom >"$W/www/big.bin" && chmod 644 "$W/www/big.bin"

ORIGIN_PORT=$(free_port)
# As root, nginx's workers would run as nobody, who may not get through a private /tmp.
NGINX_USER=; [ "$(id -u)" = 0 ] && NGINX_USER="user root;"
cat >"$W/nginx.conf" <<EOF
$NGINX_USER
worker_processes 2;
pid $W/nginx.pid;
error_log $W/logs/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $W/tmp; proxy_temp_path $W/tmp; fastcgi_temp_path $W/tmp; uwsgi_temp_path $W/tmp; scgi_temp_path $W/tmp;
    server { listen 127.0.0.1:$ORIGIN_PORT; root $W/www; }
}
EOF
mkdir -p "$W/tmp"
start nginx "$ORIGIN_CPUS" nginx -p "$W/" -c "$W/nginx.conf" -g 'daemon off;'
MS_PORT=$(free_port); start microsocks "$PROXY_CPUS" microsocks -i 127.0.0.1 -p "$MS_PORT"
SSS_PORT=$(free_port); start ss-server "$SERVER_CPUS" ss-server -s 127.0.0.1 -p "$SSS_PORT" -m "$CIPHER" -k conn-bench -t 600
SSL_PORT=$(free_port); start ss-local "$PROXY_CPUS" ss-local -s 127.0.0.1 -p "$SSS_PORT" -b 127.0.0.1 -l "$SSL_PORT" -m "$CIPHER" -k conn-bench -t 600
OURS_PORT=$(free_port)
mkdir -p "$W/core-direct" "$W/core-ss"
printf 'socks-port: %s\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' "$OURS_PORT" >"$W/core-direct/profile.yaml"
start ours "$PROXY_CPUS" "$BIN" -d "$W/core-direct" -f "$W/core-direct/profile.yaml"
OURS_SS_PORT=$(free_port)
printf 'socks-port: %s\nmode: rule\nlog-level: warning\nproxies:\n  - {name: node, type: ss, server: 127.0.0.1, port: %s, cipher: %s, password: conn-bench}\nrules:\n  - MATCH,node\n' \
    "$OURS_SS_PORT" "$SSS_PORT" "$CIPHER" >"$W/core-ss/profile.yaml"
start ours-ss "$PROXY_CPUS" "$BIN" -d "$W/core-ss" -f "$W/core-ss/profile.yaml"
PORTS="$ORIGIN_PORT $MS_PORT $SSS_PORT $SSL_PORT $OURS_PORT $OURS_SS_PORT"
if [ -n "${BIN_BEFORE:-}" ]; then # an older build beside the current one, same profiles
    B_PORT=$(free_port) B_SS_PORT=$(free_port)
    mkdir -p "$W/before-direct" "$W/before-ss"
    sed "s/^socks-port: .*/socks-port: $B_PORT/" "$W/core-direct/profile.yaml" >"$W/before-direct/profile.yaml"
    sed "s/^socks-port: .*/socks-port: $B_SS_PORT/" "$W/core-ss/profile.yaml" >"$W/before-ss/profile.yaml"
    start before "$PROXY_CPUS" "$BIN_BEFORE" -d "$W/before-direct" -f "$W/before-direct/profile.yaml"
    start before-ss "$PROXY_CPUS" "$BIN_BEFORE" -d "$W/before-ss" -f "$W/before-ss/profile.yaml"
    PORTS+=" $B_PORT $B_SS_PORT"
    PATHS=${PATHS_BEFORE:-$PATHS before-socks before-socks-name before-ss}
fi
for p in $PORTS; do wait_port "$p" || exit 1; done

# name -> mode, proxy port, process measured (the client side of the ss pair)
declare -A MODE=([microsocks]=socks5 [microsocks-name]=socks5h [ours-socks]=socks5 [ours-socks-name]=socks5h [ss-local]=socks5 [ours-ss]=socks5
    [before-socks]=socks5 [before-socks-name]=socks5h [before-ss]=socks5)
declare -A PORT=([microsocks]=$MS_PORT [microsocks-name]=$MS_PORT [ours-socks]=$OURS_PORT [ours-socks-name]=$OURS_PORT [ss-local]=$SSL_PORT [ours-ss]=$OURS_SS_PORT
    [before-socks]=${B_PORT:-} [before-socks-name]=${B_PORT:-} [before-ss]=${B_SS_PORT:-})
declare -A PROC=([microsocks]=microsocks [microsocks-name]=microsocks [ours-socks]=ours [ours-socks-name]=ours [ss-local]=ss-local [ours-ss]=ours-ss
    [before-socks]=before [before-socks-name]=before [before-ss]=before-ss)
read -r -a P <<<"$PATHS"
{
    echo "date_utc=$(date -u +%FT%TZ) kernel=$(uname -r) cpus=$(nproc) loadavg=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "PROXY_CPUS=$PROXY_CPUS ORIGIN_CPUS=$ORIGIN_CPUS CLIENT_CPUS=$CLIENT_CPUS SERVER_CPUS=$SERVER_CPUS ROUNDS=$ROUNDS SECS=$SECS CONC=$CONC CIPHER=$CIPHER"
    echo "core=$BIN $(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null)"
    for p in nginx-light microsocks shadowsocks-libev; do echo "pkg $p $(dpkg-query -W -f='${Version}' "$p" 2>/dev/null)"; done
} >"$OUT/meta.txt"

# Warm-up: every path once (starts the core's lazily made threads, fills caches).
for n in "${P[@]}"; do
    taskset -c "$CLIENT_CPUS" "$W/rrbench" rate "${MODE[$n]}" "127.0.0.1:${PORT[$n]}" "127.0.0.1:$ORIGIN_PORT" /1k.bin "$CONC" 1 200000 >/dev/null
done

printf 'round\tpath\tok\terr\trps\tp50_us\tp99_us\tproxy_ticks\tcpu_us_per_req\tswitches\tswitches_per_req\tloadavg\n' >"$OUT/rr.tsv"
for ((r = 1; r <= ROUNDS * RR; r++)); do
    for ((k = 0; k < ${#P[@]}; k++)); do
        n=${P[$(((k + r - 1) % ${#P[@]}))]}
        pid=${PID[${PROC[$n]}]}
        c0=$(ticks "$pid"); s0=$(switches "$pid")
        line=$(taskset -c "$CLIENT_CPUS" "$W/rrbench" rate "${MODE[$n]}" "127.0.0.1:${PORT[$n]}" "127.0.0.1:$ORIGIN_PORT" /1k.bin "$CONC" "$SECS" 5000000)
        c1=$(ticks "$pid"); s1=$(switches "$pid")
        ok=$(sed -n 's/.*ok=\([0-9]*\).*/\1/p' <<<"$line"); err=$(sed -n 's/.* err=\([0-9]*\).*/\1/p' <<<"$line")
        rps=$(sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$line"); p50=$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$line")
        p99=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$line")
        awk -v r="$r" -v n="$n" -v ok="$ok" -v err="$err" -v rps="$rps" -v p50="$p50" -v p99="$p99" -v t=$((c1 - c0)) \
            -v hz="$HZ" -v s=$((s1 - s0)) -v la="$(cut -d' ' -f1 /proc/loadavg)" \
            'BEGIN { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%.1f\t%d\t%.2f\t%s\n", r, n, ok, err, rps, p50, p99, t, ok ? t * 1e6 / hz / ok : 0, s, ok ? s / ok : 0, la }' \
            >>"$OUT/rr.tsv"
        sleep 0.5
    done
done

if [ "$TP" = 1 ]; then
    printf 'round\tpath\tMiB_s\tproxy_ticks\ts_per_GiB\n' >"$OUT/tp.tsv"
    for ((r = 1; r <= ROUNDS; r++)); do
        for n in microsocks ours-socks before-socks ss-local ours-ss before-ss; do
            [[ " $PATHS " == *" $n "* ]] || continue
            pid=${PID[${PROC[$n]}]}
            c0=$(ticks "$pid")
            spd=$(taskset -c "$CLIENT_CPUS" curl -s -o /dev/null --max-time 120 --socks5-hostname "127.0.0.1:${PORT[$n]}" \
                -w '%{speed_download}' "http://127.0.0.1:$ORIGIN_PORT/big.bin")
            c1=$(ticks "$pid")
            awk -v r="$r" -v n="$n" -v spd="$spd" -v t=$((c1 - c0)) -v hz="$HZ" -v mib="$BIG_MIB" \
                'BEGIN { printf "%s\t%s\t%.0f\t%d\t%.2f\n", r, n, spd / 1048576, t, t / hz / (mib / 1024) }' >>"$OUT/tp.tsv"
        done
    done
fi
echo "loadavg_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/meta.txt"
python3 "$HERE/summarize.py" "$OUT" | tee "$OUT/table.md"
