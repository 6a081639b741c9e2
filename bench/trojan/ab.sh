#!/usr/bin/env bash
# Trojan client A/B on pinned CPUs: our clash-core (one or more builds) against Debian's trojan
# client, through the same trojan server to the same nginx, candidates alternating within each round.
#   bench/trojan/ab.sh [candidate...]     candidates: ours (build/bin/clash-core), peer, or a path to another clash-core
# Knobs: ROUNDS (4), MIB (256, download size), PERF=1 (perf record -g of each measured download into OUT), STRACE=1
# (syscall counts of server and client during it; slows them, so its CPU figures do not count), CPUS ("client server nginx curl", four CPU ids from this
# process's affinity list; default its first four). Prints per round: MiB/s, client CPU s/GiB, client
# voluntary context switches per MiB, server CPU s/GiB and server wake-ups (voluntary switches) per MiB.
# Everything listens on 127.0.0.1 on ports the OS picks; only processes started here are stopped, by PID.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin/clash-core}
ROUNDS=${ROUNDS:-4}
MIB=${MIB:-256}
OUT=${OUT:-$(mktemp -d)}
SHM=$(mktemp -d /dev/shm/trojan-ab.XXXXXX)
mkdir -p "$OUT/logs"
[ $# -gt 0 ] || set -- ours peer
read -r -a AFF <<<"$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done | tr '\n' ' ')"
read -r C_CLI C_SRV C_NGX C_CURL <<<"${CPUS:-${AFF[0]} ${AFF[1]} ${AFF[2]} ${AFF[3]}}"
echo "CPU sets: client $C_CLI, trojan server $C_SRV, nginx $C_NGX, curl $C_CURL" | tee "$OUT/cpus.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NP=$(free_port) SP=$(free_port) CS=$(free_port)

head -c $((MIB * 1048576 + 64 * 1048576)) /dev/urandom >"$SHM/big.bin"
chmod 755 "$SHM"; chmod 644 "$SHM/big.bin"  # nginx workers run as another user
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$OUT/key.pem" -out "$OUT/cert.pem" \
    -days 2 -subj /CN=bench.test -addext subjectAltName=DNS:bench.test >"$OUT/logs/openssl.log" 2>&1
cat >"$OUT/nginx.conf" <<NGX
worker_processes 1;
pid $OUT/nginx.pid;
error_log $OUT/logs/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off; sendfile on; tcp_nopush on;
    client_body_temp_path $OUT/nginx-tmp;
    server { listen 127.0.0.1:$NP; root $SHM; }
}
NGX
taskset -c "$C_NGX" nginx -c "$OUT/nginx.conf" -p "$OUT/"
for _ in $(seq 50); do [ -s "$OUT/nginx.pid" ] && break; sleep 0.1; done
NGX=$(cat "$OUT/nginx.pid")

tls='"cipher": "ECDHE-ECDSA-AES128-GCM-SHA256", "cipher_tls13": "TLS_AES_128_GCM_SHA256"'
cat >"$OUT/srv.json" <<J
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $SP, "remote_addr": "127.0.0.1", "remote_port": $NP,
 "password": ["bench-pass"], "log_level": 2,
 "ssl": {"cert": "$OUT/cert.pem", "key": "$OUT/key.pem", $tls, "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false},
 "tcp": {"no_delay": true}}
J
cat >"$OUT/cli.json" <<J
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $CS, "remote_addr": "127.0.0.1", "remote_port": $SP,
 "password": ["bench-pass"], "log_level": 2,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "bench.test", $tls, "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false},
 "tcp": {"no_delay": true}}
J
taskset -c "$C_SRV" trojan -c "$OUT/srv.json" >"$OUT/logs/srv.log" 2>&1 &
SRV=$!
printf 'socks-port: %s\nlog-level: warning\nproxies:\n  - {name: node, type: trojan, server: 127.0.0.1, port: %s, password: bench-pass, sni: bench.test, skip-cert-verify: true}\nrules:\n  - MATCH,node\n' \
    "$CS" "$SP" >"$OUT/node.yaml"

ticks() { local f; read -r -a f <"/proc/$1/stat" && echo $((f[13] + f[14])); }
vcsw() { awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}' /proc/"$1"/task/*/status; }

printf 'round\tcandidate\tMiB_s\tclient_s_per_GiB\tclient_wakeups_per_MiB\tserver_s_per_GiB\tserver_wakeups_per_MiB\n' | tee "$OUT/table.tsv"
for r in $(seq "$ROUNDS"); do
    for c in "$@"; do
        case $c in
        ours) taskset -c "$C_CLI" "$BIN" -d "$OUT" -f "$OUT/node.yaml" >"$OUT/logs/core.log" 2>&1 & ;;
        peer) taskset -c "$C_CLI" trojan -c "$OUT/cli.json" >"$OUT/logs/cli.log" 2>&1 & ;;
        *) taskset -c "$C_CLI" "$c" -d "$OUT" -f "$OUT/node.yaml" >"$OUT/logs/core.log" 2>&1 & ;;
        esac
        C=$!
        for _ in $(seq 50); do
            ss -ltnH "sport = :$CS" | grep -q . && break
            sleep 0.1
        done
        # Warm-up: session cache, buffers.
        taskset -c "$C_CURL" curl -s -o /dev/null -r 0-67108863 --socks5-hostname "127.0.0.1:$CS" "http://127.0.0.1:$NP/big.bin"
        a0=$(ticks $C) s0=$(ticks $SRV) w0=$(vcsw $C) v0=$(vcsw $SRV)
        [ -n "${PERF:-}" ] && { perf record -q -F 4000 -g -o "$OUT/perf-$(basename "$c")-$r.data" -p "$([ "$PERF" = server ] && echo "$SRV" || echo "$C")" 2>/dev/null & PF=$!; }
        if [ -n "${STRACE:-}" ]; then
            strace -c -f -qq -o "$OUT/strace-server-$(basename "$c")-$r.txt" -p "$SRV" & ST1=$!
            strace -c -f -qq -o "$OUT/strace-client-$(basename "$c")-$r.txt" -p "$C" & ST2=$!
            sleep 0.5
        fi
        res=$(taskset -c "$C_CURL" curl -sf -o /dev/null -r 0-$((MIB * 1048576 - 1)) -w '%{speed_download} %{size_download}' \
            --socks5-hostname "127.0.0.1:$CS" "http://127.0.0.1:$NP/big.bin")
        a1=$(ticks $C) s1=$(ticks $SRV) w1=$(vcsw $C) v1=$(vcsw $SRV)
        [ -n "${PERF:-}" ] && { kill -INT "$PF"; wait "$PF" 2>/dev/null; }
        [ -n "${STRACE:-}" ] && { kill -INT "$ST1" "$ST2"; wait "$ST1" "$ST2" 2>/dev/null; }
        kill "$C"
        wait "$C" 2>/dev/null
        read -r speed size <<<"$res"
        awk -v r="$r" -v c="$(basename "$c")" -v sp="$speed" -v z="$size" -v a=$((a1 - a0)) -v s=$((s1 - s0)) \
            -v w=$((w1 - w0)) -v v=$((v1 - v0)) 'BEGIN {
                gib = z / 1073741824; mib = z / 1048576
                if (z == 0) { printf "%s\t%s\tFAILED\n", r, c; exit }
                printf "%s\t%s\t%.0f\t%.2f\t%.1f\t%.2f\t%.1f\n", r, c, sp / 1048576, a / 100 / gib, w / mib, s / 100 / gib, v / mib
            }' | tee -a "$OUT/table.tsv"
    done
done
kill "$SRV" "$NGX"
rm -rf "$SHM"
awk -F'\t' 'NR > 1 && $3 != "FAILED" { n[$2]++; t[$2] += $3; cpu[$2] += $4; cw[$2] += $5; sc[$2] += $6; sw[$2] += $7 }
    END { for (c in n) printf "%s: %d rounds, mean %.0f MiB/s, client %.2f s/GiB, %.1f wake-ups/MiB; server %.2f s/GiB, %.1f wake-ups/MiB\n",
          c, n[c], t[c] / n[c], cpu[c] / n[c], cw[c] / n[c], sc[c] / n[c], sw[c] / n[c] }' "$OUT/table.tsv" | tee "$OUT/summary.txt"
echo "results in $OUT"
