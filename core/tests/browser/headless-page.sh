# Sourced by the scripts that drive a page in headless Chromium against clash-core: a private
# folder that goes, with every process started here, when the script ends; free loopback ports;
# the core with its controller; the page's server and the browser.
# shellcheck shell=bash
command -v chromium >/dev/null || { echo "FAIL: chromium is not installed (scripts/debian-packages.txt)"; exit 1; }
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
secret=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

# serve_page SECONDS: serves $dir/www on a free port (sets wport). /slow.js answers after SECONDS:
# a page that loads it last holds its load, and so Chromium's DOM dump, until its calls are done.
serve_page() {
    mkdir -p "$dir/www"
    wport=$(free_port)
    python3 - "$wport" "$dir/www" "$1" >"$dir/www.log" 2>&1 <<'PY' &
import functools, http.server, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/slow.js":
            time.sleep(float(sys.argv[3]))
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
    for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$wport/" && return; sleep 0.1; done
    echo "FAIL: the page server did not start"; cat "$dir/www.log"; exit 1
}

# start_core CORE: CORE on $dir/config.yaml with its controller on a free port and $secret (sets cport).
start_core() {
    "$1" -d "$dir" -f "$dir/config.yaml" --controller 127.0.0.1:0 --secret "$secret" >"$dir/core.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q 'controller port:' "$dir/core.log" && break; sleep 0.1; done
    cport=$(sed -n 's/.*controller port: \([0-9]*\).*/\1/p' "$dir/core.log")
    [ -n "$cport" ] || { cat "$dir/core.log"; exit 1; }
}

# browse URL TAG: the text of the page's <pre id="out"> once it has loaded; evil.test is loopback.
browse() {
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$dir/profile-$2" \
        --host-resolver-rules="MAP evil.test 127.0.0.1" --dump-dom "$1" 2>"$dir/chromium-$2.log" |
        sed -n 's/.*<pre id="out">\(.*\)<\/pre>.*/\1/p'
}
