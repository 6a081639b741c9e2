#!/usr/bin/env bash
# Builds the fuzz targets (clang, preset "fuzz") and runs each for a bounded time.
#   core/fuzz/run-fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECS=${1:-60}
cd "$ROOT"
cmake --preset fuzz >/dev/null
ninja -C build-fuzz -j2 fuzz_http_head fuzz_socks5 fuzz_profile fuzz_ss fuzz_vmess fuzz_dns fuzz_geosite
status=0
for t in http_head socks5 profile ss vmess dns geosite; do
    work=$(mktemp -d)
    cp -r "core/fuzz/corpus/$t/." "$work/"
    echo "== fuzz_$t for ${SECS}s"
    rc=0
    "build-fuzz/bin/fuzz_$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -artifact_prefix="build-fuzz/fuzz_$t-" "$work" >"build-fuzz/fuzz_$t.log" 2>&1 || rc=$?
    tail -3 "build-fuzz/fuzz_$t.log"
    [ "$rc" = 0 ] || { echo "fuzz_$t failed (exit $rc); see build-fuzz/fuzz_$t.log"; status=1; }
    rm -rf "$work"
done
exit $status
