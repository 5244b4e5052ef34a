# Sourced by the Windows end-to-end tests: a scratch folder $work and, after
# start_server, a private MPD server playing on 127.0.0.1:$port. Both go when the test
# exits, however it exits.
fixture="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/mpd-fixture"

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
server_dir=""
cleanup() {
  if [ -n "$server_dir" ]; then "$fixture" stop "$server_dir" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  local started
  started=$("$fixture" start --play)
  port=$(sed -n 1p <<<"$started")
  server_dir=$(sed -n 2p <<<"$started")
}
