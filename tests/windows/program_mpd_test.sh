#!/usr/bin/env bash
# talvane.exe under wine against a real MPD server on loopback: the one-shot JSON report
# is what the server plays, a command changes the server's state, and both match what
# the Linux build's talvane gives (when the Linux build is there: LIRVO_LINUX_TALVANE).
#   program_mpd_test.sh TALVANE_EXE
set -euo pipefail
talvane_exe=$1
linux_talvane=${LIRVO_LINUX_TALVANE:-}
. "$(dirname "$0")/mpd_server.sh"

# Console output of a Windows program ends its lines with CR LF.
windows() { wine "$talvane_exe" --profile "$windows_profile" "$@" | tr -d '\r'; }
linux() { "$linux_talvane" --profile "$work/linux-profile" "$@"; }

start_server
mpc() { command mpc -q -p "$port" "$@"; }
song_position() { command mpc -p "$port" -f '%position%' current; }
player_state() { command mpc -p "$port" status | sed -n '2s/^\[\([a-z]*\)\].*/\1/p'; }

# The song with non-ASCII tags, paused so that every value holds still between reports.
# The playlist is in the server's own order, so the song is found by its file.
non_ascii=$(command mpc -p "$port" playlist -f '%position% %file%' | awk '$2 == "04-non-ascii.flac" {print $1}')
[ -n "$non_ascii" ] || fail "the fixture has no song 04-non-ascii.flac"
mpc play "$non_ascii"
mpc pause

mkdir -p "$work/windows-profile" "$work/linux-profile"
windows_profile=$(winepath -w "$work/windows-profile")
# The command line reaches the page as typed, whatever the system's code page.
shown=$(windows options --server 'mpd-höst.example')
echo "$shown" | grep -qx 'server: mpd-höst.example' || fail "a non-ASCII server came out as: $shown"
shown=$(windows options --server 127.0.0.1 --port "$port")
echo "$shown" | grep -qx "port: $port" || fail "options did not store the port: $shown"

report=$(windows now-playing --once --json) || fail "now-playing --once exited $?"
echo "windows report: $report"
expected=$(command mpc -p "$port" -f '%artist%\t%title%\t%album%\t%file%' current)
mpd_version=$(command mpc -p "$port" version | sed -n 's/^mpd version: //p')
REPORT="$report" EXPECTED="$expected" VERSION="$mpd_version" python3 - <<'EOF' || fail "the report is not what the server plays"
import json, os, sys
report = json.loads(os.environ["REPORT"])
artist, title, album, file = os.environ["EXPECTED"].split("\t")
checks = {
    "connected": (report["connected"], True),
    "state": (report["state"], "paused"),
    "artist": (report["artist"], artist),
    "title": (report["title"], title),
    "album": (report["album"], album),
    "fileName": (report["fileName"], file),
    "playerVersion": (report["playerVersion"], os.environ["VERSION"]),
}
wrong = [f"{key}: got {got!r}, the server has {want!r}" for key, (got, want) in checks.items() if got != want]
for line in wrong:
    print(line, file=sys.stderr)
sys.exit(1 if wrong else 0)
EOF

if [ -n "$linux_talvane" ]; then
  linux options --server 127.0.0.1 --port "$port" >/dev/null
  linux_report=$(linux now-playing --once --json)
  [ "$report" = "$linux_report" ] || fail "the reports differ; linux: $linux_report"
fi

# A command's effect on the server, from the same paused state for each build.
before=$(song_position)
# The fixture's playlist repeats: next from the last song is the first.
songs=$(command mpc -p "$port" playlist | wc -l)
after=$((before % songs + 1))
windows command next >/dev/null || fail "command next exited $?"
[ "$(song_position)" = "$after" ] || fail "next moved from song $before to $(song_position), not $after"
windows_state=$(player_state)
if [ -n "$linux_talvane" ]; then
  mpc play "$before"
  mpc pause
  linux command next >/dev/null
  [ "$(song_position)" = "$after" ] || fail "the Linux build's next went elsewhere"
  [ "$(player_state)" = "$windows_state" ] || fail "after next: windows left $windows_state, linux $(player_state)"
fi
echo "1 passed, 0 failed"
