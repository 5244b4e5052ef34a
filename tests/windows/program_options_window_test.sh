#!/usr/bin/env bash
# `talvane.exe options` with no flags opens the options window and waits for the user:
# keys typed on the X server reach the page, Enter is OK (apply and close), and what was
# typed is then stored. Needs DISPLAY (the test stage's private X server).
#   program_options_window_test.sh TALVANE_EXE
set -euo pipefail
talvane_exe=$1
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no DISPLAY" >&2; exit 1; }

work=$(mktemp -d)
program=""
cleanup() {
  if [ -n "$program" ]; then kill "$program" 2>/dev/null || true; wait "$program" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

profile=$(winepath -w "$work")
windows() { wine "$talvane_exe" --profile "$profile" "$@" | tr -d '\r'; }

timeout 60 wine "$talvane_exe" --profile "$profile" options >"$work/shown" 2>&1 &
program=$!
# Shown, not only made: the X server refuses the focus to a window that is not mapped.
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Talvane options$' | head -n1) ||
  fail "no options window appeared"
# Without a window manager nothing gives the new window the X input focus.
timeout 10 xdotool windowfocus --sync "$window" || fail "the options window cannot take the focus"
# The focus starts in the server field, its text selected.
xdotool type --delay 10 'mpd.example.internal'
xdotool key --delay 10 Tab
xdotool type --delay 10 '6601'
xdotool key --delay 10 Tab
xdotool type --delay 10 'se cret'
xdotool key --delay 10 Return
wait "$program" || fail "talvane.exe options exited $?: $(cat "$work/shown")"
program=""

shown=$(tr -d '\r' <"$work/shown")
expected=$'server: mpd.example.internal\nport: 6601\npassword: set'
[ "$shown" = "$expected" ] || fail "after OK it printed: $shown"
# With a flag the program prints without opening the window (the port is set as it is).
stored=$(windows options --port 6601)
[ "$stored" = "$expected" ] || fail "the profile holds: $stored"
! grep -q 'se cret' "$work/settings.ini" || fail "the password is stored in the clear"
echo "1 passed, 0 failed"
