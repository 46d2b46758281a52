#!/usr/bin/env bash
# The demo's service steps as scripts/run-demo runs them: the stand-in started through
# scripts/demo-devserver.sh, "pandrel-cli pair" against it inside a private Secret Service, then
# "pandrel-cli devices" once the kept access token has expired (the stand-in's clock stood two
# hours back while pairing: no real wait), then a step that fails. The failed run must end with
# its own failure and leave no stand-in running.
#
#   demo_service_steps_test.sh DEVSERVER CLI HELPER SECRET_SERVICE
set -uo pipefail
devserver="$1" cli="$2" helper="$3" keyring="$4"
scratch="$(mktemp -d)"
cleanup() {
  local dir
  for dir in keyring keyring-locked; do "$keyring" stop "$scratch/$dir" >/dev/null 2>&1; done
  [[ -z "${bare_bus_pid:-}" ]] || kill "$bare_bus_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$keyring" start "$scratch/keyring" >/dev/null || fail "the private Secret Service did not start"
in_keyring() { "$keyring" exec "$scratch/keyring" "$@"; }
control() {  # control METHOD PATH [JSON]: the stand-in's control endpoint
  curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$PANDREL_SERVER_URL/_control/$2"
}

(
  set -euo pipefail
  source "$helper"
  devserver_start "$devserver" "$scratch/server" --phone-name "Test iPhone"
  echo "$DEVSERVER_PID" >"$scratch/pid"
  [[ "$PANDREL_SERVER_URL" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || exit 3
  control POST clock/advance '{"seconds": -7200}' >/dev/null
  in_keyring "$cli" pair --device-id demo-test-mac >"$scratch/pair.json" 2>"$scratch/pair.err"
  control POST clock/advance '{"seconds": 7200}' >/dev/null
  control DELETE requests >/dev/null
  in_keyring "$cli" devices >"$scratch/devices.json" 2>"$scratch/devices.err"
  control GET requests >"$scratch/requests.json"
  # A service that answers 503 once: devices says that it asks again, and then lists the devices.
  control POST faults '{"path": "/pandrel.devices.v1.DeviceService/ListDevices", "kind": "status", "status": 503, "count": 1}' >/dev/null
  in_keyring "$cli" devices >/dev/null 2>"$scratch/devices-retry.err"
  # A bundle folder without its record: the upload names what is missing and fails.
  mkdir "$scratch/empty-bundle"
  if in_keyring "$cli" upload-bundle "$scratch/empty-bundle" 2>"$scratch/upload.err"; then exit 5; fi
  # A bundle whose upload finds no service: nothing answered, so nothing refused it.
  mkdir "$scratch/one-part-bundle"
  echo part >"$scratch/one-part-bundle/part-1"
  cat >"$scratch/one-part-bundle/bundle.json" <<'JSON'
{"batch_id": "batch-1", "payload_sha256": "00", "snapshot_record_count": 1, "upload_summary": {"messages_sent": 1},
 "parts": [{"part_number": 1, "size_bytes": 5, "sha256": "00", "sequence": 1, "chunk_id": "c1", "iv": "00", "auth_tag": "00",
            "compressed_size": 5, "original_size": 5, "file_path": "part-1"}]}
JSON
  devserver_stop
  if in_keyring "$cli" upload-bundle "$scratch/one-part-bundle" 2>"$scratch/upload-unanswered.err"; then exit 6; fi
  false  # a demo step that fails
  echo "the steps after a failed one ran" >"$scratch/went-on"
)
status=$?

[[ $status -eq 1 ]] || fail "the failed run ended with $status, not the failing step's 1 ($(cat "$scratch/pair.err" 2>/dev/null))"
[[ ! -e "$scratch/went-on" ]] || fail "the run went on after the failed step"
pid="$(cat "$scratch/pid")"
if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  fail "the stand-in (pid $pid) still runs after the failed run"
fi
grep -q '"device_name": "Test iPhone"' "$scratch/pair.json" || fail "pair did not name the phone: $(cat "$scratch/pair.json")"
grep -q '"device_id": "demo-test-mac"' "$scratch/pair.json" || fail "pair did not list the Mac: $(cat "$scratch/pair.json")"
[[ "$(grep -c '"platform":' "$scratch/pair.json")" -eq 2 ]] || fail "pair did not list two devices"
grep -q "paired with Test iPhone" "$scratch/pair.err" || fail "pair did not report its steps: $(cat "$scratch/pair.err")"
# No token in the printed record.
grep -q 'token' "$scratch/pair.json" && fail "pair printed a token"
# The session went into the keychain; an hour past its access token's expiry, devices refreshed it
# once and listed both devices with the new token.
grep -q "session kept in the keychain" "$scratch/pair.err" || fail "pair did not keep the session in the keychain: $(cat "$scratch/pair.err")"
python3 - "$scratch/devices.json" "$scratch/requests.json" <<'PY' || fail "devices after the expiry: $(cat "$scratch/devices.err")"
import json, sys
devices = json.load(open(sys.argv[1]))
calls = [(r["path"], r["status"]) for r in json.load(open(sys.argv[2]))["requests"]]
assert devices["session_refreshes"] == 1, devices
assert sorted(d["device_id"] for d in devices["devices"] if d["current"]) == ["demo-test-mac"], devices
assert len(devices["devices"]) == 2, devices
assert calls == [("/pandrel.auth.v1.AuthService/RefreshSession", 200),
                 ("/pandrel.devices.v1.DeviceService/ListDevices", 200)], calls
PY
grep -q "the stored access token had expired; the session was refreshed" "$scratch/devices.err" || fail "devices did not report the refresh: $(cat "$scratch/devices.err")"
grep -q 'token"' "$scratch/devices.json" && fail "devices printed a token"
grep -q "^pandrel-cli: http://127.0.0.1:[0-9]* answered with status 503, retrying in [0-9]* s$" "$scratch/devices-retry.err" ||
  fail "devices did not say it asks again: $(cat "$scratch/devices-retry.err")"
grep -q "^pandrel-cli: upload-bundle failed: no answer from the snapshot service: " "$scratch/upload-unanswered.err" ||
  fail "upload-bundle without a service: $(cat "$scratch/upload-unanswered.err")"
grep -q "refused" "$scratch/upload-unanswered.err" && fail "upload-bundle calls no answer a refusal: $(cat "$scratch/upload-unanswered.err")"
grep -q "cannot read .*bundle.json" "$scratch/upload.err" || fail "upload-bundle did not name the missing record: $(cat "$scratch/upload.err")"
env -u PANDREL_SERVER_URL "$cli" upload-bundle "$scratch/empty-bundle" >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "upload-bundle without PANDREL_SERVER_URL is no usage error"

# Without the stand-in's address, pair says what it needs.
env -u PANDREL_SERVER_URL "$cli" pair >/dev/null 2>"$scratch/no-url.err"
status=$?
[[ $status -eq 2 ]] || fail "pair without PANDREL_SERVER_URL ended with $status, not 2"
grep -q "pair needs PANDREL_SERVER_URL" "$scratch/no-url.err" || fail "no message without PANDREL_SERVER_URL"

# A stand-in that cannot start (its data folder is a file) is reported, and nothing is left running.
touch "$scratch/not-a-folder"
(
  source "$helper"
  devserver_start "$devserver" "$scratch/not-a-folder/server" 2>"$scratch/start.err" && exit 0
  [[ -z "${DEVSERVER_PID:-}" ]] || exit 4
  exit 2
)
status=$?
[[ $status -eq 2 ]] || fail "a stand-in that cannot start ended with $status"
grep -q "did not start" "$scratch/start.err" || fail "no message for a stand-in that cannot start: $(cat "$scratch/start.err")"

# The stand-in's stop joins the caller's own clean-up instead of replacing it.
(
  source "$helper"
  on_exit 'touch "$scratch/own-cleanup-ran"'
  devserver_start "$devserver" "$scratch/server-cleanup" || exit 3
  echo "$DEVSERVER_PID" >"$scratch/pid-cleanup"
)
[[ -e "$scratch/own-cleanup-ran" ]] || fail "starting the stand-in dropped the caller's clean-up"
kill -0 "$(cat "$scratch/pid-cleanup")" 2>/dev/null && fail "the stand-in still runs after its shell ended"

# A phone whose name carries control characters: pandrel-cli prints them escaped, on stderr and in
# its JSON alike.
(
  source "$helper"
  devserver_start "$devserver" "$scratch/server-escapes" --phone-name $'Evil\e]0;owned\a\xc2\x9bPhone\x7f' || exit 3
  "$keyring" start "$scratch/keyring-escapes" >/dev/null || exit 4
  on_exit '"$keyring" stop "$scratch/keyring-escapes"'
  "$keyring" exec "$scratch/keyring-escapes" "$cli" pair >"$scratch/escapes.json" 2>"$scratch/escapes.err"
)
[[ $? -eq 0 ]] || fail "pair with the oddly named phone failed: $(cat "$scratch/escapes.err")"
grep -qF 'paired with Evil\x1b]0;owned\x07\u009bPhone\x7f' "$scratch/escapes.err" ||
  fail "the phone's name is not escaped on stderr: $(cat -v "$scratch/escapes.err")"
grep -qF '"device_name": "Evil\u001b]0;owned\u0007\u009bPhone\u007f"' "$scratch/escapes.json" ||
  fail "the phone's name is not escaped in the JSON: $(cat -v "$scratch/escapes.json")"
LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$scratch/escapes.err" "$scratch/escapes.json" &&
  fail "a control character reached the terminal: $(cat -v "$scratch/escapes.err")"

# The keychain out of reach or locked: sync, devices and pair say which, and what provides one.
# A session bus of its own with nothing on it (and nothing it could start).
mkdir -p "$scratch/bare-bus"
cat >"$scratch/bare-bus/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$scratch/bare-bus/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
bare_bus_pid="$(dbus-daemon --config-file="$scratch/bare-bus/bus.conf" --fork --nopidfile --print-pid=1 </dev/null)" ||
  fail "the bare session bus did not start"
"$keyring" start "$scratch/keyring-locked" >/dev/null || fail "the private Secret Service did not start"
"$keyring" lock "$scratch/keyring-locked" || fail "the private Secret Service did not lock"
mkdir -p "$scratch/no-bus/home" "$scratch/no-bus/runtime"
no_bus() {
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch/no-bus/home" \
    XDG_RUNTIME_DIR="$scratch/no-bus/runtime" XDG_CONFIG_HOME="$scratch/no-bus/home/.config" \
    XDG_DATA_HOME="$scratch/no-bus/home/.local/share" "$@"
}
no_secret_service() { no_bus env DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/bare-bus/bus" "$@"; }
locked() { "$keyring" exec "$scratch/keyring-locked" "$@"; }
while read -r where expected; do
  for command in sync devices pair; do
    "$where" env PANDREL_SERVER_URL=http://127.0.0.1:9 "$cli" "$command" >/dev/null 2>"$scratch/keychain.err" &&
      fail "$command succeeded with the keychain $where"
    grep -q "$expected" "$scratch/keychain.err" || fail "$command, keychain $where: $(cat "$scratch/keychain.err")"
    grep -Eq "approval|not paired|status -25308" "$scratch/keychain.err" &&
      fail "$command, keychain $where, names another cause: $(cat "$scratch/keychain.err")"
  done
done <<'CASES'
no_bus there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS), so no Secret Service; a desktop session's keyring provides one
no_secret_service no Secret Service answered on the D-Bus session bus; a desktop session's keyring provides one
locked the keychain is locked: the Secret Service's default collection (the login keyring) must be unlocked
CASES
"$keyring" stop "$scratch/keyring-locked"
echo "ok"
