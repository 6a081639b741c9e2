#!/usr/bin/env bash
# The controller with a large profile: time of a curl PUT /configs (curl asks Expect: 100-continue
# for bodies over 1 MB) and the core's RSS before and after three GET /rules.
# Usage: rules-and-upload.sh CORE [RULES]   (default 117000 rules)
set -euo pipefail
core=${1:?usage: rules-and-upload.sh CORE [RULES]}
n=${2:-117000}
dir=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$dir"; }
trap cleanup EXIT
python3 - "$n" "$dir" <<'PY'
import json, sys
n, d = int(sys.argv[1]), sys.argv[2]
y = "rules:\n" + "".join("  - DOMAIN-SUFFIX,d%06d.example.com,DIRECT\n" % i for i in range(n)) + "  - MATCH,DIRECT\n"
open(d + "/config.yaml", "w").write("rules: [\"MATCH,DIRECT\"]\n")
open(d + "/big.json", "w").write(json.dumps({"payload": y}))
PY
"$core" -d "$dir" -f "$dir/config.yaml" --controller 127.0.0.1:0 --secret s >"$dir/core.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q 'controller port:' "$dir/core.log" && break; sleep 0.1; done
cp=$(sed -n 's/.*controller port: \([0-9]*\).*/\1/p' "$dir/core.log")
rss() { awk '/VmRSS/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
echo "body $(($(stat -c %s "$dir/big.json") / 1024)) kB, $n rules"
for i in 1 2 3; do
    curl -s -o /dev/null -w "PUT /configs: %{http_code} in %{time_total} s\n" -X PUT -H 'Authorization: Bearer s' \
        --data-binary @"$dir/big.json" "http://127.0.0.1:$cp/configs"
done
sleep 0.5
echo "RSS after load: $(rss)"
for i in 1 2 3; do
    curl -s -o /dev/null -w "GET /rules: %{size_download} bytes in %{time_total} s" -H 'Authorization: Bearer s' "http://127.0.0.1:$cp/rules"
    sleep 0.5
    echo ", RSS then $(rss)"
done
