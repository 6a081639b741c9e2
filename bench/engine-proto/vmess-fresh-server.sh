#!/usr/bin/env bash
# VMess request rate, each client against a v2ray server of its own (a fresh replay filter), in
# alternating order. Per client: the request rate, the requests that hung until the load
# generator's timeout, the server's "replayed request" rejections (counted after the client is
# gone, since the server logs a rejection only when it stops draining the connection), and the CPU
# per request of the client, the server, nginx and the load generator.
#   bench/engine-proto/vmess-fresh-server.sh
#   TRIALS=3 SECS=10 RRBENCH_TIMEOUT_MS=300 bench/engine-proto/vmess-fresh-server.sh
# Needs the anchor harness's packages, its rrbench (built on its first run) and /dev/shm/anchors/1k.bin.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
A=${ANCHORS:-$ROOT/../shared/bench-anchors}
BIN=${BIN:-$ROOT/build/bin/clash-core}
RB=${RRBENCH:-/tmp/anchors/rrbench}
OUT=${OUT:-$(mktemp -d)}
mkdir -p "$OUT/logs"
NP=${NGINX_PORT:-18281} SP=${SERVER_PORT:-20086} CS=${SOCKS_PORT:-17881}
SECS=${SECS:-10}
[ -x "$RB" ] || gcc -O2 -Wall -pthread -o "$RB" "$A/rrbench.c" || exit 1

sed -e "s#127.0.0.1:18080#127.0.0.1:$NP#; s#/tmp/anchors/nginx.pid#$OUT/nginx.pid#; s#/tmp/anchors/logs#$OUT/logs#" \
    "$A/conf/nginx.conf" >"$OUT/nginx.conf"
nginx -c "$OUT/nginx.conf" -p "$OUT/"
sleep 0.5
NGX=$(cat "$OUT/nginx.pid")
# Info level: the rejections are logged there.
sed -e "s/10086/$SP/; s/\"warning\"/\"info\"/" "$A/conf/v2ray-vmess-server.json" >"$OUT/srv.json"
sed -e "s/10086/$SP/; s/11083/$CS/" "$A/conf/v2ray-vmess-client.json" >"$OUT/cli.json"
printf 'socks-port: %s\nlog-level: warning\nproxies:\n  - {name: node, type: vmess, server: 127.0.0.1, port: %s, uuid: 5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10, alterId: 0, cipher: aes-128-gcm}\nrules:\n  - MATCH,node\n' \
    "$CS" "$SP" >"$OUT/p.yaml"

ticks() {
    local t=0 p f
    for p in "$@"; do
        read -r -a f <"/proc/$p/stat" || continue
        t=$((t + f[13] + f[14]))
    done
    echo $t
}
busy_idle() { awk '/^cpu /{print $2+$3+$4+$7+$8+$9, $5+$6}' /proc/stat; }
us_per_req() { awk -v t="$1" -v n="$2" 'BEGIN{printf "%.0f", n ? t * 10000 / n : 0}'; }  # ticks of 10 ms

printf 'trial\tclient\tok\ttimeouts\trps\tp50_us\tserver_replayed\tclient_us_req\tserver_us_req\tnginx_us_req\trrbench_us_req\tmachine_busy_pct\n' | tee "$OUT/table.tsv"
for t in $(seq "${TRIALS:-2}"); do
    if [ $((t % 2)) = 1 ]; then order="ours v2ray"; else order="v2ray ours"; fi
    for c in $order; do
        v2ray -config "$OUT/srv.json" >"$OUT/srv-$t-$c.log" 2>&1 &
        SRV=$!
        if [ "$c" = ours ]; then "$BIN" -d "$OUT" -f "$OUT/p.yaml" >"$OUT/core-$t.log" 2>&1 &
        else v2ray -config "$OUT/cli.json" >"$OUT/cli-$t.log" 2>&1 &
        fi
        CL=$!
        for _ in $(seq 50); do
            ss -ltnH "sport = :$CS" | grep -q . && ss -ltnH "sport = :$SP" | grep -q . && break
            sleep 0.1
        done
        NGXW=$(pgrep -P "$NGX" | tr '\n' ' ')
        c0=$(ticks $CL) s0=$(ticks $SRV) n0=$(ticks $NGX $NGXW)
        read -r b0 i0 <<<"$(busy_idle)"
        res=$(/usr/bin/time -f '%U %S' -o "$OUT/rb.time" "$RB" rate socks5 "127.0.0.1:$CS" "127.0.0.1:$NP" /1k.bin 8 "$SECS" 2000000)
        read -r b1 i1 <<<"$(busy_idle)"
        c1=$(ticks $CL) s1=$(ticks $SRV) n1=$(ticks $NGX $NGXW)
        kill "$CL"
        wait "$CL" 2>/dev/null
        sleep 1
        kill "$SRV"
        wait "$SRV" 2>/dev/null
        ok=$(sed -n 's/.*ok=\([0-9]*\).*/\1/p' <<<"$res")
        rb=$(awk '{printf "%.0f", ($1 + $2) * 100}' "$OUT/rb.time")
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$c" "$ok" \
            "$(sed -n 's/.*timeouts=\([0-9]*\).*/\1/p' <<<"$res")" "$(sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$res")" \
            "$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$res")" "$(grep -c 'replayed request' "$OUT/srv-$t-$c.log")" \
            "$(us_per_req $((c1 - c0)) "$ok")" "$(us_per_req $((s1 - s0)) "$ok")" "$(us_per_req $((n1 - n0)) "$ok")" \
            "$(us_per_req "$rb" "$ok")" "$(awk -v b=$((b1 - b0)) -v i=$((i1 - i0)) 'BEGIN{printf "%.0f", 100 * b / (b + i)}')" |
            tee -a "$OUT/table.tsv"
    done
done
kill "$NGX"
echo "results in $OUT"
