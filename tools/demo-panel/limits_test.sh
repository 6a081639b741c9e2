#!/usr/bin/env bash
# The stand-in panel answers an oversized body as the real panel's nginx does (413), closes
# connections that stay silent, and serves the hostile answers its faults describe.
# Usage: limits_test.sh DEMO_PANEL_BINARY
set -euo pipefail
bin=$1
dir=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DEMO_PANEL_IDLE_MS=700 "$bin" --listen 127.0.0.1:0 --port-file "$dir/port" 2>"$dir/log" &
pid=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(cat "$dir/port")
[ -n "$port" ] || fail "no port"
url=http://127.0.0.1:$port

# 1: a 3 MiB body gets nginx's 413 page, and the panel still answers afterwards.
head -c $((3 * 1024 * 1024)) /dev/zero | tr '\0' a >"$dir/big"
code=$(curl -s --max-time 20 -o "$dir/body" -w '%{http_code}' --data-binary @"$dir/big" "$url/api/v1/passport/auth/login")
[ "$code" = 413 ] || fail "oversized body: HTTP $code"
grep -q '<center><h1>413 Request Entity Too Large</h1></center>' "$dir/body" || fail "413 page: $(cat "$dir/body")"
grep -q '<center>nginx</center>' "$dir/body" || fail "413 page is not nginx's"
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/api/v1/guest/comm/config")
[ "$code" = 200 ] || fail "after the 413: HTTP $code"

# 2: silent connections are closed by the panel (cat ends at its EOF; timeout would say 124).
pids=()
for i in $(seq 20); do
    ( exec 3<>"/dev/tcp/127.0.0.1/$port"; timeout 10 cat <&3 >/dev/null ) &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a silent connection was held open"; done
# 3: hostile answers, as the client's robustness tests use them.
fault() { curl -s --max-time 10 -o /dev/null -X POST -H 'Content-Type: application/json' -d "$1" "$url/__control/faults"; }
fault '{"path":"user/info","kind":"oversize","bytes":3145728,"times":1}'
size=$(curl -s --max-time 30 -o /dev/null -w '%{size_download}' "$url/api/v1/user/info")
[ "$size" = 3145728 ] || fail "oversize with a length: $size bytes"
fault '{"path":"user/info","kind":"oversize","bytes":2000000,"length":false,"times":1}'
curl -s --max-time 30 -D "$dir/head" -o "$dir/body" "$url/api/v1/user/info" || fail "oversize without a length"
[ "$(stat -c %s "$dir/body")" = 2000000 ] || fail "oversize without a length: $(stat -c %s "$dir/body") bytes"
if grep -qi '^content-length' "$dir/head"; then fail "oversize without a length sent one"; fi
head -c 2 "$dir/body" | grep -q '^# ' || fail "oversize filler is not YAML comment lines"
fault '{"path":"guest/comm/config","kind":"drip","ms":20,"body":"{\"data\":1}","times":1}'
[ "$(curl -s --max-time 30 "$url/api/v1/guest/comm/config")" = '{"data":1}' ] || fail "drip body"
fault '{"path":"guest/comm/config","kind":"redirect"}'
rc=0; curl -s --max-time 30 -L --max-redirs 5 -o /dev/null "$url/api/v1/guest/comm/config" || rc=$?
[ "$rc" = 47 ] || fail "redirect loop: curl exit $rc, expected too many redirects (47)"
curl -s --max-time 10 -o /dev/null -X DELETE "$url/__control/faults"
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/api/v1/guest/comm/config")
[ "$code" = 200 ] || fail "after the hostile answers: HTTP $code"
echo "ok"
