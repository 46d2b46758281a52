#!/usr/bin/env bash
# The whole demo, scripts/run-demo, run with this build's programs under a throw-away HOME and TMPDIR
# and without a display (run_demo_window_test.sh runs its window),
# its folders moved to a scratch folder (PANDREL_DEMO_DIR): it writes nowhere else. The HOME holds
# a settings file of its own, as a user's would. Checked, each as file list, sizes, times and modes
# before and after: that HOME and TMPDIR, the checkout outside build/, and the Pandrel folders of
# the account's own home (where a program falls back to when it is given a relative HOME or XDG_*
# folder); and that the demo's own folders hold what it made.
#
#   run_demo_isolation_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir="$(realpath "$1")" build_dir="$(realpath "$2")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

home="$scratch/home" tmp="$scratch/tmp" demo="$scratch/demo"
mkdir -p "$home/.config/Pandrel" "$home/.local/share" "$tmp"
echo '{"a-setting-of-the-user": true}' >"$home/.config/Pandrel/settings.json"
own_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
listing() {  # every path under the folders given (those that exist), with its type, size, time and mode
  local folder
  for folder in "$@"; do
    [[ -e "$folder" ]] && find "$folder" \( -path "$source_dir/build" -o -path "$source_dir/.git" \) -prune -o \
      -printf '%p %y %s %T@ %m\n'
  done | sort
}
watched=("$home" "$tmp" "$source_dir" "$own_home/.config/Pandrel" "$own_home/.local/share/Pandrel" "$own_home/.cache/Pandrel")
listing "${watched[@]}" >"$scratch/before"

# The help of both commands a newcomer types first, and nothing built for it.
for command in run-demo test; do
  PANDREL_BUILD_DIR="$scratch/help-build" timeout 10 bash "$source_dir/scripts/$command" --help >"$scratch/help.out" 2>&1 ||
    fail "scripts/$command --help failed: $(cat "$scratch/help.out")"
  grep -q "scripts/$command" "$scratch/help.out" || fail "scripts/$command --help: $(cat "$scratch/help.out")"
done
[[ ! -e "$scratch/help-build" ]] || fail "scripts/run-demo --help built something"

env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS \
  -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TMPDIR="$tmp" PANDREL_DEMO_DIR="$demo" PANDREL_BUILD_DIR="$build_dir" PANDREL_DEMO_SKIP_BUILD=1 \
  bash "$source_dir/scripts/run-demo" >"$scratch/demo.out" 2>&1 || fail "the demo failed: $(tail -n 20 "$scratch/demo.out")"

listing "${watched[@]}" >"$scratch/after"
diff "$scratch/before" "$scratch/after" >"$scratch/changes" || fail "the demo changed files outside its folders:
$(head -n 40 "$scratch/changes")"
for made in demo-home/Library/Messages/chat.db demo-bundle/bundle.json demo-output/devices.json demo-output/sync.txt \
    demo-devserver demo-keyring/home; do
  [[ -e "$demo/$made" ]] || fail "the demo made no $made in its folder: $(ls "$demo")"
done
grep -q "status=success" "$demo/demo-output/sync.txt" || fail "the demo's sync run: $(cat "$demo/demo-output/sync.txt")"
# Without a display, the last line says that the window was skipped and how to see it.
tail -n 1 "$scratch/demo.out" | grep -q "^the demo is done; the window part was skipped: there is no display .*scripts/run-demo --app-only" ||
  fail "the demo's last line: $(tail -n 1 "$scratch/demo.out")"
echo "ok"
