#!/usr/bin/env bash
# "pandrel-cli sync" as processes meet it, over a demo home with a long history whose bundle has 8
# parts or more, against the stand-in, in a private Secret Service: SIGINT and SIGTERM while the
# engine builds the bundle and while its parts upload, a second Ctrl-C, a lock file that is no plain
# file, a run killed (SIGKILL) while it builds, and after it two runs at once. A signalled run ends
# cancelled with its report at the stand-in; what a run leaves in the program's folders is shown, and
# is gone once the next run holds the lock; the temporary files of settings, journal and queue writes
# that a process did not end (its own, or planted as an ended process's) are gone once later runs
# wrote those files; the last run succeeds and leaves no file of the killed one.
#
# The phases are told from the program's own output, never from the time: the engine's log lines
# "sync_export_prepared" (its records are collected: the pages and parts are being built) and
# "sync_bootstrap_prepared" (the bundle is built), the part files it writes into staging, and the part
# PUTs the stand-in holds (a delay fault holds them until it is cleared). A run is signalled mid-build
# only after it was frozen (SIGSTOP) and seen to be there.
#
#   sync_process_test.sh DEVSERVER CLI HELPER SECRET_SERVICE MAKE_DEMO_HOME
set -uo pipefail
devserver="$1" cli="$2" helper="$3" keyring="$4" make_home="$5"
# Long texts that barely compress: a part per 4 MiB or so.
long_history_mib=28
source "$(dirname "${BASH_SOURCE[0]}")/sync_test_support.sh"
export SYNC_ENGINE_LOG=info

support="$scratch/keyring/home/.local/share/Pandrel"
uploads="$support/SyncBootstrapUploads"
staging="$scratch/tmp/Pandrel/SyncBootstrapStaging"
# Every file in the program's folders (Application Support, settings, caches, the temporary folder),
# with its size.
program_files() {
  find "$support" "$scratch/keyring/home/.config/Pandrel" "$scratch/keyring/home/.cache/Pandrel" "$scratch/tmp" \
    -type f -printf '%p %s\n' 2>/dev/null | sort
}
grep -rqa "got lost in Lisbon" "$scratch/home/Library/Messages" || fail "the home holds no known message text"
# The polls below start no process: each one would cost more than the poll itself, thousands of
# times. pause SECONDS sleeps (a read that times out on an idle pipe); logged NAME LINE says whether
# NAME's log holds LINE.
exec {pause_fd}<> <(:)
pause() { read -rt "$1" -u "$pause_fd" || true; }
logged() { [[ "$(<"$scratch/$1.err")" == *"$2"* ]]; }

# Starts "sync NAME" in the background; RUNNER is its shell job, APP the pandrel-cli process. The
# program's files as they were are kept for show_left.
start_sync() {
  program_files | cut -d' ' -f1 >"$scratch/before-$1.files"
  sync "$1" &
  RUNNER=$!
  APP=
  for _ in $(seq 200); do APP="$(cli_under "$RUNNER")"; [[ -n "$APP" ]] && break; pause 0.05; done
  [[ -n "$APP" ]] || fail "$1: no pandrel-cli process"
}
# Waits until NAME's log holds LINE.
wait_for_line() {
  for _ in $(seq 2400); do
    logged "$1" "$2" && return
    kill -0 "$RUNNER" 2>/dev/null || fail "$1: the run ended before \"$2\": $(tail -5 "$scratch/$1.err")"
    pause 0.05
  done
  fail "$1: no \"$2\" in its log"
}
# Waits until storage holds at least one PUT of the run open (the stand-in delays every PUT).
wait_for_upload() {
  wait_for_line "$1" "sync_snapshot_upload_started"
  for _ in $(seq 600); do [[ "$(in_flight)" -ge 1 ]] && return; pause 0.05; done
  fail "$1: no part upload began: $(tail -5 "$scratch/$1.err")"
}
# BUILT: the part files in staging.
count_parts() {
  local files
  shopt -s nullglob
  files=("$staging"/*/*/part-*.bin)
  shopt -u nullglob
  BUILT=${#files[@]}
}
# freeze_mid_build NAME [PARTS]: waits until NAME's engine builds (and has written PARTS part files,
# when given), freezes the process (SIGSTOP) and checks that the bundle is not yet built; the caller
# signals it and lets it go on (SIGCONT).
freeze_mid_build() {
  wait_for_line "$1" "sync_export_prepared"
  if [[ -n "${2:-}" ]]; then
    for _ in $(seq 2400); do
      count_parts
      [[ $BUILT -ge $2 ]] && break
      logged "$1" "sync_bootstrap_prepared" && break
      pause 0.05
    done
  fi
  kill -STOP "$APP"
  count_parts
  if logged "$1" "sync_bootstrap_prepared" || [[ $BUILT -lt ${2:-0} ]]; then
    kill -CONT "$APP"
    fail "$1: not stopped mid-build ($BUILT parts written)"
  fi
  echo "$1: stopped mid-build with $BUILT parts written"
}
# The temporary files of writes of the program's files (settings, journal, queues) that did not end.
temporary_files='/\.[^/]+\.(tmp-[0-9]+-[0-9-]*[0-9a-f]{16}|[A-Za-z0-9]{6})$'
# ENDED: "<pid>-<start>" of a process that has ended, as a temporary file's name records its writer
# (the start time is field 22 of /proc/<pid>/stat, the fields after the command's parenthesis).
ended_writer() {
  sleep 600 &
  local pid=$! fields
  fields="$(</proc/$pid/stat)"
  fields="${fields##*) }"
  read -ra fields <<<"$fields"
  # SIGKILL: until it has become sleep, the child is a copy of this shell, which would run this
  # test's clean-up on a SIGTERM (and stop the Secret Service the next runs need).
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  ENDED="$pid-${fields[19]}"
}
# The program's state, which outlives every run by design: the run lock and the queues of journey
# and analytics events not yet sent.
state_files='/Pandrel/(sync-run\.lock|JourneyHistory/pending\.json|ProductAnalytics/pending\.json)$'
# Shows what NAME left in the program's folders beyond what was there before it and the program's
# state; `LEFT` holds it.
show_left() {
  LEFT="$(comm -13 "$scratch/before-$1.files" <(program_files | cut -d' ' -f1) | grep -Ev "$state_files")"
  echo "left by $1 (at ${SECONDS}s):"
  if [[ -n "$LEFT" ]]; then sed 's/^/  /' <<<"$LEFT"; else echo "  nothing"; fi
}
# Once NAME holds the lock and builds, nothing of `LEFT` remains: its start removed it.
expect_left_removed() {
  wait_for_line "$1" "sync_export_prepared"
  local path
  while read -r path; do
    [[ -z "$path" || ! -e "$path" ]] || fail "$1: $path of the run before is still there"
  done <<<"${LEFT:-}"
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
hold_parts() { control POST faults '{"path": "/_storage/*", "kind": "delay", "delayMs": 600000}' >/dev/null; }
release_parts() {
  control DELETE faults >/dev/null
  for _ in $(seq 600); do [[ "$(in_flight)" -eq 0 ]] && return; pause 0.05; done
  fail "the stand-in still holds part uploads"
}

# signal_case NAME SIGNAL STATUS PHASE [PARTS]: SIGNAL reaches the run while it builds (PHASE "build",
# once PARTS part files are written when given) or while its parts upload ("upload"); it ends with
# STATUS, its completion line says "cancelled" and the stand-in holds its cancelled run report. What
# the run before left is gone once this one builds.
signal_case() {
  [[ $4 == upload ]] && hold_parts
  start_sync "$1"
  expect_left_removed "$1"
  if [[ $4 == build ]]; then
    freeze_mid_build "$1" "${5:-}"
    kill "-$2" "$APP"
    kill -CONT "$APP"
  else
    wait_for_upload "$1"
    kill "-$2" "$APP"
  fi
  wait "$RUNNER"
  local status=$?
  [[ $status -eq $3 ]] || fail "$1: exit $status: $(tail -5 "$scratch/$1.err")"
  expect_line "$1" cancelled
  expect_cancelled_report "$1" "$TRACE"
  [[ $4 == upload ]] && release_parts
  show_left "$1"
}

# ---- SIGINT and SIGTERM while the bundle builds and while its parts upload ----
signal_case int-build INT 130 build 1
signal_case term-build TERM 143 build
signal_case int-upload INT 130 upload
signal_case term-upload TERM 143 upload

# ---- A second signal stops the process at once ----
# The first one's run ends cancelled; the process then waits (up to 10 s) for its analytics events to
# reach the service, which the stand-in holds: the second signal ends that wait.
control POST faults '{"path": "/analytics/*", "kind": "delay", "delayMs": 600000}' >/dev/null
start_sync twice
expect_left_removed twice
freeze_mid_build twice
kill -INT "$APP"
kill -CONT "$APP"
for _ in $(seq 600); do logged twice " status=cancelled " && break; pause 0.05; done
grep -q "sync_run_completed .* status=cancelled" "$scratch/twice.err" || fail "twice: the run was not cancelled"
kill -0 "$RUNNER" 2>/dev/null || fail "the run's process ended before its analytics were sent"
kill -INT "$APP"
for _ in $(seq 40); do kill -0 "$RUNNER" 2>/dev/null || break; pause 0.05; done
kill -0 "$RUNNER" 2>/dev/null && fail "the second Ctrl-C did not stop the process at once"
wait "$RUNNER"
status=$?
[[ $status -eq 130 ]] || fail "twice: exit $status: $(tail -5 "$scratch/twice.err")"
control DELETE faults >/dev/null
show_left twice
# Stopped at once, the process may leave the temporary file of a settings, journal or queue write it
# was making (shown apart); the next runs' writes of those files remove it. So that this is seen
# whatever the timing, the files such writes of a process that has ended would leave are added beside
# each of those files.
interrupted_writes="$(grep -E "$temporary_files" <<<"$LEFT")"
[[ -z "$interrupted_writes" ]] || sed 's/^/  interrupted write: /' <<<"$interrupted_writes"
LEFT="$(grep -vxF -f <(echo "$interrupted_writes") <<<"$LEFT")"
ended_writer
for file in "$scratch/keyring/home/.config/Pandrel/settings.json" "$support/JourneyHistory/pending.json" \
  "$support/ProductAnalytics/pending.json"; do
  mkdir -p "$(dirname "$file")"
  planted="$(dirname "$file")/.$(basename "$file").tmp-$ENDED-0123456789abcdef"
  echo '{"half": ' >"$planted"
  interrupted_writes+="${interrupted_writes:+$'\n'}$planted"
done

# ---- A lock file that is no plain file: no run, a clear line ----
rm -f "$support/sync-run.lock"
mkdir "$support/sync-run.lock"
before="$(program_files)"
sync bad-lock && fail "a sync ran with a folder for its lock"
grep -q "pandrel-cli: the sync lock $support/sync-run.lock is not a regular file" "$scratch/bad-lock.err" ||
  fail "bad lock: $(cat "$scratch/bad-lock.err")"
[[ ! -s "$scratch/bad-lock.out" ]] || fail "bad lock: a run began: $(line_of bad-lock)"
[[ "$(program_files)" == "$before" ]] || fail "bad lock: files changed without a run"
rmdir "$support/sync-run.lock"

# ---- Killed (SIGKILL) while it builds: it leaves part files behind ----
start_sync killed-build
expect_left_removed killed-build
freeze_mid_build killed-build 2
kill -KILL "$APP"
wait "$RUNNER"
[[ ! -s "$scratch/killed-build.out" ]] || fail "the killed run ended on its own: $(line_of killed-build)"
show_left killed-build
grep -q "^$staging/.*/part-[0-9]*\.bin$" <<<"$LEFT" || fail "the killed run left no part file to remove"

# ---- Then two at once: the second touches nothing and exits 75, the first succeeds ----
killed_left="$LEFT"
# sync NAME beside the first, which the caller froze so that its files hold still.
second_sync() {
  local before
  before="$(program_files)"
  sync "$1"
  local status=$?
  [[ "$(program_files)" == "$before" ]] || fail "$1: the second sync touched the first's files"
  kill -CONT "$APP"
  [[ $status -eq 75 ]] || fail "$1: the second sync exited $status: $(cat "$scratch/$1.err")"
  grep -qx "pandrel-cli: another sync is running for this user" "$scratch/$1.err" ||
    fail "$1: the second sync's line: $(cat "$scratch/$1.err")"
  [[ ! -s "$scratch/$1.out" ]] || fail "$1: the second sync ran: $(line_of "$1")"
}
control DELETE storage/puts >/dev/null
hold_parts
start_sync first
expect_left_removed first
freeze_mid_build first
second_sync second-while-building
wait_for_upload first
kill -STOP "$APP"
second_sync second-while-uploading
release_parts
wait "$RUNNER" || fail "the first sync failed beside the second: $(tail -5 "$scratch/first.err")"
expect_line first success
parts="$(control GET storage/puts | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["puts"]))')"
[[ $parts -ge 8 ]] || fail "the home's bundle has $parts parts, not 8 or more"
echo "first: $parts parts uploaded"
# Nothing of the killed run is left, and nothing of this one but what a successful run keeps.
while read -r path; do [[ ! -e "$path" ]] || fail "$path of the killed run is still there"; done <<<"$killed_left"
# No temporary file of a write that did not end is left anywhere: the runs' writes removed them.
while read -r path; do
  [[ -z "$path" || ! -e "$path" ]] || fail "$path, a write that did not end, is still there"
done <<<"$interrupted_writes"
leftover="$(program_files | cut -d' ' -f1 | grep -E "$temporary_files")" && fail "temporary files are left: $leftover"
show_left first
grep "SyncBootstrap" <<<"$LEFT" && fail "the run left files in staging or uploads"
grep -rla "got lost in Lisbon" "$support" "$scratch/tmp" 2>/dev/null && fail "a message text was left in the app's files"
echo "ok"
