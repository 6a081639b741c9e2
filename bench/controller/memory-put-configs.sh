#!/usr/bin/env bash
# RSS of clash-core across repeated large PUT /configs payloads.
# Usage: memory-put-configs.sh [CLASH_CORE] [ROUNDS] [MB] [pad|rules]
# Prints one line per round: round, RSS (kB) after the reply, HTTP status.
set -euo pipefail
core=${1:-build/bin/clash-core}
rounds=${2:-8}
mb=${3:-60}
kind=${4:-pad}
dir=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT

printf 'mixed-port: 0\nrules: ["MATCH,DIRECT"]\n' >"$dir/config.yaml"
"$core" -d "$dir" -f "$dir/config.yaml" --controller 127.0.0.1:0 --secret s >"$dir/log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q 'controller port:' "$dir/log" && break; sleep 0.1; done
port=$(sed -n 's/.*controller port: \([0-9]*\).*/\1/p' "$dir/log")
[ -n "$port" ] || { cat "$dir/log"; exit 1; }

# pad: a valid profile padded with one long scalar, so the payload is what the controller buffers
# and parses; rules: that many MB of DOMAIN-SUFFIX rules, so the rule engine is rebuilt each time.
python3 - "$dir/body.json" "$mb" "$kind" <<'PY'
import json, sys
path, mb, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "pad":
    profile = "mode: rule\nx-pad: " + "a" * (mb * 1024 * 1024) + "\nrules:\n  - MATCH,DIRECT\n"
else:
    lines, size, i = [], 0, 0
    while size < mb * 1024 * 1024:
        line = "  - DOMAIN-SUFFIX,host%07d.example.com,DIRECT\n" % i
        lines.append(line); size += len(line); i += 1
    profile = "mode: rule\nrules:\n" + "".join(lines) + "  - MATCH,DIRECT\n"
with open(path, "w") as f:
    json.dump({"payload": profile}, f)
PY

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
echo "round rss_kb status"
echo "0 $(rss) -"
for r in $(seq "$rounds"); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 120 -X PUT -H 'Authorization: Bearer s' \
        --data-binary @"$dir/body.json" "http://127.0.0.1:$port/configs" || true)
    sleep 0.5
    if ! kill -0 "$pid" 2>/dev/null; then echo "$r core exited: $(tail -3 "$dir/log")"; exit 1; fi
    echo "$r $(rss) $code"
done
