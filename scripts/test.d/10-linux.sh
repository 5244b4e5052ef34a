# The native build with g++, warnings as errors: every unit and integration test.
set -euo pipefail
cd "$LIRVO_ROOT"
cmake --preset linux-test
cmake --build --preset linux-test -j "$LIRVO_JOBS"
ctest --preset linux-test -j "$LIRVO_JOBS"
