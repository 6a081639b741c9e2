#!/usr/bin/env bash
# A dashboard in headless Chromium: a page served from a loopback origin reads /version, /proxies
# and a /traffic WebSocket from the controller with the secret; the same page served under a
# foreign origin (evil.test, resolved to loopback) is refused on every call.
# Usage: browser-check.sh [CLASH_CORE]   (exit 0 when both hold)
set -euo pipefail
core=${1:-build/bin/clash-core}
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$dir/config.yaml" <<'YAML'
proxies:
  - {name: up, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Pick, type: select, proxies: [up, DIRECT]}
rules: ["MATCH,Pick"]
YAML
"$core" -d "$dir" -f "$dir/config.yaml" --controller 127.0.0.1:0 --secret "$secret" >"$dir/core.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'controller port:' "$dir/core.log" && break; sleep 0.1; done
cport=$(sed -n 's/.*controller port: \([0-9]*\).*/\1/p' "$dir/core.log")
[ -n "$cport" ] || { cat "$dir/core.log"; exit 1; }

mkdir "$dir/www"
cat >"$dir/www/index.html" <<HTML
<!doctype html><html><body><pre id="out">pending</pre><script>
const base = 'http://127.0.0.1:$cport', secret = '$secret';
const out = {};
async function get(path) {
  try {
    const r = await fetch(base + path, {headers: {Authorization: 'Bearer ' + secret}});
    return r.status + ' ' + JSON.stringify(await r.json());
  } catch (e) { return 'ERR ' + e; }
}
function firstTraffic() {
  return new Promise(done => {
    let ws;
    try { ws = new WebSocket('ws://127.0.0.1:$cport/traffic?token=' + secret); } catch (e) { return done('ERR ' + e); }
    ws.onmessage = m => { done('MSG ' + m.data); ws.close(); };
    ws.onerror = () => done('ERR websocket');
  });
}
(async () => {
  const show = () => document.getElementById('out').textContent = 'PARTIAL ' + JSON.stringify(out);
  out.version = await get('/version'); show();
  out.proxies = await get('/proxies'); show();
  out.traffic = await firstTraffic();
  document.getElementById('out').textContent = 'RESULT ' + JSON.stringify(out);
})();
</script>
<!-- Served after 3 s: the page's load, and so Chromium's DOM dump, waits for the calls above. -->
<script src="/slow.js"></script></body></html>
HTML
wport=$(free_port)
python3 - "$wport" "$dir/www" >"$dir/www.log" 2>&1 <<'PY' &
import functools, http.server, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/slow.js":
            time.sleep(3)
            body = b"// done\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/javascript")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
                                functools.partial(Handler, directory=sys.argv[2])).serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$wport/index.html" && break; sleep 0.1; done

browse() {
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$dir/profile-$2" \
        --host-resolver-rules="MAP evil.test 127.0.0.1" --dump-dom "$1" 2>"$dir/chromium-$2.log" |
        sed -n 's/.*<pre id="out">\(.*\)<\/pre>.*/\1/p'
}
status=0
own=$(browse "http://127.0.0.1:$wport/index.html" own)
echo "loopback origin: $own"
case $own in
*'"version":"200 {\"premium\":true,\"version\":'*'"proxies":"200 {\"proxies\":'*'\"Pick\"'*'"traffic":"MSG {\"down\":'*) echo "  ok: /version, /proxies and /traffic read" ;;
*) echo "  FAIL"; status=1 ;;
esac
foreign=$(browse "http://evil.test:$wport/index.html" foreign)
echo "foreign origin:  $foreign"
case $foreign in
*'"version":"ERR '*'"proxies":"ERR '*'"traffic":"ERR '*) echo "  ok: every call refused" ;;
*) echo "  FAIL"; status=1 ;;
esac
exit $status
