#!/usr/bin/env bash
# A dashboard's calls from headless Chromium: a page on a loopback origin reads the providers, the
# rules, a group delay test, a provider health check, a rule-provider refresh, and the /memory and
# /connections feeds (WebSocket, and /memory as a streamed fetch) with the secret; the same page
# under a foreign origin (evil.test, resolved to loopback) is refused.
# Usage: dashboard-check.sh CLASH_CORE   (exit 0 when every check holds)
set -euo pipefail
core=${1:?usage: dashboard-check.sh CLASH_CORE}
source "$(dirname "$0")/headless-page.sh"

serve_page 4
: >"$dir/www/generate_204"
printf 'payload:\n  - listed.test\n' >"$dir/local.yaml"
cat >"$dir/config.yaml" <<YAML
proxies:
  - {name: up, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Auto, type: url-test, url: 'http://127.0.0.1:$wport/generate_204', interval: 3600, proxies: [DIRECT, up]}
  - {name: Pick, type: select, proxies: [Auto, up, DIRECT]}
rule-providers:
  local: {type: file, behavior: domain, path: ./local.yaml}
rules: ["RULE-SET,local,REJECT", "MATCH,Pick"]
YAML
start_core "$core"

cat >"$dir/www/index.html" <<HTML
<!doctype html><html><body><pre id="out">pending</pre><script>
const base = 'http://127.0.0.1:$cport', ws = 'ws://127.0.0.1:$cport', secret = '$secret';
const check = encodeURIComponent('http://127.0.0.1:$wport/generate_204');
const out = {};
async function call(path, method = 'GET') {
  try {
    const r = await fetch(base + path, {method, headers: {Authorization: 'Bearer ' + secret}});
    const text = await r.text();
    return {status: r.status, body: text ? JSON.parse(text) : null};
  } catch (e) { return {error: String(e)}; }
}
function firstMessage(path) {
  return new Promise(done => {
    let s;
    try { s = new WebSocket(ws + path + (path.includes('?') ? '&' : '?') + 'token=' + secret); } catch (e) { return done({error: String(e)}); }
    s.onmessage = m => { done({message: JSON.parse(m.data)}); s.close(); };
    s.onerror = () => done({error: 'websocket'});
  });
}
async function firstStreamedLine(path) {
  try {
    const ctl = new AbortController();
    const r = await fetch(base + path, {headers: {Authorization: 'Bearer ' + secret}, signal: ctl.signal});
    const reader = r.body.getReader();
    let text = '';
    while (!text.includes('\\n')) {
      const {value, done} = await reader.read();
      if (done) break;
      text += new TextDecoder().decode(value);
    }
    ctl.abort();
    return {status: r.status, line: JSON.parse(text.split('\\n')[0])};
  } catch (e) { return {error: String(e)}; }
}
(async () => {
  const show = (tag) => document.getElementById('out').textContent = tag + ' ' + JSON.stringify(out);
  for (const p of ['/version', '/providers/proxies', '/providers/proxies/default', '/providers/rules', '/rules', '/connections']) {
    out[p] = await call(p); show('PARTIAL');
  }
  out.groupDelay = await call('/group/Auto/delay?timeout=3000&url=' + check);
  out.healthcheck = await call('/providers/proxies/default/healthcheck');
  out.autoAfter = await call('/proxies/Auto');
  out.refresh = await call('/providers/rules/local', 'PUT');
  out.wsMemory = await firstMessage('/memory');
  out.wsConnections = await firstMessage('/connections?interval=200');
  out.streamedMemory = await firstStreamedLine('/memory');
  show('RESULT');
})();
</script>
<script src="/slow.js"></script></body></html>
HTML

own=$(browse "http://127.0.0.1:$wport/index.html" own)
foreign=$(browse "http://evil.test:$wport/index.html" foreign)
python3 - "$own" "$foreign" <<'PY'
import html, json, sys
def result(text):
    text = html.unescape(text)
    if not text.startswith("RESULT "):
        print("FAIL: the page did not finish:", text[:2000]); sys.exit(1)
    return json.loads(text[len("RESULT "):])
own, foreign = result(sys.argv[1]), result(sys.argv[2])
failures = []
def expect(what, cond, got):
    print(("ok:   " if cond else "FAIL: ") + what)
    if not cond: failures.append(what); print("      got:", json.dumps(got)[:600])
def body(k): return (own.get(k) or {}).get("body") or {}
prov = body("/providers/proxies").get("providers", {}).get("default", {})
expect("/providers/proxies lists default, Compatible, with GLOBAL's proxies",
       prov.get("vehicleType") == "Compatible" and [p["name"] for p in prov.get("proxies", [])] == ["DIRECT", "REJECT", "up", "Auto", "Pick"], prov)
expect("/providers/proxies/default is the same object", body("/providers/proxies/default") == prov, own.get("/providers/proxies/default"))
rp = body("/providers/rules").get("providers", {}).get("local", {})
expect("/providers/rules lists local with its size", rp.get("ruleCount") == 1 and rp.get("behavior") == "Domain" and rp.get("vehicleType") == "File", rp)
rules = body("/rules").get("rules", [])
expect("/rules reads whole through the chunks", [r["type"] for r in rules] == ["RuleSet", "Match"], rules)
expect("/connections snapshot", isinstance(body("/connections").get("connections"), list), own.get("/connections"))
gd = own.get("groupDelay", {})
expect("/group/Auto/delay answers DIRECT's delay only", gd.get("status") == 200 and set(gd.get("body", {})) == {"DIRECT"} and gd["body"]["DIRECT"] > 0, gd)
expect("provider health check is a 204", own.get("healthcheck", {}).get("status") == 204, own.get("healthcheck"))
hist = body("autoAfter").get("history", [])
expect("/proxies/Auto carries the group test's result", len(hist) >= 1 and hist[-1]["delay"] > 0, hist)
expect("PUT /providers/rules/local after a preflight is a 204", own.get("refresh", {}).get("status") == 204, own.get("refresh"))
wm = own.get("wsMemory", {}).get("message", {})
expect("/memory over WebSocket: inuse > 0, oslimit 0", wm.get("inuse", 0) > 0 and wm.get("oslimit") == 0, own.get("wsMemory"))
expect("/connections over WebSocket", isinstance(own.get("wsConnections", {}).get("message", {}).get("connections"), list), own.get("wsConnections"))
sm = own.get("streamedMemory", {})
expect("/memory as a streamed fetch", sm.get("status") == 200 and sm.get("line", {}).get("inuse", 0) > 0, sm)
refused = [k for k, v in foreign.items() if not (isinstance(v, dict) and "error" in v)]
expect("a foreign origin reads nothing", not refused, {k: foreign[k] for k in refused})
sys.exit(1 if failures else 0)
PY
