#!/usr/bin/env bash
# Profiles our engine on one download through one protocol node (perf stat, perf record -g, strace -c).
#   bench/engine-proto/profile.sh SERVER_PORT 'NODE_YAML' SERVER_CMD...
# BIN=path/to/clash-core profiles another build.
# e.g. for trojan: a copy of ../shared/bench-anchors/conf/trojan-server.json with local_port SERVER_PORT,
#   bench/engine-proto/profile.sh 24443 '{name: node, type: trojan, server: 127.0.0.1, port: 24443,
#     password: anchors-pass, sni: anchors.test, skip-cert-verify: true}' trojan -c /tmp/tj.json
# Needs the harness's /dev/shm/anchors/big.bin (run run-all.sh once). Output in $OUT (default: a temp dir).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ANCHORS=${ANCHORS:-$ROOT/../shared/bench-anchors}
OUT=${OUT:-$(mktemp -d)}
SOCKS=${SOCKS:-17991}
NP=${NGINX_PORT:-18180}
mkdir -p "$OUT/logs"
sed -e "s#127.0.0.1:18080#127.0.0.1:$NP#; s#/tmp/anchors/nginx.pid#$OUT/nginx.pid#; s#/tmp/anchors/logs#$OUT/logs#" \
    "$ANCHORS/conf/nginx.conf" >"$OUT/nginx.conf"
nginx -c "$OUT/nginx.conf" -p "$OUT/"
sleep 0.5
NGX=$(cat "$OUT/nginx.pid")
shift; NODE=$1; shift
"$@" >"$OUT/server.log" 2>&1 &
SRV=$!
printf 'socks-port: %s\nlog-level: warning\nproxies:\n  - %s\nrules:\n  - MATCH,node\n' "$SOCKS" "$NODE" >"$OUT/p.yaml"
"${BIN:-$ROOT/build/bin/clash-core}" -d "$OUT" -f "$OUT/p.yaml" >"$OUT/core.log" 2>&1 &
CORE=$!
sleep 1
get() { curl -s -o /dev/null -w '%{speed_download}\n' --socks5 127.0.0.1:$SOCKS http://127.0.0.1:$NP/big.bin; }
get >/dev/null
perf stat -e task-clock,context-switches,cpu-migrations -p $CORE -o "$OUT/stat.txt" & PS=$!
perf record ${PERF_G:--g} -o "$OUT/perf.data" -p $CORE 2>/dev/null & PR=$!
sleep 0.3; get; kill -INT $PR $PS; wait $PR $PS
strace -c -f -p $CORE -o "$OUT/strace.txt" & ST=$!
sleep 0.3; get; kill -INT $ST; wait $ST
kill $CORE $SRV $NGX; wait $CORE $SRV 2>/dev/null
echo "results in $OUT (perf report -i $OUT/perf.data --no-children)"
