#!/usr/bin/env bash
# A dashboard in headless Chromium: a page served from a loopback origin reads /version, /proxies
# and a /traffic WebSocket from the controller with the secret; the same page served under a
# foreign origin (evil.test, resolved to loopback) is refused on every call.
# Usage: browser-check.sh [CLASH_CORE]   (exit 0 when both hold)
set -euo pipefail
core=${1:-build/bin/clash-core}
source "$(dirname "$0")/../../core/tests/browser/headless-page.sh"

serve_page 3
cat >"$dir/config.yaml" <<'YAML'
proxies:
  - {name: up, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Pick, type: select, proxies: [up, DIRECT]}
rules: ["MATCH,Pick"]
YAML
start_core "$core"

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
