# Sourced by the whole-process tests of "pandrel-cli sync" after they set devserver, cli, helper,
# keyring and make_home from their arguments (and long_history_mib, when the demo home is to have a
# long history: make-demo-home's --long-history-mib): a scratch folder removed at exit, the demo home,
# a private Secret Service, the stand-in with a paired Mac whose service sequence is 41, and:
#   fail MESSAGE                  ends the test
#   control METHOD PATH [JSON]    a call to the stand-in's control endpoints
#   sync NAME [ARGS...]           one run; its completion line in NAME.out, its log in NAME.err (the
#                                 engine's at the level SYNC_ENGINE_LOG names, "warn" by default)
#   line_of NAME                  that completion line
#   cli_under PID                 the pandrel-cli process among the descendants of PID
#   in_flight                     the storage PUTs the stand-in holds open
scratch="$(mktemp -d)"
# The helper's clean-up runs every registered step: the stand-in's stop, then this test's own.
source "$helper"
cleanup() {
  # A run still going (a failed case's, frozen perhaps) ends first: it would write on into the folder.
  local job app
  for job in $(jobs -p); do
    app="$(cli_under "$job")"
    [[ -n "$app" ]] && kill -KILL "$app" 2>/dev/null
    wait "$job" 2>/dev/null
  done
  [[ -n "${DEVSERVER_PID:-}" ]] && kill -TERM "$DEVSERVER_PID" 2>/dev/null
  "$keyring" stop "$scratch/keyring" >/dev/null 2>&1
  [[ -n "${KEEP_SCRATCH:-}" ]] || rm -rf "$scratch"
}
on_exit cleanup
fail() { echo "FAIL: $* (in $scratch)" >&2; exit 1; }

"$make_home" ${long_history_mib:+--long-history-mib "$long_history_mib"} "$scratch/home" >/dev/null || fail "no demo home"
"$keyring" start "$scratch/keyring" >/dev/null || fail "the private Secret Service did not start"
mkdir -p "$scratch/tmp"
in_keyring() { "$keyring" exec "$scratch/keyring" "$@"; }
control() {
  curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$PANDREL_SERVER_URL/_control/$2"
}
sync() {
  local name="$1"
  shift
  in_keyring env HOME="$scratch/home" TMPDIR="$scratch/tmp" PANDREL_ENGINE_LOG="${SYNC_ENGINE_LOG:-warn}" PANDREL_LOG="${SYNC_LOG:-info}" \
    PANDREL_ANALYTICS_HOST="$PANDREL_SERVER_URL/analytics" PANDREL_ANALYTICS_KEY=test-key \
    "$cli" sync "$@" >"$scratch/$name.out" 2>"$scratch/$name.err"
}
line_of() { cat "$scratch/$1.out"; }
cli_under() {
  local pid
  for pid in $(pgrep -P "$1"); do
    if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == pandrel-cli ]]; then echo "$pid"; return; fi
    cli_under "$pid"
  done
}
in_flight() { control GET storage/puts | grep -o '"inFlight":[0-9]*' | cut -d: -f2; }

devserver_start "$devserver" "$scratch/server" >/dev/null || fail "the stand-in did not start"
in_keyring "$cli" pair >"$scratch/pair.json" 2>"$scratch/pair.err" || fail "pair failed: $(tail -3 "$scratch/pair.err")"
control POST sync/latest-seq '{"latestSeq": 41}' >/dev/null || fail "latest-seq not set"
