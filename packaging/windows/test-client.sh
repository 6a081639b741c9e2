# The Windows client under wine; sourced by scripts/test-windows after the core's tests (uses its
# $root $B $W pids prefixes pass fail expect free_port wait_port). Each part has its own prefix.
QP=$(cat "$B/work/qt-prefix")
C=$B/work/client/bin
V=$(sed -n 's/^project(Pellowmere VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
x86_64-w64-mingw32-gcc-posix -O2 -municode "$root/packaging/windows/e2e/regq.c" -o "$W/regq.exe"
x86_64-w64-mingw32-gcc-posix -O2 -municode "$root/packaging/windows/e2e/credmove.c" -o "$W/credmove.exe"

# ---- 1. The client's unit suites, offscreen: the executables and filters of
# packaging/windows/suites.txt (which also says what is left out and why).
mapfile -t suites < <(grep -vE '^\s*(#|$)' "$root/packaging/windows/suites.txt")
# The runtime next to the test executables: the shipped DLLs and plugins, plus the offscreen
# platform and QtTest. Never the networkinformation plugin (it hangs under wine).
cp -r "$B/Pellowmere/." "$C/"
mkdir -p "$C/platforms"
cp "$QP/win/plugins/platforms/qoffscreen.dll" "$C/platforms/"
cp "$QP/win/bin/Qt6Test.dll" "$C/"
export WINEPREFIX=$W/unit-prefix; prefixes+=("$WINEPREFIX")
timeout 300 wineboot -i >/dev/null 2>&1
s=$(date +%s)
# A suite's verdict is GoogleTest's own, and the process must end by itself within 20 s of its
# summary: one that has to be ended fails.
run_suite() {  # name filter log
  (cd "$C" && exec env WINEQT_QPA_PLATFORM=offscreen wine "./$1.exe" --gtest_brief=1 "--gtest_filter=$2") > "$3" 2>&1 &
  local p=$! t=0 done_at="" ended=0 rc=0
  while kill -0 $p 2>/dev/null; do
    if [ -z "$done_at" ] && grep -q '^\[==========\] .* ran\.' "$3"; then done_at=$t; fi
    if [ -n "$done_at" ] && [ $((t - done_at)) -ge 40 ]; then echo "$1: still running 20 s after its summary" >> "$3"; ended=1; kill $p; break; fi
    if [ $t -ge 1200 ]; then echo "$1: no summary after 600 s" >> "$3"; ended=1; kill $p; break; fi
    sleep 0.5; t=$((t + 1))
  done
  wait $p 2>/dev/null || rc=$?
  [ $ended = 0 ] && [ $rc = 0 ] && grep -q '^\[==========\] .* ran\.' "$3" && grep -q '^\[  PASSED  \]' "$3" \
    && ! grep -q '^\[  FAILED  \]' "$3"
}
# The cases of a suite's filter, one "Suite.Case" a line.
cases_of() {  # name filter
  (cd "$C" && WINEQT_QPA_PLATFORM=offscreen timeout 120 wine "./$1.exe" --gtest_list_tests "--gtest_filter=$2" 2>/dev/null) \
    | tr -d '\r' | awk '/^[^ ]/ {suite=$1} /^  [^ ]/ {print suite $1}'
}
for entry in "${suites[@]}"; do
  read -r name filter alone <<< "$entry"
  if [ ! -f "$C/$name.exe" ]; then fail "client suite $name: not built"; continue; fi
  if [ "$alone" = alone ]; then
    mapfile -t one < <(cases_of "$name" "$filter")
    [ ${#one[@]} -gt 0 ] || fail "client suite $name: no case matches $filter"
    for c in "${one[@]}"; do
      log=$W/$name.${c//\//_}.log
      if run_suite "$name" "$c" "$log"; then pass "client case $c (own process)"
      else fail "client case $c (own process)"; grep -E '^\[  FAILED|Failure|still running|no summary' "$log" | head -20; fi
    done
    continue
  fi
  log=$W/$name.log
  if run_suite "$name" "$filter" "$log"; then
    pass "client suite $name ($(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' "$log") tests passed)"
  else
    fail "client suite $name"; grep -E '^\[  FAILED|Failure|still running|no summary' "$log" | head -20
  fi
done
echo "[time] client unit suites $(( $(date +%s) - s )) s"
wineserver -k 2>/dev/null || true

# ---- 2. End to end: the installer into a fresh prefix whose user name no ANSI code page holds.
s=$(date +%s)
E=$W/e2e; mkdir -p "$E/steps" "$E/www"
user0=${USER-"(unset)"}
export WINEPREFIX=$E/prefix USER="用户-ü"; prefixes+=("$WINEPREFIX")
timeout 300 wineboot -i >/dev/null 2>&1
U=$WINEPREFIX/drive_c/users/$USER
expect "the prefix's profile folder has the non-ASCII name" test -d "$U"
I=$U/AppData/Local/Programs/Pellowmere
IW='C:\users\'"$USER"'\AppData\Local\Programs\Pellowmere'
regq() { wine "$W/regq.exe" "$@" 2>/dev/null; }
regq_rc() { local rc=0; wine "$W/regq.exe" "$@" >/dev/null 2>&1 || rc=$?; echo $rc; }
SCHEME_CMD="\"$IW\\pellowmere.exe\" \"%1\""

timeout 300 wine "$B/Pellowmere-Setup-$V.exe" /S
timeout 120 wineserver -w || true
expect "installed under %LOCALAPPDATA%\\Programs\\Pellowmere" test -f "$I/pellowmere.exe" -a -f "$I/libclash.dll" -a -f "$I/uninstall.exe"
expect "Start Menu shortcut" test -f "$U/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Pellowmere.lnk"
for scheme in pellowmere clash; do
  expect "$scheme: URL scheme names the installed exe" test "$(regq "Software\\Classes\\$scheme\\shell\\open\\command")" = "$SCHEME_CMD"
  expect "$scheme: marked a URL protocol" regq "Software\\Classes\\$scheme" "URL Protocol"
done
UK='Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellowmere'
expect "listed in installed apps" test "$(regq "$UK" DisplayName)" = Pellowmere
expect "its uninstaller is named" test "$(regq "$UK" UninstallString)" = "\"$IW\\uninstall.exe\""

# The stand-in panel (Linux) with real nodes on loopback, and an origin behind them.
# (built each time: a panel left from an older tree would serve older data)
(cd "$root" && { [ -f build/build.ninja ] || cmake --preset default >/dev/null; } && cmake --build build -j2 --target demo-panel >/dev/null)
"$root/scripts/demo-nodes" start "$E/nodes" $$ >/dev/null
echo "reached the origin" > "$E/www/e2e"
origin=$(free_port)
printf 'proxies:\n  - {name: link-ss, type: ss, server: 127.0.0.1, port: 9, cipher: chacha20-ietf-poly1305, password: x}\nproxy-groups:\n  - {name: Link, type: select, proxies: [link-ss, DIRECT]}\nrules:\n  - MATCH,Link\n' > "$E/www/link.yaml"
(cd "$E/www" && exec timeout 900 python3 -m http.server "$origin" --bind 127.0.0.1) > "$E/origin.log" 2>&1 & pids+=($!)
"$root/build/bin/demo-panel" --listen 127.0.0.1:0 --port-file "$E/panel.port" --nodes "$E/nodes/nodes.json" > "$E/panel.log" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do [ -s "$E/panel.port" ] && break; sleep 0.1; done
panel=$(cat "$E/panel.port"); wait_port "$origin"
P=http://127.0.0.1:$panel
printf '[General]\nhttp-port=%s\nsocks-port=%s\nmixed-port=%s\n' "$(free_port)" "$(free_port)" "$(free_port)" > "$E/prefs.ini"
export PELLOWMERE_SITE_DISCOVERY_URL=$P/ PELLOWMERE_UPDATE_FEED_URL=$P/appcast.xml PELLOWMERE_TEST_URL=http://127.0.0.1:$origin/e2e \
  PELLOWMERE_STORE_URL=$P/download PELLOWMERE_TELEGRAM_LINK=$P/t/ PELLOWMERE_CONTROLLER_PORT=$(free_port) \
  PELLOWMERE_PREFERENCES=$(winepath -w "$E/prefs.ini") WINEQT_QPA_PLATFORM=offscreen WINEQT_FORCE_STDERR_LOGGING=1
INET='Software\Microsoft\Windows\CurrentVersion\Internet Settings'

# The driver signs in and connects in the installed folder's client, then waits for us.
cp "$C/pm_win_journey.exe" "$C/Qt6Test.dll" "$I/"; mkdir -p "$I/platforms"; cp "$C/platforms/qoffscreen.dll" "$I/platforms/"
(cd "$I" && exec timeout 400 wine ./pm_win_journey.exe "$(winepath -w "$E/steps")" demo@example.com demo12345 "香港 01") > "$E/journey.log" 2>&1 &
journey=$!; pids+=($journey)
for _ in $(seq 1 1200); do [ -f "$E/steps/connected" ] || ! kill -0 $journey 2>/dev/null && break; sleep 0.25; done
if [ -f "$E/steps/connected" ]; then
  port=$(cat "$E/steps/connected")
  expect "connect: WinINet ProxyEnable=1" test "$(regq "$INET" ProxyEnable)" = 1
  expect "connect: WinINet ProxyServer names port $port" bash -c '[[ "$1" == *"127.0.0.1:$2"* ]]' _ "$(regq "$INET" ProxyServer)" "$port"
  expect "a fetch through port $port reaches the origin" test "$(curl -s -m 30 -x "http://127.0.0.1:$port" "http://127.0.0.1:$origin/e2e")" = "reached the origin"
  expect "the Shadowsocks node carried it" grep -q "connect to 127.0.0.1:$origin" "$E/nodes/ss.log"
  touch "$E/steps/disconnect"
else
  fail "the driver connected"
fi
for _ in $(seq 1 240); do [ -f "$E/steps/disconnected" ] || ! kill -0 $journey 2>/dev/null && break; sleep 0.25; done
# A profile link handed to the running client by a second copy of the installed exe (the scheme
# key names the driver now, see below): the client asks first, and fetches only after "Import".
step() { for _ in $(seq 1 480); do [ -f "$E/steps/$1" ] || ! kill -0 $journey 2>/dev/null && break; sleep 0.25; done; [ -f "$E/steps/$1" ]; }
link0="pellowmere://install-config?url=http%3A%2F%2F127.0.0.1%3A$origin%2Flink.yaml&name=from-link"
if [ -f "$E/steps/disconnected" ]; then
  (cd "$E" && timeout 120 wine "$I/pellowmere.exe" "$link0") > "$E/second0.log" 2>&1 && rc=0 || rc=$?
  expect "a second copy hands the link to the running client and exits (code $rc)" test $rc = 0
  if step asked; then
    expect "the consent question names the link's host and profile" \
      grep -qF '127.0.0.1 wants to add the profile "from-link" and make it the active one. Import it?' "$E/steps/asked"
    expect "nothing is fetched before the answer" bash -c '! grep -q "GET /link.yaml" "$1"' _ "$E/origin.log"
    echo from-link > "$E/steps/import.part" && mv "$E/steps/import.part" "$E/steps/import"
    step imported
    expect "Import: the client fetched the link's profile and the core took it" \
      bash -c '[ -f "$1/steps/imported" ] && grep -q "GET /link.yaml" "$1/origin.log"' _ "$E"
  else fail "the handed-over link asks first"; fi
fi
if [ -f "$E/steps/disconnected" ] && ! grep -q '^win-journey: FAIL' "$E/journey.log"; then pass "the driver's journey"
else fail "the driver's journey"; grep 'win-journey' "$E/journey.log" | tail -20; fi
# Like the suites, the driver must end by itself once it is done.
for _ in $(seq 1 80); do kill -0 $journey 2>/dev/null || break; sleep 0.25; done
if kill -0 $journey 2>/dev/null; then fail "the driver exits by itself after its last step"; kill $journey; wait $journey 2>/dev/null || true
else rc=0; wait $journey 2>/dev/null || rc=$?; expect "the driver exits by itself after its last step (code $rc)" test $rc = 0; fi
expect "disconnect: ProxyEnable=0" test "$(regq "$INET" ProxyEnable)" = 0
rm -f "$I/pm_win_journey.exe" "$I/Qt6Test.dll"   # the offscreen platform stays until the uninstall
# The client registers its schemes for the running exe, here the driver: installing again over the
# installed copy puts the installer's keys back (and is an update in place).
timeout 300 wine "$B/Pellowmere-Setup-$V.exe" /S
timeout 120 wineserver -w || true
expect "reinstall over the installed copy: the scheme key names pellowmere.exe again" \
  test "$(regq 'Software\Classes\pellowmere\shell\open\command')" = "$SCHEME_CMD"

# The installed exe itself: the stored sign-in is used after a restart, a link through the
# scheme key starts it, a second copy hands its link over and exits.
token=$(curl -s -m 10 "$P/__control/requests" | python3 -c 'import json,sys
for r in json.load(sys.stdin).get("data", []):
    a = {k.lower(): v for k, v in r.get("headers", {}).items()}.get("authorization")
    if a: print(a); break')
curl -s -m 10 -X DELETE "$P/__control/requests" >/dev/null
# The token as an earlier release filed it, under the bare name: the restarted client moves it.
expect "the token was filed under the client's own name" wine "$W/credmove.exe" "Pellowmere/Authorization" Authorization
link1="pellowmere://install-config?url=http%3A%2F%2F127.0.0.1%3A$panel%2Fsub-one&name=one"
link2="clash://install-config?url=http%3A%2F%2F127.0.0.1%3A$panel%2Fsub-two&name=two"
# The client logs links with their query values hidden.
logged1="pellowmere://install-config?url=***&name=***"
logged2="clash://install-config?url=***&name=***"
# A link opened as the shell opens it: the scheme key's command with the link for %1. (Wine 8's
# HKEY_CLASSES_ROOT does not show HKCU\Software\Classes, so its own "start" cannot look it up.)
open_link() {  # link
  local cmd exe
  cmd=$(regq "Software\\Classes\\${1%%:*}\\shell\\open\\command")
  exe=${cmd#\"}; exe=${exe%%\"*}
  [ "${cmd:${#exe}+3}" = '"%1"' ] || { echo "unexpected command: $cmd" >&2; return 1; }
  exec wine "$exe" "$1"
}
(cd "$E" && open_link "$link1") > "$E/first.log" 2>&1 &
first=$!; pids+=($first)
has() { for _ in $(seq 1 ${3:-240}); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.25; done; return 1; }
expect "the scheme key started the installed exe with the link" has "$E/first.log" "getInitialAppLink: $logged1"
authed() {
  for _ in $(seq 1 240); do
    curl -s -m 10 "$P/__control/requests" | python3 -c 'import json,sys
want = sys.argv[1]
for r in json.load(sys.stdin).get("data", []):
    a = {k.lower(): v for k, v in r.get("headers", {}).items()}.get("authorization")
    if a == want: sys.exit(0)
sys.exit(1)' "$1" && return 0
    sleep 0.25
  done
  return 1
}
expect "the sign-in survived the restart (the panel sees the stored token)" bash -c '[ -n "$1" ]' _ "$token"
[ -n "$token" ] && expect "... and the restarted client sends it" authed "$token"
CM='Software\Wine\Credential Manager'
expect "the token moved from its old bare name to the client's own" \
  test "$(regq_rc "$CM\Generic: Authorization")" = 2 -a "$(regq_rc "$CM\Generic: Pellowmere/Authorization")" != 2
(cd "$E" && timeout 120 bash -c "$(declare -f open_link regq); W='$W'; open_link '$link2'") > "$E/second.log" 2>&1 && second=0 || second=$?
expect "a second copy exits (code 0)" test "$second" = 0
expect "the second copy handed its link to the first" has "$E/first.log" "link from a second copy: $logged2"
# The start-up link's question is still open (nobody answers it here), so this one is let go.
expect "... which, asking about the start-up link, lets it go" has "$E/first.log" "link ignored: another link is waiting for an answer"
kill $first 2>/dev/null || true
wait $first 2>/dev/null || true

rm -f "$I/platforms/qoffscreen.dll"
# Silent uninstall: files, shortcut, scheme keys and the installed-apps entry go; the user's data
# (settings folder, the stored sign-in) stays.
timeout 120 wineserver -w || true
timeout 300 wine "$I/uninstall.exe" /S
timeout 120 wineserver -w || true
expect "uninstall: the program folder is gone" test ! -e "$I"
expect "uninstall: the shortcut is gone" test ! -e "$U/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Pellowmere.lnk"
for scheme in pellowmere clash; do
  expect "uninstall: the $scheme scheme key is gone" test "$(regq_rc "Software\\Classes\\$scheme")" = 2
done
expect "uninstall: no longer listed in installed apps" test "$(regq_rc "$UK")" = 2
expect "uninstall: the user's data is kept" test -d "$U/AppData/Roaming/Pellowmere"
# (wine keeps the Credential Manager's entries under this key)
expect "uninstall: the stored sign-in is kept" test "$(regq_rc "$CM\\Generic: Pellowmere/Authorization")" != 2
echo "[time] client end to end $(( $(date +%s) - s )) s"
wineserver -k 2>/dev/null || true
# Back as it was: an empty USER would give wine a profile folder with no name (C:\users\), where
# the core cannot create a TLS context and refuses a subscription with TLS nodes.
if [ "$user0" = "(unset)" ]; then unset USER; else export USER=$user0; fi

# ---- 3. Pictures of the Windows build on the windows platform under Xvfb (sign-in, home, proxy
# screen), in a prefix started inside Xvfb: one whose wineserver began without a display never
# shows a window. PM_WIN_SCREENSHOTS=DIR keeps them (docs/screenshots).
s=$(date +%s)
export WINEPREFIX=$W/shots-prefix; prefixes+=("$WINEPREFIX")
unset WINEQT_QPA_PLATFORM
mkdir -p "$W/shots"
zpath() { local p=${1//\//\\}; echo "Z:$p"; }   # a Unix path as wine sees it, without starting wine
shoot() {  # view file
  printf '[General]\nlan=en_US\nhttp-port=%s\nsocks-port=%s\nmixed-port=%s\n' "$(free_port)" "$(free_port)" "$(free_port)" > "$W/shots/$1.ini"
  # A display of its own, its number told by the server itself (no race with other Xvfbs).
  rm -f "$W/shots/$1.display"
  Xvfb -displayfd 3 -screen 0 1280x960x24 -nolisten tcp 3> "$W/shots/$1.display" > "$W/shots/$1.xvfb.log" 2>&1 &
  local xvfb=$!; pids+=($xvfb)
  for _ in $(seq 1 80); do [ -s "$W/shots/$1.display" ] && break; sleep 0.25; done
  [ -s "$W/shots/$1.display" ] || { echo "Xvfb did not start" > "$W/shots/$1.log"; kill $xvfb; return 1; }
  # The program saves the picture, then must end by itself (code 0) within 10 s.
  local ok=0
  DISPLAY=:$(cat "$W/shots/$1.display") PELLOWMERE_PREFERENCES=$(zpath "$W/shots/$1.ini") PELLOWMERE_CONTROLLER_PORT=$(free_port) \
  PELLOWMERE_SCREENSHOT_LOGIN=demo@example.com:demo12345 \
    timeout 240 bash -c '
      timeout 120 wineboot -i >/dev/null 2>&1
      cd "$1" && timeout 180 wine ./pellowmere.exe --screenshot "$2" --screenshot-view "$3" > "$4" 2>&1 &
      p=$!
      for _ in $(seq 1 700); do grep -q "screenshot \(saved\|failed\)" "$4" && break; kill -0 $p 2>/dev/null || break; sleep 0.25; done
      for _ in $(seq 1 40); do kill -0 $p 2>/dev/null || break; sleep 0.25; done
      if kill -0 $p 2>/dev/null; then echo "still running 10 s after the picture" >> "$4"; kill $p; wineserver -k; exit 1; fi
      rc=0; wait $p || rc=$?; echo "exit code $rc" >> "$4"; wineserver -k 2>/dev/null
      [ $rc = 0 ] && grep -q "screenshot saved" "$4" && ! grep -q "^screenshot: " "$4"' \
      _ "$B/Pellowmere" "$(zpath "$W/shots/windows-$2.png")" "$1" "$W/shots/$1.log" >/dev/null 2>&1 || ok=1
  kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true
  return $ok
}
for v in "login sign-in" "home home" "proxy proxy"; do
  set -- $v
  if shoot "$1" "$2" && [ -s "$W/shots/windows-$2.png" ]; then pass "screenshot windows-$2.png (windows platform, Xvfb)"
  else fail "screenshot windows-$2.png"; tail -5 "$W/shots/$1.log"; fi
done
if [ -n "${PM_WIN_SCREENSHOTS:-}" ]; then mkdir -p "$PM_WIN_SCREENSHOTS" && cp "$W"/shots/windows-*.png "$PM_WIN_SCREENSHOTS/"; fi
echo "[time] client screenshots $(( $(date +%s) - s )) s"
"$root/scripts/demo-nodes" stop "$E/nodes"
unset PELLOWMERE_PREFERENCES WINEQT_FORCE_STDERR_LOGGING
