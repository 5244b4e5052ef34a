#!/usr/bin/env bash
# The release zip as a Windows user gets it: exactly the files it should hold, in one
# folder; its own checksum and the checksums inside it; the DLL in it is this build's,
# with the project's version resource; and that DLL, loaded from the unpacked folder by
# the stand-in host under wine, reports what a real MPD server plays.
#   package_test.sh ZIP BUILT_DLL TALVANE_EXE RESOURCES_TEST_EXE
set -euo pipefail
zip=$1
built_dll=$2
talvane_exe=$3
resources_test=$4
name=$(basename "$zip" .zip)
. "$(dirname "$0")/mpd_server.sh"
[ -f "$zip" ] || fail "no package at $zip (scripts/package writes it)"

# The listing: the four files and nothing else, all in the folder named as the zip.
listing=$(python3 -c 'import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
print("\n".join(sorted(name for name in names if not name.endswith("/"))))' "$zip")
expected=$(printf "$name/%s\n" INSTALL.txt LICENSE.txt Lirvo_MPD.dll SHA256SUMS.txt)
[ "$listing" = "$expected" ] || fail "the zip holds:
$listing
instead of:
$expected"

# The checksum beside the zip is the zip's.
(cd "$(dirname "$zip")" && sha256sum --check --strict --quiet "$name.zip.sha256") ||
  fail "$name.zip.sha256 does not match the zip"

python3 -m zipfile -e "$zip" "$work"
folder="$work/$name"
# SHA256SUMS.txt covers every other file, and each matches.
covered=$(awk '{print $2}' "$folder/SHA256SUMS.txt" | sort)
[ "$covered" = "$(printf '%s\n' INSTALL.txt LICENSE.txt Lirvo_MPD.dll)" ] ||
  fail "SHA256SUMS.txt lists: $covered"
(cd "$folder" && sha256sum --check --strict --quiet SHA256SUMS.txt) ||
  fail "a file does not match SHA256SUMS.txt"
cmp -s "$folder/Lirvo_MPD.dll" "$built_dll" ||
  fail "the zip holds another DLL than $built_dll: run scripts/package again after a build"
version=${name#Lirvo_MPD-}
version=${version%-win64}
grep -q "^Lirvo MPD $version " "$folder/INSTALL.txt" ||
  fail "INSTALL.txt does not name the package's version"

# The version resource as Windows reads it, from the unpacked DLL. The version checks
# must also fail on a DLL that is not there, or they are not reading the one named.
version_checks() {
  LIRVO_PLUGIN_DLL="$1" wine "$resources_test" --gtest_filter='PluginVersion.*' 2>&1 | tr -d '\r'
}
if version_checks 'C:\no\such\Lirvo_MPD.dll' >"$work/missing.log"; then
  fail "the version checks passed without a DLL; they do not read LIRVO_PLUGIN_DLL"
fi
version_checks "$(winepath -w "$folder/Lirvo_MPD.dll")" >"$work/version.log" ||
  { cat "$work/version.log" >&2; fail "the version resource of the zip's DLL"; }
grep -q '^\[  PASSED  \] 2 tests' "$work/version.log" ||
  { cat "$work/version.log" >&2; fail "the version checks did not run"; }

# The unpacked folder as the plug-ins folder: the stand-in host loads the zip's DLL, not
# the build's, and it reports what the server plays.
start_server
mkdir -p "$work/profile"
talvane() {
  wine "$talvane_exe" --profile "$(winepath -w "$work/profile")" --plugins "$(winepath -w "$folder")" \
    "$@" | tr -d '\r'
}
talvane options --server 127.0.0.1 --port "$port" >/dev/null
report=$(talvane now-playing --once --json) || fail "now-playing --once exited $?"
echo "report: $report"
playing=$(mpc -p "$port" -f '%artist%\t%title%\t%file%' current)
REPORT="$report" PLAYING="$playing" python3 - <<'EOF' || fail "the report is not what the server plays"
import json, os, sys
report = json.loads(os.environ["REPORT"])
artist, title, file = os.environ["PLAYING"].split("\t")
expected = {"connected": True, "state": "playing", "artist": artist, "title": title, "fileName": file}
wrong = [f"{key}: got {report.get(key)!r}, the server has {want!r}"
         for key, want in expected.items() if report.get(key) != want]
print("\n".join(wrong), file=sys.stderr)
sys.exit(1 if wrong else 0)
EOF
echo "1 passed, 0 failed"
