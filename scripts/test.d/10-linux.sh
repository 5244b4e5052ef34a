# The native build with g++, warnings as errors: every unit and integration test.
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
# Includes run one way down the folders; a breach fails before anything is built.
scripts/check-seams
cmake --preset linux-test
cmake --build --preset linux-test -j "$LIRVO_JOBS"
ctest --preset linux-test -j "$LIRVO_JOBS"
