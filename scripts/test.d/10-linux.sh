# The native build with g++, warnings as errors: every unit and integration test.
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
cmake --preset linux-test
cmake --build --preset linux-test -j "$LIRVO_JOBS"
# Includes run one way down the layers; checked on what the compiler read in this build,
# before any test runs.
scripts/check-seams build
ctest --preset linux-test -j "$LIRVO_JOBS"
