#!/usr/bin/env bash
# scripts/run-demo with a display, run with this build's programs under a throw-away HOME and TMPDIR:
# after its steps without a window, the application's window opens on the welcome of a fresh setup,
# against the demo's stand-in service; when the window quits, the demo ends with status 0 and the
# stand-in is stopped.
#
#   run_demo_window_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir="$(realpath "$1")" build_dir="$(realpath "$2")"
scratch="$(mktemp -d)"
demo_pid=
trap '[[ -z "$demo_pid" ]] || kill "$demo_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The desktop CTest gave this test ("id:<number>,slots:1"): a private X display of the run.
allocated="${CTEST_RESOURCE_GROUP_0_DESKTOP:-}"
if [[ "$allocated" =~ ^id:([0-9]+), ]]; then export DISPLAY=":${BASH_REMATCH[1]}"; fi
[[ -n "${DISPLAY:-}" ]] || fail "no display to open the window on"

home="$scratch/home" tmp="$scratch/tmp" demo="$scratch/demo"
mkdir -p "$home" "$tmp"
# The window's program leaves the GL driver's allocations at its exit, which no suppression can name
# (run_demo_isolation checks the demo's other programs for leaks).
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" HOME="$home" TMPDIR="$tmp" PANDREL_DEMO_DIR="$demo" PANDREL_BUILD_DIR="$build_dir" PANDREL_DEMO_SKIP_BUILD=1 \
  bash "$source_dir/scripts/run-demo" >"$scratch/demo.out" 2>&1 &
demo_pid=$!

# The window's test hook, in the demo's scratch folder: once it answers, the window shows the welcome.
hook="$demo/demo-tmp/app-hook/hook"
ask() {  # ask REQUEST: one request to the hook, its answer on stdout
  python3 - "$hook" "$1" <<'PY'
import socket, sys
connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.settimeout(30)
connection.connect(sys.argv[1])
stream = connection.makefile("rwb")
stream.write(sys.argv[2].encode() + b"\n")
stream.flush()
print(stream.readline().decode().strip())
PY
}
step=
for _ in $(seq 1200); do
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before its window showed: $(tail -n 20 "$scratch/demo.out")"
  step="$(ask step 2>/dev/null)" || step=
  [[ "$step" == "ok welcome" ]] && break
  sleep 0.25
done
[[ "$step" == "ok welcome" ]] || fail "the window did not settle on the welcome (the hook said \"$step\")"
grep -q "the application's window on a fresh setup, against the stand-in at http://127.0.0.1:" "$scratch/demo.out" ||
  fail "the demo did not say which stand-in the window uses: $(tail -n 5 "$scratch/demo.out")"
server_pid="$(pgrep -f -- "--data $demo/demo-devserver-app " | head -n 1)"
[[ -n "$server_pid" ]] || fail "no stand-in service runs for the window"

# The window's update feed is that of the stand-in that runs (not of an earlier, stopped one).
url="$(grep -o "against the stand-in at http://127.0.0.1:[0-9]*" "$scratch/demo.out" | tail -n 1)"
url="${url#against the stand-in at }"
# Other tests may run this build's pandrel at the same time: the demo's own is the one it started.
started_by_demo() {  # started_by_demo PID: whether the demo's process is among PID's ancestors
  local pid="$1"
  while [[ -n "$pid" && "$pid" -gt 1 ]]; do
    [[ "$pid" == "$demo_pid" ]] && return 0
    pid="$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)"
  done
  return 1
}
app_pid=
for candidate in $(pgrep -f -x -- "$build_dir/Pandrel/shell/pandrel"); do
  if started_by_demo "$candidate"; then app_pid="$candidate"; break; fi
done
[[ -n "$app_pid" ]] || fail "no window program of the demo runs"
feed="$(tr '\0' '\n' <"/proc/$app_pid/environ" | grep '^PANDREL_UPDATE_FEED_URL=')"
[[ "$feed" == "PANDREL_UPDATE_FEED_URL=$url/_updates/appcast.xml" ]] ||
  fail "the window's update feed is \"$feed\", not the running stand-in's ($url)"

[[ "$(ask quit)" == "ok" ]] || fail "the window did not take the quit request"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[[ $status -eq 0 ]] || fail "the demo ended with status $status: $(tail -n 20 "$scratch/demo.out")"
tail -n 1 "$scratch/demo.out" | grep -q "^the demo is done; the application quit (exit status 0)" || fail "$(tail -n 5 "$scratch/demo.out")"
grep -q "update_check_failed" "$demo/demo-output/app.log" && fail "the update check failed: $(grep update_ "$demo/demo-output/app.log")"
# The demo's phone asks the window for a link only while one is shown.
grep -q "refused a link request" "$demo/demo-output/app.log" && fail "the demo's phone asked for a link none showed"
! kill -0 "$server_pid" 2>/dev/null || fail "the stand-in service still runs after the demo"
echo "ok"
