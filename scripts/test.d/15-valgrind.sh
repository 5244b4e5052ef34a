# The program under valgrind's memcheck against a private MPD server: a report, the live
# view on a terminal and through a pipe, a command, the options and a run without a
# server, each failing on any memory error or any lost block. Uses the Linux build of
# stage 10 (brought up to date, or made when this stage runs alone).
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
[ -f build/CMakeCache.txt ] || cmake --preset linux-test
cmake --build --preset linux-test -j "$LIRVO_JOBS" --target talvane
servers="$LIRVO_ROOT/build/memcheck-servers"
trap 'scripts/mpd-fixture stop-all --base "$servers" >/dev/null 2>&1 || true' EXIT
TALVANE="$LIRVO_ROOT/build/talvane" LIRVO_PLUGIN="$LIRVO_ROOT/build/Lirvo_MPD.so" \
  MPD_FIXTURE="$LIRVO_ROOT/scripts/mpd-fixture" FIXTURE_BASE="$servers" PYTHONDONTWRITEBYTECODE=1 \
  python3 tests/integration/test_memcheck.py
