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
  "$keyring" stop "$scratch/keyring" >/dev/null 2>&1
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
  # A bundle folder without its record: the upload names what is missing and fails.
  mkdir "$scratch/empty-bundle"
  if in_keyring "$cli" upload-bundle "$scratch/empty-bundle" 2>"$scratch/upload.err"; then exit 5; fi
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
echo "ok"
