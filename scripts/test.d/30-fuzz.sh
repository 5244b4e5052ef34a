# Each libFuzzer target for a bounded time, all at once, under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the seed corpus. A crash, a sanitizer report,
# a leak or a broken invariant fails the stage and prints the input that did it.
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
seconds="${LIRVO_FUZZ_SECONDS:-30}"
targets=(reply_parser poll model)

cmake --preset fuzz
# What the preset builds, so that a target it leaves out fails here; the binaries of an
# earlier build are removed first, so that none of them stands in for it.
rm -f "${targets[@]/#/build-fuzz/tests/fuzz/fuzz_}"
cmake --build --preset fuzz -j "$LIRVO_JOBS"

# New corpus entries and crash inputs go to a scratch folder, never into the tree.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/crashes"
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target/crashes/" \
    "$work/$target/corpus" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$target: $(grep -E '^(Done|#[0-9]+[[:space:]]+DONE)' "$work/$target.log" | tail -n 1)"
  else
    failed=1
    echo "fuzz_$target FAILED:"
    tail -n 60 "$work/$target.log"
    for input in "$work/$target/crashes"/*; do
      [ -f "$input" ] || continue
      echo "--- input $(basename "$input") (base64):"
      base64 "$input"
    done
  fi
done
exit $failed
