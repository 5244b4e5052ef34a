# The same tests built with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the threaded ones under ThreadSanitizer. The sanitizers' options are in the test
# presets.
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
for preset in asan tsan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$LIRVO_JOBS"
  ctest --preset "$preset" -j "$LIRVO_JOBS"
done
