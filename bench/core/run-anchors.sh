#!/usr/bin/env bash
# Runs our core beside the anchor peers in one run of the shared harness.
#   bench/core/run-anchors.sh            (knobs of run-all.sh pass through: ROUNDS, RR_ROUNDS, PEERS, ...)
# Needs a built clash-core (cmake --preset default && ninja -C build clash-core).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ANCHORS=${ANCHORS:-$ROOT/../shared/bench-anchors}
BIN=${BIN:-$ROOT/build/bin/clash-core}
HOME_DIR=$(mktemp -d)
"$BIN" -d "$HOME_DIR" -f "$HERE/profile.yaml" >"$HOME_DIR/core.log" 2>&1 &
CORE=$!
trap 'kill "$CORE" 2>/dev/null; wait "$CORE" 2>/dev/null; rm -rf "$HOME_DIR"' EXIT
for _ in $(seq 100); do ss -ltnH 'sport = :17891' | grep -q . && break; sleep 0.1; done
export EXTRA_SOCKS=127.0.0.1:17891 EXTRA_HTTP=127.0.0.1:17890 EXTRA_HTTP_FWD=1 EXTRA_PID=$CORE EXTRA_NAME=pellowmere
export PEERS=${PEERS:-microsocks tinyproxy}
export OUT=${OUT:-$HERE/results/$(date -u +%Y%m%dT%H%M%SZ)}
"$ANCHORS/run-all.sh"
