#!/usr/bin/env bash
# bench/memory/run.sh [SECONDS] — resident memory (VmRSS) of the client, which runs its core in
# process, against the stand-in panel on loopback:
#   1. idle and signed in, with the panel's own small profile;
#   2. idle and signed in, with a profile of 500 nodes;
#   3. the same client for SECONDS more (default 1800) with the traffic tick running and steady
#      traffic through its mixed port to a loopback origin (about 2 MB/s, 1 MiB per request).
# Samples (every 10 s in phase 3) go to bench/memory/results/; the summary goes to stdout.
# Private home, session bus and keyring, so nothing of the user's own is touched.
set -euo pipefail
duration=${1:-1800}
root=$(cd "$(dirname "$0")/../.." && pwd)
results=$root/bench/memory/results
mkdir -p "$results"
cd "$root"
if [ ! -f build/build.ninja ]; then cmake --preset default >/dev/null; fi
ninja -C build -j"${PM_JOBS:-2}" pellowmere clash demo-panel >/dev/null

if [ "${PM_MEMORY_INNER:-0}" != 1 ]; then
  home=$(mktemp -d /tmp/pellowmere-memory.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 700 "$home/run"
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
  export PM_MEMORY_INNER=1
  exec dbus-run-session -- bash -c 'echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0" "$1"' "$0" "$duration"
fi

bin=$root/build/bin
export QT_QPA_PLATFORM=offscreen
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# The loopback origin of the steady traffic.
origin_dir=$HOME/origin
mkdir -p "$origin_dir"
head -c 1048576 /dev/urandom > "$origin_dir/blob"
origin_port=$(free_port)
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$origin_dir" >/dev/null 2>&1 &
pids+=($!)

# A profile of 500 shadowsocks nodes (dead loopback ports: they are listed, never used).
# The profile names the mixed port the traffic goes through.
big=$HOME/profile-500.yaml
big_mixed=$(free_port)
{
  printf 'mixed-port: %s\nmode: rule\nlog-level: info\nproxies:\n' "$big_mixed"
  for i in $(seq -w 1 500); do
    printf '  - { name: node-%s, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p%s }\n' "$i" "$i"
  done
  printf 'proxy-groups:\n  - { name: Tessamund, type: select, proxies: ['
  for i in $(seq -w 1 500); do printf 'node-%s%s' "$i" "$([ "$i" = 500 ] || echo ', ')"; done
  printf '] }\nrules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,Tessamund\n'
} > "$big"

# Starts a panel (with the given --profile, or its own), signs in once through a screenshot run
# (the session lands in this run's keyring), then starts the client as a user does and waits until
# the subscription is active. Sets client_pid, mixed_port and panel_pid.
start_client() {  # tag [profile [mixed port]]
  local tag=$1 profile=${2:-}
  local port_file=$HOME/panel-port-$tag
  "$bin/demo-panel" --listen 127.0.0.1:0 --port-file "$port_file" ${profile:+--profile "$profile"} >/dev/null 2>&1 &
  panel_pid=$!
  pids+=($panel_pid)
  for _ in $(seq 1 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  export PELLOWMERE_SITE_DISCOVERY_URL="http://127.0.0.1:$(cat "$port_file")/"
  export PELLOWMERE_UPDATE_FEED_URL="http://127.0.0.1:$(cat "$port_file")/appcast.xml"
  export PELLOWMERE_CONTROLLER_PORT=$(free_port)
  mixed_port=${3:-$(free_port)}
  local prefs=$HOME/prefs-$tag.ini
  printf '[General]\nlan=en_US\nhttp-port=%s\nsocks-port=%s\nmixed-port=%s\n' "$(free_port)" "$(free_port)" "$mixed_port" > "$prefs"
  PELLOWMERE_PREFERENCES=$prefs PELLOWMERE_SCREENSHOT_LOGIN=demo@example.com:demo12345 \
    timeout 120 "$bin/pellowmere" --screenshot "$HOME/signin-$tag.png" --screenshot-view home >/dev/null 2>&1
  local log=$results/client-$tag.log
  PELLOWMERE_PREFERENCES=$prefs "$bin/pellowmere" --hidden >"$log" 2>&1 &
  client_pid=$!
  pids+=($client_pid)
  for _ in $(seq 1 600); do grep -q "config changed ret" "$log" && break; sleep 0.2; done
  grep -q "config changed ret" "$log" || { echo "client $tag never activated its subscription (see $log)" >&2; exit 1; }
}

idle_rss() {  # pid: median of 7 samples 5 s apart, after 20 s to settle
  sleep 20
  for _ in $(seq 1 7); do rss_kb "$1"; sleep 5; done | median
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%FT%TZ)"
start_client small
small_idle=$(idle_rss "$client_pid")
echo "idle, signed in, panel profile: $(mb "$small_idle") MiB"
kill "$client_pid" "$panel_pid"; wait "$client_pid" "$panel_pid" 2>/dev/null || true

start_client big "$big" "$big_mixed"
grep -rlq --include="*.yaml" "node-500" "$XDG_DATA_HOME" || { echo "the 500-node profile is not in the work directory" >&2; exit 1; }
big_idle=$(idle_rss "$client_pid")
echo "idle, signed in, 500 nodes:     $(mb "$big_idle") MiB"

# Steady traffic through the client's mixed port for the run.
samples=$results/rss-$(date -u +%Y%m%dT%H%M%SZ).csv
echo "seconds,rss_kb,bytes_fetched" > "$samples"
fetched=$HOME/fetched
echo 0 > "$fetched"
(
  total=0
  end=$((SECONDS + duration))
  while [ $SECONDS -lt $end ]; do
    n=$(curl -s -o /dev/null -w '%{size_download}' --max-time 20 -x "http://127.0.0.1:$mixed_port" "http://127.0.0.1:$origin_port/blob" || echo 0)
    total=$((total + n))
    echo "$total" > "$fetched"
    sleep 0.5
  done
) &
traffic_pid=$!
pids+=($traffic_pid)
start=$SECONDS
while kill -0 "$traffic_pid" 2>/dev/null; do
  kill -0 "$client_pid" || { echo "client ended during the run" >&2; exit 1; }
  echo "$((SECONDS - start)),$(rss_kb "$client_pid"),$(cat "$fetched")" >> "$samples"
  sleep 10
done
echo "$((SECONDS - start)),$(rss_kb "$client_pid"),$(cat "$fetched")" >> "$samples"
[ "$(cat "$fetched")" -gt 0 ] || { echo "no traffic went through the client's mixed port $mixed_port" >&2; exit 1; }
awk -F, -v idle="$big_idle" 'NR > 1 {n++; t[n]=$1; r[n]=$2; b=$3; if ($2 > max) max = $2}
  END {
    q = int(n / 4); if (q < 1) q = 1
    for (i = 1; i <= q; i++) first += r[i]
    for (i = n - q + 1; i <= n; i++) last += r[i]
    printf "run: %d s, %.0f MiB through the proxy (%.2f MB/s)\n", t[n], b / 1048576, b / 1e6 / (t[n] > 0 ? t[n] : 1)
    printf "  RSS first quarter %.1f MiB, last quarter %.1f MiB, max %.1f MiB (idle before: %.1f MiB)\n",
      first / q / 1024, last / q / 1024, max / 1024, idle / 1024
    printf "  growth last vs first quarter: %+.1f MiB\n", (last - first) / q / 1024
  }' "$samples"
echo "samples: $samples"
