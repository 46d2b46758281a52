# Sourced by scripts/run-demo (and its test): runs pandrel-devserver for the rest of the calling
# shell, on a free port of 127.0.0.1 with its control endpoints, and stops it when that shell exits,
# whether its steps succeed or fail (an interrupt or SIGTERM also ends the shell).
#
# The shell's clean-up is one EXIT trap that runs every step registered with on_exit, the last
# registered first; a caller registers its own clean-up there too instead of setting the trap, which
# would drop the steps registered before it.
#
#   on_exit COMMAND
#     runs COMMAND (with eval) when the shell exits; a subshell starts with no steps of its own.
#   devserver_start PROGRAM DATA_DIR [ARGUMENTS...]
#     starts PROGRAM --data DATA_DIR --port 0 --control ARGUMENTS..., waits for its "listening" line,
#     exports PANDREL_SERVER_URL and sets DEVSERVER_PID; its diagnostics go to DATA_DIR.log.
#   devserver_stop
#     sends SIGTERM and waits (also run when the shell exits).

on_exit() {
  if [[ "${EXIT_STEPS_SHELL:-}" != "$BASHPID" ]]; then
    EXIT_STEPS=()
    EXIT_STEPS_SHELL=$BASHPID
    trap run_exit_steps EXIT
  fi
  EXIT_STEPS+=("$1")
}

run_exit_steps() {
  local i
  for ((i = ${#EXIT_STEPS[@]} - 1; i >= 0; i--)); do eval "${EXIT_STEPS[i]}" || true; done
}

devserver_stop() {
  if [[ -n "${DEVSERVER_PID:-}" ]]; then
    kill -TERM "$DEVSERVER_PID" 2>/dev/null || true
    wait "$DEVSERVER_PID" 2>/dev/null || true
    DEVSERVER_PID=
  fi
}

devserver_start() {
  local program="$1" data="$2"
  shift 2
  if ! mkdir -p "$data"; then
    echo "the stand-in service did not start: cannot create $data" >&2
    return 1
  fi
  if [[ "${DEVSERVER_STOP_SHELL:-}" != "$BASHPID" ]]; then
    on_exit devserver_stop
    DEVSERVER_STOP_SHELL=$BASHPID
  fi
  trap 'exit 130' INT
  trap 'exit 143' TERM
  coproc DEVSERVER_OUT { exec "$program" --data "$data" --port 0 --control "$@" 2>"$data.log"; }
  DEVSERVER_PID=$DEVSERVER_OUT_PID
  local line=
  if ! read -r -t 60 line <&"${DEVSERVER_OUT[0]}" || [[ "$line" != "listening http://127.0.0.1:"* ]]; then
    echo "the stand-in service did not start (first line: \"$line\"); see $data.log" >&2
    devserver_stop
    return 1
  fi
  export PANDREL_SERVER_URL="${line#listening }"
}
