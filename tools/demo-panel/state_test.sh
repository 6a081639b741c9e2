#!/usr/bin/env bash
# The stand-in panel keeps what a demo run made (accounts, sign-ins) in its state file for the next
# run, with passwords hashed and the file readable by its owner only; and it answers the client's
# latency-test, update-feed and store addresses itself. Usage: state_test.sh DEMO_PANEL_BINARY
set -euo pipefail
bin=$1
dir=$(mktemp -d)
pid=
stop() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=; fi; }
trap 'stop; rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
start() {
    rm -f "$dir/port"
    "$bin" --listen 127.0.0.1:0 --port-file "$dir/port" --state "$dir/state.json" >"$dir/log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
    [ -s "$dir/port" ] || fail "no port: $(cat "$dir/log")"
    url=http://127.0.0.1:$(cat "$dir/port")
}
post() { curl -s --max-time 10 -H 'Content-Type: application/json' -H 'Content-Language: en-US' -d "$2" "$url/api/v1/$1"; }

start
post passport/comm/sendEmailVerify '{"email":"new@example.com"}' >/dev/null
code=$(curl -s --max-time 10 "$url/__control/codes?email=new@example.com" | sed -E 's/.*"data": *"?([0-9]+).*/\1/')
reply=$(post passport/auth/register "{\"email\":\"new@example.com\",\"password\":\"secret-pass-1\",\"email_code\":\"$code\"}")
auth=$(printf '%s' "$reply" | sed -nE 's/.*"auth_data": *"([^"]+)".*/\1/p')
[ -n "$auth" ] || fail "sign-up: $reply"
stop

[ -f "$dir/state.json" ] || fail "no state file"
[ "$(stat -c %a "$dir/state.json")" = 600 ] || fail "state file mode $(stat -c %a "$dir/state.json")"
if grep -q 'secret-pass-1' "$dir/state.json"; then fail "a password is stored in the clear"; fi

start
grep -q 'accounts and orders from' "$dir/log" || fail "the saved state was not read"
reply=$(post passport/auth/login '{"email":"new@example.com","password":"secret-pass-1"}')
printf '%s' "$reply" | grep -q '"auth_data"' || fail "sign-in after a restart: $reply"
reply=$(post passport/auth/login '{"email":"new@example.com","password":"wrong-pass-1"}')
printf '%s' "$reply" | grep -q '"auth_data"' && fail "a wrong password signed in"
reply=$(post passport/auth/login '{"email":"demo@example.com","password":"demo12345"}')
printf '%s' "$reply" | grep -q '"auth_data"' || fail "the demo account after a restart: $reply"
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -H "Authorization: $auth" "$url/api/v1/user/info")
[ "$code" = 200 ] || fail "an earlier run's sign-in: HTTP $code"

[ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/generate_204")" = 204 ] || fail "latency-test address"
curl -s --max-time 10 "$url/appcast.xml" | grep -q '<channel>' || fail "update feed"
[ "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/download")" = 200 ] || fail "store page"
echo "ok"
