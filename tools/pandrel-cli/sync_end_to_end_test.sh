#!/usr/bin/env bash
# Whole sync runs of the demo home by "pandrel-cli sync": the stand-in started as scripts/run-demo
# starts it, the session kept in a private Secret Service by "pandrel-cli pair", the real engine
# building the bundle. Checked: the completion line, the baseline and covered-through sequence, one
# stored PUT per part, the run report at the service with the run's trace id, the "mac_sync:end"
# event, nothing left in the staging and upload folders; the paired phone opening every stored part
# with the key it received, its pages matching the run's counts; then runs under the service's faults,
# and the app killed mid-upload and started again.
#
#   sync_end_to_end_test.sh DEVSERVER CLI HELPER SECRET_SERVICE MAKE_DEMO_HOME
set -uo pipefail
devserver="$1" cli="$2" helper="$3" keyring="$4" make_home="$5"
source "$(dirname "${BASH_SOURCE[0]}")/sync_test_support.sh"

# ---- A whole run ----
sync first || fail "the run failed: $(tail -5 "$scratch/first.err")"
line="$(line_of first)"
[[ "$line" =~ ^sync_run_completed\ trace_id=([0-9A-F-]{36})\ status=success\ trigger=manual\ elapsed_ms=[0-9]+$ ]] ||
  fail "completion line: $line"
trace="${BASH_REMATCH[1]}"
grep -q "sync_seq_baseline_seeded_from_server latest_seq=41" "$scratch/first.err" || fail "no baseline line"
grep -q "covers_through_seq=42" "$scratch/first.err" || fail "the snapshot does not cover through 42"
grep -q "sync_upload_completed trace_id=$trace trigger=manual" "$scratch/first.err" || fail "no upload completed line"
control GET storage/puts >"$scratch/puts.json"
python3 - "$scratch/puts.json" <<'EOF' || fail "a part was stored more than once: $(cat "$scratch/puts.json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["puts"] and all(v == 1 for v in d["puts"].values()), d
EOF
control GET sync/reports >"$scratch/reports.json"
grep -q "$trace" "$scratch/reports.json" || fail "no run report with the trace id: $(cat "$scratch/reports.json")"
control GET analytics/events >"$scratch/events.json"
grep -q "mac_sync:end" "$scratch/events.json" || fail "no mac_sync:end event: $(head -c 400 "$scratch/events.json")"
left="$(find "$scratch/keyring/home/.local/share/Pandrel/SyncBootstrapUploads" "$scratch/tmp/Pandrel/SyncBootstrapStaging" \
  -type f 2>/dev/null)"
[[ -z "$left" ]] || fail "files left behind: $left"

# ---- The phone opens the stored snapshot with the key it received ----
# The phone takes the key the Mac sent it at pairing, asks for the account's current snapshot with its
# own session, downloads every part from its signed URL and opens them with that key alone.
python3 "$(dirname "${BASH_SOURCE[0]}")/phone_opens_snapshot.py" "$PANDREL_SERVER_URL" "$cli" "$scratch/phone" \
  >"$scratch/opened.json" 2>"$scratch/opened.err" || fail "$(cat "$scratch/opened.err")"
summary="$(grep -o "sync_upload_completed trace_id=$trace .*" "$scratch/first.err")"
python3 - "$scratch/opened.json" "$summary" <<'EOF' || fail "what the phone opened: $(cat "$scratch/opened.json")"
import json, re, sys
both = json.load(open(sys.argv[1]))
opened, snapshot = both["opened"], both["snapshot"]
line = dict(re.findall(r"(\w+)=(\S+)", sys.argv[2]))
assert opened["ok"] and opened["parts"] == len(snapshot["parts"]), opened
assert opened["page_total"] > 0 and len(opened["pages"]) == opened["page_total"], opened
assert opened["totals"]["messages"] == int(line["messages"]) == int(snapshot["messageCount"]), (opened["totals"], line)
assert opened["totals"]["conversations"] == int(line["conversations"]), (opened["totals"], line)
EOF

# ---- Faults ----
# Presign answered 503 three times: three retry lines, then success.
control POST faults '{"path": "/pandrel.sync.v1.SnapshotService/PresignSnapshotParts", "count": 3, "kind": "status", "status": 503}' >/dev/null
SYNC_LOG=debug sync presign-503 || fail "the run with presign 503s failed: $(tail -5 "$scratch/presign-503.err")"
[[ "$(grep -c 'sync_api_request_retry' "$scratch/presign-503.err")" -eq 3 ]] || fail "not three retry lines"

# Finalize answers superseded.
control POST sync/finalize-status '{"status": "superseded"}' >/dev/null
sync superseded && fail "a superseded snapshot counted as success"
grep -q "status=full-sync-required" "$scratch/superseded.out" || fail "superseded: $(line_of superseded)"
grep -q "Bootstrap snapshot is no longer active" "$scratch/superseded.err" || fail "superseded: no sentence"
control POST sync/finalize-status '{"status": null}' >/dev/null

# A latest sequence with no sequence after it: the run fails before anything is built.
control POST sync/latest-seq '{"latestSeq": 9223372036854775807}' >/dev/null
sync no-next && fail "an unusable baseline counted as success"
grep -q "status=export-error" "$scratch/no-next.out" || fail "unusable baseline: $(line_of no-next)"
grep -q "sync_bootstrap_bundle_prepared" "$scratch/no-next.err" && fail "a bundle was built for an unusable baseline"
control POST sync/latest-seq '{"latestSeq": 41}' >/dev/null

# The user is still signed in: the next trigger succeeds.
sync again || fail "the run after the failures failed: $(tail -5 "$scratch/again.err")"

# ---- The app killed mid-upload, started again ----
# Storage holds the part PUTs and the app is killed while it waits for them: its upload session stays
# on disk until the next start purges it, and that run uploads a fresh snapshot.
uploads="$scratch/keyring/home/.local/share/Pandrel/SyncBootstrapUploads"
staging="$scratch/tmp/Pandrel/SyncBootstrapStaging"
grep -rqa "got lost in Lisbon" "$scratch/home/Library/Messages" || fail "the home holds no known message text"
control DELETE storage/puts >/dev/null
control POST faults '{"path": "/_storage/*", "kind": "delay", "delayMs": 600000}' >/dev/null
sync killed &
runner=$!
for _ in $(seq 600); do [[ "$(in_flight)" -ge 1 ]] && break; sleep 0.1; done
[[ "$(in_flight)" -ge 1 ]] || fail "no part upload began: $(tail -5 "$scratch/killed.err")"
app="$(cli_under "$runner")"
[[ -n "$app" ]] || fail "no pandrel-cli process to kill"
kill -KILL "$app"
wait "$runner"
[[ ! -s "$scratch/killed.out" ]] || fail "the app ended its run instead of being killed: $(line_of killed)"
abandoned="$(find "$uploads" -mindepth 2 -maxdepth 2 -type d -printf '%f\n' 2>/dev/null)"
[[ -n "$abandoned" && -n "$(find "$uploads"/*/"$abandoned" -type f)" ]] || fail "the killed app left no upload session"
# The held PUTs end with the rule; the counts start afresh after them.
control DELETE faults >/dev/null
for _ in $(seq 600); do [[ "$(in_flight)" -eq 0 ]] && break; sleep 0.1; done
control DELETE storage/puts >/dev/null
sync restarted || fail "the run after the kill failed: $(tail -5 "$scratch/restarted.err")"
grep -q "status=success" "$scratch/restarted.out" || fail "after the kill: $(line_of restarted)"
left="$(find "$uploads" "$staging" -type f 2>/dev/null)"
[[ -z "$left" ]] || fail "files left behind after the restart: $left"
grep -rla "got lost in Lisbon" "$scratch/keyring/home/.local/share" "$scratch/tmp" 2>/dev/null &&
  fail "a message text was left in the app's files"
control GET storage/puts >"$scratch/puts-restarted.json"
python3 - "$scratch/puts-restarted.json" "$abandoned" <<'EOF' || fail "the fresh snapshot's PUTs: $(cat "$scratch/puts-restarted.json")"
import json, sys
d, abandoned = json.load(open(sys.argv[1])), sys.argv[2]
assert d["stored"] and all(v == 1 for v in d["puts"].values()) and not d["putsWhileHeld"], d
assert all(abandoned not in key for key in d["puts"]), d
EOF
echo "ok"
