#!/usr/bin/env bash
# Both programs make themselves not dumpable first thing (no core file, no reading their memory from
# outside): each is started under strace, which records the call. pandrel runs without a display, so
# it stops right after its first checks; pandrel-cli prints its version.
# Usage: process_dumps_test.sh PANDREL PANDREL_CLI
set -euo pipefail
pandrel=$1
cli=$2
if ! command -v strace >/dev/null; then
  echo "skipped: strace is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! strace -o "$work/probe" true 2>/dev/null; then
  echo "skipped: this system does not allow tracing a process"
  exit 77
fi

failures=0
check() {
  local name=$1
  shift
  # The sanitizers' leak check cannot run under a tracer; it is not what this test looks at.
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ASAN_OPTIONS=detect_leaks=0 \
    strace -f -qq -e trace=prctl -o "$work/$name.trace" "$@" >/dev/null 2>&1 || true
  if grep -Eq 'prctl\(PR_SET_DUMPABLE, (SUID_DUMP_DISABLE|0)' "$work/$name.trace"; then
    echo "ok: $name makes itself not dumpable"
  else
    echo "FAILED: $name never makes itself not dumpable; its prctl calls:"
    cat "$work/$name.trace"
    failures=$((failures + 1))
  fi
}
check pandrel "$pandrel"
check pandrel-cli "$cli" --version
exit $((failures > 0))
