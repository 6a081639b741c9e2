#!/usr/bin/env bash
# Client-side CPU per GiB for one 256 MiB download through the same server (trojan, or v2ray for
# vmess), next to the floor of any relay on this machine: our engine relaying the same download with
# no protocol at all (DIRECT, nginx -> engine -> curl). Candidates alternate within each round.
#   bench/engine-proto/floor.sh                             ours, the peer's client, DIRECT (trojan)
#   NODE=vmess ROUNDS=6 bench/engine-proto/floor.sh ours peer   any of: ours, peer, direct, or a path to another build
# Needs the anchor harness's packages, its trojan certificate in /tmp/anchors and /dev/shm/anchors/big.bin
# (run its run-all.sh once).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
A=${ANCHORS:-$ROOT/../shared/bench-anchors}
BIN=${BIN:-$ROOT/build/bin/clash-core}
OUT=${OUT:-$(mktemp -d)}
mkdir -p "$OUT/logs"
NP=${NGINX_PORT:-18381} SP=${SERVER_PORT:-24443} CS=${SOCKS_PORT:-17995}
[ $# -gt 0 ] || set -- ours peer direct

sed -e "s#127.0.0.1:18080#127.0.0.1:$NP#; s#/tmp/anchors/nginx.pid#$OUT/nginx.pid#; s#/tmp/anchors/logs#$OUT/logs#" \
    "$A/conf/nginx.conf" >"$OUT/nginx.conf"
nginx -c "$OUT/nginx.conf" -p "$OUT/"
sleep 0.5
NGX=$(cat "$OUT/nginx.pid")
NODE=${NODE:-trojan}
case $NODE in
trojan)
    sed -e "s/14443/$SP/; s/18080/$NP/" "$A/conf/trojan-server.json" >"$OUT/srv.json"
    sed -e "s/14443/$SP/; s/11085/$CS/" "$A/conf/trojan-client.json" >"$OUT/cli.json"
    trojan -c "$OUT/srv.json" >"$OUT/srv.log" 2>&1 &
    node="{name: node, type: trojan, server: 127.0.0.1, port: $SP, password: anchors-pass, sni: anchors.test, skip-cert-verify: true}"
    peer() { trojan -c "$OUT/cli.json" >"$OUT/cli.log" 2>&1 & }
    ;;
vmess)
    sed -e "s/10086/$SP/" "$A/conf/v2ray-vmess-server.json" >"$OUT/srv.json"
    sed -e "s/10086/$SP/; s/11083/$CS/" "$A/conf/v2ray-vmess-client.json" >"$OUT/cli.json"
    v2ray -config "$OUT/srv.json" >"$OUT/srv.log" 2>&1 &
    node="{name: node, type: vmess, server: 127.0.0.1, port: $SP, uuid: 5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10, alterId: 0, cipher: aes-128-gcm}"
    peer() { v2ray -config "$OUT/cli.json" >"$OUT/cli.log" 2>&1 & }
    ;;
*) echo "NODE is trojan or vmess" >&2; exit 2 ;;
esac
SRV=$!
printf 'socks-port: %s\nlog-level: warning\nproxies:\n  - %s\nrules:\n  - MATCH,node\n' "$CS" "$node" >"$OUT/node.yaml"
sed 's/MATCH,node/MATCH,DIRECT/' "$OUT/node.yaml" >"$OUT/direct.yaml"

# utime+stime and utime of a process, in ticks of 10 ms.
ticks() { local f; read -r -a f <"/proc/$1/stat" && echo $((f[13] + f[14])) "${f[13]}"; }

printf 'round\tcandidate\tMiB_s\tclient_s_per_GiB\tclient_user_share\tserver_s_per_GiB\n' | tee "$OUT/table.tsv"
for r in $(seq "${ROUNDS:-4}"); do
    for c in "$@"; do
        case $c in
        ours) "$BIN" -d "$OUT" -f "$OUT/node.yaml" >"$OUT/core.log" 2>&1 & ;;
        direct) "$BIN" -d "$OUT" -f "$OUT/direct.yaml" >"$OUT/core.log" 2>&1 & ;;
        peer) peer ;;
        *) "$c" -d "$OUT" -f "$OUT/node.yaml" >"$OUT/core.log" 2>&1 & ;;
        esac
        C=$!
        for _ in $(seq 50); do
            ss -ltnH "sport = :$CS" | grep -q . && break
            sleep 0.1
        done
        # Warm-up: session ticket, buffers, page cache.
        curl -s -o /dev/null -r 0-67108863 --socks5-hostname "127.0.0.1:$CS" "http://127.0.0.1:$NP/big.bin"
        read -r a0 u0 <<<"$(ticks $C)"
        read -r s0 _ <<<"$(ticks $SRV)"
        res=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' --socks5-hostname "127.0.0.1:$CS" \
            "http://127.0.0.1:$NP/big.bin")
        read -r a1 u1 <<<"$(ticks $C)"
        read -r s1 _ <<<"$(ticks $SRV)"
        kill "$C"
        wait "$C" 2>/dev/null
        read -r speed size <<<"$res"
        awk -v r="$r" -v c="$(basename "$c")" -v sp="$speed" -v z="$size" -v a=$((a1 - a0)) -v u=$((u1 - u0)) \
            -v s=$((s1 - s0)) -v direct="$([ "$c" = direct ] && echo 1 || echo 0)" 'BEGIN {
                gib = z / 1073741824
                printf "%s\t%s\t%.0f\t%.2f\t%.2f\t%s\n", r, c, sp / 1048576, a / 100 / gib, a ? u / a : 0,
                    direct ? "-" : sprintf("%.2f", s / 100 / gib)
            }' | tee -a "$OUT/table.tsv"
    done
done
kill "$SRV" "$NGX"
awk -F'\t' 'NR > 1 {
        n[$2]++; s[$2] += $4
        if (!($2 in lo) || $4 < lo[$2]) lo[$2] = $4
        if (!($2 in hi) || $4 > hi[$2]) hi[$2] = $4
    }
    END { for (c in n) printf "%s: mean %.2f s/GiB (%.2f-%.2f) over %d rounds\n", c, s[c] / n[c], lo[c], hi[c], n[c] }' \
    "$OUT/table.tsv"
echo "results in $OUT"
