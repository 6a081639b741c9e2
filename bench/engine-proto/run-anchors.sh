#!/usr/bin/env bash
# Our engine's SOCKS5 listener -> one protocol node -> the harness's own server, beside the peers'
# own clients to the same server, one harness run per node (the harness takes one extra proxy).
#   bench/engine-proto/run-anchors.sh                   all nodes
#   NODES="vmess trojan" bench/engine-proto/run-anchors.sh
# Knobs of run-all.sh pass through (ROUNDS, RR_ROUNDS, RR_SECS, BIG_MIB, ...); defaults here are short.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ANCHORS=${ANCHORS:-$ROOT/../shared/bench-anchors}
BIN=${BIN:-$ROOT/build/bin/clash-core}
NODES=${NODES:-ss-aes-128-gcm ss-aes-256-gcm ss-chacha20-ietf-poly1305 vmess trojan}
export ROUNDS=${ROUNDS:-2} RR_ROUNDS=${RR_ROUNDS:-2} RR_SECS=${RR_SECS:-5} BIG_MIB=${BIG_MIB:-256} HOLD=${HOLD:-0} CRYPTO=${CRYPTO:-0}
STAMP=$(date -u +%Y%m%dT%H%M%SZ)
# Server ports, passwords and uuid are the harness's (run-all.sh, conf/).
node_yaml() {
    case $1 in
    ss-aes-128-gcm) echo "{name: node, type: ss, server: 127.0.0.1, port: 18388, cipher: aes-128-gcm, password: anchors-pass}" ;;
    ss-aes-256-gcm) echo "{name: node, type: ss, server: 127.0.0.1, port: 18390, cipher: aes-256-gcm, password: anchors-pass}" ;;
    ss-chacha20-ietf-poly1305) echo "{name: node, type: ss, server: 127.0.0.1, port: 18389, cipher: chacha20-ietf-poly1305, password: anchors-pass}" ;;
    vmess) echo "{name: node, type: vmess, server: 127.0.0.1, port: 10086, uuid: 5b0a2f5e-8c1d-4f3e-9a6b-2c7d1e0f4a10, alterId: 0, cipher: aes-128-gcm}" ;;
    trojan) echo "{name: node, type: trojan, server: 127.0.0.1, port: 14443, password: anchors-pass, sni: anchors.test, skip-cert-verify: true}" ;;
    esac
}
peer_of() { case $1 in ss-*) echo ss ;; vmess) echo v2ray ;; trojan) echo trojan ;; esac; }
for node in $NODES; do
    HOME_DIR=$(mktemp -d)
    printf 'socks-port: 17891\nmode: rule\nlog-level: warning\nproxies:\n  - %s\nrules:\n  - MATCH,node\n' "$(node_yaml "$node")" >"$HOME_DIR/profile.yaml"
    "$BIN" -d "$HOME_DIR" -f "$HOME_DIR/profile.yaml" >"$HOME_DIR/core.log" 2>&1 &
    CORE=$!
    for _ in $(seq 100); do ss -ltnH 'sport = :17891' | grep -q . && break; sleep 0.1; done
    EXTRA_SOCKS=127.0.0.1:17891 EXTRA_PID=$CORE EXTRA_NAME="pellowmere-$node" PEERS=${PEERS:-$(peer_of "$node")} \
        OUT=${OUT_BASE:-$HERE/results/$STAMP}/$node "$ANCHORS/run-all.sh"
    kill "$CORE" 2>/dev/null
    wait "$CORE" 2>/dev/null
    rm -rf "$HOME_DIR"
done
