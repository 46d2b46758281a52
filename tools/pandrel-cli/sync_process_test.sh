#!/usr/bin/env bash
# "pandrel-cli sync" as processes meet it: killed while its parts upload, two at once for one user,
# SIGINT and SIGTERM while it uploads, a second Ctrl-C, and a lock file that is no plain file. Over the demo home
# against the stand-in, in a private Secret Service; after each case the
# next run succeeds and leaves no file of either run in the program's folders.
#
#   sync_process_test.sh DEVSERVER CLI HELPER SECRET_SERVICE MAKE_DEMO_HOME
set -uo pipefail
devserver="$1" cli="$2" helper="$3" keyring="$4" make_home="$5"
source "$(dirname "${BASH_SOURCE[0]}")/sync_test_support.sh"

support="$scratch/keyring/home/.local/share/Pandrel"
uploads="$support/SyncBootstrapUploads"
staging="$scratch/tmp/Pandrel/SyncBootstrapStaging"
run_files() { find "$uploads" "$staging" -type f 2>/dev/null; }
grep -rqa "got lost in Lisbon" "$scratch/home/Library/Messages" || fail "the home holds no known message text"

# Starts "sync NAME" in the background; RUNNER is its shell job, APP the pandrel-cli process.
start_sync() {
  sync "$1" &
  RUNNER=$!
  APP=
  for _ in $(seq 200); do APP="$(cli_under "$RUNNER")"; [[ -n "$APP" ]] && break; sleep 0.05; done
  [[ -n "$APP" ]] || fail "$1: no pandrel-cli process"
}
# Waits until storage holds at least one PUT of the run open (the stand-in delays every PUT).
wait_for_upload() {
  for _ in $(seq 1200); do [[ "$(in_flight)" -ge 1 ]] && return; sleep 0.05; done
  fail "$1: no part upload began: $(tail -5 "$scratch/$1.err")"
}
# A run after a case: succeeds, and leaves no file of any run and no message text behind.
clean_run() {
  sync "$1" || fail "$1: the run failed: $(tail -5 "$scratch/$1.err")"
  grep -q "status=success" "$scratch/$1.out" || fail "$1: $(line_of "$1")"
  local left
  left="$(run_files)"
  [[ -z "$left" ]] || fail "$1: files left behind: $left"
  grep -rla "got lost in Lisbon" "$support" "$scratch/tmp" 2>/dev/null && fail "$1: a message text was left in the app's files"
  return 0
}
# Checks that NAME's completion line carries `status`; TRACE is its trace id.
expect_line() {
  [[ "$(line_of "$1")" =~ ^sync_run_completed\ trace_id=([0-9A-F-]{36})\ status=$2\ trigger=manual\ elapsed_ms=[0-9]+$ ]] ||
    fail "$1: completion line: $(line_of "$1")"
  TRACE="${BASH_REMATCH[1]}"
}
# The stand-in holds a cancelled run report with the trace id.
expect_cancelled_report() {
  control GET sync/reports >"$scratch/reports.json"
  python3 - "$scratch/reports.json" "$2" <<'EOF' || fail "$1: no cancelled run report: $(cat "$scratch/reports.json")"
import json, sys
runs, trace = json.load(open(sys.argv[1]))["runs"], sys.argv[2]
assert any(trace in json.dumps(r) and "CANCELLED" in json.dumps(r) for r in runs), runs
EOF
}

# ---- Killed while its parts upload: the next run removes what it left ----
control POST faults '{"path": "/_storage/*", "kind": "delay", "delayMs": 600000}' >/dev/null
start_sync killed-build
wait_for_upload killed-build
kill -KILL "$APP"
wait "$RUNNER"
[[ ! -s "$scratch/killed-build.out" ]] || fail "the killed run ended on its own: $(line_of killed-build)"
echo "left by the killed run:"; run_files | sed 's/^/  /'
[[ -n "$(run_files)" ]] || fail "the killed run left nothing to remove"
control DELETE faults >/dev/null
for _ in $(seq 600); do [[ "$(in_flight)" -eq 0 ]] && break; sleep 0.05; done
clean_run after-kill

# ---- Two at once: the second touches nothing and exits 75 ----
control DELETE storage/puts >/dev/null
control POST faults '{"path": "/_storage/*", "kind": "delay", "delayMs": 600000}' >/dev/null
start_sync first
wait_for_upload first
session_files="$(find "$uploads" -type f | sort)"
sync second
status=$?
[[ $status -eq 75 ]] || fail "the second sync exited $status: $(cat "$scratch/second.err")"
grep -qx "pandrel-cli: another sync is running for this user" "$scratch/second.err" ||
  fail "the second sync's line: $(cat "$scratch/second.err")"
[[ ! -s "$scratch/second.out" ]] || fail "the second sync ran: $(line_of second)"
[[ "$(find "$uploads" -type f | sort)" == "$session_files" ]] || fail "the second sync touched the first's session"
control DELETE faults >/dev/null
wait "$RUNNER" || fail "the first sync failed beside the second: $(tail -5 "$scratch/first.err")"
expect_line first success
[[ -z "$(run_files)" ]] || fail "the first sync left files: $(run_files)"

# signal_case NAME SIGNAL STATUS WAIT: the run is sent SIGNAL once WAIT saw it build or upload; it
# ends with STATUS, its completion line says "cancelled" and the stand-in holds its cancelled run
# report; what is left (shown) goes with the next run.
signal_case() {
  start_sync "$1"
  "$4" "$1"
  kill "-$2" "$APP"
  wait "$RUNNER"
  local status=$?
  [[ $status -eq $3 ]] || fail "$1: exit $status: $(tail -5 "$scratch/$1.err")"
  expect_line "$1" cancelled
  expect_cancelled_report "$1" "$TRACE"
  echo "left after $2:"; run_files | sed 's/^/  /'
  control DELETE faults >/dev/null
  clean_run "after-$1"
}

# ---- SIGINT and SIGTERM while parts upload ----
for name in int-upload:INT:130 term-upload:TERM:143; do
  IFS=: read -r case_name signal status <<<"$name"
  for _ in $(seq 600); do [[ "$(in_flight)" -eq 0 ]] && break; sleep 0.05; done
  control POST faults '{"path": "/_storage/*", "kind": "delay", "delayMs": 600000}' >/dev/null
  signal_case "$case_name" "$signal" "$status" wait_for_upload
done

# ---- A second signal stops the process at once ----
# The first one's run ends cancelled; the process then waits (up to 10 s) for its analytics events to
# reach the service, which the stand-in holds: the second signal ends that wait.
for _ in $(seq 600); do [[ "$(in_flight)" -eq 0 ]] && break; sleep 0.05; done
control POST faults '{"path": "/_storage/*", "kind": "delay", "delayMs": 600000}' >/dev/null
control POST faults '{"path": "/analytics/*", "kind": "delay", "delayMs": 600000}' >/dev/null
start_sync twice
wait_for_upload twice
kill -INT "$APP"
for _ in $(seq 600); do grep -q "sync_run_completed .* status=cancelled" "$scratch/twice.err" && break; sleep 0.05; done
grep -q "sync_run_completed .* status=cancelled" "$scratch/twice.err" || fail "twice: the run was not cancelled"
kill -0 "$RUNNER" 2>/dev/null || fail "the run's process ended before its analytics were sent"
kill -INT "$APP"
for _ in $(seq 40); do kill -0 "$RUNNER" 2>/dev/null || break; sleep 0.05; done
kill -0 "$RUNNER" 2>/dev/null && fail "the second Ctrl-C did not stop the process at once"
wait "$RUNNER"
status=$?
[[ $status -eq 130 ]] || fail "twice: exit $status: $(tail -5 "$scratch/twice.err")"
control DELETE faults >/dev/null
clean_run after-twice

# ---- A lock file that is no plain file: no run, a clear line ----
rm -f "$support/sync-run.lock"
mkdir "$support/sync-run.lock"
sync bad-lock && fail "a sync ran with a folder for its lock"
grep -q "pandrel-cli: the sync lock $support/sync-run.lock is not a regular file" "$scratch/bad-lock.err" ||
  fail "bad lock: $(cat "$scratch/bad-lock.err")"
[[ ! -s "$scratch/bad-lock.out" ]] || fail "bad lock: a run began: $(line_of bad-lock)"
rmdir "$support/sync-run.lock"
clean_run after-bad-lock
echo "ok"
